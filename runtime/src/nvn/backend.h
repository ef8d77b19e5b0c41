// The GPU back end as the runtime entry, the prepare modes and the boot aids
// see it: bring-up on a device, the two preparations, counters and the
// report of unsupported operations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "nvn/pipeline/prepare_options.h"

namespace zolt {
class FrameLimiter;
namespace gfx {
class Device;
class Renderer;
}  // namespace gfx
}  // namespace zolt

namespace zolt::nvn {

struct BackendDesc {
  gfx::Device* device = nullptr;
  gfx::Renderer* renderer = nullptr;  // may be null (offscreen preparation)
  FrameLimiter* limiter = nullptr;    // may be null
  bool keep_aspect = true;            // presents keep the game image's aspect ratio
  bool install_entry_points = false;  // also install the NVN entry table
};

// False when there is no device or the bring-up fails.
bool install_backend(const BackendDesc& desc);
// The GPU core with the replay, the texture pipeline and the pipelines
// behind it, without the entry table: install_backend's first step.
bool bring_up(gfx::Device& device, gfx::Renderer* renderer, FrameLimiter* limiter, bool keep_aspect);
bool backend_installed();
void shutdown_backend();

using pipeline::PipelinePrepareOptions;
using pipeline::PipelinePrepareResult;
using pipeline::PrepareProgress;
using pipeline::ShaderPrepareOptions;
using pipeline::ShaderPrepareResult;

// True on success; a false return from `progress` stops the run early.
bool prepare_shaders(const ShaderPrepareOptions& options, ShaderPrepareResult* result);
bool prepare_pipelines(const PipelinePrepareOptions& options, PipelinePrepareResult* result);

// The back end's 20 work counters in order, then the failed command-handle
// lookups, the skipped operations and the time spent recording jobs.
struct BackendStats {
  uint64_t submits = 0, lists = 0, draws = 0, draws_skipped = 0, dispatches = 0, clears = 0, copies = 0;
  uint64_t presents = 0, passes = 0, pass_breaks = 0, pipelines = 0, pipeline_cache_answers = 0;
  uint64_t descriptor_sets = 0, textures = 0, texture_uploads = 0, texture_upload_bytes = 0, bc7_transcodes = 0;
  uint64_t textures_failed = 0, pool_imports = 0, dummy_binds = 0;
  uint64_t handles_missing = 0, unsupported = 0, job_ns_total = 0;
};
static_assert(sizeof(BackendStats) == 23 * sizeof(uint64_t));

// All zero while the back end is not running.
BackendStats backend_stats();
std::string backend_unsupported_report();
// Re-presents the last frame when the game has been silent 50 ms (play
// mode calls it while the overlay's text keyboard is open).
void present_last_frame_again();
// Writes the pipeline cache file now; nothing without a back end.
void backend_flush_caches();
// Traces the next replayed frame; nothing without a back end.
void backend_trace_next_frame();

namespace detail {

// Until presents reach the back end, the test game counts its own; a null
// member keeps the back end's answer.
struct StatsStandIns {
  BackendStats (*stats)() = nullptr;
  std::string (*unsupported_report)() = nullptr;
};
void set_stats_stand_ins(const StatsStandIns& stand_ins);

}  // namespace detail
}  // namespace zolt::nvn
