/*
 * Exercises the freeze watchdog and the reports it writes. A polling watchdog compares the time
 * since the last frame tick or progress call with a threshold; once that passes it dumps to the
 * log and to a report file, then calls on_freeze, which stores the text for the test thread to
 * wait on. Other tests cover the parts of a dump directly: added sections, the thread list, the
 * counters and the report path. The last two run a child guest and read the files it leaves. Frame
 * counts are process-wide, and several expected values assume that nothing ticked before.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/diag_threads.h"
#include "core/watchdog.h"
#include "guest/kit.h"
#include "reports_guest/run.h"
#include "win/event.h"
#include "win/object.h"
#include "win/wait.h"

namespace {

using reportstest::count_of;
using reportstest::exists;
using reportstest::read_text;

// Guards g_freezes, which the watchdog's callback appends to while the test thread polls its size.
std::mutex g_mu;
std::vector<std::string> g_freezes;

void on_freeze(const char* text, uint64_t user) {
  std::lock_guard g(g_mu);
  // The user value is appended to the text so that a test can see it came through the callback
  // unchanged.
  g_freezes.push_back(text + std::string("|user=") + std::to_string(user));
}

size_t freezes() {
  std::lock_guard g(g_mu);
  return g_freezes.size();
}

// The predicate is tested before the clock, so a condition that already holds succeeds even with
// no time left. Polling every 5 ms means the return can come slightly after the limit.
bool wait_until(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    report_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/freeze.txt";
    // Reports outlive a test because the vector is global; clearing it here lets the tests count
    // from zero.
    g_freezes.clear();
  }
  // Stops the watchdog before the fixture's members go away, since its options were given a
  // pointer into report_.
  void TearDown() override { zolt::watchdog_stop(); }
  // A test that wants another path must change report_ before calling this, because the path is
  // taken here.
  void start(double seconds, uint32_t poll_ms = 20) {
    zolt::WatchdogOptions o;
    o.seconds = seconds;
    o.report_path = report_.c_str();
    o.on_freeze = &on_freeze;
    o.user = 9;
    o.poll_ms = poll_ms;
    zolt::watchdog_start(o);
  }
  zolt::test::LogCapture log_;
  std::string report_;
};

TEST_F(Watchdog, OneReportPerStallAndANewOneAfterAPresent) {
  start(0.3);
  EXPECT_EQ(log_.count("started: threshold 0.3 s, poll 20 ms, report file " + report_), 1u);
  const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // A loaded machine may hold this thread past the threshold between two
  // ticks; that is a real stall, so the counts below start after the busy part.
  auto last_tick = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest_gap{};
  while (std::chrono::steady_clock::now() < busy_until) {
    // Read before the tick: the watchdog can only see the tick later, so the
    // stall it measures starts no earlier than this.
    const auto now = std::chrono::steady_clock::now();
    zolt::diag_frame_tick();
    longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  const size_t before = freezes();
  // The limit of 250 ms leaves 50 ms below the 300 ms threshold, so a gap just short of a stall
  // does not fail the test.
  if (longest_gap < std::chrono::milliseconds(250)) {
    EXPECT_EQ(before, 0u) << "presents every 16 ms are no freeze";
  }
  // Ticks have stopped by now, so exactly one more report is due, whatever the busy part produced.
  ASSERT_TRUE(wait_until([&] { return freezes() == before + 1; }, 3000));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_tick).count();
  EXPECT_GE(took, 0.3) << "reported before the threshold had passed since the last tick";
  // Two further thresholds pass without a tick; a watchdog that did not remember its report would
  // fire again here.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(freezes(), before + 1) << "one stall, one report";
  const std::string frames = "(frame count " + std::to_string(zolt::diag_frame_count()) + ")";
  EXPECT_EQ(read_text(report_).rfind("FREEZE: no frame tick for ", 0), 0u);
  EXPECT_NE(read_text(report_).find(frames), std::string::npos);
  // The count taken before the stall is also the index of the report it caused: with 0 earlier
  // reports, that is entry 0.
  EXPECT_NE(g_freezes[before].find("|user=9"), std::string::npos);

  // One tick ends the stall and arms the watchdog again, so the silence that follows earns a
  // second report.
  zolt::diag_frame_tick();
  ASSERT_TRUE(wait_until([&] { return freezes() == before + 2; }, 3000));
}

// The loop lasts 900 ms, three thresholds, without a frame tick; progress calls every 50 ms must
// restart the clock by themselves.
TEST_F(Watchdog, ProgressAloneKeepsItQuiet) {
  start(0.3);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
  while (std::chrono::steady_clock::now() < until) {
    zolt::diag_progress();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(freezes(), 0u);
}

// The clock runs from the start of the watchdog, not from a first tick, so a program that never
// presents is reported too.
TEST_F(Watchdog, NothingEverCountedGivesReportWithFrameCountZero) {
  start(0.2);
  ASSERT_TRUE(wait_until([] { return freezes() == 1; }, 3000));
  EXPECT_NE(read_text(report_).find("(frame count 0)"), std::string::npos);
}

TEST_F(Watchdog, ResampleGivesTwoDumpsAndTheFileKeepsTheSecond) {
  zolt::config_set("diag", "freeze_resample_s", "0.3");
  start(0.2);
  // The callback comes once, after the second sample, with both dumps in one text; hence a single
  // report here although the log counts two.
  ASSERT_TRUE(wait_until([] { return freezes() == 1; }, 4000));
  const std::string& text = g_freezes[0];
  const size_t first = text.find("FREEZE: no frame tick for ");
  const size_t second = text.find("FREEZE SECOND SAMPLE: still no frame tick 0.3 s later (frame count 0)");
  EXPECT_EQ(first, 0u);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // The file is rewritten for the second dump, so it begins with that header and no longer with
  // the first.
  EXPECT_EQ(read_text(report_).rfind("FREEZE SECOND SAMPLE: ", 0), 0u);
  EXPECT_EQ(log_.count("FREEZE"), 2u) << "the log keeps both";
}

TEST_F(Watchdog, ThresholdSettingDecidesWhenOptionsSayZero) {
  struct Case {
    double option;
    const char* setting;
    bool starts;
  };
  // A negative option keeps the watchdog off even with a setting of 5, zero defers to the setting,
  // and a positive option wins over a setting of 0. A setting that is zero or negative also means
  // off.
  const Case cases[] = {{-1, "5", false}, {0, "0", false}, {0, "-3", false}, {0, "7.5", true}, {2, "0", true}};
  for (const Case& c : cases) {
    zolt::config_set("diag", "watchdog_seconds", c.setting);
    // The captured log grows across the cases, so each one is judged by the lines it adds.
    const size_t before = log_.count("started: threshold");
    start(c.option, 250);
    EXPECT_EQ(log_.count("started: threshold") - before, c.starts ? 1u : 0u) << c.option << " / " << c.setting;
    zolt::watchdog_stop();
  }
  EXPECT_EQ(log_.count("started: threshold 7.5 s"), 1u);
}

// A failed file write must not cost the report: the callback still runs and the log still holds
// the dump.
TEST_F(Watchdog, UnwritableReportFileIsLoggedAndTheDumpStaysInTheLog) {
  report_ = "/nonexistent-folder/freeze.txt";
  start(0.2);
  ASSERT_TRUE(wait_until([] { return freezes() == 1; }, 3000));
  EXPECT_EQ(log_.count("cannot write report file /nonexistent-folder/freeze.txt"), 1u);
  EXPECT_EQ(log_.count("FREEZE: no frame tick for"), 1u);
}

std::string crash_and_freeze() { return "section: both\n"; }
std::string freeze_only() { return "section: freeze only\n"; }

TEST(ReportSections, FreezeReportsTakeAllAndCrashReportsOnlyTheirs) {
  zolt::test::LogCapture log;
  // The flag says whether a section also belongs in crash reports; freeze dumps take both kinds.
  zolt::diag_add_report(&crash_and_freeze, true);
  zolt::diag_add_report(&freeze_only, false);
  EXPECT_EQ(zolt::diag_crash_extra_reports(), "section: both\n");
  const std::string text = zolt::detail::emit_dump("", "HEADER");
  EXPECT_EQ(text.rfind("HEADER\n", 0), 0u);
  const size_t both = text.find("section: both\n");
  const size_t only = text.find("section: freeze only\n");
  ASSERT_NE(both, std::string::npos);
  ASSERT_NE(only, std::string::npos);
  EXPECT_LT(both, only) << "in the order added";
}

// ---- the thread dump --------------------------------------------------------

TEST(ThreadDump, ShowsEachOtherRegisteredThreadWithItsGuestRegisters) {
  // The calling thread registers as well, so its absence from the dump is a matter of being
  // skipped, not of being unknown.
  zolt::diag_register_thread("caller", nullptr, 0);
  // Manual reset, so the single SetEvent below releases both waiters; an auto-reset event would
  // let one through and leave the other to its 10 s timeout.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static Ctx ctx = zolt::test::make_ctx();
  ctx.x[29] = 0x7C00000100ull;
  ctx.x[30] = 0x7100004444ull;
  ctx.sp = 0x7C00000080ull;
  std::atomic<int> ready{0};
  std::thread guest([&] {
    zolt::diag_register_thread("waiter", &ctx, 81);
    ready.fetch_add(1);
    WaitForSingleObject(never, 10000);
  });
  std::thread host([&] {
    zolt::diag_register_thread("helper", nullptr, 0);
    ready.fetch_add(1);
    WaitForSingleObject(never, 10000);
  });
  while (ready.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  zolt::diag_note_file("open", "romfs:/a.bin");
  const std::string dump = zolt::diag_thread_dump();
  SetEvent(never);
  // Both threads must be joined before the handle they wait on is closed.
  guest.join();
  host.join();

  EXPECT_EQ(dump.find("thread caller"), std::string::npos) << "the dumping thread is left out";
  EXPECT_NE(dump.find("thread waiter tid="), std::string::npos) << dump;
  EXPECT_NE(dump.find(" guest_tid=81\n  cpu: user "), std::string::npos) << dump;
  EXPECT_NE(dump.find("  guest: lr=0000007100004444 sp=0000007c00000080 fp=0000007c00000100\n"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find("thread helper tid="), std::string::npos);
  EXPECT_NE(dump.find("  guest: (no guest context)\n"), std::string::npos);
  EXPECT_NE(dump.find("  #0 "), std::string::npos);
  EXPECT_NE(dump.find("last files opened (oldest first):\n  ["), std::string::npos);
  EXPECT_NE(dump.find("] open romfs:/a.bin\n"), std::string::npos);
  CloseHandle(never);
}

// ---- counters ---------------------------------------------------------------

std::atomic<int> g_listened{0};
void listener() { g_listened.fetch_add(1); }

// Two ticks make the frame count 2, but only the first reaches the listener. Progress has its own
// counter, which ticks leave alone.
TEST(FrameCounters, TickCallsTheListenerAndTheHarnessTickDoesNot) {
  zolt::diag_set_frame_listener(&listener);
  zolt::diag_frame_tick();
  zolt::diag_frame_tick_nolisten();
  zolt::diag_progress();
  EXPECT_EQ(zolt::diag_frame_count(), 2u);
  EXPECT_EQ(zolt::diag_progress_count(), 1u);
  EXPECT_EQ(g_listened.load(), 1);
  // A null listener turns the call off, so the next tick leaves g_listened at 1.
  zolt::diag_set_frame_listener(nullptr);
  zolt::diag_frame_tick();
  EXPECT_EQ(g_listened.load(), 1);
}

// The dot must come after the last separator, slash or backslash: brenvia.v2/brv keeps its folder
// name whole, while brv.exe loses .exe.
TEST(ReportPaths, ExtensionIsCutOnlyInTheFileName) {
  struct Case {
    const char* exe;
    const char* want;
  };
  const Case cases[] = {
      {"/games/brenvia/brv", "/games/brenvia/brv_freeze.txt"},
      {"/games/brenvia.v2/brv", "/games/brenvia.v2/brv_freeze.txt"},
      {"/games/brv.exe", "/games/brv_freeze.txt"},
      {"C:\\games.x\\brv", "C:\\games.x\\brv_freeze.txt"},
      {"brv.bin", "brv_freeze.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(zolt::detail::exe_sibling_path(c.exe, "_freeze.txt"), c.want) << c.exe;
}

// ---- in the test guest ---------------------------------------------------------

TEST(WatchdogInGuest, GuestThreadStuckInAWaitProducesFreezeReport) {
  const reportstest::GuestRun r = reportstest::run_guest("freeze");
  // Exit code 0 shows that reporting a freeze does not end the guest process.
  ASSERT_TRUE(r.exited && r.code == 0) << r.code << " " << r.output;
  const std::string text = read_text(r.dir + "/brv_freeze.txt");
  EXPECT_EQ(text.rfind("FREEZE: no frame tick for ", 0), 0u) << text;
  EXPECT_NE(text.find("thread waiter tid="), std::string::npos) << text;
  EXPECT_NE(text.find("  guest: lr=0000007100004444 sp="), std::string::npos) << text;
  // The kernel's own report of the wait.
  EXPECT_NE(text.find("kernel sync waiters:\n  WaitForAddress     waiter (guest "), std::string::npos) << text;
  EXPECT_NE(text.find("extra: freeze only section\n"), std::string::npos);
  EXPECT_NE(read_text(r.dir + "/brv.log").find("FREEZE: no frame tick"), std::string::npos);
}

TEST(WatchdogInGuest, TriggerFilesAskForDumpsTheOneWithThePidFirst) {
  const reportstest::GuestRun r = reportstest::run_guest("dump-request");
  ASSERT_TRUE(r.exited && r.code == 0) << r.code << " " << r.output;
  EXPECT_NE(r.output.find("pid trigger taken first"), std::string::npos) << r.output;
  // A trigger file is removed once taken, so one request gives one dump; the two triggers account
  // for the two log entries below.
  EXPECT_FALSE(exists(r.dir + "/dump_threads"));
  const std::string log = read_text(r.dir + "/brv.log");
  EXPECT_EQ(count_of(log, "THREAD DUMP REQUESTED (frame count 0)"), 2u) << log;
  EXPECT_EQ(read_text(r.dir + "/brv_freeze.txt").rfind("THREAD DUMP REQUESTED", 0), 0u);
}

}  // namespace
