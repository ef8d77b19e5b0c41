// The one input capture shared by a binding, the quit key and the frame
// rate counter hotkey: refusals, conflicts, drops and cancels.
#include <functional>

#include "page_driver.h"

namespace pagetest {
namespace {

// What a capture is started for. The host has a single capture, so the page must remember which of
// the three gets the result.
enum class Start { binding, quit_key, fps_key };

// The codes used here are USB HID keyboard usage numbers: 26 is W, 8 is E.
constexpr InputId key(int scancode) { return InputId{InputId::key, scancode}; }
constexpr InputId kOverlayKey = key(58);  // F1
constexpr InputId kCounterKey = key(59);  // F2, the factory hotkey
constexpr InputId kW = key(26), kE = key(8), kQ = key(20), kZ = key(29);
constexpr InputId kMouse2{InputId::mouse, 2};

// Two play-context bindings: W moves, E jumps; the quit key is Q.
void fixture(Settings& s) {
  // The capture tests aim at row 0, while row 1 supplies the conflict: capturing E for row 0
  // collides with jump. Z is left unused so that each target can accept it.
  s.bindings = {Binding{kW, Ctx::play, Act::move_forward, Trig::press, 0},
                Binding{kE, Ctx::play, Act::jump, Trig::press, 0}};
  s.quit_key = kQ;
  s.fps.key = kCounterKey;
}

// Begins a capture by clicking through the page as a player would. Binding and quit key open their
// tabs first; the hotkey button is clicked where the page stands, so the Display tab must be
// showing when fps_key is asked for.
void start(PageDriver& d, Start what) {
  switch (what) {
    case Start::binding:
      d.open_tab("Controls");
      d.open_tab("Keyboard and mouse buttons");
      // The button carries the name of the current input, so this finds row 0 only while W is
      // still bound to it. ImGui hides what follows ## but keeps it in the widget's ID.
      d.click(input_name(kW) + "##in");
      break;
    case Start::quit_key:
      d.open_tab("Controls");
      d.open_tab("Keyboard and mouse buttons");
      d.click("Change##quit_key");
      break;
    case Start::fps_key: d.click("Change##fps_key"); break;
  }
}

TEST(SettingsPageCapture, EachTargetTakesRefusesOrDropsTheInput) {
  const std::string f1 = input_name(kOverlayKey), f2 = input_name(kCounterKey), q = input_name(kQ),
                    z = input_name(kZ), e = input_name(kE);
  struct Case {
    const char* what;
    Start start;
    InputId input;
    std::string notice;
    bool warning;
    // Whether the page begins a new capture after the input. A warning alone doesn't tell: a
    // refused key warns and restarts, a key that is taken despite a conflict warns and ends, and a
    // mouse button offered as quit key or hotkey ends the capture with no notice at all.
    bool restarted;
    std::function<void(const FakeHost&, const Page&)> check;
  };
  const Case cases[] = {
      {"overlay key as binding", Start::binding, kOverlayKey,
       f1 + " opens this menu and cannot be bound. Press another input, Escape cancels.", true, true,
       [](const FakeHost&, const Page& p) { EXPECT_EQ(p.edit.bindings[0].input, kW); }},
      {"overlay key as quit key", Start::quit_key, kOverlayKey,
       f1 + " opens this menu and cannot be the quit key. Press another key, Escape cancels.", true, true,
       [](const FakeHost&, const Page& p) { EXPECT_EQ(p.edit.quit_key, kQ); }},
      {"overlay key as hotkey", Start::fps_key, kOverlayKey,
       f1 + " opens this menu and cannot be the frame rate hotkey. Press another key, Escape cancels.", true, true,
       [](const FakeHost& h, const Page&) { EXPECT_EQ(h.applies, 0); }},
      {"hotkey as quit key", Start::quit_key, kCounterKey,
       f2 + " is the frame rate counter hotkey and cannot be the quit key. Press another key, Escape cancels.", true,
       true, [](const FakeHost&, const Page& p) { EXPECT_EQ(p.edit.quit_key, kQ); }},
      {"hotkey as binding", Start::binding, kCounterKey,
       f2 + " is the frame rate counter hotkey and cannot be bound. Press another input, Escape cancels.", true, true,
       [](const FakeHost&, const Page& p) { EXPECT_EQ(p.edit.bindings[0].input, kW); }},
      {"quit key as binding", Start::binding, kQ,
       q + " is the quit key and cannot be bound. Press another input, Escape cancels.", true, true,
       [](const FakeHost&, const Page& p) { EXPECT_EQ(p.edit.bindings[0].input, kW); }},
      {"mouse button as hotkey", Start::fps_key, kMouse2, "", false, false,
       [](const FakeHost& h, const Page& p) {
         // The mouse button is dropped without an apply, and the old hotkey stays.
         EXPECT_EQ(h.applies, 0);
         EXPECT_EQ(p.edit.fps.key, kCounterKey);
       }},
      {"mouse button as quit key", Start::quit_key, kMouse2, "", false, false,
       [](const FakeHost& h, const Page& p) {
         EXPECT_EQ(p.edit.quit_key, kQ);
         EXPECT_EQ(h.applies, 0);
       }},
      {"key as hotkey", Start::fps_key, kZ, "", false, false,
       [](const FakeHost& h, const Page& p) {
         EXPECT_EQ(h.pending.fps.key, kZ) << "the live record gets it at once";
         // The hotkey reaches the host without leaving the page dirty, so no second apply is due
         // for it.
         EXPECT_FALSE(p.dirty);
       }},
      {"free key as quit key", Start::quit_key, kZ, z + " is the quit key.", false, false,
       [](const FakeHost& h, const Page&) { EXPECT_EQ(h.pending.quit_key, kZ); }},
      {"bound key as quit key", Start::quit_key, kE,
       e + " is the quit key now; its bindings no longer reach the game.", true, false,
       [](const FakeHost& h, const Page&) { EXPECT_EQ(h.pending.quit_key, kE); }},
      {"free key as binding", Start::binding, kZ, z + " bound.", false, false,
       [](const FakeHost& h, const Page&) { EXPECT_EQ(h.pending.bindings[0].input, kZ); }},
      {"key of another binding", Start::binding, kE,
       e + " is also bound to " + act_info(Act::jump).name + " (play): both happen when it is pressed.", true, false,
       [](const FakeHost& h, const Page&) { EXPECT_EQ(h.pending.bindings[0].input, kE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    fixture(host.live);
    PageDriver d(host);
    d.frame();
    start(d, c.start);
    ASSERT_TRUE(host.is_capturing);
    // Counted after the start, so a restart shows as exactly one more begin.
    const int begins = host.begins;
    host.press(c.input);
    d.frames(2);
    EXPECT_EQ(d.page().notice, c.notice);
    EXPECT_EQ(d.page().notice_warning, c.warning);
    // A refusal must leave the capture running, otherwise the "Press another" in its notice would
    // ask for something nobody is listening to.
    EXPECT_EQ(host.is_capturing, c.restarted);
    EXPECT_EQ(host.begins, begins + (c.restarted ? 1 : 0));
    c.check(host, d.page());
    if (c.restarted) {
      // The next valid input is taken by the same target.
      host.press(kZ);
      d.frames(2);
      EXPECT_FALSE(host.is_capturing);
      // Checked in the host's record, which shows that the restarted capture kept its target and
      // that its result was applied.
      switch (c.start) {
        case Start::binding: EXPECT_EQ(host.pending.bindings[0].input, kZ); break;
        case Start::quit_key: EXPECT_EQ(host.pending.quit_key, kZ); break;
        case Start::fps_key: EXPECT_EQ(host.pending.fps.key, kZ); break;
      }
    }
  }
}

TEST(SettingsPageCapture, EscapeCancelsEveryTarget) {
  for (const Start s : {Start::binding, Start::quit_key, Start::fps_key}) {
    FakeHost host;
    fixture(host.live);
    PageDriver d(host);
    d.frame();
    start(d, s);
    ASSERT_TRUE(host.is_capturing);
    host.escape();
    d.frames(2);
    EXPECT_EQ(d.page().notice, "Rebinding cancelled.");
    EXPECT_FALSE(d.page().notice_warning);
    EXPECT_EQ(d.page().capture_row, -1);
    // Both flags and the row are checked for each target. One left set would send the next
    // capture's result to the wrong place.
    EXPECT_FALSE(d.page().capturing_quit_key);
    EXPECT_FALSE(d.page().capturing_fps_key);
    EXPECT_EQ(d.page().edit.bindings[0].input, kW);
    EXPECT_EQ(d.page().edit.quit_key, kQ);
  }
}

TEST(SettingsPageCapture, AContextChangeEndsABindingCaptureButNotTheHotkeyCapture) {
  FakeHost host;
  fixture(host.live);
  PageDriver d(host);
  d.frame();
  start(d, Start::binding);
  ASSERT_EQ(d.page().capture_row, 0);
  // The captured row belongs to the play bindings, which the change of context takes off the page,
  // so the capture ends with them.
  d.choose("Context", "menu");
  EXPECT_FALSE(host.is_capturing);
  EXPECT_EQ(d.page().capture_row, -1);
  EXPECT_EQ(d.page().shown_context, Ctx::menu);

  // The hotkey button is on this tab, and start() doesn't open it. The hotkey has no context, so
  // the same change of context must leave its capture running.
  d.open_tab("Display");
  start(d, Start::fps_key);
  ASSERT_TRUE(d.page().capturing_fps_key);
  d.open_tab("Controls");
  d.choose("Context", "play");
  EXPECT_TRUE(host.is_capturing);
  EXPECT_TRUE(d.page().capturing_fps_key);
  host.press(kZ);
  d.frames(2);
  EXPECT_EQ(host.settings().fps.key, kZ);
}

TEST(SettingsPageCapture, AddingABindingCapturesItsInputAndWaitsToApply) {
  FakeHost host;
  fixture(host.live);
  PageDriver d(host);
  d.frame();
  d.open_tab("Controls");
  d.open_tab("Keyboard and mouse buttons");
  d.click("Add binding");
  // The new row goes to the end, after the two from the fixture, and is captured at once.
  ASSERT_EQ(d.page().capture_row, 2);
  EXPECT_EQ(d.page().edit.bindings[2].action, Act::primary);
  EXPECT_EQ(d.page().edit.bindings[2].context, Ctx::play);
  d.frames(2);
  // Applying now would hand the host a binding that has no input yet.
  EXPECT_EQ(host.applies, 0) << "the automatic apply waits for the capture";
  host.press(InputId{InputId::wheel, -1});
  d.frames(2);
  ASSERT_EQ(host.applies, 1);
  ASSERT_EQ(host.pending.bindings.size(), 3u);
  // The extra parentheses keep the preprocessor from splitting the braces at their comma.
  EXPECT_EQ(host.pending.bindings[2].input, (InputId{InputId::wheel, -1}));
  EXPECT_EQ(d.page().notice, "WheelDown bound.");
}

TEST(SettingsPageCapture, RemovingARowAboveKeepsCapturingTheSameBinding) {
  FakeHost host;
  fixture(host.live);
  PageDriver d(host);
  d.frame();
  d.open_tab("Controls");
  d.open_tab("Keyboard and mouse buttons");
  d.click(input_name(kE) + "##in");
  ASSERT_EQ(d.page().capture_row, 1);
  // Removes row 0, so the captured binding moves from row 1 to row 0 and capture_row has to
  // follow. Left at 1 it would point past the single binding that remains.
  d.click("x", 0);
  EXPECT_EQ(d.page().capture_row, 0);
  EXPECT_TRUE(host.is_capturing);
  host.press(kZ);
  d.frames(2);
  ASSERT_EQ(host.pending.bindings.size(), 1u);
  // The action tells the bindings apart: jump was the second row, so Z went to the binding that
  // was clicked.
  EXPECT_EQ(host.pending.bindings[0].action, Act::jump);
  EXPECT_EQ(host.pending.bindings[0].input, kZ);
}

TEST(SettingsPageCapture, AResultForABindingThatIsGoneIsIgnored) {
  FakeHost host;
  fixture(host.live);
  PageDriver d(host);
  d.frame();
  // Row 7 doesn't exist, as the fixture has only two. It is set directly and the capture begun on
  // the host, because clicking can't reach this state. The page must check the row before writing
  // to it, then clear it with no apply and no notice.
  d.page().capture_row = 7;
  host.begin_capture();
  host.press(kZ);
  d.frames(2);
  EXPECT_EQ(d.page().capture_row, -1);
  EXPECT_EQ(host.applies, 0);
  EXPECT_EQ(d.page().notice, "");
}

}  // namespace
}  // namespace pagetest
