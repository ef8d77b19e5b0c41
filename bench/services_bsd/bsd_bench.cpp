// The socket service's cost on the game's datagram road: one 512-byte
// SendTo and one 512-byte RecvFrom through "bsd:u" on a co-op socket of a
// hosting node, next to the same coop_vnet_sendto and coop_vnet_recvfrom
// made directly. Each round also hands the socket one datagram from the
// node's delivery side, so the receive never waits.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/null_log.h"
#include "core/abi.h"
#include "core/config.h"
#include "guest/ipc_builder.h"
#include "kernel/svc.h"
#include "net/coop/cvnet.h"
#include "net/node/ctransport.h"
#include "services/ldn/coop.h"
#include "services/ldn/ldn.h"
#include "services/services.h"

namespace {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;
namespace coop = zolt::coop;

constexpr size_t kPayload = 512;
constexpr uint16_t kPort = 7000;

struct Rig {
  IpcClient client;
  uint32_t bsd = 0;
  uint32_t ldn = 0;
  coop::coop_node* node = nullptr;
  uint32_t own = 0;
  int socket = -1;
  bool ok = false;
};

// A hosting node with one bound co-op socket; made once per process.
Rig& rig() {
  static Rig* const r = [] {
    auto* rig = new Rig;
    benchlog::open_null_log();
    const std::string dir = "/tmp/bsd_bench_" + std::to_string(::getpid());
    zolt::config_set("fs", "save_dir", dir.c_str());
    zolt::config_set("net", "mode", "host:0");
    zolt::config_set("net", "uid", "00112233445566778899aabbccddeeff");
    zolt::services::register_network();
    IpcReply reply;
    const uint32_t creator = rig->client.service("ldn:u");
    rig->client.send(creator, IpcRequest::cmif(0), &reply);
    rig->ldn = reply.move_handle();
    rig->client.send(rig->ldn, IpcRequest::cmif(400), &reply);
    rig->client.send(rig->ldn, IpcRequest::cmif(200), &reply);
    std::vector<uint8_t> create(152, 0);
    create[0] = 1;                                   // security mode
    std::memcpy(create.data() + 68, "bench", 5);     // user name
    const uint64_t id = 0x0100ABCD00001234ull;
    std::memcpy(create.data() + 120, &id, 8);
    create[120 + 18] = 8;                            // node count max
    create[120 + 20] = 1;                            // local communication version
    rig->client.send(rig->ldn, IpcRequest::cmif(202).bytes(create.data(), create.size()), &reply);
    if (reply.result != 0) return rig;
    rig->client.send(rig->ldn, IpcRequest::cmif(2), &reply);
    rig->own = reply.u32(0);
    rig->node = zolt::services::coop_node_of(zolt::services::ldn_native_node());
    rig->bsd = rig->client.service("bsd:u");
    rig->client.send(rig->bsd, IpcRequest::cmif(2).u32(2).u32(2).u32(0), &reply);
    rig->socket = static_cast<int32_t>(reply.u32(0));
    uint8_t addr[16] = {16, 2, kPort >> 8, kPort & 255};
    std::memcpy(reinterpret_cast<void*>(rig->client.scratch()), addr, 16);
    rig->client.send(rig->bsd, IpcRequest::cmif(13).u32(static_cast<uint32_t>(rig->socket)).a(rig->client.scratch(), 16),
                     &reply);
    rig->ok = rig->node != nullptr && rig->socket >= coop::kFirstVirtualFd && reply.u32(0) == 0;
    return rig;
  }();
  return *r;
}

void deliver(Rig& r, const uint8_t* payload) {
  coop::cnode_lock(r.node);
  coop::cvnet_deliver(r.node, (r.own & 0xFFFFFF00u) | 2, 9000, r.own, kPort, payload, kPayload);
  coop::cnode_unlock(r.node);
}

// The station's address (no station is there: the host drops the datagram
// after routing it, as it does for a member that has gone).
void station_addr(const Rig& r, uint8_t out[16]) { coop::cvnet_sockaddr(out, (r.own & 0xFFFFFF00u) | 2, 9000); }

void BM_BsdSendToRecvFrom512(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) {
    state.SkipWithError("no hosting node");
    return;
  }
  // Guest memory: the payload, the destination, the receive buffer, the source.
  const uint64_t base = r.client.scratch();
  const uint64_t data = base, to = base + 0x200, in = base + 0x300, from = base + 0x500;
  std::memset(reinterpret_cast<void*>(data), 0x5A, kPayload);
  station_addr(r, reinterpret_cast<uint8_t*>(to));
  std::vector<uint32_t> send_words(64), recv_words(64);
  IpcRequest::cmif(11).u32(static_cast<uint32_t>(r.socket)).u32(0).a(data, kPayload).a(to, 16).write(send_words.data(),
                                                                                                       256);
  IpcRequest::cmif(9).u32(static_cast<uint32_t>(r.socket)).u32(0).b(in, kPayload).b(from, 16).write(recv_words.data(),
                                                                                                      256);
  std::vector<uint8_t> payload(kPayload, 0x33);
  Ctx& ctx = r.client.ctx();
  uint32_t bad = 0;
  for (auto _ : state) {
    std::memcpy(r.client.buffer(), send_words.data(), 256);
    ctx.x[0] = r.bsd;
    guest_svc(&ctx, 0x21);
    deliver(r, payload.data());
    std::memcpy(r.client.buffer(), recv_words.data(), 256);
    ctx.x[0] = r.bsd;
    guest_svc(&ctx, 0x21);
    bad |= static_cast<uint32_t>(ctx.x[0]);
    benchmark::DoNotOptimize(r.client.buffer()[24]);
  }
  if (bad != 0) state.SkipWithError("a request failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_BsdSendToRecvFrom512)->UseRealTime();

void BM_CoopSendToRecvFrom512Direct(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) {
    state.SkipWithError("no hosting node");
    return;
  }
  uint8_t to[16];
  station_addr(r, to);
  std::vector<uint8_t> data(kPayload, 0x5A), in(kPayload), payload(kPayload, 0x33);
  uint8_t from[16];
  for (auto _ : state) {
    benchmark::DoNotOptimize(coop::coop_vnet_sendto(r.node, r.socket, data.data(), kPayload, 0, to, 16));
    deliver(r, payload.data());
    uint32_t from_length = 16;
    benchmark::DoNotOptimize(
        coop::coop_vnet_recvfrom(r.node, r.socket, in.data(), in.size(), 0, from, &from_length));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_CoopSendToRecvFrom512Direct)->UseRealTime();

}  // namespace
