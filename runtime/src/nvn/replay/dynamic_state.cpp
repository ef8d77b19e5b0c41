// Dynamic state before a draw: the NVN render state in S as Vulkan
// dynamic-state commands, scaled and flipped for the open pass, each one
// skipped when coalescing is on and it would set the value already set.
#include <cmath>
#include <cstring>

#include "core/config.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/replay/core_seams.h"
#include "nvn/replay/replay_state.h"

namespace zolt::nvn::be::gpu {
namespace {

VkCommandBuffer cmd() { return RS.cur_frame->cmd; }

// Records `record()` unless coalescing finds `value` already set.
template <class T, class F>
void set(Cached<T>& cache, const T& value, F&& record) {
  if (RS.bind_coalesce) {
    if (cache.valid && cache.value == value) {
      split_count(kSplitSkipped);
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
  DynViewports vp;
  DynScissors sc;
  for (uint32_t i = 0; i < n; ++i) {
    vp.v[i] = viewport(i);
    sc.r[i] = scissor_rect(i);
  }
  vp.count = sc.count = n;
  if (!RS.bind_coalesce) {
    vkCmdSetViewportWithCount(cmd(), n, vp.v);
    vkCmdSetScissorWithCount(cmd(), n, sc.r);
    split_count(kSplitDyn, 2);
    return;
  }
  if (RS.dyn_viewports.valid && RS.dyn_viewports.count == n && std::memcmp(RS.dyn_viewports.v, vp.v, sizeof vp.v) == 0) {
    split_count(kSplitSkipped);
  } else {
    vkCmdSetViewportWithCount(cmd(), n, vp.v);
    split_count(kSplitDyn);
    std::memcpy(RS.dyn_viewports.v, vp.v, sizeof vp.v);
    RS.dyn_viewports.count = n;
    RS.dyn_viewports.valid = true;
  }
  if (RS.dyn_scissors.valid && RS.dyn_scissors.count == n && std::memcmp(RS.dyn_scissors.r, sc.r, sizeof sc.r) == 0) {
    split_count(kSplitSkipped);
  } else {
    vkCmdSetScissorWithCount(cmd(), n, sc.r);
    split_count(kSplitDyn);
    std::memcpy(RS.dyn_scissors.r, sc.r, sizeof sc.r);
    RS.dyn_scissors.count = n;
    RS.dyn_scissors.valid = true;
  }
}

void rasteriser() {
  DynCache& c = RS.dyn_cache;
  const VkCullModeFlags cull = vk_cull_mode(static_cast<int>(S.polygon.cull_face));
  set(c.cull_mode, cull, [&] { vkCmdSetCullMode(cmd(), cull); });
  VkFrontFace front = vk_front_face(static_cast<int>(S.polygon.front_face));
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
    if (S.primitive_restart_index < ones)
      note_unsupported("primitive restart with an index other than the type's all-ones value (drawn as a vertex)");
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
  const VkCompareOp compare = vk_compare_op(static_cast<int>(func));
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
  const DepthStencilStateInfo& ds = S.depth_stencil;
  for (int face = 0; face < 2; ++face) {
    const VkStencilFaceFlags bit = face == 0 ? VK_STENCIL_FACE_FRONT_BIT : VK_STENCIL_FACE_BACK_BIT;
    const uint32_t func = face == 0 ? ds.front_stencil_func : ds.back_stencil_func;
    const DynCache::StencilOps ops{vk_stencil_op(static_cast<int>(ds.stencil_fail_op[face])),
                                   vk_stencil_op(static_cast<int>(ds.depth_pass_op[face])),
                                   vk_stencil_op(static_cast<int>(ds.depth_fail_op[face])),
                                   vk_compare_op(static_cast<int>(func ? func : 8))};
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
  const DynCache::Bias bias{S.polygon_offset[1], RS.facts.depth_bias_clamp ? S.polygon_offset[2] : 0.0f,
                            S.polygon_offset[0]};
  set(c.bias, bias, [&] { vkCmdSetDepthBias(cmd(), bias.constant, bias.clamp, bias.slope); });
}

void blend_constants() {
  DynCache::Blend blend;
  std::memcpy(blend.rgba, S.blend_color, sizeof blend.rgba);
  set(RS.dyn_cache.blend_constants, blend, [&] { vkCmdSetBlendConstants(cmd(), blend.rgba); });
}

}  // namespace

bool bind_coalesce_on() {
  if (!RS.bind_coalesce_read) {
    RS.bind_coalesce = config_get_bool("nvn", "bind_coalesce", true);
    RS.bind_coalesce_read = true;
  }
  return RS.bind_coalesce;
}

void dyn_invalidate() {
  RS.dyn_viewports.valid = false;
  RS.dyn_scissors.valid = false;
  RS.dyn_cache = DynCache{};
}

void set_dynamic_state(uint32_t groups, VkPrimitiveTopology topology, bool indexed, int32_t index_type) {
  if (!RS.cur_frame) return;
  bind_coalesce_on();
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
}

}  // namespace zolt::nvn::be::gpu
