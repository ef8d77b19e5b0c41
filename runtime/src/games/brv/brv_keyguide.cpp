/*
 * Walks the game's own UI tables and functions through guest memory for the key-guide patches. The
 * lookups start at the UI database pointer in the main module, pick a table there and let the
 * table's virtual functions find the row. Each step yields 0 when a pointer is null or unreadable,
 * and that 0 passes down to the caller as "missing".
 */
#include "games/brv/brv_keyguide.h"

#include "games/brv/guest.h"
#include "games/brv/guest_call.h"
#include "kernel/mem.h"
#include "services/hid/input_source.h"

namespace zolt::games::brv {
namespace {

constexpr uint64_t kLowGuest = 0xFFFFFFFFFull;

// An unreadable address and a stored null both give 0, so callers chain reads with one test.
uint64_t read_ptr(uint64_t address) {
  if (!guest_readable(address, 8)) return 0;
  return peek_ptr(address);
}

// x0..x4 the arguments, the rest of the argument registers 0.
uint64_t call5(Ctx* ctx, uint64_t target, uint64_t a0, uint64_t a1, uint64_t a2 = 0, uint64_t a3 = 0,
               uint64_t a4 = 0, uint64_t stack = 0) {
  return guest_call(ctx, target, {a0, a1, a2, a3, a4, 0, 0, 0}, stack);
}

// The code pointer in virtual slot `slot` of `object`, or 0.
uint64_t virtual_fn(uint64_t object, unsigned slot) {
  const uint64_t vtable = read_ptr(object);
  return vtable ? read_ptr(vtable + 8ull * slot) : 0;
}

}  // namespace

bool guest_readable(uint64_t address, uint64_t length) {
  return address > kLowGuest && mem::is_mapped(address, length);
}

// Two guest calls: slot 7 of the table returns a rows object, then slot 6 of that object returns
// the record for the key.
uint64_t table_lookup(Ctx* ctx, uint64_t table, uint64_t key) {
  const uint64_t rows_fn = virtual_fn(table, 7);
  if (!rows_fn) return 0;
  const uint64_t rows = call5(ctx, rows_fn, table, 0);
  const uint64_t row_fn = rows ? virtual_fn(rows, 6) : 0;
  if (!row_fn) return 0;
  return call5(ctx, row_fn, rows, key);
}

uint64_t table_rec(Ctx* ctx, uint64_t base, uint64_t table_offset, uint32_t limit, uint32_t key) {
  const uint64_t db = read_ptr(base + kUiDatabaseSlot);
  uint32_t loaded = 0;
  if (!db || !guest_readable(db + kDbLoaded, 4) || !peek(db + kDbLoaded, &loaded)) return 0;
  // Specific tables sit 16 bytes past the given offset: 816 reads the pointer at db + 832. The
  // guide tables below are read at their offset directly.
  const uint64_t table = read_ptr(db + (loaded < limit ? kDbDefaultTable : table_offset + 16));
  if (!table) return 0;
  const uint64_t rec = table_lookup(ctx, table, key);
  return rec ? read_ptr(rec + 8) : 0;
}

uint64_t key_guide_widget(Ctx* ctx, uint64_t base, uint32_t action) {
  const uint64_t db = read_ptr(base + kUiDatabaseSlot);
  const uint64_t table = db ? read_ptr(db + kDbGuideWidgets) : 0;
  const uint64_t rec = table ? table_lookup(ctx, table, action) : 0;
  // The record itself is returned, not the pointer at +8; a 0 record fails the range test too.
  return guest_readable(rec, 8) ? rec : 0;
}

uint64_t key_guide_set_list(Ctx* ctx, uint64_t base, uint32_t set) {
  const uint64_t db = read_ptr(base + kUiDatabaseSlot);
  const uint64_t table = db ? read_ptr(db + kDbGuideSets) : 0;
  const uint64_t rec = table ? table_lookup(ctx, table, set) : 0;
  const uint64_t list = rec ? read_ptr(rec + 8) : 0;
  // Twelve bytes hold the six ids, two bytes each.
  return guest_readable(list, 12) ? list : 0;
}

uint64_t guide_part_layout(Ctx* ctx, uint64_t base, uint64_t part) {
  const uint64_t owner = read_ptr(part + 56);
  return owner ? call5(ctx, base + kFnGuideLayout, owner, 0, 0, 0, 0, 256) : 0;
}

// Only bit 0 of the result counts; the register's higher bits are ignored.
bool game_online(Ctx* ctx, uint64_t base) { return (call5(ctx, base + kFnOnline, 0, 0) & 1) != 0; }

// True means the call was made; the game's own result is dropped.
bool set_guide_button(Ctx* ctx, uint64_t base, uint64_t part, uint32_t action) {
  if (!guest_readable(part + 48, 8)) return false;
  call5(ctx, base + kFnSetGuideButton, part + 48, 3, action, 0, 0, 256);
  return true;
}

uint32_t game_language(uint64_t base) {
  const uint64_t word = read_ptr(base + kLanguageSlot);
  uint32_t lang = 1;
  if (!word || !guest_readable(word, 4) || !peek(word, &lang) || lang > 8) return 1;
  return lang;
}

bool pad_button(int bit) {
  const auto source = hid::input_source();
  if (!source) return false;
  hid::InputSnapshot snap;
  source->poll(snap);
  // The 64-bit one keeps bits above 31 valid; `bit` must stay within 0..63.
  const uint64_t mask = uint64_t{1} << bit;
  return ((snap.pads[0].buttons | snap.pads[9].buttons) & mask) != 0;
}

}  // namespace zolt::games::brv
