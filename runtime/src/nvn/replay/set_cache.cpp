#include "nvn/replay/set_cache.h"

#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/gauge.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/nvn_gpu.h"

namespace zolt::nvn::replay {
namespace {

// Sets held at most; past it every one is dropped and the cache starts again.
constexpr size_t kMaxSets = 8192;
constexpr uint32_t kPoolSets = 4096;
constexpr size_t kMaxPools = 8;

struct KeyHead {
  uint64_t layout;
  uint32_t count;
  uint32_t zero;
};
// One write: its binding and type, and the object, sampler and layout of
// an image, the buffer, offset and range of a buffer, or the texel view.
struct KeyWrite {
  uint32_t binding;
  uint32_t type;
  uint64_t object;
  uint64_t second;
  uint64_t third;
};
static_assert(sizeof(KeyHead) == 16 && sizeof(KeyWrite) == 32, "keys are packed");

struct KeyHash {
  size_t operator()(const std::string& key) const {
    // Word pairs multiply independently, so the chain is half the key long.
    const size_t words = key.size() / 8;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ key.size();
    size_t i = 0;
    for (; i + 1 < words; i += 2) {
      uint64_t a, b;
      std::memcpy(&a, key.data() + 8 * i, 8);
      std::memcpy(&b, key.data() + 8 * i + 8, 8);
      const unsigned __int128 p = static_cast<unsigned __int128>(a ^ 0xa0761d6478bd642full) * (b ^ 0xe7037ed1a0b428dbull);
      h = (h ^ static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64)) * 0x8ebc6af09c88c6e3ull;
    }
    if (i < words) {
      uint64_t a;
      std::memcpy(&a, key.data() + 8 * i, 8);
      h = (h ^ a) * 0x8ebc6af09c88c6e3ull;
    }
    return h ^ (h >> 29);
  }
};

struct Kept {
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
};

struct Retired {
  VkDescriptorPool pool;
  VkDescriptorSet set;
  uint64_t serial;
};

struct Cache {
  std::unordered_map<std::string, Kept, KeyHash> sets;
  // The keys of the sets naming each object; a key whose set is gone
  // already is skipped.
  std::unordered_map<uint64_t, std::vector<std::string>> naming;
  size_t naming_keys = 0;
  std::vector<VkDescriptorPool> pools;
  size_t pool_at = 0;
  std::deque<Retired> retired;
  bool watching = false;
  uint64_t deaths_seen = 0;
  std::string key;
  std::vector<uint64_t> dead;
};

Cache g_cache;

template <class H>
uint64_t bits(H handle) {
  return reinterpret_cast<uint64_t>(handle);
}

bool image_type(VkDescriptorType t) {
  return t == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || t == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE ||
         t == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || t == VK_DESCRIPTOR_TYPE_SAMPLER;
}

bool texel_type(VkDescriptorType t) {
  return t == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || t == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
}

KeyWrite key_write(const VkWriteDescriptorSet& w) {
  KeyWrite k{w.dstBinding, static_cast<uint32_t>(w.descriptorType), 0, 0, 0};
  if (image_type(w.descriptorType)) {
    if (w.pImageInfo) {
      k.object = bits(w.pImageInfo->imageView);
      k.second = bits(w.pImageInfo->sampler);
      k.third = w.pImageInfo->imageLayout;
    }
  } else if (texel_type(w.descriptorType)) {
    if (w.pTexelBufferView) k.object = bits(*w.pTexelBufferView);
  } else if (w.pBufferInfo) {
    k.object = bits(w.pBufferInfo->buffer);
    k.second = w.pBufferInfo->offset;
    k.third = w.pBufferInfo->range;
  }
  return k;
}

void make_key(VkDescriptorSetLayout layout, const VkWriteDescriptorSet* writes, uint32_t count, std::string* key) {
  key->assign(sizeof(KeyHead) + size_t{count} * sizeof(KeyWrite), '\0');
  const KeyHead head{bits(layout), count, 0};
  std::memcpy(key->data(), &head, sizeof head);
  for (uint32_t i = 0; i < count; ++i) {
    const KeyWrite k = key_write(writes[i]);
    std::memcpy(key->data() + sizeof head + i * sizeof k, &k, sizeof k);
  }
}

void retire(const Kept& kept) { g_cache.retired.push_back({kept.pool, kept.set, gpu::current_serial()}); }

void drop_all() {
  for (const auto& [key, kept] : g_cache.sets) retire(kept);
  g_cache.sets.clear();
  g_cache.naming.clear();
  g_cache.naming_keys = 0;
}

// Drops every set naming an object destroyed since the last look, before
// a handle made again could find it.
void drop_dead() {
  g_cache.deaths_seen = gpu::destroyed_noted();
  if (!gpu::take_destroyed(&g_cache.dead)) {
    drop_all();
    return;
  }
  for (const uint64_t handle : g_cache.dead) {
    const auto named = g_cache.naming.find(handle);
    if (named == g_cache.naming.end()) continue;
    for (const std::string& key : named->second) {
      const auto it = g_cache.sets.find(key);
      if (it == g_cache.sets.end()) continue;
      retire(it->second);
      g_cache.sets.erase(it);
    }
    g_cache.naming_keys -= named->second.size();
    g_cache.naming.erase(named);
  }
}

void watch() {
  if (g_cache.watching) return;
  gpu::watch_destroyed(true);
  g_cache.watching = true;
  g_cache.deaths_seen = gpu::destroyed_noted();
}

VkDescriptorPool make_pool() {
  static const VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4 * kPoolSets},        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kPoolSets},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8 * kPoolSets}, {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kPoolSets / 4},
      {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, kPoolSets / 4},   {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, kPoolSets / 4},
  };
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = kPoolSets;
  info.poolSizeCount = 6;
  info.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (vkCreateDescriptorPool(gpu::vkdev(), &info, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_descriptor_pools().add();
  return pool;
}

// From the pool last used, then the others, then a new one while there
// may be more.
bool allocate(VkDescriptorSetLayout layout, Kept* out) {
  VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  info.descriptorSetCount = 1;
  info.pSetLayouts = &layout;
  const size_t n = g_cache.pools.size();
  for (size_t i = 0; i <= n; ++i) {
    size_t at = (g_cache.pool_at + i) % (n + 1);
    if (at == n) {
      if (n >= kMaxPools) continue;
      const VkDescriptorPool pool = make_pool();
      if (!pool) continue;
      g_cache.pools.push_back(pool);
    }
    info.descriptorPool = g_cache.pools[at];
    if (vkAllocateDescriptorSets(gpu::vkdev(), &info, &out->set) != VK_SUCCESS) continue;
    out->pool = info.descriptorPool;
    g_cache.pool_at = at;
    if (gpu::Counters* c = gpu::counters_if()) c->descriptor_sets.fetch_add(1, std::memory_order_relaxed);
    vk_gauge_descriptor_sets().add();
    return true;
  }
  return false;
}

}  // namespace

VkDescriptorSet lasting_set(VkDescriptorSetLayout layout, VkWriteDescriptorSet* writes, uint32_t count,
                            bool* written) {
  *written = false;
  if (!gpu::installed() || !layout) return VK_NULL_HANDLE;
  watch();
  if (gpu::destroyed_noted() != g_cache.deaths_seen) drop_dead();
  make_key(layout, writes, count, &g_cache.key);
  if (const auto it = g_cache.sets.find(g_cache.key); it != g_cache.sets.end()) return it->second.set;
  if (g_cache.sets.size() >= kMaxSets || g_cache.naming_keys >= 4 * kMaxSets) drop_all();
  Kept kept;
  if (!allocate(layout, &kept)) return VK_NULL_HANDLE;
  for (uint32_t i = 0; i < count; ++i) writes[i].dstSet = kept.set;
  if (count != 0) vkUpdateDescriptorSets(gpu::vkdev(), count, writes, 0, nullptr);
  *written = true;
  g_cache.sets.emplace(g_cache.key, kept);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t object = key_write(writes[i]).object;
    if (object == 0) continue;
    g_cache.naming[object].push_back(g_cache.key);
    ++g_cache.naming_keys;
  }
  return kept.set;
}

void lasting_sets_collect() {
  if (!gpu::installed()) return;
  watch();
  if (g_cache.retired.empty()) return;
  const uint64_t done = gpu::poll_completed();
  while (!g_cache.retired.empty() && g_cache.retired.front().serial <= done) {
    const Retired r = g_cache.retired.front();
    g_cache.retired.pop_front();
    vkFreeDescriptorSets(gpu::vkdev(), r.pool, 1, &r.set);
    vk_gauge_descriptor_sets().sub();
  }
}

void lasting_sets_shutdown() {
  const size_t sets = g_cache.sets.size() + g_cache.retired.size();
  if (gpu::installed()) {
    for (const VkDescriptorPool pool : g_cache.pools) {
      vkDestroyDescriptorPool(gpu::vkdev(), pool, nullptr);
      vk_gauge_descriptor_pools().sub();
    }
  }
  vk_gauge_descriptor_sets().sub(static_cast<int64_t>(sets));
  if (g_cache.watching) gpu::watch_destroyed(false);
  g_cache = Cache{};
}

size_t detail::lasting_sets_held() { return g_cache.sets.size(); }
size_t detail::lasting_sets_retired() { return g_cache.retired.size(); }

}  // namespace zolt::nvn::replay
