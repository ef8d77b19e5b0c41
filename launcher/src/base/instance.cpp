#include "base/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr char kAsk[] = "activate\n";
constexpr char kAnswer[] = "ok\n";

std::mutex g_activate_mu;
// The socket this process listens on, removed again at a clean exit.
fs::path g_listening;
std::function<void()>& activate_handler() {
  static auto* handler = new std::function<void()>;
  return *handler;
}

std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

bool fill_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Sends the ask and waits for the answer.
bool ask_first(const fs::path& socket_path, int wait_ms) {
  sockaddr_un address;
  if (!fill_address(socket_path, address)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // The first launcher may hold the lock a moment before it listens.
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = platform::open_socket(AF_UNIX, SOCK_STREAM, 0, false);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      bool answered = false;
      if (::send(fd, kAsk, sizeof kAsk - 1, platform::kSendNoSignal) == static_cast<ssize_t>(sizeof kAsk - 1)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        char reply[8] = {};
        answered = wait_readable(fd, static_cast<int>(left > 0 ? left : 1)) && ::recv(fd, reply, sizeof reply, 0) > 0 &&
                   std::strncmp(reply, kAnswer, sizeof kAnswer - 1) == 0;
      }
      ::close(fd);
      return answered;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void serve(int listener) {
  for (;;) {
    const int fd = platform::accept_socket(listener, nullptr, nullptr, false);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    char ask[16] = {};
    // A peer that says nothing within a second is dropped.
    if (wait_readable(fd, 1000) && ::recv(fd, ask, sizeof ask - 1, 0) > 0 &&
        std::strncmp(ask, kAsk, sizeof kAsk - 1) == 0) {
      (void)::send(fd, kAnswer, sizeof kAnswer - 1, platform::kSendNoSignal);
      std::function<void()> handler;
      {
        std::lock_guard hold(g_activate_mu);
        handler = activate_handler();
      }
      if (handler) handler();
    }
    ::close(fd);
  }
}

}  // namespace

fs::path instance_socket_path(const fs::path& settings_dir) {
  const fs::path in_folder = settings_dir / "launcher.sock";
  sockaddr_un probe;
  if (in_folder.string().size() < sizeof probe.sun_path) return in_folder;
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(settings_dir, ec);
  const fs::path dir = "/tmp/brv-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir / ("launcher-" + std::to_string(fnv1a(ec ? settings_dir.string() : canonical.string())) + ".sock");
}

void set_instance_activate(std::function<void()> on_activate) {
  std::lock_guard hold(g_activate_mu);
  activate_handler() = std::move(on_activate);
}

InstanceClaim claim_launcher_instance(const fs::path& settings_dir, int wait_ms) {
  std::error_code ec;
  fs::create_directories(settings_dir, ec);
  const fs::path lock_path = settings_dir / "launcher.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    const int err = errno;
    // A folder that cannot take the lock file cannot take the settings either.
    if (err == EACCES || err == EPERM || err == EROFS || err == ENOENT || err == ENOTDIR || err == ENOSPC) {
      return {InstanceRole::unwritable, std::strerror(err)};
    }
    return {InstanceRole::unknown, lock_path.string() + ": " + std::strerror(err)};
  }
  const fs::path socket_path = instance_socket_path(settings_dir);
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return {InstanceRole::unknown, lock_path.string() + ": " + std::strerror(err)};
    if (ask_first(socket_path, wait_ms)) return {InstanceRole::forwarded, {}};
    return {InstanceRole::unknown, "the launcher that holds " + lock_path.string() + " did not answer"};
  }
  // The lock stays held until the process ends; a socket file left by a
  // launcher that ended without cleaning up is ours to replace.
  sockaddr_un address;
  if (!fill_address(socket_path, address)) return {InstanceRole::first, {}};
  ::unlink(socket_path.c_str());
  const int listener = platform::open_socket(AF_UNIX, SOCK_STREAM, 0, false);
  if (listener < 0) return {InstanceRole::first, {}};
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    ::close(listener);
    return {InstanceRole::first, {}};
  }
  ::chmod(socket_path.c_str(), 0600);
  {
    std::lock_guard hold(g_activate_mu);
    g_listening = socket_path;
  }
  std::thread(serve, listener).detach();
  return {InstanceRole::first, {}};
}

void release_launcher_instance() {
  std::lock_guard hold(g_activate_mu);
  // Only a launcher that holds the folder's lock gets here with a path, so
  // no other launcher's socket can stand there.
  if (!g_listening.empty()) ::unlink(g_listening.c_str());
  g_listening.clear();
}

}  // namespace launcher
