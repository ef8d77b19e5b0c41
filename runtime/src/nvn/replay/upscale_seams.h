// The temporal upscaler's calls the replay makes, in their least forms
// under the upscaler's names until it lands, and the per-frame jitter the
// replay puts into the uniform block of the scene camera.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::extras {

// A temporal upscaling mode is selected.
bool temporal_wanted();
// Put the sub-pixel jitter of frame `frame` for a width x height render
// into a camera block, or into a block holding the scene view-projection;
// true when the block changed. The least forms know no camera: false.
bool temporal_jitter_block(uint32_t* words, size_t count, uint32_t width, uint32_t height, uint64_t frame);
bool temporal_jitter_scene_block(uint32_t* words, size_t count, uint32_t width, uint32_t height, uint64_t frame);

}  // namespace zolt::extras

namespace zolt::nvn::be::gpu {

// temporal_wanted, or what a test put in its place.
bool temporal_wanted_now();
// Jitters a vertex uniform block in place for the bound depth target's
// render size; nothing without a depth target.
void tsr_jitter(uint32_t* words, size_t count);

namespace detail {
// Stands in for the upscaler: whether temporal upscaling is wanted and
// what jitters a block; null restores the least forms.
using JitterFn = bool (*)(uint32_t* words, size_t count, uint32_t width, uint32_t height, uint64_t frame);
void set_temporal_for_test(bool wanted, JitterFn jitter);
}  // namespace detail

}  // namespace zolt::nvn::be::gpu
