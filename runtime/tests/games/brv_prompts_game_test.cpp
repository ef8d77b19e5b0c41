// Button prompts from an icon pack, end to end in the test game: the pack
// is read from [prompts] dir, controls.ini's style picks the pad, the game's
// text tag of the A button reaches the prompt patch, which finds the A
// sprite's atlas through the game's own lookups and writes the pack's icon
// into the game's BC7 texture; the rest of the atlas keeps the game's
// blocks. Decoded here by the tests' own BC7 decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "entry_game.h"
#include "game/brv_prompts_mode.h"
#include "nvn/texture/bc7_reference.h"

namespace {

using testgame::kAtlasSize;
using testgame::kSpriteSize;
using testgame::kSpriteX;
using testgame::kSpriteY;

struct Icon {
  std::string name;
  uint8_t rgba[4];
};

// prompt_icons.pak: the header, the 48-byte entries, then the pixels.
std::string pack(const std::vector<Icon>& icons, uint32_t size) {
  std::string out(24 + 48 * icons.size(), '\0');
  auto u32 = [&out](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  std::memcpy(out.data(), "MPIP", 4);
  u32(4, 1);
  u32(8, static_cast<uint32_t>(icons.size()));
  u32(12, size);
  u32(16, size);
  for (size_t i = 0; i < icons.size(); ++i) {
    const size_t e = 24 + 48 * i;
    std::memcpy(out.data() + e, icons[i].name.data(), icons[i].name.size());
    u32(e + 40, static_cast<uint32_t>(out.size()));
    u32(e + 44, size * size * 4);
    for (uint32_t p = 0; p < size * size; ++p) out.append(reinterpret_cast<const char*>(icons[i].rgba), 4);
  }
  return out;
}

void write_main(const std::string& game) {
  fixtures::elf::Module m;
  m.text = fixtures::Bytes(0x1000, 0);
  m.bss = 0x3800000 - 0x21000;  // the glyph table's slot lies near the end
  const fixtures::Bytes nso = fixtures::nso::write(fixtures::nso::from_module(m));
  std::ofstream f(game + "/exefs/main", std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(nso.data()), static_cast<std::streamsize>(nso.size()));
}

struct PromptCase {
  const char* name;
  const char* style;
  bool with_pack;
  bool patched;
  const char* log;
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class BrvPromptsGame : public ::testing::TestWithParam<PromptCase> {};

TEST_P(BrvPromptsGame, ThePacksIconIsDrawnIntoTheGamesAtlas) {
  const PromptCase& c = GetParam();
  const std::string dir = entrytest::temp_dir(std::string("brv-prompts-") + c.name);
  const std::string game =
      entrytest::make_game_folder(dir + "/game", "[log]\npath = brv.log\n[prompts]\ndir = " + dir + "/icons\n");
  write_main(game);
  entrytest::write_text(game + "/controls.ini", std::string("[prompts]\nstyle = ") + c.style + "\n");
  // On the console's pad A is the east button, which an Xbox pad's B is.
  if (c.with_pack)
    entrytest::write_text(dir + "/icons/prompt_icons.pak",
                          pack({{"xbox/a", {220, 20, 20, 255}}, {"xbox/b", {20, 200, 40, 255}}}, kSpriteSize));
  const entrytest::GameRun run = entrytest::run_game(
      {"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "brv"}, {"BRV_TEST_BRV_TOPIC", "prompts"}}, game, 60000);
  const std::string log = entrytest::read_text(game + "/brv.log");
  const std::string what = "exit " + std::to_string(run.code) + "\nstdout:\n" + run.out + "\nlog:\n" + log.substr(0, 12000);
  ASSERT_EQ(run.code, 0) << what;
  EXPECT_NE(run.out.find("guest: prompts atlas 16384 bytes, writer got ''\n"), std::string::npos) << what;
  EXPECT_NE(log.find(c.log), std::string::npos) << c.log << "\n" << what;

  const std::string text = entrytest::read_text(game + "/atlas.bc7");
  const std::vector<uint8_t> got(text.begin(), text.end()), shipped = testgame::atlas_blocks();
  ASSERT_EQ(got.size(), shipped.size()) << what;
  const uint32_t row = kAtlasSize / 4;
  int changed_outside = 0, bad_inside = 0;
  for (uint32_t by = 0; by < row; ++by)
    for (uint32_t bx = 0; bx < row; ++bx) {
      const size_t at = (size_t(by) * row + bx) * 16;
      const bool inside = bx * 4 >= kSpriteX && bx * 4 < kSpriteX + kSpriteSize && by * 4 >= kSpriteY &&
                          by * 4 < kSpriteY + kSpriteSize;
      if (!inside || !c.patched) {
        changed_outside += std::memcmp(&got[at], &shipped[at], 16) != 0;
        continue;
      }
      // The icon is fitted into the sprite with a margin of about one
      // texel; the blocks away from the sprite's edge are the icon's own
      // green, within BC7's error.
      uint8_t texels[64];
      ASSERT_TRUE(bc7ref::decode(&got[at], texels));
      for (int t = 0; t < 16; ++t) {
        const uint32_t x = bx * 4 + t % 4 - kSpriteX, y = by * 4 + t / 4 - kSpriteY;
        if (x < 2 || y < 2 || x > kSpriteSize - 3 || y > kSpriteSize - 3) continue;
        const uint8_t want[4] = {20, 200, 40, 255};
        for (int k = 0; k < 4; ++k)
          if (std::abs(int(texels[t * 4 + k]) - int(want[k])) > 12 && bad_inside++ < 5)
            ADD_FAILURE() << "texel " << x << "," << y << " channel " << k << ": " << int(texels[t * 4 + k]);
      }
    }
  EXPECT_EQ(changed_outside, 0) << "blocks the patch had no business changing";
  EXPECT_EQ(bad_inside, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, BrvPromptsGame,
    ::testing::Values(
        PromptCase{"xbox", "xbox", true, true, "icon pack "},
        // The game's own icons: nothing is written.
        PromptCase{"switch", "switch", true, false, "button prompts: switch"},
        PromptCase{"no_pack", "xbox", false, false,
                   "no icon pack (prompt_icons.pak) found: the game's own button icons stay"}),
    [](const ::testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

}  // namespace
