/*
 * Adds a text search to the game's crafting screen. craft_install places five hooks: the frame
 * hook watches for the Y button or a click stored by craft_click and runs ask, which opens the
 * game's keyboard, keeps the folded answer and has the game fill its grid again. That fill passes
 * through hook_recipe_ids, which removes the recipes whose names lack the text, while two further
 * hooks put the search entry and its label on the key guide bar. All of them share one Craft
 * object, whose mutex guards the typed and folded text. The search is withheld while the game is
 * online.
 */
#include "games/brv/brv_craft.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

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
constexpr const char* kBrvCraftTag = "brv";
// 300 ms. A longer gap between two frames of the screen counts as a new visit, and craft_click
// refuses clicks once the last frame is that old.
constexpr uint64_t kVisitNs = 300000000ull;
constexpr int kYBit = 3;
constexpr uint32_t kYAction = 151;

constexpr uint64_t kScreenState = 168;
constexpr uint64_t kScreenWidgetArg = 72;
constexpr uint64_t kBarState = 144;

// Indexed by game_language, as is kGuide below, so both tables must keep the same language order.
// The text is UTF-8.
const char* const kWord[9] = {
    "\xE6\xA4\x9C\xE7\xB4\xA2", "Search", "Rechercher", "Cerca", "Suche", "Buscar",
    "\xE6\x90\x9C\xE5\xB0\x8B", "\xEA\xB2\x80\xEC\x83\x89", "\xE6\x90\x9C\xE7\xB4\xA2",
};
const char* const kGuide[9] = {
    "\xE3\x82\xA2\xE3\x82\xA4\xE3\x83\x86\xE3\x83\xA0\xE3\x81\xAE\xE5\x90\x8D\xE5\x89\x8D",
    "Item name",
    "Nom de l'objet",
    "Nome dello strumento",
    "Item-Name",
    "Nombre del objeto",
    "\xE9\x81\x93\xE5\x85\xB7\xE5\x90\x8D\xE7\xA8\xB1",
    "\xEB\x8F\x84\xEA\xB5\xAC \xEC\x9D\xB4\xEB\xA6\x84",
    "\xE9\x81\x93\xE5\x85\xB7\xE5\x90\x8D\xE7\xA7\xB0",
};

struct Craft {
  uint64_t base = 0;
  int log = 0;
  uint64_t screen = 0, last_frame_ns = 0;
  // All ones means the button's state is not known yet. A press needs a previous value of 0, so a
  // button already held when the screen appears does not open the keyboard.
  uint64_t last_y = ~uint64_t{0};
  std::atomic<bool> click{false};
  std::mutex mu;
  // typed is the answer as entered, for display and as the next starting text; folded is its
  // trimmed, lower-case form used for matching. They are set and cleared together under mu, and
  // empty means no search.
  std::string typed, folded;
  // Folded names by recipe id, valid for cache_language only. A name that could not be read is
  // stored as empty and so matches no search.
  std::unordered_map<uint16_t, std::string> names;
  int64_t cache_language = -1;
  uint32_t list = 0, tab = 0;
  bool fill_seen = false;
  uint64_t answer = 0, args = 0, texts = 0;
  std::atomic<uint64_t> bar{0};
  uint64_t widget158 = 0, set_list = 0;
  std::atomic<bool> online{false};
};

// Created once and never destroyed, so hooks still running while the process exits do not meet a
// dead object.
Craft& C() {
  static Craft* c = new Craft;
  return *c;
}

uint64_t now() { return detail::play_env().now_ns(); }

// Tells the screen by the class pointer in its first eight bytes. Readability is tested first,
// because the hooks pass in whatever the register holds.
bool crafting_screen(uint64_t screen) {
  return guest_readable(screen, 256) && peek_ptr(screen) == C().base + kCraftScreenClass;
}

// The bar widget's state when it accepts a search (1 or 2), else 0.
bool bar_accepts() {
  const uint64_t bar = C().bar.load();
  uint32_t state = 0;
  return bar && guest_readable(bar + kBarState, 4) && peek(bar + kBarState, &state) && (state == 1 || state == 2);
}

// Strips spaces only. A text of nothing but spaces becomes empty, which ask treats as the end of
// the search.
std::string trimmed(std::string s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

// A guest call with an out-value 256 bytes below the aligned stack
// pointer and the stack lowered by 512.
uint64_t call_with_out(Ctx* ctx, uint64_t target, std::initializer_list<uint64_t> front, uint64_t* out_at) {
  *out_at = (ctx->sp & ~uint64_t{15}) - 256;
  std::vector<uint64_t> a(front);
  // The out address follows the caller's own arguments, so with two in front it becomes the third.
  // The list is then padded to the eight values handed on, which leaves room for at most seven in
  // front.
  a.push_back(*out_at);
  while (a.size() < 8) a.push_back(0);
  return guest_call(ctx, target, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]}, 512);
}

// Looks up a widget of the screen by number and returns it only if the type code the game writes
// back is the expected one, otherwise 0.
uint64_t widget(Ctx* ctx, uint64_t screen, uint32_t which, uint16_t expect) {
  uint64_t code_at = 0;
  Craft& c = C();
  if (!guest_readable((ctx->sp & ~uint64_t{15}) - 256, 2)) return 0;
  // Clears the spot call_with_out will use, so a call that writes nothing cannot leave an old code
  // that happens to match.
  poke<uint16_t>((ctx->sp & ~uint64_t{15}) - 256, 0);
  const uint64_t w = call_with_out(ctx, c.base + kFnWidget, {screen + kScreenWidgetArg, which}, &code_at);
  uint16_t code = 0;
  peek(code_at, &code);
  return code == expect ? w : 0;
}

// Follows the grid's pointers to its cursor, checking each step before reading. Gives -1 if a link
// is missing or the list's count, the third word of the record, is zero.
int grid_cursor(Ctx* ctx, uint64_t screen) {
  const uint64_t grid = widget(ctx, screen, 509, 228);
  const uint64_t rec = grid ? peek_ptr(grid + 128) : 0;
  uint64_t r[3] = {};
  if (!rec || !guest_readable(rec, 24)) return -1;
  std::memcpy(r, reinterpret_cast<const void*>(rec), 24);
  const uint64_t state = r[1] && guest_readable(r[1], 8) ? peek_ptr(r[1]) : 0;
  uint32_t cursor = 0;
  if (!r[2] || !guest_readable(state, 160) || !peek(state + 152, &cursor)) return -1;
  return static_cast<int>(cursor);
}

// Returns 0 if the game's heap cannot be reached yet. The flag is passed by address, so it is
// first written to the guest stack, in the space the lowered stack pointer leaves above the call.
uint64_t heap_alloc(Ctx* ctx, uint64_t size) {
  Craft& c = C();
  const uint64_t holder = peek_ptr(c.base + kHeapSlot);
  const uint64_t heap = holder && guest_readable(holder, 8) ? peek_ptr(holder) : 0;
  const uint64_t flag_at = (ctx->sp & ~uint64_t{15}) - 256;
  if (!heap || !guest_readable(flag_at, 4)) return 0;
  poke<uint32_t>(flag_at, 0x35);
  return guest_call(ctx, c.base + kFnHeapAlloc, {heap, 3, size, 16, flag_at, 0, 0, 0}, 512);
}

// Writes all of room, so no earlier text remains behind the new one, and cuts the text to room - 1
// bytes to keep a closing zero: a room of 64 holds 63 bytes. room must be at least 1.
void write_text(uint64_t at, size_t room, const std::string& s) {
  std::vector<char> buf(room, 0);
  std::memcpy(buf.data(), s.data(), std::min(s.size(), room - 1));
  std::memcpy(reinterpret_cast<void*>(at), buf.data(), room);
}

// Fills the bar again so its label shows the search.
void refill_bar(Ctx* ctx) {
  if (bar_accepts()) guest_call(ctx, C().base + kSiteBarFill, {C().bar.load(), kCraftGuideSet, 0, 0, 0, 0, 0, 0});
}

void ask(Ctx* ctx, uint64_t screen) {
  Craft& c = C();
  // The guest blocks are allocated on first use and kept for later searches.
  if (!c.answer) {
    c.answer = heap_alloc(ctx, 256);
    if (c.answer) {
      c.args = heap_alloc(ctx, 32);
      c.texts = heap_alloc(ctx, 256);
    }
  }
  if (!c.answer || !c.args || !c.texts || !guest_readable(c.answer, 256) || !guest_readable(c.args, 32) ||
      !guest_readable(c.texts, 256)) {
    logf(LogLevel::warning, kBrvCraftTag, "craft search: no guest memory for the keyboard");
    return;
  }
  const uint32_t lang = game_language(c.base);
  std::string typed;
  {
    // Held only for the copy. The guest calls below can run this file's own hooks, which lock mu
    // themselves, and the mutex is not recursive.
    std::lock_guard lock(c.mu);
    typed = c.typed;
  }
  write_text(c.answer, 256, typed.substr(0, 255));
  write_text(c.texts, 64, kWord[lang]);
  write_text(c.texts + 64, 128, kGuide[lang]);
  // The keyboard's argument block is put together here and copied over whole, so fields that are
  // not set are zero.
  uint8_t a[32] = {};
  const uint64_t header = c.texts, guide = c.texts + 64;
  std::memcpy(a, &header, 8);
  std::memcpy(a + 16, &guide, 8);
  const uint16_t twenty = 20;
  std::memcpy(a + 26, &twenty, 2);
  a[29] = 1;
  std::memcpy(reinterpret_cast<void*>(c.args), a, 32);
  const int before = grid_cursor(ctx, screen);
  if (c.log > 0) logf(LogLevel::info, kBrvCraftTag, "craft search: asking (initial '%s')", typed.c_str());
  const bool answered = guest_call(ctx, c.base + kFnKeyboard, {6, c.answer, 256, c.args, 0, 0, 0, 0}) & 1;
  std::string answer(reinterpret_cast<const char*>(c.answer), strnlen(reinterpret_cast<const char*>(c.answer), 255));
  if (c.log > 0)
    logf(LogLevel::info, kBrvCraftTag, "craft search: keyboard %s '%s' (grid cursor %d before, %d after)",
         answered ? "answered" : "cancelled", answer.c_str(), before, grid_cursor(ctx, screen));
  // A cancelled keyboard counts as an empty answer and so ends a running search. If the folded
  // text is unchanged, for example "Wood " after "wood", nothing is filled again.
  const std::string folded = answered ? trimmed(fold(answer)) : std::string();
  {
    std::lock_guard lock(c.mu);
    if (folded == c.folded) return;
    c.typed = folded.empty() ? std::string() : answer;
    c.folded = folded;
  }
  const uint64_t grid = widget(ctx, screen, 509, 228);
  // The list and tab numbers are known only after hook_recipe_ids has seen the game fill the grid
  // once, so without that there is nothing valid to pass on.
  if (grid && c.fill_seen) {
    guest_call(ctx, c.base + kFnRefill, {grid, c.list, c.tab, 0, 0, 0, 0, 0});
    guest_call(ctx, c.base + kFnRelayout, {grid, 0, 0, 0, 0, 0, 0, 0});
    const uint64_t rec = peek_ptr(grid + 128);
    const bool listed = rec && guest_readable(rec, 24);
    const uint64_t count = listed ? peek_ptr(rec + 16) : 0;
    const uint64_t state_at = listed ? peek_ptr(rec + 8) : 0;
    const uint64_t state = state_at && guest_readable(state_at, 8) ? peek_ptr(state_at) : 0;
    const uint64_t entries = state && guest_readable(state, 160) ? peek_ptr(state + 8) : 0;
    const uint64_t first = entries && guest_readable(entries, 16) ? peek_ptr(entries) : 0;
    uint16_t recipe = 0;
    if (first && guest_readable(first + 4, 2)) peek(first + 4, &recipe);
    // The recipe shown before may have been filtered out, so the detail pane is moved to the first
    // entry left. With an empty list it is left as it is.
    if (recipe) {
      const uint64_t detail = widget(ctx, screen, 511, 229);
      if (detail) guest_call(ctx, c.base + kFnDetail, {detail, recipe, 0, 0, 0, 0, 0, 0});
    }
    if (c.log > 0)
      logf(LogLevel::info, kBrvCraftTag, "craft search: list filled again, %llu entries, first recipe %u, cursor %d",
           (ull)count, recipe, grid_cursor(ctx, screen));
  }
  refill_bar(ctx);
}

// The folded item name of a recipe; empty when any step fails.
std::string recipe_name(Ctx* ctx, uint16_t recipe) {
  Craft& c = C();
  // The name takes two tables: the recipe record gives an item id, the item record a text id, and
  // only ids from 1 to 3000 are looked up as text.
  const uint64_t rec = table_rec(ctx, c.base, kDbRecipes, 103, recipe);
  uint16_t item = 0, text_id = 0;
  if (!rec || !guest_readable(rec + 18, 2) || !peek(rec + 18, &item) || !item) return {};
  const uint64_t irec = table_rec(ctx, c.base, kDbItems, 200, item);
  if (!irec || !guest_readable(irec + 34, 2) || !peek(irec + 34, &text_id) || text_id < 1 || text_id > 3000) return {};
  const uint64_t text = guest_call(ctx, c.base + kFnText, {text_id, 0, 0, 0, 0, 0, 0, 0});
  std::string name;
  // Each byte is checked before it is read and the copy ends at 200, so a text without a closing
  // zero cannot run into unmapped memory.
  for (uint64_t at = text; name.size() < 200 && guest_readable(at, 1); ++at) {
    const char ch = *reinterpret_cast<const char*>(at);
    if (!ch) break;
    name.push_back(ch);
  }
  return fold(name);
}

}  // namespace

// Makes text comparable: markup in angle brackets is dropped, and ASCII, accented Latin and
// full-width capitals become lower case. "<b>Iron</b>" gives "iron". Everything else is copied
// byte for byte, so other scripts must match exactly.
std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '<') {
      const size_t close = s.find('>', i + 1);
      // Only a closed tag is skipped. A lone '<' is kept as text, otherwise the rest of the name
      // would be lost.
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
      out.push_back('<');
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > n) {  // cut by the end: one byte
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (len == 2) {
      const uint32_t cp = (b & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      // Capitals from U+00C0 to U+00DE lie 0x20 below their small forms; U+00D7 in that range is
      // the multiplication sign and has none. C3 89 decodes to U+00C9, becomes U+00E9 and is
      // written as C3 A9.
      if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) {
        const uint32_t lo = cp + 0x20;
        out.push_back(static_cast<char>(0xC0 | lo >> 6));
        out.push_back(static_cast<char>(0x80 | (lo & 0x3F)));
        i += 2;
        continue;
      }
    } else if (len == 3) {
      const uint32_t cp = (b & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      // Full-width A to Z, with the same step of 0x20: EF BC A1 is U+FF21 and becomes U+FF41,
      // written as EF BD 81.
      if (cp >= 0xFF21 && cp <= 0xFF3A) {
        const uint32_t lo = cp + 0x20;
        out.push_back(static_cast<char>(0xE0 | lo >> 12));
        out.push_back(static_cast<char>(0x80 | ((lo >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (lo & 0x3F)));
        i += 3;
        continue;
      }
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Only records the click, and returns whether it was taken. The keyboard is opened by the next
// frame hook, which has the guest context needed for calls into the game.
bool craft_click() {
  Craft& c = C();
  if (!c.screen || now() - c.last_frame_ns >= kVisitNs || c.online.load()) return false;
  if (!bar_accepts()) return false;
  c.click.store(true);
  return true;
}

void craft_install(uint64_t base) {
  Craft& c = C();
  if (!setting(keys::kBrvCraftSearch)) {
    logf(LogLevel::info, kBrvCraftTag, "craft search: off ([brv] craft_search)");
    return;
  }
  c.base = base;
  c.log = static_cast<int>(setting(keys::kBrvMenuLog, 0));
  // A further call renews the base and the log setting but does not place the hooks twice.
  static bool hooked = false;  // the hooks stay for the process
  if (!hooked) {
    hook_add_entry(base + kSiteCraftOpen, detail::hook_craft_open, nullptr);
    hook_add_entry(base + kSiteCraftFrame, detail::hook_craft_frame, nullptr);
    hook_add_inline(base + kSiteRecipeIds, detail::hook_recipe_ids, nullptr);
    hook_add_entry(base + kSiteBarFill, detail::hook_craft_fill_set, nullptr);
    hook_add_inline(base + kSitePartFilled, detail::hook_craft_part_filled, nullptr);
    hooked = true;
  }
  logf(LogLevel::info, kBrvCraftTag,
       "craft search: on (a (Y) Search key guide in the crafting screen; hooks main+0x%llx, +0x%llx, +0x%llx, "
       "+0x%llx, +0x%llx)",
       (ull)kSiteCraftOpen, (ull)kSiteCraftFrame, (ull)kSiteRecipeIds, (ull)kSiteBarFill, (ull)kSitePartFilled);
}

namespace detail {

// Each opening of the crafting screen starts without a search.
int hook_craft_open(Ctx* ctx, uint64_t, void*) {
  Craft& c = C();
  if (!crafting_screen(ctx->x[0])) return 0;
  std::lock_guard lock(c.mu);
  if (c.log > 0 && !c.folded.empty())
    logf(LogLevel::info, kBrvCraftTag, "craft search: screen opens, search '%s' ends", c.typed.c_str());
  c.typed.clear();
  c.folded.clear();
  return 0;
}

int hook_craft_frame(Ctx* ctx, uint64_t, void*) {
  Craft& c = C();
  const uint64_t screen = ctx->x[0];
  if (!crafting_screen(screen)) return 0;
  const uint64_t t = now();
  // A new visit drops the remembered button state and any click left from the last one.
  if (screen != c.screen || t - c.last_frame_ns > kVisitNs) {
    c.screen = screen;
    c.last_y = ~uint64_t{0};
    c.click.store(false);
  }
  c.last_frame_ns = t;
  const bool online = game_online(ctx, c.base);
  c.online.store(online);
  const uint64_t y = pad_button(kYBit) ? 1 : 0;
  // Taken out whether or not it can be served, so a click made at a bad moment does not open the
  // keyboard later.
  const bool click = c.click.exchange(false);
  const uint64_t previous = c.last_y;
  c.last_y = y;
  // Acts on the change from up to down only. Starting from unknown, the states 1, 1, 0, 1 trigger
  // once, at the last.
  if (!click && !(y && previous == 0)) return 0;
  uint8_t state = 0;
  peek(screen + kScreenState, &state);
  if (c.log > 0) {
    const uint64_t bar = c.bar.load();
    uint32_t bar_state = 0;
    const bool known = bar && guest_readable(bar + kBarState, 4) && peek(bar + kBarState, &bar_state);
    logf(LogLevel::info, kBrvCraftTag, "craft search: %s, state %u, key guide widget %llx (state %d), online %d",
         click ? "click" : "Y", state, (ull)bar, known ? static_cast<int>(bar_state) : -1, online ? 1 : 0);
  }
  if (online || state != 1) return 0;
  if (bar_accepts()) ask(ctx, screen);
  return 0;
}

// Runs while the game has a list of recipe ids ready on its stack and filters that list in place.
// The list and tab numbers are noted even without a search, since ask needs them for its refill.
void hook_recipe_ids(Ctx* ctx, uint64_t, void*) {
  Craft& c = C();
  c.list = static_cast<uint8_t>(ctx->x[21]);
  c.tab = static_cast<uint8_t>(ctx->x[20]);
  c.fill_seen = true;
  std::string search;
  {
    std::lock_guard lock(c.mu);
    search = c.folded;
  }
  if (search.empty() || c.online.load()) return;
  const uint64_t rec = ctx->sp;
  uint64_t ids = 0, count = 0;
  if (!guest_readable(rec + 8, 16) || !peek(rec + 8, &ids) || !peek(rec + 16, &count)) return;
  // An empty, oversized or unreadable list is left as the game made it.
  if (count < 1 || count > 1500 || !guest_readable(ids, 2 * count)) return;
  const int64_t lang = game_language(c.base);
  if (lang != c.cache_language) {
    c.names.clear();
    c.cache_language = lang;
  }
  auto* list = reinterpret_cast<uint16_t*>(ids);
  uint64_t kept = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint16_t id = list[i];
    if (!id) continue;
    auto it = c.names.find(id);
    if (it == c.names.end()) it = c.names.emplace(id, recipe_name(ctx, id)).first;
    // Kept ids move to the front. kept never passes i, so no id is overwritten before it is read:
    // with 8 and 9 matching, {5, 0, 8, 9} becomes {8, 9, 8, 9} and the count is set to 2.
    if (it->second.find(search) != std::string::npos) list[kept++] = id;
  }
  poke<uint64_t>(rec + 16, kept);
  if (c.log > 0)
    logf(LogLevel::info, kBrvCraftTag, "craft search: '%s' keeps %llu of %llu recipes (list %u, tab %u)", search.c_str(),
         (ull)kept, (ull)count, c.list, c.tab);
}

int hook_craft_fill_set(Ctx* ctx, uint64_t, void*) {
  Craft& c = C();
  const uint64_t w = ctx->x[0];
  if (static_cast<uint8_t>(ctx->x[1]) != kCraftGuideSet) {
    // The same widget is now being filled with another set, so it no longer stands for the
    // crafting screen's bar.
    if (w && w == c.bar.load()) c.bar.store(0);
    return 0;
  }
  c.bar.store(w);
  // Looked up once and kept only when both are found; otherwise the next fill tries again.
  if (!c.set_list) {
    const uint64_t list = key_guide_set_list(ctx, c.base, kCraftGuideSet);
    const uint64_t widget = key_guide_widget(ctx, c.base, kSearchAction);
    if (!list || !widget) return 0;
    c.set_list = list;
    c.widget158 = widget;
  }
  if (!guest_readable(c.set_list, 12)) return 0;
  const bool online = game_online(ctx, c.base);
  c.online.store(online);
  auto* places = reinterpret_cast<uint16_t*>(c.set_list);
  int at = -1;
  for (int i = 0; i < 6; ++i)
    if (places[i] == kSearchAction) at = i;
  // The set has six places of 16 bits. Offline, the search action goes into the first free place,
  // or nowhere if all are taken. Online it is removed and the rest close up: {7, search, 9, 0, 0,
  // 0} becomes {7, 9, 0, 0, 0, 0}. This runs at the entry of the fill, so the change counts for
  // the same fill.
  if (!online && at < 0) {
    for (int i = 0; i < 6; ++i)
      if (places[i] == 0) {
        places[i] = kSearchAction;
        break;
      }
  } else if (online && at >= 0) {
    for (int i = at; i < 5; ++i) places[i] = places[i + 1];
    places[5] = 0;
  }
  return 0;
}

void hook_craft_part_filled(Ctx* ctx, uint64_t, void*) {
  Craft& c = C();
  const uint64_t bar = c.bar.load();
  // This place is passed for other guide parts too. Only the search widget's part on the
  // remembered bar is changed.
  if (!c.widget158 || ctx->x[21] != c.widget158 || !bar) return;
  const uint64_t bar_at = ctx->x[29] + 56;
  if (!guest_readable(bar_at, 8) || peek_ptr(bar_at) != bar) return;
  const uint64_t part = ctx->x[19];
  set_guide_button(ctx, c.base, part, kYAction);
  std::string label;
  {
    std::lock_guard lock(c.mu);
    if (!c.typed.empty()) label = std::string(kWord[game_language(c.base)]) + ": " + c.typed;
  }
  if (!label.empty()) {
    // The label lives on the guest stack below the game's frame, and the call's stack is lowered
    // to 16 bytes beneath it so the callee cannot overwrite it. With sp 0x1000 and 20 bytes of
    // text, at is 0xEA0 and the stack goes down by 0x170.
    const uint64_t at = (ctx->sp - label.size() - 1 - 320) & ~uint64_t{15};
    if (guest_readable(at, label.size() + 1)) {
      std::memcpy(reinterpret_cast<void*>(at), label.c_str(), label.size() + 1);
      guest_call(ctx, c.base + kFnSetPartText,
                 {part, static_cast<uint32_t>(ctx->x[20]), 168, at, 0, 0, 0, 0}, ctx->sp - (at - 16));
    }
  }
  // Hands the part's layout to the menu code, or 0 when it cannot be read.
  menu_set_craft_guide(guest_readable(part + 56, 8) ? guide_part_layout(ctx, c.base, part) : 0);
}

std::string craft_search_text() {
  std::lock_guard lock(C().mu);
  return C().typed;
}
std::string craft_folded_text() {
  std::lock_guard lock(C().mu);
  return C().folded;
}
size_t craft_cache_size() { return C().names.size(); }

// Returns the state to that before the first visit. Guest addresses are only forgotten, not freed,
// and the base, the log level and the hooks stay.
void craft_reset() {
  Craft& c = C();
  std::lock_guard lock(c.mu);
  c.screen = c.last_frame_ns = 0;
  c.last_y = ~uint64_t{0};
  c.click.store(false);
  c.typed.clear();
  c.folded.clear();
  c.names.clear();
  c.cache_language = -1;
  c.fill_seen = false;
  c.answer = c.args = c.texts = 0;
  c.bar.store(0);
  c.widget158 = c.set_list = 0;
  c.online.store(false);
}

}  // namespace detail

}  // namespace zolt::games::brv
