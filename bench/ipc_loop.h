// What the service benchmarks share: an empty registered command to compare
// with, and the loop that sends one prepared message per iteration through
// the guest's SendSyncRequest.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/abi.h"
#include "guest/ipc_builder.h"
#include "kernel/service.h"
#include "services/services.h"

namespace brv_bench {

constexpr size_t kMessageBytes = 256;

// Port "bench:nl", whose command 0 does nothing; call once. Port names are
// at most eight characters: a longer one would reach the stub service.
inline void register_empty_command() {
  zolt::ipc::register_service("bench:nl", [] {
    return zolt::services::make_iface("bench:nl", [](zolt::ipc::Service& s) {
      s.add_cmd(0, "Empty", [](zolt::ipc::Request&, zolt::ipc::Response&) { return 0u; });
    });
  });
}

inline std::vector<uint32_t> message_words(const zolt::test::IpcRequest& request) {
  std::vector<uint32_t> words(kMessageBytes / 4, 0);
  request.write(words.data(), kMessageBytes);
  return words;
}

// Sends the prepared message to `session` once per iteration, then runs `after`.
template <class After>
void send_each_iteration(benchmark::State& state, zolt::test::IpcClient& client, uint32_t session,
                         const std::vector<uint32_t>& words, After after) {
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

inline void send_each_iteration(benchmark::State& state, zolt::test::IpcClient& client, uint32_t session,
                                const std::vector<uint32_t>& words) {
  send_each_iteration(state, client, session, words, [] {});
}

}  // namespace brv_bench
