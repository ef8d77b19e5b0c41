/*
 * Adds a quit prompt to the title screen by editing the game's own key guide data, and asks the
 * host to open the close prompt when (+) is pressed there. hook_fill_set notes the object that
 * shows the title's guide set and adds the guide to that set's row; hook_part_filled then replaces
 * the text when that guide is filled in for that object. title_frame acts only while title_up
 * finds the noted object still holding the title's set. Hooks and frame code share one Title,
 * whose base has to be set before a hook runs.
 */
#include "games/brv/brv_title.h"

#include <atomic>
#include <cstring>

#include "core/config.h"
#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/brv_keyguide.h"
#include "games/brv/brv_menu.h"
#include "games/brv/guest.h"
#include "games/brv/guest_call.h"
#include "play/game_host.h"
#include "services/hid/input_source.h"
#include "games/keys.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kBrvTitleTag = "brv";
constexpr uint64_t kPlusBit = 0x400;

// The position is the language index, so the order matters. title_label falls back to entry 1,
// English, for an index of 9 or more.
const char* const kLabel[9] = {
    "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0\xE3\x82\x92\xE3\x82\x84\xE3\x82\x81\xE3\x82\x8B",  // ゲームをやめる
    "Quit Game",
    "Quitter le jeu",
    "Esci dal gioco",
    "Spiel beenden",
    "Salir del juego",
    "\xE7\xB5\x90\xE6\x9D\x9F\xE9\x81\x8A\xE6\x88\xB2",  // 結束遊戲
    "\xEA\xB2\x8C\xEC\x9E\x84 \xEC\xA2\x85\xEB\xA3\x8C",  // 게임 종료
    "\xE7\xBB\x93\xE6\x9D\x9F\xE6\xB8\xB8\xE6\x88\x8F",  // 结束游戏
};

struct Title {
  uint64_t base = 0;
  play::GameHost* host = nullptr;
  std::atomic<uint64_t> set_object{0};
  std::atomic<uint64_t> guide_row{0};
  bool added = false;  // once per process
  uint64_t last_buttons = 0;
};

// Allocated once and never deleted, so a hook that runs while the process exits still finds it.
Title& T() {
  static Title* t = new Title;
  return *t;
}

uint64_t read_ptr(uint64_t address) { return guest_readable(address, 8) ? peek_ptr(address) : 0; }

// A row of the data tables; 0 until the tables are loaded.
uint64_t table_row(Ctx* ctx, uint64_t table_offset, uint32_t id) {
  const uint64_t root = read_ptr(T().base + kUiDatabaseSlot);
  uint32_t loaded = 0;
  // The count has to exceed kTablesLoaded: at exactly 522 the answer is still 0.
  if (!root || !guest_readable(root + kDbLoaded, 4) || !peek(root + kDbLoaded, &loaded) || loaded <= kTablesLoaded)
    return 0;
  const uint64_t table = read_ptr(root + table_offset);
  return table ? table_lookup(ctx, table, id) : 0;
}

void add_guide(Ctx* ctx) {
  Title& t = T();
  const uint64_t set_row = table_row(ctx, kDbGuideSetsTitle, kTitleGuideSet);
  const uint64_t guide_row = table_row(ctx, kDbGuidesTitle, kQuitGuide);
  const uint64_t ids = set_row ? read_ptr(set_row + 8) : 0;
  // Six 16-bit ids take the 12 bytes checked here, and an address below 2^36 is refused as well.
  // Returning now leaves added false, so the next fill of the title's set tries again.
  if (!guide_row || !ids || !guest_readable(ids, 12) || ids < (uint64_t{1} << 36)) {
    static uint32_t warned = 0;
    if (log_budget(&warned, 1))
      logf(LogLevel::warning, kBrvTitleTag,
         "title quit: the title's key guide set or key guide %u not found, no Quit Game prompt", kQuitGuide);
    return;
  }
  t.added = true;
  t.guide_row.store(guide_row);
  uint16_t slots[6];
  std::memcpy(slots, reinterpret_cast<const void*>(ids), sizeof slots);
  // An id already in the set is not added twice. guide_row is stored by this point, so its label
  // is still replaced.
  for (uint16_t id : slots)
    if (id == kQuitGuide) return;
  // The first zero slot takes the id: with 5, 9, 0, 0, 0, 0 it goes to slot 2, at ids + 4. A set
  // without a zero slot stays unchanged.
  for (int i = 0; i < 6; ++i) {
    if (slots[i] != 0) continue;
    const auto id = static_cast<uint16_t>(kQuitGuide);
    poke(ids + 2ull * static_cast<uint64_t>(i), id);
    logf(LogLevel::info, kBrvTitleTag, "title quit: key guide %u added to the title's set %u (slot %d): (+) Quit Game",
         kQuitGuide, kTitleGuideSet, i);
    return;
  }
}

}  // namespace

const char* title_label(uint32_t language) { return kLabel[language < 9 ? language : 1]; }

namespace detail {

int hook_fill_set(Ctx* ctx, uint64_t, void*) {
  Title& t = T();
  const uint64_t object = ctx->x[0];
  const auto set = static_cast<uint8_t>(ctx->x[1]);
  if (set == kTitleGuideSet) {
    t.set_object.store(object);
    if (!t.added) add_guide(ctx);
  } else if (object && object == t.set_object.load()) {
    // The noted object is being filled with another set, so the title is gone from it and (+) must
    // stop opening the prompt.
    t.set_object.store(0);
  }
  return 0;
}

void hook_part_filled(Ctx* ctx, uint64_t, void*) {
  Title& t = T();
  const uint64_t set_object = t.set_object.load(), row = t.guide_row.load();
  // Both the row in x21 and the object found through x29 + 56 must match, or the label would land
  // on another guide or another screen.
  if (!set_object || !row || ctx->x[21] != row) return;
  const uint64_t bar_at = ctx->x[29] + 56;
  if (bar_at < (uint64_t{1} << 36) || read_ptr(bar_at) != set_object) return;
  const uint32_t language = game_language(t.base);
  const char* label = title_label(language);
  const uint64_t len = std::strlen(label) + 1;
  // The label is copied into guest stack below sp, 16-byte aligned and with a gap of at least 64
  // bytes. For an sp ending in 0x1000 and "Quit Game", 10 bytes with its terminator, at ends in
  // 0xFB0.
  const uint64_t at = ((ctx->sp - len) & ~uint64_t{15}) - 64;
  if (!guest_readable(at, len)) return;
  std::memcpy(reinterpret_cast<void*>(at), label, len);
  const uint64_t part = ctx->x[19];
  const auto slot = static_cast<uint32_t>(ctx->x[20]);
  // The last argument is the distance from sp to 16 bytes under the text, 0x60 in the example
  // above, so it spans the copied label.
  guest_call(ctx, t.base + kFnSetPartText, {part, slot, 168, at}, ctx->sp - (at - 16));
  const uint64_t layout = guest_readable(part + 0x38, 8) ? guide_part_layout(ctx, t.base, part) : 0;
  menu_set_quit_guide(layout);
  logf(LogLevel::info, kBrvTitleTag, "title quit: prompt text set (part 0x%llx, slot %u, language %u, layout 0x%llx)",
       (ull)part, slot, language, (ull)layout);
}

void title_reset() {
  Title& t = T();
  t.set_object.store(0);
  t.guide_row.store(0);
  t.added = false;
  t.last_buttons = 0;
}

}  // namespace detail

void title_install(uint64_t base, play::GameHost* host) {
  if (!setting(keys::kBrvTitleQuit)) {
    logf(LogLevel::info, kBrvTitleTag, "title quit: off ([brv] title_quit)");
    return;
  }
  Title& t = T();
  // Set before the hooks are added, because they read base. A repeated install renews both fields
  // but adds no second pair of hooks.
  t.base = base;
  t.host = host;
  static bool hooked = false;  // the hooks stay for the process
  if (!hooked) {
    hook_add_entry(base + kSiteBarFill, detail::hook_fill_set, nullptr);
    hook_add_inline(base + kSitePartFilled, detail::hook_part_filled, nullptr);
    hooked = true;
  }
  logf(LogLevel::info, kBrvTitleTag,
       "title quit: on (a (+) Quit Game prompt next to (-) Settings on the title; hooks main+0x%llx, +0x%llx)",
       (ull)kSiteBarFill, (ull)kSitePartFilled);
}

bool title_up() {
  const uint64_t object = T().set_object.load();
  uint8_t id = 0;
  uint32_t shown = 0;
  if (!object || !guest_readable(object + kSetObjectId, 1) || !peek(object + kSetObjectId, &id) ||
      id != kTitleGuideSet)
    return false;
  if (!guest_readable(object + kSetObjectShown, 4) || !peek(object + kSetObjectShown, &shown)) return false;
  return shown == 1 || shown == 2;
}

void title_frame() {
  Title& t = T();
  const uint64_t buttons = hid::sampled_buttons();
  const bool pressed = (buttons & kPlusBit) && !(t.last_buttons & kPlusBit);
  // Updated before the early return, so a (+) already held when the title appears does not count
  // as a new press.
  t.last_buttons = buttons;
  if (!pressed || !title_up()) return;
  logf(LogLevel::info, kBrvTitleTag, "title quit: (+) on the title, the Close the game? prompt opens");
  if (t.host) t.host->request_quit_prompt();
}

}  // namespace zolt::games::brv
