// The game window's events and host pads on an X server of the test's own:
// touch and relative mouse motion, window state kinds, displays, and
// virtual pads (arrival, duplicates, names, labels, rumble, removal).
#include <gtest/gtest.h>

#include <SDL.h>

#include <string>
#include <vector>

#include "guest/gpu_kit.h"
#include "window/input.h"
#include "window/platform.h"

namespace {

using namespace zolt;

// Moves what SDL has waiting into the input queue and empties that queue in one drain. The vector
// is first sized to the queue's capacity and then cut to the number of events received.
std::vector<input::Event> pump_and_drain() {
  platform::pump_events(false, 0);
  std::vector<input::Event> out(input::kQueueCapacity);
  out.resize(input::queue_drain(out.data(), out.size()));
  return out;
}

// Keeps the order of the queue. Tests filter by kind because the window system may add events of
// its own to the ones they push.
std::vector<input::Event> of_kind(const std::vector<input::Event>& all, uint8_t kind) {
  std::vector<input::Event> out;
  for (const input::Event& e : all)
    if (e.type == kind) out.push_back(e);
  return out;
}

// SDL, the window and the input state are set up once and shared by all tests of the suite. A test
// must therefore undo what it changes, such as relative mouse mode or an attached pad.
class WindowEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The X server has to be running before platform::init, which opens its display.
    ASSERT_FALSE(gputest::XServer::get().display().empty());
    platform::InitOptions init;
    init.game_controllers = true;
    ASSERT_TRUE(platform::init(init));
    platform::WindowDesc desc;
    desc.title = "ui test";
    desc.width = 320;
    desc.height = 200;
    ASSERT_TRUE(platform::create_window(desc));
    // Gives the server time to deliver the events of the new window, so that the first SetUp can
    // throw them away.
    SDL_Delay(50);
  }
  // Drops events and mouse motion left over from window creation or an earlier test; the exact
  // counts below depend on it.
  void SetUp() override {
    pump_and_drain();
    input::mouse_delta_take();
  }
};

// Filled by on_rumble through the pad's userdata pointer, so it has to live as long as the pad is
// attached.
struct Rumbled {
  int calls = 0;
  Uint16 low = 0, high = 0;
};

// SDL calls this when the virtual pad is told to rumble. Returning 0 reports success; a negative
// value would make the rumble request fail.
int SDLCALL on_rumble(void* user, Uint16 low, Uint16 high) {
  auto* r = static_cast<Rumbled*>(user);
  ++r->calls;
  r->low = low;
  r->high = high;
  return 0;
}

// A virtual pad with every gamepad button and axis; the device index.
int attach_pad(const char* name, Uint16 vendor, Uint16 product, Rumbled* rumble) {
  SDL_VirtualJoystickDesc d{};
  // SDL compares this with the version it knows and refuses the description if they differ.
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  d.naxes = SDL_CONTROLLER_AXIS_MAX;
  d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  d.vendor_id = vendor;
  d.product_id = product;
  d.name = name;
  d.userdata = rumble;
  d.Rumble = on_rumble;
  // Negative on failure. The index is only a position in SDL's device list; events about an open
  // pad carry its instance id instead.
  return SDL_JoystickAttachVirtualEx(&d);
}

}  // namespace

TEST_F(WindowEvents, TouchAndRelativeMotion) {
  SDL_Event touch{};
  touch.type = SDL_MOUSEMOTION;
  // SDL marks mouse events made from touches with this id, and the window layer turns it into
  // kFlagTouch.
  touch.motion.which = SDL_TOUCH_MOUSEID;
  touch.motion.x = 10;
  touch.motion.y = 20;
  SDL_PushEvent(&touch);
  SDL_Event press{};
  press.type = SDL_MOUSEBUTTONDOWN;
  press.button.which = SDL_TOUCH_MOUSEID;
  press.button.button = 1;
  press.button.clicks = 2;
  press.button.x = 5;
  press.button.y = 6;
  SDL_PushEvent(&press);
  std::vector<input::Event> got = pump_and_drain();
  const std::vector<input::Event> moved = of_kind(got, input::kMouseMotion);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].flags, input::kFlagTouch);
  EXPECT_EQ(moved[0].motion.x, 10.0f);  // density 1 on this server
  EXPECT_EQ(moved[0].motion.y, 20.0f);
  const std::vector<input::Event> pressed = of_kind(got, input::kMouseDown);
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(pressed[0].flags, input::kFlagTouch);
  EXPECT_EQ(pressed[0].button.button, 1);
  EXPECT_EQ(pressed[0].button.clicks, 2);
  EXPECT_EQ(input::mouse_delta_take().count, 0u) << "no accumulation outside relative mode";

  if (!platform::set_relative_mouse(true)) GTEST_SKIP() << "this X server refuses relative mouse mode";
  EXPECT_TRUE(platform::relative_mouse());
  // Switching the mode can itself produce motion, which would spoil the count and the sums below.
  pump_and_drain();
  input::mouse_delta_take();
  for (int i = 0; i < 3; ++i) {
    SDL_Event rel{};
    rel.type = SDL_MOUSEMOTION;
    rel.motion.xrel = 4;
    rel.motion.yrel = -2;
    SDL_PushEvent(&rel);
  }
  got = of_kind(pump_and_drain(), input::kMouseMotion);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].flags, input::kFlagRelative);
  EXPECT_EQ(got[0].motion.rel_x, 4.0f);
  // Each motion stays an event of its own in the queue while the accumulator adds them up: 3 times
  // 4 is 12 and 3 times -2 is -6.
  const input::MouseDelta d = input::mouse_delta_take();
  EXPECT_EQ(d.dx, 12.0);
  EXPECT_EQ(d.dy, -6.0);
  // The mode outlives the test, so it is switched off for the tests that follow.
  EXPECT_TRUE(platform::set_relative_mouse(false));
}

TEST_F(WindowEvents, WindowStateKinds) {
  // Each SDL window event and the one input event kind it must become. Closing the window is
  // reported as kQuit.
  const struct {
    Uint8 sdl;
    uint8_t kind;
  } rows[] = {
      {SDL_WINDOWEVENT_SIZE_CHANGED, input::kResized}, {SDL_WINDOWEVENT_FOCUS_GAINED, input::kFocusGained},
      {SDL_WINDOWEVENT_FOCUS_LOST, input::kFocusLost}, {SDL_WINDOWEVENT_MINIMIZED, input::kMinimized},
      {SDL_WINDOWEVENT_RESTORED, input::kRestored},    {SDL_WINDOWEVENT_CLOSE, input::kQuit},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.sdl));
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = row.sdl;
    e.window.timestamp = 7;
    SDL_PushEvent(&e);
    const std::vector<input::Event> got = of_kind(pump_and_drain(), row.kind);
    ASSERT_EQ(got.size(), 1u);
    // The pushed event leaves its size fields at 0, so 320 by 200 has to come from the window
    // itself.
    if (row.kind == input::kResized) {
      EXPECT_EQ(got[0].size.width, 320);
      EXPECT_EQ(got[0].size.height, 200);
    }
  }
}

TEST_F(WindowEvents, DisplayNames) {
  // The old content shows that a refused call empties the buffer instead of leaving it alone.
  char buf[64] = "x";
  EXPECT_FALSE(platform::display_name(0, buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  // With a null buffer or size 0 there is no room even for the terminator, so the call must fail
  // without writing.
  EXPECT_FALSE(platform::display_name(1, nullptr, 64));
  EXPECT_FALSE(platform::display_name(1, buf, 0));
  ASSERT_GE(platform::display_count(), 1);
  std::snprintf(buf, sizeof buf, "x");
  // Displays are numbered from 1, so the count itself is the last valid number and one more is
  // refused, as 0 was.
  EXPECT_FALSE(platform::display_name(platform::display_count() + 1, buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  ASSERT_TRUE(platform::display_name(1, buf, sizeof buf));
  SDL_DisplayMode mode{};
  // Display 1 of the platform layer is index 0 in SDL.
  ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &mode), 0);
  const char* name = SDL_GetDisplayName(0);
  // The form is "1: Name (1280x800 @ 60 Hz)". "Display" stands in when SDL gives a null or empty
  // name.
  const std::string want = "1: " + std::string(name && *name ? name : "Display") + " (" + std::to_string(mode.w) +
                           "x" + std::to_string(mode.h) + " @ " + std::to_string(mode.refresh_rate) + " Hz)";
  EXPECT_EQ(buf, want);
  // A short buffer keeps a terminated prefix.
  char small[4];
  // Four bytes hold "1: " and the terminator. Cutting the name still counts as success.
  ASSERT_TRUE(platform::display_name(1, small, sizeof small));
  EXPECT_STREQ(small, "1: ");
}

TEST_F(WindowEvents, VirtualPads) {
  // Longer than the record can hold: the last row expects the first 63 characters.
  const std::string long_name(100, 'n');
  const struct Row {
    const char* name;
    Uint16 vendor, product;
    std::string want_name;
    uint8_t kind;
    uint8_t labels[4];
  } rows[] = {
      {"Pad One", 0x045E, 0x02EA, "Pad One", 1, {0, 1, 2, 3}},               // Xbox One
      {"Pad Two", 0x054C, 0x0CE6, "Pad Two", 2, {0, 1, 2, 3}},               // DualSense
      {"Pad Three", 0x057E, 0x2009, "Pad Three", 3, {1, 0, 3, 2}},           // Switch Pro
      {long_name.c_str(), 0x28DE, 0x1234, std::string(63, 'n'), 4, {0, 1, 2, 3}},  // Steam vendor
  };
  // One pad at a time: each round detaches its pad before the next begins, so the list always
  // holds exactly one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want_name);
    Rumbled rumble;
    const int index = attach_pad(row.name, row.vendor, row.product, &rumble);
    ASSERT_GE(index, 0) << SDL_GetError();
    // Taken while the index is valid. The id stays the same for as long as the pad is attached and
    // is what the input layer uses.
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
    std::vector<input::Event> added = of_kind(pump_and_drain(), input::kPadAdded);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].pad.id, static_cast<uint32_t>(id));

    input::GamepadInfo infos[8];
    const size_t n = input::gamepad_list(infos, 8);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(infos[0].id, static_cast<uint32_t>(id));
    EXPECT_EQ(std::string(infos[0].name), row.want_name);
    EXPECT_EQ(infos[0].kind, row.kind);
    EXPECT_TRUE(infos[0].rumble);

    // The same pad announced twice opens nothing more.
    SDL_Event again{};
    again.type = SDL_CONTROLLERDEVICEADDED;
    // An added event carries the device index, whereas the removed event further down carries the
    // instance id.
    again.cdevice.which = index;
    SDL_PushEvent(&again);
    EXPECT_TRUE(of_kind(pump_and_drain(), input::kPadAdded).empty());
    EXPECT_EQ(input::gamepad_count(), 1u);

    platform::GamepadRaw raw;
    ASSERT_TRUE(platform::gamepad_poll(static_cast<uint32_t>(id), &raw));
    EXPECT_EQ(std::vector<uint8_t>(raw.labels, raw.labels + 4), std::vector<uint8_t>(row.labels, row.labels + 4));
    SDL_Joystick* js = SDL_JoystickFromInstanceID(id);
    ASSERT_NE(js, nullptr);
    SDL_JoystickSetVirtualButton(js, SDL_CONTROLLER_BUTTON_Y, 1);
    SDL_JoystickSetVirtualAxis(js, SDL_CONTROLLER_AXIS_LEFTX, 1234);
    // The virtual button and axis values reach the joystick's state only with an update, so it has
    // to come before the poll.
    SDL_JoystickUpdate();
    ASSERT_TRUE(platform::gamepad_poll(static_cast<uint32_t>(id), &raw));
    // The whole mask is compared, so no other button may be set. The Switch row expects the same
    // bit, so its swapped labels do not move the button bits.
    EXPECT_EQ(raw.buttons, 1u << SDL_CONTROLLER_BUTTON_Y);
    EXPECT_EQ(raw.axes[platform::kLeftX], 1234);

    EXPECT_TRUE(platform::gamepad_rumble(static_cast<uint32_t>(id), 100, 200, 50));
    EXPECT_EQ(rumble.calls, 1);
    EXPECT_EQ(rumble.low, 100);
    EXPECT_EQ(rumble.high, 200);
    // The id belongs to no open pad, so the request fails.
    EXPECT_FALSE(platform::gamepad_rumble(static_cast<uint32_t>(id) + 1000, 1, 1, 10));

    // A removal of an id never opened queues nothing; the real one does.
    SDL_Event stray{};
    stray.type = SDL_CONTROLLERDEVICEREMOVED;
    stray.cdevice.which = id + 1000;
    SDL_PushEvent(&stray);
    EXPECT_TRUE(of_kind(pump_and_drain(), input::kPadRemoved).empty());
    ASSERT_EQ(SDL_JoystickDetachVirtual(index), 0);
    const std::vector<input::Event> removed = of_kind(pump_and_drain(), input::kPadRemoved);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].pad.id, static_cast<uint32_t>(id));
    EXPECT_EQ(input::gamepad_count(), 0u);
    // Once the removal has been pumped, the old id no longer answers.
    EXPECT_FALSE(platform::gamepad_poll(static_cast<uint32_t>(id), &raw));
  }
}
