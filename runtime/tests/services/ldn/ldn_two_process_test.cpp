// Local co-op between two game processes on 127.0.0.1, each reaching "ldn:u"
// through a guest's IPC with its own [net] settings: the host creates the
// network, the station scans, joins and reads its address, the host sees it
// arrive, and DestroyNetwork sends the station back with reason 3. Again
// with internet play and one room code, and with a wrong code that the
// host refuses. Every child is killed when it outlives its time.
#include <filesystem>

#include "two_process_kit.h"

namespace {

using namespace twoproc;
namespace fs = std::filesystem;

// A parent process forks a host child and a station child and passes one-letter words between
// their pipes: R when the network is up, J when the station has made its connect attempt, D when
// the network is gone, E when the station has finished. The children share a directory and a port
// number but no memory, so the words alone keep their steps in order. Each child checks its own
// side and leaves through Game::fail on a mismatch, which the parent reads as a non-zero exit
// code. In the refused case the exchange stops after J.
constexpr char kRoom[] = "0123-4567-89AB-CDEF";

// The input of command 202. The 2 at offset 2 is the passphrase length and must agree with the
// bytes copied to offset 4; join_process puts the same length and text in its connect input.
std::vector<uint8_t> create_raw() {
  std::vector<uint8_t> raw(152, 0);
  const char pass[] = "pw";
  raw[0] = 1;
  raw[2] = 2;
  std::memcpy(raw.data() + 4, pass, 2);
  std::memcpy(raw.data() + 68, "host", 4);
  raw[120] = 0x34;
  raw[120 + 18] = 4;  // node count max
  raw[120 + 20] = 1;  // local communication version
  return raw;
}

int host_process(const std::string& dir, uint16_t port, bool internet, int in, int out, bool expect_join) {
  Game g(dir, "host:" + std::to_string(port), "11111111111111111111111111111111", internet,
         internet ? kRoom : nullptr);
  if (g.call(IpcRequest::cmif(400)).result != 0) g.fail("Initialize");
  if (g.call(IpcRequest::cmif(200)).result != 0) g.fail("OpenAccessPoint");
  const auto raw = create_raw();
  if (g.call(IpcRequest::cmif(202).bytes(raw.data(), raw.size())).result != 0) g.fail("CreateNetwork");
  // R is sent after CreateNetwork has answered, because the parent forks the station on this word
  // and the station scans a limited number of times.
  say(out, 'R');
  if (!wait_byte(in, 'J', 15000)) g.fail("no word from the station");
  if (expect_join) {
    uint8_t* info = g.scratch();
    uint8_t* update = info + 1152;
    bool arrived = false;
    // Polls command 101, which fills 1152 bytes of network info and then 64 bytes of update flags.
    // The flag is latched in arrived, so a change reported by one poll still counts when info[103]
    // reaches 2 in a later one.
    g.until(
        [&] {
          const IpcReply r = g.call(
              IpcRequest::cmif(101).b(g.scratch_address(), 1152).b(g.scratch_address() + 1152, 64));
          arrived = arrived || (r.result == 0 && (update[8] & 1) != 0);
          return arrived && info[103] == 2;
        },
        5000);
    if (!arrived) g.fail("GetNetworkInfoLatestUpdate never reported the station");
    if (g.call(IpcRequest::cmif(204)).result != 0) g.fail("DestroyNetwork");
    if (g.state() != 2) g.fail("state after DestroyNetwork");
    say(out, 'D');
    // The host process stays alive until the station has checked its state and reason, so what the
    // station sees comes from DestroyNetwork and not from the end of this process.
    if (!wait_byte(in, 'E', 15000)) g.fail("the station did not finish");
  } else if (!g.until([&] { return g.log().find("did not prove the room code") != std::string::npos; }, 5000)) {
    g.fail("no refusal line");
  }
  g.call(IpcRequest::cmif(401));
  return 0;
}

int join_process(const std::string& dir, uint16_t port, bool internet, const char* room, int in, int out,
                 bool expect_join) {
  Game g(dir, "join:127.0.0.1:" + std::to_string(port), "22222222222222222222222222222222", internet, room);
  if (g.call(IpcRequest::cmif(400)).result != 0) g.fail("Initialize");
  if (g.call(IpcRequest::cmif(300)).result != 0) g.fail("OpenStation");
  const uint8_t raw8[8] = {};
  uint32_t found = 0;
  // Stops at the first scan that lists something. The refused case scans three times and expects
  // all three to stay empty; a hit ends the loop early and fails below.
  for (int i = 0; i < (expect_join ? 10 : 3) && found == 0; ++i) {
    const IpcReply r = g.call(IpcRequest::cmif(102).bytes(raw8, 8).b(g.scratch_address(), 1152));
    if (r.result != 0) g.fail("Scan");
    found = r.u32(0);
  }
  std::vector<uint8_t> connect(120, 0);
  connect[0] = 1;
  connect[2] = 2;
  std::memcpy(connect.data() + 4, "pw", 2);
  std::memcpy(connect.data() + 68, "station", 7);
  connect[116] = 1;
  if (!expect_join) {
    if (found != 0) g.fail("a station with another code saw the network");
    const IpcReply r = g.call(IpcRequest::cmif(302).bytes(connect.data(), connect.size()).x(g.scratch_address(), 1152));
    // 0x82CB splits into module 0x82CB % 512 = 203 and description 0x82CB / 512 = 65, so another
    // kind of failure does not pass for the refusal.
    if (r.result != 0x82CB) g.fail("Connect without the code");
    // J is sent although the join was refused: it means that the attempt is over and the host can
    // start looking for its refusal line.
    say(out, 'J');
    return 0;
  }
  if (found != 1) g.fail("Scan did not list the network");
  // The network info passed here is what Scan left in scratch, so nothing may write to scratch
  // between the two calls.
  const IpcReply c = g.call(IpcRequest::cmif(302).bytes(connect.data(), connect.size()).x(g.scratch_address(), 1152));
  if (c.result != 0) g.fail("Connect");
  if (g.state() != 5) g.fail("state after Connect");
  const IpcReply ip = g.call(IpcRequest::cmif(2));
  // The address comes as a number with the first octet on top: 0xA9FE0702 would be 169.254.7.2.
  // The test wants 169.254 in front and 2 at the end, and leaves the third octet open.
  if (ip.result != 0 || (ip.u32(0) & 255) != 2 || (ip.u32(0) >> 16) != 0xA9FE) g.fail("GetIpv4Address");
  say(out, 'J');
  if (!wait_byte(in, 'D', 15000)) g.fail("the host did not destroy the network");
  // D comes through the parent's pipes and can overtake the host's notice on the network, so the
  // state is polled rather than read once.
  if (!g.until([&] { return g.state() == 4; }, 5000)) g.fail("still joined");
  if ((g.call(IpcRequest::cmif(3)).u32(0) & 0xFFFF) != 3) g.fail("disconnect reason");
  g.call(IpcRequest::cmif(401));
  say(out, 'E');
  return 0;
}

// Host and station; the parent relays their words.
void play(bool internet, const char* station_room, bool expect_join) {
  const char* t = std::getenv("TMPDIR");
  // The process id and the suffixes keep runs apart: the LAN case ends in _l, internet play in _i,
  // the wrong code in _i_w.
  const std::string dir = std::string(t ? t : "/tmp") + "/ldn_2p_" + std::to_string(::getpid()) +
                          (internet ? "_i" : "_l") + (expect_join ? "" : "_w");
  fs::create_directories(dir);
  const uint16_t port = free_port();
  // One deadline covers both children and starts before the first fork, so reaping the second does
  // not get a fresh 40 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  Child host = spawn([&](int in, int out) { return host_process(dir, port, internet, in, out, expect_join); });
  ASSERT_GT(host.pid, 0);
  ASSERT_TRUE(wait_byte(host.from, 'R', 15000)) << "the host did not create its network";
  Child join = spawn(
      [&](int in, int out) { return join_process(dir, port, internet, station_room, in, out, expect_join); });
  ASSERT_GT(join.pid, 0);
  // From here on the checks are EXPECT, so a failed step still reaches the two reap calls and the
  // removal of the directory.
  EXPECT_TRUE(wait_byte(join.from, 'J', 20000)) << "the station did not join";
  say(host.to, 'J');
  if (expect_join) {
    EXPECT_TRUE(wait_byte(host.from, 'D', 15000)) << "the host did not see the station";
    say(join.to, 'D');
    EXPECT_TRUE(wait_byte(join.from, 'E', 15000)) << "the station did not go back to state 4";
    say(host.to, 'E');
  }
  EXPECT_EQ(reap(join, deadline), 0) << "station";
  EXPECT_EQ(reap(host, deadline), 0) << "host";
  fs::remove_all(dir);
}

TEST(LdnTwoProcesses, OnTheLan) { play(false, nullptr, true); }
TEST(LdnTwoProcesses, InternetPlayWithOneRoomCode) { play(true, kRoom, true); }
TEST(LdnTwoProcesses, AWrongRoomCodeIsRefused) { play(true, "FEDC-BA98-7654-3210", false); }

}  // namespace
