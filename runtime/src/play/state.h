// Play mode's one process-wide record and the internal calls its files
// share. Never destroyed: the HID sampler, which never stops, may be inside
// a poll of the source at exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gfx/frame_limiter.h"
#include "play/engine.h"
#include "play/overlay.h"
#include "play/pads.h"
#include "play/play.h"
#include "play/settings.h"
#include "window/input.h"

struct Ctx;

namespace zolt::play {

struct State {
  std::mutex lock;  // settings, pending, apply_pending, dirty, saving
  Settings settings;
  Settings pending;
  bool apply_pending = false;
  bool dirty = false;
  bool player_changed = false;  // the player changed a setting during the run
  std::string path;
  bool loaded = false;
  bool load_ok = true;
  bool unreadable = false;  // the file existed and could not be read
  bool started = false;
  FrameLimiter limiter;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<PlaySource> source;
  std::shared_ptr<hid::InputSource> source_ref;
  // Engines and sources a later start replaced: the sampler may still hold them.
  std::vector<std::unique_ptr<Engine>> old_engines;
  std::vector<std::unique_ptr<PlaySource>> old_sources;
  std::unique_ptr<gfx::Overlay> overlay;
  gfx::Renderer* renderer = nullptr;
  gfx::Device* device = nullptr;
  bool has_window = false;
  std::thread::id start_thread;
  uint32_t start_tid = 0;
  uint64_t game_base = 0;
  uint32_t frame_hook = 0;
  bool capture_mouse = true;
  bool quit_on_close = true;
  bool log_status = false;
  bool pointer_draw = false;
  bool late_sample = true;
  double pitch_limit_deg = 0;
  int32_t render_width = 0;
  int32_t render_height = 0;
  bool swkbd_prompt = false;

  // Key capture for the settings page.
  std::atomic<bool> capturing{false};
  std::mutex capture_lock;
  bool capture_done = false;
  InputId capture_id;

  // Mouse state (start thread).
  float mouse_x = 0, mouse_y = 0;
  bool left_down = false;
  uint32_t mouse_buttons = 0;  // left 1, right 2, middle 4, side 5 is 8, side 4 is 16
  float wheel_x = 0, wheel_y = 0;
  std::atomic<uint64_t> events{0};
  uint8_t last_device = 0;  // 0 none, 1 keyboard and mouse, 2 gamepad
  int32_t last_pad_kind = 0;
  float harness_x = 0, harness_y = 0;
  bool fps_show = false;

  // Rumble: per vibration device of player 1, low and high amplitudes.
  std::atomic<float> amp[2][2] = {};
  uint16_t rumble_low = 0, rumble_high = 0;
  uint64_t rumble_at = 0;
  bool quit_combo_held = false;
  bool overlay_combo_held = false;
  uint32_t warned_combo = 0;

  // Per frame (the frame hook; atomics where game threads or the limiter's
  // caller read them).
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> frame_serial{0};
  std::atomic<uint64_t> process_input{0};
  std::atomic<uint64_t> last_tick_ns{0};
  std::atomic<uint64_t> last_tick_frames{0};
  std::atomic<uint64_t> last_tick_serial{0};
  uint64_t map_count = 0;
  bool map_latch = false;
  bool overlay_blocked = false;
  bool was_in_game = false;
  uint64_t settings_generation = 1;
  uint64_t last_status_ns = 0;
  bool warned_thread = false;
  std::atomic<bool> off_thread{false};
  std::atomic<int32_t> pending_present_mode{-1};
  std::mutex present_lock;
  uint64_t present_base = 0;
  uint64_t present_time = 0;
  double present_rate = 0;
  // Map panning: the pointer at the last frame.
  bool pan_known = false;
  float pan_x = 0, pan_y = 0;
  uint64_t pan_ns = 0;
  // The game's aim, counted by GameHost::aim_applied.
  std::atomic<uint64_t> aim_frames{0};
  std::atomic<double> aim_total{0};
};

State& G();

// Events and pads (start thread).
void handle_event(const input::Event& e, uint64_t now);
bool key_sink(const char* text, bool down);
bool jc2_owns_clicks();
bool game_menu_over_value();
void poll_pads(uint64_t now);
void vib_sink(uint32_t pad, int32_t device, const hid::VibrationValue& value, void* user);

// Every player quit: exit code 0, verdict "pass".
[[noreturn]] void quit_now(const char* reason);
[[noreturn]] void exit_process_impl(int code, const char* verdict, const char* reason, bool flush);
void toggle_fullscreen();
void toggle_fps_counter();
void apply_fps_counter(const FpsSettings& fps);
// The display settings into the limiter's target rate.
void apply_frame_cap(const Settings& settings);
// The snapped cap and why; the refreshes per frame, 0 when it does not snap.
int frame_snap_k(const Settings& settings, double cap, double refresh, double* snapped, const char** reason);
void log_frame_cap(double cap, double target, double refresh, int k, const char* reason);
void set_window_mode(const std::string& mode);
const char* window_mode_name(int mode);
// The frame boundary's part of the frame pacing, once a present has come
// since the last: with pacing at the boundary, the low-latency controller's
// wait or the limiter's, then the boundary counts as paced for the present;
// the controller's simulation start and input sample either way. True when
// it waited on the limiter.
bool pace_boundary(FrameLimiter& limiter);
// The guest entry hook at the game's frame-update site.
int update_hook(::Ctx* ctx, uint64_t site, void* user);
void pre_frame(void* user);
class SelfTest;
// Play start's parsed script; the frame hook ticks it.
SelfTest& selftest();
// Drains the input queue into handle_event and polls the pads.
void pump_input(uint64_t now);
// `base` with the play settings' HDR, upscale, latency and picture choices.
gfx::Settings with_play_extras(gfx::Settings base, const Settings& s);

namespace detail {
// What the graphics back end's cache flush is; tests observe it.
void set_flush_hook(void (*flush)());
// A setting changed in place (by the player or not), saved at stop or exit.
void mark_dirty(bool by_player);
// The pre-frame hook calls and the render size start chose.
uint64_t pre_frame_calls();
// The test harness's screenshots through the renderer `user`, once its
// pending capture, if any, is taken.
bool harness_screenshot(const char* path, void* user);
// The renderer's largest device-local heap in bytes, 0 without a device.
uint64_t vram_bytes(gfx::Device* device);
}  // namespace detail

}  // namespace zolt::play
