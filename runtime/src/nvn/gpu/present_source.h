// What a present needs of a window texture's GPU image: whether it has one,
// and, in the frame's command buffer, the image moved to shader-read
// layout with the view to sample, its level-0 extent and its render scale.
// Tests may stand in for the texture pipeline with images of their own.
#pragma once

#include <volk.h>

#include <cstdint>

namespace zolt::nvn::gpu {
class Texture;
}

namespace zolt::nvn::gpu {

struct PresentSource {
  VkImageView view = VK_NULL_HANDLE;
  VkExtent2D extent{0, 0};
  double scale = 1;
};

// The texture has (or now has) a GPU image.
bool present_texture_ready(gpu::Texture* texture);
// Records the transition into `cmd` and fills `out`; false when there is
// nothing to sample.
bool present_texture_source(gpu::Texture* texture, VkCommandBuffer cmd, uint64_t serial, PresentSource* out);

namespace detail {
struct PresentSourceStandIn {
  bool (*ready)(gpu::Texture* texture) = nullptr;
  bool (*source)(gpu::Texture* texture, VkCommandBuffer cmd, uint64_t serial, PresentSource* out) = nullptr;
};
// Both null goes back to the texture pipeline.
void set_present_source_stand_in(const PresentSourceStandIn& stand_in);
}  // namespace detail

}  // namespace zolt::nvn::gpu
