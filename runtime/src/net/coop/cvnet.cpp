/*
 * Gives the game datagram sockets that exist only inside the co-op node: calls work on a slot of
 * the node's socket table and return negative error codes. A send goes out through `cmp_route`; an
 * arriving datagram enters at `cvnet_seam_deliver`, which queues a heap copy on the socket bound
 * to its port, and receive, poll and select look at that queue. The node lock guards the table,
 * queues and counters. Blocking calls give it up in short steps, so after a step they look the
 * descriptor up again.
 */
#include "net/coop/cvnet.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/coop/cldn.h"
#include "net/node/cerr.h"
#include "net/node/ctransport.h"

namespace zolt::coop {

// Header and payload share one allocation, with the bytes running on from `data`. The queue
// holding the pointer owns it until a receive, an eviction or a close frees it.
struct CVDgram {
  uint32_t src;
  uint16_t src_port;
  uint16_t length;
  uint8_t data[1];  // `length` bytes
};

namespace {

constexpr int64_t kStepNs = 1000000;
constexpr size_t kHexMax = 192;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Limits logging to the first eight events and then every 500th: counts 1 to 8, 500, 1000 and so
// on.
bool sparse(uint64_t n) { return n <= 8 || n % 500 == 0; }

// Scoped node lock, so the early error returns below release it too.
struct Held {
  coop_node* node;
  explicit Held(coop_node* n) : node(n) { cnode_lock(node); }
  ~Held() { cnode_unlock(node); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// Maps a descriptor to its slot by its distance from `kFirstVirtualFd`; null if out of range or
// not open. The pointer is good only while the lock stays held, since a close may clear the slot
// and a later open reuse it.
CVSock* sock(coop_node* node, int fd) {
  if (node->ldn == nullptr || fd < kFirstVirtualFd || fd >= kFirstVirtualFd + static_cast<int>(kVirtualSockets)) {
    return nullptr;
  }
  CVSock* s = &node->ldn->socks[fd - kFirstVirtualFd];
  return s->in_use ? s : nullptr;
}

// Lower-case hexadecimal of at most `max` bytes, no separators.
void hex(const uint8_t* data, size_t size, size_t max, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t n = size < max ? size : max;
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  out[2 * n] = '\0';
}

// Reads port and address, both big-endian, into host order: 10 02 1F 90 A9 FE 07 01 gives port
// 8080 and 169.254.7.1. The first two bytes are not looked at, and on failure the outputs stay
// untouched.
bool read_addr(const uint8_t* a, size_t length, uint32_t* address, uint16_t* port) {
  if (a == nullptr || length < 8) return false;
  *port = static_cast<uint16_t>(a[2] << 8 | a[3]);
  *address = static_cast<uint32_t>(a[4]) << 24 | static_cast<uint32_t>(a[5]) << 16 |
             static_cast<uint32_t>(a[6]) << 8 | a[7];
  return true;
}

// Compares ports alone, whatever address each socket is bound to. Bind and `ephemeral` rely on it
// to keep a port with one socket, which lets delivery stop at its first match.
bool port_held(coop_node* node, uint16_t port, const CVSock* except) {
  for (const CVSock& s : node->ldn->socks) {
    if (&s != except && s.in_use && s.bound && s.port == port) return true;
  }
  return false;
}

// The next free ephemeral port, 0 when every one is held.
uint16_t ephemeral(coop_node* node, const CVSock* self) {
  for (int tries = 0; tries < 65536 - kFirstEphemeralPort; ++tries) {
    uint16_t p = node->next_vport;
    if (p < kFirstEphemeralPort) p = kFirstEphemeralPort;
    // The cursor moves on even when the port is taken, and wraps after 65535. A port just closed
    // is therefore not handed out again until the cursor comes round.
    node->next_vport = p == 65535 ? kFirstEphemeralPort : static_cast<uint16_t>(p + 1);
    if (!port_held(node, p, self)) return p;
  }
  return 0;
}

bool has_network(coop_node* node) {
  return (node->ldn_state == 3 || node->ldn_state == 5) && node->mp->ldn.base != 0;
}

uint32_t own_address(coop_node* node) {
  return node->mp->ldn.base | static_cast<uint32_t>(node->mp->ldn.node_id + 1);
}

// Walks the ring from `head`, wrapping at its end. The old pointers stay in the array, but a zero
// count keeps them from being used.
void free_queue(CVSock* s) {
  for (int i = 0; i < s->count; ++i) std::free(s->queue[(s->head + i) % kVsockQueue]);
  s->head = s->count = 0;
}

bool readable(const CVSock* s) { return s->count > 0; }

// One step of a blocking call: the node lock is given up for at most 1 ms,
// less when a datagram arrives. A pending state change, or a wait hook of the
// runtime's, takes the node's own wait.
void step(coop_node* node) {
  CLdn* l = node->ldn;
  if (node->notify || node->cfg.wait != nullptr || !l->arrived_ready) {
    cldn_wait(node, kStepNs);
    return;
  }
  // The timed wait takes an absolute time, and `arrived` must use this same monotonic clock.
  // Nanoseconds must stay below one second, hence the carry: 999,500,000 plus 1,000,000 becomes
  // 500,000 in the next second.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += kStepNs;
  if (until.tv_nsec >= 1000000000) {
    until.tv_nsec -= 1000000000;
    ++until.tv_sec;
  }
  // Needs the lock held and releases it while waiting. The result is ignored because callers test
  // their condition again after a timeout, a signal or a spurious wake.
  pthread_cond_timedwait(&l->arrived, &node->lock.m, &until);
}

// One condition serves all sockets, so every waiter is woken and each checks its own descriptor.
void wake(coop_node* node) {
  if (node->ldn->arrived_ready) pthread_cond_broadcast(&node->ldn->arrived);
}

// Repeats `look` under the lock until it returns non-zero or time runs out. It looks before
// waiting, so a timeout of 0 is a plain check. A negative timeout waits about 100 ms, not forever,
// and may then return 0.
template <typename F>
int wait_ready(coop_node* node, int timeout_ms, F look) {
  const int64_t span = timeout_ms < 0 ? 100 : timeout_ms;
  const int64_t deadline = cplat_now_ms() + span;
  // The step count bounds the loop beside the clock: a timeout of 10 allows at most 12 steps.
  for (int64_t steps = span + 2; steps > 0; --steps) {
    const int n = look();
    if (n != 0) return n;
    if (cplat_now_ms() >= deadline) break;
    step(node);
  }
  // Catches what arrived during the last step.
  return look();
}

}  // namespace

// Inverse of `read_addr`: a length byte of 16, family 2, then port and address big-endian. The
// last eight bytes stay zero.
void cvnet_sockaddr(uint8_t out[16], uint32_t address, uint16_t port) {
  std::memset(out, 0, 16);
  out[0] = 16;
  out[1] = 2;
  out[2] = static_cast<uint8_t>(port >> 8);
  out[3] = static_cast<uint8_t>(port);
  out[4] = static_cast<uint8_t>(address >> 24);
  out[5] = static_cast<uint8_t>(address >> 16);
  out[6] = static_cast<uint8_t>(address >> 8);
  out[7] = static_cast<uint8_t>(address);
}

bool coop_vnet_is(coop_node* node, int fd) {
  Held h(node);
  return sock(node, fd) != nullptr;
}

// Accepts only IPv4 datagram sockets (domain 2, type 2, protocol 0 or UDP's 17), and only once the
// service has left state 0. The low 16 bits of `type` are the kind and bit 29 asks for
// non-blocking, so 0x20000002 is a non-blocking datagram socket. The lowest free slot is taken, so
// a closed descriptor number may soon return.
int coop_vnet_socket(coop_node* node, int domain, int type, int protocol) {
  Held h(node);
  if (node->ldn == nullptr || domain != 2 || (type & 0xFFFF) != 2 || (protocol != 0 && protocol != 17) ||
      node->ldn_state == 0) {
    return -kErrNetworkDown;
  }
  for (int i = 0; i < static_cast<int>(kVirtualSockets); ++i) {
    CVSock& s = node->ldn->socks[i];
    if (s.in_use) continue;
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    s.in_use = true;
    s.nonblock = (type & (1 << 29)) != 0;
    const int fd = kFirstVirtualFd + i;
    coop_logf(node, "sock: Socket(%d, %#x, %d) -> virtual %#x%s", domain, static_cast<unsigned>(type), protocol,
              static_cast<unsigned>(fd), s.nonblock ? " (non-blocking)" : "");
    return fd;
  }
  return -kErrTooManyOpen;
}

// Failures are gathered in `rc` instead of returned at once, so each attempt reaches the log line.
// The socket changes only after every check has passed.
int coop_vnet_bind(coop_node* node, int fd, const uint8_t* address, size_t length) {
  Held h(node);
  uint32_t addr = 0;
  uint16_t port = 0;
  int rc = 0;
  CVSock* s = nullptr;
  if (!read_addr(address, length, &addr, &port)) {
    rc = -kErrInvalid;
  } else if ((s = sock(node, fd)) == nullptr) {
    rc = -kErrBadDescriptor;
  } else if (s->bound) {
    // Address 0 accepts datagrams for any destination; otherwise only the node's own address on a
    // current network will do.
    rc = -kErrInvalid;
  } else if (addr != 0 && !(node->mp->ldn.base != 0 && addr == own_address(node))) {
    rc = -kErrAddressUnavailable;
  } else if (port != 0 && port_held(node, port, s)) {
    rc = -kErrAddressInUse;
  } else {
    if (port == 0) port = ephemeral(node, s);
    if (port == 0) {
      rc = -kErrAddressInUse;
    } else {
      s->addr = addr;
      s->port = port;
      s->bound = true;
    }
  }
  char ip[16];
  mp::ipstr(addr, ip);
  coop_logf(node, "sock: Bind(%#x, %s:%u) -> %d", static_cast<unsigned>(fd), ip, port, rc);
  return rc;
}

int coop_vnet_close(coop_node* node, int fd) {
  Held h(node);
  CVSock* s = sock(node, fd);
  if (s == nullptr) return -kErrBadDescriptor;
  coop_logf(node, "sock: Close(%#x): %llu sent (%llu broadcast), %llu received, %llu dropped by a full queue",
            static_cast<unsigned>(fd), static_cast<unsigned long long>(s->sent),
            static_cast<unsigned long long>(s->broadcasts), static_cast<unsigned long long>(s->received),
            static_cast<unsigned long long>(s->dropped));
  // Must come before the clearing, which wipes the queue pointers and the count needed to free
  // them.
  free_queue(s);
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  // A receiver blocked on this descriptor wakes, finds the slot closed and returns the
  // bad-descriptor error.
  wake(node);
  return 0;
}

// Reads up to four bytes as a little-endian number. Only SO_BROADCAST is kept; other options
// succeed and are merely logged. The flag does not gate sending, it just changes the log text of a
// broadcast.
int coop_vnet_setsockopt(coop_node* node, int fd, int level, int option, const uint8_t* value, size_t size) {
  Held h(node);
  CVSock* s = sock(node, fd);
  if (s == nullptr) return -kErrBadDescriptor;
  uint32_t shown = 0;
  for (size_t i = 0; value != nullptr && i < size && i < 4; ++i) shown |= static_cast<uint32_t>(value[i]) << (8 * i);
  const bool broadcast = level == 0xFFFF && option == 0x20;
  if (broadcast) s->broadcast = shown != 0;
  coop_logf(node, "sock: SetSockOpt(%#x, level %#x, option %#x, %u bytes, %#x)%s", static_cast<unsigned>(fd),
            static_cast<unsigned>(level), static_cast<unsigned>(option), static_cast<unsigned>(size), shown,
            broadcast ? ": SO_BROADCAST" : "");
  return 0;
}

int coop_vnet_getsockopt(coop_node* node, int fd, int level, int option, uint8_t* out, uint32_t* length) {
  Held h(node);
  CVSock* s = sock(node, fd);
  if (s == nullptr) return -kErrBadDescriptor;
  uint32_t value = 0;
  if (level == 0xFFFF && option == 0x20) value = s->broadcast ? 1 : 0;
  // SO_TYPE: 2 is the datagram type, the one kind `coop_vnet_socket` opens.
  if (level == 0xFFFF && option == 0x1008) value = 2;
  if (out != nullptr && length != nullptr) {
    // `*length` is the caller's buffer size on entry, and that whole span is cleared. With 8, four
    // value bytes and four zeros are written and `*length` becomes 4; with 2, only the low two
    // bytes fit. Unknown options read as 0.
    std::memset(out, 0, *length);
    const uint32_t n = *length < 4 ? *length : 4;
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    if (*length > 4) *length = 4;
  }
  return 0;
}

int coop_vnet_getsockname(coop_node* node, int fd, uint8_t* out, uint32_t* length) {
  Held h(node);
  CVSock* s = sock(node, fd);
  if (s == nullptr) return -kErrBadDescriptor;
  // Writes a full 16 bytes without consulting `*length`, so `out` must have that room.
  if (out != nullptr) cvnet_sockaddr(out, s->addr, s->bound ? s->port : 0);
  if (length != nullptr) *length = 16;
  return 0;
}

int coop_vnet_fcntl(coop_node* node, int fd, int command, int argument) {
  Held h(node);
  CVSock* s = sock(node, fd);
  if (s == nullptr) return -kErrBadDescriptor;
  // Command 3 reads the flags: 2 for read-write, plus 4 when non-blocking. Command 4 sets them,
  // and only bit 4 counts.
  if (command == 3) return s->nonblock ? 6 : 2;
  if (command == 4) s->nonblock = (argument & 4) != 0;
  return 0;
}

int64_t coop_vnet_sendto(coop_node* node, int fd, const uint8_t* data, size_t size, int, const uint8_t* address,
                         size_t length) {
  Held h(node);
  uint32_t dst = 0;
  uint16_t dport = 0;
  if (size > kDgramPayloadMax) return -kErrMessageSize;
  if (!read_addr(address, length, &dst, &dport)) return -kErrNeedAddress;
  CVSock* s = sock(node, fd);
  if (s == nullptr) return -kErrBadDescriptor;
  const uint32_t base = node->mp->ldn.base;
  const bool net = has_network(node);
  const bool broadcast = dst == kAllOnes || (net && dst == (base | 0xFF));
  char ip[16];
  mp::ipstr(dst, ip);
  if (!net || (dst != kAllOnes && (dst & 0xFFFFFF00u) != base)) {
    if (sparse(++s->unreachable)) {
      coop_logf(node, "sock: SendTo(%#x, %llu bytes, %s:%u) -> -%lld", static_cast<unsigned>(fd),
                static_cast<unsigned long long>(size), ip, dport, static_cast<long long>(kErrNetworkUnreachable));
    }
    return -kErrNetworkUnreachable;
  }
  // Binds on first send, so that the datagram carries a source port to which replies can be
  // delivered.
  if (!s->bound) {
    const uint16_t p = ephemeral(node, s);
    if (p == 0) return -kErrAddressInUse;
    s->port = p;
    s->addr = 0;
    s->bound = true;
  }
  // `sent` includes broadcasts, so the numbers logged for direct sends can skip.
  const uint64_t n = ++s->sent;
  char text[2 * kHexMax + 1];
  if (broadcast) {
    const uint64_t b = ++s->broadcasts;
    if (sparse(b)) {
      hex(data, size, b <= 8 ? kHexMax : 4, text);
      coop_logf(node, "sock: broadcast #%llu on %#x, %llu bytes to %s:%u%s: %s", static_cast<unsigned long long>(b),
                static_cast<unsigned>(fd), static_cast<unsigned long long>(size), ip, dport,
                s->broadcast ? "" : " (SO_BROADCAST not set)", text);
    }
  } else if (sparse(n)) {
    hex(data, size, kHexMax, text);
    coop_logf(node, "sock: send #%llu on %#x, %llu bytes to %s:%u%s%s", static_cast<unsigned long long>(n),
              static_cast<unsigned>(fd), static_cast<unsigned long long>(size), ip, dport, n <= 8 ? ": " : "",
              n <= 8 ? text : "");
  }
  // Runs with the lock held. Its outcome is not checked: as with UDP, the returned size does not
  // promise arrival.
  cmp_route(node, node->mp->ldn.node_id, own_address(node), s->port, dst, dport, data, size);
  return static_cast<int64_t>(size);
}

int64_t coop_vnet_recvfrom(coop_node* node, int fd, uint8_t* buffer, size_t size, int flags, uint8_t* from,
                           uint32_t* from_length) {
  Held h(node);
  for (;;) {
    // Looked up on every pass, because the socket may have been closed while `step` had released
    // the lock.
    CVSock* s = sock(node, fd);
    if (s == nullptr) return -kErrBadDescriptor;
    if (s->count > 0) {
      CVDgram* d = s->queue[s->head];
      // A short buffer truncates: 100 bytes read into 64 return 64, and the rest is lost when the
      // datagram leaves the queue.
      const size_t n = size < d->length ? size : d->length;
      if (n > 0 && buffer != nullptr) std::memcpy(buffer, d->data, n);
      if (from != nullptr) {
        cvnet_sockaddr(from, d->src, d->src_port);
        if (from_length != nullptr) *from_length = 16;
      }
      // Flag 2 is a peek: the datagram stays queued and uncounted, and the next call sees it
      // again.
      if ((flags & 2) == 0) {
        s->head = static_cast<int>((s->head + 1) % kVsockQueue);
        --s->count;
        const uint64_t r = ++s->received;
        if (sparse(r)) {
          char ip[16];
          mp::ipstr(d->src, ip);
          coop_logf(node, "sock: received #%llu on %#x: %u bytes from %s:%u", static_cast<unsigned long long>(r),
                    static_cast<unsigned>(fd), static_cast<unsigned>(d->length), ip, d->src_port);
        }
        std::free(d);
      }
      return static_cast<int64_t>(n);
    }
    // Reached only with an empty queue, so datagrams already queued can still be read after the
    // transport stops. Flag 0x80 makes this one call non-blocking. A blocking call has no timeout;
    // it ends with data, a close or the transport stopping.
    if ((flags & 0x80) != 0 || s->nonblock || !node->mp->running || node->mp->stop.load()) return -kErrWouldBlock;
    step(node);
  }
}

// Takes no lock itself, so the caller must hold the node lock. Datagrams with no matching socket
// are dropped silently.
void cvnet_seam_deliver(coop_node* node, uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port,
                        const uint8_t* data, size_t size) {
  if (node->ldn == nullptr || size > kDgramPayloadMax) return;
  CVSock* s = nullptr;
  for (CVSock& k : node->ldn->socks) {
    if (k.in_use && k.bound && k.port == dst_port) {
      s = &k;
      break;
    }
  }
  // A socket bound to a specific address takes only datagrams sent to exactly that address, so
  // broadcasts reach just those bound to 0.
  if (s == nullptr || (s->addr != 0 && s->addr != dst)) return;
  auto* d = static_cast<CVDgram*>(std::malloc(sizeof(CVDgram) + size));
  if (d == nullptr) return;
  d->src = src;
  d->src_port = src_port;
  d->length = static_cast<uint16_t>(size);
  if (size > 0) std::memcpy(d->data, data, size);
  // A full queue gives up its oldest datagram for the new one. As the new copy is already
  // allocated, running out of memory never costs a queued datagram.
  if (s->count == static_cast<int>(kVsockQueue)) {
    std::free(s->queue[s->head]);
    s->head = static_cast<int>((s->head + 1) % kVsockQueue);
    --s->count;
    ++s->dropped;
  }
  s->queue[(s->head + s->count) % kVsockQueue] = d;
  ++s->count;
  wake(node);
  const uint64_t n = ++node->ldn->deliveries;
  if (sparse(n)) {
    char a[16], b[16], text[2 * kHexMax + 1];
    mp::ipstr(src, a);
    mp::ipstr(dst, b);
    hex(data, size, kHexMax, text);
    coop_logf(node, "sock: delivered #%llu to %#x: %zu bytes from %s:%u to %s:%u%s%s",
              static_cast<unsigned long long>(n), static_cast<unsigned>(kFirstVirtualFd + (s - node->ldn->socks)),
              size, a, src_port, b, dst_port, n <= 8 ? ": " : "", n <= 8 ? text : "");
  }
}

int coop_vnet_poll(coop_node* node, CVPoll* items, size_t count, int timeout_ms) {
  if (items == nullptr) count = 0;
  Held h(node);
  return wait_ready(node, timeout_ms, [&] {
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
      CVPoll& p = items[i];
      p.revents = 0;
      // Negative descriptors are skipped and do not count as ready.
      if (p.fd < 0) continue;
      const CVSock* s = sock(node, p.fd);
      if (s == nullptr) {
        // Marks a descriptor that is not open. It counts as ready, so a socket closed during the
        // wait ends the poll.
        p.revents = 0x20;
      } else {
        // Sockets count as writable at any time, so asking for 0x04 returns at once. The input
        // bits 0x01 and 0x40 need a queued datagram.
        p.revents = static_cast<uint16_t>(p.events & (readable(s) ? 0x45 : 0x04));
      }
      ready += p.revents != 0;
    }
    return ready;
  });
}

int coop_vnet_select(coop_node* node, int count, uint64_t* read_set, uint64_t* write_set, uint64_t* error_set,
                     int timeout_ms) {
  if (count < 0) return -kErrInvalid;
  Held h(node);
  // The local bitmaps are 16 words of 64 bits, hence the cap at 1024. Words are rounded up: 65
  // descriptors take 2.
  const int n = count > 1024 ? 1024 : count;
  const size_t words = (static_cast<size_t>(n) + 63) / 64;
  // The caller's sets are both request and result, so the request is copied and the sets are
  // written only at the end. A bad descriptor returns with them unchanged.
  uint64_t in[3][16] = {};
  uint64_t* sets[3] = {read_set, write_set, error_set};
  for (int k = 0; k < 3; ++k) {
    if (sets[k] != nullptr) std::memcpy(in[k], sets[k], words * 8);
  }
  // Descriptor 70 is bit 6 of word 1.
  auto has = [&](int k, int fd) { return (in[k][fd / 64] >> (fd % 64) & 1) != 0; };
  for (int fd = 0; fd < n; ++fd) {
    if ((has(0, fd) || has(1, fd) || has(2, fd)) && sock(node, fd) == nullptr) return -kErrBadDescriptor;
  }
  uint64_t out[3][16] = {};
  const int ready = wait_ready(node, timeout_ms, [&] {
    std::memset(out, 0, sizeof out);
    int c = 0;
    for (int fd = 0; fd < n; ++fd) {
      const CVSock* s = sock(node, fd);
      // A socket closed during the wait simply stops being reported; the descriptor check ran
      // once, before waiting.
      if (s == nullptr) continue;
      const uint64_t bit = uint64_t{1} << (fd % 64);
      // Counts bits, not sockets: one that is both readable and writable adds 2. Nothing sets a
      // bit in the error set, so it comes back empty.
      if (has(0, fd) && readable(s)) out[0][fd / 64] |= bit, ++c;
      if (has(1, fd)) out[1][fd / 64] |= bit, ++c;
    }
    return c;
  });
  for (int k = 0; k < 3; ++k) {
    if (sets[k] != nullptr) std::memcpy(sets[k], out[k], words * 8);
  }
  return ready;
}

}  // namespace zolt::coop
