// An Opus packet decoded (into silence) into a 3840-byte output through the
// IPC transport, next to the empty registered command on the same transport
// plus a memset of the same 3840 bytes: the decode should cost little more
// than clearing the output.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "../ipc_loop.h"
#include "guest/ipc_builder.h"
#include "kernel/mem.h"
#include "kernel/service.h"
#include "kernel/svc.h"
#include "services/services.h"

namespace {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

constexpr uint64_t kOutBytes = 3840;  // 20 ms of 48 kHz stereo
// Port names reach the service manager as at most eight characters.
constexpr const char* kEmptyPort = "mnr:nop";

void setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    zolt::svc_init();
    zolt::services::register_misc();
    zolt::ipc::register_service(kEmptyPort, [] {
      return zolt::services::make_iface(kEmptyPort, [](zolt::ipc::Service& s) {
        s.add_cmd(0, "Empty", [](zolt::ipc::Request&, zolt::ipc::Response&) { return 0u; });
      });
    });
  });
}

void BM_OpusDecodeInterleaved3840(benchmark::State& state) {
  setup();
  IpcClient client;
  IpcReply opened;
  client.send(client.service("hwopus"), IpcRequest::cmif(0).u32(48000).u32(2), &opened);
  const uint32_t decoder = opened.result == 0 ? opened.move_handle() : 0;
  auto* packet = reinterpret_cast<uint8_t*>(zolt::mem::alloc_kernel(0x1000, 0x1000));
  auto* out = reinterpret_cast<uint8_t*>(zolt::mem::alloc_kernel(kOutBytes, 0x1000));
  const uint8_t bytes[] = {0, 0, 0, 3, 0, 0, 0, 0, 0xFC, 0x12, 0x34};  // CELT 20 ms: 960 samples
  std::memcpy(packet, bytes, sizeof bytes);
  const IpcRequest rq = IpcRequest::cmif(8)
                            .a(reinterpret_cast<uint64_t>(packet), sizeof bytes)
                            .b(reinterpret_cast<uint64_t>(out), kOutBytes);
  brv_bench::send_each_iteration(state, client, decoder, brv_bench::message_words(rq));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutBytes));
}
BENCHMARK(BM_OpusDecodeInterleaved3840);

void BM_EmptyCommandAndMemset3840(benchmark::State& state) {
  setup();
  IpcClient client;
  const uint32_t session = client.service(kEmptyPort);
  auto* out = reinterpret_cast<uint8_t*>(zolt::mem::alloc_kernel(kOutBytes, 0x1000));
  brv_bench::send_each_iteration(state, client, session, brv_bench::message_words(IpcRequest::cmif(0)), [&] {
    std::memset(out, 0, kOutBytes);
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutBytes));
}
BENCHMARK(BM_EmptyCommandAndMemset3840);

// The same, the message carrying the decode's two buffers: what the
// transport's buffer checks cost apart from the decoder.
void BM_EmptyCommandWithBuffersAndMemset3840(benchmark::State& state) {
  setup();
  IpcClient client;
  const uint32_t session = client.service(kEmptyPort);
  auto* packet = reinterpret_cast<uint8_t*>(zolt::mem::alloc_kernel(0x1000, 0x1000));
  auto* out = reinterpret_cast<uint8_t*>(zolt::mem::alloc_kernel(kOutBytes, 0x1000));
  const IpcRequest rq =
      IpcRequest::cmif(0).a(reinterpret_cast<uint64_t>(packet), 11).b(reinterpret_cast<uint64_t>(out), kOutBytes);
  brv_bench::send_each_iteration(state, client, session, brv_bench::message_words(rq), [&] {
    std::memset(out, 0, kOutBytes);
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutBytes));
}
BENCHMARK(BM_EmptyCommandWithBuffersAndMemset3840);

}  // namespace
