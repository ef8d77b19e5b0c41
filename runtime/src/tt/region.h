// Names of the game's worlds and areas for test scripts (regions.tsv), and
// the two text forms of the 16-byte GUIDs the probes report: the dashed
// 8-4-4-4-12 text scripts write, and the plain stored-order hex of traces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::tt {

class RegionTable {
 public:
  struct Entry {
    std::string name;  // as written, trimmed; found regardless of ASCII case
    uint8_t world[16] = {};
    uint8_t area[16] = {};  // zero when the line gives none
    bool has_area = false;
  };

  // In file order; duplicate names are kept and the first one is found.
  std::vector<Entry> entries;

  // "cannot open <path>" (the table untouched) when the file cannot be
  // read; otherwise load_text.
  bool load(const std::string& path, std::string* error);
  // Lines of name<TAB>world-guid[<TAB>area-guid]; '#' lines and blank lines
  // are skipped. The first bad line fails with "line <n>: <message>" and the
  // table keeps what it held.
  bool load_text(const std::string& text, std::string* error);
  const Entry* find(const std::string& name) const;
};

// Dashed GUID text: the first three fields little-endian in the stored
// bytes, written most significant digit first; either case is read.
bool tt_guid_parse(const std::string& text, uint8_t out[16]);
// Lower-case dashed text that tt_guid_parse reads back to the same bytes.
std::string tt_guid_to_text(const uint8_t bytes[16]);
// 32 lower-case hex digits of the bytes in stored order.
std::string tt_guid_hex(const uint8_t bytes[16]);

}  // namespace zolt::tt
