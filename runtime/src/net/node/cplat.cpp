/*
 * Wraps IPv4 sockets, threads, mutexes, the clock and random bytes for the co-op node. Addresses
 * and ports go in and out in host byte order and are converted only at the system call. Send and
 * receive calls share one code: -1 means try again later, -2 means the socket failed, and
 * cplat_recvfrom adds -3 for a result to skip. Tests can replace the clock and make sending
 * unreliable through process-wide state, which cplat_send and cplat_sendto check on each call.
 */
#include "net/node/cplat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "win/platform.h"

namespace zolt::coop {

namespace {

// 1 MiB, asked for in each direction on UDP sockets. The system may grant less, and that is not
// treated as an error.
constexpr int kSocketBuffer = 1 << 20;
constexpr uint32_t kDefaultRouteProbe = 0x01010101;  // 1.1.1.1
constexpr uint32_t kMdnsGroup = 0xE00000FB;          // 224.0.0.251

std::atomic<uint32_t> g_route_probe{kDefaultRouteProbe};

std::atomic<CClockFn> g_clock_fn{nullptr};
std::atomic<void*> g_clock_ctx{nullptr};

// Impairment state; the flag keeps the untested path free of the lock.
std::atomic<bool> g_impaired{false};
// Guards the settings, the datagram count and the held datagram below. g_impaired is read without
// it, so normal traffic does not queue on one lock.
std::mutex g_impair_lock;
CImpair g_impair;
uint32_t g_sent_datagrams = 0;
struct Held {
  int fd = -1;
  uint32_t address = 0;
  uint16_t port = 0;
  std::vector<uint8_t> bytes;
};
// Room for one datagram that is waiting to be sent out of order; fd -1 means empty.
Held g_held;

sockaddr_in to_sockaddr(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// Finds the real port after a bind to port 0. Returns 0 if it cannot be read.
uint16_t bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
  return ntohs(sa.sin_port);
}

// Turns off Nagle's algorithm, so small messages leave at once and do not wait for earlier data to
// be acknowledged.
void set_nodelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Returns 0 both when the datagram was sent and when the system had no room for it. A full buffer
// thus counts as ordinary packet loss, and only a lasting error gives -2.
int raw_sendto(int fd, const void* data, size_t length, uint32_t address, uint16_t port) {
  const sockaddr_in sa = to_sockaddr(address, port);
  const ssize_t n = ::sendto(fd, data, length, zwin::kSendNoSignal, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n >= 0 || transient(errno)) return 0;
  return -2;
}

// Finds the local address the system would use to reach `target`. Connecting a UDP socket sends no
// packet; it only makes the system choose a route and a source address, which getsockname then
// reads. `out` stays untouched on failure.
int route_toward(uint32_t target, uint16_t port, uint32_t* out) {
  const int fd = zwin::open_socket(AF_INET, SOCK_DGRAM, 0, false);
  if (fd < 0) return -1;
  const sockaddr_in sa = to_sockaddr(target, port);
  int rc = -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
      *out = ntohl(local.sin_addr.s_addr);
      rc = 0;
    }
  }
  ::close(fd);
  return rc;
}

// Carries the function and its argument through the single pointer a pthread accepts. It lives on
// the heap because cplat_thread_start may return before the new thread has read it.
struct StartRecord {
  void (*fn)(void*);
  void* arg;
};

void* thread_entry(void* p) {
  const StartRecord rec = *static_cast<StartRecord*>(p);
  // Copied and freed before the call, since `fn` may run for a long time.
  std::free(p);
  rec.fn(rec.arg);
  return nullptr;
}

}  // namespace

int cplat_init() { return 0; }

// Default attributes: a thread that locks the same mutex twice blocks itself.
void cplat_mutex_init(CMutex* m) { pthread_mutex_init(&m->m, nullptr); }
void cplat_lock(CMutex* m) { pthread_mutex_lock(&m->m); }
void cplat_unlock(CMutex* m) { pthread_mutex_unlock(&m->m); }
bool cplat_trylock(CMutex* m) { return pthread_mutex_trylock(&m->m) == 0; }

int cplat_thread_start(CThread* thread, void (*fn)(void*), void* arg) {
  auto* rec = static_cast<StartRecord*>(std::malloc(sizeof(StartRecord)));
  if (rec == nullptr) return -1;
  rec->fn = fn;
  rec->arg = arg;
  if (pthread_create(&thread->t, nullptr, thread_entry, rec) != 0) {
    // A started thread owns the record and frees it; when none was started, it must be freed here.
    std::free(rec);
    return -1;
  }
  return 0;
}

void cplat_thread_join(CThread* thread) { pthread_join(thread->t, nullptr); }

// Monotonic time, so setting the system clock does not disturb timeouts. The value is only good
// for differences: 5 s and 250000000 ns give 5250.
int64_t cplat_now_ms() {
  if (const CClockFn fn = g_clock_fn.load()) return fn(g_clock_ctx.load());
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void cplat_sleep_ns(int64_t ns) {
  if (ns <= 0) return;
  timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // nanosleep writes the time left back into `left`, so a signal does not shorten the sleep: the
  // loop goes on with the rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void cplat_random(void* out, size_t length) {
  // Without a random source no code, nonce or token can be trusted.
  if (!zwin::random_bytes(out, length)) std::abort();
}

void cplat_close(int fd) {
  // -1 marks an unused descriptor throughout the node, so clean-up can pass any entry without a
  // test.
  if (fd != -1) ::close(fd);
}

int cplat_udp_open(uint32_t address, uint16_t port, uint16_t* out_port) {
  const int fd = zwin::open_socket(AF_INET, SOCK_DGRAM, 0, true);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  const sockaddr_in sa = to_sockaddr(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // With port 0 the system chose the port, and this is how the caller learns it.
  if (out_port) *out_port = bound_port(fd);
  return fd;
}

int cplat_tcp_listen(uint32_t address, uint16_t port, uint16_t* out_port) {
  const int fd = zwin::open_socket(AF_INET, SOCK_STREAM, 0, true);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sa = to_sockaddr(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  if (out_port) *out_port = bound_port(fd);
  return fd;
}

int cplat_tcp_accept(int listener, uint32_t* out_address, uint16_t* out_port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int fd = zwin::accept_socket(listener, reinterpret_cast<sockaddr*>(&ss), &len, true);
  // No waiting connection and a real error both give -1 here.
  if (fd < 0) return -1;
  set_nodelay(fd);
  uint32_t address = 0;
  uint16_t port = 0;
  // A peer that is not IPv4 is still accepted, but is reported as address 0 and port 0.
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    address = ntohl(sa->sin_addr.s_addr);
    port = ntohs(sa->sin_port);
  }
  if (out_address) *out_address = address;
  if (out_port) *out_port = port;
  return fd;
}

int cplat_tcp_connect(uint32_t address, uint16_t port) {
  const int fd = zwin::open_socket(AF_INET, SOCK_STREAM, 0, true);
  if (fd < 0) return -1;
  set_nodelay(fd);
  const sockaddr_in sa = to_sockaddr(address, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return fd;
  // The handshake is still running, so the descriptor is returned before the link is up. The
  // caller waits until it is writable and then asks cplat_tcp_connected for the outcome.
  if (errno == EINPROGRESS || transient(errno)) return fd;
  ::close(fd);
  return -1;
}

// Ask only after poll has reported the socket: SO_ERROR is also 0 while the connection is still
// being made. Reading it clears the stored error, so a second call can give a different answer.
int cplat_tcp_connected(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  return err == 0 ? 1 : -1;
}

int cplat_send(int fd, const void* data, size_t length) {
  if (g_impaired.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> g(g_impair_lock);
    // Forces short writes: with a limit of 100, a 250-byte send returns 100. Callers must send the
    // rest themselves, as they must after any partial TCP write.
    if (g_impair.tcp_write_max && length > g_impair.tcp_write_max) length = g_impair.tcp_write_max;
  }
  const ssize_t n = ::send(fd, data, length, zwin::kSendNoSignal);
  if (n >= 0) return static_cast<int>(n);
  return transient(errno) ? -1 : -2;
}

int cplat_recv(int fd, void* buffer, size_t size) {
  const ssize_t n = ::recv(fd, buffer, size, 0);
  // On a TCP link, 0 means the peer has closed its side; "nothing yet" is -1.
  if (n >= 0) return static_cast<int>(n);
  return transient(errno) ? -1 : -2;
}

int cplat_sendto(int fd, const void* data, size_t length, uint32_t address, uint16_t port) {
  if (!g_impaired.load(std::memory_order_relaxed)) return raw_sendto(fd, data, length, address, port);
  std::lock_guard<std::mutex> g(g_impair_lock);
  // Each datagram is counted, dropped and held ones too, and the tests below run in the order
  // drop, swap, repeat. A datagram that is due for both drop and swap is therefore dropped.
  const uint32_t n = ++g_sent_datagrams;
  if (g_impair.drop_every && n % g_impair.drop_every == 0) return 0;
  if (g_impair.swap_every && n % g_impair.swap_every == 0 && g_held.fd == -1) {
    const auto* p = static_cast<const uint8_t*>(data);
    // The bytes are copied, as the caller may reuse its buffer once this returns. The result is 0,
    // as if the datagram had been sent.
    g_held = Held{fd, address, port, std::vector<uint8_t>(p, p + length)};
    return 0;
  }
  int rc = raw_sendto(fd, data, length, address, port);
  if (g_impair.repeat_every && n % g_impair.repeat_every == 0) raw_sendto(fd, data, length, address, port);
  // The held datagram follows the next one that is really sent; a dropped one returns earlier and
  // does not release it. With swap_every 3 the order on the wire is 1, 2, 4, 3.
  if (g_held.fd != -1) {
    raw_sendto(g_held.fd, g_held.bytes.data(), g_held.bytes.size(), g_held.address, g_held.port);
    g_held = Held{};
  }
  return rc;
}

int cplat_recvfrom(int fd, void* buffer, size_t size, uint32_t* out_address, uint16_t* out_port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const ssize_t n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    if (transient(errno)) return -1;
    // A refused error on a datagram socket tells of an earlier send that nobody took. The socket
    // still works, so it gets its own code and is not reported as failed.
    return errno == ECONNREFUSED ? -3 : -2;
  }
  if (ss.ss_family != AF_INET) return -3;
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
  if (out_address) *out_address = ntohl(sa->sin_addr.s_addr);
  if (out_port) *out_port = ntohs(sa->sin_port);
  // 0 is an empty datagram here, not a closed link.
  return static_cast<int>(n);
}

// Lists IPv4 addresses of interfaces that are up and running, without loopback. Returns how many
// entries it filled, at most `max`, or -1 if the system gives no list. An interface with several
// addresses takes several entries.
int cplat_local_addrs(CLocalAddr* items, int max, int flags) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return -1;
  int count = 0;
  for (ifaddrs* it = list; it != nullptr && count < max; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come first.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_RUNNING) == 0) continue;
    if (it->ifa_flags & IFF_LOOPBACK) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
    items[count].address = ntohl(a->sin_addr.s_addr);
    items[count].netmask = m ? ntohl(m->sin_addr.s_addr) : 0;
    items[count].is_public = 0;
    ++count;
  }
  ::freeifaddrs(list);
  return count;
}

void cplat_set_route_probe(uint32_t address) { g_route_probe.store(address); }

int cplat_route_ip(uint32_t* out) {
  if (route_toward(g_route_probe.load(), 53, out) == 0) return 0;
  // Without a default route the first probe fails, as on a LAN with no gateway. The multicast
  // group can still have a route there, and its source address is the one to use on that network.
  return route_toward(kMdnsGroup, 5353, out);
}

int cplat_poll(CPollItem* items, int count, int timeout_ms) {
  // The array below has a fixed size, so entries past kPollMax are neither polled nor changed.
  if (count > kPollMax) count = kPollMax;
  if (count < 0) count = 0;
  pollfd fds[kPollMax];
  for (int i = 0; i < count; ++i) {
    fds[i].fd = items[i].fd;
    fds[i].events = static_cast<short>(((items[i].wanted & kPollRead) ? POLLIN : 0) |
                                       ((items[i].wanted & kPollWrite) ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  const int n = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
  // A signal counts as a timeout. `got` is not written on this path, so it is to be read only
  // after a result above 0.
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < count; ++i) {
    const short r = fds[i].revents;
    // A hang-up is reported as readable, so the caller's next receive sees the end of the link.
    items[i].got = ((r & (POLLIN | POLLHUP)) ? kPollRead : 0) | ((r & POLLOUT) ? kPollWrite : 0) |
                   ((r & (POLLERR | POLLNVAL)) ? kPollError : 0);
  }
  return n;
}

void cplat_test_set_clock(CClockFn fn, void* ctx) {
  // The context is stored first because cplat_now_ms loads the function first: a thread that sees
  // a newly set clock also finds its context.
  g_clock_ctx.store(ctx);
  g_clock_fn.store(fn);
}

// Null turns impairment off. Either way the count restarts, so "every n" begins afresh, and a
// datagram still held is discarded, not sent.
void cplat_test_impair(const CImpair* impair) {
  std::lock_guard<std::mutex> g(g_impair_lock);
  g_impair = impair ? *impair : CImpair{};
  g_sent_datagrams = 0;
  g_held = Held{};
  g_impaired.store(impair != nullptr);
}

}  // namespace zolt::coop
