#include "core/log.h"
#include "core/log_control.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/keys.h"
#include "win/error.h"
#include "win/thread.h"

namespace zolt {

namespace detail {
std::atomic<uint32_t> g_log_threshold{static_cast<uint32_t>(LogLevel::info)};
}  // namespace detail

namespace {

constexpr size_t kMessageMax = 4096;
constexpr size_t kCutAt = 2000;
constexpr size_t kTagMax = 128;
// Lines logged before the log opens wait in memory; beyond this many they go
// to standard error only.
constexpr size_t kHeldMax = 2000;

struct HeldLine {
  uint32_t level;
  bool echoed;
  std::string text;  // the whole line, without the line feed
};

struct State {
  std::recursive_mutex mu;
  std::FILE* file = nullptr;
  std::string path;
  bool echo = true;
  bool echo_all = false;
  int64_t origin = 0;
  int64_t freq = 1;
  bool origin_set = false;
  uint32_t lines_since_flush = 0;
  std::atomic<bool> initialised{false};
  std::vector<HeldLine> held;
};

// Never destroyed: threads and static destructors log until the process ends.
State& state() {
  static State* s = new State;
  return *s;
}

std::mutex g_default_mu;
std::string& default_path_text() {
  static auto* s = new std::string("zolt.log");
  return *s;
}

std::string default_log_path() {
  std::lock_guard hold(g_default_mu);
  return default_path_text();
}

thread_local char t_name[64];
thread_local bool t_no_echo = false;

int64_t counter_now() {
  LARGE_INTEGER v;
  QueryPerformanceCounter(&v);
  return v.QuadPart;
}

void take_origin(State& st) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  st.freq = f.QuadPart > 0 ? f.QuadPart : 1;
  st.origin = counter_now();
  st.origin_set = true;
}

bool echo_passes(const State& st, uint32_t level) {
  return st.echo && (level <= static_cast<uint32_t>(LogLevel::warning) || st.echo_all);
}

struct Resolved {
  std::string path;
  uint32_t level;
  bool echo_stderr;
  bool echo_all_levels;
  bool keep_previous;
  std::string level_warning;  // a level text that is no level, said once the log is open
  std::string given_path;    // the options' own path
  std::string default_path;  // the caller's default
};

Resolved resolve(const LogOptions& o) {
  Resolved r;
  r.path = o.path ? o.path : "zolt.log";
  r.given_path = r.path;
  r.default_path = default_log_path();
  if (const char* env = std::getenv("ZOLT_LOG")) {
    r.path = env;
  } else if (setting_given(keys::kLogPath)) {
    r.path = setting(keys::kLogPath);
  }
  const LogLevel base = static_cast<LogLevel>(o.level);
  r.level = o.level;
  const auto take = [&](const std::string& text, const char* where) {
    r.level = static_cast<uint32_t>(log_parse_level(text.c_str(), base));
    // Two different fallbacks both given back: the text names no level.
    if (log_parse_level(text.c_str(), LogLevel::error) == LogLevel::error &&
        log_parse_level(text.c_str(), LogLevel::trace) == LogLevel::trace) {
      static constexpr const char* kNames[] = {"error", "warn", "info", "debug", "trace"};
      r.level_warning = strf("%s = '%s' is not one of error, warn, info, debug, trace or 0 to 4: keeping %s", where,
                             text.c_str(), kNames[o.level <= 4 ? o.level : 2]);
    }
  };
  if (const char* env = std::getenv("ZOLT_LOG_LEVEL")) {
    take(env, "ZOLT_LOG_LEVEL");
  } else if (config_has("log", "level")) {
    take(setting(keys::kLogLevel), "[log] level");
  }
  r.echo_stderr = o.echo_stderr != 0;
  r.echo_all_levels = o.echo_all_levels != 0;
  r.keep_previous = o.keep_previous != 0;
  return r;
}

void write_out(std::FILE* f, const char* line, size_t len) {
  std::fwrite(line, 1, len, f);
  std::fputc('\n', f);
}

void zwin_hook(char level, const char* tag, const char* text) {
  LogLevel l = LogLevel::info;
  switch (level) {
    case 'E': l = LogLevel::error; break;
    case 'W': l = LogLevel::warning; break;
    case 'D': l = LogLevel::debug; break;
    case 'T': l = LogLevel::trace; break;
    default: break;
  }
  logf(l, tag, "%s", text);
}

// Rotates and opens one candidate path; false, with `why` filled, when it
// cannot be the log. Only a regular file is ever renamed: a folder named as
// the log (the game's own exefs, say) is left exactly where it is.
bool open_log_file(State& st, const std::string& path, bool keep_previous, std::string& why) {
  struct stat info;
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) {
    why = "is a folder, not a file";
    return false;
  }
  if (exists && S_ISREG(info.st_mode) && keep_previous) {
    const std::string prev = path + ".prev";
    struct stat prev_info;
    // A folder in the way of the copy is not ours to delete either.
    if (::lstat(prev.c_str(), &prev_info) != 0 || !S_ISDIR(prev_info.st_mode)) {
      std::remove(prev.c_str());
      std::rename(path.c_str(), prev.c_str());
    }
  }
  // Emptied, then written in append mode: a line that a refused second copy
  // appends is not overwritten by the lines that follow it.
  if (std::FILE* empty = std::fopen(path.c_str(), "wbe")) std::fclose(empty);
  st.file = std::fopen(path.c_str(), "abe");
  if (!st.file) {
    why = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  st.path = path;
  return true;
}

void apply(const Resolved& r) {
  State& st = state();
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (st.file) std::fclose(st.file);
  st.file = nullptr;
  st.path.clear();
  detail::g_log_threshold.store(r.level, std::memory_order_relaxed);
  st.echo = r.echo_stderr;
  st.echo_all = r.echo_all_levels;
  st.lines_since_flush = 0;
  take_origin(st);
  if (!r.path.empty()) {
    // The chosen path, then the caller's own, then the default: a bad
    // setting costs the run its log name, never its log.
    std::vector<std::string> candidates{r.path};
    for (const std::string& c : {r.given_path, r.default_path})
      if (!c.empty() && std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
    std::string refused;
    for (const std::string& c : candidates) {
      std::string why;
      if (open_log_file(st, c, r.keep_previous, why)) break;
      if (refused.empty()) {
        refused = c;
        std::fprintf(stderr, "zolt: the log file '%s' %s", c.c_str(), why.c_str());
      } else {
        std::fprintf(stderr, "; '%s' %s too", c.c_str(), why.c_str());
      }
    }
    if (!refused.empty()) {
      if (st.file)
        std::fprintf(stderr, "; logging to '%s' instead\n", st.path.c_str());
      else
        std::fprintf(stderr, "; logging to standard error only\n");
    }
  }
  // Lines from before the log opened: into the file first, so the log keeps
  // them in order; to standard error when the new echo rules want them and
  // they were not echoed when they were logged.
  for (const HeldLine& h : st.held) {
    if (h.level > detail::g_log_threshold.load(std::memory_order_relaxed)) continue;
    if (st.file) write_out(st.file, h.text.data(), h.text.size());
    if (!h.echoed && echo_passes(st, h.level)) write_out(stderr, h.text.data(), h.text.size());
  }
  st.held.clear();
  st.held.shrink_to_fit();
  if (st.file) std::fflush(st.file);
  st.initialised.store(true, std::memory_order_release);
}

}  // namespace

void log_init(const LogOptions& options) {
  // Configuration is read before the log lock is taken: the configuration
  // may itself log a warning.
  const Resolved r = resolve(options);
  apply(r);
  zwin::set_log_hook(&zwin_hook);
  if (!r.level_warning.empty()) logf(LogLevel::warning, "config", "%s", r.level_warning.c_str());
}

void logv(LogLevel level, const char* tag, const char* format, va_list args) {
  const uint32_t lvl = static_cast<uint32_t>(level);
  if (lvl > 4 || lvl > detail::g_log_threshold.load(std::memory_order_relaxed)) return;

  char msg[kMessageMax];
  size_t len = 0;
  if (format) {
    const int n = std::vsnprintf(msg, sizeof msg, format, args);
    len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
  }
  msg[len] = '\0';
  for (size_t i = 0; i < len; ++i) {
    if (msg[i] == '\r' || msg[i] == '\n') msg[i] = ' ';
  }
  if (len > kCutAt) {
    size_t cut = kCutAt;
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
    std::memcpy(msg + cut, "...", 4);
    len = cut + 3;
  }

  const char* t = tag ? tag : "";
  size_t tag_len = std::strlen(t);
  if (tag_len > kTagMax) tag_len = kTagMax;
  const char* name = t_name[0] ? t_name : "-";
  const unsigned long tid = GetCurrentThreadId();

  State& st = state();
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (!st.origin_set) take_origin(st);
  const int64_t now = counter_now();
  const double secs = static_cast<double>(now - st.origin) / static_cast<double>(st.freq);
  char line[256 + kTagMax + 2 + kMessageMax];
  int p = std::snprintf(line, 256, "[%10.6f %c t%lu %s] ", secs, "EWIDT"[lvl], tid, name);
  size_t pos = p < 0 ? 0 : (static_cast<size_t>(p) < 256 ? static_cast<size_t>(p) : 255);
  std::memcpy(line + pos, t, tag_len);
  pos += tag_len;
  line[pos++] = ':';
  line[pos++] = ' ';
  std::memcpy(line + pos, msg, len);
  pos += len;

  const bool urgent = lvl <= static_cast<uint32_t>(LogLevel::warning);
  const bool echo = !t_no_echo && echo_passes(st, lvl);
  if (!st.initialised.load(std::memory_order_relaxed)) {
    // No log yet: never create one in whatever folder the process stands
    // in; keep the line until log_init opens the configured file.
    if (st.held.size() < kHeldMax) {
      st.held.push_back({lvl, echo || t_no_echo, std::string(line, pos)});
      if (echo) write_out(stderr, line, pos);
    } else if (!t_no_echo) {
      write_out(stderr, line, pos);
    }
    return;
  }
  if (st.file) {
    write_out(st.file, line, pos);
    if (urgent || ++st.lines_since_flush >= 100) {
      std::fflush(st.file);
      st.lines_since_flush = 0;
    }
  }
  if (echo) write_out(stderr, line, pos);
}

namespace detail {
void log_write(LogLevel level, const char* tag, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logv(level, tag, format, ap);
  va_end(ap);
}
}  // namespace detail

void log_set_default_path(const char* path) {
  std::lock_guard hold(g_default_mu);
  default_path_text() = path && *path ? path : "zolt.log";
}

void log_write_file_only(LogLevel level, const char* tag, const char* text) {
  t_no_echo = true;
  logf(level, tag, "%s", text ? text : "");
  t_no_echo = false;
}

void log_flush() {
  State& st = state();
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  if (st.file) std::fflush(st.file);
  st.lines_since_flush = 0;
}

const char* log_path() {
  State& st = state();
  std::lock_guard<std::recursive_mutex> lock(st.mu);
  return st.path.c_str();
}

void log_set_thread_name(const char* name) {
  if (!name) {
    t_name[0] = '\0';
    return;
  }
  size_t n = std::strlen(name);
  if (n > sizeof t_name - 1) n = sizeof t_name - 1;
  std::memcpy(t_name, name, n);
  t_name[n] = '\0';
}

const char* log_thread_name() { return t_name; }

LogLevel log_parse_level(const char* text, LogLevel fallback) {
  if (!text) return fallback;
  std::string t(text);
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = t.size();
  while (b < e && ws(t[b])) ++b;
  while (e > b && ws(t[e - 1])) --e;
  t = t.substr(b, e - b);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr const char* kNames[] = {"error", "warn", "info", "debug", "trace"};
  for (uint32_t i = 0; i < 5; ++i) {
    if (t == kNames[i]) return static_cast<LogLevel>(i);
  }
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '4') return static_cast<LogLevel>(t[0] - '0');
  return fallback;
}

std::string strf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

void strf_append(std::string& out, const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace zolt
