// File helpers every harness part uses: the harness's path joining and
// folder creation, whole-file reads, replacing writes and JSON escaping.
#pragma once

#include <string>

namespace zolt::tt::detail {

// The name alone for an empty folder; no second separator after a folder
// that ends in "/" or "\".
std::string path_join(const std::string& folder, const std::string& name);
// Creates every missing folder of the path; failures are left to later opens.
void make_dirs(const std::string& path);

enum class ReadResult { ok, cannot_open, cannot_read };
ReadResult read_file(const std::string& path, std::string* text);
// Writes under a temporary name beside the file, then renames it over.
bool write_file_replacing(const std::string& path, const std::string& text);

// Backslash and quote escaped, tab, line feed and carriage return by letter,
// other bytes below 0x20 as \u00XX; everything else unchanged.
std::string json_escape(const std::string& text);

}  // namespace zolt::tt::detail
