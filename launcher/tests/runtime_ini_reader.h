// The game runtime's own reading of brv.ini: the runtime reads it with the
// shared grammar's brv.ini rules, so the launcher's writer is checked against
// those without linking the runtime.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "inigrammar/grammar.h"

namespace launcher_test {

inline std::string rt_lower(std::string_view s) { return inigrammar::ascii_lower(s); }

// Canonical id "section\x1fkey" -> value, the last line winning.
inline std::map<std::string, std::string> runtime_read_ini(std::string_view text) {
  std::map<std::string, std::string> table;
  for (inigrammar::Entry& e : inigrammar::read_entries(text, inigrammar::kBrvIni)) {
    table[e.section + '\x1f' + e.key] = std::move(e.value);
  }
  return table;
}

}  // namespace launcher_test
