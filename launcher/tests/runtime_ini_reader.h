// The game runtime's own reading of brv.ini, written here from its grammar so
// the launcher's writer can be checked against it without linking the runtime.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace launcher_test {

inline bool rt_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

inline std::string_view rt_trim(std::string_view s) {
  while (!s.empty() && rt_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && rt_space(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string rt_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Canonical id "section\x1fkey" -> value, the last line winning.
inline std::map<std::string, std::string> runtime_read_ini(std::string_view text) {
  std::map<std::string, std::string> table;
  std::string section;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        rt_trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line[0] != '#' && line[0] != ';') {
      if (line[0] == '[') {
        const std::size_t close = line.find(']');
        if (close != std::string_view::npos) section = rt_lower(rt_trim(line.substr(1, close - 1)));
      } else if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
        const std::string key = rt_lower(rt_trim(line.substr(0, eq)));
        std::string_view raw = line.substr(eq + 1);
        std::string value;
        std::size_t i = 0;
        while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
        if (i < raw.size() && raw[i] == '"') {
          const std::size_t close = raw.find('"', i + 1);
          if (close != std::string_view::npos) {
            value = std::string(raw.substr(i + 1, close - i - 1));
          } else {
            value = std::string(rt_trim(raw.substr(i + 1)));
          }
        } else {
          std::size_t cut = raw.size();
          for (std::size_t k = 1; k < raw.size(); ++k) {
            if ((raw[k] == ';' || raw[k] == '#') && rt_space(raw[k - 1])) {
              cut = k;
              break;
            }
          }
          value = std::string(rt_trim(raw.substr(0, cut)));
        }
        if (!key.empty()) table[section + '\x1f' + key] = value;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return table;
}

}  // namespace launcher_test
