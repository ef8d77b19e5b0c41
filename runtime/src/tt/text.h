// Text helpers of the harness's parsers. A blank is a space, tab, line
// feed, vertical tab, form feed or carriage return.
#pragma once

#include <string>
#include <vector>

namespace zolt::tt::detail {

bool is_blank(char c);
std::string trim(const std::string& text);
// ASCII only.
std::string lower(std::string text);
std::string upper(std::string text);
// The words of a text, split at runs of blanks.
std::vector<std::string> split_ws(const std::string& text);

// Calls `line` with each piece of the text between line feeds, a final
// empty piece included, until it answers false; answers whether every
// call answered true.
template <typename F>
bool for_each_line(const std::string& text, F&& line) {
  size_t start = 0;
  for (;;) {
    const size_t eol = text.find('\n', start);
    if (!line(text.substr(start, eol == std::string::npos ? std::string::npos : eol - start))) return false;
    if (eol == std::string::npos) return true;
    start = eol + 1;
  }
}

}  // namespace zolt::tt::detail
