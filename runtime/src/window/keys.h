// The settings window/ reads (the window), each declared once.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [gfx]
inline constexpr BoolKey kGfxHidden{"gfx", "hidden", false};

}  // namespace zolt::keys
