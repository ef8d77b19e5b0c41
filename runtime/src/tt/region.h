// Names of the game's worlds and areas for test scripts, and the text forms
// of the 16-byte GUIDs the probes report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::tt {

class RegionTable {
 public:
  struct Entry {
    std::string name;
    uint8_t world[16] = {};
    uint8_t area[16] = {};
    bool has_area = false;
  };

  std::vector<Entry> entries;

  // "cannot open <path>" when the file cannot be read; otherwise load_text.
  bool load(const std::string& path, std::string* error);
  // The table's parser comes with the script language; until then a
  // readable file loads as an empty table.
  bool load_text(const std::string& text, std::string* error);
};

// 32 lower-case hex digits of the bytes in stored order.
std::string tt_guid_hex(const uint8_t bytes[16]);

}  // namespace zolt::tt
