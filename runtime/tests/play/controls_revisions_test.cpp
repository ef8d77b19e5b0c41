// [tweaks] colours and the upgrade of files from older defaults revisions.
#include "controls_fixture.h"
#include "play/controls_detail.h"

namespace play = zolt::play;
namespace c = zolt::play::controls;
using play::Act;
using play::Ctx;
using play::Settings;

// Drives the [tweaks] colour parser and the upgrade that parse runs on files with older revision
// numbers. Single values go straight through apply_fixed and come back as text from format_fixed,
// while whole files go through parse, which also carries out the upgrade steps. What an upgrade
// added is read from the upgraded flag and the upgrade_added note, then checked against the
// binding count. The game set as current decides which factory bindings and revisions apply, so
// the last test clears it before it parses anything.
TEST_F(ControlsTest, TweaksTable) {
  const struct Row {
    const char* key;
    const char* value;
    bool ok;
    std::string reason;
    // Checked whenever it is not empty, even on a refused row: menu_speed = 5 is refused, and the
    // writer must still print the untouched 2.
    std::string written;
  } rows[] = {
      {"glow_color", "#FF8000", true, "", "glow_color = 255,128,0\n"},
      {"glow_color", "none", true, "", "glow_color = off\n"},
      {"glow_color", "#12345", false, "glow_color must be off or R,G,B (0..255 each), got '#12345'", ""},
      {"glow_color", "#12345g", false, "glow_color must be off or R,G,B (0..255 each), got '#12345g'", ""},
      {"shell_glow", "10, 20 ,30", true, "", "shell_glow = 10,20,30\n"},
      {"shell_glow", "10,20", false, "shell_glow must be auto, off or R,G,B (0..255 each), got '10,20'", ""},
      {"shell_glow", "1000,0,0", false, "shell_glow must be auto, off or R,G,B (0..255 each), got '1000,0,0'", ""},
      {"shell_glow", "256,0,0", false, "shell_glow must be auto, off or R,G,B (0..255 each), got '256,0,0'", ""},
      {"shell_glow", "1,2,3,4", false, "shell_glow must be auto, off or R,G,B (0..255 each), got '1,2,3,4'", ""},
      {"shell_glow", "1,\t2,3", false, "shell_glow must be auto, off or R,G,B (0..255 each), got '1,\t2,3'", ""},
      {"orb_glow", "none", false, "orb_glow must be auto, off or R,G,B (0..255 each), got 'none'", ""},
      {"orb_glow", "off", true, "", "orb_glow = off\n"},
      {"arm_glow", "AUTO", true, "", "arm_glow = auto\n"},
      {"arm_glow", "", true, "", "arm_glow = auto\n"},
      {"shell_color", "none", true, "", "shell_color = off\n"},
      {"arm_color", "0,0,0", true, "", "arm_color = 0,0,0\n"},
      {"arm_color", "auto", false, "arm_color must be off or R,G,B (0..255 each), got 'auto'", ""},
      {"menu_speed", "5", false, "menu_speed must be 1..4, got '5'", "menu_speed = 2\n"},
      {"skip_intro", "Yes", true, "", "skip_intro = 1\n"},
      {"language", "AUTO", true, "", "language = auto\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " = " + row.value);
    Settings s;
    s.tweaks.orb_glow.mode = 2;  // so "off" shows
    bool known = false;
    std::string reason;
    // Taken after orb_glow is changed, so the comparison for refused rows covers that change too.
    const Settings before = s;
    EXPECT_EQ(c::apply_fixed(c::kTweaks, row.key, row.value, s, &known, &reason), row.ok);
    EXPECT_TRUE(known);
    // An accepted value must leave the reason empty, not merely return true.
    EXPECT_EQ(reason, row.ok ? "" : row.reason);
    if (!row.ok) {
      // Comparing the full written text shows that a refusal touched no written setting, not just
      // that the named key kept its value.
      EXPECT_EQ(play::format_settings(s), play::format_settings(before));
    }
    if (!row.written.empty()) {
      std::string text;
      c::format_fixed(c::kTweaks, s, &text);
      EXPECT_NE(text.find(row.written), std::string::npos) << text;
    }
  }
  Settings s;
  // Starts true so that the call has to clear it. An unknown key is not an error: apply_fixed
  // returns true and reports it through known alone, and the reason pointer may be null.
  bool known = true;
  EXPECT_TRUE(c::apply_fixed(c::kTweaks, "sparkle", "1", s, &known, nullptr));
  EXPECT_FALSE(known);
}

TEST_F(ControlsTest, TweakColoursKeepTheirValueWhileOff) {
  // The starting colour differs from the expected one in all three channels, so a parser that
  // skipped a channel would be noticed. FF, 80 and 00 in hex give 255, 128 and 0.
  play::GlowRgb g{0, 1, 2, 3};
  EXPECT_TRUE(c::parse_glow_rgb("  #FF8000 ", &g));
  EXPECT_EQ(g.red, 255);
  EXPECT_EQ(g.green, 128);
  EXPECT_EQ(g.blue, 0);
  // Two numbers are too few. Red must still be 255 and not 1, so nothing is stored before the
  // whole text has been accepted.
  EXPECT_FALSE(c::parse_glow_rgb("1,2", &g));
  EXPECT_EQ(g.red, 255);

  // Off changes only the mode. The colour stays at its default of 40,90,255, ready for when the
  // glow is turned on again.
  const Parsed off = parse("[tweaks]\nshell_color = off\n");
  ASSERT_TRUE(off.ok);
  EXPECT_EQ(off.s.tweaks.shell_color.mode, 0);
  EXPECT_EQ(off.s.tweaks.shell_color.red, 40);
  EXPECT_EQ(off.s.tweaks.shell_color.green, 90);
  EXPECT_EQ(off.s.tweaks.shell_color.blue, 255);
  // The same key twice is applied in file order: the first line stores 9,8,7, the second sets mode
  // 0 and leaves red at 9.
  const Parsed on = parse("[tweaks]\nshell_color = 9,8,7\nshell_color = off\n");
  ASSERT_TRUE(on.ok);
  EXPECT_EQ(on.s.tweaks.shell_color.mode, 0);
  EXPECT_EQ(on.s.tweaks.shell_color.red, 9);
}

namespace {

// Looks for a binding with exactly this input, context and action; trigger and time are ignored.
// An input name that does not parse counts as not bound.
bool has_binding(const Settings& s, const char* input, Ctx ctx, Act act) {
  play::InputId id;
  if (!play::parse_input(input, &id)) return false;
  for (const play::Binding& b : s.bindings)
    if (b.input == id && b.context == ctx && b.action == act) return true;
  return false;
}

}  // namespace

TEST_F(ControlsTest, DefaultsRevisions) {
  // The order is part of the expected note: four bindings first, then the two display values. A
  // vsync change is appended after them.
  const std::string kFourAndTwo =
      "Mouse2 = mouse_mode in [bindings.play], Mouse3 = btn_b in [bindings.menu], WheelUp = dpad_up in "
      "[bindings.menu], WheelDown = dpad_down in [bindings.menu], render_scale = auto in [display], fps_limit = auto "
      "in [display]";
  const struct Row {
    const char* name;
    std::string text;
    bool upgraded;
    std::string note;
    // Auto is stored as 0 here and as -1 in fps_limit. Rows that expect 100 and 60 are those where
    // the upgrade did not switch these two to auto.
    int32_t render_scale;
    int32_t fps_limit;
    bool vsync;
    // Counted after the upgrade: one W binding plus four additions makes 5. Mouse3 already bound
    // in menus blocks its own addition, so that row has 1 + 3 = 4. With no bindings section at all
    // the 31 factory bindings are used.
    size_t bindings;
  } rows[] = {
      {"revision 1 with factory values", "[meta]\ndefaults_rev = 1\n[bindings.all]\nW = move_forward\n", true,
       kFourAndTwo + ", vsync on (macOS)", 0, -1, true, 5},
      {"revision 1, display revision 1", "[meta]\ndefaults_rev = 1\ndisplay_rev = 1\n[bindings.all]\nW = move_forward\n",
       true, kFourAndTwo, 0, -1, false, 5},
      {"revision 1 with render_scale 150",
       "[meta]\ndefaults_rev = 1\ndisplay_rev = 1\n[display]\nrender_scale = 150\n[bindings.all]\n", true,
       "Mouse2 = mouse_mode in [bindings.play], Mouse3 = btn_b in [bindings.menu], WheelUp = dpad_up in "
       "[bindings.menu], WheelDown = dpad_down in [bindings.menu], fps_limit = auto in [display]",
       150, -1, false, 4},
      {"revision 3 with Mouse3 bound in menus",
       "[meta]\ndefaults_rev = 3\ndisplay_rev = 1\n[bindings.menu]\nMouse3 = btn_x\n", true,
       "Mouse2 = mouse_mode in [bindings.play], WheelUp = dpad_up in [bindings.menu], WheelDown = dpad_down in "
       "[bindings.menu]",
       100, 60, false, 4},
      {"revision 4 with vsync on already",
       "[meta]\ndefaults_rev = 4\n[display]\nvsync = 1\n[bindings.play]\nMouse2 = btn_a\n", true, "", 100, 60, true, 1},
      {"no bindings at revision 1", "[meta]\ndefaults_rev = 1\n", false, "", 100, 60, true, 31},
      {"at 5/1 nothing", "[meta]\ndefaults_rev = 5\ndisplay_rev = 1\n[bindings.all]\n", false, "", 100, 60, false, 0},
      {"newer revision left alone", "[meta]\ndefaults_rev = 9\ndisplay_rev = 1\n[bindings.all]\n", false, "", 100, 60,
       false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Parsed p = parse(row.text);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.s.upgraded, row.upgraded);
    EXPECT_EQ(p.s.upgrade_added, row.note);
    EXPECT_EQ(p.s.display.render_scale, row.render_scale);
    EXPECT_EQ(p.s.display.fps_limit, row.fps_limit);
    EXPECT_EQ(p.s.display.vsync, row.vsync);
    EXPECT_EQ(p.s.bindings.size(), row.bindings);
    EXPECT_EQ(p.s.display_rev, 1);
    // Older files end at 5 even when nothing was added, but a file from revision 9 keeps its
    // number.
    EXPECT_EQ(p.s.defaults_rev, row.text.find("defaults_rev = 9") != std::string::npos ? 9 : 5);
  }
  // The additions keep what the player bound and land at the end.
  const Parsed p = parse("[meta]\ndefaults_rev = 3\ndisplay_rev = 1\n[bindings.menu]\nMouse3 = btn_x\n");
  EXPECT_TRUE(has_binding(p.s, "Mouse3", Ctx::menu, Act::btn_x));
  EXPECT_FALSE(has_binding(p.s, "Mouse3", Ctx::menu, Act::btn_b));
  EXPECT_TRUE(has_binding(p.s, "Mouse2", Ctx::play, Act::mouse_mode));
  // Written back, the file reads without another upgrade.
  const Parsed again = parse(play::format_settings(p.s));
  ASSERT_TRUE(again.ok);
  // The written text has to carry the new revision numbers, otherwise the second read would run
  // the upgrade again.
  EXPECT_FALSE(again.s.upgraded);
  EXPECT_EQ(again.s.bindings.size(), p.s.bindings.size());
  // Writing, reading and writing again must give identical text, so the settings file does not
  // drift with repeated saves.
  EXPECT_EQ(play::format_settings(again.s), play::format_settings(p.s));
}

TEST_F(ControlsTest, FactorySettingsCarryTheDisplayStep) {
  const Settings f = play::default_settings();
  EXPECT_EQ(f.defaults_rev, 5);
  EXPECT_EQ(f.display_rev, 1);
  EXPECT_TRUE(f.display.vsync);
  // The factory settings go through the display step as well, so they report themselves as
  // upgraded, with vsync as the only entry in the note.
  EXPECT_TRUE(f.upgraded);
  EXPECT_EQ(f.upgrade_added, "vsync on (macOS)");
  EXPECT_EQ(f.display.render_scale, 0);
  EXPECT_EQ(f.display.fps_limit, -1);
  ASSERT_EQ(f.bindings.size(), 31u);
  EXPECT_TRUE(has_binding(f, "Keypad Enter", Ctx::all, Act::btn_a));
  EXPECT_TRUE(has_binding(f, "WheelDown", Ctx::menu, Act::dpad_down));
  // Outputs are indexed by action. The expected value is built by parsing "ZR", so the check does
  // not depend on how an Output is laid out.
  EXPECT_EQ(f.outputs[static_cast<size_t>(Act::btn_zr)], [] {
    play::Output o;
    play::parse_output("ZR", &o, nullptr);
    return o;
  }());
}

TEST_F(ControlsTest, NoGameMeansNoRevisions) {
  // Must come before parse and default_settings, because both take their bindings and revisions
  // from the current game.
  zolt::game::set_current(nullptr);
  const Parsed p = parse("[meta]\ndefaults_rev = 1\n[bindings.all]\nW = move_forward\n");
  ASSERT_TRUE(p.ok);
  // Without a game the revision stays at 1 and W remains the only binding. The display step does
  // not need a game, so the vsync note still appears.
  EXPECT_EQ(p.s.defaults_rev, 1);
  EXPECT_EQ(p.s.bindings.size(), 1u);
  EXPECT_EQ(p.s.upgrade_added, "vsync on (macOS)");
  const Settings f = play::default_settings();
  EXPECT_TRUE(f.bindings.empty());
  EXPECT_EQ(f.defaults_rev, 0);
}
