// The inventory Sort: the part of an inventory under the cursor sorted by
// item category and id, partial stacks of one item merged first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/ctx.h"

namespace zolt::games::brv {

// Game records and functions, from the main module's base.
inline constexpr uint64_t kBagSlot = 0x3561930;
inline constexpr uint64_t kBagSlots = 0x13D5150;
inline constexpr uint64_t kBagCursor = 0x13E0990;
inline constexpr uint32_t kBagSlotCount = 120;
inline constexpr uint64_t kFnSlotArray = 0xE6DC2C;
inline constexpr uint64_t kFnStorageRange = 0x2EE4BC;
inline constexpr uint64_t kFnLargestStack = 0x2A7F0C;
inline constexpr uint64_t kFnRedraw = 0xFF12E8;
inline constexpr uint32_t kStoreSlotLimit = 30633;
inline constexpr uint32_t kMaxSortSlots = 2048;

// A slot word: bits 0-12 the item id (0 = empty), bits 32-39 the count.
inline uint32_t slot_item(uint64_t word) { return static_cast<uint32_t>(word & 0x1FFF); }
inline uint32_t slot_count(uint64_t word) { return static_cast<uint32_t>(word >> 32) & 0xFF; }

struct SortOutcome {
  std::vector<uint64_t> words;  // the new slot words, in slot order
  int cursor = -1;              // the cursor's new slot (unchanged on an empty slot)
  size_t stacks = 0, kept = 0;
  uint64_t items_before = 0, items_after = 0;
};

// Merges and sorts one slot array's words. `category` answers an item's
// category (255: none); `max_stack` below 2 merges nothing.
SortOutcome sort_stacks(const std::vector<uint64_t>& words, uint32_t max_stack,
                        const std::function<uint8_t(uint32_t item)>& category, int cursor);

// Sorts the inventory part `kind` of the screen's container for `player`
// in guest memory; false when anything was refused and nothing changed.
bool sort_screen(Ctx* ctx, uint64_t base, uint64_t screen, uint8_t player, uint8_t kind);

}  // namespace zolt::games::brv
