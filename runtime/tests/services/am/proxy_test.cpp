// The application proxy and its common state getter as a game starts with
// them: the message queue and its event, operation mode and resolution,
// lock accessors, graphics scaling and the two ports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "am_test_util.h"
#include "core/config.h"
#include "services/am/am.h"

namespace {

using namespace am_test;

// The capture is a fixture member, so it is in place before a test body builds its Am, and the
// counts taken at the end of a test cover everything logged since.
class CommonState : public ::testing::Test {
 protected:
  zolt::test::LogCapture log;
};

// The event must be signalled exactly while a message waits. Message 15 signals it, taking that
// message clears it, and two messages 95 keep it signalled until the second is taken.
TEST_F(CommonState, FocusMessageWaitsAtStartAndStartupLogoMessagesQueueInOrder) {
  Am am;
  const uint32_t getter = am.iface(kCommonStateGetter);
  const uint32_t event = copy_handle(am.send(getter, IpcRequest::cmif(0)));
  ASSERT_NE(event, 0u);
  EXPECT_TRUE(signalled(event)) << "message 15 waits from the start";

  const IpcReply first = am.send(getter, IpcRequest::cmif(1));
  EXPECT_EQ(first.result, 0u);
  EXPECT_EQ(first.u32(0), 15u);
  EXPECT_FALSE(signalled(event));
  // Reading the empty queue fails with 0x680 and must leave the event clear, otherwise a game that
  // waits on the event would wake for nothing.
  EXPECT_EQ(am.result(getter, IpcRequest::cmif(1)), 0x680u);
  EXPECT_FALSE(signalled(event));

  // Each command 130 queues a 95 of its own. Equal messages are not merged, so two requests need
  // two reads before the event clears.
  EXPECT_EQ(am.result(getter, IpcRequest::cmif(130)), 0u);
  EXPECT_EQ(am.result(getter, IpcRequest::cmif(130)), 0u);
  EXPECT_TRUE(signalled(event));
  EXPECT_EQ(am.send(getter, IpcRequest::cmif(1)).u32(0), 95u);
  EXPECT_TRUE(signalled(event)) << "a second 95 still waits";
  EXPECT_EQ(am.send(getter, IpcRequest::cmif(1)).u32(0), 95u);
  EXPECT_FALSE(signalled(event));
  EXPECT_EQ(am.result(getter, IpcRequest::cmif(1)), 0x680u);

  EXPECT_EQ(am.send(getter, IpcRequest::cmif(9)).data.at(0), 1u) << "focus state";
  EXPECT_EQ(am.send(getter, IpcRequest::cmif(300)).u32(0), 1u) << "platform region";
}

// Messages belong to one queue behind both ports, not to a proxy or a getter. The 15 taken through
// appletAE is gone when a getter opened through appletOE asks for it, so that read gives 0x680.
TEST_F(CommonState, SecondProxyAndTheSystemPortShareTheOneQueue) {
  Am am;
  const uint32_t system_port = am.client.service("appletAE");
  EXPECT_EQ(am.result(system_port, IpcRequest::cmif(0)), 0xBCBD5u) << "appletAE has only 350";
  const uint32_t system_proxy = am.object(system_port, IpcRequest::cmif(350));
  ASSERT_NE(system_proxy, 0u);
  const uint32_t getter = am.object(system_proxy, IpcRequest::cmif(0));
  EXPECT_EQ(am.send(getter, IpcRequest::cmif(1)).u32(0), 15u);
  const uint32_t other = am.object(am.client.service("appletOE"), IpcRequest::cmif(10));
  EXPECT_EQ(am.result(am.object(other, IpcRequest::cmif(0)), IpcRequest::cmif(1)), 0x680u) << "already received";
}

TEST_F(CommonState, VrFlagsSleepLockAndQuietEvents) {
  Am am;
  const uint32_t getter = am.iface(kCommonStateGetter);
  // Commands 51, 53 and 54 change the flag that 50 reads, while 1000 and 1001 change a separate
  // one that 1002 reads. The rows run in order on one getter: the first sets the flag to 1, so the
  // second shows that a request without input really turns it off instead of finding it off
  // already.
  const struct {
    const char* name;
    IpcRequest set;
    uint32_t get;
    uint8_t want;
  } cases[] = {
      {"SetVrModeEnabled 1", IpcRequest::cmif(51).u8(1), 50, 1},
      {"SetVrModeEnabled without input", IpcRequest::cmif(51), 50, 0},
      {"BeginVrModeEx", IpcRequest::cmif(53), 50, 1},
      {"EndVrModeEx", IpcRequest::cmif(54), 50, 0},
      {"BeginVrMode3d", IpcRequest::cmif(1000), 1002, 1},
      {"EndVrMode3d", IpcRequest::cmif(1001), 1002, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(am.result(getter, c.set), 0u) << c.name;
    EXPECT_EQ(am.send(getter, IpcRequest::cmif(c.get)).data.at(0), c.want) << c.name;
  }

  // The handle is fetched before command 10 is sent, so the event can be seen unsignalled first
  // and the change can be put down to that command.
  const uint32_t sleep = copy_handle(am.send(getter, IpcRequest::cmif(13)));
  EXPECT_FALSE(signalled(sleep));
  EXPECT_EQ(am.result(getter, IpcRequest::cmif(10)), 0u);
  EXPECT_TRUE(signalled(sleep));

  const uint32_t quiet_a = copy_handle(am.send(getter, IpcRequest::cmif(61)));
  const uint32_t quiet_b = copy_handle(am.send(getter, IpcRequest::cmif(63)));
  ASSERT_NE(quiet_a, 0u);
  EXPECT_NE(quiet_a, quiet_b) << "a new handle each time";
  EXPECT_FALSE(signalled(quiet_a));
  EXPECT_FALSE(signalled(quiet_b));

  // The command succeeds with a zero answer, and the log line is what tells this placeholder from
  // a real reply.
  const IpcReply kind = am.send(getter, IpcRequest::cmif(2));
  EXPECT_EQ(kind.u64(0), 0u);
  EXPECT_EQ(log.count("GetThisAppletKind: accepted, nothing done"), 1u);
}

// One setting and what it must lead to. The mode is checked in three places: as a byte from
// command 5, as a 32-bit value from command 6 and through docked().
struct ModeCase {
  const char* setting;
  uint8_t mode;
  uint32_t width, height;
};

class OperationMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(OperationMode, ModePerformanceModeAndDefaultResolutionFollowTheSetting) {
  const ModeCase& c = GetParam();
  // The setting is stored before the Am exists, so construction and later requests both see it.
  zolt::config_set("am", "operation_mode", c.setting);
  Am am;
  const uint32_t getter = am.iface(kCommonStateGetter);
  EXPECT_EQ(am.send(getter, IpcRequest::cmif(5)).data.at(0), c.mode);
  EXPECT_EQ(am.send(getter, IpcRequest::cmif(6)).u32(0), c.mode);
  const IpcReply r = am.send(getter, IpcRequest::cmif(60));
  EXPECT_EQ(r.u32(0), c.width);
  EXPECT_EQ(r.u32(4), c.height);
  EXPECT_EQ(zolt::services::amctl::docked(), c.mode);
}

// The value tabletop answers just as docked does, with mode 1 and 1920x1080. The setting text also
// becomes the test name, so a new row needs a distinct text of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Settings, OperationMode,
                         ::testing::Values(ModeCase{"handheld", 0, 1280, 720}, ModeCase{"docked", 1, 1920, 1080},
                                           ModeCase{"tabletop", 1, 1920, 1080}),
                         [](const auto& info) { return std::string(info.param.setting); });

// Handheld mode is chosen so that a refused text shows: its default is 1280x720, while in docked
// mode a refused 1920x1080p would give the same numbers as an accepted one. One Am serves all
// rows, so the resolution has to be read afresh on each request.
TEST(DefaultResolution, SettingGivesWidthAndHeightOrTheModesDefault) {
  zolt::config_set("am", "operation_mode", "handheld");
  Am am;
  const uint32_t getter = am.iface(kCommonStateGetter);
  // Both halves must lie between 1 and 65535 with nothing after the second number. One bad half
  // discards both, so 100x65536 gives 1280x720 and not 100x720. Blanks before either number are
  // accepted.
  const struct {
    const char* text;
    uint32_t width, height;
  } cases[] = {
      {"2560x1440", 2560, 1440}, {"0x720", 1280, 720},     {"1920x", 1280, 720},       {"1920x1080p", 1280, 720},
      {"x1080", 1280, 720},      {"65536x100", 1280, 720}, {"100x65536", 1280, 720},   {"1920*1080", 1280, 720},
      {"", 1280, 720},           {"65535x1", 65535, 1},    {" 1920x1080", 1920, 1080}, {"1920x 1080", 1920, 1080},
  };
  for (const auto& c : cases) {
    zolt::config_set("am", "resolution", c.text);
    const IpcReply r = am.send(getter, IpcRequest::cmif(60));
    EXPECT_EQ(r.u32(0), c.width) << '"' << c.text << '"';
    EXPECT_EQ(r.u32(4), c.height) << '"' << c.text << '"';
  }
}

// The scale is read once and then kept for the life of the process, so each row runs in a child
// process. The exit code tells which check failed: 2 for the first reply, 3 for a scale that
// changed later, 4 for command 1050.
TEST(GraphicsScale, TwentyKeptFifteenGivesTenReadOnce) {
  const struct {
    const char* setting;
    uint32_t scale;
  } cases[] = {{"20", 20}, {"30", 30}, {"15", 10}, {"", 10}};
  for (const auto& c : cases) {
    const zolt::test::ChildResult r = zolt::test::run_child([&c] {
      // The empty row leaves the setting untouched, which tests the default of 10.
      if (*c.setting) zolt::config_set("am", "graphics_scale", c.setting);
      Am am;
      const uint32_t scaling = am.iface(kGraphicsScaling);
      const IpcReply first = am.send(scaling, IpcRequest::cmif(10));
      // The size is checked first because the reads after it reach up to byte 16.
      if (first.data.size() < 16 || first.u32(0) != c.scale || first.u32(4) != 0 || first.u64(8) != 0) std::_Exit(2);
      // The setting changes after the first reply, so in the row for 20 a second reply of 30 would
      // show that it was read again.
      zolt::config_set("am", "graphics_scale", "30");
      if (am.send(scaling, IpcRequest::cmif(10)).u32(0) != c.scale) std::_Exit(3);
      if (am.result(scaling, IpcRequest::cmif(1050)) != 0) std::_Exit(4);
    });
    EXPECT_TRUE(r.exited && r.code == 0) << c.setting << ": " << r.code << r.err;
  }
}

// Command 1 tries the lock, 2 releases it and 4 tells whether it is held. The lock does not nest:
// a second try through the same accessor gets 0. Each accessor object has its own lock, so holding
// the reader's leaves the writer's free.
TEST(LockAccessor, TryLockUnlockAndIndependentAccessors) {
  Am am;
  const uint32_t getter = am.iface(kCommonStateGetter);
  const uint32_t reader = am.object(getter, IpcRequest::cmif(31));
  const uint32_t writer = am.object(getter, IpcRequest::cmif(32));
  ASSERT_NE(reader, 0u);
  ASSERT_NE(writer, 0u);

  EXPECT_EQ(am.send(reader, IpcRequest::cmif(1)).data.at(0), 1u) << "free";
  EXPECT_EQ(am.send(reader, IpcRequest::cmif(1)).data.at(0), 0u) << "already held";
  EXPECT_EQ(am.send(reader, IpcRequest::cmif(4)).data.at(0), 1u);
  EXPECT_EQ(am.send(writer, IpcRequest::cmif(4)).data.at(0), 0u) << "another accessor, another lock";
  EXPECT_EQ(am.result(reader, IpcRequest::cmif(2)), 0u);
  EXPECT_EQ(am.send(reader, IpcRequest::cmif(4)).data.at(0), 0u);

  // The input byte 1 asks for the event along with the lock. The lock was released just above, so
  // this try succeeds again.
  const IpcReply again = am.send(reader, IpcRequest::cmif(1).u8(1));
  EXPECT_EQ(again.data.at(0), 1u);
  const uint32_t event = copy_handle(again);
  ASSERT_NE(event, 0u);
  EXPECT_TRUE(signalled(event));
  EXPECT_TRUE(am.send(writer, IpcRequest::cmif(1)).message.copy_handles.empty()) << "no event unless asked";
  // The try on the previous line took the writer's lock, and command 3 still hands out a signalled
  // event.
  EXPECT_TRUE(signalled(copy_handle(am.send(writer, IpcRequest::cmif(3)))));
}

}  // namespace
