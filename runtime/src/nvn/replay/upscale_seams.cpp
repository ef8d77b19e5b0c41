#include "nvn/replay/upscale_seams.h"

#include <cmath>

#include "gfx/extras_state.h"
#include "nvn/replay/replay_state.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::be::gpu {
namespace {

bool g_test_installed = false;
bool g_test_wanted = false;
detail::JitterFn g_test_jitter = nullptr;

uint32_t render_size(float fraction, uint32_t full) {
  const float f = fraction > 0 && fraction < 1 ? fraction : 1.0f;
  const auto v = static_cast<uint32_t>(std::lround(f * static_cast<float>(full)));
  return v < 2 ? 1 : v;
}

}  // namespace

bool temporal_wanted_now() { return g_test_installed ? g_test_wanted : extras::temporal_wanted(); }

void tsr_jitter(uint32_t* words, size_t count) {
  Texture* depth = S.depth_texture.get();
  if (!depth || !tex_gpu(depth)) return;
  const VkExtent3D e = tex_image_extent(depth, 0);
  float fx = 1, fy = 1;
  extras::scene_fraction(&fx, &fy);
  const uint32_t w = render_size(fx, e.width), h = render_size(fy, e.height);
  if (g_test_jitter) {
    g_test_jitter(words, count, w, h, RS.tonemap_draws);
    return;
  }
  if (extras::temporal_jitter_block(words, count, w, h, RS.tonemap_draws)) return;
  if (RS.scene_depth && RS.scene_depth.get() == depth)
    extras::temporal_jitter_scene_block(words, count, w, h, RS.tonemap_draws);
}

void detail::set_temporal_for_test(bool wanted, JitterFn jitter) {
  g_test_installed = wanted || jitter;
  g_test_wanted = wanted;
  g_test_jitter = jitter;
}

}  // namespace zolt::nvn::be::gpu
