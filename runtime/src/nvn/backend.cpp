#include "nvn/backend.h"

#include <mutex>

#include "core/log.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/pipeline.h"

namespace zolt::nvn {
namespace {

constexpr const char* kNotRunning = "the graphics back end is not running";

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

bool install_backend(const BackendDesc& desc) {
  if (!desc.device) return false;
  if (!be::gpu::bring_up(*desc.device, desc.renderer, desc.limiter, desc.keep_aspect)) return false;
  if (desc.install_entry_points) {
    install();
    register_all_impls();
    logf(LogLevel::info, "nvn", "NVN back end installed: %zu of %zu entry points implemented", implemented_count(),
         entry_count());
  }
  return true;
}

bool backend_installed() { return be::gpu::installed(); }

void shutdown_backend() { be::gpu::tear_down(); }

bool prepare_shaders(const ShaderPrepareOptions& options, ShaderPrepareResult* result) {
  ShaderPrepareResult local;
  if (!result) result = &local;
  if (!backend_installed()) {
    *result = ShaderPrepareResult{};
    result->error = kNotRunning;
    return false;
  }
  return be::gpu::gpl_prepare(options, result);
}

bool prepare_pipelines(const PipelinePrepareOptions& options, PipelinePrepareResult* result) {
  PipelinePrepareResult local;
  if (!result) result = &local;
  if (!backend_installed()) {
    *result = PipelinePrepareResult{};
    result->error = kNotRunning;
    return false;
  }
  return be::gpu::prewarm_prepare(options, result) != 0;
}

BackendStats backend_stats() {
  if (!backend_installed()) return {};
  if (const detail::StatsStandIns s = stand_ins(); s.stats) return s.stats();
  const be::gpu::Counters* c = be::gpu::counters_if();
  if (!c) return {};
  BackendStats s;
  s.submits = c->submits.load();
  s.lists = c->lists.load();
  s.draws = c->draws.load();
  s.draws_skipped = c->draws_skipped.load();
  s.presents = c->presents.load();
  s.pipelines = c->pipelines_created.load();
  s.textures = c->textures.load();
  s.textures_failed = c->textures_failed.load();
  return s;
}

std::string backend_unsupported_report() {
  const detail::StatsStandIns s = stand_ins();
  return s.unsupported_report ? s.unsupported_report() : std::string("none");
}

}  // namespace zolt::nvn
