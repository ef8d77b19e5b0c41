// The Linux form: /proc and /sys answer what the other systems ask their
// own interfaces for; getrandom, pipe2, accept4 and the socket flags do
// in one call what the others do in several.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/platform.h"

namespace launcher::platform {

namespace {

namespace fs = std::filesystem;

// Reads until the stream ends instead of asking for a size first, because files under /proc report
// a length of 0. An empty file gives an empty string; only a failed open gives none.
std::optional<std::string> whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of the first "name : value" line of a file of such lines.
std::optional<std::string> field(const char* file, std::string_view name) {
  const std::optional<std::string> text = whole_file(file);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  // Each pass cuts one line off the front of rest; a last line without a newline is still
  // examined, and rest then becomes empty. Only the first colon splits, so a value may hold colons
  // itself. "MemTotal:   16318412 kB" yields "16318412 kB".
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != name) continue;
    // Copied into a string because the views point into text, which ends with this call.
    return std::string(trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> executable_path() {
  std::error_code ec;
  // The link is read, not followed, so the kernel's own record of the path comes back.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<std::vector<DefaultRoute>> default_routes() {
  const std::optional<std::string> table = whole_file("/proc/net/route");
  if (!table) return std::nullopt;
  return parse_route_table(*table);
}

bool process_running(std::string_view name) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    const char* id = entry->d_name;
    // Process folders are named by their number; this passes over "self", "meminfo" and the other
    // entries.
    if (*id < '0' || *id > '9') continue;
    const std::string base = std::string("/proc/") + id;
    std::optional<std::string> comm = whole_file((base + "/comm").c_str());
    // A process may exit between the listing and this read, so a missing file is no failure of the
    // search.
    if (!comm) continue;
    std::string proc_name = *comm;
    if (!proc_name.empty() && proc_name.back() == '\n') proc_name.pop_back();
    // A kernel name of 15 bytes may have been cut, so a longer wanted name is compared with the
    // executable's file name instead. If that link cannot be read, the short name stays and cannot
    // equal the longer one.
    if (proc_name.size() >= 15 && name.size() > proc_name.size()) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink(base + "/exe", ec);
      if (!ec) proc_name = exe.filename().string();
    }
    if (proc_name.size() > 256) proc_name.resize(256);
    if (proc_name == name) {
      found = true;
      // Leaves the loop instead of returning, so that the folder is closed on both outcomes.
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<std::string> cpu_brand() {
  // The file repeats its block for each processor; the first one's name stands for all.
  std::optional<std::string> brand = field("/proc/cpuinfo", "model name");
  if (!brand || brand->empty()) return std::nullopt;
  return brand;
}

std::optional<std::uint64_t> memory_bytes() {
  const std::optional<std::string> total = field("/proc/meminfo", "MemTotal");  // "16318412 kB"
  if (!total) return std::nullopt;
  std::uint64_t kib = 0;
  std::size_t digits = 0;
  // Stops at the space before the unit: "16318412 kB" gives 16318412, and times 1024 that is
  // 16710053888 bytes.
  for (const char c : *total) {
    if (c < '0' || c > '9') break;
    kib = kib * 10 + static_cast<std::uint64_t>(c - '0');
    ++digits;
  }
  // Without this, text that starts with no digit would pass for a memory of 0 bytes.
  if (digits == 0) return std::nullopt;
  return kib * 1024;
}

std::optional<std::string> machine_model() {
  const std::optional<std::string> text = whole_file("/sys/class/dmi/id/product_name");
  if (!text) return std::nullopt;
  const std::string line(trim(std::string_view(*text).substr(0, text->find('\n'))));
  if (line.empty()) return std::nullopt;
  return line;
}

bool random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < size) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // again for the remainder. A size of 0 succeeds without a call.
    const ssize_t n = ::getrandom(p + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

timespec modified_time(const struct stat& st) { return st.st_mtim; }

bool open_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

int open_socket(int domain, int type, int protocol, bool nonblocking) {
  return ::socket(domain, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

int accept_socket(int listener, sockaddr* address, socklen_t* length, bool nonblocking) {
  return ::accept4(listener, address, length, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
}

const int kSendNoSignal = MSG_NOSIGNAL;

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

std::optional<std::string> os_version() {
  utsname u;
  if (::uname(&u) != 0) return std::nullopt;
  const std::string text(trim(u.release));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<bool> is_arm64() {
  utsname u;
  if (::uname(&u) != 0) return std::nullopt;
  const std::string_view machine = u.machine;
  return machine == "aarch64" || machine == "arm64";
}

std::optional<unsigned> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the affinity mask, not the installed processors, so a process restricted to 2 of 8 gets
  // 2.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

std::optional<std::string> signal_abbreviation(int signal) {
  const char* name = ::sigabbrev_np(signal);
  // A std::string must not be built from a null pointer, which is the answer for an unknown
  // number.
  if (!name) return std::nullopt;
  return std::string(name);
}

void flush_file_system(int fd) { ::syncfs(fd); }

const char* opener_program() { return "xdg-open"; }

std::string_view steam_process_name() { return "steam"; }

const char* vulkan_loader_file() { return "libvulkan.so.1"; }

std::optional<Relaunch> relaunch_command(const fs::path& app) {
  std::error_code ec;
  if (!fs::is_directory(app, ec)) return Relaunch{app.string(), {}};
  std::vector<fs::path> found;
  // A folder that cannot be opened or read further sets ec and ends the loop; entries found before
  // that still count.
  for (fs::directory_iterator it(app / "Contents" / "MacOS", ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps one unreadable entry from ending the whole listing.
    std::error_code file_ec;
    if (fs::is_regular_file(it->path(), file_ec) && ::access(it->path().c_str(), X_OK) == 0) found.push_back(it->path());
  }
  if (found.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes the choice the same each time, so of "alpha" and
  // "beta" it is "alpha".
  std::sort(found.begin(), found.end());
  return Relaunch{found.front().string(), {}};
}

}  // namespace launcher::platform
