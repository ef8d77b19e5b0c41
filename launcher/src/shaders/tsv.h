// The launcher's shader TSV files (results.tsv, unique.tsv, unique_all.tsv,
// the runtime queue manifest): a header line kept as it is, then non-empty
// rows; a row's key is its text up to the first tab.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

struct Tsv {
  std::string header;
  std::vector<std::string> rows;
};

// Lines end in "\n", a trailing "\r" is dropped. Error: "cannot read {}: {}".
Result<Tsv> read_tsv(const fs::path& path);
Tsv parse_tsv(std::string_view text);

// The text up to the first tab, the whole line without one.
std::string_view tsv_key(std::string_view row);
// The field after the n-th tab (n = 0: the key); empty when there are fewer.
std::string_view tsv_field(std::string_view row, std::size_t n);

// 16 hexadecimal digits (either case).
bool is_shader_key(std::string_view text);

using KeySet = std::unordered_set<std::string>;
using KeyViewSet = std::unordered_set<std::string_view>;

KeySet collect_tsv_key_set(const std::vector<std::string>& rows);
// Adds the row keys as views into `rows`, which must outlive the set.
void extend_tsv_key_set(KeyViewSet& set, const std::vector<std::string>& rows);
std::vector<std::string> collect_tsv_keys(const std::vector<std::string_view>& rows);
// The rows whose key is not in `set`, in row order.
std::vector<std::string_view> lines_not_in_set(const std::vector<std::string>& rows, const KeyViewSet& set);
std::size_t count_lines_not_in_set(const std::vector<std::string>& rows, const KeyViewSet& set);

// Appends to a file created with mode 0666 when missing.
// Error: "cannot write {}: {}".
Status append_text(const fs::path& path, std::string_view text);

}  // namespace launcher
