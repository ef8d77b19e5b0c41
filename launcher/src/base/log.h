// Time-stamped launcher log files ("2025-01-31 23:59:59Z line").
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace launcher {

// One log file. Appends are serialised per file: every Log of the same path
// shares one lock, whichever thread made it.
class Log {
 public:
  explicit Log(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Appends the text's lines, each stamped; never fails (lines are lost when
  // the file cannot be written).
  void append(std::string_view text);

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::mutex> lock_;
};

using LogHandle = std::shared_ptr<Log>;

inline LogHandle make_log(std::filesystem::path path) {
  return std::make_shared<Log>(std::move(path));
}

inline void append_log(Log& log, std::string_view text) { log.append(text); }

// Appends to `log` when there is one.
inline void log_line(const LogHandle& log, std::string_view text) {
  if (log) append_log(*log, text);
}

// UTC stamp of `seconds` since 1970 (negative counts as 0): "2025-01-31 23:59:59Z".
std::string log_time_stamp(std::int64_t seconds);

// The block append() writes for `text` at `seconds`: one stamped line per line
// of the text, trailing white space cut, CR before LF dropped.
std::string log_block(std::string_view text, std::int64_t seconds);

// The first n Unicode scalar values of a UTF-8 text.
std::string take_chars(std::string_view text, std::size_t n);

}  // namespace launcher
