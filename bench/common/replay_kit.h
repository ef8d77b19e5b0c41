// What the replay benchmarks set up alike: their shaders from the SPIR-V
// files their build compiles, the pools' mirror, their targets and
// textures, and the render thread's CPU clock.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/bring_up.h"
#include "core/config.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/gpu/pool_out.h"
#include "nvn/gpu/pools.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/replay_state.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace brv_bench {

// The guest state of a two-attribute vertex (a position at 0, a colour at 8)
// drawn into one `size` x `size` target: what the draw benchmarks bind
// without their lists binding it.
inline void two_attribute_state(zolt::nvn::replay::GState& g, uint64_t stride, float size) {
  g.vertex_attrib_count = 2;
  g.vertex_attribs[0] = {22, 0, 0};
  g.vertex_attribs[1] = {37, 8, 0};
  g.vertex_streams[0] = {stride, 0};
  g.vertex_stream_count = 1;
  g.channel_masks.mask[0] = 0xf;
  g.polygon.polygon_mode = 2;
  g.viewports[0][2] = g.viewports[0][3] = size;
  g.viewport_count = 1;
  g.scissors[0][2] = g.scissors[0][3] = static_cast<int32_t>(size);
  g.scissor_count = 1;
}

// A submission's start for draws of a position-only vertex into one 64 x 64
// `colour` target, every group of the next draw dirty.
inline void begin_one_target_submission(zolt::nvn::gpu::Frame& f, zolt::nvn::gpu::Texture* colour) {
  namespace replay = zolt::nvn::replay;
  replay::RenderContext& rc = replay::render_context();
  replay::replay_begin_submit(f);
  rc.guest.vertex_attrib_count = 1;
  rc.guest.vertex_attribs[0] = {22, 0, 0};
  rc.guest.polygon.polygon_mode = 2;
  rc.guest.channel_masks.mask[0] = 0xf;
  rc.guest.viewport_count = rc.guest.scissor_count = 1;
  rc.guest.viewports[0][2] = rc.guest.viewports[0][3] = 64;
  rc.guest.scissors[0][2] = rc.guest.scissors[0][3] = 64;
  rc.guest.color_count = 1;
  rc.guest.color_textures[0] = zolt::nvn::gpu::Ref<zolt::nvn::gpu::Texture>::share(colour);
  rc.replay.draw_dirty = replay::kDrawDirtyAll;
}

// Its end: the submission ends and the target is let go.
inline void end_one_target_submission(zolt::nvn::gpu::Frame& f) {
  zolt::nvn::replay::replay_end_submit(f);
  zolt::nvn::replay::render_context().guest.color_textures[0].reset();
}

// Two sides' CPU seconds over the same draws in one run: each side's time
// a draw and the ratio of the first to the second, as counters.
template <class State, class Counter>
void side_by_side(State& state, const char* first, double first_seconds, const char* second, double second_seconds,
                  double draws) {
  state.counters[first] = Counter(first_seconds / draws);
  state.counters[second] = Counter(second_seconds / draws);
  state.counters["ratio"] = Counter(second_seconds > 0 ? first_seconds / second_seconds : 0);
}

// `dir`/`name`.spv reflected as the shader cache hands a shader out; a file
// missing or unreadable ends the run rather than timing nothing.
inline zolt::nvn::shader_cache::ShaderInfo load_shader(const std::string& dir, const std::string& name, const std::string& key) {
  zolt::nvn::shader_cache::ShaderInfo s;
  s.key = key;
  std::ifstream in(dir + "/" + name + ".spv", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  s.spirv.resize(bytes.size() / 4);
  std::memcpy(s.spirv.data(), bytes.data(), s.spirv.size() * 4);
  if (s.spirv.empty() || !zolt::nvn::shader_cache::reflect_spirv(s.spirv.data(), s.spirv.size(), s.reflection, nullptr))
    std::abort();
  s.stage = s.reflection.stage;
  return s;
}

// Compute results copied back lazily, no pipeline library or cache file:
// the settings the replay benchmarks time. Guest pools mirrored on the GPU
// when `mirrored`; else read in place, as the product has them where the
// GPU shares system memory (the target's and lavapipe here).
inline void use_replay_pools(bool mirrored) {
  zolt::config_set("nvn", "pool_mirror", mirrored ? "on" : "off");
  zolt::config_set("nvn", "pool_mirror_mb", "64");
  zolt::config_set("nvn", "async_whole", "false");
  zolt::config_set("nvn", "gpl", "0");
  zolt::config_set("nvn", "pipeline_cache", "");
  zolt::nvn::gpu::detail::reset_pool_settings();
  zolt::nvn::gpu::out_reset_settings();
}
inline void use_mirrored_pools() { use_replay_pools(true); }

inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `storage` is the guest memory behind it, or none for a target the GPU alone writes.
inline zolt::nvn::gpu::Texture* rgba8_texture(uint32_t width, uint32_t height, uint64_t id,
                                             uint8_t* storage = nullptr) {
  namespace front = zolt::nvn::front;
  namespace texture = zolt::nvn::texture;
  zolt::nvn::gpu::TextureBuilderInfo info{};
  info.target = 1;
  info.width = static_cast<int32_t>(width);
  info.height = static_cast<int32_t>(height);
  info.depth = info.levels = 1;
  info.format = 37;  // RGBA8
  const texture::TexLayout l = texture::compute_texture_layout(info);
  auto* t = new gpu::Texture;
  t->info = info;
  t->format = l.format;
  t->levels = l.levels;
  t->layers = l.layers;
  t->storage_size = l.storage_size;
  t->block_linear = l.block_linear ? 1 : 0;
  t->block_height = l.block_linear && !l.layout.levels.empty() ? l.layout.levels[0].gob_height : 0;
  t->storage = storage;
  t->id = id;
  texture::texture_registry_add(t);
  return t;
}

}  // namespace brv_bench
