// The macOS forms. The loader names the program's path; the approximate
// uptime clock is the cheap one; a process's mappings have no limit of
// their own, and there are no board-fact files. Random bytes come from
// arc4random_buf, a birth time from stat's st_birthtimespec, and sockets
// take close-on-exec and non-blocking through fcntl and SO_NOSIGPIPE in
// place of a send flag.
#include <crt_externs.h>
#include <dlfcn.h>
#include <errno.h>
#include <net/if_dl.h>
#include <net/if_types.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <mach/thread_policy.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cstring>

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

char** process_environment() { return *_NSGetEnviron(); }

uint64_t uptime_ns() { return clock_gettime_nsec_np(CLOCK_UPTIME_RAW); }

uint64_t tick_count() { return mach_absolute_time(); }

uint64_t tick_frequency() {
  static const uint64_t frequency = [] {
    mach_timebase_info_data_t base{};
    mach_timebase_info(&base);
    return base.numer == 0 ? uint64_t{0} : uint64_t{1000000000} * base.denom / base.numer;
  }();
  return frequency;
}

int64_t coarse_now_ns() { return static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW_APPROX)); }

bool mapping_limit(uint64_t*, uint64_t*) { return false; }

std::string user_data_folder() {
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/Library/Application Support";
}

std::string board_facts_folder() { return ""; }

bool random_bytes(void* out, size_t size) {
  arc4random_buf(out, size);
  return true;
}

bool birth_time(const std::string& path, int64_t* seconds, int64_t* nanoseconds) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *seconds = st.st_birthtimespec.tv_sec;
  *nanoseconds = st.st_birthtimespec.tv_nsec;
  return true;
}

namespace {

int prepared(int fd, bool nonblocking) {
  if (fd < 0) return fd;
  const int one = 1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      (nonblocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int open_socket(int domain, int type, int protocol, bool nonblocking) {
  return prepared(::socket(domain, type, protocol), nonblocking);
}

int accept_socket(int listener, sockaddr* address, socklen_t* length, bool nonblocking) {
  return prepared(::accept(listener, address, length), nonblocking);
}

const int kSendNoSignal = 0;

const int kTcpKeepIdle = TCP_KEEPALIVE;

// mach_wait_until sleeps to an absolute tick; an interruption ends it
// early, so it is asked again until the deadline has passed.
void sleep_precisely(uint64_t span_ns) {
  mach_timebase_info_data_t base{};
  if (mach_timebase_info(&base) != KERN_SUCCESS || base.numer == 0) return;
  const uint64_t deadline = mach_absolute_time() + span_ns * base.denom / base.numer;
  while (mach_absolute_time() < deadline && mach_wait_until(deadline) != KERN_SUCCESS) {
  }
}

bool monotonic_condition_clock(pthread_condattr_t*) { return false; }

uint64_t thread_unique_id() {
  uint64_t id = 0;
  return ::pthread_threadid_np(::pthread_self(), &id) == 0 ? id : 0;
}

// The kernel coalesces timers by the thread's QoS class, not by a setting.
void use_fine_timer_slack() {}

// dlopen hands out no address, so the loaded images are asked in turn
// which one the handle names (RTLD_NOLOAD adds a reference, let go at once).
std::string library_path(void* handle) {
  const uint32_t count = _dyld_image_count();
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = _dyld_get_image_name(i);
    if (!name) continue;
    void* found = ::dlopen(name, RTLD_NOLOAD | RTLD_LAZY);
    if (!found) continue;
    ::dlclose(found);
    if (found == handle) return name;
  }
  return "";
}

LinkKind link_kind(const sockaddr* address) {
  if (address->sa_family != AF_LINK) return LinkKind::not_link;
  const auto* dl = reinterpret_cast<const sockaddr_dl*>(address);
  if (dl->sdl_type == IFT_ETHER) return LinkKind::ethernet;
  if (dl->sdl_type == IFT_LOOP) return LinkKind::loopback;
  return LinkKind::other;
}

// macOS has no ppoll: whole milliseconds, rounded up so a wait never ends
// early.
int poll_until(pollfd* fds, size_t count, const timespec* timeout) {
  int ms = -1;
  if (timeout) {
    const int64_t ns = int64_t{timeout->tv_sec} * 1000000000 + timeout->tv_nsec;
    ms = static_cast<int>(std::min<int64_t>((ns + 999999) / 1000000, INT_MAX));
  }
  return ::poll(fds, static_cast<nfds_t>(count), ms);
}

// The period and budget in Mach ticks: ns x denominator / numerator. The
// constraint is the whole period, and the thread may be preempted.
int set_realtime_policy(double period_ms, double budget_ms) {
  mach_timebase_info_data_t base{};
  if (mach_timebase_info(&base) != KERN_SUCCESS || base.numer == 0) return KERN_FAILURE;
  const auto ticks = [&](double ms) { return static_cast<uint32_t>(ms * 1e6 * base.denom / base.numer); };
  thread_time_constraint_policy_data_t policy{};
  policy.period = ticks(period_ms);
  policy.computation = ticks(budget_ms);
  policy.constraint = policy.period;
  policy.preemptible = 1;
  return thread_policy_set(pthread_mach_thread_np(pthread_self()), THREAD_TIME_CONSTRAINT_POLICY,
                           reinterpret_cast<thread_policy_t>(&policy), THREAD_TIME_CONSTRAINT_POLICY_COUNT);
}

// macOS backs memory with its own page size only.
void advise_huge_pages(void*, size_t) {}

bool cpu_has_arm_sha256() {
  int has = 0;
  size_t size = sizeof has;
  return sysctlbyname("hw.optional.arm.FEAT_SHA256", &has, &size, nullptr, 0) == 0 && has != 0;
}

const char* vulkan_loader_file() { return "libvulkan.1.dylib"; }

std::vector<std::string> vulkan_loader_candidates(const std::string& folder) {
  return {folder + "/libvulkan.1.dylib", "libvulkan.1.dylib", "libvulkan.dylib", "/usr/local/lib/libvulkan.1.dylib"};
}

const char* sdl_library_file() { return "libSDL2-2.0.0.dylib"; }

std::string os_build() {
  char text[64] = {};
  size_t size = sizeof text - 1;
  if (sysctlbyname("kern.osversion", text, &size, nullptr, 0) != 0) return "?";
  text[sizeof text - 1] = '\0';
  return text;
}

std::string driver_shader_cache_folder(const std::string& identity) {
  char base[1024] = {};
  const size_t need = confstr(_CS_DARWIN_USER_CACHE_DIR, base, sizeof base);
  std::string folder = need > 0 && need <= sizeof base ? base : "";
  if (folder.empty() || folder.back() != '/') folder += '/';
  if (!identity.empty()) folder += identity + "/";
  return folder + "com.apple.metal";
}

}  // namespace zwin
