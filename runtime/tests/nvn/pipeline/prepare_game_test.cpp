// The prepare modes through the runtime's real entry: the test game in a
// folder with a shader cache of fixture shaders, a key file and a program
// list prints its "prepare: " lines, exits 0 and leaves its files; the
// next run finds the work done.
#include <gtest/gtest.h>

#include <filesystem>

#include "entry_game.h"
#include "nvn/pipeline/prewarm_fixture.h"

namespace pipeline = zolt::nvn::pipeline;

namespace prewarmtest {
namespace {

namespace fs = std::filesystem;

// Streamed into the expectations on a run, so a failure shows both captured outputs and whether
// the time limit ended it.
std::string describe(const entrytest::GameRun& r) {
  return "exit " + std::to_string(r.code) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
         "\nstderr:\n" + r.err;
}

// Dropping one trailing newline lets rfind find the break before the last line: "a\nb\n" gives
// "b". With no break left, npos + 1 wraps to 0 and the whole text is returned.
std::string last_line(const std::string& out) {
  std::string text = out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// The two runs of a test share nothing but the folder game_, so a "ready" answer in the second can
// come only from files the first left there.
class PrepareGame : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = entrytest::make_game_folder(temp_dir("game"));
    const std::string spirv = game_ + "/shader_cache/spirv";
    std::string table = "key\tresources\n";
    // A shader needs both its .spv file, named by the key's text, and a row in results.tsv; the
    // resources column stays blank here.
    for (const auto& [key, file] : {std::pair{kVs, "tri.vert"}, std::pair{kFs, "tri.frag"}}) {
      write_bytes(spirv + "/" + pipeline::shader_key_text(key) + ".spv",
                  read_bytes(std::string(BRV_PREWARM_FIXTURES) + "/" + file + ".spv"));
      table += pipeline::shader_key_text(key) + "\t\n";
    }
    write_bytes(spirv + "/results.tsv", table);
    // The loader is held to the one lavapipe driver, which is why the state file's name ends in
    // "llvmpipe". The cache home lies inside the game folder, so nothing cached by another test or
    // by the user is picked up.
    env_ = {{"BRV_TEST_GFX", "1"},
            {"VK_DRIVER_FILES", kLavapipeIcd},
            {"LP_NUM_THREADS", "2"},
            {"XDG_CACHE_HOME", game_ + "/xdg"}};
  }
  entrytest::GameRun run(const std::vector<std::string>& mode) {
    std::vector<std::string> args = {"--game", game_};
    args.insert(args.end(), mode.begin(), mode.end());
    return entrytest::run_game(args, env_, game_, 60000);
  }
  std::string game_;
  entrytest::Env env_;
};

TEST_F(PrepareGame, PipelinesAreBuiltThenReady) {
  std::vector<pipeline::Rec> recs;
  // The index goes into the write mask of an unused target, giving 20 distinct records from one
  // shader pair.
  for (uint8_t i = 0; i < 20; ++i) recs.push_back(graphics_rec(kVs, kFs, i));
  write_bytes(game_ + "/pipeline_keys.bin", header(280) + as_bytes(recs));
  const entrytest::GameRun first = run({"--prepare-pipelines", "--if-needed"});
  EXPECT_EQ(first.code, 0) << describe(first);
  // Only the text up to "seconds=" is compared, as the time differs from run to run.
  EXPECT_TRUE(last_line(first.out).starts_with(
      "prepare: done pipelines=20 built=20 missing=0 failed=0 slow=0 added=0 seconds="))
      << describe(first);
  EXPECT_NE(first.out.find("prepare: 20 20\n"), std::string::npos) << describe(first);
  EXPECT_TRUE(fs::exists(game_ + "/pipelines-llvmpipe.state"));
  EXPECT_TRUE(fs::exists(game_ + "/pipeline_cache.bin"));
  const entrytest::GameRun second = run({"--prepare-pipelines", "--if-needed"});
  EXPECT_EQ(second.code, 0) << describe(second);
  // The whole output is compared: a ready run prints no progress or "done" line.
  EXPECT_EQ(second.out, "prepare: ready\n") << describe(second);
}

TEST_F(PrepareGame, ShadersArePreparedThenReady) {
  std::string list = "MPRPRG01";
  const uint32_t count = 10;
  list.append(reinterpret_cast<const char*>(&count), 4);
  list.append(4, '\0');
  // All ten entries name the same program, yet the summary counts ten prepared and 20 parts, two
  // for each entry.
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t program[3] = {kVs, kFs, 0};
    list.append(reinterpret_cast<const char*>(program), 24);
  }
  write_bytes(game_ + "/shader_cache/programs.bin", list);
  const entrytest::GameRun first = run({"--prepare-shaders", "--if-needed"});
  EXPECT_EQ(first.code, 0) << describe(first);
  EXPECT_TRUE(last_line(first.out).starts_with(
      "prepare: done programs=10 prepared=10 missing=0 failed=0 parts=20 fast="))
      << describe(first);
  EXPECT_TRUE(fs::exists(game_ + "/shader_cache/prepare.state"));
  const entrytest::GameRun second = run({"--prepare-shaders", "--if-needed"});
  EXPECT_EQ(second.code, 0) << describe(second);
  EXPECT_EQ(second.out, "prepare: ready\n") << describe(second);
}

}  // namespace
}  // namespace prewarmtest
