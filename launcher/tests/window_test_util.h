// What the launcher's window tests share: an X server of their own, a child
// started with an exact environment and a bounded wait for it.
#pragma once

#include <gtest/gtest.h>
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace window_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t ? fs::path(t) : fs::temp_directory_path();
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file in one step, so the launcher never reads half of it.
inline void put_file(const fs::path& p, const std::string& text) {
  std::ofstream(p.string() + ".tmp", std::ios::binary) << text;
  fs::rename(p.string() + ".tmp", p);
}

inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (out_fd >= 0) {
    dup2(out_fd, 1);
    dup2(out_fd, 2);
  }
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  // A sanitizer build's options and suppressions reach the launcher too.
  std::vector<std::string> sanitizer;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) sanitizer.push_back(std::string(name) + "=" + value);
  }
  for (const auto& e : sanitizer) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

// Waits at most `limit` for the child; kills it after that.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

// An X server of its own, its frame buffer readable as a file; display() is
// empty when it did not start.
class Xvfb {
 public:
  Xvfb() {
    if (access(kXvfb, X_OK) != 0) {
      ADD_FAILURE() << kXvfb << " is missing: install the xvfb package (scripts/deps.sh does)";
      return;
    }
    fbdir_ = temp_dir() / "fb";
    fs::create_directories(fbdir_);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      execl(kXvfb, kXvfb, "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-fbdir",
            fbdir_.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    char c;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fds[0], &set);
    timeval tv{20, 0};
    while (select(fds[0] + 1, &set, nullptr, nullptr, &tv) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait_exit(pid_, std::chrono::seconds(5));
    }
  }
  const std::string& display() const { return display_; }

  // The screen's top-left `width` by `height` pixels as a PNG.
  bool save_png(const fs::path& target, int width, int height) const {
    const std::string xwd = slurp(fbdir_ / "Xvfb_screen0");
    if (xwd.size() < 100) return false;
    const auto field = [&](int i) {
      const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + 4 * i;
      return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    const std::uint32_t header = field(0), bpp = field(11), line = field(12), ncolors = field(19);
    const int screen_w = int(field(4)), screen_h = int(field(5));
    if (bpp != 32) return false;
    const std::size_t data = header + std::size_t(ncolors) * 12;
    width = std::min(width, screen_w);
    height = std::min(height, screen_h);
    if (xwd.size() < data + std::size_t(line) * std::size_t(height)) return false;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    unsigned char* px = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < height; ++y) std::memcpy(px + y * stride, xwd.data() + data + std::size_t(y) * line, std::size_t(width) * 4);
    cairo_surface_mark_dirty(s);
    fs::create_directories(target.parent_path());
    const bool ok = cairo_surface_write_to_png(s, target.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
  }

 private:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";
  pid_t pid_ = -1;
  fs::path fbdir_;
  std::string display_;
};

}  // namespace window_test
