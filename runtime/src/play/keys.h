// The settings play/ reads (play mode), each declared once.
#pragma once

#include "core/setting.h"
// The shader and pipeline cache files are the NVN floors' rows.
#include "nvn/pipeline/keys.h"
#include "nvn/shader_cache/keys.h"

namespace zolt::keys {

// [applet]
// "force", or a boolean; read through swkbd_prompt_setting.
inline constexpr TextKey kAppletSwkbdPrompt{"applet", "swkbd_prompt", "true"};

// [display]
inline constexpr TextKey kDisplayFpsSnap{"display", "fps_snap", ""};

// [fs]
// Where no exefs was given; the settings page reads it with empty.
inline constexpr TextKey kFsExefs{"fs", "exefs", "exefs"};

// [gfx]
inline constexpr TextKey kGfxOverlayKey{"gfx", "overlay_key", "F1"};

// [input]
inline constexpr TextKey kInputJc2Clicks{"input", "jc2_clicks", "both"};

// [latency]
inline constexpr BoolKey kLatencyVsyncCap{"latency", "vsync_cap", true};

// [nvn]
inline constexpr BoolKey kNvnCompileNote{"nvn", "compile_note", true};

// [overlay]
inline constexpr TextKey kOverlayTouchButton{"overlay", "touch_button", "auto"};

// [play]
inline constexpr BoolKey kPlayCaptureMouse{"play", "capture_mouse", true};
inline constexpr TextKey kPlayControls{"play", "controls", "controls.ini"};
inline constexpr IntKeyFrom kPlayGameBase{"play", "game_base"};  // default: the main module's guest base
inline constexpr BoolKey kPlayLateSample{"play", "late_sample", true};
inline constexpr BoolKey kPlayLogStatus{"play", "log_status", false};
inline constexpr RealKey kPlayPitchLimitDeg{"play", "pitch_limit_deg", 0.0};
inline constexpr BoolKey kPlayPointerDraw{"play", "pointer_draw", false};
inline constexpr BoolKey kPlayQuitOnClose{"play", "quit_on_close", true};
inline constexpr TextKey kPlaySelftest{"play", "selftest", ""};

// [prompts]
inline constexpr TextKey kPromptsDir{"prompts", "dir", ""};
inline constexpr TextKey kPromptsStyle{"prompts", "style", "auto"};

}  // namespace zolt::keys
