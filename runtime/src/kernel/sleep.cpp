/*
 * Serves the guest's SleepThread call. Positive durations become host sleeps, shortened first when
 * the caller's return address matches one of the game's listed polling loops; zero and negative
 * durations are yields. A yield goes straight to the host unless settings turn on a periodic log
 * of yield rates, a backoff that turns long runs of alike yields into short sleeps, or both.
 * Counters and run state live in each KThread, and the settings are read once, on first use.
 */
#include "kernel/sleep.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/game.h"
#include "core/log.h"
#include "kernel/counter.h"
#include "kernel/determinism.h"
#include "kernel/sched.h"
#include "kernel/svc.h"
#include "kernel/svc_thunk.h"
#include "kernel/thread.h"
#include "win/thread.h"
#include "kernel/keys.h"

namespace zolt {
namespace {

using namespace zolt::kernel;
using ull = unsigned long long;

constexpr const char* kSleepTag = "svc";
constexpr int64_t kPollSleepMinNs = 1000000;
constexpr uint32_t kBackoffRun = 64;
constexpr uint64_t kBackoffFloorNs = 10000;
constexpr uint64_t kCensusPeriodNs = 10000000000ull;
constexpr size_t kCensusBusiest = 6;

struct PollSleeps {
  const game::PollSleep* rows = nullptr;
  uint32_t count = 0;
  uint64_t base = 0;
};

const PollSleeps& poll_sleeps() {
  static const PollSleeps table = [] {
    PollSleeps t;
    const game::GameDescriptor& g = game::info();
    // With no rows or the setting off, count stays 0 and the search in sleep_thread does nothing.
    if (!g.poll_sleeps || g.poll_sleep_count == 0 || !setting(keys::kSchedPollSleeps)) return t;
    t.rows = g.poll_sleeps;
    t.count = g.poll_sleep_count;
    t.base = g.guest_base;
    logf(LogLevel::info, kSleepTag, "[sched] poll_sleeps: %u sleeps in the game's polling loops are shortened", t.count);
    return t;
  }();
  return table;
}

struct Backoff {
  bool on = false;
  uint64_t start_ns = 0;
  uint64_t cap_ns = kBackoffFloorNs;
};

const Backoff& backoff() {
  static const Backoff b = [] {
    Backoff s;
    s.start_ns = static_cast<uint64_t>(setting(keys::kSchedYieldBackoffStartUs)) * 1000;
    // backoff_yield passes this to std::clamp as the upper bound, which must not be below
    // kBackoffFloorNs. A cap setting of 5 us therefore becomes 10000 ns.
    s.cap_ns = std::max<uint64_t>(
        static_cast<uint64_t>(setting(keys::kSchedYieldBackoffCapUs)) * 1000,
        kBackoffFloorNs);
    // The age of a run comes from a clock, so backoff would let timing decide between a yield and
    // a sleep; deterministic mode keeps it off.
    s.on = setting(keys::kSchedYieldBackoff) && !kernel::deterministic();
    if (s.on) {
      logf(LogLevel::info, kSleepTag,
           "[sched] yield_backoff: a run of yields with no other SVC sleeps after %llu us, at most %llu us at a time",
           ull(s.start_ns / 1000), ull(s.cap_ns / 1000));
    }
    return s;
  }();
  return b;
}

bool census_on() {
  static const bool on = setting(keys::kDiagYieldCensus);
  return on;
}

std::mutex g_census_lock;
std::atomic<uint64_t> g_census_prev{0};
std::atomic<uint64_t> g_census_next{0};

struct CensusRow {
  uint64_t yields;
  uint64_t sleeps;
  std::string name;
};

// Runs on whichever guest thread yields after the period has passed. Each thread's totals are
// exchanged into its census fields, so a row holds only what was added since the previous census.
void census(uint64_t now) {
  if (now < g_census_next.load(std::memory_order_relaxed)) return;
  // A yielding thread must not wait here while another one builds the report.
  std::unique_lock lock(g_census_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Another thread may have finished a census between the first test and taking the lock.
  if (now < g_census_next.load(std::memory_order_relaxed)) return;
  g_census_next.store(now + kCensusPeriodNs, std::memory_order_relaxed);

  std::vector<CensusRow> rows;
  for (const std::shared_ptr<KThread>& t : threads()) {
    const uint64_t y = t->yields.load(std::memory_order_relaxed);
    const uint64_t s = t->backoff_sleeps.load(std::memory_order_relaxed);
    const uint64_t dy = y - t->census_yields.exchange(y, std::memory_order_relaxed);
    const uint64_t ds = s - t->census_sleeps.exchange(s, std::memory_order_relaxed);
    if (dy == 0) continue;
    std::string name = t->name;
    if (name.empty()) {
      char h[16];
      std::snprintf(h, sizeof h, "0x%x", t->handle);
      name = h;
    }
    rows.push_back({dy, ds, std::move(name)});
  }
  const uint64_t prev = g_census_prev.exchange(now, std::memory_order_relaxed);
  if (prev == 0) return;  // the first census only starts the clock

  const double seconds = static_cast<double>(now - prev) / 1e9;
  double yields = 0, sleeps = 0;
  for (const CensusRow& r : rows) {
    yields += static_cast<double>(r.yields);
    sleeps += static_cast<double>(r.sleeps);
  }
  std::sort(rows.begin(), rows.end(), [](const CensusRow& a, const CensusRow& b) { return a.yields > b.yields; });
  std::string busiest;
  for (size_t i = 0; i < rows.size() && i < kCensusBusiest; ++i) {
    char item[160];
    std::snprintf(item, sizeof item, "%s%s %.0f/s (%.0f slept)", i == 0 ? "" : ", ", rows[i].name.c_str(),
                  static_cast<double>(rows[i].yields) / seconds, static_cast<double>(rows[i].sleeps) / seconds);
    busiest += item;
  }
  logf(LogLevel::info, kSleepTag, "yield census over %.1f s: %.0f yields/s (%.0f slept) in %zu threads%s%s", seconds,
       yields / seconds, sleeps / seconds, rows.size(), rows.empty() ? "" : "; busiest: ", busiest.c_str());
}

// A thread spinning on yields with nothing else in between sleeps a little
// once its run is old enough, so it stops burning a host processor.
void backoff_yield(KThread& t, const Ctx& ctx, uint64_t now, const Backoff& b) {
  const uint64_t hash = kernel::detail::yield_fingerprint(ctx);
  // The run goes on only if this yield is the very next SVC after the last one and the loop state
  // is one of the last two seen. For states A, B, A, B the first B restarts the run, and the next
  // A, found in yield_hash_prev, continues it.
  const bool same_run = t.yield_run != 0 && t.svc_count == t.yield_svc_count + 1 &&
                        (hash == t.yield_hash || hash == t.yield_hash_prev);
  uint32_t count = t.yield_run;
  if (!same_run) {
    t.yield_run_start = now;
    count = 0;
  }
  t.yield_run = count + 1;
  t.yield_svc_count = t.svc_count;
  t.yield_hash_prev = t.yield_hash;
  t.yield_hash = hash;

  // The first 64 yields of a run never sleep, however old the run is.
  if (t.yield_run <= kBackoffRun) {
    yield_host();
    return;
  }
  const uint64_t age = now > t.yield_run_start ? now - t.yield_run_start : 0;
  if (age >= b.start_ns) {
    t.backoff_sleeps.fetch_add(1, std::memory_order_relaxed);
    // The sleep is an eighth of the run's age: 800 us of spinning gives 100 us if the cap allows
    // it, and anything younger than 80 us gets the 10 us floor.
    const uint64_t ns = std::clamp<uint64_t>(age / 8, kBackoffFloorNs, b.cap_ns);
    kernel::detail::sleep_timer_ns(static_cast<int64_t>(ns));
  } else if (t.boosted.load(std::memory_order_relaxed)) {
    // The starvation guard sets boosted while it holds the thread at time-critical priority.
    yield_host();
  } else {
    Sleep(0);
  }
}

}  // namespace

uint64_t kernel::detail::yield_fingerprint(const Ctx& ctx) {
  // FNV-1a mixing, one whole register per step. A loop that counts in one of these registers gets
  // a new hash on each pass and so does not build up a run.
  uint64_t h = 0xCBF29CE484222325ull;
  for (int r = 19; r <= 28; ++r) {
    h ^= ctx.x[r];
    h *= 0x100000001B3ull;
  }
  return h;
}

namespace {

// The caller's return address picks a known polling loop's shorter sleep.
void sleep_thread(int64_t ns, Ctx* ctx) {
  if (ns >= kPollSleepMinNs) {
    const PollSleeps& table = poll_sleeps();
    for (uint32_t i = 0; i < table.count; ++i) {
      if (table.base + table.rows[i].offset == ctx->x[30]) {
        // A row can only shorten the sleep. A row of 0 makes the call fall through to the yield
        // path below.
        ns = std::min<int64_t>(ns, static_cast<int64_t>(table.rows[i].sleep_ns));
        break;
      }
    }
  }
  if (ns > 0) {
    sleep_ns(ns);
    return;
  }
  // Without a KThread there is nowhere to keep counters or a run.
  KThread* t = current_thread();
  if (!t) {
    yield_host();
    return;
  }
  t->yields.fetch_add(1, std::memory_order_relaxed);
  const Backoff& b = backoff();
  const bool with_census = census_on();
  // With both features off, a yield costs no clock read.
  if (!with_census && !b.on) {
    yield_host();
    return;
  }
  const uint64_t now = ft::now_ns();
  if (with_census) census(now);
  if (!b.on) {
    yield_host();
    return;
  }
  backoff_yield(*t, *ctx, now, b);
}

}  // namespace

ZOLT_SVC_ENTRY(svc_sleep_thread, sleep_thread)

}  // namespace zolt
