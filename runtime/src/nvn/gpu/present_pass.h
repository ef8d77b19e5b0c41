// The present pass: one full-screen triangle that samples a crop of the
// game's texture into the output image, letterboxed with keep-aspect,
// black outside, optionally flipped, alpha forced to 1. Sixteen
// descriptor sets are used in turn; the Renderer waits for its frame slot
// (never more than kMaxFramesInFlight in flight), so a set is never
// rewritten while in use.
#pragma once

#include <volk.h>

#include <cstdint>

#include "gfx/frames_in_flight.h"

namespace zolt::gfx {
class Device;
}

namespace zolt::nvn::gpu {

// Where one present samples from and draws to.
struct PresentGeometry {
  float source[4] = {};       // texels: x, y, width, height
  double destination[4] = {};  // output pixels: x, y, width, height
  bool nearest = false;
};

// `crop` is {x, y, width, height} or null; a crop with no area is the
// whole source. `nearest_mode`: the upscale mode asks for nearest.
PresentGeometry present_geometry(VkExtent2D target, VkExtent2D source, const int* crop, bool keep_aspect,
                                 bool nearest_mode);

class PresentPass {
 public:
  static constexpr uint32_t kSets = 16;

  PresentPass() = default;
  ~PresentPass() { shutdown(); }
  PresentPass(const PresentPass&) = delete;
  PresentPass& operator=(const PresentPass&) = delete;

  bool init(gfx::Device& device, VkFormat format);
  // The target in colour-attachment layout, the source in shader-read layout.
  void record(VkCommandBuffer cmd, VkImageView target, VkExtent2D target_extent, VkImageView source,
              VkExtent2D source_extent, const int* crop, bool keep_aspect);
  void shutdown();

  bool ready() const { return pipeline_ != VK_NULL_HANDLE; }
  uint32_t next_set() const { return next_set_; }
  VkFormat format() const { return format_; }

  bool flip = false;

 private:
  gfx::Device* device_ = nullptr;
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  VkSampler linear_ = VK_NULL_HANDLE;
  VkSampler nearest_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet sets_[kSets] = {};
  uint32_t next_set_ = 0;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

// One present draw, so one set, per frame.
static_assert(gfx::ring_outlasts_frames_in_flight(PresentPass::kSets));

}  // namespace zolt::nvn::gpu
