// Installation of the movie-library replacement for titles without the
// newer-console flag.
#pragma once

#include <span>

#include "core/ctx.h"

namespace zolt::media::movie {

struct Route {
  const char* name;
  LiftedFn fn;
};
// The routed imports in registration order.
std::span<const Route> routing_table();

// Once per process; answers whether the imports are routed.
bool install();
bool installed();

}  // namespace zolt::media::movie
