// BRV_TEST_MODE=road-coop: a co-op session that a player leaves and joins
// again, over "ldn:u", with the game's datagrams through "bsd:u" on the
// node's 169.254.s.x address.
//   BRV_TEST_COOP_ROLE  "host": Initialize, OpenAccessPoint, CreateNetwork;
//                       answers each "hello <n>" with "welcome <n>" and ends
//                       after the second visit's "goodbye 2".
//                       "station": Initialize, OpenStation, then two visits:
//                       Scan until the network is listed, Connect, send
//                       "hello <n>" until the host welcomes it, say
//                       "goodbye <n>", close the socket and Disconnect.
// Every wait is bounded. It prints:
//   guest: coop network up at a.b.c.d                 (host)
//   guest: coop visit <n> joined at a.b.c.d           (station)
//   guest: coop got '<text>' from a.b.c.d
//   guest: coop visit <n> left                        (station)
//   guest: coop <role> done
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/coop_guest.h"
#include "game/guest_ipc.h"
#include "game/road_mode.h"

namespace testgame {
namespace {

using namespace coop_guest;

constexpr int kVisits = 2;
constexpr uint32_t kHeapBytes = 0x200000;

void tell(const std::string& line) {
  std::printf("guest: coop %s\n", line.c_str());
  std::fflush(stdout);
}

void sleep_ms(Ctx* ctx, uint64_t ms) {
  ctx->x[0] = ms * 1000000;
  guest_svc(ctx, 0x0B);
}

bool fail(const char* what) {
  tell(what);
  return false;
}

bool host(Guest& g, uint32_t ldn, uint64_t mem) {
  std::vector<uint8_t> raw(152, 0);
  raw[0] = 1;
  std::memcpy(raw.data() + 68, "host", 4);
  raw[120] = 0x34;
  raw[120 + 18] = 4;
  raw[120 + 20] = 1;
  if (g.send(ldn, IpcRequest::cmif(200)).result != 0) return fail("OpenAccessPoint failed");
  if (g.send(ldn, IpcRequest::cmif(202).bytes(raw.data(), raw.size())).result != 0) return fail("CreateNetwork failed");
  Socket s(g, mem);
  if (!s.open()) return fail("has no socket");
  tell("network up at " + dotted(own_address(g, ldn)));
  std::string text;
  uint32_t from = 0;
  int welcomed = 0;
  // Each visit sends until it is welcomed, then says goodbye.
  for (int i = 0; i < 900; ++i) {
    if (!s.receive(100, &text, &from)) continue;
    for (int n = 1; n <= kVisits; ++n) {
      if (text == "hello " + std::to_string(n) && s.send_to(from, "welcome " + std::to_string(n))) welcomed |= 1 << n;
    }
    if (text == "goodbye " + std::to_string(kVisits)) return welcomed == (1 << 1 | 1 << 2);
  }
  return fail("heard no last goodbye");
}

bool visit(Ctx* ctx, Guest& g, uint32_t ldn, uint64_t mem, int n) {
  const uint8_t filter[8] = {};
  uint32_t found = 0;
  for (int i = 0; i < 60 && found == 0; ++i) {
    const IpcReply r = g.send(ldn, IpcRequest::cmif(102).bytes(filter, 8).b(mem + 0x1000, kScanResults));
    found = r.result == 0 ? r.u32(0) : 0;
    if (found == 0) sleep_ms(ctx, 250);
  }
  if (found == 0) return fail("Scan listed no network");
  std::vector<uint8_t> connect(120, 0);
  connect[0] = 1;
  std::memcpy(connect.data() + 68, "station", 7);
  connect[116] = 1;
  if (g.send(ldn, IpcRequest::cmif(302).bytes(connect.data(), connect.size()).x(mem + 0x1000, kScanResults)).result !=
      0)
    return fail("Connect failed");
  const uint32_t own = own_address(g, ldn);
  tell("visit " + std::to_string(n) + " joined at " + dotted(own));
  const uint32_t host_ip = (own & 0xFFFFFF00u) | 1;
  bool welcomed = false;
  {
    Socket s(g, mem);
    if (!s.open()) return fail("has no socket");
    std::string text;
    uint32_t from = 0;
    const std::string hello = "hello " + std::to_string(n), welcome = "welcome " + std::to_string(n);
    for (int i = 0; i < 40 && !welcomed; ++i) {
      s.send_to(host_ip, hello);
      welcomed = s.receive(500, &text, &from) && text == welcome;
    }
    // A goodbye the host may miss is sent more than once.
    if (welcomed)
      for (int k = 0; k < 3; ++k) s.send_to(host_ip, "goodbye " + std::to_string(n));
  }
  if (g.send(ldn, IpcRequest::cmif(304)).result != 0) return fail("Disconnect failed");
  if (!welcomed) return fail("had no answer from the host");
  tell("visit " + std::to_string(n) + " left");
  return true;
}

bool station(Ctx* ctx, Guest& g, uint32_t ldn, uint64_t mem) {
  if (g.send(ldn, IpcRequest::cmif(300)).result != 0) return fail("OpenStation failed");
  for (int n = 1; n <= kVisits; ++n)
    if (!visit(ctx, g, ldn, mem, n)) return false;
  g.send(ldn, IpcRequest::cmif(301));
  return true;
}

}  // namespace

void road_coop_run(Ctx* ctx) {
  const char* chosen = std::getenv("BRV_TEST_COOP_ROLE");
  const std::string role = chosen ? chosen : "";
  ctx->x[1] = kHeapBytes;
  guest_svc(ctx, 0x01);
  const uint64_t mem = ctx->x[0] == 0 ? ctx->x[1] : 0;
  Guest g(ctx);
  const uint32_t ldn = g.object(g.client().service("ldn:u"), IpcRequest::cmif(0));
  if (mem == 0 || ldn == 0 || g.send(ldn, IpcRequest::cmif(400)).result != 0) {
    fail("has no local wireless");
    ctx->x[0] = 1;
    return;
  }
  const bool ok = role == "host" ? host(g, ldn, mem) : station(ctx, g, ldn, mem);
  // The host stays up a moment so the goodbyes it did not read still land.
  if (role == "host") sleep_ms(ctx, 200);
  g.send(ldn, IpcRequest::cmif(401));
  if (ok) tell(role + " done");
  ctx->x[0] = ok ? 0 : 1;
}

}  // namespace testgame
