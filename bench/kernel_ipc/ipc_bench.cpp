// An IPC round trip of a 256-byte request answered with 8 bytes, next to a
// plain 256-byte copy: by one client, and by two clients on two threads of
// the one service, which answers inline on each caller's thread;
// GetSystemTick through guest_svc next to a direct call of its
// handler; the supervisor-call entry alone, a handler that does nothing
// through guest_svc next to the same handler called directly; and a typed
// handler behind the thunk next to the same handler written by hand.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "core/abi.h"
#include "guest/ipc_builder.h"
#include "kernel/service.h"
#include "kernel/svc.h"
#include "kernel/svc_thunk.h"

namespace {

namespace ipc = zolt::ipc;
using zolt::test::IpcClient;
using zolt::test::IpcRequest;

constexpr size_t kMessageBytes = 256;

class Answer8 final : public ipc::Service {
 public:
  Answer8() : Service("bench:8") {
    add_cmd(0, "Answer", [](ipc::Request& rq, ipc::Response& rs) {
      rs.push(static_cast<uint64_t>(rq.size));
      return 0u;
    });
  }
};

void setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    zolt::svc_init();
    static auto shared = std::make_shared<Answer8>();
    ipc::register_service("bench:8", [] { return shared; });
  });
}

// Header 8 bytes, CMIF header 16, padding 16: the arguments fill the rest.
std::vector<uint32_t> request_words() {
  std::vector<uint8_t> args(kMessageBytes - 8 - 16 - 16, 0x42);
  std::vector<uint32_t> words(kMessageBytes / 4, 0);
  IpcRequest::cmif(0).bytes(args.data(), args.size()).write(words.data(), kMessageBytes);
  return words;
}

void BM_IpcRoundTrip256To8(benchmark::State& state) {
  setup();
  IpcClient client;
  const uint32_t session = client.service("bench:8");
  const std::vector<uint32_t> words = request_words();
  Ctx& ctx = client.ctx();
  for (auto _ : state) {
    std::memcpy(client.buffer(), words.data(), kMessageBytes);
    ctx.x[0] = session;
    guest_svc(&ctx, 0x21);
    benchmark::DoNotOptimize(client.buffer()[24]);
  }
  if (ctx.x[0] != 0) state.SkipWithError("the request failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageBytes);
  client.close(session);
}
BENCHMARK(BM_IpcRoundTrip256To8)->UseRealTime();

void BM_IpcRoundTrip256To8TwoClientsOfOneInlineService(benchmark::State& state) { BM_IpcRoundTrip256To8(state); }
BENCHMARK(BM_IpcRoundTrip256To8TwoClientsOfOneInlineService)->Threads(2)->UseRealTime();

void BM_Memcpy256(benchmark::State& state) {
  alignas(16) uint8_t from[kMessageBytes], to[kMessageBytes];
  std::memset(from, 0x42, sizeof from);
  for (auto _ : state) {
    void* dst = to;
    const void* src = from;
    benchmark::DoNotOptimize(dst);
    benchmark::DoNotOptimize(src);
    std::memcpy(dst, src, kMessageBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageBytes);
}
BENCHMARK(BM_Memcpy256);

void BM_GuestSvcGetSystemTick(benchmark::State& state) {
  setup();
  Ctx ctx{};
  for (auto _ : state) {
    guest_svc(&ctx, 0x1E);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}
BENCHMARK(BM_GuestSvcGetSystemTick);

void BM_DirectGetSystemTick(benchmark::State& state) {
  setup();
  Ctx ctx{};
  for (auto _ : state) {
    zolt::svc_get_system_tick(&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}
BENCHMARK(BM_DirectGetSystemTick);

// An unused call number for the handler that does nothing.
constexpr uint32_t kNopSvc = 0xBF;

__attribute__((noinline)) void nop_handler(Ctx* ctx) { benchmark::DoNotOptimize(ctx); }

void BM_GuestSvcEntryNop(benchmark::State& state) {
  setup();
  zolt::svc_register(kNopSvc, nop_handler);
  Ctx ctx{};
  for (auto _ : state) guest_svc(&ctx, kNopSvc);
}
BENCHMARK(BM_GuestSvcEntryNop);

void BM_DirectNopHandler(benchmark::State& state) {
  Ctx ctx{};
  void (*handler)(Ctx*) = nop_handler;
  for (auto _ : state) {
    benchmark::DoNotOptimize(handler);
    handler(&ctx);
  }
}
BENCHMARK(BM_DirectNopHandler);

// Reads one argument and answers success, as most calls do.
constexpr uint32_t kTypedSvc = 0xBE;
constexpr uint32_t kByHandSvc = 0xBD;

uint32_t typed_nop(uint64_t a) {
  benchmark::DoNotOptimize(a);
  return 0;
}

void by_hand_nop(Ctx* ctx) {
  uint64_t a = ctx->x[0];
  benchmark::DoNotOptimize(a);
  ctx->x[0] = 0;
}

void BM_GuestSvcEntryTypedHandler(benchmark::State& state) {
  setup();
  zolt::svc_register(kTypedSvc, zolt::kernel::SvcThunk<&typed_nop>::call);
  Ctx ctx{};
  for (auto _ : state) guest_svc(&ctx, kTypedSvc);
}
BENCHMARK(BM_GuestSvcEntryTypedHandler);

void BM_GuestSvcEntryHandWrittenHandler(benchmark::State& state) {
  setup();
  zolt::svc_register(kByHandSvc, by_hand_nop);
  Ctx ctx{};
  for (auto _ : state) guest_svc(&ctx, kByHandSvc);
}
BENCHMARK(BM_GuestSvcEntryHandWrittenHandler);

}  // namespace
