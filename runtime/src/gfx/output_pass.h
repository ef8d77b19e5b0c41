// The output pass draws the game's finished frame into the presented image
// in one full-screen pass: crop, letterbox, optional FSR 1 upscale, the
// live picture adjustment and the encode for the output kind. The overlay
// composite puts the overlay's 8-bit target over an HDR presented image
// with the same encodings. Both record only on the render thread.
#pragma once

#include <volk.h>

#include <cstdint>
#include <unordered_map>

#include "gfx/extras_settings.h"
#include "gfx/frames_in_flight.h"
#include "gfx/spatial_upscaler.h"
#include "gfx/vk_device.h"

namespace zolt::gfx {

struct OutputParams {
  VkImageView source = VK_NULL_HANDLE;  // in SHADER_READ_ONLY_OPTIMAL
  VkExtent2D source_extent{0, 0};
  int32_t crop[4] = {0, 0, 0, 0};  // x, y, w, h in source pixels; used when w > 0 and h > 0
  uint8_t keep_aspect = 0;
  uint8_t flip_y = 0;
  uint8_t hdr_active = 0;  // the source holds linear light
  uint8_t kind = 0;        // OutputKind of the target
  float paper_white_nits = 203;
  float peak_nits = 1000;
  uint8_t fsr1 = 0;  // bit 0: upscale with FSR 1
  uint8_t nis = 0;   // not read: the settings never let that mode through
  float sharpness = 0;
  uint8_t picture_on = 0;
  float picture[4] = {1, 1, 0, 1};  // contrast, saturation, black, gamma
};

// The encode mode for an output kind: 0 pass-through, 1 sRGB from linear,
// 2 HDR10 PQ, 3 scRGB.
int output_encode_mode(uint8_t kind, bool hdr_active);

class OutputPass {
 public:
  static constexpr uint32_t kSets = 16;

  OutputPass() = default;
  ~OutputPass() { shutdown(); }
  OutputPass(const OutputPass&) = delete;
  OutputPass& operator=(const OutputPass&) = delete;

  bool init(gfx::Device& device);
  // The encode mode used, or -1 when not initialised or a size has a zero
  // side. Outside any render pass; the target is in and stays in
  // COLOR_ATTACHMENT_OPTIMAL.
  int record(VkCommandBuffer cmd, VkImageView target, VkFormat format, VkExtent2D extent, const OutputParams& p);
  void shutdown();

  bool ready() const { return initialised_; }
  bool upscaler_ready() const { return fsr_.ready(); }

 private:
  void encode(VkCommandBuffer cmd, VkImageView target, VkFormat format, VkExtent2D extent, VkImageView source,
              VkImageLayout source_layout, VkExtent2D source_extent, const int32_t* crop, bool keep_aspect,
              bool flip, int mode, float paper, float peak, const float* picture);
  VkPipeline encode_pipeline(VkFormat format);

  gfx::Device* device_ = nullptr;
  VkSampler linear_ = VK_NULL_HANDLE;
  VkSampler nearest_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkShaderModule vert_ = VK_NULL_HANDLE;
  VkShaderModule frag_ = VK_NULL_HANDLE;
  std::unordered_map<VkFormat, VkPipeline> pipelines_;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet sets_[kSets] = {};
  uint32_t next_set_ = 0;
  bool initialised_ = false;
  Fsr1Spatial fsr_;
};

class OverlayComposite {
 public:
  static constexpr uint32_t kSets = 8;

  OverlayComposite() = default;
  ~OverlayComposite() { shutdown(); }
  OverlayComposite(const OverlayComposite&) = delete;
  OverlayComposite& operator=(const OverlayComposite&) = delete;

  bool init(gfx::Device& device);
  // (Re)makes the RGBA8 overlay target for this size.
  bool ensure_target(VkExtent2D extent);
  // The target to COLOR_ATTACHMENT_OPTIMAL for the overlay's own drawing.
  void begin_overlay(VkCommandBuffer cmd);
  // Blends the target over the presented image (COLOR_ATTACHMENT_OPTIMAL);
  // nothing for sdr8, where the overlay draws straight into it.
  void composite(VkCommandBuffer cmd, VkImageView target, VkFormat format, VkExtent2D extent, OutputKind kind,
                 float paper_white_nits, float peak_nits);
  void shutdown();

  bool ready() const { return initialised_; }
  const gfx::Image& target() const { return target_; }

 private:
  VkPipeline composite_pipeline(VkFormat format);

  gfx::Device* device_ = nullptr;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet sets_[kSets] = {};
  uint32_t next_set_ = 0;
  VkShaderModule vert_ = VK_NULL_HANDLE;
  VkShaderModule frag_ = VK_NULL_HANDLE;
  std::unordered_map<VkFormat, VkPipeline> pipelines_;
  gfx::Image target_;
  VkExtent2D extent_{0, 0};
  bool sampled_ = false;
  bool initialised_ = false;
};

// Each pass takes one set of its ring per frame.
static_assert(ring_outlasts_frames_in_flight(OutputPass::kSets));
static_assert(ring_outlasts_frames_in_flight(OverlayComposite::kSets));

}  // namespace zolt::gfx
