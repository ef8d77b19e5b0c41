// The fatal report a test expects, written out from the report's format;
// the thread dump and the recent files, which depend on the moment, are
// taken from the report under test and only checked for their form.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace minortest {

struct ReportParts {
  bool found = false;
  std::string threads;  // between "threads:\n" and the recent files heading
  std::string files;    // after the recent files heading
};

inline ReportParts split_report(const std::string& text) {
  ReportParts p;
  const std::string threads = "threads:\n", files = "recent files (oldest first):\n";
  const size_t t = text.find(threads);
  const size_t f = text.rfind(files);
  if (t == std::string::npos || f == std::string::npos || f < t) return p;
  p.found = true;
  p.threads = text.substr(t + threads.size(), f - t - threads.size());
  p.files = text.substr(f + files.size());
  return p;
}

// Every recent-files line is two spaces and an entry, or "  (none)".
inline bool files_well_formed(const std::string& files) {
  if (files.empty() || files.back() != '\n') return false;
  size_t at = 0;
  while (at < files.size()) {
    const size_t end = files.find('\n', at);
    if (files.compare(at, 2, "  ") != 0 || end == at + 2) return false;
    at = end + 1;
  }
  return true;
}

inline uint64_t u64_at(const std::vector<uint8_t>& b, size_t offset) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + offset, 8);
  return v;
}

inline std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string line(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// `context` is the 592 bytes the game sent, or null.
inline std::string expected_report(uint64_t code, uint32_t policy, uint64_t pid, const std::vector<uint8_t>* context,
                                   const ReportParts& parts) {
  const char* names[] = {"ErrorReportAndErrorScreen", "ErrorReport", "ErrorScreen"};
  std::string out = "zolt fatal report\n";
  out += line("  ResultCode: %04u-%04u (0x%08X)\n", unsigned(code % 512) + 2000, unsigned(code / 512 % 16384),
              unsigned(code & 0xFFFFFFFF));
  out += line("  FatalPolicy: %s (%u)\n", policy < 3 ? names[policy] : "unknown", policy);
  out += line("  Pid: %llu\n", (unsigned long long)pid);
  if (!context) {
    out += "CPU context: (none)\n";
  } else {
    const std::vector<uint8_t>& c = *context;
    uint32_t count = 0;
    std::memcpy(&count, c.data() + 576, 4);
    out += "CPU context:\n";
    out += line("  StartAddress: 0x%016llx\n", (unsigned long long)u64_at(c, 560));
    out += line("  RegisterSetFlags: 0x%016llx\n", (unsigned long long)u64_at(c, 568));
    out += line("  StackTrace (%u%s):\n", count, count > 32 ? ", first 32 shown" : "");
    for (uint32_t i = 0; i < count && i < 32; ++i) out += line("    0x%016llx\n", (unsigned long long)u64_at(c, 304 + 8 * i));
    if (count == 0) out += "    (none)\n";
    out += "  Registers:\n";
    for (unsigned i = 0; i < 29; ++i) out += line("    X[%02u]: 0x%016llx\n", i, (unsigned long long)u64_at(c, 8 * i));
    const char* named[] = {"FP", "LR", "SP", "PC", "PState", "Afsr0", "Afsr1", "Esr", "Far"};
    for (unsigned i = 0; i < 9; ++i)
      out += line("    %s: 0x%016llx\n", named[i], (unsigned long long)u64_at(c, 232 + 8 * i));
  }
  out += "threads:\n" + parts.threads;
  out += "recent files (oldest first):\n" + parts.files;
  return out;
}

}  // namespace minortest
