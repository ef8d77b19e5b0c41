// A compaction killed at random points loses no shader: a forked child packs
// the loose files and is SIGKILLed; every key of results.tsv must then read
// loose or from the archive, and the next stage clears the temporary pack.
// A test executable of its own: it forks, so it runs no threads of its own
// before that.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "pack_fixture.h"
#include "shaders/shader_stage.h"

namespace launcher {
namespace {

using namespace shader_fixtures;
using launcher_test::ScopedEnv;
using launcher_test::TempDir;

bool readable_loose(const fs::path& file) {
  Result<std::string> bytes = read_file(file);
  return bytes && packable_size(bytes->size());
}

TEST(CompactionCrash, AKilledCompactionLosesNoShaderAndTheNextStageClearsItsTemporaryPack) {
  TempDir dir;
  const fs::path game = dir / "game";
  std::mt19937 random(20261215);
  std::vector<std::string> keys;
  const auto add_round = [&](int round) {
    std::vector<std::string> fresh;
    for (int i = 0; i < 200; ++i) {
      const std::string key = key_of(0x100000 + round * 1000 + i);
      add_loose(game, key + ".spv", module(static_cast<std::uint32_t>(round * 1000 + i), 1024));
      fresh.push_back(key);
    }
    add_results(game, fresh);
    keys.insert(keys.end(), fresh.begin(), fresh.end());
  };
  const auto start_compaction = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::atomic<bool> never{false};
      (void)compact_shaders_body(game, never, nullptr, StorageHost{}, nullptr);
      ::_exit(0);
    }
    return pid;
  };
  // One whole compaction first: the kills below fall anywhere inside one.
  add_round(100);
  const auto begun = std::chrono::steady_clock::now();
  const pid_t whole = start_compaction();
  ASSERT_GT(whole, 0);
  int whole_status = 0;
  ASSERT_EQ(::waitpid(whole, &whole_status, 0), whole);
  const auto span_us = std::max<long long>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun).count());

  std::size_t tmp_seen = 0;
  for (int round = 0; round < 50; ++round) {
    add_round(round);
    const pid_t pid = start_compaction();
    ASSERT_GT(pid, 0);
    ::usleep(static_cast<useconds_t>(random() % static_cast<unsigned long long>(span_us)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    const ArchiveIndex index = read_shader_archive(game);
    for (const std::string& key : keys) {
      ASSERT_TRUE(readable_loose(spirv_dir(game) / (key + ".spv")) || read_archive_shader(index, key))
          << "round " << round << ": " << key << " is lost";
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(shader_archive_dir(game), ec)) {
      tmp_seen += entry.path().filename().string().ends_with(".pack.tmp");
    }
  }
  std::cout << "one compaction takes " << span_us << " us; temporary packs seen after kills: " << tmp_seen << "\n";

  // The next stage removes what an interrupted write left.
  write_text(shader_archive_dir(game) / "000999.pack.tmp", "partial");
  ScopedEnv log("STANDIN_LOG", (dir / "runs.log").c_str());
  ShaderInputs in;
  in.game_dir = game;
  in.romfs = dir / "romfs";
  in.main_module = dir / "main";
  in.retranslate_keys = "";
  const std::atomic<bool> cancel{false};
  const Result<bool> done =
      shader_corpus_stage(in, ShaderTools{SHADER_STAND_IN, dir / "extract_corpus.py", SHADER_STAND_IN}, cancel, nullptr);
  ASSERT_TRUE(done) << done.error();
  for (const auto& entry : fs::directory_iterator(shader_archive_dir(game))) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".pack.tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace launcher
