// Text helpers of the harness's parsers. A blank is a space, tab, line
// feed, vertical tab, form feed or carriage return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::tt::detail {

inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
std::string trim(const std::string& text);
std::string_view trim_view(std::string_view text);
// ASCII only.
std::string lower(std::string text);
std::string upper(std::string text);
// Whether the text equals (starts with) a lower-case word, in any ASCII case.
bool iequals(std::string_view text, std::string_view lower_word);
bool istarts_with(std::string_view text, std::string_view lower_word);
// The whole text as an unsigned number in `base` (0: decimal, 0x
// hexadecimal or leading-0 octal); no sign, no blanks, no overflow.
bool whole_number(const std::string& text, int base, uint64_t* out);
// 0 to 15, or -1 for a character that is no hex digit.
int hex_digit(char c);
// Two lower-case hex digits a byte.
std::string hex_bytes(const uint8_t* bytes, size_t n);

// The words of a text, split at runs of blanks.
std::vector<std::string> split_ws(std::string_view text);
// The same into `words`, whose strings keep their room from call to call.
void split_ws_into(std::string_view text, std::vector<std::string>& words);

// Calls `line` with each piece of the text between line feeds, a final
// empty piece included, until it answers false; answers whether every
// call answered true.
template <typename F>
bool for_each_line(std::string_view text, F&& line) {
  size_t start = 0;
  for (;;) {
    const size_t eol = text.find('\n', start);
    if (!line(text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start))) return false;
    if (eol == std::string_view::npos) return true;
    start = eol + 1;
  }
}

}  // namespace zolt::tt::detail
