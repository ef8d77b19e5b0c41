// The window and input platform layer as the runtime entry sees it. Until
// the window platform is built, initialisation succeeds with nothing to do
// and no window can be made.
#pragma once

#include <cstdint>

namespace zolt::platform {

struct InitOptions {
  bool game_controllers = false;
};

// Once; false (and "SDL_Init failed: %s" in the log) on failure.
bool init(const InitOptions& options);

struct WindowDesc {
  const char* title = nullptr;  // null: "zolt"
  uint32_t width = 1280;
  uint32_t height = 720;
  bool resizable = true;
  bool hidden = false;  // also hidden when [gfx] hidden is true
};

// False (and "SDL_CreateWindow failed: %s" in the log) on failure.
bool create_window(const WindowDesc& desc);

}  // namespace zolt::platform
