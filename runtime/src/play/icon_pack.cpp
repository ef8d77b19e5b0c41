/*
 * Checks an icon pack held in memory and serves pixel pointers into it. Loading validates header,
 * directory and pixel ranges before the bytes are kept; lookup then relies on the sorted entries
 * and the one shared icon size.
 */
#include "play/icon_pack.h"

#include <algorithm>
#include <cstring>

namespace zolt::play {
namespace {

// Byte 40 of an entry holds the pixel offset and byte 44 the pixel size, after the name.
constexpr size_t kHeader = 24;
constexpr size_t kEntry = 48;
constexpr size_t kNameBytes = 40;

// Assembled byte by byte, so neither alignment nor the host's byte order matters.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

bool IconPack::load_memory(std::vector<uint8_t> file) {
  width = height = 0;
  entries.clear();
  bytes.clear();
  error.clear();
  const size_t n_bytes = file.size();
  const uint8_t* b = file.data();
  if (n_bytes < kHeader || std::memcmp(b, "MPIP", 4) != 0) {
    error = "not an icon pack (bad magic)";
    return false;
  }
  if (le32(b + 4) != 1) {
    error = "unsupported icon pack version";
    return false;
  }
  const uint32_t count = le32(b + 8);
  const uint32_t w = le32(b + 12), h = le32(b + 16);
  if (w < 1 || w > 256 || h < 1 || h > 256) {
    error = "bad icon size";
    return false;
  }
  // Checked before the reserve, so a huge count cannot cause a huge allocation. Ten entries need
  // 24 + 480 = 504 bytes.
  if (uint64_t(n_bytes) < kHeader + uint64_t(kEntry) * count) {
    error = "directory is cut off";
    return false;
  }
  const uint64_t icon_bytes = uint64_t(w) * h * 4;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = b + kHeader + size_t(i) * kEntry;
    // A name that fills its 40 bytes has no terminator.
    const size_t len = strnlen(reinterpret_cast<const char*>(e), kNameBytes);
    Entry entry;
    entry.name.assign(reinterpret_cast<const char*>(e), len);
    entry.offset = le32(e + 40);
    const uint32_t size = le32(e + 44);
    // In 64 bits: an offset near 4 GiB must not wrap back into the file.
    if (size != icon_bytes || uint64_t(entry.offset) + size > n_bytes) {
      error = "entry '" + entry.name + "' is out of range";
      return false;
    }
    entries.push_back(std::move(entry));
  }
  // The file may list icons in any order; the search in find needs them sorted.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  width = w;
  height = h;
  // Moved last, because b points into file until here.
  bytes = std::move(file);
  return true;
}

// The pointer belongs to the pack and dies with the next load. An icon with its own pixels is
// refused if they are too few.
const uint8_t* IconPack::find(const std::string& name) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const Entry& e, const std::string& n) { return e.name < n; });
  if (it == entries.end() || it->name != name) return nullptr;
  const size_t need = size_t(width) * height * 4;
  if (!it->rgba.empty()) return it->rgba.size() >= need ? it->rgba.data() : nullptr;
  if (size_t(it->offset) + need > bytes.size()) return nullptr;
  return bytes.data() + it->offset;
}

}  // namespace zolt::play
