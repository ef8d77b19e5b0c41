// "ReceiveMessage" (the poll a game makes every frame, the queue empty)
// next to an empty registered command through the same IPC transport; and
// an "IStorageAccessor" read of 64 KiB next to the empty command plus a
// 64 KiB copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/abi.h"
#include "guest/ipc_builder.h"
#include "kernel/mem.h"
#include "kernel/service.h"
#include "kernel/svc.h"
#include "services/services.h"

namespace {

namespace ipc = zolt::ipc;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

constexpr size_t kMessageBytes = 256;
constexpr uint64_t kReadBytes = 64 * 1024;

void setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    zolt::svc_init();
    zolt::services::register_am();
    ipc::register_service("bench:empty", [] {
      return zolt::services::make_iface("bench:empty", [](ipc::Service& s) {
        s.add_cmd(0, "Empty", [](ipc::Request&, ipc::Response&) { return 0u; });
      });
    });
  });
}

uint32_t object(IpcClient& client, uint32_t session, const IpcRequest& request) {
  IpcReply r;
  client.send(session, request, &r);
  return r.result == 0 ? r.move_handle() : 0;
}

std::vector<uint32_t> words_of(const IpcRequest& request) {
  std::vector<uint32_t> words(kMessageBytes / 4, 0);
  request.write(words.data(), kMessageBytes);
  return words;
}

// Sends the prepared message to `session` once per iteration, then runs `after`.
template <class After>
void run(benchmark::State& state, IpcClient& client, uint32_t session, const std::vector<uint32_t>& words,
         After after) {
  Ctx& ctx = client.ctx();
  for (auto _ : state) {
    std::memcpy(client.buffer(), words.data(), kMessageBytes);
    ctx.x[0] = session;
    guest_svc(&ctx, 0x21);
    benchmark::DoNotOptimize(client.buffer()[24]);
    after();
  }
  if (session == 0 || ctx.x[0] != 0) state.SkipWithError("the request failed");
}

void run(benchmark::State& state, IpcClient& client, uint32_t session, const std::vector<uint32_t>& words) {
  run(state, client, session, words, [] {});
}

uint32_t common_state_getter(IpcClient& client) {
  const uint32_t proxy = object(client, client.service("appletOE"), IpcRequest::cmif(0));
  return object(client, proxy, IpcRequest::cmif(0));
}

void BM_EmptyCommand(benchmark::State& state) {
  setup();
  IpcClient client;
  run(state, client, client.service("bench:empty"), words_of(IpcRequest::cmif(0)));
}
BENCHMARK(BM_EmptyCommand);

void BM_ReceiveMessage(benchmark::State& state) {
  setup();
  IpcClient client;
  run(state, client, common_state_getter(client), words_of(IpcRequest::cmif(1)));
}
BENCHMARK(BM_ReceiveMessage);

void BM_StorageRead64K(benchmark::State& state) {
  setup();
  IpcClient client;
  const uint32_t proxy = object(client, client.service("appletOE"), IpcRequest::cmif(0));
  const uint32_t creator = object(client, proxy, IpcRequest::cmif(11));
  const uint32_t storage = object(client, creator, IpcRequest::cmif(10).u64(kReadBytes));
  const uint32_t accessor = object(client, storage, IpcRequest::cmif(0));
  const uint64_t to = zolt::mem::alloc_kernel(kReadBytes, 0x1000);
  run(state, client, accessor, words_of(IpcRequest::cmif(11).u64(0).b(to, kReadBytes)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadBytes));
}
BENCHMARK(BM_StorageRead64K);

void BM_EmptyCommandAndCopy64K(benchmark::State& state) {
  setup();
  IpcClient client;
  const uint32_t session = client.service("bench:empty");
  const std::vector<uint8_t> from(kReadBytes, 0);
  auto* to = reinterpret_cast<uint8_t*>(zolt::mem::alloc_kernel(kReadBytes, 0x1000));
  run(state, client, session, words_of(IpcRequest::cmif(0)), [&] {
    std::memcpy(to, from.data(), kReadBytes);
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadBytes));
}
BENCHMARK(BM_EmptyCommandAndCopy64K);

}  // namespace
