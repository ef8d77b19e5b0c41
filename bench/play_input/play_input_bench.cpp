// The input hot paths: a frame's events pushed one by one and as the pump's
// one batch, then drained, next to two copies of the same records (target:
// the batch within 4x); the play source's poll, with a pad turning and at
// rest, next to one snapshot copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "play/controls.h"
#include "play/engine.h"
#include "play/pads.h"
#include "window/input.h"

namespace {

using namespace zolt;

constexpr size_t kBatch = 128;

std::vector<input::Event> batch() {
  std::vector<input::Event> events(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    events[i].type = i % 2 ? input::kMouseMotion : input::kKeyDown;
    events[i].key.scancode = static_cast<uint32_t>(i);
  }
  return events;
}

void QueuePushDrain128(benchmark::State& state) {
  const std::vector<input::Event> in = batch();
  std::vector<input::Event> out(kBatch);
  input::queue_clear();
  for (auto _ : state) {
    for (const input::Event& e : in) input::queue_push(e);
    benchmark::DoNotOptimize(input::queue_drain(out.data(), out.size()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(QueuePushDrain128);

// The event pump's road: a frame's events handed over under one lock.
void QueueBatchPushDrain128(benchmark::State& state) {
  const std::vector<input::Event> in = batch();
  std::vector<input::Event> out(kBatch);
  input::queue_clear();
  for (auto _ : state) {
    input::queue_push(in.data(), in.size());
    benchmark::DoNotOptimize(input::queue_drain(out.data(), out.size()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(QueueBatchPushDrain128);

void MemcpyOf128Records(benchmark::State& state) {
  const std::vector<input::Event> in = batch();
  std::vector<input::Event> mid(kBatch), out(kBatch);
  for (auto _ : state) {
    std::memcpy(mid.data(), in.data(), kBatch * sizeof(input::Event));
    benchmark::ClobberMemory();
    std::memcpy(out.data(), mid.data(), kBatch * sizeof(input::Event));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(MemcpyOf128Records);

uint64_t g_now = 1'000'000'000;

// The first argument is the number of bindings: 0 shows the source's own
// work, 40 a player's keyboard set. The second is the pad: 1 turning, which
// steps the orientation filter every poll, 0 at rest (no gyroscope, or a
// keyboard player), whose filter answer repeats.
void PlaySourcePoll(benchmark::State& state) {
  play::Settings s = play::default_settings();
  for (int i = 0; i < state.range(0); ++i)
    s.bindings.push_back({{play::InputId::key, 4 + i}, play::Ctx::all, static_cast<play::Act>(1 + i % 30),
                          play::Trig::press, 0});
  play::Engine engine(s);
  engine.key(4, true, g_now);
  play::PlaySource source(engine);
  source.set_clock([] { return g_now += 5'000'000; });
  play::PadState pad;
  pad.left = {1000, 2000};
  if (state.range(1) == 1) pad.six_axis.angular_velocity[0] = 0.1f;
  source.store(pad);
  hid::InputSnapshot snap;
  for (auto _ : state) {
    snap = hid::InputSnapshot{};
    source.poll(snap);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(PlaySourcePoll)->Args({0, 1})->Args({40, 1})->Args({0, 0})->Args({40, 0});

// The orientation filter's step alone, with the poll's inputs: the share of
// a poll no copy can stand for.
void OrientationStepAlone(benchmark::State& state) {
  play::PadOrient orient;
  const float gyro[3] = {0.1f, 0, 0};
  const float accel[3] = {0, 0, -1};
  for (auto _ : state) {
    orient.step(gyro, accel, 0.005, 0.5);
    benchmark::DoNotOptimize(orient);
  }
}
BENCHMARK(OrientationStepAlone);

// The reset each poll's caller makes is kept here too: the copy over it
// would otherwise let the compiler drop it.
void CopyOneSnapshot(benchmark::State& state) {
  hid::InputSnapshot from, snap;
  from.pads[0].connected = true;
  for (auto _ : state) {
    snap = hid::InputSnapshot{};
    benchmark::DoNotOptimize(snap);
    std::memcpy(static_cast<void*>(&snap), &from, sizeof snap);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(CopyOneSnapshot);

}  // namespace

BENCHMARK_MAIN();
