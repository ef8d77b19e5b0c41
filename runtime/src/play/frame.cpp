// The frame-boundary hook: pacing, the window pump, settings applies, host
// input into the controller, the input context, the menu pointer, the
// Joy-Con 2 mouse and the self-test, once per game frame on the start
// thread. Beside it the frame cap, window modes and the two routines that
// keep the window alive while the game thread waits.
#include <SDL.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <thread>

#include "audio/sink.h"
#include "core/config.h"
#include "core/ftrace.h"
#include "core/hostdetect.h"
#include "core/log.h"
#include "gfx/device.h"
#include "gfx/extras_state.h"
#include "gfx/low_latency.h"
#include "gfx/pacing.h"
#include "play/back_end.h"
#include "play/controls.h"
#include "play/game_tables.h"
#include "play/hosts.h"
#include "play/menu_pointer.h"
#include "play/prompts.h"
#include "play/selftest.h"
#include "play/settings_page.h"
#include "play/sizing.h"
#include "play/state.h"
#include "services/hid/input_source.h"
#include "tt/tt.h"
#include "win/host.h"
#include "win/thread.h"
#include "window/platform.h"
#include "play/keys.h"

namespace zolt::play {
namespace {

// Runs the work of one game frame in a fixed order: pace, pump the window, apply settings, deliver
// input, choose the input context, then update the pointer, the cursor and the mouse feeds.
// update_hook drives it and most later steps depend on earlier ones, so its steps must not be
// reordered lightly. Settings changes wait in State until apply_pending takes them at a frame
// boundary and passes them to each subsystem. While the game thread waits elsewhere,
// keyboard_service and busy_pump keep events moving; a per-thread flag stops them from running
// inside the hook.
constexpr const char* kFrameTag = "play";
constexpr size_t kHookBatch = 128;
constexpr size_t kServiceBatch = 64;
constexpr uint32_t kGateLogLines = 24;

thread_local bool t_in_update_hook = false;
// Per thread, so the interval in keyboard_service is measured separately for each calling thread;
// 0 means not yet run.
thread_local uint64_t t_last_service_ns = 0;
std::atomic<uint64_t> g_last_pump_ms{0};
// No real gate value has all bits set, so the first call to log_gate always sees a change.
uint32_t g_gate_bits = UINT32_MAX;
uint32_t g_gate_lines = 0;

// The last cap logged. log_frame_cap compares against it so that repeated applies with the same
// numbers stay silent.
struct LoggedCap {
  std::mutex lock;
  bool any = false;
  double cap = 0, target = 0, refresh = 0;
  int k = 0;
};
LoggedCap& logged_cap() {
  // Allocated once and never freed, so it stays valid for callers that run while static objects
  // are being destroyed.
  static LoggedCap* const c = new LoggedCap;
  return *c;
}

bool on_start_thread(const State& g) { return std::this_thread::get_id() == g.start_thread; }

uint64_t sdl_ticks_ms() { return SDL_GetTicks64(); }

void pump_window() {
  g_last_pump_ms.store(sdl_ticks_ms(), std::memory_order_relaxed);
  platform::pump_events(false, 0);
}

// Any text other than the two fullscreen names means windowed.
int window_mode_number(const std::string& mode) {
  if (mode == "borderless") return platform::kBorderless;
  if (mode == "exclusive") return platform::kExclusive;
  return platform::kWindowed;
}

void device_lost_exit() {
  static const char* const kTitle = "Brenvia - graphics device lost";
  static const char* const kText =
      "The graphics device was lost, so Brenvia must close. Restart the game and attach brv.log if the problem "
      "repeats.";
  State& g = G();
  if (g.has_window)
    MessageBoxA(nullptr, kText, kTitle, 0);
  else
    logf(LogLevel::error, kFrameTag, "%s: %s", kTitle, kText);
  exit_process_impl(2, "fail", kText, false);
}

gfx::Settings extras_of(const Settings& s) { return with_play_extras(gfx::settings(), s); }

// Moves the pending settings into place under the lock, then informs the subsystems from a private
// copy with the lock released. Several changes made between two frames are applied as one, the
// last one winning.
void apply_pending(State& g, uint64_t now) {
  Settings next;
  std::string old_mode;
  int32_t old_monitor = 0, old_w = 0, old_h = 0;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    if (!g.apply_pending) return;
    next = g.pending;
    g.apply_pending = false;
    // The old display values are saved before the overwrite; without them the code below could not
    // tell what changed and would move or resize the window on every apply.
    old_mode = g.settings.display.window_mode;
    old_monitor = g.settings.display.monitor;
    old_w = g.settings.display.width;
    old_h = g.settings.display.height;
    g.settings = next;
    g.player_changed = true;
    ++g.settings_generation;
  }
  if (g.engine) g.engine->set_settings(next, now);
  apply_frame_cap(next);
  display_tuning(next.display);
  const game::GamePlay* table = game_play();
  if (table && table->settings_changed) table->settings_changed(next);
  gfx::set_settings(extras_of(next));
  gfx::hdr_refresh_levels();
  apply_fps_counter(next.fps);
  g.pending_present_mode.store(present_mode_for(next.display.vsync, next.display.fps_limit));
  audio::set_master_volume(static_cast<float>(next.volume));
  if (g.has_window) {
    const DisplaySettings& d = next.display;
    if (d.monitor != old_monitor && d.monitor > 0) {
      if (platform::move_to_display(d.monitor)) g.limiter.reset_schedule();
      // The new monitor may have another refresh rate, and the cap can depend on it, so it is
      // worked out again after the move.
      apply_frame_cap(next);
    }
    if (d.window_mode != old_mode) {
      set_window_mode(d.window_mode);
      apply_frame_cap(next);
    }
    // Tested after the mode change above, because a size applies only to a window that is windowed
    // by now.
    if ((d.width != old_w || d.height != old_h) && platform::fullscreen_mode() == platform::kWindowed)
      platform::set_window_size(d.width, d.height);
  }
  std::string error;
  if (save_settings(g.path, next, &error)) {
    logf(LogLevel::info, kFrameTag, "settings applied and saved to %s", g.path.c_str());
    return;
  }
  logf(LogLevel::warning, kFrameTag, "cannot save %s: %s", g.path.c_str(), error.c_str());
  // Kept for the exit path: otherwise the player's last change would be
  // lost without a word unless another change came after it.
  std::lock_guard<std::mutex> hold(g.lock);
  g.dirty = true;
}

// Repeats until the queue is empty; batch_size only limits how many events are copied at a time.
// All of them get the same timestamp, and their order is kept.
void drain(uint64_t now, size_t batch_size) {
  input::Event batch[kHookBatch];
  batch_size = std::min(batch_size, kHookBatch);
  for (size_t n; (n = input::queue_drain(batch, batch_size)) > 0;)
    for (size_t i = 0; i < n; ++i) handle_event(batch[i], now);
}

// In game means that the last tick is under 5 frames or at most 100 ms old. At low frame rates the
// frame count carries it: 4 frames and 200 ms still count. At high rates the time does: 12 frames
// and 50 ms count, while 12 frames and 150 ms do not. A last tick of 0 means none has happened.
bool in_game_now(const State& g, uint64_t now) {
  const uint64_t last = g.last_tick_ns.load(std::memory_order_relaxed);
  if (last == 0) return false;
  const uint64_t frames = g.frames.load(std::memory_order_relaxed);
  const uint64_t since = frames - g.last_tick_frames.load(std::memory_order_relaxed);
  // The first comparison guards the unsigned subtraction, which would wrap to a huge value if the
  // tick were later than now.
  return since < 5 || (now >= last && now - last <= 100'000'000ull);
}

void log_gate(State& g, uint32_t bits, bool on, bool menu_cursor) {
  if (bits == g_gate_bits) return;
  // Stored before the line limit is tested, so changes are still followed after logging has
  // stopped. The harness has no line limit.
  g_gate_bits = bits;
  if (g_gate_lines >= kGateLogLines && !tt::enabled()) return;
  ++g_gate_lines;
  logf(LogLevel::info, kFrameTag,
       "menu pointer gate: window %d playing %d ctx %d (menu %d) minimized %d overlay %d -> %d (focused %d, [mouse] "
       "menu_cursor %d)",
       bits & 1 ? 1 : 0, bits & 2 ? 1 : 0, static_cast<int>((bits >> 2) & 63), static_cast<int>(Ctx::menu),
       bits & 1024 ? 1 : 0, bits & 256 ? 1 : 0, on ? 1 : 0, bits & 512 ? 1 : 0, menu_cursor ? 1 : 0);
  (void)g;
}

void status_line(State& g, const game::GamePlay* table, Ctx ctx, bool in_game, uint64_t now) {
  // Writes at most one line a second; a last time of 0 lets the first one through at once.
  if (!g.log_status || (g.last_status_ns != 0 && now - g.last_status_ns < 1'000'000'000ull)) return;
  g.last_status_ns = now;
  const char* aim = "";
  float aim_angle = 0;
  if (table && table->aim_text) table->aim_text(&aim, &aim_angle);
  char text[512] = {};
  if (table && table->status_text) table->status_text(text, sizeof text);
  // Ends the text even if the callback filled the whole buffer.
  text[sizeof text - 1] = 0;
  const std::string tail = text[0] ? std::string(" ") + text : std::string();
  logf(LogLevel::info, kFrameTag,
       "status: ctx=%s in_game=%d aim=%s frames=%llu process_input=%llu aim_frames=%llu events=%llu pads=%zu "
       "captured=%d%s",
       ctx_name(ctx), in_game ? 1 : 0, aim ? aim : "", static_cast<unsigned long long>(g.frames.load()),
       static_cast<unsigned long long>(g.process_input.load()), static_cast<unsigned long long>(g.aim_frames.load()),
       static_cast<unsigned long long>(g.events.load()), input::gamepad_count(),
       g.has_window && platform::relative_mouse() ? 1 : 0, tail.c_str());
}

}  // namespace

// Returns true only when the frame limiter did the waiting here. Nothing happens unless a boundary
// is due, so a second call for the same frame does not wait twice.
bool pace_boundary(FrameLimiter& limiter) {
  if (!gfx::pace_boundary_due()) return false;
  gfx::LowLatency* ll = gfx::lowlat();
  bool waited = false;
  if (gfx::pace_in_main()) {
    bool paced = false;
    if (ll) {
      ll->wait_in_flight();
      // When the low-latency backend paces frames the limiter is skipped, otherwise both would
      // delay the same frame.
      if (ll->paces_frames()) {
        gfx::pace_boundary_done();
        paced = true;
      }
    }
    if (!paced) {
      static const uint16_t zone = ft::zone_id("limiter.main");
      {
        ft::Scope scope(zone);
        limiter.begin_frame_nohook();
      }
      gfx::pace_boundary_done();
      waited = true;
    }
  }
  if (ll) {
    // Marked after any wait, so that the waiting time does not count as simulation and the input
    // sample is as fresh as possible.
    ll->sim_begin();
    ll->input_sample();
  }
  return waited;
}

// The time is read once, after pacing, and shared by all later steps so that input, pulses and
// context changes agree on it. The arguments are unused and the result is always 0.
int update_hook(::Ctx*, uint64_t, void*) {
  State& g = G();
  // 1.
  if (g.device && g.device->lost.load()) device_lost_exit();
  // 2.
  ft::mark("main.update");
  t_in_update_hook = true;
  // 3.
  pace_boundary(g.limiter);
  // 4.
  const uint64_t now = FrameLimiter::now_ns();
  g.frames.fetch_add(1, std::memory_order_relaxed);
  g.frame_serial.fetch_add(1, std::memory_order_relaxed);
  // 5.
  if (on_start_thread(g)) {
    g_last_pump_ms.store(sdl_ticks_ms(), std::memory_order_relaxed);
    // Pumped before the drain below, so that events arriving during the pacing wait can still act
    // in this frame.
    if (g.has_window) platform::pump_events(false, 0);
    if (g.has_window) display_list_refresh();
  } else if (!g.warned_thread) {
    g.warned_thread = true;
    g.off_thread.store(true);
    logf(LogLevel::warning, kFrameTag,
         "the frame-boundary hook runs on another thread than the one that started play mode: SDL events are not "
         "pumped");
  }
  // 6.
  apply_pending(g, now);
  const Settings& s = g.settings;  // the start thread alone replaces it
  // 7.
  audio::set_muted(g.has_window && s.mute_unfocused && !platform::focused());
  // 8.
  drain(now, kHookBatch);
  if (g.source) poll_pads(now);
  // 9.
  if (g.overlay) {
    if (g.overlay->take_quit_confirmed()) quit_now("quit from the menu");
    if (g.overlay->take_settings_wanted()) g.overlay->set_visible(true);
  }
  // 10.
  const game::GamePlay* table = game_play();
  if (table && table->pre_frame) table->pre_frame();
  if (g.engine) g.engine->frame_tick();
  // 11.
  const bool in_game = in_game_now(g, now);
  // The callback is asked even outside the game, with false as its argument; the final test then
  // keeps menu_up false there.
  const bool menu_up = table && table->menu_in_game && table->menu_in_game(in_game && s.menu_cursor) && in_game;
  const bool playing = in_game && !menu_up;
  // 12.
  GameFrame frame;
  if (table && table->frame) {
    // The step falls back to a 60th of a second, rounded to float precision, when no timestep is
    // active.
    double dt = static_cast<float>(1.0 / 60.0);
    if (timestep::active()) dt = timestep::current_dt();
    table->frame(playing, dt, &frame);
  }
  if (g.source) g.source->set_look_scale(frame.look_scale);
  if (frame.set_hint && g.engine) g.engine->set_cycle_hint(frame.set_slot, frame.set_mask, now);
  // 13.
  Ctx ctx = Ctx::menu;
  if (g.engine) {
    const uint64_t maps = g.engine->activations(Act::map);
    // A changed count means the map action fired since the last frame. The latch remembers this,
    // so that when game ticks stop the context becomes map rather than menu.
    if (in_game && maps != g.map_count) g.map_latch = true;
    g.map_count = maps;
  }
  // Entering the game clears the latch, so a map opened earlier cannot turn a later menu into the
  // map context.
  if (in_game && !g.was_in_game) g.map_latch = false;
  if (in_game) {
    ctx = menu_up ? Ctx::menu : static_cast<Ctx>(frame.context);
  } else {
    ctx = g.map_latch ? Ctx::map : Ctx::menu;
  }
  if (g.engine) g.engine->set_context(ctx, now);
  g.was_in_game = in_game;
  // 14.
  PromptInputs prompt;
  prompt.style = s.prompt_style;
  prompt.label_abxy = s.pad.label_abxy;
  prompt.context = ctx;
  prompt.settings_generation = g.settings_generation;
  prompt.last_device = g.last_device;
  prompt.last_pad_kind = g.last_pad_kind;
  input::GamepadInfo first;
  prompt.first_pad_kind = input::gamepad_list(&first, 1) > 0 ? first.kind : -1;
  prompts_update(s, prompt);
  // 15.
  const bool blocked = g.overlay && g.overlay->blocks_game();
  // Done only on the frame where blocking begins: presses are withheld from then on, and inputs
  // already held would otherwise stay active under the overlay.
  if (blocked && !g.overlay_blocked && g.engine) g.engine->release_all(now);
  g.overlay_blocked = blocked;
  // 16.
  const bool focused = g.has_window && platform::focused();
  const bool minimised = g.has_window && platform::minimized();
  if (g.has_window) {
    platform::set_text_input(g.overlay && g.overlay->keyboard_open());
    // The mouse is captured only during focused, unblocked play. A running key capture or a
    // Joy-Con 2 mouse that wants the pointer also frees it.
    const bool want = g.capture_mouse && focused && !minimised && playing && !blocked && !g.capturing.load() &&
                      !hid::jc2_mouse_wants_pointer();
    if (want != platform::relative_mouse()) {
      platform::set_relative_mouse(want);
      // Throws away motion gathered before the capture, which would otherwise turn the view in the
      // first captured frame.
      if (want) input::mouse_delta_take();
    }
  }
  // 17.
  mm::Pointer& pointer = mm::pointer();
  float lx = 0, ly = 0, rx = 0, ry = 0;
  const bool harness = tt::enabled();
  // Dragging on the map becomes stick deflection: the left button drives the left stick, the
  // middle one the right, and left wins if both are down.
  if (ctx == Ctx::map && g.has_window && s.menu_cursor && pointer.enabled && (focused || harness) && !blocked) {
    const bool left = (g.mouse_buttons & 1) != 0;
    const bool middle = (g.mouse_buttons & 4) != 0;
    if (g.pan_known && (left || middle)) {
      int wh = 0;
      platform::pixel_size(nullptr, &wh);
      const double elapsed = std::max((now - g.pan_ns) / 1e9, 0.001);
      // Full deflection is a drag speed of 0.8 window heights per second. In a window 1080 pixels
      // high, a frame of 1/60 s reaches it at 14.4 pixels, so 7.2 pixels give 0.5. The lower
      // bounds on height and elapsed time prevent a division by zero.
      const double scale = 1.0 / (std::max(wh, 1) * 0.8 * elapsed);
      const auto x = static_cast<float>(std::clamp((g.mouse_x - g.pan_x) * scale, -1.0, 1.0));
      // Negated because window y grows downwards while stick y grows upwards.
      const auto y = static_cast<float>(-std::clamp((g.mouse_y - g.pan_y) * scale, -1.0, 1.0));
      if (left) {
        lx = x, ly = y;
      } else {
        rx = x, ry = y;
      }
    }
  }
  // Set on every frame, so the sticks return to centre as soon as the drag ends.
  if (g.engine) g.engine->set_aux_sticks(lx, ly, rx, ry);
  g.pan_known = true;
  // Recorded without a button held too, so a new drag starts from the previous frame's position
  // and not from where the last drag ended.
  g.pan_x = g.mouse_x;
  g.pan_y = g.mouse_y;
  g.pan_ns = now;
  // 18.
  pointer.enabled = s.menu_cursor;
  const bool pointer_on = ctx == Ctx::menu && g.has_window && !playing && (focused || harness) && !minimised && !blocked;
  // The context takes bits 2 to 7, between playing and blocked: a context value of 3 adds 12.
  // log_gate unpacks the same layout.
  const uint32_t bits = (g.has_window ? 1u : 0u) | (playing ? 2u : 0u) | (static_cast<uint32_t>(ctx) * 4) |
                        (blocked ? 256u : 0u) | (focused ? 512u : 0u) | (minimised ? 1024u : 0u);
  log_gate(g, bits, pointer_on, s.menu_cursor);
  // 19.
  mm::Geometry geo;
  platform::pixel_size(&geo.window_width, &geo.window_height);
  // Used when the game table cannot report its live render size.
  geo.picture_width = 1600;
  geo.picture_height = 900;
  if (table && table->display_live) {
    const game::DisplayLive live = table->display_live();
    geo.picture_width = live.render_width;
    geo.picture_height = live.render_height;
    geo.aspect = live.aspect < 0 ? 0 : live.aspect;
  }
  geo.keep_aspect = s.display.keep_aspect;
  if (table && table->menu_frame) {
    // The menu code may answer with an action to press; it is queued as a pulse and so shows in
    // the controller state like any bound input.
    const Act pulse = table->menu_frame(pointer_on, geo);
    if (pulse != Act::none && g.engine) g.engine->pulse(pulse, now, 0);
  }
  // 20.
  if (g.overlay && g.pointer_draw)
    g.overlay->set_pointer(pointer_on && pointer.enabled && pointer.visible, pointer.x, pointer.y, true);
  // 21.
  if (g.has_window && !platform::relative_mouse()) {
    // A blocking overlay always shows the system cursor. Otherwise an active Joy-Con 2 mouse hides
    // it during play, and an enabled menu pointer decides by its own visibility.
    bool show = true;
    if (blocked)
      show = true;
    else if (hid::jc2_mouse_active() && playing)
      show = false;
    else if (pointer_on && pointer.enabled)
      show = pointer.visible;
    platform::set_cursor_visible(show);
  }
  // 22.
  if (g.has_window) {
    hid::HostMouse m;
    mm::window_to_picture(geo, g.mouse_x, g.mouse_y, &m.x, &m.y);
    // Buttons read as released while the overlay blocks, though the real mask is kept in State for
    // when it closes.
    m.buttons = blocked ? 0 : g.mouse_buttons;
    m.wheel_x = g.wheel_x;
    m.wheel_y = g.wheel_y;
    m.active = (focused || harness) && !minimised && !blocked;
    m.captured = platform::relative_mouse();
    hid::jc2_mouse_feed(m);
    g.wheel_x = g.wheel_y = 0;
  }
  // 23.
  if (!playing) input::mouse_delta_take();
  // 24.
  status_line(g, table, ctx, in_game, now);
  // 25.
  SelfTest& script = selftest();
  if (script.has_steps_left()) script.tick(g.renderer, &g.limiter, &selftest_host());
  // 26.
  t_in_update_hook = false;
  return 0;
}

void pre_frame(void*) {
  State& g = G();
  // Taking the value and leaving -1 makes each request apply once; if several were stored since
  // the last call, only the newest counts.
  const int32_t mode = g.pending_present_mode.exchange(-1);
  if (mode >= 0 && g.renderer) g.renderer->set_present_mode(static_cast<gfx::PresentMode>(mode));
  if (g.overlay) g.overlay->apply_present_pending();
}

// Returns how many refreshes each frame should last, or 0 with the reason. *snapped starts as the
// plain cap and changes only on success, so the result is never 1.
int frame_snap_k(const Settings& settings, double cap, double refresh, double* snapped, const char** reason) {
  *snapped = cap;
  const std::string ini = setting(keys::kDisplayFpsSnap);
  // A value from the configuration overrides the player's setting. Anything that is neither an on
  // nor an off word means automatic, which snaps on a Steam Deck only.
  const std::string mode = squash(ini.empty() ? settings.display.fps_snap : ini);
  const bool force = mode == "1" || mode == "on" || mode == "true";
  const bool off = mode == "0" || mode == "off" || mode == "false";
  if (!settings.display.vsync) return *reason = "vsync off", 0;
  if (off) return *reason = "fps_snap off", 0;
  if (!force && !host_is_steam_deck()) return *reason = "fps_snap auto, not a Steam Deck", 0;
  if (!(cap > 0)) return *reason = "uncapped", 0;
  if (!(refresh > 0)) return *reason = "refresh rate unknown", 0;
  if (!(cap < refresh)) return *reason = "cap not below the refresh rate", 0;
  const SnappedCap s = snap_frame_cap(cap, refresh);
  if (s.k <= 1) return *reason = "cap within 0.5% of the refresh rate", 0;
  *snapped = s.rate;
  *reason = "";
  return s.k;
}

void log_frame_cap(double cap, double target, double refresh, int k, const char* reason) {
  LoggedCap& last = logged_cap();
  {
    std::lock_guard<std::mutex> hold(last.lock);
    if (last.any && last.cap == cap && last.target == target && last.refresh == refresh && last.k == k) return;
    last.any = true;
    last.cap = cap, last.target = target, last.refresh = refresh, last.k = k;
  }
  if (k < 2)
    logf(LogLevel::info, kFrameTag, "frame cap %g (%g Hz, no snap: %s)", cap, refresh, reason ? reason : "");
  else
    logf(LogLevel::info, kFrameTag, "frame cap %g -> %g (%g Hz panel, every %d refreshes)", cap, target, refresh, k);
}

// Turns the player's limit into the limiter's target, where 0 means no limit. A negative limit
// stands for the display's refresh rate and becomes 0 without a window. With vsync off the cap is
// used as it is.
void apply_frame_cap(const Settings& settings) {
  State& g = G();
  const DisplaySettings& d = settings.display;
  frame_limiter_set_player_cap(d.fps_limit > 0);
  double cap = d.fps_limit;
  if (d.fps_limit < 0) cap = g.has_window ? platform::display_refresh_hz() : 0;
  cap = std::max(cap, 0.0);
  double target = 0;
  if (d.vsync && d.fps_limit == 0) {
    target = 0;
  } else if (d.vsync) {
    const double refresh = g.has_window ? platform::display_refresh_hz() : 0;
    static const bool vsync_cap = setting(keys::kLatencyVsyncCap);
    double snapped = cap;
    const char* reason = "";
    const int k = frame_snap_k(settings, cap, refresh, &snapped, &reason);
    // With vsync a snapped rate comes first, then a cap below the refresh rate: 40 on a 60 Hz
    // display without snapping stays 40. A cap of 60 or more leaves pacing to vsync, or with
    // vsync_cap gives 60 * 0.9995 = 59.97, just under the refresh rate.
    if (k >= 2)
      target = snapped;
    else if (cap > 0 && (cap < refresh || refresh == 0))
      target = cap;
    else if (refresh > 0 && vsync_cap)
      target = refresh * 0.9995;
    else
      target = 0;
    log_frame_cap(cap, target, refresh, k, reason);
  } else {
    target = cap;
    log_frame_cap(cap, target, 0, 0, "vsync off");
  }
  g.limiter.set_target_fps(target);
  gfx::lowlat_note_cap(g.limiter.effective_fps());
}

void apply_fps_counter(const FpsSettings& fps) {
  State& g = G();
  if (g.overlay)
    g.overlay->set_counter(fps.show, static_cast<int>(fps.corner), std::clamp(fps.detail, 0, 2), fps.in_screenshots);
}

void toggle_fps_counter() {
  State& g = G();
  // Works on a copy and sends it through the same apply route as the settings page rather than
  // changing the live settings here.
  Settings s = current_settings();
  s.fps.show = !s.fps.show;
  g.fps_show = s.fps.show;
  ui_host().apply(s);
}

const char* window_mode_name(int mode) {
  switch (mode) {
    case platform::kWindowed: return "windowed";
    case platform::kBorderless: return "borderless";
    case platform::kExclusive: return "exclusive";
    default: return "?";
  }
}

void set_window_mode(const std::string& text) {
  State& g = G();
  if (!g.has_window) return;
  const int mode = window_mode_number(text);
  if (platform::fullscreen_mode() == mode) return;
  if (!platform::set_fullscreen(mode, 0, 0, 0)) {
    logf(LogLevel::warning, kFrameTag, "window mode '%s' was refused", text.c_str());
    // Borderless is tried only if exclusive failed and the window is still windowed; a refusal
    // that leaves it in borderless needs no second attempt.
    if (mode == platform::kExclusive && platform::fullscreen_mode() == platform::kWindowed) {
      if (platform::set_fullscreen(platform::kBorderless, 0, 0, 0))
        logf(LogLevel::warning, kFrameTag, "using borderless fullscreen instead");
      else
        logf(LogLevel::warning, kFrameTag, "borderless fullscreen was refused too; staying windowed");
    }
  }
  // A mode switch can take many frames' time, and the old schedule would count that as lateness.
  g.limiter.reset_schedule();
}

void toggle_fullscreen() {
  State& g = G();
  if (!g.has_window) return;
  std::string target = "windowed";
  if (platform::fullscreen_mode() == platform::kWindowed) {
    std::string wanted;
    {
      std::lock_guard<std::mutex> hold(g.lock);
      wanted = g.settings.display.window_mode;
    }
    // Leaving windowed mode needs a fullscreen target, so a stored "windowed" becomes borderless.
    target = wanted == "exclusive" ? "exclusive" : "borderless";
  }
  set_window_mode(target);
  const char* now_mode = window_mode_name(platform::fullscreen_mode());
  std::lock_guard<std::mutex> hold(g.lock);
  // Stores the mode the window really has, since set_window_mode may have been refused or have
  // fallen back. The lock is taken only after the switch, so it is not held during window calls.
  g.settings.display.window_mode = now_mode;
  g.dirty = true;
  g.player_changed = true;
}

void pump_input(uint64_t now) {
  State& g = G();
  drain(now, kServiceBatch);
  if (g.source) poll_pads(now);
}

// Keeps the on-screen keyboard usable while the game is not reaching its frame boundary. It runs
// at most once every 8 ms per thread and never inside update_hook, where a nested drain would
// deliver events in the middle of a frame.
void keyboard_service() {
  const uint64_t now = FrameLimiter::now_ns();
  if (t_in_update_hook || (t_last_service_ns != 0 && now - t_last_service_ns < 8'000'000ull)) return;
  t_last_service_ns = now;
  State& g = G();
  if (!g.started || !g.overlay || !g.overlay->keyboard_open()) return;
  platform::pump_events(false, 0);
  if (g.has_window) {
    g_last_pump_ms.store(sdl_ticks_ms(), std::memory_order_relaxed);
    platform::set_text_input(true);
    // Typing needs a free pointer, so mouse capture is dropped here; update_hook takes it back
    // once its conditions hold.
    if (platform::relative_mouse()) platform::set_relative_mouse(false);
    platform::set_cursor_visible(true);
  }
  pump_input(now);
  if (g.overlay->take_quit_confirmed()) quit_now("quit from the menu");
  // No new game frame arrives during the wait, so the last one is presented again to let changes
  // to the keyboard show.
  if (const auto present_again = back_end_calls().present_last_frame_again) present_again();
}

// For wait loops on the start thread; calls from other threads do nothing. After the keyboard has
// had its turn, the window is pumped only if nothing has pumped it for 100 ms, so tight loops stay
// cheap and the system does not take the window for hung.
void busy_pump() {
  State& g = G();
  if (!g.started || !on_start_thread(g)) return;
  keyboard_service();
  if (t_in_update_hook) return;
  const uint64_t ms = sdl_ticks_ms();
  if (ms - g_last_pump_ms.load(std::memory_order_relaxed) < 100) return;
  pump_window();
}

}  // namespace zolt::play
