// What the draw path does for the upscalers: it offers the camera of a
// G-buffer draw, audits which scene draws carry jitter, and at the game's
// tone-map draw upscales the scene (temporally or spatially) and has the
// draw sample the upscaled image, or samples the scene nearest.
#pragma once

#include <volk.h>

#include "nvn/replay/replay_state.h"

namespace zolt::nvn::pipeline {
struct ProgLayout;
}
namespace zolt::nvn::replay {

// While temporal upscaling is wanted, before the program is prepared.
void upscale_camera_draw();
// The jitter audit's setting, read once; until then every draw goes the
// whole way (camera_draw_notes).
void upscale_audit_read();
// Whether upscale_camera_draw may note anything for this draw: a G-buffer
// pass (four targets and a depth) or the jitter audit. Asked first, so
// most draws skip the temporal question.
[[gnu::always_inline]] inline bool camera_draw_notes(const RenderContext& rc) {
  const JitterAudit& audit = rc.replay.upscale_hooks.audit;
  return (rc.guest.color_count >= 4 && rc.guest.depth_texture) || !audit.read || audit.on;
}
namespace detail {
bool upscale_tonemap_draw_asked(const pipeline::ProgLayout& layout);
}  // namespace detail
// The bound fragment shader is one already found not to be the tone-map one.
inline bool tonemap_ruled_out(const RenderContext& rc) {
  const UpscaleHookState& h = rc.replay.upscale_hooks;
  return h.tonemap_fs && h.tonemap_fs == rc.guest.stage_shaders[1] && !h.tonemap_answer;
}
// When the program or its bindings changed, after its textures are
// prepared: sets the draw's scene substitution and nearest inputs. True
// when the draw was taken for a tone-map draw (whatever that then did).
// Inline while the tone-map shader is ruled out: most draws then only
// clear the substitutions.
inline bool upscale_tonemap_draw(const pipeline::ProgLayout& layout) {
  RenderContext& rc = render_context();
  if (tonemap_ruled_out(rc)) {
    rc.replay.scene_subst = {};
    rc.replay.nearest_count = 0;
    return false;
  }
  return detail::upscale_tonemap_draw_asked(layout);
}
// Called when a program bind changes the fragment shader: the tone-map
// answer is asked again.
void upscale_program_changed();

// With a scene fraction below 1: the scene part of `source` and the size
// of the image the tone-map draw gets; false (outputs untouched) without.
bool scene_part(VkExtent2D source, VkExtent2D target, VkExtent2D* scene, VkExtent2D* output);
// Nearest mode: the tone-map draw's scene inputs that are sampled nearest.
void nearest_scene_for_draw(const pipeline::ProgLayout& layout, VkExtent3D target);

namespace detail {
// The logged-once flags and the audit back to their start, the audit's
// setting read again.
void upscale_hooks_reset();
}  // namespace detail

}  // namespace zolt::nvn::replay
