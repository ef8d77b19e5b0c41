// What the two headless preparations are asked and what they answer: the
// runtime's prepare modes and the boot aids pass them through the back end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zolt::nvn::pipeline {

using PrepareProgress = std::function<bool(uint64_t done, uint64_t total)>;

struct ShaderPrepareOptions {
  std::string programs;
  bool if_needed = false;
  bool force = false;   // prepare even when the state file says done
  int32_t threads = 0;  // 0: the preparation's own choice
  PrepareProgress progress;
};

struct PipelinePrepareOptions {
  bool if_needed = false;
  int32_t threads = 0;
  PrepareProgress progress;
};

struct ShaderPrepareResult {
  uint64_t programs = 0, prepared = 0, missing = 0, failed = 0, parts = 0, fast = 0;
  double seconds = 0;
  bool cancelled = false;
  bool ready = false;  // nothing had to be prepared
  std::string error;
};

struct PipelinePrepareResult {
  uint64_t pipelines = 0, built = 0, missing = 0, failed = 0, slow = 0, added = 0;
  double seconds = 0;
  bool cancelled = false;
  bool ready = false;
  std::string error;
};

}  // namespace zolt::nvn::pipeline
