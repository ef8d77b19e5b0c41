// The play patches on the fake main module: each case reaches the game's
// sites through lifted functions, with a fake host, clock and HID mouse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "brv_fixture.h"
#include "core/config.h"
#include "core/hooks.h"
#include "games/brv/play_patches.h"

namespace {

namespace brv = zolt::games::brv;
using brvtest::advance_ms;
using brvtest::FakeHost;
using brvtest::world;
using zolt::test::FakeMain;
using zolt::test::lifted_mid_site;
using zolt::test::make_ctx;

// Exercises the play patches one hook site at a time: a case fills a register context, calls a
// site on the fake main module, and checks the registers, game memory, counters or log lines that
// result. SetUp puts lifted functions at the sites and prepares the fake environment before
// install() hooks them; TearDown removes the hooks and then the environment. The clock and the
// mouse-mode requests live in world(), while look ticks, settings and the key count live in the
// host. Config values are set ahead of install(), and state carries over between steps, so their
// order matters.
constexpr uint64_t kBase = zolt::test::kMainBase;
// Game records placed in the fake main's data area.
constexpr uint64_t kCamera = kBase + 0x2000000;
// Placed low because one case writes a flag at +0x1718B64: 0x100000 + 0x1718B64 = 0x1818B64, which
// still lies below kCamera at 0x2000000.
constexpr uint64_t kWorldObject = kBase + 0x100000;
// The records from kCamera on are 0x100000 apart, which leaves room for the largest offset the
// cases use in them, 0xAA81 in kPlayer.
constexpr uint64_t kOwnerRecord = kBase + 0x2100000;
constexpr uint64_t kPlayer = kBase + 0x2200000;
constexpr uint64_t kScreen1 = kBase + 0x2300000;

class PlayPatches : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown. The environment
  // has to be in place before a case calls install(), and a site needs its function before it can
  // be hooked or called.
  void SetUp() override {
    ASSERT_TRUE(m.ok());
    brvtest::install_env();
    m.function(brv::kSiteFrameMultiplier, lifted_mid_site<brv::kSiteFrameMultiplier>)
        .function(brv::kSiteTweenStep[0], lifted_mid_site<brv::kSiteTweenStep[0]>)
        .function(brv::kSiteTweenStep[3], lifted_mid_site<brv::kSiteTweenStep[3]>)
        .function(brv::kSiteSyncPeriod, lifted_mid_site<brv::kSiteSyncPeriod>)
        .function(brv::kSiteFixedStepRate, lifted_mid_site<brv::kSiteFixedStepRate>)
        .function(brv::kSiteCamField, lifted_mid_site<brv::kSiteCamField>)
        .function(brv::kSiteCamStick, lifted_mid_site<brv::kSiteCamStick>)
        .function(brv::kSiteFollowGate, lifted_mid_site<brv::kSiteFollowGate>)
        .function(brv::kSiteMmStyle, lifted_mid_site<brv::kSiteMmStyle>)
        .function(brv::kSiteMmOption, lifted_mid_site<brv::kSiteMmOption>)
        .function(brv::kSiteMmStart, lifted_mid_site<brv::kSiteMmStart>);
    // 0.01 rad per tick on both axes, which the expected angles below build on: 500 ticks are 5
    // rad.
    host.s.yaw = 0.01;
    host.s.pitch = 0.01;
  }
  // Hooks go first, since removal can still withdraw a mouse-mode request that world() records;
  // the environment is cleared after that.
  void TearDown() override {
    brv::play_remove();
    zolt::games::brv::detail::set_play_env(nullptr);
  }
  // The settings are passed from the host, yet a later change to host.s.invert_x still takes
  // effect in the camera case.
  void install() { brv::play_install(kBase, &host, host.s); }

  // One game frame at `fps`: the multiplier site with the game's own 1.0.
  float frame(double fps) {
    advance_ms(0);
    // The clock counts nanoseconds, and a frame is rarely a whole number of milliseconds
    // (6,944,444 ns at 144 fps), so it is moved directly here.
    world().now += static_cast<uint64_t>(1e9 / fps);
    Ctx c = make_ctx();
    // The site has the frame time in seconds in s8 and the multiplier in s0; the hook answers by
    // replacing s0, which is what frame() returns.
    c.v[8].f32[0] = static_cast<float>(1.0 / fps);
    c.v[0].f32[0] = 1.0f;
    m.call(c, brv::kSiteFrameMultiplier);
    EXPECT_TRUE(FakeMain::ran_on(c)) << "mid hooks answer 0";
    return c.v[0].f32[0];
  }
  // Hands the ticks to the host, then runs the stick site with the camera record in x19. With the
  // default zero ticks it still counts as a camera update, which the event hold and the look grace
  // depend on.
  void camera_stick(double x = 0, double y = 0) {
    host.tick_x = x;
    host.tick_y = y;
    Ctx c = make_ctx();
    c.x[19] = kCamera;
    m.call(c, brv::kSiteCamStick);
  }
  // The frame time stays 1/60 s whatever the clock does; the mouse-mode cases get their timing
  // from advance_ms.
  void play_frame(bool active) { brv::play_frame(active, 1.0 / 60, nullptr); }

  FakeMain m;
  FakeHost host;
  zolt::test::LogCapture log;
};

// The event hold is off here because without a running camera it would keep the multiplier at 1.0.
// The expected value is 60 / fps for fast frames, 60 / 120 = 0.5, and the game's own 1.0 at 60.
// The second 144 row shows that the patch takes over again after the slow stretch.
TEST_F(PlayPatches, MultiplierFollowsFastFramesAndKeepsTheGamesAtSixty) {
  zolt::config_set("brv", "event_hold", "off");
  install();
  struct Row {
    double fps;
    float want;
  };
  for (const Row& r : {Row{144, 60.0f / 144}, Row{120, 0.5f}, Row{60, 1.0f}, Row{144, 60.0f / 144}}) {
    float got = 0;
    // Only the value after 200 frames is kept, so the multiplier has time to settle after a change
    // of rate.
    for (int i = 0; i < 200; ++i) got = frame(r.fps);
    EXPECT_NEAR(got, r.want, 1e-4) << r.fps << " fps";
  }
  EXPECT_NEAR(frame(144), 0.4167f, 1e-3) << "about 0.42 at 144 fps";
  char status[512];
  brv::play_status_text(status, sizeof status);
  // The spaces around the value pin it to three decimals: 60 / 144 = 0.41667 prints as 0.417.
  EXPECT_NE(std::string(status).find(" mult=0.417 "), std::string::npos) << status;
  EXPECT_NE(std::string(status).find(" render="), std::string::npos) << status;
}

// The state turns on below 1/64 s (15.63 ms) and off above 1/62 s (16.13 ms). A 63 fps frame takes
// 15.87 ms, between the two, so it keeps whichever state came before; 61 fps takes 16.39 ms and
// ends it.
TEST_F(PlayPatches, FastFramesHaveHysteresisBetweenOneSixtyFourthAndOneSixtySecond) {
  zolt::config_set("brv", "event_hold", "off");
  install();
  for (int i = 0; i < 100; ++i) frame(63);
  EXPECT_FALSE(brv::detail::play_counters().fast_frames) << "1/63 s is not below 1/64 s";
  for (int i = 0; i < 100; ++i) frame(144);
  EXPECT_TRUE(brv::detail::play_counters().fast_frames);
  for (int i = 0; i < 200; ++i) frame(63);
  EXPECT_TRUE(brv::detail::play_counters().fast_frames) << "once set, 1/63 s stays below 1/62 s";
  for (int i = 0; i < 200; ++i) frame(61);
  EXPECT_FALSE(brv::detail::play_counters().fast_frames);
}

TEST_F(PlayPatches, TweenStepsAreWholeWithTheRemainderCarried) {
  install();
  int32_t counter = 100;
  // Runs one tween step: the object is in x19, its step counter in w10 and the fractional step in
  // s0. The hook returns the whole steps in s0 and keeps the fraction per object for the next
  // call.
  auto step = [&](uint64_t object, int32_t c, float v) {
    Ctx ctx = make_ctx();
    ctx.x[19] = object;
    ctx.x[10] = 0xFFFFFFFF00000000ull | static_cast<uint32_t>(c);  // only w10 counts
    ctx.v[0].f32[0] = v;
    // A nonzero s1 going in proves that the zero checked afterwards was written by the hook.
    ctx.v[1].f32[0] = 7.0f;
    m.call(ctx, brv::kSiteTweenStep[0]);
    EXPECT_EQ(ctx.v[1].f32[0], 0.0f);
    return ctx.v[0].f32[0];
  };
  std::vector<float> got;
  for (int i = 0; i < 10; ++i) {
    const float whole = step(0x7100AA0000, counter, 0.4f);
    got.push_back(whole);
    // The counter must advance by the steps returned, because a jump in it would clear the carry.
    counter += static_cast<int32_t>(whole);  // the game counts the steps it took
  }
  // Sums with 0.4 added per call: 0.4, 0.8, 1.2 gives 1 and leaves 0.2, 0.6, 1.0 gives 1 and
  // leaves nothing, then the same again. Ten calls yield 4 steps, the same as 10 * 0.4.
  EXPECT_EQ(got, (std::vector<float>{0, 0, 1, 0, 1, 0, 0, 1, 0, 1}));
  // Another object has its own carry; a counter jump clears this one's.
  EXPECT_EQ(step(0x7100BB0000, 5, 0.7f), 0.0f);
  EXPECT_EQ(step(0x7100AA0000, counter, 0.4f), 0.0f);  // carry 0.4
  EXPECT_EQ(step(0x7100AA0000, counter + 50, 0.4f), 0.0f) << "the jump dropped the carry of 0.4";
  // The second object's counter is still 5 since its first call returned no step, and its carry of
  // 0.7 outlived the other object's jump: 1.4 gives 1.
  EXPECT_EQ(step(0x7100BB0000, 5, 0.7f), 1.0f) << "0.7 + 0.7";
}

// The rows are one timeline and depend on their order. The advances 100 + 1300 = 1400 ms leave the
// hold on, and 100 more reach 1500 and release it. Unpaced loading brings it back even with the
// camera running, and so does camera silence that has grown to 300 ms, while 150 ms is tolerated.
TEST_F(PlayPatches, EventHoldCapsAtSixtyUntilTheCameraRunsForTheHoldTime) {
  zolt::config_set("brv", "event_hold_ms", "1500");
  install();
  struct Row {
    const char* what;
    uint64_t advance_ms;
    bool camera;
    bool unpaced;
    bool held;
  };
  const Row rows[] = {
      {"no camera yet", 0, false, false, true},
      {"camera starts", 100, true, false, true},
      {"1.4 s of camera", 1300, true, false, true},
      {"1.5 s of camera", 100, true, false, false},
      {"camera keeps running", 150, true, false, false},
      {"unpaced loading", 150, true, true, true},
      {"paced again, camera on", 1600, true, false, false},
      {"camera silent 150 ms", 150, false, false, false},
      {"camera silent 300 ms", 150, false, false, true},
  };
  for (const Row& r : rows) {
    world().unpaced = r.unpaced;
    // Camera updates every 100 ms over the advance.
    for (uint64_t t = 0; t < r.advance_ms; t += 100) {
      // The last step takes the remainder, so 150 ms becomes 100 and 50. Small steps matter: one
      // jump of 1300 ms would be a camera gap long enough to count as silence.
      advance_ms(std::min<uint64_t>(100, r.advance_ms - t));
      if (r.camera) camera_stick();
    }
    // This run of the multiplier site is where the hold is decided, so it has to come after the
    // row's clock and camera updates.
    Ctx c = make_ctx();
    c.v[8].f32[0] = 1.0f / 144;
    c.v[0].f32[0] = 1.0f;
    m.call(c, brv::kSiteFrameMultiplier);
    EXPECT_EQ(brv::detail::play_counters().held, r.held) << r.what;
    if (r.held) {
      EXPECT_EQ(c.v[0].f32[0], 1.0f) << r.what << ": the game's multiplier while held";
    }
  }
  // Nine rows give five entries, because the cap is sent on a change and not on every frame: 60
  // when a hold begins, 0 when it is released.
  EXPECT_EQ(world().max_fps, (std::vector<double>{60, 0, 60, 0, 60}));
  EXPECT_EQ(world().noted, world().max_fps) << "the effective cap goes to the low-latency controller";
  // The three holds are the one from the start, the one for unpaced loading and the one after the
  // camera fell silent.
  EXPECT_EQ(brv::detail::play_counters().holds, 3u);
  EXPECT_EQ(log.count("event hold 1: game held at 60 fps"), 1u);
  EXPECT_EQ(log.count("event hold 1: released after 1500 ms"), 1u);
  EXPECT_EQ(log.count("event hold 3: game held at 60 fps"), 1u);
}

TEST_F(PlayPatches, SyncPeriodAndFixedStepRate) {
  zolt::config_set("brv", "event_hold", "off");
  install();
  Ctx sync = make_ctx();
  sync.x[22] = 16666666;
  m.call(sync, brv::kSiteSyncPeriod);
  EXPECT_EQ(sync.x[22], 0u) << "the game's 60 Hz wait is gone";

  // The fixed-step rate is taken over when x28 is exactly x25 + 1 and d8 is high enough: 67
  // passes, 66.0002 does not. Large values are capped, so 1000 becomes 480. An equal, smaller or
  // two-higher x28 leaves d0 as it was, and so does a negative rate.
  struct Row {
    uint64_t x25, x28;
    double d8;
    double want;  // -1: v0 untouched
  };
  auto run = [&](const Row& r) {
    Ctx c = make_ctx();
    c.x[25] = r.x25;
    c.x[28] = r.x28;
    c.v[8].f64[0] = r.d8;
    // The sentinel is negative so that an untouched register can't be mistaken for a rate the hook
    // wrote.
    c.v[0].f64[0] = -1;
    m.call(c, brv::kSiteFixedStepRate);
    return c.v[0].f64[0];
  };
  // The same input as the first row below, run before any fast frame, shows that the fast-frame
  // state is required as well.
  EXPECT_EQ(run({10, 11, 120, -1}), -1) << "no fast frames yet";
  for (int i = 0; i < 100; ++i) frame(144);
  const Row rows[] = {
      {10, 11, 120, 120}, {10, 12, 120, -1},   {0, 1, 1000, 480},        {0, 1, 66.0002, -1},
      {0, 1, 67, 67},     {11, 10, 120, -1},   {10, 10, 120, -1},        {0, 1, -120, -1},
  };
  for (const Row& r : rows) EXPECT_EQ(run(r), r.want) << r.x25 << " " << r.x28 << " " << r.d8;
  EXPECT_EQ(brv::detail::play_counters().sync, 1u);
  // One early run plus eight rows make 9: the counter goes up per call, also where d0 was left
  // alone.
  EXPECT_EQ(brv::detail::play_counters().fixed_step, 9u);
}

// The same x22 that the case above turns into 0 comes through unchanged with this option on.
TEST_F(PlayPatches, GameFrameLimitKeepsTheGamesWait) {
  zolt::config_set("brv", "game_frame_limit", "on");
  install();
  Ctx sync = make_ctx();
  sync.x[22] = 16666666;
  m.call(sync, brv::kSiteSyncPeriod);
  EXPECT_EQ(sync.x[22], 16666666u);
  EXPECT_EQ(log.count("game's 60 Hz wait kept"), 1u);
}

TEST_F(PlayPatches, MouseLookTurnsTheCameraWithWrapAndClamps) {
  install();
  m.put<float>(kCamera + 0xA4, 6.28f);   // yaw just below 2 pi
  m.put<float>(kCamera + 0xA0, 0.0f);    // pitch
  m.put<float>(kCamera + 0xD4, 1.2f);    // upper limit
  m.put<float>(kCamera + 0xD8, -1.0f);   // lower limit
  // The timer starts nonzero and the byte at +0xFF starts at zero so that both writes made with a
  // camera move can be seen: 77 becomes 0, and 0 becomes 1.
  m.put<uint32_t>(kCamera + 0x13C, 77);  // timer
  m.put<uint8_t>(kCamera + 0xFF, 0);
  m.put<float>(kCamera + 0x128, 1.0f);  // second yaw: does not follow
  camera_stick(-1.0, 0);                 // yaw - (-0.01)
  EXPECT_NEAR(*reinterpret_cast<float*>(kCamera + 0xA4), 6.29f - 6.2831855f, 1e-5) << "wrapped to just above 0";
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(kCamera + 0x13C), 0u);
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(kCamera + 0xFF), 1);
  EXPECT_EQ(*reinterpret_cast<float*>(kCamera + 0x128), 1.0f);
  camera_stick(0, 500);  // +5 rad of pitch
  EXPECT_EQ(*reinterpret_cast<float*>(kCamera + 0xA0), 1.2f) << "stops at the upper limit";
  // 1000 ticks down are -10 rad, so 1.2 would become -8.8 without the lower limit.
  camera_stick(0, -1000);
  EXPECT_EQ(*reinterpret_cast<float*>(kCamera + 0xA0), -1.0f) << "stops at the lower limit";
  host.s.invert_x = true;
  // The yaw stands at about 0.0068; taking off 0.01 gives -0.0032, which wraps to 6.28, the value
  // the case began with.
  camera_stick(-1.0, 0);
  EXPECT_NEAR(*reinterpret_cast<float*>(kCamera + 0xA4), 6.29f - 6.2831855f - 0.01f + 6.2831855f, 1e-4)
      << "inverted: wraps back below 2 pi";
  EXPECT_EQ(host.applied.size(), 4u);
  EXPECT_EQ(brv::detail::play_counters().cam_moves, 4u);

  // In camera mode 1 with the world's flag the second yaw and pitch follow.
  m.put<uint64_t>(kBase + brv::kWorldObjectSlot, kWorldObject);
  m.put<uint8_t>(kCamera + 0x08, 1);
  m.put<uint8_t>(kWorldObject + 0x1718B64, 1);
  m.put<float>(kCamera + 0x124, 1.5f);
  host.s.invert_x = false;
  // The second yaw gains 10 * 0.01 = 0.1. The second pitch would reach 1.5 + 1.0 = 2.5 and is held
  // to pi/2, not to the 1.2 limit of the first pitch.
  camera_stick(-10, 100);
  EXPECT_NEAR(*reinterpret_cast<float*>(kCamera + 0x128), 1.1f, 1e-5);
  EXPECT_EQ(*reinterpret_cast<float*>(kCamera + 0x124), 1.5707964f) << "the second pitch stays within pi/2";
}

TEST_F(PlayPatches, CameraFieldGathersLookWithinTheGraceAndTheJoyConMouseDropsIt) {
  install();
  m.put<float>(kCamera + 0xA4, 1.0f);
  m.put<float>(kCamera + 0xD4, 1.0f);
  m.put<float>(kCamera + 0xD8, -1.0f);
  // A stick update without motion starts the grace period; the field ticks that follow are
  // gathered because they fall within it.
  camera_stick();
  auto field = [&](double x) {
    host.tick_x = x;
    Ctx c = make_ctx();
    m.call(c, brv::kSiteCamField);
  };
  advance_ms(10);
  field(3);
  field(2);
  // The stick site applies what the field site gathered: 3 + 2 ticks are 0.05 rad, so the yaw goes
  // from 1.0 to 0.95.
  camera_stick();
  EXPECT_NEAR(*reinterpret_cast<float*>(kCamera + 0xA4), 0.95f, 1e-5) << "both field ticks applied";
  advance_ms(300);  // past the 250 ms grace
  field(4);
  EXPECT_EQ(brv::detail::play_counters().cam_dropped, 0u);
  camera_stick();
  EXPECT_NEAR(*reinterpret_cast<float*>(kCamera + 0xA4), 0.95f, 1e-5) << "outside the grace nothing is gathered";
  // With the Joy-Con mouse active, the look is discarded at both sites, so the two calls below
  // raise mm_dropped to 2 and leave the yaw alone.
  world().active = true;
  field(5);
  camera_stick(7, 0);
  EXPECT_NEAR(*reinterpret_cast<float*>(kCamera + 0xA4), 0.95f, 1e-5);
  EXPECT_EQ(brv::detail::play_counters().mm_dropped, 2u);
  EXPECT_TRUE(brv::play_follow_live()) << "the field ran just now";
  advance_ms(1500);
  EXPECT_FALSE(brv::play_follow_live());
}

TEST_F(PlayPatches, FollowGateAndMouseModeAnswers) {
  install();
  Ctx g = make_ctx();
  // Bit 6 is set in advance to show that the gate adds bit 0 and keeps the rest: 0x40 becomes
  // 0x41.
  g.x[0] = 0x40;
  m.call(g, brv::kSiteFollowGate);
  EXPECT_EQ(g.x[0], 0x41u);
  m.call(g, brv::kSiteFollowGate);
  EXPECT_EQ(brv::detail::play_counters().follow_forced, 1u) << "counted only when it was clear";

  // The owner is found through the slot, the record's pointer at +0x30 and then the player, whose
  // byte at +0xAA81 is the game's mouse-mode flag.
  m.put<uint64_t>(kBase + brv::kMouseOwnerSlot, kOwnerRecord);
  m.put<uint64_t>(kOwnerRecord + 0x30, kPlayer);
  m.put<uint8_t>(kPlayer + 0xAA81, 1);
  // Asks the three mouse-mode sites about the object in x19. Two answer in x0; the start site sets
  // bit 0 of x8, which begins as 0x10 so that lost bits would show.
  auto answers = [&](uint64_t x19) {
    Ctx a = make_ctx(), b = make_ctx(), c = make_ctx();
    a.x[19] = b.x[19] = c.x[19] = x19;
    c.x[8] = 0x10;
    m.call(a, brv::kSiteMmStyle);
    m.call(b, brv::kSiteMmOption);
    m.call(c, brv::kSiteMmStart);
    return std::vector<uint64_t>{a.x[0], b.x[0], c.x[8]};
  };
  EXPECT_EQ(answers(kPlayer), (std::vector<uint64_t>{0, 0, 0x10})) << "not allowed yet";
  world().mode = zolt::hid::Jc2MouseMode::automatic;
  play_frame(true);  // the game holds its flag, play mode does not want the pointer
  EXPECT_TRUE(brv::detail::play_counters().allowed);
  EXPECT_EQ(answers(kPlayer), (std::vector<uint64_t>{1, 1, 0x11}));
  EXPECT_EQ(answers(kPlayer + 8), (std::vector<uint64_t>{0, 0, 0x10})) << "only for the owner";
}

TEST_F(PlayPatches, MouseModeArbitration) {
  m.put<uint64_t>(kBase + brv::kMouseOwnerSlot, kOwnerRecord);
  m.put<uint64_t>(kOwnerRecord + 0x30, kPlayer);
  // The screen size is read by way of this record: pointers at +0xF0 and +0x118 lead on to the
  // width and height words.
  m.put<uint64_t>(kBase + brv::kScreenRecordSlot, kScreen1);
  m.put<uint64_t>(kScreen1 + 0xF0, kScreen1 + 0x100);
  m.put<uint64_t>(kScreen1 + 0x118, kScreen1 + 0x1000);
  m.put<uint32_t>(kScreen1 + 0x1000 + 0x4340, 1920);
  m.put<uint32_t>(kScreen1 + 0x1000 + 0x4344, 1080);
  install();
  using M = zolt::hid::Jc2MouseMode;
  // One row is one play frame, and state carries into the next. With the game's flag set and no
  // pointer wanted, a 3 s limit runs: 2000 ms is too short, 3000 ms passes outside play and clears
  // nothing, and 3100 ms back in play clears the flag. While the pointer is wanted, even 5000 ms
  // clears nothing.
  struct Row {
    const char* what;
    M option;
    bool active;
    bool wants;
    bool key;
    int game_flag;  // -1: as it is
    uint64_t advance_ms;
    int mode;
    bool allowed;
    uint8_t flag_after;
  };
  const Row rows[] = {
      {"auto, key", M::automatic, true, false, true, 0, 300, 1, false, 0},
      {"auto, key again", M::automatic, true, false, true, -1, 300, 0, false, 0},
      {"auto, key on", M::automatic, true, false, true, -1, 300, 1, false, 0},
      {"the game leaves play", M::automatic, false, false, false, -1, 300, 0, false, 0},
      {"on, key", M::on, true, true, true, -1, 300, 0, true, 0},
      {"off, key", M::off, true, false, true, -1, 300, 0, false, 0},
      {"game's flag, no pointer wanted", M::automatic, true, false, false, 1, 300, 0, true, 1},
      {"2 s later", M::automatic, true, false, false, -1, 2000, 0, true, 1},
      {"not in play past 3 s", M::automatic, false, false, false, -1, 1000, 0, true, 1},
      {"in play past 3 s: cleared", M::automatic, true, false, false, -1, 100, 0, false, 0},
      {"game's flag with the pointer wanted", M::automatic, true, true, false, 1, 5000, 0, true, 1},
      {"the game leaves its mode", M::automatic, true, false, false, 0, 300, 0, false, 0},
  };
  for (const Row& r : rows) {
    world().mode = r.option;
    world().wants = r.wants;
    if (r.game_flag >= 0) m.put<uint8_t>(kPlayer + 0xAA81, static_cast<uint8_t>(r.game_flag));
    // A key press is seen as a rise in the host's count, so it has to happen before play_frame
    // compares it.
    if (r.key) ++host.mouse_mode_count;
    advance_ms(r.advance_ms);
    play_frame(r.active);
    const auto c = brv::detail::play_counters();
    EXPECT_EQ(c.mode, r.mode) << r.what;
    EXPECT_EQ(c.allowed, r.allowed) << r.what;
    EXPECT_EQ(*reinterpret_cast<uint8_t*>(kPlayer + 0xAA81), r.flag_after) << r.what;
  }
  // These come from the first four rows: key on, key off, key on, and off because the game left
  // play. Key presses with the option set to on or off request nothing.
  EXPECT_EQ(world().requests, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(world().space_w, 1920);
  EXPECT_EQ(world().space_h, 1080);
  EXPECT_EQ(log.count("mouse mode ON (key) (jc2_mouse auto"), 2u);
  EXPECT_EQ(log.count("mouse mode off (key)"), 1u);
  EXPECT_EQ(log.count("mouse mode off (the game left play)"), 1u);
  EXPECT_EQ(log.count("key ignored: [input] jc2_mouse = on keeps the Joy-Con 2 mouse always"), 1u);
  EXPECT_EQ(log.count("key ignored: [input] jc2_mouse = off"), 1u);
  EXPECT_EQ(log.count("did not leave its mouse mode within 3 s; cleared its flag"), 1u);
  EXPECT_EQ(log.count("mouse mode: the game's Joy-Con 2 mouse mode is allowed until the game leaves it"), 1u);
  EXPECT_EQ(log.count("mouse mode: the game's Joy-Con 2 mouse mode is allowed (two Joy-Cons, mouse option on)"), 2u);
  EXPECT_GE(log.count("mouse mode: screen 1920x1080"), 1u);
}

TEST_F(PlayPatches, JoyConMouseOnMakesTheKeyOnlySayItIsIgnored) {
  install();
  world().mode = zolt::hid::Jc2MouseMode::on;
  world().wants = true;
  // Presses 300 ms apart each get a log line; the fourth comes after 100 ms and is left out, so
  // the count stays at 3.
  for (int i = 0; i < 3; ++i) {
    ++host.mouse_mode_count;
    advance_ms(300);
    play_frame(true);
  }
  ++host.mouse_mode_count;
  advance_ms(100);
  play_frame(true);  // within 250 ms of the last line
  EXPECT_EQ(log.count("key ignored: [input] jc2_mouse = on keeps the Joy-Con 2 mouse always"), 3u);
  EXPECT_EQ(log.count("mouse mode ON"), 0u);
  EXPECT_TRUE(world().requests.empty());
  EXPECT_EQ(brv::detail::play_counters().mode, 0);
}

TEST_F(PlayPatches, RemoveTakesEveryHookAndTheRequestAway) {
  // The hook count isn't tied to this case, so changes are measured against a starting value.
  const uint64_t before = zolt::hook_count();
  install();
  install();  // a second call while installed does nothing
  // Twelve frame, camera and mouse-mode sites and the button prompts' text tag.
  EXPECT_EQ(zolt::hook_count(), before + 14);
  EXPECT_EQ(brv::play_hooks().size(), 14u);
  EXPECT_EQ(log.count("frame-time fix on (event hold on, 1500 ms), game's 60 Hz wait off (fps limit 60, vsync off), "
                      "mouse camera on, camera placement every frame, grace 250 ms"),
            1u);
  // Turns the mouse mode on so that play_remove has a request to withdraw; that is the false in
  // the expected list.
  world().mode = zolt::hid::Jc2MouseMode::automatic;
  ++host.mouse_mode_count;
  play_frame(true);
  brv::play_remove();
  EXPECT_EQ(zolt::hook_count(), before);
  EXPECT_TRUE(brv::play_hooks().empty());
  EXPECT_EQ(world().requests, (std::vector<bool>{true, false}));
  Ctx sync = make_ctx();
  sync.x[22] = 5;
  m.call(sync, brv::kSiteSyncPeriod);
  EXPECT_EQ(sync.x[22], 5u) << "removed";
  install();
  EXPECT_EQ(zolt::hook_count(), before + 14) << "a second play start installs afresh";
}

}  // namespace
