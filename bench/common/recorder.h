// A command buffer on the lavapipe device, being recorded, begun again
// every 512 uses so it stays small.
#pragma once

#include <benchmark/benchmark.h>

#include "common/lavapipe_device.h"

namespace brv_bench {

// Keeps one primary buffer open for recording from construction until the object goes, so a
// benchmark can record into it straight away and call next() after each use. The destructor ends
// the recording, and destroying the pool frees the buffer with it.
struct Recorder {
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  int uses = 0;
  Recorder() {
    VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    info.queueFamilyIndex = lavapipe_device().queue_family;
    vkCreateCommandPool(lavapipe_device().device, &info, nullptr, &pool);
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    vkAllocateCommandBuffers(lavapipe_device().device, &alloc, &cmd);
    begin();
  }
  ~Recorder() {
    vkEndCommandBuffer(cmd);
    vkDestroyCommandPool(lavapipe_device().device, pool, nullptr);
  }
  void begin() {
    VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &info);
  }
  void next(benchmark::State& state) {
    // Uses 1 to 511 return here and the 512th goes on to reset the buffer, with the timer paused
    // so that the reset stays out of the figures.
    if (++uses % 512 != 0) return;
    state.PauseTiming();
    vkEndCommandBuffer(cmd);
    vkResetCommandBuffer(cmd, 0);
    begin();
    state.ResumeTiming();
  }
};

}  // namespace brv_bench
