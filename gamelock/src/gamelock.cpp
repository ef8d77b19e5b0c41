/*
 * Turns a game folder into the name of its lock file. The path is made canonical, its file system
 * is probed for letter case, and the code points are hashed into a name that is then cleaned for
 * use as a file name. Each step feeds the next, so a change to any of them can make two programs
 * look at different files for one folder.
 */
#include "gamelock/gamelock.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace gamelock {
namespace {

// One code point of UTF-8 as the runtime widens paths: a broken sequence
// is U+FFFD and moves on past its good bytes only.
std::size_t decode_one(const unsigned char* s, std::size_t remain, char32_t* out) {
  constexpr char32_t kReplacement = 0xFFFD;
  const unsigned lead = s[0];
  *out = kReplacement;
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  if (lead < 0xC0) return 1;
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (remain < n) return 1;
  // Keeps the lead byte's payload bits: for C3 89 the mask is 0x1F, and 3 << 6 | 9 gives 0xC9.
  char32_t v = lead & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    // Leaves the offending byte for the next call, so C3 61 reads as U+FFFD and then 'a'.
    if ((s[k] & 0xC0) != 0x80) return k;
    v = (v << 6) | (s[k] & 0x3F);
  }
  const bool overlong = (n == 2 && v < 0x80) || (n == 3 && v < 0x800);
  const bool out_of_range = n == 4 && (v < 0x10000 || v > 0x10FFFF);
  const bool surrogate = v >= 0xD800 && v <= 0xDFFF;
  *out = (overlong || out_of_range || surrogate) ? kReplacement : v;
  return n;
}

}  // namespace

std::string canonical_folder(const std::string& folder) {
  // With a null buffer realpath allocates the result, which is freed once copied.
  if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
    std::string out = resolved;
    std::free(resolved);
    return out;
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  return ec ? folder : absolute.lexically_normal().string();
}

bool folder_ignores_case(const std::string& folder) {
  std::string swapped = folder;
  bool changed = false;
  for (char& c : swapped) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::islower(u)) {
      c = static_cast<char>(std::toupper(u));
      changed = true;
    } else if (std::isupper(u)) {
      c = static_cast<char>(std::tolower(u));
      changed = true;
    }
  }
  // Without letters the swapped path is the same path, and comparing it with itself would wrongly
  // report that case is ignored.
  if (!changed) return false;
  std::error_code ec;
  // An error, such as no folder under the swapped spelling, counts as case-sensitive.
  return std::filesystem::equivalent(folder, swapped, ec) && !ec;
}

std::string lock_name(const std::string& full_path, bool fold_case) {
  std::uint64_t hash = 0x14650FB0739D0383ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(full_path.data());
  for (std::size_t at = 0; at < full_path.size();) {
    char32_t ch = 0;
    // Advances by at least one byte even on broken input, so the loop ends.
    at += decode_one(bytes + at, full_path.size() - at, &ch);
    if (fold_case && ch < 128) ch = static_cast<char32_t>(std::tolower(static_cast<int>(ch)));
    // Mixes in a whole code point per step, so the result differs from a bytewise hash once a path
    // leaves ASCII.
    hash ^= static_cast<std::uint32_t>(ch);
    hash *= 0x100000001B3ull;
  }
  return "Local\\BrenviaRecompPC_" + std::to_string(hash);
}

std::string lock_file_name(const std::string& name) {
  std::string out;
  for (const unsigned char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out.append(kLockSuffix);
}

std::string game_folder_lock_file(const std::string& game_folder) {
  const std::string canonical = canonical_folder(game_folder);
  // Probing the canonical path rather than the given one lets every spelling reach the same
  // folding choice.
  return lock_file_name(lock_name(canonical, folder_ignores_case(canonical)));
}

std::string lock_folder(unsigned long uid) { return "/tmp/brv-" + std::to_string(uid); }

}  // namespace gamelock
