#include "games/brv/brv_sort.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/log.h"
#include "games/brv/brv_keyguide.h"
#include "games/brv/guest.h"
#include "games/brv/guest_call.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kTag = "brv";
constexpr uint64_t kCountMask = 0xFFull << 32;

// Screen fields.
constexpr uint64_t kScreenType = 328;
constexpr uint64_t kScreenId = 340;

// Item id -> category + 1; 0 unresolved. Main thread only.
uint8_t g_categories[8192];
std::atomic<uint32_t> g_sorts_logged{0};

uint64_t with_count(uint64_t word, uint32_t count) { return (word & ~kCountMask) | (uint64_t{count} << 32); }

}  // namespace

SortOutcome sort_stacks(const std::vector<uint64_t>& words, uint32_t max_stack,
                        const std::function<uint8_t(uint32_t item)>& category, int cursor) {
  struct Stack {
    uint64_t word;
    uint32_t key;
    int slot;
  };
  SortOutcome out;
  std::vector<Stack> kept;
  std::vector<uint64_t> empties;
  std::vector<int> taken_by(words.size(), -1);  // a merged slot -> the slot of its taker
  size_t merged = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const uint64_t w = words[i];
    if (slot_item(w) == 0) {
      empties.push_back(w);
      continue;
    }
    ++out.stacks;
    out.items_before += slot_count(w);
    uint32_t left = slot_count(w);
    if (max_stack >= 2) {
      int last_taker = -1;
      for (Stack& k : kept) {
        if (left == 0) break;
        const uint32_t have = slot_count(k.word);
        if ((k.word & ~kCountMask) != (w & ~kCountMask) || have >= max_stack) continue;
        const uint32_t moved = std::min(left, max_stack - have);
        k.word = with_count(k.word, have + moved);
        left -= moved;
        last_taker = k.slot;
      }
      if (left == 0) {
        ++merged;
        taken_by[i] = last_taker;
        continue;
      }
    }
    const uint32_t cat = category(slot_item(w));
    kept.push_back({with_count(w, left), cat << 16 | slot_item(w), static_cast<int>(i)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Stack& a, const Stack& b) { return a.key < b.key; });
  out.kept = kept.size();
  out.words.reserve(words.size());
  std::vector<int> new_slot(words.size(), -1);
  for (const Stack& k : kept) {
    new_slot[static_cast<size_t>(k.slot)] = static_cast<int>(out.words.size());
    out.words.push_back(k.word);
    out.items_after += slot_count(k.word);
  }
  for (uint64_t e : empties) out.words.push_back(e);
  out.words.resize(out.words.size() + merged, 0);
  out.cursor = cursor;
  if (cursor >= 0 && static_cast<size_t>(cursor) < words.size()) {
    int at = cursor;
    if (taken_by[static_cast<size_t>(at)] >= 0) at = taken_by[static_cast<size_t>(at)];
    if (new_slot[static_cast<size_t>(at)] >= 0) out.cursor = new_slot[static_cast<size_t>(at)];
  }
  return out;
}

bool sort_screen(Ctx* ctx, uint64_t base, uint64_t screen, uint8_t player, uint8_t kind) {
  if (kind == 4 || kind == 9) return false;
  uint8_t type = 0;
  uint16_t id = 0;
  if (!guest_readable(screen, 424) || !peek(screen + kScreenType, &type) || !peek(screen + kScreenId, &id))
    return false;
  const uint64_t array = guest_call(ctx, base + kFnSlotArray, {player, kind, type, id, 0, 0, 0, 0});
  if (!array) return false;
  uint32_t first = 0, count = kBagSlotCount;
  if (kind != 0) {
    const uint64_t top = ctx->sp & ~uint64_t{15};
    const uint64_t first_at = top - 128, count_at = top - 124;
    if (!guest_readable(first_at, 8)) return false;
    poke<uint32_t>(first_at, 0);
    poke<uint32_t>(count_at, 0);
    if (!(guest_call(ctx, base + kFnStorageRange, {type, id, first_at, count_at, 0, 0, 0, 0}, 192) & 1)) return false;
    peek(first_at, &first);
    peek(count_at, &count);
    if (uint64_t{first} + count > kStoreSlotLimit) return false;
  }
  if (count < 1 || count > kMaxSortSlots) return false;
  const uint64_t slots = array + 16ull * first;
  if (!guest_readable(slots, 16ull * count)) return false;
  std::vector<uint64_t> words(count);
  uint64_t tag = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t t = 0;
    peek(slots + 16ull * i, &t);
    if (i == 0) tag = t;
    if (t != tag) return false;  // not one slot array: leave it
    peek(slots + 16ull * i + 8, &words[i]);
  }
  const uint32_t largest = std::min<uint32_t>(
      static_cast<uint32_t>(guest_call(ctx, base + kFnLargestStack, {0, 0, 0, 0, 0, 0, 0, 0}) & 0xFFFF), 255);
  auto category = [&](uint32_t item) -> uint8_t {
    if (g_categories[item]) return static_cast<uint8_t>(g_categories[item] - 1);
    const uint64_t rec = table_rec(ctx, base, kDbItems, 200, item);
    uint8_t cat = 255;
    if (!rec || !guest_readable(rec + 58, 1) || !peek(rec + 58, &cat)) return 255;
    if (cat != 255) g_categories[item] = static_cast<uint8_t>(cat + 1);
    return cat;
  };
  // The bag cursor moves with the bag's own array only.
  const uint64_t bag = peek_ptr(base + kBagSlot);
  const bool is_bag = kind == 0 && bag && bag + kBagSlots == array && guest_readable(bag + kBagCursor, 2);
  uint16_t cursor = 0xFFFF;
  if (is_bag) peek(bag + kBagCursor, &cursor);
  const SortOutcome out = sort_stacks(words, largest, category, is_bag ? cursor : -1);
  for (uint32_t i = 0; i < count; ++i) poke(slots + 16ull * i + 8, out.words[i]);
  if (is_bag && out.cursor >= 0) poke(bag + kBagCursor, static_cast<uint16_t>(out.cursor));
  if (g_sorts_logged.fetch_add(1) < 64)
    logf(LogLevel::info, kTag, "inventory sort: %s, %u slots, %zu stacks (%zu after merging, max stack %u), %llu items (%llu after)",
         kind == 0 ? "bag" : "container", count, out.stacks, out.kept, largest, (ull)out.items_before,
         (ull)out.items_after);
  guest_call(ctx, base + kFnRedraw, {screen, 0, 0, 0, 0, 0, 0, 0});
  return true;
}

}  // namespace zolt::games::brv
