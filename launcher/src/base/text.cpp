/*
 * Walks, checks and quotes bytes that may not be valid UTF-8, and parses small ASCII texts. The
 * UTF-8 functions step through their input with decode_utf8, which answers a length or 0, and
 * differ in what they do at a 0: utf8_lossy skips the run that invalid_run measures, shown_escaped
 * steps over one byte, is_valid_utf8 gives up. White space, trimming and ASCII case are handed to
 * inigrammar, so they follow its rules.
 */
#include "base/text.h"

#include <ctime>

#include "inigrammar/grammar.h"

namespace launcher {

bool is_unicode_space(char32_t c) { return inigrammar::is_unicode_space(c); }

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) { return inigrammar::decode_utf8(s, i, out); }

namespace {

// Bytes of the longest valid prefix of a sequence starting at `i` (at least 1),
// so that one bad sequence gives one U+FFFD.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  // The second byte has a narrower range after four lead bytes: E0 and F0 raise the lower bound
  // (overlong forms), ED lowers the upper one (surrogates), and so does F4 (values past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // For E2 82 41 this stops at k = 2, so E2 82 gives one U+FFFD and 41 is then read as a letter
    // of its own.
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) break;
  }
  return k;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    if (std::size_t n = decode_utf8(bytes, i, cp)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_run(bytes, i);
    }
  }
  return out;
}

std::string shown_escaped(std::string_view bytes, std::size_t limit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto hex = [](unsigned v) { return std::string{kDigits[(v >> 4) & 15], kDigits[v & 15]}; };
  // One entry for each shown character or escape, so the limit counts and cuts whole entries,
  // whatever their length in bytes.
  std::vector<std::string> units;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(bytes, i, cp);
    if (n == 0) {
      units.push_back("\\x" + hex(static_cast<unsigned char>(bytes[i])));
      ++i;
      continue;
    }
    if (cp == U'\t') {
      units.emplace_back("\\t");
    } else if (cp < 0x20 || cp == 0x7F) {
      units.push_back("\\x" + hex(static_cast<unsigned>(cp)));
    } else if (cp >= 0x80 && cp < 0xA0) {
      units.push_back("\\u{" + hex(static_cast<unsigned>(cp)) + "}");
    } else {
      units.emplace_back(bytes.substr(i, n));
    }
    i += n;
  }
  std::string out;
  const bool cut = units.size() > limit;
  // The dots count toward the limit: 12 units with a limit of 10 keep 7 and add "...". A limit of
  // 3 or less keeps none but still gives the three dots.
  const std::size_t keep = cut ? (limit > 3 ? limit - 3 : 0) : units.size();
  for (std::size_t k = 0; k < keep; ++k) out += units[k];
  if (cut) out += "...";
  return out;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text) { return inigrammar::trim(text, inigrammar::Blanks::unicode); }

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t n = decode_utf8(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ascii_lower(std::string_view text) { return inigrammar::ascii_lower(text); }

bool ascii_iequals(std::string_view a, std::string_view b) { return inigrammar::ascii_iequals(a, b); }

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unseen. After
    // 1844674407370955161 a digit 5 passes and gives the largest 64-bit value; a digit 6 is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The tokens are views into `text`, so its bytes must outlive them.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // White space at the end leaves an empty run here, which is not a token.
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::string local_stamp(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &tm);
  return out;
}

}  // namespace launcher
