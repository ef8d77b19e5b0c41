#include "tt/region.h"

#include "tt/files.h"

namespace zolt::tt {

bool RegionTable::load(const std::string& path, std::string* error) {
  std::string text;
  if (detail::read_file(path, &text) != detail::ReadResult::ok) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  return load_text(text, error);
}

bool RegionTable::load_text(const std::string&, std::string*) {
  entries.clear();
  return true;
}

std::string tt_guid_hex(const uint8_t bytes[16]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace zolt::tt
