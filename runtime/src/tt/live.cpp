// Live mode: an outside controller drives a scripted run by appending
// script lines to the live file; the runner answers through a status file
// and looks for abort and shot requests at the start of every frame.
//
// The live file's lines can poke memory, call guest code and write files,
// so the file and its folder are used only when they belong to the user
// running the game and nobody else may write them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/watchdog.h"
#include "tt/files.h"
#include "tt/region.h"
#include "tt/runner.h"
#include "tt/state.h"
#include "tt/tt.h"
#include "win/error.h"
#include "win/file.h"
#include "win/thread.h"

namespace zolt::tt::detail {
namespace {

constexpr DWORD kPollMs = 10;
constexpr size_t kMaxStatus = 1023;

using ull = unsigned long long;

std::string folder_of(const std::string& path) {
  const size_t sep = path.find_last_of('/');
  if (sep == std::string::npos) return ".";
  return sep == 0 ? "/" : path.substr(0, sep);
}

// Empty when the owner and mode are safe, else why not.
std::string trust_problem(const struct stat& st, const char* what) {
  if (st.st_uid != geteuid()) return std::string(what) + " belongs to another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string(what) + " is writable by group or others";
  return {};
}

std::string folder_problem(const std::string& live_path) {
  const std::string folder = folder_of(live_path);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {};  // no folder: nothing to read yet
  return trust_problem(st, "its folder");
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void number(std::string& out, const char* key, double v, const char* format) {
  out += '"';
  out += key;
  out += "\":";
  if (std::isfinite(v)) strf_append(out, format, v);
  else out += "null";  // nan and inf are not JSON
}

void vector3(std::string& out, const char* key, const float* v) {
  out += '"';
  out += key;
  out += "\":[";
  for (int i = 0; i < 3; ++i) {
    if (i) out += ',';
    if (std::isfinite(v[i])) strf_append(out, "%.3f", static_cast<double>(v[i]));
    else out += "null";
  }
  out += ']';
}

}  // namespace

std::string live_status_line(uint64_t frame_no, const GameState& g, bool valid, int32_t lines,
                             const std::string& note) {
  std::string out;
  strf_append(out, "{\"lines\":%d,\"frame\":%llu,\"valid\":%d,", lines, static_cast<ull>(frame_no), valid ? 1 : 0);
  const std::string world = g.has_region ? tt_guid_to_text(g.world) : std::string();
  const std::string area = g.has_region ? tt_guid_to_text(g.area) : std::string();
  strf_append(out, "\"world\":\"%s\",\"area\":\"%s\",", world.c_str(), area.c_str());
  number(out, "igt", g.igt, "%.3f");
  out += ',';
  number(out, "hp", g.hp, "%.1f");
  out += ',';
  vector3(out, "pos", g.pos);
  out += ',';
  vector3(out, "vel", g.vel);
  out += ',';
  number(out, "yaw", g.yaw, "%.4f");
  out += ',';
  number(out, "pitch", g.pitch, "%.4f");
  strf_append(out, ",\"state\":%u,\"cam\":%d,\"cam_extra\":%d,\"orbit\":%d,", g.state, g.cam, g.cam_extra, g.orbit);
  strf_append(out, "\"extra0\":%d,\"extra1\":%d,\"extra2\":%d,\"note\":\"", g.extra[0], g.extra[1], g.extra[2]);
  // The line stays within its size: the note gives way.
  const size_t room = kMaxStatus > out.size() + 3 ? kMaxStatus - out.size() - 3 : 0;
  for (size_t i = 0; i < note.size() && i < room; ++i) {
    const auto c = static_cast<unsigned char>(note[i]);
    out += c == '"' || c == '\\' || c < 32 ? ' ' : static_cast<char>(c);
  }
  out += "\"}\n";
  return out;
}

bool Runner::live_trusted() {
  std::string problem = folder_problem(live_path);
  if (problem.empty()) {
    struct stat st {};
    if (::lstat(live_path.c_str(), &st) == 0) problem = trust_problem(st, "the file");
  }
  if (problem.empty()) return true;
  if (!live_refused) {
    live_refused = true;
    logf(LogLevel::error, "tt", "live file %s is not used: %s (it must be the user's own and writable by no one else)",
         live_path.c_str(), problem.c_str());
  }
  return false;
}

void Runner::live_files() {
  if (!live_trusted()) return;
  const std::string abort_path = live_path + ".abort";
  if (exists(abort_path)) {
    DeleteFileA(abort_path.c_str());
    logf(LogLevel::warning, "tt", "live: abort requested, dropping %zu pending steps",
         static_cast<size_t>(steps.size() - step_index));
    step_index = steps.size();
    step_started = false;
    step_counter = 0;
    warp_issued = false;
    clear_inputs();
  }
  const std::string shot_path = live_path + ".shot";
  if (exists(shot_path)) {
    std::string text;
    const ReadResult read = read_file(shot_path, &text);
    DeleteFileA(shot_path.c_str());
    if (read != ReadResult::ok) text.clear();
    const size_t nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    std::string error;
    if (!text.empty() && !take_shot(text, &error))
      logf(LogLevel::warning, "tt", "live shot %s: %s", text.c_str(), error.c_str());
  }
}

bool Runner::write_live_status(uint64_t frame_no, const GameState& g, bool valid, const std::string& note) {
  return write_file_replacing(live_path + ".status", live_status_line(frame_no, g, valid, live_lines, note));
}

std::string Runner::read_live_chunk() {
  const int fd = ::open(live_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string chunk;
  struct stat st {};
  // Checked on the open file, so the file read is the file checked.
  if (::fstat(fd, &st) == 0 && trust_problem(st, "the file").empty() && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > live_bytes) {
    chunk.resize(static_cast<size_t>(static_cast<uint64_t>(st.st_size) - live_bytes));
    size_t got = 0;
    while (got < chunk.size()) {
      const ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, static_cast<off_t>(live_bytes + got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    chunk.resize(got);
  }
  ::close(fd);
  const size_t last = chunk.rfind('\n');
  chunk.resize(last == std::string::npos ? 0 : last + 1);
  return chunk;
}

bool Runner::poll_live(uint64_t frame_no, const GameState& g, bool valid) {
  State& s = state();
  bool status_written = false;
  for (;;) {
    // This thread holds the harness lock while it waits, so the wall-clock
    // thread cannot end the run; the limit is checked here instead, and the
    // watchdog is told the run is waiting, not frozen.
    if (s.wall_timeout_s > 0 && ms_since_init(s) >= s.wall_timeout_s * 1000.0) {
      finished = true;
      end_run(124, "timeout",
              strf("wall-clock timeout of %d s reached after %llu frames", static_cast<int>(s.wall_timeout_s),
                   static_cast<ull>(s.frames.load())));
      return false;
    }
    diag_progress();
    // An untrusted folder gets no status either: others could plant a link
    // where it is written.
    const bool trusted = live_trusted();
    const std::string chunk = trusted ? read_live_chunk() : std::string();
    if (chunk.empty()) {
      if (trusted && !status_written) status_written = write_live_status(frame_no, g, valid, "idle");
      Sleep(kPollMs);
      continue;
    }
    live_bytes += chunk.size();
    int32_t lines = 0;
    for (const char c : chunk) lines += c == '\n';
    Script batch;
    std::string error;
    if (!parse_script(chunk, live_path, regions, batch, &error)) {
      logf(LogLevel::error, "tt", "live: %s (these %d lines are skipped)", error.c_str(), lines);
      live_lines += lines;
      status_written = write_live_status(frame_no, g, valid, "parse error: " + error) || status_written;
      continue;
    }
    live_lines += lines;
    if (batch.steps.empty()) {
      status_written = write_live_status(frame_no, g, valid, "ok") || status_written;
      continue;
    }
    for (const Step& step : batch.steps) {
      uses_keys |= step.kind == StepKind::key || step.kind == StepKind::keydown || step.kind == StepKind::keyup;
      steps.push_back(step);
    }
    return true;
  }
}

}  // namespace zolt::tt::detail
