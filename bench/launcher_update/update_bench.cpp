/*
 * Times the download of a 256 MiB update archive from a local HTTP server against two parts of the
 * same work: hashing and writing the bytes from memory, and hashing them alone. The three share
 * one block of pseudo-random bytes, built on first use, so their byte rates compare directly. The
 * differences show what the network path and the file writes cost.
 */
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "base/sha256.h"
#include "core/states.h"
#include "fixtures/setup/http_server.h"
#include "update/installer.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAssetSize = 256u << 20;

const std::string& asset_bytes() {
  static const std::string bytes = [] {
    std::string b(kAssetSize, '\0');
    // The fixed seed gives the same bytes on each run. The size is a multiple of 8, so the
    // eight-byte steps leave no tail.
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return bytes;
}

// The installer's loop: 64 KiB reads hashed and written to the archive file.
void BM_DownloadArchiveLoopback(benchmark::State& state) {
  setup_fixtures::HttpServer server;
  // Asking for the bytes here builds them before the timed loop.
  server.route("/asset.zip", setup_fixtures::Route{200, asset_bytes()});
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps two runs at the same time from writing to one file.
  const fs::path file = fs::path(tmp ? tmp : "/tmp") / ("bench-update-" + std::to_string(::getpid()) + ".zip");
  launcher::Flag cancel{false};
  for (auto _ : state) {
    auto got = launcher::download_archive(server.url("/asset.zip"), file, kAssetSize, cancel, {});
    // A short download would give a false rate, so the size is checked as well as the result.
    if (!got || got->size != kAssetSize) state.SkipWithError("download failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kAssetSize));
  fs::remove(file);
}
// Wall time, since much of a download is waiting on the socket, which the CPU time of this thread
// doesn't show.
BENCHMARK(BM_DownloadArchiveLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loop's own work without the network: the same 64 KiB pieces hashed
// and written to the archive file.
void BM_HashAndWriteChunks(benchmark::State& state) {
  const std::string& bytes = asset_bytes();
  const char* tmp = std::getenv("TMPDIR");
  const fs::path file = fs::path(tmp ? tmp : "/tmp") / ("bench-update-w-" + std::to_string(::getpid()) + ".zip");
  for (auto _ : state) {
    FILE* out = std::fopen(file.c_str(), "wb");
    launcher::Sha256 sha;
    // 268,435,456 bytes make 4096 full pieces. The min matters only if the size stops being a
    // multiple of 64 KiB.
    for (std::size_t off = 0; off < bytes.size(); off += 65536) {
      const std::size_t n = std::min<std::size_t>(65536, bytes.size() - off);
      sha.update(bytes.data() + off, n);
      std::fwrite(bytes.data() + off, 1, n, out);
    }
    // Closing inside the timing counts the flush of what stdio still buffers.
    std::fclose(out);
    benchmark::DoNotOptimize(sha.finish_hex());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kAssetSize));
  fs::remove(file);
}
BENCHMARK(BM_HashAndWriteChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes hashed in memory in one call: the bound the loop is held to.
void BM_OpenSslSha256InMemory(benchmark::State& state) {
  const std::string& bytes = asset_bytes();
  unsigned char digest[32];
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kAssetSize));
}
BENCHMARK(BM_OpenSslSha256InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
