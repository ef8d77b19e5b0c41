/*
 * Adds the PC rows and tabs to the game's own options menu by hooking its code and rewriting its
 * option records in guest memory. options_install places the hooks; hook_open then finds the
 * records, copies the current settings into values and committed, and marks the page active. Edits
 * sit in the page's entry list, are collected into values on a tab change or commit, and reach
 * play::apply_settings through build_settings. A key capture starts in hook_store and ends in
 * options_frame, with the fields they share guarded by the state's lock.
 */
#include "games/brv/brv_options.h"

#include <algorithm>
#include <cstring>

#include "audio/sink.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/brv_options_state.h"
#include "games/brv/guest.h"
#include "gfx/extras_state.h"
#include "play/controls.h"
#include "play/game_host.h"
#include "play/play.h"
#include "window/platform.h"
#include "games/keys.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kBrvOptionsTag = "brv";
constexpr uint64_t kRecordBytes = 24;
// An entry holds the option id in byte 0, the current value at +4 and the committed value at +8.
constexpr uint64_t kEntryBytes = 12;
// Positions of the Mouse Mode Key row within kTabs and kMouse; moving the tab or the row means
// changing these too.
constexpr int kMouseTab = 7;
constexpr int kMouseModeRow = 6;
constexpr int16_t kValuePaneWidth = 420;

std::vector<std::string> runtime_devices() {
  std::vector<std::string> names;
  for (const audio::OutputDevice& d : audio::list_output_devices()) names.push_back(d.name);
  return names;
}

// Device and display queries go through this table so that tests can replace them with
// set_options_env.
const detail::OptionsEnv kRuntimeEnv = {runtime_devices, platform::display_count, platform::display_name};
std::atomic<const detail::OptionsEnv*> g_env{&kRuntimeEnv};

uint64_t base() { return options_state().base.load(std::memory_order_relaxed); }

// Calls the game at main + offset with x0.. set; x0 to x8, x30, the stack
// pointer and the current-function word come back as they were.
uint64_t call_game(Ctx* ctx, uint64_t target, std::initializer_list<uint64_t> args, uint64_t sp = 0) {
  // Room for x0 to x8, so a call may pass nine arguments at most; a tenth would overwrite a
  // register that is not put back.
  uint64_t saved[9];
  std::memcpy(saved, ctx->x, sizeof saved);
  const uint64_t lr = ctx->x[30], old_sp = ctx->sp, fn = ctx->cur_fn;
  int i = 0;
  for (uint64_t a : args) ctx->x[i++] = a;
  if (sp) ctx->sp = sp;
  dispatch_call(ctx, target);
  // Taken before the restore below, which puts the caller's x0 back.
  const uint64_t result = ctx->x[0];
  std::memcpy(ctx->x, saved, sizeof saved);
  ctx->x[30] = lr;
  ctx->sp = old_sp;
  ctx->cur_fn = fn;
  return result;
}

// Sets a text element of a widget to `text` followed by `tail`; the text
// goes below the stack pointer.
void set_text(Ctx* ctx, uint64_t widget, uint64_t element, const char* text, const char* tail = "") {
  const size_t head = std::strlen(text), rest = std::strlen(tail);
  // The live guest stack: the game's own callee would use it as well.
  if (ctx->sp < head + rest + 128) return;
  // Example: with sp at 0x1000 and a 6-character text, 0x1000 - 6 - 64 is 0xFBA, rounded down to
  // 0xFB0. The text then ends well below the old stack pointer and starts on a 16-byte boundary.
  const uint64_t at = (ctx->sp - head - rest - 64) & ~uint64_t{15};
  std::memcpy(reinterpret_cast<void*>(at), text, head);
  // The extra byte copies the tail's terminator, which closes the joined string; the default empty
  // tail supplies it as well.
  std::memcpy(reinterpret_cast<void*>(at + head), tail, rest + 1);
  // The callee runs with its stack pointer below the text. With the old pointer its own frame
  // could overwrite the string while reading it.
  call_game(ctx, base() + kFnSetText, {widget, element, 168, at, 0}, at - 16);
}
void set_text(Ctx* ctx, uint64_t widget, uint64_t element, const std::string& text) {
  set_text(ctx, widget, element, text.c_str());
}

// The row at option place `place` of the tab on show, or null.
const OptionRow* place_row(const OptionsState& o, int place) {
  const OptionTab& tab = kTabs[o.tab];
  // Places are computed as id minus kFirstOptionId, so a foreign id gives a negative or too large
  // place and null here, which the hooks take as not theirs.
  return (place >= 0 && place < tab.count) ? &tab.rows[place] : nullptr;
}

bool is_mouse_mode_row(const OptionsState& o, int place) { return o.tab == kMouseTab && place == kMouseModeRow; }

template <typename T>
T& at(uint64_t address) {
  // Reads or writes guest memory directly, without the check that peek and poke report. The
  // address must already be known as mapped, as find_records and page_entries make sure of.
  return *reinterpret_cast<T*>(address);
}

// Fills one option record. Both text ids are derived from the place, which lets hook_text_by_id
// turn an id back into its row.
void write_one(uint64_t rec, int place, const OptionRow* row, uint8_t game_id) {
  at<uint16_t>(rec + 0) = static_cast<uint16_t>(kFirstTextId + place);
  at<uint16_t>(rec + 2) = static_cast<uint16_t>(kFirstTextId + place);
  if (row) {
    const int largest = row_largest(*row);
    // 1 for a row with a list of names, 2 for a slider.
    at<uint8_t>(rec + 4) = row->name_count > 0 ? 1 : 2;
    // This byte comes from the factory settings, not from the player's current ones; current
    // values travel through the page's entries.
    at<uint8_t>(rec + 5) = static_cast<uint8_t>(row_value(*row, options_factory()));
    // Clamped because the byte would wrap: a largest value of -1, from an empty preset list, would
    // turn into 255.
    at<uint8_t>(rec + 6) = static_cast<uint8_t>(std::clamp(largest, 0, 255));
    at<uint8_t>(rec + 7) = row->min;
  } else {
    at<uint8_t>(rec + 4) = 1;
    at<uint8_t>(rec + 5) = 0;
    at<uint8_t>(rec + 6) = 1;
    at<uint8_t>(rec + 7) = 0;
  }
  std::memset(reinterpret_cast<void*>(rec + 8), 1, 8);
  at<uint8_t>(rec + 16) = 1;
  at<uint8_t>(rec + 17) = 1;
  // The id of the tab the record belongs to. 0xEE equals none of the ids in kTabs, so an unused
  // place shows up on no tab.
  at<uint8_t>(rec + 18) = row ? game_id : 0xEE;
  at<uint8_t>(rec + 19) = 2;
  at<uint8_t>(rec + 21) = static_cast<uint8_t>(40 + place);
  at<uint8_t>(rec + 22) = 3;
}

// The record after the 13 row places. It belongs to no tab; its entry is the one store_to_vector
// uses to signal changes made on other tabs.
void write_sentinel(uint64_t rec) {
  at<uint16_t>(rec + 0) = 814;
  at<uint16_t>(rec + 2) = 814;
  const uint8_t head[4] = {1, 0, 1, 0};
  std::memcpy(reinterpret_cast<void*>(rec + 4), head, 4);
  std::memset(reinterpret_cast<void*>(rec + 8), 1, 8);
  at<uint8_t>(rec + 16) = 1;
  at<uint8_t>(rec + 17) = 1;
  at<uint8_t>(rec + 18) = 0xEE;
  at<uint8_t>(rec + 19) = 2;
  // Continues the numbering of write_one, 40 + place, for place 13.
  at<uint8_t>(rec + 21) = 53;
  at<uint8_t>(rec + 22) = 3;
}

// The page's value entries: (first, count), or count 0.
uint64_t page_entries(uint64_t page, uint32_t* count) {
  *count = 0;
  const uint64_t first = peek_ptr(page + 0xA8);
  uint32_t n = 0;
  // The count comes from guest memory, so it is bounded before it is multiplied and used as a
  // size. Any failed check leaves the count at 0, and the callers' loops then do nothing.
  if (!first || !peek(page + 0xB0, &n) || n == 0 || n > 4096 || !mem::is_mapped(first, uint64_t{n} * kEntryBytes))
    return 0;
  *count = n;
  return first;
}

void entries_to_values(OptionsState& o, uint64_t page) {
  uint32_t n = 0;
  const uint64_t first = page_entries(page, &n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t e = first + kEntryBytes * i;
    const uint8_t id = at<uint8_t>(e);
    // Values are filed under o.tab, so this must run before the tab number changes. The sentinel
    // is excluded because it is not a setting.
    if (id >= kFirstOptionId && id < kSentinelId) o.values[o.tab][id - kFirstOptionId] = at<int32_t>(e + 4);
  }
}

bool find_records(Ctx* ctx, OptionsState& o) {
  // Follows the game's objects to the registry of options, calling two virtual functions on the
  // way. Each pointer is tested before the next read, so a game that has not built these objects
  // yet ends in false and not in a bad access.
  const uint64_t game = peek_ptr(base() + kGameObjectSlot);
  const uint64_t owner = game ? peek_ptr(game + 0x838) : 0;
  const uint64_t owner_vt = owner ? peek_ptr(owner) : 0;
  const uint64_t get_registry = owner_vt ? peek_ptr(owner_vt + 0x38) : 0;
  if (!get_registry) return false;
  const uint64_t registry = call_game(ctx, get_registry, {owner, 0, 0, 0, 0});
  const uint64_t registry_vt = registry ? peek_ptr(registry) : 0;
  const uint64_t get_entry = registry_vt ? peek_ptr(registry_vt + 0x30) : 0;
  if (!get_entry) return false;
  int found = 0;
  for (int id = kFirstOptionId; id <= kSentinelId; ++id) {
    const uint64_t entry = call_game(ctx, get_entry, {registry, uint64_t(id), 0, 0, 0});
    const uint64_t rec = entry ? peek_ptr(entry + 8) : 0;
    // Gives up at the first id without a mapped record, which leaves the count short.
    if (!rec || !mem::is_mapped(rec, kRecordBytes)) break;
    o.records[id - kFirstOptionId] = rec;
    ++found;
  }
  // 13 row places plus the sentinel.
  return found == 14;
}

int hook_open(Ctx* ctx, uint64_t, void*) {
  OptionsState& o = options_state();
  const uint64_t page = ctx->x[0];
  if (o.records[0] == 0 && !find_records(ctx, o)) {
    // The exchange lets the warning through once, however often the menu is opened.
    if (!o.records_missing_logged.exchange(true))
      logf(LogLevel::warning, kBrvOptionsTag, "options: the option records were not found, the PC rows stay hidden");
    return 0;
  }
  uint8_t kind = 0;
  uint32_t other = 0, shown = 0;
  const bool active = peek(page + 0x360, &kind) && kind == 2 && peek(page + 0x358, &other) && other != 9;
  if (!active) {
    o.active.store(false);
    // The records outlive the page, so tab ids written for an earlier page are taken out again
    // before an unsupported one uses them.
    for (uint64_t rec : o.records)
      if (rec) at<uint8_t>(rec + 18) = 0xEE;
    return 0;
  }
  o.page = page;
  peek(page + 0x364, &shown);
  // Limits the page's tab number to the table, since it indexes kTabs from here on.
  o.tab = static_cast<int>(std::min<uint32_t>(shown, kTabCount - 1));
  if (shown > 2) poke<uint8_t>(page + 0x361, kTabs[o.tab].game_id);
  uint8_t keep = 1;
  // Zero asks for a fresh snapshot. Otherwise, and also when the byte cannot be read, the values
  // already held stay, so pending edits are not lost.
  if (peek(page + 0x386, &keep) && keep == 0) {
    std::vector<std::string> devices;
    for (std::string& name : options_env().devices())
      if (!name.empty()) devices.push_back(std::move(name));
    // Has to precede the loop below: get_device looks the saved device up in this list.
    o.devices = std::move(devices);
    const play::Settings current = play::current_settings();
    for (int t = 0; t < kTabCount; ++t)
      for (int r = 0; r < kTabs[t].count; ++r)
        o.values[t][r] = o.committed[t][r] = row_value(kTabs[t].rows[r], current);
  }
  o.active.store(true);
  write_records(o.tab);
  return 0;
}

int hook_option(Ctx* ctx, uint64_t, void*) {
  OptionsState& o = options_state();
  const uint64_t id = ctx->x[1];
  if (!o.active.load() || id < kFirstOptionId || id > kSentinelId) return 0;
  // A request of another kind for one of these ids is still taken over, but nothing is written for
  // it.
  if (ctx->x[2] != 1) return 1;
  // The sentinel has no slot in values, so it answers 0.
  const int32_t value = id == kSentinelId ? 0 : o.values[o.tab][id - kFirstOptionId];
  poke<int32_t>(ctx->x[3] + 0x358, value);
  return 1;
}

int hook_value_names(Ctx* ctx, uint64_t, void*) {
  OptionsState& o = options_state();
  const int place = static_cast<int>(ctx->x[2] & 0xFF) - kFirstOptionId;
  const OptionRow* row = o.active.load() ? place_row(o, place) : nullptr;
  if (!row) return 0;
  // Name i goes into text element 7 + i. A slider has no names, so the loop does nothing, yet the
  // call still counts as handled.
  for (int i = 0; i < row->name_count; ++i) set_text(ctx, ctx->x[0], 7 + uint64_t(i), row->names[i]);
  return 1;
}

void widen(uint64_t pane) {
  int16_t width = 0;
  // Widens a narrower pane and leaves one of 420 or more alone, so repeated calls change nothing
  // further.
  if (pane && peek(pane + 0xF0, &width) && width <= kValuePaneWidth - 1) poke<int16_t>(pane + 0xF0, kValuePaneWidth);
}

void hook_row_drawn(Ctx* ctx, uint64_t, void*) {
  OptionsState& o = options_state();
  const uint64_t pane = ctx->x[19];
  uint8_t id = 0;
  if (!o.active.load() || !peek(pane + 0x420, &id)) return;
  const int place = int(id) - kFirstOptionId;
  const OptionRow* row = place_row(o, place);
  if (!row) return;
  set_text(ctx, pane, 4, row->label);
  if (!is_mouse_mode_row(o, place)) return;
  {
    // The lock must end before mouse_mode_text runs, because that function takes the same
    // non-recursive mutex. Clearing the flag here makes the key text redraw once per change, not
    // at each draw.
    std::lock_guard<std::mutex> hold(o.lock);
    if (!o.refresh_mouse_mode) return;
    o.refresh_mouse_mode = false;
  }
  widen(text_pane(ctx, pane));
  char text[256];
  set_text(ctx, pane, 20, mouse_mode_text(0, text, sizeof text));
}

void hook_slider_text(Ctx* ctx, uint64_t, void*) {
  OptionsState& o = options_state();
  const uint64_t pane = ctx->x[19];
  uint8_t id = 0;
  if (!o.active.load() || !peek(pane + 0x420, &id)) return;
  const OptionRow* row = place_row(o, int(id) - kFirstOptionId);
  // List rows get their texts from hook_value_names, so just the sliders are written here.
  if (!row || row->name_count > 0) return;
  widen(text_pane(ctx, pane));
  set_text(ctx, pane, 20, row_text(*row, static_cast<int32_t>(ctx->x[20])));
}

int hook_commit(Ctx* ctx, uint64_t, void*) {
  OptionsState& o = options_state();
  const uint64_t page = ctx->x[0];
  if (!o.active.load() || page != o.page) return 0;
  // Collects the shown tab's edits first; the other tabs' edits were already collected when the
  // player left them.
  entries_to_values(o, page);
  // Bit 0 of x1 means keep the changes. Settings are applied only if some row differs, and then
  // the new values become the baseline.
  if (ctx->x[1] & 1) {
    play::Settings settings = play::current_settings();
    if (build_settings(settings)) play::apply_settings(settings);
    std::memcpy(o.committed, o.values, sizeof o.values);
  } else {
    uint32_t revert = 0;
    // Without this flag the edits stay pending. With it they are dropped, and the saved picture is
    // set again because live rows may have altered what is on screen.
    if (peek(page + 0x354, &revert) && revert != 0) {
      std::memcpy(o.values, o.committed, sizeof o.values);
      gfx::set_picture_live(play::current_settings().picture);
    }
  }
  store_to_vector();
  return 0;
}

int hook_store(Ctx* ctx, uint64_t, void*) {
  OptionsState& o = options_state();
  if (!o.active.load() || ctx->x[0] != o.page) return 0;
  const int place = static_cast<int>(ctx->x[1] & 0xFF) - kFirstOptionId;
  const OptionRow* row = place_row(o, place);
  if (!row) return 0;
  if (is_mouse_mode_row(o, place)) {
    play::GameHost* host = o.host.load();
    bool start = false;
    {
      std::lock_guard<std::mutex> hold(o.lock);
      // A second press while a capture is running is ignored. The host is called after the lock is
      // released.
      if (host && !o.capturing) {
        o.capturing = true;
        o.refresh_mouse_mode = true;
        start = true;
      }
    }
    if (start) {
      host->begin_capture();
      logf(LogLevel::info, kBrvOptionsTag, "options: Mouse Mode Key: waiting for a key");
    }
  } else if (row->live) {
    // Only live rows are recorded at once; the others are picked up by entries_to_values. The
    // preview works on a copy of the settings, so moving a slider saves nothing.
    o.values[o.tab][place] = static_cast<int32_t>(ctx->x[2]);
    play::Settings preview = play::current_settings();
    build_settings(preview);
    gfx::set_picture_live(preview.picture);
  }
  return 0;
}

int hook_tab_prev(Ctx* ctx, uint64_t, void*) { return change_tab(ctx, -1); }
int hook_tab_next(Ctx* ctx, uint64_t, void*) { return change_tab(ctx, +1); }

void hook_list_cap(Ctx* ctx, uint64_t, void*) { ctx->x[1] = kTabCount; }

void hook_bar_list(Ctx* ctx, uint64_t, void*) {
  OptionsState& o = options_state();
  const uint64_t bar = ctx->x[0];
  // Remembered for the state, icon and title hooks, which do nothing for a bar that is not the
  // options page's.
  o.bar_active = static_cast<uint32_t>(ctx->x[24]) != 9;
  o.bar_pane = ctx->x[19];
  o.bar_object = ctx->x[21];
  poke<uint32_t>(bar + 0x78, o.bar_active ? kTabCount : 3);
  if (!o.bar_active) return;
  const uint64_t list = peek_ptr(bar + 8);
  uint64_t items = 0, count = 0, capacity = 0;
  if (!list || !peek(list, &items) || !peek(list + 8, &count) || !peek(list + 16, &capacity)) return;
  // Appends tabs 3 to 8 behind the game's first three, while the list has room. The count is
  // written after each item, so it covers just the items that were stored, even if a later write
  // fails.
  for (uint32_t t = 3; t < kTabCount && count < capacity; ++t) {
    const uint32_t item[3] = {47, t, 0};
    if (!poke(items + 12 * count, item)) return;
    poke(list + 8, ++count);
  }
}

void hook_bar_state(Ctx* ctx, uint64_t, void*) {
  OptionsState& o = options_state();
  if (!o.bar_active) return;
  poke<uint8_t>(ctx->x[21] + 0xA4, 9);
  uint32_t v = 0;
  if (peek(ctx->x[9] + 0x20, &v)) ctx->x[1] = v;
}

void hook_bar_icons(Ctx* ctx, uint64_t, void*) {
  OptionsState& o = options_state();
  if (!o.bar_active || !o.bar_object) return;
  const uint64_t top = ctx->sp & ~uint64_t{15};
  const uint64_t slot = top - 0x20;
  // The callee gets the lower end of this block as its stack pointer, so its frame stays clear of
  // the result slot 16 bytes above.
  if (!mem::is_mapped(top - 0x30, 0x30)) return;
  for (uint64_t id = 1582; id <= 1587; ++id) {
    // Cleared before each call, so that a lookup that writes nothing is not judged by the previous
    // child's value.
    at<uint16_t>(slot) = 0;
    const uint64_t child = call_game(ctx, base() + kFnBarChild, {o.bar_object + 0x48, id, slot}, top - 0x30);
    if (!child || at<uint16_t>(slot) != 73) continue;
    call_game(ctx, base() + kFnChildProperty, {child + 48, 5, 136});
    call_game(ctx, base() + kFnChildProperty, {child + 48, 6, 135});
  }
}

int hook_bar_title(Ctx* ctx, uint64_t, void*) {
  OptionsState& o = options_state();
  if (!o.bar_active || ctx->x[0] != o.bar_object || !o.bar_object) return 0;
  uint32_t tab = 0;
  // Tabs 0 to 2 are left to the game; their title in kTabs is null.
  if (!peek(o.bar_pane + 0xAC, &tab) || tab < 3 || tab >= kTabCount) return 0;
  set_text(ctx, ctx->x[0], 25, kTabs[tab].title);
  return 1;
}

}  // namespace

OptionsState& options_state() {
  static OptionsState* const s = new OptionsState;  // hooks may still run while the process ends
  return *s;
}

const play::Settings& options_factory() {
  OptionsState& o = options_state();
  // Built on first use and then kept, so redrawing records does not recreate the defaults.
  if (!o.factory) o.factory = std::make_unique<play::Settings>(play::default_settings());
  return *o.factory;
}

const detail::OptionsEnv& options_env() { return *g_env.load(std::memory_order_acquire); }

int detail::hook_text_by_id(Ctx* ctx, uint64_t, void*) {
  const uint32_t id = static_cast<uint32_t>(ctx->x[2] & 0xFFFF);
  // These ids exist only because write_one put them into the records, so this whole range is
  // answered here, even when a place has no row and no text is set.
  if (id < kFirstTextId || id >= kFirstTextId + kRowPlaces) return 0;
  OptionsState& o = options_state();
  const OptionRow* row = o.active.load(std::memory_order_relaxed) ? place_row(o, int(id - kFirstTextId)) : nullptr;
  if (row) set_text(ctx, ctx->x[0], ctx->x[1], row->description, row->restart ? " Applies after a restart." : "");
  return 1;
}

void write_records(int tab) {
  OptionsState& o = options_state();
  tab = std::clamp(tab, 0, kTabCount - 1);
  const OptionTab& t = kTabs[tab];
  // All places are written, not just the tab's own: those past its last row get a null row, which
  // removes what a longer tab left behind. Going from Controller to Mouse empties places 7 to 10.
  for (int r = 0; r < kRowPlaces; ++r)
    if (o.records[r]) write_one(o.records[r], r, r < t.count ? &t.rows[r] : nullptr, t.game_id);
  if (o.records[13]) write_sentinel(o.records[13]);
}

void store_to_vector() {
  OptionsState& o = options_state();
  bool others = false;
  // Looks for pending edits on tabs other than the shown one, whose rows are not in the page's
  // entries.
  for (int t = 0; t < kTabCount && !others; ++t)
    for (int r = 0; t != o.tab && r < kTabs[t].count; ++r)
      if (o.values[t][r] != o.committed[t][r]) others = true;
  uint32_t n = 0;
  const uint64_t first = page_entries(o.page, &n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t e = first + kEntryBytes * i;
    const uint8_t id = at<uint8_t>(e);
    if (id >= kFirstOptionId && id < kSentinelId) {
      at<int32_t>(e + 4) = o.values[o.tab][id - kFirstOptionId];
      at<int32_t>(e + 8) = o.committed[o.tab][id - kFirstOptionId];
    } else if (id == kSentinelId) {
      // If another tab has edits, current 0 and committed 1 differ, so the entry list still holds
      // a difference when the shown tab itself is unchanged.
      at<int32_t>(e + 4) = 0;
      at<int32_t>(e + 8) = others ? 1 : 0;
    }
  }
  if (others) poke<uint8_t>(o.page + 0x383, 1);
}

int change_tab(Ctx* ctx, int direction) {
  OptionsState& o = options_state();
  const uint64_t page = ctx->x[0];
  if (!o.active.load() || page != o.page) return 0;
  uint32_t state = 0, blocked = 0;
  uint8_t busy = 0;
  // While the page is in another state, blocked or busy, or cannot be read, the request is
  // answered with 0 and the tab stays.
  if (!peek(page + 0x90, &state) || (state != 1 && state != 2) || !peek(page + 0x350, &blocked) || blocked != 0 ||
      !peek(page + 0x385, &busy) || busy != 0) {
    ctx->x[0] = 0;
    return 1;
  }
  // Must come before o.tab changes, or the old tab's values would be filed under the new tab.
  entries_to_values(o, page);
  // Adding kTabCount keeps the left side positive: from tab 0 a step back gives (0 - 1 + 9) % 9 =
  // 8, where -1 % 9 would be -1.
  o.tab = (o.tab + direction + kTabCount) % kTabCount;
  poke<uint32_t>(page + 0x364, static_cast<uint32_t>(o.tab));
  poke<uint8_t>(page + 0x361, kTabs[o.tab].game_id);
  write_records(o.tab);
  store_to_vector();
  // The rebuild comes last because records, entries and tab number must already describe the new
  // tab.
  call_game(ctx, base() + kFnRebuild[0], {page, 0, 0});
  call_game(ctx, base() + kFnRebuild[1], {page, 1, 1});
  call_game(ctx, base() + kFnRebuild[2], {page, 1, 0});
  ctx->x[0] = 1;
  return 1;
}

uint64_t text_pane(Ctx* ctx, uint64_t row_pane) {
  const uint64_t widget = peek_ptr(row_pane + 0x68);
  if (!widget) return 0;
  const uint64_t layout = call_game(ctx, base() + kFnLayout, {peek_ptr(widget + 8)});
  uint16_t panes_kind = 0;
  // The element wanted is number 20, so a layout whose count does not exceed 20 cannot contain it.
  if (!layout || !peek(layout + 0x92, &panes_kind) || panes_kind <= 20) return 0;
  const uint64_t n = call_game(ctx, base() + kFnElementIndex, {widget, 20});
  const uint64_t list = layout + 0x10;
  const uint64_t list_vt = peek_ptr(list);
  const uint64_t count_fn = list_vt ? peek_ptr(list_vt + 0x20) : 0;
  const uint64_t m = count_fn ? call_game(ctx, count_fn, {list}) : 0;
  uint64_t pane = 0;
  bool walked = false;
  if (n < m) {
    uint64_t node = peek_ptr(layout + 0x20);
    // Follows the linked list n nodes on; a node has its successor at +8 and its pane at +0x10. A
    // null link ends the walk early, and the pane at layout + 0x28 is used in its place.
    for (uint64_t i = 0; node && i < n; ++i) node = peek_ptr(node + 8);
    if (node) {
      pane = peek_ptr(node + 0x10);
      walked = true;
    }
  }
  if (!walked) pane = peek_ptr(layout + 0x28);
  uint8_t kind = 0;
  // Gives 0 for a pane of another kind, which widen accepts and ignores.
  return (pane && peek(pane + 0x112, &kind) && kind == 2) ? pane : 0;
}

void options_install(uint64_t base_address, play::GameHost* host) {
  if (!setting(keys::kBrvOptionsMenu)) return;
  OptionsState& o = options_state();
  // Set before the hooks are placed, as they compute game addresses from base. Both stores also
  // run on a second start, so the existing hooks pick up the new base and host.
  o.base.store(base_address);
  o.host.store(host);
  // The hooks stay for the process: a second start must not stack them
  // (the tab bar would gain its PC tabs twice).
  static std::atomic<bool> placed{false};
  if (placed.exchange(true)) return;
  const uint64_t b = base_address;
  hook_add_entry(b + kSiteOptOpen, hook_open, nullptr);
  hook_add_entry(b + kSiteOptValue, hook_option, nullptr);
  hook_add_entry(b + kSiteOptValueNames, hook_value_names, nullptr);
  hook_add_inline(b + kSiteOptRowDrawn, hook_row_drawn, nullptr);
  hook_add_inline(b + kSiteOptSliderText, hook_slider_text, nullptr);
  hook_add_entry(b + kSiteOptTextById, detail::hook_text_by_id, nullptr);
  hook_add_entry(b + kSiteOptCommit, hook_commit, nullptr);
  hook_add_entry(b + kSiteOptStore, hook_store, nullptr);
  hook_add_entry(b + kSiteOptTabPrev, hook_tab_prev, nullptr);
  hook_add_entry(b + kSiteOptTabNext, hook_tab_next, nullptr);
  hook_add_inline(b + kSiteOptListCap, hook_list_cap, nullptr);
  hook_add_inline(b + kSiteOptBarList, hook_bar_list, nullptr);
  hook_add_inline(b + kSiteOptBarState, hook_bar_state, nullptr);
  hook_add_inline(b + kSiteOptBarIcons, hook_bar_icons, nullptr);
  hook_add_entry(b + kSiteOptBarTitle, hook_bar_title, nullptr);
  logf(LogLevel::info, kBrvOptionsTag, "options: PC settings in the game's menu are on (%d tabs)", kTabCount);
}

void options_frame() {
  OptionsState& o = options_state();
  play::GameHost* host = o.host.load();
  std::string pending;
  bool capturing = false;
  {
    std::lock_guard<std::mutex> hold(o.lock);
    pending = o.pending_key;
    capturing = o.capturing;
  }
  // A chosen key is shown from pending_key until the settings report the same name; then it is no
  // longer needed.
  if (!pending.empty() && !capturing && pending == mouse_mode_key_name(play::current_settings())) {
    std::lock_guard<std::mutex> hold(o.lock);
    // Compared again because the lock was released in between and a newer key may have been
    // stored.
    if (o.pending_key == pending) o.pending_key.clear();
  }
  if (!capturing || !host) return;
  play::InputId input;
  if (host->capture_result(&input)) {
    const std::string name = play::input_name(input);
    // A reserved key ends the capture too, but the old binding stays.
    if (host->reserved_key(input)) {
      logf(LogLevel::info, kBrvOptionsTag, "options: Mouse Mode Key: %s opens the settings page, the key stays", name.c_str());
    } else {
      play::Settings settings = play::current_settings();
      // Removes the former mouse mode keys and whatever else the new key did while playing, so one
      // press does not trigger two actions. A binding of the same key in another context is kept.
      std::erase_if(settings.bindings, [&input](const play::Binding& b) {
        return b.action == play::Act::mouse_mode || (b.input == input && b.context == play::Ctx::play);
      });
      play::Binding binding;
      binding.input = input;
      binding.context = play::Ctx::play;
      binding.action = play::Act::mouse_mode;
      binding.trigger = play::Trig::press;
      binding.ms = 0;
      settings.bindings.push_back(binding);
      {
        std::lock_guard<std::mutex> hold(o.lock);
        // Stored before the settings are applied, so the row shows the new key without a gap.
        o.pending_key = name;
      }
      play::apply_settings(settings);
      logf(LogLevel::info, kBrvOptionsTag, "options: Mouse Mode Key = %s", name.c_str());
    }
  } else if (host->capturing() && o.active.load()) {
    // Still waiting: the capture goes on as long as the host listens and the page is active. If
    // either ends without a key, the branch below cancels it.
    return;
  } else {
    host->cancel_capture();
  }
  // Reached by each way a capture can end. The refresh flag makes hook_row_drawn replace the
  // "Press the new key" prompt.
  std::lock_guard<std::mutex> hold(o.lock);
  o.capturing = false;
  o.refresh_mouse_mode = true;
}

namespace detail {

OptionsView options_view() {
  OptionsState& o = options_state();
  OptionsView v{o.active.load(), o.tab, o.page, false, {}};
  // The two fields filled in below are shared with the capture code, so they are copied under the
  // lock.
  std::lock_guard<std::mutex> hold(o.lock);
  v.capturing = o.capturing;
  v.pending_key = o.pending_key;
  return v;
}
int options_value(int tab, int row) { return options_state().values[tab][row]; }
int options_committed(int tab, int row) { return options_state().committed[tab][row]; }
void options_set_value(int tab, int row, int value) { options_state().values[tab][row] = value; }
std::vector<std::string> options_devices() { return options_state().devices; }
void options_set_devices(const std::vector<std::string>& names) { options_state().devices = names; }

void options_reset() {
  OptionsState& o = options_state();
  // Clearing the records makes the next hook_open search for them again. The base address, host,
  // device list and factory settings are kept.
  std::memset(o.records, 0, sizeof o.records);
  std::memset(o.values, 0, sizeof o.values);
  std::memset(o.committed, 0, sizeof o.committed);
  o.page = 0;
  o.tab = 0;
  o.active = false;
  o.bar_active = false;
  o.records_missing_logged = false;
  std::lock_guard<std::mutex> hold(o.lock);
  o.capturing = false;
  o.refresh_mouse_mode = false;
  o.pending_key.clear();
}

// Null brings the runtime table back. Only the pointer is stored, so a test's table must live
// until it is replaced; the release pairs with the acquire in options_env.
void set_options_env(const OptionsEnv* env) { g_env.store(env ? env : &kRuntimeEnv, std::memory_order_release); }

}  // namespace detail

}  // namespace zolt::games::brv
