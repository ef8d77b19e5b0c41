// The native back end of "ldn:u" on a real co-op node: the commands through
// a guest's IPC with their raw offsets and buffers, a station node joining
// and leaving as the change bytes show it, and the back end's own answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../net/coop/ldn_kit.h"
#include "core/config.h"
#include "core/log.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "services/ldn/backends.h"
#include "services/ldn/coop.h"
#include "services/ldn/ldn.h"
#include "services/services.h"

namespace {

using namespace zolt::services;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;
namespace fs = std::filesystem;

// Checks the native back end at two levels: NativeLdnIpc sends numbered commands through a guest's
// IPC session, while the station test calls ldn_cmd directly on a NativeLdn wrapped around a kit
// node. ldnkit peers play the other side as real co-op nodes. The node behind the IPC session is
// made from the config when the first session opens, so config and reset come before open(). Joins
// and leaves reach the host on its I/O thread, so the tests wait for the host's node count before
// they read the change bytes, and each such read uses those up.
std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Counts overlapping matches too, because the search resumes one character on: "aa" occurs twice
// in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NativeLdnIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    dir_ = std::string(t ? t : "/tmp") + "/ldn_native_" + std::to_string(::getpid());
    fs::create_directories(dir_);
    log_ = dir_ + "/brv.log";
    zolt::LogOptions o;
    o.path = log_.c_str();
    o.echo_stderr = 0;
    o.keep_previous = 0;
    zolt::log_init(o);
    zolt::config_clear();
    zolt::config_set("fs", "save_dir", (dir_ + "/save").c_str());
    // Port 0 leaves the choice to the system; the test later reads the real one from listen_port.
    zolt::config_set("net", "mode", "host:0");
    zolt::config_set("net", "uid", "00112233445566778899aabbccddeeff");
    // Drops what an earlier test left, so the next session makes its node from the settings above.
    ldn_detail::reset_for_tests();
    register_network();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string log() {
    // Without the flush, lines still buffered would be missing from the file.
    zolt::log_flush();
    return read(log_);
  }
  // A session of IUserLocalCommunicationService.
  uint32_t open() {
    // Command 0 on "ldn:u" hands out the user session as a moved handle. The caller closes both it
    // and creator_, which a second open() would overwrite.
    creator_ = client.service("ldn:u");
    IpcReply r;
    EXPECT_EQ(client.send(creator_, IpcRequest::cmif(0), &r), 0u);
    EXPECT_EQ(r.result, 0u);
    return r.move_handle();
  }
  IpcReply call(uint32_t session, const IpcRequest& rq) {
    IpcReply r;
    EXPECT_EQ(client.send(session, rq, &r), 0u);
    return r;
  }
  // Builds a full 152-byte input but sends only the first raw bytes: 68 of SecurityConfig and 48
  // of UserConfig make 116, so that length stops short of the NetworkConfig at 120.
  static IpcRequest create_request(size_t raw, uint8_t max = 8) {
    std::vector<uint8_t> bytes(152, 0);
    const ldnkit::SecCfg sec = ldnkit::security();
    const ldnkit::UserCfg u = ldnkit::user("ipc host");
    const ldnkit::NetCfg cfg = ldnkit::net_config(max, 1);
    std::memcpy(bytes.data(), sec.data(), 68);
    std::memcpy(bytes.data() + 68, u.data(), 48);
    std::memcpy(bytes.data() + 120, cfg.data(), 32);
    return IpcRequest::cmif(202).bytes(bytes.data(), raw);
  }

  zolt::test::IpcClient client;
  uint32_t creator_ = 0;
  std::string dir_, log_;
};

// A byte of the host's NetworkInfo, read under the node lock the I/O
// thread rebuilds it under.
uint8_t info_byte(zolt::coop::coop_node* node, size_t at) {
  zolt::coop::cnode_lock(node);
  const uint8_t b = node->mp->ldn.info[at];
  zolt::coop::cnode_unlock(node);
  return b;
}

TEST_F(NativeLdnIpc, HostCommandsAndTheChangeBytes) {
  const uint32_t s = open();
  ASSERT_NE(s, 0u);
  auto* node = zolt::services::coop_node_of(ldn_native_node());
  ASSERT_NE(node, nullptr) << log();

  IpcReply r = call(s, IpcRequest::cmif(0));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.u32(0), 0u) << "GetState before Initialize";
  // 0x40CB is the answer this test expects whenever a command comes in the wrong state.
  EXPECT_EQ(call(s, IpcRequest::cmif(401)).result, 0x40CBu) << "Finalize when not initialised";
  EXPECT_EQ(call(s, IpcRequest::cmif(400)).result, 0u);
  EXPECT_EQ(call(s, IpcRequest::cmif(402)).result, 0u) << "a second Initialize";
  EXPECT_EQ(count(log(), "ldn cmd 400 Initialize (first use)"), 1u);

  // Request buffers live in the client's guest scratch memory.
  uint8_t* info = reinterpret_cast<uint8_t*>(client.scratch());
  uint8_t* update = info + 1152;
  uint8_t* advert = update + 64;
  // The pattern shows whether a refused command wrote to its output buffer.
  std::memset(info, 0xAA, 1152);
  r = call(s, IpcRequest::cmif(1).b(client.scratch(), 1152));
  EXPECT_EQ(r.result, 0x40CBu) << "GetNetworkInfo in state 1";
  EXPECT_EQ(std::vector<uint8_t>(info, info + 1152), std::vector<uint8_t>(1152, 0xAA)) << "the buffer is left alone";

  r = call(s, IpcRequest::cmif(100));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.message.copy_handles.size(), 1u) << "AttachStateChangeEvent";
  EXPECT_EQ(call(s, IpcRequest::cmif(208)).result, 0x40CBu) << "AddAcceptFilterEntry in state 1";
  EXPECT_EQ(call(s, IpcRequest::cmif(200)).result, 0u);
  EXPECT_EQ(call(s, IpcRequest::cmif(209)).result, 0u) << "ClearAcceptFilter in state 2";
  // The refusal must leave state 2 as it was, because the full request further down is expected to
  // work without reopening.
  EXPECT_EQ(call(s, create_request(116)).result, 0xC0CBu) << "116 raw bytes leave the NetworkConfig zero";
  std::memset(advert, 1, 385);
  EXPECT_EQ(call(s, IpcRequest::cmif(206).a(reinterpret_cast<uint64_t>(advert), 385)).result, 0xC0CBu);
  // Advertise data set before the network exists is kept for it: the 1 written here shows up at
  // info[620] after the create.
  EXPECT_EQ(call(s, IpcRequest::cmif(206).a(reinterpret_cast<uint64_t>(advert), 4)).result, 0u);
  EXPECT_EQ(call(s, IpcRequest::cmif(203)).result, 0x20CBu) << "CreateNetworkPrivate";
  EXPECT_NE(log().find("ldn: CreateNetworkPrivate has no co-op counterpart: DeviceNotAvailable"), std::string::npos);
  EXPECT_EQ(call(s, IpcRequest::cmif(303)).result, 0x82CBu) << "ConnectPrivate";
  // Follows straight after the two private commands, which shows that their refusals changed no
  // state.
  ASSERT_EQ(call(s, create_request(152)).result, 0u) << log();
  EXPECT_EQ(call(s, IpcRequest::cmif(0)).u32(0), 3u);

  r = call(s, IpcRequest::cmif(2));
  ASSERT_EQ(r.result, 0u);
  const uint32_t host_address = r.u32(0);
  // 0xA9FE is 169.254, the link-local range, and the last octet 1 marks node 0, so the host is
  // 169.254.x.1.
  EXPECT_EQ(host_address >> 16, 0xA9FEu);
  EXPECT_EQ(host_address & 255, 1u);
  EXPECT_EQ(r.u32(4), 0xFFFFFF00u);
  r = call(s, IpcRequest::cmif(5));
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(r.data[18], 8) << "GetNetworkConfig gives the 32 bytes back";
  r = call(s, IpcRequest::cmif(4));
  ASSERT_EQ(r.result, 0u);
  ASSERT_GE(r.data.size(), 32u);

  // Reads the update once and returns the change byte of each of the 8 nodes. The 0xEE fill proves
  // that the other seven bytes of an entry are written as zero and not just skipped.
  auto latest = [&] {
    std::memset(update, 0xEE, 64);
    const IpcReply u = call(s, IpcRequest::cmif(101)
                                   .b(reinterpret_cast<uint64_t>(info), 1152)
                                   .b(reinterpret_cast<uint64_t>(update), 64));
    EXPECT_EQ(u.result, 0u);
    std::vector<uint8_t> changes;
    for (int n = 0; n < 8; ++n) {
      changes.push_back(update[8 * n]);
      for (int k = 1; k < 8; ++k) EXPECT_EQ(update[8 * n + k], 0) << n;
    }
    return changes;
  };
  using Bytes = std::vector<uint8_t>;
  // Per node, bit 0 says it appeared and bit 1 that it left since the last read; the next call
  // gives zeros because this one used the change up.
  EXPECT_EQ(latest(), (Bytes{1, 0, 0, 0, 0, 0, 0, 0})) << "the host itself appears";
  // Nodes start at 104 and the name sits 12 bytes in; comparing 9 bytes takes in the terminating
  // zero.
  EXPECT_EQ(std::memcmp(info + 104 + 12, "ipc host", 9), 0);
  EXPECT_EQ(info[620], 1) << "the advertise data";
  EXPECT_EQ(latest(), Bytes(8, 0));

  const uint16_t port = node->mp->listen_port;
  ldnkit::Peer a(ldnkit::join_mode(port), 2);
  ASSERT_EQ(a.station(), 0u);
  ASSERT_EQ(a.join(), 0u) << a.dump();
  EXPECT_EQ(latest(), (Bytes{0, 1, 0, 0, 0, 0, 0, 0})) << "the station appears";
  EXPECT_EQ(latest(), Bytes(8, 0));
  ASSERT_EQ(zolt::coop::coop_ldn_disconnect(a.node), 0u);
  // Byte 103 is the node count. The leave is handled on the host's I/O thread, so the test waits
  // for the count to fall to 1 before asking for changes.
  ASSERT_TRUE(ldnkit::eventually([&] { return info_byte(node, 103) == 1; }));
  EXPECT_EQ(latest(), (Bytes{0, 2, 0, 0, 0, 0, 0, 0})) << "the station went";

  ldnkit::Peer b(ldnkit::join_mode(port), 3);
  ASSERT_EQ(a.join(), 0u) << a.dump();
  EXPECT_EQ(latest(), (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
  // No update is read between this leave and b's join, so both land in node 1's byte: 2 for the
  // leave plus 1 for the arrival gives 3.
  ASSERT_EQ(zolt::coop::coop_ldn_disconnect(a.node), 0u);
  ASSERT_TRUE(ldnkit::eventually([&] { return info_byte(node, 103) == 1; }));
  ASSERT_EQ(b.station(), 0u);
  ASSERT_EQ(b.join(), 0u) << b.dump();
  EXPECT_EQ(latest(), (Bytes{0, 3, 0, 0, 0, 0, 0, 0})) << "one left and another took its entry";

  // Node 1's address is the host's plus one, .2 after .1, so this rejects b.
  ASSERT_EQ(call(s, IpcRequest::cmif(205).u32(host_address + 1)).result, 0u) << "Reject";
  ASSERT_TRUE(ldnkit::eventually([&] { return b.state() == 4; }));
  EXPECT_EQ(zolt::coop::coop_ldn_disconnect_reason(b.node), 5u);

  EXPECT_EQ(call(s, IpcRequest::cmif(204)).result, 0u) << "DestroyNetwork";
  EXPECT_EQ(call(s, IpcRequest::cmif(0)).u32(0), 2u);
  EXPECT_EQ(call(s, IpcRequest::cmif(401)).result, 0u);
  EXPECT_EQ(call(s, IpcRequest::cmif(0)).u32(0), 0u);
  client.close(s);
  client.close(creator_);
}

// A station's back end, called the way the IPC layer calls it: the scan
// without a filter and its capacity, and Connect's raw offsets.
// [net] lan_sweep reaches the co-op node the first session makes.
TEST_F(NativeLdnIpc, TheLanSweepSettingReachesTheNode) {
  struct Case {
    const char* value;
    uint32_t sweep;
  };
  // An unset value gives 1, "Off" shows that case is ignored, and an unknown word falls back to 1.
  const Case cases[] = {{nullptr, 1}, {"auto", 1}, {"Off", 0}, {"sometimes", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The setting is taken when the node is made, so each case needs a new node.
    ldn_detail::reset_for_tests();
    zolt::config_set("net", "mode", "auto:47990");
    if (c.value) zolt::config_set("net", "lan_sweep", c.value);
    const uint32_t s = open();
    ASSERT_NE(s, 0u);
    ASSERT_NE(ldn_native_node(), nullptr) << log();
    EXPECT_EQ(zolt::services::coop_node_of(ldn_native_node())->cfg.lan_sweep, c.sweep);
    client.close(s);
    client.close(creator_);
    // Clearing keeps one case's lan_sweep from reaching the next; the two settings put back are
    // the ones SetUp gave and the loop does not set itself.
    zolt::config_clear();
    zolt::config_set("fs", "save_dir", (dir_ + "/save").c_str());
    zolt::config_set("net", "uid", "00112233445566778899aabbccddeeff");
  }
}

TEST(NativeLdnStation, ScanAndConnectReadTheirOffsets) {
  ldnkit::Peer h("host:0", 1);
  ASSERT_EQ(h.host(), 0u);
  ldnkit::Peer st(ldnkit::join_mode(h.listen_port()), 2);
  // Wraps the node that st owns. st is declared first, so this reference is released before the
  // node goes.
  auto backend = std::make_shared<NativeLdn>(reinterpret_cast<CoopNode*>(st.node));
  zolt::ipc::Response rs;
  zolt::ipc::Request rq;
  ASSERT_EQ(ldn_cmd::initialize(*backend, rq, rs), 0u);
  ASSERT_EQ(ldn_cmd::open_station(*backend, rq, rs), 0u);

  // Large enough for 88 records of 1152 bytes; the fill shows where writing stopped.
  std::vector<uint8_t> big(100 * 1024, 0x5A);
  uint8_t raw8[8] = {6, 0};
  zolt::ipc::Request scan;
  scan.data = raw8;
  scan.size = sizeof raw8;
  scan.b.push_back({reinterpret_cast<uint64_t>(big.data()), big.size()});
  uint32_t found = 0;
  // A single scan may come too early to hear the host, so an empty result is tried again up to 10
  // times.
  for (int i = 0; i < 10 && found == 0; ++i) {
    zolt::ipc::Response out;
    ASSERT_EQ(ldn_cmd::scan(*backend, scan, out), 0u);
    ASSERT_EQ(out.data.size(), 4u);
    std::memcpy(&found, out.data.data(), 4);
  }
  ASSERT_EQ(found, 1u) << "an 8-byte raw input scans without a filter";
  EXPECT_EQ(big[1152], 0x5A) << "one record written";
  // A filter on another local communication id hides the network.
  std::vector<uint8_t> raw(104, 0);
  // The filter starts at 8 with the local communication id, and its flags at 92 within it say what
  // to compare. Setting bit 0 switches on the id, and 0x99 differs from the host's.
  raw[8] = 0x99;
  raw[8 + 92] = 1;
  // The copy still writes into big. Finding nothing must leave the first record there intact,
  // because Connect takes it as its NetworkInfo below.
  zolt::ipc::Request filtered = scan;
  filtered.data = raw.data();
  filtered.size = raw.size();
  zolt::ipc::Response out;
  ASSERT_EQ(ldn_cmd::scan(*backend, filtered, out), 0u);
  std::memcpy(&found, out.data.data(), 4);
  EXPECT_EQ(found, 0u);
  EXPECT_TRUE(st.logged(", some not matching the game's filter"));

  // Connect: the NetworkInfo from the input buffer, the SecurityConfig at 0,
  // the UserConfig at 68 and the version at 116.
  std::vector<uint8_t> connect_raw(120, 0);
  const ldnkit::SecCfg sec = ldnkit::security();
  const ldnkit::UserCfg u = ldnkit::user("by ipc");
  std::memcpy(connect_raw.data(), sec.data(), 68);
  std::memcpy(connect_raw.data() + 68, u.data(), 48);
  // Deliberately not the network's version: only a Connect that reads offset 116 can refuse 2 and
  // then accept 1.
  connect_raw[116] = 2;
  zolt::ipc::Request c;
  c.data = connect_raw.data();
  c.size = connect_raw.size();
  c.x.push_back({reinterpret_cast<uint64_t>(big.data()), 1152});
  EXPECT_EQ(ldn_cmd::connect(*backend, c, rs), 0xE4CBu) << "the version at 116 is read";
  // c.data points into this vector, so changing the byte is enough for the retry, and the refusal
  // must have left the station able to connect.
  connect_raw[116] = 1;
  EXPECT_EQ(ldn_cmd::connect(*backend, c, rs), 0u) << st.dump();
  zolt::ipc::Response ip;
  ASSERT_EQ(ldn_cmd::get_ipv4(*backend, rq, ip), 0u);
  ASSERT_EQ(ip.data.size(), 8u);
  // The address is little-endian, so its first byte is the last octet.
  EXPECT_EQ(ip.data[0], 2) << "node 1 is .2";
  std::vector<uint8_t> info(1152);
  ASSERT_TRUE(ldnkit::eventually([&] { return h.info()[103] == 2; }));
  EXPECT_EQ(std::memcmp(h.info().data() + 104 + 64 + 12, "by ipc", 7), 0);
  EXPECT_EQ(zolt::services::hex_head(reinterpret_cast<const uint8_t*>("\x01\xab"), 2), "01 ab");
}

TEST(NativeLdnHexHead, SeparatorsAndTheCut) {
  // Two bytes more than hex_head prints: it stops after 128, so the text ends with 7f, the value
  // of byte 127, and then the dots.
  std::vector<uint8_t> bytes(130);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const std::string head = hex_head(bytes.data(), bytes.size());
  // Sixteen bytes take 47 characters and the separator 3, which makes the 50 compared here.
  EXPECT_EQ(head.substr(0, 50), "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f | ");
  EXPECT_EQ(head.substr(head.size() - 9), "7e 7f ...");
  // 128 bytes form 8 groups of 16, with 7 separators between them.
  EXPECT_EQ(count(head, " | "), 7u);
  // Exactly one full group gets neither a trailing separator nor dots.
  EXPECT_EQ(hex_head(bytes.data(), 16), "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
  EXPECT_EQ(hex_head(bytes.data(), 0), "");
}

}  // namespace
