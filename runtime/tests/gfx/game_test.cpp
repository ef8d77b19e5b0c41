// The test game run as the launcher runs it for a pipeline preparation:
// the real device and the GPU back end come up on lavapipe, and the
// preparation then stops for want of a shader cache.
#include <gtest/gtest.h>

#include "entry_game.h"
#include "guest/gpu_kit.h"

namespace {

TEST(DeviceInTheGame, PreparePipelinesBringsTheRealDeviceUp) {
  const std::string game = entrytest::make_game_folder(entrytest::temp_dir("prepare"));
  const entrytest::GameRun r = entrytest::run_game(
      {"--game", game, "--prepare-pipelines", "--if-needed"},
      {{"VK_DRIVER_FILES", zolt::gputest::kLavapipeManifest}, {"LP_NUM_THREADS", "2"}}, game);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "prepare: error no shader cache is open\n");

  const std::string log = entrytest::read_text(game + "/brv.log");
  // The driver environment is settled at the start, before the first thread;
  // device creation later only loads.
  const std::vector<std::string> steps = {
      "runtime: zolt starting",
      std::string("gfx: Vulkan drivers from the environment: ") + zolt::gputest::kLavapipeManifest,
      "sched: starvation guard on",
      "gfx: Vulkan loader: ",
      "gfx: GPU 0: llvmpipe (LLVM ",
      "gfx: using GPU 0: llvmpipe (LLVM ",
      "gfx: device ready: llvmpipe (LLVM ",
      "NVN back end up on llvmpipe (LLVM ",
  };
  const std::vector<size_t> order = entrytest::order_of(log, steps);
  std::vector<size_t> want(steps.size());
  for (size_t i = 0; i < want.size(); ++i) want[i] = i;
  EXPECT_EQ(order, want) << log;
  EXPECT_NE(log.find("bits) (default rule)"), std::string::npos) << log;
  EXPECT_NE(log.find(", queue family 0, validation off, headless"), std::string::npos) << log;
}

}  // namespace
