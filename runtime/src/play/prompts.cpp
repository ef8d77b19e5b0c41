/*
 * Chooses a replacement for each of the game's button icons and swaps the pixels in while textures
 * are prepared. prompts_update settles the style, gives every icon slot a pack name when its
 * inputs change, and installs the texture hook once a game table is set and some slot has a name.
 * The hook then recognises a texture by a hash of its bytes, looks up the slot's current name and
 * copies the pack's pixels. Update and hook share one Module under its mutex; the pack and the
 * game table are reached through atomics.
 */
#include "play/prompts.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/hostdetect.h"
#include "core/log.h"
#include "nvn/texture/tex_override.h"
#include "play/back_end.h"
#include "play/pads.h"
#include "services/profile.h"
#include "win/module.h"
#include "play/keys.h"

namespace zolt::play {
namespace {

constexpr const char* kPromptsTag = "prompts";

// Indexed by Btn. The last entry, for the d-pad as a whole, is 8192 or bit 13, which pad_pack_name
// treats as up, so a keyboard prompt for the d-pad shows the key bound to up.
constexpr uint64_t kBtnMask[11] = {1, 2, 4, 8, 64, 128, 256, 512, 1024, 2048, 8192};

// Per pad source, in PadSrc order.
constexpr const char* kXbox[kPadSrcCount] = {"xbox/a",    "xbox/b",  "xbox/x",  "xbox/y", "xbox/lb", "xbox/rb",
                                             "xbox/lt",   "xbox/rt", "xbox/menu", "xbox/view"};
// The sources after the ten listed are null here and in kXbox, so a button mapped only to one of
// them gets no icon name.
constexpr const char* kPs[kPadSrcCount] = {"ps/cross", "ps/circle", "ps/square",  "ps/triangle", "ps/l1",
                                           "ps/r1",    "ps/l2",     "ps/r2",      "ps/options",  "ps/create"};
// The six nulls are placeholders that keep the grips and pads at indices 16 to 21; removing one
// would shift every later name to the wrong source.
constexpr const char* kSteam[kPadSrcCount] = {
    "steam/a",  "steam/b",  "steam/x",    "steam/y",    "steam/lb", "steam/rb", "steam/lt", "steam/rt",
    "steam/menu", "steam/view", nullptr,  nullptr,      nullptr,    nullptr,    nullptr,    nullptr,
    "steam/rg", "steam/lg", "steam/rg",   "steam/lg",   "steam/lp", "steam/rp"};

// src must be below kPadSrcCount. The deck style borrows the steam names except for start and
// back. Null means there is no icon for that source.
const char* source_name(PromptStyle style, size_t src) {
  switch (style) {
    case PromptStyle::xbox: return kXbox[src];
    case PromptStyle::playstation: return kPs[src];
    case PromptStyle::steamdeck:
      if (src == size_t(PadSrc::start)) return "deck/menu";
      if (src == size_t(PadSrc::back)) return "deck/view";
      return kSteam[src];
    case PromptStyle::steam: return kSteam[src];
    default: return nullptr;
  }
}

// This is a range test on the enumerator values, so a style inserted between xbox and steamdeck
// would count as a pad style.
bool pad_style(PromptStyle s) { return s >= PromptStyle::xbox && s <= PromptStyle::steamdeck; }

const char* dpad_name(PromptStyle s) {
  if (s == PromptStyle::xbox) return "xbox/dpad";
  if (s == PromptStyle::steam || s == PromptStyle::steamdeck) return "steam/dpad";
  return "ps/dpad";
}

// Finds the physical source that produces the console button, in three passes from the most to the
// least specific. If one source is mapped to 3 and a later one to 1, the button with mask 1 shows
// the later one, because an exact match beats a combination. An empty result means the game's own
// icon stays.
std::string btn_pad_name(PromptStyle style, const PadSettings& pad, bool label_abxy, uint8_t btn) {
  if (btn == kBtnDpad) return dpad_name(style);
  if (btn > kBtnDpad) return {};
  const int64_t mask = int64_t(kBtnMask[btn]);
  size_t hit = kPadSrcCount;
  for (size_t s = 0; s < kPadSrcCount && hit == kPadSrcCount; ++s)
    if (pad.map[s] == mask) hit = s;
  // An entry of -1 has every bit set and would match any mask, so it is excluded here and left to
  // the pass over default mappings.
  for (size_t s = 0; s < kPadSrcCount && hit == kPadSrcCount; ++s)
    if (pad.map[s] != -1 && (pad.map[s] & mask) == mask) hit = s;
  for (size_t s = 0; s < kPadSrcCount && hit == kPadSrcCount; ++s)
    if (pad.map[s] == -1 && pad_default_buttons(PadSrc(s), label_abxy) == uint64_t(mask)) hit = s;
  if (hit == kPadSrcCount) return {};
  const char* name = source_name(style, hit);
  return name ? name : "";
}

// 64-bit FNV-1a. add_known and the texture hook must hash the same way, or no texture is ever
// recognised.
uint64_t fnv1a(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// The mutex guards everything except the two atomics, which prompts_effective_style reads without
// locking.
struct Module {
  std::mutex mu;
  bool hook_installed = false;
  bool recognised = false;
  std::map<std::pair<uint64_t, uint64_t>, int> known;  // (bytes, hash) -> icon
  // The distinct byte lengths among the known textures. The hook hashes the incoming data once per
  // length, so keeping this list free of duplicates saves repeated hashing.
  std::vector<uint64_t> counts;
  std::string names[kPromptIcons];
  bool any_name = false;
  int logged_style = -1;
  bool updated = false;
  PromptInputs last;
  std::atomic<uint8_t> effective{0};
  std::atomic<bool> ran{false};
  int replacements = 0;
  uint64_t resolves = 0;
};

// The object is never destroyed, so a texture hook running during process exit still finds a live
// mutex.
Module& module() {
  static Module* const m = new Module;
  return *m;
}

std::atomic<const PromptTable*> g_table{nullptr};
std::atomic<const IconPack*> g_installed{nullptr};
std::mutex g_pack_mu;
// Kept apart from g_loaded because null is also a valid search result; without it, a missing pack
// would be searched for on every call.
std::atomic<bool> g_searched{false};
std::atomic<const IconPack*> g_loaded{nullptr};

// An empty file still returns true with an empty vector, so the caller checks for that itself.
bool read_whole(const std::filesystem::path& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// Tries the configured folder, then the places around the executable and the working directory.
// The first pack that loads wins; an unreadable or empty file is skipped silently, and one that
// fails to load is logged and passed over. The returned pack is never freed here, since readers
// keep pointers into it.
const IconPack* search_pack() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  const std::string dir = setting(keys::kPromptsDir);
  if (!dir.empty()) candidates.push_back(fs::path(dir) / "prompt_icons.pak");
  std::error_code ec;
  const std::string exe = zwin::module_path(nullptr);
  const fs::path exe_dir = exe.empty() ? fs::path() : fs::path(exe).parent_path();
  if (!exe_dir.empty()) candidates.push_back(exe_dir / "prompts" / "prompt_icons.pak");
  candidates.push_back(fs::current_path(ec) / "assets" / "prompts" / "prompt_icons.pak");
  if (!exe_dir.empty()) candidates.push_back(exe_dir / "prompt_icons.pak");
  for (const fs::path& p : candidates) {
    std::vector<uint8_t> bytes;
    if (!read_whole(p, &bytes) || bytes.empty()) continue;
    auto* pack = new IconPack;
    if (!pack->load_memory(std::move(bytes))) {
      logf(LogLevel::warning, kPromptsTag, "icon pack %s: %s", p.c_str(), pack->error.c_str());
      delete pack;
      continue;
    }
    logf(LogLevel::info, kPromptsTag, "icon pack %s: %zu icons of %ux%u", p.c_str(), pack->entries.size(), pack->width,
         pack->height);
    return pack;
  }
  logf(LogLevel::warning, kPromptsTag, "no icon pack (prompt_icons.pak) found: the game's own button icons stay");
  return nullptr;
}

// Called by the game's recognition function with the module mutex held.
void add_known(void* state, int icon, const void* bytes, size_t count) {
  Module& m = *static_cast<Module*>(state);
  if (icon < 0 || icon >= kPromptIcons || !bytes) return;
  // If two icons have identical bytes, the one added last wins.
  m.known[{uint64_t(count), fnv1a(bytes, count)}] = icon;
  if (std::find(m.counts.begin(), m.counts.end(), uint64_t(count)) == m.counts.end()) m.counts.push_back(count);
}

}  // namespace

PromptStyle auto_style(uint8_t last, int32_t last_kind, int32_t first_kind) {
  return detail::auto_style_on(host_is_handheld(), last, last_kind, first_kind);
}

namespace detail {
// On a handheld, keyboard use does not bring up keyboard prompts: with last 1 the first pad
// decides, or xbox if there is none. Elsewhere last 1 gives keyboard, and with no input yet a
// first_kind of 2 gives playstation while -1 gives keyboard.
PromptStyle auto_style_on(bool handheld, uint8_t last, int32_t last_kind, int32_t first_kind) {
  auto of = [handheld](int32_t kind) {
    switch (kind) {
      case 2: return PromptStyle::playstation;
      case 4: return handheld ? PromptStyle::steamdeck : PromptStyle::steam;
      case 3: return PromptStyle::switch_;
      default: return PromptStyle::xbox;
    }
  };
  if (handheld) {
    if (last == 2) return of(last_kind);
    return first_kind >= 0 ? of(first_kind) : PromptStyle::xbox;
  }
  if (last == 1) return PromptStyle::keyboard;
  if (last == 2) return of(last_kind);
  return first_kind >= 0 ? of(first_kind) : PromptStyle::keyboard;
}
}  // namespace detail

// Bits 12 to 15 are left, up, right and down, so under xbox a mask of 1 << 14 gives
// "xbox/dpad_right". They are tested first and do not go through the pad mapping. A mask with no
// bit or several bits gives an empty name.
std::string pad_pack_name(PromptStyle style, const PadSettings& pad, bool label_abxy, uint64_t mask) {
  if (!pad_style(style) || std::popcount(mask) != 1) return {};
  static constexpr const char* kDir[4] = {"_left", "_up", "_right", "_down"};
  for (int i = 0; i < 4; ++i)
    if (mask == (uint64_t{1} << (12 + i))) return std::string(dpad_name(style)) + kDir[i];
  for (uint8_t b = 0; b < kBtnDpad; ++b)
    if (mask == kBtnMask[b]) return btn_pad_name(style, pad, label_abxy, b);
  return {};
}

std::string pad_pack_fallback(const std::string& name) {
  for (const char* dir : {"_up", "_down", "_left", "_right"}) {
    const std::string suffix = std::string("/dpad") + dir;
    // The suffix includes the slash, so only a name whose last part is exactly the d-pad matches.
    // "ps/dpad_up" loses its last three characters and becomes "ps/dpad".
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return name.substr(0, name.size() - std::strlen(dir));
  }
  return {};
}

std::string kbm_pack_name(const InputId& input) {
  std::string name = input_name(input);
  if (name.empty()) return {};
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return "kbm/" + name;
}

// Works backwards from a console button to the key bound to it: first the actions that output just
// this button, then a binding row for one of them. *out is written only when the result is true.
bool input_for_button(const Settings& s, Ctx context, uint8_t btn, InputId* out) {
  if (btn > kBtnDpad) return false;
  const uint64_t mask = kBtnMask[btn];
  std::vector<Act> candidates;
  for (size_t a = 1; a <= 45 && a < kActCount; ++a) {
    const Output& o = s.outputs[a];
    // The mask must match exactly and the sticks must be idle, so an action that presses two
    // buttons or also moves a stick is never offered as the prompt.
    if (o.buttons == mask && o.left_x == 0 && o.left_y == 0 && o.right_x == 0 && o.right_y == 0)
      candidates.push_back(Act(a));
  }
  // The caller's context comes first and the others are fallbacks. Ctx::all is last and accepts
  // its rows even if some context uses their input for something else. Within one context a
  // lower-numbered action wins, even if it is found only through a row of all.
  const Ctx order[] = {context, Ctx::menu, Ctx::play, Ctx::alt, Ctx::map, Ctx::inspect, Ctx::all};
  for (const Ctx c : order) {
    for (const Act a : candidates) {
      // The context's own rows first, then rows of all whose input the
      // context does not take for something else.
      for (const Binding& row : s.bindings) {
        if (row.action == a && row.context == c) {
          *out = row.input;
          return true;
        }
      }
      if (c == Ctx::all) continue;
      for (const Binding& row : s.bindings) {
        if (row.action != a || row.context != Ctx::all) continue;
        const bool taken = std::any_of(s.bindings.begin(), s.bindings.end(),
                                       [&](const Binding& b) { return b.context == c && b.input == row.input; });
        if (!taken) {
          *out = row.input;
          return true;
        }
      }
    }
  }
  return false;
}

const PromptTable* prompt_game() { return g_table.load(std::memory_order_acquire); }

const char* icon_asset_name(int icon) {
  const PromptTable* t = prompt_game();
  if (!t || icon < 0 || icon >= kPromptIcons || !t->icons[icon].asset) return "";
  return t->icons[icon].asset;
}

// Slots 17 and 18 get a name only with keyboard style in the map context. The other slots need a
// table: without one btn is 0xFF, which both lookups reject. An empty name leaves the game's icon
// alone.
std::string resolve_icon(const ResolveIn& in, int icon) {
  const PromptTable* t = prompt_game();
  std::string name;
  if (icon == 17 || icon == 18) {
    if (in.style == PromptStyle::keyboard && in.context == Ctx::map) name = icon == 17 ? "kbm/mouse1" : "kbm/mouse2";
  } else if (icon >= 0 && icon < kPromptIcons) {
    const uint8_t btn = t ? t->icons[icon].btn : 0xFF;
    if (pad_style(in.style) && in.settings) {
      name = btn_pad_name(in.style, in.settings->pad, in.label_abxy, btn);
    } else if (in.style == PromptStyle::keyboard && in.settings) {
      InputId id;
      if (input_for_button(*in.settings, in.context, btn, &id)) name = kbm_pack_name(id);
    }
  }
  if (!name.empty() && t && icon >= 0 && icon < kPromptIcons && t->icons[icon].pressed) name += "_pressed";
  return name;
}

// An installed pack takes precedence. Otherwise the first caller searches under the lock and the
// outcome, null included, is kept until prompts_reload_pack.
const IconPack* prompts_pack() {
  if (const IconPack* p = g_installed.load(std::memory_order_acquire)) return p;
  if (!g_searched.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_pack_mu);
    if (!g_searched.load(std::memory_order_relaxed)) {
      // The pack is stored before the flag, so a thread that sees g_searched set without taking
      // the lock also sees the finished pack.
      g_loaded.store(search_pack(), std::memory_order_release);
      g_searched.store(true, std::memory_order_release);
    }
  }
  return g_loaded.load(std::memory_order_acquire);
}

// Only the pointer is stored, so the caller must keep the pack alive while textures can still be
// prepared from it.
void prompts_install_pack(const IconPack* pack) { g_installed.store(pack, std::memory_order_release); }

void prompts_update(const Settings& settings, const PromptInputs& inputs) {
  const PromptStyle style = inputs.style == PromptStyle::auto_
                                ? auto_style(inputs.last_device, inputs.last_pad_kind, inputs.first_pad_kind)
                                : inputs.style;
  Module& m = module();
  bool changed = false, install = false;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    // Settings are compared by generation alone, so an edit that does not raise
    // settings_generation leaves the old names in place. A new device matters only if it changes
    // the resolved style.
    if (m.updated && uint8_t(style) == m.effective.load() && inputs.label_abxy == m.last.label_abxy &&
        inputs.context == m.last.context && inputs.settings_generation == m.last.settings_generation)
      return;
    m.updated = true;
    m.last = inputs;
    m.effective.store(uint8_t(style), std::memory_order_release);
    m.ran.store(true, std::memory_order_release);
    ++m.resolves;
    const ResolveIn in{style, inputs.label_abxy, inputs.context, &settings};
    m.any_name = false;
    for (int i = 0; i < kPromptIcons; ++i) {
      std::string name = resolve_icon(in, i);
      if (name != m.names[i]) {
        m.names[i] = std::move(name);
        changed = true;
      }
      if (!m.names[i].empty()) m.any_name = true;
    }
    if (int(style) != m.logged_style) {
      m.logged_style = int(style);
      logf(LogLevel::info, kPromptsTag, "button prompts: %s", prompt_style_name(style));
    }
    // Without a prompt table there is nothing to recognise: the map's mouse
    // icons alone must not install a hook that re-prepares every texture.
    if (m.any_name && !m.hook_installed && prompt_game()) {
      m.hook_installed = true;
      install = true;
    }
  }
  // The back end is called after the lock is released because the hook takes the same mutex and
  // would deadlock if it ran inside the call. Installing makes the textures be prepared again, so
  // the change notice is needed only for later updates.
  if (install) {
    if (const auto install_override = back_end_calls().set_texture_override)
      install_override(detail::prompts_texture_hook, nullptr);
  } else if (changed) {
    if (const auto override_changed = back_end_calls().texture_override_changed) override_changed();
  }
}

uint8_t prompts_effective_style() {
  Module& m = module();
  // prompts_update stores effective before ran, so once ran is seen the style read here is at
  // least that first update's.
  if (m.ran.load(std::memory_order_acquire)) return m.effective.load(std::memory_order_acquire);
  // Before play mode's first frame (and without play mode): the configured
  // style, automatic as with no input yet.
  PromptStyle s = PromptStyle::auto_;
  if (!parse_prompt_style(setting(keys::kPromptsStyle), &s)) s = PromptStyle::auto_;
  // With no device and no pad, this gives xbox on a handheld and keyboard elsewhere.
  if (s == PromptStyle::auto_) s = auto_style(0, 0, -1);
  return uint8_t(s);
}

const char* prompts_effective_name() { return prompt_style_name(PromptStyle(prompts_effective_style())); }

namespace detail {

void set_prompt_game(const PromptTable* table) { g_table.store(table, std::memory_order_release); }

// The last inputs can stay because clearing updated forces the next prompts_update to resolve. The
// packs and the game table are not touched.
void prompts_reset() {
  Module& m = module();
  std::lock_guard<std::mutex> lock(m.mu);
  m.hook_installed = false;
  m.updated = false;
  m.recognised = false;
  m.known.clear();
  m.counts.clear();
  for (std::string& n : m.names) n.clear();
  m.any_name = false;
  m.logged_style = -1;
  m.effective.store(0);
  m.ran.store(false);
  m.replacements = 0;
  m.resolves = 0;
}

const IconPack* prompts_reload_pack() {
  std::lock_guard<std::mutex> lock(g_pack_mu);
  // The pack before stays: a reader may still hold its pixels.
  const IconPack* p = search_pack();
  g_loaded.store(p, std::memory_order_release);
  g_searched.store(true, std::memory_order_release);
  return p;
}

bool prompts_hook_installed() {
  std::lock_guard<std::mutex> lock(module().mu);
  return module().hook_installed;
}

uint64_t prompts_resolves() {
  std::lock_guard<std::mutex> lock(module().mu);
  return module().resolves;
}

// Returns true only after filling rgba, which must hold width * height * 4 bytes; on false it is
// untouched and the game's texture is used.
bool prompts_texture_hook(const gfx::TexOverrideReq& req, uint8_t* rgba, void*) {
  const PromptTable* t = prompt_game();
  if (!t || t->icon_size == 0 || req.width != t->icon_size || req.height != t->icon_size || !req.data) return false;
  Module& m = module();
  std::lock_guard<std::mutex> lock(m.mu);
  if (!m.any_name) return false;
  if (!m.recognised && t->recognise) {
    // Set before the call so that recognition runs once even if it finds nothing. The callback
    // add_known relies on the lock already held here and must not take it again.
    m.recognised = true;
    const std::string romfs = services::romfs_dir();
    const int found = t->recognise(romfs.c_str(), add_known, &m);
    logf(LogLevel::info, kPromptsTag, "recognised %d icon textures (%d icons, in-game and front end copies) in %s", found,
         kPromptIcons, romfs.c_str());
  }
  // This may take g_pack_mu while the module mutex is held, so code holding g_pack_mu must never
  // lock the module.
  const IconPack* pack = prompts_pack();
  if (!pack || m.known.empty()) return false;
  for (const uint64_t len : m.counts) {
    // A longer known texture cannot match, and hashing it would read past the data. If the data is
    // longer than len, only its first len bytes are compared.
    if (len > req.size) continue;
    const auto it = m.known.find({len, fnv1a(req.data, size_t(len))});
    if (it == m.known.end()) continue;
    const std::string& name = m.names[it->second];
    if (name.empty()) return false;
    const uint8_t* px = pack->find(name);
    // A key without an icon of its own falls back to the generic key, which drops the pressed look
    // as well.
    if (!px && name.rfind("kbm/", 0) == 0) px = pack->find("kbm/any");
    if (!px) return false;
    // Pixels are copied without scaling, so the pack must be built at the game's icon size.
    if (pack->width != req.width || pack->height != req.height) return false;
    const size_t row = size_t(req.width) * 4;
    for (uint32_t y = 0; y < req.height; ++y) {
      // With flip and a height of 4, output row 0 takes pack row 3 and row 3 takes row 0.
      const uint32_t from = t->flip ? req.height - 1 - y : y;
      std::memcpy(rgba + size_t(y) * row, px + size_t(from) * row, row);
    }
    // Limits the log to 40 lines, as textures can be prepared again after each style change.
    if (m.replacements < 40) {
      ++m.replacements;
      logf(LogLevel::info, kPromptsTag, "%s -> %s", icon_asset_name(it->second), name.c_str());
    }
    return true;
  }
  return false;
}

}  // namespace detail

}  // namespace zolt::play
