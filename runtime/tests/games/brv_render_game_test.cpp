// The render size, quality preset and level of detail of this game's
// module, end to end in the test game: controls.ini and brv.ini are read at
// play start, the patches go in at their sites, and the guest's own size
// functions, LOD record and switch distances come back changed the way the
// settings ask, while the GPU back end holds the preset's filtering.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "entry_game.h"

namespace {

struct RenderCase {
  const char* name;
  const char* brv_keys;  // section [brv] of brv.ini
  int anisotropy;
  double lod_bias;
  double lod_factor;
  double fog;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class BrvRenderGame : public ::testing::TestWithParam<RenderCase> {};

// The game's resolution levels as the size patch answers them: 30 the render
// size, 31 a fixed 2560 by 1440, below 30 a step of the render size, even.
int level_size(int render, int level, bool width) {
  if (level == 30) return render;
  if (level == 31) return width ? 2560 : 1440;
  const double step = width ? (32.0 * level + 960) / 1920 : (18.0 * level + 540) / 1080;
  return static_cast<int>(std::llround(render * step)) & ~1;
}

std::string floats(std::initializer_list<double> values) {
  std::string text;
  char buf[32];
  for (double v : values) {
    std::snprintf(buf, sizeof buf, " %g", v);
    text += buf;
  }
  return text;
}

TEST_P(BrvRenderGame, SizesFilteringAndLevelOfDetailReachTheGame) {
  const RenderCase& c = GetParam();
  const std::string game = entrytest::make_game_folder(entrytest::temp_dir(std::string("brv-render-") + c.name),
                                                       std::string("[log]\npath = brv.log\n[brv]\n") + c.brv_keys);
  // Half of a 2560 by 1440 window, and the player's own filtering values.
  entrytest::write_text(game + "/controls.ini",
                        "[display]\nwidth = 2560\nheight = 1440\nrender_scale = 50\nanisotropy = 4\nlod_bias = 0.5\n");
  const entrytest::GameRun run =
      entrytest::run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "brv"}, {"BRV_TEST_BRV_TOPIC", "render"}},
                          game, 60000);
  const std::string what = "exit " + std::to_string(run.code) + "\nstdout:\n" + run.out + "\nlog:\n" +
                           entrytest::read_text(game + "/brv.log").substr(0, 8000);
  ASSERT_EQ(run.code, 0) << what;

  const int w = 1280, h = 720;
  EXPECT_NE(run.out.find("guest: screen size " + std::to_string(w) + "x" + std::to_string(h) + "\n"),
            std::string::npos)
      << what;
  for (int level : {10, 30, 31}) {
    const std::string line = "guest: level " + std::to_string(level) + " size " +
                             std::to_string(level_size(w, level, true)) + "x" +
                             std::to_string(level_size(h, level, false)) + "\n";
    EXPECT_NE(run.out.find(line), std::string::npos) << line << what;
  }

  // Three rising switch distances and the positive parts distance scale;
  // the rest stays as the game wrote it.
  const double f = c.lod_factor;
  EXPECT_NE(run.out.find("guest: LOD record" + floats({10 * f, 20 * f, 30 * f, 15, 40, 50, 60, 70, 5 * f, 0}) + "\n"),
            std::string::npos)
      << what;
  EXPECT_NE(run.out.find("guest: squared switch distance" + floats({100 * f * f}) + ", instance distance" +
                         floats({50 / f}) + "\n"),
            std::string::npos)
      << what;

  char back_end[200];
  std::snprintf(back_end, sizeof back_end,
                "guest: back end: anisotropy %d, LOD bias %.2f, output scale 0.000, constant 7c8c05da24a1f5a2 binding 3 "
                "offset 2184 x%.2f\n",
                c.anisotropy, c.lod_bias, c.fog);
  EXPECT_NE(run.out.find(back_end), std::string::npos) << back_end << what;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BrvRenderGame,
    ::testing::Values(
        // controls.ini alone: the player's filtering, the game's LOD.
        RenderCase{"player", "", 4, 0.5, 1, 1},
        // brv.ini's preset wins over controls.ini's filtering; LOD twice as
        // far, fog at half strength.
        RenderCase{"preset", "quality_preset = ultra\nlod_distance = 2\nfog_strength = 0.5\n", 16, -1.0, 2, 0.5},
        // A preset with its own size and rate leaves the render size to
        // controls.ini; LOD distances beyond 8 times are held at 8.
        RenderCase{"device", "quality_preset = steamdeck\nlod_distance = 20\n", 4, 0.0, 8, 1}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

}  // namespace
