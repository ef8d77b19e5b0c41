// The play input source under ThreadSanitizer: the HID sampler polls while
// the frame hook stores pad state and the look scale and keys reach the
// engine, and the game host reads what the source remembers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gfx/frame_limiter.h"
#include "play/engine.h"
#include "play/pads.h"

// The limiter's clock, without the rest of the limiter.
uint64_t zolt::FrameLimiter::now_ns() {
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

namespace {

using namespace zolt;

// The built-in console output of every action, as the factory record has
// it; the controls file code stays out of this build.
play::Settings builtin_record() {
  play::Settings s;
  for (size_t i = 0; i < play::kActCount; ++i) play::parse_output(play::kActs[i].output, &s.outputs[i], nullptr);
  return s;
}

TEST(SourceRace, TheSamplerPollsWhileTheFrameHookStores) {
  play::Settings s = builtin_record();
  s.bindings.push_back({{play::InputId::key, 26}, play::Ctx::all, play::Act::move_forward, play::Trig::press, 0});
  play::Engine engine(s);
  play::PlaySource source(engine);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    hid::InputSnapshot snap;
    while (!done.load()) {
      snap = hid::InputSnapshot{};
      source.poll(snap);
    }
  });
  std::thread reader([&] {
    float sum = 0;
    while (!done.load()) sum += source.last_right_x_frac() + source.gyro_rate() + static_cast<float>(source.last_right_y());
    EXPECT_GE(sum, -1e30f);
  });
  for (int i = 0; i < 20000; ++i) {
    play::PadState pad;
    pad.right = {i % 30000, -(i % 20000)};
    pad.six_axis.angular_velocity[0] = 0.01f * static_cast<float>(i % 7);
    source.store(pad);
    source.set_look_scale(1.0f + static_cast<float>(i % 3));
    engine.key(26, i % 2 == 0, FrameLimiter::now_ns());
  }
  done.store(true);
  sampler.join();
  reader.join();
}

// The game's IsSixAxisSensorAtRest polls the source on its own thread while
// the sampler does: the two polls share the orientation filter and its clock.
TEST(SourceRace, TwoThreadsPollTheTurningPadAtOnce) {
  play::Settings s = builtin_record();
  play::Engine engine(s);
  play::PlaySource source(engine);
  play::PadState pad;
  pad.six_axis.angular_velocity[0] = 0.25f;
  pad.six_axis.angular_velocity[2] = -0.1f;
  source.store(pad);
  const auto polls = [&source] {
    hid::InputSnapshot snap;
    for (int i = 0; i < 20000; ++i) {
      snap = hid::InputSnapshot{};
      source.poll(snap);
    }
  };
  std::thread sampler(polls);
  std::thread game(polls);
  sampler.join();
  game.join();
  hid::InputSnapshot last;
  source.poll(last);
  // Whatever the interleaving, the orientation stays a rotation.
  const float* m = last.pads[0].six_axis.orientation;
  for (int r = 0; r < 3; ++r)
    EXPECT_NEAR(m[3 * r] * m[3 * r] + m[3 * r + 1] * m[3 * r + 1] + m[3 * r + 2] * m[3 * r + 2], 1.0f, 1e-4f) << r;
}

}  // namespace
