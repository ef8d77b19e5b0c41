// Updates on buffers that end at an inaccessible page, and random mutations
// of valid updates: the update never touches bytes outside its two buffers
// and answers every fault with one of its own results.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "services/audren/update_fixture.h"
#include "services/audren/update_samples.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::GuestPages;
using zolt::test::Session;

// A buffer of n bytes whose end touches a decommitted page.
struct Guarded {
  // Rounds up to whole pages and adds one for the guard: 0x1001 bytes take two pages plus the
  // guard.
  explicit Guarded(size_t bytes) : pages((bytes + 0xFFF) / 0x1000 + 1) {
    base = GuestPages(pages * 0x1000);
    EXPECT_TRUE(zolt::mem::decommit(base + (pages - 1) * 0x1000, 0x1000));
  }
  // The span ends exactly where the guard page starts, so touching one byte past it faults at
  // once. Accesses before its start may go unnoticed. `n` must not exceed the committed pages.
  std::span<uint8_t> Tail(size_t n) {
    uint8_t* end = reinterpret_cast<uint8_t*>(base + (pages - 1) * 0x1000);
    return {end - n, n};
  }
  size_t pages;
  uint64_t base;
};

// kInvalidMixSorting counts as an answer here because mutations can rewrite mix destinations and
// splitter links.
bool OneOfTheResults(uint32_t r) {
  return r == 0 || r == audren::result::kInvalidUpdateInfo || r == audren::result::kInvalidMixSorting;
}

TEST(UpdateRobustness, BuffersEndingAtAGuardPage) {
  for (uint32_t rev : {1u, 4u, 11u, 15u}) {
    Session s(zolt::test::RichConfig(rev));
    zolt::test::FillRich(s.builder, GuestPages(0x10000));
    const std::vector<uint8_t> full = s.builder.Build();
    Guarded in_guard(full.size()), out_guard(s.builder.OutputSize());
    // Steps grow with the offset: 0 to 7 one by one, then 9, 11 and so on. The header is cut
    // densely and the long sections sparsely.
    for (size_t cut = 0; cut <= full.size(); cut += 1 + cut / 7) {
      std::span<uint8_t> in = in_guard.Tail(cut);
      std::memcpy(in.data(), full.data(), cut);
      std::span<uint8_t> out = out_guard.Tail(s.builder.OutputSize());
      const uint32_t r = s.sys.Update(out, s.performance, in);
      EXPECT_TRUE(cut == full.size() ? r == 0 : r == audren::result::kInvalidUpdateInfo) << rev << " " << cut;
    }
    // The loop above may step over the full length, so the whole input is put back before the
    // output is shortened.
    std::span<uint8_t> in = in_guard.Tail(full.size());
    std::memcpy(in.data(), full.data(), full.size());
    for (size_t room = 0; room < s.builder.OutputSize(); room += 1 + room / 5) {
      EXPECT_EQ(s.sys.Update(out_guard.Tail(room), s.performance, in), audren::result::kInvalidUpdateInfo) << room;
    }
  }
}

TEST(UpdateRobustness, RandomMutationsOfValidUpdates) {
  // The fixed seed repeats the same mutations on each run, so a failing round can be reproduced.
  std::mt19937_64 rng(11);
  const uint64_t guest = GuestPages(0x10000);
  for (uint32_t rev : {2u, 11u, 15u}) {
    Session s(zolt::test::RichConfig(rev));
    zolt::test::FillRich(s.builder, guest);
    const std::vector<uint8_t> valid = s.builder.Build();
    ASSERT_EQ(s.Update(valid), 0u) << rev;
    Guarded in_guard(valid.size()), out_guard(s.builder.OutputSize());
    for (int round = 0; round < 3400; ++round) {
      std::vector<uint8_t> m = valid;
      const int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % m.size();
        switch (rng() % 4) {
          case 0: m[at] = static_cast<uint8_t>(rng()); break;
          case 1: m[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 2: {
            // Two draws in three stay below 64, which makes believable ids, counts and states that
            // get past the first checks; the rest are arbitrary words.
            const uint32_t v = static_cast<uint32_t>(rng() % 3 == 0 ? rng() : rng() % 64);
            // Clipped at the end of a shortened buffer: with 6 bytes left and `at` 5, only bytes 4
            // and 5 are written.
            std::memcpy(m.data() + (at & ~size_t{3}), &v, std::min<size_t>(4, m.size() - (at & ~size_t{3})));
            break;
          }
          // Resizing only shortens, so the result still fits the guarded buffer. One byte is kept
          // because the next edit takes rng() % m.size().
          default: m.resize(rng() % (m.size() + 1)); if (m.empty()) m.push_back(0); break;
        }
      }
      std::span<uint8_t> in = in_guard.Tail(m.size() <= valid.size() ? m.size() : valid.size());
      std::memcpy(in.data(), m.data(), in.size());
      // The session is not reset between rounds, so each mutation meets whatever state the earlier
      // ones left.
      const uint32_t r = s.sys.Update(out_guard.Tail(s.builder.OutputSize()), s.performance, in);
      ASSERT_TRUE(OneOfTheResults(r)) << std::hex << r;
      // Ends a frame now and then, so that state which waits for it, such as a pool still in use,
      // can move on.
      if (round % 16 == 0) s.sys.EndFrameForUpdate();
    }
    // The session still takes a valid update.
    EXPECT_TRUE(OneOfTheResults(s.Update(valid)));
  }
}

}  // namespace
