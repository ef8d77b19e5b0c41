#include "win/ini.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "inigrammar/grammar.h"
#include "win/file.h"

namespace {

// Looks the key up line by line; the first match in a matching section wins.
bool find_value(FILE* f, const char* section, const char* key, std::string* out) {
  const inigrammar::Grammar& g = inigrammar::kWinProfile;
  // The names are matched as the caller wrote them, ignoring only ASCII case.
  const std::string want_section = inigrammar::ascii_lower(section);
  const std::string want_key = inigrammar::ascii_lower(key);
  char chunk[4096];
  bool in_section = false;
  // Each fgets read (at most 4095 bytes up to a line feed) is one line, so an
  // overlong line becomes several, as the classic reader does.
  while (std::fgets(chunk, sizeof chunk, f)) {
    inigrammar::Line line = inigrammar::read_line(std::string_view(chunk, std::strlen(chunk)), g);
    if (line.kind == inigrammar::LineKind::header) {
      in_section = line.name == want_section;
    } else if (line.kind == inigrammar::LineKind::no_section) {
      in_section = false;
    } else if (in_section && line.kind == inigrammar::LineKind::key && line.key == want_key) {
      *out = std::move(line.value);
      return true;
    }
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
