// The Linux forms: /proc and /sys, and the coarse monotonic clock.
#include <limits.h>
#include <sys/auxv.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "win/platform.h"

namespace zwin {

std::string executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  char real[PATH_MAX];
  return ::realpath(buf, real) ? std::string(real) : std::string(buf);
}

int64_t coarse_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

bool mapping_limit(uint64_t* limit, uint64_t* in_use) {
  std::ifstream f("/proc/sys/vm/max_map_count");
  uint64_t n = 0;
  if (!(f >> n) || n == 0) return false;
  std::ifstream maps("/proc/self/maps");
  uint64_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  *limit = n;
  *in_use = lines;
  return true;
}

std::string board_facts_folder() { return "/sys/class/dmi/id/"; }

bool cpu_has_arm_sha256() {
#if defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
  return false;
#endif
}

}  // namespace zwin
