// The HDR record under ThreadSanitizer: readers copy it while a writer
// replaces it, and no copy mixes two records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gfx/extras_state.h"

namespace {

using namespace zolt::gfx;

TEST(HdrStateRace, CopiesRacingAWriterAreNeverTorn) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    HdrState s;
    s.active = 1;
    for (uint32_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
      s.paper_white_nits = float(80 + i % 400);
      s.peak_nits = 2 * s.paper_white_nits;
      s.generation = i;
      s.content_max_cll = float(i % 1000);
      hdr_set_state(s);
    }
  });
  constexpr int kReaders = 4;
  constexpr int kCopies = 1000000;
  // Under the sanitizer a reader racing a writer that never rests can retry
  // for minutes on a small machine: the copies stop at a time budget too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> readers;
  std::atomic<int> torn{0}, raced_copies{0};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < kCopies && (i % 1024 != 0 || std::chrono::steady_clock::now() < deadline); ++i) {
        const HdrState s = hdr_state();
        if (s.generation == 0) continue;  // before the first write
        raced_copies.fetch_add(1, std::memory_order_relaxed);
        const bool whole = s.peak_nits == 2 * s.paper_white_nits && s.content_max_cll == float(s.generation % 1000) &&
                           s.paper_white_nits == float(80 + s.generation % 400);
        if (!whole) torn.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(raced_copies.load(), 1000) << "the readers raced the writer";
}

}  // namespace
