// Effects, mixes and splitters with their processing order, sinks and the
// performance frames, through updates the tests build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "services/audren/update_fixture.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::GuestPages;
using zolt::test::RendererConfig;
using zolt::test::Session;
using zolt::test::UpdateBuilder;
// The whole update is refused with this result when a record cannot be accepted, as opposed to an
// unmapped address, which is reported in the error list while the update succeeds.
constexpr uint32_t kMalformed = audren::result::kInvalidUpdateInfo;
constexpr int32_t kNone = 0x7FFFFFFF;

// Takes a record's address, as the builder hands it out, and an offset within that record. Copying
// by bytes allows fields at any alignment.
template <typename T>
void Put(uint8_t* p, size_t at, T v) {
  std::memcpy(p + at, &v, sizeof(T));
}
// The counterpart for output blocks, whose fields need not be aligned for T in a byte vector.
template <typename T>
T Get(const uint8_t* p, size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof(T));
  return v;
}

// ---- effects ----

uint8_t* DelayRecord(UpdateBuilder& b, uint32_t i, uint8_t type, uint64_t work, uint16_t channels, bool is_new) {
  // Also used for a reverb, type 4, whose work buffer and channel fields sit in the same places.
  uint8_t* e = b.Effect(i, type, 0, 0, is_new);
  Put<uint64_t>(e, 0x08, work);
  Put<uint64_t>(e, 0x10, 0x1000);
  // The parameter block starts 0x20 into the record, so parameter[0x34] of the effect object is
  // byte 0x54 here.
  Put<uint16_t>(e, 0x20 + 0x0C, 2);
  Put<uint16_t>(e, 0x20 + 0x0E, channels);
  return e;
}

TEST(Effects, ChangingKindReplacesTheObjectAndMapsAnew) {
  const uint64_t guest = GuestPages(0x4000);
  Session s(RendererConfig(11));
  s.builder.Pool(0, guest, 0x4000, 4);
  uint8_t* e = DelayRecord(s.builder, 0, 3, guest, 2, true);
  // A status other than 0, so that the 0 expected after the update proves it was reset and not
  // merely copied.
  e[0x20 + 0x34] = 7;
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.sys.Effect(0).TargetEffectType(), audren::EffectType::Delay);
  EXPECT_EQ(s.sys.Effect(0).parameter[0x34], 0) << "mapped anew: status 0";
  EXPECT_EQ(s.sys.Effect(0).usage, audren::BaseEffect::UsageNew);
  EXPECT_EQ(s.sys.Effect(0).GetWorkBuffer(0, 0), guest);

  // Same slot, other type and other address: the old object's buffer must not survive in the new
  // one.
  e = DelayRecord(s.builder, 0, 4, guest + 0x1000, 2, true);
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.sys.Effect(0).TargetEffectType(), audren::EffectType::Reverb);
  EXPECT_EQ(s.sys.Effect(0).workbuffers[0].cpu_address, guest + 0x1000);
  EXPECT_EQ(s.sys.Effect(0).parameter[0x40], 0);

  // A delay whose channel count is not 1, 2, 4 or 6 copies its block only.
  Session t(RendererConfig(11));
  t.builder.Pool(0, guest, 0x4000, 4);
  e = DelayRecord(t.builder, 0, 3, guest, 3, true);
  e[0x20 + 0x34] = 9;
  // The update succeeds and reports no error, but nothing is mapped: the status byte 9 arrives as
  // sent, the work buffer stays at 0 and the effect is not enabled.
  ASSERT_EQ(t.Update(), 0u);
  EXPECT_EQ(t.sys.Effect(0).parameter[0x34], 9);
  EXPECT_FALSE(t.sys.Effect(0).enabled);
  EXPECT_EQ(t.sys.Effect(0).workbuffers[0].cpu_address, 0u);
  EXPECT_EQ(t.ErrorCount(), 0u);
}

TEST(Effects, StatusFollowsUsageAndTheStartedFlag) {
  Session s(RendererConfig(11));
  s.builder.Effect(0, 1, 0, 0);
  // Byte 2 of the record is the enabled flag; effect 1 is the same kind of effect, switched off.
  s.builder.Effect(1, 1, 0, 1)[2] = 0;
  ASSERT_EQ(s.Update(), 0u);
  // Buffer mix maps nothing and keeps usage 0: stopped reports 4.
  EXPECT_EQ(s.Out<uint8_t>(s.EffectsOut()), 4);
  s.sys.EndFrameForUpdate();
  s.sys.SetStarted(true);
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.Out<uint8_t>(s.EffectsOut()), 3) << "enabled";
  // Output records are 144 bytes apart at this revision, so this is effect 1. It reports 4
  // although the renderer runs, because the effect itself is off.
  EXPECT_EQ(s.Out<uint8_t>(s.EffectsOut() + 144), 4) << "disabled";

  const uint64_t guest = GuestPages(0x2000);
  Session n(RendererConfig(11));
  n.builder.Pool(0, guest, 0x2000, 4);
  // A delay does map a buffer, which makes its usage new. That alone reports 3 even though this
  // session was never started.
  DelayRecord(n.builder, 0, 3, guest, 2, true);
  ASSERT_EQ(n.Update(), 0u);
  EXPECT_EQ(n.Out<uint8_t>(n.EffectsOut()), 3) << "usage new, stopped";
}

TEST(Effects, NewLimiterReportsItsInitialResultStateAndTypeTenIsRefused) {
  const uint64_t guest = GuestPages(0x2000);
  Session s(RendererConfig(9));
  s.builder.Pool(0, guest, 0x2000, 4);
  uint8_t* e = s.builder.Effect(0, 7, 0, 0);
  Put<uint64_t>(e, 0x08, guest);
  Put<uint64_t>(e, 0x10, 0x1000);
  ASSERT_EQ(s.Update(), 0u);
  // The result state follows 16 bytes of status: six floats at 0, then six at 1 starting 24 bytes
  // further on, one of each per channel.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(s.Out<float>(s.EffectsOut() + 16 + 4 * i), 0.0f);
    EXPECT_EQ(s.Out<float>(s.EffectsOut() + 16 + 24 + 4 * i), 1.0f);
  }
  s.builder.Effect(1, 10, 0, 1);
  EXPECT_EQ(s.Update(), kMalformed);
}

TEST(Effects, AuxiliaryRingsAreMappedAgainWhenTheirCountGrows) {
  const uint64_t guest = GuestPages(0x4000);
  Session s(RendererConfig(11));
  s.builder.Pool(0, guest, 0x4000, 4);
  uint8_t* e = s.builder.Effect(0, 2, 0, 0);
  // The ring length in samples; the two ring addresses follow at 0x40 and 0x50 of the parameter
  // block.
  Put<uint32_t>(e, 0x20 + 0x38, 16);
  Put<uint64_t>(e, 0x20 + 0x40, guest);
  Put<uint64_t>(e, 0x20 + 0x50, guest + 0x2000);
  ASSERT_EQ(s.Update(), 0u);
  const audren::BaseEffect& aux = s.sys.Effect(0);
  // Each ring has 128 bytes of header in front of its 4-byte samples: 16 * 4 + 128 = 192 bytes to
  // map.
  EXPECT_EQ(aux.workbuffers[0].size, 16u * 4 + 128);
  EXPECT_EQ(aux.rings[0], guest + 64);
  // The header is two parts of 64 bytes, so the samples begin 128 bytes after the ring's address.
  EXPECT_EQ(aux.rings[3], guest + 0x2000 + 128);
  s.builder.NotNew();
  // The record is no longer new and its addresses are the same, so the larger count alone must
  // cause the new mapping.
  Put<uint32_t>(e, 0x20 + 0x38, 1024);
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.sys.Effect(0).workbuffers[0].size, 1024u * 4 + 128);
  EXPECT_EQ(s.sys.Effect(0).workbuffers[1].size, 1024u * 4 + 128);
  // Grown past the pool: the new size is refused like any unmapped ring.
  Put<uint32_t>(e, 0x20 + 0x38, 0x1000);
  ASSERT_EQ(s.Update(), 0u);
  // 0x1000 * 4 + 128 is 0x4080, more than the whole pool of 0x4000, so neither ring fits. The
  // effect still gives a single error, which names the second ring.
  EXPECT_EQ(s.ErrorCount(), 1u);
  EXPECT_EQ(s.Error(0).address, guest + 0x2000);
  EXPECT_TRUE(s.sys.Effect(0).buffer_unmapped);
}

// ---- mixes ----

std::vector<int32_t> Sorted(Session& s) {
  // Returns a copy, because a test compares the order from before an update with the one after it,
  // and a span would show the new contents both times.
  std::span<const int32_t> o = s.sys.Mixes().SortedOrder();
  return {o.begin(), o.end()};
}

TEST(Mixes, DistanceSortRunsSourcesFirst) {
  Session s(RendererConfig(11, 1, 2, 0));
  s.builder.Mix(0, 2, kNone);
  s.builder.Mix(1, 2, 2);
  s.builder.Mix(2, 2, 0);
  ASSERT_EQ(s.Update(), 0u);
  // The chain is 1 to 2 to 0. Mix 1 is one step further from the final mix than mix 2 and so runs
  // before it, while the final mix leads the list.
  EXPECT_EQ(Sorted(s), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(s.sys.Mixes().Mix(1).distance_from_final_mix, 1u);
  EXPECT_EQ(s.sys.Mixes().Mix(2).distance_from_final_mix, 0u);
  // Buffers are handed out in sorted order, two per mix: mix 0 has 0 and 1, mix 1 has 2 and 3, so
  // mix 2 starts at 4.
  EXPECT_EQ(s.sys.Mixes().Mix(2).buffer_offset, 4u);
  // The same records again: no re-sort.
  s.sys.Mixes().Mix(1).distance_from_final_mix = 77;
  // The false distance would be overwritten by a sort; that it survives shows that unchanged
  // records skip the sorting.
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.sys.Mixes().Mix(1).distance_from_final_mix, 77u);
}

TEST(Mixes, RecordsThatWouldIndexOutsideTheTablesAreRefused) {
  struct Case {
    const char* name;
    uint32_t buffers0, buffers1;
    int32_t destination;
    uint32_t mix_id;
    uint32_t mix_buffers;
  };
  // There are three mixes, final mix included, so 3 is the first id out of range. 12 + 13 = 25
  // buffers exceed the 24 of the pool, and 25 in one mix are refused even when the pool has 64.
  const Case cases[] = {
      {"destination = mix count", 2, 2, 3, 1, 24},
      {"buffers one over", 12, 13, 0, 1, 24},
      {"one mix owns 25 buffers", 0, 25, 0, 1, 64},
      {"mix id = mix count", 2, 2, 0, 3, 24},
  };
  for (const Case& k : cases) {
    audren::AudioRendererConfiguration c = RendererConfig(11, 1, 2, 0);
    c.mix_buffer_count = k.mix_buffers;
    Session s(c);
    s.builder.Mix(0, k.buffers0, kNone);
    s.builder.Mix(1, k.buffers1, k.destination, -1, k.mix_id);
    EXPECT_EQ(s.Update(), kMalformed) << k.name;
  }
}

TEST(Mixes, LaterEffectWinsAnOrderSlot) {
  Session s(RendererConfig(11, 1, 1, 3));
  s.builder.Mix(0, 2, kNone);
  s.builder.Mix(1, 2, 0);
  s.builder.Effect(0, 1, 1, 0);
  s.builder.Effect(1, 1, 1, 0);
  s.builder.Effect(2, 1, 1, 2);
  ASSERT_EQ(s.Update(), 0u);
  // Effects 0 and 1 both claim slot 0 of mix 1 and the later record stays. Nobody claims slot 1,
  // so it holds -1.
  EXPECT_EQ(s.sys.Mixes().Mix(1).effect_order, (std::vector<int32_t>{1, -1, 2}));
}

// Mix i sends through splitter i to `targets[i]` (or straight to 0 when empty).
void SplitterGraph(Session& s, const std::vector<std::vector<int32_t>>& targets) {
  UpdateBuilder& b = s.builder;
  uint32_t dest = 0, infos = 0;
  std::vector<uint8_t> body;
  // The counts are known after the loop below, so the header goes out with zeros and is filled in
  // afterwards.
  b.SplitterHeader(0, 0);
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].empty()) continue;
    std::vector<int32_t> ids;
    // Destination ids are numbered on across all splitters. With targets {{}, {2, 3}, {1}},
    // splitter 1 gets ids 0 and 1 and splitter 2 gets id 2.
    for (size_t k = 0; k < targets[i].size(); ++k) ids.push_back(static_cast<int32_t>(dest + k));
    b.SplitterInfo(static_cast<int32_t>(i), ids);
    dest += static_cast<uint32_t>(ids.size());
    ++infos;
  }
  uint32_t d = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    // Walks the targets in the same order as the loop above, so that d matches the ids already
    // given out there; changing one loop alone would connect the wrong mixes.
    for (int32_t t : targets[i]) b.SplitterDestination(static_cast<int32_t>(d++), t);
  }
  UpdateBuilder::Put<uint32_t>(b.splitters, 4, infos);
  UpdateBuilder::Put<uint32_t>(b.splitters, 8, dest);
  b.Mix(0, 0, kNone);
  for (size_t i = 1; i < targets.size(); ++i) {
    // A mix without targets goes straight to the final mix. The others have no direct destination
    // and name their splitter, which has the mix's own index.
    if (targets[i].empty()) b.Mix(static_cast<uint32_t>(i), 0, 0);
    else b.Mix(static_cast<uint32_t>(i), 0, kNone, static_cast<int32_t>(i));
  }
}

// The distance sort puts the final mix first (its distance is the invalid
// one), so only the node sort is checked against edges into mix 0.
void ExpectSourcesFirst(Session& s, const std::vector<std::vector<int32_t>>& targets, bool final_last = true) {
  const std::vector<int32_t> order = Sorted(s);
  std::vector<size_t> pos(order.size());
  // Turns the order round: pos[m] is the place of mix m, so each edge can be checked by comparing
  // two places.
  for (size_t i = 0; i < order.size(); ++i) pos[static_cast<size_t>(order[i])] = i;
  for (size_t i = 1; i < targets.size(); ++i) {
    const std::vector<int32_t> to =
        targets[i].empty() ? (final_last ? std::vector<int32_t>{0} : std::vector<int32_t>{}) : targets[i];
    for (int32_t t : to) EXPECT_LT(pos[i], pos[static_cast<size_t>(t)]) << i << " -> " << t;
  }
}

TEST(Mixes, NodeSortOrdersASplitterFanAndRefusesCycles) {
  Session s(RendererConfig(11, 1, 3, 0, 1, 4, 8));
  SplitterGraph(s, {{}, {2, 3}, {}, {}});
  ASSERT_EQ(s.Update(), 0u);
  // Mix 1 feeds 2 and 3, and both feed 0. The places of 2 and 3 are left open, since either may
  // run before the other.
  EXPECT_EQ(Sorted(s).front(), 1);
  EXPECT_EQ(Sorted(s).back(), 0);
  ExpectSourcesFirst(s, {{}, {2, 3}, {}, {}});

  const std::vector<int32_t> before = Sorted(s);
  // 1 sends to 2 and 2 back to 1, so neither can come first.
  SplitterGraph(s, {{}, {2}, {1}, {}});
  EXPECT_EQ(s.Update(), audren::result::kInvalidMixSorting);
  EXPECT_EQ(Sorted(s), before) << "the previous order is kept";
}

TEST(Mixes, RandomGraphsSortSourcesFirstAndCyclesAreFound) {
  // A fixed seed gives the same graphs in each run, so a failing round number can be looked at
  // again.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = 2 + rng() % 20;
    std::vector<std::vector<int32_t>> targets(n);
    // Edges only to lower indices: acyclic.
    for (uint32_t i = 2; i < n; ++i) {
      for (uint32_t j = 1; j < i; ++j) {
        if (rng() % 3 == 0) targets[i].push_back(static_cast<int32_t>(j));
      }
    }
    // One more than the edges need, so the configuration has a destination even when no edge was
    // drawn.
    uint32_t dests = 1;
    for (auto& t : targets) dests += static_cast<uint32_t>(t.size());
    {
      Session s(RendererConfig(11, 1, n - 1, 0, 1, n, dests));
      SplitterGraph(s, targets);
      ASSERT_EQ(s.Update(), 0u) << round;
      ExpectSourcesFirst(s, targets);
    }
    // With two mixes the highest sub mix would be mix 1 itself, and there would be no second mix
    // to form the cycle with.
    if (n >= 3) {
      // A back edge from the lowest sub mix to a higher one that reaches it.
      std::vector<std::vector<int32_t>> cyclic = targets;
      const uint32_t hi = n - 1;
      cyclic[hi].push_back(1);
      cyclic[1].push_back(static_cast<int32_t>(hi));
      Session s(RendererConfig(11, 1, n - 1, 0, 1, n, dests + 2));
      SplitterGraph(s, cyclic);
      EXPECT_EQ(s.Update(), audren::result::kInvalidMixSorting) << round;
    }
    {
      // Without splitters: the distance sort along random destination chains.
      Session s(RendererConfig(11, 1, n - 1, 0));
      s.builder.Mix(0, 0, kNone);
      std::vector<std::vector<int32_t>> chain(n);
      for (uint32_t i = 1; i < n; ++i) {
        // Each mix sends to a lower one, so every chain ends at 0 and no cycle can arise.
        const int32_t to = i == 1 ? 0 : static_cast<int32_t>(rng() % i);
        s.builder.Mix(i, 0, to);
        if (to != 0) chain[i] = {to};
      }
      ASSERT_EQ(s.Update(), 0u);
      // Edges to mix 0 are not in chain, because here the final mix is expected at the front, as
      // checked next.
      ExpectSourcesFirst(s, chain, false);
      EXPECT_EQ(Sorted(s).front(), 0);
    }
  }
}

TEST(Mixes, DenseSplitterGraphOfSixtyFourMixesSortsWithoutOverflow) {
  const uint32_t n = 64;
  std::vector<std::vector<int32_t>> targets(n);
  uint32_t dests = 0;
  for (uint32_t i = 2; i < n; ++i) {
    // Each sub mix feeds all lower ones, 1 + 2 + ... + 62 = 1953 edges, so many mixes are reached
    // again and again while the sort walks the graph.
    for (uint32_t j = 1; j < i; ++j) targets[i].push_back(static_cast<int32_t>(j));
    dests += i - 1;
  }
  Session s(RendererConfig(11, 1, n - 1, 0, 1, n, dests));
  SplitterGraph(s, targets);
  ASSERT_EQ(s.Update(), 0u);
  ExpectSourcesFirst(s, targets);
  // Such a graph has a single valid order, 63 down to 0, so the front must be the highest mix.
  EXPECT_EQ(Sorted(s).front(), static_cast<int32_t>(n - 1));
}

TEST(Splitters, LimitedDestinationCountBeforeRevisionFive) {
  Session s(RendererConfig(4, 1, 2, 0, 1, 4, 8));
  UpdateBuilder& b = s.builder;
  b.SplitterHeader(1, 0);
  b.SplitterInfo(0, {0, 1, 2, 3, 4, 5, 6, 7, 0, 1});
  b.Mix(0, 0, kNone);
  ASSERT_EQ(s.Update(), 0u);
  audren::SplitterInfo* info = s.sys.Splitters().Info(0);
  // Before revision 5 the 8 destinations are shared out evenly among 4 splitters, 2 each, so the
  // last eight of the ten ids listed are left out.
  EXPECT_EQ(info->destination_count, 2u);
  EXPECT_EQ(info->destinations->id, 0);
  EXPECT_EQ(info->destinations->next->id, 1);
  // The chain must end after the second entry, or a walk over it would go on into destinations
  // that this splitter does not own.
  EXPECT_EQ(info->destinations->next->next, nullptr);
  EXPECT_TRUE(info->has_new_connection);
}

// The distance sort as written in the text, on its own: larger distances
// first, unsigned compare; insertion sort up to 16, median-of-three
// partition above, heap sort once the depth limit runs out.
struct ReferenceSort {
  // Distances are looked up by mix index; the sort moves the indices in a and leaves this table
  // alone. It is held by reference, so it must outlive the sort.
  const std::vector<uint32_t>& d;
  // Puts the larger distance at x. Equal distances are not swapped, and this matters, because the
  // test compares the order of ties too.
  void CmpSwap(std::vector<int32_t>& a, size_t x, size_t y) const {
    if (d[a[x]] < d[a[y]]) std::swap(a[x], a[y]);
  }
  // Sorts the n entries from lo. The part right of the pivot is sorted by recursion and the left
  // part by going round the loop; 0 or 1 entries fall through untouched.
  void Run(std::vector<int32_t>& a, size_t lo, size_t n, int depth) const {
    while (n > 16) {
      if (depth == 0) {
        Heap(a, lo, n);
        return;
      }
      depth--;
      // Partition.
      const size_t mid = lo + (n - 1) / 2, hi = lo + n - 1;
      // Three swaps put the largest of the sampled distances at lo and the smallest at hi. The
      // scans below have no bounds check and rely on this order to stop.
      CmpSwap(a, lo, mid);
      CmpSwap(a, lo, hi);
      CmpSwap(a, mid, hi);
      const int32_t pivot = a[mid];
      // The pivot waits next to the end, out of the way of the scans, and stops the upward one at
      // the latest.
      std::swap(a[mid], a[hi - 1]);
      size_t i = lo, j = hi - 1;
      while (i < j) {
        // Both scans halt on equal distances as well, so runs of ties are split between the sides
        // instead of all going to one.
        do ++i; while (d[a[i]] > d[pivot]);
        do --j; while (d[pivot] > d[a[j]]);
        if (i >= j) break;
        std::swap(a[i], a[j]);
      }
      if (i != hi - 1) std::swap(a[i], a[hi - 1]);
      // The pivot now stands at i and is in neither part. With lo = 0, n = 17 and i = 8 there are
      // 8 entries on each side.
      Run(a, i + 1, lo + n - i - 1, depth);
      n = i - lo;
    }
    if (n == 2) {
      CmpSwap(a, lo, lo + 1);
    } else if (n == 3) {
      CmpSwap(a, lo, lo + 1);
      CmpSwap(a, lo, lo + 2);
      CmpSwap(a, lo + 1, lo + 2);
    } else if (n >= 4) {
      // Insertion sort: entries with a smaller distance than v move one place right. The strict
      // comparison keeps equal ones in their order.
      for (size_t i = lo + 1; i < lo + n; ++i) {
        const int32_t v = a[i];
        size_t j = i;
        for (; j > lo && d[a[j - 1]] < d[v]; --j) a[j] = a[j - 1];
        a[j] = v;
      }
    }
  }
  // Sifts entry k down within the first n, counting from 1 so that the children of k are 2k and 2k
  // + 1. The heap has the smallest distance at its root.
  void Down(std::vector<int32_t>& a, size_t lo, size_t k, size_t n) const {
    const int32_t v = a[lo + k - 1];
    for (size_t c; (c = 2 * k) <= n; k = c) {
      if (c < n && d[a[lo + c]] < d[a[lo + c - 1]]) ++c;
      if (d[v] <= d[a[lo + c - 1]]) break;
      a[lo + k - 1] = a[lo + c - 1];
    }
    a[lo + k - 1] = v;
  }
  void Heap(std::vector<int32_t>& a, size_t lo, size_t n) const {
    for (size_t k = n / 2; k >= 1; --k) Down(a, lo, k, n);
    // The root, the smallest left, goes to the end of the shrinking heap, so the result runs from
    // large to small like the other branches.
    for (size_t m = n; m > 1; --m) {
      std::swap(a[lo], a[lo + m - 1]);
      Down(a, lo, 1, m - 1);
    }
  }
};

TEST(Mixes, DistanceSortEqualsTheReferenceIncludingAdversarialInputs) {
  std::mt19937 rng(3);
  std::vector<std::vector<uint32_t>> inputs;
  for (size_t n : {size_t{2}, size_t{3}, size_t{16}, size_t{17}, size_t{64}, size_t{300}}) {
    std::vector<uint32_t> d(n);
    // Few distinct values make many ties, and about one in six gets the large value given to mixes
    // without a valid distance.
    for (auto& x : d) x = rng() % 6 == 0 ? 0x80000000u : rng() % 8;
    inputs.push_back(d);
    std::vector<uint32_t> asc(n);
    std::iota(asc.begin(), asc.end(), 0u);
    inputs.push_back(asc);
  }
  // Median-of-three killers: every partition splits off a few entries, so
  // the depth limit runs out and the heap sort finishes.
  for (size_t n : {size_t{64}, size_t{512}}) {
    std::vector<uint32_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint32_t>(i % 2 == 0 ? i : n + i);
    inputs.push_back(d);
    std::vector<uint32_t> organ(n);
    // Rises to the middle and falls again: for n = 64 the values are 0, 1, ... 32, ... 1.
    for (size_t i = 0; i < n; ++i) organ[i] = static_cast<uint32_t>(std::min(i, n - i));
    inputs.push_back(organ);
  }
  for (const auto& d : inputs) {
    std::vector<int32_t> got(d.size()), want(d.size());
    std::iota(got.begin(), got.end(), 0);
    want = got;
    audren::SortMixesByDistance(got, d);
    int log2 = 0;
    while ((size_t{2} << log2) <= d.size()) ++log2;
    // The depth limit is twice the rounded-down logarithm plus one: for 64 entries log2 is 6 and
    // the limit 14. It has to match the tested sort, since it decides where the heap sort takes
    // over.
    ReferenceSort{d}.Run(want, 0, d.size(), 2 * (log2 + 1));
    EXPECT_EQ(got, want) << d.size();
    // Checks the order itself as well, so a mistake made alike in both sorts would still show.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(d[got[i - 1]], d[got[i]]);
  }
}

// ---- sinks ----

uint8_t* CircularSink(UpdateBuilder& b, uint64_t address, uint32_t size, uint32_t inputs, uint32_t samples) {
  uint8_t* s = b.Sink(0, 2);
  Put<uint64_t>(s, 0x20, address);
  Put<uint32_t>(s, 0x28, size);
  Put<uint32_t>(s, 0x2C, inputs);
  Put<uint32_t>(s, 0x30, samples);
  return s;
}

TEST(Sinks, CircularBufferReportsTheOffsetTwoFramesBack) {
  const uint64_t guest = GuestPages(0x1000);
  struct Case {
    uint32_t inputs;
    std::vector<uint32_t> reported;
  };
  // A frame is 240 samples of 2 bytes per input. Two inputs fill all 960 bytes, so the offset
  // stays 0. One input moves it by 480, giving 0, 480, 0, 480, and the report two frames late
  // first shows 480 at the fourth update.
  const Case cases[] = {{2, {0, 0, 0, 0, 0}}, {1, {0, 0, 0, 480, 0}}};
  for (const Case& k : cases) {
    Session s(RendererConfig(11));
    s.builder.Pool(0, guest, 0x1000, 4);
    CircularSink(s.builder, guest, 960, k.inputs, 240);
    for (uint32_t r : k.reported) {
      ASSERT_EQ(s.Update(), 0u);
      EXPECT_EQ(s.Out<uint32_t>(s.SinksOut()), r) << k.inputs;
      s.sys.EndFrameForUpdate();
    }
  }
  // No pool is registered here, so the address cannot be mapped: the update succeeds, but the sink
  // is marked and the error names the address.
  Session s(RendererConfig(11));
  CircularSink(s.builder, 0x3000, 960, 1, 240);
  ASSERT_EQ(s.Update(), 0u);
  EXPECT_EQ(s.ErrorCount(), 1u);
  EXPECT_EQ(s.Error(0).address, 0x3000u);
  EXPECT_TRUE(s.sys.Sink(0).buffer_unmapped);
}

TEST(Sinks, DeviceSinkChangingOnlyItsCoefficientsKeepsItsInputs) {
  Session s(RendererConfig(11));
  uint8_t* rec = s.builder.Sink(0, 1);
  Put<uint32_t>(rec, 0x120, 2);
  rec[0x124] = 4;
  rec[0x125] = 5;
  Put<float>(rec, 0x12C, 0.5f);
  ASSERT_EQ(s.Update(), 0u);
  // Inputs and count change together with a coefficient, and of these the sink in use takes over
  // the coefficient alone.
  rec[0x124] = 9;
  Put<uint32_t>(rec, 0x120, 6);
  Put<float>(rec, 0x12C, 0.25f);
  ASSERT_EQ(s.Update(), 0u);
  auto& sink = static_cast<audren::DeviceSink&>(s.sys.Sink(0));
  EXPECT_EQ(sink.input_count, 2u);
  EXPECT_EQ(sink.inputs[0], 4);
  EXPECT_EQ(sink.downmix_coefficients[0], 0.25f);
  rec[0] = 3;
  EXPECT_EQ(s.Update(), kMalformed) << "sink type 3";
  // The type goes back to a valid one, so that the next refusal comes from the count: a sink has
  // room for six inputs.
  rec[0] = 1;
  Put<uint32_t>(rec, 0x120, 7);
  rec[1] = 0;
  EXPECT_EQ(s.Update(), kMalformed) << "7 inputs";
}

// ---- performance ----

TEST(Performance, FrameLayoutClaimsAndHistoryCopies) {
  audren::AudioRendererConfiguration c = RendererConfig(11, 10, 2, 2, 1, 0, 0, 3);
  Session s(c);
  auto* perf = static_cast<audren::PerformanceManagerGeneric*>(s.sys.Performance());
  ASSERT_NE(perf, nullptr);
  EXPECT_EQ(perf->FrameBytes(), 2832u);
  // One entry each for 10 voices, 2 sub mixes, the final mix, 2 effects and 1 sink: 16.
  EXPECT_EQ(perf->EntryCountMax(), 16u);
  EXPECT_EQ(perf->HistoryFrameCount(), 3u);

  std::vector<uint8_t> out(4096, 0xEE);
  // With no history yet the call returns 0 but still clears one 48-byte header. The 0xEE filling
  // shows that it writes no further.
  EXPECT_EQ(perf->CopyHistories(out), 0u);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 48, [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(out[48], 0xEE);

  audren::PerformanceEntryAddresses a;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(perf->GetNextEntry(a, audren::PerformanceEntryType::Voice, i));
  EXPECT_FALSE(perf->GetNextEntry(a, audren::PerformanceEntryType::Voice, 16));
  EXPECT_EQ(a.buffer, nullptr);
  // Details are counted apart from entries, so one can still be claimed after the 16 entries are
  // used up.
  ASSERT_TRUE(perf->GetNextEntry(a, audren::PerformanceDetailType::Mix, audren::PerformanceEntryType::SubMix, 99));
  // Entry 3 ran: give it times; the others stay at zero and are left out.
  audren::PerformanceEntryAddresses e3;
  perf->TapFrame(false, 0, 0);  // drop the claims made above
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(perf->GetNextEntry(e3, audren::PerformanceEntryType::Voice, i));
  Put<uint32_t>(reinterpret_cast<uint8_t*>(e3.buffer), e3.start_time_offset, 10);
  Put<uint32_t>(reinterpret_cast<uint8_t*>(e3.buffer), e3.processed_time_offset, 25);
  // The end commands count what ran into the frame's entry count word.
  Put<uint32_t>(reinterpret_cast<uint8_t*>(e3.buffer), e3.entry_count_offset, 4);
  // Closes the frame as history. The 2 and the 1234 given here come back at 0x14 and 0x18 of the
  // frame's header.
  perf->TapFrame(true, 2, 1234);
  const uint32_t n = perf->CopyHistories(out);
  const uint8_t* f0 = out.data();
  EXPECT_EQ(std::memcmp(f0, "PERF", 4), 0);
  EXPECT_EQ(Get<uint32_t>(f0, 4), 0u) << "frame 0: nothing ran";
  // Each header holds at 0x0C the distance to the next frame, which depends on how many entries
  // were copied, so a reader has to follow it.
  const uint8_t* f1 = out.data() + Get<uint32_t>(f0, 0x0C);
  // The frame counted four entries, but three have no time and are left out, so the copied header
  // says 1 and the total time is that entry's 25.
  EXPECT_EQ(Get<uint32_t>(f1, 4), 1u);
  EXPECT_EQ(Get<uint32_t>(f1, 0x10), 25u);
  EXPECT_EQ(Get<uint32_t>(f1, 0x14), 2u);
  EXPECT_EQ(Get<uint64_t>(f1, 0x18), 1234u);
  EXPECT_EQ(Get<uint32_t>(f1, 0x20), 1u);
  EXPECT_EQ(f1[0x24], 1);
  // The first copied entry follows the 48-byte header directly and still has the id it was claimed
  // with, 3.
  EXPECT_EQ(Get<int32_t>(f1, 48), 3);
  // Frame 0 is a bare header of 48 bytes; frame 1 is a header and one entry of 24, which makes
  // 120.
  EXPECT_EQ(n, 48u + 48u + 24u);
}

}  // namespace
