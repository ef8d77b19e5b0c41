// Keeping textures current, on lavapipe: the check of a texture that is
// already current next to two atomic loads (target: within 3x); a CPU
// upload of 4 MiB of block-linear RGBA8 (preparation and the staging copy)
// next to untile_level plus memcpy of the same bytes (within 1.3x); and the
// recording of one GPU untile of a 64 KiB texture.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/dependent_loads.h"
#include "common/lavapipe_device.h"
#include "common/null_log.h"
#include "kernel/mem.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_upload.h"
#include "nvn/texture/texprep.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_layout.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

void up() {
  static const bool done = [] {
    benchlog::open_null_log();
    if (!zolt::nvn::bring_up(brv_bench::lavapipe_device(), nullptr, nullptr, true)) std::abort();
    return true;
  }();
  (void)done;
}

// A block-linear RGBA8 texture over host memory of its own, or at `at`.
struct Tex {
  gpu::Texture* t = nullptr;
  texture::TexLayout layout;
  std::vector<uint8_t> storage;
};

Tex* make(int width, int height, uint8_t* at = nullptr) {
  auto* x = new Tex;
  zolt::nvn::gpu::TextureBuilderInfo info{};
  info.target = 1;
  info.width = width;
  info.height = height;
  info.depth = 1;
  info.levels = 1;
  info.format = 37;
  x->layout = texture::compute_texture_layout(info);
  x->storage.resize(x->layout.storage_size);
  std::mt19937 rng(1);
  for (auto& b : x->storage) b = static_cast<uint8_t>(rng());
  auto* t = new gpu::Texture;  // kept for the process
  t->info = info;
  t->format = x->layout.format;
  t->levels = t->layers = 1;
  t->storage_size = x->layout.storage_size;
  t->block_linear = 1;
  t->block_height = x->layout.layout.levels[0].gob_height;
  if (at) std::memcpy(at, x->storage.data(), x->storage.size());
  t->storage = at ? at : x->storage.data();
  t->id = 9000;
  x->t = t;
  return x;
}

void BM_EnsureCurrentOfACurrentTexture(benchmark::State& state) {
  up();
  static Tex* x = make(64, 64);
  gpu::run_frame_sync([](gpu::Frame& f) { texture::tex_ensure_current(x->t, f); });
  gpu::run_on_render_thread([&] {
    gpu::Frame f{};
    // The replay has the texture in hand: the bench's own static is read once.
    gpu::Texture* const t = x->t;
    for (auto _ : state) texture::tex_ensure_current(t, f);
  });
}
BENCHMARK(BM_EnsureCurrentOfACurrentTexture)->UseRealTime();

void BM_TwoAtomicLoads(benchmark::State& state) {
  static std::atomic<uint8_t> a{0};
  static std::atomic<uint64_t> b{1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.load(std::memory_order_acquire));
    benchmark::DoNotOptimize(b.load(std::memory_order_acquire));
  }
}
BENCHMARK(BM_TwoAtomicLoads)->UseRealTime();

using brv_bench::FlagRecord;
using brv_bench::RecordHolder;
using brv_bench::call_with_two_dependent_loads;

// On the render thread, as the check it is set beside.
void BM_CallWithTwoDependentLoads(benchmark::State& state) {
  up();
  static FlagRecord record;
  static RecordHolder holder{&record};
  RecordHolder* h = &holder;
  gpu::run_on_render_thread([&] {
    for (auto _ : state) {
      benchmark::DoNotOptimize(h);
      benchmark::DoNotOptimize(call_with_two_dependent_loads(h));
    }
  });
}
BENCHMARK(BM_CallWithTwoDependentLoads)->UseRealTime();

void BM_CpuUpload4MiB(benchmark::State& state) {
  static Tex* x = make(1024, 1024);
  std::vector<uint8_t> staging(4 << 20);
  texture::TexCaps caps;
  caps.bcn = true;
  caps.bc7_ok = true;
  caps.image_format = 37;
  texture::PreparedTexture prep;
  for (auto _ : state) {
    if (!texture::prepare_texture(*x->t, caps, prep)) state.SkipWithError("preparation failed");
    std::memcpy(staging.data(), prep.data.data(), std::min(prep.data.size(), staging.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (4 << 20));
}
BENCHMARK(BM_CpuUpload4MiB);

void BM_UntileLevelPlusMemcpy4MiB(benchmark::State& state) {
  static Tex* x = make(1024, 1024);
  std::vector<uint8_t> linear(4 << 20), staging(4 << 20);
  for (auto _ : state) {
    tegra::untile_level(x->layout.desc, x->layout.layout.levels[0], x->storage.data(), linear.data());
    std::memcpy(staging.data(), linear.data(), linear.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (4 << 20));
}
BENCHMARK(BM_UntileLevelPlusMemcpy4MiB);

uint64_t all_completed() { return ~0ull; }

// The texture's storage in a pool in the guest heap.
Tex* pooled() {
  static Tex* x = [] {
    constexpr uint64_t kMiB = 1ull << 20;
    if (!zolt::mem::heap_create(64 * kMiB) || !zolt::mem::heap_commit(0, 64 * kMiB)) std::abort();
    auto* p = new gpu::MemoryPool;
    p->storage = p->gpu_address = zolt::mem::kHeapBase;
    p->size = 16 * kMiB;
    gpu::pool_register(p);
    return make(128, 128, reinterpret_cast<uint8_t*>(zolt::mem::kHeapBase));
  }();
  return x;
}

void BM_RecordGpuUntile64KiB(benchmark::State& state) {
  up();
  Tex* x = pooled();
  texture::detail::set_completed_serial(&all_completed);
  bool ok = true;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    texture::TexGpu* g = texture::tex_gpu(x->t);
    const char* why = nullptr;
    if (!g) {
      ok = false;
      return;
    }
    for (auto _ : state) {
      if (!texture::gpu_untile_impl(x->t, *g, f, &why)) {
        ok = false;
        break;
      }
    }
  });
  texture::detail::set_completed_serial(nullptr);
  if (!ok) state.SkipWithError("the texture was not untiled on the GPU (its storage is in no pool)");
}
BENCHMARK(BM_RecordGpuUntile64KiB)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
