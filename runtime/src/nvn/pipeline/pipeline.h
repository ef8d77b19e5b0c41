// The graphics pipelines as the GPU core and the prepare modes call them.
#pragma once

#include <atomic>
#include <cstdint>

#include "nvn/pipeline/prepare_options.h"

namespace zolt::nvn::pipeline {

extern std::atomic<int32_t> compiles_in_flight;

// Writes the pipeline cache file unless it waits for more pipelines.
void flush_caches();
// Back-end shutdown, on the render thread with the GPU idle: saves the
// pipeline cache under the flush rule, then destroys every layout, module,
// constant buffer and the cache itself.
void pipeline_shutdown();
// The shader prepare mode's work; false with the error text when it cannot start.
bool gpl_prepare(const ShaderPrepareOptions& options, ShaderPrepareResult* result);
// The pipeline prepare mode's work; 0 with the error text when it cannot start.
int prewarm_prepare(const PipelinePrepareOptions& options, PipelinePrepareResult* result);

namespace detail {
// Stand-ins for the two preparations (the test game); null runs the real ones.
struct PrepareStandIns {
  bool (*shaders)(const ShaderPrepareOptions& options, ShaderPrepareResult* result) = nullptr;
  int (*pipelines)(const PipelinePrepareOptions& options, PipelinePrepareResult* result) = nullptr;
};
void set_prepare_stand_ins(const PrepareStandIns& stand_ins);
}  // namespace detail

}  // namespace zolt::nvn::pipeline
