// The GPU core's recording splitter for the temporal upscaler
// (gfx/splitter.h).
#pragma once

#include "gfx/splitter.h"

namespace zolt::gfx {

// The back end installs its splitter at bring-up and an empty one at tear-down.
void temporal_set_splitter(const RecordingSplitter& splitter);
RecordingSplitter temporal_splitter();

}  // namespace zolt::gfx
