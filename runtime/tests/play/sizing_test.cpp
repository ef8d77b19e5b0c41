// Render size, aspect, picture tuning and the preset edit rule; and the
// menu pointer's window-to-picture and window-to-UI mapping and its clicks.
#include <gtest/gtest.h>

#include <string>

#include "gfx/frame_limiter.h"
#include "play/menu_pointer.h"
#include "play/sizing.h"

namespace {

using namespace zolt::play;

// Checks the arithmetic that turns display settings and a window size into a render size, an
// aspect and GPU tuning, then the quality presets, and last the menu pointer. Most tests are
// tables whose rows go through one call, with the row's name or inputs printed on failure. The
// pointer mapping takes a geometry of window, picture and aspect and yields a picture fraction and
// a UI position. The click test instead steps one pointer through successive frames, so its
// statements depend on their order.
TEST(PlaySizing, RenderSizeFollowsScaleCapEvennessAndClamp) {
  struct Case {
    const char* name;
    int scale, rw, rh, ww, wh;
    int w, h;
  };
  // In the first row 10 is raised to 25%: 1920x1080 becomes 480x270, and the height is then lifted
  // to the minimum of 320. The 16000x9000 row has 144000000 pixels, over the cap of 134217728, so
  // both sides shrink by the square root of the ratio, about 0.9654, and are rounded down to
  // 15446x8688.
  const Case cases[] = {
      {"scale 10 is 25%", 10, 0, 0, 1920, 1080, 480, 320},
      {"scale 1000 is 400%", 1000, 0, 0, 1280, 720, 5120, 2880},
      {"scale 0 is 100%", 0, 0, 0, 1920, 1080, 1920, 1080},
      {"1920x1080 at 400% is under the cap", 400, 0, 0, 1920, 1080, 7680, 4320},
      {"explicit 16000x9000 is scaled under the cap", 100, 16000, 9000, 1920, 1080, 15446, 8688},
      {"explicit 101x99 is clamped up", 100, 101, 99, 1920, 1080, 320, 320},
      {"an odd width is made even downwards", 100, 1281, 721, 1920, 1080, 1280, 720},
      {"only one explicit side is no explicit size", 100, 1000, 0, 1600, 900, 1600, 900},
      {"no window and no explicit size", 100, 0, 0, 0, 0, 320, 320},
      {"a huge scaled window is capped", 400, 0, 0, 7680, 4320, 15446, 8688},
  };
  for (const Case& c : cases) {
    DisplaySettings d;
    d.render_scale = c.scale;
    d.render_width = c.rw;
    d.render_height = c.rh;
    // Neither -1 is a possible size, so a side left unwritten fails the comparison.
    int w = -1, h = -1;
    internal_size(d, c.ww, c.wh, &w, &h);
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(h, c.h) << c.name;
    EXPECT_EQ(w % 2, 0) << c.name;
    // Multiplying as double keeps a wrong, far too large result from overflowing int before it is
    // compared.
    EXPECT_LE(static_cast<double>(w) * h, 134217728.0) << c.name;
  }
}

TEST(PlaySizing, AspectIsForcedOrTheWindowsClamped) {
  struct Case {
    double aspect;
    int ww, wh;
    double want;
  };
  // Zero or a negative aspect means the window decides: 1000x2000 gives 0.5, raised to 1.0. A
  // forced 7 is lowered to 5.0, and a window with a zero side falls back to 16:9.
  const Case cases[] = {
      {0, 1000, 2000, 1.0}, {7, 1920, 1080, 5.0}, {0, 0, 0, 16.0 / 9.0}, {-1, 0, 600, 16.0 / 9.0},
      {0, 1920, 1080, 1920.0 / 1080}, {2.5, 0, 0, 2.5},
  };
  for (const Case& c : cases) {
    DisplaySettings d;
    d.aspect = c.aspect;
    EXPECT_DOUBLE_EQ(display_aspect(d, c.ww, c.wh), c.want) << c.aspect << " " << c.ww << "x" << c.wh;
  }
}

TEST(PlaySizing, TuningReachesTheGpuRecordClamped) {
  DisplaySettings d;
  d.anisotropy = 8;
  // Below the lower limit, so the GPU record must show -2; the later 0.75 is in range and must
  // arrive unchanged.
  d.lod_bias = -3.5;
  display_tuning(d);
  EXPECT_EQ(zolt::gfx::tuning()->anisotropy.load(), 8);
  EXPECT_FLOAT_EQ(zolt::gfx::tuning()->lod_bias.load(), -2.0f);
  d.lod_bias = 0.75;
  display_tuning(d);
  EXPECT_FLOAT_EQ(zolt::gfx::tuning()->lod_bias.load(), 0.75f);
}

TEST(PlaySizing, PresetTableAndLookUp) {
  int count = 0;
  const QualityPreset* p = quality_presets(&count);
  ASSERT_EQ(count, 8);
  // The count is optional: null is accepted and the same table comes back.
  EXPECT_EQ(quality_presets(nullptr), p);
  EXPECT_STREQ(p[0].id, "switch2");
  EXPECT_STREQ(p[0].label, "Switch 2 (console)");
  EXPECT_STREQ(p[6].label, "Desktop PC");
  EXPECT_STREQ(p[7].id, "custom");
  int devices = 0;
  for (int i = 0; i < count; ++i) devices += p[i].device;
  EXPECT_EQ(devices, 4);
  // The lookup ignores outer blanks and case and takes a hyphen for an underscore, but an inner
  // space is not converted, so "legion go s" finds nothing.
  const QualityPreset* legion = find_quality_preset(" Legion-Go-S ");
  ASSERT_NE(legion, nullptr);
  EXPECT_STREQ(legion->id, "legion_go_s");
  EXPECT_EQ(find_quality_preset("legion go s"), nullptr);
  EXPECT_EQ(find_quality_preset(""), nullptr);
}

TEST(PlaySizing, EditingAPresetValueSwitchesToCustomOnlyWhereThePresetOwnsIt) {
  struct Case {
    const char* preset;
    QualityField field;
    bool switched;
  };
  // An edit switches to custom only if the preset sets that field: "high" leaves render_scale to
  // the player, "laptop" does not. An unknown id still switches for lod_bias and anisotropy, but
  // not for render_scale or frame_limit. "Steam-Deck" becomes steam_deck, which is no id, so it
  // counts as unknown.
  const Case cases[] = {
      {"high", QualityField::render_scale, false}, {"high", QualityField::anisotropy, true},
      {"laptop", QualityField::frame_limit, true}, {"laptop", QualityField::render_scale, true},
      {"nonsense", QualityField::lod_bias, true},  {"nonsense", QualityField::anisotropy, true},
      {"nonsense", QualityField::render_scale, false}, {"custom", QualityField::lod_bias, false},
      {"Steam-Deck", QualityField::frame_limit, false},  // not an id after normalising
      {" SteamDeck ", QualityField::frame_limit, true},
  };
  for (const Case& c : cases) {
    DisplaySettings d;
    d.quality_preset = c.preset;
    EXPECT_EQ(quality_preset_edited(d, c.field), c.switched) << c.preset << " " << static_cast<int>(c.field);
    // Without a switch the preset text stays exactly as it was written, blanks and capitals
    // included.
    EXPECT_EQ(d.quality_preset, c.switched ? std::string("custom") : std::string(c.preset)) << c.preset;
  }
  DisplaySettings d;
  d.quality_preset = "ultra";
  EXPECT_TRUE(quality_preset_edited(d, 0));  // the game module's int form
}

mm::Geometry geometry(int ww, int wh, int pw, int ph, double aspect, bool keep) {
  mm::Geometry g;
  g.window_width = ww;
  g.window_height = wh;
  g.picture_width = pw;
  g.picture_height = ph;
  g.aspect = aspect;
  g.keep_aspect = keep;
  return g;
}

TEST(PlayMenuPointer, WindowPositionsMapIntoPictureAndUi) {
  struct Case {
    const char* name;
    mm::Geometry g;
    float x, y;
    float px, py;
    bool in_picture;
    float ux, uy;
    bool in_ui;
  };
  // In the left bar row the 1440 wide picture starts at 240, so x = 100 gives (100 - 240) / 1440 =
  // -0.0972, and the UI x is twice that minus 1. The UI keeps a 16:9 area: a 4:3 picture reaches
  // 1.3333 in y, a 21:9 one 1.3125 in x. A picture fraction of 0 counts as inside and 1 as
  // outside, while -1 and 1 both belong to the UI.
  const Case cases[] = {
      {"16:9 centre", geometry(1920, 1080, 1920, 1080, 0, true), 960, 540, 0.5f, 0.5f, true, 0, 0, true},
      {"16:9 corner", geometry(1920, 1080, 1920, 1080, 0, true), 0, 0, 0, 0, true, -1, 1, true},
      {"4:3 in 16:9, left bar", geometry(1920, 1080, 1440, 1080, 0, true), 100, 540, -0.0972222f, 0.5f, false, -1.1944444f, 0,
       false},
      {"4:3 in 16:9, picture edge", geometry(1920, 1080, 1440, 1080, 0, true), 240, 0, 0, 0, true, -1, 1.33333333f,
       false},
      {"keep-aspect off stretches", geometry(1920, 1080, 1440, 1080, 0, false), 480, 270, 0.25f, 0.25f, true, -0.5f,
       0.6666667f, true},
      {"21:9 UI widens x", geometry(2520, 1080, 2520, 1080, 0, true), 0, 540, 0, 0.5f, true, -1.3125f, 0, false},
      {"forced aspect below the edge", geometry(1920, 1080, 1920, 1080, 1.75, true), 1920, 0, 1, 0, false, 1,
       1.0158730f, false},
      {"aspect 0.05 counts as 16:9", geometry(1920, 1080, 1920, 1080, 0.05, true), 1440, 810, 0.75f, 0.75f, true,
       0.5f, -0.5f, true},
      {"no window counts as 1x1", geometry(0, 0, 1920, 1080, 0, true), 0, 0, 0, -0.3888889f, false, -1, 1.7777778f,
       false},
  };
  for (const Case& c : cases) {
    // Positions are written even when the call returns false, so rows outside the picture check
    // their numbers too.
    float px = 9, py = 9, ux = 9, uy = 9;
    EXPECT_EQ(mm::window_to_picture(c.g, c.x, c.y, &px, &py), c.in_picture) << c.name;
    EXPECT_NEAR(px, c.px, 1e-4) << c.name;
    EXPECT_NEAR(py, c.py, 1e-4) << c.name;
    EXPECT_EQ(mm::window_to_ui(c.g, c.x, c.y, &ux, &uy), c.in_ui) << c.name;
    EXPECT_NEAR(ux, c.ux, 1e-4) << c.name;
    EXPECT_NEAR(uy, c.uy, 1e-4) << c.name;
  }
}

TEST(PlayMenuPointer, AClickWaitsAtMostTwoFramesUnlessConsumed) {
  const mm::Geometry g = geometry(1920, 1080, 1920, 1080, 0, true);
  mm::Pointer p;
  p.enabled = true;
  p.on_motion(480, 270);
  p.on_button(1, true);
  // The press is reported as waiting by three begin_frame calls, and the fourth turns it into a
  // click.
  for (int frame = 1; frame <= 3; ++frame) {
    const mm::PointerFrame f = p.begin_frame(true, g);
    EXPECT_TRUE(f.click_waiting) << frame;
    EXPECT_FALSE(f.click) << frame;
  }
  mm::PointerFrame f = p.begin_frame(true, g);
  EXPECT_TRUE(f.click);
  EXPECT_TRUE(f.shown);
  EXPECT_TRUE(f.inside);
  EXPECT_NEAR(f.x, -0.5f, 1e-5);
  EXPECT_NEAR(f.y, 0.5f, 1e-5);
  // A click is delivered once; the next frame no longer has it.
  EXPECT_FALSE(p.begin_frame(true, g).click);

  p.on_button(1, true);
  EXPECT_TRUE(p.begin_frame(true, g).click_waiting);
  // Set while the press is still waiting, this cancels it. Five further frames outlast the wait,
  // so a click that was merely late would show.
  p.click_consumed = true;
  for (int frame = 0; frame < 5; ++frame) EXPECT_FALSE(p.begin_frame(true, g).click) << frame;

  // Out of the menu a click is dropped, not kept for later.
  p.on_button(1, true);
  // This one frame outside the menu has to discard the press, since the following frames are
  // inside it again.
  EXPECT_FALSE(p.begin_frame(false, g).enabled);
  for (int frame = 0; frame < 5; ++frame) EXPECT_FALSE(p.begin_frame(true, g).click) << frame;
  p.on_other_input();
  EXPECT_FALSE(p.begin_frame(true, g).shown);
}

}  // namespace
