// The log lines written since a point, whatever earlier tests left in the
// shared capture file.
#pragma once

#include <string>
#include <vector>

#include "guest/kit.h"

namespace replaytest {

class LogSince {
 public:
  LogSince() : start_(capture_.lines().size()) {}
  size_t count(const std::string& needle) const {
    const std::vector<std::string> all = capture_.lines();
    size_t n = 0;
    for (size_t i = start_; i < all.size(); ++i) n += all[i].find(needle) != std::string::npos;
    return n;
  }

 private:
  zolt::test::LogCapture capture_;
  size_t start_;
};

}  // namespace replaytest
