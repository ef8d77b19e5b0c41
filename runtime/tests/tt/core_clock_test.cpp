// The deterministic clock, sleeps and random bytes. The runs use a
// newer-console descriptor, so the guest counter runs at 31.25 MHz and a
// harness frame is 520,833 ticks (F / 60 truncated, not exactly 1/60 s).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/game.h"
#include "tt/state.h"
#include "tt/tt.h"
#include "tt_child.h"

namespace {

namespace tt = zolt::tt;
using Clock = std::chrono::steady_clock;

// The fraction cut from each frame adds up: 60 frames move the clock 31,249,980 ticks, 20 short of
// a full second. Expected values therefore multiply this step and are not worked out from elapsed
// time.
constexpr uint64_t kStep = 520833;
// 31,250,000 / 1000. One tick is 32 ns, so a sleep shorter than that has no whole tick to add.
constexpr uint64_t kTicksPerMs = 31250;

// The descriptor is static because set_current takes its address and the harness runs on after
// this function returns. The clock tests call it before tt::init.
void newer_console() {
  static zolt::game::GameDescriptor d{};
  d.short_name = "clock";
  d.guest_base = 0x7100000000ull;
  d.newer_console = 1;
  zolt::game::set_current(&d);
}

// A read is not passive: each successful virtual_tick moves the clock on by one tick, which the
// expected values below count. A refused read gives 0.
uint64_t read_clock() {
  uint64_t v = 0;
  return tt::virtual_tick(&v) ? v : 0;
}

uint64_t ms_since(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

const tttest::Settings kDeterministic = {{"deterministic", "1"}, {"trace", "none"}, {"frame_source", "manual"}};

// Works on a copy of the shared settings, so every run can have an output directory of its own.
tttest::Settings deterministic_in(const std::string& dir) {
  tttest::Settings s = kDeterministic;
  s.emplace_back("out", dir);
  return s;
}

// A frame boundary puts the clock at an absolute place and does not add to where the reads left
// it. Frame 1 first reads 1,920,000,000 + 520,833 + 1 = 1,920,520,834; if the two reads of frame 0
// carried over it would be 1,920,520,836.
TEST(VirtualClock, ReadsAndFrameThreadSleepsMoveItByTheirTicks) {
  const std::string dir = tttest::temp_dir("clock");
  const tttest::Run r = tttest::run(deterministic_in(dir), [] {
    newer_console();
    tt::init();
    std::string firsts, seconds;
    for (int i = 0; i < 5; ++i) {
      tt::frame_boundary(nullptr);
      // The two declarators are evaluated left to right, so b is the later read and b - a is the
      // cost of one read.
      const uint64_t a = read_clock(), b = read_clock();
      firsts += std::to_string(a) + " ";
      seconds += std::to_string(b - a) + " ";
    }
    tttest::report("firsts", firsts);
    tttest::report("seconds", seconds);
    const uint64_t before_ms = read_clock();
    // On this thread the sleep moves the clock itself. The difference is 31,250 ticks for 1 ms
    // plus one for the closing read.
    tt::virtual_sleep(1000000);
    tttest::report("one_ms", std::to_string(read_clock() - before_ms));
    const uint64_t before_ns = read_clock();
    // 5 ns is about 0.16 of a tick and truncates to none, so the 1 expected below is the closing
    // read alone.
    tt::virtual_sleep(5);
    tttest::report("five_ns", std::to_string(read_clock() - before_ns));
    tt::shutdown();
  });
  ASSERT_EQ(r.code(), 0) << r.child.err;
  std::string firsts;
  for (uint64_t i = 0; i < 5; ++i) firsts += std::to_string(1920000000ull + i * kStep + 1) + " ";
  EXPECT_EQ(r.value("firsts"), firsts);
  EXPECT_EQ(r.value("seconds"), "1 1 1 1 1 ");
  EXPECT_EQ(r.value("one_ms"), std::to_string(kTicksPerMs + 1));
  EXPECT_EQ(r.value("five_ns"), "1");
}

// A thread other than the frame thread sleeps until the frames have moved
// the clock by its sleep, but never longer than the sleep.
TEST(VirtualClock, OtherThreadsWakeOnTheClockOrAfterTheirSleep) {
  // The 10 s row needs 312,500,000 ticks. 600 frames give 312,499,800, so frame 601 is the one
  // that passes it, long before 10 real seconds at the loop's pace.
  const struct {
    const char* name;
    int64_t sleep_ms;
    bool frames;  // the frame thread runs frames meanwhile
  } rows[] = {{"no frames: the real length", 100, false}, {"frames: on the clock", 10000, true}};
  for (const auto& row : rows) {
    const std::string dir = tttest::temp_dir("sleep");
    const int64_t sleep_ms = row.sleep_ms;
    const bool with_frames = row.frames;
    const tttest::Run r = tttest::run(deterministic_in(dir), [=] {
      newer_console();
      tt::init();
      tt::frame_boundary(nullptr);
      // Loaded straight from the state, since virtual_tick would add a tick and the row without
      // frames expects a movement of exactly 0.
      const uint64_t c0 = tt::detail::state().virtual_ticks.load();
      std::atomic<bool> done{false};
      uint64_t slept_ms = 0;
      std::thread sleeper([&] {
        const Clock::time_point t0 = Clock::now();
        tt::virtual_sleep(sleep_ms * 1000000);
        slept_ms = ms_since(t0);
        done = true;
      });
      // The bound keeps a sleeper that never wakes on the clock from looping forever. 100,000
      // rounds of at least 200 us last 20 s or more, beyond the longest sleep.
      for (int i = 0; with_frames && !done && i < 100000; ++i) {
        tt::frame_boundary(nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // slept_ms is a plain variable, so it may be read only after the join.
      sleeper.join();
      const uint64_t moved = tt::detail::state().virtual_ticks.load() - c0;
      tttest::report("slept_ms", std::to_string(slept_ms));
      tttest::report("moved", std::to_string(moved));
      tt::shutdown();
    });
    ASSERT_EQ(r.code(), 0) << row.name << "\n" << r.child.err;
    const uint64_t slept = std::stoull(r.value("slept_ms"));
    const uint64_t moved = std::stoull(r.value("moved"));
    if (row.frames) {
      EXPECT_LT(slept, 10000u) << row.name;
      EXPECT_GE(moved, 10000 * kTicksPerMs) << row.name;
    } else {
      EXPECT_GE(slept, 100u) << row.name;
      EXPECT_EQ(moved, 0u) << row.name;
    }
  }
}

// SplitMix64 of block k for the seed, written again here.
uint64_t block(uint64_t seed, uint64_t k) {
  // SplitMix64 steps its state before each output, so output n uses n + 1 steps. With k + 2, block
  // 0 is the generator's second output. The arithmetic wraps modulo 2^64.
  uint64_t z = seed + (k + 2) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Twelve bytes use all of block 0 and the low four bytes of block 1, yet the counter goes up by
// two whole blocks. Each run is its own child, so equal bytes cannot come from state left by the
// first.
TEST(SeededRandom, TwelveBytesTakeBlocksZeroAndOneInEveryRun) {
  std::string runs[2];
  for (std::string& bytes : runs) {
    const std::string dir = tttest::temp_dir("rng");
    const tttest::Run r = tttest::run(deterministic_in(dir), [] {
      tt::init();
      uint8_t out[12];
      tt::rng_fill(out, sizeof out);
      tttest::report("bytes", hex_bytes(out, sizeof out));
      tttest::report("draws", std::to_string(tt::detail::state().rng_counter.load()));
    });
    ASSERT_EQ(r.code(), 0) << r.child.err;
    EXPECT_EQ(r.value("draws"), "2");
    bytes = r.value("bytes");
  }
  uint8_t want[16];
  for (uint64_t k = 0; k < 2; ++k) {
    const uint64_t z = block(0x5EED5EED, k);
    // Blocks are laid out low byte first, whatever the host's byte order.
    for (int i = 0; i < 8; ++i) want[8 * k + i] = static_cast<uint8_t>(z >> (8 * i));
  }
  EXPECT_EQ(runs[0], hex_bytes(want, 12));
  EXPECT_EQ(runs[1], runs[0]);
}

TEST(VirtualClock, NothingChangesOutsideDeterministicRuns) {
  const std::string dir = tttest::temp_dir("hostclock");
  const tttest::Run r = tttest::run({{"enabled", "1"}, {"out", dir}, {"trace", "none"}}, [] {
    newer_console();
    tt::init();
    for (int i = 0; i < 3; ++i) tt::frame_boundary(nullptr);
    // A marker value: it must still be 77 afterwards, which shows that a refused read leaves its
    // output alone.
    uint64_t v = 77;
    tttest::report("tick", tt::virtual_tick(&v) ? "1" : "0");
    tttest::report("value", std::to_string(v));
    tttest::report("sleep", tt::virtual_sleep(1000000) ? "1" : "0");
    tttest::report("ticks", std::to_string(tt::detail::state().virtual_ticks.load()));
    tttest::report("deterministic", tt::deterministic() ? "1" : "0");
    uint8_t a[16] = {}, b[16] = {};
    tt::rng_fill(a, sizeof a);
    tt::rng_fill(b, sizeof b);
    tttest::report("host_bytes_differ", std::memcmp(a, b, sizeof a) != 0 ? "1" : "0");
    tttest::report("draws", std::to_string(tt::detail::state().rng_counter.load()));
  });
  ASSERT_EQ(r.code(), 0) << r.child.err;
  EXPECT_EQ(r.value("tick"), "0");
  EXPECT_EQ(r.value("value"), "77");
  EXPECT_EQ(r.value("sleep"), "0");
  // Three frames have passed and the counter still stands at its starting value.
  EXPECT_EQ(r.value("ticks"), "1920000000");
  EXPECT_EQ(r.value("deterministic"), "0");
  EXPECT_EQ(r.value("host_bytes_differ"), "1");
  EXPECT_EQ(r.value("draws"), "0");
}

}  // namespace
