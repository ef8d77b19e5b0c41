// Jump momentum: a jump keeps the run-up's horizontal speed. The step hook
// measures ground steps and, once airborne, how much weaker the game's air
// step is; the air hook scales the air step back up toward the take-off.
#pragma once

#include <cstdint>

namespace zolt::games::brv {

inline constexpr uint64_t kSiteSetStep = 0x2778CC;
inline constexpr uint64_t kSiteAirAdd = 0x70BC44;
// The step hook acts only for this caller.
inline constexpr uint64_t kSetStepCaller = 0x714AAC;

// Does nothing with [brv] jump_momentum off; once per process.
void jump_install(uint64_t base);

namespace detail {
float jump_factor();
}  // namespace detail

}  // namespace zolt::games::brv
