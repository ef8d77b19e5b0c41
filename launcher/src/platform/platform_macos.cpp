// The macOS form: the dynamic loader, libproc and sysctl, arc4random_buf,
// fcntl for close-on-exec and non-blocking, and SO_NOSIGPIPE in place of a
// send flag. Built only on Apple, so kept to the calls themselves.
#include <errno.h>
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <stdlib.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace launcher::platform {

namespace {

std::optional<std::string> sysctl_text(const char* name) {
  std::size_t size = 0;
  if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  std::string text(size, '\0');
  if (::sysctlbyname(name, text.data(), &size, nullptr, 0) != 0) return std::nullopt;
  text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> sysctl_u64(const char* name) {
  // The integer facts are 32 or 64 bits wide, as the name has it.
  std::uint64_t value = 0;
  std::size_t size = sizeof value;
  if (::sysctlbyname(name, &value, &size, nullptr, 0) != 0) return std::nullopt;
  if (size == sizeof(std::uint32_t)) {
    std::uint32_t narrow = 0;
    std::memcpy(&narrow, &value, sizeof narrow);
    return narrow;
  }
  if (size != sizeof value) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> executable_path() {
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);  // asks for the length
  std::string path(size, '\0');
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
  path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
  return std::filesystem::path(path);
}

std::optional<std::vector<DefaultRoute>> default_routes() { return std::nullopt; }

bool process_running(std::string_view name) {
  const int count = proc_listallpids(nullptr, 0);
  if (count <= 0) return false;
  std::vector<pid_t> pids(static_cast<std::size_t>(count) + 16);
  const int listed = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  for (int i = 0; i < listed; ++i) {
    char buf[2 * MAXCOMLEN + 1] = {};
    if (proc_name(pids[static_cast<std::size_t>(i)], buf, sizeof buf) > 0 && name == buf) return true;
  }
  return false;
}

std::optional<std::string> cpu_brand() { return sysctl_text("machdep.cpu.brand_string"); }

std::optional<std::uint64_t> memory_bytes() { return sysctl_u64("hw.memsize"); }

std::optional<std::string> machine_model() { return sysctl_text("hw.model"); }

bool random_bytes(void* out, std::size_t size) {
  ::arc4random_buf(out, size);
  return true;
}

namespace {

bool close_on_exec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

int prepared_socket(int fd, bool nonblocking) {
  if (fd < 0) return fd;
  const int one = 1;
  if (!close_on_exec(fd) || (nonblocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

timespec modified_time(const struct stat& st) { return st.st_mtimespec; }

// macOS has no pipe2: the flags follow at once.
bool open_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  if (close_on_exec(fds[0]) && close_on_exec(fds[1])) return true;
  const int err = errno;
  ::close(fds[0]);
  ::close(fds[1]);
  errno = err;
  return false;
}

int open_socket(int domain, int type, int protocol, bool nonblocking) {
  return prepared_socket(::socket(domain, type, protocol), nonblocking);
}

int accept_socket(int listener, sockaddr* address, socklen_t* length, bool nonblocking) {
  return prepared_socket(::accept(listener, address, length), nonblocking);
}

const int kSendNoSignal = 0;

void name_this_thread(const char* name) { ::pthread_setname_np(name); }

std::optional<std::string> os_version() {
  std::optional<std::string> text = sysctl_text("kern.osproductversion");
  if (!text) return std::nullopt;
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->front()))) text->erase(0, 1);
  if (text->empty()) return std::nullopt;
  return text;
}

// An Intel Mac has no such fact: its processor is not ARM64.
std::optional<bool> is_arm64() { return sysctl_u64("hw.optional.arm64").value_or(0) == 1; }

std::optional<unsigned> available_processors() {
  const std::optional<std::uint64_t> n = sysctl_u64("hw.activecpu");
  if (!n || *n == 0) return std::nullopt;
  return static_cast<unsigned>(*n);
}

std::optional<std::string> signal_abbreviation(int signal) {
  if (signal <= 0 || signal >= NSIG) return std::nullopt;
  std::string name = sys_signame[signal];  // lower case: "segv"
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// macOS has no call for one file system; sync covers them all.
void flush_file_system(int) { ::sync(); }

const char* opener_program() { return "/usr/bin/open"; }

std::string_view steam_process_name() { return "steam_osx"; }

const char* vulkan_loader_file() { return "libvulkan.1.dylib"; }

// open starts a new instance (-n) of the bundle; what follows --args
// reaches the application.
std::optional<Relaunch> relaunch_command(const std::filesystem::path& app) {
  return Relaunch{"/usr/bin/open", {"-n", app.string(), "--args"}};
}

}  // namespace launcher::platform
