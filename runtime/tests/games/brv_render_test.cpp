// The render size, aspect and field-of-view patch: the size choice as a
// table, then the size, viewport, target and camera hooks on the fake main
// module with command-buffer, camera and copy records in its data area.
// Installation is once per process, so each installed case is a process.
#include "games/brv/brv_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "brv_fixture.h"
#include "core/config.h"
#include "games/brv/play_patches.h"
#include "gfx/extras_state.h"
#include "gfx/frame_limiter.h"
#include "play/settings.h"

namespace {

namespace brv = zolt::games::brv;
using brv::RenderPath;
using zolt::test::FakeMain;
using zolt::test::lifted_entry_site;
using zolt::test::lifted_mid_site;
using zolt::test::make_ctx;

constexpr uint64_t kBase = zolt::test::kMainBase;
constexpr uint64_t kCmd = kBase + 0x2000000;      // command-buffer state
constexpr uint64_t kTargets = kBase + 0x2001000;  // its target array
constexpr uint64_t kTargetRec = kBase + 0x2002000;
constexpr uint64_t kRects = kBase + 0x2003000;
constexpr uint64_t kCamera = kBase + 0x2004000;
constexpr uint64_t kCopy = kBase + 0x2005000;
constexpr uint64_t kViewObject = kBase + 0x2006000;
constexpr uint64_t kDialogue = kBase + 0x2007000;
constexpr uint64_t kUiSize = kBase + 0x2008000;
constexpr uint64_t kStyle = kBase + 0x2010000;
constexpr double k169 = 16.0 / 9.0;

// A fixed width and height of 0 mean that no fixed size is set, so the scale decides; scale 0
// stands for automatic.
zolt::play::DisplaySettings display(int scale, int fixed_w = 0, int fixed_h = 0) {
  zolt::play::DisplaySettings d;
  d.render_scale = scale;
  d.render_width = fixed_w;
  d.render_height = fixed_h;
  return d;
}

// Covers the choice as a plain function of its arguments, with no hooks or module: sixteen_nine,
// other_aspect for windows of another shape, and letterboxed when the override is off.
TEST(BrvRenderSize, ChoiceByWindowScaleAndShape) {
  struct Row {
    const char* what;
    zolt::play::DisplaySettings d;
    int ww, wh;
    bool handheld, taller, override_on;
    RenderPath path;
    int w, h;
    bool bars;
    float output;
  };
  // Sizes on the 16:9 path step by 18 lines: 1125 / 18 is 62.5, so 62 * 18 = 1116 lines and 1116 *
  // 16 / 9 = 1984 columns. Other shapes stay at 1920 wide or 1080 high: 1600x1200 gives 1920x1440,
  // and 3440x1440 gives 2580x1080 with 150 % as output scale 1.5. With the override off the size
  // stays 1920x1080 and the output scale carries the rest, 2160 / 1080 = 2, held at 4.
  const Row rows[] = {
      {"16:9 1080p", display(100), 1920, 1080, false, true, true, RenderPath::sixteen_nine, 1920, 1080, false, 0},
      {"1440p at 100 %", display(100), 2560, 1440, false, true, true, RenderPath::sixteen_nine, 2560, 1440, false, 0},
      {"small window raised to 1080", display(100), 1280, 720, false, true, true, RenderPath::sixteen_nine, 1920, 1080,
       false, 0},
      {"half scale kept", display(50), 1920, 1080, false, true, true, RenderPath::sixteen_nine, 960, 540, false, 0},
      {"automatic on a handheld", display(0), 1280, 720, true, true, true, RenderPath::sixteen_nine, 1280, 720, false,
       0},
      {"automatic elsewhere", display(0), 1280, 720, false, true, true, RenderPath::sixteen_nine, 1920, 1080, false, 0},
      {"rounded down to 18", display(100), 2000, 1125, false, true, true, RenderPath::sixteen_nine, 1984, 1116, false,
       0},
      {"8K window", display(100), 7680, 4320, false, true, true, RenderPath::sixteen_nine, 7680, 4320, false, 0},
      {"beyond 8K clamped", display(200), 7680, 4320, false, true, true, RenderPath::sixteen_nine, 7680, 4320, false,
       0},
      {"fixed size", display(100, 1280, 720), 2560, 1440, false, true, true, RenderPath::sixteen_nine, 1280, 720, false,
       0},
      {"4:3 without taller_fov", display(100), 1600, 1200, false, false, true, RenderPath::sixteen_nine, 1920, 1080,
       true, 0},
      {"4:3 with taller_fov", display(100), 1600, 1200, false, true, true, RenderPath::other_aspect, 1920, 1440, false,
       1.0f},
      {"7/3", display(0), 2520, 1080, false, true, true, RenderPath::other_aspect, 2520, 1080, false, 1.0f},
      {"21:9 at 150 %", display(150), 3440, 1440, false, true, true, RenderPath::other_aspect, 2580, 1080, false, 1.5f},
      {"override off, automatic", display(0), 2560, 1440, false, true, false, RenderPath::letterboxed, 1920, 1080,
       false, 1440 / 1080.0f},
      {"override off, fixed", display(0, 3840, 2160), 1280, 720, false, true, false, RenderPath::letterboxed, 1920,
       1080, false, 2.0f},
      {"override off, 500 % clamped", display(500), 1280, 720, false, true, false, RenderPath::letterboxed, 1920, 1080,
       false, 4.0f},
  };
  for (const Row& r : rows) {
    const brv::RenderChoice c = brv::choose_render(r.d, r.ww, r.wh, r.handheld, r.taller, r.override_on);
    EXPECT_EQ(c.path, r.path) << r.what;
    EXPECT_EQ(c.width, r.w) << r.what;
    EXPECT_EQ(c.height, r.h) << r.what;
    EXPECT_EQ(c.bars, r.bars) << r.what;
    // Compared with a float tolerance because ratios such as 1440 / 1080 have no exact binary
    // value.
    EXPECT_FLOAT_EQ(c.output_scale, r.output) << r.what;
    if (r.path == RenderPath::sixteen_nine) {
      // The 4:3 row without taller_fov is included here: the picture stays 16:9 and bars fill the
      // rest of the window.
      EXPECT_EQ(c.aspect, k169) << r.what;
    }
  }
  // Case does not matter, and text that is not recognised counts as "screen" (1), not as off.
  EXPECT_EQ(brv::target_fix_mode("FALSE"), 0);
  EXPECT_EQ(brv::target_fix_mode("no"), 0);
  EXPECT_EQ(brv::target_fix_mode("All"), 2);
  EXPECT_EQ(brv::target_fix_mode("screen"), 1);
  EXPECT_EQ(brv::target_fix_mode("whatever"), 1);
}

// Gives the render hooks the records they follow: a command buffer with its target, rectangles
// and, in the camera tests, a camera. Installing places the hooks, and a test then enters the
// sites one by one and reads the registers or records back.
class Render : public ::testing::Test {
 protected:
  // Size, target and copy functions are hooked at their entry, where arguments are still in x0 and
  // up. The mid-function sites find their values in whichever register the game holds them at that
  // point.
  void SetUp() override {
    ASSERT_TRUE(m.ok());
    m.function(brv::kSiteFullW, lifted_entry_site<brv::kSiteFullW>)
        .function(brv::kSiteFullH, lifted_entry_site<brv::kSiteFullH>)
        .function(brv::kSiteLevelW, lifted_entry_site<brv::kSiteLevelW>)
        .function(brv::kSiteLevelH, lifted_entry_site<brv::kSiteLevelH>)
        .function(brv::kSiteCopyParams, lifted_entry_site<brv::kSiteCopyParams>)
        .function(brv::kSiteSetViewport, lifted_mid_site<brv::kSiteSetViewport>)
        .function(brv::kSiteSetViewports, lifted_mid_site<brv::kSiteSetViewports>)
        .function(brv::kSiteCreateTarget, lifted_entry_site<brv::kSiteCreateTarget>)
        .function(brv::kSiteRecordViewports, lifted_entry_site<brv::kSiteRecordViewports>)
        .function(brv::kSiteReplayViewports, lifted_mid_site<brv::kSiteReplayViewports>)
        .function(brv::kSiteCamSubmit, lifted_mid_site<brv::kSiteCamSubmit>)
        .function(brv::kSiteProjBuild, lifted_mid_site<brv::kSiteProjBuild>)
        .function(brv::kSiteUiCamera, lifted_mid_site<brv::kSiteUiCamera>)
        .function(brv::kSiteTextSpacing, lifted_mid_site<brv::kSiteTextSpacing>)
        .function(brv::kSiteTextWriterStyle, lifted_mid_site<brv::kSiteTextWriterStyle>);
  }
  void TearDown() override { brv::play_remove(); }
  void install(int window_w, int window_h, int scale = 100) {
    brv::play_install_render(kBase, display(scale), window_w, window_h);
  }
  // The argument and the answer share x0. An entry hook that answers by itself skips the game's
  // function, so ran_on() has to be false here, unlike for the hooks that only edit their input.
  uint64_t answer(uint64_t site, uint64_t x0 = 0) {
    Ctx c = make_ctx();
    c.x[0] = x0;
    m.call(c, site);
    EXPECT_FALSE(FakeMain::ran_on(c)) << "size hooks answer in place of the game's function";
    return c.x[0];
  }
  // A colour target of this size as the command buffer's current one.
  void target(uint32_t w, uint32_t h) {
    // The hook finds the size by a chain: the index at +0x24, the array pointer at +0x18, the
    // record pointer at +0x50 of the array, then width and height at +0x58 and +0x5C. Index 0
    // selects the first entry.
    m.put<int32_t>(kCmd + 0x24, 0);
    m.put<uint64_t>(kCmd + 0x18, kTargets);
    m.put<uint64_t>(kTargets + 0x50, kTargetRec);
    m.put<uint32_t>(kTargetRec + 0x58, w);
    m.put<uint32_t>(kTargetRec + 0x5C, h);
  }
  // Rectangles lie 24 bytes apart but only the first 16 are written: width, height, x and y, in
  // that order.
  void rect(size_t i, uint32_t w, uint32_t h, uint32_t x = 0, uint32_t y = 0) {
    const uint32_t r[4] = {w, h, x, y};
    m.put(kRects + 24 * i, r);
  }
  std::pair<uint32_t, uint32_t> rect_size(size_t i) const {
    const auto* r = reinterpret_cast<const uint32_t*>(kRects + 24 * i);
    return {r[0], r[1]};
  }
  // The return address in x30 tells the hook which caller wants the target, so the module base is
  // added to the caller's offset. Width and height go in as x1 and x2 and are read back from
  // there, as the hook may have changed them before the game's function runs.
  std::pair<uint64_t, uint64_t> create(uint64_t caller, uint32_t w, uint32_t h) {
    Ctx c = make_ctx();
    c.x[1] = w;
    c.x[2] = h;
    c.x[4] = 37;
    c.x[30] = kBase + caller;
    m.call(c, brv::kSiteCreateTarget);
    EXPECT_TRUE(FakeMain::ran_on(c)) << "the game still creates the target";
    return {c.x[1], c.x[2]};
  }

  FakeMain m;
  zolt::test::LogCapture log;
};

// One install is followed through the size functions, the live display values, the status text and
// the viewport rectangles. The call counts checked midway depend on the number of answer() calls
// before them.
TEST_F(Render, SixteenNineAtTheWindowsSizeAnswersTheSizeFunctions) {
  install(2560, 1440);
  EXPECT_EQ(log.count("render resolution 2560x1440 (window 2560x1440, scale 100%), dynamic resolution off"), 1u);
  EXPECT_EQ(answer(brv::kSiteFullW), 2560u);
  EXPECT_EQ(answer(brv::kSiteFullH), 1440u);
  struct Level {
    uint8_t level;
    uint64_t w, h;
  };
  // Levels below 30 are steps of the render size: level 0 is 540 / 1080, one half, so 1280x720,
  // and level 15 is 810 / 1080, three quarters, so 1920x1080. Level 30 is the render size itself.
  for (const Level& l : {Level{31, 2560, 1440}, Level{0, 1280, 720}, Level{30, 2560, 1440}, Level{34, 2560, 1440},
                         Level{33, 7680, 4320}, Level{15, 1920, 1080}}) {
    // Bits above the low byte are set on purpose: 0x11F has to be answered as level 31.
    EXPECT_EQ(answer(brv::kSiteLevelW, 0x100 | l.level), l.w) << int(l.level) << " (only the low byte counts)";
    EXPECT_EQ(answer(brv::kSiteLevelH, l.level), l.h) << int(l.level);
  }
  const zolt::game::DisplayLive live = brv::play_display_live();
  EXPECT_EQ(live.render_width, 2560);
  EXPECT_EQ(live.render_height, 1440);
  // Zero means that no aspect override is in force; the wide-window test below expects the real
  // ratio here.
  EXPECT_EQ(live.aspect, 0.0);
  EXPECT_EQ(live.flag_a, 1);
  EXPECT_EQ(live.flag_b, 1);
  // Two full-size answers and six levels asked for width and height: 2 + 6 * 2 = 14.
  EXPECT_EQ(brv::play_display_calls(), 14u);
  char status[512];
  brv::play_status_text(status, sizeof status);
  // A result of 0 from rfind with start 0 means the text begins with this prefix; what follows it
  // is left open.
  EXPECT_EQ(std::string(status).rfind(" render=2560x1440 res_hooks=14", 0), 0u) << status;

  // Rectangles: one made for 1920x1080 takes the target's size once; a HUD
  // rectangle and one off the origin stay.
  target(2560, 1440);
  rect(0, 1920, 1080);
  rect(1, 640, 360);
  // The size is within one pixel of 1920x1080, so only the y offset of 8 keeps this rectangle from
  // being rescaled.
  rect(2, 1921, 1079, 0, 8);
  // The second pass finds the first rectangle already at 2560x1440, which no longer looks made for
  // 1080p, so the fix counter stays at 1.
  for (int pass = 0; pass < 2; ++pass) {
    Ctx c = make_ctx();
    c.x[0] = kCmd;
    c.x[1] = 3;
    c.x[2] = kRects;
    m.call(c, brv::kSiteSetViewports);
  }
  EXPECT_EQ(rect_size(0), std::make_pair(2560u, 1440u));
  EXPECT_EQ(rect_size(1), std::make_pair(640u, 360u));
  EXPECT_EQ(rect_size(2), std::make_pair(1921u, 1079u));
  EXPECT_EQ(brv::detail::render_stats().rect_fixes, 1u) << "a second pass does not rescale";
  // Within the game's rounding: 1919 x 1081 was also made for 1080p.
  rect(3, 1919, 1081);
  Ctx c = make_ctx();
  // The single form takes the rectangle's address in x1, where the plural form above takes a count
  // in x1 and the array in x2.
  c.x[0] = kCmd;
  c.x[1] = kRects + 24 * 3;
  m.call(c, brv::kSiteSetViewport);
  EXPECT_EQ(rect_size(3), std::make_pair(2560u, 1440u));
}

// Play mode can stop and start again in one process: the stop removes the
// render hooks with the others, and the next start must place them again.
TEST_F(Render, APlayStartAfterAStopPlacesTheRenderHooksAgain) {
  install(2560, 1440);
  EXPECT_EQ(answer(brv::kSiteFullW), 2560u);
  brv::play_remove();
  Ctx c = make_ctx();
  m.call(c, brv::kSiteFullW);
  EXPECT_TRUE(FakeMain::ran_on(c)) << "stopped: the game's own function runs";
  // Another window size is used, so an answer of 2560 left from the first start would be caught.
  install(1920, 1200);
  EXPECT_TRUE(brv::detail::render_stats().installed);
  EXPECT_EQ(answer(brv::kSiteFullW), 1920u);
  EXPECT_EQ(brv::play_display_live().render_width, 1920);
}

// At 1920x1080 the game's own sizes are already right. The size functions are still answered, but
// rectangles and targets have to pass through untouched and nothing about targets is logged.
TEST_F(Render, DefaultSizePlacesHooksButLeavesValues) {
  install(1920, 1080);
  EXPECT_EQ(answer(brv::kSiteFullW), 1920u);
  // The target is smaller than the rectangle, so a hook that still followed the target would turn
  // 1920x1080 into 1280x720.
  target(1280, 720);
  rect(0, 1920, 1080);
  Ctx c = make_ctx();
  c.x[0] = kCmd;
  c.x[1] = kRects;
  m.call(c, brv::kSiteSetViewport);
  EXPECT_EQ(rect_size(0), std::make_pair(1920u, 1080u));
  EXPECT_EQ(create(brv::kTargetSites[0].caller, 1920, 1080), std::make_pair(uint64_t{1920}, uint64_t{1080}));
  EXPECT_EQ(log.count("render target"), 0u);
}

// Runs the same table of creations once per target_fix setting; the mode then selects the expected
// column.
class RenderTargets : public Render, public ::testing::WithParamInterface<const char*> {};

TEST_P(RenderTargets, ByKindAndMode) {
  zolt::config_set("brv", "target_fix", GetParam());
  const int mode = brv::target_fix_mode(GetParam());
  // The hook reaches the dialogue manager through a pointer in the module's data, so that pointer
  // and the size stored behind it have to be in place before the target is created.
  m.put<uint64_t>(kBase + brv::kDialogueManagerSlot, kDialogue);
  m.put<uint32_t>(kDialogue + 0x380, 1400);
  m.put<uint32_t>(kDialogue + 0x384, 1024);
  install(2560, 1440);
  using Size = std::pair<uint64_t, uint64_t>;
  struct Row {
    const char* what;
    int row;
    Size asked;
    Size want[3];  // by mode
  };
  // The factor is 2560 / 1920 = 4/3: 960x540 becomes 1280x720, and 1400x1024 becomes 1867x1365,
  // rounded to nearest from 1866.67 and 1365.33. Fractional targets follow only in mode 2, the
  // capture target in no mode, and a known caller asking for a size other than its row's keeps it.
  const Row rows[] = {
      {"screen-sized", 0, {1920, 1080}, {{1920, 1080}, {2560, 1440}, {2560, 1440}}},
      {"fractional", 5, {960, 540}, {{960, 540}, {960, 540}, {1280, 720}}},
      {"quarter", 8, {480, 270}, {{480, 270}, {480, 270}, {640, 360}}},
      {"capture", 9, {1920, 1080}, {{1920, 1080}, {1920, 1080}, {1920, 1080}}},
      {"dialogue text", 12, {1400, 1024}, {{1400, 1024}, {1867, 1365}, {1867, 1365}}},
      {"known caller, other size", 0, {1280, 720}, {{1280, 720}, {1280, 720}, {1280, 720}}},
  };
  for (const Row& r : rows) {
    const Size got = create(brv::kTargetSites[r.row].caller, uint32_t(r.asked.first), uint32_t(r.asked.second));
    EXPECT_EQ(got, r.want[mode]) << r.what << " in mode " << mode;
  }
  // The manager keeps its own copy of the text target's size; it has to change together with the
  // target or the two would disagree.
  const uint32_t* manager = reinterpret_cast<const uint32_t*>(kDialogue + 0x380);
  EXPECT_EQ(manager[0], mode ? 1867u : 1400u) << "the dialogue manager follows its target";
  EXPECT_EQ(manager[1], mode ? 1365u : 1024u);
  EXPECT_EQ(log.count("render target: 1920x1080 made 2560x1440 (local-light buffer, format 37, caller 0x10f4408)"),
            mode ? 1u : 0u);
  create(brv::kTargetSites[0].caller, 1920, 1080);
  // This part of the line is expected in each mode, also when the target is kept, while the "made
  // 2560x1440" form checked above appears only when the mode is not 0.
  EXPECT_EQ(log.count("(local-light buffer, format 37"), 1u) << "each row logs the first time only";
}

INSTANTIATE_TEST_SUITE_P(TargetFix, RenderTargets, ::testing::Values("false", "screen", "all"));

TEST_F(Render, RecordedAndReplayedViewportsFollowTheTarget) {
  install(2560, 1440);
  // Recording: the command-buffer state sits 16 bytes before the recorder.
  target(2560, 1440);
  rect(0, 1920, 1080);
  rect(1, 320, 180);
  for (int pass = 0; pass < 2; ++pass) {
    Ctx c = make_ctx();
    // The hook gets the recorder's address and has to step back 16 bytes to find the target set up
    // by target().
    c.x[0] = kCmd + 16;
    c.x[1] = 2;
    c.x[2] = kRects;
    m.call(c, brv::kSiteRecordViewports);
    EXPECT_TRUE(FakeMain::ran_on(c));
  }
  EXPECT_EQ(rect_size(0), std::make_pair(2560u, 1440u));
  EXPECT_EQ(rect_size(1), std::make_pair(320u, 180u));
  EXPECT_EQ(log.count("recorded viewport: 1920x1080-sized rect made the target's size"), 1u);

  // Replay: rectangles at sp + 0x18, float viewports at sp + 0xD8, 16 bytes apart.
  constexpr uint64_t kSp = kBase + 0x2009000;
  struct Slot {
    int32_t rect[4];  // width, height, x, y
    float view[4];    // x, y, width, height
    float want_w, want_h;
  };
  // A viewport is stretched when its rectangle is 4/3 of it, the ratio of 2560 to 1920: 1920x1080
  // in 2560x1440, and 960x540 in 1280x720. The second slot has a ratio of 2 and the third starts
  // at x = 8, so both keep their size.
  const Slot slots[] = {
      {{2560, 1440, 0, 0}, {0, 0, 1920, 1080}, 2560, 1440},  // stretched
      {{2560, 1440, 0, 0}, {0, 0, 1280, 720}, 1280, 720},    // a half-size pass: not 1080p-made
      {{2560, 1440, 0, 0}, {8, 0, 1920, 1080}, 1920, 1080},  // off the origin
      {{1280, 720, 0, 0}, {0, 0, 960, 540}, 1280, 720},      // a smaller target, scaled the same
  };
  for (size_t i = 0; i < std::size(slots); ++i) {
    m.put(kSp + 0x18 + 16 * i, slots[i].rect);
    m.put(kSp + 0xD8 + 16 * i, slots[i].view);
  }
  // On the second pass the stretched viewports equal their rectangles, so the count stays at 2,
  // one each for the first and last slot.
  for (int pass = 0; pass < 2; ++pass) {
    Ctx c = make_ctx();
    // The hook reads both arrays relative to sp and the number of viewports from x23. The arrays
    // start 0xC0 bytes apart, room for twelve 16-byte entries before they would overlap.
    c.sp = kSp;
    c.x[23] = std::size(slots);
    m.call(c, brv::kSiteReplayViewports);
  }
  for (size_t i = 0; i < std::size(slots); ++i) {
    const float* v = reinterpret_cast<const float*>(kSp + 0xD8 + 16 * i);
    EXPECT_EQ(v[2], slots[i].want_w) << i;
    EXPECT_EQ(v[3], slots[i].want_h) << i;
  }
  EXPECT_EQ(brv::detail::render_stats().stretches, 2u);
  EXPECT_EQ(log.count("viewport stretch: 1920x1080 -> 2560x1440 (viewport 0 of 4)"), 1u);
  EXPECT_EQ(log.count("viewport stretch: 960x540 -> 1280x720 (viewport 3 of 4)"), 1u);
}

TEST_F(Render, UnknownCallersAreLoggedOnceEachUpTo128) {
  install(2560, 1440);
  // A fractional row's caller with another width counts as an unknown caller.
  EXPECT_EQ(create(brv::kTargetSites[5].caller, 1920, 1080), std::make_pair(uint64_t{1920}, uint64_t{1080}));
  // With the caller logged before this loop, these 127 addresses bring the distinct unknown
  // callers to 128. The repeat of 0x500000 that follows adds no line.
  for (uint64_t i = 0; i < 127; ++i) create(0x500000 + 4 * i, 1920, 1080);
  create(0x500000, 1920, 1080);
  EXPECT_EQ(log.count("render target: 1920x1080 kept (format 37, caller 0x500000, not in the table)"), 1u);
  EXPECT_EQ(log.count("not in the table"), 128u);
  // This is the 129th caller. It can no longer be remembered, so both of its creations are logged.
  create(0x600000, 1920, 1080);
  create(0x600000, 1920, 1080);
  EXPECT_EQ(log.count("caller 0x600000, not in the table"), 2u) << "past 128 callers every creation is logged";
  create(0x600004, 1280, 720);
  EXPECT_EQ(log.count("caller 0x600004"), 0u) << "other sizes are not the patch's business";
}

// Sends one frame copy through the hook, then a viewport that depends on the fraction it stored,
// then a copy without a record that resets it. The three steps have to stay in this order.
TEST_F(Render, FrameCopyScalesTheSceneAndKeepsTheFraction) {
  // Starts from the current settings and changes two fields, so the rest of the structure keeps
  // its values when it is written back before the install.
  zolt::gfx::Settings x = zolt::gfx::settings();
  x.upscale.mode = 0;
  x.upscale.scene_scale = 50;
  zolt::gfx::set_settings(x);
  install(2560, 1440);
  m.put<uint64_t>(kBase + brv::kViewCountObjectSlot, kViewObject);
  m.put<uint8_t>(kViewObject + 0x232, 0);
  m.put<uint32_t>(kCopy + 0x10, 2560);
  m.put<uint32_t>(kCopy + 0x14, 1440);
  const uint32_t view[4] = {2560, 1440, 2560, 1440};
  m.put(kCopy + 0x18, view);
  // The two bytes start out different, 7 and 0, so finding 7 at +0x12 afterwards shows that the
  // hook carried the value over from +0x11.
  m.put<uint8_t>(kCopy + 0x18 + 0x11, 7);
  m.put<uint8_t>(kCopy + 0x18 + 0x12, 0);
  m.commit(kCopy, 72);
  Ctx c = make_ctx();
  c.x[0] = kCopy;
  m.call(c, brv::kSiteCopyParams);
  EXPECT_TRUE(FakeMain::ran_on(c));
  const auto* v = reinterpret_cast<const uint32_t*>(kCopy + 0x18);
  // Half of the 2560x1440 target in each direction. The change goes into the second pair of the
  // view's four words.
  EXPECT_EQ(v[2], 1280u);
  EXPECT_EQ(v[3], 720u);
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(kCopy + 0x18 + 0x12), 7);
  float fx = 0, fy = 0;
  zolt::gfx::scene_fraction(&fx, &fy);
  EXPECT_FLOAT_EQ(fx, 0.5f);
  EXPECT_FLOAT_EQ(fy, 0.5f);
  EXPECT_FLOAT_EQ(brv::detail::render_stats().fraction_x, 0.5f);
  EXPECT_EQ(log.count("scene resolution 50%: 1280x720 of the 2560x1440 targets ([upscale] scene_scale)"), 1u);
  // The scene viewport at that fraction of a 1080p frame fills the same share of the target.
  target(2560, 1440);
  // 960x540 is not a full 1080p rectangle, yet it is half of one, the fraction just stored, so it
  // becomes half of the target: 1280x720.
  rect(0, 960, 540);
  Ctx vc = make_ctx();
  vc.x[0] = kCmd;
  vc.x[1] = kRects;
  m.call(vc, brv::kSiteSetViewport);
  EXPECT_EQ(rect_size(0), std::make_pair(1280u, 720u));
  EXPECT_EQ(log.count("scene viewport: 960x540 (0.500 x 0.500 of the 1920x1080 frame) made 1280x720"), 1u);
  // Without a record the fractions go back to the whole target.
  c.x[0] = 0x10;
  // 0x10 is too low to be the address of a record. The hook has to fall back to a fraction of 1,
  // or later viewports would still be scaled by the last scene's half.
  m.call(c, brv::kSiteCopyParams);
  EXPECT_FLOAT_EQ(brv::detail::render_stats().fraction_x, 1.0f);
}

// The view-projection row the test expects, in double.
void expect_row(const float* cam, int row) {
  const float* p = reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(cam) + brv::kCamProjection);
  const float* v = reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(cam) + brv::kCamView);
  const float* vp = reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(cam) + brv::kCamViewProjection);
  // Matrices are stored by column: element (row, col) is at 4 * col + row. Each expected element
  // is the projection's row times one column of the view.
  for (int col = 0; col < 4; ++col) {
    double sum = 0;
    for (int k = 0; k < 4; ++k) sum += double(p[4 * k + row]) * double(v[4 * col + k]);
    // The tolerance grows with the value: 1e-5 up to a magnitude of 1, then relative, so a sum of
    // 100 may differ by 0.001.
    EXPECT_NEAR(vp[4 * col + row], sum, 1e-5 * std::max(1.0, std::fabs(sum))) << "row " << row << " col " << col;
  }
}

// Adds a scene camera whose view-projection is not filled in by camera(), so the rows checked by
// expect_row() have to come from the hooks.
class RenderCamera : public Render {
 protected:
  // A 16:9 camera with a game FOV of 60 degrees and a rotated, moved view.
  void camera(float fov = 1.0471976f) {
    m.commit(kCamera, brv::kCamBytes);
    float p[16] = {};
    // For 60 degrees t is 0.5774, so P11 is 1.732 and P00 is -0.974.
    const float t = std::tan(fov / 2);
    p[0] = -1 / (t * float(k169));  // a mirrored axis keeps its sign
    p[5] = 1 / t;
    p[10] = -1.0f;
    p[11] = -1.0f;
    p[14] = -0.2f;
    // Rotation and translation terms are mostly non-zero and differ, so a product with rows and
    // columns swapped would not pass by chance.
    const float view[16] = {0.8f, 0.1f, -0.6f, 0, 0, 0.98f, 0.2f, 0, 0.6f, -0.15f, 0.8f, 0, 3, -2, 7, 1};
    m.put(kCamera + brv::kCamProjection, p);
    m.put(kCamera + brv::kCamView, view);
    m.put<float>(kCamera + brv::kCamFov, fov);
    m.put<float>(kCamera + brv::kCamAspect, float(k169));
    m.put<uint8_t>(kCamera + brv::kCamFlags, 0);
  }
  float f(uint64_t off) const { return *reinterpret_cast<const float*>(kCamera + off); }
  // One game frame as the hooks see it: the camera is submitted in x20, then its projection is
  // built with the camera in x0. Both sites get the same camera, so a change must not be applied
  // twice within the frame.
  void frame() {
    Ctx c = make_ctx();
    c.x[20] = kCamera;
    m.call(c, brv::kSiteCamSubmit);
    Ctx b = make_ctx();
    b.x[0] = kCamera;
    m.call(b, brv::kSiteProjBuild);
  }
};

// 2520 / 1080 is 7/3, wider than 16:9, so only the horizontal side of the projection may change.
TEST_F(RenderCamera, WideWindowWidensTheProjectionOnce) {
  install(2520, 1080, 0);
  const double aspect = 7.0 / 3.0;
  EXPECT_EQ(log.count("aspect 2.3333 (auto, window 2520x1080): 2520x1080 game targets at scale 1.000"), 1u);
  camera();
  const float p11 = f(brv::kCamProjection + 20);
  // Five frames without the game rewriting the camera: a fix that took its own output as input
  // would widen the picture further each time.
  for (int i = 0; i < 5; ++i) frame();
  // P00 becomes 1.732 / 2.333 = 0.742, smaller than the 0.974 it had, which shows more to the
  // sides. The minus sign of the mirrored axis stays.
  EXPECT_FLOAT_EQ(f(brv::kCamProjection), -float(p11 / aspect)) << "P00 from P11 and the picture, sign kept";
  EXPECT_EQ(f(brv::kCamProjection + 20), p11);
  EXPECT_FLOAT_EQ(f(brv::kCamAspect), float(aspect));
  EXPECT_FLOAT_EQ(f(brv::kCamFov), 1.0471976f) << "Hor+: the vertical FOV stays";
  // Only P00 changed, so row 0 is the part of the view-projection that has to be computed again.
  expect_row(reinterpret_cast<const float*>(kCamera), 0);
  EXPECT_EQ(brv::detail::render_stats().cam_fixes, 1u) << "widened once over five frames";
  EXPECT_EQ(log.count("scene camera 0x"), 1u);

  // The UI camera gets the 16:9 size block; text spacing narrows.
  const uint32_t ui[2] = {1920, 1080};
  m.put(kUiSize, ui);
  Ctx u = make_ctx();
  u.x[2] = kUiSize;
  m.call(u, brv::kSiteUiCamera);
  // The hook points x2 at another size block. This is an ASSERT because the next lines read
  // through the new pointer.
  ASSERT_NE(u.x[2], kUiSize);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(u.x[2])[0], 2520u);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(u.x[2])[1], 1080u);
  Ctx t = make_ctx();
  // The divisor is (7/3) / (16/9) = 1.3125, so 10.5 becomes 8. The writer style below uses the
  // same divisor, but on a value in memory: 1.3125 becomes 1.
  t.v[0].f32[0] = 10.5f;
  m.call(t, brv::kSiteTextSpacing);
  EXPECT_FLOAT_EQ(t.v[0].f32[0], 8.0f) << "divided by 2.3333 / 1.7778";
  m.put<float>(kStyle + brv::kTextWriterSpacing, 1.3125f);
  Ctx w = make_ctx();
  w.x[19] = kStyle;
  m.call(w, brv::kSiteTextWriterStyle);
  EXPECT_FLOAT_EQ(*reinterpret_cast<const float*>(kStyle + brv::kTextWriterSpacing), 1.0f);
  EXPECT_EQ(brv::play_display_live().aspect, aspect);
}

// 4:3 is narrower than 16:9, so the width of the view is kept and the height grows. Here the
// stored field of view changes too, which makes writing it repeatedly a risk of its own.
TEST_F(RenderCamera, TallWindowGetsATallerFieldOfViewOnce) {
  install(1600, 1200);
  const double aspect = 4.0 / 3.0;
  camera();
  const float p00 = f(brv::kCamProjection);
  for (int i = 0; i < 5; ++i) frame();
  // P11 follows from the unchanged P00: 4/3 * 0.974 = 1.299, down from 1.732.
  EXPECT_FLOAT_EQ(f(brv::kCamProjection + 20), float(aspect * std::fabs(p00)));
  expect_row(reinterpret_cast<const float*>(kCamera), 1);
  // The tangent of the half angle grows by (16/9) / (4/3) = 4/3, from 0.577 to 0.770, so 60
  // degrees becomes about 75.
  const double want = 2 * std::atan(std::tan(1.0471976 / 2) * k169 / aspect);
  EXPECT_FLOAT_EQ(f(brv::kCamFov), float(want)) << "written once: a second write would compound";
  EXPECT_FLOAT_EQ(f(brv::kCamAspect), float(aspect));
  const brv::detail::RenderStats s = brv::detail::render_stats();
  // Projection fixes and field-of-view writes are counted apart, and each has to stay at 1 over
  // the five frames.
  EXPECT_EQ(s.cam_fixes, 1u);
  EXPECT_EQ(s.fov_puts, 1u);
  // The game rewrites its own field of view: it is made taller again, from the new value.
  m.put<float>(kCamera + brv::kCamFov, 1.0471976f);
  // The game's value is the same 60 degrees as at first, so the hook has to recognise it as new by
  // comparing with what it last wrote, and the result has to match the first one.
  frame();
  EXPECT_FLOAT_EQ(f(brv::kCamFov), float(want));
  EXPECT_EQ(brv::detail::render_stats().fov_puts, 2u);
  // A camera that asks to be left alone keeps its field of view.
  m.put<uint8_t>(kCamera + brv::kCamFlags, 1);
  // A value that differs from both the game's earlier one and the widened one, so it would be
  // taken as new and made taller if the flag were ignored.
  m.put<float>(kCamera + brv::kCamFov, 0.9f);
  frame();
  EXPECT_EQ(f(brv::kCamFov), 0.9f);
}

}  // namespace
