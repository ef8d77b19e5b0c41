// The settings entry/ reads (start-up), each declared once.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [boot]
inline constexpr IntKey kBootHeadlessHeight{"boot", "headless_height", 720};
inline constexpr IntKey kBootHeadlessWidth{"boot", "headless_width", 1280};
inline constexpr TextKeyFrom kBootGfx{"boot", "gfx"};  // default: "headless" with [gfx] headless, else "window"
inline constexpr TextKey kBootLink{"boot", "link", "rtld"};
inline constexpr IntKey kBootMainStackKb{"boot", "main_stack_kb", 1024};
inline constexpr IntKey kBootMaxSeconds{"boot", "max_seconds", 0};
inline constexpr BoolKey kBootNvn{"boot", "nvn", true};
inline constexpr TextKey kBootPress{"boot", "press", ""};
inline constexpr IntKey kBootScreenshotAt{"boot", "screenshot_at", 0};
inline constexpr IntKey kBootScreenshotEvery{"boot", "screenshot_every", 0};

// [fs]
inline constexpr BoolKey kFsRomfsCheck{"fs", "romfs_check", true};

// [gfx]
inline constexpr TextKey kGfxRenderThreadPolicy{"gfx", "render_thread_policy", "realtime"};

}  // namespace zolt::keys
