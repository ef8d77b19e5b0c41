// The archive index's key -> entry table. An archive holds up to a million
// keys of 16 characters, one past the string's inline capacity, so a node
// map paid two allocations a key; here every key lives inline in one flat
// array with an open-addressed slot table beside it. A key that is not 16
// ASCII bytes (a damaged pack's, shown lossily) is kept in a side list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher {

struct ArchiveEntry {
  std::uint32_t pack = 0;  // position in ArchiveIndex::packs
  std::uint64_t blob_offset = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t raw_size = 0;
};

class ArchiveEntries {
  struct Item {
    char key[16];
    std::uint32_t long_key;  // kInline, or the position in long_keys_
    ArchiveEntry entry;
  };
  static constexpr std::uint32_t kInline = ~0u;

 public:
  // Iteration gives {key, entry} pairs by value, in no set order.
  class const_iterator {
   public:
    using value_type = std::pair<std::string, ArchiveEntry>;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    value_type operator*() const { return {std::string(owner_->key_of(*item_)), item_->entry}; }
    const_iterator& operator++() {
      ++item_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++item_;
      return was;
    }
    bool operator==(const const_iterator& other) const { return item_ == other.item_; }

   private:
    friend class ArchiveEntries;
    const_iterator(const ArchiveEntries* owner, const Item* item) : owner_(owner), item_(item) {}
    const ArchiveEntries* owner_ = nullptr;
    const Item* item_ = nullptr;
  };

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(std::size_t keys);
  // Adds `key` with `entry`, or finds it; the entry and whether it was added.
  std::pair<ArchiveEntry*, bool> try_emplace(std::string_view key, const ArchiveEntry& entry);
  // Null when absent.
  const ArchiveEntry* find(std::string_view key) const;
  ArchiveEntry* find(std::string_view key) {
    return const_cast<ArchiveEntry*>(static_cast<const ArchiveEntries*>(this)->find(key));
  }
  // The order in which the key of `entry` (one of this table's) was added.
  std::size_t position(const ArchiveEntry* entry) const {
    return static_cast<std::size_t>(reinterpret_cast<const Item*>(reinterpret_cast<const char*>(entry) -
                                                                  offsetof(Item, entry)) -
                                    items_.data());
  }
  // Drops every key added after the first `keys`.
  void truncate(std::size_t keys);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Throws std::out_of_range when absent.
  const ArchiveEntry& at(std::string_view key) const;

  const_iterator begin() const { return {this, items_.data()}; }
  const_iterator end() const { return {this, items_.data() + items_.size()}; }

 private:
  std::string_view key_of(const Item& item) const {
    return item.long_key == kInline ? std::string_view(item.key, sizeof item.key) : std::string_view(long_keys_[item.long_key]);
  }
  // The slot holding `key`, or the empty slot where it would go.
  std::size_t slot_of(std::string_view key, std::uint64_t hash) const;
  void rehash(std::size_t slots);

  std::vector<Item> items_;
  std::vector<std::string> long_keys_;
  // Item position + 1 per slot, 0 when empty; a power of two, at most half full.
  std::vector<std::uint32_t> slots_;
};

}  // namespace launcher
