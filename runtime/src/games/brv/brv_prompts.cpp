/*
 * Swaps the button glyphs in the game's text for the keys or pad icons that fit the player's
 * bindings. A settings change computes a wanted label and icon for each of 18 slots. A resolve
 * walks the game's glyph table through guest calls and finds each glyph's rectangle in its atlas
 * texture; it is started by the text hook or by the frame step, whichever gets there first. The
 * sync then works from both, and where a slot has no icon applied in keyboard style the hook
 * writes the label as text. `mutex` covers slots, codes and wants and is released around the guest
 * calls, while the `resolving` flag admits one resolve at a time.
 */
#include "games/brv/brv_prompts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

#include "core/config.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/guest.h"
#include "nvn/texture/tex_patch.h"
#include "play/prompts_seams.h"
#include "play/vocab.h"
#include "win/module.h"
#include "games/keys.h"

namespace zolt::games::brv {

// Indexed by slot. Slots 0 to 15 are also the game's glyph codes and run parallel to kCodeBit; 16
// and 17 are the sticks, which have no button bit.
const char* const kSlotName[kPromptSlots] = {"left", "right", "up", "down", "Y",  "A",        "X",        "B",  "minus",
                                             "plus", "L",     "R",  "ZL",   "ZR", "LS click", "RS click", "LS", "RS"};
// The pad button bit of each slot, in kSlotName's order: slot 5 is A, bit 0x1. Reordering one
// table without the other would show the wrong key.
const uint64_t kCodeBit[16] = {0x1000, 0x4000, 0x2000, 0x8000, 0x8,   0x1,   0x4,  0x2,
                               0x800,  0x400,  0x40,   0x80,   0x100, 0x200, 0x10, 0x20};

namespace {

constexpr const char* kBrvPromptsTag = "brv";
// Styles 1 to 4 take their icons from the pad packs; any other value than these and 5 leaves every
// want empty.
constexpr uint8_t kStyleKeyboard = 5;

// `key` is compared with a lower-cased input name, so it must be lower case; `icon` gets the
// "keyboard_" prefix in icon_of.
struct NameRow {
  const char* key;
  const char* icon;
};
// Only keys whose icon name can't be built from the key name. Letters, digits and F keys are
// answered before this table is searched. Left and right modifiers share one icon: "Left Shift"
// and "Right Shift" both give "keyboard_shift".
constexpr NameRow kNames[] = {
    {"space", "space"},
    {"return", "return"},
    {"keypad enter", "numpad_enter"},
    {"left shift", "shift"},
    {"right shift", "shift"},
    {"left ctrl", "ctrl"},
    {"right ctrl", "ctrl"},
    {"left alt", "alt"},
    {"right alt", "alt"},
    {"escape", "escape"},
    {"backspace", "backspace"},
    {"tab", "tab"},
    {"up", "arrow_up"},
    {"down", "arrow_down"},
    {"left", "arrow_left"},
    {"right", "arrow_right"},
    {"capslock", "capslock"},
    {"delete", "delete"},
    {"end", "end"},
    {"home", "home"},
    {"insert", "insert"},
    {"pageup", "page_up"},
    {"pagedown", "page_down"},
    {"-", "minus"},
    {"=", "equals"},
    {",", "comma"},
    {".", "period"},
    {"/", "slash_forward"},
    {"\\", "slash_back"},
    {";", "semicolon"},
    {"'", "apostrophe"},
    {"`", "tilde"},
    {"[", "bracket_open"},
    {"]", "bracket_close"},
    {"keypad +", "numpad_plus"},
};

std::unique_ptr<PromptState>& holder() {
  static std::unique_ptr<PromptState> s;
  return s;
}

std::string lower(std::string t) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// An exact match: an action that presses this button together with another, or also moves a stick,
// does not stand for the button.
bool output_is(const play::Output& o, uint64_t bit) {
  return o.buttons == bit && o.left_x == 0 && o.left_y == 0 && o.right_x == 0 && o.right_y == 0;
}

// The first press binding of the action, play before all before menu.
bool binding_of(const play::Settings& st, play::Act act, play::InputId* out) {
  // Contexts form the outer loop, so a play binding wins even when a menu binding comes earlier in
  // the list. `out` is left untouched when nothing matches.
  for (play::Ctx c : {play::Ctx::play, play::Ctx::all, play::Ctx::menu})
    for (const play::Binding& b : st.bindings)
      if (b.action == act && b.trigger == play::Trig::press && b.context == c) {
        *out = b.input;
        return true;
      }
  return false;
}

// Finds the input that produces a pad button, going from button to action to binding. The lowest
// action id with a press binding wins; an action that has the right output but no such binding is
// passed over. Id 0 is not considered.
bool slot_binding(const play::Settings& st, uint64_t bit, play::InputId* out) {
  for (uint32_t id = 1; id < play::kActCount; ++id) {
    if (!output_is(st.outputs[id], bit)) continue;
    if (binding_of(st, static_cast<play::Act>(id), out)) return true;
  }
  return false;
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  // The size test must come first, or the subtraction would wrap for a string shorter than the
  // tail.
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// True when the type was seen before; the first caller of a type gets false.
bool seen_tag(PromptState& s, uint8_t type) {
  // One bit per type across 64-bit words: type 0x30 is bit 48 of word 0. The plain load spares the
  // atomic write once a type is known, and fetch_or decides between two threads that arrive
  // together.
  std::atomic<uint64_t>& word = s.tags_seen[type / 64];
  const uint64_t bit = uint64_t{1} << (type % 64);
  if (word.load(std::memory_order_relaxed) & bit) return true;
  return (word.fetch_or(bit, std::memory_order_relaxed) & bit) != 0;
}

// Claims the one resolve in progress; false when another runs.
bool claim(PromptState& s) {
  bool expected = false;
  // The acquire pairs with the release in ResolveGuard, so the next resolver sees what the last
  // one wrote. This doesn't wait, so a claim made while a resolve is running simply fails.
  return s.resolving.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

// Gives the claim back on every way out of the scope. Create it only after claim() returned true,
// otherwise it would end another thread's claim.
struct ResolveGuard {
  PromptState& s;
  ~ResolveGuard() { s.resolving.store(false, std::memory_order_release); }
};

}  // namespace

PromptState& prompts_state() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!holder()) holder() = std::make_unique<PromptState>();
  });
  return *holder();
}

// The first call spends the once flag and the second line replaces the state. The old object is
// destroyed, so no reference from prompts_state may be kept across this.
void prompts_reset() {
  prompts_state();
  holder() = std::make_unique<PromptState>();
}

std::string label_of(const play::InputId& input) {
  if (input.kind == play::InputId::mouse) {
    static constexpr const char* kMouse[] = {"LMB", "MMB", "RMB", "Mouse4", "Mouse5"};
    // Codes start at 1, hence the shift: code 3 is "RMB". Other mouse codes fall through to the
    // input's general name.
    if (input.code >= 1 && input.code <= 5) return kMouse[input.code - 1];
  }
  if (input.kind == play::InputId::wheel) return input.code > 0 ? "Wheel Up" : "Wheel Down";
  return play::input_name(input);
}

// Builds the icon's name, or an empty string when there is none, as for mouse buttons 4 and 5;
// such an input can still be shown by its label.
std::string icon_of(const play::InputId& input) {
  switch (input.kind) {
    case play::InputId::key: {
      const std::string n = lower(play::input_name(input));
      if (n.size() == 1 && std::isalnum(static_cast<unsigned char>(n[0]))) return "keyboard_" + n;
      // Matches "f1" to "f12" by shape: two or three characters, an f and then a digit. The single
      // letter "f" was taken by the test above.
      if ((n.size() == 2 || n.size() == 3) && n[0] == 'f' && std::isdigit(static_cast<unsigned char>(n[1])))
        return "keyboard_" + n;
      for (const NameRow& r : kNames)
        if (n == r.key) return std::string("keyboard_") + r.icon;
      return {};
    }
    case play::InputId::mouse:
      if (input.code == 1) return "mouse_left";
      if (input.code == 2) return "mouse_scroll";
      if (input.code == 3) return "mouse_right";
      return {};
    case play::InputId::wheel: return input.code > 0 ? "mouse_scroll_up" : "mouse_scroll_down";
    default: return {};
  }
}

// The caller holds `mutex`. Everything is built in locals and assigned at the end, so slots that
// have no binding now lose their old want as well.
void compute_want_locked(PromptState& s) {
  s.style = play::prompts_effective_style();
  std::array<Want, kPromptSlots> wants{};
  std::string title;
  const play::Settings& st = s.settings;
  if (s.style == kStyleKeyboard) {
    play::InputId in;
    for (size_t slot = 0; slot < 16; ++slot)
      if (slot_binding(st, kCodeBit[slot], &in)) wants[slot] = {label_of(in), icon_of(in)};
    // The order gives the label its reading: W, A, S and D bound to forward, left, back and right
    // become "WASD".
    static constexpr play::Act kMove[] = {play::Act::move_forward, play::Act::move_left, play::Act::move_back,
                                          play::Act::move_right};
    // The stick's icon is a list of four names, such as
    // "@move:keyboard_w,keyboard_a,keyboard_s,keyboard_d". One direction without an icon drops the
    // whole list, and one that is unbound or has a longer name turns the label into "Move". Arrow
    // keys therefore get "Move" with four arrow icons.
    std::string label, icons = "@move:";
    bool single = true, all_icons = true;
    for (size_t i = 0; i < 4; ++i) {
      play::InputId m;
      const bool bound = binding_of(st, kMove[i], &m);
      const std::string name = bound ? play::input_name(m) : std::string();
      const std::string icon = bound ? icon_of(m) : std::string();
      if (name.size() == 1)
        label += name;
      else
        single = false;
      if (icon.empty()) all_icons = false;
      icons += (i ? "," : "") + icon;
    }
    wants[16] = {single ? label : "Move", all_icons ? icons : ""};
    wants[17] = {"Mouse", "mouse_move"};
    // The title shows the A button's icon unless Return or Keypad Enter is also bound to exactly
    // A. The first such binding with a press trigger then takes its place, even if slot 5 chose
    // another key.
    title = wants[5].icon;
    for (const play::Binding& b : st.bindings) {
      if (b.trigger != play::Trig::press || b.input.kind != play::InputId::key) continue;
      // The range test guards the index into `outputs` that follows it.
      if (static_cast<size_t>(b.action) >= play::kActCount ||
          !output_is(st.outputs[static_cast<size_t>(b.action)], 0x1))
        continue;
      const std::string name = play::input_name(b.input);
      if (name != "Return" && name != "Keypad Enter") continue;
      const std::string icon = icon_of(b.input);
      if (!icon.empty()) title = icon;
      break;
    }
  } else if (s.style >= 1 && s.style <= 4) {
    // Only icons are set for pads. Labels stay empty and the two stick slots get no want.
    for (size_t slot = 0; slot < 16; ++slot)
      wants[slot].icon =
          play::pad_pack_name(static_cast<play::PromptStyle>(s.style), st.pad, st.pad.label_abxy, kCodeBit[slot]);
    title = wants[5].icon;
  }
  s.wants = wants;
  s.title_want = title;
}

// Calls a game function at an offset from the module base and returns its x0. The whole register
// context is put back afterwards, so the hooked code goes on as if no call had been made; only
// guest memory keeps the effects. An `sp` of 0 keeps the current stack pointer.
uint64_t call_guest(Ctx* ctx, uint64_t offset, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t x4,
                    uint64_t sp) {
  const Ctx saved = *ctx;
  ctx->x[0] = x0;
  ctx->x[1] = x1;
  ctx->x[2] = x2;
  ctx->x[3] = x3;
  ctx->x[4] = x4;
  if (sp) ctx->sp = sp;
  dispatch_call(ctx, prompts_state().base.load(std::memory_order_relaxed) + offset);
  // Must be read before the restore below overwrites x0.
  const uint64_t result = ctx->x[0];
  *ctx = saved;
  return result;
}

// Breadth-first search through guest memory for the texture object nearest to the sprite. It
// returns the object's address, or 0. The visited list stops pointer cycles, and the limits of 256
// nodes and 512 queued addresses bound the work.
uint64_t find_atlas(uint64_t sprite) {
  std::deque<uint64_t> queue{sprite};
  std::vector<uint64_t> visited;
  size_t nodes = 0;
  while (!queue.empty() && nodes < 256) {
    const uint64_t node = queue.front();
    queue.pop_front();
    if (std::find(visited.begin(), visited.end(), node) != visited.end()) continue;
    visited.push_back(node);
    ++nodes;
    // The last read is 4 bytes at offset 256, which lies within the 272 bytes checked here.
    if (!mem::is_mapped(node, 272)) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(node);
    for (uint32_t off = 0; off <= 248; off += 8) {
      uint64_t v = 0;
      uint32_t tag = 0;
      std::memcpy(&v, p + off, 8);
      std::memcpy(&tag, p + off + 8, 4);
      gfx::GuestTexInfo info;
      if (tag == gfx::kNvnObjectTag && gfx::guest_texture_info(p + off, &info) && info.patchable) return node + off;
      // Follows only values that look like guest pointers: 8-byte aligned and from 0x7000000000 to
      // 0x7FFFFFFFF8.
      if ((v & 0xFFFFFFF000000007ull) == 0x7000000000ull && queue.size() < 512) queue.push_back(v);
    }
  }
  return 0;
}

// Looks up the sprite behind one glyph code and records its slot and atlas rectangle. False means
// a guest step gave nothing and the code stays unresolved for a later try; true means it is
// settled, even if the glyph is left alone or no texture was found. The caller holds the claim but
// not `mutex`, which is taken here after the guest calls.
bool resolve_code(Ctx* ctx, PromptState& s, uint32_t code, uint32_t value) {
  const uint64_t top = ctx->sp & ~uint64_t{15};
  // The scratch area lies below the game's live stack, and the guest calls start another 0x100
  // bytes lower. Their frames grow downwards, away from the scratch, so its contents last from one
  // step to the next.
  const uint64_t scratch = top - 0x400, sp = top - 0x500;
  if (!mem::is_mapped(scratch, 16)) return false;
  std::memset(reinterpret_cast<void*>(scratch), 0, 16);
  call_guest(ctx, kFnSpriteStep1, 0x30, value, scratch, scratch + 4, scratch + 6, sp);
  uint32_t info = 0;
  std::memcpy(&info, reinterpret_cast<const void*>(scratch), 4);
  const uint64_t handle = call_guest(ctx, kFnSpriteStep2, scratch + 4, 0, 0, 0, 0, sp);
  if (!handle) return false;
  const uint64_t sprite = call_guest(ctx, kFnSpriteStep3, handle, info, 0, 0, 0, sp);
  // 88 bytes cover the 64-byte name and the pointer read at 0x50.
  if (!sprite || !mem::is_mapped(sprite, 88)) return false;

  char raw[65] = {};
  std::memcpy(raw, reinterpret_cast<const void*>(sprite), 64);
  const std::string name(raw);
  uint32_t slot = kCodeNoSlot;
  // Codes below 16 are slots already. Sticks are known only by the end of the sprite's name, and
  // any other sprite stays as the game draws it.
  if (code < 16)
    slot = code;
  else if (ends_with(name, "_ls"))
    slot = 16;
  else if (ends_with(name, "_rs"))
    slot = 17;

  std::lock_guard<std::mutex> hold(s.mutex);
  if (code < kGlyphCodes) s.codes[code] = kCodeNoSlot;
  if (slot == kCodeNoSlot) {
    logf(LogLevel::info, kBrvPromptsTag, "kbm prompt: code %u is sprite %s (left alone)", code, name.c_str());
    return true;
  }
  if (code < kGlyphCodes) s.codes[code] = static_cast<uint8_t>(slot);
  GlyphSlot& g = s.slots[slot];
  // Several codes can lead to one slot, for example two sprites ending in "_ls". The first one
  // found fixes the rectangle.
  if (g.found) return true;
  g.found = true;
  const uint64_t texture = find_atlas(sprite);
  gfx::GuestTexInfo ti;
  const uint64_t coords = peek_ptr(sprite + 0x50);
  float uv[8] = {};
  if (texture && coords && mem::is_mapped(coords + 0x18, 32) &&
      gfx::guest_texture_info(reinterpret_cast<const void*>(texture), &ti)) {
    std::memcpy(uv, reinterpret_cast<const void*>(coords + 0x18), 32);
    dump_atlas(s, texture);
    // The bounds start at opposite ends so that any corner order works, flipped sprites included.
    // With a texture 2048 wide, u from 0.25 to 0.28125 gives left 512, right 576 and width 64.
    float u0 = 1, v0 = 1, u1 = 0, v1 = 0;
    for (int i = 0; i < 4; ++i) {
      u0 = std::min(u0, uv[2 * i]);
      v0 = std::min(v0, uv[2 * i + 1]);
      u1 = std::max(u1, uv[2 * i]);
      v1 = std::max(v1, uv[2 * i + 1]);
    }
    const auto px = [](float f, uint32_t size) { return static_cast<int64_t>(std::lround(double{f} * size)); };
    const int64_t left = px(u0, ti.width), top_ = px(v0, ti.height), right = px(u1, ti.width),
                  bottom = px(v1, ti.height);
    const int64_t w = right - left, h = bottom - top_;
    // All four edges must fall on multiples of 4, and neither side may exceed 256. A rectangle
    // that fails keeps texture 0, yet still counts as found, so it isn't looked up again.
    const bool usable = left % 4 == 0 && top_ % 4 == 0 && right % 4 == 0 && bottom % 4 == 0 && w >= 1 && w <= 256 &&
                        h >= 1 && h <= 256 && left >= 0 && top_ >= 0;
    logf(LogLevel::info, kBrvPromptsTag,
         "kbm prompt %s (code %u): sprite %s %ux%u at (%u, %u) of texture #%u (%ux%u, %u levels)%s", kSlotName[slot],
         code, name.c_str(), static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(left),
         static_cast<unsigned>(top_), ti.id, ti.width, ti.height, ti.levels,
         usable ? "" : ", not 4x4 aligned: text only");
    if (usable) {
      g.texture = texture;
      g.texture_id = ti.id;
      g.x = static_cast<uint32_t>(left);
      g.y = static_cast<uint32_t>(top_);
      g.w = static_cast<uint32_t>(w);
      g.h = static_cast<uint32_t>(h);
    } else {
      g.texture = 0;
    }
  } else {
    logf(LogLevel::warning, kBrvPromptsTag, "kbm prompt %s: sprite %s, atlas texture not found", kSlotName[slot], name.c_str());
    g.texture = 0;
  }
  return true;
}

// Walks the glyph table, whose entries are 4 bytes with the code in the first. It stops at the
// first failure, but codes already settled are skipped next time, so a repeated call carries on
// from there. The caller must hold the claim and not `mutex`.
bool resolve_all(Ctx* ctx, PromptState& s, uint64_t table) {
  const uint64_t begin = peek_ptr(table + kGlyphBegin), end = peek_ptr(table + kGlyphEnd);
  if (!begin || begin >= end || end - begin > 4096 || !mem::is_mapped(begin, end - begin)) return false;
  const uint64_t count = (end - begin) / 4;
  // The index is the number a text tag spells out, so 0, 255 and values over 511 are left out just
  // as hook_tag refuses them.
  for (uint32_t i = 1; i < count && i <= 511; ++i) {
    if (i == 255) continue;
    const uint8_t code = *reinterpret_cast<const uint8_t*>(begin + uint64_t{i} * 4);
    if (code > 126) continue;
    {
      std::lock_guard<std::mutex> hold(s.mutex);
      if (s.codes[code] != kCodeUnresolved) continue;
    }
    if (!resolve_code(ctx, s, code, i)) return false;
  }
  return true;
}

// Runs at the game's text tag site with the writer in x0, the tag type in x1 and UTF-16 arguments
// in x2. Each early return leaves the registers as they were, so the game handles the tag itself.
int hook_tag(Ctx* ctx, uint64_t, void*) {
  PromptState& s = prompts_state();
  const uint8_t type = static_cast<uint8_t>(ctx->x[1]);
  const uint64_t arg = ctx->x[2];
  if (!seen_tag(s, type)) {
    {
      std::string text;
      for (uint64_t a = arg; a && text.size() < 39; a += 2) {
        uint16_t c = 0;
        if (!peek(a, &c) || c == 0) break;
        text += (c >= 32 && c <= 126) ? static_cast<char>(c) : '?';
      }
      logf(LogLevel::info, kBrvPromptsTag, "kbm: text tag type 0x%02x first seen, arguments \"%s\"", type, text.c_str());
    }
  }
  if (type != 0x30 || !s.enabled.load(std::memory_order_relaxed)) return 0;
  const uint64_t base = s.base.load(std::memory_order_relaxed);
  s.kbm_tags.fetch_add(1, std::memory_order_relaxed);

  uint32_t value = 0;
  int digits = 0;
  // Reads a decimal number from UTF-16 digits, so "12" becomes 12. Eight digits at most keep it
  // within 32 bits; no digits give 0, which is refused below.
  for (uint64_t a = arg; a && digits < 8; a += 2, ++digits) {
    uint16_t c = 0;
    if (!peek(a, &c) || c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  if (value == 0 || value == 255 || value > 511) return 0;
  const uint64_t table = peek_ptr(base + kGlyphTableObject);
  if (!table) return 0;
  const uint32_t code = static_cast<uint8_t>(call_guest(ctx, kFnGlyphCode, table, value, 1, 0, 0, 0));

  bool need_all = false;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    need_all = !s.resolved;
  }
  // When another thread holds the claim this goes on with what is settled so far instead of
  // stalling the game's text.
  if (need_all && claim(s)) {
    ResolveGuard guard{s};
    const bool all = resolve_all(ctx, s, table);
    std::lock_guard<std::mutex> hold(s.mutex);
    s.resolved = s.resolved || all;
  }
  bool unresolved = false;
  if (code < kGlyphCodes) {
    std::lock_guard<std::mutex> hold(s.mutex);
    unresolved = s.codes[code] == kCodeUnresolved;
  }
  // Covers a code the full walk didn't reach because it stopped early. The guard above has already
  // gone out of scope, so the claim can be taken again.
  if (unresolved && claim(s)) {
    ResolveGuard guard{s};
    resolve_code(ctx, s, code, value);
  }

  std::string label;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    const uint8_t slot = code < kGlyphCodes ? s.codes[code] : kCodeNoSlot;
    // The sync goes before the test of `applied`, so the label is written only if the slot still
    // has no icon after it.
    sync_glyphs_locked(s);
    if (slot < kPromptSlots && s.style == kStyleKeyboard && s.slots[slot].applied.empty()) label = s.wants[slot].label;
  }
  if (label.empty()) return 0;
  const std::string text = "[" + label + "]";
  const uint64_t writer = ctx->x[0];
  const uint64_t vtable = peek_ptr(writer);
  const uint64_t put = vtable ? peek_ptr(vtable + 16) : 0;
  if (!put) return 0;
  // Feeds the label to the writer's own virtual method one character at a time: "E" goes out as
  // "[", "E", "]". `put` is an absolute address, so call_guest, which adds the module base, can't
  // be used here.
  for (char c : text) {
    const Ctx saved = *ctx;
    ctx->x[0] = writer;
    ctx->x[1] = static_cast<uint8_t>(c);
    ctx->x[2] = 0xFFFFFFFF;
    ctx->x[3] = 0;
    ctx->x[4] = 0;
    dispatch_call(ctx, put);
    *ctx = saved;
  }
  // The restores brought back every register, so x8 is the one change the hooked code sees, and
  // only when a label was written.
  ctx->x[8] = base + kTextContinue;
  s.kbm_texts.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void kbm_install(uint64_t base, std::vector<uint32_t>* hook_ids) {
  PromptState& s = prompts_state();
  char path[1024] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // Keeps the path up to its last separator, so the icons are looked for beside the executable. If
  // the name can't be read, the folder is relative to the working directory.
  std::string folder(path, std::min<size_t>(n, sizeof path));
  const size_t cut = folder.find_last_of("/\\");
  folder = cut == std::string::npos ? std::string() : folder.substr(0, cut + 1);
  folder += "assets/kbm_icons/";
  const bool enabled = setting(keys::kBrvKbmIcons);
  s.base.store(base, std::memory_order_relaxed);
  s.enabled.store(enabled, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    s.icon_folder = folder;
  }
  // Goes in after `base` and `enabled` are stored, since the hook reads both. It is added even
  // with prompts off; it then only logs new tag types.
  const uint32_t id = hook_add_mid(base + kSiteTextTag, hook_tag, nullptr);
  if (hook_ids && id) hook_ids->push_back(id);
  logf(LogLevel::info, kBrvPromptsTag,
       "button prompts %s (keyboard icons from %s, pad icons from the prompt icon pack; the style is [prompts] style)",
       enabled ? "on" : "off ([brv] kbm_icons = 0)", folder.c_str());
}

// Keeps its own copy of the settings, so the caller's may change or go away afterwards. Glyphs are
// not touched here; they follow at the next sync.
void kbm_settings_changed(const play::Settings& settings) {
  PromptState& s = prompts_state();
  std::lock_guard<std::mutex> hold(s.mutex);
  s.settings = settings;
  compute_want_locked(s);
}

void kbm_frame(Ctx* ctx) {
  PromptState& s = prompts_state();
  if (!s.enabled.load(std::memory_order_relaxed)) return;
  const uint64_t base = s.base.load(std::memory_order_relaxed);
  uint32_t frame = 0;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    frame = ++s.frames;
  }
  // Only every 30th frame does any work. With one attempt per pass, the 400 attempts below span at
  // least 12,000 frames.
  if (frame % 30 != 0) return;
  const uint8_t style = play::prompts_effective_style();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.resolved) {
    sync_glyphs_locked(s);
  } else if (style != 0 && s.attempts < 400) {
    const uint64_t table = peek_ptr(base + kGlyphTableObject);
    // claim() comes last in the condition, because a claim taken before another test failed would
    // never be given back.
    if (table && peek_ptr(base + kReadyWord1) && peek_ptr(base + kReadyWord2) && claim(s)) {
      ++s.attempts;
      // resolve_all locks `mutex` itself and makes guest calls, so holding it here would deadlock.
      lock.unlock();
      bool all = false;
      {
        ResolveGuard guard{s};
        all = resolve_all(ctx, s, table);
      }
      lock.lock();
      // hook_tag may have finished the resolve while the lock was released, so `resolved` is
      // tested again.
      if (all && !s.resolved) {
        s.resolved = true;
        logf(LogLevel::info, kBrvPromptsTag, "kbm: glyph sprites found at game frame %u", frame);
        sync_glyphs_locked(s);
      }
    }
  }
  // Until the whole table is resolved, slots that already have a texture are synced anyway.
  if (!s.resolved && std::any_of(s.slots.begin(), s.slots.end(), [](const GlyphSlot& g) { return g.texture != 0; }))
    sync_glyphs_locked(s);
  // Passes get here on multiples of 30, so this runs on every second one. The lock object itself
  // is handed over, still locked.
  if (style != 0 && frame % 60 == 0) title_art_step(s, lock);
}

// A buffer that is too small gets a shortened, terminated text. The counters are read one by one
// and may not belong to the same moment.
void kbm_status_text(char* buf, size_t size) {
  if (!buf || size == 0) return;
  PromptState& s = prompts_state();
  std::snprintf(buf, size, " kbm_tags=%llu kbm_texts=%llu kbm_patches=%llu",
                static_cast<unsigned long long>(s.kbm_tags.load()), static_cast<unsigned long long>(s.kbm_texts.load()),
                static_cast<unsigned long long>(s.kbm_patches.load()));
}

}  // namespace zolt::games::brv
