/*
 * Sorts a player's bag or an open container in guest memory, and puts a Sort guide with a free
 * button on the inventory screen's key-guide bar. The screen's frame hook drives the sort: it
 * tracks the visit and turns a press, a click or the opening into a call of sort_screen. The bar
 * hooks turn a guide entry into Sort, find its widget and pick its button, and pass the result to
 * the frame hook through the shared Sort state. sort_screen reads the slots, lets sort_stacks work
 * out the new order, writes it back and asks for a redraw.
 */
#include "games/brv/brv_sort.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/brv_keyguide.h"
#include "games/brv/brv_menu.h"
#include "games/brv/guest.h"
#include "games/brv/guest_call.h"
#include "games/brv/play_patches.h"
#include "games/keys.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kBrvSortTag = "brv";
// The count byte, bits 32 to 39. Two stacks merge only when every bit outside it is equal, not
// just the item id.
constexpr uint64_t kCountMask = 0xFFull << 32;

// Screen fields.
constexpr uint64_t kScreenType = 328;
constexpr uint64_t kScreenId = 340;

// Item id -> category + 1; 0 unresolved. Main thread only.
uint8_t g_categories[8192];
// Limits the summary line to the first 64 sorts, whatever the log setting.
std::atomic<uint32_t> g_sorts_logged{0};

// A visit lasts as long as the frame hook runs at least every 300 ms. There is no close event to
// wait for.
constexpr uint64_t kVisitNs = 300000000ull;
constexpr uint64_t kScreenPlayerArg = 48;
constexpr uint64_t kScreenActions = 120;
constexpr uint64_t kScreenState = 352;
constexpr uint64_t kScreenKind = 360;
constexpr uint64_t kScreenCursorKind = 361;
constexpr uint64_t kBarEntries = 176;
constexpr uint64_t kBarCount = 184;
constexpr uint64_t kBarEntryBytes = 864;
constexpr uint64_t kActionsBegin = 0xCD8;
constexpr uint64_t kActionsEnd = 0xCE0;

struct Sort {
  uint64_t base = 0;
  bool sort_on = true, autosort = false;
  int log = 0;
  uint64_t screen = 0;
  uint64_t last_frame_ns = 0;
  bool autosort_pending = false;
  // All ones stands for a button already held, so one still down when the screen opens must be
  // released before it can count as a press.
  uint64_t last_buttons = ~uint64_t{0};
  std::atomic<bool> click{false};
  std::atomic<uint64_t> bar{0};
  // Guest address of the Sort guide's widget, 0 until the lookup succeeds.
  uint64_t widget92 = 0;
  std::atomic<bool> online{false};
  // The row of kSortButtons chosen from the bar's other guides. in_effect is the same row after
  // the screen's own actions are checked too, and -1 there leaves only the click.
  std::atomic<int> choice{-1};
  int in_effect = -1;
  uint16_t action_index[512] = {};  // guide action -> action-table index + 1
  uint64_t last_layout = 0;
};

// Never deleted, so a hook that runs during process exit still finds its state.
Sort& St() {
  static Sort* s = new Sort;
  return *s;
}

uint64_t now() { return detail::play_env().now_ns(); }

bool in_visit() {
  const Sort& s = St();
  return s.screen && now() - s.last_frame_ns < kVisitNs;
}

// The bar's guide entries, when the bar and all of them can be read.
bool bar_entries(uint64_t bar, uint64_t* array, uint64_t* count) {
  // The count is limited to 1 to 6 before it sizes the read, so a stray value cannot ask for a
  // huge range.
  if (!guest_readable(bar + kBarEntries, 16)) return false;
  peek(bar + kBarEntries, array);
  peek(bar + kBarCount, count);
  return *count >= 1 && *count <= 6 && guest_readable(*array, kBarEntryBytes * *count);
}

// The button kind of an action-table record; -1 when past the end or unreadable.
int action_kind(uint64_t base, uint32_t index) {
  const uint64_t owner = guest_readable(base + kActionOwnerSlot, 8) ? peek_ptr(base + kActionOwnerSlot) : 0;
  uint64_t begin = 0, end = 0;
  if (!owner || !guest_readable(owner + kActionsBegin, 16)) return -1;
  peek(owner + kActionsBegin, &begin);
  peek(owner + kActionsEnd, &end);
  // Records are 4 bytes, the kind in the first. The end check needs the whole record inside the
  // table: index 3 needs 16 bytes after begin.
  const uint64_t rec = begin + 4ull * index;
  uint8_t kind = 0;
  if (!begin || rec + 4 > end || !guest_readable(rec, 4) || !peek(rec, &kind)) return -1;
  return kind;
}

// " slot:item*count" for each non-empty slot, kept under 1600 bytes.
std::string stack_list(const std::vector<uint64_t>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (!slot_item(words[i])) continue;
    char item[40];
    // The item id prints in hex: slot 3 with 5 of item 26 gives " 3:1a*5".
    std::snprintf(item, sizeof item, " %zu:%x*%u", i, slot_item(words[i]), slot_count(words[i]));
    if (text.size() + std::strlen(item) >= 1600) break;
    text += item;
  }
  return text;
}

const char* button_name(int row) { return row < 0 ? "none (click only)" : kSortButtons[row].name; }

// The count must fit in 8 bits, since a larger one would spill into bit 40 and above. Callers stay
// within it because sort_screen caps the stack limit at 255.
uint64_t with_count(uint64_t word, uint32_t count) { return (word & ~kCountMask) | (uint64_t{count} << 32); }

}  // namespace

// Pours each stack, in slot order, into earlier kept stacks that have room, and keeps what is
// left. With a limit of 99, slots of 60 and 50 of one item become 99 and 11: 39 move over and 11
// stay as their own stack. The result has exactly as many words as the input, which sort_screen
// relies on when it writes back.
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
        // A stack can be spread over several others. The cursor follows the last one that took
        // from it.
        last_taker = k.slot;
      }
      // A used-up stack gives its slot back as an empty one. A word with an item id but a count of
      // 0 also ends here, with no taker.
      if (left == 0) {
        ++merged;
        taken_by[i] = last_taker;
        continue;
      }
    }
    // Category above item id: category 2 and item 0x1A give 0x2001A. Ids have 13 bits and never
    // reach the category bits, and category 255 sorts last.
    const uint32_t cat = category(slot_item(w));
    kept.push_back({with_count(w, left), cat << 16 | slot_item(w), static_cast<int>(i)});
  }
  // Stability keeps a filled stack ahead of its own remainder, as both have the same key.
  std::stable_sort(kept.begin(), kept.end(), [](const Stack& a, const Stack& b) { return a.key < b.key; });
  out.kept = kept.size();
  out.words.reserve(words.size());
  std::vector<int> new_slot(words.size(), -1);
  for (const Stack& k : kept) {
    new_slot[static_cast<size_t>(k.slot)] = static_cast<int>(out.words.size());
    out.words.push_back(k.word);
    out.items_after += slot_count(k.word);
  }
  // Empty slots keep their words as read, and each merged slot adds a zero word. Kept, empty and
  // merged together make up the input size.
  for (uint64_t e : empties) out.words.push_back(e);
  out.words.resize(out.words.size() + merged, 0);
  out.cursor = cursor;
  if (cursor >= 0 && static_cast<size_t>(cursor) < words.size()) {
    // Two steps: from a merged slot to its taker, then from the old slot to the new one. An empty
    // slot has neither, so the cursor stays where it was.
    int at = cursor;
    if (taken_by[static_cast<size_t>(at)] >= 0) at = taken_by[static_cast<size_t>(at)];
    if (new_slot[static_cast<size_t>(at)] >= 0) out.cursor = new_slot[static_cast<size_t>(at)];
  }
  return out;
}

// Settings are read on every call, but the hooks are placed only once. Autosort needs just the
// frame hook; the three bar hooks serve the Sort guide and its button.
void sort_install(uint64_t base) {
  Sort& s = St();
  s.base = base;
  s.sort_on = setting(keys::kBrvInventorySort);
  s.autosort = setting(keys::kBrvInventoryAutosort);
  s.log = static_cast<int>(setting(keys::kBrvMenuLog, 0));
  if (!s.sort_on && !s.autosort) return;
  static bool hooked = false;  // the hooks stay for the process
  if (!hooked) {
    hook_add_entry(base + kSiteScreenFrame, detail::hook_sort_screen_frame, nullptr);
    if (s.sort_on) {
      hook_add_entry(base + kSiteBarFill, detail::hook_sort_fill_set, nullptr);
      hook_add_entry(base + kSiteLayoutGuides, detail::hook_sort_layout_guides, nullptr);
      hook_add_inline(base + kSitePartFilled, detail::hook_sort_part_filled, nullptr);
    }
    hooked = true;
  }
  logf(LogLevel::info, kBrvSortTag,
       "inventory sort: button %s, autosort %s (hooks main+0x%llx; key guide button 0x%llx, 0x%llx, 0x%llx)",
       s.sort_on ? "on" : "off", s.autosort ? "on" : "off", (ull)kSiteScreenFrame, (ull)kSiteBarFill,
       (ull)kSiteLayoutGuides, (ull)kSitePartFilled);
}

// Only records the click; the next frame hook takes it and sorts. The bar is searched again
// because the entry may no longer be Sort by the time of the click.
bool sort_click() {
  Sort& s = St();
  const uint64_t bar = s.bar.load();
  uint64_t array = 0, count = 0;
  if (!in_visit() || !bar || !bar_entries(bar, &array, &count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    uint16_t action = 0;
    peek(array + kBarEntryBytes * i, &action);
    if (action == kSortAction) {
      s.click.store(true);
      return true;
    }
  }
  return false;
}

namespace detail {

// Turns the bag guide's entry into Sort while the screen is in state 1 and the game is offline,
// and records the bar. sort_click and hook_sort_part_filled do nothing until a bar is recorded.
int hook_sort_layout_guides(Ctx* ctx, uint64_t, void*) {
  Sort& s = St();
  uint8_t state = 0;
  if (s.online.load() || !in_visit() || !peek(s.screen + kScreenState, &state) || state != 1) return 0;
  const uint64_t bar = ctx->x[0];
  uint64_t array = 0, count = 0;
  if (!bar_entries(bar, &array, &count)) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint16_t action = 0;
    peek(array + kBarEntryBytes * i, &action);
    if (action != kBagGuideAction) continue;
    poke<uint16_t>(array + kBarEntryBytes * i, kSortAction);
    s.bar.store(bar);
  }
  return 0;
}

int hook_sort_fill_set(Ctx* ctx, uint64_t, void*) {
  Sort& s = St();
  // A failed lookup leaves 0, so the next fill tries again.
  if (!s.widget92) s.widget92 = key_guide_widget(ctx, s.base, kSortAction);
  if (s.log > 0 && in_visit()) {
    std::string actions;
    const uint64_t list = guest_readable(s.screen + kScreenActions, 8) ? peek_ptr(s.screen + kScreenActions) : 0;
    uint64_t array = 0, count = 0;
    if (list && guest_readable(list + 8, 16)) {
      peek(list + 8, &array);
      peek(list + 16, &count);
      for (uint64_t i = 0; i < std::min<uint64_t>(count, 16) && guest_readable(array + 48 * i, 48); ++i) {
        uint16_t index = 0;
        uint32_t mode = 0;
        peek(array + 48 * i + 24, &index);
        peek(array + 48 * i + 32, &mode);
        char item[24];
        std::snprintf(item, sizeof item, " %x/%u", index, mode);
        if (actions.size() + std::strlen(item) >= 200) break;
        actions += item;
      }
    }
    uint8_t state = 0;
    peek(s.screen + kScreenState, &state);
    logf(LogLevel::info, kBrvSortTag, "inventory sort: key guide set %llu on widget %llx; screen state %u, actions (action/mode):%s",
         (ull)static_cast<uint8_t>(ctx->x[1]), (ull)ctx->x[0], state, actions.c_str());
  }
  return 0;
}

// Picks the Sort button while the guide's part is filled. It acts only on the Sort widget and only
// when the frame's bar pointer is the recorded bar, so other bars keep their buttons.
void hook_sort_part_filled(Ctx* ctx, uint64_t, void*) {
  Sort& s = St();
  const uint64_t bar = s.bar.load();
  if (!s.widget92 || ctx->x[21] != s.widget92 || !bar) return;
  const uint64_t bar_at = ctx->x[29] + 56;
  if (!guest_readable(bar_at, 8) || peek_ptr(bar_at) != bar) return;
  uint64_t array = 0, count = 0;
  if (!bar_entries(bar, &array, &count)) return;
  bool used[256] = {};
  for (uint64_t i = 0; i < count; ++i) {
    uint16_t action = 0;
    peek(array + kBarEntryBytes * i, &action);
    if (action == kSortAction || action >= 512) continue;
    uint16_t& cached = s.action_index[action];
    // Stored plus one, so 0 means not looked up yet. An action that cannot be read is skipped and
    // tried again at the next fill.
    if (!cached) {
      const uint64_t widget = key_guide_widget(ctx, s.base, action);
      const uint64_t at = widget ? peek_ptr(widget + 8) : 0;
      uint16_t index = 0;
      if (!at || !guest_readable(at, 2) || !peek(at, &index)) continue;
      cached = static_cast<uint16_t>(index + 1);
    }
    const int kind = action_kind(s.base, cached - 1u);
    if (kind >= 0) used[kind] = true;
  }
  int row = -1;
  // Takes the first candidate whose kind in the game's table matches the expected one and that no
  // other guide on the bar uses. If another guide has kind 4, Y is passed over and R is tried with
  // kind 11.
  for (int r = 0; r < 3 && row < 0; ++r)
    if (action_kind(s.base, kSortButtons[r].action) == kSortButtons[r].kind && !used[kSortButtons[r].kind]) row = r;
  s.choice.store(row);
  const uint64_t part = ctx->x[19];
  if (row >= 0) set_guide_button(ctx, s.base, part, kSortButtons[row].action);
  if (s.log > 0) logf(LogLevel::info, kBrvSortTag, "inventory sort: Sort prompt button %s", button_name(row));
  const uint64_t layout = guest_readable(part + 56, 8) ? guide_part_layout(ctx, s.base, part) : 0;
  // Called with 0 as well, so the menu layer does not keep the layout of an earlier part.
  menu_set_sort_guide(layout);
  if (s.log > 0 && layout != s.last_layout)
    logf(LogLevel::info, kBrvSortTag, "inventory sort: Sort button part %llx (layout %llx) on widget %llx", (ull)part,
         (ull)layout, (ull)ctx->x[21]);
  s.last_layout = layout;
}

// Runs for each screen frame and leaves at once unless the object is the inventory screen. Visit,
// button and online state are updated before the early returns below, because the other hooks read
// them.
int hook_sort_screen_frame(Ctx* ctx, uint64_t, void*) {
  Sort& s = St();
  const uint64_t screen = ctx->x[0];
  if (!guest_readable(screen, 424) || peek_ptr(screen) != s.base + kInventoryScreenClass) return 0;
  const uint64_t t = now();
  uint8_t state = 0, kind = 0, cursor_kind = 0;
  peek(screen + kScreenState, &state);
  peek(screen + kScreenKind, &kind);
  peek(screen + kScreenCursorKind, &cursor_kind);
  if (screen != s.screen || t - s.last_frame_ns > kVisitNs) {
    s.screen = screen;
    s.autosort_pending = s.autosort;
    s.last_buttons = ~uint64_t{0};
    s.click.store(false);
    if (s.log > 0) logf(LogLevel::info, kBrvSortTag, "inventory sort: screen %llx open, state %u, kinds %u/%u", (ull)screen, state, kind, cursor_kind);
  }
  s.last_frame_ns = t;

  int button = s.choice.load();
  // Worked out only in state 1; in other states the last in_effect stays.
  if (state == 1) {
    if (button >= 0) {
      const uint64_t list = peek_ptr(screen + kScreenActions);
      uint64_t array = 0, count = 0;
      bool readable = list && guest_readable(list + 8, 16);
      if (readable) {
        peek(list + 8, &array);
        peek(list + 16, &count);
        // An empty list counts as readable and leaves the button free. An unreadable one drops the
        // button, since a clash could not be ruled out.
        readable = count <= 64 && (count == 0 || guest_readable(array, 48 * count));
      }
      if (!readable) {
        button = -1;
      } else {
        for (uint64_t i = 0; i < count && button >= 0; ++i) {
          uint16_t index = 0;
          peek(array + 48 * i + 24, &index);
          // The screen already uses this button for an action of its own, so one press would do
          // both. The guide still takes clicks.
          if (action_kind(s.base, index) == kSortButtons[button].kind) button = -1;
        }
      }
    }
    if (button != s.in_effect && s.log > 0)
      logf(LogLevel::info, kBrvSortTag, "inventory sort: sort button now %s", button_name(button));
    s.in_effect = button;
  }
  uint64_t buttons = 0;
  if (s.in_effect >= 0 && s.sort_on) buttons = pad_button(kSortButtons[s.in_effect].bit) ? 1 : 0;
  // Taken on every frame, so a click or press made while sorting is refused below is dropped, not
  // kept for later.
  const bool click = s.click.exchange(false);
  const uint64_t previous = s.last_buttons;
  s.last_buttons = buttons;
  const bool online = game_online(ctx, s.base);
  s.online.store(online);
  const bool request = click || (buttons != 0 && previous == 0);
  if (!request && !s.autosort_pending) return 0;
  const uint8_t player = static_cast<uint8_t>(guest_call(ctx, s.base + kFnPlayerIndex, {screen + kScreenPlayerArg, 0, 0, 0, 0, 0, 0, 0}));
  // 255 counts as blocked, so an unreadable flag or a player above 1 refuses the sort.
  uint8_t blocked = 255;
  if (player <= 1 && guest_readable(s.base + kPlayerBlockFlags + player, 1)) peek(s.base + kPlayerBlockFlags + player, &blocked);
  if (request && s.log > 0)
    logf(LogLevel::info, kBrvSortTag, "inventory sort: %s, state %u, player %u, temp %u, online %u, cursor kind %u",
         click ? "click" : "button", state, player, blocked, online ? 1 : 0, cursor_kind);
  if (state != 1 || player > 1 || blocked != 0) return 0;
  // Online play cancels the opening sort for the whole visit, not just for this frame.
  if (online) {
    s.autosort_pending = false;
    return 0;
  }
  // Cleared before the call, so a refused sort is not tried again on each frame. Until state,
  // player and flag allow it, the request stays pending.
  if (s.autosort_pending) {
    s.autosort_pending = false;
    sort_screen(ctx, s.base, screen, player, 0);
  }
  // Kind 0 is the bag. Any other part is sorted only when it is the one this screen shows.
  if (request && (cursor_kind == 0 || cursor_kind == kind)) sort_screen(ctx, s.base, screen, player, cursor_kind);
  return 0;
}

int sort_button_choice() { return St().choice.load(); }
int sort_button_in_effect() { return St().in_effect; }

// Clears the visit, the bar data and the category cache. The base, the log level and the two
// switches stay as sort_install set them.
void sort_reset() {
  Sort& s = St();
  s.screen = 0;
  s.last_frame_ns = 0;
  s.autosort_pending = false;
  s.last_buttons = ~uint64_t{0};
  s.click.store(false);
  s.bar.store(0);
  s.widget92 = 0;
  s.online.store(false);
  s.choice.store(-1);
  s.in_effect = -1;
  std::memset(s.action_index, 0, sizeof s.action_index);
  s.last_layout = 0;
  std::memset(g_categories, 0, sizeof g_categories);
}

}  // namespace detail

// All checks come before the first slot write, so a refusal leaves the slots as they were. Kinds 4
// and 9 are refused outright.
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
    // Two 32-bit results for the guest function, placed below the 16-byte aligned guest stack
    // pointer and zeroed first.
    const uint64_t top = ctx->sp & ~uint64_t{15};
    const uint64_t first_at = top - 128, count_at = top - 124;
    if (!guest_readable(first_at, 8)) return false;
    poke<uint32_t>(first_at, 0);
    poke<uint32_t>(count_at, 0);
    if (!(guest_call(ctx, base + kFnStorageRange, {type, id, first_at, count_at, 0, 0, 0, 0}, 192) & 1)) return false;
    peek(first_at, &first);
    peek(count_at, &count);
    // Added in 64 bits: a first of 0xFFFFFFF0 and a count of 0x20 would wrap to 16 in 32 bits and
    // pass.
    if (uint64_t{first} + count > kStoreSlotLimit) return false;
    if (St().log > 0)
      logf(LogLevel::info, kBrvSortTag, "inventory sort: container type %u id %u, store slots %u..%u", type, id, first,
           first + count);
  }
  if (count < 1 || count > kMaxSortSlots) return false;
  // A slot is 16 bytes, a tag and then the slot word. The tag must be the same throughout the
  // range.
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
  // Capped at 255 because the slot word has 8 bits for the count: an answer of 999 becomes 255.
  const uint32_t largest = std::min<uint32_t>(
      static_cast<uint32_t>(guest_call(ctx, base + kFnLargestStack, {0, 0, 0, 0, 0, 0, 0, 0}) & 0xFFFF), 255);
  // Item ids stay below 8192, so they always fit the cache. A failed lookup gives 255 and is not
  // stored, so a later sort asks again.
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
  // 0xFFFF lies past the 120 bag slots, so sort_stacks would hand it back unchanged.
  uint16_t cursor = 0xFFFF;
  if (is_bag) peek(bag + kBagCursor, &cursor);
  const bool log = St().log > 0;
  if (log) logf(LogLevel::info, kBrvSortTag, "inventory sort: %s%s", "before", stack_list(words).c_str());
  const SortOutcome out = sort_stacks(words, largest, category, is_bag ? cursor : -1);
  if (log) logf(LogLevel::info, kBrvSortTag, "inventory sort: %s%s", "after ", stack_list(out.words).c_str());
  // Only the word half of each slot is written; the tags stay in place.
  for (uint32_t i = 0; i < count; ++i) poke(slots + 16ull * i + 8, out.words[i]);
  if (is_bag && out.cursor >= 0) poke(bag + kBagCursor, static_cast<uint16_t>(out.cursor));
  if (g_sorts_logged.fetch_add(1) < 64)
    logf(LogLevel::info, kBrvSortTag, "inventory sort: %s, %u slots, %zu stacks (%zu after merging, max stack %u), %llu items (%llu after)",
         kind == 0 ? "bag" : "container", count, out.stacks, out.kept, largest, (ull)out.items_before,
         (ull)out.items_after);
  guest_call(ctx, base + kFnRedraw, {screen, 0, 0, 0, 0, 0, 0, 0});
  return true;
}

}  // namespace zolt::games::brv
