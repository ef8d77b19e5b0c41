// The per-frame jitter the replay puts into the uniform block of the scene
// camera, through the temporal upscaler's calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gfx/temporal.h"
#include "gfx/temporal_camera.h"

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
