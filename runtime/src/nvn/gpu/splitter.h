// The recording splitter the temporal upscaler calls in the middle of a
// recording job: prepare a split, split (end the command buffer, submit it
// signalling the upscaler's semaphore, go on in a fresh one that waits for
// another), and flush what was recorded before. The upscaler itself (MetalFX)
// does not exist on this platform: this seam is what it would be handed,
// and what tests drive with an upscaler of their own.
#pragma once

#include <volk.h>

#include <cstdint>

namespace zolt::extras {

struct RecordingSplitter {
  bool (*prepare)(VkCommandBuffer cmd) = nullptr;
  VkCommandBuffer (*split)(VkCommandBuffer cmd, VkSemaphore signal, uint64_t signal_value, VkSemaphore wait,
                           uint64_t wait_value) = nullptr;
  void (*flush)() = nullptr;
};

// The back end installs its splitter at bring-up and an empty one at tear-down.
void temporal_set_splitter(const RecordingSplitter& splitter);
RecordingSplitter temporal_splitter();

}  // namespace zolt::extras
