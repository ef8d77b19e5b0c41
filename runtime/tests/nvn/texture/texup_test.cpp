// The BC7 cache upgrade queue: configuration from the machine and the
// settings, the budget, one job per key per run, worker start-up, the
// statistics line on a fake clock and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/config.h"
#include "guest/kit.h"
#include "nvn/texture/texup.h"

namespace texture = zolt::nvn::texture;

namespace {

namespace texup = zolt::nvn::texture::texup;
using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1ull << 20;

// These two stand in for the machine's thread count and the clock, in nanoseconds. They are
// globals because the lambdas installed in SetUp capture nothing.
uint32_t g_threads = 12;
uint64_t g_now = 0;

// Bounded: true once `pred` holds, false after `timeout`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  // Uses the real steady clock, not g_now, so waiting still ends while the fake clock stands
  // still. The predicate is tested before the deadline, so one that already holds succeeds at
  // once.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A job that holds its worker until the run stops (bounded).
texture::texup::Job until_stopped(std::atomic<int>* running) {
  // The counter is held by pointer and must outlive the job. Returning false makes a stopped job
  // count as failed, which the stop line of the worker test relies on.
  return [running](std::atomic<bool>& stop) {
    ++*running;
    eventually([&] { return stop.load(); });
    return false;
  };
}

class Upgrades : public ::testing::Test {
 protected:
  // The fake thread count and clock go in before the configuration is reset, so the next use of
  // the queue reads them and not the real machine.
  void SetUp() override {
    zolt::config_clear();
    g_threads = 12;
    g_now = 0;
    texture::texup::detail::set_hardware_threads([] { return g_threads; });
    texture::texup::detail::set_clock([] { return g_now; });
    texture::texup::detail::reset_config_for_tests();
  }
  void TearDown() override {
    // Stops the workers first, so none is left running when the hooks are removed and the settings
    // cleared.
    texture::texup::shutdown();
    texture::texup::detail::set_hardware_threads(nullptr);
    texture::texup::detail::set_clock(nullptr);
    texture::texup::detail::reset_config_for_tests();
    zolt::config_clear();
  }
  // Stops the current run, then changes the inputs, then forgets the old configuration; in another
  // order the queue could keep values it had already read. A null limit or mb leaves that setting
  // as it is.
  void configure(uint32_t threads, const char* limit = nullptr, const char* mb = nullptr) {
    texture::texup::shutdown();
    g_threads = threads;
    if (limit) zolt::config_set("gfx", "astc_upgrade_threads", limit);
    if (mb) zolt::config_set("gfx", "astc_upgrade_mb", mb);
    texture::texup::detail::reset_config_for_tests();
    (void)texture::texup::wants(0);  // the first use reads the configuration
  }
};

TEST_F(Upgrades, TheWorkerCountFollowsTheMachineAndTheSetting) {
  struct Case {
    uint32_t hardware;
    const char* limit;
    int32_t workers;
  };
  // Without a setting the results fit one worker per six hardware threads, held between 1 and 4:
  // 23 gives 3, 24 gives 4, 48 still 4, and an unknown count of 0 gives 1. A setting replaces that
  // and is held between 0 and 16.
  const Case cases[] = {{16, nullptr, 2}, {8, nullptr, 1}, {1, nullptr, 1}, {12, nullptr, 2}, {23, nullptr, 3},
                        {24, nullptr, 4}, {48, nullptr, 4}, {0, nullptr, 1}, {8, "20", 16}, {8, "-3", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hardware);
    // configure does not remove an earlier limit, so without this the "20" of one case would carry
    // over into the next.
    zolt::config_clear();
    configure(c.hardware, c.limit);
    EXPECT_EQ(texture::texup::wants(1), c.workers > 0);
    EXPECT_EQ(texture::texup::detail::stats().thread_limit, c.workers);
  }
}

TEST_F(Upgrades, ZeroThreadsTurnsTheQueueOffSilently) {
  zolt::test::LogCapture log;
  // The setting wins over the 48 hardware threads, which would otherwise give four workers.
  configure(48, "0");
  EXPECT_FALSE(texture::texup::wants(7));
  EXPECT_FALSE(texture::texup::submit(7, 1, [](std::atomic<bool>&) { return true; }));
  texture::texup::shutdown();
  // The text is the common start of the configuration and stop lines, so a count of zero rules out
  // both.
  EXPECT_EQ(log.count("texture cache upgrade"), 0u);
}

TEST_F(Upgrades, TheBudgetIsAtLeastEightMegabytesAndAJobOverItIsRefusedWithOneLine) {
  zolt::test::LogCapture log;
  // The setting of 3 is below the minimum and is raised to 8, as both the log line and the budget
  // show.
  configure(12, nullptr, "3");
  EXPECT_EQ(log.count("texture cache upgrade: 2 low-priority thread(s), up to 8 MB of waiting work"), 1u);
  EXPECT_EQ(texture::texup::detail::stats().budget, 8 * kMiB);
  std::atomic<bool> ran{false};
  // Two refusals raise the counter twice but log once. A refused key is not marked as taken, so
  // wants still returns true for it.
  for (uint64_t key : {1, 2}) {
    EXPECT_FALSE(texture::texup::submit(key, 9 * kMiB, [&](std::atomic<bool>&) { return ran = true; }));
    EXPECT_TRUE(texture::texup::wants(key)) << "a refused key is offered again later";
  }
  EXPECT_EQ(texture::texup::detail::stats().rejected, 2u);
  EXPECT_EQ(log.count("texture cache upgrade: the queue is full (8 MB); textures that do not fit are upgraded in a "
                      "later run"),
            1u);
  // Exactly the budget fits.
  EXPECT_TRUE(texture::texup::submit(3, 8 * kMiB, [&](std::atomic<bool>&) { return ran = true; }));
  // The job runs on a worker thread, so its result has to be waited for. Once it is stored, its 8
  // MiB no longer count against the budget.
  ASSERT_TRUE(eventually([] { return texture::texup::detail::stats().stored == 1; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(texture::texup::detail::stats().queued_bytes, 0u);
  EXPECT_FALSE(texture::texup::submit(4, 1, texture::texup::Job{})) << "an empty job";
}

TEST_F(Upgrades, AKeyIsAcceptedOncePerRunEvenAfterItsJobFailed) {
  configure(12);
  EXPECT_TRUE(texture::texup::submit(5, 100, [](std::atomic<bool>&) { return false; }));
  // An exception from a job must not escape its worker thread; it counts as a failure just like a
  // returned false.
  EXPECT_TRUE(texture::texup::submit(6, 100, [](std::atomic<bool>&) -> bool { throw std::runtime_error("encoder"); }));
  ASSERT_TRUE(eventually([] { return texture::texup::detail::stats().failed == 2; }));
  EXPECT_FALSE(texture::texup::wants(5));
  // A failed key stays taken for the run. The refusal leaves submitted at 2, so only accepted jobs
  // are counted.
  EXPECT_FALSE(texture::texup::submit(5, 100, [](std::atomic<bool>&) { return true; }));
  EXPECT_EQ(texture::texup::detail::stats().submitted, 2u);
  // Ends the run and with it the memory of taken keys. The counters restart as well, which is why
  // one stored job is expected below.
  texture::texup::shutdown();
  EXPECT_TRUE(texture::texup::wants(5));
  EXPECT_TRUE(texture::texup::submit(5, 100, [](std::atomic<bool>&) { return true; }));
  ASSERT_TRUE(eventually([] { return texture::texup::detail::stats().stored == 1; }));
}

TEST_F(Upgrades, WorkersStartOnePerAcceptedJobUpToTheLimitAndShutdownJoinsThem) {
  zolt::test::LogCapture log;
  configure(12, "2");
  std::atomic<int> running{0};
  std::vector<size_t> workers;
  for (uint64_t key : {1, 2, 3}) {
    // The jobs hold their workers until the stop, so none becomes free between submissions and the
    // counts are exact: the third job finds both workers busy and the limit of 2 reached.
    ASSERT_TRUE(texture::texup::submit(key, kMiB, until_stopped(&running)));
    workers.push_back(texture::texup::detail::stats().workers);
  }
  EXPECT_EQ(workers, (std::vector<size_t>{1, 2, 2}));
  // submit may return before a worker has picked up the job, so the waiting count is settled only
  // once both jobs are running.
  ASSERT_TRUE(eventually([&] { return running.load() == 2; }));
  EXPECT_EQ(texture::texup::detail::stats().waiting, 1u);
  // All three jobs are counted, though only one is waiting: a running job keeps its bytes until it
  // ends.
  EXPECT_EQ(texture::texup::detail::stats().queued_bytes, 3 * kMiB);

  texture::texup::shutdown();  // both running jobs see the stop flag; the waiting one never runs
  EXPECT_EQ(running.load(), 2);
  const texture::texup::detail::Stats after = texture::texup::detail::stats();
  EXPECT_EQ(after.workers, 0u);
  EXPECT_EQ(after.waiting, 0u);
  EXPECT_EQ(after.queued_bytes, 0u);
  EXPECT_EQ(after.failed, 0u) << "counters start again";
  // Describes the run as it ended, before the counters were cleared: the two held jobs returned
  // false on the stop and appear as failed or stopped.
  EXPECT_EQ(log.count("texture cache upgrade stopped: 0 high-quality BC7 textures stored, 2 failed or stopped, 0 "
                      "waiting (0.0 MB held), 0 left for a later run (queue full)"),
            1u);
  EXPECT_TRUE(texture::texup::wants(1));
}

TEST_F(Upgrades, TheStatisticsLineComesOnceMoreThanAMinuteHasPassed) {
  zolt::test::LogCapture log;
  configure(12);
  const char* line = "texture cache upgrade: ";
  // The configuration line starts with the same text, so it is counted here and subtracted in each
  // step.
  const size_t base = log.count(line);  // the configuration line
  struct Step {
    uint64_t now;
    size_t lines;
  };
  // More than 60 s must have passed since the last line, or since 0 at the start. Exactly 60 s
  // logs nothing and one nanosecond more logs. That moves the mark, so 120'000'000'001 is again
  // exactly a minute and only the next nanosecond gives the second line.
  const Step steps[] = {{60'000'000'000ull, 0}, {60'000'000'001ull, 1}, {61'000'000'000ull, 1},
                        {120'000'000'001ull, 1}, {120'000'000'002ull, 2}};
  uint64_t key = 10;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    g_now = s.now;
    const uint64_t done = texture::texup::detail::stats().stored;
    ASSERT_TRUE(texture::texup::submit(key++, 1, [](std::atomic<bool>&) { return true; }));
    // Waiting for each job keeps the steps apart: the next clock value is set only after this job
    // has been stored under the current one.
    ASSERT_TRUE(eventually([&] { return texture::texup::detail::stats().stored == done + 1; }));
    EXPECT_EQ(log.count(line) - base, s.lines);
  }
}

TEST_F(Upgrades, AShutdownWithNothingSubmittedLogsNothing) {
  zolt::test::LogCapture log;
  configure(12);
  // Asking about a key reads the configuration but submits no job, so there is no run to report
  // when shutdown follows.
  EXPECT_TRUE(texture::texup::wants(1));
  texture::texup::shutdown();
  EXPECT_EQ(log.count("stopped"), 0u);
}

}  // namespace
