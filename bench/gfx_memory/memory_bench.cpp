// The device's hot memory paths next to what they replace or stand beside:
// 64 KiB of Upload memory through the allocator next to vkAllocateMemory
// and vkFreeMemory of the same size (target: at least 2x faster); the image
// check on a cached key next to a std::map lookup of the same key (target:
// within 1.5x; both under a mutex, as a cache shared by threads is); a
// checkpoint record with a no-op vkCmdSetCheckpointNV next to a 40-byte
// copy into a ring slot claimed with an atomic add (target: within 3x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <tuple>

#include "common/lavapipe_device.h"
#include "gfx/vk_device.h"
#include "gfx/vk_device_impl.h"
#include "gfx/vk_memory.h"

namespace {

zolt::gfx::Device& device() { return brv_bench::lavapipe_device(); }

constexpr VkDeviceSize k64K = 64 * 1024;

void BM_AllocatorUpload64K(benchmark::State& state) {
  zolt::gfx::Device& d = device();
  zolt::gfx::AllocationRequest upload;
  upload.flags = zolt::gfx::kAllocMapped | zolt::gfx::kAllocHostSequentialWrite;
  const VkMemoryRequirements req{k64K, 256, ~0u};
  for (auto _ : state) {
    zolt::gfx::Allocation* a = nullptr;
    d.allocator->allocate(req, upload, zolt::gfx::ResourceKind::Linear, nullptr, &a);
    benchmark::DoNotOptimize(a);
    d.allocator->free(a);
  }
}
BENCHMARK(BM_AllocatorUpload64K);

void BM_VkAllocateMemory64K(benchmark::State& state) {
  zolt::gfx::Device& d = device();
  VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  info.allocationSize = k64K;
  info.memoryTypeIndex = 0;
  for (auto _ : state) {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    vkAllocateMemory(d.device, &info, nullptr, &memory);
    benchmark::DoNotOptimize(memory);
    vkFreeMemory(d.device, memory, nullptr);
  }
}
BENCHMARK(BM_VkAllocateMemory64K);

zolt::gfx::ImageDesc cached_desc() {
  zolt::gfx::ImageDesc desc;
  desc.format = VK_FORMAT_R8G8B8A8_UNORM;
  desc.width = desc.height = 256;
  desc.levels = 9;
  desc.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  return desc;
}

void BM_ImageSupportedCached(benchmark::State& state) {
  zolt::gfx::Device& d = device();
  const zolt::gfx::ImageDesc desc = cached_desc();
  d.image_supported(desc, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(d.image_supported(desc, nullptr));
}
BENCHMARK(BM_ImageSupportedCached);

void BM_MapLookupSameKey(benchmark::State& state) {
  using Key = std::tuple<VkFormat, VkImageType, VkImageTiling, VkImageUsageFlags, VkImageCreateFlags>;
  std::map<Key, VkImageFormatProperties> map;
  std::mutex mu;  // the cache is shared by every thread, as the device's is
  const zolt::gfx::ImageDesc desc = cached_desc();
  map[{desc.format, desc.type, desc.tiling, desc.usage, desc.flags}] = {};
  for (auto _ : state) {
    std::lock_guard hold(mu);
    auto it = map.find({desc.format, desc.type, desc.tiling, desc.usage, desc.flags});
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_MapLookupSameKey);

VKAPI_ATTR void VKAPI_CALL no_checkpoint(VkCommandBuffer, const void*) {}

void BM_RecordCheckpoint(benchmark::State& state) {
  zolt::gfx::Device& d = device();
  if (!d.impl->ring) d.impl->ring = std::make_unique<zolt::gfx::CheckpointRing>();
  const PFN_vkCmdSetCheckpointNV real = vkCmdSetCheckpointNV;
  vkCmdSetCheckpointNV = no_checkpoint;
  uint32_t n = 0;
  for (auto _ : state) {
    d.record_checkpoint(VK_NULL_HANDLE, zolt::gfx::Device::Checkpoint::Dispatch, "0123456789abcdef0123", nullptr,
                        ++n, 1, 1, false);
  }
  vkCmdSetCheckpointNV = real;
}
BENCHMARK(BM_RecordCheckpoint);

void BM_FortyByteRingCopy(benchmark::State& state) {
  struct Record {
    char bytes[40];
  };
  static Record ring[16384];
  static std::atomic<uint64_t> next{0};  // a slot claimed as any recording thread would
  const char* key = "0123456789abcdef0123";
  for (auto _ : state) {
    uint64_t n = next.fetch_add(1, std::memory_order_relaxed) + 1;
    Record& r = ring[n % 16384];
    std::memcpy(r.bytes, key, 16);
    std::memcpy(r.bytes + 16, &n, 8);
    std::memset(r.bytes + 24, 0, 16);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FortyByteRingCopy);

}  // namespace
