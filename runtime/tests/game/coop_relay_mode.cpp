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

#include "game/coop_guest.h"
#include "game/guest_ipc.h"

namespace testgame {
namespace {

using namespace coop_guest;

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
