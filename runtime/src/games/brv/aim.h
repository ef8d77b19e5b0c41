// Camera aim: with mouse and keyboard the camera decides where the
// player's tool actions land. The camera ray walks the block world cell by
// cell; swings, previews and block queries turn toward the camera's yaw (or
// the game's pointer target in its own Joy-Con 2 mouse mode), their height
// row follows the line of sight and their column moves to the block hit.
#pragma once

#include <cmath>
#include <cstdint>

namespace zolt::games::brv {

inline constexpr uint64_t kSiteSwingPreview = 0x7220DC;
inline constexpr uint64_t kSiteSwingLive = 0x6D9D70;
inline constexpr uint64_t kSiteActionStart = 0x27E5D8;
inline constexpr uint64_t kSiteHeading = 0x2E1A14;
inline constexpr uint64_t kSitePitch = 0x6F7918;
inline constexpr uint64_t kSiteQueryBase = 0x2E1DE8;
inline constexpr uint64_t kSiteSwingPreviewPos = 0x7226BC;
inline constexpr uint64_t kSiteSwingLivePos = 0x6DA610;

// Records of the block world, as offsets from the main module's base.
inline constexpr uint64_t kBlockWorldSlot = 0x34EFC98;
inline constexpr uint64_t kBlockFlags = 0x355D3C6;
inline constexpr uint64_t kCameraManagerSlot = 0x3561948;
inline constexpr uint64_t kHeadingRecordSlot = 0x356A778;
inline constexpr uint64_t kWorldBlockData = 0x6000018;
inline constexpr uint64_t kWorldChunkTable = 0x6000030;
inline constexpr uint64_t kChunkBytes = 0x60000;
// The return address that marks the block query's far caller.
inline constexpr uint64_t kFarQueryCaller = 0x2F73A8;

struct RayHit {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
  int32_t distance = 0;  // Chebyshev, horizontally, from the player's cell
};

// The walk from `camera` along `look` (a direction, any length) through at
// most 127 cells; true with the first solid block within `reach` cells of
// the player. Reads the block world of the module at `base`.
bool camera_ray(uint64_t base, int reach, const float player[3], const float camera[3], const float look[3],
                RayHit* hit);

// World cell of a horizontal position (0 to 2047 inside the world) and the
// centre of a cell.
inline int32_t world_cell(float p) { return static_cast<int32_t>(std::floor((p + 102400.0f) / 100.0f)); }
inline float cell_centre(int32_t cell) { return static_cast<float>(cell) * 100.0f - 102350.0f; }

// A new game frame: the mapping checks the ray keeps are made afresh.
void aim_new_frame();

// Places the three facing hooks, and with [brv] camera_aim the aim hooks;
// once per process.
void aim_install(uint64_t base);

namespace detail {
// The reach the ray walks with: max(camera_aim_reach, 1) + 1 (2 before
// installation).
int aim_ray_reach();
bool aim_on();
}  // namespace detail

}  // namespace zolt::games::brv
