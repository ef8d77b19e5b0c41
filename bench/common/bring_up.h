// The GPU core brought up on lavapipe for a benchmark, with no pipeline key
// or cache file: one left in the folder a benchmark runs in would be
// loaded, and its pipelines built while timing, by the next benchmark run
// there.
#pragma once

#include "common/lavapipe_device.h"
#include "core/config.h"
#include "nvn/backend.h"

namespace brv_bench {

inline bool bring_up_without_files() {
  zolt::config_set("nvn", "pipeline_cache", "");
  zolt::config_set("nvn", "pipeline_keys", "");
  return zolt::nvn::bring_up(lavapipe_device(), nullptr, nullptr, true);
}

}  // namespace brv_bench
