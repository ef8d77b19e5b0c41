// A guest log packet turned into its line, next to building that line with
// snprintf, both logged to the null device; random bytes through the
// handler next to getrandom of the same size.
#include <sys/random.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/null_log.h"
#include "core/log.h"
#include "kernel/service.h"
#include "services/minor/csrng.h"
#include "services/minor/lm.h"

namespace {

namespace ipc = zolt::ipc;
namespace minor = zolt::services::minor;

using benchlog::open_null_log;

// Appends one field: a key byte, a length byte, then the raw bytes with no terminator. Fields sit
// back to back, so the length is the only thing that marks where the next one starts.
void chunk(std::vector<uint8_t>& out, uint8_t key, const std::string& data) {
  out.push_back(key);
  out.push_back(static_cast<uint8_t>(data.size()));  // every part is below 128 bytes
  out.insert(out.end(), data.begin(), data.end());
}

const char* const kModule = "Sys";
const char* const kFile = "src/game/world/loader.cpp";
const char* const kFunction = "WorldLoader::Update";
const char* const kThread = "MainThread";
// Must match the two line-number bytes in one_packet_message(), or the two log benchmarks stop
// producing the same line.
const uint64_t kLine = 1234;

struct Message {
  std::vector<uint8_t> packet;
  std::string text;
};

// A 200-byte packet of one whole message.
Message one_packet_message() {
  std::vector<uint8_t> payload;
  chunk(payload, 6, kModule);
  chunk(payload, 4, kFile);
  // 1234 is 0x04D2, stored low byte first as D2 04.
  chunk(payload, 3, std::string("\xd2\x04", 2));
  chunk(payload, 5, kFunction);
  chunk(payload, 7, kThread);
  // The filler brings the packet to exactly 200 bytes: the five fields above take 5 + 27 + 4 + 21
  // + 12 = 69, so 200 - 24 - 69 - 2 leaves 105 characters, the 2 being this field's own key and
  // length.
  const std::string text(200 - 24 - payload.size() - 2, 't');
  chunk(payload, 2, text);
  std::vector<uint8_t> p(24 + payload.size(), 0);
  p[16] = 3;  // head and tail
  p[18] = 1;
  // Counts the payload alone, without the 24-byte header: 69 + 107 = 176.
  const auto size = static_cast<uint32_t>(payload.size());
  std::memcpy(&p[20], &size, 4);
  std::memcpy(&p[24], payload.data(), payload.size());
  return {p, text};
}

void BM_GuestLogOnePacket(benchmark::State& state) {
  open_null_log();
  const std::shared_ptr<ipc::Service> lm = minor::make_lm();
  ipc::Request open;
  ipc::Response opened;
  // Default request; its reply carries the logger object that takes the packets. at(0) throws if
  // none came back.
  lm->handle(open, opened);
  const std::shared_ptr<ipc::Service> logger = opened.objects.at(0);
  const std::vector<uint8_t> packet = one_packet_message().packet;
  if (packet.size() != 200) state.SkipWithError("the packet is not 200 bytes");
  ipc::Request rq;
  rq.cmd = 0;
  // The request holds only the address, so `packet` has to outlive the loop.
  rq.a.push_back({reinterpret_cast<uint64_t>(packet.data()), packet.size()});
  for (auto _ : state) {
    ipc::Response rs;
    benchmark::DoNotOptimize(logger->handle(rq, rs));
  }
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_GuestLogOnePacket);

void BM_SnprintfSameLine(benchmark::State& state) {
  open_null_log();
  const std::string text = one_packet_message().text;
  // The finished line is 183 characters, well within the buffer.
  char line[512];
  for (auto _ : state) {
    std::snprintf(line, sizeof line, "[%s] %s:%llu %s: %s (thread %s)", kModule, kFile,
                  static_cast<unsigned long long>(kLine), kFunction, text.c_str(), kThread);
    zolt::logf(zolt::LogLevel::info, "guestlog", "%s", line);
    benchmark::ClobberMemory();
  }
  // Counts the packet's 200 bytes, not the line's length, so both rates compare directly.
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_SnprintfSameLine);

void BM_RandomBytesHandler(benchmark::State& state) {
  const std::shared_ptr<ipc::Service> csrng = minor::make_csrng();
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  ipc::Request rq;
  rq.cmd = 0;
  // Points straight at `out`, which must not be resized while the request is in use.
  rq.b.push_back({reinterpret_cast<uint64_t>(out.data()), out.size()});
  for (auto _ : state) {
    ipc::Response rs;
    benchmark::DoNotOptimize(csrng->handle(rq, rs));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 32 bytes shows the per-call cost, 1 MiB the bulk rate.
BENCHMARK(BM_RandomBytesHandler)->Arg(32)->Arg(1 << 20);

void BM_Getrandom(benchmark::State& state) {
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(::getrandom(out.data(), out.size(), 0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Getrandom)->Arg(32)->Arg(1 << 20);

}  // namespace
