/*
 * Keeps the table as two arrays: the items in the order they were added, and slots holding item
 * positions plus one, searched by linear probing from the key's hash. try_emplace grows the slots
 * before it probes, so at least half stay empty and every search ends. Growing and truncating
 * leave the kept items where they are in that order and rebuild only the slots.
 */
#include "shaders/archive_entries.h"

#include <cstring>
#include <stdexcept>

namespace launcher {
namespace {

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

// Words of the key folded by multiplication: a 16-character key is two loads.
std::uint64_t key_hash(std::string_view key) {
  std::uint64_t h = key.size() * 0x9E3779B97F4A7C15ull;
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = (h ^ w) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
  }
  // The last 0 to 7 bytes go into a zeroed word; the length in the seed separates keys that differ
  // only in trailing zero bytes.
  std::uint64_t tail = 0;
  std::memcpy(&tail, key.data() + i, key.size() - i);
  return mix(h ^ tail);
}

}  // namespace

void ArchiveEntries::reserve(std::size_t keys) {
  items_.reserve(keys);
  if (2 * keys > slots_.size()) {
    // Doubling keeps the power of two that the masks need: 1000 keys ask for 2000 slots and get
    // 2048.
    std::size_t slots = 16;
    while (slots < 2 * keys) slots *= 2;
    rehash(slots);
  }
}

std::size_t ArchiveEntries::slot_of(std::string_view key, std::uint64_t hash) const {
  // Needs at least one slot, since a size of 0 would wrap the mask to all ones; find answers early
  // and try_emplace grows first.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t at = slots_[i];
    if (at == 0 || key_of(items_[at - 1]) == key) return i;
  }
}

void ArchiveEntries::rehash(std::size_t slots) {
  slots_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t n = 0; n < items_.size(); ++n) {
    std::size_t i = key_hash(key_of(items_[n])) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(n + 1);
  }
}

std::pair<ArchiveEntry*, bool> ArchiveEntries::try_emplace(std::string_view key, const ArchiveEntry& entry) {
  if (2 * (items_.size() + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
  const std::size_t slot = slot_of(key, key_hash(key));
  if (slots_[slot] != 0) return {&items_[slots_[slot] - 1].entry, false};
  // May move the whole array, so entry pointers handed out earlier do not survive an added key.
  Item& item = items_.emplace_back();
  if (key.size() == sizeof item.key) {
    std::memcpy(item.key, key.data(), sizeof item.key);
    item.long_key = kInline;
  } else {
    item.long_key = static_cast<std::uint32_t>(long_keys_.size());
    long_keys_.emplace_back(key);
  }
  item.entry = entry;
  slots_[slot] = static_cast<std::uint32_t>(items_.size());
  return {&item.entry, true};
}

const ArchiveEntry* ArchiveEntries::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t at = slots_[slot_of(key, key_hash(key))];
  return at == 0 ? nullptr : &items_[at - 1].entry;
}

void ArchiveEntries::truncate(std::size_t keys) {
  if (keys >= items_.size()) return;
  // Long keys are appended in item order, so the number among the kept items is also the length to
  // keep.
  std::size_t long_keys = 0;
  for (std::size_t n = 0; n < keys; ++n) long_keys += items_[n].long_key != kInline;
  items_.resize(keys);
  long_keys_.resize(long_keys);
  // Emptying single slots could cut probe runs that pass through them, so all are refilled.
  rehash(slots_.size());
}

const ArchiveEntry& ArchiveEntries::at(std::string_view key) const {
  if (const ArchiveEntry* e = find(key)) return *e;
  throw std::out_of_range("no archive entry " + std::string(key));
}

}  // namespace launcher
