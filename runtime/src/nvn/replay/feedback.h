// Draws that sample one of their own colour targets: the scan the draw
// path runs before it opens the pass, the sweep of unused clones, and the
// GPU pass labels of feedback work. Render thread only.
#pragma once

#include <cstdint>

namespace zolt::nvn::gpu {
class Texture;
}
namespace zolt::nvn::pipeline {
struct ProgLayout;
}

namespace zolt::nvn::replay {

struct TexResolved;

// [nvn] feedback_loop: the loop layout, unless "off", "0" or "false" or
// the device lacks attachment feedback loops; read once.
bool fb_loop_on();
// [nvn] feedback_copy_levels: clones copy only the levels the view reads
// and that were written since; read once.
bool fb_levels_on();

// The guest's colour slots the texture is, bound or not (the same texture,
// or one sharing its image record).
uint8_t slots_of(gpu::Texture* texture);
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
