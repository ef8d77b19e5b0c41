// The application's controllers: managed layer ids from one counter, idle
// and sleep settings, the graphics supervisor, clamped volumes per audio
// controller, and Exit ending the run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "am_test_util.h"
#include "kernel/service.h"
#include "services/am/state.h"

namespace {

using namespace am_test;

// Checks the self, window and audio controllers through their IPC sessions, reading floats back
// from raw reply bytes with a helper that gives 0 when the reply is too short. The tests separate
// state shared by all controllers, such as layer ids and the idle extension, from volumes, which
// belong to one controller. Command 0 of the self controller ends the process, so that test runs
// it in a child.
float f32_at(const IpcReply& r, size_t offset) {
  float v = 0;
  if (offset + 4 <= r.data.size()) std::memcpy(&v, &r.data[offset], 4);
  return v;
}

// Sends main, then library, as raw float bytes, so a NaN arrives unchanged.
IpcRequest volumes(float main, float library) { return IpcRequest::cmif(0).bytes(&main, 4).bytes(&library, 4); }

// Command 44 takes two ids at once, so the other session continues at 5. The exact numbers hold
// only if no id was taken since the counter started.
TEST(SelfController, LayerIdsComeFromOneCounterAcrossControllers) {
  Am am;
  const uint32_t first = am.iface(kSelfController);
  const uint32_t second = am.iface(kSelfController);
  EXPECT_EQ(am.send(first, IpcRequest::cmif(40)).u64(0), 1u);
  EXPECT_EQ(am.send(first, IpcRequest::cmif(40)).u64(0), 2u);
  const IpcReply separable = am.send(first, IpcRequest::cmif(44));
  EXPECT_EQ(separable.u64(0), 3u);
  EXPECT_EQ(separable.u64(8), 4u);
  EXPECT_EQ(am.send(second, IpcRequest::cmif(40)).u64(0), 5u);
}

TEST(SelfController, IdleExtensionAutoSleepAndShortInputs) {
  Am am;
  const uint32_t self = am.iface(kSelfController);
  EXPECT_EQ(am.result(self, IpcRequest::cmif(62).u32(300)), 0u);
  EXPECT_EQ(am.send(self, IpcRequest::cmif(63)).u32(0), 300u);

  // The transport pads raw data to words: a 2-byte input reaches the handler only directly.
  const uint16_t two = 0x1234;
  zolt::ipc::Request rq;
  rq.cmd = 62;
  rq.data = reinterpret_cast<const uint8_t*>(&two);
  rq.size = 2;
  zolt::ipc::Response rs;
  // The handler runs on a newly made controller, not on `self`. Reading 0 through `self` therefore
  // shows both that two bytes are too few to be taken as a value and that the setting is shared.
  EXPECT_EQ(zolt::services::am::make_self_controller()->handle(rq, rs), 0u);
  EXPECT_EQ(am.send(self, IpcRequest::cmif(63)).u32(0), 0u) << "a 2-byte input stores 0, seen by every controller";

  EXPECT_EQ(am.result(self, IpcRequest::cmif(68).u8(1)), 0u);
  EXPECT_EQ(am.send(am.iface(kSelfController), IpcRequest::cmif(69)).data.at(0), 1u);
  // A request without data switches the setting off again.
  EXPECT_EQ(am.result(self, IpcRequest::cmif(68)), 0u);
  EXPECT_EQ(am.send(self, IpcRequest::cmif(69)).data.at(0), 0u);
}

TEST(SelfController, EventsAndTheGraphicsSupervisorSession) {
  zolt::test::LogCapture log;
  Am am;
  const uint32_t self = am.iface(kSelfController);
  EXPECT_TRUE(signalled(copy_handle(am.send(self, IpcRequest::cmif(9))))) << "library applets are launchable";
  EXPECT_TRUE(signalled(copy_handle(am.send(self, IpcRequest::cmif(91)))));

  const IpcReply supervisor = am.send(self, IpcRequest::cmif(2000));
  ASSERT_EQ(supervisor.result, 0u);
  const uint32_t session = supervisor.move_handle();
  ASSERT_NE(session, 0u);
  EXPECT_EQ(am.result(session, IpcRequest::cmif(7)), 0xBCBD5u);
  EXPECT_EQ(log.count("STUB SERVICE GraphicsSupervisor cmd 7"), 1u);

  for (const uint32_t id : {2100u, 2200u, 2300u, 2400u, 2401u, 2402u}) {
    const IpcReply r = am.send(self, IpcRequest::cmif(id));
    EXPECT_EQ(r.result, 0u) << id;
  }
  EXPECT_EQ(am.send(am.iface(kWindowController), IpcRequest::cmif(1)).u64(0), 0x51u);
}

TEST(AudioController, VolumesAreClampedAndBelongToOneController) {
  Am am;
  const uint32_t audio = am.iface(kAudioController);
  // The rows run in order on one controller: command 3 sets only the main volume, so the library
  // volume stays at 0.75 from the second row. 0x40000000 is 2.0 as a float and is clamped to 1.
  const struct {
    const char* name;
    IpcRequest rq;
    float main, library;
  } cases[] = {
      {"1.5 and -0.25", volumes(1.5f, -0.25f), 1.0f, 0.0f},
      {"in range", volumes(0.25f, 0.75f), 0.25f, 0.75f},
      {"main only", IpcRequest::cmif(3).bytes("\0\0\0?", 4), 0.5f, 0.75f},
      {"main above 1", IpcRequest::cmif(3).u32(0x40000000), 1.0f, 0.75f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(am.result(audio, c.rq), 0u) << c.name;
    EXPECT_EQ(f32_at(am.send(audio, IpcRequest::cmif(1)), 0), c.main) << c.name;
    EXPECT_EQ(f32_at(am.send(audio, IpcRequest::cmif(2)), 0), c.library) << c.name;
  }
  EXPECT_EQ(am.result(audio, volumes(std::nanf(""), 0.5f)), 0u);
  // NaN is not equal to itself, so an equality check could not confirm it.
  EXPECT_TRUE(std::isnan(f32_at(am.send(audio, IpcRequest::cmif(1)), 0))) << "NaN is kept";

  // A new controller starts at 1.0 for both, untouched by the values set on the other one.
  const uint32_t fresh = am.iface(kAudioController);
  EXPECT_EQ(f32_at(am.send(fresh, IpcRequest::cmif(1)), 0), 1.0f);
  EXPECT_EQ(f32_at(am.send(fresh, IpcRequest::cmif(2)), 0), 1.0f);
}

TEST(SelfController, ExitEndsTheRunWithCodeZeroAndItsLogLines) {
  zolt::test::LogCapture log;
  // A child is needed because a working Exit ends its process. Code 3 marks the case where the
  // call returned, as 0 is the code expected of Exit.
  const zolt::test::ChildResult r = zolt::test::run_child([] {
    Am am;
    am.send(am.iface(kSelfController), IpcRequest::cmif(0));
    std::_Exit(3);  // Exit answered and the run went on
  });
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(log.count("Exit requested by the application: the run ends as at svcExitProcess"), 1u);
  EXPECT_EQ(log.count("Exit from thread"), 1u);
  EXPECT_EQ(log.count("Exit caller chain: lr=0x"), 1u);
  EXPECT_EQ(log.count("state at Exit:"), 1u);
}

}  // namespace
