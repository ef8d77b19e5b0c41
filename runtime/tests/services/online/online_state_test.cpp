// What the online ports keep between calls: client ids, cancel handles,
// certificate ids, TLS context and connection counts, the clock task's
// result, and which of their events a game finds signalled. Also the row
// answers and the name readers at their edges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "kernel/result.h"
#include "kernel/sync.h"
#include "online_test_util.h"
#include "services/online/net.h"
#include "services/services.h"

namespace {

using namespace onlinetest;
namespace online = zolt::services::online;
namespace kernel = zolt::kernel;

// A result word holds the module in its low 9 bits and the description above them: 1000 << 9 is
// 0x7D000, and adding 116 (0x74) gives 0x7D074, shown as 2116-1000.
constexpr uint32_t kClockUnavailable = 0x7D074;  // 2116-1000
constexpr uint32_t kTaskCancelled = 0x7D674;     // 2116-1003

// A timeout of 0 makes this a poll: it is true only if the handle is ready at the moment of the
// call.
bool signalled(uint32_t handle) { return kernel::wait_synchronization(&handle, 1, 0, nullptr) == 0; }
// Insists on the timed-out result itself. Plain !signalled() would also accept any other failure
// of the wait, such as one caused by a wrong handle.
bool times_out(uint32_t handle) {
  return kernel::wait_synchronization(&handle, 1, 1000000, nullptr) == kernel::kResultTimedOut;
}

class OnlineState : public ::testing::Test {
 protected:
  void SetUp() override { zolt::services::register_network(); }

  // Sends a command without input and returns the first four reply bytes. The EXPECTs let the test
  // run on after a failure, so a short reply must yield 0 here instead of being read past its end.
  uint32_t word(uint32_t session, uint32_t cmd) {
    const Exchange e = h.send(session, IpcRequest::cmif(cmd));
    EXPECT_EQ(e.result, 0u) << "cmd " << cmd;
    EXPECT_GE(e.reply.size(), 4u) << "cmd " << cmd;
    uint32_t v = 0;
    if (e.reply.size() >= 4) std::memcpy(&v, e.reply.data(), 4);
    return v;
  }
  // Checks nothing itself: a reply under eight bytes comes back as 0, which differs from every id
  // its callers expect (1, 2 and 3).
  uint64_t quad(uint32_t session, uint32_t cmd) {
    const Exchange e = h.send(session, IpcRequest::cmif(cmd));
    uint64_t v = 0;
    if (e.reply.size() >= 8) std::memcpy(&v, e.reply.data(), 8);
    return v;
  }

  Harness h;
};

TEST_F(OnlineState, ClientIdsCountFromOneAcrossPorts) {
  const uint32_t first = h.sub(h.open("nifm:u"), 5);
  const uint32_t second = h.sub(h.open("nifm:s"), 4);
  // The id belongs to the object, not to the call: the second object is asked again below and
  // still says 2. Its two-byte buffer gets the low half of the little-endian word, {2, 0}. The
  // exact numbers hold only if nothing took an id earlier.
  h.run(first, {{.name = "GetClientId", .cmd = 1, .out = Out::b, .out_size = 8, .written = u32(1)}});
  h.run(second, {
                    {.name = "GetClientId", .cmd = 1, .out = Out::c, .out_size = 4, .written = u32(2)},
                    {.name = "GetClientId into 2", .cmd = 1, .out = Out::b, .out_size = 2, .written = {2, 0}},
                    {.name = "GetClientId without a buffer", .cmd = 1},
                });
}

// Unlike a client id, a cancel handle is new on each call, and both sessions draw from one
// counter: a gets 1, b gets 2, then a gets 3.
TEST_F(OnlineState, CancelHandlesCountFromOne) {
  const uint32_t a = h.open("sfdnsres"), b = h.open("sfdnsres");
  EXPECT_EQ(word(a, 8), 1u);
  EXPECT_EQ(word(b, 8), 2u);
  EXPECT_EQ(word(a, 8), 3u);
}

TEST_F(OnlineState, TlsContextsAreCountedUntilTheGameClosesThem) {
  const uint32_t ssl = h.open("ssl"), other = h.open("ssl:s");
  EXPECT_EQ(word(ssl, 1), 0u);
  const uint32_t first = h.sub(ssl, 0), second = h.sub(other, 0);
  // One context came from ssl and one from ssl:s, so a count of 2 read through ssl shows that the
  // two ports share it.
  EXPECT_EQ(word(ssl, 1), 2u);

  // Certificate ids run across contexts.
  EXPECT_EQ(quad(first, 4), 1u);
  // Commands 4, 12 and 10 all draw from the same id counter, here taking 1, 2 and 3 while
  // switching between the two contexts.
  EXPECT_EQ(quad(second, 12), 2u);
  EXPECT_EQ(quad(first, 10), 3u);

  // A context's connections, counted apart from the other context's.
  const uint32_t c1 = h.sub(first, 2), c2 = h.sub(first, 2);
  EXPECT_EQ(word(first, 3), 2u);
  EXPECT_EQ(word(second, 3), 0u);
  h.client.close(c1);
  EXPECT_EQ(word(first, 3), 1u);

  // Closing a context lowers the count at once, its connection still open.
  h.client.close(first);
  EXPECT_EQ(word(other, 1), 1u);
  h.client.close(second);
  EXPECT_EQ(word(other, 1), 0u);
  // The last connection outlives its context. Closing it now must leave the context count at 0.
  h.client.close(c2);
  EXPECT_EQ(word(other, 1), 0u);
}

TEST_F(OnlineState, TheContextCountNeverGoesBelowZero) {
  const uint32_t ssl = h.open("ssl");
  const uint32_t context = h.sub(ssl, 0);
  // A stray close callback after the real one must not take it below 0.
  auto* service = const_cast<zolt::ipc::Service*>(session_service(context));
  ASSERT_NE(service, nullptr);
  // Called directly, this takes the count from 1 to 0 while the session is still open. The close
  // below then brings a second callback for the same context, which would wrap an unguarded
  // unsigned count.
  service->on_close();
  EXPECT_EQ(word(ssl, 1), 0u);
  h.client.close(context);
  EXPECT_EQ(word(ssl, 1), 0u);
  // A new context must bring the count to exactly 1. A count that had secretly gone to -1 would
  // show 0 here.
  const uint32_t again = h.sub(ssl, 0);
  EXPECT_EQ(word(ssl, 1), 1u);
  h.client.close(again);
}

TEST_F(OnlineState, FinishedOperationsAreSignalledAndNotificationsNever) {
  const uint32_t friends = h.open("friend:u");
  const uint32_t service = h.sub(friends, 0);
  // The operation runs before its event is fetched, so the check below sees the event as a game
  // would after asking for its list.
  h.run(service, {{.name = "GetFriendList", .cmd = 10101, .reply = u32(0)}});
  EXPECT_TRUE(signalled(h.handle(service, 0))) << "the friend completion event";
  EXPECT_TRUE(times_out(h.handle(h.sub(friends, 1), 0))) << "the friend notification event";

  const uint32_t bcat = h.sub(h.open("bcat:u"), 0);
  EXPECT_TRUE(signalled(h.handle(h.sub(bcat, 10100), 0))) << "the delivery progress event";
  EXPECT_TRUE(times_out(h.handle(h.sub(bcat, 20300), 0))) << "the delivery notifier event";

  const uint32_t pctl = h.sub(h.open("pctl"), 1);
  for (uint32_t cmd : {1207u, 1432u, 1457u, 1473u}) EXPECT_TRUE(times_out(h.handle(pctl, cmd))) << cmd;

  // The network interface signals nothing, even after a request is submitted.
  const uint32_t general = h.sub(h.open("nifm:u"), 5);
  const uint32_t request = h.sub(general, 4);
  h.run(request, {{.name = "Submit", .cmd = 4}});
  // Sent with h.send because this one reply carries two handles, and h.handle returns a single
  // one. The size is asserted since both are indexed next.
  const Exchange events = h.send(request, IpcRequest::cmif(2));
  ASSERT_EQ(events.copy_handles.size(), 2u);
  EXPECT_NE(events.copy_handles[0], events.copy_handles[1]);
  for (uint32_t e : events.copy_handles) EXPECT_TRUE(times_out(e));
  EXPECT_TRUE(times_out(h.handle(general, 31)));
  EXPECT_TRUE(times_out(h.handle(h.sub(general, 2), 3)));
}

TEST_F(OnlineState, ClockTaskFailsOfflineAndCanBeCancelled) {
  const uint32_t ntc = h.open("ntc");
  const uint32_t task = h.sub(ntc, 0);
  // Taken before the start and kept: the same handle is found signalled later, so StartTask has to
  // signal the event it already gave out.
  const uint32_t finished = h.handle(task, 1);
  EXPECT_TRUE(times_out(finished)) << "not signalled before the start";
  h.run(task, {{.name = "GetResult before the start", .cmd = 2}});
  // The failure is both returned by StartTask and stored for GetResult. The event is still
  // signalled, because the task has finished, if badly.
  h.run(task, {{.name = "StartTask", .cmd = 0, .result = kClockUnavailable},
               {.name = "GetResult", .cmd = 2, .result = kClockUnavailable}});
  EXPECT_TRUE(signalled(finished));
  // Cancel succeeds on a task that is already over and replaces its stored result.
  h.run(task, {{.name = "Cancel", .cmd = 3}, {.name = "GetResult after Cancel", .cmd = 2, .result = kTaskCancelled}});
  // Each task keeps its own result.
  h.run(h.sub(ntc, 0), {{.name = "a new task's GetResult", .cmd = 2}});
}

class OnlineTestState : public OnlineState {
 protected:
  // The setting must be in place before the base class registers the ports, since a later change
  // is not picked up.
  void SetUp() override {
    zolt::config_set("net", "online_test", "on");
    OnlineState::SetUp();
  }
};

TEST_F(OnlineTestState, ClockTaskSucceedsAndTheFlagIsReadOnce) {
  const uint32_t task = h.sub(h.open("ntc"), 0);
  const uint32_t finished = h.handle(task, 1);
  h.run(task, {{.name = "StartTask", .cmd = 0}, {.name = "GetResult", .cmd = 2}});
  EXPECT_TRUE(signalled(finished));
  h.run(task, {{.name = "Cancel", .cmd = 3}, {.name = "GetResult after Cancel", .cmd = 2, .result = kTaskCancelled}});

  // Turning the setting off while the game runs changes no answer.
  zolt::config_set("net", "online_test", "off");
  const uint32_t general = h.sub(h.open("nifm:u"), 5);
  h.run(general, {{.name = "GetInternetConnectionStatus", .cmd = 18, .reply = {1, 3, 4}}});
  h.run(h.sub(general, 4), {{.name = "GetRequestState", .cmd = 0, .reply = u32(3)}});
  // The session, the service and the task are all made after the setting went off, so the online
  // answer cannot come from a value kept in an older object.
  h.run(h.sub(h.open("ntc"), 0), {{.name = "StartTask", .cmd = 0}});
}

TEST(OnlineRows, EachKindAnswersItsBytesAndNoMore) {
  // All eight bytes differ, so a reply of the wrong width or byte order shows. In little-endian
  // order the first byte is 0x88.
  constexpr uint64_t kValue = 0x1122334455667788ull;
  // The count means something different per kind: ok ignores its 5, zeros makes 3 bytes, and
  // refusal appends 2 zero words (8 bytes) to its error pair. A fail row returns the low 32 bits
  // of the value as its result, and bytes cannot give more than the value's eight.
  const struct {
    const char* name;
    online::Kind kind;
    uint32_t count;
    uint32_t result;
    Bytes reply;
  } cases[] = {
      {"ok", online::Kind::ok, 5, 0, {}},
      {"u8", online::Kind::u8, 0, 0, {0x88}},
      {"u32", online::Kind::u32, 0, 0, u32(0x55667788)},
      {"count", online::Kind::count, 0, 0, u32(0x55667788)},
      {"u64", online::Kind::u64, 0, 0, u64(kValue)},
      {"fail", online::Kind::fail, 3, 0x55667788, {}},
      {"zeros", online::Kind::zeros, 3, 0, zeros(3)},
      {"zero buffer", online::Kind::zero_buffer, 4, 0, {}},
      {"refusal", online::Kind::refusal, 2, 0, cat({u32(0xFFFFFFFF), u32(100), zeros(8)})},
      {"two zeros", online::Kind::two_zeros, 0, 0, zeros(8)},
      {"bytes 3", online::Kind::bytes, 3, 0, {0x88, 0x77, 0x66}},
      {"bytes 12 stops at 8", online::Kind::bytes, 12, 0, u64(kValue)},
  };
  for (const auto& c : cases) {
    const zolt::ipc::Service::Handler answer = online::row_answer({7, "Row", c.kind, kValue, c.count});
    // Each row runs with and without a receive buffer, because only zero_buffer may write to one,
    // and it must also succeed when there is none.
    for (const bool with_buffer : {false, true}) {
      // Six bytes against a zero_buffer count of 4 leave two at the end that must keep their fill.
      GuestBuffer out(6);
      zolt::ipc::Request rq;
      if (with_buffer) rq.b.push_back({out.address(), out.size()});
      zolt::ipc::Response rs;
      EXPECT_EQ(answer(rq, rs), c.result) << c.name;
      EXPECT_EQ(rs.data, c.reply) << c.name;
      EXPECT_TRUE(rs.copy_handles.empty() && rs.objects.empty()) << c.name;
      EXPECT_TRUE(out.guards_intact()) << c.name;
      Bytes want(6, minortest::kFill);
      if (with_buffer && c.kind == online::Kind::zero_buffer) std::fill_n(want.begin(), 4, 0);
      EXPECT_EQ(out.bytes(), want) << c.name << (with_buffer ? " with" : " without") << " a receive buffer";
    }
  }
}

TEST(OnlineNames, RawAndBufferTextsAreCutAndPrintableOnly) {
  // The request only points at the characters. The argument string lives until the end of the full
  // expression, so it is still there when raw_name reads it.
  const auto raw = [](const std::string& bytes, size_t offset) {
    zolt::ipc::Request rq;
    rq.data = reinterpret_cast<const uint8_t*>(bytes.data());
    rq.size = bytes.size();
    return online::raw_name(rq, offset);
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero: without it the string would be built from "dir" alone,
  // and offset 4 would lie past its end.
  EXPECT_EQ(raw("dir\0file"s, 0), "dir");
  EXPECT_EQ(raw("dir\0file"s, 4), "file");
  EXPECT_EQ(raw("short", 9), "");
  // A raw name stops at 32 characters, while a buffer text below stops at 255.
  EXPECT_EQ(raw(std::string(40, 'n'), 0), std::string(32, 'n'));
  // One unprintable byte turns the whole text into "?", not just that character. 0x7F and 0x1F are
  // the values next to the printable range 0x20 to 0x7E.
  EXPECT_EQ(raw("ok\x7F", 0), "?");
  EXPECT_EQ(raw("ok\x1F", 0), "?");
  EXPECT_EQ(raw("ok\0\xFF"s, 0), "ok") << "bytes after the zero are not looked at";

  const auto buf = [](const std::string& bytes) {
    GuestBuffer b(bytes.size());
    b.fill(bytes.data(), bytes.size());
    const zolt::ipc::Buffer desc{b.address(), b.size()};
    return online::buf_text(&desc);
  };
  EXPECT_EQ(buf("host.example\0x"s), "host.example");
  EXPECT_EQ(buf(std::string(300, 'a')), std::string(255, 'a'));
  EXPECT_EQ(buf("bad\xC3name"), "?");
  EXPECT_EQ(online::buf_text(nullptr), "");
  // A descriptor with address 0 must give an empty text even though its size says 16; the size
  // alone is no reason to read.
  const zolt::ipc::Buffer empty{0, 16};
  EXPECT_EQ(online::buf_text(&empty), "");
}

TEST(OnlineBudget, FiftyLinesPerKindPerProcess) {
  for (const online::Ask kind : {online::Ask::dns, online::Ask::connect, online::Ask::tls_host}) {
    int allowed = 0;
    // Of 80 tries per kind the first 50 may pass. The kinds have separate budgets, so using up dns
    // takes nothing from connect. The exact 50 needs a process in which nothing has asked before.
    for (int i = 0; i < 80; ++i) allowed += online::ask_budget(kind) ? 1 : 0;
    EXPECT_EQ(allowed, 50) << static_cast<int>(kind);
  }
}

}  // namespace
