// Stream play with no guest ever joining (the memory formula, the type and
// mode every user service shares, a new HID block per call and 0x20B when
// none can be had) and online save backup that only remembers each user's
// setting, per service object.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/shmem.h"
#include "kernel/sync.h"
#include "minor_test_util.h"
#include "services/services.h"

namespace {

namespace kernel = zolt::kernel;
using minortest::raw_reply;
using minortest::u64s;
using minortest::session_interface;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;


// Drives the two services with raw commands and compares reply bytes, result codes and log lines.
// The fixture registers the services before each test, and its helpers open sessions and check
// that requests were delivered. The stream-play test goes from the calls made before Initialize to
// the events, with a second user service to show what is shared. The HID test uses up the kernel
// region, so its successful calls have to come first. The backup test follows one user id as its
// setting is turned on, off and on again.
class StreamPlayAndBackup : public ::testing::Test {
 protected:
  void SetUp() override { zolt::services::register_misc(); }

  // Only delivery is checked here; the service's own result stays in the reply, so tests can
  // expect failures. An empty `raw` adds no bytes at all, which differs from sending zeros.
  IpcReply send(uint32_t session, uint32_t cmd, const std::vector<uint8_t>& raw = {}) {
    IpcRequest rq = IpcRequest::cmif(cmd);
    if (!raw.empty()) rq.bytes(raw.data(), raw.size());
    IpcReply r;
    EXPECT_EQ(client.send(session, rq, &r), 0u);
    return r;
  }
  // Each call opens a fresh stpl:u session and gets a new user service from command 0, so two
  // calls give two objects to compare.
  uint32_t user_service() {
    const uint32_t stpl = client.service("stpl:u");
    EXPECT_EQ(session_interface(stpl), "stpl:u");
    const uint32_t user = send(stpl, 0).move_handle();
    EXPECT_EQ(session_interface(user), "nn::streamplay::detail::IUserService");
    return user;
  }

  // Lines pile up over the whole test, so a count of 1 also shows that no earlier step wrote the
  // same line.
  zolt::test::LogCapture log;
  IpcClient client;
};

// A guest's raw bytes: u8, u8, two padding bytes, u32.
std::vector<uint8_t> setup_args(uint8_t first, uint8_t second, uint32_t guests) {
  std::vector<uint8_t> raw = {first, second, 0, 0, 0, 0, 0, 0};
  // The count is copied in host byte order: on a little-endian host, setup_args(1, 0, 5) is 01 00
  // 00 00 05 00 00 00.
  std::memcpy(&raw[4], &guests, 4);
  return raw;
}

TEST_F(StreamPlayAndBackup, StreamPlayAnswersWithoutAGuest) {
  const uint32_t user = user_service();
  const struct {
    std::vector<uint8_t> raw;
    uint32_t bytes;
  } sizes[] = {
      {setup_args(1, 0, 5), 0x3000}, {setup_args(1, 0, 2), 0x2000}, {setup_args(0, 0, 2), 0x7000},
      {setup_args(0, 0, 9), 0xA000}, {setup_args(2, 0, 0), 0x1000}, {{}, 0x1000},
  };
  // The size is not proportional to the guests: with type 1, 2 guests take 0x2000 and 5 take
  // 0x3000. A request with no data gets 0x1000, the same as type 2 with no guests, and no error.
  for (const auto& s : sizes) EXPECT_EQ(raw_reply(send(user, 1, s.raw)), minortest::words({s.bytes}));

  // Has to be read before command 2, because the type set there is seen by every user service
  // afterwards.
  EXPECT_EQ(raw_reply(send(user, 502)), minortest::words({0})) << "type 0 before Initialize";
  EXPECT_EQ(send(user, 2, setup_args(3, 1, 4)).result, 0u);
  EXPECT_EQ(log.count("streamplay: Initialize(type 3, mode 1, 4 guests): accepted, no guest will connect"), 1u);
  // Made after Initialize was sent to `user`, yet it must read type 3 and mode 1, so the values do
  // not belong to one service object.
  const uint32_t other = user_service();
  for (const uint32_t u : {user, other}) {
    EXPECT_EQ(raw_reply(send(u, 502)), minortest::words({3}));
    EXPECT_EQ(raw_reply(send(u, 503)), minortest::words({1}));
  }
  // Finalize and CloseSession only log.
  EXPECT_EQ(send(user, 3).result, 0u);
  EXPECT_EQ(send(user, 5).result, 0u);
  // Asked through the other object after commands 3 and 5: the mode must survive both.
  EXPECT_EQ(raw_reply(send(other, 503)), minortest::words({1}));
  EXPECT_EQ(log.count("streamplay: CloseSession: accepted (no GameShare session here)"), 1u);

  EXPECT_EQ(raw_reply(send(user, 8)), u64s({0}));
  EXPECT_EQ(raw_reply(send(user, 9)), u64s({4096, 4096, 4096, 4096}));
  const IpcReply matchmake = send(user, 504);
  EXPECT_EQ(raw_reply(matchmake), std::vector<uint8_t>(128, 0));
  EXPECT_EQ(log.count("matchmaking requested: the matchmaking applet comes next (it ends as cancelled)"), 1u);
  for (const uint32_t cmd : {25u, 27u, 505u, 506u, 507u, 509u, 510u}) {
    const IpcReply r = send(user, cmd);
    EXPECT_EQ(r.result, 0u) << cmd;
    EXPECT_TRUE(raw_reply(r).empty()) << cmd;
  }
  EXPECT_EQ(log.count("streamplay: SetAudioOutputVolumes (cmd 510): accepted (no GameShare session here)"), 1u);

  uint32_t events[2];
  for (uint32_t& e : events) {
    const IpcReply r = send(user, 7);
    // Asserted, not expected, because the next line reads element 0.
    ASSERT_EQ(r.message.copy_handles.size(), 1u);
    e = r.message.copy_handles[0];
  }
  EXPECT_NE(events[0], events[1]);
  // Nothing signals these events, so the wait must run out; a finite timeout keeps the test from
  // hanging.
  for (uint32_t e : events) EXPECT_EQ(kernel::wait_synchronization(&e, 1, 20000000, nullptr), kernel::kResultTimedOut);
}

TEST_F(StreamPlayAndBackup, EachHidCallGetsANewBlockUntilNoneCanBeHad) {
  const uint32_t user = user_service();
  // Both pointers are held until the comparison, so the two addresses belong to blocks alive at
  // the same time.
  std::shared_ptr<kernel::KSharedMemory> blocks[2];
  for (auto& block : blocks) {
    const IpcReply r = send(user, 300);
    EXPECT_EQ(r.result, 0u);
    // 0x84000 is 540672, the byte count named in the log line checked at the end.
    EXPECT_EQ(raw_reply(r), u64s({0x84000, 0}));
    ASSERT_EQ(r.message.copy_handles.size(), 1u);
    block = kernel::handle_get_as<kernel::KSharedMemory>(r.message.copy_handles[0], kernel::kKindSharedMemory);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 0x84000u);
    EXPECT_EQ(block->name, "streamplay.hid");
  }
  EXPECT_NE(blocks[0], blocks[1]);
  EXPECT_NE(blocks[0]->address, blocks[1]->address);

  // Use up the kernel region, largest pieces first.
  for (uint64_t piece = uint64_t{1} << 31; piece >= 0x1000; piece /= 2)
    while (zolt::mem::alloc_kernel(piece, 0x1000) != 0) {
    }
  // The loops above repeat each size until it fails, halving from 2 GiB down to 0x1000. After that
  // not even one 4096-byte piece is left, so a block of 0x84000 bytes cannot be found.
  const IpcReply refused = send(user, 300);
  EXPECT_EQ(refused.result, 0x20Bu);
  EXPECT_TRUE(raw_reply(refused).empty());
  EXPECT_TRUE(refused.message.copy_handles.empty());
  EXPECT_EQ(log.count("shared memory 'streamplay.hid' (540672 bytes): kernel region exhausted"), 1u);
}

TEST_F(StreamPlayAndBackup, SaveBackupRemembersEachUsersSetting) {
  const uint32_t olsc = client.service("olsc:u");
  ASSERT_EQ(session_interface(olsc), "olsc:u");
  const std::vector<uint8_t> someone = u64s({0x1111, 0x2222}), nobody = u64s({0, 0});
  // Builds 24 bytes: the setting as eight bytes, then the 16-byte user id.
  const auto set = [&](uint32_t s, uint64_t enabled, const std::vector<uint8_t>& user) {
    std::vector<uint8_t> raw = u64s({enabled});
    raw.insert(raw.end(), user.begin(), user.end());
    return send(s, 14, raw);
  };
  // The zero user id also gets 0xCAB3 here but 0xC8B3 after Initialize, so the check for
  // Initialize comes before the check of the id.
  for (const IpcReply& r : {send(olsc, 13, someone), set(olsc, 1, someone), send(olsc, 13, nobody)}) {
    EXPECT_EQ(r.result, 0xCAB3u) << "before Initialize";
    EXPECT_TRUE(raw_reply(r).empty());
  }
  EXPECT_EQ(send(olsc, 0).result, 0u);
  for (const IpcReply& r : {send(olsc, 13, nobody), set(olsc, 1, nobody)}) {
    EXPECT_EQ(r.result, 0xC8B3u) << "a zero user id";
    EXPECT_TRUE(raw_reply(r).empty());
  }
  // 2 is the answer both for a user never set and for one switched off; 1 means on.
  EXPECT_EQ(raw_reply(send(olsc, 13, someone)), minortest::words({2})) << "an unknown user";
  // The low byte of 0x100 is zero, so this would read as off if only that byte were looked at.
  EXPECT_EQ(set(olsc, 0x100, someone).result, 0u);
  EXPECT_EQ(raw_reply(send(olsc, 13, someone)), minortest::words({1}));
  EXPECT_EQ(raw_reply(send(olsc, 13, u64s({0x1111, 0}))), minortest::words({2})) << "both words count";
  EXPECT_EQ(set(olsc, 0, someone).result, 0u);
  EXPECT_EQ(raw_reply(send(olsc, 13, someone)), minortest::words({2}));
  // Turned on again so that the second object's answer of 2 can be told apart from this object's
  // 1.
  EXPECT_EQ(set(olsc, 1, someone).result, 0u);

  // Another service object starts uninitialised and knows nobody.
  const uint32_t second = client.service("olsc:u");
  EXPECT_EQ(send(second, 13, someone).result, 0xCAB3u);
  EXPECT_EQ(send(second, 0).result, 0u);
  EXPECT_EQ(raw_reply(send(second, 13, someone)), minortest::words({2}));
  EXPECT_EQ(raw_reply(send(olsc, 13, someone)), minortest::words({1}));
}

}  // namespace
