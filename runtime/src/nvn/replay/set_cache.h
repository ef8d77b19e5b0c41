// Descriptor sets kept across frames, keyed by what they hold: the set
// layout and every write's binding, type and handles, packed and
// zero-filled. A kept set is written once and never again. It is dropped
// when an object it names is destroyed, or with all the others when the
// cache is full, and freed once the work that may have bound it is
// complete. Render thread only.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace zolt::nvn::replay {

// Kept sets by key: open addressing over slots that hold each key's hash,
// where its words lie and its set, the words one after another in one
// array, so that a lookup reads a slot and one run of words.
// A key's words: the layout and count, then per write its binding and
// type and the three handle words of what it names.
class LastingTable {
 public:
  struct Slot {
    uint64_t hash = 0;
    VkDescriptorSet set = VK_NULL_HANDLE;  // none: free or erased
    VkDescriptorPool pool = VK_NULL_HANDLE;
    uint32_t at = 0;
    uint32_t count = 0;  // kErased: erased
  };
  static constexpr uint32_t kErased = UINT32_MAX;
  static constexpr size_t kNone = SIZE_MAX;

  // The slot holding the key, or kNone.
  size_t find(uint64_t hash, const uint64_t* words, size_t count) const;
  void insert(uint64_t hash, const uint64_t* words, size_t count, VkDescriptorSet set, VkDescriptorPool pool);
  void erase(size_t slot);
  // Empties it, its room kept for as many keys again.
  void clear();
  size_t size() const { return live_; }
  const std::vector<Slot>& slots() const { return slots_; }
  // Where a slot's words lie: a prefetch hint for a later lookup.
  const void* words_of(size_t slot) const { return words_.data() + slots_[slot].at; }

 private:
  // To twice the live keys' room, their words packed again.
  void rebuild(size_t capacity);

  std::vector<Slot> slots_;
  std::vector<uint64_t> words_;
  size_t live_ = 0, erased_ = 0;
};

// A key is a few words: compared in line, differences or'd, with no call
// and no branch per word, two words a step (keys are mostly of an even count).
[[gnu::always_inline]] inline bool same_words(const uint64_t* a, const uint64_t* b, size_t count) {
  uint64_t differ = 0;
  size_t i = 0;
  for (; i + 1 < count; i += 2) differ |= (a[i] ^ b[i]) | (a[i + 1] ^ b[i + 1]);
  if (i < count) differ |= a[i] ^ b[i];
  return differ == 0;
}

// Here, so that a draw's lookup probes without a call.
[[gnu::always_inline]] inline size_t LastingTable::find(uint64_t hash, const uint64_t* words, size_t count) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.set) {
      if (s.count == kErased) continue;
      return kNone;
    }
    if (s.hash == hash && s.count == count && same_words(words_.data() + s.at, words, count)) return i;
  }
}

// What kept sets found by their inputs were found under: while the same
// stands, the same texture handles resolve to the same writes.
struct InputsStamp {
  uint64_t words[5] = {};
  bool operator==(const InputsStamp& o) const { return same_words(words, o.words, 5); }
};

// The render context's kept sets (ReplayState::lasting_sets).
struct LastingSets {
  struct Retired {
    VkDescriptorPool pool;
    VkDescriptorSet set;
    uint64_t serial;
  };
  LastingTable sets;
  // The keys of the sets naming each object, one after another as
  // [hash, count, words...]; a key whose set is gone already is skipped.
  std::unordered_map<uint64_t, std::vector<uint64_t>> naming;
  size_t naming_keys = 0;
  std::vector<VkDescriptorPool> pools;
  size_t pool_at = 0;
  std::deque<Retired> retired;
  bool watching = false;
  uint64_t deaths_seen = 0;
  // The key of the writes being looked up, built in place.
  std::vector<uint64_t> key;
  // The slot and words the last lookup found: prefetch hints the replay
  // keeps beside a texture's handle, never read through.
  const void* last_slot_hint = nullptr;
  const void* last_words_hint = nullptr;
  std::vector<uint64_t> dead;
  // Kept sets by what a draw's bindings held (texture handles and the
  // shapes sampled, buffer descriptors) under `inputs_stamp`; emptied
  // whenever a kept set is dropped.
  LastingTable by_inputs;
  InputsStamp inputs_stamp;
};

// A kept set's key made write by write from what the writes would name,
// for a lookup before any write is made (lasting_set_find); the same
// words lasting_set makes from the writes, and their hash summed as they
// are put.
struct LastingKey {
  static constexpr uint32_t kMaxWrites = 32;
  uint64_t words[2 + 4 * kMaxWrites];
  uint32_t count = 0;
  uint64_t sum = 0;  // the writes' part of the hash
  void buffer(uint32_t binding, VkDescriptorType type, const VkDescriptorBufferInfo& info) {
    sum += put(words + 2 + 4 * size_t{count++}, binding, type, reinterpret_cast<uint64_t>(info.buffer), info.offset,
               info.range);
  }
  // A texture binding by the handle it holds and the shape its shader
  // samples (programs sharing a set layout may sample one handle as
  // different views), for a key of inputs.
  void handle(uint32_t binding, VkDescriptorType type, uint64_t handle, uint64_t shape) {
    sum += put(words + 2 + 4 * size_t{count++}, binding, type, handle, shape, 0);
  }
  void image(uint32_t binding, VkDescriptorType type, const VkDescriptorImageInfo& info) {
    sum += put(words + 2 + 4 * size_t{count++}, binding, type, reinterpret_cast<uint64_t>(info.imageView),
               reinterpret_cast<uint64_t>(info.sampler), info.imageLayout);
  }
  // One write's four words, after the layout and count: its binding and
  // type, then three words of what it names. Answers their part of the hash.
  static uint64_t put(uint64_t* w, uint32_t binding, VkDescriptorType type, uint64_t a, uint64_t b, uint64_t c) {
    w[0] = binding | uint64_t{static_cast<uint32_t>(type)} << 32;
    w[1] = a;
    w[2] = b;
    w[3] = c;
    return fold(w[0], a) + fold(b, c);
  }
  // A key's hash adds this up over its words two by two, one multiply a
  // pair and no product waiting on another: the pair multiplied into 128
  // bits and the halves folded.
  static uint64_t fold(uint64_t a, uint64_t b) {
    const unsigned __int128 p =
        static_cast<unsigned __int128>(a ^ 0xa0761d6478bd642full) * (b ^ 0xe7037ed1a0b428dbull);
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
  }
};

// The kept set holding the key's writes for `layout`, or null: never makes one.
VkDescriptorSet lasting_set_find(LastingSets& cache, VkDescriptorSetLayout layout, LastingKey& key);

// The kept set a key of inputs (texture handles and buffer descriptors,
// made with LastingKey::handle and buffer) found last under the same
// stamp, or null; a new stamp forgets every one.
VkDescriptorSet lasting_set_by_inputs(LastingSets& cache, VkDescriptorSetLayout layout, LastingKey& inputs,
                                      const InputsStamp& stamp);
// Notes the kept set the inputs last asked of lasting_set_by_inputs came to.
void lasting_note_inputs(LastingSets& cache, VkDescriptorSetLayout layout, LastingKey& inputs, VkDescriptorSet set);

// The kept set holding exactly `writes` (one descriptor each) for
// `layout`, made and written when there is none (`written` says so; the
// writes' dstSet is then the new set); null when none can be made. Only
// for writes naming objects whose destruction is noted (note_destroyed)
// or that live as long as the replay.
VkDescriptorSet lasting_set(LastingSets& cache, VkDescriptorSetLayout layout, VkWriteDescriptorSet* writes,
                            uint32_t count, bool* written);
// Frees the dropped sets whose work is complete; at every submission's start.
void lasting_sets_collect(LastingSets& cache);
// Destroys every kept set and pool; the device must be idle.
void lasting_sets_shutdown(LastingSets& cache);

namespace detail {
size_t lasting_sets_held();
// Sets dropped and not yet freed.
size_t lasting_sets_retired();
}  // namespace detail

}  // namespace zolt::nvn::replay
