// Steam's binary VDF lists (shortcuts.vdf): nested lists of texts and 32-bit
// integers, read and written in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

struct VdfEntry {
  enum class Kind : std::uint8_t { list = 0, text = 1, integer = 2 };
  std::string key;
  Kind kind = Kind::text;
  std::vector<VdfEntry> list;
  std::string text;
  std::uint32_t integer = 0;

  static VdfEntry make_list(std::string key, std::vector<VdfEntry> entries = {});
  static VdfEntry make_text(std::string key, std::string text);
  static VdfEntry make_integer(std::string key, std::uint32_t value);
};

using VdfList = std::vector<VdfEntry>;

// A list starting at `pos` (which ends past its closing byte) at nesting
// `level`; deeper than nine levels is refused.
Result<VdfList> parse_vdf_list(std::string_view bytes, std::size_t& pos, int level);
std::string write_vdf_list(const VdfList& list);

// A missing or empty file gives an empty list.
Result<VdfList> read_shortcuts_file(const fs::path& path);

// Writes through T with its extension made ".korvane-tmp", then renames.
Status write_file_replacing(const fs::path& target, std::string_view bytes);

}  // namespace launcher
