// Frame pacing next to what it is measured against: the stepper's wait
// (timer, then a short spin) at 60 Hz over 600 frames and a bare absolute
// clock_nanosleep and the kernel's precise wait (timer fired early by the
// lateness seen so far, then a 200 us spin) to the same deadlines, each with
// its p99 lateness; the per-frame update next to an uncontended mutex lock
// and unlock.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "kernel/precise.h"
#include "tt/timestep.h"

namespace {

namespace ts = zolt::timestep;

constexpr int kFrames = 600;
constexpr double kPeriod = 1.0 / 60;

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

void BM_PacingWait(benchmark::State& state) {
  std::vector<double> late;
  double spin = 0;
  for (auto _ : state) {
    late.clear();
    spin = 0;
    const double start = ts::detail::host_seconds();
    for (int i = 1; i <= kFrames; ++i) {
      const double deadline = start + i * kPeriod;
      spin += ts::detail::wait_until(deadline);
      late.push_back(ts::detail::host_seconds() - deadline);
    }
  }
  state.counters["p99_late_ms"] = p99(late) * 1000;
  state.counters["spin_ms_per_frame"] = spin * 1000 / kFrames;
}
BENCHMARK(BM_PacingWait)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelPreciseWait(benchmark::State& state) {
  std::vector<double> late;
  for (auto _ : state) {
    late.clear();
    const double start = ts::detail::host_seconds();
    for (int i = 1; i <= kFrames; ++i) {
      const double deadline = start + i * kPeriod;
      zolt::kernel::precise_wait_ns(static_cast<int64_t>((deadline - ts::detail::host_seconds()) * 1e9), nullptr);
      late.push_back(ts::detail::host_seconds() - deadline);
    }
  }
  state.counters["p99_late_ms"] = p99(late) * 1000;
}
BENCHMARK(BM_KernelPreciseWait)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double mono() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_BareAbsoluteSleep(benchmark::State& state) {
  std::vector<double> late;
  for (auto _ : state) {
    late.clear();
    const double start = mono();
    for (int i = 1; i <= kFrames; ++i) {
      const double deadline = start + i * kPeriod;
      timespec ts;
      ts.tv_sec = static_cast<time_t>(deadline);
      ts.tv_nsec = static_cast<long>((deadline - static_cast<double>(ts.tv_sec)) * 1e9);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
      }
      late.push_back(mono() - deadline);
    }
  }
  state.counters["p99_late_ms"] = p99(late) * 1000;
}
BENCHMARK(BM_BareAbsoluteSleep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Real mode without pacing: the measured step, the statistics under the
// stepping mutex, no CSV.
void BM_UpdateHook(benchmark::State& state) {
  zolt::config_clear();
  ts::Config c;
  c.pace = false;
  ts::install(c);
  for (auto _ : state) benchmark::DoNotOptimize(ts::detail::on_update(nullptr, 0, nullptr));
  ts::remove();
}
BENCHMARK(BM_UpdateHook);

// The deterministic step: no clock read.
void BM_UpdateHookDeterministic(benchmark::State& state) {
  zolt::config_clear();
  ts::Config c;
  ts::install(c);
  ts::set_run_rate(60);
  for (auto _ : state) benchmark::DoNotOptimize(ts::detail::on_update(nullptr, 0, nullptr));
  ts::set_run_rate(0);
  ts::remove();
}
BENCHMARK(BM_UpdateHookDeterministic);

// What every frame on the host clock pays before any stepping.
void BM_HostClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ts::detail::host_seconds());
}
BENCHMARK(BM_HostClock);

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

}  // namespace
