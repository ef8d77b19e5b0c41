// The transcoder's hot paths, one run for all of them:
// - BC7 encoding of five 1024x1024 pictures (photograph-like and
//   synthetic) on one thread at each preset: megapixels per second of the
//   main thread's CPU time next to the bound the preset must reach, and
//   after the run a table of each picture's PSNR (colour and alpha) next to
//   what the scalar encoder this one replaced reached on the same pictures;
// - the upgrade workers encoding textures on 1 and on 4 threads (target:
//   4 threads at least 3.2 times 1 thread);
// - ASTC decoding of a 2048x2048 6x6 image (astc-encoder) on one thread and
//   on all of them next to memcpy of its 16 MiB output;
// - hash_bytes of 64 MiB next to memcpy of it (target: at least its speed);
//   cache_read of a 4 MiB entry next to fread of the file (within 1.2x).
#include <astcenc.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bc7_reference.h"
#include "core/config.h"
#include "nvn/texture/a2b.h"
#include "nvn/texture/bc7/bc7e.h"
#include "nvn/texture/tex_cache.h"
#include "nvn/texture/tex_hash.h"
#include "nvn/texture/texup.h"
#include "test_images.h"

namespace {

namespace texture = zolt::nvn::texture;

constexpr uint32_t kSide = 1024;
constexpr int kPictures = 5;

// Mpix/s each preset must reach on one thread (0: no bound).
constexpr double kBound[7] = {20, 0, 0, 1.5, 0, 0.3, 0.1};

// PSNR (colour, alpha) of the scalar encoder that came before, per preset
// and picture in teximg::kAll order, measured on these very pictures.
constexpr double kToday[7][kPictures][2] = {
    {{47.540, 99}, {49.688, 99}, {44.560, 47.226}, {35.373, 99}, {53.052, 54.135}},
    {{47.162, 99}, {49.033, 99}, {46.574, 45.941}, {50.861, 99}, {55.338, 56.299}},
    {{47.818, 99}, {50.107, 99}, {47.154, 46.369}, {55.998, 99}, {55.849, 56.309}},
    {{48.134, 99}, {50.468, 99}, {47.253, 46.304}, {56.184, 99}, {55.916, 56.309}},
    {{48.285, 99}, {50.639, 99}, {47.258, 46.305}, {56.263, 99}, {55.905, 56.336}},
    {{48.503, 99}, {50.882, 99}, {47.281, 46.286}, {56.350, 99}, {55.925, 56.334}},
    {{48.573, 99}, {50.961, 99}, {47.285, 46.283}, {56.401, 99}, {55.930, 56.334}},
};

const std::vector<std::vector<uint8_t>>& pictures() {
  static const auto all = [] {
    std::vector<std::vector<uint8_t>> v;
    for (teximg::Picture p : teximg::kAll) v.push_back(teximg::make(p, kSide, kSide));
    return v;
  }();
  return all;
}

std::mutex g_quality_mu;
std::map<int, std::vector<teximg::Quality>> g_quality;  // preset -> per picture

void BM_EncodeBc7Preset(benchmark::State& state) {
  const int q = static_cast<int>(state.range(0));
  const auto& pics = pictures();
  std::vector<std::vector<uint8_t>> out(pics.size(), std::vector<uint8_t>(size_t{kSide} * kSide));
  const a2b_options o{q, 1, 0, 0};
  for (auto _ : state) {
    for (size_t i = 0; i < pics.size(); ++i)
      a2b_encode_bc7(kSide, kSide, pics[i].data(), &o, out[i].data(), out[i].size(), nullptr);
    benchmark::ClobberMemory();
  }
  std::vector<teximg::Quality> quality;
  for (size_t i = 0; i < pics.size(); ++i) {
    std::vector<uint8_t> back;
    bc7ref::decode_image(out[i].data(), kSide, kSide, back);
    quality.push_back(teximg::compare(pics[i], back));
  }
  {
    std::lock_guard hold(g_quality_mu);
    g_quality[q] = quality;
  }
  state.counters["Mpix/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPictures * kSide * kSide / 1e6,
                                                benchmark::Counter::kIsRate);
  state.counters["bound"] = kBound[q];
  state.SetLabel(texture::bc7::target_name());
}
BENCHMARK(BM_EncodeBc7Preset)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ASTC 6x6 blocks of a photograph-like picture, made once by astc-encoder.
const std::vector<uint8_t>& astc_picture(uint32_t side) {
  static std::map<uint32_t, std::vector<uint8_t>> made;
  static std::mutex mu;
  std::lock_guard hold(mu);
  auto& blocks = made[side];
  if (!blocks.empty()) return blocks;
  auto rgba = teximg::make(teximg::Picture::landscape, side, side, 9);
  astcenc_config config{};
  astcenc_config_init(ASTCENC_PRF_LDR, 6, 6, 1, ASTCENC_PRE_FASTEST, 0, &config);
  astcenc_context* context = nullptr;
  astcenc_context_alloc(&config, 1, &context);
  void* slice = rgba.data();
  astcenc_image image{side, side, 1, ASTCENC_TYPE_U8, &slice};
  const astcenc_swizzle identity{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
  blocks.resize(size_t{(side + 5) / 6} * ((side + 5) / 6) * 16);
  astcenc_compress_image(context, &image, &identity, blocks.data(), blocks.size(), 0);
  astcenc_context_free(context);
  return blocks;
}

// What one upgrade job does with its texture: decode, then encode at the
// cache's preset in strips of 32 rows on its own thread.
void upgrade_one(const std::vector<uint8_t>& astc, uint32_t side) {
  const a2b_image_desc d{1, side, side, 6, 6};
  std::vector<uint8_t> rgba(size_t{side} * side * 4), bc7(size_t{side} * side);
  a2b_decode_astc_rgba8(&d, astc.data(), astc.size(), 1, rgba.data(), nullptr);
  const a2b_options o{5, 1, 0, 0};
  const uint64_t row_bytes = uint64_t{side / 4} * 16;
  for (uint32_t r = 0; r < side; r += 32)
    a2b_encode_bc7(side, 32, rgba.data() + uint64_t{r} * side * 4, &o, bc7.data() + row_bytes * (r / 4),
                   row_bytes * 8, nullptr);
  benchmark::DoNotOptimize(bc7.data());
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The upgrade queue with a worker limit of state.range(0), eight textures
// of 384x384 per iteration. Beside the rate by the clock, the rate per
// second of the workers' CPU time: when it holds from 1 to 4 workers, the
// work scales and a busy machine is what keeps the clock rate down.
void BM_UpgradeWorkers(benchmark::State& state) {
  constexpr uint32_t kTexture = 384;
  constexpr int kJobs = 8;
  const auto& astc = astc_picture(kTexture);
  zolt::config_set("gfx", "astc_upgrade_threads", std::to_string(state.range(0)).c_str());
  uint64_t key = 1;
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    texture::texup::shutdown();
    texture::texup::detail::reset_config_for_tests();
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    for (int j = 0; j < kJobs; ++j) {
      texture::texup::submit(key++, astc.size(), [&](std::atomic<bool>&) {
        upgrade_one(astc, kTexture);
        std::lock_guard hold(mu);
        ++done;
        cv.notify_all();
        return true;
      });
    }
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(5), [&] { return done == kJobs; }))
      state.SkipWithError("the upgrade jobs did not finish");
  }
  texture::texup::shutdown();
  const double cpu = process_cpu_seconds() - cpu0;
  zolt::config_clear();
  const double mpix = static_cast<double>(state.iterations()) * kJobs * kTexture * kTexture / 1e6;
  state.counters["Mpix/s"] = benchmark::Counter(mpix, benchmark::Counter::kIsRate);
  state.counters["Mpix/cpu-s"] = mpix / cpu;
}
BENCHMARK(BM_UpgradeWorkers)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DecodeAstc6x6_2048(benchmark::State& state) {
  const uint32_t n = 2048;
  const auto& data = astc_picture(n);
  const a2b_image_desc d{1, n, n, 6, 6};
  std::vector<uint8_t> out(size_t{n} * n * 4);
  for (auto _ : state) {
    a2b_decode_astc_rgba8(&d, data.data(), data.size(), static_cast<int32_t>(state.range(0)), out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_DecodeAstc6x6_2048)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline of the decode: copying its output once.
void BM_MemcpyDecodeOutput_2048(benchmark::State& state) {
  std::vector<uint8_t> a(size_t{2048} * 2048 * 4, 0x5a), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_MemcpyDecodeOutput_2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashBytes64MiB(benchmark::State& state) {
  std::vector<uint8_t> data(64u << 20, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(texture::hash_bytes(data.data(), data.size()));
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
  texture::PreparedTexture t;
  CacheEntry() {
    folder = (std::filesystem::temp_directory_path() / ("bc7_bench_" + std::to_string(::getpid()))).string();
    t.format = 145;
    t.layers = 1;
    t.levels.push_back({1024, 1024, 1, 0, 4u << 20, 256});
    t.data.assign(4u << 20, 0x33);
    path = texture::texcache::cache_path_in(folder, 42);
    texture::texcache::cache_write(path, 42, t);
  }
  ~CacheEntry() { std::filesystem::remove_all(folder); }
};

void BM_CacheRead4MiB(benchmark::State& state) {
  CacheEntry e;
  texture::PreparedTexture shape;
  shape.format = e.t.format;
  shape.layers = e.t.layers;
  shape.levels = e.t.levels;
  for (auto _ : state) {
    texture::PreparedTexture out = shape;
    benchmark::DoNotOptimize(texture::texcache::cache_read(e.path, 42, out));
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

void print_quality() {
  std::lock_guard hold(g_quality_mu);
  if (g_quality.empty()) return;
  std::printf("\nBC7 quality, PSNR in dB now (before), colour then alpha; opaque pictures' alpha is exact:\n");
  std::printf("%-7s", "preset");
  for (teximg::Picture p : teximg::kAll) std::printf(" %-28s", teximg::name_of(p));
  std::printf("\n");
  for (const auto& [q, quality] : g_quality) {
    std::printf("%-7d", q);
    bool lower = false;
    for (int i = 0; i < kPictures; ++i) {
      char cell[64];
      if (teximg::has_alpha(teximg::kAll[i]))
        std::snprintf(cell, sizeof cell, "%.2f (%.2f) %.2f (%.2f)", quality[i].rgb, kToday[q][i][0], quality[i].alpha,
                      kToday[q][i][1]);
      else
        std::snprintf(cell, sizeof cell, "%.2f (%.2f)", quality[i].rgb, kToday[q][i][0]);
      lower = lower || quality[i].rgb < kToday[q][i][0] || quality[i].alpha < kToday[q][i][1];
      std::printf(" %-28s", cell);
    }
    std::printf("%s\n", lower ? "  LOWER THAN BEFORE" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_quality();
  return 0;
}
