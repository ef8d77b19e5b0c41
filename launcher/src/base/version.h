// The launcher's own version: one text, set when the program is built
// (BRV_LAUNCHER_VERSION), that --version, the About page, the update check,
// the setup log and the web requests all give.
#pragma once

#include <string_view>

namespace launcher {

inline constexpr std::string_view kLauncherVersion = BRV_LAUNCHER_VERSION;

}  // namespace launcher
