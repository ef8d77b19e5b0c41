// [tweaks] colours and the upgrade of files written under older defaults.
#include <cctype>
#include <cstdio>

#include "play/controls.h"
#include "play/controls_detail.h"
#include "play/game_tables.h"

namespace zolt::play::controls {
namespace {

// These modes belong to shell_glow, orb_glow and arm_glow. The *_color keys use a plain 0 for off
// and 1 for an own colour, so mode 1 means off in one group and on in the other, and a mode must
// not be copied between them.
enum : uint8_t { kGlowAuto = 0, kGlowOff = 1, kGlowOwn = 2 };

// Reads one colour channel: one to three digits with optional spaces around them. " 64 " gives 64,
// while "256", "-1" and "1 2" are refused. *out is written only on success.
bool read_part(std::string_view part, uint8_t* out) {
  size_t b = 0, e = part.size();
  while (b < e && part[b] == ' ') ++b;
  while (e > b && part[e - 1] == ' ') --e;
  part = part.substr(b, e - b);
  // Three digits at most keep v at or below 999, so the sum below cannot overflow before the range
  // check.
  if (part.empty() || part.size() > 3) return false;
  unsigned v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// Knows lower-case letters only, so the caller has to lower the text first, as parse_glow_rgb
// does.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Gives the comma form that parse_glow_rgb reads back. The longest text, "255,255,255", is 11
// characters and fits the buffer with its terminator.
std::string rgb_text(const GlowRgb& g) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u,%u,%u", g.red, g.green, g.blue);
  return buf;
}

void add_note(std::string* note, const std::string& item) {
  if (!note->empty()) *note += ", ";
  *note += item;
}

}  // namespace

std::string lower_trim(std::string_view text) {
  std::string s = trim(text);
  // tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts "#rrggbb" or "R,G,B"; "#ff8000" and "255,128,0" give the same colour. A null out only
// checks the text, and a failed parse leaves *out as it was.
bool parse_glow_rgb(std::string_view text, GlowRgb* out) {
  const std::string t = lower_trim(text);
  // Starts from the caller's value so that the mode, which the text does not carry, survives the
  // final assignment.
  GlowRgb g = out ? *out : GlowRgb{};
  if (!t.empty() && t[0] == '#') {
    if (t.size() != 7) return false;
    uint8_t v[3];
    for (int i = 0; i < 3; ++i) {
      const int hi = hex_digit(t[1 + 2 * i]);
      const int lo = hex_digit(t[2 + 2 * i]);
      if (hi < 0 || lo < 0) return false;
      v[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    g.red = v[0], g.green = v[1], g.blue = v[2];
  } else {
    const size_t c1 = t.find(',');
    if (c1 == std::string::npos) return false;
    const size_t c2 = t.find(',', c1 + 1);
    if (c2 == std::string::npos || t.find(',', c2 + 1) != std::string::npos) return false;
    std::string_view sv(t);
    if (!read_part(sv.substr(0, c1), &g.red) || !read_part(sv.substr(c1 + 1, c2 - c1 - 1), &g.green) ||
        !read_part(sv.substr(c2 + 1), &g.blue))
      return false;
  }
  if (out) *out = g;
  return true;
}

// False means a known key with a bad value. An unknown key returns true with *known set to false,
// so a caller has to look at both results.
bool apply_tweaks_key(std::string_view key_in, std::string_view value, TweakSettings& t, bool* known,
                      std::string* reason) {
  bool dummy = false;
  if (!known) known = &dummy;
  *known = true;
  const std::string key = lower_trim(key_in);
  const std::string v = lower_trim(value);
  const auto refuse = [&](const char* middle) {
    if (reason) *reason = key + middle + std::string(value) + "'";
    return false;
  };
  GlowRgb* onoff = key == "glow_color" ? &t.glow_color
                   : key == "shell_color" ? &t.shell_color
                   : key == "arm_color"   ? &t.arm_color
                                          : nullptr;
  if (onoff) {
    // Switching a colour off changes only the mode; the channels stay in memory. For these keys an
    // empty value means off, while for the glow keys below it means auto.
    if (v.empty() || v == "off" || v == "none") {
      onoff->mode = 0;
      return true;
    }
    GlowRgb g = *onoff;
    if (!parse_glow_rgb(v, &g)) return refuse(" must be off or R,G,B (0..255 each), got '");
    g.mode = 1;
    *onoff = g;
    return true;
  }
  GlowRgb* glow = key == "shell_glow" ? &t.shell_glow
                  : key == "orb_glow" ? &t.orb_glow
                  : key == "arm_glow" ? &t.arm_glow
                                      : nullptr;
  if (glow) {
    if (v.empty() || v == "auto") {
      glow->mode = kGlowAuto;
      return true;
    }
    if (v == "off") {
      glow->mode = kGlowOff;
      return true;
    }
    GlowRgb g = *glow;
    if (!parse_glow_rgb(v, &g)) return refuse(" must be auto, off or R,G,B (0..255 each), got '");
    g.mode = kGlowOwn;
    *glow = g;
    return true;
  }
  *known = false;
  return true;
}

// Writes only words and colours that apply_tweaks_key accepts. The channels of a colour that is
// off or auto are not written, so they do not survive a save and reload.
std::string format_tweaks(const TweakSettings& t) {
  std::string out;
  const auto onoff = [&](const char* key, const GlowRgb& g) {
    out += key;
    out += " = ";
    out += g.mode == 1 ? rgb_text(g) : std::string("off");
    out += '\n';
  };
  const auto glow = [&](const char* key, const GlowRgb& g) {
    out += key;
    out += " = ";
    out += g.mode == kGlowOwn ? rgb_text(g) : g.mode == kGlowOff ? std::string("off") : std::string("auto");
    out += '\n';
  };
  onoff("glow_color", t.glow_color);
  glow("shell_glow", t.shell_glow);
  glow("orb_glow", t.orb_glow);
  glow("arm_glow", t.arm_glow);
  onoff("shell_color", t.shell_color);
  onoff("arm_color", t.arm_color);
  return out;
}

// Moves settings that still hold an old default to the new one and leaves values the user changed.
// Rows build on each other: with 60 to 80 followed by 80 to 100, a setting at 60 ends at 100.
void apply_default_changes(Settings& s, int32_t rev, std::string* note) {
  const game::GameDefaults* d = game_defaults();
  if (!d || !d->changes) return;
  for (int32_t i = 0; i < d->change_count; ++i) {
    const game::DefaultsChange& row = d->changes[i];
    if (!row.section || !row.key || !row.old_value || !row.new_value) continue;
    const Sec sec = fixed_sec(lower(row.section));
    if (row.revision <= rev || sec < kMeta || sec > kTweaks) continue;
    const std::string key = lower(row.key);
    Settings old_copy = s;
    bool known = false;
    if (!apply_fixed(sec, key, row.old_value, old_copy, &known, nullptr) || !known) continue;
    // If applying the old value leaves the formatted text unchanged, the setting still had that
    // value. Comparing text needs no knowledge of the key's type.
    if (format_settings(old_copy) != format_settings(s)) continue;
    // The new value goes into a copy first, so a row that is refused cannot leave s half changed.
    Settings next = s;
    if (!apply_fixed(sec, key, row.new_value, next, &known, nullptr) || !known) continue;
    s = std::move(next);
    add_note(note, std::string(row.key) + " = " + row.new_value + " in [" + row.section + "]");
  }
}

void upgrade_revisions(Settings& s) {
  const game::GameDefaults* d = game_defaults();
  if (!d || s.defaults_rev >= d->defaults_revision) return;
  const int32_t rev = s.defaults_rev;
  std::string note;
  for (int32_t i = 0; d->additions && i < d->addition_count; ++i) {
    const game::DefaultsAddition& row = d->additions[i];
    InputId input;
    if (row.revision <= rev || !row.input || !parse_input(row.input, &input)) continue;
    // The table holds raw numbers, which have to be in range before they are cast to Ctx and Act.
    if (row.context >= kCtxCount || row.action >= kActCount) continue;
    const Ctx ctx = static_cast<Ctx>(row.context);
    // An input already bound in this context keeps its binding, whatever the action. This also
    // covers rows added earlier in the loop, so of two rows for the same input and context only
    // the first is added.
    bool bound = false;
    for (const Binding& b : s.bindings)
      if (b.context == ctx && b.input == input) bound = true;
    if (bound) continue;
    const Act act = static_cast<Act>(row.action);
    s.bindings.push_back(Binding{input, ctx, act, Trig::press, 0});
    add_note(&note, input_name(input) + " = " + act_info(act).name + " in [bindings." + ctx_name(ctx) + "]");
  }
  apply_default_changes(s, rev, &note);
  s.defaults_rev = d->defaults_revision;
  s.upgraded = true;
  s.upgrade_added = std::move(note);
}

}  // namespace zolt::play::controls
