// Test-game mode "world": a guest that plays like a game under the test
// harness. Each step it polls the input source, moves a player record in
// its heap by the left stick (the d-pad when the stick rests), adds the
// guest clock's advance to an in-game time, mixes in the kernel's entropy
// and makes one supervisor call; the descriptor's probes read the record.
//   BRV_TEST_WORLD_STEPS    steps before the guest returns (default 300)
//   BRV_TEST_WORLD_PACE_MS  a host sleep after each step (default 0)
//   BRV_TEST_WORLD_THREADS  2: a second thread reads the guest clock and
//                           random bytes meanwhile
//   BRV_TEST_WORLD_TRAP_AT  a guest trap at that step
//   BRV_TEST_WORLD_STALL_AT the guest stops calling at that step
#pragma once

#include "core/ctx.h"
#include "core/game.h"

namespace testgame {

// Distance a full stick deflection moves the player in one step.
constexpr float kWorldSpeed = 0.25f;

// The world's probes on the descriptor.
void world_setup(zolt::game::GameDescriptor& descriptor);
// The guest's whole run in mode "world"; x0 is the exit code on return.
void world_run(Ctx* ctx);

}  // namespace testgame
