// Picture quality: the named presets the overlay and the options page
// apply to the display settings, texture filtering and fog strength pushed
// into the GPU back end, the game's level-of-detail switch distances scaled
// by [brv] lod_distance, and an optional probe of the camera and LOD code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ctx.h"

namespace zolt::play {
struct DisplaySettings;
struct Settings;
}  // namespace zolt::play

namespace zolt::games::brv {

struct QualityPresetRow {
  const char* name;
  double lod_bias;
  int32_t anisotropy;
  bool sets_size_and_rate;
  int32_t render_scale;  // percent, 0 automatic
  int32_t frame_limit;   // -1 automatic
};
inline constexpr QualityPresetRow kPresets[] = {
    {"switch2", 0.0, 0, false, 0, 0},    {"high", -0.5, 8, false, 0, 0},        {"ultra", -1.0, 16, false, 0, 0},
    {"steamdeck", 0.0, 4, true, 75, 40}, {"legion_go_s", 0.0, 8, true, 80, 60}, {"laptop", 0.0, 4, true, 75, 60},
    {"desktop", -0.5, 16, true, 0, -1},
};

// The fog term of the one shader that draws the distance fog.
inline constexpr uint64_t kFogShaderKey = 0x7C8C05DA24A1F5A2ull;
inline constexpr uint32_t kFogBinding = 3;
inline constexpr uint32_t kFogOffset = 2184;

// Sites, as offsets from the main module's base.
inline constexpr uint64_t kSiteCamCommit = 0x22ACED8;
inline constexpr uint64_t kSitePartsLod[3] = {0x2371280, 0x23719AC, 0x2371D80};
inline constexpr uint64_t kSiteLodInst = 0x2350520;
inline constexpr uint64_t kSiteLodCell = 0x23501BC;
inline constexpr uint64_t kSiteLodErrA = 0x23B7C68;
inline constexpr uint64_t kSiteLodErrB = 0x23B80A4;
inline constexpr uint64_t kSiteLodSel = 0x23BE60C;
inline constexpr uint64_t kSiteLodSet = 0x8EB6E0;
inline constexpr uint64_t kSiteLodObj = 0x8F3A20;
inline constexpr uint64_t kSiteLodObjB = 0x8F3FA0;

// The game's LOD data record.
inline constexpr uint64_t kLodRecordBytes = 380;
inline constexpr uint64_t kLodDistances = 0xE8;
inline constexpr uint64_t kLodParts = 0x174;
inline constexpr size_t kLodTableMax = 8192;

// False for a null or unknown name (matched exactly); else writes the row's
// fields and name into `display`.
bool quality_preset(const char* name, play::DisplaySettings& display);

void quality_install(uint64_t base, const play::Settings& settings);
void quality_settings_changed(const play::Settings& settings);
void quality_remove();
// A new game frame: LOD records have their mapping checked afresh.
void quality_frame();
void quality_status_text(char* buffer, size_t size);

namespace detail {
// The hooks themselves, for their benchmarks.
int hook_parts_lod(Ctx* ctx, uint64_t site, void* user);
int hook_lod_obj(Ctx* ctx, uint64_t site, void* user);
float quality_lod_factor();
size_t quality_lod_records();
uint64_t quality_probe_calls(const char* name);
// Forgets the LOD records and probe texts (between benchmark runs).
void quality_reset_tables();
}  // namespace detail

}  // namespace zolt::games::brv
