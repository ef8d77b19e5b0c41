// The play settings record: the defaults the controls file writers rely
// on, copies that carry everything, and the start-up shortcuts' lines.
#include <gtest/gtest.h>

#include <string>

#include "play/settings.h"

namespace {

using namespace zolt::play;

// Pins the defaults of a fresh settings record, then checks that copies own their data and that
// the fastboot settings survive being written and read. For the copies, one function fills a
// record with long texts and many bindings, and another compares it with copies whose source has
// been deleted. The fastboot tests drive fastboot_apply from a table of key and value texts, then
// feed it the lines that fastboot_format writes. Each test builds its own records, so their order
// does not matter.
TEST(PlaySettings, DefaultsTheFileWritersRelyOn) {
  const Settings s;
  EXPECT_TRUE(s.bindings.empty());
  for (const Output& o : s.outputs) EXPECT_EQ(o, Output{});
  EXPECT_EQ(s.fps.key, (InputId{InputId::key, 59}));
  EXPECT_EQ(input_name(s.fps.key), "F2");
  EXPECT_EQ(pad_combo_text(s.quit_pad), "back+start");
  EXPECT_EQ(s.quit_key, InputId{});
  EXPECT_EQ(s.overlay_pad, 0u);
  // MetalFX only where Metal is: FSR 1 here.
  EXPECT_EQ(s.upscale.mode, 1);
  EXPECT_EQ(s.upscale.quality, 1);
  EXPECT_EQ(s.display.fps_limit, 60);
  EXPECT_EQ(s.display.window_mode, "windowed");
  EXPECT_EQ(s.display.quality_preset, "switch2");
  EXPECT_FALSE(s.display.vsync);
  for (int64_t m : s.pad.map) EXPECT_EQ(m, -1);
  EXPECT_DOUBLE_EQ(s.yaw, 0.000767945);
  EXPECT_DOUBLE_EQ(s.alt_pitch, s.alt_yaw);
  EXPECT_EQ(s.tap_ms, 200);
  EXPECT_EQ(s.hold_ms, 250);
  EXPECT_EQ(s.double_ms, 300);
  EXPECT_EQ(s.pulse_ms, 80);
  EXPECT_TRUE(s.menu_cursor);
  EXPECT_TRUE(s.wheel_cycles);
  EXPECT_EQ(s.prompt_style, PromptStyle::auto_);
  EXPECT_EQ(s.hdr_mode, 1);
  EXPECT_EQ(s.tweaks.arm_glow.mode, 0);
  EXPECT_EQ(s.tweaks.shell_color.green, 90);
  EXPECT_EQ(s.fastboot.menu_speed, 2);
  EXPECT_FALSE(s.upgraded);
  EXPECT_TRUE(s.upgrade_added.empty());
}

// Moves the members that expect_same compares away from their defaults, so a copy that skips one
// is noticed. A member added to one of the two functions belongs in the other as well.
Settings busy_record() {
  Settings s;
  // Key codes run from 4 to 103 and then repeat, but the last field is i, so rows 0 and 100 share
  // code 4 and still differ.
  for (int i = 0; i < 200; ++i)
    s.bindings.push_back({{InputId::key, 4 + i % 100}, static_cast<Ctx>(i % 6), static_cast<Act>(i % kActCount),
                          static_cast<Trig>(i % 5), i});
  for (size_t a = 0; a < kActCount; ++a) s.outputs[a] = {a * 3, 0.5f, -0.5f, 1.0f, -1.0f};
  for (size_t i = 0; i < kPadSrcCount; ++i) s.pad.map[i] = static_cast<int64_t>(i) * 7;
  s.upgraded = true;
  // Over 300 characters do not fit a string's inline buffer, so the text lives on the heap and a
  // shallow copy would point into freed memory once the source is gone.
  s.upgrade_added = std::string(300, 'x') + " Mouse2 = mouse_mode";
  s.display.window_mode = "borderless with a long enough name to live on the heap";
  s.upscale.fsr_dll = "a/path/that/is/long/enough/to/live/on/the/heap/fsr.dll";
  s.fastboot.language = "Ja";
  return s;
}

void expect_same(const Settings& got, const Settings& want) {
  EXPECT_EQ(got.bindings, want.bindings);
  EXPECT_EQ(got.outputs, want.outputs);
  EXPECT_EQ(got.pad.map, want.pad.map);
  EXPECT_EQ(got.upgraded, want.upgraded);
  EXPECT_EQ(got.upgrade_added, want.upgrade_added);
  EXPECT_EQ(got.display.window_mode, want.display.window_mode);
  EXPECT_EQ(got.upscale.fsr_dll, want.upscale.fsr_dll);
  EXPECT_EQ(got.fastboot.language, want.fastboot.language);
}

TEST(PlaySettings, CopiesCarryTextsBindingsOutputsAndTheUpgradeNote) {
  const Settings want = busy_record();
  // The source is on the heap so that it can be destroyed before either copy is read; want stays
  // alive as the reference.
  Settings* source = new Settings(want);
  const Settings constructed(*source);
  Settings assigned;
  // Assigning over an already built record exercises operator=, while the line with constructed
  // exercises the copy constructor.
  assigned = *source;
  // The copies own what they hold.
  delete source;
  expect_same(constructed, want);
  expect_same(assigned, want);

  DisplaySettings d = want.display;
  DisplaySettings e;
  e = d;
  // Clearing the first record's text must not reach e, which took its value by assignment.
  d.window_mode.clear();
  EXPECT_EQ(e.window_mode, want.display.window_mode);
}

// Runs each row on a freshly seeded record. A failing row must give the exact error text, with the
// key in lower case however it was typed; an unknown key is no failure, but returns true with
// known set to false.
TEST(PlayFastboot, KeysAndValues) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    bool ok;
    bool known;
    const char* error;                       // expected on failure
    bool (*check)(const FastbootSettings&);  // on success
  } cases[] = {
      {"switch word in any case", "Skip_Intro", "YES", true, true, "",
       [](const FastbootSettings& f) { return f.skip_intro; }},
      {"off word", "fast_menus", "Off", true, true, "", [](const FastbootSettings& f) { return !f.fast_menus; }},
      {"not a switch", "skip_intro", "2", false, true, "skip_intro must be 0 or 1, got '2'", nullptr},
      {"empty switch", "SKIP_BOOT_LOGOS", "", false, true, "skip_boot_logos must be 0 or 1, got ''", nullptr},
      {"speed too high", "menu_speed", "5", false, true, "menu_speed must be 1..4, got '5'", nullptr},
      {"speed zero", "menu_speed", "0", false, true, "menu_speed must be 1..4, got '0'", nullptr},
      {"speed with a suffix", "menu_speed", "2x", false, true, "menu_speed must be 1..4, got '2x'", nullptr},
      {"speed empty", "menu_speed", "", false, true, "menu_speed must be 1..4, got ''", nullptr},
      {"speed overflowing", "menu_speed", "99999999999999999999", false, true,
       "menu_speed must be 1..4, got '99999999999999999999'", nullptr},
      {"speed", "menu_speed", "4", true, true, "", [](const FastbootSettings& f) { return f.menu_speed == 4; }},
      {"speed with blanks and a sign", "menu_speed", " +3", true, true, "",
       [](const FastbootSettings& f) { return f.menu_speed == 3; }},
      {"automatic language", "language", "AUTO", true, true, "",
       [](const FastbootSettings& f) { return f.language.empty(); }},
      {"language as written", "Language", "Ja", true, true, "",
       [](const FastbootSettings& f) { return f.language == "Ja"; }},
      {"another key", "fov", "90", true, false, "", nullptr},
  };
  for (const Case& c : cases) {
    FastbootSettings f;
    // These two start away from their defaults so that the "Off" row really has to clear
    // fast_menus and the "AUTO" row has to empty the language.
    f.fast_menus = true;
    f.language = "De";
    const FastbootSettings before = f;
    // Starts as the opposite of the expected value, so the check fails if fastboot_apply does not
    // write it.
    bool known = !c.known;
    std::string error = "unset";
    EXPECT_EQ(fastboot_apply(c.key, c.value, &f, &known, &error), c.ok) << c.name;
    EXPECT_EQ(known, c.known) << c.name;
    if (!c.ok) {
      EXPECT_EQ(error, c.error) << c.name;
    } else {
      EXPECT_EQ(error, "unset") << c.name;
    }
    if (c.check) {
      EXPECT_TRUE(c.check(f)) << c.name;
    } else {
      // Rows without a check are the failures and the unknown key. Comparing the formatted text
      // covers all five settings at once.
      std::string a, b;
      fastboot_format(f, &a);
      fastboot_format(before, &b);
      EXPECT_EQ(a, b) << c.name << ": nothing may change";
    }
  }
}

TEST(PlayFastboot, FormatWritesTheFiveLines) {
  // The section line put in first must still be there afterwards: fastboot_format appends to the
  // string and does not replace it.
  std::string out = "[tweaks]\n";
  fastboot_format(FastbootSettings{}, &out);
  EXPECT_EQ(out,
            "[tweaks]\n"
            "skip_intro = 0\n"
            "skip_boot_logos = 0\n"
            "fast_menus = 0\n"
            "menu_speed = 2\n"
            "language = auto\n");

  FastbootSettings f;
  f.skip_intro = f.skip_boot_logos = f.fast_menus = true;
  // The writer limits 9 to 4, because a line saying 9 would be refused by the 1..4 check when read
  // back.
  f.menu_speed = 9;  // set in code past its range
  f.language = "Ja";
  std::string text;
  fastboot_format(f, &text);
  EXPECT_EQ(text, "skip_intro = 1\nskip_boot_logos = 1\nfast_menus = 1\nmenu_speed = 4\nlanguage = Ja\n");

  // What is written reads back as the same record.
  FastbootSettings back;
  size_t pos = 0;
  while (pos < text.size()) {
    // Every written line ends in a newline, so find succeeds. For "skip_intro = 1" eol is 14 and
    // eq is 10, which gives the key as characters 0 to 9, the value from 13, and 15 as the next
    // pos.
    const size_t eol = text.find('\n', pos);
    const std::string line = text.substr(pos, eol - pos);
    const size_t eq = line.find(" = ");
    bool known = false;
    ASSERT_TRUE(fastboot_apply(line.substr(0, eq), line.substr(eq + 3), &back, &known, nullptr)) << line;
    EXPECT_TRUE(known) << line;
    pos = eol + 1;
  }
  EXPECT_TRUE(back.skip_intro && back.skip_boot_logos && back.fast_menus);
  EXPECT_EQ(back.menu_speed, 4);
  EXPECT_EQ(back.language, "Ja");
}

}  // namespace
