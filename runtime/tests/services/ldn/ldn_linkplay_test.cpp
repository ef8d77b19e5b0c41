// The link-play back end on a scripted relay client: the [net] keys, the
// NetworkInfo of a room, hosting and joining with the relay's errors, room
// events, and the LAN scan against a relay that answers late.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "guest/watched_buffer.h"
#include "net/link.h"
#include "net/relay/client.h"
#include "net/relay/sockets.h"
#include "net/vnet.h"
#include "services/ldn/backends.h"
#include "services/ldn/ldn.h"
#include "linkplay_kit.h"

namespace {

using namespace zolt::services;
namespace vnet = zolt::vnet;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace linkplaykit;

std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// The search resumes one character past each hit, so overlapping matches count too. Tests take the
// difference of two counts, because the log keeps growing while a test runs.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Shared fixture for the tests here. SetUp puts the process-wide log, config and back-end state
// into a known start and installs a factory that hands out FakeLobby objects. The tests then drive
// Ldn through its commands and look at the result codes, the log text and the fakes kept in made_.
class Linkplay : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    // The process id in the name keeps test processes that run at the same time out of each
    // other's log.
    dir_ = std::string(t ? t : "/tmp") + "/ldn_linkplay_" + std::to_string(::getpid());
    fs::create_directories(dir_);
    log_ = dir_ + "/brv.log";
    zolt::LogOptions o;
    o.path = log_.c_str();
    o.echo_stderr = 0;
    o.keep_previous = 0;
    o.level = static_cast<uint32_t>(zolt::LogLevel::debug);
    zolt::log_init(o);
    // Keys set by an earlier test in this process would otherwise carry over. A test that needs
    // another server overrides these defaults before its first initialized().
    zolt::config_clear();
    zolt::config_set("net", "protocol", "linkplay");
    zolt::config_set("net", "server", "127.0.0.1:40000");
    // The [net] keys are read once per process, so without these resets a test would run on the
    // settings and relay client of the test before it.
    ldn_detail::reset_for_tests();
    linkplay_detail::reset_for_tests();
    // The lambda captures the fixture, so TearDown has to replace it before the fixture is
    // destroyed. Fakes are appended in creation order, which lets lobby(i) find the one made by a
    // given step.
    linkplay_detail::set_lobby_factory([this](const vnet::RelayOptions& o) {
      auto l = std::make_shared<FakeLobby>(o);
      std::lock_guard<std::mutex> g(made_lock_);
      made_.push_back(l);
      return l;
    });
    linkplay_detail::set_relay_finder({});
    ldnapi::set_session_variant(0, "");
  }
  void TearDown() override {
    linkplay_detail::set_lobby_factory({});
    // A test's finder may hold references to that test's locals, as the probe counter of the slow
    // relay test does, so it must not outlive the test.
    linkplay_detail::set_relay_finder({});
    fs::remove_all(dir_);
  }
  std::string log() {
    // Flush first, or lines still buffered by the logger would be missing from the text read back.
    zolt::log_flush();
    return read(log_);
  }
  // Gives null when no i-th client was made, so tests that go on to use the pointer assert on it
  // first.
  std::shared_ptr<FakeLobby> lobby(size_t i = 0) {
    std::lock_guard<std::mutex> g(made_lock_);
    return i < made_.size() ? made_[i] : nullptr;
  }
  size_t made() {
    std::lock_guard<std::mutex> g(made_lock_);
    return made_.size();
  }
  // Builds a link-play Ldn (false means not the native protocol) and brings it to state 1. A relay
  // client, if the settings call for one, exists once this returns.
  std::shared_ptr<Ldn> initialized() {
    auto l = std::make_shared<Ldn>(false);
    Request r;
    EXPECT_EQ(ldn_cmd::initialize(*l, r.rq, r.rs), 0u);
    EXPECT_EQ(l->state(), 1u);
    return l;
  }
  // Runs a command that needs raw input at most and returns its result code; the response is
  // dropped. Tests that pass buffers or read the reply build their own Request.
  uint32_t call(Ldn& l, LdnBackEnd::Command h, std::vector<uint8_t> raw = {}) {
    Request r(std::move(raw));
    return h(l, r.rq, r.rs);
  }

  std::string dir_, log_;
  std::mutex made_lock_;
  std::vector<std::shared_ptr<FakeLobby>> made_;
};

TEST_F(Linkplay, ServerKeyOncePerProcess) {
  // Covers how the key is parsed: surrounding blanks and letter case don't matter (" Auto", "off
  // "), a host alone gets port 39660, and a port that is not a number turns local wireless off
  // instead of falling back to the default.
  const struct {
    const char* value;
    const char* line;
    bool client;
    uint16_t port;
  } cases[] = {
      {" Auto", "ldn: [net] server = auto: hosting starts a relay in this process (port 39660)", false, 0},
      {"off ", "ldn: [net] server is off: local wireless off (scans find nothing)", false, 0},
      {"", "ldn: [net] server is empty: local wireless off", false, 0},
      {"10.0.0.5", nullptr, true, 39660},
      {"10.0.0.5:41000", nullptr, true, 41000},
      {"1.2.3.4:ab", "ldn: [net] server = \"1.2.3.4:ab\" is not host:port, auto or off: local wireless off", false, 0},
  };
  for (const auto& c : cases) {
    linkplay_detail::reset_for_tests();
    zolt::config_set("net", "server", c.value);
    // made_ keeps the clients of earlier cases, so this count is also the index of the client this
    // case may create.
    const size_t before = made();
    auto l = initialized();
    EXPECT_EQ(made() - before, c.client ? 1u : 0u) << c.value;
    if (c.client) {
      EXPECT_EQ(lobby(before)->options.server, "10.0.0.5");
      EXPECT_EQ(lobby(before)->options.port, c.port) << c.value;
      EXPECT_EQ(l->lobby_for_tests(), lobby(before));
    }
    if (c.line) {
      EXPECT_NE(log().find(c.line), std::string::npos) << c.value;
    }
    // Read once: a second object changes nothing.
    zolt::config_set("net", "server", "10.9.9.9");
    // With a client the count stays at one, and for the other values it stays at zero: the new
    // address is not picked up even when the first value gave no client.
    initialized();
    EXPECT_EQ(made() - before, c.client ? 1u : 0u) << c.value << ": read again";
  }
  // Without a relay client scans find nothing and hosting cannot start.
  auto off = initialized();
  EXPECT_EQ(call(*off, ldn_cmd::open_access_point), 0u);
  EXPECT_EQ(call(*off, ldn_cmd::create_network, create_raw(8, 0)), 0x20CBu);
}

TEST_F(Linkplay, RoomCodeAndUdpKeys) {
  // "tcp" and "off" both turn UDP off without a warning and "yes" turns it on. An unknown word
  // such as "maybe" warns once and is treated as auto, which leaves UDP on.
  const struct {
    const char* code;
    const char* udp;
    bool udp_on;
    bool warns;
    bool key;
  } cases[] = {
      {"NEW", "tcp", false, false, true},
      {"", "maybe", true, true, false},
      {"", "off", false, false, false},
      {"", "yes", true, false, false},
  };
  for (const auto& c : cases) {
    linkplay_detail::reset_for_tests();
    zolt::config_set("net", "room_code", c.code);
    zolt::config_set("net", "udp", c.udp);
    const size_t before = made();
    // Taken before initialized(), since the log still holds the warnings of earlier cases.
    const size_t warned = count(log(), "is not auto or off: auto");
    initialized();
    ASSERT_EQ(made(), before + 1) << c.udp;
    EXPECT_EQ(lobby(before)->options.udp, c.udp_on) << c.udp;
    EXPECT_EQ(count(log(), "is not auto or off: auto") - warned, c.warns ? 1u : 0u) << c.udp;
    EXPECT_EQ(lobby(before)->options.room_key != vnet::Key16{}, c.key) << c.code;
  }
  EXPECT_NE(log().find(" (new): a room hosted here is seen only by players with this code"), std::string::npos);
  linkplay_detail::reset_for_tests();
  zolt::config_set("net", "room_code", "not a code");
  const size_t before = made();
  initialized();
  EXPECT_EQ(made(), before) << "a bad code leaves local wireless off";
  EXPECT_NE(log().find("ldn: [net] room_code is not a room code"), std::string::npos);
}

TEST_F(Linkplay, RoomsAsNetworkInfo) {
  // The pairs fit the room id modulo 3: 9 leaves 0 and gets channel 1, 7 leaves 1 and gets 6, 11
  // leaves 2 and gets 11.
  const struct {
    uint32_t room;
    uint16_t channel;
  } channels[] = {{7, 6}, {9, 1}, {11, 11}};
  std::vector<uint8_t> info(1152);
  for (const auto& c : channels) {
    vnet::Room room;
    room.room_id = c.room;
    room.comm_id = 0x0100ABCD00001234ull;
    room.max_nodes = 4;
    // Bits 12..15 hold session variant 2 and the low bits game version 3. The record must show
    // plain 3, which is checked at the end of the loop.
    room.game_version = 0x2003;
    room.nodes = {{0, vnet::member_ip(c.room, 1), vnet::member_mac(static_cast<uint8_t>(c.room), 1), "host"}};
    linkplay_detail::make_info(room, 1, 0, "", 0x0000A1B2C3D4E5F6ull, info.data());
    uint16_t channel;
    std::memcpy(&channel, info.data() + 72, 2);
    EXPECT_EQ(channel, c.channel) << "room " << c.room;
    EXPECT_EQ(std::memcmp(info.data() + 16, "brvR", 4), 0);
    EXPECT_EQ(info[20], c.room);
    EXPECT_EQ(info[24], 0xF6) << "the tag's low byte first";
    // The address is built from 0x02 (the locally administered bit), the tag's three low bytes
    // with the lowest first, the room id and a final 1. Rooms with equal ids on relays with
    // different tags can so be told apart.
    const uint8_t bssid[6] = {0x02, 0xF6, 0xE5, 0xD4, static_cast<uint8_t>(c.room), 0x01};
    EXPECT_EQ(std::memcmp(info.data() + 32, bssid, 6), 0);
    EXPECT_EQ(info[103], 1) << "node count";
    uint16_t version;
    // The first node's record starts at byte 104 and its version sits 46 bytes in.
    std::memcpy(&version, info.data() + 104 + 46, 2);
    EXPECT_EQ(version, 3) << "the variant bits are not the game's";
  }
  // The buffer still holds room 11 from the last pass. The 32 characters are the comm id in 16 hex
  // digits, the tag's low six bytes in 12, and the room id in 4: 11 is 000b.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.data() + 39), 32),
            "0100abcd00001234" "a1b2c3d4e5f6000b");
}

// A texture's pages under the write watch see the network info and the
// change list a host's update writes there.
TEST_F(Linkplay, UpdateIntoAWatchedBufferReachesTheWriteWatch) {
  auto l = initialized();
  ASSERT_EQ(call(*l, ldn_cmd::open_access_point), 0u);
  ASSERT_EQ(call(*l, ldn_cmd::create_network, create_raw(8, 0)), 0u) << log();
  // Two pages, with the info at the start of the first and the change list at the start of the
  // second, so each of the two writes has to be noticed on its own page.
  zolt::test::WatchedBuffer out(2 * 0x1000);
  Request r;
  r.rq.b.push_back({out.address(), 1152});
  r.rq.b.push_back({out.address() + 0x1000, 64});
  ASSERT_EQ(ldn_cmd::get_latest_update(*l, r.rq, r.rs), 0u);
  EXPECT_EQ(out.data()[0x1000], 1) << "the host's own entry appeared at create";
  out.expect_seen("GetNetworkInfoLatestUpdate", {0, 1});
}

TEST_F(Linkplay, HostingChecksAndRoomEvents) {
  auto l = initialized();
  auto fake = lobby();
  ASSERT_NE(fake, nullptr);
  // Hosting needs open_access_point first, which moves state 1 to 2. The same input is accepted
  // further down once that has been done.
  EXPECT_EQ(call(*l, ldn_cmd::create_network, create_raw(8, 0)), 0x40CBu) << "state 1";
  EXPECT_EQ(call(*l, ldn_cmd::open_access_point), 0u);
  // The limits are tested from both sides: 9 and 0 nodes and a 65-byte passphrase are refused
  // here, while 8 nodes with 64 bytes get past the checks below.
  EXPECT_EQ(call(*l, ldn_cmd::create_network, create_raw(9, 0)), 0xC0CBu) << "max 9";
  EXPECT_EQ(call(*l, ldn_cmd::create_network, create_raw(0, 0)), 0xC0CBu) << "max 0";
  EXPECT_EQ(call(*l, ldn_cmd::create_network, create_raw(8, 65)), 0xC0CBu) << "a 65-byte passphrase";
  // A relay error gives 0x20CB and leaves state 2, so the next create can succeed without the
  // access point being opened again.
  fake->create_error = vnet::kErrRateLimited;
  EXPECT_EQ(call(*l, ldn_cmd::create_network, create_raw(8, 64)), 0x20CBu);
  EXPECT_EQ(l->state(), 2u) << "a failed create changes no state";
  fake->create_error = 0;
  ASSERT_EQ(call(*l, ldn_cmd::create_network, create_raw(8, 64)), 0u) << log();
  EXPECT_EQ(l->state(), 3u);
  EXPECT_NE(log().find("ldn: created room 7 as 169.254.7.1"), std::string::npos);

  const uint32_t host_ip = vnet::member_ip(7, 1), station_ip = vnet::member_ip(7, 2);
  // The address is sent low byte first: 01 07 FE A9 is 169.254.7.1. The host's own address and an
  // address no member holds get the same result.
  EXPECT_EQ(call(*l, ldn_cmd::reject, {0x01, 0x07, 0xFE, 0xA9}), 0x60CBu) << "node 0, the host itself";
  EXPECT_EQ(call(*l, ldn_cmd::reject, {0x02, 0x07, 0xFE, 0xA9}), 0x60CBu) << "no such member yet";

  // A station joins: its change byte shows on the next read only.
  vnet::Room room = fake->room();
  room.room_id = 7;
  room.max_nodes = 8;
  room.nodes = {{0, host_ip, vnet::member_mac(7, 1), "host"}, {1, station_ip, vnet::member_mac(7, 2), "guest"}};
  fake->fire_room(room);
  // The 0xEE fill makes an entry that was not written stand out from a real 0 or 1.
  std::vector<uint8_t> info(1152), changes(64, 0xEE);
  // Both buffers are reused by each call, so a second read shows whether the change bytes were
  // really written back to 0.
  auto latest = [&] {
    Request r;
    r.rq.b.push_back({reinterpret_cast<uint64_t>(info.data()), info.size()});
    r.rq.b.push_back({reinterpret_cast<uint64_t>(changes.data()), changes.size()});
    return ldn_cmd::get_latest_update(*l, r.rq, r.rs);
  };
  ASSERT_EQ(latest(), 0u);
  EXPECT_EQ(changes[0], 1) << "the host's own entry appeared at create";
  // An entry of the change list takes eight bytes, so node 1 is at offset 8 and the 64 bytes hold
  // eight nodes.
  EXPECT_EQ(changes[8], 1) << "the station appeared";
  ASSERT_EQ(latest(), 0u);
  EXPECT_EQ(changes[8], 0) << "cleared by the read";
  EXPECT_EQ(info[103], 2);
  EXPECT_EQ(call(*l, ldn_cmd::reject, {0x02, 0x07, 0xFE, 0xA9}), 0u);
  EXPECT_EQ(fake->rejected, station_ip);

  // The relay closes the room for another reason: reason 4, state 2.
  fake->fire_left(vnet::LeftReason::server_stopped);
  EXPECT_EQ(l->state(), 2u);
  Request reason;
  EXPECT_EQ(ldn_cmd::get_disconnect_reason(*l, reason.rq, reason.rs), 0u);
  EXPECT_EQ(reason.rs.data[0], 4);
  EXPECT_EQ(vnet::current_link(), nullptr);

  // Finalize while hosting leaves; a later Initialize reuses the client.
  ASSERT_EQ(call(*l, ldn_cmd::create_network, create_raw(8, 0)), 0u);
  // Compared as a difference, so the check doesn't depend on how many leaves the earlier steps
  // caused.
  const int leaves = fake->leaves;
  EXPECT_EQ(call(*l, ldn_cmd::finalize), 0u);
  EXPECT_EQ(l->state(), 0u);
  EXPECT_EQ(fake->leaves, leaves + 1);
  Request again;
  EXPECT_EQ(ldn_cmd::initialize(*l, again.rq, again.rs), 0u);
  EXPECT_EQ(l->lobby_for_tests(), fake);
  EXPECT_EQ(made(), 1u);
}

TEST_F(Linkplay, JoinErrorsAndTheHostLeaving) {
  auto l = initialized();
  auto fake = lobby();
  ASSERT_NE(fake, nullptr);
  std::vector<uint8_t> connect(120, 0);
  const uint32_t version = 3;
  // The game version fills the last four bytes of the 120-byte input.
  std::memcpy(connect.data() + 116, &version, 4);
  std::vector<uint8_t> info(1152, 0);
  Request c(connect);
  c.rq.a.push_back({reinterpret_cast<uint64_t>(info.data()), info.size()});
  EXPECT_EQ(ldn_cmd::connect(*l, c.rq, c.rs), 0x40CBu) << "state 1";
  EXPECT_EQ(call(*l, ldn_cmd::open_station), 0u);
  // The info buffer is all zeros, so the "brvR" mark at byte 16 is missing and the record is not
  // taken for a link-play room. In state 1 the same request failed on the state before this
  // mattered.
  EXPECT_EQ(ldn_cmd::connect(*l, c.rq, c.rs), 0x82CBu) << "no brvR";

  // A game version error splits by direction: against our version 3, a host at 4 gives 0xE2CB and
  // a host at 2 gives 0xE4CB.
  const struct {
    int error;
    uint16_t host_version;
    uint32_t result;
  } errors[] = {
      {vnet::kErrFull, 3, 0x120CB},        {vnet::kErrNotFound, 3, 0x82CB}, {vnet::kErrRoomCode, 3, 0x82CB},
      {vnet::kErrRejected, 3, 0x86CB},     {vnet::kErrTimeout, 3, 0x84CB},  {vnet::kErrPassword, 3, 0x80CB},
      {vnet::kErrGameVersion, 4, 0xE2CB}, {vnet::kErrGameVersion, 2, 0xE4CB},
  };
  const uint8_t sec[68] = {};
  const uint8_t user[48] = {'m', 'e'};
  for (const auto& e : errors) {
    fake->join_error = e.error;
    EXPECT_EQ(l->join(5, 0, e.host_version, sec, user, 3), e.result) << "relay error " << e.error;
    // A failed join leaves the station in state 4, which is why the loop can try again without
    // reopening it.
    EXPECT_EQ(l->state(), 4u);
  }
  EXPECT_NE(log().find("ldn: Connect to room 5 failed: "), std::string::npos);

  // Version 6 of a room the scan saw with another session variant.
  ldnapi::set_session_variant(2, "Story co-op");
  // The variant is taken from bits 12..15 of the scanned version. 0x1003 and 0x0003 differ from
  // our variant 2 and give 0x86CB with an explaining log line; 0x2004 has the same variant, so the
  // failure counts as a plain version mismatch.
  const struct {
    int scanned;
    uint32_t result;
    const char* line;
  } variants[] = {
      {0x1003, 0x86CB, "its session variant is 1, this PC's 2 (Story co-op)"},
      {0x0003, 0x86CB, "the host has Story co-op off, this PC has it on"},
      {0x2004, 0xE4CB, nullptr},
  };
  for (const auto& v : variants) {
    EXPECT_EQ(linkplay_detail::join_result(vnet::kErrGameVersion, 5, v.scanned, 3, 3), v.result) << v.scanned;
    if (v.line) {
      EXPECT_NE(log().find(v.line), std::string::npos) << v.line;
    }
  }
  // With our own variant at 0 the message turns round: the host has the setting on and this PC has
  // it off.
  ldnapi::set_session_variant(0, "");
  EXPECT_EQ(linkplay_detail::join_result(vnet::kErrGameVersion, 5, 0x1003, 3, 3), 0x86CBu);
  EXPECT_NE(log().find("the host has a gameplay setting on (session variant 1), this PC has it off"),
            std::string::npos);

  // A join that works, then the host leaves: reason 3, state 4.
  fake->join_error = 0;
  ASSERT_EQ(l->join(5, 0, 3, sec, user, 3), 0u) << log();
  EXPECT_EQ(l->state(), 5u);
  EXPECT_NE(log().find("ldn: joined room 5 as 169.254.5.2 (node 1)"), std::string::npos);
  // The station falls back to state 4, still open, where a host that loses its room falls back to
  // state 2.
  fake->fire_left(vnet::LeftReason::host_left);
  EXPECT_EQ(l->state(), 4u);
  Request reason;
  ldn_cmd::get_disconnect_reason(*l, reason.rq, reason.rs);
  EXPECT_EQ(reason.rs.data[0], 3);
}

TEST_F(Linkplay, WireVersionCarriesTheVariant) {
  EXPECT_EQ(linkplay_detail::wire_version(0x0003), 0x0003) << "no variant";
  ldnapi::set_session_variant(2, "Story co-op");
  // Variant 2 goes into bits 12..15: 0x2000 | 0x0003 = 0x2003.
  EXPECT_EQ(linkplay_detail::wire_version(0x0003), 0x2003);
  // A game version that already uses those bits is sent unchanged. Two calls are made to show that
  // the warning is logged once, not per call.
  EXPECT_EQ(linkplay_detail::wire_version(0x1003), 0x1003);
  EXPECT_EQ(linkplay_detail::wire_version(0x1003), 0x1003);
  EXPECT_EQ(count(log(), "uses bits 12..15: the session variant is not sent"), 1u);
  ldnapi::set_session_variant(0, "");
}

TEST_F(Linkplay, ASlowRelayDoesNotHoldTheScan) {
  // Must be set before initialized(), which reads the key.
  zolt::config_set("net", "server", "auto");
  std::atomic<int> probes{0};
  linkplay_detail::set_relay_finder([&](int) {
    ++probes;
    // The fields are address, port, open rooms and name; 0x7F000001 is 127.0.0.1. The second relay
    // has no open room and should therefore get no client.
    return std::vector<vnet::FoundRelay>{{0x7F000001u, 40001, 1, "slow"}, {0x7F000001u, 40002, 0, "empty"}};
  });
  linkplay_detail::set_lobby_factory([this](const vnet::RelayOptions& o) {
    auto l = std::make_shared<FakeLobby>(o);
    // Longer than Scan is prepared to wait. The fake does have a room, so a result of 0 can come
    // from the time limit alone and not from an empty relay.
    l->scan_delay = std::chrono::milliseconds(3000);
    l->rooms = {vnet::Room{}};
    std::lock_guard<std::mutex> g(made_lock_);
    made_.push_back(l);
    return l;
  });
  auto l = initialized();
  EXPECT_EQ(call(*l, ldn_cmd::open_station), 0u);
  std::vector<uint8_t> out(1152 * 4);
  auto scan = [&] {
    Request r(std::vector<uint8_t>(8, 0));
    r.rq.b.push_back({reinterpret_cast<uint64_t>(out.data()), out.size()});
    EXPECT_EQ(ldn_cmd::scan(*l, r.rq, r.rs), 0u);
    uint32_t n = 0;
    std::memcpy(&n, r.rs.data.data(), 4);
    return n;
  };
  const auto t0 = Clock::now();
  EXPECT_EQ(scan(), 0u) << "the late relay's rooms are not waited for";
  const auto took = Clock::now() - t0;
  // The lower bound shows that Scan gave the relay time to answer, the upper one that it gave up
  // well before the 3000 ms were over.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(made(), 1u) << "a relay with no open room is not asked";
  scan();
  EXPECT_EQ(probes.load(), 1) << "two scans within 2 s probe once";
  EXPECT_EQ(count(log(), "ldn: Zaza Duze host 127.0.0.1:40001 (slow, 1 open room)"), 1u);
  // The late threads finish writing into a list Scan no longer reads.
  auto fake = lobby();
  // Waits at most 100 x 10 ms for the fake to count the second scan as well.
  for (int i = 0; i < 100 && fake->scans.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Outlasts the 3000 ms scan delay, so that no scan thread is still running when the test's
  // objects go away.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
}

}  // namespace

namespace {

// The native protocol chosen without a node: local wireless is off, whatever
// [net] server says.
TEST_F(Linkplay, NativeWithoutANodeIsOff) {
  // true selects the native protocol. SetUp left a usable server address in the config, so the
  // absence of a client comes from the protocol and not from the key.
  auto l = std::make_shared<Ldn>(true);
  Request init;
  EXPECT_EQ(ldn_cmd::initialize(*l, init.rq, init.rs), 0u);
  EXPECT_EQ(made(), 0u) << "no relay client for the native protocol";
  EXPECT_EQ(call(*l, ldn_cmd::open_access_point), 0u);
  EXPECT_EQ(call(*l, ldn_cmd::create_network, create_raw(8, 0)), 0x20CBu);
  std::vector<uint8_t> out(1152);
  Request scan(std::vector<uint8_t>(8, 0));
  scan.rq.b.push_back({reinterpret_cast<uint64_t>(out.data()), out.size()});
  EXPECT_EQ(ldn_cmd::scan(*l, scan.rq, scan.rs), 0u);
  // An assert, because the next line indexes into the reply.
  ASSERT_EQ(scan.rs.data.size(), 4u);
  EXPECT_EQ(scan.rs.data[0], 0) << "nothing found";
}

}  // namespace

namespace {

// Relay-mode Scan: every room of the relay, cut to the buffer, through the
// filter's session id, network type, BSSID and SSID tests.
TEST_F(Linkplay, ScanOfTheRelayAndTheFilter) {
  auto l = initialized();
  auto fake = lobby();
  ASSERT_NE(fake, nullptr);
  for (uint32_t id : {3u, 5u}) {
    vnet::Room r;
    r.room_id = id;
    r.comm_id = 0x0100ABCD00001234ull;
    r.max_nodes = 4;
    r.nodes = {{0, vnet::member_ip(id, 1), vnet::member_mac(static_cast<uint8_t>(id), 1), "host"}};
    fake->rooms.push_back(r);
  }
  EXPECT_EQ(call(*l, ldn_cmd::scan, std::vector<uint8_t>(8, 0)), 0x40CBu) << "state 1 with a relay client";
  EXPECT_EQ(call(*l, ldn_cmd::open_station), 0u);

  std::vector<uint8_t> want5(1152);
  // The record expected for room 5. The tag has to come from the fake's version as in Scan, since
  // session id, BSSID and SSID all contain it.
  linkplay_detail::make_info(fake->rooms[1], 0, 0, "", linkplay_detail::relay_tag(fake->version), want5.data());
  // The input is eight bytes followed by a 96-byte filter whose last four bytes are the flags. A
  // flag switches on one test, and edit fills in the field that test reads.
  auto filter = [&](uint32_t flags, auto edit) {
    std::vector<uint8_t> raw(8 + 96, 0);
    uint8_t* f = raw.data() + 8;
    std::memcpy(f + 92, &flags, 4);
    edit(f);
    return raw;
  };
  auto none = [](uint8_t*) {};
  // Flag 2 tests the session id, 4 the network type, 8 the BSSID and 16 the SSID with its length
  // byte. In the last case the filter's id is zero and matches neither room, yet both are found:
  // flags 1 and 32 are not tested on this side.
  const struct {
    const char* name;
    std::vector<uint8_t> raw;
    size_t capacity;
    uint32_t found;
  } cases[] = {
      {"no filter", std::vector<uint8_t>(8, 0), 4, 2},
      {"one record of room", std::vector<uint8_t>(8, 0), 1, 1},
      {"no buffer", std::vector<uint8_t>(8, 0), 0, 0},
      {"session id of room 5", filter(2, [&](uint8_t* f) { std::memcpy(f + 16, want5.data() + 16, 16); }), 4, 1},
      {"network type 1 only", filter(4, [](uint8_t* f) { f[32] = 1; }), 4, 0},
      {"network type 2", filter(4, [](uint8_t* f) { f[32] = 2; }), 4, 2},
      {"BSSID of room 5", filter(8, [&](uint8_t* f) { std::memcpy(f + 36, want5.data() + 32, 6); }), 4, 1},
      {"SSID of room 5", filter(16, [&](uint8_t* f) { std::memcpy(f + 42, want5.data() + 38, 33); }), 4, 1},
      {"SSID of another length", filter(16, [&](uint8_t* f) { f[42] = 31; }), 4, 0},
      {"id and scene go to the relay", filter(1 | 32, none), 4, 2},
  };
  for (const auto& c : cases) {
    // At least one record is allocated even for capacity 0, where the request then carries no
    // buffer at all.
    std::vector<uint8_t> out(1152 * std::max<size_t>(c.capacity, 1), 0xEE);
    Request r(c.raw);
    if (c.capacity) r.rq.b.push_back({reinterpret_cast<uint64_t>(out.data()), 1152 * c.capacity});
    ASSERT_EQ(ldn_cmd::scan(*l, r.rq, r.rs), 0u) << c.name;
    uint32_t n = 0;
    std::memcpy(&n, r.rs.data.data(), 4);
    EXPECT_EQ(n, c.found) << c.name;
    // With room for a single record the hit is whichever room comes first, so the comparison is
    // limited to cases where the filter picked room 5.
    if (n == 1 && c.capacity > 1) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 1152), want5) << c.name;
    }
  }
}

}  // namespace

namespace {

// With a room code a relay that shows no open room is asked all the same:
// a room with the code is not counted as open.
TEST_F(Linkplay, WithARoomCodeEveryLanRelayIsAsked) {
  zolt::config_set("net", "server", "auto");
  zolt::config_set("net", "room_code", "NEW");
  linkplay_detail::set_relay_finder(
      [](int) { return std::vector<vnet::FoundRelay>{{0x0A000005u, 39660, 0, "lan"}, {0x7F000001u, 39660, 0, "here"}}; });
  linkplay_detail::set_lobby_factory([this](const vnet::RelayOptions& o) {
    auto l = std::make_shared<FakeLobby>(o);
    vnet::Room r;
    // The room id shows which relay a record came from: 2 for the local one, 1 for the one on the
    // LAN.
    r.room_id = o.server == "127.0.0.1" ? 2 : 1;
    r.max_nodes = 2;
    l->rooms = {r};
    l->version = "relay at " + o.server;
    std::lock_guard<std::mutex> g(made_lock_);
    made_.push_back(l);
    return l;
  });
  auto l = initialized();
  EXPECT_EQ(call(*l, ldn_cmd::open_station), 0u);
  std::vector<uint8_t> out(1152 * 4);
  Request r(std::vector<uint8_t>(8, 0));
  r.rq.b.push_back({reinterpret_cast<uint64_t>(out.data()), out.size()});
  ASSERT_EQ(ldn_cmd::scan(*l, r.rq, r.rs), 0u);
  uint32_t n = 0;
  std::memcpy(&n, r.rs.data.data(), 4);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(made(), 2u);
  EXPECT_EQ(out[20], 2) << "the relay on 127.0.0.0/8 comes first";
  // The second record starts 1152 bytes in, with the low byte of its room id at offset 20 as in
  // the first.
  EXPECT_EQ(out[1152 + 20], 1);
  EXPECT_NE(log().find("ldn: Zaza Duze host 10.0.0.5:39660 (lan, 0 open rooms)"), std::string::npos);
}

}  // namespace
