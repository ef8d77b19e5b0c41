// The end-of-run summary: counters from every part of the runtime, also
// written when a run is cut short.
#pragma once

#include <string>

namespace zolt {

// Any time, any thread.
std::string summary();

}  // namespace zolt
