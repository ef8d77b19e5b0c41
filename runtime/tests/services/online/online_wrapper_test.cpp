// What the online ports write to the log: the start lines, one first-use
// line per tag and command id, the "ask:" call traces of the network
// interface, delivery cache and clock ports (50 per interface and command),
// and the name and host traces with their budget of 50 per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "online_test_util.h"
#include "services/services.h"

namespace {

using namespace onlinetest;

// The "net" lines from `from` on, as "L|message".
std::vector<std::string> net_lines(const zolt::test::LogCapture& log, size_t from = 0) {
  return minortest::tag_lines(log, "net", from);
}

// Counts lines, not occurrences, and matches anywhere in a line, so a needle that starts with "I|"
// pins the level and one that ends in a quote or bracket pins where the text stops.
size_t count_with(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// Both members are built before SetUp registers the services, so the start line is already in
// `log` when a test begins. Tests that compare whole lists therefore note `log.lines().size()`
// first and look at what comes after it.
class OnlineLog : public ::testing::Test {
 protected:
  void SetUp() override { zolt::services::register_network(); }

  // Sends one command for the sake of its log lines: the service's result is dropped, so a command
  // that fails offline serves as well as one that succeeds. Handles and objects in the reply are
  // closed at once, so loops over this do not pile them up.
  void call(uint32_t session, uint32_t cmd, const Bytes& raw = {}, const Bytes& in = {}, const Bytes& in2 = {}) {
    // An empty input still gets a one-byte guest buffer, but it is not attached below, so the
    // request carries no A buffer for it rather than an empty one.
    GuestBuffer a(std::max<size_t>(in.size(), 1)), a2(std::max<size_t>(in2.size(), 1));
    a.fill(in.data(), in.size());
    a2.fill(in2.data(), in2.size());
    IpcRequest rq = IpcRequest::cmif(cmd);
    if (!raw.empty()) rq.bytes(raw.data(), raw.size());
    if (!in.empty()) rq.a(a.address(), in.size());
    if (!in2.empty()) rq.a(a2.address(), in2.size());
    const Exchange e = h.send(session, rq);
    for (uint32_t o : e.objects) h.client.close(o);
    for (uint32_t c : e.copy_handles) h.client.close(c);
  }

  zolt::test::LogCapture log;
  Harness h;
};

// Compares the whole list, so an extra line, such as the one the online test adds, fails the case.
TEST(OnlineStart, SaysOfflineByDefaultAndNothingOfTheOnlineTest) {
  zolt::test::LogCapture log;
  zolt::services::register_network();
  EXPECT_EQ(net_lines(log), (std::vector<std::string>{
                                "I|network services: [net] offline=true (no connection, no friends, no BCAT data in "
                                "either mode)"}));
}

// Not a fixture test: OnlineLog registers the services in SetUp, before the body could change the
// setting.
TEST(OnlineStart, OfflineOffChangesOnlyTheStartLine) {
  zolt::config_set("net", "offline", "off");
  zolt::test::LogCapture log;
  zolt::services::register_network();
  EXPECT_EQ(net_lines(log), (std::vector<std::string>{
                                "I|network services: [net] offline=false (no connection, no friends, no BCAT data in "
                                "either mode)"}));
  // The answers are the offline ones all the same.
  Harness h;
  const uint32_t general = h.sub(h.open("nifm:u"), 5);
  // Each row goes out three times, once straight to the service and twice through IPC. The
  // one-byte answer is compared as it is in the direct call and padded to four bytes over IPC.
  h.run(general, {{.name = "GetCurrentIpAddress", .cmd = 12, .result = 0x2586E},
                  {.name = "IsAnyInternetRequestAccepted", .cmd = 21, .reply = u8(0)}});
}

TEST(OnlineStart, TheOnlineTestSaysSo) {
  zolt::config_set("net", "online_test", "yes");
  zolt::test::LogCapture log;
  zolt::services::register_network();
  const std::vector<std::string> lines = net_lines(log);
  // Ends the test when the second line is missing, because lines[1] is read next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "I|[net] online_test = on: nifm and ntc report online, delivery cache empty, no sockets");
}

// First-use lines are keyed by log tag and command id, traces by interface and command id. Both
// objects here log as "nifm", so command 2 on the request object finds its first-use line already
// spent by CreateScanRequest, yet its trace starts at call 1.
TEST_F(OnlineLog, OneFirstUseLinePerTagAndIdButTracesPerInterface) {
  const size_t from = log.lines().size();
  const uint32_t general = h.sub(h.open("nifm:u"), 5);
  const uint32_t request = h.sub(general, 4);
  call(general, 2);  // CreateScanRequest
  call(request, 2);  // GetSystemEventReadableHandles: the same tag and id
  call(general, 2);
  const std::vector<std::string> lines = net_lines(log, from);
  EXPECT_EQ(count_with(lines, "I|nifm cmd 2 CreateScanRequest: answered offline (first use)"), 1u);
  // The needle runs on to "answered" because the trace of this command holds its name too; only a
  // first-use line could match.
  EXPECT_EQ(count_with(lines, "cmd 2 GetSystemEventReadableHandles: answered"), 0u);
  EXPECT_EQ(count_with(lines, "I|ask: nifm cmd 2 CreateScanRequest (call 1)"), 1u);
  EXPECT_EQ(count_with(lines, "I|ask: nifm cmd 2 CreateScanRequest (call 2)"), 1u);
  EXPECT_EQ(count_with(lines, "I|ask: nifm cmd 2 GetSystemEventReadableHandles (call 1)"), 1u);
  // The opening commands are logged too, each once.
  EXPECT_EQ(count_with(lines, "I|nifm cmd 5 CreateGeneralService: answered offline (first use)"), 1u);
  EXPECT_EQ(count_with(lines, "I|nifm cmd 4 CreateRequest: answered offline (first use)"), 1u);
}

TEST_F(OnlineLog, FiftyTracesPerInterfaceAndCommandThenNone) {
  const uint32_t nifm = h.open("nifm:u");
  const uint32_t first = h.sub(nifm, 5);
  // Calls 1 to 49. The first-use line comes with call 1, so call 50 below leaves exactly one line,
  // its trace.
  for (int i = 0; i < 49; ++i) call(first, 18);
  const size_t before_50th = log.lines().size();
  call(first, 18);
  std::vector<std::string> lines = net_lines(log, before_50th);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "I|ask: nifm cmd 18 GetInternetConnectionStatus (call 50)");

  // The 51st call, even on another object of the same interface, is quiet.
  const uint32_t second = h.sub(nifm, 5);
  // Read after the second object is opened, because the opening command writes a trace of its own.
  const size_t before_51st = log.lines().size();
  call(second, 18);
  call(first, 18);
  EXPECT_EQ(count_with(net_lines(log, before_51st), "GetInternetConnectionStatus"), 0u);
  // The "ask:" in the needle keeps out the first-use line, which names the same command and would
  // make the count 51.
  EXPECT_EQ(count_with(net_lines(log), "ask: nifm cmd 18 GetInternetConnectionStatus"), 50u);
}

TEST_F(OnlineLog, DeliveryCacheTracesItsNames) {
  const uint32_t creator = h.open("bcat:u");
  const uint32_t storage = h.sub(creator, 1);
  const uint32_t file = h.sub(storage, 0);
  const uint32_t directory = h.sub(storage, 1);
  const uint32_t bcat = h.sub(creator, 0);

  // Two 32-byte fields, the path at 0 and the file name at 32; the zero fill ends each name.
  Bytes open(64, 0);
  std::memcpy(open.data(), "news", 4);
  std::memcpy(open.data() + 32, "item_0001.bin", 13);
  // One byte out of range turns the whole path into "?", while the file name beside it is still
  // printed.
  Bytes odd = open;
  odd[2] = 0xC3;  // above 126
  Bytes dir_only(32, 0);
  std::memcpy(dir_only.data(), "events", 6);
  // The name starts at offset 8 here, so the trace has to skip the id to print "shop".
  Bytes long_sync(48, 0);
  std::memcpy(long_sync.data(), "APPID___", 8);  // an application id before the name
  std::memcpy(long_sync.data() + 8, "shop", 4);

  const size_t from = log.lines().size();
  call(file, 0, open);
  call(file, 0, odd);
  // Command 0 once more, but on another interface, so its trace count starts over at 1.
  call(directory, 0, dir_only);
  call(bcat, 10101, dir_only);
  call(bcat, 20101, long_sync);
  call(file, 2);
  const std::vector<std::string> lines = net_lines(log, from);
  // "bcat 0" had its first-use line when CreateBcatService opened the cache.
  const std::vector<std::string> want = {
      "I|ask: bcat cmd 0 Open (call 1) path=\"news\" file=\"item_0001.bin\"",
      "I|ask: bcat cmd 0 Open (call 2) path=\"?\" file=\"item_0001.bin\"",
      "I|ask: bcat cmd 0 Open (call 1) path=\"events\"",
      "I|bcat cmd 10101 RequestSyncDeliveryCacheWithDirectoryName: answered offline (first use)",
      "I|ask: bcat cmd 10101 RequestSyncDeliveryCacheWithDirectoryName (call 1) dir=\"events\"",
      "I|bcat cmd 20101 RequestSyncDeliveryCacheWithApplicationIdAndDirectoryName: answered offline (first use)",
      "I|ask: bcat cmd 20101 RequestSyncDeliveryCacheWithApplicationIdAndDirectoryName (call 1) dir=\"shop\"",
      "I|bcat cmd 2 GetSize: answered offline (first use)",
      "I|ask: bcat cmd 2 GetSize (call 1)",
  };
  // Order counts too: a command's first-use line comes before its trace.
  EXPECT_EQ(lines, want);
}

TEST_F(OnlineLog, UntracedTagsWriteOnlyTheirFirstUse) {
  const uint32_t ssl = h.open("ssl");
  const size_t from = log.lines().size();
  call(ssl, 1);
  call(ssl, 1);
  // This port is opened inside the compared window, so opening it must not write a "net" line
  // either.
  call(h.open("bsd:u"), 2);
  EXPECT_EQ(net_lines(log, from), (std::vector<std::string>{"I|ssl cmd 1 GetContextCount: answered offline (first use)",
                                                            "I|bsd cmd 2 Socket: answered offline (first use)"}));
}

TEST_F(OnlineLog, NameLookupsAreTracedFiftyTimesPerProcess) {
  const uint32_t resolver = h.open("sfdnsres");
  call(resolver, 6, {}, text("api.example.com"), text("https"));
  // The 0xFF byte turns the host into "?", and the second buffer left out shows up as an empty
  // service.
  call(resolver, 12, {}, text("odd\xFFname"));
  call(resolver, 2, {}, text("by-name.example.com"));  // lookups by name are not traced
  // The two traced lookups above and these 48 make 50; the lookup by name uses none of the budget.
  for (int i = 0; i < 48; ++i) call(resolver, 6, {}, text("again.example.com"));
  const size_t before_51st = log.lines().size();
  // A new session and a command other than the loop's, to show that the budget is tied to neither.
  call(h.open("sfdnsres"), 12, {}, text("late.example.com"));
  const std::vector<std::string> lines = net_lines(log);
  EXPECT_EQ(count_with(lines, "I|ask: dns host=\"api.example.com\" service=\"https\""), 1u);
  EXPECT_EQ(count_with(lines, "I|ask: dns host=\"?\" service=\"\""), 1u);
  EXPECT_EQ(count_with(lines, "by-name"), 0u);
  EXPECT_EQ(count_with(lines, "ask: dns "), 50u);
  EXPECT_EQ(count_with(net_lines(log, before_51st), "ask: dns"), 0u);
}

TEST_F(OnlineLog, TlsHostNamesAreTracedUpTo255Characters) {
  const uint32_t connection = h.sub(h.sub(h.open("ssl"), 0), 2);
  std::string name(300, 'h');
  // A repeating alphabet shows which characters were kept: the last of the 255, at index 254, is
  // 254 % 26 = 20, a 'u'.
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + i % 26);
  call(connection, 1, {}, text(name));
  call(connection, 1, {}, text("short.example.com\0tail"));
  const std::vector<std::string> lines = net_lines(log);
  // The closing quote straight after the 255 characters makes a longer name fail.
  EXPECT_EQ(count_with(lines, "I|ask: ssl host=\"" + name.substr(0, 255) + "\""), 1u);
  EXPECT_EQ(count_with(lines, "I|ask: ssl host=\"short.example.com\""), 1u);
  // Two names above and these sixty make 62 calls, of which 50 leave a line.
  for (int i = 0; i < 60; ++i) call(connection, 1, {}, text("x"));
  EXPECT_EQ(count_with(net_lines(log), "ask: ssl host="), 50u);
}

}  // namespace
