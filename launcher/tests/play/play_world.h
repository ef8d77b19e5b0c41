// A game folder with the stand-in game and a tools folder with the stand-in
// translator for the play tests; the stand-ins note their runs in files the
// tests read back.
#pragma once

#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace play_test {

namespace fs = std::filesystem;
using launcher_test::read_text;
using launcher_test::lines_of;
using launcher_test::ScopedEnv;
using launcher_test::TempDir;
using launcher_test::write_text;


// Sixteen hex digits padded with zeros, so 0x10 becomes "0000000000000010"; the buffer has one
// more byte for the terminator. The fixed width matters: the watcher test cuts keys out of
// manifest rows by position.
inline std::string key_text(unsigned long n) {
  char key[17];
  std::snprintf(key, sizeof key, "%016lx", n);
  return key;
}

inline const std::string kManifestHeader =
    "id\tstage\tcode_off\tcode_size\tctrl_off\tctrl_size\tprogram_start\tprogram_bytes\tconst_off\tconst_size\t"
    "code_sha1_16\tcode_file\tctrl_file";

// The key appears four times: in the id, as the hash column and in both file names. The names are
// bare, so a reader has to join them to the folder that holds the manifest.
inline std::string manifest_row(const std::string& key) {
  return "run_" + key + "\tvertex\t0x0\t0x9\t0x0\t0x9\t0x0\t0x9\t0x0\t0x0\t" + key + "\tcode_" + key +
         ".bin\tctrl_" + key + ".bin";
}

// A dump as the runtime leaves it: both files of each key, then the manifest.
inline void write_dump(const fs::path& folder, const std::vector<std::string>& keys) {
  std::string manifest = kManifestHeader + "\n";
  for (const std::string& key : keys) {
    write_text(folder / ("code_" + key + ".bin"), "code " + key);
    write_text(folder / ("ctrl_" + key + ".bin"), "ctrl " + key);
    manifest += manifest_row(key) + "\n";
  }
  write_text(folder / "manifest.tsv", manifest);
}

// Sets a file's modification time `seconds_ago` before now.
inline void age_file(const fs::path& path, double seconds_ago) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto back = static_cast<std::int64_t>(seconds_ago * 1e9);
  // Worked in whole nanoseconds so that fractions survive: 1.5 s becomes 1'500'000'000 and is
  // taken off before the split into seconds and remainder.
  std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - back;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Polls every 20 ms, so the condition may run many times and must bear repeating. The last call
// after the limit catches a condition that came true during the final sleep.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class PlayWorld {
 public:
  // Runs after all members below are set up. The programs are copied, so a test can change its own
  // game file, such as its permissions, and leave the built one alone.
  PlayWorld() {
    fs::create_directories(game);
    fs::copy_file(BRV_STAND_IN, game / "brv");
    fs::create_directories(tools / "spirv_harness");
    fs::copy_file(TRANSLATOR_STAND_IN, tools / "spirv_harness" / "spirv_harness");
  }

  fs::path cache() const { return game / "shader_cache"; }
  fs::path queue() const { return cache() / "runtime"; }
  fs::path spirv() const { return cache() / "spirv"; }

  std::vector<std::string> runs() const { return lines_of(read_text(runs_log)); }
  std::vector<std::string> translations() const { return lines_of(read_text(translations_log)); }
  std::size_t count_runs(const std::string& prefix) const {
    std::size_t n = 0;
    // A match at position 0 is the only one counted, and the comparison adds 1 or 0.
    for (const std::string& line : runs()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  // The setup's shader results, as a finished setup leaves them.
  void finish_setup() {
    write_text(cache() / "setup.json",
               R"({"romfs":"","extracted":false,"blocks":0,"complete":true,"translator":2,"storage":"loose"})");
    write_text(spirv() / "results.tsv", "key\tstatus\n");
    write_text(game / "brv.ini", "[fs]\nsave_dir = save\n");
  }

  // Must stay the first member: the paths below are built from it, and it is destroyed last, after
  // the environment settings that name files inside it.
  TempDir dir;
  fs::path game = dir.path() / "game";
  fs::path tools = dir.path() / "release" / "tools";
  fs::path runs_log = dir.path() / "runs.log";
  fs::path translations_log = dir.path() / "translations.log";
  ScopedEnv runs_env{"STANDIN_RUNS", runs_log.c_str()};
  ScopedEnv translations_env{"STANDIN_TRANSLATIONS", translations_log.c_str()};
};

}  // namespace play_test
