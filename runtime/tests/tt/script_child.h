// A scripted harness run in a forked child, driven frame by frame by the
// test (frame source "manual") against a small fake game: a state the
// probe reports, moved each frame by the pad the harness published (the
// left stick through a camera turned by `cam`, optionally mirrored), a
// millisecond clock the test steps, and optional warp and loader probes.
// The child reports the pad of every frame it finished ("f<i>"); the
// parent reads those, result.json and the log.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "core/game.h"
#include "tt/probes.h"
#include "tt/runner.h"
#include "tt/state.h"
#include "tt/tt.h"
#include "tt_child.h"

namespace tttest {

struct FakeGame {
  bool readable = true;
  zolt::tt::GameState state = zolt::tt::fresh_game_state();
  // Kinematics: a full stick moves `speed` a frame along cam + angle
  // (cam - angle when mirrored), the stick's angle counted from its y axis.
  double speed = 0;
  double cam = 0;
  bool mirrored = false;
  // Called before frame f: change the state, step the clock.
  std::function<void(uint64_t f, FakeGame&)> before;
  uint64_t ms = 0;
  // Probes beyond read_state.
  bool with_warp = false;
  int32_t loader = 0;  // what loader_state answers
  int64_t warp_frame = -1;
  bool with_items = false;  // give and grant probes that report their arguments
  uint64_t frame = 0;
};

inline FakeGame* g_game = nullptr;

inline bool fake_read(zolt::tt::GameState* s) {
  if (!g_game->readable) return false;
  *s = g_game->state;
  return true;
}

inline int32_t fake_loader(uint32_t* queued) {
  *queued = 3;
  return g_game->loader;
}

inline bool fake_warp(Ctx*, const uint8_t* world, const uint8_t* area) {
  FakeGame& g = *g_game;
  g.warp_frame = static_cast<int64_t>(g.frame);
  report("warp_frame", std::to_string(g.frame));
  g.state.has_region = 1;
  std::memcpy(g.state.world, world, 16);
  std::memcpy(g.state.area, area, 16);
  return true;
}

inline bool fake_give(int32_t item, int32_t count) {
  report("give", std::to_string(item) + " " + std::to_string(count));
  return true;
}

inline bool fake_grant(int64_t item, int32_t amount, int32_t capacity) {
  report("grant", std::to_string(item) + " " + std::to_string(amount) + " " + std::to_string(capacity));
  return true;
}

inline uint64_t fake_ms() { return g_game->ms; }

inline std::string pad_text(const zolt::tt::PadFrame& p) {
  char text[128];
  std::snprintf(text, sizeof text, "%llx %d %d %d %d %g %g", static_cast<unsigned long long>(p.buttons), p.lx, p.ly,
                p.rx, p.ry, static_cast<double>(p.mouse_dx), static_cast<double>(p.mouse_dy));
  return text;
}

// In the child: the fake game registered, the harness started from the
// settings, then up to `frames` harness frames.
inline void play(FakeGame& game, uint64_t frames) {
  g_game = &game;
  static zolt::game::GameProbes probes;
  probes.read_state = fake_read;
  probes.loader_state = game.loader != 0 ? fake_loader : nullptr;
  probes.warp = game.with_warp ? fake_warp : nullptr;
  probes.give_item = game.with_items ? fake_give : nullptr;
  probes.grant = game.with_items ? fake_grant : nullptr;
  static zolt::game::GameDescriptor d{};
  d.short_name = "fake";
  d.probes = &probes;
  zolt::game::set_current(&d);
  zolt::tt::detail::set_ms_clock(fake_ms);
  zolt::tt::init();
  for (uint64_t f = 0; f < frames; ++f) {
    game.frame = f;
    if (game.before) game.before(f, game);
    zolt::tt::frame_boundary(nullptr);
    const zolt::tt::PadFrame p = zolt::tt::detail::state().pad;
    report("f" + std::to_string(f), pad_text(p));
    const double sx = p.lx / 32767.0, sy = p.ly / 32767.0;
    const double mag = std::fmin(1.0, std::hypot(sx, sy));
    const double angle = game.cam + (game.mirrored ? -1 : 1) * std::atan2(sx, sy);
    game.state.pos[0] += static_cast<float>(mag * std::sin(angle) * game.speed);
    game.state.pos[2] += static_cast<float>(mag * std::cos(angle) * game.speed);
  }
  report("ran_out", "1");
}

struct ScriptRun {
  Run run;
  nlohmann::json result;
  std::string script;  // its path
  std::string log;     // the child's log text

  // The pad the child reported for frame f ("" past the run's end).
  std::string pad(uint64_t f) const { return run.value("f" + std::to_string(f)); }
};

// Runs `text` as the script of a manual-source run of the fake game.
inline ScriptRun run_script(const std::string& name, const std::string& text, FakeGame game, uint64_t frames,
                            Settings extra = {}, const std::function<void()>& setup = {}) {
  const std::string dir = temp_dir("script-" + name);
  ScriptRun r;
  r.script = dir + "/t.tts";
  write_text(r.script, text);
  Settings settings = {{"script", r.script}, {"out", dir},         {"frame_source", "manual"},
                       {"trace", "none"},    {"wall_timeout_s", "0"}, {"freeze_exit", "0"}};
  for (auto& kv : extra) settings.push_back(kv);
  r.run = run(settings, [&] {
    zolt::test::LogCapture log;
    report("log", log.path());
    if (setup) setup();
    play(game, frames);
  });
  r.result = nlohmann::json::parse(read_text(dir + "/result.json"), nullptr, false);
  r.log = read_text(r.run.value("log"));
  return r;
}

}  // namespace tttest
