#include "nvn/backend.h"

#include <mutex>

#include "core/log.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/pipeline.h"
#include "nvn/replay/replay.h"

namespace zolt::nvn {
namespace {

constexpr const char* kNotRunning = "the graphics back end is not running";

// Test stand-ins for the back end's report, set from the test's thread.
std::mutex g_mu;
detail::StatsStandIns g_stand_ins;

detail::StatsStandIns stand_ins() {
  std::lock_guard hold(g_mu);
  return g_stand_ins;
}

}  // namespace

void detail::set_stats_stand_ins(const StatsStandIns& s) {
  std::lock_guard hold(g_mu);
  g_stand_ins = s;
}

bool bring_up(gfx::Device& device, gfx::Renderer* renderer, FrameLimiter* limiter, bool keep_aspect) {
  replay::install_gpu_calls();
  return gpu::bring_up(device, renderer, limiter, keep_aspect);
}

bool install_backend(const BackendDesc& desc) {
  // Both failures return before the entry table is touched.
  if (!desc.device) return false;
  if (!bring_up(*desc.device, desc.renderer, desc.limiter, desc.keep_aspect)) return false;
  if (desc.install_entry_points) {
    front::install();
    front::register_all_impls();
    logf(LogLevel::info, "nvn", "NVN back end installed: %zu of %zu entry points implemented", front::implemented_count(),
         front::entry_count());
  }
  return true;
}

bool backend_installed() { return gpu::installed(); }

void shutdown_backend() { gpu::tear_down(); }

bool prepare_shaders(const ShaderPrepareOptions& options, ShaderPrepareResult* result) {
  ShaderPrepareResult local;
  // Takes the caller's place when `result` is null, so the code below can write without asking.
  if (!result) result = &local;
  if (!backend_installed()) {
    *result = ShaderPrepareResult{};
    // Set after the reset above, which clears what an earlier run left in the result and would
    // wipe the message too.
    result->error = kNotRunning;
    return false;
  }
  return pipeline::gpl_prepare(options, result);
}

bool prepare_pipelines(const PipelinePrepareOptions& options, PipelinePrepareResult* result) {
  PipelinePrepareResult local;
  if (!result) result = &local;
  if (!backend_installed()) {
    *result = PipelinePrepareResult{};
    result->error = kNotRunning;
    return false;
  }
  return pipeline::prewarm_prepare(options, result) != 0;
}

BackendStats backend_stats() {
  if (!backend_installed()) return {};
  if (const detail::StatsStandIns s = stand_ins(); s.stats) return s.stats();
  gpu::Counters* c = gpu::counters_if();
  if (!c) return {};
  BackendStats s;
  // Paired with `out` by position: entry 10 here, pipelines_created, lands in s.pipelines. A new
  // counter needs the same place in both arrays and a higher loop bound.
  std::atomic<uint64_t>* counters[] = {
      &c->submits,         &c->lists,          &c->draws,         &c->draws_skipped,
      &c->dispatches,      &c->clears,         &c->copies,        &c->presents,
      &c->passes,          &c->pass_breaks,    &c->pipelines_created, &c->pipeline_cache_answers,
      &c->descriptor_sets, &c->textures,       &c->texture_uploads, &c->texture_upload_bytes,
      &c->bc7_transcodes,  &c->textures_failed, &c->pool_imports,  &c->dummy_binds,
  };
  uint64_t* out[] = {
      &s.submits,         &s.lists,          &s.draws,         &s.draws_skipped,
      &s.dispatches,      &s.clears,         &s.copies,        &s.presents,
      &s.passes,          &s.pass_breaks,    &s.pipelines,     &s.pipeline_cache_answers,
      &s.descriptor_sets, &s.textures,       &s.texture_uploads, &s.texture_upload_bytes,
      &s.bc7_transcodes,  &s.textures_failed, &s.pool_imports,  &s.dummy_binds,
  };
  // The loads are separate, so counts taken while work goes on need not belong to one instant.
  for (size_t i = 0; i < 20; ++i) *out[i] = counters[i]->load();
  s.handles_missing = gpu::handles_missing();
  s.unsupported = gpu::unsupported_total();
  s.job_ns_total = gpu::job_ns_total();
  return s;
}

std::string backend_unsupported_report() {
  const detail::StatsStandIns s = stand_ins();
  if (s.unsupported_report) return s.unsupported_report();
  return gpu::unsupported_report();
}

void present_last_frame_again() {
  if (backend_installed()) gpu::present_again();
}

void backend_flush_caches() {
  if (backend_installed()) pipeline::flush_caches();
}

void backend_trace_next_frame() {
  if (backend_installed()) replay::replay_request_trace();
}

}  // namespace zolt::nvn
