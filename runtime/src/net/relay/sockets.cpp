/*
 * Puts POSIX-style and Winsock calls behind 64-bit handles that fd_of narrows back to descriptors.
 * The LAN search turns the host's adapters into a list of broadcast targets, sends one probe to
 * each and collects answers until a deadline. The TCP half dials with a bounded connect and then
 * moves whole buffers over a blocking stream. The UDP half keeps a connected datagram socket and
 * counts its own Winsock start, so its open and close must pair up. Failures come back as false,
 * kNoSocket, 0, -1 or an empty list, with a text where the caller passed an error string.
 */
#include "net/relay/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "net/wire.h"
#include "win/error.h"
#include "win/platform.h"
#include "win/socket.h"

namespace zolt::vnet {

namespace {

// kNoSocket is all ones and narrows to -1, which socket calls reject as a bad descriptor.
int fd_of(Socket s) { return static_cast<int>(s); }

// Splits milliseconds into the two timeval fields: 1500 becomes 1 s and 500000 us. A value of 0
// means no timeout to the socket layer, not an immediate one.
void set_timeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Without this, Winsock reports an ICMP "port unreachable" caused by an earlier send as a failed
// receive, so one absent peer could disturb a socket that is still useful.
void udp_resets_off(int fd) {
  DWORD off = 0, returned = 0;
  WSAIoctl(fd, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

bool sockets_up() {
  // The static's initialiser runs once even when threads race here. A failed start is remembered
  // too, so later calls return false without another try.
  static const bool up = [] {
    WSADATA data;
    return WSAStartup(0x0202, &data) == 0;
  }();
  return up;
}

int wait_readable(Socket s, int timeout_ms) {
  pollfd p{fd_of(s), POLLIN, 0};
  // poll takes a negative timeout as "wait for ever", so it is clamped to 0, a plain check.
  const int n = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  // A signal counts as "nothing yet". The caller may see 0 before the full timeout has passed and
  // has to keep its own deadline if it needs one.
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n;
}

// Both outputs are written after the last check, so a rejected text leaves them untouched. Either
// pointer may be null.
bool parse_server(std::string_view text, std::string* host, uint16_t* port) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  std::string_view name = text;
  uint32_t value = kDefaultPort;
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view digits = text.substr(colon + 1);
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check;
    // "70000" gets through the loop and is refused there.
    if (digits.empty() || digits.size() > 5) return false;
    value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    name = text.substr(0, colon);
  }
  if (name.empty()) return false;
  if (host) *host = std::string(name);
  if (port) *port = static_cast<uint16_t>(value);
  return true;
}

std::vector<LocalAddr> local_ipv4() {
  std::vector<LocalAddr> out;
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // GetAdaptersAddresses writes the size it needs into `size` when the buffer is too small, so the
  // next turn allocates that much. The list can grow between two calls, hence more than one retry;
  // the bound keeps it from looping on.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, 0);
    rc = GetAdaptersAddresses(AF_INET, 14, nullptr, buffer.data(), &size);
  }
  if (rc != 0) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    std::string name;
    if (a->FriendlyName) {
      // With length -1 the count includes the terminator, so a result of 1 is an empty name. The
      // string is sized for the terminator and then cut by one.
      const int need = WideCharToMultiByte(65001, 0, a->FriendlyName, -1, nullptr, 0, nullptr, nullptr);
      if (need > 1) {
        name.resize(static_cast<size_t>(need));
        WideCharToMultiByte(65001, 0, a->FriendlyName, -1, name.data(), need, nullptr, nullptr);
        name.resize(static_cast<size_t>(need - 1));
      }
    }
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
      if (ip == 0 || (ip >> 24) == 127) continue;
      const unsigned bits = u->OnLinkPrefixLength;
      // A 24-bit prefix shifts by 8 and, cut to 32 bits, gives 0xFFFFFF00. Lengths outside 1 to 32
      // become mask 0, which keeps the shift in range and marks the prefix as unknown.
      const uint32_t mask = bits >= 1 && bits <= 32 ? static_cast<uint32_t>(0xFFFFFFFFull << (32 - bits)) : 0;
      out.push_back({ip, mask, name});
    }
  }
  return out;
}

std::vector<uint32_t> relay_search_targets(const std::vector<LocalAddr>& local) {
  std::vector<uint32_t> targets{0xFFFFFFFFu, 0x7F000001u};
  for (const LocalAddr& a : local) {
    if (a.mask == 0 || a.mask == 0xFFFFFFFFu) continue;
    const uint32_t b = a.ip | ~a.mask;
    if (std::find(targets.begin(), targets.end(), b) == targets.end()) targets.push_back(b);
  }
  return targets;
}

std::vector<FoundRelay> discover_relays(uint16_t port, int timeout_ms) {
  return discover_relays_at(relay_search_targets(local_ipv4()), port, timeout_ms);
}

std::vector<FoundRelay> discover_relays_at(const std::vector<uint32_t>& targets, uint16_t port, int timeout_ms) {
  std::vector<FoundRelay> found;
  if (!sockets_up()) return found;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return found;
  const int yes = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  udp_resets_off(fd);
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return found;
  }
  // Fresh random bytes for each search; answers are read against them, which ties an answer to
  // this probe rather than an earlier one.
  wire::Nonce nonce{};
  zwin::random_bytes(nonce.data(), nonce.size());
  const std::vector<uint8_t> probe = wire::lan_probe(nonce);
  // Send results are ignored, so a target with no route does not stop the others from being
  // probed.
  for (const uint32_t t : targets) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(t);
    ::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole search, so a stream of answers cannot extend it.
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Each answer or wake-up moves on; the count bounds a flood of bad packets.
  for (int turn = 0; turn < 100000; ++turn) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count();
    if (left < 1) break;
    pollfd p{fd, POLLIN, 0};
    // Rounds up to whole milliseconds: 400 us left waits 1 ms. Rounding down would make poll
    // return at once and spin through the last fraction.
    const int n = ::poll(&p, 1, static_cast<int>((left + 999) / 1000));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    uint8_t buffer[65];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t got =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got <= 0 || from.sin_family != AF_INET) continue;
    const auto answer = wire::lan_answer_read(buffer, static_cast<size_t>(got), nonce);
    // Port 0 cannot be dialled, so such an answer is of no use to a caller.
    if (!answer || answer->port == 0) continue;
    const FoundRelay relay{ntohl(from.sin_addr.s_addr), answer->port, answer->open_rooms, answer->name};
    // A relay may answer several of the probes. Address and port identify it, and the first
    // answer's name and room count are kept.
    const bool known = std::any_of(found.begin(), found.end(),
                                   [&](const FoundRelay& r) { return r.ip == relay.ip && r.port == relay.port; });
    if (!known) found.push_back(relay);
  }
  ::close(fd);
  WSACleanup();
  return found;
}

}  // namespace zolt::vnet

namespace zolt::tcp {

using vnet::fd_of;

// Connects in non-blocking mode so that the wait can be bounded, then returns a blocking socket
// with a send timeout. The first address the resolver gives is the one tried, and the name lookup
// is outside the connect timeout.
Socket dial(const std::string& host, uint16_t port, int connect_timeout_ms, int send_timeout_ms, std::string* error) {
  auto fail = [&](const char* text) {
    if (error) *error = text;
    return vnet::kNoSocket;
  };
  if (!vnet::sockets_up()) return fail("Winsock unavailable");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return fail("cannot resolve the host name");
  const int fd = zwin::open_socket(res->ai_family, res->ai_socktype, res->ai_protocol, false);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return fail("no socket");
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  // The address belongs to `res`, so the list is freed after connect has used it. errno is saved
  // at once because the free may change it.
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) err = errno;
  ::freeaddrinfo(res);
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, connect_timeout_ms);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
      err = ETIMEDOUT;
    } else if (n < 0) {
      err = errno;
    } else {
      socklen_t len = sizeof err;
      // A socket also polls as writable when the connect has failed; SO_ERROR tells the two apart
      // and leaves 0 in `err` on success.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  if (err != 0) {
    ::close(fd);
    if (err == ENETUNREACH || err == EHOSTUNREACH) return fail("network unreachable");
    if (err == ETIMEDOUT) return fail("timed out");
    if (err == ECONNREFUSED) return fail("connection refused (is the server running on that port?)");
    return fail("connection failed");
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Turns off Nagle's delay, so small messages leave without waiting for earlier ones to be
  // acknowledged.
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  vnet::set_timeout(fd, SO_SNDTIMEO, send_timeout_ms);
  return static_cast<Socket>(fd);
}

// Loops because send may accept less than asked. 150000 bytes are offered as pieces of 65536,
// 65536 and 18928 when each is taken whole. After false, part of the data may already be sent, so
// the stream can no longer be trusted to stand at a message boundary.
bool send_all(Socket s, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const size_t piece = std::min<size_t>(size, 64 * 1024);
    const ssize_t n = ::send(fd_of(s), p, piece, zwin::kSendNoSignal);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool recv_all(Socket s, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const size_t piece = std::min<size_t>(size, 64 * 1024);
    const ssize_t n = ::recv(fd_of(s), p, piece, 0);
    // 0 is the peer's orderly close. Ending short of `size` is a failure either way, and the
    // buffer may then be partly filled.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Ends both directions but keeps the descriptor, so a thread blocked in recv_all returns while the
// number cannot yet be reused for another socket. close releases it afterwards.
void shutdown(Socket s) {
  if (s != vnet::kNoSocket) ::shutdown(fd_of(s), SHUT_RDWR);
}

void close(Socket s) {
  if (s != vnet::kNoSocket) ::close(fd_of(s));
}

uint32_t peer_ip(Socket s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // 0 stands for "unknown": the socket is not connected or the peer is not IPv4.
  if (::getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
  return ntohl(a.sin_addr.s_addr);
}

}  // namespace zolt::tcp

namespace zolt::udp {

using vnet::fd_of;

Socket open(uint32_t ip, uint16_t port, int recv_timeout_ms, std::string* error) {
  auto fail = [&](const char* text) {
    if (error) *error = text;
    return vnet::kNoSocket;
  };
  WSADATA data;
  if (WSAStartup(0x0202, &data) != 0) return fail("Winsock unavailable");
  const int fd = zwin::open_socket(AF_INET, SOCK_DGRAM, 0, false);
  if (fd < 0) {
    WSACleanup();
    return fail("no socket");
  }
  vnet::udp_resets_off(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(ip);
  // Connecting a datagram socket sends nothing. It fixes the peer, so send and recv need no
  // address and packets from other senders are filtered out; success does not show that a relay is
  // listening.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    WSACleanup();
    return fail("cannot reach the relay's UDP port");
  }
  vnet::set_timeout(fd, SO_RCVTIMEO, recv_timeout_ms);
  return static_cast<Socket>(fd);
}

bool send(Socket s, const void* data, size_t size) {
  const ssize_t n = ::send(fd_of(s), data, size, zwin::kSendNoSignal);
  return n >= 0 && static_cast<size_t>(n) == size;
}

int recv(Socket s, void* buffer, size_t size) {
  // MSG_TRUNC makes recv return the packet's real length even when it was cut. With a 1500-byte
  // buffer, a 2000-byte packet returns 1501, so the caller can tell it from one that fits exactly.
  const ssize_t n = ::recv(fd_of(s), buffer, size, MSG_TRUNC);
  if (n >= 0) return static_cast<size_t>(n) > size ? static_cast<int>(size + 1) : static_cast<int>(n);
  switch (errno) {
    case EINTR:
    case EAGAIN:
    case EINPROGRESS:
    // Refusals and resets are echoes of earlier sends to a port that had no listener. Reporting
    // them as "nothing came" lets a receive loop carry on.
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
      return 0;
    default:
      return -1;
  }
}

void close(Socket s) {
  // A failed open has already undone its Winsock start, so returning here avoids undoing it twice.
  if (s == vnet::kNoSocket) return;
  ::close(fd_of(s));
  WSACleanup();
}

}  // namespace zolt::udp
