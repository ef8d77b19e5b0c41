// The virtual pad on SDL's dummy video driver: its commands and what SDL
// sees, then the whole road from a plugged-in pad through the window pump,
// the pad poll and the play input source, and the game's rumble back.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <string>

#include "guest/kit.h"
#include "hid_reader.h"
#include "hid_test_util.h"
#include "play/pads.h"
#include "play/play.h"
#include "play/state.h"
#include "play/vpad.h"
#include "services/hid/input_source.h"
#include "window/input.h"
#include "window/platform.h"

namespace {

using namespace zolt;

class VirtualPad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    platform::InitOptions init;
    init.game_controllers = true;
    ASSERT_TRUE(platform::init(init));
  }
  void TearDown() override { play::vpad_shutdown(); }

  static SDL_Joystick* joystick() {
    uint32_t id = 0;
    if (!play::vpad_id(&id)) return nullptr;
    return SDL_JoystickFromInstanceID(static_cast<SDL_JoystickID>(id));
  }
};

TEST_F(VirtualPad, CommandsSetWhatSdlReads) {
  test::LogCapture log;
  EXPECT_FALSE(play::vpad_command("button south 1"));  // no pad yet
  EXPECT_TRUE(play::vpad_command("detach"));
  EXPECT_EQ(log.count("vpad detached"), 0u);
  ASSERT_TRUE(play::vpad_command("attach"));
  EXPECT_EQ(log.count("vpad attached xbox (045e:028e) id="), 1u);
  SDL_Joystick* j = joystick();
  ASSERT_NE(j, nullptr);
  EXPECT_STREQ(SDL_JoystickName(j), "zolt virtual pad");

  struct Case {
    const char* command;
    bool ok;
    int axis;
    int raw;
  };
  const Case cases[] = {
      {"axis lt 1", true, 4, 32767},    {"axis lt 0", true, 4, -32768},  {"axis lx -1", true, 0, -32768},
      {"axis lx 0.5", true, 0, 16384},  {"axis lx 1.5", false, 0, 16384}, {"axis lt -0.1", false, 4, -32768},
      {"axis  ry   -0.5", true, 3, -16384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(play::vpad_command(c.command), c.ok) << c.command;
    SDL_JoystickUpdate();
    EXPECT_EQ(SDL_JoystickGetAxis(j, c.axis), c.raw) << c.command;
  }
  const char* rejected[] = {"button South 1", "button south 2", "gyro 0 0", "gyro 0 0 1e40", "accel 0 x 0",
                            "axis\tlx 1", "attach gamecube", "", "jump"};
  for (const char* c : rejected) EXPECT_FALSE(play::vpad_command(c)) << c;
  EXPECT_FALSE(play::vpad_command(nullptr));
  EXPECT_EQ(log.count("vpad command rejected: 'attach gamecube'"), 1u);
  EXPECT_EQ(joystick(), j);  // the bad kind left the pad attached
  EXPECT_TRUE(play::vpad_command("button south 1"));
  SDL_JoystickUpdate();
  EXPECT_EQ(SDL_JoystickGetButton(j, 0), 1);
  EXPECT_TRUE(play::vpad_command("gyro 0 0 1"));

  ASSERT_TRUE(play::vpad_command("attach ps5"));
  EXPECT_EQ(log.count("vpad detached"), 1u);
  EXPECT_EQ(log.count("vpad attached ps5 (054c:0ce6)"), 1u);

  // The same strength twice is logged once (SDL 2 may not pass the
  // second one on at all).
  SDL_Joystick* now = joystick();
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(SDL_JoystickRumble(now, 100, 200, 50), 0);
  EXPECT_EQ(SDL_JoystickRumble(now, 100, 200, 50), 0);
  EXPECT_GE(play::vpad_rumble().calls, 1u);
  EXPECT_EQ(log.count("vpad rumble low=100 high=200"), 1u);
}

TEST_F(VirtualPad, APluggedInPadDrivesTheConsoleControllerAndTakesTheGamesRumble) {
  hid_test::Hid hid;
  ASSERT_TRUE(play::start({}));
  ASSERT_TRUE(play::vpad_command("attach xbox"));
  ASSERT_TRUE(play::vpad_command("button south 1"));
  ASSERT_TRUE(play::vpad_command("axis lx 1"));
  // Up to a second for SDL to report the new controller.
  for (int i = 0; i < 100 && input::gamepad_count() == 0; ++i) {
    platform::pump_events(true, 10);
  }
  ASSERT_EQ(input::gamepad_count(), 1u);
  input::GamepadInfo info;
  ASSERT_EQ(input::gamepad_list(&info, 1), 1u);
  EXPECT_EQ(info.kind, 1);  // Xbox
  EXPECT_STREQ(info.name, "zolt virtual pad");

  // Rumble at half strength on both bands from the game's command.
  hid::VibrationValue half;
  half.amplitude_low = 0.5f;
  half.amplitude_high = 0.5f;
  services::vibration_dispatch(0, 0, half);

  platform::pump_events(false, 0);
  play::poll_pads(1'000'000'000);
  // The game's view: player 1's full-key ring in the HID shared memory.
  ASSERT_EQ(hid.result(hid_test::IpcRequest::cmif(103)), 0u);
  const uint8_t* shm = hid.sample();
  ASSERT_NE(shm, nullptr);
  const hid_test::PadState p = hid_test::pad_state(hid_test::generic(shm, 0, hid_test::kFullKey).latest());
  EXPECT_EQ(p.buttons & 0xFFFF, hid::kButtonB);  // south by position
  EXPECT_EQ(p.lx, 32767);
  EXPECT_EQ(p.ly, 0);
  const play::VpadRumble r = play::vpad_rumble();
  EXPECT_GE(r.calls, 1u);
  EXPECT_EQ(r.low, 32768u);
  EXPECT_EQ(r.high, 32768u);

  // The virtual sensors come through the seam.
  ASSERT_TRUE(play::vpad_command("accel 0 0 9.80665"));
  ASSERT_TRUE(play::vpad_command("gyro 0 0 0"));
  float accel[3], gyro[3];
  EXPECT_TRUE(platform::gamepad_sensors(info.id, accel, gyro));
  EXPECT_FLOAT_EQ(accel[2], 9.80665f);

  play::stop();
  for (int i = 0; i < 100 && input::gamepad_count() != 0; ++i) platform::pump_events(true, 10);
  EXPECT_EQ(input::gamepad_count(), 0u);
}

}  // namespace
