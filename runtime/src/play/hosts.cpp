/*
 * Answers play mode's three clients out of the one shared State behind G(); the host objects hold
 * no data of their own. A settings change from the page or the self-test is not applied here: the
 * whole record is parked as pending, with a flag, under the lock. Key capture runs as begin, then
 * a polled result or a cancel, and the page and the game share one capture slot. The game's input
 * tick hands out mouse motion and leaves counters in State, which the live status reads to tell
 * whether the game is taking input.
 */
#include "play/hosts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gfx/device.h"
#include "gfx/low_latency.h"
#include "play/controls.h"
#include "play/game_tables.h"
#include "play/prompts.h"
#include "play/selftest.h"
#include "play/state.h"
#include "window/platform.h"

namespace zolt::play {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Degrees × 0.022 per count, in radians: the mouse scale most games share.
constexpr double kSourceCount = 0.000383972435;

// The whole text as a number; false for anything else.
bool number(const std::string& text, double* out) {
  // strtod stops at the first character it cannot use, so comparing its end with the text's end
  // refuses trailing junk: "60" gives 60, "60fps" is refused. Overflow to infinity and "nan" are
  // refused too, and out is left untouched on failure.
  const std::string t = trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Drops a result nobody collected before raising the flag, both under the capture lock; otherwise
// the first poll of a new capture could return the previous capture's input.
void begin_capture_impl() {
  State& g = G();
  std::lock_guard<std::mutex> hold(g.capture_lock);
  g.capture_done = false;
  g.capturing.store(true);
}

// Hands a finished capture over once: taking it clears the done flag, so a second call returns
// false until another capture finishes. A null input still uses the result up.
bool capture_result_impl(InputId* input) {
  State& g = G();
  std::lock_guard<std::mutex> hold(g.capture_lock);
  if (!g.capture_done) return false;
  g.capture_done = false;
  if (input) *input = g.capture_id;
  return true;
}

// Lowers the flag and nothing else; a result already recorded stays collectable until it is taken
// or a new capture begins.
void cancel_capture_impl() { G().capturing.store(false); }

// The overlay's toggle key is the one reserved input; without an overlay nothing is reserved.
bool reserved_key_impl(const InputId& input) {
  State& g = G();
  return g.overlay && input.kind == InputId::key && input.code == g.overlay->toggle_scancode();
}

void request_quit_prompt_impl() {
  State& g = G();
  if (g.overlay) g.overlay->open_quit_prompt();
}

// Replaces the whole pending record, so of two calls before it is taken up the last wins. Record
// and flag change under the same lock, which keeps a reader holding it from seeing one without the
// other.
void store_pending(const Settings& settings) {
  State& g = G();
  std::lock_guard<std::mutex> hold(g.lock);
  g.pending = settings;
  g.apply_pending = true;
}

class Host final : public UiHost {
 public:
  Settings settings() override { return current_settings(); }
  Settings factory() override { return default_settings(); }
  void apply(const Settings& settings) override { store_pending(settings); }
  void status(LiveStatus* out) override;
  std::string settings_path() override { return G().path; }
  void begin_capture() override { begin_capture_impl(); }
  bool capturing() override { return G().capturing.load(); }
  bool capture_result(InputId* input) override { return capture_result_impl(input); }
  void cancel_capture() override { cancel_capture_impl(); }
  bool reserved_key(const InputId& input) override { return reserved_key_impl(input); }
  void request_quit_prompt() override { request_quit_prompt_impl(); }
};

// Measures over windows of at least one second and returns the last finished window's rate in
// between, so frequent polling does not make the number jitter. The first call just sets the
// starting point. 150 frames in 1.25 s give 150 * 1e9 / 1.25e9 = 120.
double presents_per_second(State& g) {
  if (!g.renderer) return 0;
  const uint64_t count = detail::presented_frames(g.renderer);
  const uint64_t now = FrameLimiter::now_ns();
  std::lock_guard<std::mutex> hold(g.present_lock);
  if (g.present_time == 0) {
    g.present_base = count;
    g.present_time = now;
  } else if (now - g.present_time >= 1'000'000'000ull) {
    g.present_rate = (count - g.present_base) * 1e9 / static_cast<double>(now - g.present_time);
    g.present_base = count;
    g.present_time = now;
  }
  return g.present_rate;
}

// Fills a local record and assigns it to out at the end. Whatever is absent (engine, renderer,
// window, game table) leaves its fields at their defaults, so this also works before start.
void Host::status(LiveStatus* out) {
  State& g = G();
  LiveStatus s;
  s.context = g.engine ? g.engine->context() : Ctx::menu;
  const game::GamePlay* table = game_play();
  const char* aim = "";
  float angle = 0;
  if (table && table->aim_text) table->aim_text(&aim, &angle);
  // Zero input ticks means the game has not asked for input yet, whatever its aim text says. A
  // game may also set the text to null, which must not reach std::string.
  s.aim = g.process_input.load() == 0 ? "not in game" : (aim ? aim : "");
  s.captured = g.has_window && platform::relative_mouse();
  // The count covers the connected pads, while name, gyro and rumble describe just the first one
  // listed.
  input::GamepadInfo pads[1];
  s.gamepads = static_cast<uint32_t>(input::gamepad_count());
  if (input::gamepad_list(pads, 1) > 0) {
    s.gamepad_name = pads[0].name;
    s.gamepad_gyro = pads[0].gyro;
    s.gamepad_rumble = pads[0].rumble;
  }
  s.prompt_style = prompts_effective_name();
  s.presents_per_second = presents_per_second(g);
  if (g.renderer) s.present_mode = gfx::present_mode_name(g.renderer->present_mode());
  const Settings settings = current_settings();
  if (g.has_window) {
    s.window_mode = window_mode_name(platform::fullscreen_mode());
    s.refresh_hz = platform::display_refresh_hz();
    platform::pixel_size(&s.window_width, &s.window_height);
    // Snapping the cap to the refresh rate is worked out just for vsync with a positive limit;
    // otherwise snap_k and snapped_cap stay 0.
    if (settings.display.vsync && settings.display.fps_limit > 0) {
      const char* reason = "";
      s.snap_k = frame_snap_k(settings, settings.display.fps_limit, s.refresh_hz, &s.snapped_cap, &reason);
    }
  }
  if (g.engine) s.output = g.engine->output(FrameLimiter::now_ns());
  // The game reports radians and the page shows degrees: 0.5 becomes about 28.65.
  s.aim_pitch_deg = angle * 180.0 / kPi;
  s.process_input = g.process_input.load();
  *out = s;
}

class GameHostImpl final : public GameHost {
 public:
  // A reference into the live record, unlike the page's host, which returns a copy; a caller that
  // keeps it sees later changes.
  const Settings& settings() override { return G().settings; }
  bool action_active(Act act, uint64_t now_ns) override {
    State& g = G();
    return g.engine && g.engine->act_active(act, now_ns);
  }
  uint64_t action_activations(Act act) override {
    State& g = G();
    return g.engine ? g.engine->activations(act) : 0;
  }
  void right_stick(float* x, float* y) override {
    State& g = G();
    if (x) *x = g.source ? g.source->last_right_x_frac() : 0;
    if (y) *y = g.source ? g.source->last_right_y_frac() : 0;
  }
  // Tells whether the pad is steering the view now. The stick must be beyond 650 either way, so
  // 650 itself still counts as rest; the gyro is consulted just when the caller asks for it.
  bool pad_look(bool with_gyro) override {
    State& g = G();
    if (!g.source) return false;
    const int32_t y = g.source->last_right_y();
    if (y > 650 || y < -650) return true;
    return with_gyro && g.source->gyro_rate() > 0.02f;
  }
  bool has_input() override { return G().source != nullptr; }
  void input_tick(double* dx, double* dy) override;
  // Sums absolute movement, so a turn and its return do not cancel: 0.1 then -0.1 adds 0.2.
  void aim_applied(double dx, double dy) override {
    State& g = G();
    g.aim_frames.fetch_add(1, std::memory_order_relaxed);
    double total = g.aim_total.load(std::memory_order_relaxed);
    const double add = std::fabs(dx) + std::fabs(dy);
    // A failed exchange reloads total with the current value, so the next try adds to what another
    // thread stored and no amount is lost.
    while (!g.aim_total.compare_exchange_weak(total, total + add, std::memory_order_relaxed)) {
    }
  }
  double pitch_limit_deg() override { return G().pitch_limit_deg; }
  bool log_status() override { return G().log_status; }
  void request_quit_prompt() override { request_quit_prompt_impl(); }
  void begin_capture() override { begin_capture_impl(); }
  bool capturing() override { return G().capturing.load(); }
  bool capture_result(InputId* input) override { return capture_result_impl(input); }
  void cancel_capture() override { cancel_capture_impl(); }
  bool reserved_key(const InputId& input) override { return reserved_key_impl(input); }
};

// Gives mouse motion to the first tick of a frame and zeros to further ticks with the same frame
// serial. The stamps and the tick count are updated before that test, so repeated ticks still show
// that the game is running.
void GameHostImpl::input_tick(double* dx, double* dy) {
  State& g = G();
  g.last_tick_ns.store(FrameLimiter::now_ns(), std::memory_order_relaxed);
  g.last_tick_frames.store(g.frames.load(std::memory_order_relaxed), std::memory_order_relaxed);
  g.process_input.fetch_add(1, std::memory_order_relaxed);
  if (dx) *dx = 0;
  if (dy) *dy = 0;
  const uint64_t serial = g.frame_serial.load(std::memory_order_relaxed);
  // Reading and replacing the serial in one atomic step lets just one of two ticks racing in the
  // same frame get through. The outputs are already zeroed, so the other returns no motion.
  if (g.last_tick_serial.exchange(serial, std::memory_order_relaxed) == serial) return;
  // A late sample: the motion that arrived since the frame hook's pump.
  if (g.late_sample && g.has_window && std::this_thread::get_id() == g.start_thread) platform::pump_events(false, 0);
  if (gfx::LowLatency* ll = gfx::lowlat()) ll->input_sample();
  const input::MouseDelta m = input::mouse_delta_take();
  if (dx) *dx = m.dx;
  if (dy) *dy = m.dy;
}

// Takes numbers, not words: "0" is false, "1" and "-2" are true, and "true" is refused.
bool parse_flag(const std::string& value, bool* out) {
  double v = 0;
  if (!number(value, &v)) return false;
  *out = v != 0;
  return true;
}

class SelfTestHostImpl final : public SelfTestHost {
 public:
  bool set(const std::string& key, const std::string& value) override;
  std::string present_mode() override {
    State& g = G();
    return g.renderer ? gfx::present_mode_name(g.renderer->present_mode()) : std::string();
  }
  // Reads the settings file back from disk as raw bytes, so it shows what was saved rather than
  // the record in memory; empty when the file cannot be opened.
  std::string settings_text() override {
    std::string text;
    FILE* f = std::fopen(G().path.c_str(), "rb");
    if (!f) return text;
    char block[4096];
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
    std::fclose(f);
    return text;
  }
};

// Edits one field in a copy of the current settings and queues the whole copy. A refused value
// returns before store_pending, so it changes nothing.
bool SelfTestHostImpl::set(const std::string& key, const std::string& value) {
  Settings s = current_settings();
  double v = 0;
  if (key == "vsync") {
    if (!parse_flag(value, &s.display.vsync)) return false;
  } else if (key == "fps_cap" || key == "fps_limit") {
    // The bound keeps the cast to int32_t in range. The cast drops the fraction: "59.94" becomes
    // 59.
    if (!number(value, &v) || std::fabs(v) > 1e6) return false;
    s.display.fps_limit = static_cast<int32_t>(v);
  } else if (key == "window_mode") {
    s.display.window_mode = value;
  } else if (key == "yaw_source" || key == "pitch_source") {
    // The value is a multiple of the shared mouse scale: "2" stores 0.00076794487 radians per
    // count.
    if (!number(value, &v)) return false;
    (key == "yaw_source" ? s.yaw : s.pitch) = v * kSourceCount;
  } else if (key == "invert_y") {
    if (!parse_flag(value, &s.invert_y)) return false;
  } else if (key == "invert_x") {
    if (!parse_flag(value, &s.invert_x)) return false;
  } else if (key == "fps") {
    if (!parse_flag(value, &s.fps.show)) return false;
  } else if (key == "fps_in_shots") {
    if (!parse_flag(value, &s.fps.in_screenshots)) return false;
  } else if (key == "fps_corner") {
    if (!parse_corner(value, &s.fps.corner)) return false;
  } else if (key == "fps_detail") {
    if (!number(value, &v)) return false;
    // Clamped before the cast, so 7 gives 2, -1 gives 0 and 1.9 gives 1.
    s.fps.detail = static_cast<int32_t>(std::clamp(v, 0.0, 2.0));
  } else if (key == "prompt_style") {
    if (!parse_prompt_style(value, &s.prompt_style)) return false;
  } else {
    return false;
  }
  store_pending(s);
  return true;
}

}  // namespace

// A function-local static is built on the first call, even when threads race to it, so callers
// need not care about start order.
UiHost& ui_host() {
  static Host host;
  return host;
}

GameHost& game_host() {
  static GameHostImpl host;
  return host;
}

SelfTestHost& selftest_host() {
  static SelfTestHostImpl host;
  return host;
}

}  // namespace zolt::play
