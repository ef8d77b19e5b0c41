/*
 * Builds paths and folders, moves whole files in and out of strings, and escapes text for JSON.
 * The functions keep no shared state and report failure through their return values, except
 * make_dirs, which reports nothing.
 */
#include "tt/files.h"

#include <cstdio>

#include "win/file.h"

namespace zolt::tt::detail {

std::string path_join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  if (last == '/' || last == '\\') return folder + name;
  return folder + "/" + name;
}

void make_dirs(const std::string& path) {
  // Starts past a drive root: for C:\runs\a the first separator acted on is the one at index 7,
  // and the full path is created last.
  for (size_t i = 3; i < path.size(); ++i) {
    if (path[i] == '/' || path[i] == '\\') CreateDirectoryA(path.substr(0, i + 1).c_str(), nullptr);
  }
  if (!path.empty()) CreateDirectoryA(path.c_str(), nullptr);
}

// *text is assigned only on success, so a failed read leaves the caller's string as it was.
ReadResult read_file(const std::string& path, std::string* text) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return ReadResult::cannot_open;
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  // fread returns 0 at the end and on an error alike; the stream must be asked before it is
  // closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return ReadResult::cannot_read;
  *text = std::move(out);
  return ReadResult::ok;
}

bool write_file_replacing(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  FILE* f = _wfopen(temp.c_str(), L"wb");
  if (!f) return false;
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closing flushes the last buffered bytes, so a full disk may show up only here.
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed || !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileA(temp.c_str());
    return false;
  }
  return true;
}

std::string json_escape(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so bytes from 0x80 up do not turn negative and pass for control characters.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kDigits[u >> 4];
          out += kDigits[u & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace zolt::tt::detail
