// The account services as a game uses them: the one user, its profile and
// nickname, the manager for application and its async contexts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "guest/watched_buffer.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/service.h"
#include "kernel/sync.h"
#include "services/acc.h"
#include "services/services.h"

namespace {

namespace kernel = zolt::kernel;
namespace services = zolt::services;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// The two halves of the uid that SetUp configures, in the order in which they are written there.
constexpr uint64_t kFirst = 0x1122334455667788ull, kSecond = 0x99aabbccddeeff00ull;
// Results are compared in decimal here, while the service logs them in hex: 51324 is the 0xc87c
// expected in a log line further down.
constexpr uint32_t kNoUser = 10364, kNotTheUser = 51324, kBadThumbnail = 16508;

// Opens a session on both account ports for each test. The log capture is declared before the
// client, so it is built first and outlives it.
class Accounts : public ::testing::Test {
 protected:
  // The settings go in before any request, because the profile is built from them on first use and
  // later changes would not reach it.
  void SetUp() override {
    zolt::config_set("account", "uid", "1122334455667788-99aabbccddeeff00");
    zolt::config_set("account", "nickname", "Ann");
    services::register_acc();
    app = client.service("acc:u0");
    sys = client.service("acc:u1");
    ASSERT_NE(app, 0u);
    ASSERT_NE(sys, 0u);
  }

  // Checks the transport's result alone. The command's own result is in the reply, so a test that
  // expects a refusal can use this too.
  IpcReply send(uint32_t session, const IpcRequest& rq) {
    IpcReply r;
    EXPECT_EQ(client.send(session, rq, &r), 0u);
    return r;
  }

  // A scratch buffer filled with 0xAA.
  uint64_t buffer(size_t bytes) {
    // Every call hands out the same scratch memory and refills it, so earlier contents must be
    // read first. The 0xAA fill tells bytes the service zeroed from bytes it never touched.
    std::memset(reinterpret_cast<void*>(client.scratch()), 0xAA, bytes);
    return client.scratch();
  }
  const uint8_t* scratch() { return reinterpret_cast<const uint8_t*>(client.scratch()); }

  zolt::test::LogCapture log;
  IpcClient client;
  uint32_t app = 0, sys = 0;
};

TEST_F(Accounts, BothPortsReportTheOneUser) {
  for (uint32_t port : {app, sys}) {
    EXPECT_EQ(send(port, IpcRequest::cmif(0)).u32(0), 1u) << "GetUserCount";
    const IpcReply last = send(port, IpcRequest::cmif(4));
    EXPECT_EQ(last.u64(0), kFirst);
    EXPECT_EQ(last.u64(8), kSecond);
    // Both words of the id have to match: the same first word with 1 as the second is reported as
    // not existing.
    EXPECT_EQ(send(port, IpcRequest::cmif(1).u64(kFirst).u64(kSecond)).data.at(0), 1u);
    EXPECT_EQ(send(port, IpcRequest::cmif(1).u64(kFirst).u64(1)).data.at(0), 0u);
    const IpcReply selected = send(port, IpcRequest::cmif(52).u8(1));
    EXPECT_EQ(selected.u64(0), kFirst);
  }
  EXPECT_EQ(send(app, IpcRequest::cmif(50)).data.at(0), 0u) << "registration is not permitted for applications";
  EXPECT_EQ(send(sys, IpcRequest::cmif(50)).data.at(0), 1u);
  EXPECT_EQ(send(app, IpcRequest::cmif(150)).data.at(0), 0u);
  EXPECT_EQ(send(app, IpcRequest::cmif(100)).result, 0u);
  // Command 52 was sent once on each port, hence two lines.
  EXPECT_EQ(log.count("TrySelectUserWithoutInteraction: network service account required (not checked)"), 2u);
  uint64_t first = 0, second = 0;
  services::accapi::user_uid(&first, &second);
  EXPECT_EQ(first, kFirst);
  EXPECT_EQ(second, kSecond);
  // Null outputs have to be accepted, for callers that want neither word.
  services::accapi::user_uid(nullptr, nullptr);
}

// The list holds up to ten ids of 16 bytes. The service fills the smaller of the buffer and 160
// bytes: the id first where the list has one, then zeros. With a size of 200, byte 159 is zero and
// byte 160 keeps its 0xAA; with a size of 8 no id fits, so those 8 bytes are zeros.
TEST_F(Accounts, UserListsFillAtMost160Bytes) {
  const struct {
    const char* name;
    uint32_t session, cmd;
    size_t size;
    bool with_id;
  } cases[] = {
      {"ListAllUsers 16", app, 2, 16, true},        {"ListAllUsers 200", app, 2, 200, true},
      {"ListAllUsers 8", app, 2, 8, false},         {"ListOpenUsers 200", app, 3, 200, false},
      {"ListQualifiedUsers app", app, 141, 64, true}, {"ListQualifiedUsers sys", sys, 140, 64, true},
      {"ListOpenContextStoredUsers", app, 131, 64, false},
  };
  for (const auto& c : cases) {
    const IpcReply r = send(c.session, IpcRequest::cmif(c.cmd).b(buffer(256), c.size));
    EXPECT_EQ(r.result, 0u) << c.name;
    const size_t written = std::min<size_t>(c.size, 160);
    uint64_t words[2];
    std::memcpy(words, scratch(), 16);
    // Skips the 16 id bytes where an id is expected; everything after them, up to the written
    // length, must be zero.
    for (size_t i = c.with_id ? 16 : 0; i < written; ++i) ASSERT_EQ(scratch()[i], 0u) << c.name << " byte " << i;
    if (c.with_id) {
      EXPECT_EQ(words[0], kFirst) << c.name;
      EXPECT_EQ(words[1], kSecond) << c.name;
    }
    EXPECT_EQ(scratch()[written], 0xAA) << c.name << ": nothing past the list";
  }
}

// A texture's pages under the write watch see the user list written there.
TEST_F(Accounts, UserListIntoAWatchedBufferReachesTheWriteWatch) {
  zolt::test::WatchedBuffer list(0x1000);
  ASSERT_EQ(send(app, IpcRequest::cmif(2).b(list.address(), 160)).result, 0u);
  uint64_t words[2];
  std::memcpy(words, list.data(), 16);
  EXPECT_EQ(words[0], kFirst);
  list.expect_seen("ListAllUsers");
}

TEST_F(Accounts, GetProfileGivesTheBaseWithIdTimestampAndNickname) {
  const IpcReply opened = send(app, IpcRequest::cmif(5).u64(kFirst).u64(kSecond));
  ASSERT_EQ(opened.result, 0u);
  const uint32_t profile = opened.move_handle();
  ASSERT_NE(profile, 0u);
  const IpcReply base = send(profile, IpcRequest::cmif(1));
  ASSERT_EQ(base.result, 0u);
  // The base is the 16-byte id, a timestamp at 16 and a 32-byte nickname at 24, which makes 56
  // bytes. The size is checked first because the nickname is read through a raw pointer.
  ASSERT_GE(base.data.size(), 56u);
  EXPECT_EQ(base.u64(0), kFirst);
  EXPECT_EQ(base.u64(8), kSecond);
  EXPECT_EQ(base.u64(16), 0x5c2aad80u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&base.data[24])), "Ann");

  // Offers 200 bytes, more than the user data needs, so that an overrun past byte 127 would show
  // in the fill.
  const IpcReply get = send(profile, IpcRequest::cmif(0).b(buffer(200), 200));
  EXPECT_EQ(get.u64(0), kFirst);
  EXPECT_EQ(scratch()[127], 0u);
  EXPECT_EQ(scratch()[128], 0xAA) << "user data is 128 bytes";
  EXPECT_EQ(send(profile, IpcRequest::cmif(10)).u32(0), 0u) << "no image";

  const struct {
    const char* name;
    IpcRequest rq;
    uint32_t result;
  } refused[] = {
      {"another user", IpcRequest::cmif(5).u64(kFirst).u64(2), kNotTheUser},
      {"all-zero id", IpcRequest::cmif(5).u64(0).u64(0), kNoUser},
  };
  for (const auto& c : refused) {
    const IpcReply r = send(app, c.rq);
    EXPECT_EQ(r.result, c.result) << c.name;
    // A refusal must not hand out a profile session along with the error.
    EXPECT_EQ(r.move_handle(), 0u) << c.name;
  }
  // The transport pads raw data to whole words, so a short id goes straight to the handler.
  const uint32_t four = 7;
  // Calls the handler without a session. Four bytes cannot hold the 16-byte id, and the handler
  // has to answer as for an all-zero id instead of reading past the data.
  zolt::ipc::Request rq;
  rq.cmd = 5;
  rq.data = reinterpret_cast<const uint8_t*>(&four);
  rq.size = 4;
  zolt::ipc::Response rs;
  EXPECT_EQ(zolt::ipc::make_service("acc:u0")->handle(rq, rs), kNoUser) << "four bytes";
  EXPECT_TRUE(rs.objects.empty());
}

TEST_F(Accounts, LongNicknameIsCutTo32Bytes) {
  // The profile is built on first use, which these cases have not reached yet.
  const zolt::test::ChildResult r = zolt::test::run_child([] {
    // Forty digits go in; the first 32 fill the field completely, ending in 01.
    zolt::config_set("account", "nickname", "0123456789012345678901234567890123456789");
    IpcClient c;
    const uint32_t session = c.service("acc:u0");
    IpcReply opened, base;
    c.send(session, IpcRequest::cmif(5).u64(kFirst).u64(kSecond), &opened);
    c.send(opened.move_handle(), IpcRequest::cmif(1), &base);
    if (base.data.size() < 56) std::_Exit(2);
    // The length is given explicitly because a nickname that fills the field leaves no room for a
    // terminator.
    const std::string nick(reinterpret_cast<const char*>(&base.data[24]), 32);
    // The exit code carries the outcome to the parent: 2 for a short reply, 3 for a wrong
    // nickname.
    if (nick != "01234567890123456789012345678901") std::_Exit(3);
  });
  EXPECT_TRUE(r.exited && r.code == 0) << r.code << r.err;
}

// An image of 0x24000 bytes is accepted, while 0x23000 bytes or no buffer at all is refused. The
// id is merely checked for being nonzero, so an unknown user passes and an all-zero one does not.
TEST_F(Accounts, ThumbnailsAreCheckedAndDropped) {
  const uint64_t big = zolt::mem::alloc_kernel(0x25000, 4096);
  ASSERT_NE(big, 0u);
  EXPECT_EQ(send(app, IpcRequest::cmif(110).u64(kFirst).u64(kSecond).a(big, 0x24000)).result, 0u);
  EXPECT_EQ(send(app, IpcRequest::cmif(110).u64(kFirst).u64(5).a(big, 0x24000)).result, 0u) << "no user check";
  EXPECT_EQ(send(app, IpcRequest::cmif(110).u64(kFirst).u64(kSecond).a(big, 0x23000)).result, kBadThumbnail);
  EXPECT_EQ(send(app, IpcRequest::cmif(110).u64(kFirst).u64(kSecond)).result, kBadThumbnail);
  EXPECT_EQ(send(app, IpcRequest::cmif(110).u64(0).u64(0).a(big, 0x24000)).result, kNoUser);
  EXPECT_EQ(send(app, IpcRequest::cmif(111).u64(kFirst).u64(kSecond)).result, 0u);
  // With no id in the request, the answer is the same as for an all-zero id.
  EXPECT_EQ(send(app, IpcRequest::cmif(111)).result, kNoUser);
}

TEST_F(Accounts, ManagerForApplicationAndItsDoneAsyncContext) {
  // The refused request has to come first: the log records the first use alone, and the line
  // expected below names this user, ending in 1, with its error.
  EXPECT_EQ(send(app, IpcRequest::cmif(101).u64(kFirst).u64(1)).result, kNotTheUser);
  const IpcReply opened = send(app, IpcRequest::cmif(101).u64(kFirst).u64(kSecond));
  ASSERT_EQ(opened.result, 0u);
  const uint32_t manager = opened.move_handle();
  EXPECT_EQ(log.count("cmd 101 GetBaasAccountManagerForApplication: user 1122334455667788_0000000000000001 -> "
                      "0xc87c (first use)"),
            1u);
  EXPECT_EQ(log.count("cmd 101 GetBaasAccountManagerForApplication"), 1u) << "first use only";
  EXPECT_EQ(send(manager, IpcRequest::cmif(0)).result, 0u);
  // The account id is the XOR of the two id words, here 0x8888888888888888. It is asked for twice
  // to show that the value is stable and that the second call adds no log line.
  EXPECT_EQ(send(manager, IpcRequest::cmif(1)).u64(0), kFirst ^ kSecond);
  EXPECT_EQ(send(manager, IpcRequest::cmif(1)).u64(0), kFirst ^ kSecond);
  EXPECT_EQ(log.count("IManagerForApplication cmd 1 GetAccountId: user"), 1u) << "first use only";

  // The token takes 256 of the 300 bytes offered, so byte 255 is written and byte 256 keeps the
  // fill.
  const IpcReply token = send(manager, IpcRequest::cmif(4).b(buffer(300), 300));
  EXPECT_EQ(token.u32(0), 256u);
  EXPECT_EQ(scratch()[255], 0u);
  EXPECT_EQ(scratch()[256], 0xAA);
  EXPECT_EQ(send(manager, IpcRequest::cmif(3)).u32(0), 0u) << "no buffer";

  const IpcReply async = send(manager, IpcRequest::cmif(2));
  const uint32_t context = async.move_handle();
  ASSERT_NE(context, 0u);
  const IpcReply event = send(context, IpcRequest::cmif(0));
  ASSERT_EQ(event.message.copy_handles.size(), 1u);
  const uint32_t h = event.message.copy_handles[0];
  // A timeout of 0 makes this a poll: it succeeds because the event is already signalled when the
  // handle is given out.
  EXPECT_EQ(kernel::wait_synchronization(&h, 1, 0, nullptr), 0u) << "signalled at once";
  EXPECT_EQ(send(context, IpcRequest::cmif(2)).data.at(0), 1u);
  EXPECT_EQ(send(context, IpcRequest::cmif(3)).result, 0u);
  EXPECT_EQ(send(context, IpcRequest::cmif(1)).result, 0u);
}

// The setting counts if it is 16 hex digits and not zero, with blanks around it ignored. A value
// with 15 digits, a G among them or nothing but zeros brings one warning and the default, which is
// the XOR of the id words.
TEST(AccountId, NetworkAccountIdSetting) {
  const struct {
    const char* text;
    uint64_t want;  // 0: the XOR of the two id words
    bool warns;
  } cases[] = {
      {"  00000000DEADBEEF\t", 0xDEADBEEFull, false},
      {"0", 0, true},
      {"0000000000000000", 0, true},
      {"00000000DEADBEEG", 0, true},
      {"00000000DEADBEE", 0, true},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    // Each case gets a process of its own, so that no account state from an earlier setting is
    // reused.
    const zolt::test::ChildResult r = zolt::test::run_child([&] {
      zolt::test::LogCapture log;
      zolt::config_set("account", "network_account_id", c.text);
      services::register_acc();
      IpcClient client;
      IpcReply opened, id;
      // This test configures no uid, so the request names the pair of words the service falls back
      // to.
      client.send(client.service("acc:u0"), IpcRequest::cmif(101).u64(1).u64(0x7a6f6c7475736572ull), &opened);
      client.send(opened.move_handle(), IpcRequest::cmif(1), &id);
      // For the default this gives 0x7a6f6c7475736573, the second word with its lowest bit flipped
      // by the 1.
      const uint64_t want = c.want ? c.want : (1 ^ 0x7a6f6c7475736572ull);
      if (id.u64(0) != want) std::_Exit(2);
      if ((log.count("is not 16 hex digits (nonzero): using the default") == 1) != c.warns) std::_Exit(3);
      // The id in use is logged once whether it came from the setting or from the default.
      if (log.count("network service account id 0x") != 1) std::_Exit(4);
    });
    EXPECT_TRUE(r.exited && r.code == 0) << "'" << c.text << "': code " << r.code << " " << r.err;
  }
}

}  // namespace
