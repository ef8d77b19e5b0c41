// Dynamic state before a draw: the NVN render state in S as Vulkan
// dynamic-state commands, scaled and flipped for the open pass, each one
// skipped when coalescing is on and it would set the value already set.
#include <cmath>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/unsupported.h"
#include "nvn/replay/replay_state.h"

namespace zolt::nvn::replay {
namespace {

constexpr const char* kRestartNote =
    "primitive restart with an index other than the type's all-ones value (drawn as a vertex)";

VkCommandBuffer cmd() { return RS.cur_frame->cmd; }

// The commands this call skipped, for the fast path's statistics.
uint32_t g_skipped = 0;
bool g_noted = false;

// Records `record()` unless coalescing finds `value` already set.
template <class T, class F>
void set(Cached<T>& cache, const T& value, F&& record) {
  if (RS.bind_coalesce) {
    if (cache.valid && cache.value == value) {
      split_count(kSplitSkipped);
      ++g_skipped;
      return;
    }
    cache.value = value;
    cache.valid = true;
  }
  record();
  split_count(kSplitDyn);
}

int64_t floor_scaled(int64_t edge, float s) { return static_cast<int64_t>(std::floor(static_cast<double>(edge) * s + 0.001)); }
int64_t ceil_scaled(int64_t edge, float s) { return static_cast<int64_t>(std::ceil(static_cast<double>(edge) * s - 0.001)); }

VkRect2D scissor_rect(uint32_t i) {
  const int64_t ew = RS.pass.extent[0], eh = RS.pass.extent[1];
  if (i >= S.scissor_count) return {{0, 0}, {static_cast<uint32_t>(ew), static_cast<uint32_t>(eh)}};
  int64_t x = S.scissors[i][0], y = S.scissors[i][1], w = S.scissors[i][2], h = S.scissors[i][3];
  const float s = RS.pass.scale;
  if (s != 1.0f) {
    const int64_t left = floor_scaled(x, s), right = ceil_scaled(x + w, s);
    const int64_t top = floor_scaled(y, s), bottom = ceil_scaled(y + h, s);
    x = left;
    w = right - left;
    y = top;
    h = bottom - top;
  }
  if (x < 0) {
    w += x;
    x = 0;
  }
  if (y < 0) {
    h += y;
    y = 0;
  }
  w = std::max<int64_t>(std::min<int64_t>(w, ew - x), 0);
  h = std::max<int64_t>(std::min<int64_t>(h, eh - y), 0);
  // An offset past the area with no size left is still a valid rectangle.
  return {{static_cast<int32_t>(std::min<int64_t>(x, INT32_MAX)), static_cast<int32_t>(std::min<int64_t>(y, INT32_MAX))},
          {static_cast<uint32_t>(w), static_cast<uint32_t>(h)}};
}

VkViewport viewport(uint32_t i) {
  VkViewport v{};
  if (S.viewport_count == 0) {
    v.width = static_cast<float>(RS.pass.extent[0]);
    v.height = static_cast<float>(RS.pass.extent[1]);
  } else {
    const float s = RS.pass.scale;
    v.x = S.viewports[i][0] * s;
    v.y = S.viewports[i][1] * s;
    v.width = S.viewports[i][2] * s;
    v.height = S.viewports[i][3] * s;
  }
  if (S.window_origin != 0) {
    v.y += v.height;
    v.height = -v.height;
  }
  v.minDepth = S.depth_ranges[i][0];
  v.maxDepth = S.depth_ranges[i][1];
  return v;
}

void viewports_and_scissors() {
  const uint32_t n = S.viewport_count > 1 ? S.viewport_count : 1;
  // Only the n entries in use are built and compared: entries past the
  // count are zero on both sides.
  VkViewport vp[16];
  VkRect2D sc[16];
  bool vp_same = RS.bind_coalesce && RS.dyn_viewports.valid && RS.dyn_viewports.count == n;
  bool sc_same = RS.bind_coalesce && RS.dyn_scissors.valid && RS.dyn_scissors.count == n;
  for (uint32_t i = 0; i < n; ++i) {
    vp[i] = viewport(i);
    sc[i] = scissor_rect(i);
    vp_same = vp_same && std::memcmp(&vp[i], &RS.dyn_viewports.v[i], sizeof vp[i]) == 0;
    sc_same = sc_same && std::memcmp(&sc[i], &RS.dyn_scissors.r[i], sizeof sc[i]) == 0;
  }
  if (vp_same) {
    split_count(kSplitSkipped);
    ++g_skipped;
  } else {
    vkCmdSetViewportWithCount(cmd(), n, vp);
    split_count(kSplitDyn);
    if (RS.bind_coalesce) {
      std::memcpy(RS.dyn_viewports.v, vp, n * sizeof vp[0]);
      std::memset(RS.dyn_viewports.v + n, 0, (16 - n) * sizeof vp[0]);
      RS.dyn_viewports.count = n;
      RS.dyn_viewports.valid = true;
    }
  }
  if (sc_same) {
    split_count(kSplitSkipped);
    ++g_skipped;
  } else {
    vkCmdSetScissorWithCount(cmd(), n, sc);
    split_count(kSplitDyn);
    if (RS.bind_coalesce) {
      std::memcpy(RS.dyn_scissors.r, sc, n * sizeof sc[0]);
      std::memset(RS.dyn_scissors.r + n, 0, (16 - n) * sizeof sc[0]);
      RS.dyn_scissors.count = n;
      RS.dyn_scissors.valid = true;
    }
  }
}

void rasteriser() {
  DynCache& c = RS.dyn_cache;
  const VkCullModeFlags cull = gpu::vk_cull_mode(static_cast<int>(S.polygon.cull_face));
  set(c.cull_mode, cull, [&] { vkCmdSetCullMode(cmd(), cull); });
  VkFrontFace front = gpu::vk_front_face(static_cast<int>(S.polygon.front_face));
  // The flip of a lower-left origin mirrors the winding back.
  if (S.window_origin == 0)
    front = front == VK_FRONT_FACE_CLOCKWISE ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
  set(c.front_face, front, [&] { vkCmdSetFrontFace(cmd(), front); });
  const bool discard = S.rasterizer_discard;
  set(c.discard, discard, [&] { vkCmdSetRasterizerDiscardEnable(cmd(), discard); });
  const float width = S.line_width > 1.0f && RS.facts.wide_lines ? S.line_width : 1.0f;
  set(c.line_width, width, [&] { vkCmdSetLineWidth(cmd(), width); });
}

uint32_t all_ones(int32_t index_type) {
  switch (index_type) {
    case 0:
      return 0xffu;
    case 1:
      return 0xffffu;
    default:
      return 0xffffffffu;
  }
}

void primitive_restart(uint32_t groups, bool indexed, int32_t index_type) {
  bool on = false;
  if (indexed && S.primitive_restart) {
    const uint32_t ones = all_ones(index_type);
    on = S.primitive_restart_index == ones;
    // An index the type can hold but that is not all ones cannot restart
    // on Vulkan: those vertices are drawn as ordinary ones.
    if (S.primitive_restart_index < ones) {
      g_noted = true;
      gpu::note_unsupported(kRestartNote);
    }
  }
  if (!RS.restart_valid || on != RS.cur_restart || ((groups & 0x10) && !RS.bind_coalesce)) {
    vkCmdSetPrimitiveRestartEnable(cmd(), on);
    RS.cur_restart = on;
    RS.restart_valid = true;
  }
}

void depth() {
  DynCache& c = RS.dyn_cache;
  const bool attached = RS.pass.depth_format != VK_FORMAT_UNDEFINED;
  const bool test = S.depth_stencil.depth_test && attached;
  const bool write = test && S.depth_stencil.depth_write && !RS.pass.depth_read_only;
  const uint32_t func = S.depth_stencil.depth_func ? S.depth_stencil.depth_func : 2;
  const VkCompareOp compare = gpu::vk_compare_op(static_cast<int>(func));
  const bool bounds_on = S.depth_bounds && RS.facts.depth_bounds;
  const bool bounds_test = attached && bounds_on;
  set(c.depth_test, test, [&] { vkCmdSetDepthTestEnable(cmd(), test); });
  set(c.depth_write, write, [&] { vkCmdSetDepthWriteEnable(cmd(), write); });
  set(c.depth_compare, compare, [&] { vkCmdSetDepthCompareOp(cmd(), compare); });
  set(c.bounds_test, bounds_test, [&] { vkCmdSetDepthBoundsTestEnable(cmd(), bounds_test); });
  if (bounds_on) {
    const std::pair<float, float> bounds{S.depth_bounds_min, S.depth_bounds_max};
    set(c.depth_bounds, bounds, [&] { vkCmdSetDepthBounds(cmd(), bounds.first, bounds.second); });
  }
}

void stencil() {
  DynCache& c = RS.dyn_cache;
  const bool test = S.depth_stencil.stencil_test && RS.pass.depth_has_stencil;
  set(c.stencil_test, test, [&] { vkCmdSetStencilTestEnable(cmd(), test); });
  const gpu::DepthStencilStateInfo& ds = S.depth_stencil;
  for (int face = 0; face < 2; ++face) {
    const VkStencilFaceFlags bit = face == 0 ? VK_STENCIL_FACE_FRONT_BIT : VK_STENCIL_FACE_BACK_BIT;
    const uint32_t func = face == 0 ? ds.front_stencil_func : ds.back_stencil_func;
    const replay::DynCache::StencilOps ops{gpu::vk_stencil_op(static_cast<int>(ds.stencil_fail_op[face])),
                                   gpu::vk_stencil_op(static_cast<int>(ds.depth_pass_op[face])),
                                   gpu::vk_stencil_op(static_cast<int>(ds.depth_fail_op[face])),
                                   gpu::vk_compare_op(static_cast<int>(func ? func : 8))};
    set(c.stencil_ops[face], ops, [&] { vkCmdSetStencilOp(cmd(), bit, ops.fail, ops.pass, ops.depth_fail, ops.compare); });
    const uint32_t ref = S.stencil_ref[face];
    set(c.stencil_ref[face], ref, [&] { vkCmdSetStencilReference(cmd(), bit, ref); });
    const uint32_t compare = S.stencil_value_mask[face];
    set(c.stencil_compare[face], compare, [&] { vkCmdSetStencilCompareMask(cmd(), bit, compare); });
    const uint32_t write = RS.pass.depth_read_only ? 0 : S.stencil_write_mask[face];
    set(c.stencil_write[face], write, [&] { vkCmdSetStencilWriteMask(cmd(), bit, write); });
  }
}

void depth_bias() {
  DynCache& c = RS.dyn_cache;
  const uint32_t mode = S.polygon.polygon_mode, enables = S.polygon.offset_enables;
  const bool on = (mode == 2 && (enables & 4)) || (mode == 1 && (enables & 2)) || (mode == 0 && (enables & 1));
  set(c.bias_enable, on, [&] { vkCmdSetDepthBiasEnable(cmd(), on); });
  const replay::DynCache::Bias bias{S.polygon_offset[1], RS.facts.depth_bias_clamp ? S.polygon_offset[2] : 0.0f,
                            S.polygon_offset[0]};
  set(c.bias, bias, [&] { vkCmdSetDepthBias(cmd(), bias.constant, bias.clamp, bias.slope); });
}

void blend_constants() {
  replay::DynCache::Blend blend;
  std::memcpy(blend.rgba, S.blend_color, sizeof blend.rgba);
  set(RS.dyn_cache.blend_constants, blend, [&] { vkCmdSetBlendConstants(cmd(), blend.rgba); });
}

class KeyWriter {
 public:
  explicit KeyWriter(uint32_t* words) : words_(words) {}
  void u(uint32_t v) { words_[n_++] = v; }
  void f(float v) {
    uint32_t w;
    std::memcpy(&w, &v, 4);
    u(w);
  }
  template <size_t N>
  void fs(const float (&v)[N]) {
    std::memcpy(words_ + n_, v, 4 * N);
    n_ += N;
  }
  void is(const int32_t* v, uint32_t count) {
    std::memcpy(words_ + n_, v, 4 * count);
    n_ += count;
  }
  uint32_t length() const { return n_; }

 private:
  uint32_t* words_;
  uint32_t n_ = 0;
};

// Every value set_dynamic_state reads, word by word.
uint32_t make_key(uint32_t* words, uint32_t groups, VkPrimitiveTopology topology, bool indexed, int32_t index_type) {
  KeyWriter k(words);
  k.u(groups);
  k.u(static_cast<uint32_t>(topology));
  k.u(indexed ? 1 : 0);
  k.u(static_cast<uint32_t>(index_type));
  const uint32_t n = S.viewport_count > 1 ? S.viewport_count : 1;
  k.u(S.viewport_count);
  k.u(S.scissor_count);
  k.u(S.window_origin);
  for (uint32_t i = 0; i < n; ++i) {
    k.fs(S.viewports[i]);
    k.is(S.scissors[i], 4);
    k.fs(S.depth_ranges[i]);
  }
  const gpu::PolygonStateInfo& p = S.polygon;
  k.u(p.cull_face);
  k.u(p.front_face);
  k.u(p.polygon_mode);
  k.u(p.offset_enables);
  k.u(S.rasterizer_discard);
  k.f(S.line_width);
  k.fs(S.polygon_offset);
  const gpu::DepthStencilStateInfo& d = S.depth_stencil;
  k.u(d.depth_test | d.depth_write << 1 | d.stencil_test << 2);
  k.u(d.depth_func);
  k.u(d.front_stencil_func);
  k.u(d.back_stencil_func);
  for (int face = 0; face < 2; ++face) {
    k.u(d.stencil_fail_op[face]);
    k.u(d.depth_fail_op[face]);
    k.u(d.depth_pass_op[face]);
    k.u(S.stencil_ref[face]);
    k.u(S.stencil_value_mask[face]);
    k.u(S.stencil_write_mask[face]);
  }
  k.u(S.depth_bounds);
  k.f(S.depth_bounds_min);
  k.f(S.depth_bounds_max);
  k.fs(S.blend_color);
  k.u(S.primitive_restart);
  k.u(S.primitive_restart_index);
  k.u(RS.pass.extent[0]);
  k.u(RS.pass.extent[1]);
  k.f(RS.pass.scale);
  k.u(static_cast<uint32_t>(RS.pass.depth_format));
  k.u(RS.pass.depth_has_stencil | RS.pass.depth_read_only << 1);
  const DeviceFacts& facts = RS.facts;
  k.u(facts.depth_bounds | facts.depth_bias_clamp << 1 | facts.wide_lines << 2);
  return k.length();
}

}  // namespace

bool bind_coalesce_on() {
  if (!RS.bind_coalesce_read) {
    RS.bind_coalesce = setting(keys::kNvnBindCoalesce);
    RS.bind_coalesce_read = true;
    if (RS.bind_coalesce) logf(LogLevel::info, "nvn.replay", "nvn: bind_coalesce on");
  }
  return RS.bind_coalesce;
}

void dyn_invalidate() {
  RS.dyn_key.valid = false;
  RS.dyn_viewports.valid = false;
  RS.dyn_scissors.valid = false;
  RS.dyn_cache = DynCache{};
}

void set_dynamic_state(uint32_t groups, VkPrimitiveTopology topology, bool indexed, int32_t index_type) {
  if (!RS.cur_frame) return;
  bind_coalesce_on();
  RpScope zone(8);
  uint32_t key[256];
  uint32_t length = 0;
  if (RS.bind_coalesce) {
    // A draw whose every input matches the last call's sets nothing.
    length = make_key(key, groups, topology, indexed, index_type);
    const auto& last = RS.dyn_key;
    if (last.valid && last.length == length && std::memcmp(last.words, key, 4 * length) == 0) {
      split_count(kSplitSkipped, last.skipped);
      if (last.noted) gpu::note_unsupported(kRestartNote);
      return;
    }
  }
  g_skipped = 0;
  g_noted = false;
  if (groups & 0x08) viewports_and_scissors();
  if (groups & 0x10) rasteriser();
  if (static_cast<int32_t>(topology) != RS.cur_topology) {
    vkCmdSetPrimitiveTopology(cmd(), topology);
    RS.cur_topology = static_cast<int32_t>(topology);
  }
  primitive_restart(groups, indexed, index_type);
  if (groups & 0x20) depth();
  if (groups & 0x40) stencil();
  if (groups & 0x80) depth_bias();
  if (groups >= 0x100) blend_constants();
  if (RS.bind_coalesce) {
    std::memcpy(RS.dyn_key.words, key, 4 * length);
    RS.dyn_key.length = length;
    RS.dyn_key.valid = true;
    RS.dyn_key.skipped = g_skipped;
    RS.dyn_key.noted = g_noted;
  }
}

}  // namespace zolt::nvn::replay
