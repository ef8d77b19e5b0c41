/*
 * Measures frames and the work done in them, and logs the slow ones from a monitor thread. Phase
 * times and tracked values are running totals. While the monitor is on, soak_note_frame subtracts
 * the copies taken at the previous frame to get one frame's share, and a frame over the threshold
 * becomes an event in g_events. The monitor thread drains those events into slow-frame lines and
 * reads the stamp ring for the periodic summary. hitch_start prepares the threshold and the copies
 * before it turns recording on, and hitch_stop waits for the thread to end.
 */
#include "core/hitch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "core/abi.h"
#include "core/config.h"
#include "core/frametimes.h"
#include "core/log.h"
#include "core/soak.h"
#include "core/watchdog.h"
#include "win/error.h"
#include "win/thread.h"
#include "win/wait.h"
#include "core/keys.h"

namespace zolt {

// Set by a thread's first hitch_note_game_present and not cleared here, so a thread that once
// presented keeps counting as a presenter.
constinit __attribute__((tls_model("initial-exec"))) thread_local bool detail::t_presenter = false;

namespace {

constexpr size_t kMaxTracked = 32;
constexpr size_t kMaxEvents = 256;

// Indexed by HitchPhase, so the order must match the enum; a missing entry would leave a null
// pointer for the %s formats.
const char* const kPhaseText[kHitchPhases] = {
    "idle",
    "replay",
    "gpu slot wait",
    "submit",
    "uploads",
    "pipeline creation",
    "lock waits",
    "write-watch arming",
    "present",
    "limiter",
    "acquire",
    "end/queue present",
    "write-fault handler",
    "present back pressure",
    "GPU sync waits (all threads)",
    "memory pool imports",
    "presenting thread in system calls",
    "IPC",
    "waits",
};

// Stamp n lives in slot n % kFrameRingSize, written before g_frames is raised to n + 1.
uint64_t g_ring[kFrameRingSize];
std::atomic<uint64_t> g_frames{0};

// Totals in ticks that are not reset; a frame's share is g_phase minus g_phase_prev.
std::atomic<uint64_t> g_phase[kHitchPhases];
std::atomic<uint64_t> g_phase_prev[kHitchPhases];

// Exactly one of the two functions is set. A counter is reported as its change over the frame, a
// level as its reading at the frame's end.
struct Tracked {
  const char* name;
  uint64_t (*counter)();
  int64_t (*level)();
};
Tracked g_tracked[kMaxTracked];
std::atomic<uint64_t> g_tracked_prev[kMaxTracked];
// Raised with release only after the entry below it is filled, so readers that load it with
// acquire need no lock.
std::atomic<uint32_t> g_tracked_count{0};
std::mutex g_tracked_mu;  // serialises appends only

// Zero means that no present has been noted yet.
std::atomic<uint64_t> g_last_present{0};

// Tests replace the performance counter, so frame times and the monitor's
// hold-off and summary period follow a clock they drive.
std::atomic<uint64_t (*)()> g_clock{nullptr};
std::atomic<uint64_t> g_longest_gap{0};

thread_local bool t_render = false;

// Phases and longest_gap are kept in ticks and converted only when the line is built. tracked
// holds differences for counters and plain readings for levels.
struct HitchEvent {
  double frame_ms;
  uint64_t frame;
  double t_s;
  int64_t tracked[kMaxTracked];
  uint64_t phase[kHitchPhases];
  uint64_t longest_gap;
};

std::mutex g_ev_mu;
// Allocated and not deleted, so a thread still running during static destruction finds it alive.
std::vector<HitchEvent>* g_events = new std::vector<HitchEvent>;

// start_mu serialises start and stop and guards the thread handle; wait_mu guards stop. period_s
// is a plain field, so it has to be written before the thread is created.
struct Monitor {
  std::mutex start_mu;
  HANDLE thread = nullptr;
  std::mutex wait_mu;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<uint64_t> threshold{0};
  std::atomic<uint64_t> start_stamp{0};
  std::atomic<bool> on{false};
  double period_s = 0;
  bool report_registered = false;
  int pass_ms = 100;
  std::atomic<uint64_t> passes{0};
};

Monitor& monitor() {
  static Monitor* m = new Monitor;
  return *m;
}

// The fallback of 1.0 keeps the divisions by the frequency defined.
double freq() {
  static const double f = [] {
    LARGE_INTEGER v;
    QueryPerformanceFrequency(&v);
    return v.QuadPart > 0 ? static_cast<double>(v.QuadPart) : 1.0;
  }();
  return f;
}

// At 10,000,000 ticks per second, 166,667 ticks give 16.67 ms.
double ticks_ms(uint64_t t) { return static_cast<double>(t) * 1000.0 / freq(); }

// A negative level survives the trip through uint64_t: it is cast back to int64_t before it is
// shown.
uint64_t tracked_value(const Tracked& e) {
  return e.counter ? e.counter() : static_cast<uint64_t>(e.level());
}

// Sets the baseline for the first recorded frame; without it that frame would be charged with
// everything counted before the monitor started.
void take_copies() {
  const uint32_t n = g_tracked_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; ++i) g_tracked_prev[i].store(tracked_value(g_tracked[i]), std::memory_order_relaxed);
  for (int p = 0; p < kHitchPhases; ++p) {
    g_phase_prev[p].store(g_phase[p].load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

// ", name 1.2" for each listed phase of at least 0.05 ms.
std::string detail_list(const HitchEvent& e, std::initializer_list<int> phases) {
  std::string out;
  char buf[96];
  for (int p : phases) {
    const double ms = ticks_ms(e.phase[p]);
    // Anything shorter would print as 0.0.
    if (ms < 0.05) continue;
    std::snprintf(buf, sizeof buf, "%s%s %.1f", out.empty() ? "" : ", ", kPhaseText[p], ms);
    out += buf;
  }
  return out;
}

std::string in_parens(const std::string& list) { return list.empty() ? std::string() : " (" + list + ")"; }

// The slow-frame line of one event; `others` slow frames came in the same second.
std::string hitch_line(const HitchEvent& e, size_t others) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "frame %llu took %.1f ms (t=%.1f s)", static_cast<unsigned long long>(e.frame),
                e.frame_ms, e.t_s);
  std::string line = buf;
  const uint32_t n = g_tracked_count.load(std::memory_order_acquire);
  bool any = false;
  for (uint32_t i = 0; i < n; ++i) {
    // Unchanged counters and levels at zero are left out. A counter that rose by 3 prints as "+3",
    // a level that reads 3 as "=3".
    if (e.tracked[i] == 0) continue;
    std::snprintf(buf, sizeof buf, "%s%s %s%lld", any ? ", " : "; during it: ", g_tracked[i].name,
                  g_tracked[i].counter ? "+" : "=", static_cast<long long>(e.tracked[i]));
    line += buf;
    any = true;
  }
  if (!any) line += "; nothing tracked (compiles, uploads, write faults) changed in it";

  const double idle = ticks_ms(e.phase[kHitchIdle]);
  const double replay = ticks_ms(e.phase[kHitchReplay]);
  const double present = ticks_ms(e.phase[kHitchPresent]);
  // A 40 ms frame with idle 2, replay 30 and present 5 leaves 3 ms. The clamp is needed because a
  // timer adds its whole span when it ends, so a phase begun in an earlier frame can exceed this
  // one.
  const double other = std::max(0.0, e.frame_ms - idle - replay - present);
  // These phases only break down the replay figure; they are not subtracted from the frame time a
  // second time.
  const std::string replay_list = in_parens(detail_list(
      e, {kHitchGpuSlotWait, kHitchSubmit, kHitchUploads, kHitchPipelineCreation, kHitchLockWaits}));
  const std::string present_list = in_parens(detail_list(e, {kHitchLimiter, kHitchAcquire, kHitchEndQueuePresent}));
  std::snprintf(buf, sizeof buf, "; render thread ms: idle %.1f, replay %.1f", idle, replay);
  line += buf;
  line += replay_list;
  std::snprintf(buf, sizeof buf, ", present %.1f", present);
  line += buf;
  line += present_list;
  std::snprintf(buf, sizeof buf, ", other %.1f", other);
  line += buf;

  std::snprintf(buf, sizeof buf, "; game ms: longest gap between presents %.1f", ticks_ms(e.longest_gap));
  line += buf;
  for (int p : {kHitchPresentBackPressure, kHitchGpuSyncWaits}) {
    const double ms = ticks_ms(e.phase[p]);
    if (ms < 0.05) continue;
    std::snprintf(buf, sizeof buf, ", %s %.1f", kPhaseText[p], ms);
    line += buf;
  }
  const double sys = ticks_ms(e.phase[kHitchPresenterSyscalls]);
  if (sys >= 0.05) {
    std::snprintf(buf, sizeof buf, ", presenting thread in system calls %.1f", sys);
    line += buf;
    line += in_parens(detail_list(e, {kHitchIpc, kHitchWaits}));
  }
  const std::string any_thread = detail_list(e, {kHitchWriteFault, kHitchWriteWatchArm, kHitchPoolImports});
  if (!any_thread.empty()) line += "; any thread ms: " + any_thread;
  if (others > 0) {
    std::snprintf(buf, sizeof buf, " (+%zu more slow frames in the last second)", others);
    line += buf;
  }
  return line;
}

}  // namespace

uint64_t hitch_ticks() {
  if (uint64_t (*clock)() = g_clock.load(std::memory_order_acquire)) return clock();
  LARGE_INTEGER v;
  QueryPerformanceCounter(&v);
  return static_cast<uint64_t>(v.QuadPart);
}

void hitch_phase_add(int phase, uint64_t ticks) {
  if (phase < 0 || phase >= kHitchPhases) return;
  // Relaxed order is enough: the totals publish no other data.
  g_phase[phase].fetch_add(ticks, std::memory_order_relaxed);
}

void hitch_set_render_thread() { t_render = true; }
bool hitch_on_render_thread() { return t_render; }

void hitch_note_game_present() {
  detail::t_presenter = true;
  detail::t_svc_counts = nullptr;  // its calls are timed by the dispatcher
  const uint64_t now = hitch_ticks();
  const uint64_t last = g_last_present.exchange(now, std::memory_order_relaxed);
  // The first present has no predecessor, and a second presenting thread may already have stored a
  // later stamp.
  if (last == 0 || now <= last) return;
  const uint64_t gap = now - last;
  uint64_t cur = g_longest_gap.load(std::memory_order_relaxed);
  // Raises the maximum without a lock. A failed exchange reloads cur, so the loop ends once this
  // gap is stored or a longer one is found.
  while (gap > cur && !g_longest_gap.compare_exchange_weak(cur, gap, std::memory_order_relaxed)) {
  }
}


namespace {
// The entry and its baseline are written before the count goes up, so a frame never sees a
// half-filled entry or reports a counter's whole past as one change. Registrations beyond 32 are
// ignored. The callback runs under g_tracked_mu and so must not register another value.
void add_tracked(const char* name, uint64_t (*counter)(), int64_t (*level)()) {
  std::lock_guard<std::mutex> lock(g_tracked_mu);
  const uint32_t n = g_tracked_count.load(std::memory_order_relaxed);
  if (n >= kMaxTracked) return;
  g_tracked[n] = {name ? name : "?", counter, level};
  g_tracked_prev[n].store(counter ? counter() : static_cast<uint64_t>(level()), std::memory_order_relaxed);
  g_tracked_count.store(n + 1, std::memory_order_release);
}
}  // namespace

void hitch_add_counter(const char* name, uint64_t (*fn)()) {
  if (fn) add_tracked(name, fn, nullptr);
}

void hitch_add_level(const char* name, int64_t (*fn)()) {
  if (fn) add_tracked(name, nullptr, fn);
}

// Stamps the ring even while the monitor is off, as the ring has other readers. The count is
// loaded and stored in separate steps, so calls must not overlap.
void soak_note_frame() {
  const uint64_t stamp = hitch_ticks();
  const uint64_t n = g_frames.load(std::memory_order_relaxed);
  const bool has_prev = n != 0;
  const uint64_t prev = has_prev ? g_ring[(n - 1) % kFrameRingSize] : 0;
  g_ring[n % kFrameRingSize] = stamp;
  g_frames.store(n + 1, std::memory_order_release);

  Monitor& m = monitor();
  if (!m.on.load(std::memory_order_acquire)) return;

  const uint32_t count = g_tracked_count.load(std::memory_order_acquire);
  uint64_t values[kMaxTracked];
  // Each value is read once and serves both the event and the next baseline, so work counted in
  // between falls into the next frame instead of being lost.
  for (uint32_t i = 0; i < count; ++i) values[i] = tracked_value(g_tracked[i]);
  uint64_t sums[kHitchPhases];
  for (int p = 0; p < kHitchPhases; ++p) sums[p] = g_phase[p].load(std::memory_order_relaxed);
  // Cleared on each recorded frame, slow or not; otherwise an old gap would show up in a later
  // slow frame.
  const uint64_t gap = g_longest_gap.exchange(0, std::memory_order_relaxed);

  const uint64_t threshold = m.threshold.load(std::memory_order_relaxed);
  // The first frame has no interval, and a threshold of zero turns slow-frame events off.
  if (has_prev && stamp > prev && threshold != 0 && stamp - prev > threshold) {
    HitchEvent e{};
    e.frame_ms = ticks_ms(stamp - prev);
    e.frame = n + 1;
    e.t_s = static_cast<double>(stamp - m.start_stamp.load(std::memory_order_relaxed)) / freq();
    for (uint32_t i = 0; i < count; ++i) {
      // The unsigned difference is cast to signed, so a counter that falls from 10 to 7 shows as
      // -3.
      e.tracked[i] = g_tracked[i].counter
                         ? static_cast<int64_t>(values[i] - g_tracked_prev[i].load(std::memory_order_relaxed))
                         : static_cast<int64_t>(values[i]);
    }
    for (int p = 0; p < kHitchPhases; ++p) e.phase[p] = sums[p] - g_phase_prev[p].load(std::memory_order_relaxed);
    e.longest_gap = gap;
    std::lock_guard<std::mutex> lock(g_ev_mu);
    // Once 256 events wait for the monitor, further ones are dropped and are also missing from the
    // "more slow frames" number.
    if (g_events->size() < kMaxEvents) g_events->push_back(e);
  }
  for (uint32_t i = 0; i < count; ++i) g_tracked_prev[i].store(values[i], std::memory_order_relaxed);
  for (int p = 0; p < kHitchPhases; ++p) g_phase_prev[p].store(sums[p], std::memory_order_relaxed);
}

uint64_t frame_ring_count() { return g_frames.load(std::memory_order_acquire); }

uint64_t frame_ring_stamp(uint64_t n) { return g_ring[n % kFrameRingSize]; }

// Interval i lies between stamps i - 1 and i, so the first possible one is 1 and a full ring
// yields 65,535. With count 70,000 and first 0 the loop starts at 4,465, whose predecessor 4,464
// is the oldest stamp still held.
std::vector<double> frame_intervals_since(uint64_t first, uint64_t count) {
  std::vector<double> out;
  // Has to be read before the slots, because the check below recognises overwritten stamps by
  // their being later than this.
  const uint64_t now = hitch_ticks();
  uint64_t i = std::max<uint64_t>(first, 1);
  if (count > kFrameRingSize - 1) i = std::max<uint64_t>(i, count - (kFrameRingSize - 1));
  if (i < count) out.reserve(static_cast<size_t>(count - i));
  for (; i < count; ++i) {
    const uint64_t a = g_ring[(i - 1) % kFrameRingSize];
    const uint64_t b = g_ring[i % kFrameRingSize];
    // A stamp later than our own reading was overwritten meanwhile.
    if (b > now || a > now || b < a) continue;
    out.push_back(ticks_ms(b - a));
  }
  return out;
}

// The mean is frames over total time: 10 ms and 30 ms give 50 fps. Of 150 sorted intervals the
// median is index 75, the upper of the middle two, and p99 is index 148. low1_fps is the rate of
// that single interval, not an average of the slowest ones.
FrameStats frame_stats(std::vector<double>& ms) {
  FrameStats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  double sum = 0;
  for (double v : ms) sum += v;
  s.mean_fps = sum > 0 ? static_cast<double>(n) * 1000.0 / sum : 0.0;
  s.median_ms = ms[n / 2];
  s.p99_ms = ms[std::min(n - 1, static_cast<size_t>(std::floor(static_cast<double>(n) * 0.99)))];
  s.low1_fps = s.p99_ms > 0 ? 1000.0 / s.p99_ms : 0.0;
  s.worst_ms = ms.back();
  for (double v : ms) {
    if (v > 2.0 * s.median_ms) ++s.over_2x_median;
  }
  return s;
}

namespace {

std::string report_section() { return "\n" + frame_times_summary(30); }

// Swaps the events out under the lock and formats after releasing it, so the frame thread does not
// wait for logging. Events of 40, 90 and 55 ms give one line for the 90 ms frame with "+2 more".
void log_slowest() {
  std::vector<HitchEvent> events;
  {
    std::lock_guard<std::mutex> lock(g_ev_mu);
    events.swap(*g_events);
  }
  if (events.empty()) return;
  size_t best = 0;
  for (size_t i = 1; i < events.size(); ++i) {
    if (events[i].frame_ms > events[best].frame_ms) best = i;
  }
  logf(LogLevel::warning, "hitch", "%s", hitch_line(events[best], events.size() - 1).c_str());
}

// Moves seen_frames up to count. The next call's first interval then starts at the last stamp
// covered here, so none is skipped or counted twice. A stall is reported only once some frame has
// been presented.
void log_summary(double period_s, uint64_t& seen_frames) {
  const uint64_t count = frame_ring_count();
  std::vector<double> ms = frame_intervals_since(seen_frames, count);
  diag::host_probe_tick(count != 0);
  if (ms.empty()) {
    if (count != 0) logf(LogLevel::warning, "hitch", "no frame presented in the last %.1f s", period_s);
  } else {
    double sum = 0;
    for (double v : ms) sum += v;
    const FrameStats s = frame_stats(ms);
    logf(LogLevel::info, "hitch",
         "%llu frames in %.1f s: mean %.1f fps, 1%% low %.1f fps, worst %.1f ms, %zu over 2x the median (%.1f ms)",
         static_cast<unsigned long long>(count - seen_frames), sum / 1000.0, s.mean_fps, s.low1_fps, s.worst_ms,
         s.over_2x_median, s.median_ms);
  }
  seen_frames = count;
}

DWORD monitor_main(void*) {
  log_set_thread_name("hitch");
  Monitor& m = monitor();
  // Non-positive (or not a number) disables summaries; a huge one is a very long period.
  const double period = m.period_s > 0 ? std::min(m.period_s, 1e7) : 0.0;
  // With the period capped at 1e7 seconds, a 10 MHz counter gives 1e14 ticks, which fits the
  // integer.
  const uint64_t period_ticks = static_cast<uint64_t>(period * freq());
  const uint64_t second = static_cast<uint64_t>(freq());
  bool lined = false;
  uint64_t last_line = 0;
  uint64_t deadline = hitch_ticks() + period_ticks;
  uint64_t seen_frames = frame_ring_count();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m.wait_mu);
      m.cv.wait_for(lock, std::chrono::milliseconds(m.pass_ms), [&] { return m.stop; });
      if (m.stop) return 0;
    }
    const uint64_t now = hitch_ticks();
    // The first slow frame is logged on the next pass. After a line, events gather for over a
    // second and then share one line.
    if (!lined || now - last_line > second) {
      bool had;
      {
        std::lock_guard<std::mutex> lock(g_ev_mu);
        had = !g_events->empty();
      }
      if (had) {
        log_slowest();
        lined = true;
        last_line = hitch_ticks();
      }
    }
    if (period > 0 && now >= deadline) {
      log_summary(period, seen_frames);
      // Counted from now and not from the old deadline, so a delayed pass does not set off a burst
      // of summaries.
      deadline = hitch_ticks() + period_ticks;
    }
    // Released at the end of the pass: whoever sees the new number through hitch_monitor_passes
    // also sees what the pass wrote.
    m.passes.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

void hitch_start() {
  if (!setting(keys::kDiagHitchLog)) return;
  Monitor& m = monitor();
  std::lock_guard<std::mutex> lock(m.start_mu);
  if (m.thread) return;
  const double period = setting(keys::kDiagHitchSummaryS);
  const double hitch_ms = setting(keys::kDiagHitchMs);
  m.start_stamp.store(hitch_ticks(), std::memory_order_relaxed);
  const double threshold = hitch_ms / 1000.0 * freq();
  // 50 ms at 10 MHz becomes 500,000 ticks. Zero, negative and NaN settings give 0, and the upper
  // bound avoids converting a double that does not fit, which is undefined.
  m.threshold.store(hitch_ms > 0 ? (threshold < 1.8e19 ? static_cast<uint64_t>(threshold) : UINT64_MAX) : 0,
                    std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> ev(g_ev_mu);
    g_events->clear();
  }
  take_copies();
  // Comes after the threshold, the cleared events and the baselines; the release pairs with the
  // acquire load in soak_note_frame.
  m.on.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> w(m.wait_mu);
    // An earlier hitch_stop leaves this true, and the new thread would return at its first wait.
    m.stop = false;
  }
  m.period_s = period;
  m.thread = CreateThread(nullptr, 0, &monitor_main, nullptr, 0, nullptr);
  if (!m.thread) {
    // Without a thread nothing would drain the events, so recording goes off again.
    m.on.store(false, std::memory_order_release);
    logf(LogLevel::warning, "diag", "hitch log: cannot start its thread");
    return;
  }
  // Survives stop and restart, so the report section is added once.
  if (!m.report_registered) {
    diag_add_report(&report_section, false);
    m.report_registered = true;
  }
  logf(LogLevel::info, "diag",
       "hitch log: frame summary every %.0f s, frames over %.0f ms logged (at most one line per second)", period,
       hitch_ms);
}

namespace detail {

void hitch_set_clock(uint64_t (*ticks)()) { g_clock.store(ticks, std::memory_order_release); }

// At least 1 ms, so that the monitor does not spin.
void hitch_set_pass_ms(int ms) { monitor().pass_ms = ms > 0 ? ms : 1; }

uint64_t hitch_monitor_passes() { return monitor().passes.load(std::memory_order_acquire); }
uint64_t hitch_phase_total(int phase) {
  return phase >= 0 && phase < kHitchPhases ? g_phase[phase].load(std::memory_order_relaxed) : 0;
}

// The first entry of that name wins; *value is left alone when the result is false.
bool hitch_tracked_value(const char* name, int64_t* value) {
  const uint32_t n = g_tracked_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; ++i) {
    if (name && std::strcmp(g_tracked[i].name, name) == 0) {
      *value = static_cast<int64_t>(tracked_value(g_tracked[i]));
      return true;
    }
  }
  return false;
}

}  // namespace detail

// Holds start_mu until the thread has ended, so a concurrent hitch_start cannot run a second
// monitor beside it. Must not be called on the monitor thread, which would wait for itself. Events
// not yet logged are discarded by the next start.
void hitch_stop() {
  Monitor& m = monitor();
  std::lock_guard<std::mutex> lock(m.start_mu);
  m.on.store(false, std::memory_order_release);
  if (!m.thread) return;
  {
    std::lock_guard<std::mutex> w(m.wait_mu);
    // Set under wait_mu so that the change cannot slip between the monitor's check of stop and its
    // going to sleep.
    m.stop = true;
  }
  m.cv.notify_all();
  WaitForSingleObject(m.thread, INFINITE);
  CloseHandle(m.thread);
  m.thread = nullptr;
}

}  // namespace zolt
