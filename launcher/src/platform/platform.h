// The launcher's calls that only one operating system answers, one function
// each; everything above asks here instead of naming the system's files or
// interfaces itself.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::platform {

// Whether this is the macOS build: for what is a constant of the system
// rather than a call (its folder conventions, which tools tell the
// machine's facts, how the Finder shows a file).
#if defined(__APPLE__)
inline constexpr bool kHostIsMacos = true;
#else
inline constexpr bool kHostIsMacos = false;
#endif

// The running program's own path as the system reports it; none when it
// cannot tell.
std::optional<std::filesystem::path> executable_path();

struct DefaultRoute {
  std::string interface;
  std::uint32_t gateway = 0;  // IPv4, host order; 0 for a route without one
  bool operator==(const DefaultRoute&) const = default;
};
// The IPv4 default routes of the system's routing table; none where it
// cannot be read from here (on macOS the callers ask /sbin/route instead).
std::optional<std::vector<DefaultRoute>> default_routes();
// The default routes of the text of Linux's routing table file: the lines
// after the header whose destination and mask are 00000000.
std::vector<DefaultRoute> parse_route_table(std::string_view text);

// True when a running process has exactly this name. The kernel keeps 15
// bytes of a name; a longer one is matched by its executable's file name.
bool process_running(std::string_view name);

// The Steam client's process name: "steam_osx" on macOS, "steam" on Linux.
std::string_view steam_process_name();

// The Vulkan loader's file as the dynamic loader knows it:
// "libvulkan.1.dylib" on macOS, "libvulkan.so.1" on Linux.
const char* vulkan_loader_file();

// The processor's name, the physical memory in bytes and the computer's
// model name; none when unknown.
std::optional<std::string> cpu_brand();
std::optional<std::uint64_t> memory_bytes();
std::optional<std::string> machine_model();

// Fills `out` with bytes from the system's random source; false only when
// the source fails (it never does on macOS).
bool random_bytes(void* out, std::size_t size);

// A pipe whose two ends are closed on exec; false with errno set. Linux
// sets the flag in the same call, so a child another thread starts
// meanwhile cannot inherit them.
bool open_pipe(int fds[2]);

// A socket, or accept's new one, that is closed on exec and whose sends
// raise no SIGPIPE (with kSendNoSignal), non-blocking when asked; -1 with
// errno set on failure.
int open_socket(int domain, int type, int protocol, bool nonblocking);
int accept_socket(int listener, sockaddr* address, socklen_t* length, bool nonblocking);
// The flag every send and sendto adds: a write to a closed peer then fails
// with EPIPE. MSG_NOSIGNAL on Linux; 0 on macOS, whose sockets from
// open_socket carry SO_NOSIGPIPE.
extern const int kSendNoSignal;

// A stat record's modification time: st_mtim on Linux, st_mtimespec on
// macOS.
timespec modified_time(const struct stat& st);

// Names the calling thread for debuggers and crash reports (at most 15
// bytes are kept on Linux).
void name_this_thread(const char* name);

// The system's version as its users know it and whether the processor is
// ARM64: kern.osproductversion ("14.4.1") and hw.optional.arm64 on macOS,
// the kernel's release and machine on Linux; none when unknown.
std::optional<std::string> os_version();
std::optional<bool> is_arm64();

// The processors this process may run on; none when unknown.
std::optional<unsigned> available_processors();

// The abbreviation of a signal without "SIG" ("SEGV"); none for a number
// the system does not name.
std::optional<std::string> signal_abbreviation(int signal);

// Asks the system to put what was written to the file system holding the
// open file or folder `fd` on its storage.
void flush_file_system(int fd);

// The program that opens a file, folder or web address with the user's
// choice of application: "/usr/bin/open" on macOS, "xdg-open" on Linux.
const char* opener_program();

// How an updated application at `app` (a bundle folder, or on Linux also a
// single executable) is started again: the program and the arguments that
// come before the application's own. macOS: "/usr/bin/open" with "-n",
// the bundle and "--args"; Linux: the bundle's first executable in
// Contents/MacOS, or the file itself, with none. None when there is no
// executable to start.
struct Relaunch {
  std::string program;
  std::vector<std::string> args;
};
std::optional<Relaunch> relaunch_command(const std::filesystem::path& app);

}  // namespace launcher::platform
