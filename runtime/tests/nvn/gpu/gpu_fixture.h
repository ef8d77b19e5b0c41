// The back end brought up on the shared lavapipe device with chosen
// batching settings, and jobs that write their serial where the host can
// read it back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/gauge.h"
#include "guest/gpu_kit.h"
#include "nvn/backend.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/gpu_state.h"

namespace nvngpu {

namespace gpu = zolt::nvn::gpu;

constexpr uint64_t kSecond = 1000000000ull;

// A host-visible buffer of 32-bit words that jobs fill on the GPU.
class Words {
 public:
  Words(zolt::gfx::Device& dev, uint32_t count) : dev_(dev), count_(count) {
    EXPECT_EQ(dev.create_buffer(count * 4ull, VK_BUFFER_USAGE_TRANSFER_DST_BIT, zolt::gfx::MemoryUse::Readback, &buf_,
                                "test words"),
              VK_SUCCESS);
    std::memset(buf_.mapped, 0, count * 4ull);
    dev.flush_buffer(buf_);
  }
  ~Words() { dev_.destroy_buffer(buf_); }

  // Records a write of `value` into word `index`, visible to the host once
  // the job's serial is complete.
  void record(VkCommandBuffer cmd, uint32_t index, uint32_t value) const {
    vkCmdFillBuffer(cmd, buf_.buffer, (index % count_) * 4ull, 4, value);
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    b.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
  }
  uint32_t read(uint32_t index) {
    dev_.invalidate_buffer(buf_);
    return static_cast<const volatile uint32_t*>(buf_.mapped)[index % count_];
  }

 private:
  zolt::gfx::Device& dev_;
  uint32_t count_;
  zolt::gfx::Buffer buf_;
};

// Holds the render thread (or any job) until opened, never longer than a few seconds.
class Gate {
 public:
  void open() {
    std::lock_guard hold(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock hold(mu_);
    return cv_.wait_for(hold, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Settings {
  std::string submit_batch = "1";
  std::string poll_flush = "auto";
};

class BackEndTest : public zolt::gputest::GpuTest {
 protected:
  void bring_up(const Settings& s = {}) {
    zolt::config_set("nvn", "submit_batch", s.submit_batch.c_str());
    zolt::config_set("nvn", "poll_flush", s.poll_flush.c_str());
    ASSERT_TRUE(zolt::nvn::bring_up(dev(), nullptr, nullptr, true));
  }
  void TearDown() override {
    gpu::tear_down();
    GpuTest::TearDown();
  }
  gpu::Gpu& record() { return *gpu::gpu_if(); }
};

}  // namespace nvngpu
