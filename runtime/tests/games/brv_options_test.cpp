// The PC rows (one property test over every row, then spot values and the
// save order) and the options page on a fake page: the game's registry,
// text setter and rebuild calls are lifted functions of the fake main
// module that record what the hooks asked of them.
#include "games/brv/brv_options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brv_fixture.h"
#include "core/config.h"
#include "games/brv/brv_quality.h"
#include "gfx/extras_state.h"
#include "play/controls.h"
#include "play/play.h"
#include "play/settings.h"
#include "play/vocab.h"

namespace {

namespace brv = zolt::games::brv;
using zolt::play::Settings;
using zolt::test::FakeMain;
using zolt::test::lifted_entry_site;
using zolt::test::lifted_inline_site;
using zolt::test::make_ctx;

constexpr uint64_t kBase = zolt::test::kMainBase;
// Tab numbers as the page stores them at +0x364. The loop over the PC rows starts at kSound, so
// tabs 0 and 1 are left out of it.
constexpr int kSound = 2, kDisplay = 3, kPerformance = 4, kGraphics = 5, kPicture = 6, kMouse = 7, kController = 8;

// No bounds check: r has to stay below kTabs[tab].count.
const brv::OptionRow& row(int tab, int r) { return brv::kTabs[tab].rows[r]; }

std::vector<std::string> fake_devices() { return {"Speakers", "", "Headset"}; }
int two_displays() { return 2; }
// Knows just the first display. For index 2 it returns false, and the row text falls back to
// "Display 2".
bool display_names(int index, char* buffer, int size) {
  if (index != 1) return false;
  std::snprintf(buffer, size_t(size), "1: Main (2560x1440 @ 60 Hz)");
  return true;
}
// At namespace scope, so the pointer given to set_options_env stays valid through a whole test.
const brv::detail::OptionsEnv kEnv = {fake_devices, two_displays, display_names};

class OptionRows : public ::testing::Test {
 protected:
  // The device list set here has three names and differs from fake_devices, so Audio Device values
  // run from 0 (System Default) to 3 ("HDMI").
  void SetUp() override {
    brv::detail::set_options_env(&kEnv);
    brv::detail::options_reset();
    brv::detail::options_set_devices({"Speakers", "Headset", "HDMI"});
  }
  // Takes the fake environment out again, so later tests do not inherit it.
  void TearDown() override { brv::detail::set_options_env(nullptr); }
};

// Settings away from every table entry, so each "leave it" value reads back too.
Settings custom_base() {
  // A "leave it" value changes nothing, so it can read back as itself only if the stored setting
  // matches no listed choice. A contrast of 1.23, for example, fits no color preset, so that row
  // still reads Custom.
  Settings s;
  s.display.quality_preset = "custom";
  s.display.width = 1000;
  s.display.height = 700;
  s.display.fps_limit = 50;
  s.picture.contrast = 1.23;
  return s;
}

TEST_F(OptionRows, EveryValueReadsBackThroughItsSetting) {
  for (int t = kSound; t < brv::kTabCount; ++t) {
    for (int r = 0; r < brv::kTabs[t].count; ++r) {
      const brv::OptionRow& o = row(t, r);
      // This row starts a key capture instead of holding a number. It rests at 100, whatever value
      // was set.
      const bool mouse_mode_key = t == kMouse && r == 6;
      for (int v = o.min; v <= brv::row_largest(o); ++v) {
        // A fresh copy for each value, so a setter that does nothing cannot pass on what the
        // previous value left behind.
        Settings s = custom_base();
        o.set(s, v);
        EXPECT_EQ(brv::row_value(o, s), mouse_mode_key ? 100 : v) << o.label << " value " << v;
      }
    }
  }
}

TEST_F(OptionRows, LeaveItValuesKeepTheStoredSetting) {
  Settings s;
  s.display.width = 1920;
  s.display.height = 1080;
  s.display.fps_limit = 144;
  zolt::gfx::picture_preset("vivid", &s.picture);
  // The last value of these three rows means "keep what is stored": 5 for the window size, 11 for
  // the frame limit, 2 for the color preset.
  row(kDisplay, 2).set(s, 5);
  row(kDisplay, 5).set(s, 11);
  row(kPicture, 5).set(s, 2);
  EXPECT_EQ(s.display.width, 1920);
  EXPECT_EQ(s.display.height, 1080);
  EXPECT_EQ(s.display.fps_limit, 144);
  // The row reads 1 (vivid), not 2, because the preset is worked out from the stored picture
  // values, and these still match vivid.
  EXPECT_EQ(row(kPicture, 5).get(s), 1) << "Custom keeps the vivid values";
  s.picture.contrast = 1.4;
  row(kPicture, 5).set(s, 2);
  EXPECT_EQ(s.picture.contrast, 1.4) << "choosing Custom after a Contrast change keeps it";
}

TEST_F(OptionRows, StoredValuesReadBackClamped) {
  struct Row {
    const char* what;
    int tab, row;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*store)(Settings&);
    int want;
  };
  // The wanted numbers are row values, not settings. Render scale counts in steps of 5 % from 25 %
  // at value 1, with 0 for Auto: 22 is raised to 25 % and reads 1, while 1000 stops at the largest
  // value, 76. A name or number that is not listed falls back to the row's default or Custom
  // value.
  const Row rows[] = {
      {"render scale 22 is 25 %", kDisplay, 7, [](Settings& s) { s.display.render_scale = 22; }, 1},
      {"render scale 1000", kDisplay, 7, [](Settings& s) { s.display.render_scale = 1000; }, 76},
      {"render scale auto", kDisplay, 7, [](Settings& s) { s.display.render_scale = -5; }, 0},
      {"dead zone 0.9", kController, 1, [](Settings& s) { s.pad.deadzone = 0.9; }, 50},
      {"stick range 0.1", kController, 3, [](Settings& s) { s.pad.stick_max = 0.1; }, 50},
      {"volume below 0", kSound, 0, [](Settings& s) { s.volume = -1; }, 0},
      {"peak 50000 nits", kPicture, 2, [](Settings& s) { s.peak_nits = 50000; }, 197},
      {"peak 160 nits", kPicture, 2, [](Settings& s) { s.peak_nits = 160; }, 1},
      {"sharpness 0.35", kPerformance, 1, [](Settings& s) { s.upscale.sharpness = 0.35; }, 7},
      {"an unlisted rate", kDisplay, 5, [](Settings& s) { s.display.fps_limit = 75; }, 11},
      {"no frame limit", kDisplay, 5, [](Settings& s) { s.display.fps_limit = 0; }, 10},
      {"unknown window mode", kDisplay, 0, [](Settings& s) { s.display.window_mode = "Borderless"; }, 0},
      {"unknown preset", kGraphics, 0, [](Settings& s) { s.display.quality_preset = "nope"; }, 7},
      {"anisotropy 3", kGraphics, 2, [](Settings& s) { s.display.anisotropy = 3; }, 0},
      {"vanished device", kSound, 2, [](Settings& s) { s.audio_device = "USB"; }, 0},
      {"listed device", kSound, 2, [](Settings& s) { s.audio_device = "HDMI"; }, 3},
      {"monitor 9 of 2", kDisplay, 1, [](Settings& s) { s.display.monitor = 9; }, 2},
      {"upscaler fsr3", kPerformance, 0, [](Settings& s) { s.upscale.mode = 2; }, 0},
      {"pacing true", kDisplay, 6, [](Settings& s) { s.display.fps_snap = "true"; }, 1},
  };
  for (const Row& r : rows) {
    // Starts from default settings each time, so one stored value cannot affect the next case.
    Settings s;
    r.store(s);
    EXPECT_EQ(brv::row_value(row(r.tab, r.row), s), r.want) << r.what;
  }
}

TEST_F(OptionRows, SpotValuesAndTexts) {
  Settings s;
  // Value 16 is 25 + 15 * 5 = 100 %.
  row(kDisplay, 7).set(s, 16);
  EXPECT_EQ(s.display.render_scale, 100);
  row(kPicture, 2).set(s, 197);
  EXPECT_EQ(s.peak_nits, 10000.0);
  // The row's 0 is shown as "No Limit" but stored as -1, so the row value must not be written to
  // the setting directly.
  row(kPerformance, 4).set(s, 0);
  EXPECT_EQ(s.frames_ahead, -1);
  struct Text {
    int tab, row, value;
    const char* want;
  };
  // Signed rows have their zero inside the range. Black Level moves by 0.005 with zero at 100, so
  // value 0 is -0.500; the Graphics row moves by 0.05 with zero at 40, so value 0 is -2.00. A
  // value past the end of a list, such as 99, takes the text "Custom" in the rows that have it.
  const Text texts[] = {
      {kDisplay, 7, 16, "100%"},
      {kDisplay, 7, 0, "Auto"},
      {kPicture, 2, 197, "10000 nits"},
      {kPicture, 2, 0, "Auto"},
      {kPicture, 8, 100, "+0.000"},
      {kPicture, 8, 0, "-0.500"},
      {kGraphics, 3, 40, "+0.00"},
      {kGraphics, 3, 0, "-2.00"},
      {kPerformance, 4, 0, "No Limit"},
      {kDisplay, 5, 99, "Custom"},
      {kDisplay, 2, 1, "1600 x 900"},
      {kController, 6, 15, "1.00x"},
      {kMouse, 0, 22, "2.2"},
      {kSound, 2, 0, "System Default"},
      {kSound, 2, 2, "Headset"},
      {kDisplay, 1, 0, "Automatic"},
      {kDisplay, 1, 1, "1: Main (2560x1440 @ 60 Hz)"},
      {kDisplay, 1, 2, "Display 2"},
      {kGraphics, 0, 3, "Steam Deck"},
      {kGraphics, 0, 99, "Custom"},
  };
  for (const Text& t : texts) EXPECT_EQ(brv::row_text(row(t.tab, t.row), t.value), t.want) << row(t.tab, t.row).label;
  // Value 0 is the system default, so the largest value equals the number of devices. The monitor
  // row below works the same way, with 0 for Automatic.
  EXPECT_EQ(brv::row_largest(row(kSound, 2)), 3) << "three listed devices";
  EXPECT_EQ(brv::row_largest(row(kDisplay, 1)), 2);
  EXPECT_EQ(brv::row_largest(row(kGraphics, 0)), 7);
  // The stored word is "default", not the "System Default" that the row shows.
  row(kSound, 2).set(s, 0);
  EXPECT_EQ(s.audio_device, "default");
}

TEST_F(OptionRows, MouseModeKeyNamesItsBindings) {
  Settings s;
  EXPECT_EQ(brv::mouse_mode_key_name(s), "None");
  using zolt::play::Act;
  using zolt::play::Binding;
  using zolt::play::InputId;
  // A binding counts if its action is mouse_mode and its context is play or all. The four bindings
  // here cover a wrong context, a match, a wrong action and a second match; the matching names are
  // joined in the order of the bindings.
  s.bindings.push_back(Binding{InputId{InputId::mouse, 2}, zolt::play::Ctx::menu, Act::mouse_mode});
  EXPECT_EQ(brv::mouse_mode_key_name(s), "None") << "a menu binding does not count";
  s.bindings.push_back(Binding{InputId{InputId::mouse, 3}, zolt::play::Ctx::play, Act::mouse_mode});
  s.bindings.push_back(Binding{InputId{InputId::key, 20}, zolt::play::Ctx::all, Act::btn_a});
  s.bindings.push_back(Binding{InputId{InputId::wheel, 1}, zolt::play::Ctx::all, Act::mouse_mode});
  EXPECT_EQ(brv::mouse_mode_key_name(s), "Mouse3, WheelUp");
}

TEST_F(OptionRows, PresetWinsOverDisplayAndFilteringMarksItCustom) {
  Settings s;
  s.display.quality_preset = "switch2";
  s.display.render_scale = 100;
  // Both edits concern the render scale: this one asks for 25 + 35 * 5 = 200 %, and the Steam Deck
  // preset brings its own 75 %. The result shows which of them is applied last.
  brv::detail::options_set_value(kDisplay, 7, 36);  // 200 %
  brv::detail::options_set_value(kGraphics, 0, 3);  // Steam Deck
  EXPECT_TRUE(brv::build_settings(s));
  EXPECT_EQ(s.display.render_scale, 75) << "the preset comes after the Display tab";
  EXPECT_EQ(s.display.fps_limit, 40);
  EXPECT_EQ(s.display.quality_preset, "steamdeck");
  // Filtering is applied after the preset on the same tab, so the settings no longer match Steam
  // Deck and the preset name has to become "custom".
  brv::detail::options_set_value(kGraphics, 2, 4);  // 16x
  Settings t;
  EXPECT_TRUE(brv::build_settings(t));
  EXPECT_EQ(t.display.anisotropy, 16);
  EXPECT_EQ(t.display.quality_preset, "custom") << "a filtering change after the preset";
  // The reset drops the pending edits, so build_settings reports that there is nothing to apply.
  brv::detail::options_reset();
  Settings u;
  EXPECT_FALSE(brv::build_settings(u));
}

// ---- The page ----

constexpr uint64_t kGame = kBase + 0x2000000;
// Addresses of the fake game objects, all inside the fake main module and spaced apart so that
// they do not overlap. The kFn constants further down are offsets instead: kBase has to be added
// before one goes into a virtual table.
constexpr uint64_t kOwner = kBase + 0x2001000;
constexpr uint64_t kRegistry = kBase + 0x2002000;
constexpr uint64_t kVtables = kBase + 0x2003000;
constexpr uint64_t kEntries = kBase + 0x2004000;  // registry entries, 16 bytes each
constexpr uint64_t kRecords = kBase + 0x2005000;  // option records, 24 bytes each
constexpr uint64_t kPage = kBase + 0x2010000;
constexpr uint64_t kPageValues = kBase + 0x2011000;
constexpr uint64_t kOut = kBase + 0x2012000;
constexpr uint64_t kRowPane = kBase + 0x2013000;
constexpr uint64_t kStack = kBase + 0x2100000;
constexpr uint64_t kFnRegistry = 0x1F00000;
constexpr uint64_t kFnEntry = 0x1F00010;

// Holds a copy of the text, because the hook passes a pointer into its stack, which is gone once
// the call returns.
struct TextCall {
  uint64_t widget, element;
  std::string text;
};
// Taken by the text setter and the rebuild functions, since hooks may run while another thread is
// busy in the frame call.
std::mutex g_calls_lock;
std::vector<TextCall> g_texts;
// The two arguments are packed into one number: x1 = 1 and x2 = 1 give 3, x1 = 1 and x2 = 0 give
// 2.
std::vector<std::pair<uint64_t, uint64_t>> g_rebuilds;  // (offset, x1 * 2 + x2)
// How many option records the fake registry knows, counted from id 37. At 14 it covers ids 37 to
// 50, which is a full page.
std::atomic<int> g_records_found{14};

// Guest addresses are also valid host pointers here, so the text in x3 can be read directly.
void lifted_set_text(Ctx* ctx) {
  std::lock_guard<std::mutex> hold(g_calls_lock);
  g_texts.push_back({ctx->x[0], ctx->x[1], reinterpret_cast<const char*>(ctx->x[3])});
  EXPECT_EQ(ctx->x[2], 168u);
  // A callee may overwrite what lies below its stack pointer, so the hook must lower sp beneath
  // the text before it makes the call.
  EXPECT_LT(ctx->sp, ctx->x[3]) << "the text lies above the callee's stack";
}
void lifted_registry(Ctx* ctx) { ctx->x[0] = kRegistry; }
// Returns the entry's address, or 0 for an id past the known records. With five known, id 41 gives
// kEntries + 64 and id 42 gives 0.
void lifted_entry(Ctx* ctx) {
  const uint64_t id = ctx->x[1];
  ctx->x[0] = int(id) - 37 < g_records_found.load() ? kEntries + 16 * (id - 37) : 0;
}
// A lifted function receives nothing but the context, so the offset is a template argument. That
// gives each of the three rebuild functions its own body, which can record which one was called.
template <uint64_t Offset>
void lifted_rebuild(Ctx* ctx) {
  std::lock_guard<std::mutex> hold(g_calls_lock);
  g_rebuilds.emplace_back(Offset, ctx->x[1] * 2 + ctx->x[2]);
}

// The tab bar's children 1582 to 1587: even ids are icons (kind 73).
constexpr uint64_t kChildren = kBase + 0x2020000;
constexpr uint64_t kFnPaneCount = 0x1F00030;
// Packed like the rebuild arguments: 5136 stands for property 5 with value 136.
std::vector<std::pair<uint64_t, uint64_t>> g_properties;  // (child, property * 1000 + value)
// Returns the child in x0 and writes its kind through the pointer in x2. Children lie 0x100 apart,
// so id 1584 is at kChildren + 0x200.
void lifted_bar_child(Ctx* ctx) {
  const uint64_t id = ctx->x[1];
  *reinterpret_cast<uint16_t*>(ctx->x[2]) = id % 2 == 0 ? 73 : 12;
  EXPECT_LT(ctx->sp, ctx->x[2]) << "the result slot lies above the callee's stack";
  ctx->x[0] = kChildren + 0x100 * (id - 1582);
}
// The hook passes the address 48 bytes into the child; taking that off makes the record comparable
// with what lifted_bar_child returned.
void lifted_child_property(Ctx* ctx) { g_properties.emplace_back(ctx->x[0] - 48, ctx->x[1] * 1000 + ctx->x[2]); }

// A row pane's value widget and its layout: element 20 is the second node.
constexpr uint64_t kWidget = kBase + 0x2030000;
constexpr uint64_t kLayout = kBase + 0x2031000;
constexpr uint64_t kNodes = kBase + 0x2032000;
constexpr uint64_t kTextPane = kBase + 0x2033000;
// Knows a single object, the one the slider test links at kWidget + 8. If the lookup passes any
// other address it gets no layout.
void lifted_layout(Ctx* ctx) { ctx->x[0] = ctx->x[0] == kWidget + 0x500 ? kLayout : 0; }
// Maps an element number to a position in the layout's node list; position 1 is the second node.
void lifted_element_index(Ctx* ctx) { ctx->x[0] = ctx->x[1] == 20 ? 1 : 0; }
void lifted_pane_count(Ctx* ctx) { ctx->x[0] = 3; }

// Stands in for key capture. begin_capture turns it on, press supplies a key, and the next
// capture_result hands that key out and ends the capture. The flags are atomic because the menu
// hook starts a capture while options_frame may be polling on another thread.
class CaptureHost : public brvtest::FakeHost {
 public:
  std::atomic<bool> on{false};
  std::atomic<bool> has{false};
  std::atomic<int> cancels{0};
  zolt::play::InputId next;
  zolt::play::InputId reserved{zolt::play::InputId::key, 58};  // F1
  void begin_capture() override { on = true; }
  bool capturing() override { return on; }
  bool capture_result(zolt::play::InputId* input) override {
    // The exchange takes the press and clears it in one step, so a key is delivered once.
    if (!has.exchange(false)) return false;
    on = false;
    *input = next;
    return true;
  }
  void cancel_capture() override {
    on = false;
    ++cancels;
  }
  bool reserved_key(const zolt::play::InputId& input) override { return input == reserved; }
  // The key is written before the flag is raised; in the other order a reader could see the flag
  // and still pick up the old key.
  void press(zolt::play::InputId input) {
    next = input;
    has = true;
  }
};

// Sets up a fake game with an options page, then drives the hooks the way the game would: open the
// page, store a value, change tabs, commit. Helpers that expect the game's own function to run on
// check that too, so a hook that wrongly swallows a call fails here.
class OptionsPage : public ::testing::Test {
 protected:
  // The order matters: functions, objects and settings are in place before options_install runs at
  // the end, and the recorded calls of an earlier test are cleared first because they are globals.
  void SetUp() override {
    ASSERT_TRUE(m.ok());
    brv::detail::set_options_env(&kEnv);
    brv::detail::options_reset();
    g_texts.clear();
    g_rebuilds.clear();
    g_properties.clear();
    g_records_found = 14;
    m.function(brv::kSiteOptOpen, lifted_entry_site<brv::kSiteOptOpen>)
        .function(brv::kSiteOptValue, lifted_entry_site<brv::kSiteOptValue>)
        .function(brv::kSiteOptValueNames, lifted_entry_site<brv::kSiteOptValueNames>)
        .function(brv::kSiteOptRowDrawn, lifted_inline_site<brv::kSiteOptRowDrawn>)
        .function(brv::kSiteOptSliderText, lifted_inline_site<brv::kSiteOptSliderText>)
        .function(brv::kSiteOptTextById, lifted_entry_site<brv::kSiteOptTextById>)
        .function(brv::kSiteOptCommit, lifted_entry_site<brv::kSiteOptCommit>)
        .function(brv::kSiteOptStore, lifted_entry_site<brv::kSiteOptStore>)
        .function(brv::kSiteOptTabPrev, lifted_entry_site<brv::kSiteOptTabPrev>)
        .function(brv::kSiteOptTabNext, lifted_entry_site<brv::kSiteOptTabNext>)
        .function(brv::kSiteOptListCap, lifted_inline_site<brv::kSiteOptListCap>)
        .function(brv::kSiteOptBarList, lifted_inline_site<brv::kSiteOptBarList>)
        .function(brv::kSiteOptBarState, lifted_inline_site<brv::kSiteOptBarState>)
        .function(brv::kSiteOptBarIcons, lifted_inline_site<brv::kSiteOptBarIcons>)
        .function(brv::kSiteOptBarTitle, lifted_entry_site<brv::kSiteOptBarTitle>)
        .function(brv::kFnBarChild, lifted_bar_child)
        .function(brv::kFnChildProperty, lifted_child_property)
        .function(brv::kFnLayout, lifted_layout)
        .function(brv::kFnElementIndex, lifted_element_index)
        .function(kFnPaneCount, lifted_pane_count)
        .function(brv::kFnSetText, lifted_set_text)
        .function(kFnRegistry, lifted_registry)
        .function(kFnEntry, lifted_entry)
        .function(brv::kFnRebuild[0], lifted_rebuild<brv::kFnRebuild[0]>)
        .function(brv::kFnRebuild[1], lifted_rebuild<brv::kFnRebuild[1]>)
        .function(brv::kFnRebuild[2], lifted_rebuild<brv::kFnRebuild[2]>);
    // The registry: game object -> owner (virtual 0x38) -> registry (virtual 0x30) -> entries.
    m.put<uint64_t>(kBase + brv::kGameObjectSlot, kGame);
    // The chain the hooks follow to a record: the game object holds the owner at +0x838, and the
    // first word of the owner and of the registry is the address of a virtual table. The slots at
    // +0x38 and +0x30 of those tables hold full addresses, not offsets.
    m.put<uint64_t>(kGame + 0x838, kOwner);
    m.put<uint64_t>(kOwner, kVtables);
    m.put<uint64_t>(kVtables + 0x38, kBase + kFnRegistry);
    m.put<uint64_t>(kRegistry, kVtables + 0x100);
    m.put<uint64_t>(kVtables + 0x100 + 0x30, kBase + kFnEntry);
    // The second word of each 16-byte entry points to its 24-byte record.
    for (uint64_t i = 0; i < 14; ++i) m.put<uint64_t>(kEntries + 16 * i + 8, kRecords + 24 * i);
    m.commit(kRecords, 24 * 14);
    // The stack grows down, so the memory is committed below kStack, where sp starts.
    m.commit(kStack - 0x10000, 0x10000);
    // An options page on the Display tab whose values load from the settings.
    m.commit(kPage, 0x400);
    // 1 at +0x90 lets tab changes through; the busy test puts 3 here to see one refused.
    m.put<uint32_t>(kPage + 0x90, 1);
    m.put<uint8_t>(kPage + 0x360, 2);
    m.put<uint32_t>(kPage + 0x364, kDisplay);
    m.put<uint64_t>(kPage + 0xA8, kPageValues);
    m.put<uint32_t>(kPage + 0xB0, 14);
    // A page entry takes 12 bytes: the option id at +0, the current value at +4 and the initial
    // value at +8. The last one, id 50, is the sentinel.
    for (uint8_t i = 0; i < 14; ++i) m.put<uint8_t>(kPageValues + 12 * i, uint8_t(37 + i));
    zolt::play::apply_settings(start_settings());
    zolt::gfx::picture_live();  // loads the picture settings before a test previews one
    brv::options_install(kBase, &host);
  }
  void TearDown() override { brv::detail::set_options_env(nullptr); }

  static Settings start_settings() {
    // Gives the capture test a known starting key, "Mouse2". The size of 1280 x 720 below is the
    // first choice of the Window Size row.
    Settings s = zolt::play::default_settings();
    s.bindings.push_back(zolt::play::Binding{zolt::play::InputId{zolt::play::InputId::mouse, 2}, zolt::play::Ctx::play,
                                             zolt::play::Act::mouse_mode});
    s.display.width = 1280;
    s.display.height = 720;
    return s;
  }
  Ctx ctx(uint64_t x0 = kPage) {
    Ctx c = make_ctx();
    c.x[0] = x0;
    c.sp = kStack;
    return c;
  }
  // Returns true if the game's own function ran after the hook, false if the hook replaced it.
  bool call(uint64_t site, Ctx& c) {
    m.call(c, site);
    return FakeMain::ran_on(c);
  }
  // The copy into the page is skipped while the PC rows are hidden, because the entries then do
  // not belong to them.
  void open() {
    Ctx c = ctx();
    EXPECT_TRUE(call(brv::kSiteOptOpen, c)) << "the game's page opening runs as usual";
    // The game then fills its page entries from the option values.
    if (brv::detail::options_view().active) brv::store_to_vector();
  }
  const uint8_t* record(int place) const { return reinterpret_cast<const uint8_t*>(kRecords + 24 * place); }
  // Example: id 44 is place 7, so its value lies at kPageValues + 84 + 4. The result is a
  // reference, so tests can also edit the page through it.
  int32_t& entry_value(int id) { return *reinterpret_cast<int32_t*>(kPageValues + 12 * (id - 37) + 4); }
  int32_t& entry_initial(int id) { return *reinterpret_cast<int32_t*>(kPageValues + 12 * (id - 37) + 8); }
  // Some of the page's words are unaligned (+0x385).
  uint32_t page_u32(uint64_t off) const {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(kPage + off), sizeof v);
    return v;
  }
  uint8_t page_u8(uint64_t off) const { return *reinterpret_cast<const uint8_t*>(kPage + off); }
  // Returns the hook's answer in x0: 1 if the tab changed, something else if the page refused.
  bool step(int direction) {
    Ctx c = ctx();
    const bool ran = call(direction > 0 ? brv::kSiteOptTabNext : brv::kSiteOptTabPrev, c);
    EXPECT_FALSE(ran) << "the tab change replaces the game's";
    return c.x[0] == 1;
  }
  // The hook runs before the page entry changes, the same order as in the game, so during the call
  // the entry still has its old value.
  void store(int id, int value) {
    Ctx c = ctx();
    c.x[1] = uint64_t(id);
    c.x[2] = uint64_t(uint32_t(value));
    EXPECT_TRUE(call(brv::kSiteOptStore, c));
    entry_value(id) = value;  // the game keeps it in its page
  }
  // x1 chooses between saving (1) and leaving without saving (0). The game's own commit runs in
  // both cases.
  void commit(bool save) {
    Ctx c = ctx();
    c.x[1] = save ? 1 : 0;
    EXPECT_TRUE(call(brv::kSiteOptCommit, c));
  }

  FakeMain m;
  CaptureHost host;
  zolt::test::LogCapture log;
};

TEST_F(OptionsPage, MissingRecordsKeepThePcRowsHidden) {
  // Two openings without records, but one line in the log: the message is not repeated, not even
  // by the later opening that finds five.
  g_records_found = 0;
  open();
  open();
  EXPECT_EQ(log.count("options: the option records were not found, the PC rows stay hidden"), 1u);
  EXPECT_FALSE(brv::detail::options_view().active);
  EXPECT_EQ(record(0)[18], 0) << "nothing written";
  // Five found: still hidden this time; later openings go on with those five.
  g_records_found = 5;
  // The opening that first finds records still hides the rows, and the one after it shows them.
  // This is why open is called twice.
  open();
  EXPECT_FALSE(brv::detail::options_view().active);
  open();
  EXPECT_TRUE(brv::detail::options_view().active);
  // Byte 18 holds the row's place on the tab. The record at place 5 was not found, so it keeps the
  // zero of fresh memory.
  EXPECT_EQ(record(4)[18], 4);
  EXPECT_EQ(record(5)[18], 0) << "an unknown record is left alone";
  EXPECT_EQ(log.count("the option records were not found"), 1u);
}

TEST_F(OptionsPage, OpeningWritesTheTabsRecords) {
  EXPECT_EQ(log.count("options: PC settings in the game's menu are on (9 tabs)"), 1u);
  open();
  ASSERT_TRUE(brv::detail::options_view().active);
  EXPECT_EQ(brv::detail::options_view().tab, kDisplay);
  // The byte at +0x361 is the tab number plus one: 3 + 1 = 4.
  EXPECT_EQ(page_u8(0x361), 4);
  EXPECT_EQ(brv::detail::options_value(kDisplay, 2), 0) << "1280 x 720 loaded from the settings";
  // Window Mode (a list) at place 0, Render Scale (a slider) at 7, nothing at 8.
  const uint8_t list[23] = {0x21, 3, 0x21, 3, 1, 0, 2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 2, 0, 40, 3};
  EXPECT_EQ(std::memcmp(record(0), list, 4), 0);
  // Bytes 9 to 14 and 20 are left out, so this test makes no demand on them.
  for (int i : {4, 5, 6, 7, 8, 15, 16, 17, 18, 19, 21, 22}) EXPECT_EQ(record(0)[i], list[i]) << "byte " << i;
  // Byte 4 is 2 for a slider and 1 for a list, byte 6 is the largest value, and byte 21 is 40 plus
  // the place: 40 + 7 = 47.
  EXPECT_EQ(record(7)[4], 2);
  EXPECT_EQ(record(7)[6], 76);
  EXPECT_EQ(record(7)[21], 47);
  // 0xEE in byte 18 marks a record as hidden. The Display tab has no row at place 8, so its record
  // has to carry the mark.
  EXPECT_EQ(record(8)[18], 0xEE);
  EXPECT_EQ(record(8)[6], 1);
  const uint8_t sentinel[8] = {0x2E, 3, 0x2E, 3, 1, 0, 1, 0};
  EXPECT_EQ(std::memcmp(record(13), sentinel, 8), 0);
  EXPECT_EQ(record(13)[18], 0xEE);
  EXPECT_EQ(record(13)[21], 53);

  // The game asks values and texts of the rows on show.
  Ctx v = ctx();
  // Id 39 is place 2, Window Size. The hook answers in place of the game and writes value 0 at
  // +0x358 of the result.
  v.x[1] = 39;
  v.x[2] = 1;
  v.x[3] = kOut;
  m.commit(kOut, 0x400);
  EXPECT_FALSE(call(brv::kSiteOptValue, v));
  EXPECT_EQ(*reinterpret_cast<const int32_t*>(kOut + 0x358), 0);
  Ctx d = ctx(0x1234);
  d.x[1] = 77;
  // Description texts are numbered from 801 by place, so this asks for the one of Render Scale at
  // place 7.
  d.x[2] = 801 + 7;
  EXPECT_FALSE(call(brv::kSiteOptTextById, d));
  ASSERT_EQ(g_texts.size(), 1u);
  EXPECT_EQ(g_texts[0].widget, 0x1234u);
  EXPECT_EQ(g_texts[0].element, 77u);
  EXPECT_EQ(g_texts[0].text,
            "The game's resolution; 100% is 1920 x 1080. Auto follows the window. Applies after a restart.");
  Ctx n = ctx(0x5678);
  // The option id is in the low byte, with another bit set above it, so the hook has to mask the
  // argument. Window Mode has three values, which adds three texts to the one already recorded.
  n.x[2] = 0x100 | 37;
  EXPECT_FALSE(call(brv::kSiteOptValueNames, n));
  ASSERT_EQ(g_texts.size(), 4u);
  EXPECT_EQ(g_texts[3].element, 9u);
  EXPECT_EQ(g_texts[3].text, "Fullscreen");
  // A row pane keeps its option id at +0x420; 41 is place 4, VSync.
  m.put<uint8_t>(kRowPane + 0x420, 37 + 4);
  Ctx r = ctx(0);
  r.x[19] = kRowPane;
  call(brv::kSiteOptRowDrawn, r);
  EXPECT_EQ(g_texts.back().text, "VSync");
  EXPECT_EQ(g_texts.back().element, 4u);
}

TEST_F(OptionsPage, AnotherKindOfPageHidesEveryRecord) {
  // Opens as a PC page first, so the records are filled in and the second opening has something to
  // hide.
  open();
  m.put<uint32_t>(kPage + 0x358, 9);
  open();
  EXPECT_FALSE(brv::detail::options_view().active);
  for (int place = 0; place < 14; ++place) EXPECT_EQ(record(place)[18], 0xEE) << place;
  Ctx d = ctx();
  d.x[2] = 801;
  EXPECT_FALSE(call(brv::kSiteOptTextById, d)) << "description ids stay answered";
  EXPECT_TRUE(g_texts.empty()) << "but nothing is written";
}

TEST_F(OptionsPage, TabsWrapAndABusyPageRefuses) {
  // Starts on the last tab, so one step forward has to wrap to tab 0 and one step back has to
  // return to tab 8.
  m.put<uint32_t>(kPage + 0x364, 8);
  open();
  EXPECT_TRUE(step(+1));
  EXPECT_EQ(page_u32(0x364), 0u);
  EXPECT_EQ(page_u8(0x361), 1);
  // Which functions rebuild the page, in what order and with which packed arguments. This is
  // compared before the second step, which adds its own calls to the list.
  const std::vector<std::pair<uint64_t, uint64_t>> rebuilds = {
      {brv::kFnRebuild[0], 0}, {brv::kFnRebuild[1], 3}, {brv::kFnRebuild[2], 2}};
  EXPECT_EQ(g_rebuilds, rebuilds);
  EXPECT_TRUE(step(-1));
  EXPECT_EQ(page_u32(0x364), 8u);
  EXPECT_EQ(page_u8(0x361), 9);
  struct Busy {
    uint64_t off;
    uint32_t value;
  };
  // Each word is tried alone and then restored, so a refusal comes from that word and not from the
  // one before it.
  for (const Busy& b : {Busy{0x90, 3}, Busy{0x350, 1}, Busy{0x385, 1}}) {
    const uint32_t old = page_u32(b.off);
    m.put<uint32_t>(kPage + b.off, b.value);
    EXPECT_FALSE(step(+1)) << "busy at +0x" << std::hex << b.off;
    EXPECT_EQ(page_u32(0x364), 8u);
    m.put<uint32_t>(kPage + b.off, old);
  }
}

TEST_F(OptionsPage, SentinelShowsAnEditOnAnotherTab) {
  open();
  // Changed in the page entry without a store call, so the tab change itself must read the page
  // back before it loads the next tab, or the edit would be lost.
  entry_value(37 + 7) = 36;  // Render Scale moved on the Display tab
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(step(+1));
  EXPECT_EQ(brv::detail::options_view().tab, kMouse);
  // The game compares value and initial value to find unsaved changes, and it sees just the tab on
  // show. The sentinel entry is made to differ so that an edit on the Display tab still counts
  // here.
  EXPECT_EQ(entry_value(50), 0);
  EXPECT_EQ(entry_initial(50), 1) << "value and initial differ: unsaved changes elsewhere";
  EXPECT_EQ(page_u8(0x383), 1);
  EXPECT_EQ(entry_value(37 + 6), 100) << "the Mouse Mode Key row";
  EXPECT_EQ(brv::detail::options_value(kDisplay, 7), 36);
}

TEST_F(OptionsPage, SaveAppliesOnlyChangesAndCancelRestoresThePicture) {
  open();
  // Counts the times the menu applied settings. It is compared with a starting value because the
  // counter may not begin at zero.
  const uint64_t edits = zolt::play::game_menu_edits();
  commit(true);
  EXPECT_EQ(zolt::play::game_menu_edits(), edits) << "no change, no apply";

  // Window Size one step right and saved: play mode gets 1600 x 900.
  entry_value(37 + 2) = 1;
  commit(true);
  EXPECT_EQ(zolt::play::game_menu_edits(), edits + 1);
  EXPECT_EQ(zolt::play::current_settings().display.width, 1600);
  EXPECT_EQ(zolt::play::current_settings().display.height, 900);
  EXPECT_EQ(brv::detail::options_committed(kDisplay, 2), 1);

  // Contrast previews at once; cancelling with revert puts the picture back.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(step(+1));
  ASSERT_EQ(brv::detail::options_view().tab, kPicture);
  // Contrast moves by 0.01 with 1.00 at value 50, so 90 is 1.40.
  store(37 + 6, 90);  // contrast 1.40
  EXPECT_FLOAT_EQ(zolt::gfx::picture_live().contrast, 1.4f);
  // 1 at +0x354 asks for the changes to be undone when the page is left without saving. The live
  // picture, the option value and the page entry must then all return to the committed state.
  m.put<uint32_t>(kPage + 0x354, 1);
  commit(false);
  EXPECT_FLOAT_EQ(zolt::gfx::picture_live().contrast, 1.0f);
  EXPECT_EQ(brv::detail::options_value(kPicture, 6), brv::detail::options_committed(kPicture, 6));
  EXPECT_EQ(entry_value(37 + 6), 50) << "the page shows the committed value again";
}

TEST_F(OptionsPage, MouseModeKeyCapture) {
  using zolt::play::InputId;
  m.put<uint32_t>(kPage + 0x364, kMouse);
  open();
  // A step in either direction starts a capture: 101 here, 99 further down. The number itself is
  // not kept.
  store(37 + 6, 101);
  EXPECT_TRUE(host.on);
  EXPECT_TRUE(brv::detail::options_view().capturing);
  EXPECT_EQ(log.count("options: Mouse Mode Key: waiting for a key"), 1u);
  char text[64];
  EXPECT_STREQ(brv::mouse_mode_text(0, text, sizeof text), "Press the new key (Esc: cancel)");

  // The overlay's key is refused; the binding stays.
  host.press(host.reserved);
  brv::options_frame();
  EXPECT_EQ(log.count("options: Mouse Mode Key: F1 opens the settings page, the key stays"), 1u);
  EXPECT_EQ(brv::mouse_mode_key_name(zolt::play::current_settings()), "Mouse2");

  // A new key replaces every mouse_mode binding and a play binding of that key.
  Settings s = zolt::play::current_settings();
  // Gives Q another use in play first. After the capture Q must have one binding left, the mouse
  // mode one, or a press would do two things.
  s.bindings.push_back(zolt::play::Binding{InputId{InputId::key, 20}, zolt::play::Ctx::play, zolt::play::Act::btn_x});
  zolt::play::apply_settings(s);
  store(37 + 6, 99);
  host.press(InputId{InputId::key, 20});  // Q
  brv::options_frame();
  const Settings after = zolt::play::current_settings();
  EXPECT_EQ(brv::mouse_mode_key_name(after), "Q");
  EXPECT_EQ(std::count_if(after.bindings.begin(), after.bindings.end(),
                          [](const zolt::play::Binding& b) {
                            return b.input == InputId{InputId::key, 20};
                          }),
            1);
  EXPECT_EQ(log.count("options: Mouse Mode Key = Q"), 1u);
  // The new key is held as pending until a later frame finds it in the settings, so the row does
  // not briefly show the old name.
  EXPECT_EQ(brv::detail::options_view().pending_key, "Q");
  brv::options_frame();
  EXPECT_EQ(brv::detail::options_view().pending_key, "") << "the settings show it now";

  // Esc: the capture ends without a result.
  store(37 + 6, 100);
  // Capturing stops with no key waiting, which is how a cancelled capture looks from
  // options_frame. It must clean up once and leave the binding alone.
  host.on = false;
  brv::options_frame();
  EXPECT_EQ(host.cancels.load(), 1);
  EXPECT_FALSE(brv::detail::options_view().capturing);
  EXPECT_EQ(brv::mouse_mode_key_name(zolt::play::current_settings()), "Q");
}

TEST_F(OptionsPage, TabBarOfNineWithTitlesAndIcons) {
  brv::options_install(kBase, &host);  // a second start of play mode places nothing twice
  constexpr uint64_t kBar = kBase + 0x2040000, kBarPane = kBase + 0x2041000, kList = kBase + 0x2042000;
  constexpr uint64_t kItems = kBase + 0x2043000, kBarObject = kBase + 0x2044000;
  // The bar points to a list made of an item pointer, a count and a capacity, with 12 bytes for
  // each item.
  m.put<uint64_t>(kBar + 8, kList);
  m.put<uint64_t>(kList, kItems);
  m.put<uint64_t>(kList + 8, 3);
  m.put<uint64_t>(kList + 16, 8);  // room for five more only
  m.commit(kItems, 12 * 9);
  m.commit(kBarObject, 0x100);
  m.commit(kChildren, 0x1000);
  struct Built {
    uint32_t w24;
    uint32_t tabs;
    uint64_t items;
  };
  // The first case must leave the bar as it is, so the second starts again from three items. There
  // the tab count becomes 9, but the list stops at its capacity of 8 and must not write past it.
  for (const Built& b : {Built{9, 3, 3}, Built{0, 9, 8}}) {
    Ctx c = ctx(kBar);
    c.x[24] = b.w24;
    c.x[19] = kBarPane;
    c.x[21] = kBarObject;
    call(brv::kSiteOptBarList, c);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(kBar + 0x78), b.tabs) << "w24 " << b.w24;
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(kList + 8), b.items) << "appended up to the capacity";
  }
  const uint32_t* item = reinterpret_cast<const uint32_t*>(kItems + 12 * 7);
  EXPECT_EQ(item[0], 47u);
  EXPECT_EQ(item[1], 7u) << "tabs 3 to 7 fit";
  Ctx cap = ctx();
  call(brv::kSiteOptListCap, cap);
  EXPECT_EQ(cap.x[1], 9u);
  // The site has to deliver this word in x1 as well as set the tab count, because the game's code
  // after it goes on with x1.
  m.put<uint32_t>(kBase + 0x2045000 + 0x20, 77);
  Ctx st = ctx();
  st.x[21] = kBarObject;
  st.x[9] = kBase + 0x2045000;
  call(brv::kSiteOptBarState, st);
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(kBarObject + 0xA4), 9);
  EXPECT_EQ(st.x[1], 77u);
  Ctx icons = ctx();
  call(brv::kSiteOptBarIcons, icons);
  // Ids 1582, 1584 and 1586 are of kind 73, and each gets property 5 = 136 and property 6 = 135.
  // The odd ids are of kind 12 and must stay untouched.
  const std::vector<std::pair<uint64_t, uint64_t>> want = {{kChildren, 5136},         {kChildren, 6135},
                                                           {kChildren + 0x200, 5136}, {kChildren + 0x200, 6135},
                                                           {kChildren + 0x400, 5136}, {kChildren + 0x400, 6135}};
  EXPECT_EQ(g_properties, want) << "only the icon children";
  struct Title {
    uint32_t tab;
    bool answered;
    const char* text;
  };
  // Tabs with PC rows get their title from the hook. Tab 1 belongs to the game, so its own
  // function has to run.
  for (const Title& t : {Title{5, true, "Graphics"}, Title{8, true, "Controller"}, Title{1, false, ""}}) {
    g_texts.clear();
    m.put<uint32_t>(kBarPane + 0xAC, t.tab);
    // The title call passes just the bar object. The list calls above are where that object and
    // the pane holding the tab number appear together, so they have to come first.
    Ctx title = ctx(kBarObject);
    EXPECT_EQ(call(brv::kSiteOptBarTitle, title), !t.answered) << t.tab;
    if (t.answered) {
      ASSERT_EQ(g_texts.size(), 1u);
      EXPECT_EQ(g_texts[0].element, 25u);
      EXPECT_EQ(g_texts[0].text, t.text);
    }
  }
}

TEST_F(OptionsPage, SliderTextWidensItsPane) {
  m.put<uint32_t>(kPage + 0x364, kPicture);
  open();
  // Row pane -> value widget -> layout with panes; element 20 sits at node 1.
  m.put<uint8_t>(kRowPane + 0x420, 37 + 8);  // Black Level
  // From here on the test builds the path text_pane follows: row pane, value widget, layout, node
  // list, pane. Element 20 maps to index 1, so the pane has to hang on the second node, reached
  // through the first node's link at +8.
  m.put<uint64_t>(kRowPane + 0x68, kWidget);
  m.put<uint64_t>(kWidget + 8, kWidget + 0x500);
  m.put<uint16_t>(kLayout + 0x92, 21);
  m.put<uint64_t>(kLayout + 0x10, kVtables + 0x200);
  m.put<uint64_t>(kVtables + 0x200 + 0x20, kBase + kFnPaneCount);
  m.put<uint64_t>(kLayout + 0x20, kNodes);
  m.put<uint64_t>(kNodes + 8, kNodes + 0x40);
  m.put<uint64_t>(kNodes + 0x40 + 0x10, kTextPane);
  m.put<uint64_t>(kLayout + 0x28, kTextPane + 0x800);
  // The byte at +0x112 is the kind of pane; 2 is a text pane. Setting it to 1 at the end makes the
  // lookup return 0.
  m.put<uint8_t>(kTextPane + 0x112, 2);
  // The width starts at 300 and must grow to 420 to fit the longer text.
  m.put<int16_t>(kTextPane + 0xF0, 300);
  Ctx c = ctx(0);
  c.x[19] = kRowPane;
  // x20 carries the slider's value, and 100 is the zero point of Black Level.
  c.x[20] = 100;
  EXPECT_EQ(brv::text_pane(&c, kRowPane), kTextPane);
  call(brv::kSiteOptSliderText, c);
  ASSERT_FALSE(g_texts.empty());
  EXPECT_EQ(g_texts.back().element, 20u);
  EXPECT_EQ(g_texts.back().text, "+0.000");
  EXPECT_EQ(*reinterpret_cast<const int16_t*>(kTextPane + 0xF0), 420);
  // A list row's text is the game's own value name.
  g_texts.clear();
  m.put<uint8_t>(kRowPane + 0x420, 37 + 5);  // Color Preset
  call(brv::kSiteOptSliderText, c);
  EXPECT_TRUE(g_texts.empty());
  // A pane that is not a text pane does not count.
  m.put<uint8_t>(kTextPane + 0x112, 1);
  EXPECT_EQ(brv::text_pane(&c, kRowPane), 0u);
}

TEST_F(OptionsPage, MenuHooksAndFrameOnTwoThreads) {
  m.put<uint32_t>(kPage + 0x364, kMouse);
  open();
  m.put<uint8_t>(kRowPane + 0x420, 37 + 6);
  std::atomic<bool> done{false};
  // Plays the part of the frame thread: it polls for capture results and feeds in keys 4 to 23, a
  // range without the reserved key 58, so bindings really change while the menu hooks run.
  std::thread frame([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      brv::options_frame();
      if (i % 3 == 0) host.press(zolt::play::InputId{zolt::play::InputId::key, 4 + i % 20});
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Alternates between 100 and 101 so that captures keep starting while the other thread
    // finishes them.
    store(37 + 6, 100 + i % 2);
    Ctx r = ctx(0);
    r.x[19] = kRowPane;
    call(brv::kSiteOptRowDrawn, r);
    char text[64];
    brv::mouse_mode_text(0, text, sizeof text);
  }
  // Lets the frame loop stop early. The join has to come before the test ends, because the thread
  // uses the fixture's host.
  done = true;
  frame.join();
  SUCCEED() << "ThreadSanitizer reports any unguarded sharing here";
}

}  // namespace
