#include "nvn/replay/set_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/gauge.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/replay/replay_state.h"

namespace zolt::nvn::replay {
namespace {

// Sets held at most; past it every one is dropped and the cache starts again.
constexpr size_t kMaxSets = 8192;
constexpr uint32_t kPoolSets = 4096;
constexpr size_t kMaxPools = 8;

constexpr size_t kHeadWords = 2, kWriteWords = 4;

// A key's hash from the sum of its pairs' folds (LastingKey::fold): the
// end mixes the high bits down to the ones the table indexes by.
uint64_t finish_hash(size_t n, uint64_t sum) {
  uint64_t h = (0x9e3779b97f4a7c15ull ^ n) + sum;
  h ^= h >> 32;
  h *= 0x8ebc6af09c88c6e3ull;
  return h ^ (h >> 29);
}

uint64_t hash_words(const uint64_t* w, size_t n) {
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += LastingKey::fold(w[i], w[i + 1]);
  if (i < n) sum += LastingKey::fold(w[i], 0);
  return finish_hash(n, sum);
}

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

// One write as its binding and type, and the object, sampler and layout
// of an image, the buffer, offset and range of a buffer, or the texel view.
void key_write(const VkWriteDescriptorSet& w, uint64_t* out) {
  uint64_t a = 0, b = 0, c = 0;
  if (image_type(w.descriptorType)) {
    if (w.pImageInfo) {
      a = bits(w.pImageInfo->imageView);
      b = bits(w.pImageInfo->sampler);
      c = w.pImageInfo->imageLayout;
    }
  } else if (texel_type(w.descriptorType)) {
    if (w.pTexelBufferView) a = bits(*w.pTexelBufferView);
  } else if (w.pBufferInfo) {
    a = bits(w.pBufferInfo->buffer);
    b = w.pBufferInfo->offset;
    c = w.pBufferInfo->range;
  }
  LastingKey::put(out, w.dstBinding, w.descriptorType, a, b, c);
}

void make_key(VkDescriptorSetLayout layout, const VkWriteDescriptorSet* writes, uint32_t count,
              std::vector<uint64_t>* key) {
  key->resize(kHeadWords + size_t{count} * kWriteWords);
  uint64_t* w = key->data();
  w[0] = bits(layout);
  w[1] = count;
  for (uint32_t i = 0; i < count; ++i) key_write(writes[i], w + kHeadWords + size_t{i} * kWriteWords);
}

// Every drop passes here: no key of inputs may find a dropped set.
void retire(LastingSets& c, const LastingTable::Slot& kept) {
  c.retired.push_back({kept.pool, kept.set, gpu::current_serial()});
  c.by_inputs.clear();
}

void drop_all(LastingSets& c) {
  for (const LastingTable::Slot& slot : c.sets.slots()) {
    if (slot.set) retire(c, slot);
  }
  c.sets.clear();
  c.naming.clear();
  c.naming_keys = 0;
}

// Drops every set naming an object destroyed since the last look, before
// a handle made again could find it.
void drop_dead(LastingSets& c) {
  c.deaths_seen = gpu::destroyed_noted();
  if (!gpu::take_destroyed(&c.dead)) {
    drop_all(c);
    return;
  }
  for (const uint64_t handle : c.dead) {
    const auto named = c.naming.find(handle);
    if (named == c.naming.end()) continue;
    const std::vector<uint64_t>& keys = named->second;
    for (size_t at = 0; at + 2 <= keys.size(); at += 2 + keys[at + 1]) {
      c.naming_keys -= 1;
      const size_t slot = c.sets.find(keys[at], keys.data() + at + 2, static_cast<size_t>(keys[at + 1]));
      if (slot == LastingTable::kNone) continue;
      retire(c, c.sets.slots()[slot]);
      c.sets.erase(slot);
    }
    c.naming.erase(named);
  }
}

void watch(LastingSets& c) {
  if (c.watching) return;
  gpu::watch_destroyed(true);
  c.watching = true;
  c.deaths_seen = gpu::destroyed_noted();
}

VkDescriptorPool make_pool() {
  static const VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4 * kPoolSets},        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kPoolSets},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8 * kPoolSets}, {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kPoolSets / 4},
      {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, kPoolSets / 4},   {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, kPoolSets / 4},
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 4 * kPoolSets},
  };
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = kPoolSets;
  info.poolSizeCount = 7;
  info.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (vkCreateDescriptorPool(gpu::vkdev(), &info, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_descriptor_pools().add();
  return pool;
}

// From the pool last used, then the others, then a new one while there
// may be more.
bool allocate(LastingSets& c, VkDescriptorSetLayout layout, LastingTable::Slot* out) {
  VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  info.descriptorSetCount = 1;
  info.pSetLayouts = &layout;
  const size_t n = c.pools.size();
  for (size_t i = 0; i <= n; ++i) {
    size_t at = (c.pool_at + i) % (n + 1);
    if (at == n) {
      if (n >= kMaxPools) continue;
      const VkDescriptorPool pool = make_pool();
      if (!pool) continue;
      c.pools.push_back(pool);
    }
    info.descriptorPool = c.pools[at];
    if (vkAllocateDescriptorSets(gpu::vkdev(), &info, &out->set) != VK_SUCCESS) continue;
    out->pool = info.descriptorPool;
    c.pool_at = at;
    if (gpu::Counters* counters = gpu::counters_if()) counters->descriptor_sets.fetch_add(1, std::memory_order_relaxed);
    vk_gauge_descriptor_sets().add();
    return true;
  }
  return false;
}

// Notes the set made for the key being looked up under every object it
// names, read from the key's writes.
void name_objects(LastingSets& c, uint64_t hash) {
  for (size_t at = kHeadWords; at < c.key.size(); at += kWriteWords) {
    const uint64_t object = c.key[at + 1];
    if (object == 0) continue;
    std::vector<uint64_t>& named = c.naming[object];
    named.push_back(hash);
    named.push_back(c.key.size());
    named.insert(named.end(), c.key.begin(), c.key.end());
    ++c.naming_keys;
  }
}

}  // namespace

void LastingTable::insert(uint64_t hash, const uint64_t* words, size_t count, VkDescriptorSet set,
                          VkDescriptorPool pool) {
  // At most three quarters full, erased slots counted, so a probe ends.
  if (4 * (live_ + erased_ + 1) > 3 * slots_.size()) rebuild(std::max<size_t>(64, 4 * (live_ + 1)));
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].set) i = (i + 1) & mask;
  if (slots_[i].count == kErased) erased_ -= 1;
  slots_[i] = {hash, set, pool, static_cast<uint32_t>(words_.size()), static_cast<uint32_t>(count)};
  words_.insert(words_.end(), words, words + count);
  live_ += 1;
}

void LastingTable::erase(size_t slot) {
  slots_[slot].set = VK_NULL_HANDLE;
  slots_[slot].count = kErased;
  live_ -= 1;
  erased_ += 1;
}

void LastingTable::clear() {
  if (live_ == 0 && erased_ == 0) return;
  std::fill(slots_.begin(), slots_.end(), Slot{});
  words_.clear();
  live_ = erased_ = 0;
}

void LastingTable::rebuild(size_t capacity) {
  size_t n = 64;
  while (n < capacity) n *= 2;
  std::vector<Slot> old = std::move(slots_);
  std::vector<uint64_t> old_words = std::move(words_);
  slots_.assign(n, Slot{});
  words_.clear();
  words_.reserve(old_words.size());
  live_ = erased_ = 0;
  for (const Slot& s : old) {
    if (s.set) insert(s.hash, old_words.data() + s.at, s.count, s.set, s.pool);
  }
}

namespace {

// The kept set of the key, with the hints of where the table holds it.
[[gnu::always_inline]] inline VkDescriptorSet find_kept(LastingSets& c, uint64_t hash, const uint64_t* words,
                                                       size_t count) {
  const size_t slot = c.sets.find(hash, words, count);
  if (slot == LastingTable::kNone) return VK_NULL_HANDLE;
  c.last_slot_hint = &c.sets.slots()[slot];
  c.last_words_hint = c.sets.words_of(slot);
  return c.sets.slots()[slot].set;
}

// Before any lookup: the sets naming an object destroyed since are dropped.
// Inline in both lookups: every set build asks.
[[gnu::always_inline]] inline bool ready(LastingSets& c, VkDescriptorSetLayout layout) {
  if (!gpu::installed() || !layout) return false;
  watch(c);
  if (gpu::destroyed_noted() != c.deaths_seen) drop_dead(c);
  return true;
}

}  // namespace

namespace {

// A key built in place, its head put for `layout`: its words, and its hash
// from its writes' part summed as they were put.
size_t head(LastingKey& key, VkDescriptorSetLayout layout) {
  key.words[0] = bits(layout);
  key.words[1] = key.count;
  return kHeadWords + size_t{key.count} * kWriteWords;
}
uint64_t key_hash(const LastingKey& key, size_t n) {
  return finish_hash(n, LastingKey::fold(key.words[0], key.words[1]) + key.sum);
}

}  // namespace

VkDescriptorSet lasting_set_find(LastingSets& c, VkDescriptorSetLayout layout, LastingKey& key) {
  if (!ready(c, layout)) return VK_NULL_HANDLE;
  const size_t n = head(key, layout);
  return find_kept(c, key_hash(key, n), key.words, n);
}

VkDescriptorSet lasting_set_by_inputs(LastingSets& c, VkDescriptorSetLayout layout, LastingKey& inputs,
                                      const InputsStamp& stamp) {
  if (!ready(c, layout)) return VK_NULL_HANDLE;
  const size_t n = head(inputs, layout);
  if (!(c.inputs_stamp == stamp)) {
    c.by_inputs.clear();
    c.inputs_stamp = stamp;
    return VK_NULL_HANDLE;
  }
  const size_t slot = c.by_inputs.find(key_hash(inputs, n), inputs.words, n);
  if (slot == LastingTable::kNone) return VK_NULL_HANDLE;
  // The next bind of the texture starts this slot's lines early.
  c.last_slot_hint = &c.by_inputs.slots()[slot];
  c.last_words_hint = c.by_inputs.words_of(slot);
  return c.by_inputs.slots()[slot].set;
}

void lasting_note_inputs(LastingSets& c, VkDescriptorSetLayout layout, LastingKey& inputs, VkDescriptorSet set) {
  if (c.by_inputs.size() >= kMaxSets) c.by_inputs.clear();
  const size_t n = head(inputs, layout);
  c.by_inputs.insert(key_hash(inputs, n), inputs.words, n, set, VK_NULL_HANDLE);
}

VkDescriptorSet lasting_set(LastingSets& c, VkDescriptorSetLayout layout, VkWriteDescriptorSet* writes, uint32_t count,
                            bool* written) {
  *written = false;
  if (!ready(c, layout)) return VK_NULL_HANDLE;
  make_key(layout, writes, count, &c.key);
  const uint64_t hash = hash_words(c.key.data(), c.key.size());
  if (const VkDescriptorSet kept = find_kept(c, hash, c.key.data(), c.key.size())) return kept;
  if (c.sets.size() >= kMaxSets || c.naming_keys >= 4 * kMaxSets) drop_all(c);
  LastingTable::Slot kept;
  if (!allocate(c, layout, &kept)) return VK_NULL_HANDLE;
  for (uint32_t i = 0; i < count; ++i) writes[i].dstSet = kept.set;
  if (count != 0) vkUpdateDescriptorSets(gpu::vkdev(), count, writes, 0, nullptr);
  *written = true;
  c.sets.insert(hash, c.key.data(), c.key.size(), kept.set, kept.pool);
  name_objects(c, hash);
  return kept.set;
}

void lasting_sets_collect(LastingSets& c) {
  if (!gpu::installed()) return;
  watch(c);
  if (c.retired.empty()) return;
  const uint64_t done = gpu::poll_completed();
  while (!c.retired.empty() && c.retired.front().serial <= done) {
    const LastingSets::Retired r = c.retired.front();
    c.retired.pop_front();
    vkFreeDescriptorSets(gpu::vkdev(), r.pool, 1, &r.set);
    vk_gauge_descriptor_sets().sub();
  }
}

void lasting_sets_shutdown(LastingSets& c) {
  const size_t sets = c.sets.size() + c.retired.size();
  if (gpu::installed()) {
    for (const VkDescriptorPool pool : c.pools) {
      vkDestroyDescriptorPool(gpu::vkdev(), pool, nullptr);
      vk_gauge_descriptor_pools().sub();
    }
  }
  vk_gauge_descriptor_sets().sub(static_cast<int64_t>(sets));
  if (c.watching) gpu::watch_destroyed(false);
  c = LastingSets{};
}

size_t detail::lasting_sets_held() { return render_context().replay.lasting_sets.sets.size(); }
size_t detail::lasting_sets_retired() { return render_context().replay.lasting_sets.retired.size(); }

}  // namespace zolt::nvn::replay
