// Host folders, files and child processes for the volume and journal tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/fs/volume.h"

namespace volume_test {

namespace sfs = std::filesystem;

// Gives the volume tests a host side and a guest side: files written or read directly on disk, and
// files written or read through a Volume. Comparing the two shows what a commit has put on disk.
// It can also run a child program with a time limit and supply the pid of an ended process, for
// tests where another process has stopped or died.
inline std::string temp_folder(const char* name) {
  const char* t = std::getenv("TMPDIR");
  // The pid keeps test processes running side by side apart. Within one process, a second call
  // with the same name wipes the first folder. An empty TMPDIR counts as unset.
  sfs::path p = sfs::path(t && *t ? t : "/tmp") / (std::string(name) + "." + std::to_string(::getpid()));
  sfs::remove_all(p);
  sfs::create_directories(p);
  return p.string();
}

inline void write_host(const std::string& path, const std::string& text) {
  // Creates missing parent folders first, since opening the stream would not. An existing file is
  // replaced.
  sfs::create_directories(sfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_host(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<absent>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link whose target is gone still
  // counts as present.
  return sfs::exists(sfs::symlink_status(path, ec));
}

// Names in a host folder, sorted.
inline std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // An unreadable or missing folder ends the loop through the error code and gives an empty list
  // instead of an exception.
  for (sfs::directory_iterator it(folder, ec); !ec && it != sfs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  // Directory iteration has no set order, so sorting makes the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Writes a guest file through the volume, creating it when needed.
inline uint32_t put(zolt::services::fs::Volume& v, const std::string& path, const std::string& text) {
  namespace fs = zolt::services::fs;
  std::shared_ptr<fs::VFile> f;
  if (v.open_file(path, fs::kOpenWrite | fs::kOpenAppend, &f) != 0) {
    if (uint32_t r = v.create_file(path, 0)) return r;
    if (uint32_t r = v.open_file(path, fs::kOpenWrite | fs::kOpenAppend, &f)) return r;
  }
  // Emptied first, so a shorter text leaves no tail of the old content. The write then grows the
  // file from 0. The first nonzero result is what the caller gets.
  if (uint32_t r = f->set_size(0)) return r;
  return f->write(0, text.data(), text.size());
}

// Reads a guest file through the volume; "<absent>" when it cannot be opened.
inline std::string get(zolt::services::fs::Volume& v, const std::string& path) {
  namespace fs = zolt::services::fs;
  std::shared_ptr<fs::VFile> f;
  if (v.open_file(path, fs::kOpenRead, &f) != 0) return "<absent>";
  int64_t size = 0;
  f->get_size(&size);
  std::string text(static_cast<size_t>(size), '\0');
  uint64_t got = 0;
  f->read(0, text.data(), text.size(), &got);
  // Cut to the bytes really read, so a short read does not leave zero bytes at the end.
  text.resize(got);
  return text;
}

// When finished is false, the child was killed at the timeout or never started because the pipe
// failed. The output collected so far is kept, and it holds standard output only.
struct ChildResult {
  bool finished = false;  // ended before the timeout
  int status = 0;         // waitpid status
  std::string out;
};

// Runs `program args...` with a bounded wait; a child still running at the
// timeout is killed.
inline ChildResult run_child(const std::vector<std::string>& args, int timeout_ms = 20000) {
  ChildResult r;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // The pointers refer to the strings in args, which stay alive until execv replaces the
    // process.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    // Zero means the last write end is closed, which can only happen because the parent closed its
    // own copy above.
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  // End of output is not yet the end of the process, so the exit is polled without blocking.
  for (;;) {
    if (::waitpid(pid, &r.status, WNOHANG) == pid) {
      r.finished = true;
      return r;
    }
    // Checked after waitpid, so a child that has already ended is still reported as finished when
    // reading used up all the time.
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &r.status, 0);
  return r;
}

// The pid of a process that has ended.
inline uint32_t dead_pid() {
  // The child is waited for before its pid is returned; until then it would remain as a zombie and
  // the pid would still be in use.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<uint32_t>(pid);
}

}  // namespace volume_test
