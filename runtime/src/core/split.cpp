/*
 * Turns the render thread's running phase and event totals into per-frame averages and logs them
 * as three lines per window of at least 10 s. split_frame_at subtracts the totals copied at the
 * previous report, and tsc_to_ns converts the tick differences with a ratio measured against
 * now_ns. split_read_switch must run first: it calibrates the clock, then sets the flag without
 * which split_frame does nothing. The report state has no lock and belongs to the render thread,
 * while the calibration may be used from several threads.
 */
#include "core/split.h"

#include <mutex>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/log.h"
#include "win/error.h"
#include "win/thread.h"
#include "core/keys.h"

namespace zolt::ft {

std::atomic<uint8_t> g_split_on{0};
// Running totals that are not reset here; a report takes the difference from its last snapshot.
uint64_t g_split_ticks[kSplitPhases];
uint64_t g_split_cnt[kSplitCounters];

namespace {

// The lock guards the base pair and the recalibration. The atomics are also read outside it, so a
// conversion normally takes no lock.
struct Calibration {
  std::mutex mu;
  // 0 means not calibrated yet.
  std::atomic<double> ns_per_tick{0.0};
  uint64_t base_ns = 0;  // performance counter at calibration, in ns
  uint64_t base_tick = 0;
  std::atomic<uint64_t> last_check_ns{0};
};

Calibration& calibration() {
  static Calibration* c = new Calibration;
  return *c;
}

// The tick, the frame count and the totals at the start of the current window.
struct Report {
  bool started = false;
  uint64_t tick = 0;
  uint64_t frames = 0;
  uint64_t ticks[kSplitPhases] = {};
  uint64_t cnt[kSplitCounters] = {};
};
Report g_report;  // render thread only

}  // namespace

uint64_t ticks() { return zwin::mono_ns(); }

// A second caller blocks until the first has finished, then sees the ratio and returns.
void tsc_init() {
  Calibration& c = calibration();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.ns_per_tick.load(std::memory_order_relaxed) > 0) return;
  c.base_ns = now_ns();
  c.base_tick = ticks();
  // The ratio needs a measurable span, so the first caller is held for about 20 ms.
  Sleep(20);
  const uint64_t ns = now_ns();
  const uint64_t t = ticks();
  // Used only when one of the clocks did not advance over the sleep; a later tsc_to_ns replaces it
  // once the span is long enough.
  double ratio = 0.3;
  if (t > c.base_tick && ns > c.base_ns) {
    ratio = static_cast<double>(ns - c.base_ns) / static_cast<double>(t - c.base_tick);
  }
  c.ns_per_tick.store(ratio, std::memory_order_relaxed);
  c.last_check_ns.store(ns, std::memory_order_relaxed);
}

// Scales a length of time; no base is added, so the result is not a point on the now_ns clock. The
// first call may sleep in tsc_init.
uint64_t tsc_to_ns(uint64_t t) {
  Calibration& c = calibration();
  if (c.ns_per_tick.load(std::memory_order_relaxed) <= 0) tsc_init();
  const uint64_t now = now_ns();
  // Keeps the lock off the common path: it is taken only when the last check is more than a second
  // old.
  if (now > c.last_check_ns.load(std::memory_order_relaxed) + 1000000000ull) {
    std::lock_guard<std::mutex> lock(c.mu);
    const uint64_t tick = ticks();
    // The base never moves: the ratio is taken over an ever longer span.
    if (tick > c.base_tick && now > c.base_ns + 100000000ull) {
      c.ns_per_tick.store(static_cast<double>(now - c.base_ns) / static_cast<double>(tick - c.base_tick),
                          std::memory_order_relaxed);
    }
    // Also stored when the span was still too short, so the next try comes a second later and not
    // on the next call.
    c.last_check_ns.store(now, std::memory_order_relaxed);
  }
  return static_cast<uint64_t>(static_cast<double>(t) * c.ns_per_tick.load(std::memory_order_relaxed));
}

void split_read_switch() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!setting(keys::kProfRenderSplit)) return;
    // Calibrated before the flag is set, so the render thread does not meet the 20 ms sleep inside
    // a frame.
    tsc_init();
    g_split_on.store(1, std::memory_order_relaxed);
    logf(LogLevel::info, "prof", "render split on: one line per 10 s");
  });
}

void split_frame(uint64_t frames) {
  if (split_on()) detail::split_frame_at(frames, ticks());
}

// The first call only opens a window. Later calls return early until 10 s have passed, so a window
// ends at the first present after that.
void detail::split_frame_at(uint64_t frames, uint64_t now) {
  if (!split_on()) return;
  Report& r = g_report;
  auto snapshot = [&] {
    for (int i = 0; i < kSplitPhases; ++i) r.ticks[i] = g_split_ticks[i];
    for (int i = 0; i < kSplitCounters; ++i) r.cnt[i] = g_split_cnt[i];
  };
  if (!r.started) {
    r.started = true;
    r.tick = now;
    r.frames = frames;
    snapshot();
    return;
  }
  const uint64_t window_ns = tsc_to_ns(now - r.tick);
  if (window_ns < 10000000000ull) return;
  // A frame counter that went backwards counts as no frames instead of wrapping to a huge number.
  const uint64_t n = frames > r.frames ? frames - r.frames : 0;
  if (n == 0) {
    r.tick = now;
    return;
  }
  const double fr = static_cast<double>(n);
  double ms[kSplitPhases];
  for (int i = 0; i < kSplitPhases; ++i) {
    // Ticks to ns, to ms, to one frame's share: 3000000000 ns over 600 frames is 5 ms.
    ms[i] = static_cast<double>(tsc_to_ns(g_split_ticks[i] - r.ticks[i])) / 1e6 / fr;
  }
  uint64_t d[kSplitCounters];
  double c[kSplitCounters];
  for (int i = 0; i < kSplitCounters; ++i) {
    d[i] = g_split_cnt[i] - r.cnt[i];
    c[i] = static_cast<double>(d[i]) / fr;
  }
  // Must follow the differences above, which would all be zero against a fresh snapshot.
  snapshot();
  // 10 s with 600 frames gives 16.67 ms per frame and 60 fps.
  const double interval = static_cast<double>(window_ns) / 1e6 / fr;
  const double fps = interval > 0 ? 1000.0 / interval : 0.0;
  const double busy = interval - ms[kSplitIdle];
  // gpu_wait and the present's end are printed as parts of replay and present, so they are not
  // subtracted a second time.
  const double other = busy - ms[kSplitReplay] - ms[kSplitPresent] - ms[kSplitSubmit];
  logf(LogLevel::info, "prof",
       "render split, %llu frames, %.1f fps, ms/frame: interval %.2f, render busy %.2f, idle %.2f | replay %.2f "
       "(gpu_wait %.2f), present %.2f (end %.2f), submit %.2f, other %.2f | per frame: draws %.0f, cmds bind %.0f "
       "draw %.0f dyn %.0f barrier %.0f, passes %.1f, epoch bumps %.0f, set_reuse hit %.0f miss %.0f, submissions "
       "%.1f | bind_coalesce: calls skipped %.0f, merged away %.0f",
       static_cast<unsigned long long>(n), fps, interval, busy, ms[kSplitIdle], ms[kSplitReplay], ms[kSplitGpuWait],
       ms[kSplitPresent], ms[kSplitPresentEnd], ms[kSplitSubmit], other, c[0], c[1], c[2], c[3], c[4], c[5], c[6],
       c[7], c[8], c[9], c[10], c[11]);
  // Hits plus misses, the base of the hit rate: 900 and 100 give 90.0 %. Both sums may be 0, hence
  // the tests before each division below.
  const uint64_t lookups = d[14] + d[15];
  const uint64_t sets = d[7] + d[8];
  logf(LogLevel::info, "prof",
       "render split resolve, per frame: texture resolves %.0f (%.2f per draw) + %.0f from the draw's array | "
       "pool_lookup %.0f, cache hit %.1f %% | set_reuse hit %.1f %% | epoch bumps: gpu_wrote %.0f, end_pass %.0f, "
       "begin pass %.0f, feedback %.0f, vol3d %.0f, targets %.0f, submission %.1f, skipped end_pass %.0f targets "
       "%.0f",
       c[12], d[0] ? static_cast<double>(d[12]) / static_cast<double>(d[0]) : 0.0, c[13],
       static_cast<double>(lookups) / fr, lookups ? 100.0 * static_cast<double>(d[14]) / static_cast<double>(lookups) : 0.0,
       sets ? 100.0 * static_cast<double>(d[7]) / static_cast<double>(sets) : 0.0, c[16], c[17], c[18], c[19], c[20],
       c[21], c[22], c[23], c[24]);
  logf(LogLevel::info, "prof",
       "render split setup, ms/frame %.3f (texpoll + mirror + outend) | per frame: tex polls %.1f (empty %.1f, pages "
       "%.1f), absorb_writes %.1f (empty %.1f, pages %.1f = %.0f KiB), write-watch words read %.0f",
       ms[kSplitSetup], c[25], c[26], c[27], c[28], c[29], c[30], c[30] * 4.0, c[31]);
  // The tick taken before the logging, so the time spent on these lines falls into the next
  // window.
  r.tick = now;
  r.frames = frames;
}

}  // namespace zolt::ft
