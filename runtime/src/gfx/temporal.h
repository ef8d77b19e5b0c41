// The temporal upscaling front: at the game's tone-map draw it turns the
// scene colour and depth into a back end's inputs (colour, depth, camera
// motion vectors) with one compute pass, keeps the history-reset rules,
// and hands the frame with its camera to a TemporalBackend. When the
// temporal path cannot run the live mode falls back to FSR 1.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "gfx/extras_settings.h"
#include "gfx/temporal_camera.h"
#include "gfx/vk_device.h"

namespace zolt::gfx {

struct TemporalImage {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  uint32_t format = 0;  // VkFormat
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t usage = 0;
};

struct TemporalFrame {
  TemporalImage colour;
  TemporalImage depth;
  TemporalImage motion;
  TemporalImage output;
  uint32_t render_width = 0, render_height = 0;
  uint32_t target_width = 0, target_height = 0;
  float jitter_x = 0, jitter_y = 0;
  float motion_scale_x = 0, motion_scale_y = 0;
  uint8_t reset = 0;
  uint8_t depth_reversed = 0;
  float frame_time_ms = 16.7f;
  float near_plane = 0.1f, far_plane = 1000.0f;
  float vertical_fov = 1.0f;
  float aspect = 1.0f;
  float sharpness = 0;
  float projection[16] = {};
  float inverse_projection[16] = {};
  float clip_to_previous_clip[16] = {};
  float previous_clip_to_clip[16] = {};
  float camera_position[3] = {}, camera_up[3] = {}, camera_right[3] = {}, camera_forward[3] = {};
};

class TemporalBackend {
 public:
  virtual ~TemporalBackend() = default;
  virtual const char* name() const = 0;
  // May replace `cmd` with the buffer the frame goes on in; true when the
  // output image holds the result.
  virtual bool evaluate(VkCommandBuffer& cmd, const TemporalFrame& frame) = 0;
  virtual bool makes_images() const = 0;
  virtual bool make_image(VkFormat format, VkExtent2D extent, uint32_t usage, const char* name, gfx::Image* out) = 0;
  virtual void free_image(gfx::Image& image) = 0;
  virtual void wait_idle() = 0;
  virtual bool broken() const = 0;
};

// The back end for a mode; null when there is none.
using TemporalBackendSource = TemporalBackend* (*)(void* device, UpscaleMode mode);

// Options read once from [upscale].
struct TemporalOptions {
  int jitter_sign = 0;  // bit 0 negates x, bit 1 negates y
  double cut_distance = 600;
  int64_t test_busy_clears = 0;
  int64_t test_busy_every = 300;
  static TemporalOptions from_config();
};

// The whole front. The process has one (below); tests make their own.
class TemporalFront final {
 public:
  TemporalFront(TemporalBackendSource backends, const TemporalOptions& options);
  ~TemporalFront();
  TemporalFront(const TemporalFront&) = delete;
  TemporalFront& operator=(const TemporalFront&) = delete;

  void note_gbuffer(const uint32_t* block, size_t words);
  bool camera_ready();
  bool scene_view_projection(float out[16]);
  VkImageView evaluate(void* device, VkCommandBuffer cmd, VkImageView colour, VkImageView depth,
                       VkImageLayout depth_layout, VkExtent2D render, VkExtent2D target, bool depth_minus_one_to_one,
                       VkExtent2D image_extent);
  // Releases the images and the input pass (not the back end).
  void shutdown();

  struct Counters {
    uint64_t blocks_seen = 0, blocks_rejected = 0, draws_without_camera = 0, evaluations = 0, resets = 0;
  };
  Counters counters();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Everything below uses the process's front.
void temporal_note_gbuffer(const uint32_t* block, size_t words);
bool temporal_camera_ready();
bool temporal_scene_view_projection(float out[16]);
bool temporal_wanted();
// The replay's call at the tone-map draw: the view of the result (GENERAL,
// readable by fragment and compute shaders), or null to keep the game's
// path. All arguments null or zero only counts a draw without a camera.
VkImageView temporal_evaluate(void* device, VkCommandBuffer cmd, VkImageView colour, VkImageView depth,
                              VkImageLayout depth_layout, VkExtent2D render, VkExtent2D target,
                              bool depth_minus_one_to_one, VkExtent2D image_extent);
void temporal_shutdown();

// Back ends this system does not carry: always null.
TemporalBackend* temporal_ffx(void* device);
TemporalBackend* temporal_dlss(void* device, bool dlaa);

}  // namespace zolt::gfx
