// A one-off submission of an empty command buffer through the device next
// to the same allocation, recording, submission and fence wait by hand on
// the same device and queue (target: within 1.2x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/lavapipe_device.h"
#include "gfx/vk_device.h"

namespace {

zolt::gfx::Device& device() { return brv_bench::lavapipe_device(); }

void BM_SubmitOnce(benchmark::State& state) {
  zolt::gfx::Device& d = device();
  for (auto _ : state) {
    if (!d.submit_once([](VkCommandBuffer) {})) state.SkipWithError("submit_once failed");
  }
}
// Wall time is used because the thread may sleep while waiting for the submission, which CPU time
// would leave out.
BENCHMARK(BM_SubmitOnce)->UseRealTime();

// The pool and fence are made once, outside the timing. The command buffer is allocated and freed
// in every iteration, since that is part of the work being compared.
void BM_SubmitAndWaitByHand(benchmark::State& state) {
  zolt::gfx::Device& d = device();
  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = d.queue_family;
  VkCommandPool pool = VK_NULL_HANDLE;
  vkCreateCommandPool(d.device, &pool_info, nullptr, &pool);
  VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  vkCreateFence(d.device, &fence_info, nullptr, &fence);
  for (auto _ : state) {
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(d.device, &alloc, &cmd);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    VkResult r;
    {
      // Vulkan requires access to a queue to be serialised by the caller. The lock covers the
      // submission alone, so other users of the queue aren't held up during the fence wait.
      std::lock_guard hold(d.queue_mutex);
      r = vkQueueSubmit(d.queue, 1, &submit, fence);
    }
    // Waits only after a successful submission: a rejected one never signals the fence, and this
    // wait has no practical timeout.
    if (r == VK_SUCCESS) r = vkWaitForFences(d.device, 1, &fence, VK_TRUE, UINT64_MAX);
    if (r != VK_SUCCESS) state.SkipWithError("submission failed");
    // The fence must be unsignalled before the next submission uses it. Freeing the command buffer
    // is allowed here because the wait has shown that the GPU is done with it.
    vkResetFences(d.device, 1, &fence);
    vkFreeCommandBuffers(d.device, pool, 1, &cmd);
  }
  vkDestroyFence(d.device, fence, nullptr);
  vkDestroyCommandPool(d.device, pool, nullptr);
}
BENCHMARK(BM_SubmitAndWaitByHand)->UseRealTime();

}  // namespace
