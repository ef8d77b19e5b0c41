// The settings the command-list replay reads, each declared once; a
// key another floor reads too lives in the lowest floor that reads it.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [display]
inline constexpr BoolKey kDisplayUnpacedLoading{"display", "unpaced_loading", true};
// The default of 20.0 is followed by a lower bound of 0.0, and no upper bound is given.
inline constexpr RealKey kDisplayUnpacedLoadingS{"display", "unpaced_loading_s", 20.0, 0.0};

// [nvn]
inline constexpr BoolKey kNvnBindCoalesce{"nvn", "bind_coalesce", true};
// Being inline and constexpr, a key is one shared object in all the source files that include this
// header, so it needs no definition elsewhere.
inline constexpr BoolKey kNvnComputeDirect{"nvn", "compute_direct", true};
inline constexpr BoolKey kNvnComputeShadows{"nvn", "compute_shadows", true};
// The one switch of this section that is off by default; a reader must not assume that the rest
// follow it.
inline constexpr BoolKey kNvnEpochExact{"nvn", "epoch_exact", false};
inline constexpr BoolKey kNvnIndirectQuadsGpu{"nvn", "indirect_quads_gpu", true};
inline constexpr BoolKey kNvnLazyBarriers{"nvn", "lazy_barriers", true};
inline constexpr BoolKey kNvnResolveOnce{"nvn", "resolve_once", true};
inline constexpr BoolKey kNvnStickyDepthRo{"nvn", "sticky_depth_ro", true};
inline constexpr IntKey kNvnGpuperfAb{"nvn", "gpuperf_ab", 0};
inline constexpr IntKey kNvnTraceSec{"nvn", "trace_sec", 0};
inline constexpr IntKey kNvnTraceSnapSampled{"nvn", "trace_snap_sampled", 0};
// Default first, then the range: 768 lies between 16 and 65536. The integer keys above pass a
// default of 0 and no range.
inline constexpr IntKey kNvnTraceUboBytes{"nvn", "trace_ubo_bytes", 768, 16, 65536};
inline constexpr TextKey kNvnDebugNullFormat{"nvn", "debug_null_format", ""};
// A word, not a switch: code that reads this key, or the two below, has to compare text, so a
// changed default must be a word that code knows.
inline constexpr TextKey kNvnFeedbackCopyLevels{"nvn", "feedback_copy_levels", "auto"};
inline constexpr TextKey kNvnFeedbackLoop{"nvn", "feedback_loop", "auto"};
inline constexpr TextKey kNvnPassBarriers{"nvn", "pass_barriers", "tracked"};
inline constexpr TextKey kNvnSkipFsFile{"nvn", "skip_fs_file", ""};
inline constexpr TextKey kNvnTraceAfterFs{"nvn", "trace_after_fs", ""};
inline constexpr TextKey kNvnTraceDumpTex{"nvn", "trace_dump_tex", ""};
inline constexpr TextKey kNvnTraceFrame{"nvn", "trace_frame", ""};
inline constexpr TextKey kNvnTraceSnapFs{"nvn", "trace_snap_fs", ""};
inline constexpr TextKey kNvnTraceSnap{"nvn", "trace_snap", ""};

// [prof]
inline constexpr BoolKey kProfReplayFine{"prof", "replay_fine", false};

// [upscale]
inline constexpr BoolKey kUpscaleJitterAudit{"upscale", "jitter_audit", false};

}  // namespace zolt::keys
