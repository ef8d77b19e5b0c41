// The texture pipeline's per-draw answers on lavapipe, each next to the
// plain container lookup it is built on: a cached sampled view among 1,000
// and 10,000 keys next to std::map find on the same twelve-word keys
// (target: within 1.5x, under 100 ns); a cached sampler next to an
// unordered_map find on its eighteen-word hash (within 2x); a cached
// texel-buffer view next to a mutex and std::map find (within 1.5x).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/lavapipe_device.h"
#include "common/null_log.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/sampler.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/texture.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;
using Key = std::array<uint32_t, 12>;

constexpr uint32_t kLayers = 128;

void up() {
  // The static's initialiser runs once however many benchmarks call this. A failed bring-up
  // aborts, so code after up() can count on a working device.
  static const bool done = [] {
    benchlog::open_null_log();
    if (!zolt::nvn::bring_up(brv_bench::lavapipe_device(), nullptr, nullptr, true)) std::abort();
    return true;
  }();
  (void)done;
}

// A 2D-array texture of 128 layers whose view cache holds `count` keys
// (stand-in handles: the views are only looked up), with the requests
// that hit them in a shuffled order.
struct Views {
  gpu::Texture* texture = nullptr;
  std::vector<texture::ViewRequest> requests;
  std::map<Key, VkImageView> plain;
  // Parallel to `requests`: keys[i] is the key of requests[i], and both benchmarks depend on that
  // pairing.
  std::vector<Key> keys;
};

Views& views(size_t count) {
  static std::map<size_t, Views> made;
  if (auto it = made.find(count); it != made.end()) return it->second;
  up();
  // A std::map keeps its elements in place, so the reference returned for 1,000 keys stays valid
  // when the 10,000 set is added.
  Views& v = made[count];
  auto* t = new gpu::Texture;
  t->info.target = 4;
  t->info.width = t->info.height = 4;
  t->info.depth = static_cast<int32_t>(kLayers);
  t->info.format = 37;
  t->format = zolt::nvn::gpu::format_info(37);
  t->levels = 1;
  t->layers = kLayers;
  t->id = static_cast<uint32_t>(count);
  v.texture = t;
  // Has to come before the keys are built: the view cache lives in the TexGpu, and the format and
  // aspect in each key are read from it.
  texture::TexGpu* g = texture::tex_gpu(t);
  if (!g) std::abort();
  const VkComponentSwizzle swizzles[] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G};
  // Walks every layer range that fits, then starts over with the next swizzle pair. One pair gives
  // 128 * 129 / 2 = 8256 ranges, so 1,000 keys need only the first pair and 10,000 take 1,744 from
  // the second. The nine pairs allow 74,304 distinct keys; a larger count would repeat keys, which
  // emplace ignores while the vectors keep growing.
  for (uint32_t s = 0; v.requests.size() < count; ++s)
    for (uint32_t base = 0; base < kLayers && v.requests.size() < count; ++base)
      for (uint32_t n = 1; base + n <= kLayers && v.requests.size() < count; ++n) {
        texture::ViewRequest r;
        r.view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        r.base_layer = base;
        r.layer_count = n;
        r.swizzle.r = swizzles[s % 3];
        r.swizzle.g = swizzles[(s / 3) % 3];
        // Spelled out by hand, so it must equal word for word the key the cached lookup forms for
        // this request. If that key changes, this one must follow, or the timed loop no longer
        // measures hits.
        const Key key{VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, 1, base, n, static_cast<uint32_t>(g->format), g->aspect,
                      static_cast<uint32_t>(r.swizzle.r), static_cast<uint32_t>(r.swizzle.g),
                      static_cast<uint32_t>(r.swizzle.b), static_cast<uint32_t>(r.swizzle.a), 0};
        // Numbered from 1, so no handle equals VK_NULL_HANDLE. They name no Vulkan object and must
        // not reach a Vulkan call.
        const auto handle = reinterpret_cast<VkImageView>(static_cast<uintptr_t>(v.requests.size() + 1));
        g->views.emplace(key, handle);
        v.plain.emplace(key, handle);
        v.keys.push_back(key);
        v.requests.push_back(r);
      }
  std::mt19937 rng(7);
  // Shuffles indices instead of the vectors themselves, so one order applies to both and each
  // request stays beside its key.
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<texture::ViewRequest> requests;
  std::vector<Key> keys;
  for (size_t i : order) {
    requests.push_back(v.requests[i]);
    keys.push_back(v.keys[i]);
  }
  v.requests = std::move(requests);
  v.keys = std::move(keys);
  return v;
}

void BM_SampledViewCached(benchmark::State& state) {
  Views& v = views(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(texture::tex_sampled_view(v.texture, v.requests[i]));
    // Wraps with a compare, keeping a division out of the timed loop; the baselines step the same
    // way.
    if (++i == v.requests.size()) i = 0;
  }
}
BENCHMARK(BM_SampledViewCached)->Arg(1000)->Arg(10000);

void BM_SampledViewMapFind(benchmark::State& state) {
  Views& v = views(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    // Dereferenced without a check against end(): every key in v.keys was also put into v.plain.
    benchmark::DoNotOptimize(v.plain.find(v.keys[i])->second);
    if (++i == v.keys.size()) i = 0;
  }
}
BENCHMARK(BM_SampledViewMapFind)->Arg(1000)->Arg(10000);

// 256 samplers differing in their LOD range.
std::vector<zolt::nvn::gpu::SamplerInfo>& sampler_infos() {
  static std::vector<zolt::nvn::gpu::SamplerInfo> infos = [] {
    up();
    std::vector<zolt::nvn::gpu::SamplerInfo> out;
    for (int i = 0; i < 256; ++i) {
      zolt::nvn::gpu::SamplerInfo s{};
      s.min_filter = 5;
      s.mag_filter = 1;
      // The one field that varies, from 0 to 255, which makes the 256 infos distinct.
      s.max_lod = static_cast<float>(i);
      s.max_anisotropy = 1.0f;
      out.push_back(s);
    }
    std::shuffle(out.begin(), out.end(), std::mt19937(3));
    // Creates each sampler up front, so the timed loop asks only for ones already made.
    for (const auto& s : out)
      if (!texture::sampler_for(s)) std::abort();
    return out;
  }();
  return infos;
}

void BM_SamplerCached(benchmark::State& state) {
  auto& infos = sampler_infos();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(texture::sampler_for(infos[i]));
    if (++i == infos.size()) i = 0;
  }
}
BENCHMARK(BM_SamplerCached);

void BM_SamplerHashFind(benchmark::State& state) {
  auto& infos = sampler_infos();
  std::unordered_map<uint64_t, VkSampler> plain;
  for (const auto& s : infos) {
    uint32_t w[18];
    // Copies the first 72 bytes of the info as 18 words, so SamplerInfo must stay at least that
    // large and trivially copyable.
    std::memcpy(w, &s, sizeof w);
    plain.emplace(texture::tex::sampler_hash(w), texture::sampler_for(s));
  }
  size_t i = 0;
  for (auto _ : state) {
    uint32_t w[18];
    // Copying and hashing are repeated inside the loop so that the baseline pays for them as well
    // as for the find.
    std::memcpy(w, &infos[i], sizeof w);
    benchmark::DoNotOptimize(plain.find(texture::tex::sampler_hash(w))->second);
    if (++i == infos.size()) i = 0;
  }
}
BENCHMARK(BM_SamplerHashFind);

// 1,000 views of one buffer at aligned offsets.
struct BufferViews {
  zolt::gfx::Buffer buffer{};
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

BufferViews& buffer_views() {
  static BufferViews b = [] {
    up();
    BufferViews out;
    zolt::gfx::Device& dev = brv_bench::lavapipe_device();
    const uint64_t align = std::max<uint64_t>(dev.props.limits.minTexelBufferOffsetAlignment, 16);
    // The last view starts at 999 * align and spans 1,024 bytes, so the 4,096 spare bytes keep it
    // inside. With an align of 16 it ends at 17,008 of 20,096.
    if (dev.create_buffer(1000 * align + 4096, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, zolt::gfx::MemoryUse::Upload,
                          &out.buffer, "bench texels") != VK_SUCCESS)
      std::abort();
    // Ranges cycle through 256, 512, 768 and 1,024 bytes. With a small alignment neighbouring
    // views overlap, which does no harm because their texels are never read here.
    for (uint64_t i = 0; i < 1000; ++i) out.ranges.emplace_back(i * align, 256 + (i % 4) * 256);
    std::shuffle(out.ranges.begin(), out.ranges.end(), std::mt19937(5));
    // Makes all the views before timing, so later calls with the same buffer, offset, range and
    // format are repeats.
    for (const auto& [offset, range] : out.ranges)
      if (!texture::make_buffer_view(out.buffer.buffer, offset, range, VK_FORMAT_R32_SFLOAT)) std::abort();
    return out;
  }();
  return b;
}

void BM_BufferViewCached(benchmark::State& state) {
  BufferViews& b = buffer_views();
  size_t i = 0;
  for (auto _ : state) {
    const auto& [offset, range] = b.ranges[i];
    benchmark::DoNotOptimize(texture::make_buffer_view(b.buffer.buffer, offset, range, VK_FORMAT_R32_SFLOAT));
    if (++i == b.ranges.size()) i = 0;
  }
}
BENCHMARK(BM_BufferViewCached);

void BM_BufferViewMutexMapFind(benchmark::State& state) {
  BufferViews& b = buffer_views();
  using K = std::tuple<VkBuffer, uint64_t, uint64_t, VkFormat>;
  std::map<K, VkBufferView> plain;
  std::mutex mu;
  for (const auto& [offset, range] : b.ranges)
    plain.emplace(K{b.buffer.buffer, offset, range, VK_FORMAT_R32_SFLOAT},
                  texture::make_buffer_view(b.buffer.buffer, offset, range, VK_FORMAT_R32_SFLOAT));
  size_t i = 0;
  for (auto _ : state) {
    const auto& [offset, range] = b.ranges[i];
    // Locked and released in every iteration, so the baseline includes the cost of the mutex. No
    // other thread uses it, so there is never a wait.
    std::lock_guard hold(mu);
    benchmark::DoNotOptimize(plain.find(K{b.buffer.buffer, offset, range, VK_FORMAT_R32_SFLOAT})->second);
    if (++i == b.ranges.size()) i = 0;
  }
}
BENCHMARK(BM_BufferViewMutexMapFind);

}  // namespace

BENCHMARK_MAIN();
