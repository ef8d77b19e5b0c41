// The power ports as the game uses them: the performance mode following the
// operation mode until the game requests one, configurations shared by
// every session and port, events that never fire, battery and charger.
// Every case runs in a process of its own (fresh power record and profile).
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/abi.h"
#include "core/config.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/kobject.h"
#include "kernel/result.h"
#include "services/event.h"
#include "services/services.h"

namespace {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// The result a port gives for a command it does not have, as apm:p does for commands 1 and 6.
constexpr uint32_t kUnregistered = 0xBCBD5;

// Sets the operation mode, registers the power ports and holds the one client through which a test
// opens its connections.
struct Ports {
  explicit Ports(const char* operation_mode = "docked") {
    // Set before registration and so before a test can send its first request.
    zolt::config_set("am", "operation_mode", operation_mode);
    zolt::services::register_power();
  }
  // Checks only that the message got through and its reply could be parsed. The service's own
  // result is left to the caller, since many cases expect a refusal.
  IpcReply send(uint32_t session, const IpcRequest& request) {
    IpcReply r;
    EXPECT_EQ(client.send(session, request, &r), 0u);
    EXPECT_TRUE(r.parsed) << r.error;
    return r;
  }
  uint32_t session(const char* port) {
    // psm opens its session with command 7, the apm ports with command 0. The std::string makes
    // this a comparison of text; two char pointers would be compared by address. Each call makes a
    // new connection, and a refused open comes back as 0.
    const IpcReply r = send(client.service(port), IpcRequest::cmif(port == std::string("psm") ? 7 : 0));
    return r.result == 0 ? r.move_handle() : 0;
  }
  uint32_t copy_handle(const IpcReply& r) { return r.message.copy_handles.empty() ? 0 : r.message.copy_handles[0]; }
  // WaitSynchronization on one handle for `ns`.
  uint32_t wait(uint32_t handle, uint64_t ns) {
    return zolt::test::wait_one(client.ctx(), client.scratch() + 0x800, handle, ns);
  }
  IpcClient client;
};

// `mode` is the expected performance mode and, with the same numbers, the expected charger type;
// `configuration` is what apm:sys reports as current.
struct ModeCase {
  const char* setting;
  uint32_t mode;
  uint32_t configuration;
};

// GoogleTest finds this by its name and the argument's namespace, and prints the setting in
// failures instead of the struct's raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.setting; }

class DefaultMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DefaultMode, FollowsTheOperationModeAndSoDoesTheCharger) {
  const ModeCase& c = GetParam();
  Ports p(c.setting);
  const uint32_t apm = p.client.service("apm");
  const uint32_t sys = p.client.service("apm:sys");
  const uint32_t psm = p.client.service("psm");
  EXPECT_EQ(p.send(apm, IpcRequest::cmif(1)).u32(0), c.mode);
  EXPECT_EQ(p.send(p.client.service("apm:am"), IpcRequest::cmif(1)).u32(0), c.mode);
  EXPECT_EQ(p.send(sys, IpcRequest::cmif(7)).u32(0), c.configuration);
  EXPECT_EQ(p.send(psm, IpcRequest::cmif(1)).u32(0), c.mode) << "charger type";
  // Full in both modes: the battery level does not follow the operation mode.
  EXPECT_EQ(p.send(psm, IpcRequest::cmif(0)).u32(0), 100u) << "battery";
}

// The last argument names the cases after their setting, so they end in /docked and /handheld
// instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Modes, DefaultMode,
                         ::testing::Values(ModeCase{"docked", 1, 0x00020004}, ModeCase{"handheld", 0, 0x00020003}),
                         [](const auto& info) { return std::string(info.param.setting); });

TEST(PerformanceMode, ARequestedModeHoldsUntilMinusTwoReturnsToTheDockedFlag) {
  Ports p("docked");
  const uint32_t apm = p.client.service("apm");
  const uint32_t sys = p.client.service("apm:sys");
  const uint32_t session = p.session("apm");
  // Gives mode 0 a value other than its default 0x00020003, so the first row below can tell the
  // stored configuration from the default one.
  ASSERT_EQ(p.send(session, IpcRequest::cmif(0).u32(0).u32(0x00010001)).result, 0u);
  // The rows build on each other, as every request replaces the one before. Mode 5 is reported
  // back as 5, but its configuration is 0x00020003, not the 0x00010001 stored for mode 0. The -2
  // row then drops the request, and the docked setting gives mode 1 again.
  const struct {
    const char* name;
    int32_t request;
    uint32_t mode;
    uint32_t configuration;
  } cases[] = {
      {"handheld requested", 0, 0, 0x00010001},
      {"unknown mode", 5, 5, 0x00020003},
      {"docked again", -2, 1, 0x00020004},
      {"docked requested", 1, 1, 0x00020004},
  };
  for (const auto& c : cases) {
    // The cast puts -2 on the wire as 0xFFFFFFFE.
    EXPECT_EQ(p.send(sys, IpcRequest::cmif(0).u32(static_cast<uint32_t>(c.request))).result, 0u) << c.name;
    EXPECT_EQ(p.send(apm, IpcRequest::cmif(1)).u32(0), c.mode) << c.name;
    EXPECT_EQ(p.send(sys, IpcRequest::cmif(7)).u32(0), c.configuration) << c.name;
  }
}

TEST(PerformanceConfiguration, IsSharedAcrossSessionsAndPortsAndRefusesModesAboveOne) {
  Ports p;
  zolt::test::LogCapture log;
  const uint32_t apm = p.session("apm");
  const uint32_t am = p.session("apm:am");
  const uint32_t restricted = p.session("apm:p");
  ASSERT_NE(restricted, 0u) << "apm:p opens sessions";

  EXPECT_EQ(p.send(apm, IpcRequest::cmif(0).u32(1).u32(0x92220007)).result, 0u);
  EXPECT_EQ(log.count("SetPerformanceConfiguration(mode 1, config 0x92220007)"), 1u);
  EXPECT_EQ(p.send(am, IpcRequest::cmif(1).u32(1)).u32(0), 0x92220007u);
  EXPECT_EQ(p.send(restricted, IpcRequest::cmif(1).u32(1)).u32(0), 0x92220007u);
  EXPECT_EQ(p.send(p.client.service("apm:sys"), IpcRequest::cmif(7)).u32(0), 0x92220007u) << "docked: mode 1's";

  // Modes 0 and 1 are the valid ones, so 2 is the first to be refused.
  EXPECT_EQ(p.send(apm, IpcRequest::cmif(0).u32(2).u32(0x1234)).result, 0x294u);
  EXPECT_EQ(log.count("SetPerformanceConfiguration(mode 2"), 0u) << "nothing logged";
  const IpcReply two = p.send(am, IpcRequest::cmif(1).u32(2));
  EXPECT_EQ(two.result, 0x294u);
  // A refused read still answers a zero word and does not leak a stored configuration.
  EXPECT_EQ(two.u32(0), 0u);

  // Missing input reads as zeros, for the set here and for the get below, which therefore asks for
  // mode 0.
  EXPECT_EQ(p.send(apm, IpcRequest::cmif(0)).result, 0u) << "no input: mode 0 set to 0";
  EXPECT_EQ(p.send(am, IpcRequest::cmif(1)).u32(0), 0u);

  // A nonzero byte counts as on and is kept as 1: the 3 sent here reads back as 1 and is logged as
  // 1. Sent without input further down, the command turns the flag off.
  EXPECT_EQ(p.send(apm, IpcRequest::cmif(2).u8(3)).result, 0u);
  EXPECT_EQ(p.send(p.client.service("apm:am"), IpcRequest::cmif(6)).data.at(0), 1u) << "overclock flag";
  EXPECT_EQ(log.count("SetCpuOverclockEnabled(1)"), 1u);
  EXPECT_EQ(p.send(apm, IpcRequest::cmif(2)).result, 0u);
  EXPECT_EQ(p.send(p.client.service("apm"), IpcRequest::cmif(6)).data.at(0), 0u);

  // The port itself, not the session it opened above: that session reads configurations, while the
  // port lacks these two commands.
  const uint32_t restricted_port = p.client.service("apm:p");
  EXPECT_EQ(p.send(restricted_port, IpcRequest::cmif(1)).result, kUnregistered) << "apm:p has no GetPerformanceMode";
  EXPECT_EQ(p.send(restricted_port, IpcRequest::cmif(6)).result, kUnregistered);
}

TEST(PerformanceEvents, AreHandedOutForIndexesUpToTwoAndNeverSignalled) {
  Ports p;
  const uint32_t sys = p.client.service("apm:sys");
  EXPECT_EQ(p.send(sys, IpcRequest::cmif(1).u32(3)).result, 0x294u);
  // The lowest and highest index accepted; 3 was refused above.
  for (uint32_t index : {0u, 2u}) {
    const IpcReply r = p.send(sys, IpcRequest::cmif(1).u32(index));
    ASSERT_EQ(r.result, 0u) << index;
    const uint32_t event = p.copy_handle(r);
    ASSERT_NE(event, 0u) << index;
    // The wait lasts 20 ms and has to run out; an event that was signalled would end it early with
    // another result.
    EXPECT_EQ(p.wait(event, 20000000), zolt::kernel::kResultTimedOut) << index;
  }
  const IpcReply throttling = p.send(sys, IpcRequest::cmif(2));
  EXPECT_EQ(std::vector<uint8_t>(throttling.data.begin(), throttling.data.begin() + 40), std::vector<uint8_t>(40, 0));
  for (uint32_t cmd : {3u, 4u, 5u, 6u}) EXPECT_EQ(p.send(sys, IpcRequest::cmif(cmd).u32(1)).result, 0u) << cmd;
}

// The flag starts at 1, command 3 clears it and command 2 sets it. Each change is made on one
// connection and read on another.
TEST(Battery, ChargingFlagIsSharedByEveryConnection) {
  Ports p;
  const uint32_t first = p.client.service("psm");
  EXPECT_EQ(p.send(first, IpcRequest::cmif(4)).data.at(0), 1u);
  EXPECT_EQ(p.send(first, IpcRequest::cmif(3)).result, 0u);
  EXPECT_EQ(p.send(p.client.service("psm"), IpcRequest::cmif(4)).data.at(0), 0u) << "a new connection";
  EXPECT_EQ(p.send(p.client.service("psm"), IpcRequest::cmif(2)).result, 0u);
  EXPECT_EQ(p.send(first, IpcRequest::cmif(4)).data.at(0), 1u);
}

TEST(PsmSession, HandsOutItsStateChangeEventOrRefusesWhenNoHandleIsLeft) {
  Ports p;
  const uint32_t session = p.session("psm");
  ASSERT_NE(session, 0u);
  const uint32_t event = p.copy_handle(p.send(session, IpcRequest::cmif(0)));
  ASSERT_NE(event, 0u);
  EXPECT_EQ(p.wait(event, 20000000), zolt::kernel::kResultTimedOut);
  for (uint32_t cmd = 1; cmd <= 4; ++cmd) EXPECT_EQ(p.send(session, IpcRequest::cmif(cmd)).result, 0u) << cmd;

  // Connected before the handles run out, since a connection made afterwards would need a handle
  // itself.
  const uint32_t sys = p.client.service("apm:sys");
  const zolt::services::ServiceEvent filler;
  // The work is in the condition: each pass takes one more handle and keeps it, until new_handle
  // returns 0. The bound of 0x3000, or 12288, passes ends the loop if that never happens.
  for (int i = 0; i < 0x3000 && filler.new_handle() != 0; ++i) {
  }
  // The session opened earlier still answers, but the event's handle cannot be made, so the reply
  // carries an error and no handle.
  const IpcReply full = p.send(session, IpcRequest::cmif(0));
  EXPECT_EQ(full.result, 0xD201u);
  EXPECT_TRUE(full.message.copy_handles.empty());
  EXPECT_EQ(p.send(sys, IpcRequest::cmif(1).u32(0)).result, 0xD201u) << "the performance events too";
}

}  // namespace
