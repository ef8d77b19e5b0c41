// The harness's input source: wraps whatever source the HID service polls
// and, in replayed or scripted runs, puts the harness's pad of the current
// frame over (or in place of) the first controller and the mouse motion.
#pragma once

#include "tt/input_trace.h"

namespace zolt::tt::detail {

// Every harness frame: wraps the HID service's current source unless it is
// already the harness's own.
void install_input();
// The wrapped source's first controller and mouse motion now; false (and
// `out` untouched) without a wrapped source.
bool sample_live(PadFrame* out);
void publish_pad(const PadFrame& pad, bool active, bool overlay);

}  // namespace zolt::tt::detail
