// Test-game runs under this game's descriptor (mode "brv") that reach one
// group of the game module's patches through guest code, chosen by
//   BRV_TEST_BRV_TOPIC  "render" (render size, quality and level of detail,
//                       brv_render_mode.cpp), "coop" (the co-op rule
//                       patches, brv_coop_mode.cpp), "prompts" (button
//                       prompts, brv_prompts_mode.cpp), "menu" (the menu
//                       layer, brv_menu_mode.cpp), "movie" (the movie test
//                       stepper on the game's player, brv_movie_mode.cpp)
// Each prints what the guest saw as "guest: ..." lines.
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace testgame {

// Runs the chosen topic; false when none is chosen (mode "brv" as before).
bool brv_topic_run(Ctx* ctx);

// One game frame: the frame-update function, whose entry play mode hooks.
void brv_game_frame(Ctx* ctx);
// Guest memory of `bytes` from the heap (0 when it cannot be had).
uint64_t brv_heap(Ctx* ctx, uint64_t bytes);

void brv_render_topic(Ctx* ctx);
void brv_coop_topic(Ctx* ctx);
void brv_menu_topic(Ctx* ctx);

}  // namespace testgame
