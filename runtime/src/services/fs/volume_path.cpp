// Guest path canonical form, host error numbers and the save layout's keys.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "services/fs/volume.h"
#include "win/error.h"

namespace zolt::services::fs {

// Turns untrusted text into forms the volume code can rely on: guest paths become canonical
// strings, and save keys are accepted only if they match the layout exactly. Path parsing reports
// through a console result code, while the key checks just answer yes or no. The directory walk at
// the end uses those same key checks to pick out meta files, so a listed key is one is_save_key
// accepts.
uint32_t host_error_of_errno(int error_number) { return static_cast<uint32_t>(zwin::errno_to_win32(error_number)); }

uint32_t host_result(uint32_t host_error) {
  return host_error == 39 || host_error == 112 ? kResultDiskFull : kResultHostFailure;
}

bool normalize_path(const char* text, uint64_t length, std::string* out, uint32_t* result) {
  out->clear();
  if (!text) {
    *result = kResultInvalidPath;
    return false;
  }
  // The search stops at `length`, so a missing terminator is never read past. Such text, or a
  // length of 0, is reported as too long; 768 bytes plus the terminator in a 769-byte buffer still
  // pass.
  const void* zero = length ? std::memchr(text, 0, length) : nullptr;
  if (!zero || static_cast<const char*>(zero) - text > static_cast<std::ptrdiff_t>(kPathMax)) {
    *result = kResultPathTooLong;
    return false;
  }
  const std::string_view path(text, static_cast<const char*>(zero) - text);
  if (path.empty() || path[0] != '/') {
    *result = kResultInvalidPath;
    return false;
  }
  std::string built;
  size_t at = 0;
  while (at < path.size()) {
    // For the last part find gives npos, which min turns into the size; `at` then lands past the
    // end and stops the loop.
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    // Leading, doubled and trailing separators all yield empty parts: "/a//b/" becomes "/a/b".
    if (part.empty()) continue;
    // Rejected, not resolved, so a canonical path cannot climb above its root.
    if (part == "." || part == "..") {
      *result = kResultInvalidPath;
      return false;
    }
    for (const char c : part) {
      const auto b = static_cast<unsigned char>(c);
      // The unsigned copy matters: where char is signed, UTF-8 bytes from 0x80 up would be
      // negative and fail as control characters.
      if (b < 0x20 || std::strchr("\"*:<>?\\|", c)) {
        *result = kResultInvalidPath;
        return false;
      }
    }
    built.push_back('/');
    built.append(part);
  }
  *out = built.empty() ? "/" : std::move(built);
  *result = 0;
  return true;
}

namespace {

bool lower_hex(std::string_view s, size_t digits) {
  return s.size() == digits &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A save index as save_key writes it: decimal, no leading zero, at most 65535.
bool index_text(std::string_view s) {
  // The five-digit cap also keeps stoul from overflowing; "0" passes, "07" does not.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(s)) <= 0xFFFF;
}

bool app_prefix(std::string_view s) { return s.size() == 19 && s.substr(0, 3) == "app" && lower_hex(s.substr(3), 16); }

bool plain_key(std::string_view key) {
  if (key == "bcat" || key == "device") return true;
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view kind = key.substr(0, slash);
  const std::string_view rest = key.substr(slash + 1);
  if (kind == "system") return lower_hex(rest, 16);
  if (kind == "account") return lower_hex(rest, 32);
  if (kind == "cache" || kind == "temporary") return index_text(rest);
  return false;
}

// Folders of the layout that can hold meta files: the root, the type folders
// and the per-program folders with their type folders.
bool layout_folder(std::string_view rel) {
  auto type_folder = [](std::string_view s) {
    return s == "system" || s == "account" || s == "cache" || s == "temporary";
  };
  if (type_folder(rel) || app_prefix(rel)) return true;
  const size_t slash = rel.find('/');
  return slash != std::string_view::npos && app_prefix(rel.substr(0, slash)) && type_folder(rel.substr(slash + 1));
}

}  // namespace

bool is_save_key(std::string_view key) {
  // More than 20 bytes means a non-empty key follows the slash. The prefix is stripped once, so a
  // second one fails in plain_key.
  if (key.size() > 20 && app_prefix(key.substr(0, 19)) && key[19] == '/') return plain_key(key.substr(20));
  return plain_key(key);
}

std::vector<std::string> list_save_keys(const std::string& save_root) {
  namespace sfs = std::filesystem;
  std::vector<std::string> keys;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string rel = folders.back();
    folders.pop_back();
    std::error_code ec;
    sfs::directory_iterator it(rel.empty() ? sfs::path(save_root) : sfs::path(save_root) / rel, ec);
    // An error ends only this folder's scan; a missing root gives an empty list.
    for (; !ec && it != sfs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string child = rel.empty() ? name : rel + "/" + name;
      std::error_code type_ec;
      if (it->is_directory(type_ec)) {
        // Save data folders such as "cache/3" are not entered.
        if (layout_folder(child)) folders.push_back(child);
        continue;
      }
      if (child.size() > 5 && child.compare(child.size() - 5, 5, ".meta") == 0) {
        std::string key = child.substr(0, child.size() - 5);
        if (is_save_key(key)) keys.push_back(std::move(key));
      }
    }
  }
  // Directory order is unspecified; byte order puts "cache/10" before "cache/2".
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace zolt::services::fs
