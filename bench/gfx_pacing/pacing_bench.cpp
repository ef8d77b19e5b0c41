// Frame pacing: the limiter's wake-up lateness and median frame interval at
// 120 fps over 600 frames next to a bare absolute sleep to the same
// deadlines (target: lateness p99 at most 0.5 ms and not above the bare
// sleep's, the median interval the period as the bare sleep's is), with the
// CPU time per frame the final spin costs; and the lock-free HDR state read next to a plain copy
// of the record (target: within 3x; every draw and pipeline build reads it).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "gfx/extras_state.h"
#include "gfx/frame_limiter.h"

namespace {

constexpr int kFrames = 600;
constexpr double kRate = 120;

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
}

// The median interval between consecutive times, in ms.
double median_interval_ms(const std::vector<uint64_t>& times) {
  std::vector<double> intervals;
  for (size_t i = 1; i < times.size(); ++i) intervals.push_back(double(times[i] - times[i - 1]) * 1e-6);
  std::sort(intervals.begin(), intervals.end());
  return intervals.empty() ? 0 : intervals[intervals.size() / 2];
}

void BM_LimiterLateness120(benchmark::State& state) {
  for (auto _ : state) {
    zolt::FrameLimiter lim;
    lim.set_target_fps(kRate);
    std::vector<uint64_t> starts;
    starts.reserve(kFrames + 1);
    starts.push_back(lim.begin_frame_nohook());
    const double cpu0 = thread_cpu_ms();
    for (int i = 0; i < kFrames; ++i) starts.push_back(lim.begin_frame_nohook());
    const double cpu = thread_cpu_ms() - cpu0;
    const zolt::FrameLimiter::Stats s = lim.stats();
    state.counters["late_p99_ms"] = s.late_p99_ms;
    state.counters["late_max_ms"] = s.late_max_ms;
    state.counters["median_interval_ms"] = median_interval_ms(starts);
    state.counters["cpu_per_frame_ms"] = cpu / kFrames;
  }
}
BENCHMARK(BM_LimiterLateness120)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSleepLateness120(benchmark::State& state) {
  for (auto _ : state) {
    const uint64_t period = uint64_t(1e9 / kRate);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const uint64_t t0 = uint64_t(start.tv_sec) * 1000000000ull + uint64_t(start.tv_nsec);
    std::vector<double> late;
    std::vector<uint64_t> woke;
    woke.reserve(kFrames);
    const double cpu0 = thread_cpu_ms();
    for (int i = 1; i <= kFrames; ++i) {
      const uint64_t due = t0 + uint64_t(i) * period;
      timespec ts{time_t(due / 1000000000ull), long(due % 1000000000ull)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
      }
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t t = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
      late.push_back(t > due ? double(t - due) * 1e-6 : 0.0);
      woke.push_back(t);
    }
    state.counters["late_p99_ms"] = p99(late);
    state.counters["late_max_ms"] = *std::max_element(late.begin(), late.end());
    state.counters["median_interval_ms"] = median_interval_ms(woke);
    state.counters["cpu_per_frame_ms"] = (thread_cpu_ms() - cpu0) / kFrames;
  }
}
BENCHMARK(BM_BareSleepLateness120)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HdrStateRead(benchmark::State& state) {
  zolt::gfx::HdrState s;
  s.active = 1;
  zolt::gfx::hdr_set_state(s);
  for (auto _ : state) {
    zolt::gfx::HdrState copy = zolt::gfx::hdr_state();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_HdrStateRead);

zolt::gfx::HdrState g_plain;

void BM_HdrPlainCopy(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::ClobberMemory();
    zolt::gfx::HdrState copy = g_plain;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_HdrPlainCopy);

}  // namespace
