// This game's controls defaults in the record play mode reads: the factory
// controls.ini text, its revision, the bindings and the changed defaults
// that each revision brought.
#pragma once

namespace zolt::game {
struct GameDefaults;
}

namespace zolt::games::brv {

const game::GameDefaults& game_defaults_record();

}  // namespace zolt::games::brv
