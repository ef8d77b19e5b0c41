// "ReceiveMessage" (the poll a game makes every frame, the queue empty)
// next to an empty registered command through the same IPC transport; and
// an "IStorageAccessor" read of 64 KiB next to the empty command plus a
// 64 KiB copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "../ipc_loop.h"
#include "core/abi.h"
#include "guest/ipc_builder.h"
#include "kernel/mem.h"
#include "kernel/service.h"
#include "kernel/svc.h"
#include "services/services.h"

namespace {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

constexpr uint64_t kReadBytes = 64 * 1024;

void setup() {
  static std::once_flag once;
  // Every benchmark calls setup, in whatever order or selection they run; the flag keeps the
  // services from being registered twice.
  std::call_once(once, [] {
    zolt::svc_init();
    zolt::services::register_am();
    brv_bench::register_empty_command();
  });
}

// Sends a request whose answer is a new object and returns the handle moved back in the reply, or
// 0 if the command reports an error.
uint32_t object(IpcClient& client, uint32_t session, const IpcRequest& request) {
  IpcReply r;
  client.send(session, request, &r);
  return r.result == 0 ? r.move_handle() : 0;
}

using brv_bench::message_words;
using brv_bench::send_each_iteration;

// Two hops: command 0 on the service gives the proxy, and command 0 on the proxy gives the object
// that BM_ReceiveMessage polls.
uint32_t common_state_getter(IpcClient& client) {
  const uint32_t proxy = object(client, client.service("appletOE"), IpcRequest::cmif(0));
  return object(client, proxy, IpcRequest::cmif(0));
}

void BM_EmptyCommand(benchmark::State& state) {
  setup();
  IpcClient client;
  // The request is encoded once, ahead of the loop, so building it is not part of an iteration's
  // cost.
  send_each_iteration(state, client, client.service("bench:nl"), message_words(IpcRequest::cmif(0)));
}
BENCHMARK(BM_EmptyCommand);

void BM_ReceiveMessage(benchmark::State& state) {
  setup();
  IpcClient client;
  send_each_iteration(state, client, common_state_getter(client), message_words(IpcRequest::cmif(1)));
}
BENCHMARK(BM_ReceiveMessage);

void BM_StorageRead64K(benchmark::State& state) {
  setup();
  IpcClient client;
  const uint32_t proxy = object(client, client.service("appletOE"), IpcRequest::cmif(0));
  const uint32_t creator = object(client, proxy, IpcRequest::cmif(11));
  // Creates a storage of exactly the size read below; the accessor opened on it takes the reads.
  const uint32_t storage = object(client, creator, IpcRequest::cmif(10).u64(kReadBytes));
  const uint32_t accessor = object(client, storage, IpcRequest::cmif(0));
  const uint64_t to = zolt::mem::alloc_kernel(kReadBytes, 0x1000);
  // Each iteration asks for the same range, offset 0 and 65536 bytes, into the same buffer.
  send_each_iteration(state, client, accessor, message_words(IpcRequest::cmif(11).u64(0).b(to, kReadBytes)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadBytes));
}
BENCHMARK(BM_StorageRead64K);

void BM_EmptyCommandAndCopy64K(benchmark::State& state) {
  setup();
  IpcClient client;
  const uint32_t session = client.service("bench:nl");
  const std::vector<uint8_t> from(kReadBytes, 0);
  // Allocated just as in BM_StorageRead64K, so both benchmarks write to the same kind of memory.
  auto* to = reinterpret_cast<uint8_t*>(zolt::mem::alloc_kernel(kReadBytes, 0x1000));
  // The callback adds the copy to each iteration's empty command. Nothing reads the destination,
  // so ClobberMemory is what keeps the copy from being optimized away.
  send_each_iteration(state, client, session, message_words(IpcRequest::cmif(0)), [&] {
    std::memcpy(to, from.data(), kReadBytes);
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadBytes));
}
BENCHMARK(BM_EmptyCommandAndCopy64K);

}  // namespace
