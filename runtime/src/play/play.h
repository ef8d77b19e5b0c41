// Play mode as the runtime entry and the kernel see it: the window start
// parameters, the frame limiter, start and stop, and the two hooks the
// kernel calls on the game's main thread.
#pragma once

#include <cstdint>
#include <string>

namespace zolt {
class FrameLimiter;
namespace gfx {
class Device;
class Renderer;
}  // namespace gfx
}  // namespace zolt

namespace zolt::play {

struct Display {
  int32_t width = 1280;
  int32_t height = 720;
  std::string window_mode = "windowed";
  int32_t frame_rate = 60;
  uint8_t backend = 1;
  uint8_t present_mode = 3;
  bool keep_aspect = true;  // controls.ini [display] keep_aspect
};

Display display();
// Play mode's frame limiter, the process's one.
FrameLimiter* limiter();

struct StartOptions {
  gfx::Device* device = nullptr;
  gfx::Renderer* renderer = nullptr;
  bool window = false;   // input and pacing from the platform window
  bool overlay = false;  // the in-game overlay
};

// Once per process; on the game's main thread it also sets the process
// priority and installs the kernel hooks below.
void start(const StartOptions& options);
void stop();

// Called by the kernel about every 10 ms while the main thread is blocked.
void keyboard_service();
// Called by the supervisor-call dispatcher before every call.
void busy_pump();

}  // namespace zolt::play
