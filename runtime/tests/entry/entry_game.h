// Runs the test game executable as a child process with a time limit, and
// makes the game folders it starts in.
#pragma once

#include "../guest/lavapipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/nso_writer.h"

namespace entrytest {

using Env = std::vector<std::pair<std::string, std::string>>;

struct GameRun {
  bool exited = false;
  int code = -1;
  bool signaled = false;
  int signal = 0;
  bool timed_out = false;
  std::string out, err;
};

inline std::string temp_dir(const std::string& name) {
  const char* t = std::getenv("TMPDIR");
  std::string dir = std::string(t && *t ? t : "/tmp") + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A game folder with the four modules in exefs/ and `ini` as brv.ini.
inline std::string make_game_folder(const std::string& dir, const std::string& ini = "") {
  std::filesystem::create_directories(dir + "/exefs");
  fixtures::elf::Module m;
  m.text = fixtures::Bytes(0x1000, 0);
  const fixtures::Bytes nso = fixtures::nso::write(fixtures::nso::from_module(m));
  for (const char* name : {"rtld", "main", "sdk", "subsdk0"}) {
    std::ofstream f(dir + "/exefs/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(nso.data()), static_cast<std::streamsize>(nso.size()));
  }
  write_text(dir + "/brv.ini", ini);
  return dir;
}

// A started child with its output pipes.
class Child {
 public:
  // `program` is what the child is started as (a link to the test game, say).
  Child(const std::vector<std::string>& args, const Env& env, const std::string& cwd,
        const std::string& program = BRV_TEST_GAME) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]), close(out[1]), close(err[0]), close(err[1]);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      unsetenv("ZOLT_ALLOW_MULTIPLE");
      unsetenv("ZOLT_INI");
      unsetenv("BRV_GAME");
      unsetenv("BRV_EXEFS");
      // No window system: the windowed road fails the same way everywhere.
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      std::string started = program;
      argv.push_back(started.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(started.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads until `needle` shows on standard output or the time is up.
  bool wait_for_output(const std::string& needle, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (run_.out.find(needle) == std::string::npos) {
      if (!pump(deadline)) return run_.out.find(needle) != std::string::npos;
    }
    return true;
  }

  // Standard output read so far.
  const std::string& out() const { return run_.out; }

  // Reads the child's output for `ms`, so a waiting test never leaves it
  // blocked on a full pipe; false once both pipes have ended (it exited).
  bool read_for(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pump(deadline)) {
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
  }

  GameRun wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pump(deadline)) {
    }
    if (std::chrono::steady_clock::now() >= deadline && (out_fd_ >= 0 || err_fd_ >= 0)) {
      kill(pid_, SIGKILL);
      run_.timed_out = true;
    }
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        run_.timed_out = true;
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    run_.exited = WIFEXITED(status);
    run_.code = run_.exited ? WEXITSTATUS(status) : -1;
    run_.signaled = WIFSIGNALED(status);
    run_.signal = run_.signaled ? WTERMSIG(status) : 0;
    return run_;
  }

 private:
  // One read of whatever is ready; false when both pipes ended or time is up.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left)) <= 0) return true;
    int* fds[2] = {&out_fd_, &err_fd_};
    std::string* text[2] = {&run_.out, &run_.err};
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(*fds[i], buf, sizeof buf);
      if (n > 0) {
        text[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(*fds[i]);
        *fds[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;
  GameRun run_;
};

inline GameRun run_game(const std::vector<std::string>& args, const Env& env = {}, const std::string& cwd = "",
                        int timeout_ms = 20000) {
  Child c(args, env, cwd);
  return c.wait(timeout_ms);
}

// Lines of `text` that contain any of `needles`, in file order, as the
// index of the needle each one matched first.
inline std::vector<size_t> order_of(const std::string& text, const std::vector<std::string>& needles) {
  std::vector<size_t> order;
  std::istringstream in(text);
  std::string line;
  std::vector<bool> seen(needles.size(), false);
  while (std::getline(in, line)) {
    for (size_t i = 0; i < needles.size(); ++i) {
      if (!seen[i] && line.find(needles[i]) != std::string::npos) {
        seen[i] = true;
        order.push_back(i);
        break;
      }
    }
  }
  return order;
}

}  // namespace entrytest
