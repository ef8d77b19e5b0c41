#include "nvn/texture/bc7/bc7e.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolt::nvn::be::bc7 {
namespace {

// Bit i: the subset of texel i in the two-subset partitions.
constexpr uint16_t kPartitions2[64] = {
    0xcccc, 0x8888, 0xeeee, 0xecc8, 0xc880, 0xfeec, 0xfec8, 0xec80, 0xc800, 0xffec, 0xfe80, 0xe800, 0xffe8,
    0xff00, 0xfff0, 0xf000, 0xf710, 0x008e, 0x7100, 0x08ce, 0x008c, 0x7310, 0x3100, 0x8cce, 0x088c, 0x3110,
    0x6666, 0x366c, 0x17e8, 0x0ff0, 0x718e, 0x399c, 0xaaaa, 0xf0f0, 0x5a5a, 0x33cc, 0x3c3c, 0x55aa, 0x9696,
    0xa55a, 0x73ce, 0x13c8, 0x324c, 0x3bdc, 0x6996, 0xc33c, 0x9966, 0x0660, 0x0272, 0x04e4, 0x4e40, 0x2720,
    0xc936, 0x936c, 0x39c6, 0x639c, 0x9336, 0x9cc6, 0x817e, 0xe718, 0xccf0, 0x0fcc, 0x7744, 0xee22,
};

// The texel of subset 1 whose index drops its top bit.
constexpr uint8_t kAnchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8, 2,  2, 8,  8, 15, 2, 8,  2,  2,  8,  8, 2, 2,
    15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,  6,  2,  6, 8,  15, 15, 2, 2,  15, 15, 15, 15, 15, 2, 2, 15,
};

constexpr int kWeights2[4] = {0, 21, 43, 64};
constexpr int kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr int kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

const int* weights_of(int bits) { return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4; }

struct Writer {
  uint8_t* out;
  int pos = 0;
  void put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i, ++pos)
      if ((value >> i) & 1) out[pos >> 3] |= static_cast<uint8_t>(1u << (pos & 7));
  }
};

enum class PBits { none, each, shared };

// One endpoint pair of one index set.
struct Fit {
  int q[2][4] = {};  // quantised channels (without p-bit)
  int p[2] = {};
  uint8_t idx[16] = {};
  float err = 1e30f;
};

struct Texels {
  float v[16][4];
  int count = 0;
  int map[16];  // block texel of each entry
};

int expand(int v, int bits) { return (v << (8 - bits)) | (v >> (2 * bits - 8)); }

int decoded(int q, int p, int qbits, PBits pb) {
  if (pb == PBits::none) return qbits >= 8 ? q : expand(q, qbits);
  return expand((q << 1) | p, qbits + 1);
}

int quantise(float x, int p, int qbits, PBits pb) {
  const int top = (1 << qbits) - 1;
  float guess;
  if (pb == PBits::none)
    guess = x / 255.0f * static_cast<float>(top);
  else
    guess = (x / 255.0f * static_cast<float>((1 << (qbits + 1)) - 1) - static_cast<float>(p)) / 2.0f;
  const int g = std::clamp(static_cast<int>(guess + 0.5f), 0, top);  // guess is never below -0.5
  int best = g;
  float best_d = 1e30f;
  for (int c = std::max(0, g - 1); c <= std::min(top, g + 1); ++c) {
    const float d = std::fabs(static_cast<float>(decoded(c, p, qbits, pb)) - x);
    if (d < best_d) {
      best_d = d;
      best = c;
    }
  }
  return best;
}

struct Channels {
  int list[4];
  int n;
  int qbits[4];  // per entry of list
};

// Indices for fixed endpoints; answers the error.
float assign(const Texels& t, const Channels& ch, const Fit& f, PBits pb, int ibits, const float* w, uint8_t* idx) {
  const int levels = 1 << ibits;
  const int* wt = weights_of(ibits);
  float pal[16][4];
  for (int k = 0; k < ch.n; ++k) {
    const int e0 = decoded(f.q[0][k], f.p[0], ch.qbits[k], pb);
    const int e1 = decoded(f.q[1][k], f.p[1], ch.qbits[k], pb);
    for (int l = 0; l < levels; ++l) pal[l][k] = static_cast<float>((e0 * (64 - wt[l]) + e1 * wt[l] + 32) >> 6);
  }
  float total = 0;
  for (int i = 0; i < t.count; ++i) {
    float best = 1e30f;
    int bi = 0;
    for (int l = 0; l < levels; ++l) {
      float d = 0;
      for (int k = 0; k < ch.n; ++k) {
        const float e = pal[l][k] - t.v[i][ch.list[k]];
        d += e * e * w[ch.list[k]];
      }
      if (d < best) {
        best = d;
        bi = l;
      }
    }
    idx[i] = static_cast<uint8_t>(bi);
    total += best;
  }
  return total;
}

// Indices by projecting onto the endpoint line and trying the neighbours
// of the nearest step; close to the exhaustive search at a fraction of it.
float assign_quick(const Texels& t, const Channels& ch, const Fit& f, PBits pb, int ibits, const float* w,
                   uint8_t* idx) {
  const int levels = 1 << ibits;
  const int* wt = weights_of(ibits);
  float e0[4], e1[4], dir[4], pal[16][4];
  float len2 = 0;
  for (int k = 0; k < ch.n; ++k) {
    const int a = decoded(f.q[0][k], f.p[0], ch.qbits[k], pb), b = decoded(f.q[1][k], f.p[1], ch.qbits[k], pb);
    e0[k] = static_cast<float>(a);
    e1[k] = static_cast<float>(b);
    dir[k] = e1[k] - e0[k];
    len2 += dir[k] * dir[k];
    for (int l = 0; l < levels; ++l) pal[l][k] = static_cast<float>((a * (64 - wt[l]) + b * wt[l] + 32) >> 6);
  }
  const float scale = len2 > 0 ? static_cast<float>(levels - 1) / len2 : 0.0f;
  float total = 0;
  for (int i = 0; i < t.count; ++i) {
    float d = 0;
    for (int k = 0; k < ch.n; ++k) d += (t.v[i][ch.list[k]] - e0[k]) * dir[k];
    const int guess = std::clamp(static_cast<int>(d * scale + 0.5f), 0, levels - 1);
    float best = 1e30f;
    int bi = guess;
    for (int l = std::max(0, guess - 1); l <= std::min(levels - 1, guess + 1); ++l) {
      float e = 0;
      for (int k = 0; k < ch.n; ++k) {
        const float x = pal[l][k] - t.v[i][ch.list[k]];
        e += x * x * w[ch.list[k]];
      }
      if (e < best) {
        best = e;
        bi = l;
      }
    }
    idx[i] = static_cast<uint8_t>(bi);
    total += best;
  }
  return total;
}

// The p-bit of one endpoint that rounds its channels best.
int best_pbit(const float* x, const Channels& ch) {
  float err[2] = {0, 0};
  for (int p = 0; p < 2; ++p)
    for (int k = 0; k < ch.n; ++k) {
      const float d = static_cast<float>(decoded(quantise(x[k], p, ch.qbits[k], PBits::each), p, ch.qbits[k],
                                                 PBits::each)) - x[k];
      err[p] += d * d;
    }
  return err[1] < err[0] ? 1 : 0;
}

void quantise_pair(const float lo[4], const float hi[4], const Channels& ch, PBits pb, int p0, int p1, Fit& f) {
  f.p[0] = p0;
  f.p[1] = p1;
  for (int k = 0; k < ch.n; ++k) {
    f.q[0][k] = quantise(lo[k], p0, ch.qbits[k], pb);
    f.q[1][k] = quantise(hi[k], p1, ch.qbits[k], pb);
  }
}

// Least-squares endpoints for the indices in `f`.
bool refit(const Texels& t, const Channels& ch, int ibits, const Fit& f, float lo[4], float hi[4]) {
  const int* wt = weights_of(ibits);
  float aa = 0, ab = 0, bb = 0, ax[4] = {}, bx[4] = {};
  for (int i = 0; i < t.count; ++i) {
    const float b = static_cast<float>(wt[f.idx[i]]) / 64.0f, a = 1.0f - b;
    aa += a * a;
    ab += a * b;
    bb += b * b;
    for (int k = 0; k < ch.n; ++k) {
      ax[k] += a * t.v[i][ch.list[k]];
      bx[k] += b * t.v[i][ch.list[k]];
    }
  }
  const float det = aa * bb - ab * ab;
  if (std::fabs(det) < 1e-6f) return false;
  for (int k = 0; k < ch.n; ++k) {
    lo[k] = std::clamp((ax[k] * bb - bx[k] * ab) / det, 0.0f, 255.0f);
    hi[k] = std::clamp((bx[k] * aa - ax[k] * ab) / det, 0.0f, 255.0f);
  }
  return true;
}

// Endpoints along the principal axis of the texels.
void principal_ends(const Texels& t, const Channels& ch, int iterations, float lo[4], float hi[4]) {
  float mean[4] = {};
  for (int i = 0; i < t.count; ++i)
    for (int k = 0; k < ch.n; ++k) mean[k] += t.v[i][ch.list[k]];
  for (int k = 0; k < ch.n; ++k) mean[k] /= static_cast<float>(std::max(1, t.count));
  float cov[4][4] = {};
  for (int i = 0; i < t.count; ++i)
    for (int a = 0; a < ch.n; ++a)
      for (int b = 0; b < ch.n; ++b)
        cov[a][b] += (t.v[i][ch.list[a]] - mean[a]) * (t.v[i][ch.list[b]] - mean[b]);
  float axis[4] = {1, 1, 1, 1};
  for (int it = 0; it < iterations; ++it) {
    float nx[4] = {};
    for (int a = 0; a < ch.n; ++a)
      for (int b = 0; b < ch.n; ++b) nx[a] += cov[a][b] * axis[b];
    float len = 0;
    for (int a = 0; a < ch.n; ++a) len = std::max(len, std::fabs(nx[a]));
    if (len < 1e-9f) break;
    for (int a = 0; a < ch.n; ++a) axis[a] = nx[a] / len;
  }
  float n2 = 0;
  for (int a = 0; a < ch.n; ++a) n2 += axis[a] * axis[a];
  float tmin = 0, tmax = 0;
  for (int i = 0; i < t.count; ++i) {
    float d = 0;
    for (int a = 0; a < ch.n; ++a) d += (t.v[i][ch.list[a]] - mean[a]) * axis[a];
    d /= std::max(n2, 1e-9f);
    tmin = std::min(tmin, d);
    tmax = std::max(tmax, d);
  }
  for (int a = 0; a < ch.n; ++a) {
    lo[a] = std::clamp(mean[a] + axis[a] * tmin, 0.0f, 255.0f);
    hi[a] = std::clamp(mean[a] + axis[a] * tmax, 0.0f, 255.0f);
  }
}

Fit fit_set(const Texels& t, const Channels& ch, PBits pb, int ibits, const Params& params) {
  Fit best;
  if (t.count == 0) {
    best.err = 0;
    return best;
  }
  float lo0[4], hi0[4];
  principal_ends(t, ch, params.quick ? 4 : 8, lo0, hi0);
  const bool quick = params.quick && pb == PBits::each;
  const int combos = quick ? 1 : pb == PBits::each ? 4 : pb == PBits::shared ? 2 : 1;
  auto indices = params.quick || params.quick_indices ? assign_quick : assign;
  for (int c = 0; c < combos; ++c) {
    int p0 = c & 1, p1 = pb == PBits::each ? (c >> 1) : p0;
    if (quick) {
      p0 = best_pbit(lo0, ch);
      p1 = best_pbit(hi0, ch);
    }
    float lo[4], hi[4];
    std::copy(lo0, lo0 + 4, lo);
    std::copy(hi0, hi0 + 4, hi);
    Fit f;
    quantise_pair(lo, hi, ch, pb, p0, p1, f);
    f.err = indices(t, ch, f, pb, ibits, params.weights, f.idx);
    for (int it = 0; it < params.refine; ++it) {
      if (!refit(t, ch, ibits, f, lo, hi)) break;
      if (quick) {
        p0 = best_pbit(lo, ch);
        p1 = best_pbit(hi, ch);
      }
      Fit g;
      quantise_pair(lo, hi, ch, pb, p0, p1, g);
      g.err = indices(t, ch, g, pb, ibits, params.weights, g.idx);
      if (g.err >= f.err) break;
      f = g;
    }
    if (f.err < best.err) best = f;
  }
  return best;
}

// Makes the anchor texel's index lose its top bit by swapping the pair.
void anchor(Fit& f, int anchor_entry, int ibits, int nch) {
  const int top = (1 << ibits) - 1;
  if (!(f.idx[anchor_entry] >> (ibits - 1))) return;
  for (int k = 0; k < nch; ++k) std::swap(f.q[0][k], f.q[1][k]);
  std::swap(f.p[0], f.p[1]);
  for (uint8_t& v : f.idx) v = static_cast<uint8_t>(top - v);
}

struct Candidate {
  uint8_t bytes[16];
  float err = 1e30f;
};

void keep(Candidate& best, const uint8_t* bytes, float err) {
  if (err < best.err) {
    best.err = err;
    std::memcpy(best.bytes, bytes, 16);
  }
}

void load_texels(const uint8_t* px, float out[16][4]) {
  for (int i = 0; i < 16; ++i)
    for (int c = 0; c < 4; ++c) out[i][c] = static_cast<float>(px[i * 4 + c]);
}

// Mode 6: one subset, RGBA 7 bits with a p-bit per endpoint, 4-bit indices.
void try_mode6(const float px[16][4], const Params& params, Candidate& best) {
  Texels t;
  t.count = 16;
  for (int i = 0; i < 16; ++i) {
    std::copy(px[i], px[i] + 4, t.v[i]);
    t.map[i] = i;
  }
  const Channels ch{{0, 1, 2, 3}, 4, {7, 7, 7, 7}};
  Fit f = fit_set(t, ch, PBits::each, 4, params);
  anchor(f, 0, 4, 4);
  uint8_t b[16] = {};
  Writer w{b};
  w.put(1u << 6, 7);
  for (int k = 0; k < 4; ++k) {
    w.put(static_cast<uint32_t>(f.q[0][k]), 7);
    w.put(static_cast<uint32_t>(f.q[1][k]), 7);
  }
  w.put(static_cast<uint32_t>(f.p[0]), 1);
  w.put(static_cast<uint32_t>(f.p[1]), 1);
  for (int i = 0; i < 16; ++i) w.put(f.idx[i], i == 0 ? 3 : 4);
  keep(best, b, f.err);
}

// Modes 1, 3 and 7: two subsets over one of the 64 partitions.
struct TwoSubsetMode {
  int mode;
  int cbits, abits;
  PBits pb;
  int ibits;
};

void try_two_subsets(const float px[16][4], const TwoSubsetMode& m, int partition, const Params& params,
                     Candidate& best) {
  Texels t[2];
  for (int i = 0; i < 16; ++i) {
    const int s = (kPartitions2[partition] >> i) & 1;
    Texels& d = t[s];
    std::copy(px[i], px[i] + 4, d.v[d.count]);
    d.map[d.count++] = i;
  }
  const int nch = m.abits ? 4 : 3;
  const Channels ch{{0, 1, 2, 3}, nch, {m.cbits, m.cbits, m.cbits, m.abits}};
  Fit f[2];
  float err = 0;
  for (int s = 0; s < 2; ++s) {
    f[s] = fit_set(t[s], ch, m.pb, m.ibits, params);
    err += f[s].err;
  }
  if (!m.abits) {
    // Alpha decodes as 255 in the colour-only modes.
    for (int i = 0; i < 16; ++i) err += (255.0f - px[i][3]) * (255.0f - px[i][3]) * params.weights[3];
  }
  if (err >= best.err) return;
  uint8_t idx[16];
  for (int s = 0; s < 2; ++s) {
    int anchor_entry = 0;
    const int anchor_texel = s == 0 ? 0 : kAnchor2[partition];
    for (int e = 0; e < t[s].count; ++e)
      if (t[s].map[e] == anchor_texel) anchor_entry = e;
    anchor(f[s], anchor_entry, m.ibits, nch);
    for (int e = 0; e < t[s].count; ++e) idx[t[s].map[e]] = f[s].idx[e];
  }
  uint8_t b[16] = {};
  Writer w{b};
  w.put(1u << m.mode, m.mode + 1);
  w.put(static_cast<uint32_t>(partition), 6);
  for (int k = 0; k < nch; ++k)
    for (int s = 0; s < 2; ++s)
      for (int e = 0; e < 2; ++e) w.put(static_cast<uint32_t>(f[s].q[e][k]), k < 3 ? m.cbits : m.abits);
  if (m.pb == PBits::each) {
    for (int s = 0; s < 2; ++s)
      for (int e = 0; e < 2; ++e) w.put(static_cast<uint32_t>(f[s].p[e]), 1);
  } else if (m.pb == PBits::shared) {
    for (int s = 0; s < 2; ++s) w.put(static_cast<uint32_t>(f[s].p[0]), 1);
  }
  const int anchor_texel = kAnchor2[partition];
  for (int i = 0; i < 16; ++i) w.put(idx[i], (i == 0 || i == anchor_texel) ? m.ibits - 1 : m.ibits);
  keep(best, b, err);
}

// Modes 4 and 5: one subset, colour and alpha indexed apart, one channel
// swapped with alpha by the rotation.
void try_split_mode(const float px[16][4], int mode, int rotation, int isel, const Params& params, Candidate& best) {
  Texels t;
  t.count = 16;
  for (int i = 0; i < 16; ++i) {
    std::copy(px[i], px[i] + 4, t.v[i]);
    if (rotation) std::swap(t.v[i][3], t.v[i][rotation - 1]);
    t.map[i] = i;
  }
  const int cbits = mode == 4 ? 5 : 7, abits = mode == 4 ? 6 : 8;
  const int cib = mode == 4 ? (isel ? 3 : 2) : 2, aib = mode == 4 ? (isel ? 2 : 3) : 2;
  const Channels cch{{0, 1, 2, 0}, 3, {cbits, cbits, cbits, 0}};
  const Channels ach{{3, 0, 0, 0}, 1, {abits, 0, 0, 0}};
  Fit fc = fit_set(t, cch, PBits::none, cib, params);
  Fit fa = fit_set(t, ach, PBits::none, aib, params);
  const float err = fc.err + fa.err;
  if (err >= best.err) return;
  anchor(fc, 0, cib, 3);
  anchor(fa, 0, aib, 1);
  uint8_t b[16] = {};
  Writer w{b};
  w.put(1u << mode, mode + 1);
  w.put(static_cast<uint32_t>(rotation), 2);
  if (mode == 4) w.put(static_cast<uint32_t>(isel), 1);
  for (int k = 0; k < 3; ++k)
    for (int e = 0; e < 2; ++e) w.put(static_cast<uint32_t>(fc.q[e][k]), cbits);
  for (int e = 0; e < 2; ++e) w.put(static_cast<uint32_t>(fa.q[e][0]), abits);
  // The 2-bit set comes first.
  const Fit& first = (mode == 4 && isel) ? fa : fc;
  const Fit& second = (mode == 4 && isel) ? fc : fa;
  const int b1 = (mode == 4 && isel) ? aib : cib, b2 = (mode == 4 && isel) ? cib : aib;
  for (int i = 0; i < 16; ++i) w.put(first.idx[i], i == 0 ? b1 - 1 : b1);
  for (int i = 0; i < 16; ++i) w.put(second.idx[i], i == 0 ? b2 - 1 : b2);
  keep(best, b, err);
}

// How well each partition's subsets lie on a line: the spread off the
// principal axis, summed over both subsets. Sums over the whole block less
// those of subset 1 give subset 0's.
void rank_partitions(const float px[16][4], int nch, int count, int* order) {
  float all_s[4] = {}, all_ss[4][4] = {};
  for (int i = 0; i < 16; ++i)
    for (int a = 0; a < nch; ++a) {
      all_s[a] += px[i][a];
      for (int b = a; b < nch; ++b) all_ss[a][b] += px[i][a] * px[i][b];
    }
  auto spread = [nch](const float* s, float ss[4][4], int n) {
    if (n == 0) return 0.0f;
    const float inv = 1.0f / static_cast<float>(n);
    float cov[4][4];
    float trace = 0;
    for (int a = 0; a < nch; ++a)
      for (int b = a; b < nch; ++b) {
        cov[a][b] = cov[b][a] = ss[a][b] - s[a] * s[b] * inv;
        if (a == b) trace += cov[a][a];
      }
    float axis[4] = {1, 1, 1, 1}, lambda = 0;
    for (int it = 0; it < 4; ++it) {
      float nx[4] = {}, len = 0, al = 0;
      for (int a = 0; a < nch; ++a) {
        for (int b = 0; b < nch; ++b) nx[a] += cov[a][b] * axis[b];
        len += nx[a] * nx[a];
        al += axis[a] * axis[a];
      }
      if (len < 1e-9f) break;
      len = std::sqrt(len);
      lambda = len / std::sqrt(al);
      for (int a = 0; a < nch; ++a) axis[a] = nx[a] / len;
    }
    return std::max(0.0f, trace - lambda);
  };
  float score[64];
  for (int p = 0; p < 64; ++p) {
    float s1[4] = {}, ss1[4][4] = {};
    int n1 = 0;
    for (uint32_t m = kPartitions2[p]; m; m &= m - 1) {
      const int i = __builtin_ctz(m);
      ++n1;
      for (int a = 0; a < nch; ++a) {
        s1[a] += px[i][a];
        for (int b = a; b < nch; ++b) ss1[a][b] += px[i][a] * px[i][b];
      }
    }
    float s0[4], ss0[4][4] = {};
    for (int a = 0; a < nch; ++a) {
      s0[a] = all_s[a] - s1[a];
      for (int b = a; b < nch; ++b) ss0[a][b] = all_ss[a][b] - ss1[a][b];
    }
    score[p] = spread(s0, ss0, 16 - n1) + spread(s1, ss1, n1);
  }
  int ids[64];
  for (int p = 0; p < 64; ++p) ids[p] = p;
  std::partial_sort(ids, ids + count, ids + 64, [&](int a, int b) { return score[a] < score[b]; });
  std::copy(ids, ids + count, order);
}

void encode_block(const uint8_t* texels, const Params& params, uint8_t* out) {
  float px[16][4];
  load_texels(texels, px);
  bool opaque = true;
  for (int i = 0; i < 16; ++i) opaque = opaque && texels[i * 4 + 3] == 255;
  Candidate best;
  if (params.mode6_only) {
    try_mode6(px, params, best);
    std::memcpy(out, best.bytes, 16);
    return;
  }
  const int tries = std::clamp(params.partitions, 0, 64);
  int order[64];
  if (tries) rank_partitions(px, opaque ? 3 : 4, tries, order);
  if (!opaque || params.mode6_for_opaque) try_mode6(px, params, best);
  if (opaque) {
    for (int i = 0; i < tries; ++i) {
      try_two_subsets(px, {1, 6, 0, PBits::shared, 3}, order[i], params, best);
      if (params.try_mode3) try_two_subsets(px, {3, 7, 0, PBits::each, 2}, order[i], params, best);
    }
    try_split_mode(px, 5, 0, 0, params, best);
    if (params.try_mode4) try_split_mode(px, 4, 0, 1, params, best);
  } else {
    for (int r = 0; r < 4; ++r) {
      if ((params.mode5_rotation_mask >> r) & 1) try_split_mode(px, 5, r, 0, params, best);
      if (params.try_mode4 && ((params.mode4_rotation_mask >> r) & 1)) {
        try_split_mode(px, 4, r, 0, params, best);
        try_split_mode(px, 4, r, 1, params, best);
      }
    }
    for (int i = 0; i < tries; ++i) try_two_subsets(px, {7, 5, 5, PBits::each, 2}, order[i], params, best);
  }
  if (best.err >= 1e29f) try_mode6(px, params, best);
  std::memcpy(out, best.bytes, 16);
}

}  // namespace

void init() {}

Params preset(int quality, bool perceptual) {
  Params p;
  quality = std::clamp(quality, 0, 6);
  static constexpr int kPartitionsTried[7] = {0, 4, 8, 16, 24, 48, 64};
  static constexpr int kRefine[7] = {0, 1, 1, 2, 2, 3, 4};
  p.mode6_only = quality == 0;
  p.quick = quality == 0;
  p.quick_indices = quality <= 3;
  p.partitions = kPartitionsTried[quality];
  p.refine = kRefine[quality];
  p.try_mode3 = quality >= 2;
  p.try_mode4 = quality >= 2;
  if (perceptual) {
    p.weights[0] = 0.6f;
    p.weights[1] = 1.0f;
    p.weights[2] = 0.3f;
    p.weights[3] = 1.0f;
  }
  return p;
}

void compress_blocks(uint32_t count, uint8_t* out, const uint8_t* pixels, const Params& params) {
  for (uint32_t i = 0; i < count; ++i) encode_block(pixels + i * 64, params, out + i * 16);
}

}  // namespace zolt::nvn::be::bc7
