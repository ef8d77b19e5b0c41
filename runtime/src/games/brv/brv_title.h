// The title screen's quit entry: a "(+) Quit Game" key guide beside the
// title's Settings guide, labelled in the game's language, and (+) on the
// title opening play mode's "Close the game?" prompt.
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace zolt::play {
class GameHost;
}

namespace zolt::games::brv {

inline constexpr uint32_t kTitleGuideSet = 152;
inline constexpr uint32_t kQuitGuide = 267;
// The title's set object.
inline constexpr uint64_t kSetObjectId = 0xF0;
inline constexpr uint64_t kSetObjectShown = 0x90;
inline constexpr uint32_t kTablesLoaded = 522;
inline constexpr uint64_t kDbGuideSetsTitle = 0x1058;
inline constexpr uint64_t kDbGuidesTitle = 0x1060;

void title_install(uint64_t base, play::GameHost* host);
// The title's key guide set is on screen.
bool title_up();
void title_frame();
// The quit label for a language index.
const char* title_label(uint32_t language);

namespace detail {
int hook_fill_set(Ctx* ctx, uint64_t site, void* user);
void hook_part_filled(Ctx* ctx, uint64_t site, void* user);
// Drops what the patch remembers (tests only).
void title_reset();
}  // namespace detail

}  // namespace zolt::games::brv
