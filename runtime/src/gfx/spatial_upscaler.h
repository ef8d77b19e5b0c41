// Spatial upscalers: FSR 1 (EASU upscale, then RCAS sharpen) as two
// compute passes, used by the output pass for the whole picture and by the
// replay at the game's tone-map draw for the linear scene. An optional
// reversible range compression lets linear values above 1.0 through.
#pragma once

#include <volk.h>

#include <cstdint>

#include "gfx/frames_in_flight.h"
#include "gfx/vk_device.h"

namespace zolt::gfx {

class SpatialUpscaler {
 public:
  virtual ~SpatialUpscaler() = default;
  // The upscaled image's view, left in GENERAL and readable by fragment and
  // compute shaders; null when nothing was recorded. `source` is sampled in
  // SHADER_READ_ONLY_OPTIMAL; `input_viewport` is the part of it (from the
  // top-left) that holds the picture; `hdr` turns on the range compression
  // with `prescale` (0 or less: 1.0); `target` is the size of the image
  // written into, at least `output` per axis, 0 for `output`.
  virtual VkImageView upscale(VkCommandBuffer cmd, VkImageView source, VkExtent2D input_viewport,
                              VkExtent2D input_image, VkExtent2D output, bool hdr, float prescale, float sharpness,
                              VkExtent2D target) = 0;
  virtual bool supports(VkExtent2D input, VkExtent2D output) const;
};

class Fsr1Spatial final : public SpatialUpscaler {
 public:
  static constexpr uint32_t kSets = 16;

  Fsr1Spatial() = default;
  ~Fsr1Spatial() override;
  Fsr1Spatial(const Fsr1Spatial&) = delete;
  Fsr1Spatial& operator=(const Fsr1Spatial&) = delete;

  bool init(gfx::Device& device);
  void shutdown();
  bool ready() const { return rcas_pipeline_ != VK_NULL_HANDLE; }
  // The image behind the last view upscale returned.
  const gfx::Image& result_image() const { return rcas_.image; }
  VkImageView upscale(VkCommandBuffer cmd, VkImageView source, VkExtent2D input_viewport, VkExtent2D input_image,
                      VkExtent2D output, bool hdr, float prescale, float sharpness, VkExtent2D target) override;

 private:
  struct Target {
    gfx::Image image;
    VkExtent2D extent{0, 0};
    bool defined = false;
  };
  // False when the image could not be made; `fresh` tells a new image.
  bool ensure_target(Target& t, VkExtent2D extent, const char* name, bool* fresh);
  void destroy_target(Target& t);

  gfx::Device* device_ = nullptr;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout easu_set_layout_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout rcas_set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout easu_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout rcas_layout_ = VK_NULL_HANDLE;
  VkPipeline easu_pipeline_ = VK_NULL_HANDLE;
  VkPipeline rcas_pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  uint32_t sets_made_ = 0;
  VkDescriptorSet easu_sets_[kSets] = {};
  VkDescriptorSet rcas_sets_[kSets] = {};
  uint32_t next_easu_ = 0;
  uint32_t next_rcas_ = 0;
  Target easu_;
  Target rcas_;
};
static_assert(ring_outlasts_frames_in_flight(Fsr1Spatial::kSets));  // one EASU and one RCAS set per upscale

// The EASU constants for these sizes, in pixels.
void fsr1_easu_consts(uint32_t con0[4], uint32_t con1[4], uint32_t con2[4], uint32_t con3[4], float viewport_w,
                      float viewport_h, float input_w, float input_h, float output_w, float output_h);
// The RCAS constants for a sharpness in stops (0 the sharpest): exp2(-stops)
// as a float and as two half floats rounded towards zero.
void fsr1_rcas_consts(uint32_t con[4], float stops);
// A float as a half float, rounded towards zero, saturating at 65504.
uint16_t half_towards_zero(float f);

// The upscale mode asks for a scene upscale (fsr1 or nearest).
bool scene_upscale_wanted();
// The process's scene upscaler, separate from the output pass's; null for a
// null device or when it could not be made (not tried again).
SpatialUpscaler* scene_upscaler(gfx::Device* device, VkExtent2D scene, VkExtent2D target);
// The range compression's scale the replay passes with hdr set.
float scene_upscale_prescale();

// A whole single-level colour image from `old_layout` to GENERAL.
void barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout old_layout, VkPipelineStageFlags2 src_stage,
             VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access);

}  // namespace zolt::gfx
