// The Display and Graphics rows: what a stored value shows, what a choice
// stores, and the rows that depend on host facts and the game's table.
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "gfx/extras_state.h"
#include "page_driver.h"
#include "play/sizing.h"
#include "window/platform.h"

namespace pagetest {
namespace {

// Draws the settings page over a fake host and checks two things: the text a row shows for a
// stored value, and the record the host receives when a row is changed. A test sets the overrides
// and host.live first, then builds a PageDriver, draws a frame, and only then looks up, clicks or
// chooses widgets. Results are read from host.applies and host.pending. The fixture's fact
// callbacks read two globals at call time, so a test can change the MetalFX answer after SetUp has
// run.
bool g_metalfx = false;
// Null means that no reason is supplied, in which case the page shows its own sentence about the
// GPU.
const char* g_why = nullptr;

class SettingsPageRows : public ::testing::Test {
 protected:
  // The globals outlive each test, so they are reset here before the callbacks that read them are
  // installed. The Steam Deck fact is pinned to false so that the machine running the tests has no
  // say in it.
  void SetUp() override {
    g_metalfx = false;
    g_why = nullptr;
    detail::PageFacts facts;
    facts.metalfx_available = [] { return g_metalfx; };
    facts.metalfx_why = [] { return g_why; };
    facts.steam_deck = [] { return false; };
    detail::set_page_facts(facts);
  }
  // These overrides belong to the process, not to a test, and the tests that set them do not
  // restore them. The flags go back with -1 because 0 is a real override, used by many of the
  // cases below.
  void TearDown() override {
    detail::set_page_facts({});
    detail::set_game_flags_override(-1);
    detail::set_game_ops({});
  }
};

TEST_F(SettingsPageRows, AStoredValueShowsItsLabel) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> set;
    const char* tab;
    const char* widget;
    const char* shows;
    // The cases for Quality preset pass 16 and those for Aspect ratio pass 2; the others run with
    // 0.
    int64_t flags = 0;
    bool metalfx = false;
  };
  // Many cases store values that no choice stands for, to pin down what is shown instead. Detail 7
  // shows the highest level and -2 the lowest, while anisotropy 3 falls back to the game default.
  // For the aspect ratio, an error of 5e-7 still shows 16:9, but 2e-6 away from 1.6 already shows
  // Custom.
  const Case cases[] = {
      {"unknown window mode", [](Settings& s) { s.display.window_mode = "fullscreen"; }, "Display", "Window mode",
       "Windowed"},
      {"borderless", [](Settings& s) { s.display.window_mode = "borderless"; }, "Display", "Window mode",
       "Borderless fullscreen"},
      {"monitor 0", [](Settings& s) { s.display.monitor = 0; }, "Display", "Monitor",
       "Automatic (where the window is)"},
      {"monitor beyond the list", [](Settings& s) { s.display.monitor = 3; }, "Display", "Monitor",
       "3: not connected"},
      {"custom window size", [](Settings& s) { s.display.width = 1000, s.display.height = 700; }, "Display",
       "Windowed size", "1000 x 700 (custom)"},
      {"listed window size", [](Settings& s) { s.display.width = 2560, s.display.height = 1440; }, "Display",
       "Windowed size", "2560 x 1440"},
      {"frame limit -1", [](Settings& s) { s.display.fps_limit = -1; }, "Display", "Frame limit", "Refresh rate"},
      {"frame limit 0", [](Settings& s) { s.display.fps_limit = 0; }, "Display", "Frame limit", "Unlimited"},
      {"frame limit 50", [](Settings& s) { s.display.fps_limit = 50; }, "Display", "Frame limit", "50 fps"},
      {"counter detail 7", [](Settings& s) { s.fps.detail = 7; }, "Display", "Detail##fps_detail",
       "Plus 1% low and worst frame"},
      {"counter detail -2", [](Settings& s) { s.fps.detail = -2; }, "Display", "Detail##fps_detail", "Frame rate"},
      {"MetalFX without MetalFX", [](Settings& s) { s.upscale.mode = 8; }, "Display", "Upscaler##upscale_mode",
       "MetalFX (temporal) (not available)"},
      {"MetalFX AA with MetalFX", [](Settings& s) { s.upscale.mode = 9; }, "Display", "Upscaler##upscale_mode",
       "MetalFX AA (native)", 0, true},
      {"FSR 1", [](Settings& s) { s.upscale.mode = 1; }, "Display", "Upscaler##upscale_mode", "FSR 1 (spatial)"},
      {"DLSS from the file", [](Settings& s) { s.upscale.mode = 3; }, "Display", "Upscaler##upscale_mode",
       "DLSS (not available)"},
      {"anisotropy 3", [](Settings& s) { s.display.anisotropy = 3; }, "Graphics", "Texture anisotropy",
       "Game default"},
      {"anisotropy 8", [](Settings& s) { s.display.anisotropy = 8; }, "Graphics", "Texture anisotropy", "8x"},
      {"preset bogus", [](Settings& s) { s.display.quality_preset = "bogus"; }, "Graphics", "Quality preset", "Custom",
       16},
      {"preset ultra", [](Settings& s) { s.display.quality_preset = "ultra"; }, "Graphics", "Quality preset", "Ultra",
       16},
      {"astc best", [](Settings& s) { s.display.astc_quality = "best"; }, "Graphics", "Texture compression quality",
       "High (sharper, built in the background)"},
      {"astc fast", [](Settings& s) { s.display.astc_quality = "fast"; }, "Graphics", "Texture compression quality",
       "Fast"},
      {"aspect within 1e-6 of 16:9", [](Settings& s) { s.display.aspect = 16.0 / 9.0 + 5e-7; }, "Graphics",
       "Aspect ratio", "16:9", 2},
      {"aspect just off 16:10", [](Settings& s) { s.display.aspect = 1.6 + 2e-6; }, "Graphics", "Aspect ratio",
       "Custom", 2},
      {"aspect 0", [](Settings& s) { s.display.aspect = 0; }, "Graphics", "Aspect ratio", "Auto", 2},
      {"HDR mode native", [](Settings& s) { s.hdr_mode = 3; }, "Graphics", "Mode##hdr_mode", "Native"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both overrides are written on each pass, even when they hold the defaults, so the MetalFX
    // and flag values of one case cannot reach the next.
    g_metalfx = c.metalfx;
    detail::set_game_flags_override(c.flags);
    FakeHost host;
    c.set(host.live);
    PageDriver d(host);
    d.frame();
    // The page starts on the Display tab, so only the other tabs need opening. The frame after
    // this draws the newly opened tab before its widget is read.
    if (std::strcmp(c.tab, "Display") != 0) d.open_tab(c.tab);
    d.frame();
    EXPECT_EQ(d.value(c.widget), c.shows);
    EXPECT_EQ(host.applies, 0) << "showing changes nothing";
  }
}

// The stored "fullscreen" is not a known mode and is shown as Windowed. Picking Windowed again
// must count as no change, so the unknown text stays in the record instead of being rewritten as a
// side effect. Only a choice that differs from the shown one is stored.
TEST_F(SettingsPageRows, ChoosingTheShownChoiceStoresNothing) {
  FakeHost host;
  host.live.display.window_mode = "fullscreen";
  PageDriver d(host);
  d.frame();
  d.choose("Window mode", "Windowed");
  d.frame();
  EXPECT_EQ(host.applies, 0);
  EXPECT_EQ(d.page().edit.display.window_mode, "fullscreen");
  d.choose("Window mode", "Exclusive fullscreen");
  ASSERT_EQ(host.applies, 1);
  EXPECT_EQ(host.pending.display.window_mode, "exclusive");
}

TEST_F(SettingsPageRows, MetalFxChoicesAreDisabledWithTheReason) {
  // Each pair holds the reason the host gives and the tooltip expected for it. A given reason is
  // shown word for word, and null selects the fallback sentence.
  const std::pair<const char*, const char*> reasons[] = {
      {"the Metal seam is absent", "the Metal seam is absent"},
      {nullptr, "This Mac's GPU has no MetalFX temporal scaler."},
  };
  for (const auto& [why, shown] : reasons) {
    g_why = why;
    FakeHost host;
    host.live.upscale.mode = 0;
    PageDriver d(host);
    d.frame();
    // This click only opens the list. The choices exist as widgets after the next frame, which is
    // why one is drawn before they are looked up.
    d.click("Upscaler##upscale_mode");
    d.frame();
    for (const char* name : {"MetalFX (temporal)", "MetalFX AA (native)"}) EXPECT_TRUE(d.must(name).disabled) << name;
    EXPECT_FALSE(d.must("FSR 1 (spatial)").disabled);
    // Hovering must work on a disabled choice too, since the tooltip is where the reason appears.
    d.move_to("MetalFX AA (native)");
    EXPECT_EQ(d.tooltip(), shown);
    d.click("MetalFX (temporal)");
    d.frame();
    EXPECT_EQ(host.applies, 0) << "a disabled choice stores nothing";
  }
  // The same choice is now enabled, and it stores 8, the mode that the label table above shows as
  // MetalFX (temporal). A new host keeps the apply count of the loop out of this part.
  g_metalfx = true;
  FakeHost host;
  host.live.upscale.mode = 0;
  PageDriver d(host);
  d.frame();
  d.choose("Upscaler##upscale_mode", "MetalFX (temporal)");
  ASSERT_EQ(host.applies, 1);
  EXPECT_EQ(host.pending.upscale.mode, 8);
}

// Covers a choice that the stored number alone cannot express. From Auto, stored as 0, choosing
// Custom stores 16/9, which is also the value of the standard 16:9 entry. The page therefore keeps
// aspect_custom beside the record, and without that flag the row would jump to 16:9 and the custom
// field would vanish.
TEST_F(SettingsPageRows, AspectRatioCustomKeepsItsFlag) {
  detail::set_game_flags_override(2);
  FakeHost host;
  host.live.display.aspect = 0;
  PageDriver d(host);
  d.frame();
  d.open_tab("Graphics");
  EXPECT_FALSE(d.find("Custom aspect ratio"));
  d.choose("Aspect ratio", "Custom");
  ASSERT_EQ(host.applies, 1);
  EXPECT_DOUBLE_EQ(host.pending.display.aspect, 16.0 / 9.0);
  EXPECT_TRUE(d.page().aspect_custom);
  d.frame();
  EXPECT_EQ(d.value("Aspect ratio"), "Custom") << "the flag wins over a standard ratio";
  EXPECT_TRUE(d.find("Custom aspect ratio"));
  d.choose("Aspect ratio", "21:9");
  // 21:9 is stored as the exact quotient, 21 / 9 = 7 / 3, or about 2.333. Choosing a standard
  // ratio also clears the flag, so the label follows the number again.
  EXPECT_DOUBLE_EQ(host.pending.display.aspect, 7.0 / 3.0);
  EXPECT_FALSE(d.page().aspect_custom);
  d.frame();
  EXPECT_EQ(d.value("Aspect ratio"), "21:9");
}

// The game's preset operation as a test writes it.
bool fake_preset(const char* id, DisplaySettings& d) {
  // The branches write different sets of fields on purpose: "high" leaves the render scale and
  // frame limit alone, so its tooltip must not mention them.
  if (std::strcmp(id, "steamdeck") == 0) {
    d.render_scale = 75, d.fps_limit = 30, d.anisotropy = 4, d.lod_bias = 0.5;
  } else if (std::strcmp(id, "high") == 0) {
    d.anisotropy = 16, d.lod_bias = -0.5;
  } else if (std::strcmp(id, "laptop") == 0) {
    d.render_scale = 0, d.fps_limit = -1, d.anisotropy = 0, d.lod_bias = 0;
  } else {
    // An unknown id returns before anything is written, so the caller's record is unchanged, its
    // preset name included.
    return false;
  }
  d.quality_preset = id;
  return true;
}

// Takes the expected text from the preset table, so the tooltip test checks how the lines are put
// together and does not repeat the wording. An id that is not in the table gives an empty string.
std::string description(const char* id) {
  int count = 0;
  const QualityPreset* rows = quality_presets(&count);
  for (int i = 0; i < count; ++i)
    if (std::strcmp(rows[i].id, id) == 0) return rows[i].description;
  return {};
}

// The tooltip is the preset's description followed by the fields its operation writes. For Steam
// Deck, 75% of 1920 x 1080 gives 1440 x 810, and a positive lod_bias reads as softer. High writes
// -0.5, which reads as sharper. The restart line appears only for presets that write a render
// scale, and Ultra, which fake_preset refuses, shows its description alone.
TEST_F(SettingsPageRows, PresetRowsExplainWhatTheyWrite) {
  detail::set_game_flags_override(16);
  detail::GameOps ops;
  ops.quality_preset = fake_preset;
  detail::set_game_ops(ops);
  const std::pair<const char*, std::string> cases[] = {
      {"Steam Deck", description("steamdeck") +
                         "\nRender scale: 75% (1440 x 810). Frame limit: 30 fps. Texture filtering: 4x. Textures: "
                         "softer.\nThe render scale applies on restart."},
      {"High", description("high") + "\nTexture filtering: 16x. Textures: sharper."},
      {"Laptop", description("laptop") +
                     "\nRender scale: automatic (the window's size). Frame limit: the display's refresh rate. Texture "
                     "filtering: the game's. Textures: the game's sharpness.\nThe render scale applies on restart."},
      {"Ultra", description("ultra")},  // the operation does not know it
  };
  FakeHost host;
  PageDriver d(host);
  d.frame();
  d.open_tab("Graphics");
  d.click("Quality preset");
  d.frame();
  EXPECT_FALSE(d.find("Custom")) << "Custom is shown, never offered";
  for (const auto& [row, text] : cases) {
    d.move_to(row);
    EXPECT_EQ(d.tooltip(), text) << row;
  }
  // The list is still open from the earlier click, so this picks the row directly. The limit of 30
  // checked below comes from fake_preset, which shows that choosing runs the game's operation.
  d.click("Steam Deck");
  ASSERT_EQ(host.applies, 1);
  EXPECT_EQ(host.pending.display.quality_preset, "steamdeck");
  EXPECT_EQ(host.pending.display.fps_limit, 30);
  // An edit of a preset's field turns it custom.
  d.choose("Texture anisotropy", "16x");
  EXPECT_EQ(host.pending.display.quality_preset, "custom");
}

TEST_F(SettingsPageRows, TheVrrButtonSetsALimitJustUnderTheRefreshRate) {
  // The margin grows with the rate: 120 gives 116, 144 gives 138 and 165 gives 157, which is 4, 6
  // and 8 below. At 60 there is no margin, and 59.94 also gives 60.
  const std::pair<float, int> cases[] = {{60, 60}, {59.94f, 60}, {120, 116}, {144, 138}, {165, 157}};
  for (const auto& [hz, want] : cases) {
    SCOPED_TRACE(hz);
    FakeHost host;
    host.live_status.refresh_hz = hz;
    // Starting from a named preset makes the change to "custom" visible when the button edits the
    // frame limit.
    host.live.display.quality_preset = "steamdeck";
    PageDriver d(host);
    d.frame();
    d.click("Just under the refresh rate (G-Sync / FreeSync)");
    ASSERT_EQ(host.applies, 1);
    EXPECT_EQ(host.pending.display.fps_limit, want);
    EXPECT_EQ(host.pending.display.quality_preset, "custom") << "a device preset's frame limit was edited";
  }
  FakeHost host;
  PageDriver d(host);
  d.frame();
  EXPECT_TRUE(d.must("Just under the refresh rate (G-Sync / FreeSync)").disabled) << "refresh rate unknown";
}

// Counter rows skip the page's edit copy: a click reaches the host at once and leaves the page not
// dirty, so there is nothing left to confirm.
TEST_F(SettingsPageRows, CounterRowsWriteTheLiveRecordAtOnce) {
  FakeHost host;
  PageDriver d(host);
  d.frame();
  d.click("Show frame rate counter");
  ASSERT_EQ(host.applies, 1);
  EXPECT_TRUE(host.pending.fps.show);
  EXPECT_FALSE(d.page().dirty);
  // The game's hotkey turns it off again; the row follows the live record.
  host.boundary();
  // The page last wrote show as true. The corner choice must start from the live record and change
  // one field; if it started from the page's older value, it would switch the counter back on.
  host.live.fps.show = false;
  d.choose("Corner##fps_corner", "Bottom left");
  EXPECT_EQ(host.pending.fps.corner, Corner::bottom_left);
  EXPECT_FALSE(host.pending.fps.show);
}

TEST_F(SettingsPageRows, ColourRowsApplyLiveAndAreKept) {
  FakeHost host;
  PageDriver d(host);
  d.frame();
  d.open_tab("Graphics");
  d.click("Vivid##pic_vivid");
  ASSERT_EQ(host.applies, 1);
  EXPECT_DOUBLE_EQ(host.pending.picture.contrast, 1.10);
  // This is a copy of the renderer's state at this moment, so it keeps Vivid's values after the
  // next click. The picture must be live there as well as stored in the host's record.
  const zolt::gfx::PictureLive live = zolt::gfx::picture_live();
  EXPECT_TRUE(live.active);
  EXPECT_FLOAT_EQ(live.saturation, 1.15f);
  d.click("Neutral##pic_neutral");
  // Neutral makes the live picture inactive and also stores a contrast of 1.0, so both sides
  // agree.
  EXPECT_FALSE(zolt::gfx::picture_live().active);
  EXPECT_DOUBLE_EQ(host.pending.picture.contrast, 1.0);
}

}  // namespace
}  // namespace pagetest

namespace pagetest {
namespace {

// SDL's display calls belong to the game thread: the page shows what that
// thread last listed at its pump, never asking SDL itself.
TEST_F(SettingsPageRows, TheMonitorListIsTheOneTheGameThreadRefreshes) {
  // SDL reads this variable when its video part starts, so it has to be set before init. The dummy
  // driver needs no real screen.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_TRUE(zolt::platform::init({}));
  ASSERT_GE(zolt::platform::display_count(), 1);
  char name[192];
  // Monitor numbers start at 1, as 0 means automatic; the same number is stored in the setting
  // below.
  ASSERT_TRUE(zolt::platform::display_name(1, name, sizeof name));
  FakeHost host;
  host.live.display.monitor = 1;
  PageDriver d(host);
  d.frames(3);
  EXPECT_EQ(d.value("Monitor"), "1: not connected") << "nothing listed before the game thread pumps";
  // The refresh runs on a thread of its own, as it would in the game. Joining it before the next
  // frame makes the new list certain to be there when the page draws.
  std::thread game([] { display_list_refresh(); });
  game.join();
  d.frame();
  EXPECT_EQ(d.value("Monitor"), name);
  d.choose("Monitor", "Automatic (where the window is)");
  ASSERT_EQ(host.applies, 1);
  EXPECT_EQ(host.pending.display.monitor, 0);
}

}  // namespace
}  // namespace pagetest
