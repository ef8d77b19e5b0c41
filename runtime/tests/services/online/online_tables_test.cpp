// Every online interface answers its table: each row sent through real
// IPC twice, its result, raw output, receive-buffer bytes, copied handles
// and output objects checked against the console's answers. The tables are
// written out here from the answers a game expects, not from the service's
// own tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "guest/watched_buffer.h"
#include "kernel/result.h"
#include "kernel/service.h"
#include "online_test_util.h"
#include "services/online/ports.h"
#include "services/services.h"

namespace {

using namespace onlinetest;

// The result expected for a command id that the interface has no row for. The "unlisted" and "no
// command" cases use it to show that a gap in a table is not quietly answered with success.
constexpr uint32_t kStub = zolt::kernel::kResultNotImplementedHere;
// Packed as description << 9 | module: 300 * 512 + 110 = 153710, which is 0x2586E. The three codes
// below are built the same way.
constexpr uint32_t kNotConnected = 0x2586E;    // 2110-0300
constexpr uint32_t kTlsRefused = 0xFC7B;       // 2123-0126
constexpr uint32_t kTlsNoConnection = 0xD47B;  // 2123-0106
constexpr uint32_t kBcatNotFound = 0x7D402;    // 2002-1002

TEST(OnlinePorts, AreRegisteredInTableOrderWithTheirInterfaces) {
  // The order of the entries matters, because they are compared with the registered ports index by
  // index. A port added to the service needs its line at the same place here.
  const struct {
    const char* port;
    const char* iface;
  } want[] = {
      {"nifm:u", "nn::nifm::detail::IStaticService"},
      {"nifm:a", "nn::nifm::detail::IStaticService"},
      {"nifm:s", "nn::nifm::detail::IStaticService"},
      {"bsd:u", "nn::socket::sf::IClient"},
      {"bsd:a", "nn::socket::sf::IClient"},
      {"bsd:s", "nn::socket::sf::IClient"},
      {"bsdcfg", "nn::bsdsocket::cfg::ServerInterface"},
      {"ssl", "nn::ssl::sf::ISslService"},
      {"ssl:s", "nn::ssl::sf::ISslService"},
      {"nim:eca", "nn::nim::detail::IShopServiceAccessServerInterface"},
      {"friend:u", "nn::friends::detail::ipc::IServiceCreator"},
      {"friend:v", "nn::friends::detail::ipc::IServiceCreator"},
      {"friend:m", "nn::friends::detail::ipc::IServiceCreator"},
      {"friend:s", "nn::friends::detail::ipc::IServiceCreator"},
      {"friend:a", "nn::friends::detail::ipc::IServiceCreator"},
      {"prepo:u", "nn::prepo::detail::ipc::IPrepoService"},
      {"prepo:a", "nn::prepo::detail::ipc::IPrepoService"},
      {"prepo:a2", "nn::prepo::detail::ipc::IPrepoService"},
      {"pctl", "nn::pctl::detail::ipc::IParentalControlServiceFactory"},
      {"pctl:s", "nn::pctl::detail::ipc::IParentalControlServiceFactory"},
      {"pctl:r", "nn::pctl::detail::ipc::IParentalControlServiceFactory"},
      {"pctl:a", "nn::pctl::detail::ipc::IParentalControlServiceFactory"},
      {"bcat:u", "nn::bcat::detail::ipc::IServiceCreator"},
      {"bcat:a", "nn::bcat::detail::ipc::IServiceCreator"},
      {"ldn:u", "nn::ldn::detail::IUserServiceCreator"},
      {"nsd:u", "nn::nsd::detail::IManager"},
      {"nsd:a", "nn::nsd::detail::IManager"},
      {"sfdnsres", "nn::socket::resolver::IResolver"},
      {"ntc", "nn::ntc::detail::IStaticService"},
      {"ngct:u", "nn::ngct::detail::IService"},
      {"ngc:u", "nn::ngc::detail::IService"},
      {"notif:a", "nn::notification::INotificationServicesForApplication"},
  };
  const std::vector<zolt::services::minor::Port> got = zolt::services::online::network_ports();
  // Asserted, not just expected, because the loop below indexes both lists with the same i.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_STREQ(got[i].name, want[i].port) << i;
    // Both objects are held at once. If the first were released before the second was made, the
    // allocator could reuse its address and the comparison below would prove nothing.
    const auto a = got[i].factory(), b = got[i].factory();
    EXPECT_EQ(a->name(), want[i].iface) << want[i].port;
    EXPECT_NE(a, b) << want[i].port << ": a factory call must make a new object";
  }

  // The second half goes through real sessions: the factories above could be right while the names
  // were never registered, or were registered to something else.
  zolt::services::register_network();
  Harness h;
  for (const auto& p : want) {
    const uint32_t s = h.open(p.port);
    EXPECT_EQ(minortest::session_interface(s), p.iface) << p.port;
    EXPECT_FALSE(minortest::session_is_stub(s)) << p.port;
    h.client.close(s);
  }
}

class OnlineTables : public ::testing::Test {
 protected:
  void SetUp() override { zolt::services::register_network(); }
  // Declared before the harness, so it is set up first and destroyed last, and captures what is
  // logged during the harness's whole life. The socket test at the end reads it.
  zolt::test::LogCapture log;
  Harness h;
};

// Builds the rows of IGeneralService for both modes, so that a command whose answer does not
// depend on the flag is written once and checked in each.
std::vector<Case> general_rows(bool online) {
  // For commands that have an answer only when connected. Offline such a command fails and its
  // reply stays empty: command 12 gives the bytes 10, 0, 0, 2 online and kNotConnected offline.
  const auto connected = [online](uint32_t id, Bytes reply) {
    return online ? Case{.name = "online answer", .cmd = id, .reply = reply}
                  : Case{.name = "not connected", .cmd = id, .result = kNotConnected};
  };
  // Joins lists that share an answer with single rows. Commands 21 and 22 differ from the
  // connected() rows: they succeed in both modes and report the state in their byte, 1 or 0.
  // Command 33 has no data even online, so only its result tells the modes apart. GetClientId (1)
  // is left out here, as its answer is a running number.
  return join({
      failing({5, 8, 13, 14, 15, 36, 56}, kNotConnected),
      answering({6, 7, 11, 25, 35, 41, 47, 49, 55}, u32(0)),
      answering({20, 44, 45, 50, 53}, u8(0)),
      answering({21, 22}, u8(online ? 1 : 0)),
      {
          {.name = "SetNetworkProfile", .cmd = 9, .reply = zeros(16)},
          {.name = "IsWirelessCommunicationEnabled", .cmd = 17, .reply = u8(1)},
          {.name = "GetDefaultIpSetting", .cmd = 27, .reply = zeros(13)},
          connected(12, {10, 0, 0, 2}),
          connected(18, {1, 3, 4}),
          connected(33, {}),
      },
      accepted({10, 16, 19, 23, 24, 26, 28, 29, 30, 32, 34, 37, 38, 39, 40, 42, 43, 46, 48, 51, 52, 54, 57}),
  });
}

std::vector<Case> request_rows(bool online) {
  // Only commands 0 and 1 depend on the mode: offline the state is 1 and the result kNotConnected,
  // online they are 3 and success. Command 7 is missing from the accepted list on purpose of the
  // table: it is the gap that must answer kStub.
  return join({
      {
          {.name = "GetRequestState", .cmd = 0, .reply = u32(online ? 3 : 1)},
          {.name = "GetResult", .cmd = 1, .result = online ? 0 : kNotConnected},
          {.name = "GetSystemEventReadableHandles", .cmd = 2, .copy_handles = 2},
          {.name = "GetRequirement", .cmd = 19, .reply = zeros(36)},
          {.name = "GetRevision", .cmd = 20, .reply = u32(0)},
          {.name = "GetAppletInfo", .cmd = 21, .reply = cat({u32(14), u32(0), u32(0)})},
          {.name = "GetNetworkAccessStatus", .cmd = 26, .reply = u32(0)},
          {.name = "unlisted", .cmd = 7, .result = kStub},
      },
      accepted({3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 22, 23, 24, 25}),
  });
}

// Walks down from the port to the general service and then to a request and a scan, since those
// objects can be reached only through their parent. Both modes use the same walk, and only the
// expected rows change.
void check_network_interface(Harness& h, bool online) {
  const uint32_t nifm = h.open("nifm:u");
  h.run(nifm, {
                  {.name = "CreateGeneralServiceOld", .cmd = 4, .object = "nn::nifm::detail::IGeneralService"},
                  {.name = "CreateGeneralService", .cmd = 5, .object = "nn::nifm::detail::IGeneralService"},
                  {.name = "unlisted", .cmd = 0, .result = kStub},
              });
  const uint32_t general = h.sub(nifm, 5);
  // The rows that create objects or hand out an event are added here because they are the same in
  // both modes.
  std::vector<Case> cases = general_rows(online);
  cases.push_back({.name = "CreateScanRequest", .cmd = 2, .object = "nn::nifm::detail::IScanRequest"});
  cases.push_back({.name = "CreateRequest", .cmd = 4, .object = "nn::nifm::detail::IRequest"});
  cases.push_back({.name = "GetTelemetorySystemEventReadableHandle", .cmd = 31, .copy_handles = 1});
  h.run(general, cases);
  h.run(h.sub(general, 4), request_rows(online));
  // The scan request takes no mode: even when the port claims a connection, no scan is ever in
  // progress.
  h.run(h.sub(general, 2), join({
                               {
                                   {.name = "IsProcessing", .cmd = 1, .reply = u8(0)},
                                   {.name = "GetSystemEventReadableHandle", .cmd = 3, .copy_handles = 1},
                               },
                               accepted({0, 2, 4, 5}),
                           }));
}

TEST_F(OnlineTables, NetworkInterfaceOffline) { check_network_interface(h, false); }

// The flag is read once per process, so it is set before the ports register.
class OnlineTestTables : public OnlineTables {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which registers the ports. The state tests write "on" for
    // the same setting, so both spellings have to switch it on.
    zolt::config_set("net", "online_test", "1");
    OnlineTables::SetUp();
  }
};

TEST_F(OnlineTestTables, NetworkInterfaceSaysItIsConnected) { check_network_interface(h, true); }

TEST_F(OnlineTables, ResolverFailsEveryLookup) {
  const Bytes host = text("example.com\0");
  // A failed lookup is still a successful IPC call: the result is 0 and the error sits in the
  // reply words. The calls with options order them differently, {0, 1, 100} against {1, 100, 0}.
  // 0xFFFFFFFE is -2, the code whose text is "Name or service not known". Command 8 is absent
  // because its handle changes with each call, and a row is sent twice with one fixed answer.
  h.run(
      h.open("sfdnsres"),
      {
          {.name = "GetHostByNameRequest", .cmd = 2, .in = host, .reply = minortest::words({1, 100, 0})},
          {.name = "GetHostByAddrRequest", .cmd = 3, .reply = minortest::words({1, 100, 0})},
          {.name = "GetAddrInfoRequest", .cmd = 6, .in = host, .reply = cat({u32(0), u32(0xFFFFFFFE), u32(0)})},
          {.name = "CancelRequest", .cmd = 9},
          {.name = "GetHostByNameRequestWithOptions", .cmd = 10, .reply = minortest::words({0, 1, 100})},
          {.name = "GetHostByAddrRequestWithOptions", .cmd = 11, .reply = minortest::words({0, 1, 100})},
          {.name = "GetAddrInfoRequestWithOptions", .cmd = 12, .reply = cat({u32(0), u32(0xFFFFFFFE), u32(0), u32(0)})},
          {.name = "ResolverSetOptionRequest", .cmd = 14, .reply = zeros(8)},
          {.name = "unlisted", .cmd = 7, .result = kStub},
      });
}

// A texture's pages under the write watch see the text an online port
// writes there: an error text, and a filtered word passed through.
TEST_F(OnlineTables, RepliesIntoAWatchedBufferReachTheWriteWatch) {
  zolt::test::WatchedBuffer text(0x1000);
  zolt::test::IpcReply r;
  // Two checks are needed: send returns whether the message went through, and r.result, tested
  // next, is the service's own answer. The buffer passed on is 0x100 bytes, a part of the watched
  // 0x1000.
  ASSERT_EQ(h.client.send(h.open("sfdnsres"), zolt::test::IpcRequest::cmif(4).u32(1).b(text.address(), 0x100), &r), 0u);
  EXPECT_EQ(r.result, 0u);
  // It is not enough that the bytes arrive. The write has to be reported to the watch too, or a
  // cached copy of those pages would stay stale.
  text.expect_seen("sfdnsres GetHostStringError");

  // As an array this is five bytes, because sizeof counts the closing zero. The zero passes
  // through the filter with the letters, which is what lets the result be compared as a C string.
  const char word[] = "word";
  // The input is copied into the client's scratch memory, since the request carries an address and
  // a size and not the bytes themselves.
  const uint64_t in = h.client.scratch();
  std::memcpy(reinterpret_cast<void*>(in), word, sizeof word);
  zolt::test::WatchedBuffer passed(0x1000, 0x400000);
  ASSERT_EQ(h.client.send(h.open("ngct:u"),
                          zolt::test::IpcRequest::cmif(1).a(in, sizeof word).b(passed.address(), sizeof word), &r),
            0u);
  EXPECT_EQ(r.result, 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(passed.data()), word);
  passed.expect_seen("ngct:u Filter");
}

TEST_F(OnlineTables, ErrorTextsAreCutToTheBuffer) {
  // Builds one row for either text command. The code is signed but travels as raw bits, so -2 is
  // sent as 0xFFFFFFFE.
  const auto error_text = [](uint32_t cmd, Out out, int32_t code, uint64_t size, const std::string& want) {
    return Case{.name = cmd == 4 ? "host error text" : "gai error text",
                .cmd = cmd,
                .raw = u32(static_cast<uint32_t>(code)),
                .out = out,
                .out_size = size,
                .written = text(want)};
  };
  const auto host = [&](int32_t code, uint64_t size, const std::string& want) {
    return error_text(4, Out::b, code, size, want);
  };
  // Uses Out::c where the host texts use Out::b, so between them the two commands cover both ways
  // of passing a receive buffer.
  const auto gai = [&](int32_t code, uint64_t size, const std::string& want) {
    return error_text(5, Out::c, code, size, want);
  };
  using namespace std::string_literals;
  // The closing zero is written only if it fits. "Unknown error" has 13 characters, so 14 bytes
  // hold it with its zero, while 10 bytes hold "Temporary " and 5 hold "Inval" with none. A
  // request without a code gets the same text as code 0, and one without a buffer still succeeds.
  h.run(h.open("sfdnsres"),
        {
            host(1, 64, "Unknown host\0"s),
            host(2, 10, "Temporary "),
            host(4, 64, "No address associated with name\0"s),
            host(5, 64, "Unknown error\0"s),
            host(0, 64, "Unknown error\0"s),
            {.name = "no code", .cmd = 4, .out = Out::b, .out_size = 16, .written = text("Unknown error\0"s)},
            {.name = "no buffer", .cmd = 4, .raw = u32(1)},
            gai(-2, 64, "Name or service not known\0"s),
            gai(-11, 64, "System error\0"s),
            gai(-12, 64, "Unknown error\0"s),
            gai(0, 14, "Unknown error\0"s),
            gai(-1, 5, "Inval"),
        });
}

TEST_F(OnlineTables, DirectoryHandsNamesBack) {
  const Bytes name = text("abcde");
  // Names are copied for the shorter of the two lengths and get no closing zero: five bytes into 3
  // give "abc", and into 8 they fill only five. The environment identifier is different, a fixed
  // block of eight bytes padded with zeros, of which a two-byte buffer gets "lp". A missing name
  // or buffer is not an error.
  h.run(
      h.open("nsd:u"),
      {
          {.name = "GetEnvironmentIdentifier into 16",
           .cmd = 11,
           .out = Out::b,
           .out_size = 16,
           .written = {'l', 'p', '1', 0, 0, 0, 0, 0}},
          {.name = "GetEnvironmentIdentifier into 2", .cmd = 11, .out = Out::b, .out_size = 2, .written = text("lp")},
          {.name = "GetEnvironmentIdentifier without a buffer", .cmd = 11},
          {.name = "SetChangeEnvironmentIdentifierDisabled", .cmd = 15},
          {.name = "Resolve 5 into 3", .cmd = 20, .in = name, .out = Out::b, .out_size = 3, .written = text("abc")},
          {.name = "Resolve 5 into 8", .cmd = 20, .in = name, .out = Out::c, .out_size = 8, .written = name},
          {.name = "Resolve without a name", .cmd = 20, .out = Out::b, .out_size = 8},
          {.name = "ResolveEx", .cmd = 21, .in = name, .out = Out::b, .out_size = 5, .reply = u32(0), .written = name},
          {.name = "ResolveEx without buffers", .cmd = 21, .reply = u32(0)},
          {.name = "GetApplicationServerEnvironmentType", .cmd = 100, .reply = u8(0)},
      });
}

TEST_F(OnlineTables, TlsFailsEverythingThatNeedsAConnection) {
  const uint32_t ssl = h.open("ssl");
  // Command 1 is not among these rows because it counts open contexts, and the CreateContext row
  // changes that count as it runs. The state tests check it instead.
  h.run(ssl, join({
                 {
                     {.name = "CreateContext", .cmd = 0, .object = "nn::ssl::sf::ISslContext"},
                     {.name = "DebugIoctl", .cmd = 4, .result = kTlsRefused},
                     {.name = "GetDebugOption into 4", .cmd = 8, .out = Out::b, .out_size = 4, .written = {0}},
                     {.name = "GetDebugOption without a buffer", .cmd = 8},
                 },
                 answering({2, 3, 6, 11}, u32(0)),
                 accepted({5, 7, 9, 10}),
             }));
  // Contexts come from the service and connections from a context, so the test has to open them in
  // this order.
  const uint32_t context = h.sub(ssl, 0);
  // Commands 3, 4, 10 and 12 are left out: the first counts connections and the others hand out
  // rising certificate ids, so no fixed answer fits a row that is sent twice.
  h.run(context, join({
                     {
                         {.name = "CreateConnection", .cmd = 2, .object = "nn::ssl::sf::ISslConnection"},
                         {.name = "GetOption", .cmd = 1, .reply = u32(0)},
                         {.name = "GeneratePrivateKeyAndCert", .cmd = 13, .result = kTlsRefused},
                     },
                     accepted({0, 6, 7, 9, 11}),
                 }));
  const uint32_t connection = h.sub(context, 2);
  // Setting up a connection succeeds, including its host name and options; what fails with
  // kTlsNoConnection are the commands that would need a live peer. The socket descriptor is four
  // 0xFF bytes, which is -1, for no socket. The 32-bit and 64-bit zero answers are kept apart
  // because the reply length is checked too.
  h.run(connection, join({
                        failing({0, 8, 9, 10, 11, 13, 25, 28, 33}, kTlsNoConnection),
                        {
                            {.name = "SetHostName", .cmd = 1, .in = text("example.com")},
                            {.name = "GetSocketDescriptor", .cmd = 4, .reply = {0xFF, 0xFF, 0xFF, 0xFF}},
                            {.name = "GetOption", .cmd = 23, .reply = u8(0)},
                            {.name = "GetNextAlpnProto", .cmd = 27, .reply = zeros(8)},
                        },
                        answering({5, 6, 7, 12, 14, 15, 16, 18, 21, 32, 36}, u32(0)),
                        answering({29, 35}, u64(0)),
                        accepted({2, 3, 17, 19, 20, 22, 24, 26, 30, 31, 34, 37}),
                    }));
}

TEST_F(OnlineTables, FriendsAreNone) {
  const uint32_t creator = h.open("friend:u");
  h.run(creator,
        {
            {.name = "CreateFriendService", .cmd = 0, .object = "nn::friends::detail::ipc::IFriendService"},
            {.name = "CreateNotificationService", .cmd = 1, .object = "nn::friends::detail::ipc::INotificationService"},
            {.name = "CreateDaemonSuspendSessionService",
             .cmd = 2,
             .object = "nn::friends::detail::ipc::IDaemonSuspendSessionService"},
        });
  // Empty lists and counts answer a zero word, which a game can tell from a plain accepted command
  // by the reply's length. Only 10120 and 10420 answer the byte 1. Command 2 lies between listed
  // ids and must give kStub, so a new row has to name its id exactly.
  h.run(
      h.sub(creator, 0),
      join({
          {{.name = "GetCompletionEvent", .cmd = 0, .copy_handles = 1}},
          answering({10120, 10420}, u8(1)),
          answering({10100, 10101, 10400, 10500, 10501, 10502, 10503, 20100, 20101, 20105, 20108, 20200, 20201,
                     20202, 20203, 20300, 20400, 20402, 20500, 20502, 20700, 20702, 22000, 22002, 22010},
                    u32(0)),
          accepted({1,     10102, 10110, 10111, 10121, 10200, 10211, 10421, 10600, 10601, 10610, 10700, 10701, 10702,
                    11000, 11001, 20102, 20103, 20104, 20106, 20107, 20109, 20110, 20111, 20301, 20401, 20501, 20600,
                    20601, 20701, 20800, 20801, 20802, 20900, 21000, 22001, 22003, 30100, 30101, 30110, 30120, 30121,
                    30130, 30131, 30190, 30200, 30201, 30202, 30203, 30204, 30205, 30210, 30211, 30212, 30213, 30214,
                    30215, 30216, 30217, 30218, 30300, 30301, 30400, 30401, 30402, 30403, 30500, 30501, 30700, 30701,
                    30810, 30811, 30812, 30820, 30830, 30900, 30901, 30910, 30911, 31000, 31001, 40100, 40400, 49900}),
          {{.name = "unlisted", .cmd = 2, .result = kStub}},
      }));
  // Pop on an empty queue is a success with 16 zero bytes, not an error. The event never fires,
  // but its handle must still be given out.
  h.run(h.sub(creator, 1), {
                               {.name = "GetEvent", .cmd = 0, .copy_handles = 1},
                               {.name = "Clear", .cmd = 1},
                               {.name = "Pop", .cmd = 2, .reply = zeros(16)},
                           });
  // An interface without commands can still be created. Command 0 stands for all of them here and
  // must be refused, not accepted.
  h.run(h.sub(creator, 2), {{.name = "no command", .cmd = 0, .result = kStub}});
}

TEST_F(OnlineTables, ReportsNotificationsAndShopChangeNothing) {
  // Only the listed report commands are accepted. 10100 is a report as well, but it has no row and
  // therefore answers kStub.
  h.run(h.open("prepo:u"), {
                               {.name = "SaveReportWithUser", .cmd = 10105},
                               {.name = "RequestImmediateTransmission", .cmd = 10200},
                               {.name = "GetSystemSessionId", .cmd = 10400, .reply = u64(0)},
                               {.name = "another report", .cmd = 10100, .result = kStub},
                           });
  h.run(h.open("notif:a"), {
                               {.name = "ListAlarmSettings", .cmd = 520, .reply = u32(0)},
                               {.name = "Initialize", .cmd = 1000},
                           });
  const uint32_t eca = h.open("nim:eca");
  // Commands 0 and 5 lead to the same interface; the walk below goes through 5.
  h.run(eca, {
                 {.name = "CreateServerInterface", .cmd = 0, .object = "nn::ec::IShopServiceAccessServer"},
                 {.name = "IsLargeResourceAvailable", .cmd = 4, .reply = u8(0)},
                 {.name = "CreateServerInterface2", .cmd = 5, .object = "nn::ec::IShopServiceAccessServer"},
             });
  const uint32_t server = h.sub(eca, 5);
  h.run(server, {{.name = "CreateAccessorInterface", .cmd = 0, .object = "nn::ec::IShopServiceAccessor"}});
  // Third step of a chain of four objects: port, server, accessor, async. Each exists only through
  // the one before, so a break anywhere makes the later checks fail as well.
  const uint32_t accessor = h.sub(server, 0);
  h.run(accessor, {{.name = "CreateAsyncInterface", .cmd = 0, .object = "nn::ec::IShopServiceAsync"}});
  h.run(h.sub(accessor, 0), {{.name = "no command", .cmd = 0, .result = kStub}});
}

TEST_F(OnlineTables, DeliveryCacheIsEmpty) {
  const uint32_t creator = h.open("bcat:u");
  const char* kStorage = "nn::bcat::detail::ipc::IDeliveryCacheStorageService";
  h.run(creator, {
                     {.name = "CreateBcatService", .cmd = 0, .object = "nn::bcat::detail::ipc::IBcatService"},
                     {.name = "CreateDeliveryCacheStorageService", .cmd = 1, .object = kStorage},
                     {.name = "CreateDeliveryCacheStorageServiceWithApplicationId", .cmd = 2, .object = kStorage},
                 });
  const uint32_t bcat = h.sub(creator, 0);
  const char* kProgress = "nn::bcat::detail::ipc::IDeliveryCacheProgressService";
  // The four sync requests differ in their input but all give a progress object. They are sent
  // without input here, so the answer must not depend on a directory name or application id being
  // present.
  h.run(bcat, {
                  {.name = "RequestSyncDeliveryCache", .cmd = 10100, .object = kProgress},
                  {.name = "RequestSyncDeliveryCacheWithDirectoryName", .cmd = 10101, .object = kProgress},
                  {.name = "RequestSyncDeliveryCacheWithApplicationId", .cmd = 20100, .object = kProgress},
                  {.name = "...AndDirectoryName", .cmd = 20101, .object = kProgress},
                  {.name = "GetDeliveryCacheStorageUpdateNotifier",
                   .cmd = 20300,
                   .object = "nn::bcat::detail::ipc::INotifierService"},
                  {.name = "RequestSuspendDeliveryTask",
                   .cmd = 20301,
                   .object = "nn::bcat::detail::ipc::IDeliveryTaskSuspensionService"},
              });
  // The progress block is 512 zero bytes, cut to the buffer: 600 bytes get 512 and keep their last
  // 88, while 100 bytes are filled completely. Without a buffer the call still succeeds.
  h.run(h.sub(bcat, 10100),
        {
            {.name = "GetEvent", .cmd = 0, .copy_handles = 1},
            {.name = "GetImpl into 600", .cmd = 1, .out = Out::b, .out_size = 600, .written = zeros(512)},
            {.name = "GetImpl into 100", .cmd = 1, .out = Out::b_null_then_c, .out_size = 100, .written = zeros(100)},
            {.name = "GetImpl without a buffer", .cmd = 1},
        });
  h.run(h.sub(bcat, 20300), {{.name = "GetEvent", .cmd = 0, .copy_handles = 1}});
  h.run(h.sub(bcat, 20301), {{.name = "no command", .cmd = 0, .result = kStub}});

  const uint32_t storage = h.sub(creator, 1);
  // Opening the storage, and a file or directory service on it, succeeds although nothing is
  // stored. Emptiness shows first in the directory count of 0.
  h.run(storage,
        {
            {.name = "CreateFileService", .cmd = 0, .object = "nn::bcat::detail::ipc::IDeliveryCacheFileService"},
            {.name = "CreateDirectoryService",
             .cmd = 1,
             .object = "nn::bcat::detail::ipc::IDeliveryCacheDirectoryService"},
            {.name = "EnumerateDeliveryCacheDirectory", .cmd = 10, .reply = u32(0)},
        });
  // Open fails, yet Read, GetSize and GetDigest still succeed afterwards with zeros. They do not
  // depend on a file being open, so a game that ignores the failed Open finds an empty file.
  h.run(h.sub(storage, 0), {
                               {.name = "Open", .cmd = 0, .raw = zeros(64), .result = kBcatNotFound},
                               {.name = "Read", .cmd = 1, .reply = u64(0)},
                               {.name = "GetSize", .cmd = 2, .reply = u64(0)},
                               {.name = "GetDigest", .cmd = 3, .reply = zeros(16)},
                           });
  // Same pattern for directories, with a 32-byte name where a file takes two such names, 64 bytes.
  // The counts here are 32-bit, unlike the file's 64-bit sizes.
  h.run(h.sub(storage, 1), {
                               {.name = "Open", .cmd = 0, .raw = zeros(32), .result = kBcatNotFound},
                               {.name = "Read", .cmd = 1, .reply = u32(0)},
                               {.name = "GetCount", .cmd = 2, .reply = u32(0)},
                           });
}

TEST_F(OnlineTables, ParentalControlRestrictsNothing) {
  const uint32_t factory = h.open("pctl");
  const char* kService = "nn::pctl::detail::ipc::IParentalControlService";
  h.run(factory, {
                     {.name = "CreateService", .cmd = 0, .object = kService},
                     {.name = "CreateServiceWithoutInitialize", .cmd = 1, .object = kService},
                 });
  // Goes through command 0, while the state tests take command 1 for the same interface. Most
  // commands are accepted without data, and only 1018 and 1065 answer 1. Commands 1201, 1203 and
  // 1205 appear twice, bare in the list and again with a code as input, because the answer must be
  // the same whatever code is given.
  h.run(h.sub(factory, 0),
        join({
            answering({1018, 1065}, u8(1)),
            answering({1006, 1010, 1031, 1062, 1403, 1453}, u8(0)),
            answering({1012, 1023, 1037, 1032, 1039, 1044}, u32(0)),
            accepted({1,    1001, 1002, 1003, 1004, 1005, 1007, 1008, 1009, 1011, 1013, 1014, 1015, 1016,
                      1017, 1019, 1020, 1021, 1022, 1033, 1034, 1035, 1036, 1038, 1042, 1043, 1045, 1046,
                      1047, 1048, 1049, 1050, 1051, 1061, 1063, 1064, 1201, 1202, 1203, 1204, 1205, 1206}),
            {
                {.name = "GetPinCodeChangedEvent", .cmd = 1207, .copy_handles = 1},
                {.name = "GetSynchronizationEvent", .cmd = 1432, .copy_handles = 1},
                {.name = "GetPlayTimerEventToRequestSuspension", .cmd = 1457, .copy_handles = 1},
                {.name = "GetUnlinkedEvent", .cmd = 1473, .copy_handles = 1},
                {.name = "CheckMasterKey with input", .cmd = 1205, .raw = zeros(24), .in = text("0000")},
                {.name = "SetPinCode with input", .cmd = 1203, .in = text("1234")},
                {.name = "UnlockRestrictionTemporarily with input", .cmd = 1201, .in = text("9999")},
            },
        }));
}

TEST_F(OnlineTables, WordFiltersPassTextThrough) {
  const Bytes word = text("twenty bytes of text");
  // The rows below name their sizes and cut the text at 10, so a changed sample text should stop
  // the test here and not produce confusing mismatches.
  ASSERT_EQ(word.size(), 20u);
  // Match finds nothing, and Filter copies the text unchanged for the shorter of the two lengths:
  // 20 bytes into 32 leave 12 untouched, and into 10 give "twenty byt". Without text nothing is
  // written.
  h.run(h.open("ngct:u"),
        {
            {.name = "Match", .cmd = 0, .in = word, .reply = u8(0)},
            {.name = "Filter 20 into 32", .cmd = 1, .in = word, .out = Out::b, .out_size = 32, .written = word},
            {.name = "Filter 20 into 10",
             .cmd = 1,
             .in = word,
             .out = Out::b,
             .out_size = 10,
             .written = text("twenty byt")},
            {.name = "Filter without text", .cmd = 1, .out = Out::b, .out_size = 10},
        });
  // Mask copies like Filter but also replies a zero word, and it keeps that word when there are no
  // buffers at all.
  h.run(h.open("ngc:u"), {
                             {.name = "GetContentVersion", .cmd = 0, .reply = u32(1)},
                             {.name = "Check", .cmd = 1, .in = word, .reply = u32(0)},
                             {.name = "Mask 20 into 10",
                              .cmd = 2,
                              .in = word,
                              .out = Out::b,
                              .out_size = 10,
                              .reply = u32(0),
                              .written = text("twenty byt")},
                             {.name = "Mask without buffers", .cmd = 2, .reply = u32(0)},
                             {.name = "Reload", .cmd = 3},
                         });
}

TEST_F(OnlineTables, SocketsAnswerWithTheConsolesErrorNumbers) {
  // No socket exists: number 0 is unknown (9); no domain makes no socket and
  // the unsupported calls say the network is down (100).
  const Bytes down = cat({u32(0xFFFFFFFF), u32(100)});
  // Some calls reply a third word after the return value and the error number. It must be there on
  // failure as well, making the reply 12 bytes instead of 8.
  const Bytes down_and_word = cat({down, u32(0)});
  const Bytes unknown = cat({u32(0xFFFFFFFF), u32(9)});
  const Bytes unknown_and_word = cat({unknown, u32(0)});
  // Socket errors travel inside a successful IPC reply: the first word is -1 and the second the
  // error number. Calls that name an existing socket give 9, and calls that would make one or are
  // unsupported give 100. Command 28 is an exception, with return value 0 and error 0.
  h.run(h.open("bsd:u"),
        join({
            answering({0, 32, 33, 36, 201}, u32(0)),
            accepted({1, 200}),
            answering({7, 12}, down_and_word),
            answering({2, 3, 4, 5, 6, 18, 19, 23, 27, 29, 30, 31, 34, 35, 37, 38, 39, 40, 41, 42, 43, 44}, down),
            answering({9, 15, 16, 17}, unknown_and_word),
            answering({8, 10, 11, 13, 14, 20, 21, 22, 24, 25, 26}, unknown),
            answering({28}, zeros(8)),
            {{.name = "unlisted", .cmd = 45, .result = kStub}},
        }));
  h.run(h.open("bsdcfg"), {{.name = "no command", .cmd = 0, .result = kStub}});
  zolt::config_set("net", "mode", "off");  // keeps the local-wireless set-up out of the user's folders
  h.run(h.open("ldn:u"), {{.name = "session", .cmd = 0, .object = "nn::ldn::detail::IUserLocalCommunicationService"},
                          {.name = "process monitor", .cmd = 1, .object = "nn::ldn::detail::IClientProcessMonitor"},
                          {.name = "no command", .cmd = 2, .result = kStub}});
  // The harness sends each row twice, yet the line must appear once: a missing command is logged
  // the first time only, so a game that keeps calling it does not flood the log.
  EXPECT_EQ(log.count("nn::bsdsocket::cfg::ServerInterface cmd 0 not implemented"), 1u);
}

}  // namespace
