// The unsupported-feature notes the replay makes, counted by text for the
// tests that read them.
#pragma once

#include <cstdint>

#include "nvn/gpu/program.h"
#include "nvn/gpu/pools.h"

namespace zolt::nvn::replay {

namespace detail {
// How many times `what` was noted, and all notes, since the last reset
// (which starts the count).
uint64_t unsupported_count(const char* what);
uint64_t unsupported_total();
void unsupported_reset();
}  // namespace detail

}  // namespace zolt::nvn::replay
