// Pools in the guest heap made through the game's NVN calls on the back end
// brought up on lavapipe, GPU jobs that fill or read back pool ranges, and
// the settings each test forces.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <thread>
#include <utility>

#include "core/config.h"
#include "core/hitch.h"
#include "gpu_fixture.h"
#include "kernel/mem.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/front/front_game_calls.h"
#include "nvn/gpu/pool_copy.h"
#include "nvn/gpu/pool_gpu.h"
#include "nvn/gpu/pools.h"

namespace poolstest {

namespace gpu = zolt::nvn::gpu;
namespace mem = zolt::mem;
namespace tc = zolt::nvn::test_calls;
using zolt::nvn::gpu::MemoryPool;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kHeap = mem::kHeapBase;
constexpr uint64_t kHeapBytes = 768 * kMiB;

inline uint8_t* at(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }

// What the hitch report reads for one of the back end's counters, as the
// back end registered it.
inline uint64_t hitch(const char* name) {
  int64_t value = 0;
  EXPECT_TRUE(zolt::detail::hitch_tracked_value(name, &value)) << name << " is not registered";
  return static_cast<uint64_t>(value);
}

// Records a barrier that makes transfer writes visible to the host.
inline void to_host(VkCommandBuffer cmd) {
  VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
  b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
  b.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dep);
}

// Waits up to two seconds for `done`.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class PoolTest : public nvngpu::BackEndTest {
 protected:
  void SetUp() override {
    BackEndTest::SetUp();
    ASSERT_TRUE(mem::heap_create(kHeapBytes));
    ASSERT_TRUE(mem::heap_commit(0, kHeapBytes));
    zolt::config_clear();
  }
  void TearDown() override {
    for (auto& b : blocks_) g_("nvnMemoryPoolFinalize", {b.p()});
    blocks_.clear();
    gpu::pool_shutdown();
    gpu::detail::set_device_facts(nullptr);
    BackEndTest::TearDown();
  }
  // Brings the back end up with [nvn] settings `kv`, read afresh.
  void start(std::initializer_list<std::pair<const char*, const char*>> kv = {}) {
    for (const auto& [k, v] : kv) zolt::config_set("nvn", k, v);
    gpu::detail::reset_pool_settings();
    bring_up();
  }
  // A pool over [storage, storage + size) made by the game's call.
  MemoryPool* pool(uint64_t storage, uint64_t size) {
    blocks_.emplace_back();
    EXPECT_TRUE(g_.pool(blocks_.back().p(), storage, size));
    return zolt::nvn::gpu::pool_lookup(storage).pool;
  }
  // Runs `fn` as one job on the render thread and waits for it.
  void job(const std::function<void(gpu::Frame&)>& fn) {
    const uint64_t s = gpu::run_frame_sync([&](gpu::Frame& f) { fn(f); });
    ASSERT_TRUE(gpu::wait_serial(s, 5 * nvngpu::kSecond));
  }
  // Copies `size` bytes of `src` at `offset` out through the GPU.
  std::vector<uint8_t> read_back(VkBuffer src, uint64_t offset, uint64_t size) {
    zolt::gfx::Buffer rb;
    EXPECT_EQ(dev().create_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, zolt::gfx::MemoryUse::Readback, &rb, "rb"),
              VK_SUCCESS);
    job([&](gpu::Frame& f) {
      VkBufferCopy region{offset, 0, size};
      vkCmdCopyBuffer(f.cmd, src, rb.buffer, 1, &region);
      to_host(f.cmd);
    });
    dev().invalidate_buffer(rb);
    std::vector<uint8_t> out(static_cast<const uint8_t*>(rb.mapped), static_cast<const uint8_t*>(rb.mapped) + size);
    dev().destroy_buffer(rb);
    return out;
  }

  tc::Game g_;
  std::deque<tc::Block<64>> blocks_;
};

}  // namespace poolstest
