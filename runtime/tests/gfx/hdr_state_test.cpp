// The HDR state: output levels and the highlight ratio, the game's notes,
// render-target promotion, and the display's headroom query.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "gfx/display_hdr.h"
#include "gfx/extras_state.h"
#include "guest/kit.h"

namespace {

using namespace zolt::gfx;

// Feeds known inputs to the HDR state and checks what is derived from them. Tests set the
// settings, store a state with hdr_set_state or send one of the game's notes, then read a copy
// back with hdr_state. hdr_refresh_levels combines the settings with the stored state into paper
// white, peak and ratio. The display tests put a stub behind query_display_hdr that returns
// g_answer. Settings and state are global, so tests that expect defaults or count generations from
// 1 need a state no earlier test has changed.
HdrState active_state(OutputKind kind) {
  HdrState s;
  s.active = 1;
  s.kind = uint8_t(kind);
  return s;
}

TEST(HdrState, BeforeAnyOutputDecisionTheStateIsInactiveSdr) {
  const HdrState s = hdr_state();
  EXPECT_EQ(s.active, 0);
  EXPECT_EQ(s.kind, 0);
  EXPECT_EQ(s.paper_white_nits, 203);
  EXPECT_EQ(s.peak_nits, 1000);
  // No headroom while inactive, although 1000 over 203 nits would give about 4.9.
  EXPECT_EQ(s.peak_ratio, 1.0f);
  EXPECT_EQ(s.display_sdr_white_nits, 80);
  EXPECT_EQ(s.window_colour_space, -1);
  EXPECT_EQ(s.generation, 0u);
  EXPECT_EQ(s.display_hdr, 0);
  EXPECT_EQ(s.display_peak_nits, 0);
  EXPECT_EQ(s.layer_standard_nits, 0);
  EXPECT_EQ(s.layer_extended_nits, 0);
  EXPECT_EQ(s.content_max_cll, 0);
  EXPECT_EQ(s.content_max_fall, 0);
  EXPECT_EQ(s.window_display_max_nits, 0);
}

TEST(HdrState, LevelsFollowTheSettingsTheDisplayAndTheGame) {
  struct Case {
    const char* name;
    uint8_t mode;
    // A setting of 0 leaves the level to the display, the game's layer or the default; other
    // values set it, as 200 does in the sdr row.
    double paper_setting, peak_setting, boost;
    bool display_hdr;
    float display_white, display_peak, layer_standard;
    OutputKind kind;
    float paper, peak, ratio;
  };
  // The first row limits a display white of 600 to 500 and does not take the display peak of 150,
  // so the peak is 1000 and the ratio 1000 / 500 = 2. In the last row the full ratio is 1000 / 200
  // = 5, and a boost of 0.5 keeps half of the 4 above 1, giving 3.
  const Case cases[] = {
      {"display white 600 and peak 150", 1, 0, 0, 1, true, 600, 150, 0, OutputKind::hdr10, 500, 1000, 2.0f},
      {"display white ignored while its HDR is off", 1, 0, 0, 1, false, 300, 600, 0, OutputKind::hdr10, 203, 600,
       600.0f / 203.0f},
      {"display white below 80 ignored", 1, 0, 0, 1, true, 60, 0, 0, OutputKind::hdr10, 203, 1000, 1000.0f / 203.0f},
      {"display peak above the range", 1, 0, 0, 1, true, 100, 20000, 0, OutputKind::scrgb, 100, 10000, 100.0f},
      {"peak never below paper white", 1, 300, 250, 1, false, 80, 0, 0, OutputKind::hdr10, 300, 300, 1.0f},
      {"native with a dim layer keeps the rule", 3, 0, 0, 1, false, 80, 0, 40, OutputKind::hdr10, 203, 1000,
       1000.0f / 203.0f},
      {"native with a bright layer", 3, 0, 0, 1, false, 80, 0, 800, OutputKind::hdr10, 500, 1000, 2.0f},
      {"native raises the peak to the layer", 3, 0, 300, 1, false, 80, 0, 450, OutputKind::hdr10, 450, 450, 1.0f},
      {"native yields to a paper setting", 3, 250, 0, 1, false, 80, 0, 800, OutputKind::hdr10, 250, 1000, 4.0f},
      {"sdr output has no headroom", 1, 200, 1000, 1, false, 80, 0, 0, OutputKind::sdr8, 200, 1000, 1.0f},
      {"boost halves the headroom", 1, 200, 1000, 0.5, false, 80, 0, 0, OutputKind::hdr10, 200, 1000, 3.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.mode = c.mode;
    s.paper_white_nits = c.paper_setting;
    s.peak_nits = c.peak_setting;
    s.highlight_boost = c.boost;
    // Must come before hdr_refresh_levels, which takes no arguments and works from the stored
    // settings and state.
    set_settings(s);
    HdrState h = active_state(c.kind);
    h.display_hdr = c.display_hdr;
    h.display_sdr_white_nits = c.display_white;
    h.display_peak_nits = c.display_peak;
    h.layer_standard_nits = c.layer_standard;
    // A marker the level rules have no use for; it shows that the refresh writes back the whole
    // state and not a fresh one.
    h.content_max_cll = 1234;
    hdr_set_state(h);
    hdr_refresh_levels();
    const HdrState out = hdr_state();
    EXPECT_FLOAT_EQ(out.paper_white_nits, c.paper);
    EXPECT_FLOAT_EQ(out.peak_nits, c.peak);
    EXPECT_FLOAT_EQ(out.peak_ratio, c.ratio);
    EXPECT_EQ(out.active, 1);
    EXPECT_EQ(out.content_max_cll, 1234);  // the other fields stay

    float paper = 0, peak = 0;
    hdr_resolve_levels(s, c.display_hdr, c.display_peak, c.display_white, &paper, &peak);
    // hdr_resolve_levels is not given the layer luminance, which can decide the levels in mode 3,
    // so its answer is compared in the other modes only.
    if (c.mode != 3) {
      EXPECT_FLOAT_EQ(paper, c.paper);
      EXPECT_FLOAT_EQ(peak, c.peak);
    }
  }
}

// The paper setting of 300 would show up as 300 if the refresh did not look at active first.
TEST(HdrState, RefreshLeavesAnInactiveStateAlone) {
  Settings s;
  s.paper_white_nits = 300;
  set_settings(s);
  hdr_refresh_levels();
  EXPECT_EQ(hdr_state().paper_white_nits, 203);
  hdr_resolve_levels(s, false, 0, 0, nullptr, nullptr);  // null outputs are allowed
}

TEST(HdrState, PeakRatio) {
  struct Case {
    float peak, paper, boost, ratio;
  };
  // The ratio is 1 + (peak / paper - 1) * boost. A paper white of 0 or below is replaced by 203,
  // hence 1015 / 203 = 5. Boost is held between 0 and 2: 7 acts as 2 and gives 1 + 4 * 2 = 9, and
  // -1 gives 1. A peak below paper white also gives 1.
  const Case cases[] = {{1000, 200, 1, 5},    {1000, 200, 0.5f, 3}, {100, 200, 1, 1},
                        {1015, 0, 1, 5},      {1015, -3, 1, 5},     {1000, 200, 7, 9},
                        {1000, 200, -1, 1}};
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(peak_ratio(c.peak, c.paper, c.boost), c.ratio) << c.peak << " " << c.paper << " " << c.boost;
  }
}

// The first argument selects the extended or the standard level. Only a changed level counts a
// generation: the second call differs in its middle argument alone and leaves the generation at 1.
TEST(HdrState, ARepeatedLayerNoteChangesNothing) {
  zolt::test::LogCapture log;
  hdr_note_layer_luminance(false, 7, 400);
  const HdrState first = hdr_state();
  EXPECT_EQ(first.layer_standard_nits, 400);
  EXPECT_EQ(first.generation, 1u);
  hdr_note_layer_luminance(false, 9, 400);
  EXPECT_EQ(hdr_state().generation, 1u);
  hdr_note_layer_luminance(true, 7, 1000);
  const HdrState second = hdr_state();
  EXPECT_EQ(second.layer_extended_nits, 1000);
  EXPECT_EQ(second.layer_standard_nits, 400);
  EXPECT_EQ(second.generation, 2u);
}

TEST(HdrState, WindowNoteKeepsAColourSpaceOfMinusOneAndCountsAGeneration) {
  zolt::test::LogCapture log;
  float display[10] = {};
  // Element 8 of the display array is the one that becomes window_display_max_nits; content holds
  // MaxCLL first and MaxFALL second.
  display[8] = 1200;
  const float content[2] = {900, 300};
  hdr_note_window_hdr(2, display, content);
  HdrState s = hdr_state();
  EXPECT_EQ(s.window_colour_space, 2);
  EXPECT_EQ(s.window_display_max_nits, 1200);
  EXPECT_EQ(s.content_max_cll, 900);
  EXPECT_EQ(s.content_max_fall, 300);
  EXPECT_EQ(s.generation, 1u);

  // A colour space of -1 and null arrays keep the earlier values, yet the generation goes up and
  // the same line is logged again, unlike a repeated layer note.
  hdr_note_window_hdr(-1, nullptr, nullptr);
  s = hdr_state();
  EXPECT_EQ(s.window_colour_space, 2);
  EXPECT_EQ(s.window_display_max_nits, 1200);
  EXPECT_EQ(s.generation, 2u);
  EXPECT_EQ(log.count("NVN window HDR from the game: colour space 2, display max 1200 nits, content max CLL 900 / "
                      "FALL 300 nits"),
            2u);
}

TEST(HdrState, NativeLineOncePerTextAndOnlyWithBothLayerLevels) {
  zolt::test::LogCapture log;
  Settings s;
  s.mode = 3;
  set_settings(s);
  // The native line needs an active state as well as mode 3, so both are in place before the first
  // note.
  hdr_set_state(active_state(OutputKind::hdr10));
  hdr_note_layer_luminance(true, 0, 1000);  // the standard level is still 0
  EXPECT_EQ(log.count("HDR native: game path on"), 0u);
  hdr_note_layer_luminance(false, 0, 400);
  hdr_note_window_hdr(-1, nullptr, nullptr);  // the same text again
  EXPECT_EQ(log.count("HDR native: game path on"), 1u);
  // Paper white 400 in the text is the standard layer level just noted, so the levels are
  // refreshed before the line is built. Colour space -1 and content max 0 are the defaults, as no
  // window note has given values.
  EXPECT_EQ(log.count("HDR native: game path on (vi layer luminance standard 400, extended 1000 nits; NVN window "
                      "colour space -1, content max 0), format A2B10G10R10, colour space HDR10_ST2084, peak 1000 "
                      "nits, paper white 400 nits"),
            1u);
  hdr_note_layer_luminance(false, 0, 500);
  EXPECT_EQ(log.count("HDR native: game path on"), 2u);
  EXPECT_EQ(hdr_state().paper_white_nits, 500);  // the note refreshed the levels
}

TEST(HdrState, OnlySingleLevelSrgbSceneTargetsArePromoted) {
  struct Case {
    const char* name;
    bool active;
    uint32_t format;
    int32_t flags;
    bool not_3d;
    uint32_t levels, layers, samples;
    bool eligible;
    uint32_t expected;
  };
  // A result of 0 means the target keeps its format. The first two rows show that flag 1 or 8 will
  // do and that 0 samples pass like 1. Each later row changes one input of the first row, so it
  // isolates the condition that refuses; flags of 6 contain neither 1 nor 8.
  const Case cases[] = {
      {"render target", true, 43, 1, true, 1, 1, 1, true, 97},
      {"the other target flag", true, 43, 8, true, 1, 1, 0, true, 97},
      {"hdr inactive", false, 43, 1, true, 1, 1, 1, true, 0},
      {"two mip levels", true, 43, 1, true, 2, 1, 1, true, 0},
      {"two layers", true, 43, 1, true, 1, 2, 1, true, 0},
      {"multisampled", true, 43, 1, true, 1, 1, 4, true, 0},
      {"3d", true, 43, 1, false, 1, 1, 1, true, 0},
      {"no target flag", true, 43, 6, true, 1, 1, 1, true, 0},
      {"unorm format", true, 37, 1, true, 1, 1, 1, true, 0},
      {"not eligible", true, 43, 1, true, 1, 1, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HdrState s;
    s.active = c.active;
    hdr_set_state(s);
    EXPECT_EQ(hdr_promote_target(c.format, c.flags, c.not_3d, c.levels, c.layers, c.samples, c.eligible), c.expected);
  }
}

// ---- The display's headroom ----

ScreenAnswer g_answer;
// Ignores its argument and returns whatever g_answer holds at the time of the call, so a test sets
// g_answer before each query.
ScreenAnswer answer(void*) { return g_answer; }

class DisplayQuery : public ::testing::Test {
 protected:
  // Removes the stub after each test, since TheHostQueryReadsSdlsDisplays installs none and
  // expects the host's own query.
  void TearDown() override { detail::set_screen_query(nullptr); }
};

TEST_F(DisplayQuery, HeadroomBecomesNitsWithSdrWhiteAt100) {
  struct Case {
    const char* name;
    ScreenAnswer screen;
    bool valid, hdr;
    float peak, white;
    const char* screen_name;
    const char* source;
  };
  // The first number is the potential headroom and sets the peak: 16.0 * 100 = 1600 nits, with HDR
  // on because it is above 1. The second, the current headroom, shows only in the source text.
  // Without a screen, white is 80 and not 100.
  const Case cases[] = {
      {"sdr screen", {true, "Studio", "NSScreen", 1.0, 1.0}, true, false, 100, 100, "Studio", "NSScreen EDR potential 1.00, now 1.00"},
      {"hdr screen", {true, "XDR", "NSScreen", 16.0, 2.5}, true, true, 1600, 100, "XDR", "NSScreen EDR potential 16.00, now 2.50"},
      {"nameless screen", {true, "", "SDL display 0", 1.0, 1.0}, true, false, 100, 100, "screen", "SDL display 0 EDR potential 1.00, now 1.00"},
      {"no screen", {}, false, false, 0, 80, "", "no screen"},
  };
  detail::set_screen_query(answer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_answer = c.screen;
    DisplayHdrInfo info;
    // Fills the struct with junk, so a field the query leaves unwritten fails its check, in the
    // row without a screen too.
    std::memset(static_cast<void*>(&info), 0x55, sizeof info);
    EXPECT_EQ(query_display_hdr(nullptr, &info), c.valid);
    EXPECT_EQ(info.valid, c.valid);
    EXPECT_EQ(info.hdr, c.hdr);
    EXPECT_EQ(info.peak_nits, c.peak);
    EXPECT_EQ(info.sdr_white_nits, c.white);
    EXPECT_STREQ(info.name, c.screen_name);
    EXPECT_STREQ(info.source, c.source);
  }
  EXPECT_FALSE(query_display_hdr(nullptr, nullptr));
}

TEST_F(DisplayQuery, LongNamesAreCutOnACharacterBoundary) {
  detail::set_screen_query(answer);
  // The é is two bytes and follows 62 others. The cut falls inside it, so its first byte is
  // dropped as well and no broken UTF-8 is left. The source is cut to 95 bytes, within the run of
  // 120.
  g_answer = {true, std::string(62, 'a') + "\xC3\xA9" + "tail", std::string(120, 'q'), 1.0, 1.0};
  DisplayHdrInfo info;
  ASSERT_TRUE(query_display_hdr(nullptr, &info));
  EXPECT_EQ(std::string(info.name), std::string(62, 'a'));  // é would not fit whole
  EXPECT_EQ(std::strlen(info.source), 95u);
}

TEST_F(DisplayQuery, TheHostQueryReadsSdlsDisplays) {
  DisplayHdrInfo info;
  EXPECT_FALSE(query_display_hdr(nullptr, &info));  // no video subsystem: no screen
  EXPECT_STREQ(info.source, "no screen");

  // SDL reads this variable when the video subsystem starts, so it is set first. The dummy driver
  // offers a display without a window system, and its headroom of 1.00 gives 100 nits with HDR
  // off.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  ASSERT_TRUE(query_display_hdr(nullptr, &info));
  EXPECT_FALSE(info.hdr);
  EXPECT_EQ(info.peak_nits, 100);
  EXPECT_EQ(info.sdr_white_nits, 100);
  EXPECT_GT(std::strlen(info.name), 0u);
  EXPECT_STREQ(info.source, "SDL display 0 EDR potential 1.00, now 1.00");
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
