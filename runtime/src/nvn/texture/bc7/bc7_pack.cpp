/*
 * Turns a chosen BC7 encoding into its 16 bytes. pack first uses mirror to clear the top index bit
 * of each anchor texel, then feeds the fields to a Writer in the order the mode lays them down.
 * The mirroring has to be finished before any endpoint is written, because it swaps endpoints.
 */
#include "nvn/texture/bc7/bc7_pack.h"

#include <utility>

#include "nvn/texture/bc7/bc7_tables.h"

namespace zolt::nvn::texture::bc7 {
namespace {

// Fields go in from bit 0 up, the block's two halves little-endian.
struct Writer {
  uint64_t lo = 0, hi = 0;
  int pos = 0;
  // Appends the low `bits` bits of value, splitting a field that crosses bit 64. The fields of a
  // mode add up to 128: mode 6 writes 7 + 56 + 2 + 63.
  void put(uint32_t value, int bits) {
    const uint64_t v = value & ((1ull << bits) - 1);
    if (pos < 64) {
      lo |= v << pos;
      if (pos + bits > 64) hi |= v >> (64 - pos);
    } else {
      hi |= v << (pos - 64);
    }
    pos += bits;
  }
  void done(uint8_t* out) const {
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<uint8_t>(lo >> (8 * i));
      out[8 + i] = static_cast<uint8_t>(hi >> (8 * i));
    }
  }
};

struct Shape {
  int subsets, partition_bits, cbits, abits, pbits;  // pbits: 0 none, 1 per endpoint, 2 shared
  int ibits;
};

constexpr Shape kShapes[8] = {
    {3, 4, 4, 0, 1, 3}, {2, 6, 6, 0, 2, 3}, {3, 6, 5, 0, 0, 2}, {2, 6, 7, 0, 1, 2},
    {1, 0, 5, 6, 0, 2}, {1, 0, 7, 8, 0, 2}, {1, 0, 7, 7, 1, 4}, {2, 6, 5, 5, 1, 2},
};

// Mirrors one index set of one subset: endpoints swap (channels from..to-1).
void mirror(Encoding& e, int subset, int c0, int c1, uint8_t* idx, int bits) {
  // Swapping the ends and turning index i into top - i gives the same colours, as the
  // interpolation weights are symmetric: 4-bit index 12 becomes 3. Modes 4 and 5 limit the
  // channels, since colour and alpha have separate indices there.
  for (int c = c0; c < c1; ++c) std::swap(e.q[subset][0][c], e.q[subset][1][c]);
  const int top = (1 << bits) - 1;
  const Shape& s = kShapes[e.mode];
  for (int i = 0; i < 16; ++i)
    if (subset_of(s.subsets, e.partition, i) == subset) idx[i] = static_cast<uint8_t>(top - idx[i]);
}

}  // namespace

// `e` is a copy, so the mirroring does not reach the caller's encoding.
void pack(Encoding e, uint8_t out[16]) {
  const Shape& s = kShapes[e.mode];
  Writer w;
  // The mode is that many zero bits followed by a one.
  w.put(1u << e.mode, e.mode + 1);
  if (e.mode == 4 || e.mode == 5) {
    const int cib = e.mode == 4 && e.isel ? 3 : 2, aib = e.mode == 4 && !e.isel ? 3 : 2;
    if (e.idx[0] >> (cib - 1)) mirror(e, 0, 0, 3, e.idx, cib);
    if (e.idx2[0] >> (aib - 1)) mirror(e, 0, 3, 4, e.idx2, aib);
    w.put(static_cast<uint32_t>(e.rotation), 2);
    if (e.mode == 4) w.put(static_cast<uint32_t>(e.isel), 1);
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 2; ++k) w.put(static_cast<uint32_t>(e.q[0][k][c]), s.cbits);
    for (int k = 0; k < 2; ++k) w.put(static_cast<uint32_t>(e.q[0][k][3]), s.abits);
    // The 2-bit set comes first.
    const bool colour_second = e.mode == 4 && e.isel;
    const uint8_t* first = colour_second ? e.idx2 : e.idx;
    const uint8_t* second = colour_second ? e.idx : e.idx2;
    const int b1 = colour_second ? aib : cib, b2 = colour_second ? cib : aib;
    for (int i = 0; i < 16; ++i) w.put(first[i], i == 0 ? b1 - 1 : b1);
    for (int i = 0; i < 16; ++i) w.put(second[i], i == 0 ? b2 - 1 : b2);
    w.done(out);
    return;
  }
  const int nch = s.abits ? 4 : 3;
  for (int sub = 0; sub < s.subsets; ++sub) {
    const int a = anchor_of(s.subsets, e.partition, sub);
    if (e.idx[a] >> (s.ibits - 1)) {
      mirror(e, sub, 0, nch, e.idx, s.ibits);
      // Each p-bit belongs to its endpoint and has to move with it.
      std::swap(e.p[sub][0], e.p[sub][1]);
    }
  }
  w.put(static_cast<uint32_t>(e.partition), s.partition_bits);
  for (int c = 0; c < nch; ++c)
    for (int sub = 0; sub < s.subsets; ++sub)
      for (int k = 0; k < 2; ++k) w.put(static_cast<uint32_t>(e.q[sub][k][c]), c < 3 ? s.cbits : s.abits);
  if (s.pbits == 1) {
    for (int sub = 0; sub < s.subsets; ++sub)
      for (int k = 0; k < 2; ++k) w.put(static_cast<uint32_t>(e.p[sub][k]), 1);
  } else if (s.pbits == 2) {
    // Only the first entry is stored, so both must be equal on entry.
    for (int sub = 0; sub < s.subsets; ++sub) w.put(static_cast<uint32_t>(e.p[sub][0]), 1);
  }
  for (int i = 0; i < 16; ++i) {
    bool anchor = i == 0;
    for (int sub = 1; sub < s.subsets; ++sub) anchor = anchor || i == anchor_of(s.subsets, e.partition, sub);
    // An anchor's top bit is known to be 0 by now and is left out.
    w.put(e.idx[i], anchor ? s.ibits - 1 : s.ibits);
  }
  w.done(out);
}

}  // namespace zolt::nvn::texture::bc7
