// Play mode as the runtime entry, the kernel, the settings page and the
// game module see it: the window start parameters, the frame limiter,
// start and stop, the settings in force, the one orderly exit, and the two
// hooks the kernel calls on the game's main thread.
#pragma once

#include <cstdint>
#include <string>

#include "play/settings.h"

namespace zolt {
class FrameLimiter;
namespace gfx {
class Device;
class Renderer;
}  // namespace gfx
}  // namespace zolt

namespace zolt::play {

// Present modes as the renderer numbers them.
enum : uint8_t { kPresentFifo = 0, kPresentFifoRelaxed = 1, kPresentMailbox = 2, kPresentImmediate = 3 };
// immediate without vsync, mailbox with vsync and no frame limit, else fifo.
uint8_t present_mode_for(bool vsync, int32_t frame_limit);

// The window's start parameters.
struct Display {
  int32_t width = 1280;
  int32_t height = 720;
  std::string window_mode = "windowed";
  bool vsync = false;
  int32_t frame_rate = 60;
  uint8_t backend = 1;
  uint8_t present_mode = kPresentImmediate;
  bool keep_aspect = true;
};

// Loads the settings once; later calls answer the first result.
bool load();
Display display();
// Play mode's frame limiter, the process's one.
FrameLimiter* limiter();

struct StartOptions {
  gfx::Device* device = nullptr;
  gfx::Renderer* renderer = nullptr;
  bool window = false;   // input and pacing from the platform window
  bool overlay = false;  // the in-game overlay
};

// True, also when already started.
bool start(const StartOptions& options);
// Nothing unless started.
void stop();

// The settings in force, or the ones an apply is waiting with.
Settings current_settings();
// The game's own options menu: applied by the next frame.
void apply_settings(const Settings& settings);
uint64_t game_menu_edits();

// The one orderly exit: unsaved settings are written, the graphics caches
// flushed, the harness run ended, then the process ends with `code`.
[[noreturn]] void exit_process(int code, const char* verdict, const char* reason);

// Called by the kernel about every 10 ms while the main thread is blocked.
void keyboard_service();
// Called by the supervisor-call dispatcher before every call.
void busy_pump();

// The software keyboard's prompt: "force" also without a window (and an
// overlay made for it); otherwise a boolean, on when missing or not one.
enum class SwkbdPrompt : uint8_t { off, on, force };
SwkbdPrompt swkbd_prompt_setting();

}  // namespace zolt::play
