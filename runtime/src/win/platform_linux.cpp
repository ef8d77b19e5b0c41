// The Linux forms: /proc and /sys, the coarse monotonic clock, getrandom,
// statx and the socket calls' own close-on-exec, non-blocking and
// no-signal flags.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <dlfcn.h>
#include <link.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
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

extern "C" char** environ;

char** process_environment() { return environ; }

uint64_t uptime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t tick_count() { return uptime_ns(); }

uint64_t tick_frequency() { return 1000000000; }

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

// A relative XDG_DATA_HOME is ignored, as the XDG base directories say.
std::string user_data_folder() {
  const char* home = std::getenv("HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return data;
  return std::string(home && *home ? home : ".") + "/.local/share";
}

std::string board_facts_folder() { return "/sys/class/dmi/id/"; }

bool random_bytes(void* out, size_t size) {
  auto* p = static_cast<uint8_t*>(out);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(p + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool birth_time(const std::string& path, int64_t* seconds, int64_t* nanoseconds) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME)) return false;
  *seconds = st.stx_btime.tv_sec;
  *nanoseconds = st.stx_btime.tv_nsec;
  return true;
}

int open_socket(int domain, int type, int protocol, bool nonblocking) {
  return ::socket(domain, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

int accept_socket(int listener, sockaddr* address, socklen_t* length, bool nonblocking) {
  return ::accept4(listener, address, length, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
}

const int kSendNoSignal = MSG_NOSIGNAL;

const int kTcpKeepIdle = TCP_KEEPIDLE;

// clock_nanosleep has no raw clock: the same span on CLOCK_MONOTONIC.
void sleep_precisely(uint64_t span_ns) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t target = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) + span_ns;
  ts.tv_sec = static_cast<time_t>(target / 1000000000ull);
  ts.tv_nsec = static_cast<long>(target % 1000000000ull);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

bool monotonic_condition_clock(pthread_condattr_t* attr) {
  return pthread_condattr_setclock(attr, CLOCK_MONOTONIC) == 0;
}

uint64_t thread_unique_id() { return static_cast<uint64_t>(::gettid()); }

void use_fine_timer_slack() { ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

std::string library_path(void* handle) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return "";
  return map->l_name;
}

LinkKind link_kind(const sockaddr* address) {
  if (address->sa_family != AF_PACKET) return LinkKind::not_link;
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(address);
  if (ll->sll_hatype == ARPHRD_ETHER) return LinkKind::ethernet;
  if (ll->sll_hatype == ARPHRD_LOOPBACK) return LinkKind::loopback;
  return LinkKind::other;
}

int poll_until(pollfd* fds, size_t count, const timespec* timeout) { return ::ppoll(fds, count, timeout, nullptr); }

// The nearest Linux offers to a time-constraint policy for one thread:
// round-robin real-time scheduling at its lowest priority, which is above
// every normally scheduled thread. Most accounts are refused it. It has no
// budget, where the Mach policy has one: the budgeted SCHED_DEADLINE would
// throttle the thread once a frame's work ran past it, and on lavapipe the
// render thread does the GPU's work too, so heavy frames would stall.
int set_realtime_policy(double, double) {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  return pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

void advise_huge_pages(void* start, size_t size) { ::madvise(start, size, MADV_HUGEPAGE); }

bool cpu_has_arm_sha256() {
#if defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
  return false;
#endif
}

const char* vulkan_loader_file() { return "libvulkan.so.1"; }

std::vector<std::string> vulkan_loader_candidates(const std::string& folder) {
  return {folder + "/libvulkan.so.1", "libvulkan.so.1", "libvulkan.so"};
}

const char* sdl_library_file() { return "libSDL2-2.0.so.0"; }

std::string os_build() {
  struct utsname u {};
  if (uname(&u) != 0) return "?";
  std::string v = u.version;
  if (v.size() > 63) v.resize(63);
  return v;
}

std::string driver_shader_cache_folder(const std::string& identity) {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::string(home) + "/.cache";
  if (base.empty()) return {};
  if (base.back() != '/') base += '/';
  if (!identity.empty()) base += identity + "/";
  return base + "mesa_shader_cache";
}

}  // namespace zwin
