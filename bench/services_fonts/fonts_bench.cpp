// Unscrambling a 16 MiB font dump next to memcpy of the same bytes, and
// "GetFirmwareVersion" (the 256-byte record built and copied out) next to
// an empty registered command through the same IPC transport.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "../ipc_loop.h"
#include "guest/ipc_builder.h"
#include "kernel/mem.h"
#include "kernel/svc.h"
#include "services/font/font.h"
#include "services/services.h"

namespace {

using zolt::test::IpcClient;
using zolt::test::IpcRequest;

constexpr size_t kFontBytes = 16u << 20;

struct Buffers {
  std::vector<uint8_t> in = std::vector<uint8_t>(kFontBytes + 8, 0x5A);
  std::vector<uint8_t> out = std::vector<uint8_t>(kFontBytes + 8, 0);
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

// The payload starts 8 bytes into the dump file, the slot data 8 bytes
// into its slot: both at the offsets the block builder sees.
void BM_Unscramble16M(benchmark::State& state) {
  Buffers& b = buffers();
  for (auto _ : state) {
    zolt::services::font::unscramble(b.out.data() + 8, b.in.data() + 8, kFontBytes / 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFontBytes));
}
BENCHMARK(BM_Unscramble16M);

void BM_Memcpy16M(benchmark::State& state) {
  Buffers& b = buffers();
  for (auto _ : state) {
    std::memcpy(b.out.data() + 8, b.in.data() + 8, kFontBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFontBytes));
}
BENCHMARK(BM_Memcpy16M);

void setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    zolt::svc_init();
    zolt::services::register_settings();
    brv_bench::register_empty_command();
  });
}

void run(benchmark::State& state, const char* port, const IpcRequest& request) {
  setup();
  IpcClient client;
  brv_bench::send_each_iteration(state, client, client.service(port), brv_bench::message_words(request));
}

void BM_EmptyCommand(benchmark::State& state) { run(state, "bench:nl", IpcRequest::cmif(0)); }
BENCHMARK(BM_EmptyCommand);

void BM_GetFirmwareVersion(benchmark::State& state) {
  const uint64_t out = zolt::mem::alloc_kernel(0x100, 0x1000);
  run(state, "set:sys", IpcRequest::cmif(3).b(out, 0x100));
}
BENCHMARK(BM_GetFirmwareVersion);

}  // namespace
