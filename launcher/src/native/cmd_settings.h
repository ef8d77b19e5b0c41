// The bodies of the commands of the game's settings files, the player
// profiles and repair: read_settings, write_settings, profiles_list,
// profile_add, profile_rename, profile_remove, profile_select, repair_plan,
// repair_apply, repair_undo and repair_last.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/game_settings.h"

namespace launcher {

class Dispatcher;

// Why the page's edit list cannot be saved, or none: every edit must name
// "brv" or "controls", and its section and key may hold no line break, "="
// or "]".
std::optional<std::string> settings_edits_problem(const std::vector<Edit>& edits);

void install_settings_commands(Dispatcher& dispatcher);

}  // namespace launcher
