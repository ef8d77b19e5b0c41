// Records of the pipeline key file that need no shader or GPU state.
#pragma once

#include <cstdint>

#include "nvn/pipeline/pipeline_keys.h"

namespace key_records {

// A compute pipeline's record: only its shader's key.
inline zolt::nvn::pipeline::Rec compute_rec(uint64_t key) {
  zolt::nvn::pipeline::Rec r;
  r.vs_key = zolt::nvn::pipeline::kComputeMarker;
  r.fs_key = key;
  return r;
}

}  // namespace key_records
