// The overlay's logic on ImGui alone, with no GPU and a clock the test
// moves: event routing, the toggle key, the quit prompt's input, the pad
// hold mask, the shader note's timeline, the UI scale and what screenshot
// frames leave out.
#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "play/overlay_ui.h"
#include "services/fs/volume.h"
#include "services/fs/volume_internal.h"
#include "window/input.h"
#include "window/platform.h"

namespace {

using zolt::gfx::OverlayFrame;
using zolt::gfx::OverlayUi;
namespace in = zolt::input;

int64_t g_now = 0;
int64_t test_clock() { return g_now; }
// Sets the clock to an absolute time in seconds, not a step forward, so the times in a test read
// as one timeline.
void at(double seconds) { g_now = int64_t(seconds * 1e9); }

in::Event key(uint8_t type, uint32_t sc, bool repeat = false) {
  in::Event e{};
  e.type = type;
  e.flags = repeat ? in::kFlagRepeat : 0;
  e.key.scancode = sc;
  return e;
}
// A touch is a mouse event with kFlagTouch set. Motion and button events keep their position in
// different members, so the type decides which one is filled.
in::Event mouse(uint8_t type, float x, float y, bool touch = false) {
  in::Event e{};
  e.type = type;
  e.flags = touch ? in::kFlagTouch : 0;
  if (type == in::kMouseMotion) {
    e.motion.x = x, e.motion.y = y;
  } else {
    e.button.button = 1, e.button.x = x, e.button.y = y;
  }
  return e;
}
in::Event text(const char* s) {
  in::Event e{};
  e.type = in::kText;
  // Copies one byte less than the array holds, and the zeroed event supplies the terminator.
  std::strncpy(e.text.text, s, sizeof e.text.text - 1);
  return e;
}
in::Event plain(uint8_t type) {
  in::Event e{};
  e.type = type;
  return e;
}

class OverlayLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    at(100);
    // The backlog is set by a free function and not on the overlay, so a new overlay does not
    // clear it. It is zeroed before and after each test to keep a count from leaking into the next
    // one.
    zolt::gfx::set_shader_backlog(0);
    o = OverlayUi::make_headless(test_clock);
  }
  void TearDown() override { zolt::gfx::set_shader_backlog(0); }
  OverlayFrame frame(uint32_t w = 1280, uint32_t h = 720, bool capture = false) {
    return o->frame_headless(w, h, capture);
  }
  std::unique_ptr<OverlayUi> o;
};

TEST_F(OverlayLogic, EventsAreRoutedByTheOverlaysState) {
  // `consumed` is what handle_event must return: true when the overlay keeps the event, false when
  // it is left for the game. `effect` then looks at the state the event left behind.
  struct Case {
    const char* name;
    std::function<void(OverlayUi&)> setup;
    in::Event event;
    bool consumed;
    std::function<bool(OverlayUi&)> effect;  // null: nothing to check
  };
  const auto hidden = [](OverlayUi&) {};
  const auto quit = [](OverlayUi& u) { u.open_quit_prompt(); };
  // Draws through the fixture's frame(), which works on `o`. The loop below replaces `o` before it
  // calls setup, so `u` and `o` are the same overlay.
  const auto touch = [this](OverlayUi& u) {
    u.set_touch_button(true);
    frame();  // the button's place is that of the last drawn frame
  };
  // The touch button at scale 1.25 on 720 lines: 15..85 by 640..705.
  const Case cases[] = {
      {"a game key with nothing open", hidden, key(in::kKeyDown, SDL_SCANCODE_A), false, nullptr},
      {"the toggle key shows the panels", hidden, key(in::kKeyDown, SDL_SCANCODE_F1), true,
       [](OverlayUi& u) { return u.visible(); }},
      {"the toggle key's release is eaten too", hidden, key(in::kKeyUp, SDL_SCANCODE_F1), true,
       [](OverlayUi& u) { return !u.visible(); }},
      {"a toggle repeat does not toggle", hidden, key(in::kKeyDown, SDL_SCANCODE_F1, true), true,
       [](OverlayUi& u) { return !u.visible(); }},
      {"mouse motion with nothing open", hidden, mouse(in::kMouseMotion, 10, 10), false, nullptr},
      {"a letter with the quit prompt open", quit, key(in::kKeyDown, SDL_SCANCODE_Q), true,
       [](OverlayUi& u) { return u.quit_prompt_open() && !u.take_quit_confirmed(); }},
      {"text with the quit prompt open", quit, text("q"), true, nullptr},
      {"Return confirms the quit", quit, key(in::kKeyDown, SDL_SCANCODE_RETURN), true,
       [](OverlayUi& u) { return u.take_quit_confirmed() && u.quit_prompt_open(); }},
      {"keypad Enter confirms the quit", quit, key(in::kKeyDown, SDL_SCANCODE_KP_ENTER), true,
       [](OverlayUi& u) { return u.take_quit_confirmed(); }},
      {"a repeated Return does not confirm", quit, key(in::kKeyDown, SDL_SCANCODE_RETURN, true), true,
       [](OverlayUi& u) { return !u.take_quit_confirmed(); }},
      {"Escape closes the prompt", quit, key(in::kKeyDown, SDL_SCANCODE_ESCAPE), true,
       [](OverlayUi& u) { return !u.quit_prompt_open() && !u.take_quit_confirmed(); }},
      {"a click with the quit prompt open goes to the prompt", quit, mouse(in::kMouseDown, 5, 5), true, nullptr},
      {"focus changes pass the prompt", quit, plain(in::kFocusLost), false, nullptr},
      {"a touch on the menu button", touch, mouse(in::kMouseDown, 40, 680, true), true, nullptr},
      {"a touch beside the menu button", touch, mouse(in::kMouseDown, 400, 300, true), false, nullptr},
      {"a mouse click (not touch) on the menu button", touch, mouse(in::kMouseDown, 40, 680), false, nullptr},
  };
  for (const Case& c : cases) {
    // A new overlay for each case, so a prompt or panels opened by one case cannot change the
    // routing in the next.
    o = OverlayUi::make_headless(test_clock);
    c.setup(*o);
    EXPECT_EQ(o->handle_event(c.event), c.consumed) << c.name;
    if (c.effect) {
      EXPECT_TRUE(c.effect(*o)) << c.name;
    }
  }
}

TEST_F(OverlayLogic, TheTouchButtonTakesAPressAndReleaseInsideItAndThenToggles) {
  in::Event none{};
  EXPECT_FALSE(o->handle_event(none));
  o->set_touch_button(true);
  EXPECT_FALSE(o->handle_event(mouse(in::kMouseDown, 40, 680, true))) << "nothing before the first frame";
  frame();
  EXPECT_TRUE(o->handle_event(mouse(in::kMouseDown, 40, 680, true)));
  // Once a press has landed on the button, motion and release are consumed wherever they happen,
  // so the game does not see the rest of a touch whose start it never got.
  EXPECT_TRUE(o->handle_event(mouse(in::kMouseMotion, 300, 300, true))) << "the press is the button's";
  EXPECT_TRUE(o->handle_event(mouse(in::kMouseUp, 300, 300, true)));
  // A release inside the button only leaves a request, and this call carries it out. Checking
  // visible() without it would prove nothing about either release.
  o->apply_present_pending();
  EXPECT_FALSE(o->visible()) << "released outside: no request";
  EXPECT_TRUE(o->handle_event(mouse(in::kMouseDown, 40, 680, true)));
  EXPECT_TRUE(o->handle_event(mouse(in::kMouseUp, 42, 682, true)));
  EXPECT_FALSE(o->handle_event(mouse(in::kMouseMotion, 300, 300, true))) << "the press is over";
  o->apply_present_pending();
  EXPECT_TRUE(o->visible()) << "the request opens the panels";
}

TEST_F(OverlayLogic, ThePadOpensAndClosesTheQuitPromptAndHidesEveryButtonMeanwhile) {
  constexpr uint64_t A = 1, B = 2, X = 4;
  o->open_quit_prompt();
  // The return value is the mask of buttons to hide from the game. All 64 bits are set even on the
  // press that closes the prompt, so the game does not see that B.
  EXPECT_EQ(o->set_keyboard_pad(B, 0, 0), ~uint64_t{0});
  EXPECT_FALSE(o->quit_prompt_open()) << "B cancels";
  // Nothing held between the steps, so that the next button counts as a new press.
  o->set_keyboard_pad(0, 0, 0);
  o->open_quit_prompt();
  o->set_keyboard_pad(X, 0, 0);
  EXPECT_FALSE(o->quit_prompt_open());
  EXPECT_TRUE(o->take_settings_wanted()) << "X asks for the settings";
  EXPECT_FALSE(o->take_settings_wanted()) << "taken once";
  o->set_keyboard_pad(0, 0, 0);
  o->open_quit_prompt();
  // A confirms but leaves the prompt open, so the B pressed afterwards tests that a confirmed quit
  // cannot be cancelled from the pad.
  o->set_keyboard_pad(A, 0, 0);
  o->set_keyboard_pad(0, 0, 0);
  o->set_keyboard_pad(B, 0, 0);
  EXPECT_TRUE(o->quit_prompt_open()) << "confirmation keeps the prompt, and B no longer cancels";
  EXPECT_TRUE(o->take_quit_confirmed());
}

TEST_F(OverlayLogic, ButtonsHeldWhenThePanelsCloseStayHiddenUntilReleased) {
  constexpr uint64_t A = 1, Y = 8, Plus = 1u << 10;
  EXPECT_EQ(o->set_keyboard_pad(A, 0, 0), 0u) << "nothing open: the game gets the pad";
  o->set_keyboard_pad(0, 0, 0);
  o->set_visible(true);
  EXPECT_EQ(o->set_keyboard_pad(A | Y, 0, 0), ~uint64_t{0});
  // The call that closes the panels still hides everything. From the next call on, just the
  // buttons held at the closing are hidden: 1 + 8 + 1024 here.
  EXPECT_EQ(o->set_keyboard_pad(A | Y | Plus, 0, 0), ~uint64_t{0}) << "Plus closes the panels";
  EXPECT_FALSE(o->visible());
  EXPECT_EQ(o->set_keyboard_pad(A | Y | Plus, 0, 0), A | Y | Plus) << "still held: still hidden";
  // A button drops out of the hidden set once it is seen released and does not come back. So Y
  // reaches the game in the next call, while A, held all along, stays hidden.
  EXPECT_EQ(o->set_keyboard_pad(A, 0, 0), A) << "Y and Plus released";
  EXPECT_EQ(o->set_keyboard_pad(A | Y, 0, 0), A) << "a fresh Y reaches the game";
  EXPECT_EQ(o->set_keyboard_pad(Y, 0, 0), 0u);
  EXPECT_EQ(o->set_keyboard_pad(A | Y, 0, 0), 0u) << "a fresh A too";
}

TEST_F(OverlayLogic, TheShaderNoteWaitsOneAndAHalfSecondsAndLingersOneSecondAfterZero) {
  // The steps share one overlay and must stay in time order. The backlog of 110.0 is due at 111.5.
  // Zero at 112.0 lasts only half a second, so the 2 at 112.5 shows at once, without a new wait.
  // Zero from 112.6 ends the note at 113.6, and the backlog of 113.7 then waits its own 1.5 s,
  // until 115.2.
  struct Step {
    double t;
    int backlog;
    bool shown;
    const char* text;
  };
  // A 1.4 s backlog shows nothing; a 2 s one shows from 1.5 s and "done"
  // for a second; a dip to zero under a second keeps the episode.
  const Step steps[] = {
      {100.0, 3, false, ""},  {101.39, 3, false, ""}, {101.4, 0, false, ""}, {102.5, 0, false, ""},
      {110.0, 5, false, ""},  {111.49, 5, false, ""}, {111.5, 4, true, "Preparing shaders (4 left)"},
      {112.0, 0, true, "Preparing shaders (done)"},   {112.5, 2, true, "Preparing shaders (2 left)"},
      {112.6, 0, true, "Preparing shaders (done)"},   {113.59, 0, true, "Preparing shaders (done)"},
      {113.61, 0, false, ""}, {113.7, 1, false, ""},  {115.19, 1, false, ""},
      {115.2, 1, true, "Preparing shaders (1 left)"},
  };
  for (const Step& s : steps) {
    at(s.t);
    // Clock and backlog are both set before the frame, since the frame is where the overlay
    // compares them.
    zolt::gfx::set_shader_backlog(s.backlog);
    const OverlayFrame f = frame();
    EXPECT_EQ(f.note, s.shown) << "t " << s.t;
    if (s.shown) {
      EXPECT_EQ(f.note_text, s.text) << "t " << s.t;
    } else {
      EXPECT_FALSE(f.drawn) << "t " << s.t << ": nothing else to draw";
    }
  }
}

TEST_F(OverlayLogic, ASaveFailureShowsItsNoticeForTenSecondsFromTheLastChange) {
  frame();  // the count so far is seen
  const std::string want = std::string("Save failed: ") + zolt::services::fsapi::save_failure_reason(28) +
                           ". The last good save is kept.";
  at(200);
  // The failure is recorded with the file services and not told to the overlay, which finds the
  // changed count when it draws the next frame.
  zolt::services::fs::record_save_failure(28);
  OverlayFrame f = frame();
  EXPECT_TRUE(f.notice);
  // The notice keeps at most 159 characters, so the expected text is cut to the same length in
  // case the reason is long.
  EXPECT_EQ(f.notice_text, want.substr(0, 159));
  at(205);
  // The same code again still restarts the ten seconds, because the count changes and not the
  // reason. Counted from the first failure the notice would end at 210; from this one it ends at
  // 215.
  zolt::services::fs::record_save_failure(28);
  EXPECT_TRUE(frame().notice);
  at(214.9);
  EXPECT_TRUE(frame().notice) << "ten seconds from the second failure";
  at(215.1);
  EXPECT_FALSE(frame().notice);
  at(230);
  EXPECT_FALSE(frame().drawn) << "an unchanged count never shows it again";
}

TEST_F(OverlayLogic, TheUiScaleFollowsTheDisplayHeight) {
  // The scale follows height / 1080: 1500 gives 1.39, expected as 1.4, while 720 is held up at 1
  // and 4000, which would give 3.7, is held down at 3. Touch makes it a quarter larger: 1620 lines
  // give 1.5 * 1.25 = 1.875, expected as 1.9. At 1080 the 1.25 stays unrounded.
  struct Case {
    float height;
    bool touch;
    float scale;
  } cases[] = {{1080, false, 1.0f}, {720, false, 1.0f},  {2160, false, 2.0f}, {4000, false, 3.0f},
               {1500, false, 1.4f}, {720, true, 1.25f},  {1620, true, 1.9f},  {1080, true, 1.25f}};
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(zolt::gfx::overlay_ui_scale(c.height, c.touch), c.scale) << c.height << " touch " << c.touch;
  // The panels are opened so that the frame has something to draw.
  o->set_visible(true);
  EXPECT_FLOAT_EQ(frame(3840, 2160).scale, 2.0f) << "a drawn frame uses it";
  o->set_touch_button(true);
  EXPECT_FLOAT_EQ(frame(1280, 720).scale, 1.25f);
}

TEST_F(OverlayLogic, ScreenshotFramesLeaveOutTheCounterNoteAndPointerUnlessAskedFor) {
  zolt::gfx::set_shader_backlog(2);
  // This frame lets the overlay see the backlog begin at 100 s. At 102 s the note's wait of 1.5 s
  // is then over; without the frame the wait would not have started.
  frame();
  at(102);
  o->set_counter(true, 0, 1, false);
  o->set_pointer(true, 50, 50, false);
  OverlayFrame f = frame();
  EXPECT_TRUE(f.counter && f.note && f.pointer);
  f = frame(1280, 720, true);
  EXPECT_FALSE(f.counter || f.note || f.pointer);
  // The last argument asks for the counter in screenshots, and the shader note goes by the same
  // flag.
  o->set_counter(true, 0, 1, true);
  f = frame(1280, 720, true);
  EXPECT_TRUE(f.counter && f.note) << "in screenshots: counter and note stay";
  EXPECT_FALSE(f.pointer) << "the pointer has a flag of its own";
  o->set_pointer(true, 50, 50, true);
  EXPECT_TRUE(frame(1280, 720, true).pointer);
}

TEST_F(OverlayLogic, TheCounterShowsOneToFourLinesAndDashesBeforeData) {
  // A detail of 7 gives the same four lines as 2, so a value above the range is treated as the
  // fullest view.
  struct Case {
    int detail;
    std::vector<std::string> lines;
  } cases[] = {{0, {"-- FPS"}},
               {1, {"-- FPS", "-- ms"}},
               {2, {"-- FPS", "-- ms", "1% low --", "max -- ms"}},
               {7, {"-- FPS", "-- ms", "1% low --", "max -- ms"}}};
  for (const Case& c : cases) {
    // The overlay is made anew so that it has no frame times yet, which is what the dashes stand
    // for.
    o = OverlayUi::make_headless(test_clock);
    o->set_counter(true, 0, c.detail, true);
    EXPECT_EQ(frame().counter_lines, c.lines) << "detail " << c.detail;
  }
  // Steady 60 fps frames: the text refreshes at most every 0.25 s.
  o = OverlayUi::make_headless(test_clock);
  o->set_counter(true, 1, 0, true);
  double t = 200;
  // 120 frames of 1/60 s make two seconds, room for several refreshes of the text, so the dashes
  // of the first frames are gone by the end.
  for (int i = 0; i < 120; ++i, t += 1.0 / 60) {
    at(t);
    frame();
  }
  // Drawn without moving the clock, just to read the text the loop arrived at.
  const OverlayFrame f = frame();
  ASSERT_EQ(f.counter_lines.size(), 1u);
  EXPECT_EQ(f.counter_lines[0], "60 FPS");
}

}  // namespace
