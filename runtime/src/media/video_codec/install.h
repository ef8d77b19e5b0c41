// The routing table of the video-codec replacement, in registration order.
#pragma once

#include <span>

#include "core/ctx.h"

namespace zolt::media::vcodec {

struct Route {
  const char* name;  // the import's mangled symbol
  LiftedFn fn;
};

std::span<const Route> routing_table();
// The eight extractor imports traced with [media] movie_trace, in order.
std::span<const char* const> traced_imports();

}  // namespace zolt::media::vcodec
