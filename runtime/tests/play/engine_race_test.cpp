// The engine under ThreadSanitizer, called the way play mode calls it: the
// HID sampler reads the controller every 5 ms, the game thread feeds keys,
// switches contexts and hands over new settings, the overlay asks whether
// actions are active.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "play/engine.h"

namespace {

using namespace zolt::play;

// Steady time never runs backwards, but the three threads each take their own reading, so the
// engine can get a time slightly older than one it has already handled.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The buttons use bits 1, 2 and 4, so any mix of them fits in the mask 7 that the sampler checks
// against. Changing a bit here means changing that mask too.
Settings race_settings(Act w_action) {
  Settings s;
  s.outputs[static_cast<size_t>(Act::move_forward)].left_y = 1;
  s.outputs[static_cast<size_t>(Act::move_right)].left_x = 1;
  s.outputs[static_cast<size_t>(Act::btn_a)].buttons = 1;
  s.outputs[static_cast<size_t>(Act::btn_b)].buttons = 2;
  s.outputs[static_cast<size_t>(Act::set_a_2)].buttons = 4;
  const int w = 26, d = 7, e = 8, n = 17;
  s.bindings = {
      {{InputId::key, w}, Ctx::all, w_action, Trig::press, 0},
      {{InputId::key, d}, Ctx::play, Act::move_right, Trig::hold, 20},
      {{InputId::key, e}, Ctx::all, Act::btn_a, Trig::tap, 0},
      {{InputId::key, e}, Ctx::map, Act::btn_b, Trig::doubletap, 0},
      {{InputId::key, n}, Ctx::all, Act::set_a_next, Trig::press, 0},
  };
  return s;
}

TEST(EngineRace, SamplerGameAndOverlayThreadsShareOneEngine) {
  Engine engine(race_settings(Act::move_forward));
  std::atomic<bool> stop{false};
  std::atomic<int> samples{0};
  std::atomic<bool> sane{true};

  std::thread sampler([&] {
    // The cap is about 10 s (2000 times 5 ms), so the thread ends by itself even if stop is not
    // set.
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      const Output o = engine.output(now_ns());
      // A bad sample is only noted in a flag, which is asserted after the join. The 1.0001 leaves
      // room for float rounding on a full diagonal.
      if (std::hypot(o.left_x, o.left_y) > 1.0001f || (o.buttons & ~uint64_t{7}) != 0) sane.store(false);
      samples.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread overlay([&] {
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      (void)engine.act_active(Act::btn_a, now_ns());
      (void)engine.act_active(Act::set_a_2, now_ns());
      (void)engine.activations(Act::move_forward);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  const int keys[] = {26, 7, 8, 17};
  for (int round = 0; round < 400; ++round) {
    const int k = keys[round % 4];
    engine.key(k, true, now_ns());
    // The context changes while the key is down, so a release may arrive in another context than
    // its press.
    engine.set_context(round % 3 == 0 ? Ctx::map : Ctx::play, now_ns());
    engine.key(k, false, now_ns());
    engine.wheel(round % 2 ? 1 : -1, now_ns());
    engine.set_cycle_hint(round % 4, 0xF, now_ns());
    engine.pulse(Act::btn_b, now_ns(), 1);
    engine.frame_tick();
    // Runs at rounds 0, 50, 100 and so on; the remainder by 100 is 0, then 50, so W's action
    // alternates between btn_a and move_forward.
    if (round % 50 == 0) engine.set_settings(race_settings(round % 100 ? Act::move_forward : Act::btn_a), now_ns());
    if (round % 97 == 0) engine.release_all(now_ns());
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // Let the sampler see the game thread at work before stopping.
  for (int i = 0; i < 200 && samples.load() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.store(true);
  sampler.join();
  overlay.join();

  EXPECT_TRUE(sane.load());
  EXPECT_GE(samples.load(), 20);
  engine.release_all(now_ns());
  // After the release, one second leaves time for leftover pulses to end, so the stick must be at
  // rest.
  const Output idle = engine.output(now_ns() + 1000000000ull);
  EXPECT_EQ(idle.left_x, 0.0f);
  EXPECT_EQ(idle.left_y, 0.0f);
}

}  // namespace
