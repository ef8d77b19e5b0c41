/*
 * Holds the one table of function pointers through which the draw path reaches the upscalers,
 * filled with the real gfx calls at program start. The accessors and the jitter step call through
 * it, so swapping the table redirects them together. Jittering a uniform block takes its render
 * size from the bound depth target and the scene fraction, then tries the general block jitter
 * before the scene one.
 */
#include "nvn/replay/upscale_seams.h"

#include <cmath>

#include "gfx/extras_state.h"
#include "gfx/tonemap_variant.h"
#include "nvn/replay/replay_state.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::replay {
namespace {

// What the hooks call of the upscalers; tests put their own in place from their thread.
UpscaleExtras g_extras = real_upscale_extras();

// Test answers, set from the test's thread.
bool g_test_wanted = false;
detail::JitterFn g_test_jitter = nullptr;

// Rounds to the nearest pixel, so 0.5 of 1081 gives 541. A fraction outside the open range 0 to 1
// counts as the full size, and the result is at least 1.
uint32_t render_size(float fraction, uint32_t full) {
  const float f = fraction > 0 && fraction < 1 ? fraction : 1.0f;
  const auto v = static_cast<uint32_t>(std::lround(f * static_cast<float>(full)));
  return v < 2 ? 1 : v;
}

bool no_jitter(uint32_t*, size_t, uint32_t, uint32_t, uint64_t) { return false; }

}  // namespace

UpscaleExtras real_upscale_extras() {
  UpscaleExtras e{};
  e.temporal_wanted = gfx::temporal_wanted;
  e.camera_ready = gfx::temporal_camera_ready;
  e.note_gbuffer = gfx::temporal_note_gbuffer;
  e.is_camera_block = gfx::temporal_is_camera_block;
  e.scene_vp_offset = gfx::temporal_scene_vp_offset;
  e.scene_view_projection = gfx::temporal_scene_view_projection;
  e.jitter_block = gfx::temporal_jitter_block;
  e.jitter_scene_block = gfx::temporal_jitter_scene_block;
  e.evaluate = gfx::temporal_evaluate;
  e.is_tonemap = gfx::hdr_is_tonemap;
  e.scene_upscale_wanted = gfx::scene_upscale_wanted;
  e.upscale_mode = [] { return static_cast<int>(gfx::upscale_mode()); };
  e.scene_upscaler = gfx::scene_upscaler;
  e.prescale = gfx::scene_upscale_prescale;
  e.sharpness = gfx::upscale_sharpness;
  e.scene_fraction = gfx::scene_fraction;
  return e;
}

const UpscaleExtras& upscale_extras() { return g_extras; }

bool temporal_wanted_now() { return g_extras.temporal_wanted(); }

void tsr_jitter(uint32_t* words, size_t count) {
  RenderContext& rc = render_context();
  gpu::Texture* depth = rc.guest.depth_texture.get();
  if (!depth || !texture::tex_gpu(depth)) return;
  const VkExtent3D e = texture::tex_image_extent(depth, 0);
  float fx = 1, fy = 1;
  g_extras.scene_fraction(&fx, &fy);
  const uint32_t w = render_size(fx, e.width), h = render_size(fy, e.height);
  // A true answer ends the work here; going on to the scene variant as well could shift the same
  // block twice.
  if (g_extras.jitter_block(words, count, w, h, rc.replay.tonemap_draws)) return;
  // The second attempt is kept to draws into the scene's own depth image.
  if (rc.replay.scene_depth && rc.replay.scene_depth.get() == depth)
    g_extras.jitter_scene_block(words, count, w, h, rc.replay.tonemap_draws);
}

void detail::set_upscale_extras(const UpscaleExtras* extras) {
  g_extras = extras ? *extras : real_upscale_extras();
}

void detail::set_temporal_for_test(bool wanted, JitterFn jitter) {
  g_extras = real_upscale_extras();
  if (!wanted && !jitter) return;
  // The table holds plain function pointers, so its lambdas cannot capture; they read the answers
  // from these globals instead.
  g_test_wanted = wanted;
  g_test_jitter = jitter;
  g_extras.temporal_wanted = [] { return g_test_wanted; };
  if (jitter) {
    g_extras.jitter_block = [](uint32_t* w, size_t n, uint32_t width, uint32_t height, uint64_t frame) {
      g_test_jitter(w, n, width, height, frame);
      return true;
    };
    g_extras.jitter_scene_block = no_jitter;
  }
}

}  // namespace zolt::nvn::replay
