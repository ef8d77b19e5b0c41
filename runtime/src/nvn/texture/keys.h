// The settings the texture pipeline reads, each declared once; a
// key another floor reads too lives in the lowest floor that reads it.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [gfx]
inline constexpr IntKey kGfxAstcUpgradeMb{"gfx", "astc_upgrade_mb", 192, 8};
// Being inline constexpr, these keys are compiled into each file that includes this header, so a
// changed default takes full effect only once those files are rebuilt.
inline constexpr IntKeyFrom kGfxAstcUpgradeThreads{"gfx", "astc_upgrade_threads", 0, 16};
inline constexpr TextKey kGfxAstcQuality{"gfx", "astc_quality", "high"};
inline constexpr TextKey kGfxRenderScale{"gfx", "render_scale", ""};

// [nvn]
inline constexpr BoolKey kNvnGpuUntile{"nvn", "gpu_untile", true};
inline constexpr BoolKey kNvnReadbackAsync{"nvn", "readback_async", true};
inline constexpr BoolKey kNvnReadbackCheck{"nvn", "readback_check", false};
inline constexpr BoolKey kNvnReadbackDefer{"nvn", "readback_defer", false};
inline constexpr BoolKey kNvnReadbackLog{"nvn", "readback_log", false};
inline constexpr BoolKey kNvnSparseResidency{"nvn", "sparse_residency", true};
inline constexpr BoolKey kNvnTestNoD24{"nvn", "test_no_d24", false};
inline constexpr BoolKey kNvnTexPrepVerify{"nvn", "tex_prep_verify", false};
inline constexpr BoolKey kNvnTexPrep{"nvn", "tex_prep", true};
inline constexpr BoolKey kNvnTexWwAsync{"nvn", "tex_ww_async", true};
inline constexpr BoolKey kNvnTexPrepLog{"nvn", "tex_prep_log", false};
inline constexpr BoolKey kNvnTexStream{"nvn", "tex_stream", true};
// On the scale of the encoder's preset(), 3 fits four two-subset partitions and no three-subset
// ones, with one refine pass, one polish round for one-subset endpoints, and modes 3 and 4 tried.
inline constexpr IntKey kNvnBc7Quality{"nvn", "bc7_quality", 3};
inline constexpr IntKey kNvnDumpAstcW{"nvn", "dump_astc_w", 0};
inline constexpr IntKey kNvnReadbackDeferTexture{"nvn", "readback_defer_texture", 0};
// The default is negative, which no real span of time can be, so code that reads it has to tell
// that case apart before using it as a duration.
inline constexpr IntKey kNvnReadbackGraceMs{"nvn", "readback_grace_ms", -1};
inline constexpr IntKey kNvnSparseImageMaxMb{"nvn", "sparse_image_max_mb", 1024, 0};
// Units differ between the sizes in this group, as the suffixes show: 512 MB here is 512 times the
// 1024 KB of tex_prep_early_kb.
inline constexpr IntKey kNvnTexPrepMb{"nvn", "tex_prep_mb", 512, 16};
inline constexpr IntKey kNvnTexPrepThreads{"nvn", "tex_prep_threads", 0};
inline constexpr IntKey kNvnTraceTexEvents{"nvn", "trace_tex_events", 0};
inline constexpr IntKey kNvnTexPrepMinKb{"nvn", "tex_prep_min_kb", 8, 0};
inline constexpr IntKey kNvnTexPrepEarlyKb{"nvn", "tex_prep_early_kb", 1024, 0};
inline constexpr IntKey kNvnTexPrepStageKb{"nvn", "tex_prep_stage_kb", 1024, 0};
inline constexpr IntKey kNvnSparseTilesPerFrame{"nvn", "sparse_tiles_per_frame", 256, 1};
inline constexpr IntKey kNvnSparseUploadMb{"nvn", "sparse_upload_mb", 48, 1};
inline constexpr IntKey kNvnSparseFillerMin{"nvn", "sparse_filler_min", 4, 2};
// On the preset() scale, 1 fits two two-subset partitions and leaves modes 3 and 4 out, less work
// per block than bc7_quality's default of 3.
inline constexpr IntKey kNvnSparseBc7Quality{"nvn", "sparse_bc7_quality", 1};
inline constexpr TextKey kNvnBc7Cache{"nvn", "bc7_cache", "bc7_cache"};
inline constexpr TextKey kNvnDumpAstc{"nvn", "dump_astc", ""};
// Text rather than a BoolKey, since the default "auto" is neither on nor off.
inline constexpr TextKey kNvnTexWriteWatch{"nvn", "tex_write_watch", "auto"};

}  // namespace zolt::keys
