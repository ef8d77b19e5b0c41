// The recording splitter the temporal upscaler calls in the middle of a
// recording job: prepare a split, split (end the command buffer, submit it
// signalling the upscaler's semaphore, go on in a fresh one that waits for
// another), and flush what was recorded before. The upscaler itself (MetalFX)
// does not exist on this platform: this seam is what it would be handed,
// and what tests drive with an upscaler of their own. The GPU core fills it.
#pragma once

#include <volk.h>

#include <cstdint>

namespace zolt::gfx {

struct RecordingSplitter {
  bool (*prepare)(VkCommandBuffer cmd) = nullptr;
  VkCommandBuffer (*split)(VkCommandBuffer cmd, VkSemaphore signal, uint64_t signal_value, VkSemaphore wait,
                           uint64_t wait_value) = nullptr;
  void (*flush)() = nullptr;
};

}  // namespace zolt::gfx
