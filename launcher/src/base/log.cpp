#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>

#include "base/text.h"

namespace launcher {

namespace {

// One lock per log file, shared by every Log of that path.
std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& path) {
  static std::mutex registry_lock;
  static std::map<std::filesystem::path, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) key = path.lexically_normal();
  std::lock_guard guard(registry_lock);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  auto& slot = registry[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Cuts trailing white space, Unicode spaces included.
std::string_view trim_end(std::string_view line) {
  while (!line.empty()) {
    if (is_trailing_space(line.back())) {
      line.remove_suffix(1);
      continue;
    }
    std::size_t back = line.size() - 1;
    while (back > 0 && (static_cast<unsigned char>(line[back]) & 0xC0) == 0x80) --back;
    char32_t cp;
    std::size_t n = decode_utf8(line, back, cp);
    if (n != line.size() - back || !is_unicode_space(cp)) break;
    line.remove_suffix(n);
  }
  return line;
}

}  // namespace

Log::Log(std::filesystem::path path) : path_(std::move(path)), lock_(lock_for(path_)) {}

std::string log_time_stamp(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t rest = seconds % 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return buf;
}

std::string log_block(std::string_view text, std::int64_t seconds) {
  const std::string stamp = log_time_stamp(seconds);
  if (text.empty()) return stamp + "\n";
  std::string block;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    block += stamp;
    block += ' ';
    block += trim_end(line);
    block += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return block;
}

void Log::append(std::string_view text) {
  std::lock_guard guard(*lock_);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string block = log_block(text, seconds);
  std::size_t written = 0;
  while (written < block.size()) {
    const ssize_t n = ::write(fd, block.data() + written, block.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    char32_t cp;
    std::size_t len = decode_utf8(text, i, cp);
    i += len ? len : 1;
  }
  return std::string(text.substr(0, i));
}

}  // namespace launcher
