#include "nvn/pipeline/pipeline.h"

#include <mutex>

#include "nvn/pipeline/prepare_options.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/pipeline/prepare_modes.h"

namespace zolt::nvn::pipeline {
namespace {

// Test stand-ins for the prepare modes, set from the test's thread.
std::mutex g_mu;
detail::PrepareStandIns g_stand_ins;

detail::PrepareStandIns stand_ins() {
  std::lock_guard hold(g_mu);
  return g_stand_ins;
}

}  // namespace

std::atomic<int32_t> compiles_in_flight{0};

void detail::set_prepare_stand_ins(const PrepareStandIns& s) {
  std::lock_guard hold(g_mu);
  g_stand_ins = s;
}

void flush_caches() { pipeline_cache_flush(); }

bool gpl_prepare(const ShaderPrepareOptions& options, ShaderPrepareResult* result) {
  *result = ShaderPrepareResult{};
  if (const detail::PrepareStandIns s = stand_ins(); s.shaders) return s.shaders(options, result);
  return detail::run_gpl_prepare(options, result);
}

int prewarm_prepare(const PipelinePrepareOptions& options, PipelinePrepareResult* result) {
  *result = PipelinePrepareResult{};
  if (const detail::PrepareStandIns s = stand_ins(); s.pipelines) return s.pipelines(options, result);
  // The real run answers true or false, which becomes 1 or 0 here.
  return detail::run_prewarm_prepare(options, result) ? 1 : 0;
}

}  // namespace zolt::nvn::pipeline
