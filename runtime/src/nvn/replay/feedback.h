// Draws that sample one of their own colour targets: the scan the draw
// path runs before it opens the pass, the sweep of unused clones, and the
// GPU pass labels of feedback work. Render thread only.
#pragma once

#include <cstdint>

#include "nvn/replay/replay_state.h"

namespace zolt::nvn::replay {

struct TexResolved;

// [nvn] feedback_loop: the loop layout, unless "off", "0" or "false" or
// the device lacks attachment feedback loops; read once.
bool fb_loop_on();
// [nvn] feedback_copy_levels: clones copy only the levels the view reads
// and that were written since; read once.
bool fb_levels_on();

// Whether the guest's colour slot holds the texture: the same one, or one
// sharing its image record.
inline bool is_slot(uint32_t slot, gpu::Texture* t) {
  gpu::Texture* c = render_context().guest.color_textures[slot].get();
  if (!c) return false;
  if (c == t) return true;
  const texture::TexGpu* a = c->gpu;
  return a && a == t->gpu;
}
// The guest's colour slots the texture is, bound or not. Inline: a settled
// draw asks it of every texture it samples.
inline uint8_t slots_of(gpu::Texture* t) {
  uint8_t mask = 0;
  for (uint32_t i = 0; i < render_context().guest.color_count && i < 8; ++i)
    if (is_slot(i, t)) mask = static_cast<uint8_t>(mask | (1u << i));
  return mask;
}
// Resolves every loop of the draw's sampled textures; the colour slots to
// attach in the feedback-loop layout.
uint8_t feedback_scan(const pipeline::ProgLayout& layout);
// Releases clones unused for more than 600 submissions.
void fb_sweep(uint64_t serial);
// One GPU pass label: "feedback <text> <w>x<h> <format> lv.. w.. s..+..".
void feedback_label(const TexResolved& resolved, const char* text);
// The replay's shutdown: every clone goes, the settings are read again.
void feedback_shutdown();

namespace detail {
// The clone kept for a texture, null when none.
gpu::Texture* fb_clone_of(gpu::Texture* texture);
// Moves a clone's last use, for the sweep's tests.
void fb_clone_used(gpu::Texture* texture, uint64_t serial);
}  // namespace detail

}  // namespace zolt::nvn::replay
