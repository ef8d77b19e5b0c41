// The IPC transport end to end through guest_svc: sessions from the
// service manager, plain, domain and TIPC requests, control commands, the
// reply layouts word by word, and every malformed-request answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/abi.h"
#include "guest/guest_thread.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "ipc_fixture.h"
#include "kernel/hipc.h"
#include "kernel/ipc.h"
#include "kernel/result.h"
#include "kernel/thread.h"
#include "kernel_util.h"

namespace {

using namespace ipctest;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;
using zolt::test::ReplyForm;

// The tests look for this magic at word 4 of a plain reply, and at word 8 of a domain reply, which
// puts a four-word domain header first.
constexpr uint32_t kSfco = zolt::hipc::kCmifResponseMagic;

// Takes a copy, so a snapshot made before a call can be compared with the buffer after it. The
// caller keeps n within the buffer: 64 words are the whole 256 bytes.
std::vector<uint32_t> words(IpcClient& c, size_t n) {
  std::vector<uint32_t> out(n);
  std::memcpy(out.data(), c.buffer(), 4 * n);
  return out;
}

// Sends a message built by hand, for layouts the builder does not make.
uint32_t send_message(IpcClient& c, uint32_t session, const zolt::hipc::Message& m) {
  // Clears the 256 bytes first, so that words left by the previous reply cannot pass for part of
  // this message.
  std::memset(c.buffer(), 0, 0x100);
  // The limit of 64 is in words and matches the 0x100 bytes cleared above. A message that cannot
  // be built returns a value no test expects, so the caller's comparison fails instead of sending
  // a stale buffer.
  if (zolt::hipc::build(m, reinterpret_cast<uint32_t*>(c.buffer()), 64, nullptr) == 0) return 0xFFFFFFFF;
  // Call 0x21 takes the session handle in x0 and puts its result in the same register, so the
  // handle has to be loaded again before each call.
  c.ctx().x[0] = session;
  guest_svc(&c.ctx(), 0x21);
  return static_cast<uint32_t>(c.ctx().x[0]);
}

// GoogleTest makes a new fixture for each test, so a session that one test turns into a domain
// does not carry over to the next.
class IpcTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services have to be registered before the name is looked up. If the lookup gives handle
    // 0, the fatal assertion keeps the test body from running.
    register_test_services();
    echo = client.service("tst:echo");
    ASSERT_NE(echo, 0u);
  }
  // Converts the echo session in place: the handle in echo stays the same, but later commands on
  // it must be built as domain requests. Returns the object id from the first output word, which
  // is 1 for the service itself.
  uint32_t to_domain() {
    IpcReply r;
    EXPECT_EQ(client.send(echo, IpcRequest::control(0), &r), 0u);
    return r.u32(0);
  }

  // Declared before the client, so it is constructed first and destroyed last and covers the
  // client's whole lifetime.
  zolt::test::LogCapture log;
  IpcClient client;
  uint32_t echo = 0;
};

// Runs the whole sequence on a guest thread with its own context instead of the fixture's client.
// A failed ASSERT inside the lambda leaves just the lambda, so the thread still ends and can be
// joined, and the failure is recorded all the same.
TEST(IpcSession, GuestThreadWalksServiceManagerDomainAndSubInterface) {
  register_test_services();
  zolt::test::GuestThread thread([](Ctx& ctx) {
    IpcClient c(&ctx);
    uint32_t sm = 0;
    ASSERT_EQ(c.connect("sm:", &sm), 0u);
    ASSERT_GE(sm, kernel::kFirstHandle);

    // RegisterClient with a process id: an empty success reply.
    ASSERT_EQ(c.send(sm, IpcRequest::cmif(0).pid(0x55)), 0u);
    // Word 1 is the raw data size in words: 4 for the response header plus 4 for the 16 bytes of
    // padding. Two of those padding words come first, as words 2 and 3, to bring the header to a
    // 16-byte boundary.
    EXPECT_EQ(words(c, 8), (std::vector<uint32_t>{0, 8, 0, 0, kSfco, 0, 0, 0}));

    // GetServiceHandle: one moved handle in the special header.
    ASSERT_EQ(c.send(sm, IpcRequest::cmif(1).name("tst:echo")), 0u);
    std::vector<uint32_t> w = words(c, 12);
    // The handle's value is not known beforehand, so it is read from the reply and put into the
    // expected words; its range is checked separately.
    const uint32_t echo = w[3];
    EXPECT_GE(echo, kernel::kFirstHandle);
    // Bit 31 of word 1 announces the special header, and 0x20 in word 2 is a move count of one,
    // starting at bit 5. With the handle in word 3 the data already begins on a 16-byte boundary,
    // so all four padding words come at the end.
    EXPECT_EQ(w, (std::vector<uint32_t>{0, 0x80000008u, 0x20, echo, kSfco, 0, 0, 0, 0, 0, 0, 0}));

    IpcReply r;
    ASSERT_EQ(c.send(echo, IpcRequest::cmif(kEcho).u32(0xCAFEBABE), &r), 0u);
    EXPECT_EQ(r.magic, kSfco);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.u32(0), 0xCAFEBABEu);

    // Conversion to a domain answers object id 1.
    ASSERT_EQ(c.send(echo, IpcRequest::control(0)), 0u);
    // One output word more than the empty reply, so the size grows from 8 to 9.
    EXPECT_EQ(words(c, 11), (std::vector<uint32_t>{0, 9, 0, 0, kSfco, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(ktest::gauge("ipc.domain_objects"), 1);

    // A sub-interface becomes object 2, written after the (empty) output data.
    ASSERT_EQ(c.send(echo, IpcRequest::domain(1, kOpenSub)), 0u);
    // The size 13 is 4 words of domain header, 4 of response header, 1 object id and 4 of padding.
    // Word 4 is the number of output objects and word 12 the new id.
    EXPECT_EQ(words(c, 15), (std::vector<uint32_t>{0, 13, 0, 0, 1, 0, 0, 0, kSfco, 0, 0, 0, 2, 0, 0}));
    EXPECT_EQ(ktest::gauge("ipc.domain_objects"), 2);

    ASSERT_EQ(c.send(echo, IpcRequest::domain(2, 0), &r, ReplyForm::domain), 0u);
    EXPECT_EQ(r.object_count, 0u);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.u32(0), 0xABCDu);

    // Closing an object inside the domain releases that object alone; object 1 and the session go
    // on until the handle itself is closed.
    ASSERT_EQ(c.send(echo, IpcRequest::domain_close(2), &r, ReplyForm::domain), 0u);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(counters().sub_closed, 1);
    EXPECT_EQ(ktest::gauge("ipc.domain_objects"), 1);

    EXPECT_EQ(c.close(echo), 0u);
    EXPECT_EQ(counters().echo_closed, 1);
    EXPECT_EQ(ktest::gauge("ipc.domain_objects"), 0);
    EXPECT_EQ(c.close(sm), 0u);
  });
  ASSERT_TRUE(thread.join(10000));
  // Read after the join, when the thread has closed both of its sessions; one left open by either
  // side would show here.
  EXPECT_EQ(ktest::gauge("kernel.obj_session"), 0);
}

// A thread handle is valid but of the wrong kind, so this covers the type check and not just the
// lookup. The refusal comes back in x0, and the request must still be in the buffer word for word.
TEST_F(IpcTransport, RequestToAThreadHandleLeavesTheBufferUntouched) {
  const uint32_t t = kernel::thread_create({});
  ASSERT_NE(t, 0u);
  IpcRequest::cmif(kEcho).u32(1).write(client.buffer());
  const std::vector<uint32_t> before = words(client, 64);
  client.ctx().x[0] = t;
  guest_svc(&client.ctx(), 0x21);
  EXPECT_EQ(client.ctx().x[0], kernel::kResultInvalidHandle);
  EXPECT_EQ(words(client, 64), before);
}

// The second conversion finds the session already a domain and answers the existing id, instead of
// adding the service as a second object.
TEST_F(IpcTransport, ConvertingTwiceKeepsOneDomainObject) {
  EXPECT_EQ(to_domain(), 1u);
  EXPECT_EQ(to_domain(), 1u);
  EXPECT_EQ(ktest::gauge("ipc.domain_objects"), 1);
}

TEST_F(IpcTransport, DomainCommandToAMissingObject) {
  to_domain();
  IpcReply r;
  // Errors have two levels: the call succeeds because a reply was delivered, and the failure is in
  // that reply's result field.
  ASSERT_EQ(client.send(echo, IpcRequest::domain(7, kEcho), &r, ReplyForm::domain), 0u);
  EXPECT_EQ(r.object_count, 0u);
  EXPECT_EQ(r.magic, kSfco);
  EXPECT_EQ(r.result, kernel::kResultIpcSessionError);
  // Of the 16 bytes of padding, 8 lie before the aligned data, after the two header words, which
  // leaves 8 at the end.
  EXPECT_EQ(r.message.raw.size(), 16u + 16u + 8u) << "headers and trailing padding, nothing else";
  EXPECT_EQ(log.count("service 'tst:echo': domain object 7 not found"), 1u);
}

TEST_F(IpcTransport, OutputObjectsBecomeIdsOnADomainAndHandlesOtherwise) {
  IpcReply plain;
  ASSERT_EQ(client.send(echo, IpcRequest::cmif(kTwoSubs), &plain), 0u);
  ASSERT_EQ(plain.message.move_handles.size(), 3u);
  EXPECT_EQ(kernel::handle_get(plain.move_handle(0))->type(), kernel::kKindEvent) << "the handler's own first";
  // Handle 0 is the event, so the sub-interfaces are at 1 and 2. Each must answer as a plain
  // session of its own.
  for (size_t i : {1, 2}) {
    IpcReply sub;
    ASSERT_EQ(client.send(plain.move_handle(i), IpcRequest::cmif(0), &sub), 0u);
    EXPECT_EQ(sub.u32(0), 0xABCDu);
  }

  to_domain();
  IpcReply dom;
  ASSERT_EQ(client.send(echo, IpcRequest::domain(1, kTwoSubs), &dom, ReplyForm::domain), 0u);
  EXPECT_EQ(dom.object_count, 2u);
  EXPECT_EQ(dom.u32(0), 0x11223344u);
  // The ids follow the 4 bytes of output data, hence the offset 4. They start at 2 because the
  // echo service itself holds id 1.
  EXPECT_EQ(dom.object_id(4, 0), 2u);
  EXPECT_EQ(dom.object_id(4, 1), 3u);
  EXPECT_EQ(dom.message.move_handles.size(), 1u) << "only the handler's own handle";
  EXPECT_EQ(ktest::gauge("ipc.domain_objects"), 3);
}

TEST_F(IpcTransport, TipcRequestReachesItsCommandAndAnswersUnpadded) {
  ASSERT_EQ(client.send(echo, IpcRequest::tipc(kInfo).u32(0x77)), 0u);
  // Without padding, the result is word 2 and output word i is word 3 + i, so w[4] and w[5] are
  // the handler's second and third output words.
  const std::vector<uint32_t> w = words(client, 8);
  EXPECT_EQ(w[0] & 0xFFFF, 0u) << "reply type 0";
  EXPECT_EQ(w[2], 0u) << "the result right after the header";
  EXPECT_EQ(w[3], kInfo);
  EXPECT_EQ(w[4], 4u) << "the whole raw section is the input";
  EXPECT_EQ(w[5], 1u) << "the TIPC flag";
  IpcReply r = zolt::test::parse_reply(client.buffer(), 0x100, ReplyForm::tipc);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.u32(0), kInfo);
}

// The handler has already put a handle in its response when the reply turns out not to fit. The
// caller will not learn of that handle, so it must be closed here or it would stay in the table;
// the handler notes its value in the counters for this check.
TEST_F(IpcTransport, ReplyTooLargeForTheBufferBecomesASessionError) {
  IpcReply r;
  ASSERT_EQ(client.send(echo, IpcRequest::cmif(kTooBig), &r), 0u);
  EXPECT_EQ(r.result, kernel::kResultIpcSessionError);
  EXPECT_TRUE(r.message.move_handles.empty());
  EXPECT_EQ(kernel::handle_get(counters().failed_handle), nullptr) << "the response's moved handle is closed";
  EXPECT_EQ(log.count("reply does not fit the message buffer (output buffer too small): answering 0xf601"), 1u);
}

// The handler's own error code reaches the caller unchanged, while the handle it had already added
// is closed and not sent.
TEST_F(IpcTransport, FailedCommandSendsNoDataAndReleasesItsHandles) {
  IpcReply r;
  ASSERT_EQ(client.send(echo, IpcRequest::cmif(kFailWithHandle), &r), 0u);
  EXPECT_EQ(r.result, 0x1234u);
  EXPECT_TRUE(r.message.move_handles.empty());
  EXPECT_EQ(r.u32(0), 0u) << "only padding after the header";
  EXPECT_EQ(kernel::handle_get(counters().failed_handle), nullptr);
}

// The handler answers with what it received, one word per fact, so a single reply checks the
// decoding of every descriptor kind together.
TEST_F(IpcTransport, HandlerSeesHandlesBuffersAndInputObjects) {
  const uint64_t buf = client.scratch();
  const uint32_t other = client.service("tst:echo");
  const uint32_t event = EchoService::new_event_handle();
  IpcReply r;
  ASSERT_EQ(client.send(echo,
                        IpcRequest::cmif(kInfo)
                            .u32(0xFEED)
                            .pid(0x99)
                            .copy_handle(event)
                            .move_handle(other)
                            .a(buf, 8)
                            .b(buf + 8, 8)
                            .b(0, 0)
                            .w(buf + 16, 8)
                            .x(buf + 24, 8, 3)
                            .c(buf + 32, 8),
                        &r),
            0u);
  ASSERT_EQ(r.result, 0u);
  // The size counts the arguments and the trailing alignment padding.
  const std::vector<uint32_t> want = {kInfo, 8, 0, 0x99, 0, 1, 1, 1, 2, 1, 1, 1, 1, 1, 0xFEED};
  // Words 3 and 4 are the process id, low half first. The 2 in word 8 counts both B buffers, the
  // empty one included, and word 14 is the first argument.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.u32(4 * i), want[i]) << "word " << i;
  EXPECT_EQ(kernel::handle_get(other), nullptr) << "a moved handle belongs to the service afterwards";
  EXPECT_NE(kernel::handle_get(event), nullptr) << "a copied one stays";
}

// Id 9 does not exist, yet the command still reaches its handler, which sees two input objects
// with one of them live. The ids are left out of the argument size, so that stays at 4 bytes.
TEST_F(IpcTransport, DomainInputObjectsResolveById) {
  to_domain();
  IpcReply r;
  ASSERT_EQ(client.send(echo, IpcRequest::domain(1, kInfo).u32(5).in_object(1).in_object(9), &r, ReplyForm::domain),
            0u);
  EXPECT_EQ(r.u32(4), 4u) << "the payload's arguments only";
  EXPECT_EQ(r.u32(4 * 12), 2u) << "two input objects";
  EXPECT_EQ(r.u32(4 * 13), 1u) << "one of them live";
  EXPECT_EQ(r.u32(4 * 14), 5u);
}

// The result is the one inside the reply, since the call itself succeeds in each case. The moved
// field is the number of session handles the reply must carry.
struct ControlCase {
  const char* name;
  bool domain_first;
  uint32_t cmd;
  uint32_t arg;
  uint32_t result;
  size_t moved;
};

TEST_F(IpcTransport, ControlCommands) {
  const ControlCase cases[] = {
      {"pointer buffer size", false, 3, 0, 0, 0},
      {"clone", false, 2, 0, 0, 1},
      {"clone ex", false, 4, 0, 0, 1},
      {"copy from a plain session", false, 1, 1, kernel::kResultInvalidState, 0},
      {"copy object 1", true, 1, 1, 0, 1},
      {"copy a missing object", true, 1, 5, kernel::kResultIpcSessionError, 0},
      {"unknown", false, 9, 0, kernel::kResultNotImplemented, 0},
  };
  for (const ControlCase& c : cases) {
    // A new session for each case, because a conversion to a domain would otherwise change what
    // the following cases see.
    const uint32_t s = client.service("tst:echo");
    if (c.domain_first) {
      ASSERT_EQ(client.send(s, IpcRequest::control(0)), 0u);
    }
    IpcReply r;
    ASSERT_EQ(client.send(s, IpcRequest::control(c.cmd).u32(c.arg), &r), 0u) << c.name;
    EXPECT_EQ(r.result, c.result) << c.name;
    ASSERT_EQ(r.message.move_handles.size(), c.moved) << c.name;
    if (c.cmd == 3) {
      EXPECT_EQ(r.u32(0), 0x8000u);
    }
    if (c.moved) {
      IpcReply echo_reply;
      // The request is a plain one even where the source was a domain, so copying an object out of
      // a domain gives an ordinary session to it. A clone of a domain session, in contrast, is a
      // domain too.
      ASSERT_EQ(client.send(r.move_handle(), IpcRequest::cmif(kEcho).u32(0x5151), &echo_reply), 0u) << c.name;
      EXPECT_EQ(echo_reply.u32(0), 0x5151u) << c.name << ": the new session reaches the service";
      client.close(r.move_handle());
    }
    client.close(s);
  }
  EXPECT_EQ(log.count("control command 9 not implemented"), 1u);
}

// The domain lives as long as some session refers to it. Closing the first handle releases
// nothing, id 2 still works through the clone, and closing the clone releases both objects.
TEST_F(IpcTransport, CloneOfADomainSharesItsObjects) {
  to_domain();
  ASSERT_EQ(client.send(echo, IpcRequest::domain(1, kOpenSub)), 0u);
  IpcReply clone;
  ASSERT_EQ(client.send(echo, IpcRequest::control(2), &clone), 0u);
  ASSERT_NE(clone.move_handle(), 0u);
  EXPECT_EQ(client.close(echo), 0u);
  EXPECT_EQ(counters().sub_closed, 0) << "the clone still holds the domain";
  IpcReply r;
  ASSERT_EQ(client.send(clone.move_handle(), IpcRequest::domain(2, 0), &r, ReplyForm::domain), 0u);
  EXPECT_EQ(r.u32(0), 0xABCDu);
  EXPECT_EQ(client.close(clone.move_handle()), 0u);
  EXPECT_EQ(counters().sub_closed, 1);
  EXPECT_EQ(counters().echo_closed, 1);
  EXPECT_EQ(ktest::gauge("ipc.domain_objects"), 0);
}

// The close message is answered with a bare header and does not end the session; that takes
// closing the handle.
TEST_F(IpcTransport, CloseMessageAnswersTwoZeroWordsAndKeepsTheSession) {
  ASSERT_EQ(client.send(echo, IpcRequest::close_session()), 0u);
  EXPECT_EQ(words(client, 2), (std::vector<uint32_t>{0, 0}));
  IpcReply r;
  ASSERT_EQ(client.send(echo, IpcRequest::cmif(kEcho).u32(3), &r), 0u);
  EXPECT_EQ(r.u32(0), 3u);
}

// A null log means that no log text is checked for the case.
struct RejectCase {
  const char* name;
  zolt::hipc::Message message;
  const char* log;
};

// Leaves the other fields of the message at their defaults, so it carries no handles or buffers.
zolt::hipc::Message with(uint16_t type, std::vector<uint8_t> raw) {
  zolt::hipc::Message m;
  m.type = type;
  m.raw = std::move(raw);
  return m;
}

TEST_F(IpcTransport, MalformedRequestsFailTheCallWithoutAReply) {
  // Byte 0 is the domain command, 1 to send a request, and the payload size starts at byte 2.
  // These bytes have that meaning on a domain session alone, so both payloads are sent after the
  // conversion at the end.
  std::vector<uint8_t> long_payload(16, 0);
  long_payload[0] = 1;    // command
  long_payload[2] = 200;  // payload size beyond the raw data
  // The 32 bytes leave room for both headers, so the declared size of 8, less than the 16 of a
  // CMIF header, is what gets refused.
  std::vector<uint8_t> short_payload(32, 0);
  short_payload[0] = 1;
  short_payload[2] = 8;  // below the CMIF header's size
  const RejectCase cases[] = {
      {"type 8", with(8, {}), "unknown message type 8"},
      {"type 0", with(0, {}), "unknown message type 0"},
      {"raw shorter than a header", with(4, {}), nullptr},
      {"control shorter than a header", with(5, {}), nullptr},
  };
  for (const RejectCase& c : cases) {
    EXPECT_EQ(send_message(client, echo, c.message), kernel::kResultInvalidCombination) << c.name;
    if (c.log) {
      EXPECT_EQ(log.count(c.log), 1u) << c.name;
    }
  }
  // Word 1 announces more raw words than the 256-byte buffer holds.
  uint32_t* buf = reinterpret_cast<uint32_t*>(client.buffer());
  // Written straight into the buffer because send_message builds within 64 words. The 100 words
  // announced are 400 bytes.
  buf[0] = 4;
  buf[1] = 100;
  client.ctx().x[0] = echo;
  guest_svc(&client.ctx(), 0x21);
  EXPECT_EQ(client.ctx().x[0], kernel::kResultInvalidCombination);
  EXPECT_EQ(log.count("malformed message (256 bytes): raw data truncated"), 1u);

  to_domain();
  for (const auto* raw : {&long_payload, &short_payload})
    EXPECT_EQ(send_message(client, echo, with(4, *raw)), kernel::kResultInvalidCombination);
}

// These messages can be parsed, so unlike malformed ones they get a reply, with the error in its
// result. The session survives each of them: the same handle is used throughout.
TEST_F(IpcTransport, BadMagicsAndKindsAnswerASessionError) {
  IpcReply r;
  ASSERT_EQ(client.send(echo, IpcRequest::cmif(kEcho).magic(0x12345678), &r), 0u);
  EXPECT_EQ(r.result, kernel::kResultIpcSessionError);
  EXPECT_EQ(log.count("service 'tst:echo': bad SFCI magic 0x12345678"), 1u);

  ASSERT_EQ(client.send(echo, IpcRequest::control(0).magic(0)), 0u);
  EXPECT_EQ(log.count("control message without an SFCI header (magic 0x00000000)"), 1u);

  to_domain();
  ASSERT_EQ(client.send(echo, IpcRequest::domain(1, kEcho).magic(0x1), &r, ReplyForm::domain), 0u);
  EXPECT_EQ(r.result, kernel::kResultIpcSessionError);
  EXPECT_EQ(log.count("domain request to object 1: bad SFCI magic 0x00000001"), 1u);
  ASSERT_EQ(client.send(echo, IpcRequest::domain(1, kEcho).domain_kind(3), &r, ReplyForm::domain), 0u);
  EXPECT_EQ(r.result, kernel::kResultIpcSessionError);
  EXPECT_EQ(log.count("domain request kind 3 not supported"), 1u);
  ASSERT_EQ(client.send(echo, IpcRequest::domain_close(42), &r, ReplyForm::domain), 0u);
  EXPECT_EQ(r.result, 0u) << "closing an absent object is no error";
}

struct BadBufferCase {
  const char* name;
  IpcRequest request;
};

// The buffers are checked before the command is handled, for TIPC and control messages as well, so
// a refused request gets its error in x0 and no reply.
TEST_F(IpcTransport, BufferOutsideGuestMemoryIsAnInvalidAddress) {
  const uint64_t bad = ktest::kUnmapped;
  // The B buffer that runs off the end starts in mapped memory, so checking the first address
  // would not be enough; the size has to be covered too.
  const BadBufferCase cases[] = {
      {"A", IpcRequest::cmif(kFillB).a(bad, 0x10)},
      {"B", IpcRequest::cmif(kFillB).b(bad, 0x10)},
      {"W", IpcRequest::cmif(kFillB).w(bad, 0x10)},
      {"X", IpcRequest::cmif(kFillB).x(bad, 0x10)},
      {"C", IpcRequest::cmif(kFillB).c(bad, 0x10)},
      {"B running off the end", IpcRequest::cmif(kFillB).b(client.scratch(), 0xFFFFFFFFFull)},
      {"TIPC", IpcRequest::tipc(kFillB).b(bad, 0x10)},
      {"control", IpcRequest::control(3).b(bad, 0x10)},
  };
  for (const BadBufferCase& c : cases) {
    c.request.write(client.buffer());
    const std::vector<uint32_t> before = words(client, 64);
    client.ctx().x[0] = echo;
    guest_svc(&client.ctx(), 0x21);
    EXPECT_EQ(client.ctx().x[0], kernel::kResultInvalidAddress) << c.name;
    EXPECT_EQ(words(client, 64), before) << c.name << ": no reply";
  }
  // One log line per refused request, so a case turned away for some other reason would leave the
  // count short.
  EXPECT_EQ(log.count("is not mapped"), std::size(cases));

  // Empty buffers need no memory; real ones are filled.
  IpcReply r;
  ASSERT_EQ(client.send(echo, IpcRequest::cmif(kFillB).b(0, 0).b(client.scratch(), 16), &r), 0u);
  EXPECT_EQ(r.u32(0), 2u);
  // Byte 15 is the last of the 16, which shows that the buffer was filled to its end.
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(client.scratch() + 15), 0xB5);
}

// Call 0x22 takes the buffer's address and size in x0 and x1 and the session in x2. A size of 4
// cannot hold even the two header words, so it is refused as a bad message and not as a bad
// address.
TEST_F(IpcTransport, MessageBufferOutsideGuestMemory) {
  Ctx& ctx = client.ctx();
  const struct {
    uint64_t address, size;
    uint32_t result;
  } cases[] = {{0, 0x100, kernel::kResultInvalidAddress},
               {ktest::kUnmapped, 0x100, kernel::kResultInvalidAddress},
               {client.scratch(), 4, kernel::kResultInvalidCombination}};
  for (const auto& c : cases) {
    // Loaded again for each case, since the result overwrites the address in x0.
    ctx.x[0] = c.address;
    ctx.x[1] = c.size;
    ctx.x[2] = echo;
    guest_svc(&ctx, 0x22);
    EXPECT_EQ(ctx.x[0], c.result) << std::hex << c.address;
  }
  // A user buffer works like the thread-local one.
  IpcRequest::cmif(kEcho).u32(0x4242).write(reinterpret_cast<void*>(client.scratch()), 0x200);
  ctx.x[0] = client.scratch();
  ctx.x[1] = 0x200;
  ctx.x[2] = echo;
  guest_svc(&ctx, 0x22);
  EXPECT_EQ(ctx.x[0], 0u);
  IpcReply r = zolt::test::parse_reply(reinterpret_cast<void*>(client.scratch()), 0x200, ReplyForm::cmif);
  EXPECT_EQ(r.u32(0), 0x4242u);
}

}  // namespace
