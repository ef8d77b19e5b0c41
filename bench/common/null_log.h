// The runtime log opened once on the null device at information level, so
// a benchmark measures the formatting and writing of its lines, not a disk.
#pragma once

#include <cstdint>

#include "core/log.h"

namespace benchlog {

inline void open_null_log() {
  static const bool done = [] {
    zolt::LogOptions o;
    o.path = "/dev/null";
    o.level = static_cast<uint32_t>(zolt::LogLevel::info);
    o.echo_stderr = 0;
    o.keep_previous = 0;  // never move the null device aside
    zolt::log_init(o);
    return true;
  }();
  (void)done;
}

}  // namespace benchlog
