// The graphics heap: the game sizes its graphics pools for 1920 by 1080.
// For larger render targets the plan enlarges the general pool, the
// render-target pool and the graphics arena, or finds the largest render
// size that still fits; two hooks put the plan into the game's pool setup.
#pragma once

#include <cstdint>
#include <vector>

namespace zolt::games::brv {

inline constexpr uint64_t kSitePassConfig = 0x112F008;
inline constexpr uint64_t kSiteArenaConfig = 0x112FB08;

// The console's pool sizes.
inline constexpr uint64_t kGeneralPool = 0x14C00000;
inline constexpr uint64_t kRenderTargetPool = 0xDAC00000;
inline constexpr uint64_t kArena = 0x137C07008;

struct GfxHeapPlan {
  int32_t width = 1920;
  int32_t height = 1080;
  bool clamped = false;
  uint64_t general_add = 0;
  uint64_t render_target_add = 0;
  uint64_t general_total = kGeneralPool;
  uint64_t render_target_total = kRenderTargetPool;
  uint64_t arena = kArena;
};

GfxHeapPlan gfx_heap_plan(int width, int height);
// Keeps the plan; with any addition places the two pool hooks and appends
// their ids to `hooks`.
void gfx_heap_install(uint64_t base, const GfxHeapPlan& plan, std::vector<uint32_t>* hooks);

}  // namespace zolt::games::brv
