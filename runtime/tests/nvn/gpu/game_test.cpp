// The test game brings the real back end up on lavapipe, with its settings
// lines, and the prepare modes answer through the pipelines' seam.
#include <gtest/gtest.h>

#include "entry_game.h"

namespace {

using entrytest::Env;
using entrytest::GameRun;

// The driver file list holds only the lavapipe ICD, so the Vulkan loader does not pick a GPU of
// the host, and the device name in the log can be matched.
const Env kLavapipe = {{"BRV_TEST_GFX", "1"},
                       {"VK_DRIVER_FILES", kLavapipeIcd},
                       {"LP_NUM_THREADS", "2"}};

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(GpuGame, PlayBringsTheBackEndUpOnLavapipe) {
  // The folder asks for poll_flush 9, yet the log must say "now": the number has no effect while
  // submit_batch is not frame.
  const std::string game = entrytest::make_game_folder(entrytest::temp_dir("gpu_game"), "[nvn]\npoll_flush = 9\n");
  const GameRun r = entrytest::run_game({"--game", game, "--headless"}, kLavapipe, game);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string log = entrytest::read_text(game + "/brv.log");
  for (const char* line : {"submit_batch 1 (auto, not Wine)", "poll_flush now (submit_batch is not frame)",
                           "one_submit off (auto, no frame batch or no submit thread)", "NVN back end up on llvmpipe",
                           "(36 submission slots, timeline semaphore, host-memory import available)",
                           "NVN back end installed: "})
    EXPECT_TRUE(has(log, line)) << line << "\n" << log;
}

// The first two cases run without the test variable and must report the missing cache; the third
// sets it and gets progress followed by ready. Shaders and pipelines share the same error text.
TEST(GpuGame, PrepareModesAnswerThroughThePipelines) {
  const std::string game = entrytest::make_game_folder(entrytest::temp_dir("gpu_prepare"));
  const struct {
    const char* flag;
    Env extra;
    std::string out;
  } cases[] = {
      {"--prepare-shaders", {}, "prepare: error no shader cache is open\n"},
      {"--prepare-pipelines", {}, "prepare: error no shader cache is open\n"},
      {"--prepare-pipelines", {{"BRV_TEST_PREPARE", "ready"}}, "prepare: 100 100\nprepare: ready\n"},
  };
  for (const auto& c : cases) {
    Env env = kLavapipe;
    // The extra variables are appended to a fresh copy of the lavapipe set, so one case's
    // additions do not reach the next.
    env.insert(env.end(), c.extra.begin(), c.extra.end());
    const GameRun r = entrytest::run_game({"--game", game, c.flag}, env, game);
    // Standard output is compared whole, so a stray line printed there fails the case; log text
    // belongs in brv.log.
    EXPECT_EQ(r.out, c.out) << c.flag << "\n" << r.err;
    const std::string log = entrytest::read_text(game + "/brv.log");
    // Even a run that ends in an error must have brought the back end up first.
    EXPECT_TRUE(has(log, "NVN back end up on llvmpipe")) << c.flag;
  }
}

}  // namespace
