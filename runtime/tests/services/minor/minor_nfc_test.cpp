// NFC and NFP without a reader: NFC off and no devices, tag operations
// refused with no reply data, events that never fire, and the NFP user's
// own initialised state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/result.h"
#include "kernel/service.h"
#include "kernel/sync.h"
#include "minor_test_util.h"
#include "services/event.h"
#include "services/minor/registry.h"
#include "services/services.h"

namespace {

namespace ipc = zolt::ipc;
namespace kernel = zolt::kernel;
namespace minor = zolt::services::minor;
using minortest::GuestBuffer;
using minortest::raw_reply;
using minortest::session_interface;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

constexpr uint32_t kNfcRefused = 0x807F;
constexpr uint32_t kNfpRefused = 0x8073;

// The tests reach the NFC and NFP ports through sessions. Each port hands out user objects, and
// the helpers check the transport's result so that a test only looks at the service's own answer.
class Nfc : public ::testing::Test {
 protected:
  void SetUp() override { zolt::services::register_misc(); }

  // The port itself is just a manager whose command 0 moves a user session to the caller. The
  // interface name is checked to be sure the right kind of object came back.
  uint32_t user(const char* port, const char* iface) {
    const uint32_t manager = client.service(port);
    IpcReply r;
    EXPECT_EQ(client.send(manager, IpcRequest::cmif(0), &r), 0u);
    EXPECT_EQ(r.result, 0u);
    const uint32_t u = r.move_handle();
    EXPECT_EQ(session_interface(u), iface) << port;
    return u;
  }
  IpcReply send(uint32_t session, const IpcRequest& rq) {
    IpcReply r;
    EXPECT_EQ(client.send(session, rq, &r), 0u);
    return r;
  }
  // Each hand-out of `cmd`: a new handle of the event in `slot`, which
  // never fires on its own.
  void expect_quiet_event(uint32_t session, uint32_t cmd, minor::MiscEvent slot) {
    // Two handles are fetched to show that every request makes a new one while both refer to the
    // same event.
    uint32_t handles[2];
    for (uint32_t& h : handles) {
      const IpcReply r = send(session, IpcRequest::cmif(cmd));
      EXPECT_EQ(r.result, 0u) << cmd;
      ASSERT_EQ(r.message.copy_handles.size(), 1u) << cmd;
      h = r.message.copy_handles[0];
    }
    EXPECT_NE(handles[0], handles[1]) << cmd;
    for (uint32_t h : handles)
      EXPECT_EQ(kernel::wait_synchronization(&h, 1, 0, nullptr), kernel::kResultTimedOut) << cmd;
    // Signalling the slot from the host side proves that the handles belong to this very event.
    // Without it, handles to some other event that never fires would pass too. Both waits must
    // succeed, so the first may not use up the signal.
    minor::misc_event(slot).signal();
    for (uint32_t h : handles) EXPECT_EQ(kernel::wait_synchronization(&h, 1, 0, nullptr), 0u) << cmd;
  }

  zolt::test::LogCapture log;
  IpcClient client;
};

TEST_F(Nfc, NfcIsOffWithNoDevices) {
  const uint32_t nfc = user("nfc:user", "nn::nfc::detail::IUser");
  // Commands without reply data and commands that answer a zero word are told apart by comparing
  // the whole reply. A refused command must bring no data along.
  const struct {
    uint32_t cmd;
    uint32_t result;
    std::vector<uint8_t> reply;
  } rows[] = {
      {0, 0, {}}, {1, 0, {}}, {2, 0, minortest::words({0})}, {3, 0, minortest::words({0})},
      {400, 0, {}}, {401, 0, {}}, {402, 0, minortest::words({0})}, {403, 0, minortest::words({0})},
      {405, kNfcRefused, {}}, {406, kNfcRefused, {}}, {408, kNfcRefused, {}}, {409, kNfcRefused, {}},
      {410, kNfcRefused, {}}, {1000, kNfcRefused, {}}, {1001, kNfcRefused, {}}, {1300, kNfcRefused, {}},
      {1301, kNfcRefused, {}}, {1302, kNfcRefused, {}},
  };
  for (const auto& row : rows) {
    const IpcReply r = send(nfc, IpcRequest::cmif(row.cmd));
    EXPECT_EQ(r.result, row.result) << row.cmd;
    EXPECT_EQ(raw_reply(r), row.reply) << row.cmd;
  }
  EXPECT_EQ(log.count("nfc: StartDetection (cmd 408) answered with 0x807F"), 1u);

  // The device list is handled apart because it needs an output buffer. The count is 0, yet all 64
  // bytes must be zeroed and nothing outside them touched.
  GuestBuffer devices(64);
  const IpcReply listed = send(nfc, IpcRequest::cmif(404).b(devices.address(), devices.size()));
  EXPECT_EQ(raw_reply(listed), minortest::words({0}));
  EXPECT_EQ(devices.bytes(), std::vector<uint8_t>(64, 0));
  EXPECT_TRUE(devices.guards_intact());
  expect_quiet_event(nfc, 407, minor::MiscEvent::nfc_availability);
  expect_quiet_event(nfc, 411, minor::MiscEvent::nfc_activate);
  expect_quiet_event(nfc, 412, minor::MiscEvent::nfc_deactivate);
}

TEST_F(Nfc, EnabledIsASingleByte) {
  // The transport pads to whole words; the handler's own reply shows the size.
  const std::shared_ptr<ipc::Service> manager = ipc::make_service("nfc:user");
  // The request is left at its defaults and must open a user, since exactly one object is expected
  // in the reply.
  ipc::Request rq;
  ipc::Response made;
  ASSERT_EQ(manager->handle(rq, made), 0u);
  ASSERT_EQ(made.objects.size(), 1u);
  for (const uint32_t cmd : {3u, 403u}) {
    ipc::Request q;
    q.cmd = cmd;
    ipc::Response rs;
    EXPECT_EQ(made.objects[0]->handle(q, rs), 0u);
    // Both state queries must answer one byte. Through a session this would look the same as a
    // 4-byte zero.
    EXPECT_EQ(rs.data, std::vector<uint8_t>{0}) << cmd;
  }
}

TEST_F(Nfc, NfpUsersKeepTheirOwnState) {
  const uint32_t first = user("nfp:user", "nn::nfp::detail::IUser");
  // The second user is never initialised. It serves to show that the first one's state does not
  // spread, and later that refusals, the device list and the events do not depend on being
  // initialised.
  const uint32_t second = user("nfp:user", "nn::nfp::detail::IUser");
  // Command 19 reads the state: 0 before command 0 has been sent, 1 after it, and 0 again after
  // command 1.
  const auto state = [&](uint32_t u) { return raw_reply(send(u, IpcRequest::cmif(19))); };
  EXPECT_EQ(state(first), minortest::words({0}));
  EXPECT_EQ(send(first, IpcRequest::cmif(0)).result, 0u);
  EXPECT_EQ(state(first), minortest::words({1}));
  EXPECT_EQ(state(second), minortest::words({0})) << "another user object";
  // A refusal leaves the state alone.
  const IpcReply mount = send(first, IpcRequest::cmif(5));
  EXPECT_EQ(mount.result, kNfpRefused);
  EXPECT_TRUE(raw_reply(mount).empty());
  EXPECT_EQ(state(first), minortest::words({1}));
  EXPECT_EQ(send(first, IpcRequest::cmif(1)).result, 0u);
  EXPECT_EQ(state(first), minortest::words({0}));

  for (uint32_t cmd = 3; cmd <= 25; ++cmd) {
    // Commands 17, 18 and 23 hand out events and 19 reads the state, so these four succeed and are
    // checked elsewhere in this test. Everything else from 3 to 25 must be refused.
    if (cmd == 17 || cmd == 18 || cmd == 19 || cmd == 23) continue;
    const IpcReply r = send(second, IpcRequest::cmif(cmd));
    EXPECT_EQ(r.result, kNfpRefused) << cmd;
    EXPECT_TRUE(raw_reply(r).empty()) << cmd;
  }
  // One mount came from the first user and one from the loop over the second, so the line is
  // written for each refusal. Command 25 was sent in the loop alone.
  EXPECT_EQ(log.count("nfp: Mount (cmd 5) answered with 0x8073"), 2u);
  EXPECT_EQ(log.count("nfp: StartDetectionWithFilter (cmd 25) answered with 0x8073"), 1u);

  GuestBuffer devices(64);
  const IpcReply listed = send(second, IpcRequest::cmif(2).b(devices.address(), devices.size()));
  EXPECT_EQ(raw_reply(listed), minortest::words({0}));
  EXPECT_EQ(devices.bytes(), std::vector<uint8_t>(64, 0));
  expect_quiet_event(second, 23, minor::MiscEvent::nfp_availability);
  expect_quiet_event(second, 17, minor::MiscEvent::nfp_activate);
  expect_quiet_event(second, 18, minor::MiscEvent::nfp_deactivate);
}

TEST_F(Nfc, MifareUsersGetTheStubAnswer) {
  const uint32_t mifare = user("nfc:mf:u", "nn::nfc::mifare::detail::IUser");
  // The send itself succeeds and the refusal is in the service's result, so a game gets an answer
  // and keeps its session.
  for (const uint32_t cmd : {0u, 5u}) {
    const IpcReply r = send(mifare, IpcRequest::cmif(cmd));
    EXPECT_EQ(r.result, kernel::kResultNotImplementedHere) << cmd;
    EXPECT_TRUE(raw_reply(r).empty());
  }
  EXPECT_EQ(log.count("ipc: nn::nfc::mifare::detail::IUser cmd 5 not implemented"), 1u);
}

}  // namespace
