// The texture pipeline's hot paths: untile_level of a 4 MiB RGBA8 level and
// a BC7 2048x2048 level next to memcpy of the same bytes (target: at least
// half its speed); textures_cpu_wrote over 10,000 filed textures next to a
// std::multimap upper_bound (within 3x); tex_gpu of a made texture next to
// two atomic loads (within 2x) and next to a call making two dependent loads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "common/dependent_loads.h"
#include "common/lavapipe_device.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/texture/tegra.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

texture::TexLayout layout_of(int w, int h, int format) {
  zolt::nvn::gpu::TextureBuilderInfo i{};
  i.target = 1;
  i.width = w;
  i.height = h;
  i.depth = 1;
  i.levels = 1;
  i.format = format;
  return texture::compute_texture_layout(i);
}

void untile(benchmark::State& state, int w, int h, int format) {
  // Both benchmarks on this helper produce 4 MiB of linear data, the size the memcpy baseline
  // copies: 1024 x 1024 texels of 4 bytes, and 512 x 512 BC7 blocks of 16 bytes.
  const texture::TexLayout l = layout_of(w, h, format);
  std::vector<uint8_t> tiled(l.layout.tiled_size, 7), linear(l.layout.linear_size);
  for (auto _ : state) {
    tegra::untile_level(l.desc, l.layout.levels[0], tiled.data(), linear.data());
    benchmark::DoNotOptimize(linear.data());
  }
  // The rate counts linear output bytes, not tiled input, whose size the layout gives separately.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * linear.size()));
}

void BM_UntileRgba8_4MiB(benchmark::State& state) { untile(state, 1024, 1024, 37); }
void BM_UntileBc7_2048(benchmark::State& state) { untile(state, 2048, 2048, 77); }

void BM_MemcpyOfTheSameBytes(benchmark::State& state) {
  std::vector<uint8_t> a(4u << 20, 7), b(4u << 20);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size()));
}

constexpr int kTextures = 10000;
constexpr uint64_t kBase = 0x100000000ull;

std::vector<gpu::Ref<gpu::Texture>>& filed() {
  static std::vector<gpu::Ref<gpu::Texture>> all = [] {
    std::vector<gpu::Ref<gpu::Texture>> v;
    for (int i = 0; i < kTextures; ++i) {
      auto* t = new gpu::Texture;
      // These addresses are made up and back no memory, so nothing may read or write through them.
      // Textures start 0x10000 apart and cover 0x8000 bytes, leaving a gap of equal size after
      // each: number 2 covers 0x100020000 to 0x100027fff.
      t->storage = reinterpret_cast<uint8_t*>(kBase + uint64_t(i) * 0x10000);
      t->storage_size = 0x8000;
      texture::texture_registry_add(t);
      v.push_back(gpu::Ref<gpu::Texture>::adopt(t));
    }
    return v;
  }();
  return all;
}

void BM_CpuWroteOver10000Textures(benchmark::State& state) {
  // Files the textures before the loop, so that the first timed call doesn't pay for building
  // them.
  filed();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    // The write starts 0x1000 past the end of a texture and is 256 bytes long, so it touches none:
    // for number 2 it covers 0x100029000 to 0x1000290ff. What is timed is the search that finds
    // nothing to mark.
    const uint64_t at = kBase + (rng() % kTextures) * 0x10000 + 0x9000;  // between two textures
    texture::textures_cpu_wrote(reinterpret_cast<const void*>(at), 256);
  }
}

void BM_MultimapUpperBound(benchmark::State& state) {
  std::multimap<uint64_t, void*> index;
  for (int i = 0; i < kTextures; ++i) index.emplace(kBase + uint64_t(i) * 0x10000, nullptr);
  // The same seed as in the registry benchmark, so both search for the same sequence of addresses.
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    const uint64_t at = kBase + (rng() % kTextures) * 0x10000 + 0x9000;
    // An address after the last texture yields end(), which is fine because the iterator is never
    // dereferenced.
    benchmark::DoNotOptimize(index.upper_bound(at));
  }
}

gpu::Texture* made_texture() {
  static gpu::Texture* t = [] {
    zolt::nvn::bring_up(brv_bench::lavapipe_device(), nullptr, nullptr, true);
    auto* tex = new gpu::Texture;
    tex->info.target = 1;
    tex->info.width = tex->info.height = 64;
    tex->info.depth = tex->info.levels = 1;
    tex->info.format = 37;
    tex->format = zolt::nvn::gpu::format_info(37);
    tex->levels = tex->layers = 1;
    // The first tex_gpu call happens here, inside a frame and after bring_up, so the timed calls
    // find the texture already made.
    gpu::run_frame_sync([&](gpu::Frame&) { texture::tex_gpu(tex); });
    return tex;
  }();
  return t;
}

void BM_TexGpuOfAMadeTexture(benchmark::State& state) {
  gpu::Texture* t = made_texture();
  for (auto _ : state) benchmark::DoNotOptimize(texture::tex_gpu(t));
}

void BM_TwoAtomicLoads(benchmark::State& state) {
  // Only the pointer's value is loaded. It is set on the first run and must not be dereferenced,
  // as that run's state may be gone by a later one.
  static std::atomic<void*> a{&state};
  static std::atomic<uint8_t> b{0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.load(std::memory_order_acquire));
    benchmark::DoNotOptimize(b.load(std::memory_order_relaxed));
  }
}

using brv_bench::FlagRecord;
using brv_bench::RecordHolder;
using brv_bench::call_with_two_dependent_loads;

void BM_CallWithTwoDependentLoads(benchmark::State& state) {
  static FlagRecord record;
  static RecordHolder holder{&record};
  RecordHolder* h = &holder;
  for (auto _ : state) {
    // Makes the compiler assume h may have changed, so it can't carry the loads behind it over
    // from one iteration to the next.
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(call_with_two_dependent_loads(h));
  }
}


BENCHMARK(BM_UntileRgba8_4MiB);
BENCHMARK(BM_UntileBc7_2048);
BENCHMARK(BM_MemcpyOfTheSameBytes);
BENCHMARK(BM_CpuWroteOver10000Textures);
BENCHMARK(BM_MultimapUpperBound);
BENCHMARK(BM_TexGpuOfAMadeTexture);
BENCHMARK(BM_TwoAtomicLoads);
BENCHMARK(BM_CallWithTwoDependentLoads);

}  // namespace
