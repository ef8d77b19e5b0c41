// The settings the pipelines and their prepare modes reads, each declared once; a
// key another floor reads too lives in the lowest floor that reads it.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [nvn]
inline constexpr IntKeyFrom kNvnPrewarmThreads{"nvn", "prewarm_threads"};  // defaults to the machine's cores
// Uniform buffers a program binds at a dynamic offset; defaults to the device's most.
inline constexpr IntKeyFrom kNvnDynamicUniforms{"nvn", "dynamic_uniforms", 0};
inline constexpr BoolKey kNvnAsyncCompute{"nvn", "async_compute", true};
inline constexpr BoolKey kNvnComputePrewarm{"nvn", "compute_prewarm", true};
inline constexpr BoolKey kNvnGplAsync{"nvn", "gpl_async", true};
inline constexpr BoolKey kNvnGplCold{"nvn", "gpl_cold", true};
inline constexpr BoolKey kNvnGplLto{"nvn", "gpl_lto", false};
inline constexpr BoolKey kNvnGpl{"nvn", "gpl", true};
inline constexpr BoolKey kNvnInitOutputs{"nvn", "init_outputs", true};
inline constexpr BoolKey kNvnPipeLast{"nvn", "pipe_last", true};
inline constexpr BoolKey kNvnPipelineCacheMoltenvk{"nvn", "pipeline_cache_moltenvk", false};
inline constexpr BoolKey kNvnPrepareCache{"nvn", "prepare_cache", true};
inline constexpr BoolKey kNvnPrewarmBoot{"nvn", "prewarm_boot", true};
inline constexpr BoolKey kNvnPrewarm{"nvn", "prewarm", true};
inline constexpr BoolKey kNvnReducedPrecision{"nvn", "reduced_precision", false};
inline constexpr BoolKey kNvnSubgroup32{"nvn", "subgroup32", true};
inline constexpr IntKey kNvnAsyncWholeThreads{"nvn", "async_whole_threads", 8};
inline constexpr IntKey kNvnGplAbPause{"nvn", "gpl_ab_pause", 0};
inline constexpr IntKey kNvnGplAb{"nvn", "gpl_ab", 0};
inline constexpr IntKey kNvnGplUpgradeThreads{"nvn", "gpl_upgrade_threads", 1};
inline constexpr IntKeyFrom kNvnGplThreads{"nvn", "gpl_threads"};
inline constexpr TextKey kNvnAsyncWhole{"nvn", "async_whole", "true"};
inline constexpr TextKey kNvnBallotFix{"nvn", "ballot_fix", "auto"};
inline constexpr TextKey kNvnGplGate{"nvn", "gpl_gate", "state"};
inline constexpr TextKey kNvnGplUpgrade{"nvn", "gpl_upgrade", "auto"};
inline constexpr TextKey kNvnPipelineCacheSave{"nvn", "pipeline_cache_save", "auto"};
inline constexpr TextKey kNvnPipelineCache{"nvn", "pipeline_cache", "pipeline_cache.bin"};
inline constexpr TextKey kNvnPipelineKeys{"nvn", "pipeline_keys", "pipeline_keys.bin"};
inline constexpr TextKey kNvnPipelineSeed{"nvn", "pipeline_seed", "pipeline_seed.nxpk"};
inline constexpr TextKey kNvnSpirvSalt{"nvn", "spirv_salt", ""};

}  // namespace zolt::keys
