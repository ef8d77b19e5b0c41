// The movie path end to end in the test game under this game's descriptor:
// with [test] movie set, the movie test stepper starts the game's player
// (the test game's lifted stand-in), which reads rom:/movie/intro.webm from
// the RomFS, takes its VP9 frames and has them decoded by the host decoders
// through the game's video decoder imports; the frames the stepper saves
// are the pictures libvpx decodes from the same packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "entry_game.h"
#include "fixtures/webm_writer.h"
#include "game/brv_movie_mode.h"
#include "gfx/renderer.h"
#include "vcodec_kit.h"

namespace {

constexpr uint32_t kW = 64, kH = 48;
constexpr int kFrames = 60;

void write_nso(const std::string& path, const fixtures::elf::Module& m) {
  const fixtures::Bytes nso = fixtures::nso::write(fixtures::nso::from_module(m));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(nso.data()), static_cast<std::streamsize>(nso.size()));
}

// The game's library functions under their names, and a main module large
// enough for the game data the player reads.
void write_modules(const std::string& game) {
  fixtures::elf::Module sdk;
  sdk.text = fixtures::Bytes(0x1000, 0);
  for (int i = 0; i < testgame::kMovieSdkSymbolCount; ++i)
    sdk.symbols.push_back({testgame::kMovieSdkSymbols[i], testgame::kMovieSdkOffset + 0x10 * uint64_t(i), 0x10});
  write_nso(game + "/exefs/sdk", sdk);
  fixtures::elf::Module main;
  main.text = fixtures::Bytes(0x1000, 0);
  main.bss = testgame::kMovieMainBytes - 0x21000;
  write_nso(game + "/exefs/main", main);
}

// NV12 to RGBA with the stepper's integer coefficients.
void rgb_of(const vtest::Nv12& pic, uint32_t x, uint32_t y, uint8_t rgb[3]) {
  const int Y = pic.bytes[y * pic.width + x];
  const uint8_t* c = pic.bytes.data() + pic.width * pic.height + (y / 2) * pic.width + (x & ~1u);
  const int U = c[0] - 128, V = c[1] - 128, C = 298 * Y - 4640;
  const int v[3] = {(C + 459 * V) >> 8, (C - 55 * U - 136 * V) >> 8, (C + 541 * U) >> 8};
  for (int k = 0; k < 3; ++k) rgb[k] = static_cast<uint8_t>(std::clamp(v[k], 0, 255));
}

TEST(MovieGame, TheStepperSavesTheRomfsMoviesFramesAsLibvpxDecodesThem) {
  const std::string game = entrytest::make_game_folder(
      entrytest::temp_dir("movie-game"),
      "[log]\npath = brv.log\n[fs]\nromfs = romfs\n[test]\nmovie = intro\nmovie_frame = 3\nshot_dir = shots\n");
  write_modules(game);
  const vtest::Clip clip = vtest::encode(9, kW, kH, kFrames);
  fixtures::webm::Video video;
  video.width = kW;
  video.height = kH;
  video.packets = clip.packets;
  const fixtures::Bytes webm = fixtures::webm::write(video);
  entrytest::write_text(game + "/romfs/movie/intro.webm", std::string(webm.begin(), webm.end()));

  const entrytest::GameRun run = entrytest::run_game(
      {"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "brv"}, {"BRV_TEST_BRV_TOPIC", "movie"}}, game, 60000);
  const std::string log = entrytest::read_text(game + "/brv.log");
  const std::string what = "exit " + std::to_string(run.code) + "\nstdout:\n" + run.out + "\nlog:\n" + log.substr(0, 12000);
  ASSERT_EQ(run.code, 0) << what;
  EXPECT_NE(run.out.find("guest: movie file rom:/movie/intro.webm: " + std::to_string(webm.size()) + " bytes\n"),
            std::string::npos)
      << what;
  EXPECT_NE(run.out.find("guest: movie 64x48, 60 frames\n"), std::string::npos) << what;
  EXPECT_NE(run.out.find("guest: movie frames queued 60\n"), std::string::npos) << what;
  EXPECT_NE(log.find("start: every step passed"), std::string::npos) << what;

  const std::vector<vtest::Nv12> want = vtest::reference_decode(9, clip.packets);
  ASSERT_EQ(want.size(), size_t{kFrames});
  for (int n : {1, 60}) {
    SCOPED_TRACE("frame " + std::to_string(n));
    std::vector<uint8_t> rgba;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(zolt::gfx::load_png_rgba(game + "/shots/movie_intro_" + std::to_string(n) + ".png", &rgba, &w, &h))
        << what;
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    int bad = 0;
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        uint8_t rgb[3];
        rgb_of(want[size_t(n - 1)], x, y, rgb);
        const uint8_t* got = &rgba[(y * kW + x) * 4];
        if ((std::memcmp(got, rgb, 3) != 0 || got[3] != 255) && bad++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got[0]) << " " << int(got[1]) << " "
                        << int(got[2]) << ", want " << int(rgb[0]) << " " << int(rgb[1]) << " " << int(rgb[2]);
      }
    EXPECT_EQ(bad, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(game + "/shots/movie_intro_2.png")) << "only the chosen frames are kept";
}

}  // namespace
