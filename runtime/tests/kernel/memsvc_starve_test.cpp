// The starvation guard: its bookkeeping fed with made-up host snapshots of
// real guest threads, and the guard thread with and without a snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/diag_threads.h"
#include "guest/guest_thread.h"
#include "guest/kit.h"
#include "kernel/kernel_util.h"
#include "kernel/starve.h"
#include "kernel/thread.h"
#include "win/process.h"

namespace {

namespace k = zolt::kernel;
namespace d = zolt::kernel::detail;

// Guest threads that wait until the test ends.
struct Sleepers {
  // Declared before threads and so destroyed after them: the sleepers read this flag until they
  // end.
  std::atomic<bool> release{false};
  std::vector<std::unique_ptr<zolt::test::GuestThread>> threads;

  // The thread bodies capture this, so the object must not move. The names sleeper-0, sleeper-1
  // and so on are what the log checks look for.
  explicit Sleepers(int n) {
    for (int i = 0; i < n; ++i) {
      threads.push_back(std::make_unique<zolt::test::GuestThread>(
          [this](Ctx&) { ktest::eventually([this] { return release.load(); }, 20000); },
          zolt::test::GuestThreadOptions::named("sleeper-" + std::to_string(i))));
    }
  }
  ~Sleepers() {
    // Must be set before the joins, or each join would wait until the sleeper's own timeout.
    release = true;
    for (auto& t : threads) t->join();
  }
  std::shared_ptr<k::KThread> thread(int i) const {
    auto t = threads[size_t(i)]->thread();
    // Started, and known to the diagnostics by its name.
    ktest::eventually([&] {
      // A host thread id of 0 means the thread has none yet; a snapshot built with it could not be
      // matched to the thread.
      const uint32_t tid = t->host_tid.load();
      if (tid == 0 || !t->started.load()) return false;
      for (const zolt::ThreadRecord& r : zolt::diag_threads())
        if (r.tid == tid) return true;
      return false;
    });
    return t;
  }
  // Keeps the order of creation, so index i here is sleeper-i in the log.
  std::vector<std::shared_ptr<k::KThread>> all() const {
    std::vector<std::shared_ptr<k::KThread>> out;
    for (size_t i = 0; i < threads.size(); ++i) out.push_back(thread(int(i)));
    return out;
  }
};

// A snapshot of this process whose threads have the given states and
// context-switch counts.
struct Snap {
  d::HostSnapshot s;
  Snap() {
    // This process is always entry 0, and thread() relies on that when it adds to processes[0].
    d::SnapProcess self;
    self.pid = GetCurrentProcessId();
    s.processes.push_back(self);
  }
  // The parameters are not in the order of the snapshot's fields: state comes first here but last
  // in the record. Returning the object allows chains such as Snap().thread(...).s, whose
  // temporary lives until the poll call that uses it has returned.
  Snap& thread(const k::KThread& t, uint32_t state, uint32_t switches, uint64_t cpu = 0) {
    s.processes[0].threads.push_back({t.host_tid.load(), cpu, switches, state});
    return *this;
  }
  Snap& process(uint32_t pid, std::u16string image, uint64_t cpu) {
    d::SnapProcess p;
    p.pid = pid;
    p.image = std::move(image);
    p.cpu = cpu;
    s.processes.push_back(p);
    return *this;
  }
};

TEST(StarvationTracker, AThreadReadyForThreePollsIsBoostedForNine) {
  zolt::test::LogCapture log;
  Sleepers sleepers(1);
  const auto t = sleepers.thread(0);
  const auto threads = sleepers.all();
  d::StarvationTracker tracker(50, 3);  // the defaults: 100 ms in 50 ms polls, plus one
  // 450 ms of boost in polls of 50 ms make 9.
  EXPECT_EQ(tracker.boost_polls(), 9);
  const uint64_t before = k::starvation_boosts();
  uint64_t now = 10000;
  // Polls at 10000 and 10050 ms find the thread ready with the same switch count: two in a row,
  // one short of the three needed.
  for (int i = 0; i < 2; ++i, now += 50) tracker.poll(Snap().thread(*t, d::kSnapReady, 7).s, threads, now);
  EXPECT_EQ(t->boosted.load(), 0);
  // Standby counts like ready as long as the switch count is unchanged: the thread is chosen but
  // has not run. This third poll, at 10100 ms, reaches the limit.
  tracker.poll(Snap().thread(*t, d::kSnapStandby, 7).s, threads, now);
  EXPECT_EQ(t->boosted.load(), 1);
  EXPECT_EQ(k::starvation_boosts(), before + 1);
  EXPECT_EQ(log.count("starved: sleeper-0 (console cores 0x"), 1u);
  // Three polls span only two periods, hence 100 ms and not 150.
  EXPECT_EQ(log.count("was ready for 100 ms without running: boosted for 450 ms"), 1u);
  EXPECT_EQ(ktest::gauge("kernel.starvation_boosts"), int64_t(before + 1));
  for (int i = 0; i < 8; ++i) {
    now += 50;
    // The switch count now rises with each poll, so the thread does run. The boost stays all the
    // same: it lasts for its fixed number of polls.
    tracker.poll(Snap().thread(*t, d::kSnapReady, 8 + i).s, threads, now);
    EXPECT_EQ(t->boosted.load(), 1) << i;
  }
  // The ninth poll after the boost, at 10550 ms, is 450 ms later and ends it.
  tracker.poll(Snap().thread(*t, d::kSnapReady, 20).s, threads, now + 50);
  EXPECT_EQ(t->boosted.load(), 0);
}

TEST(StarvationTracker, RunningInBetweenStartsTheCountAgain) {
  Sleepers sleepers(1);
  const auto t = sleepers.thread(0);
  const auto threads = sleepers.all();
  d::StarvationTracker tracker(50, 3);
  // One row for each poll, with the boost expected after it. The counts run 1, 2, 1, 2, 0, 1, 2,
  // 3, so only the last row reaches the limit of three.
  struct Poll {
    uint32_t state, switches;
    uint8_t boosted;
  } const polls[] = {
      {d::kSnapReady, 1, 0}, {d::kSnapReady, 1, 0},
      {d::kSnapReady, 2, 0},  // ran once: counts 1 again
      {d::kSnapReady, 2, 0}, {5, 2, 0},  // waiting: 0
      {d::kSnapReady, 2, 0}, {d::kSnapReady, 2, 0}, {d::kSnapReady, 2, 1},
  };
  uint64_t now = 0;
  for (const Poll& p : polls) {
    // The time advances inside the call, so a failure message of 400 means the eighth row.
    tracker.poll(Snap().thread(*t, p.state, p.switches).s, threads, now += 50);
    EXPECT_EQ(t->boosted.load(), p.boosted) << now;
  }
}

TEST(StarvationTracker, AThreadMissingFromTheSnapshotStartsOver) {
  Sleepers sleepers(1);
  const auto t = sleepers.thread(0);
  const auto threads = sleepers.all();
  d::StarvationTracker tracker(50, 3);
  tracker.poll(Snap().thread(*t, d::kSnapReady, 1).s, threads, 50);
  tracker.poll(Snap().thread(*t, d::kSnapReady, 1).s, threads, 100);
  // The process is there but lists no threads, which drops the count of two back to zero.
  // Otherwise the poll at 200 ms would be the third and boost too early; now 200, 250 and 300 ms
  // count 1, 2, 3.
  tracker.poll(Snap().s, threads, 150);
  tracker.poll(Snap().thread(*t, d::kSnapReady, 1).s, threads, 200);
  tracker.poll(Snap().thread(*t, d::kSnapReady, 1).s, threads, 250);
  EXPECT_EQ(t->boosted.load(), 0);
  tracker.poll(Snap().thread(*t, d::kSnapReady, 1).s, threads, 300);
  EXPECT_EQ(t->boosted.load(), 1);
}

TEST(StarvationTracker, AtMostOneLinePerSecondAndTheSuppressedAreCounted) {
  zolt::test::LogCapture log;
  Sleepers sleepers(3);
  const auto threads = sleepers.all();
  // With a limit of two, the second starved poll in a row already boosts, at poll starved_from +
  // 1.
  d::StarvationTracker tracker(50, 2);
  // Each thread is starved for two polls and runs otherwise: boosts at
  // 5050 ms (logged), 5200 ms (suppressed) and 6250 ms (logged).
  const int starved_from[] = {0, 3, 24};
  auto snap = [&](int poll) {
    Snap s;
    for (int i = 0; i < 3; ++i) {
      const bool starved = poll == starved_from[i] || poll == starved_from[i] + 1;
      // A starved thread shows the same count of 1000 in both its polls. Otherwise the poll number
      // serves as the count, so it changes every time and the thread seems to run.
      s.thread(*threads[size_t(i)], starved ? d::kSnapReady : 5, starved ? 1000 : uint32_t(poll));
    }
    return s.s;
  };
  // Poll 4 comes 150 ms after the first line and is held back; poll 25 comes 1200 ms after it and
  // may log again.
  for (int poll = 0; poll <= 25; ++poll) tracker.poll(snap(poll), threads, 5000 + uint64_t(poll) * 50);
  // The first boost has run out by the last poll, while sleeper-2 was boosted in that very poll.
  EXPECT_EQ(threads[0]->boosted.load(), 0);
  EXPECT_EQ(threads[2]->boosted.load(), 1);
  EXPECT_EQ(log.count("starved: sleeper-0"), 1u);
  EXPECT_EQ(log.count("starved: sleeper-1"), 0u);
  // The held-back boost of sleeper-1 is reported as a number with the next line that is written,
  // and its name never appears.
  EXPECT_EQ(log.count("(1 more starvation boosts since the last line)"), 1u);
  EXPECT_EQ(log.count("starved: sleeper-2"), 1u);
}

TEST(StarvationTracker, TheLineNamesTheBusiestThreadsAndProcesses) {
  zolt::test::LogCapture log;
  Sleepers sleepers(2);
  const auto t = sleepers.thread(0);
  const auto busy = sleepers.thread(1);
  const auto threads = sleepers.all();
  d::StarvationTracker tracker(50, 3);
  // Processor time is cumulative and in units of 100 ns, so what matters is the gain from the
  // first poll to the third. sleeper-1 gains 2 x 400000, which is 80 ms; process 4242 gains 50 ms
  // and process 0 gains 2 ms.
  for (int i = 0; i < 3; ++i) {
    Snap s;
    s.thread(*t, d::kSnapReady, 1, 0)
        .thread(*busy, 2, uint32_t(i), uint64_t(i) * 400000)  // 40 ms per poll
        .process(0, u"", uint64_t(i) * 10000)
        .process(4242, u"caf\u00e9.exe", uint64_t(i) * 250000)
        .process(777, u"", 5);  // used nothing
    tracker.poll(s.s, threads, 1000 + uint64_t(i) * 50);
  }
  ASSERT_EQ(t->boosted.load(), 1);
  // Process 777 is left out because its time stays at 5 throughout. Process 0 has no image name
  // and appears as idle, and the letter outside ASCII is written as a question mark.
  EXPECT_EQ(log.count("busiest threads of this process: sleeper-1 80; busiest other processes: caf?.exe 50, idle 2"),
            1u)
      << log.path();
}

TEST(StarvationGuard, OnThisHostItLogsOnAndNeverBoosts) {
  zolt::test::LogCapture log;
  k::starvation_guard_stop();  // nothing running: returns at once
  k::starvation_guard_start();
  // Read directly after the start call, so the line has to be written before that call returns.
  EXPECT_EQ(log.count("starvation guard on: a guest thread ready for 100 ms without running (polled every 50 ms) is "
                      "boosted to top priority on the whole processor pool for 450 ms (debug note 422)"),
            1u);
  k::starvation_guard_stop();
  EXPECT_EQ(k::starvation_boosts(), 0u);
}

TEST(StarvationGuard, PollPeriodIsClampedAndTheGuardCanBeSwitchedOff) {
  zolt::test::LogCapture log;
  // The period is held between 10 and 1000 ms. A thread cannot be seen waiting for less than one
  // period, so with 1000 ms polls the reported wait grows from 100 to 1000 ms.
  struct Case {
    const char* poll;
    const char* expect;
  } const cases[] = {
      {"5", "ready for 100 ms without running (polled every 10 ms)"},
      {"5000", "ready for 1000 ms without running (polled every 1000 ms)"},
  };
  for (const Case& c : cases) {
    zolt::config_set("sched", "starvation_poll_ms", c.poll);
    k::starvation_guard_start();
    // Each round stops the guard again so that the next start takes up the new period.
    k::starvation_guard_stop();
    EXPECT_EQ(log.count(c.expect), 1u) << c.poll;
  }
  // A boost of 450 ms is shorter than one such poll, but it still lasts for one.
  EXPECT_EQ(d::StarvationTracker(1000, 2).boost_polls(), 1);
  zolt::config_set("sched", "starvation_guard", "0");
  k::starvation_guard_start();
  EXPECT_EQ(log.count("[sched] starvation_guard = 0: guest threads the host leaves ready are not aged"), 1u);
}

// A snapshot source that first asks for a bigger buffer, then reports the
// first sleeper ready forever.
std::atomic<uint32_t> g_ready_tid{0};
// Atomic because the guard's thread fills these in while the test's thread reads them.
std::atomic<uint64_t> g_capacities[2];
std::atomic<int> g_calls{0};

// Returning false with *needed set asks the caller to try again with a bigger buffer. Only the
// first two capacities are kept, as the array has two slots.
bool fake_query(uint64_t capacity, d::HostSnapshot* out, uint64_t* needed) {
  const int n = g_calls.fetch_add(1);
  if (n < 2) g_capacities[n] = capacity;
  if (n == 0) {
    *needed = 2 << 20;
    return false;
  }
  d::SnapProcess self;
  self.pid = GetCurrentProcessId();
  // The switch count stays at 3 in every answer, so the thread looks ready without ever running.
  self.threads.push_back({g_ready_tid.load(), 0, 3, d::kSnapReady});
  out->processes.push_back(self);
  return true;
}

TEST(StarvationGuard, WithASnapshotItBoostsAStarvedThread) {
  Sleepers sleepers(1);
  const auto t = sleepers.thread(0);
  // thread(0) has waited for the host id, so the query never reports an id of 0 for the sleeper.
  g_ready_tid = t->host_tid.load();
  zolt::config_set("sched", "starvation_poll_ms", "10");
  zolt::config_set("sched", "starvation_ms", "20");
  // The query and both settings are in place before the guard starts, so its very first poll uses
  // them.
  d::set_snapshot_query(fake_query);
  k::starvation_guard_start();
  EXPECT_TRUE(ktest::eventually([&] { return t->boosted.load() == 1; }, 5000));
  // The guard is stopped before the query is taken away, so no poll is under way when the source
  // changes.
  k::starvation_guard_stop();
  d::set_snapshot_query(nullptr);
  EXPECT_EQ(g_capacities[0].load(), 1u << 20);
  // The second attempt takes the size asked for plus an eighth: 2097152 + 262144 = 2359296 bytes.
  EXPECT_EQ(g_capacities[1].load(), (2u << 20) + (2u << 20) / 8);
  // At least one and not exactly one: the source never lets the thread run, so a further boost may
  // follow before the guard stops.
  EXPECT_GE(k::starvation_boosts(), 1u);
}

}  // namespace
