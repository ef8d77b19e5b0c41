// The resampler's filter for whole groups of outputs at once, in vector
// lanes; the resampler makes the rest one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::audren {

// Output m is the filter of the taps at x + at[m] with row phase[m] of
// `table` (128 rows of `taps` floats, 4 or 8): tap 1's product, then taps
// 0, 2, 3, ... fused in, rounded to the nearest whole number, ties to
// even. Makes the first outputs of [0, n) in whole groups and returns how
// many; 0 where the CPU lacks fused multiply-adds or eight-lane vectors.
size_t ResampleLanes(float* out, const int16_t* x, const uint32_t* at, const uint8_t* phase, size_t n,
                     const float* table, size_t taps);

}  // namespace zolt::audren
