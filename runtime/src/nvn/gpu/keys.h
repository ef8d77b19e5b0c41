// The settings the GPU core reads, each declared once; a
// key another floor reads too lives in the lowest floor that reads it.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [diag]
inline constexpr IntKey kDiagSlowSubmitMs{"diag", "slow_submit_ms", 30};

// [nvn]
inline constexpr BoolKey kNvnAsyncSubmit{"nvn", "async_submit", true};
// The inline matters: it gives each key one object shared by every unit that includes this header,
// where constexpr alone would give each unit its own copy.
inline constexpr BoolKey kNvnComputeOutLazy{"nvn", "compute_out_lazy", true};
inline constexpr BoolKey kNvnMirrorHotUsed{"nvn", "mirror_hot_used", true};
inline constexpr BoolKey kNvnPoolCache{"nvn", "pool_cache", true};
inline constexpr BoolKey kNvnPoolLazyCpuUntile{"nvn", "pool_lazy_cpu_untile", true};
inline constexpr BoolKey kNvnPoolPrefetch{"nvn", "pool_prefetch", true};
inline constexpr BoolKey kNvnPoolView{"nvn", "pool_view", true};
inline constexpr BoolKey kNvnSetReuse{"nvn", "set_reuse", true};
inline constexpr BoolKey kNvnSetupCoalesce{"nvn", "setup_coalesce", true};
inline constexpr IntKey kNvnMirrorArmMs{"nvn", "mirror_arm_ms", 3, 0};
// In milliseconds, whereas the Gpu record keeps its hold in nanoseconds; a value passed between
// them must be scaled by 1000000.
inline constexpr IntKey kNvnOneSubmitHoldMs{"nvn", "one_submit_hold_ms", 0};
inline constexpr IntKey kNvnPoolCopyCellMb{"nvn", "pool_copy_cell_mb", 16, 1, 1024};
inline constexpr IntKey kNvnPoolCopyIdle{"nvn", "pool_copy_idle", 600, 0, 1ll << 30};
inline constexpr IntKey kNvnPoolCopyMb{"nvn", "pool_copy_mb", 1536, 0};
inline constexpr IntKey kNvnPoolImportChunkMb{"nvn", "pool_import_chunk_mb", 64};
inline constexpr IntKey kNvnPoolLazyChunkMb{"nvn", "pool_lazy_chunk_mb", 16, 1, 1024};
inline constexpr IntKey kNvnPoolLazyIdle{"nvn", "pool_lazy_idle", 1800, 0, 1ll << 30};
inline constexpr IntKey kNvnPoolMirrorMb{"nvn", "pool_mirror_mb", 0};
inline constexpr IntKey kNvnPresentAhead{"nvn", "present_ahead", 1};
// 0 or below turns the check off, 1 checks each program's first draw only, and a larger number
// also serves as the period in draws, so 100 checks draws 1, 101, 201.
inline constexpr IntKey kNvnShaderKeyCheck{"nvn", "shader_key_check", 0};
// Text, so that a word such as "auto" can be given, while the Gpu record holds one_submit as an
// integer.
inline constexpr TextKey kNvnOneSubmit{"nvn", "one_submit", "auto"};
inline constexpr TextKey kNvnPollFlush{"nvn", "poll_flush", "auto"};
inline constexpr TextKey kNvnPoolCopy{"nvn", "pool_copy", "auto"};
inline constexpr TextKey kNvnPoolLazy{"nvn", "pool_lazy", "auto"};
inline constexpr TextKey kNvnPoolMirror{"nvn", "pool_mirror", "off"};
inline constexpr TextKey kNvnShotDir{"nvn", "shot_dir", "shots"};
// Frame ranges as text, the form parse_shot_frames turns into a list of ShotSpec. After
// reset_shot_settings the next present reads the screenshot settings again.
inline constexpr TextKey kNvnShotFrames{"nvn", "shot_frames", ""};
inline constexpr TextKey kNvnSubmitBatch{"nvn", "submit_batch", "auto"};
inline constexpr TextKey kNvnSubmitThread{"nvn", "submit_thread", "auto"};

// [prof]
inline constexpr BoolKey kProfGpuPasses{"prof", "gpu_passes", false};

}  // namespace zolt::keys
