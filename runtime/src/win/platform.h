// What the runtime asks of its host where POSIX has no common answer: the
// running program's path, a cheap coarse clock, the host's limit on memory
// mappings, where it keeps the machine's board facts, random bytes, a
// file's birth time, sockets that are closed on exec and raise no SIGPIPE,
// what the processor offers beyond its baseline, the files of the Vulkan
// loader and SDL, the system's build and the driver's shader cache. Each has a form per
// host (platform_linux.cpp, platform_macos.cpp), built only there.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zwin {

// The running program's path, made canonical (as it stands when that
// fails); empty when the host cannot tell.
std::string executable_path();

// The folder the running program is in, "." when the host cannot tell.
inline std::string executable_folder() {
  const std::string path = executable_path();
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// The raw uptime clock every deadline of the layer is on, in nanoseconds
// (CLOCK_MONOTONIC_RAW on Linux; CLOCK_UPTIME_RAW on macOS, which stops
// while the machine sleeps).
uint64_t uptime_ns();

// The host's raw tick counter and its ticks per second, which describe the
// same tick (nanoseconds on Linux; mach_absolute_time and its timebase on
// macOS).
uint64_t tick_count();
uint64_t tick_frequency();

// The process's environment as a null-terminated list of "name=value"
// (environ on Linux; _NSGetEnviron on macOS, where a library cannot reach
// environ).
char** process_environment();

// Steady nanoseconds from a clock that may trail by a few milliseconds
// and costs less to read than the precise one.
int64_t coarse_now_ns();

// The host's per-process limit on memory mappings and how many the
// process holds now; false where the host sets no such limit.
bool mapping_limit(uint64_t* limit, uint64_t* in_use);

// The user's folder for application data, without a trailing '/':
// HOME/Library/Application Support on macOS; XDG_DATA_HOME when absolute,
// else HOME/.local/share, on Linux. HOME defaults to ".".
std::string user_data_folder();

// The folder holding one file per board fact ("product_name",
// "board_vendor", ...), ending in '/'; empty where the host keeps none.
std::string board_facts_folder();

// Fills `out` with bytes from the host's random source; false only when
// the source fails (it never does on macOS).
bool random_bytes(void* out, size_t size);

// The birth time of a file or folder; false where the host or its file
// system keeps none.
bool birth_time(const std::string& path, int64_t* seconds, int64_t* nanoseconds);

// A socket, or accept's new one, that is closed on exec and whose sends
// raise no SIGPIPE (with kSendNoSignal), non-blocking when asked; -1 with
// errno set on failure.
int open_socket(int domain, int type, int protocol, bool nonblocking);
int accept_socket(int listener, sockaddr* address, socklen_t* length, bool nonblocking);
// The flag every send and sendto adds: a write to a closed peer then fails
// with EPIPE. MSG_NOSIGNAL on Linux; 0 on macOS, whose sockets from
// open_socket carry SO_NOSIGPIPE.
extern const int kSendNoSignal;

// The calling thread's own 64-bit id from the host (gettid on Linux,
// pthread_threadid_np on macOS), 0 when it gives none.
uint64_t thread_unique_id();

// Asks the host to wake the calling thread's sleeps as close to their
// deadline as it can (Linux's timer slack); nothing where it has no such
// setting.
void use_fine_timer_slack();

// The file of a library that dlopen returned, as the loader has it; empty
// when the loader cannot tell.
std::string library_path(void* handle);

// The link-layer entry of an interface address list (getifaddrs): whether
// the address is one, and the interface's kind.
enum class LinkKind { not_link, other, ethernet, loopback };
LinkKind link_kind(const sockaddr* address);

// poll with a timeout of nanosecond precision (none waits without end),
// rounded up to the host's precision.
int poll_until(pollfd* fds, size_t count, const timespec* timeout);

// Gives the calling thread the host's time-constraint scheduling for a
// period and a work budget per period, in milliseconds: 0 when granted,
// else the host's refusal code. macOS: the Mach time-constraint policy;
// Linux: round-robin real-time scheduling at its lowest priority.
int set_realtime_policy(double period_ms, double budget_ms);

// Asks the host to back a large allocation with huge pages where it has
// them (Linux's transparent huge pages); nothing where it has none.
void advise_huge_pages(void* start, size_t size);

// Sleeps the calling thread for `span_ns` on the host's monotonic clock,
// as precisely as the host can, through interruptions (an absolute
// deadline: clock_nanosleep on Linux, mach_wait_until on macOS).
void sleep_precisely(uint64_t span_ns);

// Makes condition variables of `attr` time their waits on CLOCK_MONOTONIC;
// false where the host's condition variables know no other clock than the
// wall clock (macOS).
bool monotonic_condition_clock(pthread_condattr_t* attr);

// The TCP option of the idle time before keep-alive probes, in seconds:
// TCP_KEEPIDLE on Linux, TCP_KEEPALIVE on macOS.
extern const int kTcpKeepIdle;

// Whether the processor has the ARMv8 SHA-256 instructions; false on others.
bool cpu_has_arm_sha256();

// The Vulkan loader's file on this host ("libvulkan.1.dylib" on macOS,
// "libvulkan.so.1" on Linux), and the paths tried for it in order: the one
// in `folder`, then names the dynamic loader searches for (and on macOS
// the Vulkan SDK's /usr/local/lib).
const char* vulkan_loader_file();
std::vector<std::string> vulkan_loader_candidates(const std::string& folder);

// SDL's library file: "libSDL2-2.0.0.dylib" on macOS, "libSDL2-2.0.so.0" on
// Linux.
const char* sdl_library_file();

// Whether the host draws through Metal, so MetalFX can upscale: macOS.
#if defined(__APPLE__)
inline constexpr bool kHostHasMetal = true;
#else
inline constexpr bool kHostHasMetal = false;
#endif

// The system's build, at most 63 characters, "?" when it cannot be read:
// kern.osversion on macOS; the kernel's version text (uname) on Linux.
std::string os_build();

// The folder the GPU driver keeps its own shader cache in for the program
// `identity` (none when empty): Metal's <per-user cache folder>/
// [identity/]com.apple.metal on macOS; Mesa's [XDG_CACHE_HOME, else
// HOME/.cache]/[identity/]mesa_shader_cache on Linux, empty when neither
// is set.
std::string driver_shader_cache_folder(const std::string& identity);

}  // namespace zwin
