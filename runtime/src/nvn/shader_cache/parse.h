// Text helpers shared by the binding-name rules, the resources column and
// the parsers' failure reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolt::nvn::shader_cache::detail {

// The whole text as a number in `base` (10 or 16, digits of either case):
// not empty, nothing but digits, below 2^31.
inline bool parse_uint(std::string_view text, int base, int32_t* value) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (const char ch : text) {
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      digit = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      digit = ch - 'A' + 10;
    } else {
      return false;
    }
    if (digit >= base) return false;
    v = v * base + digit;
    if (v >= (int64_t{1} << 31)) return false;
  }
  *value = static_cast<int32_t>(v);
  return true;
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Stores `text` in the optional error string; always false.
inline bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

}  // namespace zolt::nvn::shader_cache::detail
