/*
 * Gives a game BSD-style datagram sockets that exist only in this process, held in a table indexed
 * by socket number. A send builds a Datagram and hands it to the link, or straight back to inbound
 * when it is for the own address; inbound queues arrivals on matching sockets and wakes the
 * receivers. One mutex guards the table and all socket state, and one condition variable serves
 * every waiting receiver. The link runs its receiver under its own lock, and that receiver takes
 * lock_, so the link is called while lock_ is not held; the opposite order could deadlock.
 */
#include "net/vsock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/log.h"

namespace zolt::vsock {

namespace {

using vnet::Datagram;
using vnet::ip_str;

// Level goes in the high half and option in the low: level 6, option 1 gives 0x600000001. The
// casts through uint32_t stop a negative option from sign-extending over the level.
uint64_t option_key(int level, int option) {
  return static_cast<uint64_t>(static_cast<uint32_t>(level)) << 32 | static_cast<uint32_t>(option);
}

// Copied rather than dereferenced because an option buffer need not be aligned for 64 bits.
int64_t read_i64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// seconds x 10^6 + microseconds, saturating: a game's garbage must not wrap
// into a short (or negative) timeout.
int64_t timeval_us(int64_t seconds, int64_t micros) {
  int64_t us;
  if (__builtin_mul_overflow(seconds, int64_t{1000000}, &us))
    return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  int64_t total;
  // The sum can overflow only when both parts have the same sign, so the sign of `micros` picks
  // the end to stop at. In range, 1 s and 500000 us give 1500000.
  if (__builtin_add_overflow(us, micros, &total))
    return micros < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return total;
}

void log_datagram(const char* verb, int number, const Datagram& d) {
  logf(LogLevel::debug, "net", "udp fd %d %s %s:%u -> %s:%u, %zu bytes: %s", number, verb, ip_str(d.src_ip).c_str(),
       d.src_port, ip_str(d.dst_ip).c_str(), d.dst_port, d.payload.size(),
       hex_head(d.payload.data(), d.payload.size()).c_str());
}

// A room is a /24 network: own address 0x0A0D0507 gives 0x0A0D05FF.
uint32_t room_broadcast(uint32_t own) { return (own & 0xFFFFFF00u) | 0xFF; }

}  // namespace

std::string hex_head(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  // Caps the log line at 192 bytes. Groups of 16 are parted by a bar, and the trailing dots show
  // that the payload went on.
  const size_t n = std::min<size_t>(size, 192);
  std::string text;
  text.reserve(n * 3 + 2 * (n / 16) + 4);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += (i % 16 == 0) ? " | " : " ";
    text.push_back(digits[data[i] >> 4]);
    text.push_back(digits[data[i] & 15]);
  }
  if (size > n) text += " ...";
  return text;
}

// With a link of its own the stack registers for that link's datagrams. With none it registers
// nothing here, and its owner must feed inbound, as stack() does.
Stack::Stack(std::shared_ptr<vnet::Link> link) : link_(std::move(link)) {
  if (link_) link_->set_receiver([this](const Datagram& d) { inbound(d); });
}

Stack::~Stack() {
  // Waits for a delivery in flight: the link runs receivers under its lock.
  if (link_) link_->set_receiver({});
}

// Takes the link and own address together, for use before lock_ is taken. Own address 0 covers
// both "no link" and "no address yet", so a non-zero one also proves that `link` is not null.
Stack::Route Stack::route() const {
  Route r;
  r.link = link_ ? link_ : vnet::current_link();
  r.own = r.link ? r.link->local_ip() : 0;
  return r;
}

// The caller holds lock_. Numbers come from the game, so those out of range give null just as free
// slots do.
Stack::Sock* Stack::find(int number) {
  if (number < 0 || number >= kMaxSockets) return nullptr;
  return table_[number].get();
}

bool Stack::is_socket(int number) {
  std::lock_guard<std::mutex> g(lock_);
  return find(number) != nullptr;
}

Ret Stack::socket(int family, int type, int protocol) {
  // The low 28 bits of `type` are the socket type; flags such as non-blocking sit above them and
  // must be masked off before comparing.
  if (family != kAfInet || (type & 0x0FFFFFFF) != kSockDgram) return ret_err(kENETDOWN);
  if (protocol != 0 && protocol != kIpprotoUdp) return ret_err(kEPROTONOSUPPORT);
  std::lock_guard<std::mutex> g(lock_);
  // Hands out the lowest free number, so a closed number is soon used again.
  for (int n = 0; n < kMaxSockets; ++n) {
    if (table_[n]) continue;
    auto sock = std::make_shared<Sock>();
    sock->nonblocking = (type & kSockNonblock) != 0;
    table_[n] = std::move(sock);
    return ret_ok(static_cast<uint32_t>(n));
  }
  return ret_err(kEMFILE);
}

bool Stack::port_free(uint16_t port, uint32_t ip, const Sock& sock) const {
  for (const auto& other : table_) {
    if (!other || other.get() == &sock || !other->bound || other->port != port) continue;
    // Two sockets clash on a port only if their addresses overlap: the same address, or either one
    // bound to 0, which stands for every address.
    if (!(other->ip == ip || other->ip == 0 || ip == 0)) continue;
    bool shared = false;
    // Sharing needs consent from both sides. The other socket must have set the same reuse option;
    // one side's flag alone is not enough.
    if (sock.reuse_addr)
      shared = other->reuse_addr || (sock.reuse_port && other->reuse_port);
    else if (sock.reuse_port)
      shared = other->reuse_port;
    if (!shared) return false;
  }
  return true;
}

// The cursor moves on even after a success, so a port just given out is not the next one tried. 0
// means none was found and cannot be mistaken for a port. The caller holds lock_.
uint16_t Stack::ephemeral(uint32_t ip, const Sock& sock) {
  for (int tries = 0; tries < 16384; ++tries) {
    const uint16_t port = next_ephemeral_;
    next_ephemeral_ = next_ephemeral_ == 65535 ? kEphemeralFirst : static_cast<uint16_t>(next_ephemeral_ + 1);
    if (port_free(port, ip, sock)) return port;
  }
  return 0;
}

bool Stack::autobind(Sock& sock) {
  // Keeps the address the socket has and picks just a port. The socket then counts as bound, so a
  // later bind on it fails with kEINVAL.
  const uint16_t port = ephemeral(sock.ip, sock);
  if (port == 0) return false;
  sock.port = port;
  sock.bound = true;
  return true;
}

Ret Stack::bind(int number, Addr addr) {
  const Route r = route();
  std::lock_guard<std::mutex> g(lock_);
  Sock* s = find(number);
  if (!s) return ret_err(kEBADF);
  if (s->bound) return ret_err(kEINVAL);
  // A socket may take address 0 or exactly its own member address; with no address assigned yet, 0
  // is the one choice.
  if (addr.ip != 0 && (r.own == 0 || addr.ip != r.own)) return ret_err(kEADDRNOTAVAIL);
  uint16_t port = addr.port;
  if (port != 0) {
    if (!port_free(port, addr.ip, *s)) return ret_err(kEADDRINUSE);
  } else {
    port = ephemeral(addr.ip, *s);
    if (port == 0) return ret_err(kEADDRINUSE);
  }
  // Written after every check, so a failed bind leaves the socket unbound and free to try again.
  s->ip = addr.ip;
  s->port = port;
  s->bound = true;
  return ret_ok(0);
}

Ret Stack::connect(int number, Addr addr) {
  const Route r = route();
  std::lock_guard<std::mutex> g(lock_);
  Sock* s = find(number);
  if (!s) return ret_err(kEBADF);
  if (!vnet::is_virtual(addr.ip)) return ret_err(kENETDOWN);
  if (r.own == 0) return ret_err(kENETUNREACH);
  if (vnet::is_broadcast(addr.ip) && !s->broadcast) return ret_err(kEACCES);
  if (!s->bound && !autobind(*s)) return ret_err(kEADDRINUSE);
  // No packet is sent. The peer becomes the default target of sendto and the one source inbound
  // accepts for this socket.
  s->connected = true;
  s->peer_ip = addr.ip;
  s->peer_port = addr.port;
  return ret_ok(0);
}

Ret Stack::sendto(int number, const void* data, size_t size, int flags, const Addr* to) {
  const Route r = route();
  Datagram d;
  {
    std::lock_guard<std::mutex> g(lock_);
    Sock* s = find(number);
    if (!s) return ret_err(kEBADF);
    if (s->shut_wr) return ret_err(kEPIPE);
    if (!to && !s->connected) return ret_err(kEDESTADDRREQ);
    if (size > vnet::kMaxPayload) return ret_err(kEMSGSIZE);
    // An explicit address wins over the connected peer for this one datagram.
    Addr dst = to ? *to : Addr{s->peer_ip, s->peer_port};
    if (dst.ip == 0xFFFFFFFFu) {
      if (r.own == 0) return ret_err(kENETUNREACH);
      // The all-ones address is narrowed to the sender's own room, and the broadcast permission
      // check below then applies to it as well.
      dst.ip = room_broadcast(r.own);
    }
    if (!vnet::is_virtual(dst.ip)) return ret_err(kENETDOWN);
    if (r.own == 0) return ret_err(kENETUNREACH);
    if (dst.port == 0) return ret_err(kEINVAL);
    if (vnet::is_broadcast(dst.ip) && !s->broadcast) return ret_err(kEACCES);
    // Comes after the other checks, so a refused send does not use up a port.
    if (!s->bound && !autobind(*s)) return ret_err(kEADDRINUSE);
    d.src_ip = r.own;
    d.src_port = s->port;
    d.dst_ip = dst.ip;
    d.dst_port = dst.port;
    const auto* bytes = static_cast<const uint8_t*>(data);
    d.payload.assign(bytes, bytes + size);
  }
  if (log_enabled(LogLevel::debug)) log_datagram("send", number, d);
  // lock_ has been released by the block above. inbound takes it again, and the mutex is not
  // recursive, so delivering from inside the block would hang.
  if (d.dst_ip == r.own) {
    inbound(d);
  } else if (!r.link->send(d)) {
    return ret_err(kENETUNREACH);
  }
  return ret_ok(static_cast<uint32_t>(size));
}

void Stack::take(int number, Sock& sock, const Datagram& d) {
  // A full queue loses its oldest datagram, so a game that reads slowly still gets the most recent
  // ones. The caller holds lock_ and does the waking.
  if (sock.received.size() >= kQueueDepth) sock.received.pop_front();
  sock.received.push_back(d);
  if (log_enabled(LogLevel::debug)) log_datagram("recv", number, d);
}

void Stack::inbound(const Datagram& d) {
  std::lock_guard<std::mutex> g(lock_);
  // A connected socket hears its peer alone, by address and port; after a read shutdown it takes
  // nothing new.
  auto matches = [&](const Sock& s) {
    return s.bound && !s.shut_rd && s.port == d.dst_port &&
           (!s.connected || (s.peer_ip == d.src_ip && s.peer_port == d.src_port));
  };
  bool taken = false;
  if (!vnet::is_broadcast(d.dst_ip)) {
    // A unicast datagram goes to one socket. One bound to exactly this address beats one bound to
    // 0, and among equals the lowest number wins; the loop ends at the first exact match.
    int exact = -1, any = -1;
    for (int n = 0; n < kMaxSockets && exact < 0; ++n) {
      const Sock* s = table_[n].get();
      if (!s || !matches(*s)) continue;
      if (s->ip == d.dst_ip)
        exact = n;
      else if (s->ip == 0 && any < 0)
        any = n;
    }
    const int n = exact >= 0 ? exact : any;
    if (n >= 0) {
      take(n, *table_[n], d);
      taken = true;
    }
  } else {
    for (int n = 0; n < kMaxSockets; ++n) {
      Sock* s = table_[n].get();
      // A socket bound to its member address hears its room's broadcast too.
      if (!s || !matches(*s) || (s->ip != 0 && (s->ip & 0xFFFFFF00u) != (d.dst_ip & 0xFFFFFF00u))) continue;
      take(n, *s, d);
      taken = true;
    }
  }
  if (taken) {
    // All receivers share the condition variable, so each must wake and look at its own queue.
    // Waking just one could pick a thread whose socket got nothing.
    wake_.notify_all();
  } else if (log_enabled(LogLevel::debug)) {
    logf(LogLevel::debug, "net", "udp drop %s:%u -> %s:%u: no socket on the port", ip_str(d.src_ip).c_str(),
         d.src_port, ip_str(d.dst_ip).c_str(), d.dst_port);
  }
}

Ret Stack::recvfrom(int number, void* buffer, size_t size, int flags, Addr* from) {
  std::unique_lock<std::mutex> g(lock_);
  Sock* s = find(number);
  if (!s) return ret_err(kEBADF);
  // Held while waiting, so a close meanwhile cannot free it.
  const std::shared_ptr<Sock> keep = table_[number];
  return wait_recv(g, *keep, buffer, size, flags, from);
}

Ret Stack::wait_recv(std::unique_lock<std::mutex>& g, Sock& sock, void* buffer, size_t size, int flags,
                     Addr* from) {
  using Clock = std::chrono::steady_clock;
  // The deadline counts from here, so wake-ups meant for other sockets do not stretch the timeout.
  const auto start = Clock::now();
  // A timeout too long for the clock to reach waits without end, as 0 does.
  const int64_t room_us = (Clock::time_point::max() - start) / std::chrono::microseconds(1);
  while (sock.received.empty() && !sock.closed && !sock.shut_rd) {
    if ((flags & kMsgDontWait) || sock.nonblocking) return ret_err(kEAGAIN);
    // Read again on each turn, so a timeout changed during the wait counts from the next wake-up.
    const int64_t timeout = sock.rcvtimeo_us;
    if (timeout <= 0 || timeout >= room_us) {
      wake_.wait(g);
      continue;
    }
    const auto deadline = start + std::chrono::microseconds(timeout);
    // A datagram, close or shutdown may land just as the time runs out, so the state is checked
    // again before reporting a timeout.
    if (wake_.wait_until(g, deadline) == std::cv_status::timeout && sock.received.empty() && !sock.closed &&
        !sock.shut_rd)
      return ret_err(kEAGAIN);
  }
  // Close wins over queued data, whereas after a read shutdown the queue is still handed out and 0
  // follows once it is empty.
  if (sock.closed) return ret_err(kEBADF);
  if (sock.received.empty()) return ret_ok(0);
  const Datagram& d = sock.received.front();
  // One call consumes one datagram. A 100-byte payload read into 40 bytes returns 40 and the other
  // 60 are lost, unless the call was a peek.
  const size_t n = std::min(size, d.payload.size());
  if (n) std::memcpy(buffer, d.payload.data(), n);
  if (from) *from = Addr{d.src_ip, d.src_port};
  // Must follow the copies above, since `d` refers to the queue's front entry.
  if (!(flags & kMsgPeek)) sock.received.pop_front();
  return ret_ok(static_cast<uint32_t>(n));
}

Ret Stack::setsockopt(int number, int level, int option, const void* value, size_t size) {
  std::lock_guard<std::mutex> g(lock_);
  Sock* s = find(number);
  if (!s) return ret_err(kEBADF);
  const auto* bytes = static_cast<const uint8_t*>(value);
  int32_t v = 0;
  // A value shorter than 4 bytes is read as 0, which switches the flag options off.
  if (size >= 4) std::memcpy(&v, bytes, 4);
  if (level == kSolSocket) {
    switch (option) {
      case kSoReuseAddr: s->reuse_addr = v != 0; return ret_ok(0);
      case kSoBroadcast: s->broadcast = v != 0; return ret_ok(0);
      case kSoReusePort: s->reuse_port = v != 0; return ret_ok(0);
      case kSoSndBuf: s->sndbuf = v; return ret_ok(0);
      case kSoRcvBuf: s->rcvbuf = v; return ret_ok(0);
      case kSoSndTimeo:
        s->sndtimeo.fill(0);
        // Kept as raw bytes for getsockopt to return; sends here do not wait on it. A shorter
        // value leaves the rest zero.
        std::memcpy(s->sndtimeo.data(), bytes, std::min<size_t>(size, 16));
        return ret_ok(0);
      case kSoRcvTimeo:
        // Needs two 64-bit fields, seconds then microseconds. Anything shorter sets 0, which
        // wait_recv treats as no timeout.
        s->rcvtimeo_us = size >= 16 ? timeval_us(read_i64(bytes), read_i64(bytes + 8)) : 0;
        return ret_ok(0);
      default: break;
    }
  }
  s->options[option_key(level, option)].assign(bytes, bytes + size);
  // The set belongs to the stack, not the socket, so each level and option pair is logged once
  // however many sockets set it.
  if (reported_.insert({level, option}).second)
    logf(LogLevel::info, "net", "bsd setsockopt level 0x%x opt 0x%x (%zu bytes): accepted without effect",
         static_cast<unsigned>(level), static_cast<unsigned>(option), size);
  return ret_ok(0);
}

Ret Stack::getsockopt(int number, int level, int option, void* buffer, size_t* size) {
  std::lock_guard<std::mutex> g(lock_);
  Sock* s = find(number);
  if (!s) return ret_err(kEBADF);
  auto give = [&](const void* data, size_t n) {
    // A buffer that is too small fails with nothing written; on success `size` becomes the length
    // really given.
    if (*size < n) return ret_err(kEINVAL);
    std::memcpy(buffer, data, n);
    *size = n;
    return ret_ok(0);
  };
  auto give_i32 = [&](int32_t v) { return give(&v, 4); };
  if (level == kSolSocket) {
    switch (option) {
      // A flag that is on reads back as the option's own constant, as BSD does, so callers should
      // test for non-zero rather than 1.
      case kSoReuseAddr: return give_i32(s->reuse_addr ? kSoReuseAddr : 0);
      case kSoBroadcast: return give_i32(s->broadcast ? kSoBroadcast : 0);
      case kSoReusePort: return give_i32(s->reuse_port ? kSoReusePort : 0);
      case kSoSndBuf: return give_i32(s->sndbuf);
      case kSoRcvBuf: return give_i32(s->rcvbuf);
      case kSoError: return give_i32(0);
      case kSoType: return give_i32(kSockDgram);
      case kSoSndTimeo: return give(s->sndtimeo.data(), 16);
      case kSoRcvTimeo: {
        // Splits the stored time back into fields: 1500000 us gives 1 and 500000.
        const int64_t tv[2] = {s->rcvtimeo_us / 1000000, s->rcvtimeo_us % 1000000};
        return give(tv, 16);
      }
      default: break;
    }
  }
  const auto it = s->options.find(option_key(level, option));
  // An option that was never set on this socket reads as a 32-bit 0 instead of an error.
  if (it == s->options.end()) return give_i32(0);
  // Stored options are cut to the caller's buffer, unlike the known ones above, which refuse a
  // short one.
  const size_t n = std::min(*size, it->second.size());
  if (n) std::memcpy(buffer, it->second.data(), n);
  *size = n;
  return ret_ok(0);
}

Ret Stack::fcntl(int number, int command, int argument) {
  std::lock_guard<std::mutex> g(lock_);
  Sock* s = find(number);
  if (!s) return ret_err(kEBADF);
  if (command == kFSetFl) {
    // Non-blocking is the one flag kept, so reading the flags back shows no other bit that was
    // set.
    s->nonblocking = (argument & kONonblock) != 0;
    return ret_ok(0);
  }
  if (command == kFGetFl) return ret_ok(s->nonblocking ? kONonblock : 0);
  return ret_err(kEINVAL);
}

Ret Stack::getsockname(int number, Addr* addr) {
  std::lock_guard<std::mutex> g(lock_);
  Sock* s = find(number);
  if (!s) return ret_err(kEBADF);
  // An unbound socket reports its unset address and port; after an automatic bind the port is the
  // chosen one.
  if (addr) *addr = Addr{s->ip, s->port};
  return ret_ok(0);
}

Ret Stack::getpeername(int number, Addr* addr) {
  std::lock_guard<std::mutex> g(lock_);
  Sock* s = find(number);
  if (!s) return ret_err(kEBADF);
  if (!s->connected) return ret_err(kENOTCONN);
  if (addr) *addr = Addr{s->peer_ip, s->peer_port};
  return ret_ok(0);
}

Ret Stack::shutdown(int number, int how) {
  std::lock_guard<std::mutex> g(lock_);
  Sock* s = find(number);
  if (!s) return ret_err(kEBADF);
  if (how < 0 || how > 2) return ret_err(kEINVAL);
  if (!s->connected) return ret_err(kENOTCONN);
  // 0 ends reading, 1 writing and 2 both. Ending the read side makes inbound skip the socket, and
  // ending the write side makes sendto fail with kEPIPE.
  if (how == 0 || how == 2) s->shut_rd = true;
  if (how == 1 || how == 2) s->shut_wr = true;
  wake_.notify_all();
  return ret_ok(0);
}

Ret Stack::close(int number) {
  std::lock_guard<std::mutex> g(lock_);
  Sock* s = find(number);
  if (!s) return ret_err(kEBADF);
  // A waiting receiver holds its own reference to this Sock, so the flag is how it learns of the
  // close. It must be set before the slot is cleared; the number may then be reused without that
  // receiver touching the new socket.
  s->closed = true;
  table_[number].reset();
  wake_.notify_all();
  return ret_ok(0);
}

Stack& stack() {
  // Built on first use, once even with several threads. It has no link of its own, so route()
  // looks up the current one for each call. As it is not destroyed, the callback's pointer stays
  // valid for datagrams that arrive while the process exits.
  static Stack* s = [] {
    auto* made = new Stack();  // lives until the process ends
    vnet::set_inbound([made](const Datagram& d) { made->inbound(d); });
    return made;
  }();
  return *s;
}

}  // namespace zolt::vsock
