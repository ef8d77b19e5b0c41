// The two headless prepare modes: shader programs or graphics pipelines are
// built ahead of time and progress and result go to standard output as
// "prepare: " lines, which the launcher reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "nvn/pipeline/prepare_options.h"

namespace zolt::nvn {
using pipeline::PipelinePrepareResult;
using pipeline::ShaderPrepareResult;
}  // namespace zolt::nvn

namespace zolt {

// Exit codes: 0 done (or nothing to do), 1 error, 3 cancelled.
int prepare_shaders_main(bool if_needed, int threads, const std::string& programs);
int prepare_pipelines_main(bool if_needed, int threads);

namespace detail {

// The same, writing the lines to `out`.
int prepare_shaders_to(std::FILE* out, bool if_needed, int threads, const std::string& programs);
int prepare_pipelines_to(std::FILE* out, bool if_needed, int threads);

// Prints "prepare: <done> <total>" at most every quarter second, and always
// for the last item.
class ProgressPrinter {
 public:
  ProgressPrinter(std::FILE* out, uint64_t (*now_ns)());
  bool operator()(uint64_t done, uint64_t total);

 private:
  std::FILE* out_;
  uint64_t (*now_ns_)();
  uint64_t last_ns_;
};

std::string shader_done_line(const nvn::ShaderPrepareResult& r);
std::string pipeline_done_line(const nvn::PipelinePrepareResult& r);

}  // namespace detail
}  // namespace zolt
