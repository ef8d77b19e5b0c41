// What the draw path asks of the upscalers: the camera helpers, temporal
// and spatial scene upscaling, the tone-map shader's recognition and the
// scene fraction, reached through one table so that tests can stand in
// for any of them.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gfx/spatial_upscaler.h"
#include "gfx/temporal.h"
#include "gfx/temporal_camera.h"

namespace zolt::nvn::replay {

// temporal_wanted, or what a test put in its place.
bool temporal_wanted_now();
// Jitters a vertex uniform block in place for the bound depth target's
// render size; nothing without a depth target.
void tsr_jitter(uint32_t* words, size_t count);

struct UpscaleExtras {
  bool (*temporal_wanted)();
  bool (*camera_ready)();
  void (*note_gbuffer)(const uint32_t* words, size_t count);
  bool (*is_camera_block)(const uint32_t* words, size_t count);
  int (*scene_vp_offset)(const uint32_t* words, size_t count);
  bool (*scene_view_projection)(float out[16]);
  bool (*jitter_block)(uint32_t* words, size_t count, uint32_t width, uint32_t height, uint64_t frame);
  bool (*jitter_scene_block)(uint32_t* words, size_t count, uint32_t width, uint32_t height, uint64_t frame);
  VkImageView (*evaluate)(void* device, VkCommandBuffer cmd, VkImageView colour, VkImageView depth,
                          VkImageLayout depth_layout, VkExtent2D render, VkExtent2D target,
                          bool depth_minus_one_to_one, VkExtent2D output);
  bool (*is_tonemap)(const std::vector<uint32_t>& spirv, const char* key);
  bool (*scene_upscale_wanted)();
  int (*upscale_mode)();
  gfx::SpatialUpscaler* (*scene_upscaler)(gfx::Device* device, VkExtent2D scene, VkExtent2D target);
  float (*prescale)();
  float (*sharpness)();
  void (*scene_fraction)(float* x, float* y);
};

// The upscalers' own calls.
UpscaleExtras real_upscale_extras();
// The table in force.
const UpscaleExtras& upscale_extras();

namespace detail {
// Tests: the table in force until the next call; null restores the real one.
void set_upscale_extras(const UpscaleExtras* extras);
// Stands in for the upscaler: whether temporal upscaling is wanted and
// what jitters a block; null restores the real calls.
using JitterFn = bool (*)(uint32_t* words, size_t count, uint32_t width, uint32_t height, uint64_t frame);
void set_temporal_for_test(bool wanted, JitterFn jitter);
}  // namespace detail

}  // namespace zolt::nvn::replay
