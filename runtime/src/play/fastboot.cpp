// The start-up shortcuts' lines in [tweaks].
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "play/settings.h"

namespace zolt::play {
namespace {

// Reads and writes the start-up shortcut lines as key and value text. fastboot_apply lowers the
// key, checks the value and stores it; fastboot_format writes the same five keys back in a form
// that fastboot_apply accepts. Case folding covers ASCII letters only and does not depend on the
// locale.
std::string lower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Expects lower-case text; any other word leaves *out untouched.
bool parse_switch(const std::string& value, bool* out) {
  static constexpr const char* kOn[] = {"1", "on", "yes", "true"};
  static constexpr const char* kOff[] = {"0", "no", "off", "false"};
  for (const char* w : kOn)
    if (value == w) return *out = true, true;
  for (const char* w : kOff)
    if (value == w) return *out = false, true;
  return false;
}

// Whole text, base 10, no overflow.
bool parse_whole_int(std::string_view value, long* out) {
  const std::string s(value);
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

// Returns false only for a bad value, and the setting then keeps its old value. An unknown key
// returns true with *known false, leaving the caller to decide.
bool fastboot_apply(std::string_view key, std::string_view value, FastbootSettings* settings, bool* known,
                    std::string* error) {
  if (known) *known = true;
  const std::string k = lower(key);
  bool* flag = nullptr;
  if (k == "skip_intro") flag = &settings->skip_intro;
  if (k == "skip_boot_logos") flag = &settings->skip_boot_logos;
  if (k == "fast_menus") flag = &settings->fast_menus;
  if (flag) {
    bool v;
    if (!parse_switch(lower(value), &v)) {
      if (error) *error = k + " must be 0 or 1, got '" + std::string(value) + "'";
      return false;
    }
    *flag = v;
    return true;
  }
  if (k == "menu_speed") {
    long v = 0;
    if (!parse_whole_int(value, &v) || v < 1 || v > 4) {
      if (error) *error = "menu_speed must be 1..4, got '" + std::string(value) + "'";
      return false;
    }
    settings->menu_speed = static_cast<int32_t>(v);
    return true;
  }
  if (k == "language") {
    // "auto" in any case is stored as an empty string, which fastboot_format turns back into
    // "auto"; other values keep their case.
    settings->language = lower(value) == "auto" ? std::string() : std::string(value);
    return true;
  }
  if (known) *known = false;
  return true;
}

void fastboot_format(const FastbootSettings& settings, std::string* out) {
  auto line = [out](const char* key, const std::string& value) {
    *out += key;
    *out += " = ";
    *out += value;
    *out += '\n';
  };
  line("skip_intro", settings.skip_intro ? "1" : "0");
  line("skip_boot_logos", settings.skip_boot_logos ? "1" : "0");
  line("fast_menus", settings.fast_menus ? "1" : "0");
  // Clamped so that the line can be read back: 0 is written as 1 and 9 as 4.
  line("menu_speed", std::to_string(std::clamp(settings.menu_speed, 1, 4)));
  line("language", settings.language.empty() ? "auto" : settings.language);
}

}  // namespace zolt::play
