#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "play/engine.h"

namespace {

using namespace zolt::play;

constexpr uint64_t kMs = 1000000;
constexpr int kBindings = 200;

// 200 bindings of 200 keys, all effective, of every trigger but double-tap,
// with each action's default output.
Settings busy_settings() {
  Settings s;
  for (size_t i = 0; i < kActCount; ++i) parse_output(kActs[i].output, &s.outputs[i], nullptr);
  const Trig trigs[] = {Trig::press, Trig::hold, Trig::toggle, Trig::tap};
  for (int i = 0; i < kBindings; ++i) {
    Act a = static_cast<Act>(1 + i % 44);
    if (is_set_act(a)) a = Act::btn_a;
    s.bindings.push_back({{InputId::key, 4 + i}, Ctx::all, a, trigs[i % 4], 0});
  }
  return s;
}

// The engine with half its keys held and a queue of pulses still to come.
Engine& busy_engine() {
  static Engine* e = [] {
    auto* engine = new Engine(busy_settings());
    engine->set_context(Ctx::play, 0);
    for (int k = 0; k < kBindings; k += 2) engine->key(4 + k, true, 0);
    for (int i = 0; i < 32; ++i) engine->pulse(Act::btn_b, 0, 80);
    return engine;
  }();
  return *e;
}

void BM_EngineOutput(benchmark::State& state) {
  Engine& e = busy_engine();
  uint64_t now = 10 * kMs;  // before the second pulse ends: the queue stays full
  for (auto _ : state) benchmark::DoNotOptimize(e.output(now));
}
BENCHMARK(BM_EngineOutput);

// What output stands for at its barest: OR the outputs of 200 precomputed
// activity flags.
void BM_OrOfPrecomputedFlags(benchmark::State& state) {
  const Settings s = busy_settings();
  std::array<bool, kBindings> active{};
  for (int i = 0; i < kBindings; i += 3) active[i] = true;
  for (auto _ : state) {
    Output o;
    for (int i = 0; i < kBindings; ++i) {
      if (!active[i]) continue;
      const Output& a = s.outputs[static_cast<size_t>(s.bindings[i].action)];
      o.buttons |= a.buttons;
      o.left_x += a.left_x;
      o.left_y += a.left_y;
      o.right_x += a.right_x;
      o.right_y += a.right_y;
    }
    benchmark::DoNotOptimize(o);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OrOfPrecomputedFlags);

// The sampler's output while the game thread presses and lets go of a key
// every millisecond; keys_fed says how many changes competed for the lock.
void BM_EngineOutputWhileKeysArrive(benchmark::State& state) {
  Engine& e = busy_engine();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> fed{0};
  std::thread game([&] {
    bool down = false;
    while (!stop.load(std::memory_order_relaxed)) {
      down = !down;
      e.key(4 + kBindings - 1, down, 10 * kMs);
      fed.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(e.output(10 * kMs));
  stop.store(true);
  game.join();
  state.counters["keys_fed"] = static_cast<double>(fed.load());
}
BENCHMARK(BM_EngineOutputWhileKeysArrive)->UseRealTime();

}  // namespace
