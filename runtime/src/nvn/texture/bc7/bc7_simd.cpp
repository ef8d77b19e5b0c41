// The BC7 block search, one block per SIMD lane: every lane runs the same
// trials (mode, partition rank, p-bit pair, refinement pass) on its own
// block and keeps what lowers its own error, so the code reads as a scalar
// search does and no lane waits on another. All subsets of a partition are
// fitted together in one pass over the texels, each texel taking its own
// subset's endpoints. Partitions are ranked first by an estimate from
// per-texel sums (each subset's spread off its principal axis plus the
// error its index steps leave), computed for every partition at once, and
// only the best few get full fits.
//
// Compiled once per instruction set (foreach_target) and chosen at run
// time; fixed-width vector sets only, since the working state keeps arrays
// of vectors.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS \
  (HWY_SSSE3 | HWY_AVX3 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128 | HWY_RVV)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "nvn/texture/bc7/bc7_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>

#include "nvn/texture/bc7/bc7_pack.h"
#include "nvn/texture/bc7/bc7_tables.h"
#include "nvn/texture/bc7/bc7e.h"

HWY_BEFORE_NAMESPACE();
namespace zolt::nvn::texture::bc7 {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::CappedTag<float, 8>;
using DI = hn::RebindToSigned<D>;
using V = hn::Vec<D>;
using VI = hn::Vec<DI>;
using M = hn::Mask<D>;
constexpr size_t kLanes = hn::MaxLanes(D());
constexpr float kHuge = 1e30f;

// One group of blocks: texel i's channel c of every lane.
struct Group {
  V x[4][16];
  V w[4];  // the error weight of each channel
};

// Channels of one fit: `c` names the Group channel of each slot, `bits`
// its endpoint bits without the p-bit.
struct Chans {
  int c[4];
  int n;
  int bits[4];
};

enum PBits { kNone = 0, kEach = 1, kShared = 2 };

struct Shape {
  int pb;
  int ibits;
  bool opaque_pbits = false;  // both p-bits 1, so that alpha 255 stays exact
};

// Which texels belong to which subset, per lane.
template <int S>
struct Members {
  M in[S][16];
  V one[S][16];  // 1 for a member, else 0
};

// Unquantised endpoints of every subset.
template <int S>
struct Ends {
  V lo[S][4], hi[S][4];
};

// Quantised endpoints, p-bits and per-subset errors; the indices of every
// texel, each from its own subset.
template <int S>
struct Fit {
  V q0[S][4], q1[S][4];
  V p0[S], p1[S];
  V err[S];
  V idx[16];
};

HWY_INLINE V Clamp(V v, float lo, float hi) {
  const D d;
  return hn::Min(hn::Max(v, hn::Set(d, lo)), hn::Set(d, hi));
}

// Per texel, the value of the subset the texel belongs to.
template <int S>
HWY_INLINE V Pick(const Members<S>& mb, int i, const V* per_subset) {
  V v = per_subset[0];
  for (int s = 1; s < S; ++s) v = hn::IfThenElse(mb.in[s][i], per_subset[s], v);
  return v;
}

// The 8-bit value of an endpoint channel: the stored bits (and p-bit)
// with their top bits repeated below.
HWY_INLINE V Decode(V q, V p, int bits, int pb) {
  const D d;
  V v = q;
  int n = bits;
  if (pb != kNone) {
    v = hn::MulAdd(q, hn::Set(d, 2.0f), p);
    n = bits + 1;
  }
  const float up = static_cast<float>(1 << (8 - n));
  const float down = 1.0f / static_cast<float>(1 << (2 * n - 8));
  return hn::MulAdd(v, hn::Set(d, up), hn::Floor(hn::Mul(v, hn::Set(d, down))));
}

// The stored value whose decoding is nearest to x, for the given p-bit.
HWY_INLINE V Quantise(V x, V p, int bits, int pb) {
  const D d;
  const float top = static_cast<float>((1 << bits) - 1);
  V g;
  if (pb == kNone) {
    g = hn::Round(hn::Mul(x, hn::Set(d, top / 255.0f)));
  } else {
    const float full = static_cast<float>((1 << (bits + 1)) - 1);
    g = hn::Round(hn::Mul(hn::Sub(hn::Mul(x, hn::Set(d, full / 255.0f)), p), hn::Set(d, 0.5f)));
  }
  g = Clamp(g, 0.0f, top);
  // Eight stored bits decode as they are: the rounding is already nearest.
  if (bits + (pb != kNone ? 1 : 0) == 8) return g;
  V best = g;
  V bd = hn::Abs(hn::Sub(Decode(g, p, bits, pb), x));
  for (float step : {-1.0f, 1.0f}) {
    const V c = Clamp(hn::Add(g, hn::Set(d, step)), 0.0f, top);
    const V cd = hn::Abs(hn::Sub(Decode(c, p, bits, pb), x));
    const M better = hn::Lt(cd, bd);
    best = hn::IfThenElse(better, c, best);
    bd = hn::Min(bd, cd);
  }
  return best;
}

// Endpoints along the principal axis of one subset's texels (m[i] is 1
// for a member), spanning their projections.
HWY_NOINLINE void Analyse(const Group& g, const Chans& ch, const V* m, int iterations, V* lo_out, V* hi_out) {
  const D d;
  V n = hn::Zero(d);
  for (int i = 0; i < 16; ++i) n = hn::Add(n, m[i]);
  const V inv_n = hn::Div(hn::Set(d, 1.0f), hn::Max(n, hn::Set(d, 1.0f)));
  V mean[4];
  for (int k = 0; k < ch.n; ++k) {
    V s = hn::Zero(d);
    for (int i = 0; i < 16; ++i) s = hn::MulAdd(m[i], g.x[ch.c[k]][i], s);
    mean[k] = hn::Mul(s, inv_n);
  }
  const V big = hn::Set(d, kHuge), zero = hn::Zero(d);
  if (ch.n == 1) {
    V lo = big, hi = hn::Neg(big);
    for (int i = 0; i < 16; ++i) {
      const M in = hn::Gt(m[i], zero);
      lo = hn::Min(lo, hn::IfThenElse(in, g.x[ch.c[0]][i], big));
      hi = hn::Max(hi, hn::IfThenElse(in, g.x[ch.c[0]][i], hn::Neg(big)));
    }
    const M none = hn::Lt(n, hn::Set(d, 0.5f));
    lo_out[0] = hn::IfThenElse(none, zero, lo);
    hi_out[0] = hn::IfThenElse(none, zero, hi);
    return;
  }
  V cov[4][4];
  for (int a = 0; a < ch.n; ++a)
    for (int b = a; b < ch.n; ++b) cov[a][b] = zero;
  for (int i = 0; i < 16; ++i) {
    V c[4];
    for (int k = 0; k < ch.n; ++k) c[k] = hn::Mul(hn::Sub(g.x[ch.c[k]][i], mean[k]), m[i]);
    for (int a = 0; a < ch.n; ++a)
      for (int b = a; b < ch.n; ++b) cov[a][b] = hn::MulAdd(c[a], c[b], cov[a][b]);
  }
  for (int a = 0; a < ch.n; ++a)
    for (int b = 0; b < a; ++b) cov[a][b] = cov[b][a];
  // Power iteration from the column of the largest variance, which is never
  // orthogonal to the axis.
  V axis[4];
  V top = cov[0][0];
  for (int k = 0; k < ch.n; ++k) axis[k] = cov[k][0];
  for (int j = 1; j < ch.n; ++j) {
    const M larger = hn::Gt(cov[j][j], top);
    top = hn::Max(top, cov[j][j]);
    for (int k = 0; k < ch.n; ++k) axis[k] = hn::IfThenElse(larger, cov[k][j], axis[k]);
  }
  for (int it = 0; it < iterations; ++it) {
    V nx[4];
    V len = zero;
    for (int a = 0; a < ch.n; ++a) {
      nx[a] = zero;
      for (int b = 0; b < ch.n; ++b) nx[a] = hn::MulAdd(cov[a][b], axis[b], nx[a]);
      len = hn::Max(len, hn::Abs(nx[a]));
    }
    const M ok = hn::Gt(len, hn::Set(d, 1e-12f));
    const V inv = hn::Div(hn::Set(d, 1.0f), hn::IfThenElse(ok, len, hn::Set(d, 1.0f)));
    for (int a = 0; a < ch.n; ++a) axis[a] = hn::IfThenElse(ok, hn::Mul(nx[a], inv), axis[a]);
  }
  V len2 = zero;
  for (int k = 0; k < ch.n; ++k) len2 = hn::MulAdd(axis[k], axis[k], len2);
  const M flat = hn::Lt(len2, hn::Set(d, 1e-20f));
  const V inv_len2 = hn::Div(hn::Set(d, 1.0f), hn::IfThenElse(flat, hn::Set(d, 1.0f), len2));
  V tmin = big, tmax = hn::Neg(big);
  for (int i = 0; i < 16; ++i) {
    V t = zero;
    for (int k = 0; k < ch.n; ++k) t = hn::MulAdd(hn::Sub(g.x[ch.c[k]][i], mean[k]), axis[k], t);
    const M in = hn::Gt(m[i], zero);
    tmin = hn::Min(tmin, hn::IfThenElse(in, t, big));
    tmax = hn::Max(tmax, hn::IfThenElse(in, t, hn::Neg(big)));
  }
  const M none = hn::Or(hn::Lt(n, hn::Set(d, 0.5f)), flat);
  tmin = hn::IfThenElseZero(hn::Not(none), hn::Mul(tmin, inv_len2));
  tmax = hn::IfThenElseZero(hn::Not(none), hn::Mul(tmax, inv_len2));
  for (int k = 0; k < ch.n; ++k) {
    lo_out[k] = Clamp(hn::MulAdd(axis[k], tmin, mean[k]), 0.0f, 255.0f);
    hi_out[k] = Clamp(hn::MulAdd(axis[k], tmax, mean[k]), 0.0f, 255.0f);
  }
}

// Indices for the fit's quantised endpoints and each subset's error. Four
// levels are each tried from palettes made once; more, the projection onto
// the texel's endpoint line picks the two levels around it.
template <int S>
HWY_NOINLINE void Assign(const Group& g, const Chans& ch, Shape sh, const Members<S>& mb, Fit<S>& f) {
  const D d;
  const int levels = 1 << sh.ibits;
  const float top = static_cast<float>(levels - 1);
  const V step = hn::Set(d, 64.0f / top), sixty_fourth = hn::Set(d, 1.0f / 64.0f);
  // Per subset: the line's direction, its weighted form and length, the
  // interpolation's constant part and the first endpoint's projection.
  V dir[4][S], wdir[4][S], base[4][S], scale[S], offset[S];
  for (int s = 0; s < S; ++s) {
    V len2 = hn::Zero(d);
    offset[s] = hn::Zero(d);
    for (int k = 0; k < ch.n; ++k) {
      const V e0 = Decode(f.q0[s][k], f.p0[s], ch.bits[k], sh.pb);
      const V e1 = Decode(f.q1[s][k], f.p1[s], ch.bits[k], sh.pb);
      dir[k][s] = hn::Sub(e1, e0);
      wdir[k][s] = hn::Mul(g.w[ch.c[k]], dir[k][s]);
      len2 = hn::MulAdd(wdir[k][s], dir[k][s], len2);
      base[k][s] = hn::MulAdd(e0, hn::Set(d, 64.0f), hn::Set(d, 32.0f));
      offset[s] = hn::MulAdd(e0, wdir[k][s], offset[s]);
    }
    const M moving = hn::Gt(len2, hn::Zero(d));
    scale[s] = hn::IfThenElseZero(moving, hn::Div(hn::Set(d, top), hn::IfThenElse(moving, len2, hn::Set(d, 1.0f))));
    f.err[s] = hn::Zero(d);
  }
  V w[4];
  for (int k = 0; k < ch.n; ++k) w[k] = g.w[ch.c[k]];
  if (levels == 4) {
    V pal[4][4][S];
    for (int l = 0; l < levels; ++l) {
      const V wt = hn::Round(hn::Mul(hn::Set(d, static_cast<float>(l)), step));
      for (int k = 0; k < ch.n; ++k)
        for (int s = 0; s < S; ++s)
          pal[l][k][s] = hn::Floor(hn::Mul(hn::MulAdd(dir[k][s], wt, base[k][s]), sixty_fourth));
    }
    for (int i = 0; i < 16; ++i) {
      V best = hn::Set(d, kHuge), best_level = hn::Zero(d);
      for (int l = 0; l < levels; ++l) {
        V e = hn::Zero(d);
        for (int k = 0; k < ch.n; ++k) {
          const V diff = hn::Sub(Pick(mb, i, pal[l][k]), g.x[ch.c[k]][i]);
          e = hn::MulAdd(hn::Mul(diff, diff), w[k], e);
        }
        const M better = hn::Lt(e, best);
        best_level = hn::IfThenElse(better, hn::Set(d, static_cast<float>(l)), best_level);
        best = hn::Min(best, e);
      }
      f.idx[i] = best_level;
      for (int s = 0; s < S; ++s) f.err[s] = hn::MulAdd(best, mb.one[s][i], f.err[s]);
    }
    return;
  }
  for (int i = 0; i < 16; ++i) {
    V t = hn::Neg(Pick(mb, i, offset));
    V dk[4], bk[4];
    for (int k = 0; k < ch.n; ++k) {
      t = hn::MulAdd(g.x[ch.c[k]][i], Pick(mb, i, wdir[k]), t);
      dk[k] = Pick(mb, i, dir[k]);
      bk[k] = Pick(mb, i, base[k]);
    }
    const V l0 = Clamp(hn::Floor(hn::Mul(t, Pick(mb, i, scale))), 0.0f, top - 1.0f);
    const V l1 = hn::Add(l0, hn::Set(d, 1.0f));
    const V w0 = hn::Round(hn::Mul(l0, step)), w1 = hn::Round(hn::Mul(l1, step));
    V err0 = hn::Zero(d), err1 = hn::Zero(d);
    for (int k = 0; k < ch.n; ++k) {
      const V x = g.x[ch.c[k]][i];
      const V d0 = hn::Sub(hn::Floor(hn::Mul(hn::MulAdd(dk[k], w0, bk[k]), sixty_fourth)), x);
      const V d1 = hn::Sub(hn::Floor(hn::Mul(hn::MulAdd(dk[k], w1, bk[k]), sixty_fourth)), x);
      err0 = hn::MulAdd(hn::Mul(d0, d0), w[k], err0);
      err1 = hn::MulAdd(hn::Mul(d1, d1), w[k], err1);
    }
    const M second = hn::Lt(err1, err0);
    f.idx[i] = hn::IfThenElse(second, l1, l0);
    const V best = hn::Min(err0, err1);
    for (int s = 0; s < S; ++s) f.err[s] = hn::MulAdd(best, mb.one[s][i], f.err[s]);
  }
}

// Least-squares endpoints for the fit's indices; subsets whose indices are
// all alike keep the endpoints they had.
template <int S>
HWY_NOINLINE void Refit(const Group& g, const Chans& ch, int ibits, const Members<S>& mb, const Fit<S>& f,
                        Ends<S>& e) {
  const D d;
  const V step = hn::Set(d, 64.0f / static_cast<float>((1 << ibits) - 1));
  const V one = hn::Set(d, 1.0f), sixty_fourth = hn::Set(d, 1.0f / 64.0f);
  V aa[S], ab[S], bb[S], ax[S][4], bx[S][4];
  for (int s = 0; s < S; ++s) {
    aa[s] = ab[s] = bb[s] = hn::Zero(d);
    for (int k = 0; k < ch.n; ++k) ax[s][k] = bx[s][k] = hn::Zero(d);
  }
  for (int i = 0; i < 16; ++i) {
    const V b = hn::Mul(hn::Round(hn::Mul(f.idx[i], step)), sixty_fourth);
    const V a = hn::Sub(one, b);
    for (int s = 0; s < S; ++s) {
      const V ma = hn::Mul(mb.one[s][i], a), mbb = hn::Mul(mb.one[s][i], b);
      aa[s] = hn::MulAdd(ma, a, aa[s]);
      ab[s] = hn::MulAdd(ma, b, ab[s]);
      bb[s] = hn::MulAdd(mbb, b, bb[s]);
      for (int k = 0; k < ch.n; ++k) {
        ax[s][k] = hn::MulAdd(ma, g.x[ch.c[k]][i], ax[s][k]);
        bx[s][k] = hn::MulAdd(mbb, g.x[ch.c[k]][i], bx[s][k]);
      }
    }
  }
  for (int s = 0; s < S; ++s) {
    const V det = hn::NegMulAdd(ab[s], ab[s], hn::Mul(aa[s], bb[s]));
    const M ok = hn::Gt(det, hn::Set(d, 1e-4f));
    const V inv = hn::Div(one, hn::IfThenElse(ok, det, one));
    for (int k = 0; k < ch.n; ++k) {
      const V l = hn::Mul(hn::NegMulAdd(bx[s][k], ab[s], hn::Mul(ax[s][k], bb[s])), inv);
      const V h = hn::Mul(hn::NegMulAdd(ax[s][k], ab[s], hn::Mul(bx[s][k], aa[s])), inv);
      e.lo[s][k] = hn::IfThenElse(ok, Clamp(l, 0.0f, 255.0f), e.lo[s][k]);
      e.hi[s][k] = hn::IfThenElse(ok, Clamp(h, 0.0f, 255.0f), e.hi[s][k]);
    }
  }
}

// Takes, per subset, `from` where take[s]; a texel's index follows its subset.
template <int S>
HWY_INLINE void Select(const M* take, const Members<S>& mb, const Fit<S>& from, Fit<S>& into, int nch) {
  for (int s = 0; s < S; ++s) {
    for (int k = 0; k < nch; ++k) {
      into.q0[s][k] = hn::IfThenElse(take[s], from.q0[s][k], into.q0[s][k]);
      into.q1[s][k] = hn::IfThenElse(take[s], from.q1[s][k], into.q1[s][k]);
    }
    into.p0[s] = hn::IfThenElse(take[s], from.p0[s], into.p0[s]);
    into.p1[s] = hn::IfThenElse(take[s], from.p1[s], into.p1[s]);
    into.err[s] = hn::IfThenElse(take[s], from.err[s], into.err[s]);
  }
  for (int i = 0; i < 16; ++i) {
    M t = take[0];
    if (S > 1) {
      t = hn::And(mb.in[0][i], take[0]);
      for (int s = 1; s < S; ++s) t = hn::Or(t, hn::And(mb.in[s][i], take[s]));
    }
    into.idx[i] = hn::IfThenElse(t, from.idx[i], into.idx[i]);
  }
}

template <int S>
HWY_INLINE bool Improve(const Fit<S>& next, const Fit<S>& cur, M* better) {
  const D d;
  bool any = false;
  for (int s = 0; s < S; ++s) {
    better[s] = hn::Lt(next.err[s], cur.err[s]);
    any = any || !hn::AllFalse(d, better[s]);
  }
  return any;
}

// Quantises the endpoints with the fit's p-bits and assigns indices.
template <int S>
HWY_INLINE void Evaluate(const Group& g, const Chans& ch, Shape sh, const Members<S>& mb, const Ends<S>& e, Fit<S>& f) {
  for (int s = 0; s < S; ++s)
    for (int k = 0; k < ch.n; ++k) {
      f.q0[s][k] = Quantise(e.lo[s][k], f.p0[s], ch.bits[k], sh.pb);
      f.q1[s][k] = Quantise(e.hi[s][k], f.p1[s], ch.bits[k], sh.pb);
    }
  Assign(g, ch, sh, mb, f);
}

// The best endpoints and indices of every subset in one shape, from the
// subsets' lines.
template <int S>
HWY_NOINLINE void FitAll(const Group& g, const Chans& ch, Shape sh, const Members<S>& mb, const Ends<S>& lines,
                         const Params& prm, Fit<S>& best) {
  const D d;
  const int pairs = sh.opaque_pbits ? 1 : sh.pb == kEach ? 4 : sh.pb == kShared ? 2 : 1;
  M better[S];
  Ends<S> best_ends;
  for (int pair = 0; pair < pairs; ++pair) {
    Ends<S> e = lines;
    Fit<S> cur;
    for (int s = 0; s < S; ++s) {
      if (sh.opaque_pbits) {
        cur.p0[s] = cur.p1[s] = hn::Set(d, 1.0f);
      } else {
        cur.p0[s] = hn::Set(d, static_cast<float>(pair & 1));
        cur.p1[s] = sh.pb == kEach ? hn::Set(d, static_cast<float>(pair >> 1)) : cur.p0[s];
      }
    }
    Evaluate(g, ch, sh, mb, e, cur);
    for (int it = 0; it < prm.refine; ++it) {
      Ends<S> ne = e;
      Refit(g, ch, sh.ibits, mb, cur, ne);
      Fit<S> next;
      for (int s = 0; s < S; ++s) {
        next.p0[s] = cur.p0[s];
        next.p1[s] = cur.p1[s];
      }
      Evaluate(g, ch, sh, mb, ne, next);
      if (!Improve(next, cur, better)) break;
      Select(better, mb, next, cur, ch.n);
      for (int s = 0; s < S; ++s)
        for (int k = 0; k < ch.n; ++k) {
          e.lo[s][k] = hn::IfThenElse(better[s], ne.lo[s][k], e.lo[s][k]);
          e.hi[s][k] = hn::IfThenElse(better[s], ne.hi[s][k], e.hi[s][k]);
        }
    }
    if (pair == 0) {
      best = cur;
      best_ends = e;
    } else {
      Improve(cur, best, better);
      Select(better, mb, cur, best, ch.n);
      for (int s = 0; s < S; ++s)
        for (int k = 0; k < ch.n; ++k) {
          best_ends.lo[s][k] = hn::IfThenElse(better[s], e.lo[s][k], best_ends.lo[s][k]);
          best_ends.hi[s][k] = hn::IfThenElse(better[s], e.hi[s][k], best_ends.hi[s][k]);
        }
    }
  }
  // Nudging a stored endpoint channel one step towards its unrounded value
  // finds what rounding to the nearest value misses; every subset tries
  // the same channel at once.
  const int rounds = S == 1 ? prm.polish : prm.polish_partitioned;
  for (int round = 0; round < rounds; ++round) {
    bool moved = false;
    for (int end = 0; end < 2; ++end)
      for (int k = 0; k < ch.n; ++k) {
        Fit<S> t = best;
        for (int s = 0; s < S; ++s) {
          V& q = end == 0 ? t.q0[s][k] : t.q1[s][k];
          const V& p = end == 0 ? t.p0[s] : t.p1[s];
          const V target = end == 0 ? best_ends.lo[s][k] : best_ends.hi[s][k];
          const V step =
              hn::IfThenElse(hn::Gt(target, Decode(q, p, ch.bits[k], sh.pb)), hn::Set(d, 1.0f), hn::Set(d, -1.0f));
          q = Clamp(hn::Add(q, step), 0.0f, static_cast<float>((1 << ch.bits[k]) - 1));
        }
        Assign(g, ch, sh, mb, t);
        if (!Improve(t, best, better)) continue;
        moved = true;
        Select(better, mb, t, best, ch.n);
      }
    if (!moved) break;
  }
}

template <int S>
HWY_INLINE V Total(const Fit<S>& f) {
  V t = f.err[0];
  for (int s = 1; s < S; ++s) t = hn::Add(t, f.err[s]);
  return t;
}

// The best encoding so far of each lane.
struct Best {
  V err;
  uint8_t bytes[kLanes][16];
};

// Offers a candidate to every lane: lanes whose error it lowers take it.
// `alpha` is the alpha fit of modes 4 and 5 (the colour fit is `f`).
template <int S>
HWY_NOINLINE void Consider(int mode, int rotation, int isel, const int* partition, const Fit<S>& f, int nch,
                           const Fit<1>* alpha, V err, Best& best) {
  const D d;
  const M better = hn::Lt(err, best.err);
  if (hn::AllFalse(d, better)) return;
  best.err = hn::IfThenElse(better, err, best.err);
  alignas(64) float flag[kLanes];
  hn::Store(hn::IfThenElseZero(better, hn::Set(d, 1.0f)), d, flag);
  alignas(64) float q[S + 1][2][4][kLanes], p[S][2][kLanes], idx[16][kLanes], idx2[16][kLanes];
  for (int s = 0; s < S; ++s) {
    for (int k = 0; k < nch; ++k) {
      hn::Store(f.q0[s][k], d, q[s][0][k]);
      hn::Store(f.q1[s][k], d, q[s][1][k]);
    }
    hn::Store(f.p0[s], d, p[s][0]);
    hn::Store(f.p1[s], d, p[s][1]);
  }
  for (int i = 0; i < 16; ++i) hn::Store(f.idx[i], d, idx[i]);
  if (alpha) {
    hn::Store(alpha->q0[0][0], d, q[S][0][0]);
    hn::Store(alpha->q1[0][0], d, q[S][1][0]);
    for (int i = 0; i < 16; ++i) hn::Store(alpha->idx[i], d, idx2[i]);
  }
  for (size_t lane = 0; lane < kLanes; ++lane) {
    if (flag[lane] == 0.0f) continue;
    Encoding e;
    e.mode = mode;
    e.rotation = rotation;
    e.isel = isel;
    e.partition = partition ? partition[lane] : 0;
    for (int s = 0; s < S; ++s)
      for (int end = 0; end < 2; ++end) {
        for (int k = 0; k < nch; ++k) e.q[s][end][k] = static_cast<int>(q[s][end][k][lane]);
        e.p[s][end] = static_cast<int>(p[s][end][lane]);
      }
    for (int i = 0; i < 16; ++i) e.idx[i] = static_cast<uint8_t>(idx[i][lane]);
    if (alpha) {
      for (int end = 0; end < 2; ++end) e.q[0][end][3] = static_cast<int>(q[S][end][0][lane]);
      for (int i = 0; i < 16; ++i) e.idx2[i] = static_cast<uint8_t>(idx2[i][lane]);
    }
    pack(e, best.bytes[lane]);
  }
}

const Chans kRgba{{0, 1, 2, 3}, 4, {7, 7, 7, 7}};

struct Whole {
  Members<1> mb;
  Whole() {
    const D d;
    for (int i = 0; i < 16; ++i) {
      mb.in[0][i] = hn::FirstN(d, kLanes);
      mb.one[0][i] = hn::Set(d, 1.0f);
    }
  }
};

// Mode 6: one subset, RGBA of 7 bits and a p-bit per endpoint, 4-bit indices.
void TryMode6(const Group& g, bool opaque, const Params& prm, const Whole& all, Best& best) {
  Ends<1> line;
  Analyse(g, kRgba, all.mb.one[0], 8, line.lo[0], line.hi[0]);
  Fit<1> f;
  FitAll(g, kRgba, {kEach, 4, opaque}, all.mb, line, prm, f);
  Consider(6, 0, 0, nullptr, f, 4, nullptr, f.err[0], best);
}

// Modes 4 and 5: colour and alpha indexed apart, one colour channel
// swapped with alpha by the rotation.
void TrySplit(const Group& g, int mode, int rotation, bool both_selectors, const Params& prm, const Whole& all,
              Best& best) {
  const int cbits = mode == 4 ? 5 : 7, abits = mode == 4 ? 6 : 8;
  Chans colour{{0, 1, 2, 0}, 3, {cbits, cbits, cbits, 0}};
  Chans alpha{{3, 0, 0, 0}, 1, {abits, 0, 0, 0}};
  if (rotation) {
    colour.c[rotation - 1] = 3;
    alpha.c[0] = rotation - 1;
  }
  Ends<1> cl, al;
  Analyse(g, colour, all.mb.one[0], 8, cl.lo[0], cl.hi[0]);
  Analyse(g, alpha, all.mb.one[0], 0, al.lo[0], al.hi[0]);
  const int first = mode == 4 && !both_selectors ? 1 : 0, last = mode == 4 ? 1 : 0;
  for (int isel = first; isel <= last; ++isel) {
    const int cib = mode == 4 && isel ? 3 : 2, aib = mode == 4 && !isel ? 3 : 2;
    Fit<1> fc, fa;
    FitAll(g, colour, {kNone, cib}, all.mb, cl, prm, fc);
    FitAll(g, alpha, {kNone, aib}, all.mb, al, prm, fa);
    Consider(mode, rotation, mode == 4 ? isel : 0, nullptr, fc, 3, &fa, hn::Add(fc.err[0], fa.err[0]), best);
  }
}

// Each texel's channels and their products, for the partition ranks.
struct Moments {
  int n = 0;
  V ss[16][10];
  V total_s[4], total_ss[10];
};

void MakeMoments(const Group& g, int nch, Moments& mo) {
  const D d;
  mo.n = nch;
  const int pairs = nch * (nch + 1) / 2;
  for (int k = 0; k < nch; ++k) mo.total_s[k] = hn::Zero(d);
  for (int k = 0; k < pairs; ++k) mo.total_ss[k] = hn::Zero(d);
  for (int i = 0; i < 16; ++i) {
    int k = 0;
    for (int a = 0; a < nch; ++a) {
      mo.total_s[a] = hn::Add(mo.total_s[a], g.x[a][i]);
      for (int b = a; b < nch; ++b, ++k) {
        mo.ss[i][k] = hn::Mul(g.x[a][i], g.x[b][i]);
        mo.total_ss[k] = hn::Add(mo.total_ss[k], mo.ss[i][k]);
      }
    }
  }
}

// What fitting `count` texels with one endpoint line leaves: their spread
// off the principal axis (the result) and the variance along it (`along`).
HWY_INLINE V Estimate(const V* s, const V* ss, int count, int nch, V& along) {
  const D d;
  along = hn::Zero(d);
  if (count <= 1) return hn::Zero(d);
  const V inv = hn::Set(d, 1.0f / static_cast<float>(count));
  V cov[4][4];
  int k = 0;
  V trace = hn::Zero(d);
  for (int a = 0; a < nch; ++a)
    for (int b = a; b < nch; ++b, ++k) {
      cov[a][b] = cov[b][a] = hn::NegMulAdd(hn::Mul(s[a], s[b]), inv, ss[k]);
      if (a == b) trace = hn::Add(trace, cov[a][a]);
    }
  V axis[4], top = cov[0][0];
  for (int c = 0; c < nch; ++c) axis[c] = cov[c][0];
  for (int j = 1; j < nch; ++j) {
    const M larger = hn::Gt(cov[j][j], top);
    top = hn::Max(top, cov[j][j]);
    for (int c = 0; c < nch; ++c) axis[c] = hn::IfThenElse(larger, cov[c][j], axis[c]);
  }
  for (int it = 0; it < 2; ++it) {
    V nx[4];
    V len = hn::Set(d, 1e-20f);
    for (int a = 0; a < nch; ++a) {
      nx[a] = hn::Zero(d);
      for (int b = 0; b < nch; ++b) nx[a] = hn::MulAdd(cov[a][b], axis[b], nx[a]);
      len = hn::Max(len, hn::Abs(nx[a]));
    }
    // Keeps the scale in range; the ratio below does not depend on it.
    const V norm = hn::Div(hn::Set(d, 1.0f), len);
    for (int a = 0; a < nch; ++a) axis[a] = hn::Mul(nx[a], norm);
  }
  V num = hn::Zero(d), den = hn::Zero(d);
  for (int a = 0; a < nch; ++a) {
    V ca = hn::Zero(d);
    for (int b = 0; b < nch; ++b) ca = hn::MulAdd(cov[a][b], axis[b], ca);
    num = hn::MulAdd(ca, axis[a], num);
    den = hn::MulAdd(axis[a], axis[a], den);
  }
  along = hn::Div(num, hn::Max(den, hn::Set(d, 1e-20f)));
  return hn::Max(hn::Zero(d), hn::Sub(trace, along));
}

HWY_INLINE void SumOf(const Group& g, const Moments& mo, uint32_t members, V* s, V* ss) {
  const D d;
  const int pairs = mo.n * (mo.n + 1) / 2;
  for (int k = 0; k < mo.n; ++k) s[k] = hn::Zero(d);
  for (int k = 0; k < pairs; ++k) ss[k] = hn::Zero(d);
  for (uint32_t bits = members; bits; bits &= bits - 1) {
    const int i = __builtin_ctz(bits);
    for (int k = 0; k < mo.n; ++k) s[k] = hn::Add(s[k], g.x[k][i]);
    for (int k = 0; k < pairs; ++k) ss[k] = hn::Add(ss[k], mo.ss[i][k]);
  }
}

// Per partition and lane: the summed spread of the subsets off their axes
// and their summed variance along them.
struct Scores {
  alignas(64) float spread[64][kLanes];
  alignas(64) float along[64][kLanes];
};

// Each lane's `count` most promising of the first `partitions` partitions,
// best first: order[j][lane]. Two estimates take turns: the spread alone,
// right for subsets of two clusters, which land on the endpoints, and the
// spread plus `share` of the variance along the axis, about what rounding
// to the index levels costs texels spread evenly along it.
void PickBest(const Scores& sc, float share, int partitions, int count, int (*order)[kLanes]) {
  count = std::min(count, partitions);
  for (size_t lane = 0; lane < kLanes; ++lane) {
    // Each estimate's `count` best, by insertion into a sorted list: the
    // lists are short and most partitions fall off their end at once.
    uint64_t best[2][64];
    int filled = 0;
    for (int p = 0; p < partitions; ++p) {
      const float est[2] = {sc.spread[p][lane], sc.spread[p][lane] + share * sc.along[p][lane]};
      for (int k = 0; k < 2; ++k) {
        uint32_t bits;  // never negative, so the bits order as the values
        std::memcpy(&bits, &est[k], 4);
        const uint64_t key = (static_cast<uint64_t>(bits) << 8) | static_cast<uint64_t>(p);
        int at = std::min(filled, count);
        if (at == count && key >= best[k][count - 1]) continue;
        if (at == count) --at;
        while (at > 0 && best[k][at - 1] > key) {
          best[k][at] = best[k][at - 1];
          --at;
        }
        best[k][at] = key;
      }
      filled = std::min(filled + 1, count);
    }
    uint64_t taken = 0;
    int j = 0;
    for (int r = 0; r < count && j < count; ++r)
      for (int k = 1; k >= 0 && j < count; --k) {
        const int p = static_cast<int>(best[k][r] & 0xff);
        if ((taken >> p) & 1) continue;
        taken |= 1ull << p;
        order[j++][lane] = p;
      }
  }
}

void RankTwo(const Group& g, const Moments& mo, Scores& sc) {
  const D d;
  const int pairs = mo.n * (mo.n + 1) / 2;
  for (int p = 0; p < 64; ++p) {
    V s1[4], ss1[10], s0[4], ss0[10];
    SumOf(g, mo, kPartitions2[p], s1, ss1);
    for (int k = 0; k < mo.n; ++k) s0[k] = hn::Sub(mo.total_s[k], s1[k]);
    for (int k = 0; k < pairs; ++k) ss0[k] = hn::Sub(mo.total_ss[k], ss1[k]);
    const int n1 = __builtin_popcount(kPartitions2[p]);
    V a0, a1;
    const V spread = hn::Add(Estimate(s0, ss0, 16 - n1, mo.n, a0), Estimate(s1, ss1, n1, mo.n, a1));
    hn::Store(spread, d, sc.spread[p]);
    hn::Store(hn::Add(a0, a1), d, sc.along[p]);
  }
}

uint32_t members3(int partition, int subset) {
  uint32_t bits = 0;
  for (int i = 0; i < 16; ++i)
    if (((kPartitions3[partition] >> (2 * i)) & 3) == static_cast<uint32_t>(subset)) bits |= 1u << i;
  return bits;
}

void RankThree(const Group& g, const Moments& mo, Scores& sc) {
  const D d;
  const int pairs = mo.n * (mo.n + 1) / 2;
  for (int p = 0; p < 64; ++p) {
    V s[3][4], ss[3][10];
    const uint32_t b1 = members3(p, 1), b2 = members3(p, 2);
    SumOf(g, mo, b1, s[1], ss[1]);
    SumOf(g, mo, b2, s[2], ss[2]);
    for (int k = 0; k < mo.n; ++k) s[0][k] = hn::Sub(hn::Sub(mo.total_s[k], s[1][k]), s[2][k]);
    for (int k = 0; k < pairs; ++k) ss[0][k] = hn::Sub(hn::Sub(mo.total_ss[k], ss[1][k]), ss[2][k]);
    const int n1 = __builtin_popcount(b1), n2 = __builtin_popcount(b2);
    V a[3];
    const V spread = hn::Add(Estimate(s[0], ss[0], 16 - n1 - n2, mo.n, a[0]),
                             hn::Add(Estimate(s[1], ss[1], n1, mo.n, a[1]), Estimate(s[2], ss[2], n2, mo.n, a[2])));
    hn::Store(spread, d, sc.spread[p]);
    hn::Store(hn::Add(a[0], hn::Add(a[1], a[2])), d, sc.along[p]);
  }
}

// Membership of each texel in each subset for each lane's partition.
template <int S>
void Memberships(const int* partition, Members<S>& mb) {
  const D d;
  const DI di;
  alignas(64) int32_t bits[kLanes];
  for (size_t lane = 0; lane < kLanes; ++lane)
    bits[lane] = S == 2 ? static_cast<int32_t>(kPartitions2[partition[lane]])
                        : static_cast<int32_t>(kPartitions3[partition[lane]]);
  const VI b = hn::Load(di, bits);
  const int width = S == 2 ? 1 : 2;
  const VI field = hn::Set(di, (1 << width) - 1);
  for (int i = 0; i < 16; ++i) {
    const VI id = hn::And(hn::ShiftRightSame(b, i * width), field);
    for (int s = 0; s < S; ++s) {
      mb.in[s][i] = hn::RebindMask(d, hn::Eq(id, hn::Set(di, s)));
      mb.one[s][i] = hn::IfThenElseZero(mb.in[s][i], hn::Set(d, 1.0f));
    }
  }
}

// The share of the variance along the axis that index rounding costs, by
// the ranked modes' index levels (tuned on photographs: 3-bit and 2-bit
// sets for two subsets, 2-bit mostly for three).
constexpr float kSteps2 = 0.015f;
constexpr float kSteps3 = 0.05f;

struct PartMode {
  int mode;
  Chans ch;
  Shape shape;
};

// Fits each lane's partition in each of the modes (which share the
// subsets' lines) and offers them.
template <int S>
void TryPartitioned(const Group& g, const int* partition, const PartMode* modes, int count, const Params& prm,
                    Best& best) {
  Members<S> mb;
  Memberships(partition, mb);
  Ends<S> lines;
  for (int s = 0; s < S; ++s) Analyse(g, modes[0].ch, mb.one[s], 4, lines.lo[s], lines.hi[s]);
  for (int k = 0; k < count; ++k) {
    Fit<S> f;
    FitAll(g, modes[k].ch, modes[k].shape, mb, lines, prm, f);
    Consider(modes[k].mode, 0, 0, partition, f, modes[k].ch.n, nullptr, Total(f), best);
  }
}

void EncodeGroup(const Group& g, bool opaque, const Params& prm, Best& best) {
  const D d;
  static const Whole all;
  best.err = hn::Set(d, kHuge);
  if (prm.mode6_only || !opaque || prm.mode6_for_opaque) TryMode6(g, opaque, prm, all, best);
  if (prm.mode6_only) return;
  const int tries = std::clamp(prm.partitions, 0, 64);
  const int tries3 = std::clamp(prm.partitions3, 0, 64);
  Scores scores;
  alignas(64) int order[64][kLanes];
  if (opaque) {
    const uint32_t rot5 = prm.opaque_rotations ? prm.mode5_rotation_mask : (prm.mode5_rotation_mask & 1);
    const uint32_t rot4 = prm.opaque_rotations ? prm.mode4_rotation_mask : (prm.mode4_rotation_mask & 1);
    for (int r = 0; r < 4; ++r) {
      if ((rot5 >> r) & 1) TrySplit(g, 5, r, false, prm, all, best);
      // Without a rotation the alpha indices carry nothing: colour takes the 3-bit set.
      if (prm.try_mode4 && ((rot4 >> r) & 1)) TrySplit(g, 4, r, r != 0, prm, all, best);
    }
    Moments mo;
    if (tries || tries3) MakeMoments(g, 3, mo);
    if (tries) {
      RankTwo(g, mo, scores);
      PickBest(scores, kSteps2, 64, tries, order);
      const PartMode modes[2] = {{1, {{0, 1, 2, 0}, 3, {6, 6, 6, 0}}, {kShared, 3}},
                                 {3, {{0, 1, 2, 0}, 3, {7, 7, 7, 0}}, {kEach, 2}}};
      for (int j = 0; j < tries; ++j) TryPartitioned<2>(g, order[j], modes, prm.try_mode3 ? 2 : 1, prm, best);
    }
    if (tries3) {
      RankThree(g, mo, scores);
      const PartMode mode2{2, {{0, 1, 2, 0}, 3, {5, 5, 5, 0}}, {kNone, 2}};
      const PartMode mode0{0, {{0, 1, 2, 0}, 3, {4, 4, 4, 0}}, {kEach, 3}};
      PickBest(scores, kSteps3, 64, tries3, order);
      for (int j = 0; j < tries3; ++j) TryPartitioned<3>(g, order[j], &mode2, 1, prm, best);
      const int tries0 = std::min(16, std::max(1, tries3 / 4));
      PickBest(scores, kSteps3, 16, tries0, order);
      for (int j = 0; j < tries0; ++j) TryPartitioned<3>(g, order[j], &mode0, 1, prm, best);
    }
  } else {
    for (int r = 0; r < 4; ++r) {
      if ((prm.mode5_rotation_mask >> r) & 1) TrySplit(g, 5, r, false, prm, all, best);
      if (prm.try_mode4 && ((prm.mode4_rotation_mask >> r) & 1)) TrySplit(g, 4, r, true, prm, all, best);
    }
    // Mode 7's 5-bit endpoints seldom beat the single-subset modes on
    // translucent blocks: half the partitions (at least two) are enough.
    const int tries7 = std::min(tries, std::max(2, (tries + 1) / 2));
    if (tries7) {
      Moments mo;
      MakeMoments(g, 4, mo);
      RankTwo(g, mo, scores);
      PickBest(scores, kSteps2, 64, tries7, order);
      const PartMode mode7{7, {{0, 1, 2, 3}, 4, {5, 5, 5, 5}}, {kEach, 2}};
      for (int j = 0; j < tries7; ++j) TryPartitioned<2>(g, order[j], &mode7, 1, prm, best);
    }
  }
}

void LoadGroup(const uint8_t* pixels, const uint32_t* blocks, size_t n, const Params& prm, Group& g) {
  const D d;
  alignas(64) float buf[4][16][kLanes];
  for (size_t lane = 0; lane < kLanes; ++lane) {
    const uint8_t* px = pixels + static_cast<size_t>(blocks[std::min(lane, n - 1)]) * 64;
    for (int i = 0; i < 16; ++i)
      for (int c = 0; c < 4; ++c) buf[c][i][lane] = static_cast<float>(px[i * 4 + c]);
  }
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 16; ++i) g.x[c][i] = hn::Load(d, buf[c][i]);
    g.w[c] = hn::Set(d, prm.weights[c]);
  }
}

}  // namespace

void CompressBlocks(uint32_t count, uint8_t* out, const uint8_t* pixels, const Params& prm) {
  // Opaque blocks and the others try different modes: each group holds one kind.
  uint32_t lists[2][64];
  uint32_t sizes[2] = {0, 0};
  for (uint32_t start = 0; start < count; start += 64) {
    const uint32_t n = std::min<uint32_t>(64, count - start);
    sizes[0] = sizes[1] = 0;
    for (uint32_t b = start; b < start + n; ++b) {
      bool opaque = true;
      for (int i = 0; i < 16 && opaque; ++i) opaque = pixels[static_cast<size_t>(b) * 64 + i * 4 + 3] == 255;
      const int kind = opaque ? 1 : 0;
      lists[kind][sizes[kind]++] = b;
    }
    for (int kind = 0; kind < 2; ++kind) {
      for (uint32_t first = 0; first < sizes[kind]; first += kLanes) {
        const size_t n_here = std::min<size_t>(kLanes, sizes[kind] - first);
        Group g;
        LoadGroup(pixels, lists[kind] + first, n_here, prm, g);
        Best best;
        EncodeGroup(g, kind == 1, prm, best);
        for (size_t lane = 0; lane < n_here; ++lane)
          std::memcpy(out + static_cast<size_t>(lists[kind][first + lane]) * 16, best.bytes[lane], 16);
      }
    }
  }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace zolt::nvn::texture::bc7
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zolt::nvn::texture::bc7 {

HWY_EXPORT(CompressBlocks);
HWY_EXPORT(TargetName);

void compress_blocks(uint32_t count, uint8_t* out, const uint8_t* pixels, const Params& params) {
  HWY_DYNAMIC_DISPATCH(CompressBlocks)(count, out, pixels, params);
}

const char* target_name() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

}  // namespace zolt::nvn::texture::bc7
#endif
