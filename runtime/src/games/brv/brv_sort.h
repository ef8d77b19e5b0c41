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

// The Sort key guide and its button on the inventory screens' key-guide
// bars; the sort on a press, a click on the guide, or once at opening.
void sort_install(uint64_t base);
// The menu layer's click on the Sort guide; true when taken.
bool sort_click();

inline constexpr uint64_t kSiteScreenFrame = 0xFEEE78;
inline constexpr uint64_t kSiteLayoutGuides = 0xEC54A0;
inline constexpr uint64_t kInventoryScreenClass = 0x333BA70;
inline constexpr uint64_t kPlayerBlockFlags = 0x36BBFD8;
inline constexpr uint64_t kFnPlayerIndex = 0xA6FD58;
inline constexpr uint16_t kSortAction = 92;
inline constexpr uint16_t kBagGuideAction = 126;

// The sort button candidates, in the order they are tried.
struct SortButton {
  const char* name;
  uint32_t action;  // game action whose button the guide shows
  uint8_t kind;     // button kind in the game's action table
  int bit;          // HID button bit
};
inline constexpr SortButton kSortButtons[3] = {{"Y", 151, 4, 3}, {"R", 3, 11, 7}, {"L", 14, 10, 6}};

namespace detail {
int hook_sort_screen_frame(Ctx* ctx, uint64_t site, void* user);
int hook_sort_layout_guides(Ctx* ctx, uint64_t site, void* user);
int hook_sort_fill_set(Ctx* ctx, uint64_t site, void* user);
void hook_sort_part_filled(Ctx* ctx, uint64_t site, void* user);
// -1 none, else a row of kSortButtons.
int sort_button_choice();
int sort_button_in_effect();
// Forgets the visit, the caches and the settings read at install.
void sort_reset();
}  // namespace detail

// Sorts the inventory part `kind` of the screen's container for `player`
// in guest memory; false when anything was refused and nothing changed.
bool sort_screen(Ctx* ctx, uint64_t base, uint64_t screen, uint8_t player, uint8_t kind);

}  // namespace zolt::games::brv
