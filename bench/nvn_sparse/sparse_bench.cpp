// The CPU work of one sparse upload of 256 changed tiles (16 MiB of
// block-linear RGBA8, every tile already bound) next to untile_level of the
// same 16 MiB (target: within 1.5x). The sparse device is a stand-in that
// binds nothing and backs the image with an ordinary lavapipe image; only
// the call's CPU time on the render thread is counted, not the GPU's copies.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "common/lavapipe_device.h"
#include "common/null_log.h"
#include "core/config.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_sparse.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

constexpr uint64_t kMiB = 1ull << 20;

class StandIn : public texture::SparseDevice {
 public:
  explicit StandIn(zolt::gfx::Device& dev) : dev_(dev) {}
  bool available() override { return true; }
  VkResult create_image(const VkImageCreateInfo& info, VkImage* image) override {
    zolt::gfx::ImageDesc d;
    d.format = info.format;
    d.width = info.extent.width;
    d.height = info.extent.height;
    d.levels = info.mipLevels;
    d.layers = info.arrayLayers;
    d.usage = info.usage;
    // With the sparse bits removed the device creates an ordinary image, which is why bind() can
    // report success without doing anything.
    d.flags = info.flags & ~static_cast<VkImageCreateFlags>(VK_IMAGE_CREATE_SPARSE_BINDING_BIT |
                                                            VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT);
    d.name = "sparse stand-in";
    zolt::gfx::Image img{};
    std::string error;
    if (dev_.create_image(d, &img, &error) != VK_SUCCESS) return VK_ERROR_INITIALIZATION_FAILED;
    // The whole Image is kept because destruction is asked for by VkImage alone, while the device
    // wants the full record back.
    images_[img.image] = img;
    *image = img.image;
    return VK_SUCCESS;
  }
  // Expects a handle that create_image returned and that has not been destroyed yet.
  void destroy_image(VkImage image) override {
    dev_.destroy_image(images_[image]);
    images_.erase(image);
  }
  // The type mask of 1 selects memory type 0, the single one memory_properties() reports.
  VkMemoryRequirements memory_requirements(VkImage) override { return {1ull << 32, 65536, 1}; }
  std::vector<VkSparseImageMemoryRequirements> sparse_requirements(VkImage) override {
    VkSparseImageMemoryRequirements r{};
    r.formatProperties.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    // 128 x 128 texels of 4 bytes make one 64 KiB tile, so 4096x1024 splits into 32 x 8 = 256
    // tiles.
    r.formatProperties.imageGranularity = {128, 128, 1};
    // Level 0, the only level of the fixture's texture, stays outside the mip tail and is handled
    // tile by tile.
    r.imageMipTailFirstLod = 1;
    return {r};
  }
  VkPhysicalDeviceMemoryProperties memory_properties() override {
    VkPhysicalDeviceMemoryProperties p{};
    p.memoryTypeCount = 1;
    p.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    return p;
  }
  // Hands out counter values as handles, starting at 1 so that none equals the null handle; no
  // memory stands behind them.
  VkResult allocate(uint64_t, uint32_t, VkDeviceMemory* memory) override {
    *memory = reinterpret_cast<VkDeviceMemory>(static_cast<uintptr_t>(++made_));
    return VK_SUCCESS;
  }
  void free(VkDeviceMemory) override {}
  VkResult create_fence(VkFence* fence) override {
    *fence = reinterpret_cast<VkFence>(static_cast<uintptr_t>(1));
    return VK_SUCCESS;
  }
  void destroy_fence(VkFence) override {}
  VkResult bind(VkImage, const std::vector<VkSparseMemoryBind>&, const std::vector<VkSparseImageMemoryBind>&,
                VkFence) override {
    return VK_SUCCESS;
  }
  VkResult wait(VkFence) override { return VK_SUCCESS; }

 private:
  zolt::gfx::Device& dev_;
  std::map<VkImage, zolt::gfx::Image> images_;
  uintptr_t made_ = 0;
};

// 4096x1024 RGBA8: 256 tiles of 64 KiB, in a virtual pool over host memory.
struct Fixture {
  texture::TexLayout layout;
  // The physical pool stores this vector's raw address, so it must not be resized once the fixture
  // is built.
  std::vector<uint8_t> storage;
  gpu::Texture* t = nullptr;
  texture::TexGpu* g = nullptr;
};

Fixture& fixture() {
  static Fixture* x = [] {
    benchlog::open_null_log();
    zolt::gfx::Device& dev = brv_bench::lavapipe_device();
    dev.sparse_binding = dev.sparse_image2d = true;
    // Static because the backend is given its address and goes on using it after this initializer
    // returns.
    static StandIn stand_in(dev);
    texture::detail::set_sparse_device(&stand_in);
    // The 16 MiB texture is well above this value; the sparse_state check further down aborts if
    // it still got no sparse state.
    zolt::config_set("nvn", "sparse_image_max_mb", "1");
    if (!zolt::nvn::bring_up(dev, nullptr, nullptr, true)) std::abort();
    auto* f = new Fixture;
    zolt::nvn::gpu::TextureBuilderInfo info{};
    info.target = 1;
    info.width = 4096;
    info.height = 1024;
    info.depth = 1;
    info.levels = 1;
    info.format = 37;
    f->layout = texture::compute_texture_layout(info);
    f->storage.resize(f->layout.storage_size);
    std::mt19937 rng(1);
    // Setting the low bit leaves no byte zero, and the fixed seed gives the same contents on every
    // run.
    for (auto& b : f->storage) b = static_cast<uint8_t>(rng() | 1);
    auto* physical = new gpu::MemoryPool;  // kept for the process
    physical->storage = reinterpret_cast<uint64_t>(f->storage.data());
    physical->size = f->storage.size();
    auto* pool = new gpu::MemoryPool;
    pool->is_virtual = 1;
    pool->flags = gpu::kPoolFlagVirtual;
    pool->size = f->storage.size();
    // One mapping spans the whole virtual pool from offset 0, leading the texture's reads to the
    // host vector behind the physical pool.
    pool->mappings.push_back({0, f->storage.size(), gpu::Ref<gpu::MemoryPool>::share(physical), 0});
    auto* t = new gpu::Texture;
    t->info = info;
    t->format = f->layout.format;
    t->levels = t->layers = 1;
    t->storage_size = f->layout.storage_size;
    t->block_linear = 1;
    t->block_height = f->layout.layout.levels[0].gob_height;
    t->held_pool = gpu::Ref<gpu::MemoryPool>::share(pool);
    t->id = 9100;
    f->t = t;
    gpu::run_frame_sync([&](gpu::Frame& fr) {
      f->g = texture::tex_gpu(t);
      if (f->g) texture::sparse_update(t, *f->g, fr);  // binds every tile once
    });
    // Stops the run rather than let the benchmark time a path that isn't sparse.
    if (!f->g || !texture::detail::sparse_state(*f->g)) std::abort();
    // Every submission slot once over, as in a running game: their upload
    // rings and freed staging are warm then, not first touched.
    for (uint32_t i = 0; i < 2 * gpu::kSlotCount; ++i) {
      gpu::run_frame_sync([&](gpu::Frame& fr) {
        {
          std::lock_guard hold(t->pipe_mutex);
          t->pipe_fresh = 1;
        }
        texture::sparse_update(t, *f->g, fr);
      });
    }
    return f;
  }();
  return *x;
}

// The render thread runs under a real-time budget that may hold it between
// periods: its own CPU time is the work done.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_SparseUpdate256Tiles(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    double seconds = 0;
    gpu::run_frame_sync([&](gpu::Frame& fr) {
      {
        // The inner scope releases the mutex before sparse_update runs, and keeps the locking out
        // of the timed span.
        std::lock_guard hold(f.t->pipe_mutex);
        f.t->pipe_fresh = 1;
      }
      // The clock counts the calling thread only, so both readings must be taken inside this
      // callback, around the update.
      const double t0 = thread_seconds();
      texture::sparse_update(f.t, *f.g, fr);
      seconds = thread_seconds() - t0;
    });
    // Written by the callback through a reference, and read here only after run_frame_sync has
    // returned.
    state.SetIterationTime(seconds);

  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16 * kMiB);
}
BENCHMARK(BM_SparseUpdate256Tiles)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UntileLevel16MiB(benchmark::State& state) {
  Fixture& f = fixture();
  // Allocated once outside the loop, so its first page faults don't recur in each iteration.
  std::vector<uint8_t> linear(f.layout.layout.linear_size);
  for (auto _ : state) {
    tegra::untile_level(f.layout.desc, f.layout.layout.levels[0], f.storage.data(), linear.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16 * kMiB);
}
BENCHMARK(BM_UntileLevel16MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
