// What the GPU core calls of the folders built on it: the replay of a
// submission's command lists, the texture pipeline's side of a present and
// of a texture's end, and their shutdowns at a tear-down. The replay fills
// them in (replay::install_gpu_calls) before the core comes up; the calls
// are process-wide and stay in place once set.
#pragma once

#include <volk.h>

#include <cstdint>
#include <vector>

#include "nvn/gpu/present_source.h"

namespace zolt::nvn::gpu {

struct Frame;
class CmdList;
class Texture;
struct TextureGpu;
template <class T>
class Ref;

struct UpperCalls {
  // Replays the lists of one submission into the frame.
  void (*replay_lists)(Frame& frame, const std::vector<Ref<CmdList>>& lists) = nullptr;
  // Queries the replay has open in the current recording.
  bool (*queries_open)() = nullptr;
  // The diagnostic dump at the end of a present.
  void (*present_done)() = nullptr;
  // The texture pipeline's side of a present (present_source.h).
  bool (*present_ready)(Texture* texture) = nullptr;
  bool (*present_source)(Texture* texture, VkCommandBuffer cmd, uint64_t serial, PresentSource* out) = nullptr;
  // Frees a texture's GPU side, and detaches it from a texture that ends.
  void (*texture_gpu_destroy)(TextureGpu* gpu) = nullptr;
  void (*texture_end)(Texture* texture) = nullptr;
  // Destroys the texture pipeline's texel-buffer views over a buffer that
  // goes away, at once.
  void (*buffer_gone)(VkBuffer buffer) = nullptr;
  // Pipeline compiles running now, for the hitch report.
  int64_t (*compiles_in_flight)() = nullptr;
  // The replay's, the texture pipeline's and the pipelines' shutdowns, in
  // that order, on the render thread after the pools'.
  void (*shutdown)() = nullptr;
};

void set_upper_calls(const UpperCalls& calls);
const UpperCalls& upper_calls();

}  // namespace zolt::nvn::gpu
