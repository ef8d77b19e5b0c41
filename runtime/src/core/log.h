// The runtime's one log: level filter, fixed line prefix, file with a .prev
// copy of the previous run, urgent lines echoed to standard error.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace zolt {

enum class LogLevel : uint32_t { error = 0, warning = 1, info = 2, debug = 3, trace = 4 };

struct LogOptions {
  const char* path = nullptr;  // null means "zolt.log"
  uint32_t level = static_cast<uint32_t>(LogLevel::info);
  uint8_t echo_stderr = 1;
  uint8_t echo_all_levels = 0;
  uint8_t keep_previous = 1;
};

// (Re)opens the log from the options, ZOLT_LOG / ZOLT_LOG_LEVEL and [log].
void log_init(const LogOptions& options);

void logv(LogLevel level, const char* tag, const char* format, va_list args);
void log_flush();
// Path of the open log file, or "".
const char* log_path();

// Copied, at most 63 bytes; null clears it.
void log_set_thread_name(const char* name);
const char* log_thread_name();

// printf into a string of any length.
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf appended to `out`, each call's text cut at 255 bytes.
void strf_append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "error", "warn", "info", "debug", "trace" or "0".."4"; anything else gives `fallback`.
LogLevel log_parse_level(const char* text, LogLevel fallback);

namespace detail {
extern std::atomic<uint32_t> g_log_threshold;
void log_write(LogLevel level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
}  // namespace detail

inline bool log_enabled(LogLevel level) {
  return static_cast<uint32_t>(level) <= detail::g_log_threshold.load(std::memory_order_relaxed);
}

// A line below the threshold costs one compare at the call site: the check is
// inlined and the arguments are forwarded untouched to the writer.
#if defined(__GNUC__) && !defined(__clang__)
extern inline __attribute__((always_inline, gnu_inline, format(printf, 3, 4))) void logf(LogLevel level,
                                                                                           const char* tag,
                                                                                           const char* format, ...) {
  if (log_enabled(level)) detail::log_write(level, tag, format, __builtin_va_arg_pack());
}
#else
// Without __builtin_va_arg_pack the check runs first thing inside the call.
inline __attribute__((format(printf, 3, 4))) void logf(LogLevel level, const char* tag, const char* format, ...) {
  if (!log_enabled(level)) return;
  va_list args;
  va_start(args, format);
  logv(level, tag, format, args);
  va_end(args);
}
#endif

}  // namespace zolt
