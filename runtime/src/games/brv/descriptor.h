// This game's descriptor. Only its identity, file names and polling sleeps
// are here so far; the patches, probes, controls defaults and play-mode
// table join it with the per-game module.
#pragma once

#include "games/game.h"

// Builds the descriptor once and makes it the registered one; safe to call
// more than once.
void zolt_register_game_brv();

namespace zolt::games::brv {

// The static identity of the game.
const game::GameDescriptor& data_info();
// The identity with the per-title tables filled in.
const game::GameDescriptor& core_info();

}  // namespace zolt::games::brv
