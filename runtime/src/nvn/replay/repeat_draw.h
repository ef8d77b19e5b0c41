// The draw that changes nothing, or only its textures, answered inline in
// every draw op before begin_draw's whole way: nothing but draws and
// texture binds since one that went the whole way, the same frame, pass,
// program and mode, and no dirty group but the bindings'.
#pragma once

#include <volk.h>

#include <cstdint>

#include "core/config.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/replay_state.h"
#include "nvn/shader_cache/record.h"

namespace zolt::nvn::replay {

// The skip list's answer when one is set (it is read again now and then).
bool skip_listed_read(const shader_cache::ShaderInfo* fragment);
// Inline: mostly no list is set, and then a draw makes no call.
[[gnu::always_inline]] inline bool skip_listed(const shader_cache::ShaderInfo* fragment) {
  const ReplayState& r = render_context().replay;
  if (!fragment || (r.skip_fs_read && r.skip_fs_setting.empty())) return false;
  return skip_listed_read(fragment);
}

// Whether this draw's depth and stencil state writes either.
inline bool writes_depth_stencil(const RenderContext& rc) {
  const gpu::DepthStencilStateInfo& ds = rc.guest.depth_stencil;
  if (ds.depth_test && ds.depth_write) return true;
  return ds.stencil_test && (rc.guest.stencil_write_mask[0] != 0 || rc.guest.stencil_write_mask[1] != 0);
}

// Read once, inline: an unchanged draw asks it.
[[gnu::always_inline]] inline bool sticky_depth_read_only() {
  static const bool sticky = setting(keys::kNvnStickyDepthRo);
  return sticky;
}

// Whether the pass may stay read-only for its depth at this draw. Inline:
// an unchanged draw asks it too.
[[gnu::always_inline]] inline bool depth_read_only(const RenderContext& rc, uint8_t feedback_mask) {
  const PassRecord& pass = rc.replay.pass;
  return rc.replay.samples_depth_target || (sticky_depth_read_only() && pass.open && pass.depth_read_only &&
                                            !writes_depth_stencil(rc) && pass.feedback_mask == feedback_mask);
}

enum class Repeat { no, drawn, skipped };

// What every repeat does once it is taken: the draw counted, the skip list
// asked (false: skipped), the dynamic state that draw left set again.
[[gnu::always_inline]] inline bool repeat_taken(RenderContext& rc, bool indexed, int32_t index_type) {
  const RepeatDraw& r = rc.replay.repeat;
  rc.replay.submit_draw_index += 1;
  if (skip_listed(rc.guest.stage_shaders[1])) return false;
  if (rc.replay.writes_storage) rc.replay.pass_full_barrier = true;
  if (r.dyn_settled)
    split_count(kSplitSkipped, rc.replay.dyn_key.skipped);
  else
    set_dynamic_state(0, r.topology, indexed, index_type);
  return true;
}

namespace detail {
// What only records change, asked at a noted draw's first repeat (and kept
// by the later ones, since nothing but draws come between); false: the
// whole way decides.
bool repeat_checked(RenderContext& rc);
// A repeatable draw after new texture handles alone: its sets built again
// once the textures are found settled; no: the whole way decides.
Repeat rebound_draw(RenderContext& rc, bool indexed, int32_t index_type, VkPrimitiveTopology* topology_out);
}  // namespace detail

// A draw after one that went the whole way, with nothing but draws since
// (RepeatDraw) and nothing changed but its numbers (no dirty group, the
// same frame, pass, program and mode): what the whole way would find again
// is taken as it stands; after texture binds alone, its sets are built
// again (rebound_draw). No: the whole way decides.
[[gnu::always_inline]] inline Repeat repeat_draw(RenderContext& rc, int32_t mode, bool indexed, int32_t index_type,
                                               VkPrimitiveTopology* topology_out) {
  RepeatDraw& r = rc.replay.repeat;
  const ReplayState& s = rc.replay;
  const bool rebound = s.draw_dirty == 2 && r.rebound;
  if (!r.valid || (s.draw_dirty != 0 && !rebound) || r.mode != mode || r.indexed != indexed || r.index_type != index_type ||
      r.frame != s.cur_frame || r.layout != s.layout || r.passes_begun != s.passes_begun || !s.pass.open ||
      !s.key_pipeline || s.key_pipeline != s.bound_pipeline)
    return Repeat::no;
  if (!rc.guest.render_enable || s.tracing || ft::on()) return Repeat::no;
  if (s.layout->reads_c0 && s.draw_base_instance != s.sets_base_instance) return Repeat::no;
  if (!r.checked && !detail::repeat_checked(rc)) return Repeat::no;
  if (rebound) return detail::rebound_draw(rc, indexed, index_type, topology_out);
  if (!repeat_taken(rc, indexed, index_type)) return Repeat::skipped;
  *topology_out = r.topology;
  return Repeat::drawn;
}

// begin_draw's whole way, for a draw the inline answer does not serve.
bool begin_draw_whole(int32_t mode, bool indexed, int32_t index_type, VkPrimitiveTopology* topology_out);

// begin_draw with the unchanged draw answered inline.
[[gnu::always_inline]] inline bool begin_draw_inline(int32_t mode, bool indexed, int32_t index_type,
                                                     VkPrimitiveTopology* topology_out) {
  switch (repeat_draw(render_context(), mode, indexed, index_type, topology_out)) {
    case Repeat::drawn:
      return true;
    case Repeat::skipped:
      return false;
    case Repeat::no:
      break;
  }
  return begin_draw_whole(mode, indexed, index_type, topology_out);
}

}  // namespace zolt::nvn::replay
