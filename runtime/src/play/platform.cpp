#include "play/platform.h"

#include "core/log.h"

namespace zolt::platform {

bool init(const InitOptions&) { return true; }

bool create_window(const WindowDesc&) {
  logf(LogLevel::error, "platform", "SDL_CreateWindow failed: %s", "the window platform is not built into this runtime");
  return false;
}

}  // namespace zolt::platform
