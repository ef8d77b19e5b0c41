// Test-game mode "display-timing": what a game's frame clock rests on, asked
// over real IPC: the display's mode and resolution, the vsync event's beat
// measured on the guest system counter, and the time service's clocks read
// both through their commands and through the time shared memory the way
// the game's own time library reads it (the steady internal offset added to
// the counter, the game clock's context).
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/abi.h"
#include "game/guest_ipc.h"
#include "game/timing_mode.h"
#include "kernel/mem.h"

namespace {

using namespace testgame;

constexpr int kBeats = 30;
constexpr uint64_t kTimeShmAt = zolt::mem::kAliasBase + 0x20000000;

uint64_t tick(Ctx* ctx) {
  guest_svc(ctx, 0x1E);
  return ctx->x[0];
}

// The counter's rate as the game reads it, from the frequency register.
uint64_t tick_hz(Ctx* ctx) { return guest_mrs(ctx, zolt::kSysregCounterFrequency); }

int64_t i64_at(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void display(Guest& g, Ctx* ctx) {
  const uint32_t app = g.object(g.client().service("vi:u"), IpcRequest::cmif(0));
  if (app == 0) return say("no display service");
  const IpcReply res = g.send(app, IpcRequest::cmif(1102));
  const uint32_t sys = g.object(app, IpcRequest::cmif(101));
  const IpcReply mode = g.send(sys, IpcRequest::cmif(3200));
  if (res.result != 0 || mode.result != 0) return say("no display mode");
  float refresh;
  const uint32_t bits = mode.u32(8);
  std::memcpy(&refresh, &bits, 4);
  std::printf("guest: display resolution %" PRIu64 "x%" PRIu64 ", mode %ux%u at %.3f Hz\n", res.u64(0), res.u64(8),
              mode.u32(0), mode.u32(4), static_cast<double>(refresh));

  uint8_t name[64] = {'D', 'e', 'f', 'a', 'u', 'l', 't'};
  const IpcReply opened = g.send(app, IpcRequest::cmif(1010).bytes(name, 64));
  const IpcReply v = g.send(app, IpcRequest::cmif(5202).u64(opened.u64(0)));
  if (opened.result != 0 || v.result != 0 || v.message.copy_handles.empty()) return say("no vsync event");
  const uint32_t vsync = v.message.copy_handles[0];
  // One beat first, so the count starts on a signal rather than mid-period.
  if (!g.wait(vsync)) return say("vsync wait timed out");
  ctx->x[0] = vsync;
  guest_svc(ctx, 0x17);
  const uint64_t t0 = tick(ctx);
  for (int i = 0; i < kBeats; ++i) {
    if (!g.wait(vsync)) return say("vsync wait timed out");
    ctx->x[0] = vsync;
    guest_svc(ctx, 0x17);
  }
  const uint64_t ticks = tick(ctx) - t0;
  std::printf("guest: %d vsync beats in %" PRIu64 " us of the system counter\n", kBeats,
              ticks * 1000000 / tick_hz(ctx));
}

void clocks(Guest& g, Ctx* ctx) {
  const uint32_t time = g.client().service("time:u");
  const uint32_t user = g.object(time, IpcRequest::cmif(0));
  const uint32_t network = g.object(time, IpcRequest::cmif(1));
  const uint32_t steady = g.object(time, IpcRequest::cmif(2));
  const IpcReply shm = g.send(time, IpcRequest::cmif(20));
  if (user == 0 || network == 0 || steady == 0 || shm.result != 0 || shm.message.copy_handles.empty())
    return say("no clocks");
  ctx->x[0] = shm.message.copy_handles[0];
  ctx->x[1] = kTimeShmAt;
  ctx->x[2] = 0x1000;
  ctx->x[3] = 1;
  guest_svc(ctx, 0x13);
  if (ctx->x[0] != 0) return say("time shared memory not mapped");

  const IpcReply point = g.send(steady, IpcRequest::cmif(0));
  const uint64_t t = tick(ctx), hz = tick_hz(ctx);
  const uint64_t counter_ns = t / hz * 1000000000ull + t % hz * 1000000000ull / hz;
  const auto* m = reinterpret_cast<const uint8_t*>(kTimeShmAt);
  // Each block: a counter, then two copies; the counter's low bit picks one.
  const uint8_t* steady_copy = m + 0x008 + (u32_at(m + 0x000) & 1) * 24;
  const uint8_t* game_copy = m + 0x040 + (u32_at(m + 0x038) & 1) * 32;
  const int64_t shm_steady_s = (static_cast<int64_t>(counter_ns) + i64_at(steady_copy)) / 1000000000;
  char point_source[17] = {}, shm_source[17] = {};
  if (point.data.size() >= 24) std::memcpy(point_source, point.data.data() + 8, 16);
  std::memcpy(shm_source, steady_copy + 8, 16);
  std::printf("guest: steady clock %" PRId64 " s (%s), from the shared memory %" PRId64 " s (%s)\n", static_cast<int64_t>(point.u64(0)),
              point_source, shm_steady_s, shm_source);

  const int64_t user_now = static_cast<int64_t>(g.send(user, IpcRequest::cmif(0)).u64(0));
  const int64_t network_now = static_cast<int64_t>(g.send(network, IpcRequest::cmif(0)).u64(0));
  const int64_t game_from_shm = i64_at(game_copy) + shm_steady_s;
  std::printf("guest: user clock %" PRId64 ", network clock %" PRId64 ", game clock from the shared memory %" PRId64
              "\n",
              user_now, network_now, game_from_shm);
}

}  // namespace

namespace testgame {

void display_timing_mode(Ctx* ctx) {
  Guest g(ctx);
  display(g, ctx);
  clocks(g, ctx);
  std::fflush(stdout);
}

}  // namespace testgame
