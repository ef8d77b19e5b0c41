// Tags are computed for every co-op frame and datagram: the module's HMAC
// with a prepared key next to OpenSSL's on the same bytes, SHA-256 throughput
// next to OpenSSL's, and frame parsing next to a plain copy of the bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "net/node/cauth.h"
#include "net/node/ccrypto.h"
#include "net/node/cwire.h"

namespace {

using namespace zolt::coop;

// Runs the module's routines and their yardsticks over equal input and reports bytes per second,
// so the rates compare directly. The input is made before the timed loop: bytes() gives a fixed
// pattern, byte i being i * 31 + 7 cut to 8 bits (7, 38, 69, and 30 at i = 9), and data_frames()
// packs such payloads into the stream that the parser and the plain copy both go over.
std::vector<uint8_t> bytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

void BM_CoopUdpTag(benchmark::State& state) {
  const auto msg = bytes(static_cast<size_t>(state.range(0)));
  uint8_t key[32] = {1, 2, 3};
  CHmacKey prepared;
  // Prepared once outside the loop, so the loop times the tagging alone.
  chmac_key(&prepared, key, sizeof key);
  uint8_t tag[16];
  for (auto _ : state) {
    cauth_udp_tag(&prepared, msg.data(), msg.size(), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CoopUdpTag)->Arg(64)->Arg(1400)->Arg(4148);

// Verify as a receiver does: tag the bytes, compare in constant time.
void BM_CoopUdpVerify(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  uint8_t key[32] = {1, 2, 3};
  CHmacKey prepared;
  chmac_key(&prepared, key, sizeof key);
  // Leaves room for the tag behind the n message bytes: for n = 64 it is written at offset 64, and
  // the verify gets the whole length. The rate still counts n only, to match BM_CoopUdpTag.
  std::vector<uint8_t> dgram = bytes(n + kTagSize);
  cauth_udp_tag(&prepared, dgram.data(), n, dgram.data() + n);
  for (auto _ : state) benchmark::DoNotOptimize(cwire_udp_verify(&prepared, dgram.data(), dgram.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CoopUdpVerify)->Arg(64)->Arg(1400)->Arg(4148);

void BM_OpenSslHmac(benchmark::State& state) {
  const auto msg = bytes(static_cast<size_t>(state.range(0)));
  uint8_t key[32] = {1, 2, 3};
  uint8_t mac[32];
  unsigned int len = 0;
  for (auto _ : state) {
    // The one-shot call takes the raw key each time, so key setup is part of the time, most
    // visibly at 64 bytes.
    HMAC(EVP_sha256(), key, sizeof key, msg.data(), msg.size(), mac, &len);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslHmac)->Arg(64)->Arg(1400)->Arg(4148);

void BM_CoopSha256(benchmark::State& state) {
  // At 64 bytes a block this is 1024 blocks and one more for the padding, so the cost of finishing
  // hardly shows.
  const auto msg = bytes(65536);
  uint8_t out[32];
  for (auto _ : state) {
    csha256(msg.data(), msg.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_CoopSha256);

void BM_OpenSslSha256(benchmark::State& state) {
  const auto msg = bytes(65536);
  uint8_t out[32];
  for (auto _ : state) {
    SHA256(msg.data(), msg.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_OpenSslSha256);

std::vector<uint8_t> data_frames(size_t count) {
  std::vector<uint8_t> stream;
  const auto payload = bytes(1024);
  std::vector<uint8_t> f(4 + 1 + payload.size());
  for (size_t i = 0; i < count; ++i) {
    const size_t n = cwire_frame_build(f.data(), f.size(), kFrameData, payload.data(), payload.size(), nullptr);
    // The buffer is used again for the next frame, so just the n bytes built are copied out.
    stream.insert(stream.end(), f.begin(), f.begin() + static_cast<long>(n));
  }
  return stream;
}

void BM_CoopParseDataFrames(benchmark::State& state) {
  const auto stream = data_frames(1000);
  for (auto _ : state) {
    size_t at = 0, seen = 0;
    CFrame f{};
    size_t used = 0;
    // Steps on by the bytes each frame took up and stops at the first result that is not a frame,
    // as at the end of the stream.
    while (cwire_frame_next(stream.data() + at, stream.size() - at, nullptr, &f, &used) == kParseFrame) {
      seen += f.size;
      at += used;
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_CoopParseDataFrames);

void BM_MemcpyDataFrames(benchmark::State& state) {
  const auto stream = data_frames(1000);
  std::vector<uint8_t> copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(copy.data());
    // Makes the compiler treat the copied bytes as read, so the memcpy cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_MemcpyDataFrames);

}  // namespace
