// Descriptor reuse and texture resolution: build_set for an unchanged set
// of 32 textures next to one std::unordered_map find (target: within 2x),
// and resolve_handle with and without a game thread writing the pool
// (target: within 2x).
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "nvn/front/objects.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/resolve.h"
#include "nvn/replay/sets.h"
#include "nvn/shader_cache/record.h"

namespace {

namespace front = zolt::nvn::front;
namespace pipeline = zolt::nvn::pipeline;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;

// Has the signature of vkUpdateDescriptorSets and does nothing, so sets can be built with made-up
// handles and no device.
VKAPI_ATTR void VKAPI_CALL no_update(VkDevice, uint32_t, const VkWriteDescriptorSet*, uint32_t,
                                     const VkCopyDescriptorSet*) {}

// One fragment program with 32 combined image samplers, all in set 0. The layout's bindings point
// at this object's own fs, so a Program must not be copied or moved; the benchmark keeps it
// static.
struct Program {
  shader_cache::ShaderInfo fs;
  pipeline::ProgLayout layout;
  Program() {
    for (uint32_t i = 0; i < 32; ++i) {
      shader_cache::DescriptorBinding d;
      d.binding = i;
      d.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      d.dim = 1;
      d.meaning = shader_cache::BindingMeaning::texture;
      // Binding i takes texture i, matching the handle slots the benchmark fills.
      d.meaning_index = static_cast<int32_t>(i);
      fs.reflection.bindings.push_back(d);
      layout.bindings.push_back({0, i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, &fs, static_cast<int32_t>(i), 1});
    }
    layout.set_used[0] = 1;
  }
};

gpu::Ref<gpu::TexturePool> make_pool() {
  auto pool = gpu::Ref<gpu::TexturePool>::adopt(new gpu::TexturePool);
  // The count and the entries must agree; the handles used below stop at 63.
  pool->count = 64;
  pool->entries.resize(64);
  return pool;
}

void BM_BuildSetUnchanged(benchmark::State& state) {
  replay::RenderContext& rc = replay::render_context();
  // Both replacements have to be in place before the first build_set, as a real driver could not
  // take the handle the allocator returns. That handle is 1 so that it is not null.
  vkUpdateDescriptorSets = no_update;
  replay::detail::set_allocator([](VkDescriptorSetLayout, unsigned) { return reinterpret_cast<VkDescriptorSet>(1); });
  static Program p;
  rc.guest.texture_pool = make_pool();
  for (int i = 0; i < 32; ++i) rc.guest.texture_handles[1][i] = static_cast<uint64_t>(i);
  // The first build is left untimed; the loop then repeats it with nothing changed.
  replay::build_set(p.layout, 0);
  for (auto _ : state) benchmark::DoNotOptimize(replay::build_set(p.layout, 0));
  // The context is shared by the whole process, so the pool and the made-up sets are removed
  // again.
  rc.guest.texture_pool.reset();
  replay::detail::sets_reset();
}
BENCHMARK(BM_BuildSetUnchanged);

void BM_MapFind(benchmark::State& state) {
  std::unordered_map<uint64_t, VkDescriptorSet> map;
  // Multiplying by an odd constant is one-to-one in 64 bits, so the 256 keys are distinct, and i +
  // 1 keeps the stored handles from being null. The key looked up, from 17, is present, so each
  // find is a hit.
  for (uint64_t i = 0; i < 256; ++i) map[i * 0x9e3779b97f4a7c15ull] = reinterpret_cast<VkDescriptorSet>(i + 1);
  uint64_t key = 17 * 0x9e3779b97f4a7c15ull;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(key));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MapFind);

void BM_ResolveHandle(benchmark::State& state) {
  replay::RenderContext& rc = replay::render_context();
  auto pool = make_pool();
  auto texture = gpu::make_ref<gpu::Texture>();
  // All 64 entries are registered and share one texture, so every handle asked for below finds a
  // filled entry.
  for (auto& e : pool->entries) {
    e.texture = texture;
    e.registered = 1;
  }
  rc.guest.texture_pool = pool;
  std::atomic<bool> stop{false};
  std::thread writer;
  // Arg 0 runs without a writer and Arg 1 with one.
  if (state.range(0)) {
    writer = std::thread([&] {
      uint32_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        {
          // The lock covers a single write and is released before the yield, so the resolver
          // competes with many short holds instead of one long one.
          std::unique_lock hold(pool->mutex);
          pool->entries[i++ & 63].has_view ^= 1;
        }
        std::this_thread::yield();
      }
    });
  }
  uint64_t h = 0;
  // The mask wraps the handles at the pool's size: after 63 comes 0 again.
  for (auto _ : state) benchmark::DoNotOptimize(replay::resolve_handle(h++ & 63));
  // The writer uses stop and pool by reference, so it has to be stopped and joined before they go
  // away; destroying a thread that is still joinable would end the process.
  stop = true;
  if (writer.joinable()) writer.join();
  rc.guest.texture_pool.reset();
}
BENCHMARK(BM_ResolveHandle)->Arg(0)->Arg(1);

}  // namespace
