// The on-screen keyboard against a real asker blocked on the software
// keyboard's slot: what it opens with, typing from host keys, the pad's
// moves and their repeat, the lengths, closing elsewhere, and the UTF-8
// conversions the answer goes through.
#include <SDL_keycode.h>
#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "play/keyboard.h"
#include "play/overlay_ui.h"
#include "services/am/swkbd.h"
#include "window/input.h"

namespace {

using zolt::gfx::Keyboard;
using zolt::gfx::OverlayUi;
namespace in = zolt::input;
namespace ui = zolt::services::swkbdui;

// Time in nanoseconds as the overlay sees it. It moves only when a test assigns it, so repeats are
// timed without real waiting.
int64_t g_now = 0;
int64_t test_clock() { return g_now; }

[[maybe_unused]] constexpr uint64_t A = 1, B = 2, X = 4, Y = 8, Plus = 1u << 10, Minus = 1u << 11;
constexpr uint64_t Left = 1u << 12, Up = 1u << 13, Right = 1u << 14, Down = 1u << 15;

// What a paste will insert. SetUp does not reset it, so a test that pastes has to fill it first.
std::string g_clip;
std::string clipboard() { return g_clip; }

// One asking thread, blocked in ask until the keyboard answers.
struct Asker {
  // The lambda keeps `this`, so an Asker must stay at one address while its thread runs. That is
  // why the fixture hands it out in a unique_ptr.
  explicit Asker(ui::Request r) : request(std::move(r)) {
    result = std::async(std::launch::async, [this] {
      std::string text;
      const bool ok = ui::ask(request, &text, &asker);
      return std::make_pair(ok, text);
    });
  }
  // Covers a test that stops early with the question still open. A future from std::async waits
  // for its thread when destroyed, so without the withdrawal the test could hang there instead of
  // failing.
  ~Asker() {
    // After get() the future is no longer valid and must not be waited on, so valid() is tested
    // first. A wait of zero seconds just polls.
    if (result.valid() && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ui::withdraw(asker);
      result.wait_for(std::chrono::seconds(5));
    }
  }
  // Returns as soon as the thread has ended, so a long limit costs nothing when all goes well.
  // Call it before get(), which uses up the future.
  bool done(int ms = 5000) { return result.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }
  ui::Request request;
  ui::Asker asker;
  // The pair is ask's return value and the text. The future is declared last and so destroyed
  // first: it waits for the thread while `request` and `asker`, which the thread uses, still
  // exist.
  std::future<std::pair<bool, std::string>> result;
};

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = int64_t(50e9);
    Keyboard::set_clipboard(clipboard);
    o = OverlayUi::make_headless(test_clock);
  }
  // The clipboard hook belongs to the Keyboard class, not to one overlay, so it would carry over
  // into later tests if it stayed set.
  void TearDown() override { Keyboard::set_clipboard(nullptr); }

  // Starts a question and waits (at most 5 s) until the overlay holds it.
  std::unique_ptr<Asker> ask(ui::Request r) {
    auto a = std::make_unique<Asker>(std::move(r));
    // The question arrives from the other thread at a time of its own, so this polls, up to 500
    // times 10 ms apart.
    for (int i = 0; i < 500 && !o->keyboard_open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(o->keyboard_open());
    return a;
  }
  void type(const char* s) {
    in::Event e{};
    e.type = in::kText;
    // The event starts zeroed and the last byte is never written, so the text stays terminated
    // even when a long string is cut.
    std::strncpy(e.text.text, s, sizeof e.text.text - 1);
    EXPECT_TRUE(o->handle_event(e));
  }
  // The press has to be consumed. The release's result is left unchecked, because a press of
  // Return or Escape may already have closed the keyboard.
  void key(uint32_t sc, uint16_t mods = 0) {
    in::Event e{};
    e.type = in::kKeyDown;
    e.mods = mods;
    e.key.scancode = sc;
    EXPECT_TRUE(o->handle_event(e));
    e.type = in::kKeyUp;
    o->handle_event(e);
  }
  void frame() { o->frame_headless(1280, 720, false); }
  // A press and release of pad buttons, each seen by a frame.
  void pad(uint64_t mask) {
    // The release in its own frame makes the next call a new press, even of the same button. The
    // clock stands still meanwhile, so a press here never turns into a repeat.
    o->set_keyboard_pad(mask, 0, 0);
    frame();
    o->set_keyboard_pad(0, 0, 0);
    frame();
  }
  Keyboard::View view() { return o->keyboard().view(); }
  std::u32string text() { return view().text; }

  std::unique_ptr<OverlayUi> o;
};

TEST_F(KeyboardTest, HostKeysTypeAndReturnAnswersTheAsker) {
  ui::Request r;
  r.initial = "";
  auto a = ask(r);
  EXPECT_TRUE(o->blocks_game());
  type("a");
  type("b");
  type("c");
  key(SDL_SCANCODE_RETURN);
  // An ASSERT, because get() blocks until the thread ends: going on after a failed wait could hang
  // the test.
  ASSERT_TRUE(a->done());
  EXPECT_EQ(a->result.get(), std::make_pair(true, std::string("abc")));
  EXPECT_FALSE(o->keyboard_open());
  EXPECT_FALSE(o->blocks_game());
}

TEST_F(KeyboardTest, EditingKeysMoveTheCursorAndPasteInsertsTheClipboard) {
  ui::Request r;
  r.initial = "hello";
  auto a = ask(r);
  key(SDL_SCANCODE_HOME);
  key(SDL_SCANCODE_DELETE);  // ello
  key(SDL_SCANCODE_END);
  key(SDL_SCANCODE_LEFT);
  key(SDL_SCANCODE_BACKSPACE);  // elo
  g_clip = "L\x01\xC3";         // a control character dropped, a cut sequence made U+FFFD
  key(SDL_SCANCODE_V, KMOD_LCTRL);
  key(SDL_SCANCODE_V);  // without Ctrl: nothing
  EXPECT_EQ(text(), U"elL\uFFFDo");
  // Backspace left "elo" with the cursor at 2, and the two pasted characters take it to 4. It
  // counts characters, not bytes: U+FFFD alone is three bytes in UTF-8.
  EXPECT_EQ(view().cursor, 4u);
  key(SDL_SCANCODE_ESCAPE);
  ASSERT_TRUE(a->done());
  EXPECT_EQ(a->result.get(), std::make_pair(false, std::string()));
}

TEST_F(KeyboardTest, TheMaximumCutsTheInitialTextAndStopsTyping) {
  ui::Request r;
  r.initial = "abcdefghijkl";
  r.max_length = 8;
  auto a = ask(r);
  EXPECT_EQ(text(), U"abcdefgh");
  EXPECT_EQ(view().cursor, 8u);
  type("x");
  pad(Y);  // a space
  EXPECT_EQ(text(), U"abcdefgh");
  key(SDL_SCANCODE_RETURN);
  ASSERT_TRUE(a->done());
  EXPECT_EQ(a->result.get().second, "abcdefgh");
}

TEST_F(KeyboardTest, TheMinimumHoldsBackEnterAndPlusUntilReached) {
  ui::Request r;
  r.min_length = 3;
  auto a = ask(r);
  type("a");
  type("b");
  key(SDL_SCANCODE_RETURN);
  pad(Plus);
  EXPECT_TRUE(o->keyboard_open()) << "two characters are not enough";
  // The wait is short because, when the asker is rightly still blocked, it runs to its end.
  EXPECT_FALSE(a->done(50));
  type("c");
  pad(Plus);
  ASSERT_TRUE(a->done());
  EXPECT_EQ(a->result.get().second, "abc");
}

TEST_F(KeyboardTest, ShiftLastsOneCharacterAndCapsLocksIt) {
  ui::Request r;
  auto a = ask(r);
  // From row 1: down to row 2 for "a", row 3 for "b" (its fifth key).
  auto go_shift = [&] {
    while (view().row != 4) pad(Down);
    while (view().column != 0) pad(Left);
  };
  // Counts its steps from the shift key at row 4, column 0, so go_shift has to run first.
  auto type_a_b = [&] {
    pad(Up);
    pad(Up);  // row 2, column 0: a
    pad(A);
    pad(Down);  // row 3: z
    for (int i = 0; i < 4; ++i) pad(Right);
    pad(A);  // b
  };
  go_shift();
  pad(A);
  // 1 is shift for one character: the "A" uses it up and the "b" comes out small. A second press
  // on the key gives 2, which stays on for both letters.
  EXPECT_EQ(view().shift, 1);
  type_a_b();
  EXPECT_EQ(text(), U"Ab");
  go_shift();
  pad(A);
  pad(A);
  EXPECT_EQ(view().shift, 2);
  type_a_b();
  EXPECT_EQ(text(), U"AbAB");
  pad(X);  // caps off again
  EXPECT_EQ(view().shift, 0);
  pad(Minus);
  ASSERT_TRUE(a->done());
  EXPECT_FALSE(a->result.get().first);
}

TEST_F(KeyboardTest, PadMovesWrapAndKeepTheColumnAcrossRows) {
  ui::Request r;
  auto a = ask(r);
  EXPECT_EQ(view().row, 1);
  pad(Up);
  EXPECT_EQ(view().row, 0);
  pad(Up);
  EXPECT_EQ(view().row, 5) << "up from the top row wraps to OK and Cancel";
  pad(Down);
  pad(Down);
  pad(Down);
  pad(Down);  // 5 -> 0 -> 1 -> 2 -> 3
  pad(Down);  // row 4, the shift key
  EXPECT_EQ(view().row, 4);
  pad(Right);
  EXPECT_EQ(view().column, 2) << "the space key spans units 2 to 5";
  pad(Down);
  EXPECT_EQ(view().row, 5);
  pad(A);
  ASSERT_TRUE(a->done()) << "column 2 of the last row is Cancel";
  EXPECT_FALSE(a->result.get().first);

  // The first question ended on row 5. Two presses of Up lead there again only because a new
  // question puts the selection back on row 1.
  auto b = ask(r);
  pad(Up);
  pad(Up);
  pad(Right);  // row 5: Cancel -> OK
  EXPECT_EQ(view().column, 5);
  pad(Right);
  EXPECT_EQ(view().column, 0) << "wrapping within the row";
  pad(Left);
  pad(A);
  ASSERT_TRUE(b->done());
  EXPECT_TRUE(b->result.get().first) << "OK answers";
}

TEST_F(KeyboardTest, AHeldDirectionMovesAtThePressThenAfterPointFourThenEveryPointZeroSeven) {
  ui::Request r;
  auto a = ask(r);
  // The same instant SetUp gave the clock, in seconds, so the press and the first frame fall
  // together.
  const double t0 = 50;
  // From row 1 the moves come at 0, 0.4, 0.47, 0.54 and 0.61 s, the last wrapping from row 5 to 0.
  // The steps between them check that nothing moves early.
  struct Step {
    double dt;
    int row;
  } steps[] = {{0, 2}, {0.2, 2}, {0.39, 2}, {0.4, 3}, {0.45, 3}, {0.47, 4}, {0.53, 4}, {0.54, 5}, {0.61, 0}};
  o->set_keyboard_pad(Down, 0, 0);
  for (const Step& s : steps) {
    g_now = int64_t((t0 + s.dt) * 1e9);
    frame();
    EXPECT_EQ(view().row, s.row) << "at +" << s.dt;
  }
  o->set_keyboard_pad(0, 0, 0);
  g_now = int64_t((t0 + 2) * 1e9);
  frame();
  EXPECT_EQ(view().row, 0) << "released: no more moves";
  pad(Minus);
  ASSERT_TRUE(a->done());
}

TEST_F(KeyboardTest, TheGamesTextsAreMadeShowableAndPasswordsAnswerTheRealText) {
  ui::Request r;
  // Curly quotes, a long dash and an ellipsis as UTF-8 bytes. The view has to show plain ASCII for
  // them, the ellipsis as three dots.
  r.header = "\xE2\x80\x9CName\xE2\x80\x9D \xE2\x80\x94 it\xE2\x80\x99s yours\xE2\x80\xA6";
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  r.sub = "a\xC2\xA0" "b";
  r.password = true;
  auto a = ask(r);
  EXPECT_EQ(view().request.header, "\"Name\" - it's yours...");
  EXPECT_EQ(view().request.sub, "a b");
  type("pw");
  frame();
  key(SDL_SCANCODE_KP_ENTER);
  ASSERT_TRUE(a->done());
  EXPECT_EQ(a->result.get().second, "pw");
}

TEST_F(KeyboardTest, AQuestionEndedElsewhereClosesTheKeyboardAndIsNotAnswered) {
  ui::Request r;
  auto a = ask(r);
  type("zz");
  ui::withdraw(a->asker);
  ASSERT_TRUE(a->done());
  EXPECT_FALSE(a->result.get().first);
  // Nothing is called on the overlay between the withdrawal and this check, not even a frame, so
  // keyboard_open() has to reflect the ending at once.
  EXPECT_FALSE(o->keyboard_open());
  EXPECT_EQ(view().id, 0u);
  // A later question starts clean.
  r.initial = "new";
  auto b = ask(r);
  EXPECT_EQ(text(), U"new");
  key(SDL_SCANCODE_RETURN);
  ASSERT_TRUE(b->done());
  EXPECT_EQ(b->result.get().second, "new");
}

TEST(KeyboardUtf8, MalformedAndUnsafeSequencesBecomeReplacementCharacters) {
  // A complete but forbidden sequence gives one U+FFFD, while a cut one gives one for each byte
  // left: "a\xE2\x82" ends in two. After a bad continuation the next byte is read afresh, so the
  // "a" behind \xC3 survives.
  struct Case {
    const char* name;
    std::string in;
    std::u32string out;
  } cases[] = {
      {"ascii", "abc", U"abc"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
      {"a cut sequence", "a\xE2\x82", U"a\uFFFD\uFFFD"},
      {"a bad continuation", "\xC3" "a", U"\uFFFDa"},
      {"a stray continuation", "\x80", U"\uFFFD"},
      {"a bad lead", "\xFF", U"\uFFFD"},
      {"over-long slash", "\xC0\xAF", U"\uFFFD"},
      {"over-long three bytes", "\xE0\x80\xAF", U"\uFFFD"},
      {"a surrogate", "\xED\xA0\x80", U"\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD"},
  };
  for (const Case& c : cases) {
    const std::u32string got = zolt::gfx::utf8_to_u32(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    // Whatever came in, what goes back out reads again the same.
    EXPECT_EQ(zolt::gfx::utf8_to_u32(zolt::gfx::u32_to_utf8(got)), got) << c.name;
  }
  // The 2 limits characters, not bytes: two characters come out as five bytes and the "x" is left
  // off.
  EXPECT_EQ(zolt::gfx::u32_to_utf8(U"\u00E9\u20ACx", 2), "\xC3\xA9\xE2\x82\xAC");
}

}  // namespace
