// Test-game mode "brv": the game runs under this game's own descriptor (a
// copy with no RomFS minimums, as there is no game data) with a fake main
// whose frame-update function reaches the frame-time patch's sites each
// frame, as the real game's would:
//   BRV_TEST_BRV_FRAMES  frames before the guest returns (default 120)
#pragma once

#include "core/ctx.h"

namespace testgame {

// Registers the descriptor copy when the mode is "brv"; true then.
bool brv_setup();
// The guest's whole run in mode "brv"; x0 is the exit code on return.
void brv_run(Ctx* ctx);

}  // namespace testgame
