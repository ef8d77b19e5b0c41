// Helpers shared by the address-space and write-watch tests.
#pragma once

#include <string>

#include "core/log.h"
#include "fixtures/bytes.h"

namespace memtest {

// The runtime log, written to a file the test reads back.
struct Log {
  std::string path;
  explicit Log(const char* name) : path(fixtures::temp_path(name)) {
    zolt::LogOptions o;
    o.path = path.c_str();
    o.level = uint32_t(zolt::LogLevel::debug);
    o.echo_stderr = 0;
    o.keep_previous = 0;
    zolt::log_init(o);
  }
  bool has(const std::string& text) const {
    zolt::log_flush();
    return fixtures::read_text(path).find(text) != std::string::npos;
  }
};

}  // namespace memtest
