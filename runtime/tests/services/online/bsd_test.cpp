// The socket service through a guest's IPC: which kind of socket each call
// reaches (the link-play stack below 128, the co-op node from 256), the
// console's error numbers and flag values, and the fixed refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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
#include "minor/minor_test_util.h"
#include "net/node/ctransport.h"
#include "net/vsock.h"
#include "services/ldn/coop.h"
#include "services/ldn/ldn.h"
#include "services/online/bsd.h"
#include "services/services.h"

namespace {

using namespace zolt::services;
using minortest::GuestBuffer;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Sends socket commands over IPC and checks the return value, the error word and the buffers that
// come back. The fixture sets up the log and the configuration, resets the local-wireless state,
// registers the services and opens the session, in that order. Calling ldn_initialize moves new
// datagram sockets from the stack to the co-op node, and ldn_host then gives that node a network.
// Incoming datagrams are put straight into the node, so no second console is needed. kDown is the
// error expected from calls refused outright, such as a stream socket or Connect.
constexpr uint32_t kDown = 100;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search.
std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Port and address are big-endian: port 5000 (0x1388) is stored as 13 88. The length byte stays 16
// even when `size` cuts the bytes short, so a 6-byte address still claims to be 16 long.
Bytes sockaddr(uint32_t ip, uint16_t port, size_t size = 16, uint8_t family = 2) {
  Bytes a(16, 0);
  a[0] = 16;
  a[1] = family;
  a[2] = static_cast<uint8_t>(port >> 8);
  a[3] = static_cast<uint8_t>(port);
  for (int i = 0; i < 4; ++i) a[4 + i] = static_cast<uint8_t>(ip >> (24 - 8 * i));
  a.resize(size);
  return a;
}

// The words of one socket answer.
struct Answer {
  // The IPC result, separate from the socket error: a refused socket call still has 0 here in the
  // fixed-answer rows.
  uint32_t result = 0;
  int32_t ret = 0;
  uint32_t error = 0;
  // Words after the return value and the error; for the calls that return an address, the first is
  // its length.
  std::vector<uint32_t> extra;
};

class BsdIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    // The process id keeps test processes running side by side out of each other's folders.
    dir_ = std::string(t ? t : "/tmp") + "/bsd_" + std::to_string(::getpid());
    fs::create_directories(dir_);
    // A member, not a local, because log_init is given its c_str() pointer.
    log_ = dir_ + "/brv.log";
    zolt::LogOptions o;
    o.path = log_.c_str();
    o.echo_stderr = 0;
    o.keep_previous = 0;
    zolt::log_init(o);
    // Drops values left by an earlier test before the ones needed here are set, all ahead of
    // register_network.
    zolt::config_clear();
    zolt::config_set("fs", "save_dir", (dir_ + "/save").c_str());
    zolt::config_set("net", "mode", "host:0");
    zolt::config_set("net", "uid", "00112233445566778899aabbccddeeff");
    // A node left from an earlier test would send the first datagram socket to the co-op side,
    // while the tests expect a stack socket until ldn_initialize runs.
    ldn_detail::reset_for_tests();
    register_network();
    bsd_ = client.service("bsd:u");
    ASSERT_NE(bsd_, 0u);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string log() {
    // Flushed first, or lines still buffered would be missing from the text.
    zolt::log_flush();
    return read(log_);
  }

  // The local-wireless session, initialised: co-op sockets from here on.
  uint32_t ldn_initialize() {
    const uint32_t creator = client.service("ldn:u");
    IpcReply r;
    EXPECT_EQ(client.send(creator, IpcRequest::cmif(0), &r), 0u);
    const uint32_t s = r.move_handle();
    EXPECT_EQ(client.send(s, IpcRequest::cmif(400), &r), 0u);
    EXPECT_EQ(r.result, 0u) << "Initialize";
    return s;
  }
  // Hosts a network; the node's own address.
  uint32_t ldn_host(uint32_t s) {
    // 152 bytes are 68 of security, 48 of user, four left zero and 32 of network configuration,
    // which therefore starts at 120 and not at 116.
    std::vector<uint8_t> bytes(152, 0);
    const ldnkit::SecCfg sec = ldnkit::security();
    const ldnkit::UserCfg u = ldnkit::user("bsd host");
    const ldnkit::NetCfg cfg = ldnkit::net_config(8, 1);
    std::memcpy(bytes.data(), sec.data(), 68);
    std::memcpy(bytes.data() + 68, u.data(), 48);
    std::memcpy(bytes.data() + 120, cfg.data(), 32);
    IpcReply r;
    EXPECT_EQ(client.send(s, IpcRequest::cmif(200), &r), 0u);
    EXPECT_EQ(client.send(s, IpcRequest::cmif(202).bytes(bytes.data(), bytes.size()), &r), 0u);
    EXPECT_EQ(r.result, 0u) << log();
    EXPECT_EQ(client.send(s, IpcRequest::cmif(2), &r), 0u);
    return r.u32(0);
  }

  // Word 0 is read as signed, so 0xFFFFFFFF becomes -1. The error is at byte 4 and the extra words
  // start at byte 8; ask only for as many as the command returns.
  Answer call(const IpcRequest& rq, size_t extra_words = 0) {
    IpcReply r;
    EXPECT_EQ(client.send(bsd_, rq, &r), 0u);
    Answer a;
    a.result = r.result;
    a.ret = static_cast<int32_t>(r.u32(0));
    a.error = r.u32(4);
    for (size_t i = 0; i < extra_words; ++i) a.extra.push_back(r.u32(8 + 4 * i));
    return a;
  }
  static IpcRequest words(uint32_t cmd, std::initializer_list<uint32_t> w) {
    IpcRequest rq = IpcRequest::cmif(cmd);
    for (uint32_t v : w) rq.u32(v);
    return rq;
  }
  // Expects success, so calls that should be refused go through `call` instead. The defaults ask
  // for a datagram socket.
  int socket(uint32_t type = 2, uint32_t protocol = 0) {
    const Answer a = call(words(2, {2, type, protocol}));
    EXPECT_EQ(a.error, 0u);
    return a.ret;
  }
  // The buffers have a spare byte, but the descriptors carry the true lengths. The data descriptor
  // must come first, and an empty `to` leaves the second one out, which is how the "no address"
  // cases are made.
  Answer sendto(int s, const Bytes& data, const Bytes& to) {
    GuestBuffer d(data.size() + 1), a(to.size() + 1);
    d.fill(data.data(), data.size());
    a.fill(to.data(), to.size());
    IpcRequest rq = words(11, {static_cast<uint32_t>(s), 0});
    rq.a(d.address(), data.size());
    if (!to.empty()) rq.a(a.address(), to.size());
    return call(rq);
  }
  Answer bind(int s, const Bytes& address) {
    GuestBuffer a(address.size() + 1);
    a.fill(address.data(), address.size());
    return call(words(13, {static_cast<uint32_t>(s)}).a(a.address(), address.size()));
  }

  zolt::test::IpcClient client;
  uint32_t bsd_ = 0;
  std::string dir_, log_;
};

TEST(BsdErrno, CoopNumbersBecomeTheConsolesOwn) {
  // Not a plain shift: -51 becomes 101 and -48 becomes 98, both 50 higher, but -35 becomes 11, and
  // -9, -22, -24 and -61 only lose their sign.
  const struct {
    int from;
    uint32_t to;
  } table[] = {{-51, 101}, {-50, 100}, {-49, 99}, {-48, 98}, {-42, 92}, {-40, 90},
               {-39, 89},  {-35, 11},  {-9, 9},   {-22, 22}, {-24, 24}, {-61, 61}};
  for (const auto& row : table) EXPECT_EQ(online::console_errno(row.from), row.to) << row.from;
}

TEST_F(BsdIpc, SocketsGoWhereTheNumberSays) {
  // Made before ldn_initialize on purpose: the checks further down show that this socket stays
  // with the stack after the node exists.
  const int early = socket();
  EXPECT_GE(early, 0);
  EXPECT_LT(early, 128) << "before local-wireless play starts, the stack makes the socket";
  const Answer stream = call(words(2, {2, 1, 0}));
  EXPECT_EQ(stream.ret, -1);
  EXPECT_EQ(stream.error, kDown) << "stream sockets never exist";

  const uint32_t ldn = ldn_initialize();
  ASSERT_NE(ldn, 0u);
  ASSERT_NE(ldn_native_node(), nullptr) << log();
  const int coop = socket();
  EXPECT_GE(coop, 256) << "after Initialize a datagram socket is the node's";
  EXPECT_LE(coop, 287);
  const Answer stream_after = call(words(2, {2, 1, 0}));
  EXPECT_EQ(stream_after.error, kDown) << "a stream socket still goes to the stack";

  // The earlier socket still answers from the stack: its flags use 0x800.
  EXPECT_EQ(call(words(20, {static_cast<uint32_t>(early), 4, 0x800})).ret, 0);
  // Command 20 reads the flags with 3 and sets them with 4. The stack returns just 0x800 where a
  // non-blocking co-op socket returns 0x806, so the value shows which side answered.
  EXPECT_EQ(call(words(20, {static_cast<uint32_t>(early), 3, 0})).ret, 0x800);
  EXPECT_EQ(call(words(26, {static_cast<uint32_t>(early)})).ret, 0) << "closed on the stack";
  // Closing the same number twice gives 9, since the first close already gave it up.
  const Answer gone = call(words(26, {static_cast<uint32_t>(early)}));
  EXPECT_EQ(gone.ret, -1);
  EXPECT_EQ(gone.error, 9u);

  // Non-blocking through the type's bit 29, outside the low 16 bits.
  const int quick = socket(0x20000002, 17);
  ASSERT_GE(quick, 256);
  EXPECT_EQ(call(words(20, {static_cast<uint32_t>(quick), 3, 0})).ret, 0x806);
  GuestBuffer data(64), from(16);
  const Answer would_block =
      call(words(9, {static_cast<uint32_t>(quick), 0}).b(data.address(), 64).b(from.address(), 16), 1);
  EXPECT_EQ(would_block.ret, -1);
  EXPECT_EQ(would_block.error, 11u) << "the console's would-block, not the node's 35";
  // A source buffer was supplied, but with no datagram there is no address, so its length is 0.
  EXPECT_EQ(would_block.extra[0], 0u);

  // A blocking one turned non-blocking the console's way.
  EXPECT_EQ(call(words(20, {static_cast<uint32_t>(coop), 3, 0})).ret, 2);
  EXPECT_EQ(call(words(20, {static_cast<uint32_t>(coop), 4, 0x800})).ret, 0);
  // Setting 0x800 turns 2 into 0x806, and clearing it below must bring back exactly 2.
  EXPECT_EQ(call(words(20, {static_cast<uint32_t>(coop), 3, 0})).ret, 0x806);
  // Checks that the would-block number is translated for Read too, not just for RecvFrom.
  EXPECT_EQ(call(words(25, {static_cast<uint32_t>(coop)}).b(data.address(), 64)).error, 11u) << "Read";
  EXPECT_EQ(call(words(20, {static_cast<uint32_t>(coop), 4, 0})).ret, 0);
  EXPECT_EQ(call(words(20, {static_cast<uint32_t>(coop), 3, 0})).ret, 2);

  // Connect is refused on a co-op socket, but its trace line is written.
  const Bytes peer = sockaddr(0xA9FE0102, 5000);
  // Reused as the output buffer of the peer-name call below, after Connect has read the address
  // from it.
  GuestBuffer pa(16);
  pa.fill(peer.data(), 16);
  const Answer connect = call(words(14, {static_cast<uint32_t>(coop)}).a(pa.address(), 16));
  EXPECT_EQ(connect.ret, -1);
  EXPECT_EQ(connect.error, kDown);
  EXPECT_NE(log().find("ask: connect 169.254.1.2:5000"), std::string::npos);
  const Answer peer_name = call(words(15, {static_cast<uint32_t>(coop)}).b(pa.address(), 16), 1);
  EXPECT_EQ(peer_name.error, kDown);
  EXPECT_EQ(peer_name.extra[0], 0u);
  EXPECT_EQ(call(words(22, {static_cast<uint32_t>(coop), 2})).error, kDown) << "Shutdown";

  // Without a network the node has nowhere to send: unreachable, 101.
  const Answer nowhere = sendto(coop, {1, 2, 3}, peer);
  EXPECT_EQ(nowhere.ret, -1);
  EXPECT_EQ(nowhere.error, 101u);

  EXPECT_EQ(call(words(26, {static_cast<uint32_t>(quick)})).ret, 0);
  EXPECT_EQ(call(words(26, {static_cast<uint32_t>(quick)})).error, 9u) << "a closed co-op number is the stack's";
}

TEST_F(BsdIpc, DatagramsOnACoopSocket) {
  const uint32_t ldn = ldn_initialize();
  const uint32_t own = ldn_host(ldn);
  // 0xA9FE is 169.254, the link-local range; a zero address from a failed ldn_host stops the test
  // here.
  ASSERT_EQ(own >> 16, 0xA9FEu);
  auto* node = coop_node_of(ldn_native_node());
  ASSERT_NE(node, nullptr);
  const int s = socket();
  ASSERT_GE(s, 256);
  const Answer bound = bind(s, sockaddr(0, 7000));
  EXPECT_EQ(bound.ret, 0) << bound.error;
  // A second socket asks for the port already taken; the node's 48 must arrive as 98.
  EXPECT_EQ(bind(socket(), sockaddr(0, 7000)).error, 98u) << "address in use, translated";

  GuestBuffer name(16);
  const Answer got_name = call(words(16, {static_cast<uint32_t>(s)}).b(name.address(), 16), 1);
  EXPECT_EQ(got_name.ret, 0);
  EXPECT_EQ(got_name.extra[0], 16u);
  EXPECT_EQ(name.data()[2] << 8 | name.data()[3], 7000);

  // An invented peer in the same /24 as the node: its address with the last byte replaced by 2.
  const uint32_t station = (own & 0xFFFFFF00u) | 2;
  const Bytes payload = {9, 8, 7, 6, 5};
  // Puts one datagram from port 9001 of the station into the node for port 7000, holding the
  // node's lock during the call. A receive uses it up, so it is called again before later checks.
  auto deliver = [&] {
    zolt::coop::cnode_lock(node);
    zolt::coop::cvnet_deliver(node, station, 9001, own, 7000, payload.data(), payload.size());
    zolt::coop::cnode_unlock(node);
  };

  // Poll sees it; the items come back with their returned events.
  deliver();
  GuestBuffer items(16), items_out(16);
  // Two items of a descriptor and an events word. The second has descriptor -1 and must not add to
  // the count, so the answer is 1, not 2.
  const int32_t poll_in[4] = {s, 1, -1, 1};
  items.fill(poll_in, sizeof poll_in);
  const Answer polled =
      call(words(6, {2, 100}).a(items.address(), 16).b(items_out.address(), 16));
  EXPECT_EQ(polled.ret, 1);
  int32_t poll_out[4] = {};
  std::memcpy(poll_out, items_out.data(), 16);
  // Each events word has the requested events in its low half and the returned ones in its high
  // half, hence the shift by 16.
  EXPECT_EQ(poll_out[1] >> 16 & 1, 1) << "POLLIN returned";

  // RecvFrom with the source address, then again without a second buffer.
  GuestBuffer data(64), from(16);
  // Gets the datagram delivered before Poll, so Poll must not have consumed it.
  Answer r = call(words(9, {static_cast<uint32_t>(s), 0}).b(data.address(), 64).b(from.address(), 16), 1);
  EXPECT_EQ(r.ret, 5);
  EXPECT_EQ(Bytes(data.data(), data.data() + 5), payload);
  EXPECT_EQ(r.extra[0], 16u);
  // Only the first 8 bytes are compared: length, family, port and address.
  EXPECT_EQ(Bytes(from.data(), from.data() + 8), sockaddr(station, 9001, 8));
  deliver();
  r = call(words(9, {static_cast<uint32_t>(s), 0}).b(data.address(), 64), 1);
  EXPECT_EQ(r.ret, 5);
  EXPECT_EQ(r.extra[0], 0u) << "no second buffer, no address";

  // Select on co-op sockets alone runs; a stack socket in the set refuses at once.
  GuestBuffer set(128), set_out(128);
  Bytes bits(128, 0);
  // One bit per descriptor, low bit first: socket 256 would be bit 0 of byte 32. The 128 bytes
  // have room for descriptors up to 1023.
  bits[s / 8] |= static_cast<uint8_t>(1 << (s % 8));
  set.fill(bits.data(), bits.size());
  // Delivered before Select, whose timeout is zero, so the socket is readable when it looks.
  deliver();
  IpcRequest sel = words(5, {static_cast<uint32_t>(s + 1), 0});
  sel.u64(0).u64(0).u8(0).a(set.address(), 128).b(set_out.address(), 128);
  EXPECT_EQ(call(sel).ret, 1);
  EXPECT_EQ(set_out.data()[s / 8] >> (s % 8) & 1, 1);

  // Made on the stack directly, because after ldn_initialize the service would hand out a co-op
  // socket for the same request.
  const int stack_sock = []() { return static_cast<int>(zolt::vsock::ret_value(zolt::vsock::stack().socket(2, 2, 0))); }();
  ASSERT_LT(stack_sock, 128);
  // The co-op socket's bit is still set, so the set now holds both kinds.
  bits[stack_sock / 8] |= static_cast<uint8_t>(1 << (stack_sock % 8));
  set.fill(bits.data(), bits.size());
  IpcRequest mixed = words(5, {static_cast<uint32_t>(s + 1), 0});
  mixed.u64(5).u64(0).u8(0).a(set.address(), 128).b(set_out.address(), 128);
  // The timeout is now 5 and not 0, so a Select that waited before refusing would miss the
  // one-second limit.
  const auto t0 = std::chrono::steady_clock::now();
  const Answer m = call(mixed);
  EXPECT_EQ(m.ret, -1);
  EXPECT_EQ(m.error, kDown);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "refused without waiting";

  // Sends to the station leave with the byte count.
  EXPECT_EQ(sendto(s, payload, sockaddr(station, 9001)).ret, 5);
  EXPECT_EQ(call(words(26, {static_cast<uint32_t>(s)})).ret, 0);
}

TEST_F(BsdIpc, BadArgumentsAndRefusals) {
  // No ldn_initialize in this test, so this is a stack socket.
  const int stack_sock = socket();
  ASSERT_LT(stack_sock, 128);
  const struct {
    const char* name;
    int s;
    Bytes to;
    uint32_t error;
  } sends[] = {
      {"6-byte address", stack_sock, sockaddr(0xA9FE0102, 1, 6), 22},
      {"6-byte address, no socket", 77, sockaddr(0xA9FE0102, 1, 6), 9},
      {"another family", stack_sock, sockaddr(0xA9FE0102, 1, 16, 10), 97},
      {"another family, no socket", 77, sockaddr(0xA9FE0102, 1, 16, 10), 9},
      {"no address", stack_sock, {}, 22},
      {"no address, no socket", 77, {}, 9},
  };
  // Each bad address is tried on an open socket and on 77, which was not opened. 77 gives 9 every
  // time, so the socket is looked up before the address is judged.
  for (const auto& c : sends) {
    const Answer a = sendto(c.s, {1}, c.to);
    EXPECT_EQ(a.ret, -1) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
  }

  // Poll's count and its buffer are checked before anything else.
  GuestBuffer items(8);
  const int32_t item[2] = {stack_sock, 1};
  items.fill(item, 8);
  // 0 and 4097 are bad counts. 2 is a fair count but needs 16 bytes, and the buffer holds 8.
  for (const uint32_t n : {0u, 4097u, 2u}) {
    const Answer a = call(words(6, {n, 0}).a(items.address(), 8));
    EXPECT_EQ(a.ret, -1) << n;
    EXPECT_EQ(a.error, kDown) << n;
  }
  // With the count and the buffer right, the refusal now comes from the kind of socket.
  EXPECT_EQ(call(words(6, {1, 0}).a(items.address(), 8)).error, kDown) << "stack sockets cannot be polled";
  EXPECT_EQ(call(words(5, {0, 0})).error, kDown) << "Select of no descriptor";

  // The fixed answers: the refusal carries its count of zero words.
  const struct {
    uint32_t cmd;
    std::vector<uint32_t> reply;
  } rows[] = {
      {0, {0}},
      {7, {0xFFFFFFFFu, kDown, 0}},
      {12, {0xFFFFFFFFu, kDown, 0}},
      {18, {0xFFFFFFFFu, kDown}},
      {28, {0, 0}},
      {32, {0}},
      {201, {0}},
      {1, {}},
  };
  for (const auto& row : rows) {
    IpcReply r;
    ASSERT_EQ(client.send(bsd_, IpcRequest::cmif(row.cmd), &r), 0u);
    EXPECT_EQ(r.result, 0u) << row.cmd;
    const Bytes raw = minortest::raw_reply(r);
    // The length is checked as well as the words, so a missing or extra word fails: commands 7 and
    // 12 answer three words, command 18 two and command 1 none.
    ASSERT_EQ(raw.size(), row.reply.size() * 4) << "cmd " << row.cmd;
    for (size_t i = 0; i < row.reply.size(); ++i) EXPECT_EQ(r.u32(4 * i), row.reply[i]) << "cmd " << row.cmd;
  }
}

}  // namespace
