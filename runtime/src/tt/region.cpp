/*
 * Turns region lines and GUID text into table entries and back. load reads the file and hands its
 * text to load_text, which splits and checks each line through parse_line and swaps the finished
 * list in only when every line parsed. GUIDs are held in stored byte order throughout; the swap to
 * and from text order happens only in tt_guid_parse and tt_guid_to_text.
 */
#include "tt/region.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "tt/files.h"
#include "tt/text.h"

namespace zolt::tt {
namespace {

// Stored order <-> text order: the first three fields are little-endian.
void swap_fields(uint8_t b[16]) {
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
}

// Fields are split before trimming, so a trailing tab yields an empty third field, which is
// accepted as a line without an area. On false the entry may be partly filled and must be dropped.
bool parse_line(const std::string& raw, RegionTable::Entry* entry, std::string* message) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = raw.find('\t', start);
    fields.push_back(raw.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() < 2 || fields.size() > 3) {
    *message = "expected name<TAB>world-guid<TAB>area-guid";
    return false;
  }
  entry->name = detail::trim(fields[0]);
  if (entry->name.empty()) {
    *message = "empty region name";
    return false;
  }
  const std::string world = detail::trim(fields[1]);
  if (!tt_guid_parse(world, entry->world)) {
    *message = "bad world GUID '" + world + "'";
    return false;
  }
  const std::string area = fields.size() == 3 ? detail::trim(fields[2]) : std::string();
  if (area.empty()) return true;
  if (!tt_guid_parse(area, entry->area)) {
    *message = "bad area GUID '" + area + "'";
    return false;
  }
  entry->has_area = true;
  return true;
}

}  // namespace

bool RegionTable::load(const std::string& path, std::string* error) {
  std::string text;
  if (detail::read_file(path, &text) != detail::ReadResult::ok) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  return load_text(text, error);
}

bool RegionTable::load_text(const std::string& text, std::string* error) {
  std::vector<Entry> loaded;
  int number = 0;
  // A table saved by an editor that writes a byte-order mark still names its first region.
  std::string_view body(text);
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  bool ok = detail::for_each_line(body, [&](std::string_view piece) {
    // Counted before comments and blank lines are skipped, so an error names the line as an editor
    // shows it.
    ++number;
    std::string line(piece);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = detail::trim(line);
    if (trimmed.empty() || trimmed[0] == '#') return true;
    Entry entry;
    std::string message;
    if (!parse_line(line, &entry, &message)) {
      if (error) *error = "line " + std::to_string(number) + ": " + message;
      return false;
    }
    loaded.push_back(std::move(entry));
    return true;
  });
  if (!ok) return false;
  // Reached only after the whole text parsed; this replaces the old entries and invalidates
  // pointers that find returned earlier.
  entries = std::move(loaded);
  return true;
}

const RegionTable::Entry* RegionTable::find(const std::string& name) const {
  const std::string want = detail::lower(name);
  for (const Entry& e : entries) {
    if (detail::lower(e.name) == want) return &e;
  }
  return nullptr;
}

// Demands dashes at 8, 13, 18 and 23 and hex digits elsewhere, then swaps to stored order:
// 00112233-4455-6677-8899-aabbccddeeff is stored as 33 22 11 00 55 44 77 66 88 99 and so on.
// Working in a local buffer leaves out untouched on failure.
bool tt_guid_parse(const std::string& text, uint8_t out[16]) {
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  int nibbles = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      continue;
    }
    const int d = detail::hex_digit(text[i]);
    if (d < 0) return false;
    if (nibbles % 2 == 0) {
      bytes[nibbles / 2] = static_cast<uint8_t>(d << 4);
    } else {
      bytes[nibbles / 2] = static_cast<uint8_t>(bytes[nibbles / 2] | d);
    }
    ++nibbles;
  }
  swap_fields(bytes);
  std::memcpy(out, bytes, 16);
  return true;
}

std::string tt_guid_to_text(const uint8_t bytes[16]) {
  uint8_t copy[16];
  std::memcpy(copy, bytes, 16);
  swap_fields(copy);
  std::string hex = tt_guid_hex(copy);
  // Inserting from the back keeps the smaller offsets valid; the dashes end up at 8, 13, 18 and
  // 23.
  for (const size_t at : {20, 16, 12, 8}) hex.insert(at, 1, '-');
  return hex;
}

std::string tt_guid_hex(const uint8_t bytes[16]) { return detail::hex_bytes(bytes, 16); }

}  // namespace zolt::tt
