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
#include "play/input.h"
#include "play/overlay.h"
#include "play/pads.h"
#include "play/play.h"
#include "play/settings.h"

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
// Drains the input queue into handle_event and polls the pads.
void pump_input(uint64_t now);

namespace detail {
// What the graphics back end's cache flush is; tests observe it.
void set_flush_hook(void (*flush)());
// A setting changed in place (by the player or not), saved at stop or exit.
void mark_dirty(bool by_player);
// The pre-frame hook calls and the render size start chose.
uint64_t pre_frame_calls();
// The renderer's largest device-local heap in bytes, 0 without a device.
uint64_t vram_bytes(gfx::Device* device);
}  // namespace detail

}  // namespace zolt::play
