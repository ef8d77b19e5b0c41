/*
 * Fills in Winsock calls on top of BSD sockets, poll and getifaddrs. The socket calls translate
 * their arguments and report failure through errno, while GetAdaptersAddresses returns its error
 * code directly. That call works in two stages: it gathers the host's entries into one Iface per
 * interface, then measures and writes them as linked records in the caller's single buffer.
 */
#include "win/socket.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "win/platform.h"

namespace {

struct Address {
  sockaddr_storage storage;  // 128 bytes, zeroed past the address
  BYTE prefix;
};

// Gathers the entries getifaddrs returns for one interface name; type stays IF_TYPE_OTHER unless a
// loopback flag or a known link entry says more.
struct Iface {
  std::string name;
  unsigned flags = 0;
  DWORD type = IF_TYPE_OTHER;
  std::vector<Address> addresses;
};

constexpr size_t kAdapterSize = sizeof(IP_ADAPTER_ADDRESSES);
// Each address takes 48 + 128 = 176 bytes, room for either family, and a multiple of 16 so that
// the next record stays aligned.
constexpr size_t kUnicastSize = sizeof(IP_ADAPTER_UNICAST_ADDRESS) + sizeof(sockaddr_storage);
static_assert(sizeof(sockaddr_storage) == 128);

// Rounds up to 16 bytes with room for the terminator: 4 or 15 characters take 16 bytes, 16 take
// 32.
size_t name_size(const Iface& i) { return (i.name.size() & ~size_t{15}) + 16; }
// Counts 4 bytes per wide character, terminator included: a 4-character name needs 20 bytes and
// takes 32.
size_t wide_size(const Iface& i) { return ((i.name.size() + 1) * 4 + 15) & ~size_t{15}; }

BYTE prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* bytes;
  size_t n;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return 0;
  }
  int bits = 0;
  for (size_t k = 0; k < n; ++k) bits += std::popcount(bytes[k]);
  return static_cast<BYTE>(bits);
}

// The interface type a link-layer entry names, or 0 for one not tracked.
DWORD link_type(zwin::LinkKind kind) {
  if (kind == zwin::LinkKind::ethernet) return IF_TYPE_ETHERNET_CSMACD;
  if (kind == zwin::LinkKind::loopback) return IF_TYPE_SOFTWARE_LOOPBACK;
  return 0;
}

// Finds or appends. The reference is good only until the next call, since appending may move the
// vector's elements.
Iface& iface_named(std::vector<Iface>& list, const char* name) {
  for (Iface& i : list) {
    if (i.name == name) return i;
  }
  list.emplace_back();
  list.back().name = name;
  return list.back();
}

}  // namespace

extern "C" int WSAStartup(WORD version, WSADATA* data) {
  // Writing to a closed connection must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (data) {
    std::memset(data, 0, sizeof *data);
    // Whatever version is asked for is reported as supported.
    data->wVersion = version;
    data->wHighVersion = version;
    std::strcpy(data->szDescription, "BSD sockets");
  }
  return 0;
}

extern "C" int WSACleanup() { return 0; }

extern "C" int WSAIoctl(int socket, DWORD code, const void* in, DWORD in_size, void*, DWORD, DWORD* returned,
                        void*, void*) {
  if (returned) *returned = 0;
  // Accepted with nothing to do.
  if (code == SIO_UDP_CONNRESET) return 0;
  if (code == SIO_KEEPALIVE_VALS && in && in_size >= sizeof(tcp_keepalive)) {
    tcp_keepalive ka;
    std::memcpy(&ka, in, sizeof ka);
    const int on = ka.onoff != 0;
    ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (on) {
      // Winsock gives milliseconds, the socket options take whole seconds: 7500 becomes 7, and
      // anything under 2000 becomes 1, because 0 is not a valid interval.
      int idle = static_cast<int>(ka.keepalivetime / 1000);
      int gap = static_cast<int>(ka.keepaliveinterval / 1000);
      if (idle < 2) idle = 1;
      if (gap < 2) gap = 1;
      ::setsockopt(socket, IPPROTO_TCP, zwin::kTcpKeepIdle, &idle, sizeof idle);
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &gap, sizeof gap);
    }
    return 0;
  }
  errno = EOPNOTSUPP;
  return -1;
}

// Built on poll, so no descriptor number ever indexes a host fd_set beyond
// the caller's own sets.
extern "C" int zwin_ws_select(int, fd_set* read, fd_set* write, fd_set* error, const timeval* timeout) {
  std::vector<pollfd> fds;
  for (int fd = 0; fd < FD_SETSIZE; ++fd) {
    short events = 0;
    if (read && FD_ISSET(fd, read)) events |= POLLIN;
    if (write && FD_ISSET(fd, write)) events |= POLLOUT;
    if (error && FD_ISSET(fd, error)) events |= POLLPRI;
    if (events) fds.push_back(pollfd{fd, events, 0});
  }
  timespec ts{};
  if (timeout) {
    ts.tv_sec = timeout->tv_sec;
    // Microseconds to nanoseconds: 250,000 becomes 250,000,000.
    ts.tv_nsec = timeout->tv_usec * 1000;
  }
  const int r = zwin::poll_until(fds.data(), fds.size(), timeout ? &ts : nullptr);
  if (r < 0) return -1;
  for (const pollfd& p : fds) {
    // poll flags a closed descriptor in its own entry, whereas select fails as a whole. This check
    // comes before the sets are cleared, so a failed call leaves them as they were.
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
  }
  if (read) FD_ZERO(read);
  if (write) FD_ZERO(write);
  if (error) FD_ZERO(error);
  int ready = 0;
  // An event was requested only if its set was given, so the pointers used below are not null. A
  // descriptor ready in two sets counts twice, as with select.
  for (const pollfd& p : fds) {
    // The conditions under which select reports each set.
    if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      FD_SET(p.fd, read);
      ++ready;
    }
    if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLERR))) {
      FD_SET(p.fd, write);
      ++ready;
    }
    if ((p.events & POLLPRI) && (p.revents & POLLPRI)) {
      FD_SET(p.fd, error);
      ++ready;
    }
  }
  return ready;
}

extern "C" ULONG GetAdaptersAddresses(ULONG family, ULONG, void*, void* buffer, ULONG* size) {
  if (!size) return ERROR_INVALID_PARAMETER;  // nowhere to report the size needed
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  std::vector<Iface> ifaces;
  for (const ifaddrs* e = list; e; e = e->ifa_next) {
    if (!e->ifa_name) continue;
    // getifaddrs lists an interface once per address, so entries are merged by name. This comes
    // before the address tests, so an interface without a matching address is still listed.
    Iface& i = iface_named(ifaces, e->ifa_name);
    i.flags = e->ifa_flags;
    if (i.flags & IFF_LOOPBACK) i.type = IF_TYPE_SOFTWARE_LOOPBACK;
    const sockaddr* a = e->ifa_addr;
    if (!a) continue;
    if (const zwin::LinkKind kind = zwin::link_kind(a); kind != zwin::LinkKind::not_link) {
      if (const DWORD t = link_type(kind)) i.type = t;
      continue;
    }
    if (a->sa_family != AF_INET && a->sa_family != AF_INET6) continue;
    // Family 0 asks for both IPv4 and IPv6.
    if (family != 0 && family != a->sa_family) continue;
    Address addr{};
    std::memcpy(&addr.storage, a, a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    addr.prefix = prefix_of(e->ifa_netmask);
    i.addresses.push_back(addr);
  }
  ::freeifaddrs(list);
  if (ifaces.empty()) return ERROR_NO_DATA;

  size_t needed = 0;
  // Must add up exactly what the writing loop advances by. An interface eth0 with one address
  // needs 112 + 16 + 32 + 176 = 336 bytes.
  for (const Iface& i : ifaces) needed += kAdapterSize + name_size(i) + wide_size(i) + kUnicastSize * i.addresses.size();
  if (!buffer || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  // The zeroes also end the lists: the last adapter and the last address keep a null Next.
  std::memset(out, 0, needed);
  IP_ADAPTER_ADDRESSES* prev = nullptr;
  size_t at = 0;
  for (const Iface& i : ifaces) {
    // The records point into this same buffer, so a caller cannot move it by copying the bytes.
    auto* rec = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(out + at);
    if (prev) prev->Next = rec;
    prev = rec;
    at += kAdapterSize;
    char* name = reinterpret_cast<char*>(out + at);
    std::memcpy(name, i.name.c_str(), i.name.size() + 1);
    at += name_size(i);
    auto* wide = reinterpret_cast<wchar_t*>(out + at);
    // Going through unsigned char keeps bytes from 0x80 up from turning negative; the <= copies
    // the terminator too.
    for (size_t k = 0; k <= i.name.size(); ++k) wide[k] = static_cast<unsigned char>(i.name.c_str()[k]);
    at += wide_size(i);
    rec->Length = kAdapterSize;
    rec->IfIndex = ::if_nametoindex(i.name.c_str());
    rec->AdapterName = name;
    rec->Description = wide;
    rec->FriendlyName = wide;
    rec->Mtu = 1500;
    rec->IfType = i.type;
    rec->OperStatus = (i.flags & IFF_UP) && (i.flags & IFF_RUNNING) ? IfOperStatusUp : IfOperStatusDown;
    IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
    for (const Address& a : i.addresses) {
      auto* u = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(out + at);
      auto* sa = reinterpret_cast<sockaddr*>(out + at + sizeof(IP_ADAPTER_UNICAST_ADDRESS));
      std::memcpy(sa, &a.storage, sizeof a.storage);
      u->Length = 40;
      u->Address.lpSockaddr = sa;
      // The sizes of sockaddr_in and sockaddr_in6, not of the 128-byte slot.
      u->Address.iSockaddrLength = sa->sa_family == AF_INET ? 16 : 28;
      u->OnLinkPrefixLength = a.prefix;
      if (last) {
        last->Next = u;
      } else {
        rec->FirstUnicastAddress = u;
      }
      last = u;
      at += kUnicastSize;
    }
  }
  return 0;
}
