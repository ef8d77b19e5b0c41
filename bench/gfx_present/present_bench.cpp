// The renderer's hot paths next to their floors: an empty offscreen frame
// (begin_frame + end_frame) next to one empty command buffer submitted
// with a fence wait by hand (target: within 1.5x; also by hand with the
// frame's two timestamps, lavapipe's own cost); the SDR byte swap of a
// 2560x1440 read-back next to memcpy of it (at least half its bandwidth);
// decoding a 2560x1440 PQ capture next to the same memcpy (under 20x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "common/lavapipe_device.h"
#include "gfx/hdr_capture.h"
#include "gfx/renderer.h"
#include "gfx/vk_device.h"

namespace {

constexpr uint32_t kW = 2560, kH = 1440;

zolt::gfx::Device& device() { return brv_bench::lavapipe_device(); }

void BM_EmptyOffscreenFrame(benchmark::State& state) {
  zolt::gfx::RendererDesc desc;
  desc.frames_in_flight = 1;
  desc.width = 64;
  desc.height = 64;
  std::string error;
  auto r = zolt::gfx::Renderer::create(device(), desc, &error);
  if (!r) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    zolt::gfx::FrameInfo f;
    if (!r->begin_frame(&f)) {
      state.SkipWithError("begin_frame failed");
      break;
    }
    r->end_frame(nullptr);
  }
  device().wait_idle();
}
BENCHMARK(BM_EmptyOffscreenFrame)->UseRealTime();

// `timestamps`: the two timestamps the renderer writes per frame, which
// lavapipe pays for with a flush of its pipeline each.
void submit_by_hand(benchmark::State& state, bool timestamps) {
  zolt::gfx::Device& d = device();
  VkQueryPool queries = VK_NULL_HANDLE;
  if (timestamps) {
    VkQueryPoolCreateInfo q{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    q.queryType = VK_QUERY_TYPE_TIMESTAMP;
    q.queryCount = 2;
    vkCreateQueryPool(d.device, &q, nullptr, &queries);
  }
  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.queueFamilyIndex = d.queue_family;
  VkCommandPool pool = VK_NULL_HANDLE;
  vkCreateCommandPool(d.device, &pool_info, nullptr, &pool);
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(d.device, &alloc, &cmd);
  VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  vkCreateFence(d.device, &fence_info, nullptr, &fence);
  for (auto _ : state) {
    vkResetCommandPool(d.device, pool, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    if (queries) {
      vkCmdResetQueryPool(cmd, queries, 0, 2);
      vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries, 0);
      vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries, 1);
    }
    vkEndCommandBuffer(cmd);
    VkCommandBufferSubmitInfo c{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    c.commandBuffer = cmd;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &c;
    VkResult res;
    {
      std::lock_guard hold(d.queue_mutex);
      res = vkQueueSubmit2(d.queue, 1, &submit, fence);
    }
    if (res == VK_SUCCESS) res = vkWaitForFences(d.device, 1, &fence, VK_TRUE, UINT64_MAX);
    if (res != VK_SUCCESS) state.SkipWithError("submission failed");
    vkResetFences(d.device, 1, &fence);
  }
  vkDestroyFence(d.device, fence, nullptr);
  vkDestroyCommandPool(d.device, pool, nullptr);
  if (queries) vkDestroyQueryPool(d.device, queries, nullptr);
}

void BM_EmptySubmitByHand(benchmark::State& state) { submit_by_hand(state, false); }
BENCHMARK(BM_EmptySubmitByHand)->UseRealTime();

void BM_EmptySubmitByHandWithTimestamps(benchmark::State& state) { submit_by_hand(state, true); }
BENCHMARK(BM_EmptySubmitByHandWithTimestamps)->UseRealTime();

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_MemcpyReadback(benchmark::State& state) {
  const std::vector<uint8_t> src = random_bytes(size_t{kW} * kH * 4);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpyReadback);

void BM_SdrSwap(benchmark::State& state) {
  std::vector<uint8_t> px = random_bytes(size_t{kW} * kH * 4);
  for (auto _ : state) {
    zolt::gfx::detail::sdr_to_rgba(px.data(), uint64_t{kW} * kH, VK_FORMAT_B8G8R8A8_UNORM);
    benchmark::DoNotOptimize(px.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
}
BENCHMARK(BM_SdrSwap);

// A picture rather than noise: gradients across the PQ range with a bright band.
std::vector<uint8_t> pq_frame() {
  std::vector<uint8_t> px(size_t{kW} * kH * 4);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      const uint32_t r = x * 1023 / kW, g = y * 1023 / kH, b = (y / 64) % 2 ? 900 : (x + y) % 600;
      const uint32_t w = r | g << 10 | b << 20 | 3u << 30;
      std::memcpy(&px[(size_t{y} * kW + x) * 4], &w, 4);
    }
  }
  return px;
}

void BM_DecodePqCapture(benchmark::State& state) {
  const std::vector<uint8_t> px = pq_frame();
  std::vector<float> linear;
  std::vector<uint8_t> preview, heat;
  zolt::extras::HdrCaptureStats stats;
  // The first call makes the preview table and the outputs' memory.
  zolt::extras::decode_hdr_capture(zolt::extras::CaptureFormat::pq_red_low, px.data(), kW, kH, 203, &linear, &preview,
                                   &heat, &stats);
  for (auto _ : state) {
    zolt::extras::decode_hdr_capture(zolt::extras::CaptureFormat::pq_red_low, px.data(), kW, kH, 203, &linear,
                                     &preview, &heat, &stats);
    benchmark::DoNotOptimize(preview.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
}
BENCHMARK(BM_DecodePqCapture)->Unit(benchmark::kMillisecond);

}  // namespace
