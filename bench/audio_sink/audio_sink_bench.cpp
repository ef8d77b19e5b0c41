// AppendBuffer of one 6-channel renderer frame into the null sink next to a
// memcpy of the block, the WAV tee's write next to its inner sink's, and
// the CPU one audio-out stream thread takes over 2 s of playback, next to a
// thread that only wakes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "audio/paced_sink.h"
#include "audio/process_sink.h"
#include "audio/sink.h"
#include "audio/wav.h"
#include "core/config.h"
#include "kernel/mem.h"
#include "services/audio_out/stream.h"
#include "services/audren/host_audio_device.h"
#include "common/counting_new.h"

namespace {

constexpr uint32_t kFrames = 240;  // one 5 ms frame at 48000 Hz

void quiet() {
  zolt::config_set("audio", "stats_interval", "0");
  zolt::config_set("log", "level", "error");
}

void BM_MemcpyBlock(benchmark::State& state) {
  const std::vector<int16_t> in(kFrames * 6, 100);
  std::vector<int16_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size() * 2);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in.size() * 2);
}
BENCHMARK(BM_MemcpyBlock);

void BM_AppendBufferIntoNullSink(benchmark::State& state) {
  quiet();
  zolt::audio::detail::install_sink(std::make_shared<zolt::audio::NullSink>());
  const uint32_t device_channels = static_cast<uint32_t>(state.range(0));
  zolt::audren::HostAudioDevice device(48000, device_channels);
  const std::vector<int16_t> frame(kFrames * 6, 100);
  device.AppendBuffer(frame, 6);  // opens the sink
  const uint64_t allocs = benchalloc::allocations();
  for (auto _ : state) device.AppendBuffer(frame, 6);
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(benchalloc::allocations() - allocs) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * frame.size() * 2);
}
BENCHMARK(BM_AppendBufferIntoNullSink)->Arg(6)->Arg(2)->ArgName("device_channels");

// The inner sink alone: 0 null, 1 paced.
std::shared_ptr<zolt::audio::AudioSink> inner_sink(int64_t kind) {
  if (kind == 0) return std::make_shared<zolt::audio::NullSink>();
  return std::make_shared<zolt::audio::PacedSink>(0);
}

// Two writes every 4 ms, about the renderer's pace (one block per 5 ms):
// the tee's writer, looking every 10 ms, takes the blocks between writes,
// is never woken by one and never contends with it. Time per write, pauses
// left out.
void time_bursts(benchmark::State& state, zolt::audio::AudioSink& sink) {
  const std::vector<int16_t> frame(kFrames * 6, 100);
  constexpr int kBurst = 2;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a = benchalloc::allocations();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) benchmark::DoNotOptimize(sink.write(frame.data(), kFrames));
    const auto end = std::chrono::steady_clock::now();
    allocs += benchalloc::allocations() - a;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count() / kBurst);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations() * kBurst));
}

void BM_InnerSinkWrite(benchmark::State& state) {
  quiet();
  auto sink = inner_sink(state.range(0));
  sink->open(48000, 6);
  time_bursts(state, *sink);
  sink->close();
}
BENCHMARK(BM_InnerSinkWrite)->Arg(0)->Arg(1)->ArgName("paced")->UseManualTime()->Iterations(500);

void BM_TeeWrite(benchmark::State& state) {
  quiet();
  auto tee = std::make_shared<zolt::audio::WavTeeSink>(inner_sink(state.range(0)), "/dev/null");
  tee->open(48000, 6);
  time_bursts(state, *tee);
  state.counters["left_out"] = benchmark::Counter(static_cast<double>(tee->frames_left_out()));
  tee->close();
}
BENCHMARK(BM_TeeWrite)->Arg(0)->Arg(1)->ArgName("paced")->UseManualTime()->Iterations(500);

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// One stream at 48000 Hz stereo kept four 10 ms buffers ahead on the paced
// sink for 2 s; the process's CPU less this thread's is the stream thread's.
void BM_StreamThreadCpu(benchmark::State& state) {
  quiet();
  zolt::audio::detail::install_sink(std::make_shared<zolt::audio::PacedSink>(0));
  namespace ao = zolt::services::audio_out;
  // Game buffers live in guest memory.
  const uint64_t samples = zolt::mem::alloc_kernel(1920, 0x1000);
  std::memset(reinterpret_cast<void*>(samples), 1, 1920);
  const ao::BufferRecord record{0, samples, 1920, 1920, 0};
  for (auto _ : state) {
    auto stream = ao::new_stream(ao::Dir::out, 48000, 2);
    stream->start();
    uint64_t tag = 0, released = 0;
    const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), self0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
      while (stream->pending_count() < 4) stream->append(++tag, record);
      released += stream->take_released(64).size();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double thread_cpu = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                              (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - self0);
    stream->stop();
    state.counters["stream_cpu_%"] = benchmark::Counter(100.0 * thread_cpu / wall);
    state.counters["buffers_played"] = benchmark::Counter(static_cast<double>(released));
  }
}
BENCHMARK(BM_StreamThreadCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// The yardstick for the figure above on this host: a thread that does
// nothing but wake every `range` microseconds for 2 s.
void BM_IdleWakeupCpu(benchmark::State& state) {
  const auto period = std::chrono::microseconds(state.range(0));
  for (auto _ : state) {
    double cpu = 0;
    std::thread t([&] {
      const double c0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(period);
      cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - c0;
    });
    t.join();
    state.counters["thread_cpu_%"] = benchmark::Counter(100.0 * cpu / 2.0);
  }
}
BENCHMARK(BM_IdleWakeupCpu)->Arg(1000)->Arg(5000)->ArgName("period_us")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
