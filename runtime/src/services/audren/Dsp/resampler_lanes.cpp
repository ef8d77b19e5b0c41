// Eight outputs at once, one per lane: each lane's inputs and table row are
// turned from rows into columns in registers, then take the same multiply
// and fused steps in the same order as one output does, so every lane
// equals the one-at-a-time rule bit for bit.
//
// Compiled once per instruction set and chosen at run time. Only x86 sets
// with fused multiply-adds and 256-bit vectors take the lanes: elsewhere a
// multiply-add may round twice, and four lanes spend more on their
// transposes than one output at a time does.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "services/audren/Dsp/resampler_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "services/audren/Dsp/resampler_lanes.h"

HWY_BEFORE_NAMESPACE();
namespace zolt::audren {
namespace HWY_NAMESPACE {
namespace {

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2 && HWY_NATIVE_FMA
#define ZOLT_AUDREN_RESAMPLER_LANES 1
namespace hn = hwy::HWY_NAMESPACE;
using D = hn::FixedTag<float, 8>;
using D4 = hn::FixedTag<float, 4>;
using V = hn::Vec<D>;
constexpr size_t kLanes = 8;
// Whole, so that the rows and columns stay in registers.
#if !defined(ZOLT_UNROLL)
#define ZOLT_UNROLL _Pragma("GCC unroll 8")
#endif

V Lower64(V a, V b) {
  const hn::Repartition<double, D> dd;
  return hn::BitCast(D(), hn::InterleaveLower(dd, hn::BitCast(dd, a), hn::BitCast(dd, b)));
}
V Upper64(V a, V b) {
  const hn::Repartition<double, D> dd;
  return hn::BitCast(D(), hn::InterleaveUpper(dd, hn::BitCast(dd, a), hn::BitCast(dd, b)));
}

// A 4x4 transpose inside each 128-bit block: element j of block b of a[l]
// becomes element l of block b of a[j].
void TransposeBlocks(V* a) {
  const D d;
  const V t0 = hn::InterleaveLower(d, a[0], a[1]), t1 = hn::InterleaveUpper(d, a[0], a[1]);
  const V t2 = hn::InterleaveLower(d, a[2], a[3]), t3 = hn::InterleaveUpper(d, a[2], a[3]);
  a[0] = Lower64(t0, t2);
  a[1] = Upper64(t0, t2);
  a[2] = Lower64(t1, t3);
  a[3] = Upper64(t1, t3);
}

// Tap j of every lane in xs[j] and ts[j].
template <size_t Taps>
void Columns(const int16_t* x, const uint32_t* at, const uint8_t* phase, const float* table, V* xs, V* ts) {
  const D d;
  if constexpr (Taps == 8) {
    const hn::Rebind<int16_t, D> d16;
    const hn::Rebind<int32_t, D> d32;
    V xr[8], tr[8];
    ZOLT_UNROLL
    for (size_t l = 0; l < kLanes; ++l) {
      xr[l] = hn::ConvertTo(d, hn::PromoteTo(d32, hn::LoadU(d16, x + at[l])));
      tr[l] = hn::LoadU(d, table + size_t{phase[l]} * 8);
    }
    // Rows l and l + 4 meet in each block; the blocks then swap halves.
    TransposeBlocks(xr);
    TransposeBlocks(xr + 4);
    TransposeBlocks(tr);
    TransposeBlocks(tr + 4);
    ZOLT_UNROLL
    for (size_t j = 0; j < 4; ++j) {
      xs[j] = hn::ConcatLowerLower(d, xr[4 + j], xr[j]);
      xs[j + 4] = hn::ConcatUpperUpper(d, xr[4 + j], xr[j]);
      ts[j] = hn::ConcatLowerLower(d, tr[4 + j], tr[j]);
      ts[j + 4] = hn::ConcatUpperUpper(d, tr[4 + j], tr[j]);
    }
  } else {
    const D4 d4;
    const hn::Rebind<int16_t, D4> d16;
    const hn::Rebind<int32_t, D4> d32;
    const auto row = [&](size_t l) { return hn::ConvertTo(d4, hn::PromoteTo(d32, hn::LoadU(d16, x + at[l]))); };
    // Lane l in the lower block, lane l + 4 in the upper.
    ZOLT_UNROLL
    for (size_t l = 0; l < 4; ++l) {
      xs[l] = hn::Combine(d, row(l + 4), row(l));
      ts[l] = hn::Combine(d, hn::LoadU(d4, table + size_t{phase[l + 4]} * 4), hn::LoadU(d4, table + size_t{phase[l]} * 4));
    }
    TransposeBlocks(xs);
    TransposeBlocks(ts);
  }
}

template <size_t Taps>
size_t Groups(float* out, const int16_t* x, const uint32_t* at, const uint8_t* phase, size_t n, const float* table) {
  size_t m = 0;
  for (; m + kLanes <= n; m += kLanes) {
    V xs[Taps], ts[Taps];
    Columns<Taps>(x, at + m, phase + m, table, xs, ts);
    V acc = hn::Mul(xs[1], ts[1]);
    acc = hn::MulAdd(xs[0], ts[0], acc);
    ZOLT_UNROLL
    for (size_t j = 2; j < Taps; ++j) acc = hn::MulAdd(xs[j], ts[j], acc);
    hn::StoreU(hn::Round(acc), D(), out + m);
  }
  return m;
}
#endif

}  // namespace

size_t ResampleLanes(float* out, const int16_t* x, const uint32_t* at, const uint8_t* phase, size_t n,
                     const float* table, size_t taps) {
#if defined(ZOLT_AUDREN_RESAMPLER_LANES)
#undef ZOLT_AUDREN_RESAMPLER_LANES
  return taps == 8 ? Groups<8>(out, x, at, phase, n, table) : Groups<4>(out, x, at, phase, n, table);
#else
  (void)out, (void)x, (void)at, (void)phase, (void)n, (void)table, (void)taps;
  return 0;
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace zolt::audren
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zolt::audren {

HWY_EXPORT(ResampleLanes);

size_t ResampleLanes(float* out, const int16_t* x, const uint32_t* at, const uint8_t* phase, size_t n,
                     const float* table, size_t taps) {
  return HWY_DYNAMIC_DISPATCH(ResampleLanes)(out, x, at, phase, n, table, taps);
}

}  // namespace zolt::audren
#endif
