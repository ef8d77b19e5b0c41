// BRV_TEST_MODE=coop: local wireless as the game uses it, over "ldn:u", and
// its datagrams through "bsd:u" on the node's 169.254.s.x address.
//   BRV_TEST_COOP_ROLE  "host": Initialize, OpenAccessPoint, CreateNetwork;
//                       waits for the station's datagram and answers it,
//                       then waits for the station's goodbye.
//                       "station": Initialize, OpenStation, Scan until the
//                       network is listed, Connect; sends to the host until
//                       it answers, then says goodbye.
// Every wait is bounded. It prints:
//   guest: coop network up at a.b.c.d       (host)
//   guest: coop joined at a.b.c.d           (station)
//   guest: coop got '<text>' from a.b.c.d
//   guest: coop <role> done
#include "game/coop_relay_mode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/guest_ipc.h"

namespace testgame {
namespace {

constexpr uint16_t kGamePort = 5000;
constexpr uint32_t kAfInet = 2, kSockDgram = 2;
constexpr int kScanResults = 1152;

std::string dotted(uint32_t ip) {
  char t[20];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255, ip & 255);
  return t;
}

// The game's UDP socket on "bsd:u", its buffers in guest memory at `mem`.
class Socket {
 public:
  Socket(Guest& g, uint64_t mem) : g_(g), mem_(mem) { bsd_ = g.client().service("bsd:u"); }

  bool open() {
    const IpcReply r = g_.send(bsd_, IpcRequest::cmif(2).u32(kAfInet).u32(kSockDgram).u32(0));
    s_ = static_cast<int32_t>(r.u32(0));
    if (r.result != 0 || s_ < 0) return false;
    address(0, kGamePort);
    return g_.send(bsd_, IpcRequest::cmif(13).u32(id()).a(mem_, 16)).u32(0) == 0;
  }
  bool send_to(uint32_t ip, const std::string& text) {
    address(ip, kGamePort);
    std::memcpy(at(16), text.data(), text.size());
    const IpcReply r = g_.send(bsd_, IpcRequest::cmif(11).u32(id()).u32(0).a(mem_ + 16, text.size()).a(mem_, 16));
    return static_cast<int32_t>(r.u32(0)) == static_cast<int32_t>(text.size());
  }
  // The next datagram within `ms`: its text, and its source in `from`.
  bool receive(int ms, std::string* text, uint32_t* from) {
    const int32_t item[2] = {s_, 1};
    std::memcpy(at(0x100), item, 8);
    const IpcReply p = g_.send(bsd_, IpcRequest::cmif(6).u32(1).u32(static_cast<uint32_t>(ms)).a(mem_ + 0x100, 8).b(
                                         mem_ + 0x200, 8));
    if (static_cast<int32_t>(p.u32(0)) != 1) return false;
    const IpcReply r =
        g_.send(bsd_, IpcRequest::cmif(9).u32(id()).u32(0).b(mem_ + 0x300, 256).b(mem_ + 0x400, 16));
    const int32_t n = static_cast<int32_t>(r.u32(0));
    if (n <= 0) return false;
    const uint8_t* a = at(0x400);
    *from = uint32_t{a[4]} << 24 | uint32_t{a[5]} << 16 | uint32_t{a[6]} << 8 | a[7];
    text->assign(reinterpret_cast<const char*>(at(0x300)), static_cast<size_t>(n));
    std::printf("guest: coop got '%s' from %s\n", text->c_str(), dotted(*from).c_str());
    std::fflush(stdout);
    return true;
  }

 private:
  uint8_t* at(uint64_t offset) { return reinterpret_cast<uint8_t*>(mem_ + offset); }
  uint32_t id() const { return static_cast<uint32_t>(s_); }
  void address(uint32_t ip, uint16_t port) {
    const uint8_t a[16] = {16,
                           2,
                           static_cast<uint8_t>(port >> 8),
                           static_cast<uint8_t>(port),
                           static_cast<uint8_t>(ip >> 24),
                           static_cast<uint8_t>(ip >> 16),
                           static_cast<uint8_t>(ip >> 8),
                           static_cast<uint8_t>(ip)};
    std::memcpy(at(0), a, 16);
  }

  Guest& g_;
  uint64_t mem_;
  uint32_t bsd_ = 0;
  int32_t s_ = -1;
};

uint32_t own_address(Guest& g, uint32_t ldn) {
  const IpcReply r = g.send(ldn, IpcRequest::cmif(2));
  return r.result == 0 ? r.u32(0) : 0;
}

void sleep_ms(Ctx* ctx, uint64_t ms) {
  ctx->x[0] = ms * 1000000;
  guest_svc(ctx, 0x0B);
}

bool host(Guest& g, uint32_t ldn, uint64_t mem) {
  std::vector<uint8_t> raw(152, 0);
  raw[0] = 1;
  std::memcpy(raw.data() + 68, "host", 4);
  raw[120] = 0x34;
  raw[120 + 18] = 4;
  raw[120 + 20] = 1;
  if (g.send(ldn, IpcRequest::cmif(200)).result != 0) return say("OpenAccessPoint failed"), false;
  if (g.send(ldn, IpcRequest::cmif(202).bytes(raw.data(), raw.size())).result != 0)
    return say("CreateNetwork failed"), false;
  const uint32_t own = own_address(g, ldn);
  Socket s(g, mem);
  if (!s.open()) return say("no socket"), false;
  std::printf("guest: coop network up at %s\n", dotted(own).c_str());
  std::fflush(stdout);
  std::string text;
  uint32_t from = 0;
  bool answered = false;
  // The station sends until it hears back, then says goodbye.
  for (int i = 0; i < 300; ++i) {
    if (!s.receive(100, &text, &from)) continue;
    if (text == "to host" && !answered) answered = s.send_to(from, "to station");
    if (text == "goodbye") return answered;
  }
  return say("no goodbye from the station"), false;
}

bool station(Ctx* ctx, Guest& g, uint32_t ldn, uint64_t mem) {
  if (g.send(ldn, IpcRequest::cmif(300)).result != 0) return say("OpenStation failed"), false;
  const uint8_t filter[8] = {};
  uint32_t found = 0;
  for (int i = 0; i < 60 && found == 0; ++i) {
    const IpcReply r = g.send(ldn, IpcRequest::cmif(102).bytes(filter, 8).b(mem + 0x1000, kScanResults));
    found = r.result == 0 ? r.u32(0) : 0;
    if (found == 0) sleep_ms(ctx, 250);
  }
  if (found == 0) return say("Scan listed no network"), false;
  std::vector<uint8_t> connect(120, 0);
  connect[0] = 1;
  std::memcpy(connect.data() + 68, "station", 7);
  connect[116] = 1;
  if (g.send(ldn, IpcRequest::cmif(302).bytes(connect.data(), connect.size()).x(mem + 0x1000, kScanResults)).result !=
      0)
    return say("Connect failed"), false;
  const uint32_t own = own_address(g, ldn);
  std::printf("guest: coop joined at %s\n", dotted(own).c_str());
  std::fflush(stdout);
  const uint32_t host_ip = (own & 0xFFFFFF00u) | 1;
  Socket s(g, mem);
  if (!s.open()) return say("no socket"), false;
  std::string text;
  uint32_t from = 0;
  for (int i = 0; i < 40; ++i) {
    s.send_to(host_ip, "to host");
    if (s.receive(500, &text, &from) && text == "to station") {
      // A goodbye the host may miss is sent more than once.
      for (int k = 0; k < 3; ++k) s.send_to(host_ip, "goodbye");
      return true;
    }
  }
  return say("no answer from the host"), false;
}

}  // namespace

void coop_mode(Ctx* ctx, uint64_t mem) {
  const char* chosen = std::getenv("BRV_TEST_COOP_ROLE");
  const std::string role = chosen ? chosen : "";
  Guest g(ctx);
  const uint32_t ldn = g.object(g.client().service("ldn:u"), IpcRequest::cmif(0));
  if (ldn == 0 || g.send(ldn, IpcRequest::cmif(400)).result != 0) return say("no local wireless");
  const bool ok = role == "host" ? host(g, ldn, mem) : station(ctx, g, ldn, mem);
  // The host stays up a moment so the goodbyes it did not read still land.
  if (role == "host") sleep_ms(ctx, 200);
  g.send(ldn, IpcRequest::cmif(401));
  if (ok) std::printf("guest: coop %s done\n", role.c_str());
  std::fflush(stdout);
}

}  // namespace testgame
