/*
 * Paces frames by chaining deadlines one period apart, sleeping until shortly before each and
 * spinning the rest, and records how long frames took and how late they woke. Rates, the hook and
 * the smoothed sleep overshoot are atomics, while the schedule and the recorded samples sit under
 * one mutex that is released during the wait. Statistics are copied out under that mutex and
 * computed after it. Separate helpers choose frame caps for a display's refresh rate and keep a
 * five-second window of frame times for an fps readout.
 */
#include "gfx/frame_limiter.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "win/error.h"
#include "win/event.h"
#include "win/thread.h"
#include "win/wait.h"

namespace zolt {
namespace {

constexpr const char* kFrameLimiterTag = "limiter";
constexpr size_t kRing = 8192;
// Wraps the index with a bit mask, which works only while kRing is a power of two.
constexpr size_t kRingMask = kRing - 1;
constexpr DWORD kTimerAllAccess = 0x1F0003;

std::atomic<uint8_t> g_unpaced{0};
std::atomic<uint8_t> g_player_cap{0};

int64_t frequency() {
  static const int64_t f = [] {
    LARGE_INTEGER v{};
    QueryPerformanceFrequency(&v);
    return int64_t(v.QuadPart);
  }();
  return f;
}

HANDLE make_timer() {
  return CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, kTimerAllAccess);
}

// Each waiting thread sleeps on a timer of its own.
struct ThreadTimer {
  HANDLE handle = nullptr;
  // Creation is tried once per thread; after a failure that thread spins instead of asking again
  // each frame.
  bool failed = false;
  ~ThreadTimer() {
    if (handle) CloseHandle(handle);
  }
};
thread_local ThreadTimer t_timer;

// Keeps the latest 8192 values; once full, a push overwrites the oldest. Slots 0 to count - 1 are
// the filled ones, also before the first wrap.
struct Ring {
  uint64_t values[kRing];
  size_t count = 0;
  size_t next = 0;
  void push(uint64_t v) {
    values[next] = v;
    next = (next + 1) & kRingMask;
    if (count < kRing) ++count;
  }
  void clear() { count = next = 0; }
  // The recorded values in ms (order does not matter to the statistics).
  std::vector<double> ms() const {
    std::vector<double> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = double(values[i]) * 1e-6;
    return out;
  }
};

// Zero stands for "no limit", and NaN and negative rates are folded into it.
double rate_word(double fps) { return std::isnan(fps) || fps < 0 ? 0.0 : fps; }

// `v` must not be empty, or size() - 1 would wrap around. For 150 values the index is floor(148.5)
// = 148.
double p99_of_sorted(const std::vector<double>& v) {
  const size_t i = std::min(v.size() - 1, size_t(std::floor(double(v.size()) * 0.99)));
  return v[i];
}

}  // namespace

struct FrameLimiter::Impl {
  LimiterClock clock;
  std::atomic<double> target{0};
  std::atomic<double> maximum{0};
  std::atomic<void (*)(void*)> hook{nullptr};
  std::atomic<void*> hook_user{nullptr};
  // Not waited on: wait_until only tests it to learn whether such timers can be created, and
  // sleeps on the thread's own.
  HANDLE timer = nullptr;

  mutable std::mutex mu;
  bool has_deadline = false;
  // In nanoseconds. As a double it carries the fraction of a period, such as 16666666.67 at 60
  // fps, along the chain instead of rounding it off each frame.
  double deadline = 0;
  bool has_previous = false;
  uint64_t previous = 0;
  Ring intervals;
  Ring lateness;
  uint64_t overran = 0;
  // Read and smoothed by every waiting thread, outside the mutex.
  std::atomic<double> overshoot{0};

  uint64_t now() const { return clock.now ? clock.now(clock.user) : FrameLimiter::now_ns(); }

  void wait_until(uint64_t deadline_ns) {
    if (clock.wait_until) {
      clock.wait_until(clock.user, deadline_ns);
      return;
    }
    zwin::use_precise_timer_slack();
    for (;;) {
      const uint64_t t = now();
      if (t >= deadline_ns) return;
      const uint64_t remain = deadline_ns - t;
      // The part left to spinning is twice the usual overshoot, held between 0.3 and 3 ms. With an
      // overshoot of 0.5 ms and 10 ms to go, it sleeps 9 ms.
      const double margin = std::clamp(2.0 * overshoot.load(std::memory_order_relaxed), 300000.0, 3000000.0);
      if (double(remain) <= margin) break;
      if (!timer) {
        Sleep(1);
        continue;
      }
      // After a wake the loop measures again, since a timer may end early; on failure the spin
      // below covers the whole remainder.
      if (!coarse_wait_timer(remain - uint64_t(margin))) break;
    }
    while (now() < deadline_ns) YieldProcessor();
  }

  bool coarse_wait_timer(uint64_t ns) {
    ThreadTimer& tt = t_timer;
    if (tt.failed) return false;
    if (!tt.handle) {
      tt.handle = make_timer();
      if (!tt.handle) {
        tt.failed = true;
        return false;
      }
    }
    LARGE_INTEGER due{};
    // A negative due time is relative and counts 100 ns units: 9 ms is -90000. At least one unit
    // is kept, because zero would no longer be a relative time.
    due.QuadPart = -std::max<int64_t>(int64_t(ns / 100), 1);
    const uint64_t t0 = now();
    if (!SetWaitableTimerEx(tt.handle, &due, 0, nullptr, nullptr, nullptr, 0)) return false;
    // The timeout lies 50 ms beyond the wait, so a timer that does not fire cannot hang the frame.
    WaitForSingleObject(tt.handle, DWORD(ns / 1000000 + 50));
    const uint64_t t1 = now();
    const double over = t1 > t0 + ns ? double(t1 - (t0 + ns)) : 0.0;
    double est = overshoot.load(std::memory_order_relaxed);
    // A moving average shared by the waiting threads: 400 us and a new 800 us give 450 us. A
    // failed exchange reloads `est`, so another thread's update is not lost.
    while (!overshoot.compare_exchange_weak(est, 0.875 * est + 0.125 * over, std::memory_order_relaxed)) {
    }
    return true;
  }
};

FrameLimiter::FrameLimiter() : FrameLimiter(LimiterClock{}) {}

FrameLimiter::FrameLimiter(const LimiterClock& clock) : impl_(std::make_unique<Impl>()) {
  impl_->clock = clock;
  impl_->timer = make_timer();
}

FrameLimiter::~FrameLimiter() {
  if (impl_->timer) CloseHandle(impl_->timer);
}

void FrameLimiter::set_target_fps(double fps) { impl_->target.store(rate_word(fps), std::memory_order_relaxed); }
void FrameLimiter::set_max_fps(double fps) { impl_->maximum.store(rate_word(fps), std::memory_order_relaxed); }
double FrameLimiter::target_fps() const { return impl_->target.load(std::memory_order_relaxed); }

// Zero means unlimited, so a plain minimum would be wrong: 60 and 0 give 60, 60 and 40 give 40.
double FrameLimiter::effective_fps() const {
  const double target = impl_->target.load(std::memory_order_relaxed);
  const double maximum = impl_->maximum.load(std::memory_order_relaxed);
  if (maximum <= 0) return target;
  if (target <= 0) return maximum;
  return std::min(target, maximum);
}

void FrameLimiter::set_pre_frame_hook(void (*hook)(void*), void* user) {
  // The user pointer goes first and the hook is released after it, so a thread that sees the new
  // hook does not pair it with the older pointer.
  impl_->hook_user.store(user, std::memory_order_relaxed);
  impl_->hook.store(hook, std::memory_order_release);
}

void FrameLimiter::run_pre_frame_hook() {
  if (auto* hook = impl_->hook.load(std::memory_order_acquire)) hook(impl_->hook_user.load(std::memory_order_relaxed));
}

uint64_t FrameLimiter::begin_frame_nohook() {
  Impl& m = *impl_;
  const uint64_t entry = m.now();
  const double rate = effective_fps();
  if (rate <= 0 || frame_limiter_unpaced()) {
    std::lock_guard hold(m.mu);
    // Dropping the deadline makes pacing start a fresh chain when it resumes. Intervals are still
    // recorded.
    m.has_deadline = false;
    if (m.has_previous) m.intervals.push(entry - m.previous);
    m.has_previous = true;
    m.previous = entry;
    return entry;
  }

  const double period = 1e9 / rate;
  double deadline;
  {
    std::lock_guard hold(m.mu);
    const double now = double(entry);
    if (m.has_deadline) {
      const double next = m.deadline + period;
      if (now > next + 4 * period) {
        deadline = now;  // too far behind to catch up: a fresh chain
      } else if (now > next + 0.1 * period) {
        // Slightly late frames keep the grid, later ones give up most of the lost time. With a 10
        // ms period and a target of 100, arriving at 105 sets 104, so the next target is 114
        // rather than 110.
        deadline = now - 0.1 * period;
      } else {
        deadline = next;
      }
    } else {
      deadline = now;
    }
    m.deadline = deadline;
    m.has_deadline = true;
  }

  // Rounded up so the wait does not end before a fractional deadline; the maximum keeps a negative
  // one out of the unsigned conversion.
  m.wait_until(uint64_t(std::ceil(std::max(deadline, 0.0))));
  const uint64_t t = m.now();
  const double late = double(t) > deadline ? double(t) - deadline : 0.0;
  const double planned = deadline > double(entry) ? deadline - double(entry) : 0.0;
  if (late > 40e6 || planned > 4 * period) {
    logf(LogLevel::warning, kFrameLimiterTag, "frame wait: planned %.1f ms, woke %.1f ms after the target (frame period %.2f ms)",
         planned * 1e-6, late * 1e-6, period * 1e-6);
  }

  std::lock_guard hold(m.mu);
  if (m.has_previous) {
    // A deadline after entry means the frame had time to spare and its lateness counts; otherwise
    // its work used up the period. The first frame after a reset counts as neither.
    if (deadline > double(entry)) {
      m.lateness.push(uint64_t(late));
    } else {
      ++m.overran;
    }
    m.intervals.push(t - m.previous);
  }
  m.has_previous = true;
  m.previous = t;
  return t;
}

// For use after a pause: the next frame starts at once and the gap is not recorded. The statistics
// gathered so far stay.
void FrameLimiter::reset_schedule() {
  std::lock_guard hold(impl_->mu);
  impl_->has_deadline = false;
  impl_->has_previous = false;
}

FrameLimiter::Stats FrameLimiter::stats() const {
  std::vector<double> intervals, lateness;
  uint64_t overran = 0;
  {
    // Only the copying is locked; sorting up to 8192 values happens outside, so it does not hold
    // up a frame.
    std::lock_guard hold(impl_->mu);
    intervals = impl_->intervals.ms();
    lateness = impl_->lateness.ms();
    overran = impl_->overran;
  }
  Stats s;
  s.frames = intervals.size();
  s.waited = lateness.size();
  s.overran = overran;
  s.overran_fraction = overran + s.waited ? double(overran) / double(overran + s.waited) : 0.0;
  if (!intervals.empty()) {
    std::sort(intervals.begin(), intervals.end());
    double sum = 0;
    for (double v : intervals) sum += v;
    const double n = double(intervals.size());
    s.mean_ms = sum / n;
    double sq = 0;
    for (double v : intervals) sq += (v - s.mean_ms) * (v - s.mean_ms);
    s.stddev_ms = std::sqrt(sq / n);
    s.min_ms = intervals.front();
    s.max_ms = intervals.back();
    s.p99_ms = p99_of_sorted(intervals);
    s.fps = s.mean_ms > 0 ? 1000.0 / s.mean_ms : 0.0;
  }
  if (!lateness.empty()) {
    std::sort(lateness.begin(), lateness.end());
    s.late_max_ms = lateness.back();
    s.late_p99_ms = p99_of_sorted(lateness);
    // Counts values strictly above 0.5 ms in the sorted list.
    const size_t over = size_t(lateness.end() - std::upper_bound(lateness.begin(), lateness.end(), 0.5));
    s.late_over_half_ms = double(over) / double(lateness.size());
  }
  return s;
}

void FrameLimiter::reset_stats() {
  std::lock_guard hold(impl_->mu);
  impl_->intervals.clear();
  impl_->lateness.clear();
  impl_->overran = 0;
  // Otherwise the first new interval would reach back to a frame from before the reset.
  impl_->has_previous = false;
}

uint64_t FrameLimiter::now_ns() {
  const int64_t f = frequency();
  if (f <= 0) return 0;
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  const uint64_t counter = uint64_t(c.QuadPart);
  const uint64_t freq = uint64_t(f);
  // Whole seconds and remainder are converted apart, as counter * 1e9 would overflow 64 bits. At
  // 10 MHz, 25000005 gives 2 s plus 500000500 ns.
  return (counter / freq) * 1000000000ull + ((counter % freq) * 1000000000ull) / freq;
}

void frame_limiter_set_unpaced(bool on) { g_unpaced.store(on ? 1 : 0, std::memory_order_relaxed); }
void frame_limiter_set_player_cap(bool on) { g_player_cap.store(on ? 1 : 0, std::memory_order_relaxed); }
bool frame_limiter_unpaced() {
  // The player's cap overrides the unpaced switch.
  return g_unpaced.load(std::memory_order_relaxed) != 0 && g_player_cap.load(std::memory_order_relaxed) == 0;
}

double suggest_vrr_cap(double hz) {
  if (hz < 100) return hz;
  // Leaves a margin below the refresh rate that grows with its square, at least 3: 144 gives
  // 138.24, 100 gives 97. The outer maximum keeps extreme rates positive.
  return std::max(hz - std::max(hz * hz / 3600.0, 3.0), 1.0);
}

SnappedCap snap_frame_cap(double cap, double refresh) {
  if (cap < refresh && cap > 0 && refresh > 0) {
    // Finds the smallest divisor that stays within the cap: 60 at 144 Hz gives 3 and 48 fps. The
    // 0.5% tolerance lets 29.9 at 59.94 Hz take 2 (29.97) instead of dropping to 3.
    const int k = int(std::ceil(refresh / (cap * 1.005)));
    if (k >= 2) return {refresh / k, k};
  }
  return {cap, 0};
}

}  // namespace zolt

namespace zolt::gfx {

void FpsStats::reset() { oldest_ = count_ = 0; }

void FpsStats::push(double time_s, double frame_ms) {
  if (count_ == kCapacity) {
    oldest_ = (oldest_ + 1) % kCapacity;
    --count_;
  }
  samples_[(oldest_ + count_) % kCapacity] = {time_s, frame_ms};
  ++count_;
  // Looks only at the oldest sample, so pushes must come in time order.
  while (count_ > 0 && samples_[oldest_].time_s < time_s - 5.0) {
    oldest_ = (oldest_ + 1) % kCapacity;
    --count_;
  }
}

FpsStats::Snapshot FpsStats::snapshot(double now_s) const {
  std::vector<double> window;
  window.reserve(count_);
  double sum = 0, max_ms = 0;
  size_t recent = 0;
  for (uint64_t i = 0; i < count_; ++i) {
    const Sample& s = samples_[(oldest_ + i) % kCapacity];
    // Filtered again against `now_s`, because samples age while no new ones are pushed.
    if (s.time_s < now_s - 5.0) continue;
    window.push_back(s.frame_ms);
    if (s.time_s >= now_s - 0.5) {
      sum += s.frame_ms;
      max_ms = recent ? std::max(max_ms, s.frame_ms) : s.frame_ms;
      ++recent;
    }
  }
  Snapshot out;
  if (recent < 2) return out;
  out.valid = true;
  out.avg_ms = sum / double(recent);
  out.fps = out.avg_ms > 0 ? 1000.0 / out.avg_ms : 0.0;
  out.max_ms = max_ms;
  std::sort(window.begin(), window.end(), std::greater<>());
  // The slowest hundredth, at least one sample: of 300 the three longest are averaged, and a mean
  // of 25 ms reads as 40 fps.
  const size_t k = std::max<size_t>(1, window.size() / 100);
  double worst = 0;
  for (size_t i = 0; i < k; ++i) worst += window[i];
  const double mean = worst / double(k);
  out.low1_fps = mean > 0 ? 1000.0 / mean : 0.0;
  return out;
}

// Initialised at compile time, so start-up code elsewhere can use it in whatever order it runs.
constinit Tuning detail::tuning_object;

}  // namespace zolt::gfx
