// End to end: the test game's guest makes a device, queue, pool, textures
// and a window through the NVN entry points and presents three frames on
// lavapipe into the offscreen Renderer; the second frame's screenshot is
// the letterboxed source, computed here from the texels the guest wrote.
#include <gtest/gtest.h>

#include <filesystem>

#include "entry_game.h"
#include "gfx/renderer.h"

namespace {

using entrytest::Env;
using entrytest::GameRun;

TEST(DeviceGame, ThePresentedFrameIsTheLetterboxedSource) {
  const std::string dir = entrytest::temp_dir("device_game");
  const std::string shots = dir + "/shots";
  const std::string game = entrytest::make_game_folder(
      dir, "[boot]\nheadless_width = 64\nheadless_height = 36\n[nvn]\nshot_frames = 2\nshot_dir = " + shots + "\n");
  const Env env = {{"BRV_TEST_MODE", "nvn-present"},
                   {"VK_DRIVER_FILES", kLavapipeIcd},
                   {"LP_NUM_THREADS", "2"}};
  const GameRun r = entrytest::run_game({"--game", game, "--headless"}, env, game, 60000);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("guest: nvn presented 3 frames"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(shots + "/000001.png"));
  EXPECT_FALSE(std::filesystem::exists(shots + "/000003.png"));

  std::vector<uint8_t> png;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(zolt::gfx::load_png_rgba(shots + "/000002.png", &png, &w, &h))
      << entrytest::read_text(game + "/brv.log");
  ASSERT_EQ(w, 64u);
  ASSERT_EQ(h, 36u);
  // 48x36 (4:3) on 64x36 fits the height exactly: pillar boxes of 8, a
  // texel-exact copy, flipped for the console's lower-left origin.
  int bad = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t want[4] = {0, 0, 0, 255};
      if (x >= 8 && x < 56) {
        const uint32_t sx = x - 8, sy = 35 - y;
        want[0] = static_cast<uint8_t>(sx * 5);
        want[1] = static_cast<uint8_t>(sy * 7);
        want[2] = static_cast<uint8_t>(sx + sy);
      }
      const uint8_t* p = &png[(static_cast<size_t>(y) * w + x) * 4];
      if (std::memcmp(p, want, 4) != 0 && bad++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2])
                      << " want " << int(want[0]) << " " << int(want[1]) << " " << int(want[2]);
    }
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
