// Four floats at a time for the renderer's hottest loops: SSE on x86-64
// (SSE4.1 rounding when the build has it, else an exact SSE2 form), NEON on
// arm64, plain floats elsewhere. Every operation equals its per-sample rule
// bit for bit: one IEEE multiply or add per lane, rounding to the nearest
// whole number with ties to even.
#pragma once

#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif
#define ZOLT_AUDREN_SIMD_SSE 1
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#define ZOLT_AUDREN_SIMD_NEON 1
#endif

namespace zolt::audren::simd {

// The scalar rule the lanes follow (the default rounding mode is the
// nearest with ties to even).
inline float RoundEven(float x) { return std::nearbyint(x); }

#if defined(ZOLT_AUDREN_SIMD_SSE)

struct F4 {
  __m128 v;
};
inline F4 Load(const float* p) { return {_mm_loadu_ps(p)}; }
inline void Store(float* p, F4 a) { _mm_storeu_ps(p, a.v); }
inline F4 Splat(float x) { return {_mm_set1_ps(x)}; }
inline F4 Mul(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline F4 Add(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline F4 RoundEven(F4 a) {
#if defined(__SSE4_1__)
  return {_mm_round_ps(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
#else
  // Below 2^23 adding and taking away 2^23 rounds in the FPU's own mode;
  // from 2^23 up (and for NaN) every float is already whole and is kept.
  // The sign goes back on afterwards so -0.3 gives -0 as nearbyint does.
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 magic = _mm_set1_ps(8388608.0f);
  const __m128 mag = _mm_andnot_ps(sign, a.v);
  const __m128 rounded = _mm_sub_ps(_mm_add_ps(mag, magic), magic);
  const __m128 small = _mm_cmplt_ps(mag, magic);
  const __m128 r = _mm_or_ps(_mm_and_ps(small, rounded), _mm_andnot_ps(small, mag));
  return {_mm_or_ps(r, _mm_and_ps(sign, a.v))};
#endif
}

#elif defined(ZOLT_AUDREN_SIMD_NEON)

struct F4 {
  float32x4_t v;
};
inline F4 Load(const float* p) { return {vld1q_f32(p)}; }
inline void Store(float* p, F4 a) { vst1q_f32(p, a.v); }
inline F4 Splat(float x) { return {vdupq_n_f32(x)}; }
inline F4 Mul(F4 a, F4 b) { return {vmulq_f32(a.v, b.v)}; }
inline F4 Add(F4 a, F4 b) { return {vaddq_f32(a.v, b.v)}; }
inline F4 RoundEven(F4 a) { return {vrndnq_f32(a.v)}; }

#else

struct F4 {
  float v[4];
};
inline F4 Load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void Store(float* p, F4 a) {
  for (int i = 0; i < 4; ++i) p[i] = a.v[i];
}
inline F4 Splat(float x) { return {{x, x, x, x}}; }
inline F4 Mul(F4 a, F4 b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}}; }
inline F4 Add(F4 a, F4 b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}}; }
inline F4 RoundEven(F4 a) { return {{RoundEven(a.v[0]), RoundEven(a.v[1]), RoundEven(a.v[2]), RoundEven(a.v[3])}}; }

#endif

}  // namespace zolt::audren::simd
