// The panel with this game registered: its play table offers the quality
// presets, and the game's own preset writer fills them.
#include <cstring>

#include "core/game.h"
#include "games/brv/brv_quality.h"
#include "page_driver.h"
#include "play/sizing.h"

void zolt_register_game_brv();

namespace pagetest {
namespace {

TEST(SettingsPageWithTheGame, PresetsComeFromTheGamesWriter) {
  zolt_register_game_brv();
  ASSERT_TRUE(zolt::game::registered());
  FakeHost host;
  host.live.display.quality_preset = "switch2";
  PageDriver d(host);
  d.frame();
  d.open_tab("Graphics");
  d.frame();
  EXPECT_EQ(d.value("Quality preset"), "Switch 2 (console)");
  EXPECT_FALSE(d.find("Game")) << "this game has no options of its own";
  // What the game writes for Ultra, worked out on a copy here.
  DisplaySettings want = host.live.display;
  ASSERT_TRUE(zolt::games::brv::quality_preset("ultra", want));
  d.choose("Quality preset", "Ultra");
  ASSERT_EQ(host.applies, 1);
  EXPECT_EQ(host.pending.display.quality_preset, "ultra");
  EXPECT_EQ(host.pending.display.anisotropy, want.anisotropy);
  EXPECT_EQ(host.pending.display.lod_bias, want.lod_bias);
  // The device row's tooltip names its render scale and frame limit.
  d.click("Quality preset");
  d.move_to("Steam Deck");
  EXPECT_NE(d.tooltip().find("Render scale: "), std::string::npos) << d.tooltip();
  EXPECT_NE(d.tooltip().find("\nThe render scale applies on restart."), std::string::npos) << d.tooltip();
}

}  // namespace
}  // namespace pagetest
