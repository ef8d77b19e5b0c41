// What the per-game patch tests share: a host that stands in for play mode,
// a steady clock and HID mouse the test drives, and the fake main module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "games/brv/play_patches.h"
#include "guest/fake_main.h"
#include "play/game_host.h"
#include "play/settings.h"

namespace brvtest {

class FakeHost : public zolt::play::GameHost {
 public:
  zolt::play::Settings s;
  uint64_t mouse_mode_count = 0;
  double tick_x = 0, tick_y = 0;  // handed out once by the next input_tick
  std::vector<std::pair<double, double>> applied;

  const zolt::play::Settings& settings() override { return s; }
  bool action_active(zolt::play::Act, uint64_t) override { return false; }
  uint64_t action_activations(zolt::play::Act act) override {
    return act == zolt::play::Act::mouse_mode ? mouse_mode_count : 0;
  }
  void right_stick(float* x, float* y) override { *x = *y = 0; }
  bool pad_look(bool) override { return false; }
  bool has_input() override { return false; }
  void input_tick(double* dx, double* dy) override {
    *dx = tick_x;
    *dy = tick_y;
    tick_x = tick_y = 0;
  }
  void aim_applied(double dx, double dy) override { applied.emplace_back(dx, dy); }
  double pitch_limit_deg() override { return 0; }
  bool log_status() override { return false; }
  void request_quit_prompt() override {}
  void begin_capture() override {}
  bool capturing() override { return false; }
  bool capture_result(zolt::play::InputId*) override { return false; }
  void cancel_capture() override {}
  bool reserved_key(const zolt::play::InputId&) override { return false; }
};

// The clock, limiter and HID mouse the patches see.
struct World {
  uint64_t now = 1000000000;
  bool unpaced = false;
  std::vector<double> max_fps;  // every set_max_fps
  std::vector<double> noted;    // every lowlat_note_cap
  zolt::hid::Jc2MouseMode mode = zolt::hid::Jc2MouseMode::automatic;
  bool active = false;
  bool wants = false;
  std::vector<bool> requests;
  int space_w = -1, space_h = -1;
};

inline World& world() {
  static World w;
  return w;
}

inline void advance_ms(uint64_t ms) { world().now += ms * 1000000; }

// Points the patches at world().
inline void install_env() {
  static const zolt::games::brv::PlayEnv env = {
      [] { return world().now; },
      [] { return world().unpaced; },
      [](double fps) { world().max_fps.push_back(fps); },
      [] { return world().max_fps.empty() ? 0.0 : world().max_fps.back(); },
      [](double fps) { world().noted.push_back(fps); },
      [] { return world().mode; },
      [] { return world().active; },
      [] { return world().wants; },
      [](bool on) { world().requests.push_back(on); },
      [](int w, int h) {
        world().space_w = w;
        world().space_h = h;
      },
  };
  world() = World{};
  zolt::games::brv::detail::set_play_env(&env);
}

}  // namespace brvtest
