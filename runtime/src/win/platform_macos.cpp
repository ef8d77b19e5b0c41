// The macOS forms. The loader names the program's path; the approximate
// uptime clock is the cheap one; a process's mappings have no limit of
// their own, and there are no board-fact files.
#include <mach-o/dyld.h>
#include <stdlib.h>
#include <sys/sysctl.h>
#include <time.h>

#include <limits.h>

#include "win/platform.h"

namespace zwin {

std::string executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

int64_t coarse_now_ns() { return static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW_APPROX)); }

bool mapping_limit(uint64_t*, uint64_t*) { return false; }

std::string board_facts_folder() { return ""; }

bool cpu_has_arm_sha256() {
  int has = 0;
  size_t size = sizeof has;
  return sysctlbyname("hw.optional.arm.FEAT_SHA256", &has, &size, nullptr, 0) == 0 && has != 0;
}

}  // namespace zwin
