// The reader's line rules: sections, bindings, comments, splits and the
// messages with their line numbers.
#include <functional>

#include "controls_fixture.h"

namespace play = zolt::play;
using play::Act;
using play::Ctx;
using play::InputId;
using play::Settings;
using play::Trig;

namespace {

// An unknown name fails the test and shows up in the message, but the id is still returned, so the
// caller's comparison goes on.
InputId key(const char* name) {
  InputId id;
  EXPECT_TRUE(play::parse_input(name, &id)) << name;
  return id;
}

// Only input, context and action are compared. Trigger, ms and position in the list are ignored,
// so a row that cares about those has to look at s.bindings[i] itself.
bool has_binding(const Settings& s, const char* input, Ctx ctx, Act act) {
  for (const play::Binding& b : s.bindings)
    if (b.input == key(input) && b.context == ctx && b.action == act) return true;
  return false;
}

struct Row {
  const char* name;
  std::string text;
  std::string error;  // empty: the parse succeeds
  // The warnings this text adds, complete and in order; compared only when the parse is to
  // succeed.
  std::vector<std::string> warnings;
  // Runs on the parsed record after a success; an empty function means there is nothing more to
  // look at.
  std::function<void(const Settings&)> check;
};

}  // namespace

TEST_F(ControlsTest, ReaderTableOfLines) {
  const std::vector<Row> rows = {
      {"header without bracket", "[meta]\n\n[display\nwidth = 1000\n", "line 3: section header without ']'", {}, {}},
      {"fixed line without equals", "[display]\nvsync\n", "line 2: expected 'key = value', got 'vsync'", {}, {}},
      {"key before any header with equals", "vsync = 1\n[display]\nwidth = 1000\n", "",
       {"line 1: 'vsync' is outside any section"},
       [](const Settings& s) { EXPECT_EQ(s.display.width, 1000); }},
      {"key before any header without equals", "vsync\n", "line 1: expected 'key = value', got 'vsync'", {}, {}},
      {"unknown input", "[bindings.all]\nNoSuchKey = btn_a\n", "line 2: unknown input 'NoSuchKey'", {}, {}},
      {"four words", "[bindings.all]\nW = btn_a tap 10 more\n",
       "line 2: expected '<action> [trigger [ms]]', got 'btn_a tap 10 more'", {}, {}},
      {"no action", "[bindings.all]\nW =\n", "line 2: expected '<action> [trigger [ms]]', got ''", {}, {}},
      {"unknown action", "[bindings.all]\nW = fly\n", "line 2: unknown action 'fly'", {}, {}},
      {"unknown trigger", "[bindings.all]\nW = btn_a slam\n", "line 2: unknown trigger 'slam'", {}, {}},
      {"ms 5001", "[bindings.all]\nW = btn_a hold 5001\n", "line 2: ms must be 1..5000, got '5001'", {}, {}},
      {"ms 0", "[bindings.all]\nW = btn_a hold 0\n", "line 2: ms must be 1..5000, got '0'", {}, {}},
      {"ms in hex", "[bindings.all]\nW = btn_a hold 0x10\n", "line 2: ms must be 1..5000, got '0x10'", {}, {}},
      {"ms with a unit", "[bindings.all]\nW = btn_a hold 250ms\n", "line 2: ms must be 1..5000, got '250ms'", {}, {}},
      {"ms with a plus sign", "[meta]\ndefaults_rev = 5\n[bindings.all]\nW = btn_a hold +250\n", "", {},
       [](const Settings& s) {
         // defaults_rev = 5 in the text keeps the four revision additions out, so the count is
         // just the line written here.
         ASSERT_EQ(s.bindings.size(), 1u);
         EXPECT_EQ(s.bindings[0].trigger, Trig::hold);
         // A leading plus is accepted where a unit or a hex prefix is refused: "+250" reads as
         // 250, inside 1..5000.
         EXPECT_EQ(s.bindings[0].ms, 250);
       }},
      {"unknown section", "[nosuch]\nanything at all\n[display]\nwidth = 1000\n", "",
       {"line 1: unknown section '[nosuch]'"},
       [](const Settings& s) { EXPECT_EQ(s.display.width, 1000); }},
      {"unknown key", "# top\n\n[display]\n; note\nFoo = 1\n", "", {"line 5: unknown key 'Foo' in [display]"}, {}},
      {"refused value keeps the default", "[display]\nWIDTH = 319\n", "",
       {"line 2: width must be 320..16384, got 319 ([display] WIDTH keeps its default)"},
       [](const Settings& s) { EXPECT_EQ(s.display.width, 1280); }},
      {"later line wins", "[display]\nwidth = 1000\n[display]\nwidth = 2000\n", "", {},
       [](const Settings& s) { EXPECT_EQ(s.display.width, 2000); }},
      {"CRLF line ends", "[display]\r\nwidth = 1000\r\n[bindings.all]\r\nW = btn_a tap\r\n", "", {},
       [](const Settings& s) {
         EXPECT_EQ(s.display.width, 1000);
         ASSERT_EQ(s.bindings.size(), 5u);  // W and the four revision additions
       }},
      {"keys named # ; and = bind", "[meta]\ndefaults_rev = 5\n[bindings.all]\n# = btn_a\n; = btn_b\n= = btn_x\n", "",
       {},
       [](const Settings& s) {
         // In "# = btn_a" the mark is a key because an equals follows it, and in "= = btn_x" the
         // first equals is the key and the second splits the line.
         ASSERT_EQ(s.bindings.size(), 3u);
         EXPECT_TRUE(has_binding(s, "#", Ctx::all, Act::btn_a));
         EXPECT_TRUE(has_binding(s, ";", Ctx::all, Act::btn_b));
         EXPECT_TRUE(has_binding(s, "=", Ctx::all, Act::btn_x));
       }},
      {"keys named [ and Keypad # bind", "[meta]\ndefaults_rev = 5\n[bindings.all]\n[ = btn_a\nKeypad # = btn_b # why\n",
       "", {},
       [](const Settings& s) {
         // "[ = btn_a" starts like a header yet must not end in the missing-bracket error. On the
         // next line the first # belongs to the key name and only the later one, after the value,
         // opens a comment.
         ASSERT_EQ(s.bindings.size(), 2u);
         EXPECT_TRUE(has_binding(s, "[", Ctx::all, Act::btn_a));
         EXPECT_TRUE(has_binding(s, "Keypad #", Ctx::all, Act::btn_b));
       }},
      {"comments in bindings", "[meta]\ndefaults_rev = 5\n[bindings.all]\n# just a note\n;W = btn_a\nQ = btn_l ; left\n",
       "", {},
       [](const Settings& s) {
         // ";W = btn_a" counts as a comment although it holds an equals, because the mark is not
         // the whole key. "btn_l ; left" loses its tail, so one binding remains.
         ASSERT_EQ(s.bindings.size(), 1u);
         EXPECT_TRUE(has_binding(s, "Q", Ctx::all, Act::btn_l));
       }},
      {"headers with blanks and capitals", "[ Display ]\nwidth = 1000\n[ Bindings.MENU ]\nW = move-forward double-tap\n",
       "", {},
       [](const Settings& s) {
         EXPECT_EQ(s.display.width, 1000);
         // The header with blanks counts as a bindings header: no factory rows.
         ASSERT_EQ(s.bindings.size(), 5u);
         // The file's own line comes first in the list and the revision additions after it, so
         // index 0 is W.
         EXPECT_EQ(s.bindings[0].context, Ctx::menu);
         EXPECT_EQ(s.bindings[0].action, Act::move_forward);
         EXPECT_EQ(s.bindings[0].trigger, Trig::doubletap);
       }},
      {"unknown context drops the factory bindings", "[bindings.nowhere]\nW = btn_a\n", "",
       {"line 1: unknown section '[bindings.nowhere]'"},
       [](const Settings& s) {
         // Neither the factory's W nor the one under the unknown header may be present: the header
         // switches the factory list off, and the line below it is skipped.
         EXPECT_FALSE(has_binding(s, "W", Ctx::all, Act::move_forward));
         EXPECT_FALSE(has_binding(s, "W", Ctx::all, Act::btn_a));
         EXPECT_EQ(s.bindings.size(), 4u);  // only the revision additions
       }},
      {"inline comment needs a blank before it", "[audio]\ndevice = My#Dev;x # note\n", "", {},
       [](const Settings& s) { EXPECT_EQ(s.audio_device, "My#Dev;x"); }},
      {"fixed split at the first equals", "[audio]\ndevice = a=b\n", "", {},
       [](const Settings& s) { EXPECT_EQ(s.audio_device, "a=b"); }},
      {"byte order mark in the middle is text", "[display]\n\xEF\xBB\xBFwidth = 1000\n", "",
       {"line 2: unknown key '\xEF\xBB\xBFwidth' in [display]"}, {}},
      {"same input twice in one context", "[meta]\ndefaults_rev = 5\n[bindings.play]\nE = btn_a\nE = btn_b tap\n", "",
       {},
       [](const Settings& s) {
         // A repeated input is no conflict to the reader: both lines stay, in file order, unlike a
         // fixed key such as width, where the later line wins.
         ASSERT_EQ(s.bindings.size(), 2u);
         EXPECT_EQ(s.bindings[0].action, Act::btn_a);
         EXPECT_EQ(s.bindings[1].action, Act::btn_b);
         EXPECT_EQ(s.bindings[1].trigger, Trig::tap);
       }},
      {"names read loosely", "[meta]\ndefaults_rev = 5\n[bindings.all]\nleftshift = BTN_B\nLEFT SHIFT = btn_a\n", "",
       {},
       [](const Settings& s) {
         ASSERT_EQ(s.bindings.size(), 2u);
         EXPECT_EQ(s.bindings[0].input, key("Left Shift"));
         EXPECT_EQ(s.bindings[1].input, key("Left Shift"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The entry already in the list shows that the parser appends its warnings and does not clear
    // what the caller had.
    std::vector<std::string> warnings{"kept"};
    Settings out;
    // 777 is neither the default 1280 nor a width used in the table, so finding it after a failure
    // shows that the parse did not write to the record.
    out.display.width = 777;
    std::string error;
    const bool ok = play::parse_settings(row.text, &out, &error, &warnings);
    EXPECT_EQ(ok, row.error.empty());
    EXPECT_EQ(error, row.error);
    std::vector<std::string> want{"kept"};
    want.insert(want.end(), row.warnings.begin(), row.warnings.end());
    if (row.error.empty()) {
      EXPECT_EQ(warnings, want);
    }
    if (!ok) {
      EXPECT_EQ(out.display.width, 777) << "a failed parse leaves the record untouched";
    }
    // Calling an empty std::function throws, so rows without a check are skipped.
    if (ok && row.check) row.check(out);
  }
}

TEST_F(ControlsTest, AnErrorStopsReadingButKeepsEarlierWarnings) {
  const Parsed p = parse("[display]\nfoo = 1\n[bindings.all]\nW = fly\n[display]\nbar = 2\n");
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "line 4: unknown action 'fly'");
  EXPECT_EQ(p.warnings, std::vector<std::string>{"line 2: unknown key 'foo' in [display]"});
}

TEST_F(ControlsTest, ATextWithoutBindingsTakesOnlyTheFactoryBindings) {
  for (const char* text : {"", "# only a comment\n; and another\n", "[display]\nwidth = 1000\n"}) {
    SCOPED_TRACE(text);
    const Parsed p = parse(text);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.s.bindings, play::default_settings().bindings);
    EXPECT_EQ(p.s.bindings.size(), 31u);
    // None of the texts names a revision, yet the record comes out at the current ones and not as
    // upgraded, so no additions are laid on top of the 31 factory bindings.
    EXPECT_EQ(p.s.defaults_rev, 5);
    EXPECT_EQ(p.s.display_rev, 1);
    EXPECT_TRUE(p.s.display.vsync);
    EXPECT_FALSE(p.s.upgraded);
    // The factory text's own values stay out.
    EXPECT_EQ(p.s.display.render_scale, 100);
    EXPECT_EQ(p.s.display.fps_limit, 60);
  }
}

TEST_F(ControlsTest, EmptyBindingsSectionsMeanNoBindings) {
  // A bindings header with no lines under it still counts, so the factory list stays away. The
  // revisions in [meta] are current, which keeps the additions out as well.
  const Parsed p = parse("[meta]\ndefaults_rev = 5\ndisplay_rev = 1\n[bindings.all]\n[bindings.menu]\n");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.s.bindings.empty());
  EXPECT_FALSE(p.s.upgraded);
}

TEST_F(ControlsTest, WriterFormsOfBindings) {
  Settings s = play::default_settings();
  // A plain press is written without trigger and ms, but press with 250 ms has to spell out
  // "press" because ms is the third word. The entries stand in section order, all, menu, inspect,
  // so that the list read back can be equal.
  s.bindings = {{key("Q"), Ctx::all, Act::btn_l, Trig::press, 0},
                {key("E"), Ctx::all, Act::btn_a, Trig::tap, 0},
                {key("F"), Ctx::menu, Act::btn_y, Trig::press, 250},
                {key("Keypad #"), Ctx::inspect, Act::none, Trig::press, 0}};
  const std::string text = play::format_settings(s);
  // All six contexts get a header, also those without bindings, in a fixed order.
  EXPECT_NE(text.find("\n[bindings.all]\nQ = btn_l\nE = btn_a tap\n\n[bindings.play]\n\n[bindings.alt]\n\n"
                      "[bindings.map]\n\n[bindings.menu]\nF = btn_y press 250\n\n[bindings.inspect]\n"
                      "Keypad # = none\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.rfind("# Tovanel Brenvia, play mode: controls and display.\n\n[meta]\n", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  const Parsed back = parse(text);
  ASSERT_TRUE(back.ok) << back.error;
  // The trip through text loses nothing and gains no factory bindings or revision additions.
  EXPECT_EQ(back.s.bindings, s.bindings);
}

TEST_F(ControlsTest, TitleLineWithoutAGame) {
  // With no current game the title falls back to a neutral line; only the start of the text is
  // looked at.
  zolt::game::set_current(nullptr);
  EXPECT_EQ(play::format_settings(Settings()).rfind("# Play mode: controls and display.\n\n[meta]\n", 0), 0u);
}
