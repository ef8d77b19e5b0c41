// Dynamic state before a draw: the NVN render state the lists bound as Vulkan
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

VkCommandBuffer cmd() { return render_context().replay.cur_frame->cmd; }

// The commands this call skipped, for the fast path's statistics.

// Records `record()` unless coalescing finds `value` already set.
template <class T, class F>
void set(Cached<T>& cache, const T& value, F&& record) {
  // With coalescing off the cache is neither read nor filled, so every call records. With it on,
  // the valid flag keeps a fresh cache's default value from passing for one already set.
  if (render_context().replay.bind_coalesce) {
    if (cache.valid && cache.value == value) {
      split_count(kSplitSkipped);
      ++render_context().replay.dyn_skipped;
      return;
    }
    cache.value = value;
    cache.valid = true;
  }
  record();
  split_count(kSplitDyn);
}

// The 0.001 absorbs the error of a scale that float cannot hold exactly: 10 * 0.7f is about
// 6.9999999 and still floors to 7, and 10 * 1.1f is about 11.0000002 and still ceils to 11.
int64_t floor_scaled(int64_t edge, float s) { return static_cast<int64_t>(std::floor(static_cast<double>(edge) * s + 0.001)); }
int64_t ceil_scaled(int64_t edge, float s) { return static_cast<int64_t>(std::ceil(static_cast<double>(edge) * s - 0.001)); }

VkRect2D scissor_rect(uint32_t i) {
  RenderContext& rc = render_context();
  const int64_t ew = rc.replay.pass.extent[0], eh = rc.replay.pass.extent[1];
  if (i >= rc.guest.scissor_count) return {{0, 0}, {static_cast<uint32_t>(ew), static_cast<uint32_t>(eh)}};
  int64_t x = rc.guest.scissors[i][0], y = rc.guest.scissors[i][1], w = rc.guest.scissors[i][2],
          h = rc.guest.scissors[i][3];
  const float s = rc.replay.pass.scale;
  if (s != 1.0f) {
    // Edges are scaled rather than sizes, and rounded outwards, so a partly covered pixel stays
    // inside: x 3 and w 5 at scale 1.5 give edges 4.5 and 12, so left 4, right 12 and a width of
    // 8.
    const int64_t left = floor_scaled(x, s), right = ceil_scaled(x + w, s);
    const int64_t top = floor_scaled(y, s), bottom = ceil_scaled(y + h, s);
    x = left;
    w = right - left;
    y = top;
    h = bottom - top;
  }
  // Vulkan takes no negative scissor offset, so the part outside the area is cut from the size: x
  // -10 with w 50 becomes x 0 with w 40.
  if (x < 0) {
    w += x;
    x = 0;
  }
  if (y < 0) {
    h += y;
    y = 0;
  }
  // The size is clamped while still signed, as the cast below would turn a negative value into a
  // huge one. With x 2000 and w 100 in a pass 1920 wide, ew - x is -80 and the width ends at 0.
  w = std::max<int64_t>(std::min<int64_t>(w, ew - x), 0);
  h = std::max<int64_t>(std::min<int64_t>(h, eh - y), 0);
  // An offset past the area with no size left is still a valid rectangle.
  return {{static_cast<int32_t>(std::min<int64_t>(x, INT32_MAX)), static_cast<int32_t>(std::min<int64_t>(y, INT32_MAX))},
          {static_cast<uint32_t>(w), static_cast<uint32_t>(h)}};
}

VkViewport viewport(uint32_t i) {
  RenderContext& rc = render_context();
  VkViewport v{};
  if (rc.guest.viewport_count == 0) {
    v.width = static_cast<float>(rc.replay.pass.extent[0]);
    v.height = static_cast<float>(rc.replay.pass.extent[1]);
  } else {
    const float s = rc.replay.pass.scale;
    v.x = rc.guest.viewports[i][0] * s;
    v.y = rc.guest.viewports[i][1] * s;
    v.width = rc.guest.viewports[i][2] * s;
    v.height = rc.guest.viewports[i][3] * s;
  }
  // A negative height makes Vulkan flip y, and y then names the opposite edge: y 0 and height 720
  // become y 720 and height -720. rasteriser() picks the front face by the same window_origin
  // test, so the two must change together.
  if (rc.guest.window_origin != 0) {
    v.y += v.height;
    v.height = -v.height;
  }
  v.minDepth = rc.guest.depth_ranges[i][0];
  v.maxDepth = rc.guest.depth_ranges[i][1];
  return v;
}

void viewports_and_scissors() {
  RenderContext& rc = render_context();
  // Vulkan wants at least one viewport and scissor, so entry 0 is sent even for a count of 0.
  // make_key derives its n the same way and must keep covering the same entries.
  const uint32_t n = rc.guest.viewport_count > 1 ? rc.guest.viewport_count : 1;
  // Only the n entries in use are built and compared: entries past the
  // count are zero on both sides.
  VkViewport vp[16];
  VkRect2D sc[16];
  // The count is part of the state, so going from two viewports to one records again even when
  // entry 0 is unchanged. Viewports and scissors are judged apart; one may be recorded while the
  // other is skipped.
  bool vp_same = rc.replay.bind_coalesce && rc.replay.dyn_viewports.valid && rc.replay.dyn_viewports.count == n;
  bool sc_same = rc.replay.bind_coalesce && rc.replay.dyn_scissors.valid && rc.replay.dyn_scissors.count == n;
  for (uint32_t i = 0; i < n; ++i) {
    vp[i] = viewport(i);
    sc[i] = scissor_rect(i);
    vp_same = vp_same && std::memcmp(&vp[i], &rc.replay.dyn_viewports.v[i], sizeof vp[i]) == 0;
    sc_same = sc_same && std::memcmp(&sc[i], &rc.replay.dyn_scissors.r[i], sizeof sc[i]) == 0;
  }
  if (vp_same) {
    split_count(kSplitSkipped);
    ++rc.replay.dyn_skipped;
  } else {
    vkCmdSetViewportWithCount(cmd(), n, vp);
    split_count(kSplitDyn);
    if (rc.replay.bind_coalesce) {
      std::memcpy(rc.replay.dyn_viewports.v, vp, n * sizeof vp[0]);
      std::memset(rc.replay.dyn_viewports.v + n, 0, (16 - n) * sizeof vp[0]);
      rc.replay.dyn_viewports.count = n;
      rc.replay.dyn_viewports.valid = true;
    }
  }
  if (sc_same) {
    split_count(kSplitSkipped);
    ++rc.replay.dyn_skipped;
  } else {
    vkCmdSetScissorWithCount(cmd(), n, sc);
    split_count(kSplitDyn);
    if (rc.replay.bind_coalesce) {
      std::memcpy(rc.replay.dyn_scissors.r, sc, n * sizeof sc[0]);
      std::memset(rc.replay.dyn_scissors.r + n, 0, (16 - n) * sizeof sc[0]);
      rc.replay.dyn_scissors.count = n;
      rc.replay.dyn_scissors.valid = true;
    }
  }
}

void rasteriser() {
  RenderContext& rc = render_context();
  DynCache& c = rc.replay.dyn_cache;
  const VkCullModeFlags cull = gpu::vk_cull_mode(static_cast<int>(rc.guest.polygon.cull_face));
  set(c.cull_mode, cull, [&] { vkCmdSetCullMode(cmd(), cull); });
  VkFrontFace front = gpu::vk_front_face(static_cast<int>(rc.guest.polygon.front_face));
  // The flip of a lower-left origin mirrors the winding back.
  if (rc.guest.window_origin == 0)
    front = front == VK_FRONT_FACE_CLOCKWISE ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
  set(c.front_face, front, [&] { vkCmdSetFrontFace(cmd(), front); });
  const bool discard = rc.guest.rasterizer_discard;
  set(c.discard, discard, [&] { vkCmdSetRasterizerDiscardEnable(cmd(), discard); });
  // Widths other than 1 need the device's wide-lines feature, so without it a guest width of 3 is
  // drawn as 1; widths below 1 are raised to 1 either way.
  const float width = rc.guest.line_width > 1.0f && rc.replay.facts.wide_lines ? rc.guest.line_width : 1.0f;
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

// Runs on every recording call, whatever the groups, since indexed and index_type belong to the
// draw and not to a dirty group.
void primitive_restart(uint32_t groups, bool indexed, int32_t index_type) {
  RenderContext& rc = render_context();
  bool on = false;
  if (indexed && rc.guest.primitive_restart) {
    const uint32_t ones = all_ones(index_type);
    // Vulkan restarts only at the type's all-ones index. With 16-bit indices 0xffff turns restart
    // on, 0xfffe leaves it off and is noted, and 0xffffffff leaves it off silently, since no index
    // of that type can equal it.
    on = rc.guest.primitive_restart_index == ones;
    // An index the type can hold but that is not all ones cannot restart
    // on Vulkan: those vertices are drawn as ordinary ones.
    if (rc.guest.primitive_restart_index < ones) {
      rc.replay.dyn_noted = true;
      gpu::note_unsupported(kRestartNote);
    }
  }
  // The last value is remembered even with coalescing off; in that mode the rasteriser group's bit
  // 0x10 still forces the command.
  if (!rc.replay.restart_valid || on != rc.replay.cur_restart || ((groups & 0x10) && !rc.replay.bind_coalesce)) {
    vkCmdSetPrimitiveRestartEnable(cmd(), on);
    rc.replay.cur_restart = on;
    rc.replay.restart_valid = true;
  }
}

void depth() {
  RenderContext& rc = render_context();
  DynCache& c = rc.replay.dyn_cache;
  const bool attached = rc.replay.pass.depth_format != VK_FORMAT_UNDEFINED;
  const bool test = rc.guest.depth_stencil.depth_test && attached;
  // Vulkan writes no depth while the depth test is off, so write follows test; a read-only
  // attachment must not be written at all.
  const bool write = test && rc.guest.depth_stencil.depth_write && !rc.replay.pass.depth_read_only;
  const uint32_t func = rc.guest.depth_stencil.depth_func ? rc.guest.depth_stencil.depth_func : 2;
  const VkCompareOp compare = gpu::vk_compare_op(static_cast<int>(func));
  const bool bounds_on = rc.guest.depth_bounds && rc.replay.facts.depth_bounds;
  const bool bounds_test = attached && bounds_on;
  set(c.depth_test, test, [&] { vkCmdSetDepthTestEnable(cmd(), test); });
  set(c.depth_write, write, [&] { vkCmdSetDepthWriteEnable(cmd(), write); });
  set(c.depth_compare, compare, [&] { vkCmdSetDepthCompareOp(cmd(), compare); });
  set(c.bounds_test, bounds_test, [&] { vkCmdSetDepthBoundsTestEnable(cmd(), bounds_test); });
  if (bounds_on) {
    const std::pair<float, float> bounds{rc.guest.depth_bounds_min, rc.guest.depth_bounds_max};
    set(c.depth_bounds, bounds, [&] { vkCmdSetDepthBounds(cmd(), bounds.first, bounds.second); });
  }
}

void stencil() {
  RenderContext& rc = render_context();
  DynCache& c = rc.replay.dyn_cache;
  const bool test = rc.guest.depth_stencil.stencil_test && rc.replay.pass.depth_has_stencil;
  set(c.stencil_test, test, [&] { vkCmdSetStencilTestEnable(cmd(), test); });
  const gpu::DepthStencilStateInfo& ds = rc.guest.depth_stencil;
  for (int face = 0; face < 2; ++face) {
    const VkStencilFaceFlags bit = face == 0 ? VK_STENCIL_FACE_FRONT_BIT : VK_STENCIL_FACE_BACK_BIT;
    const uint32_t func = face == 0 ? ds.front_stencil_func : ds.back_stencil_func;
    // The initialisers go by position: stencil fail, depth pass, depth fail, compare. This is not
    // the order in which make_key writes the same fields.
    const replay::DynCache::StencilOps ops{gpu::vk_stencil_op(static_cast<int>(ds.stencil_fail_op[face])),
                                   gpu::vk_stencil_op(static_cast<int>(ds.depth_pass_op[face])),
                                   gpu::vk_stencil_op(static_cast<int>(ds.depth_fail_op[face])),
                                   gpu::vk_compare_op(static_cast<int>(func ? func : 8))};
    set(c.stencil_ops[face], ops, [&] { vkCmdSetStencilOp(cmd(), bit, ops.fail, ops.pass, ops.depth_fail, ops.compare); });
    const uint32_t ref = rc.guest.stencil_ref[face];
    set(c.stencil_ref[face], ref, [&] { vkCmdSetStencilReference(cmd(), bit, ref); });
    const uint32_t compare = rc.guest.stencil_value_mask[face];
    set(c.stencil_compare[face], compare, [&] { vkCmdSetStencilCompareMask(cmd(), bit, compare); });
    const uint32_t write = rc.replay.pass.depth_read_only ? 0 : rc.guest.stencil_write_mask[face];
    set(c.stencil_write[face], write, [&] { vkCmdSetStencilWriteMask(cmd(), bit, write); });
  }
}

void depth_bias() {
  RenderContext& rc = render_context();
  DynCache& c = rc.replay.dyn_cache;
  const uint32_t mode = rc.guest.polygon.polygon_mode, enables = rc.guest.polygon.offset_enables;
  // Each polygon mode has its own enable bit: mode 0 looks at 1, mode 1 at 2 and mode 2 at 4. With
  // mode 1 and enables 5 the bias is off, as 5 & 2 is 0.
  const bool on = (mode == 2 && (enables & 4)) || (mode == 1 && (enables & 2)) || (mode == 0 && (enables & 1));
  set(c.bias_enable, on, [&] { vkCmdSetDepthBiasEnable(cmd(), on); });
  // The guest array holds slope, constant, clamp, while vkCmdSetDepthBias takes constant, clamp,
  // slope. A clamp other than 0 needs a device feature, so it is 0 without it.
  const replay::DynCache::Bias bias{rc.guest.polygon_offset[1],
                                    rc.replay.facts.depth_bias_clamp ? rc.guest.polygon_offset[2] : 0.0f,
                                    rc.guest.polygon_offset[0]};
  set(c.bias, bias, [&] { vkCmdSetDepthBias(cmd(), bias.constant, bias.clamp, bias.slope); });
}

void blend_constants() {
  RenderContext& rc = render_context();
  replay::DynCache::Blend blend;
  std::memcpy(blend.rgba, rc.guest.blend_color, sizeof blend.rgba);
  set(rc.replay.dyn_cache.blend_constants, blend, [&] { vkCmdSetBlendConstants(cmd(), blend.rgba); });
}

class KeyWriter {
 public:
  explicit KeyWriter(uint32_t* words) : words_(words) {}
  void u(uint32_t v) { words_[n_++] = v; }
  // Floats are kept as bits, since keys are compared with memcmp: a NaN then matches itself, while
  // 0.0 and -0.0 differ, which costs only an extra recording.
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

// Must equal the number of words pass_part writes, since pass_part_unchanged sizes its buffer and
// finds the part in a kept key by it.
constexpr uint32_t kPassPartWords = 5;

// What the viewports and the depth state are made against.
void pass_part(KeyWriter& k) {
  const RenderContext& rc = render_context();
  k.u(rc.replay.pass.extent[0]);
  k.u(rc.replay.pass.extent[1]);
  k.f(rc.replay.pass.scale);
  k.u(static_cast<uint32_t>(rc.replay.pass.depth_format));
  k.u(rc.replay.pass.depth_has_stencil | rc.replay.pass.depth_read_only << 1);
}

// Every value set_dynamic_state reads, word by word.
uint32_t make_key(uint32_t* words, uint32_t groups, VkPrimitiveTopology topology, bool indexed, int32_t index_type) {
  RenderContext& rc = render_context();
  KeyWriter k(words);
  // The groups are part of the key, so a call with other dirty groups never matches. Any further
  // input the functions above come to read must be added here too, or a change to it would be
  // skipped as already set.
  k.u(groups);
  k.u(static_cast<uint32_t>(topology));
  k.u(indexed ? 1 : 0);
  k.u(static_cast<uint32_t>(index_type));
  const uint32_t n = rc.guest.viewport_count > 1 ? rc.guest.viewport_count : 1;
  // The raw count goes in as well as the entries, because 0 and 1 both write one entry but
  // viewport() treats them differently.
  k.u(rc.guest.viewport_count);
  k.u(rc.guest.scissor_count);
  k.u(rc.guest.window_origin);
  for (uint32_t i = 0; i < n; ++i) {
    k.fs(rc.guest.viewports[i]);
    k.is(rc.guest.scissors[i], 4);
    k.fs(rc.guest.depth_ranges[i]);
  }
  const gpu::PolygonStateInfo& p = rc.guest.polygon;
  k.u(p.cull_face);
  k.u(p.front_face);
  k.u(p.polygon_mode);
  k.u(p.offset_enables);
  k.u(rc.guest.rasterizer_discard);
  k.f(rc.guest.line_width);
  k.fs(rc.guest.polygon_offset);
  const gpu::DepthStencilStateInfo& d = rc.guest.depth_stencil;
  k.u(d.depth_test | d.depth_write << 1 | d.stencil_test << 2);
  k.u(d.depth_func);
  k.u(d.front_stencil_func);
  k.u(d.back_stencil_func);
  for (int face = 0; face < 2; ++face) {
    k.u(d.stencil_fail_op[face]);
    k.u(d.depth_fail_op[face]);
    k.u(d.depth_pass_op[face]);
    k.u(rc.guest.stencil_ref[face]);
    k.u(rc.guest.stencil_value_mask[face]);
    k.u(rc.guest.stencil_write_mask[face]);
  }
  k.u(rc.guest.depth_bounds);
  k.f(rc.guest.depth_bounds_min);
  k.f(rc.guest.depth_bounds_max);
  k.fs(rc.guest.blend_color);
  k.u(rc.guest.primitive_restart);
  k.u(rc.guest.primitive_restart_index);
  // The pass part must keep exactly one word after it, or pass_part_unchanged compares the wrong
  // words.
  pass_part(k);
  const DeviceFacts& facts = rc.replay.facts;
  k.u(facts.depth_bounds | facts.depth_bias_clamp << 1 | facts.wide_lines << 2);
  return k.length();
}

// The key's pass part sits just before its last word.
constexpr uint32_t kPassPartFromEnd = kPassPartWords + 1;

// A pass that ended leaves the state bound; only a new pass of another
// size, scale or depth format makes every group's commands again.
bool pass_part_unchanged(const ReplayState::DynKey& kept) {
  // A key shorter than six words has no pass part, and the subtraction below would wrap.
  if (!kept.valid || kept.length < kPassPartFromEnd) return false;
  uint32_t words[kPassPartWords];
  KeyWriter k(words);
  pass_part(k);
  // In a key of 100 words the part runs from word 94 to 98; word 99 is the device facts.
  return std::memcmp(words, kept.words + kept.length - kPassPartFromEnd, sizeof words) == 0;
}

}  // namespace

// Reads the setting on the first call only. The functions above test replay.bind_coalesce
// directly, so set_dynamic_state_slow calls this before them.
bool bind_coalesce_on() {
  RenderContext& rc = render_context();
  if (!rc.replay.bind_coalesce_read) {
    rc.replay.bind_coalesce = setting(keys::kNvnBindCoalesce);
    rc.replay.bind_coalesce_read = true;
    if (rc.replay.bind_coalesce) logf(LogLevel::info, "nvn.replay", "nvn: bind_coalesce on");
  }
  return rc.replay.bind_coalesce;
}

// Forgets what is believed to be set, so that the next call records its groups again. cur_topology
// and restart_valid are not reset here; whoever needs those two recorded again must reset them as
// well.
void dyn_invalidate() {
  RenderContext& rc = render_context();
  rc.replay.repeat.valid = false;
  rc.replay.dyn_key.valid = false;
  rc.replay.dyn_viewports.valid = false;
  rc.replay.dyn_scissors.valid = false;
  rc.replay.dyn_cache = DynCache{};
}

void detail::set_dynamic_state_slow(uint32_t groups, VkPrimitiveTopology topology, bool indexed, int32_t index_type) {
  RenderContext& rc = render_context();
  if (!rc.replay.cur_frame) return;
  bind_coalesce_on();
  RpScope zone(8);
  uint32_t key[256];
  uint32_t length = 0;
  auto& kept = rc.replay.dyn_key;
  // A one-time check. The groups are widened before both early exits, because each of them is
  // given the groups. Bits below 0x08 are left out, as nothing below tests them.
  if (kept.pass_check) {
    kept.pass_check = false;
    if (!pass_part_unchanged(kept)) groups |= kDrawDirtyAll & ~7u;
  }
  if (dynamic_state_unchanged(groups, topology, indexed, index_type)) {
    // The kept call's skip count and note are reported again for this draw, which records nothing
    // itself.
    split_count(kSplitSkipped, kept.skipped);
    if (kept.noted) gpu::note_unsupported(kRestartNote);
    return;
  }
  if (rc.replay.bind_coalesce) {
    // A draw whose every input matches the last call's sets nothing.
    length = make_key(key, groups, topology, indexed, index_type);
    const auto& last = rc.replay.dyn_key;
    if (last.valid && last.length == length && std::memcmp(last.words, key, 4 * length) == 0) {
      split_count(kSplitSkipped, last.skipped);
      if (last.noted) gpu::note_unsupported(kRestartNote);
      return;
    }
  }
  rc.replay.dyn_skipped = 0;
  rc.replay.dyn_noted = false;
  if (groups & 0x08) viewports_and_scissors();
  if (groups & 0x10) rasteriser();
  // Topology comes with the draw and not with a group, so it is compared on each recording call,
  // coalescing on or off.
  if (static_cast<int32_t>(topology) != rc.replay.cur_topology) {
    vkCmdSetPrimitiveTopology(cmd(), topology);
    rc.replay.cur_topology = static_cast<int32_t>(topology);
  }
  primitive_restart(groups, indexed, index_type);
  if (groups & 0x20) depth();
  if (groups & 0x40) stencil();
  if (groups & 0x80) depth_bias();
  if (groups >= 0x100) blend_constants();
  // The key is kept only with coalescing on; otherwise key and length were never filled.
  if (rc.replay.bind_coalesce) {
    std::memcpy(rc.replay.dyn_key.words, key, 4 * length);
    rc.replay.dyn_key.length = length;
    rc.replay.dyn_key.valid = true;
    rc.replay.dyn_key.skipped = rc.replay.dyn_skipped;
    rc.replay.dyn_key.noted = rc.replay.dyn_noted;
  }
}

}  // namespace zolt::nvn::replay
