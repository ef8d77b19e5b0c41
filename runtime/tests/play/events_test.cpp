// Host input events through play mode's handler: one table of (state,
// event) against what reaches the binding engine and play mode's flags,
// with a fake window system and a fake overlay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

#include "audio/sink.h"
#include "core/config.h"
#include "core/game.h"
#include "guest/kit.h"
#include "play/controls.h"
#include "play/game_tables.h"
#include "play/menu_pointer.h"
#include "play/play.h"
#include "play/state.h"
#include "services/hid/input_source.h"
#include "window/platform.h"

namespace {

using namespace zolt;
using play::Act;
using play::Ctx;
using play::InputId;

// Stands in for the window system: it records what play mode asks of it and answers gamepad polls
// from the pads map, so a test can hold buttons without hardware.
struct FakeWindow : platform::detail::Backend {
  int fullscreen_calls = 0;
  int mode = 0;
  std::map<uint32_t, platform::GamepadRaw> pads;
  struct Rumble {
    uint32_t id;
    uint16_t low, high;
    uint32_t ms;
  };
  std::vector<Rumble> rumbles;
  // An id that isn't in the map reports failure and leaves raw untouched, like a pad that is gone.
  bool gamepad_poll(uint32_t id, platform::GamepadRaw* raw) override {
    const auto it = pads.find(id);
    if (it == pads.end()) return false;
    *raw = it->second;
    return true;
  }
  bool gamepad_rumble(uint32_t id, uint16_t low, uint16_t high, uint32_t ms) override {
    rumbles.push_back({id, low, high, ms});
    return true;
  }
  bool has_window() override { return true; }
  void pixel_size(int* w, int* h) override { *w = 1280, *h = 720; }
  bool set_fullscreen(int m, int, int, float) override {
    ++fullscreen_calls;
    mode = m;
    return true;
  }
  int fullscreen_mode() override { return mode; }
};

// blocks, consume and keyboard can be set by a test to steer the answers; shown and quit_prompts
// record what play mode did.
struct FakeOverlay : gfx::Overlay {
  bool shown = false;
  bool blocks = false;
  bool consume = false;
  bool keyboard = false;
  int quit_prompts = 0;
  void add_panel(const char*, void (*)(void*), void*) override {}
  void install_on_renderer() override {}
  void set_visible(bool v) override { shown = v; }
  bool visible() const override { return shown; }
  void toggle() override { shown = !shown; }
  bool blocks_game() const override { return blocks; }
  bool keyboard_open() const override { return keyboard; }
  void open_quit_prompt() override { ++quit_prompts; }
  bool quit_prompt_open() const override { return quit_prompts > 0; }
  void set_touch_button(bool) override {}
  void set_keyboard_abxy(bool) override {}
  uint64_t set_keyboard_pad(uint64_t, int32_t, int32_t) override { return 0; }
  // The answer is the same for every event: true makes the overlay swallow it before the engine
  // sees it.
  bool handle_event(const input::Event&) override { return consume; }
};

// Scancodes. F10 is made the quit key in SetUp, while F2 relies on default_settings using it for
// the FPS counter.
constexpr uint32_t kW = 26, kReturn = 40, kKeypadEnter = 88, kEscape = 41, kF2 = 59, kF10 = 67;
// Five seconds in nanoseconds, which leaves room below it for setup events one second or one
// nanosecond earlier in unsigned time.
constexpr uint64_t kNow = 5'000'000'000;

// mods takes the raw modifier bits; in the cases 0x0100 is the left Alt and 0x0200 the right one.
input::Event key(uint8_t type, uint32_t scancode, uint16_t mods = 0, bool repeat = false) {
  input::Event e;
  e.type = type;
  e.mods = mods;
  e.flags = repeat ? input::kFlagRepeat : 0;
  e.key.scancode = scancode;
  return e;
}
input::Event wheel(float y) {
  input::Event e;
  e.type = input::kWheel;
  e.wheel.y = y;
  return e;
}
input::Event button(uint8_t type, uint8_t b, bool touch = false) {
  input::Event e;
  e.type = type;
  e.flags = touch ? input::kFlagTouch : 0;
  e.button.button = b;
  return e;
}
input::Event plain(uint8_t type) {
  input::Event e;
  e.type = type;
  return e;
}

// A global because the game table holds plain function pointers, which can't carry captured state.
// SetUp puts it back to false.
bool over_value = false;
bool menu_on() { return true; }
bool menu_over() { return over_value; }
game::GamePlay g_table{};
game::GameDescriptor g_game{};

class Events : public ::testing::Test {
 protected:
  // Runs once for the suite, since play mode has one process-wide state. The config values and the
  // game are in place before play::start, and the fake backend goes in after platform::init so
  // that it is the one in use when play mode starts.
  static void SetUpTestSuite() {
    config_set("input", "jc2_clicks", "device");
    config_set("input", "jc2_mouse", "on");
    g_table.menu_active = menu_on;
    g_table.menu_over_value = menu_over;
    g_game.short_name = "test";
    g_game.play = &g_table;
    game::set_current(&g_game);
    // SDL's key map, for the harness's key codes.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // SDL reads SDL_VIDEODRIVER when video starts, so the variable has to be set first; the dummy
    // driver needs no display.
    ASSERT_TRUE(platform::init({}));
    platform::detail::set_backend(&window);
    ASSERT_TRUE(play::start({}));
  }

  // Puts the shared state back to a known start. GoogleTest calls it before each test, and the
  // table test calls it again before each of its cases.
  void SetUp() override {
    play::State& g = play::G();
    play::Settings s = play::default_settings();
    s.quit_key = {InputId::key, static_cast<int32_t>(kF10)};
    s.bindings = {
        {{InputId::key, static_cast<int32_t>(kW)}, Ctx::all, Act::move_forward, play::Trig::press, 0},
        {{InputId::wheel, 1}, Ctx::all, Act::set_a_next, play::Trig::press, 0},
        {{InputId::wheel, -1}, Ctx::all, Act::set_a_prev, play::Trig::press, 0},
        {{InputId::mouse, 1}, Ctx::all, Act::primary, play::Trig::press, 0},
        {{InputId::mouse, 3}, Ctx::all, Act::target, play::Trig::press, 0},
    };
    settings = s;
    {
      std::lock_guard<std::mutex> hold(g.lock);
      g.settings = s;
      g.apply_pending = false;  // the FPS key applies a copy
    }
    play::mm::pointer() = play::mm::Pointer{};
    play::mm::pointer().enabled = true;
    // The reset is stamped one second before kNow so that it comes ahead of the case's events.
    // set_settings clears toggles, release_all lets go of keys and drops pulses a former case
    // left, and only then is the context set to play.
    g.engine->set_settings(s, kNow - 1'000'000'000);
    g.engine->release_all(kNow - 1'000'000'000);
    g.engine->set_context(Ctx::play, kNow - 1'000'000'000);
    g.overlay.reset();
    g.has_window = true;
    g.capturing.store(false);
    g.capture_done = false;
    g.left_down = false;
    g.mouse_buttons = 0;
    g.fps_show = false;
    over_value = false;
    audio::set_muted(false);
    // pads and rumbles are not reset here: PadFixture takes its pads out, and the rumble test
    // clears the list itself.
    window.fullscreen_calls = 0;
    window.mode = 0;
  }

  play::Settings settings;

 public:
  // Static because SetUpTestSuite is, and public because observe and PadFixture use it from
  // outside the fixture.
  static FakeWindow window;
};
FakeWindow Events::window;

struct Seen {
  bool forward = false;
  uint64_t next = 0;
  uint64_t prev = 0;
  bool primary = false;
  bool target = false;
  uint64_t buttons = 0;  // engine output 20 ms later (pulses)
  int fullscreen = 0;
  bool muted = false;
  bool left_down = false;
  bool captured = false;
  InputId capture_id;
  bool capturing = false;
  int quit_prompts = 0;
  bool fps_show = false;
};

// state runs first and may hand back the overlay it made through the reference, then the events
// are sent at kNow, then check gets the Seen.
struct Case {
  const char* name;
  std::function<void(play::State&, FakeOverlay*&)> state;
  std::vector<input::Event> events;
  std::function<void(const Seen&)> check;
};

// The engine is shared by the cases and its counts keep growing, so next0 and prev0, read before
// the events, are subtracted.
Seen observe(play::State& g, FakeOverlay* overlay, uint64_t next0, uint64_t prev0) {
  Seen s;
  s.forward = g.engine->act_active(Act::move_forward, kNow);
  s.next = g.engine->activations(Act::set_a_next) - next0;
  s.prev = g.engine->activations(Act::set_a_prev) - prev0;
  s.primary = g.engine->act_active(Act::primary, kNow);
  s.target = g.engine->act_active(Act::target, kNow);
  // Polled last and 20 ms on, when a pulse started at kNow is still showing; the calls above ask
  // about kNow itself.
  s.buttons = g.engine->output(kNow + 20'000'000).buttons;
  s.fullscreen = Events::window.fullscreen_calls;
  s.muted = audio::effective_volume() == 0;
  s.left_down = g.left_down;
  {
    std::lock_guard<std::mutex> hold(g.capture_lock);
    s.captured = g.capture_done;
    s.capture_id = g.capture_id;
  }
  s.capturing = g.capturing.load();
  s.quit_prompts = overlay ? overlay->quit_prompts : 0;
  s.fps_show = g.fps_show;
  return s;
}

TEST_F(Events, EachEventReachesWhatItShould) {
  const auto capture = [](play::State& g, FakeOverlay*&) { g.capturing.store(true); };
  // Returns the setup function. The flags are captured by value because with_overlay's parameters
  // are gone when the case runs.
  const auto with_overlay = [](bool blocks, bool consume) {
    return [blocks, consume](play::State& g, FakeOverlay*& o) {
      auto made = std::make_unique<FakeOverlay>();
      made->blocks = blocks;
      made->consume = consume;
      o = made.get();
      g.overlay = std::move(made);
    };
  };
  const auto context = [](Ctx c) { return [c](play::State& g, FakeOverlay*&) { g.engine->set_context(c, kNow - 1); }; };
  const auto nothing = [](play::State&, FakeOverlay*&) {};
  const uint64_t kR = hid::kButtonR, kL = hid::kButtonL, kRight = hid::kButtonRight;

  // The wheel cases fix how a scroll becomes steps: 2.6 gives three, 0.2 still gives one, and -1
  // gives one step of set_a_prev. In the map with no overlay shown, or over a menu value, the same
  // scroll becomes a button pulse and must not step a set.
  const Case cases[] = {
      {"a key reaches the engine", nothing, {key(input::kKeyDown, kW)}, [](const Seen& s) { EXPECT_TRUE(s.forward); }},
      {"its release too", nothing, {key(input::kKeyDown, kW), key(input::kKeyUp, kW)},
       [](const Seen& s) { EXPECT_FALSE(s.forward); }},
      {"a repeat alone presses nothing", nothing, {key(input::kKeyDown, kW, 0, true)},
       [](const Seen& s) { EXPECT_FALSE(s.forward); }},
      {"Alt+keypad Enter toggles fullscreen once, repeat swallowed", nothing,
       {key(input::kKeyDown, kKeypadEnter, 0x0100), key(input::kKeyDown, kKeypadEnter, 0x0100, true)},
       [](const Seen& s) { EXPECT_EQ(s.fullscreen, 1); }},
      {"right Alt+Return too", nothing, {key(input::kKeyDown, kReturn, 0x0200)},
       [](const Seen& s) { EXPECT_EQ(s.fullscreen, 1); }},
      {"Return alone does not", nothing, {key(input::kKeyDown, kReturn)},
       [](const Seen& s) { EXPECT_EQ(s.fullscreen, 0); }},
      {"capture takes a key", capture, {key(input::kKeyDown, kW)},
       [](const Seen& s) {
         // A captured key is taken out of play: it is stored, the capture ends, and the engine
         // doesn't get the press.
         EXPECT_TRUE(s.captured);
         EXPECT_EQ(s.capture_id, (InputId{InputId::key, 26}));
         EXPECT_FALSE(s.forward);
         EXPECT_FALSE(s.capturing);
       }},
      {"Escape ends a capture with no result", capture, {key(input::kKeyDown, kEscape)},
       [](const Seen& s) {
         EXPECT_FALSE(s.captured);
         EXPECT_FALSE(s.capturing);
       }},
      {"a key up during capture does nothing", capture, {key(input::kKeyUp, kW)},
       [](const Seen& s) {
         // A release must leave the capture waiting, or letting go of a key held from before would
         // be taken as the choice.
         EXPECT_FALSE(s.captured);
         EXPECT_TRUE(s.capturing);
       }},
      {"wheel y 0 during capture goes on to the engine", capture, {wheel(0)},
       [](const Seen& s) {
         EXPECT_TRUE(s.capturing);
         EXPECT_EQ(s.next + s.prev, 0u);
       }},
      {"capture takes the wheel", capture, {wheel(-1)},
       [](const Seen& s) { EXPECT_EQ(s.capture_id, (InputId{InputId::wheel, -1})); }},
      {"capture takes a mouse button", capture, {button(input::kMouseDown, 3)},
       [](const Seen& s) {
         EXPECT_EQ(s.capture_id, (InputId{InputId::mouse, 3}));
         EXPECT_FALSE(s.target);
       }},
      {"wheel 2.6 steps three times", nothing, {wheel(2.6f)}, [](const Seen& s) { EXPECT_EQ(s.next, 3u); }},
      {"wheel 0.2 steps once", nothing, {wheel(0.2f)}, [](const Seen& s) { EXPECT_EQ(s.next, 1u); }},
      {"wheel -1 steps down", nothing, {wheel(-1)}, [](const Seen& s) { EXPECT_EQ(s.prev, 1u); }},
      {"wheel in the map pulses R", context(Ctx::map), {wheel(1)},
       [kR](const Seen& s) {
         EXPECT_EQ(s.buttons & kR, kR);
         EXPECT_EQ(s.next, 0u);
       }},
      {"and down pulses L", context(Ctx::map), {wheel(-1)}, [kL](const Seen& s) { EXPECT_EQ(s.buttons & kL, kL); }},
      {"in the map with the overlay shown it steps", [](play::State& g, FakeOverlay*& o) {
         g.engine->set_context(Ctx::map, kNow - 1);
         auto made = std::make_unique<FakeOverlay>();
         // Shown but not blocking: the wheel gets through, and the map's pulse of R gives way to
         // the set step.
         made->shown = true;
         o = made.get();
         g.overlay = std::move(made);
       },
       {wheel(1)}, [](const Seen& s) { EXPECT_EQ(s.next, 1u); }},
      {"over a menu value it pulses right", [](play::State&, FakeOverlay*&) { over_value = true; }, {wheel(1)},
       [kRight](const Seen& s) {
         EXPECT_EQ(s.buttons & kRight, kRight);
         EXPECT_EQ(s.next, 0u);
       }},
      {"a blocking overlay stops the wheel", with_overlay(true, false), {wheel(1)},
       [](const Seen& s) { EXPECT_EQ(s.next, 0u); }},
      {"a blocking overlay stops a press but not a release",
       [](play::State& g, FakeOverlay*& o) {
         // Held from before the overlay blocked.
         g.engine->key(static_cast<int32_t>(kW), true, kNow - 1);
         // Without this check the case could pass with the key never down.
         ASSERT_TRUE(g.engine->act_active(Act::move_forward, kNow));
         // The release comes first in the events, then a press. forward ends false only if the
         // release got through and the press did not.
         auto made = std::make_unique<FakeOverlay>();
         made->blocks = true;
         o = made.get();
         g.overlay = std::move(made);
       },
       {key(input::kKeyUp, kW), key(input::kKeyDown, kW)}, [](const Seen& s) { EXPECT_FALSE(s.forward); }},
      {"an overlay that consumes sees it first", with_overlay(false, true), {key(input::kKeyDown, kW)},
       [](const Seen& s) { EXPECT_FALSE(s.forward); }},
      {"the quit key opens the prompt", with_overlay(false, false),
       {key(input::kKeyDown, kF10), key(input::kKeyDown, kF10, 0, true), key(input::kKeyUp, kF10)},
       [](const Seen& s) { EXPECT_EQ(s.quit_prompts, 1); }},
      {"the FPS key toggles the counter", with_overlay(false, false), {key(input::kKeyDown, kF2)},
       [](const Seen& s) { EXPECT_TRUE(s.fps_show); }},
      {"clicks reach the engine", nothing, {button(input::kMouseDown, 1), button(input::kMouseDown, 3)},
       [](const Seen& s) {
         EXPECT_TRUE(s.primary);
         EXPECT_TRUE(s.target);
         EXPECT_TRUE(s.left_down);
       }},
      {"touch clicks do not", nothing, {button(input::kMouseDown, 1, true)},
       [](const Seen& s) {
         EXPECT_FALSE(s.primary);
         EXPECT_TRUE(s.left_down);
       }},
      {"the Joy-Con 2 mouse owns clicks in play", [](play::State& g, FakeOverlay*&) {
         g.engine->set_context(Ctx::play, kNow - 1);
         // SetUp has no call that takes this back, so it may carry over to the cases below; the
         // next one feeds the mouse again for itself.
         hid::detail::set_game_initialised(true);
         hid::HostMouse m;
         m.active = true;
         hid::jc2_mouse_feed(m);
       },
       {button(input::kMouseDown, 1), button(input::kMouseDown, 3), wheel(1)},
       [](const Seen& s) {
         EXPECT_FALSE(s.primary);
         EXPECT_FALSE(s.target);
         EXPECT_EQ(s.next, 0u);
       }},
      {"but not in a menu", [](play::State& g, FakeOverlay*&) {
         g.engine->set_context(Ctx::menu, kNow - 1);
         hid::HostMouse m;
         m.active = true;
         hid::jc2_mouse_feed(m);
       },
       {button(input::kMouseDown, 3)}, [](const Seen& s) { EXPECT_TRUE(s.target); }},
      {"focus loss releases everything", nothing,
       {key(input::kKeyDown, kW), button(input::kMouseDown, 1), plain(input::kFocusLost)},
       [](const Seen& s) {
         EXPECT_FALSE(s.forward);
         EXPECT_FALSE(s.primary);
         EXPECT_FALSE(s.left_down);
         EXPECT_FALSE(s.muted);  // mute_unfocused is off
       }},
      {"with mute_unfocused focus loss mutes", [](play::State& g, FakeOverlay*&) { g.settings.mute_unfocused = true; },
       {plain(input::kFocusLost)}, [](const Seen& s) { EXPECT_TRUE(s.muted); }},
      {"but not without a window", [](play::State& g, FakeOverlay*&) {
         g.settings.mute_unfocused = true;
         g.has_window = false;
       },
       {plain(input::kFocusLost)}, [](const Seen& s) { EXPECT_FALSE(s.muted); }},
      {"focus gained unmutes", [](play::State&, FakeOverlay*&) { audio::set_muted(true); },
       {plain(input::kFocusGained)}, [](const Seen& s) { EXPECT_FALSE(s.muted); }},
      {"a quit event is ignored without quit_on_close", [](play::State& g, FakeOverlay*&) { g.quit_on_close = false; },
       {plain(input::kQuit), key(input::kKeyDown, kW)}, [](const Seen& s) { EXPECT_TRUE(s.forward); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand because GoogleTest runs it once per TEST_F, and these cases share one.
    SetUp();
    play::State& g = play::G();
    FakeOverlay* overlay = nullptr;
    c.state(g, overlay);
    // Read after the setup and before the events, so the difference counts the events alone.
    const uint64_t next0 = g.engine->activations(Act::set_a_next);
    const uint64_t prev0 = g.engine->activations(Act::set_a_prev);
    for (const input::Event& e : c.events) play::handle_event(e, kNow);
    c.check(observe(g, overlay, next0, prev0));
    // Put back here because SetUp doesn't touch quit_on_close; the quit case turned it off.
    g.quit_on_close = true;
  }
}

TEST_F(Events, TheHarnessTypesThroughTheQueue) {
  input::queue_clear();
  EXPECT_FALSE(play::key_sink(nullptr, true));
  EXPECT_TRUE(play::key_sink("mpos 10 20", true));
  // A position needs both numbers; a refused command queues nothing, or the count below would be
  // off.
  EXPECT_FALSE(play::key_sink("mpos 10", true));
  EXPECT_TRUE(play::key_sink("W", true));
  EXPECT_TRUE(play::key_sink("W", false));
  EXPECT_TRUE(play::key_sink("mouse1", true));
  EXPECT_TRUE(play::key_sink("WheelUp", true));
  EXPECT_TRUE(play::key_sink("WheelUp", false));  // nothing queued
  EXPECT_FALSE(play::key_sink("no such key", true));
  EXPECT_TRUE(play::key_sink("vpad detach", false));
  input::Event got[16];
  // The array has room for more than the five expected events, so an extra one shows up in n. The
  // five are the motion, W down, W up, the mouse button and one wheel step; vpad detach is
  // accepted but queues nothing.
  const size_t n = input::queue_drain(got, 16);
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(got[0].type, input::kMouseMotion);
  EXPECT_EQ(got[0].motion.x, 10.0f);
  EXPECT_EQ(got[0].flags, 0);
  EXPECT_EQ(got[1].type, input::kKeyDown);
  EXPECT_EQ(got[1].key.scancode, kW);
  EXPECT_EQ(got[1].key.keycode, static_cast<uint32_t>('w'));
  EXPECT_EQ(got[2].type, input::kKeyUp);
  EXPECT_EQ(got[3].type, input::kMouseDown);
  EXPECT_EQ(got[3].button.button, 1);
  // The click carries the position left by mpos 10 20.
  EXPECT_EQ(got[3].button.y, 20.0f);
  EXPECT_EQ(got[4].type, input::kWheel);
  EXPECT_EQ(got[4].wheel.y, 1.0f);
}

// Registers a pad for the length of a scope. The destructor runs even when an ASSERT_ returns
// early, so a pad doesn't stay for the next test.
struct PadFixture {
  PadFixture(uint32_t id, uint8_t kind) : id(id) {
    input::GamepadInfo info;
    info.id = id;
    info.kind = kind;
    input::gamepad_set_info(info);
  }
  ~PadFixture() {
    input::gamepad_remove_info(id);
    Events::window.pads.erase(id);
  }
  uint32_t id;
};

TEST_F(Events, PadsMergeIntoOneControllerWithTheirCombinationsAndRumble) {
  play::State& g = play::G();
  PadFixture a(40, 1), b(41, 2);
  platform::GamepadRaw ra, rb;
  ra.buttons = 1u << 0;                   // south
  ra.axes[platform::kLeftX] = 16000;
  rb.buttons = 1u << 1;                   // east
  rb.axes[platform::kLeftX] = -32768;     // the longer stick wins
  rb.axes[platform::kRightY] = -32768;    // looking up, in play
  window.pads[40] = ra;
  window.pads[41] = rb;
  play::poll_pads(kNow);
  play::PadState st = g.source->stored();
  EXPECT_EQ(st.buttons, hid::kButtonA | hid::kButtonB);
  // -32768 comes out as -32767 because the stored range is symmetric; that also lets the up
  // direction be negated to 32767 without overflow. Pad 40's 16000 is the shorter stick and is
  // dropped, not added.
  EXPECT_EQ(st.left.x, -32767);
  EXPECT_EQ(st.right.y, 32767);
  EXPECT_EQ(g.last_device, 2);
  EXPECT_EQ(g.last_pad_kind, 2);

  // Back+start as both the quit and the overlay combination: the quit
  // prompt only, and the warning once.
  test::LogCapture log;
  auto made = std::make_unique<FakeOverlay>();
  FakeOverlay* overlay = made.get();
  g.overlay = std::move(made);
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.settings.overlay_pad = g.settings.quit_pad;
  }
  window.pads[40].buttons = (1u << 4) | (1u << 6);
  // Held over three polls, a combination acts only on the first, so the prompt count and the
  // warning count stay at 1.
  for (int i = 0; i < 3; ++i) play::poll_pads(kNow + i);
  EXPECT_EQ(overlay->quit_prompts, 1);
  EXPECT_FALSE(overlay->shown);
  EXPECT_EQ(log.count("[overlay] pad is the same combination as [quit] pad (back+start): ignored, pick another"), 1u);
  window.pads[40].buttons = 0;
  play::poll_pads(kNow + 10);

  // The overlay combination of its own toggles the overlay and keeps the
  // buttons from the game while held.
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.settings.overlay_pad = 1u << static_cast<uint32_t>(play::PadSrc::right_stick);
  }
  overlay->quit_prompts = 0;
  // Bit 8 is the right stick click of the combination and bit 0 is the south button, which would
  // otherwise reach the game as A.
  window.pads[40].buttons = (1u << 8) | 1u;
  play::poll_pads(kNow + 20);
  EXPECT_TRUE(overlay->shown);
  EXPECT_EQ(g.source->stored().buttons, 0u);  // no pad button reaches the game meanwhile
  g.overlay.reset();
  {
    std::lock_guard<std::mutex> hold(g.lock);
    // Pad 40 keeps both buttons down through the polls below, so the combination is cleared first.
    g.settings.overlay_pad = 0;
  }

  // The game's rumble: the larger band of both devices, sent to every pad,
  // refreshed after 100 ms, and not resent while nothing changes.
  window.rumbles.clear();
  hid::VibrationValue v;
  v.amplitude_low = 0.25f;
  v.amplitude_high = 0.5f;
  // The second device's values are fed next. Per band the larger wins: low is max(0.25, 0.5) and
  // high is max(0.5, 0.1), so both are 0.5, and 0.5 * 65535 rounds to 32768.
  play::vib_sink(0, 0, v, nullptr);
  v.amplitude_low = 0.5f;
  v.amplitude_high = 0.1f;
  play::vib_sink(0, 1, v, nullptr);
  play::vib_sink(1, 0, hid::VibrationValue{}, nullptr);  // player 2: ignored
  play::poll_pads(kNow + 1'000'000'000);
  ASSERT_EQ(window.rumbles.size(), 2u);
  EXPECT_EQ(window.rumbles[0].low, 32768);
  EXPECT_EQ(window.rumbles[0].high, 32768);
  // Each command lasts 250 ms, longer than the 100 ms after which it is refreshed, so a steady
  // rumble has no gaps.
  EXPECT_EQ(window.rumbles[0].ms, 250u);
  // 50 ms after the first send nothing is due; the poll at 150 ms sends to both pads again, which
  // makes 4.
  play::poll_pads(kNow + 1'050'000'000);
  EXPECT_EQ(window.rumbles.size(), 2u);
  play::poll_pads(kNow + 1'150'000'000);
  EXPECT_EQ(window.rumbles.size(), 4u);
  play::vib_sink(0, 0, hid::VibrationValue{}, nullptr);
  play::vib_sink(0, 1, hid::VibrationValue{}, nullptr);
  // 10 ms after the refresh, so these two entries come from the change to zero and not from the
  // timer.
  play::poll_pads(kNow + 1'160'000'000);
  ASSERT_EQ(window.rumbles.size(), 6u);
  EXPECT_EQ(window.rumbles[5].low + window.rumbles[5].high, 0);
  play::poll_pads(kNow + 2'000'000'000);
  EXPECT_EQ(window.rumbles.size(), 6u);  // silence is not refreshed
}

TEST_F(Events, APadThatGivesInputHidesTheMenuPointer) {
  // The mouse showed the pointer; a pad press or a stick pushed past the
  // threshold hides it, a resting pad does not.
  struct PadCase {
    const char* name;
    uint32_t buttons;
    int16_t left_x, right_y;
    bool shown_after;
  };
  const PadCase cases[] = {
      {"a button", 1u << 0, 0, 0, false},
      {"the left stick pushed", 0, 32767, 0, false},
      {"the right stick pushed", 0, 0, -32768, false},
      {"a stick resting in its dead zone", 0, 1000, 0, true},
      {"nothing held", 0, 0, 0, true},
  };
  PadFixture pad(42, 1);
  for (const PadCase& c : cases) {
    play::mm::pointer().on_motion(10.0f + static_cast<float>(c.buttons), 20.0f + c.left_x * 0.001f);
    ASSERT_TRUE(play::mm::pointer().visible) << c.name;
    platform::GamepadRaw raw;
    raw.buttons = c.buttons;
    // The dead zone case gives 1000 of 32767, about 3 percent of the stick's way, which must count
    // as rest.
    raw.axes[platform::kLeftX] = c.left_x;
    raw.axes[platform::kRightY] = c.right_y;
    window.pads[42] = raw;
    play::poll_pads(kNow);
    EXPECT_EQ(play::mm::pointer().visible, c.shown_after) << c.name;
    // Cleared so that the next case has to show the pointer by its own motion; left visible, it
    // would pass the check above without it.
    play::mm::pointer().visible = false;
    play::mm::pointer().has_position = false;
  }
}

}  // namespace
