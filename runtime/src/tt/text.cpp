/*
 * Text primitives shared by the parsers: trimming, ASCII case folding, strict number reading and
 * word splitting. Letters are folded by explicit ranges, so the C locale has no influence and
 * bytes outside ASCII pass unchanged.
 */
#include "tt/text.h"

#include <cerrno>
#include <cstdlib>

namespace zolt::tt::detail {

// The result points into the caller's text and lives no longer than it; text of blanks only gives
// an empty view.
std::string_view trim_view(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && is_blank(text[a])) ++a;
  while (b > a && is_blank(text[b - 1])) --b;
  return text.substr(a, b - a);
}

std::string trim(const std::string& text) { return std::string(trim_view(text)); }

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool whole_number(const std::string& text, int base, uint64_t* out) {
  // strtoull would skip leading blanks and accept a sign, even turning "-1" into a huge value, so
  // these are refused first.
  if (text.empty() || is_blank(text[0]) || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // strtoull leaves errno alone on success; an old ERANGE would otherwise look like an overflow.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_bytes(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

// Only text is folded, so an upper-case letter in lower_word can never match.
bool istarts_with(std::string_view text, std::string_view lower_word) {
  if (text.size() < lower_word.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

bool iequals(std::string_view text, std::string_view lower_word) {
  return text.size() == lower_word.size() && istarts_with(text, lower_word);
}

void split_ws_into(std::string_view text, std::vector<std::string>& words) {
  size_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    // Reached with no word found when the text ends in blanks.
    if (i == start) break;
    if (n < words.size()) {
      words[n].assign(text.substr(start, i - start));
    } else {
      words.emplace_back(text.substr(start, i - start));
    }
    ++n;
  }
  // Drops words left from a longer earlier call.
  words.resize(n);
}

std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> words;
  split_ws_into(text, words);
  return words;
}

}  // namespace zolt::tt::detail
