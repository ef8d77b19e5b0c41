// Test-game mode "play" (play_mode.cpp): a game whose main thread runs a
// frame loop through its frame-update site, for play mode's end-to-end run.
// Mode "play-screen" runs the same loop presenting a picture of one colour
// through NVN to the real renderer each frame; with BRV_TEST_ASK=keyboard
// a second guest thread asks the software keyboard and prints
//   guest: keyboard asked
//   guest: keyboard answered "<text>"
#pragma once

#include <cstdint>

#include "core/ctx.h"
#include "core/game.h"
#include "guest/kit.h"

namespace testgame {

// The picture of mode "play-screen".
inline constexpr uint8_t kScreenColour[3] = {200, 120, 40};

// The play table, only in modes "play" and "play-screen".
void play_setup(zolt::game::GameDescriptor& descriptor);
// The frame-update function in main.
void play_modules(zolt::test::GameModules& m);
void play_mode(Ctx* ctx);
// `stack_top`: free guest memory for the asking thread's stack.
void play_screen_mode(Ctx* ctx, uint64_t stack_top);

}  // namespace testgame
