/*
 * Splits tab-separated text into a header and rows, compares rows by key and appends text to
 * files. Parsing copies each kept line into the Tsv, while the key and field helpers return views
 * into the row they are given. Whoever owns the rows must therefore keep them alive and unchanged
 * while such views, or sets and lists built from them, are in use.
 */
#include "shaders/tsv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fsutil.h"
#include "base/paths.h"

namespace launcher {

Tsv parse_tsv(std::string_view rest) {
  Tsv tsv;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line becomes the header even when empty; later empty lines are dropped.
    // "h\r\n\na\tb" gives header "h" and the single row "a\tb", the last line needing no line
    // break.
    if (first) {
      tsv.header = std::string(line);
      first = false;
    } else if (!line.empty()) {
      tsv.rows.emplace_back(line);
    }
  }
  return tsv;
}

Result<Tsv> read_tsv(const fs::path& path) {
  Result<std::string> text = read_file(path);
  if (!text) return fail("cannot read " + slash_path_text(path) + ": " + text.error());
  return parse_tsv(*text);
}

std::string_view tsv_key(std::string_view row) { return row.substr(0, row.find('\t')); }

// Cuts one field per step: for "a\tb\tc", n = 1 gives "b", and n = 3 runs out of tabs and gives an
// empty view, the same answer as for a field that is present but empty.
std::string_view tsv_field(std::string_view row, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t tab = row.find('\t');
    if (tab == std::string_view::npos) return {};
    row.remove_prefix(tab + 1);
  }
  return row.substr(0, row.find('\t'));
}

bool is_shader_key(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Copies the keys, so this set may outlive `rows`, unlike the view set below.
KeySet collect_tsv_key_set(const std::vector<std::string>& rows) {
  KeySet set;
  set.reserve(rows.size());
  for (const std::string& row : rows) set.emplace(tsv_key(row));
  return set;
}

void extend_tsv_key_set(KeyViewSet& set, const std::vector<std::string>& rows) {
  set.reserve(set.size() + rows.size());
  for (const std::string& row : rows) set.insert(tsv_key(row));
}

std::vector<std::string> collect_tsv_keys(const std::vector<std::string_view>& rows) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const std::string_view row : rows) keys.emplace_back(tsv_key(row));
  return keys;
}

std::vector<std::string_view> lines_not_in_set(const std::vector<std::string>& rows, const KeyViewSet& set) {
  std::vector<std::string_view> out;
  for (const std::string& row : rows) {
    // The test is on exact text, so keys differing only in letter case count as different. Rows
    // sharing an absent key are all kept.
    if (!set.contains(tsv_key(row))) out.push_back(row);
  }
  return out;
}

std::size_t count_lines_not_in_set(const std::vector<std::string>& rows, const KeyViewSet& set) {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [&](const std::string& row) { return !set.contains(tsv_key(row)); }));
}

Status append_text(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot write " + slash_path_text(path) + ": " + errno_text(errno));
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from `done`. After an error, the
  // part already written stays in the file.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail("cannot write " + slash_path_text(path) + ": " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can still report a write error, so it counts as a failed append.
  if (::close(fd) != 0) return fail("cannot write " + slash_path_text(path) + ": " + errno_text(errno));
  return {};
}

}  // namespace launcher
