/*
 * Turns Steam's binary shortcut list into a tree of VdfEntry values and back, and replaces files
 * by way of a temporary one. read_shortcuts_file loads the bytes and lets parse_vdf_list descend
 * through the nested lists with one shared position; write_vdf_list emits the same layout. Parsing
 * is all or nothing: any error drops the partial tree, so a caller cannot write back half a list.
 */
#include "steam/vdf.h"

#include <cerrno>

#include "base/fsutil.h"
#include "base/paths.h"
#include "base/text.h"

namespace launcher {

namespace {

// Levels 0 to 8 are accepted, which bounds the recursion on a damaged file. A shortcut's "tags"
// list needs only level 3: top, "shortcuts", entry, tags.
constexpr int kMaxLevels = 9;
constexpr char kEnd = 0x08;

// On success `pos` lands just past the zero byte, so at most at the end of `bytes`; on failure it
// does not move.
Result<std::string> read_cstring(std::string_view bytes, std::size_t& pos) {
  const std::size_t zero = bytes.find('\0', pos);
  if (zero == std::string_view::npos) return fail("a text in the file is not finished");
  std::string text = utf8_lossy(bytes.substr(pos, zero - pos));
  pos = zero + 1;
  return text;
}

// Each entry is its type byte, the key, a zero byte and the value, so the numbers of Kind are part
// of the file format. An integer 1 under "a" becomes 02 61 00 01 00 00 00. The end byte closes
// each list, the outermost included.
void write_into(std::string& out, const VdfList& list) {
  for (const VdfEntry& e : list) {
    out += static_cast<char>(e.kind);
    out += e.key;
    out += '\0';
    switch (e.kind) {
      case VdfEntry::Kind::list:
        write_into(out, e.list);
        break;
      case VdfEntry::Kind::text:
        out += e.text;
        out += '\0';
        break;
      case VdfEntry::Kind::integer:
        for (int i = 0; i < 4; ++i) out += static_cast<char>((e.integer >> (8 * i)) & 0xFF);
        break;
    }
  }
  out += kEnd;
}

}  // namespace

VdfEntry VdfEntry::make_list(std::string key, std::vector<VdfEntry> entries) {
  VdfEntry e;
  e.key = std::move(key);
  e.kind = Kind::list;
  e.list = std::move(entries);
  return e;
}

VdfEntry VdfEntry::make_text(std::string key, std::string text) {
  VdfEntry e;
  e.key = std::move(key);
  e.kind = Kind::text;
  e.text = std::move(text);
  return e;
}

VdfEntry VdfEntry::make_integer(std::string key, std::uint32_t value) {
  VdfEntry e;
  e.key = std::move(key);
  e.kind = Kind::integer;
  e.integer = value;
  return e;
}

Result<VdfList> parse_vdf_list(std::string_view bytes, std::size_t& pos, int level) {
  if (level >= kMaxLevels) return fail("the file nests too deep");
  VdfList list;
  while (true) {
    if (pos >= bytes.size()) return fail("the file ends inside a list");
    const auto type = static_cast<unsigned char>(bytes[pos++]);
    if (type == kEnd) return list;
    auto key = read_cstring(bytes, pos);
    if (!key) return fail(key.error());
    VdfEntry entry;
    entry.key = std::move(*key);
    switch (type) {
      case 0x00: {
        auto nested = parse_vdf_list(bytes, pos, level + 1);
        if (!nested) return fail(nested.error());
        entry.kind = VdfEntry::Kind::list;
        entry.list = std::move(*nested);
        break;
      }
      case 0x01: {
        auto text = read_cstring(bytes, pos);
        if (!text) return fail(text.error());
        entry.kind = VdfEntry::Kind::text;
        entry.text = std::move(*text);
        break;
      }
      case 0x02: {
        // `pos` cannot be past the end after read_cstring, so the unsigned subtraction does not
        // wrap.
        if (bytes.size() - pos < 4) return fail("the file ends inside a number");
        std::uint32_t value = 0;
        // Lowest byte first on any machine: 78 56 34 12 gives 0x12345678. Widening before the
        // shift keeps the top byte out of the sign bit of an int.
        for (int i = 0; i < 4; ++i) value |= std::uint32_t(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
        pos += 4;
        entry.kind = VdfEntry::Kind::integer;
        entry.integer = value;
        break;
      }
      default:
        // The length of an unknown value is unknown too, so it cannot be skipped and the whole
        // file is refused.
        return fail("unknown entry type " + std::to_string(type) + " in the file");
    }
    list.push_back(std::move(entry));
  }
}

std::string write_vdf_list(const VdfList& list) {
  std::string out;
  write_into(out, list);
  return out;
}

Result<VdfList> read_shortcuts_file(const fs::path& path) {
  if (!entry_exists(path)) return VdfList{};
  auto bytes = read_file(path);
  if (!bytes) {
    // The file may vanish between the first check and the read; that counts as missing, not as an
    // error.
    if (!path_exists(path) && !entry_exists(path)) return VdfList{};
    return fail("could not read " + slash_path_text(path) + ": " + bytes.error());
  }
  if (bytes->empty()) return VdfList{};
  std::size_t pos = 0;
  auto list = parse_vdf_list(*bytes, pos, 0);
  if (!list) return fail("Steam's shortcut list could not be read (" + list.error() + "). Nothing was changed.");
  return list;
}

// The temporary file lies in the target's own folder, so the rename stays on one file system and
// the old file remains until the new bytes are complete. "shortcuts.vdf" goes through
// "shortcuts.korvane-tmp"; targets that differ only in extension share that name and must be
// written one after another.
Status write_file_replacing(const fs::path& target, std::string_view bytes) {
  fs::path tmp = target;
  tmp.replace_extension(".korvane-tmp");
  if (Status written = write_file(tmp, bytes); !written) {
    return fail("could not write " + slash_path_text(tmp) + ": " + written.error());
  }
  if (Status renamed = rename_path(tmp, target); !renamed) {
    return fail("could not replace " + slash_path_text(target) + ": " + renamed.error());
  }
  return {};
}

}  // namespace launcher
