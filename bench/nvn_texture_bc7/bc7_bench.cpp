// The transcoder's hot paths: ASTC decoding of a 2048x2048 6x6 image on one
// thread and on all of them; preset 0 BC7 encoding of 1024x1024 next to
// the ASTC decode of the same image (target: within 2x), presets 1 to 6
// beside it; hash_bytes of 64 MiB next to memcpy of it (target: at least
// its speed); cache_read of a 4 MiB entry next to fread of the file
// (target: within 1.2x).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "astc_blocks.h"
#include "bc7_reference.h"
#include "nvn/texture/a2b.h"
#include "nvn/texture/tex_cache.h"
#include "nvn/texture/tex_hash.h"

namespace {

namespace be = zolt::nvn::be;

void BM_DecodeAstc6x6_2048(benchmark::State& state) {
  const uint32_t n = 2048, blocks = (n + 5) / 6;
  const auto data = astcref::mixed_image(blocks, blocks, 3);
  const a2b_image_desc d{1, n, n, 6, 6};
  std::vector<uint8_t> out(size_t{n} * n * 4);
  for (auto _ : state) {
    a2b_decode_astc_rgba8(&d, data.data(), data.size(), static_cast<int32_t>(state.range(0)), out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_DecodeAstc6x6_2048)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference for the encoder: decoding the ASTC image it comes from.
void BM_DecodeAstc4x4_1024(benchmark::State& state) {
  const uint32_t n = 1024;
  const auto data = astcref::mixed_image(n / 4, n / 4, 5);
  const a2b_image_desc d{1, n, n, 4, 4};
  std::vector<uint8_t> out(size_t{n} * n * 4);
  for (auto _ : state) {
    a2b_decode_astc_rgba8(&d, data.data(), data.size(), 1, out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DecodeAstc4x4_1024)->Unit(benchmark::kMillisecond);

void BM_EncodeBc7_1024(benchmark::State& state) {
  const uint32_t n = state.range(0) == 0 ? 1024 : 256;  // deeper presets on a smaller image
  const auto data = astcref::mixed_image(n / 4, n / 4, 5);
  const a2b_image_desc d{1, n, n, 4, 4};
  std::vector<uint8_t> rgba(size_t{n} * n * 4), out(size_t{n} * n);
  a2b_decode_astc_rgba8(&d, data.data(), data.size(), 1, rgba.data(), nullptr);
  const a2b_options o{static_cast<int32_t>(state.range(0)), 1, 0, 0};
  for (auto _ : state) {
    a2b_encode_bc7(n, n, rgba.data(), &o, out.data(), out.size(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["texels"] = static_cast<double>(n) * n;
}
BENCHMARK(BM_EncodeBc7_1024)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

void BM_HashBytes64MiB(benchmark::State& state) {
  std::vector<uint8_t> data(64u << 20, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(be::hash_bytes(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_HashBytes64MiB)->Unit(benchmark::kMillisecond);

void BM_Memcpy64MiB(benchmark::State& state) {
  std::vector<uint8_t> a(64u << 20, 0x5a), b(64u << 20);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond);

struct CacheEntry {
  std::string folder, path;
  be::PreparedTexture t;
  CacheEntry() {
    folder = (std::filesystem::temp_directory_path() / ("bc7_bench_" + std::to_string(::getpid()))).string();
    t.format = 145;
    t.layers = 1;
    t.levels.push_back({1024, 1024, 1, 0, 4u << 20, 256});
    t.data.assign(4u << 20, 0x33);
    path = be::texcache::cache_path_in(folder, 42);
    be::texcache::cache_write(path, 42, t);
  }
  ~CacheEntry() { std::filesystem::remove_all(folder); }
};

void BM_CacheRead4MiB(benchmark::State& state) {
  CacheEntry e;
  be::PreparedTexture shape;
  shape.format = e.t.format;
  shape.layers = e.t.layers;
  shape.levels = e.t.levels;
  for (auto _ : state) {
    be::PreparedTexture out = shape;
    benchmark::DoNotOptimize(be::texcache::cache_read(e.path, 42, out));
  }
}
BENCHMARK(BM_CacheRead4MiB)->Unit(benchmark::kMicrosecond);

void BM_Fread4MiB(benchmark::State& state) {
  CacheEntry e;
  for (auto _ : state) {
    std::vector<uint8_t> out(28 + 28 + (4u << 20));
    FILE* f = std::fopen(e.path.c_str(), "rb");
    benchmark::DoNotOptimize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
  }
}
BENCHMARK(BM_Fread4MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
