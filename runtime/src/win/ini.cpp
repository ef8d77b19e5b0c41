#include "win/ini.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "win/file.h"

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equals_nocase(std::string_view a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Looks the key up line by line; the first match in a matching section wins.
bool find_value(FILE* f, const char* section, const char* key, std::string* out) {
  char chunk[4096];
  bool in_section = false;
  // Each fgets read (at most 4095 bytes up to a line feed) is one line, so an
  // overlong line becomes several, as the classic reader does.
  while (std::fgets(chunk, sizeof chunk, f)) {
    size_t len = std::strlen(chunk);
    while (len > 0 && (chunk[len - 1] == '\n' || chunk[len - 1] == '\r')) --len;
    const std::string_view line = trim(std::string_view(chunk, len));
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.size() < 3) {
        in_section = false;
        continue;
      }
      std::string_view name = line.substr(1);
      name = name.substr(0, name.find(']'));
      in_section = equals_nocase(trim(name), section);
      continue;
    }
    if (line.front() == '#' || line.front() == ';') continue;
    if (!in_section) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals_nocase(trim(line.substr(0, eq)), key)) continue;
    *out = std::string(trim(line.substr(eq + 1)));
    return true;
  }
  return false;
}

}  // namespace

extern "C" DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* default_value,
                                          char* buffer, DWORD size, const char* file) {
  std::string result = default_value ? default_value : "";
  if (section && key && file) {
    if (FILE* f = std::fopen(zwin::fix_path(file).c_str(), "rbe")) {
      find_value(f, section, key, &result);
      std::fclose(f);
    }
  }
  if (!buffer || size == 0) return 0;
  const size_t n = result.size() < size - 1 ? result.size() : size - 1;
  std::memcpy(buffer, result.data(), n);
  buffer[n] = '\0';
  return static_cast<DWORD>(n);
}
