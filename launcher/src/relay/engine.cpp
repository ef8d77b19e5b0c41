/*
 * Relays TCP streams, and optionally UDP datagrams, between the host of a room and its visitors,
 * on non-blocking sockets driven by one poll loop. A link opens with a 32-byte hello that makes it
 * a room's host, a waiting visitor, or the host's second link, which pairs with a waiting visitor
 * by id and ticket. Bytes read from a paired link go into its peer's output queue, and flushing
 * sends them on. Links, rooms and address slots sit in fixed tables and refer to one another by
 * index. The engine must be opened before its first pass; a pass waits, serves sockets, flushes
 * queues and then applies the time limits.
 */
#include "relay/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/fsutil.h"
#include "coopproto/relay.h"
#include "platform/platform.h"

namespace launcher {

namespace {

// Cap on the relayed bytes waiting for one peer. When it is reached the sender is no longer read,
// so TCP slows the sender down instead of the relay's memory growing.
constexpr std::size_t kPeerQueueLimit = 262144;
// A link that is not paired is not read while this much waits for it: a
// client that opens a room and never reads could otherwise grow the relay
// without end with KEEPALIVE answers.
constexpr std::size_t kUnpairedQueueLimit = 65536;
// Bounds one read, so a fast link cannot hold up the others for long within a pass.
constexpr std::size_t kPairedReadMax = 16384;
constexpr std::size_t kWriteMax = 65536;
// Connections beyond this stay in the listen backlog until the next pass.
constexpr int kAcceptsPerPass = 64;
constexpr int kDatagramsPerPass = 512;
constexpr int kTokenDraws = 8;
// How long a closing link may take to accept its queued output, such as a refusal, before it is
// dropped with the rest unsent.
constexpr std::uint64_t kCloseDrainMs = 2000;
// Once this many addresses hold links, a link from a further address is refused.
constexpr std::size_t kAddressSlots = 256;

// An accepted link goes from kFree to kHello, and its hello moves it to kHost, kWaiting or
// straight to kPaired. A kWaiting link becomes kPaired when the host's second link claims it.
// kFree is zero, so resetting an entry to Link{} frees it.
enum LinkState : std::uint8_t { kFree = 0, kHello = 1, kHost = 2, kWaiting = 3, kPaired = 4 };

// Monotonic time, so setting the system clock neither expires links nor refills their budgets.
std::uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// Errors that leave the socket usable: the caller keeps the link and tries again on a later pass.
bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Little-endian, byte by byte, so the result depends on neither alignment nor the machine's byte
// order: 01 02 00 00 reads as 513.
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Output queue: bytes appended at the back, written from `head`.
struct Queue {
  // Bytes before `head` are already sent and stay here until consume() compacts the buffer.
  std::vector<std::uint8_t> bytes;
  std::size_t head = 0;
  std::size_t size() const { return bytes.size() - head; }
  bool empty() const { return size() == 0; }
  void clear() {
    bytes.clear();
    head = 0;
  }
  // `n` must not exceed size(). The sent prefix is cut away once it is at least 1 MiB and at least
  // half the buffer, so a cut never moves more bytes than were sent. With head 1048576 of 2000000
  // bytes, the remaining 951424 move to the front.
  void consume(std::size_t n) {
    head += n;
    if (head == bytes.size()) {
      clear();
    } else if (head >= 1 << 20 && head * 2 >= bytes.size()) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
};

// One TCP connection, known to the rest of the engine by its index. Index 0 is a valid room and a
// valid peer, so `room` and `peer` mean something only while `in_room` and `has_peer` are set.
struct Link {
  std::uint8_t state = kFree;
  // Set once the link is to end: it keeps its state but is no longer read, and timers() drops it
  // when its output is empty or the deadline has passed.
  bool closing = false;
  std::uint64_t close_deadline = 0;
  int fd = -1;
  std::uint64_t generation = 0;  // tells a reused entry from the one polled
  // Addresses and ports are kept in host byte order.
  std::uint32_t peer_ipv4 = 0;
  std::uint16_t peer_port = 0;
  // Holds a partial hello (32 bytes) or control record (16 bytes) between passes.
  std::uint8_t input[32] = {};
  std::size_t fill = 0;
  Queue output;
  std::uint64_t accepted_at = 0;
  std::uint64_t last_activity = 0;
  std::uint64_t wait_deadline = 0;
  bool in_room = false;
  std::size_t room = 0;
  bool has_peer = false;
  std::size_t peer = 0;
  bool is_visitor = false;
  bool wants_udp = false;
  // Bytes this link may still send to its peer, as of `budget_at`.
  std::int64_t budget = 0;
  std::uint64_t budget_at = 0;
  // 0 means the link has no relay UDP.
  std::uint64_t udp_token = 0;
  // The UDP address is learned from the link's own datagrams; until then, datagrams meant for it
  // are dropped.
  bool udp_known = false;
  std::uint32_t udp_ipv4 = 0;
  std::uint16_t udp_port = 0;
  // The host's second link must present both this id and this ticket to claim the waiting visitor.
  std::uint32_t visitor_id = 0;
  std::uint32_t ticket = 0;
};

// `has_host` guards `host`, since index 0 is a valid link. The host is the room's control link,
// not the links it opens later for the visitors.
struct Room {
  bool in_use = false;
  std::uint8_t room_id[16] = {};
  bool has_host = false;
  std::size_t host = 0;
  std::uint64_t opened_at = 0;
  std::uint64_t bytes = 0;
  std::uint32_t visitor_counter = 0;
};

// Per-address limits. Both token counts are in thousandths, so 1000 pays for one new link or one
// failed lookup.
struct AddressSlot {
  std::uint32_t ipv4 = 0;
  // Open links from the address; a slot with any is not given to another address.
  std::int32_t links = 0;
  std::uint64_t new_tokens = 0;
  std::uint64_t new_at = 0;
  std::uint64_t lookup_tokens = 0;
  std::uint64_t lookup_at = 0;
  std::uint64_t last_used = 0;
};

// Says what the poll_set_ entry at the same index stands for.
struct Polled {
  enum Kind : std::uint8_t { listener, udp, link } kind;
  std::size_t index = 0;
  std::uint64_t generation = 0;
};

// Shows the first four of the sixteen id bytes as eight hex digits, so log lines do not carry the
// whole id.
std::string room_text(const std::uint8_t* id) {
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
  return text;
}

}  // namespace

// Owns the sockets and all tables, and takes no lock, so calls must not overlap. The tables get
// their size in the constructor and keep it, which is why a Link& stays valid while other links
// are dropped or accepted; after a drop it refers to a reset entry.
class RelayEngine {
 public:
  RelayEngine(RelayEngineOptions options, RelayEngineSeams seams)
      : options_(std::move(options)), seams_(std::move(seams)) {
    if (!seams_.clock_ms) seams_.clock_ms = monotonic_ms;
    if (!seams_.random) seams_.random = read_urandom;
    if (!seams_.wait) seams_.wait = [](pollfd* fds, unsigned long n, int ms) { return ::poll(fds, n, ms); };
    options_.rooms = std::max<std::uint64_t>(options_.rooms, 1);
    // One paired visit already takes three links: the host's control link, the visitor's link and
    // the host's second link.
    if (options_.links <= 4) options_.links = 4;
    links_.resize(options_.links);
    rooms_.resize(options_.rooms);
    slots_.resize(kAddressSlots);
    // Must follow the choice of the clock above, since now() counts from this moment.
    start_ = seams_.clock_ms();
  }
  ~RelayEngine() {
    for (Link& l : links_) {
      if (l.fd >= 0) ::close(l.fd);
    }
    if (listener_ >= 0) ::close(listener_);
    if (udp_ >= 0) ::close(udp_);
  }

  Status open(RelayEndpoint listen);
  bool pass();
  RelayCounts counts() const;
  RelayEndpoint bound() const { return bound_; }
  bool udp_open() const { return udp_ >= 0; }
  // Unsent bytes over all links, without the sent prefixes still held in the buffers.
  std::size_t queued() const {
    std::size_t n = 0;
    for (const Link& l : links_) n += l.output.size();
    return n;
  }

 private:
  // Milliseconds since construction, starting at 1000, so that a stored time of 0 can mean "not
  // yet used", as address_slot() relies on.
  std::uint64_t now() const { return seams_.clock_ms() - start_ + 1000; }
  void log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }

  void accept_links(std::uint64_t now);
  void refuse_accept(int fd, std::uint32_t ipv4, const char* reason);
  std::optional<std::size_t> address_slot(std::uint32_t ipv4, std::uint64_t now);
  bool take_lookup_token(std::size_t slot, std::uint64_t now);

  void read_link(std::size_t i, std::uint64_t now, bool hangup);
  void read_hello(std::size_t i, std::uint64_t now);
  bool fill_input(std::size_t i, std::size_t want, std::uint64_t now);
  void handle_hello(std::size_t i, std::uint64_t now);
  void read_control(std::size_t i, std::uint64_t now);
  void read_waiting(std::size_t i, std::uint64_t now);
  void read_paired(std::size_t i, std::uint64_t now);
  void pair(std::size_t host, std::size_t visitor, std::uint64_t now);
  std::optional<std::uint64_t> new_udp_token();

  void queue_record(std::size_t i, std::uint8_t type, std::uint8_t code, std::uint32_t a,
                    std::uint32_t b);
  void refuse_link(std::size_t i, std::uint8_t code, std::uint64_t now);
  void schedule_link_close(std::size_t i, std::uint64_t now);
  void drop_link(std::size_t i, std::uint64_t now);
  void close_room(std::size_t r, const char* reason, std::uint8_t code, std::uint64_t now);
  void flush_link_output(std::size_t i, std::uint64_t now);
  void charge_room_bytes(std::size_t i, std::uint64_t n, std::uint64_t now);
  void refill_link_budget(Link& l, std::uint64_t now) const;
  std::int64_t projected_budget(const Link& l, std::uint64_t now) const;

  void read_udp(std::uint64_t now);
  void send_relay_udp(const std::uint8_t* bytes, std::size_t size, std::uint32_t ipv4,
                      std::uint16_t port) const;

  void timers(std::uint64_t now);

  RelayEngineOptions options_;
  RelayEngineSeams seams_;
  std::uint64_t start_ = 0;
  int listener_ = -1;
  int udp_ = -1;
  RelayEndpoint bound_;
  std::vector<Link> links_;
  std::vector<Room> rooms_;
  std::vector<AddressSlot> slots_;
  // Running totals; the current rooms, links, waiting and paired figures are worked out in
  // counts().
  RelayCounts counters_;
  // Rebuilt on each pass in step with polled_; as members they keep their storage between passes.
  std::vector<pollfd> poll_set_;
  std::vector<Polled> polled_;
};

// Stands after the class because deleting needs the complete type to run its destructor.
void RelayEngineDeleter::operator()(RelayEngine* engine) const { delete engine; }

// A failure on the TCP side fails the call; a failure on the UDP side is logged and the relay runs
// without UDP. Sockets left open by a failure are closed by the destructor.
Status RelayEngine::open(RelayEndpoint listen) {
  listener_ = platform::open_socket(AF_INET, SOCK_STREAM, 0, false);
  if (listener_ < 0) return fail(errno_text(errno));
  const int one = 1;
  // Lets a restarted relay bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(listen.ipv4);
  addr.sin_port = htons(listen.port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 128) != 0 || !set_nonblocking(listener_)) {
    return fail(errno_text(errno));
  }
  socklen_t len = sizeof addr;
  // Reads back the real address, as port 0 lets the system choose one. The UDP socket then binds
  // to the same address and port.
  if (getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(errno_text(errno));
  }
  bound_ = {ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
  if (!options_.udp) return {};
  udp_ = platform::open_socket(AF_INET, SOCK_DGRAM, 0, false);
  int err = udp_ < 0 ? errno : 0;
  if (udp_ >= 0 && (::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                    !set_nonblocking(udp_))) {
    // Saved before the close, which may overwrite errno.
    err = errno;
    ::close(udp_);
    udp_ = -1;
  }
  if (udp_ < 0) {
    log("UDP port " + std::to_string(bound_.port) + " unavailable (" + errno_text(err) +
        "): relay UDP off, game datagrams stay on the links");
  }
  return {};
}

// The budget the link would have at `now`, without changing it and without the cap. At a link_rate
// of 100000 bytes a second, 50 ms add 5000 bytes.
std::int64_t RelayEngine::projected_budget(const Link& l, std::uint64_t now) const {
  return l.budget + static_cast<std::int64_t>(options_.link_rate * (now - l.budget_at) / 1000);
}

// One turn of the loop. Returns false when the wait fails for a reason other than a signal; errors
// on single links end just those links.
bool RelayEngine::pass() {
  poll_set_.clear();
  polled_.clear();
  const std::uint64_t before = now();
  bool throttled = false;
  poll_set_.push_back({listener_, POLLIN, 0});
  polled_.push_back({Polled::listener});
  if (udp_ >= 0) {
    poll_set_.push_back({udp_, POLLIN, 0});
    polled_.push_back({Polled::udp});
  }
  for (std::size_t i = 0; i < links_.size(); ++i) {
    const Link& l = links_[i];
    if (l.state == kFree) continue;
    // Asked for only when there is output: an idle socket is nearly always writable and would end
    // the wait at once.
    const short out = l.output.empty() ? 0 : POLLOUT;
    short events = 0;
    if (l.closing) {
      events = out;
    } else if (l.state == kPaired && l.has_peer) {
      // The peer is behind, so this link is not read until the peer's queue shrinks.
      if (links_[l.peer].output.size() >= kPeerQueueLimit) {
        events = out;
      } else if (projected_budget(l, before) >= 1) {
        events = static_cast<short>(POLLIN | out);
      } else {
        throttled = true;
        events = out;
      }
    } else if (l.output.size() >= kUnpairedQueueLimit) {
      events = out;
    } else {
      events = static_cast<short>(POLLIN | out);
    }
    // poll reports a hang-up even for an empty event mask, so a held-back link would keep waking
    // the loop without being read.
    if (events == 0) continue;
    poll_set_.push_back({l.fd, events, 0});
    polled_.push_back({Polled::link, i, l.generation});
  }

  // A link out of budget has no event that tells when it may be read again, so the wait is cut to
  // 10 ms. At 1000000 bytes a second that is about 10000 new bytes per turn.
  int ready = seams_.wait(poll_set_.data(), poll_set_.size(), throttled ? 10 : 100);
  if (ready < 0) {
    if (errno != EINTR) return false;
    // After a signal the revents are not looked at, but queues and timers still get their turn.
    ready = 0;
  }
  // Taken anew, since the wait may have lasted up to 100 ms.
  const std::uint64_t t = now();
  if (ready > 0) {
    for (std::size_t k = 0; k < poll_set_.size(); ++k) {
      const short re = poll_set_[k].revents;
      if (re == 0) continue;
      const Polled& p = polled_[k];
      if (p.kind == Polled::listener) {
        accept_links(t);
        continue;
      }
      if (p.kind == Polled::udp) {
        read_udp(t);
        continue;
      }
      Link& l = links_[p.index];
      // An event handled earlier in this loop may have dropped this link, for instance when its
      // host left.
      if (l.state == kFree || l.generation != p.generation) continue;
      const bool hangup = (re & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      // A hang-up also goes through the read path, so received bytes still waiting in the socket
      // can be taken before recv reports the end.
      if ((re & POLLIN) || hangup) read_link(p.index, t, hangup);
      // The read may have dropped the link, so its entry is checked again.
      if ((re & POLLOUT) && links_[p.index].state != kFree &&
          links_[p.index].generation == p.generation) {
        flush_link_output(p.index, t);
      }
    }
  }
  // Sends what this pass queued for links that had not asked for POLLOUT, rather than leaving it
  // until after the next wait.
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (links_[i].state != kFree && !links_[i].output.empty()) flush_link_output(i, t);
  }
  timers(t);
  return true;
}

// Runs after the reads, so a hello or keepalive that arrived in this pass counts before its limit
// is checked.
void RelayEngine::timers(std::uint64_t now) {
  for (std::size_t i = 0; i < links_.size(); ++i) {
    Link& l = links_[i];
    if (l.state == kFree) continue;
    if (l.closing) {
      if (l.output.empty() || now >= l.close_deadline) drop_link(i, now);
    } else if (l.state == kHello) {
      if (now - l.accepted_at >= options_.hello_timeout) {
        ++counters_.bad;
        drop_link(i, now);
      }
    } else if (l.state == kHost) {
      // Control records renew last_activity, so a host that sends keepalives often enough keeps
      // its room.
      if (now - l.last_activity >= options_.host_idle && l.in_room) {
        ++counters_.expired;
        close_room(l.room, "its host went silent", 0, now);
      }
    } else if (l.state == kWaiting) {
      if (now >= l.wait_deadline) {
        ++counters_.expired;
        // The refused link stays kWaiting while it drains, but `closing` keeps pair() from being
        // reached for it.
        refuse_link(i, 5, now);
      }
    }
  }
  for (std::size_t r = 0; r < rooms_.size(); ++r) {
    // Counts from the opening of the room, whatever traffic it carries, and ends its paired links
    // too.
    if (rooms_[r].in_use && now - rooms_[r].opened_at >= options_.room_age) {
      ++counters_.expired;
      close_room(r, "it reached its age limit", 7, now);
    }
  }
}

void RelayEngine::refuse_accept(int fd, std::uint32_t ipv4, const char* reason) {
  ++counters_.refused;
  ::close(fd);
  // Keeps a flood of refusals from flooding the log: counts 1 to 8 are logged, then 100, 200 and
  // so on. Refused hellos raise the same counter without passing here.
  if (counters_.refused <= 8 || counters_.refused % 100 == 0) {
    log("a link from " + ipv4_text(ipv4) + " refused: " + reason + " (" +
        std::to_string(counters_.refused) + " refused so far)");
  }
}

// Takes waiting connections until the backlog is empty or the pass limit is reached. A connection
// over a limit is closed at once, without a refusal record.
void RelayEngine::accept_links(std::uint64_t now) {
  for (int n = 0; n < kAcceptsPerPass; ++n) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int fd = platform::accept_socket(listener_, reinterpret_cast<sockaddr*>(&from), &len, false);
    if (fd < 0) {
      if (errno == EINTR) {
        // An interrupted accept does not use up one of the attempts.
        --n;
        continue;
      }
      return;
    }
    std::uint32_t ipv4 = 0;
    std::uint16_t port = 0;
    if (from.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
      ipv4 = ntohl(a->sin_addr.s_addr);
      port = ntohs(a->sin_port);
    } else if (from.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
      port = ntohs(a->sin6_port);
      // An IPv4-mapped address carries the IPv4 address in its last four bytes. Other IPv6
      // addresses keep 0 here and so share one slot.
      if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        std::memcpy(&ipv4, a->sin6_addr.s6_addr + 12, 4);
        ipv4 = ntohl(ipv4);
      }
    }
    std::optional<std::size_t> free_link;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (links_[i].state == kFree) {
        free_link = i;
        break;
      }
    }
    const std::optional<std::size_t> slot = address_slot(ipv4, now);
    if (!free_link) {
      refuse_accept(fd, ipv4, "every link slot is taken");
      continue;
    }
    if (!slot) {
      refuse_accept(fd, ipv4, "too many addresses hold links");
      continue;
    }
    AddressSlot& s = slots_[*slot];
    if (s.links >= options_.links_per_address) {
      refuse_accept(fd, ipv4, "too many links from it");
      continue;
    }
    const std::uint64_t per = options_.new_links_per_second;
    // Links per second times milliseconds gives thousandths of a link. At 5 a second, 200 ms earn
    // 1000, one link; the cap is two seconds' worth, here 10000 or ten links.
    s.new_tokens = std::min(s.new_tokens + (now - s.new_at) * per, per * 2000);
    s.new_at = now;
    if (s.new_tokens < 1000) {
      refuse_accept(fd, ipv4, "too many new links a second from it");
      continue;
    }
    s.new_tokens -= 1000;
    if (!set_nonblocking(fd)) {
      ::close(fd);
      continue;
    }
    const int one = 1;
    // Small records and game data go out without waiting for earlier bytes to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Link& l = links_[*free_link];
    // The generation outlives the reset, so a poll entry made for the former link does not match
    // the new one.
    const std::uint64_t generation = l.generation + 1;
    l = Link{};
    l.generation = generation;
    l.state = kHello;
    l.fd = fd;
    l.peer_ipv4 = ipv4;
    l.peer_port = port;
    l.accepted_at = l.last_activity = now;
    // Balanced by the decrement in drop_link().
    s.links += 1;
    s.last_used = now;
  }
}

// Finds the address's slot, or hands it the longest-unused slot without links, with full token
// counts. None when every slot holds links of other addresses.
std::optional<std::size_t> RelayEngine::address_slot(std::uint32_t ipv4, std::uint64_t now) {
  std::optional<std::size_t> oldest;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const AddressSlot& s = slots_[i];
    // An untouched slot has address 0, so a match on the address alone would take it for the slot
    // of address 0.
    if (s.ipv4 == ipv4 && (s.links > 0 || s.last_used != 0)) return i;
    if (s.links > 0) continue;
    if (!oldest || s.last_used < slots_[*oldest].last_used) oldest = i;
  }
  if (!oldest) return std::nullopt;
  AddressSlot& s = slots_[*oldest];
  s.ipv4 = ipv4;
  s.links = 0;
  // A new address starts with two seconds' worth of links and one minute's worth of lookups.
  s.new_tokens = options_.new_links_per_second * 2000;
  s.lookup_tokens = options_.lookups_per_minute * 1000;
  s.new_at = s.lookup_at = s.last_used = now;
  return oldest;
}

// Spends one lookup if the address has one left. The rate is per minute, so thousandths earned are
// rate times milliseconds over 60: at 30 a minute, 2000 ms earn 1000, one lookup.
bool RelayEngine::take_lookup_token(std::size_t slot, std::uint64_t now) {
  AddressSlot& s = slots_[slot];
  const std::uint64_t r = options_.lookups_per_minute;
  const std::uint64_t d = r * (now - s.lookup_at);
  // lookup_at moves only when at least one thousandth was earned, so calls in quick succession do
  // not round the refill away.
  if (d >= 60) {
    s.lookup_tokens = std::min(s.lookup_tokens + d / 60, r * 1000);
    s.lookup_at = now;
  }
  if (s.lookup_tokens < 1000) return false;
  s.lookup_tokens -= 1000;
  return true;
}

// Hands the link to the reader for its state. Any of these may drop the link, so callers must
// check the entry again afterwards.
void RelayEngine::read_link(std::size_t i, std::uint64_t now, bool hangup) {
  Link& l = links_[i];
  if (l.closing) {
    // A closing link is only drained; a hang-up leaves nothing to drain.
    if (hangup) drop_link(i, now);
    return;
  }
  // An unpaired link held back by its own unread output is read only to
  // notice that it went away.
  if (l.state != kPaired && l.output.size() >= kUnpairedQueueLimit && !hangup) return;
  switch (l.state) {
    case kHello:
      read_hello(i, now);
      break;
    case kHost:
      read_control(i, now);
      break;
    case kWaiting:
      read_waiting(i, now);
      break;
    case kPaired:
      if (l.has_peer) read_paired(i, now);
      break;
    default:
      break;
  }
}

// Reads up to `want` bytes of the link's input; false when nothing came,
// the link dropped on a hang-up or a hard error.
bool RelayEngine::fill_input(std::size_t i, std::size_t want, std::uint64_t now) {
  Link& l = links_[i];
  // `want` must exceed `fill`: a zero-length recv returns 0, which is taken below for the other
  // side closing. The callers ensure this by emptying a complete hello or record.
  const ssize_t n = ::recv(l.fd, l.input + l.fill, want - l.fill, 0);
  if (n < 0) {
    if (!retryable(errno)) drop_link(i, now);
    return false;
  }
  if (n == 0) {
    drop_link(i, now);
    return false;
  }
  l.fill += static_cast<std::size_t>(n);
  l.last_activity = now;
  return true;
}

// The hello may arrive over several passes. No more than 32 bytes are read, so whatever follows it
// stays in the socket for the reader of the next state.
void RelayEngine::read_hello(std::size_t i, std::uint64_t now) {
  if (fill_input(i, 32, now) && links_[i].fill == 32) handle_hello(i, now);
}

// Settles what the link becomes: the host of a new room, a waiting visitor, or, for the remaining
// kinds, the host's second link for a waiting visitor. Visits and claims that find no match end in
// the lookup refusal at the bottom.
void RelayEngine::handle_hello(std::size_t i, std::uint64_t now) {
  Link& l = links_[i];
  // The link itself counts in its address's slot, so the slot cannot have passed to another
  // address.
  const std::optional<std::size_t> slot = address_slot(l.peer_ipv4, now);
  coopproto::RelayHello hello;
  const bool read = coopproto::relay_hello_decode(l.input, l.fill, hello);
  // The same buffer next collects control records, which start at its front.
  l.fill = 0;
  if (!read) {
    ++counters_.bad;
    refuse_link(i, 6, now);
    return;
  }
  l.wants_udp = hello.udp;
  const std::uint8_t kind = hello.kind;
  const std::uint8_t* room_id = hello.room_id;
  std::optional<std::size_t> room;
  for (std::size_t r = 0; r < rooms_.size(); ++r) {
    if (rooms_[r].in_use && std::memcmp(rooms_[r].room_id, room_id, 16) == 0) {
      room = r;
      break;
    }
  }
  const std::string who = ipv4_text(l.peer_ipv4);
  if (kind == coopproto::kHelloOpenRoom) {
    if (room) {
      ++counters_.refused;
      refuse_link(i, 2, now);
      log(who + " asked for room " + room_text(room_id) + ", which another host holds");
      return;
    }
    std::optional<std::size_t> free_room;
    for (std::size_t r = 0; r < rooms_.size(); ++r) {
      if (!rooms_[r].in_use) {
        free_room = r;
        break;
      }
    }
    if (!free_room) {
      ++counters_.refused;
      refuse_link(i, 4, now);
      log(who + " refused: " + std::to_string(options_.rooms) + " rooms are open");
      return;
    }
    Room& r = rooms_[*free_room];
    // Clears the byte count and visitor counter left by the room that used this entry before.
    r = Room{};
    r.in_use = true;
    std::memcpy(r.room_id, room_id, 16);
    r.has_host = true;
    r.host = i;
    r.opened_at = now;
    l.state = kHost;
    l.in_room = true;
    l.room = *free_room;
    queue_record(i, coopproto::kRecReady, 0, 0, 0);
    ++counters_.rooms_opened;
    log("room " + room_text(r.room_id) + " open (host " + who + ":" + std::to_string(l.peer_port) + ")");
    return;
  }
  if (room && rooms_[*room].has_host) {
    Room& r = rooms_[*room];
    if (kind == coopproto::kHelloVisit) {
      std::uint64_t visitors = 0;
      for (const Link& o : links_) {
        if (o.state == kFree || !o.in_room || o.room != *room) continue;
        // The host's own paired links are left out, or each paired visitor would count twice.
        if (o.state == kWaiting || (o.state == kPaired && o.is_visitor)) ++visitors;
      }
      if (visitors >= options_.peers) {
        ++counters_.refused;
        refuse_link(i, 3, now);
        log(who + " refused: room " + room_text(r.room_id) + " has " + std::to_string(options_.peers) +
            " visitors");
        return;
      }
      // Without a drawn ticket anyone who knows the room id could take this
      // visitor's place: such a visit is refused rather than given ticket 0.
      std::uint8_t bytes[4];
      if (!seams_.random(bytes, sizeof bytes)) {
        ++counters_.refused;
        refuse_link(i, 4, now);
        log(who + " refused: no ticket could be drawn for room " + room_text(r.room_id));
        return;
      }
      // Numbered from 1 within the room; numbers are not reused when visitors leave.
      r.visitor_counter += 1;
      l.state = kWaiting;
      l.in_room = true;
      l.room = *room;
      l.visitor_id = r.visitor_counter;
      l.ticket = get32(bytes);
      l.wait_deadline = now + options_.visitor_wait;
      // The ticket goes to the host's control link, and the visitor is not sent it. The host
      // proves itself by presenting it on a new link.
      queue_record(r.host, coopproto::kRecVisitor, 0, l.visitor_id, l.ticket);
      log("visitor " + std::to_string(l.visitor_id) + " (" + who + ") waits for room " +
          room_text(r.room_id));
      return;
    }
    const std::uint32_t visitor = hello.visitor;
    const std::uint32_t ticket = hello.ticket;
    for (std::size_t v = 0; v < links_.size(); ++v) {
      const Link& o = links_[v];
      // A visitor whose wait ran out may still be draining in this state; `closing` rules it out.
      if (o.state == kWaiting && !o.closing && o.in_room && o.room == *room && o.visitor_id == visitor &&
          o.ticket == ticket) {
        pair(i, v, now);
        return;
      }
    }
  }
  // Reached for an unknown room as well as for a wrong visitor id or ticket, with the same answer.
  // Once the address's lookups are spent, code 4 replaces code 1.
  ++counters_.not_found;
  if (slot && take_lookup_token(*slot, now)) {
    refuse_link(i, 1, now);
  } else {
    refuse_link(i, 4, now);
  }
}

// Draws a token unlike that of any live link, because read_udp() finds the sender by token alone.
// 0 is skipped since it marks a link without UDP.
std::optional<std::uint64_t> RelayEngine::new_udp_token() {
  // A bounded number of draws: a random device that stays unreadable must
  // not hang the relay.
  for (int draw = 0; draw < kTokenDraws; ++draw) {
    std::uint8_t bytes[8];
    if (!seams_.random(bytes, sizeof bytes)) continue;
    const std::uint64_t token = get64(bytes);
    if (token == 0) continue;
    bool held = false;
    for (const Link& l : links_) held = held || (l.state != kFree && l.udp_token == token);
    if (!held) return token;
  }
  return std::nullopt;
}

// `hi` is the host's second link, not its control link, which stays kHost and can announce more
// visitors. The records queued here precede the peer's bytes in the same queues, so each side
// reads them before the relayed stream.
void RelayEngine::pair(std::size_t hi, std::size_t vi, std::uint64_t now) {
  Link& h = links_[hi];
  Link& v = links_[vi];
  const std::size_t room = v.room;
  h.state = kPaired;
  h.in_room = true;
  h.room = room;
  h.has_peer = true;
  h.peer = vi;
  h.is_visitor = false;
  v.state = kPaired;
  v.has_peer = true;
  v.peer = hi;
  v.is_visitor = true;
  // Starts with one second's worth; refilling may raise it to two.
  h.budget = v.budget = static_cast<std::int64_t>(options_.link_rate);
  h.budget_at = v.budget_at = now;
  std::string suffix;
  const std::string text = room_text(rooms_[room].room_id);
  if (udp_ >= 0 && h.wants_udp && v.wants_udp) {
    const std::optional<std::uint64_t> ht = new_udp_token();
    // Stored before the second draw, so that the uniqueness check there covers this token too.
    h.udp_token = ht.value_or(0);
    const std::optional<std::uint64_t> vt = ht ? new_udp_token() : std::nullopt;
    if (ht && vt) {
      v.udp_token = *vt;
      // The 64-bit token travels as two 32-bit halves, low half first.
      queue_record(hi, coopproto::kRecUdpToken, 0, static_cast<std::uint32_t>(*ht),
                   static_cast<std::uint32_t>(*ht >> 32));
      queue_record(vi, coopproto::kRecUdpToken, 0, static_cast<std::uint32_t>(*vt),
                   static_cast<std::uint32_t>(*vt >> 32));
      ++counters_.udp_pairs;
      suffix = " (relay UDP)";
    } else {
      // Either both links have a token or neither does.
      h.udp_token = 0;
      log("visitor " + std::to_string(v.visitor_id) + " of room " + text +
          ": no UDP token could be drawn, the pair goes without relay UDP");
    }
  }
  queue_record(vi, coopproto::kRecReady, 0, v.visitor_id, 0);
  ++counters_.visitors_paired;
  log("visitor " + std::to_string(v.visitor_id) + " paired with room " + text + "'s host" + suffix);
}

// Reads the host's 16-byte control records. Types other than a keepalive are skipped, though they
// still count as activity; a record without the right first four bytes drops the link and with it
// the room.
void RelayEngine::read_control(std::size_t i, std::uint64_t now) {
  if (!fill_input(i, 16, now)) return;
  Link& l = links_[i];
  while (l.fill >= 16) {
    if (std::memcmp(l.input, "BVR1", 4) != 0) {
      ++counters_.bad;
      drop_link(i, now);
      return;
    }
    if (l.input[4] == coopproto::kRecKeepalive) queue_record(i, coopproto::kRecKeepaliveAck, 0, 0, 0);
    std::memmove(l.input, l.input + 16, l.fill - 16);
    l.fill -= 16;
  }
}

// A visitor must stay silent until it is paired, so any byte from it ends in a refusal.
void RelayEngine::read_waiting(std::size_t i, std::uint64_t now) {
  std::uint8_t scratch[64];
  const ssize_t n = ::recv(links_[i].fd, scratch, sizeof scratch, 0);
  if (n < 0) {
    if (!retryable(errno)) drop_link(i, now);
    return;
  }
  if (n == 0) {
    drop_link(i, now);
    return;
  }
  ++counters_.bad;
  refuse_link(i, 6, now);
}

// The cap limits the burst after a pause: at a rate of 1000, a budget of 500 after 5 s would be
// 5500 and is cut to 2000.
void RelayEngine::refill_link_budget(Link& l, std::uint64_t now) const {
  l.budget = projected_budget(l, now);
  l.budget_at = now;
  l.budget = std::min(l.budget, static_cast<std::int64_t>(2 * options_.link_rate));
}

// Receives straight into the peer's queue, taking no more than the budget, the room left in that
// queue and the per-read maximum.
void RelayEngine::read_paired(std::size_t i, std::uint64_t now) {
  Link& l = links_[i];
  refill_link_budget(l, now);
  Queue& out = links_[l.peer].output;
  const std::size_t held = out.size();
  // With 260000 bytes already queued, 2144 are left below the limit; with an empty queue the
  // per-read maximum of 16384 decides.
  const std::size_t space = std::min(held >= kPeerQueueLimit ? 0 : kPeerQueueLimit - held, kPairedReadMax);
  std::size_t want = 0;
  if (l.budget < static_cast<std::int64_t>(space)) {
    if (l.budget <= 0) return;
    want = static_cast<std::size_t>(l.budget);
  } else {
    if (held >= kPeerQueueLimit) return;
    want = space;
  }
  if (want == 0) return;
  const std::size_t old = out.bytes.size();
  out.bytes.resize(old + want);
  const ssize_t n = ::recv(l.fd, out.bytes.data() + old, want, 0);
  // Cuts the queue back to what really arrived, on errors to its former length. Without this the
  // peer would be sent filler bytes.
  out.bytes.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n < 0) {
    if (!retryable(errno)) drop_link(i, now);
    return;
  }
  if (n == 0) {
    drop_link(i, now);
    return;
  }
  l.budget -= n;
  l.last_activity = now;
  // Comes last because it may close the room and set this link closing.
  charge_room_bytes(i, static_cast<std::uint64_t>(n), now);
}

// Counts TCP and UDP traffic of both directions against the room. Spending the budget exactly is
// allowed; the first byte beyond it closes the room.
void RelayEngine::charge_room_bytes(std::size_t i, std::uint64_t n, std::uint64_t now) {
  counters_.bytes += n;
  const Link& l = links_[i];
  if (!l.in_room || !rooms_[l.room].in_use) return;
  Room& r = rooms_[l.room];
  r.bytes += n;
  if (r.bytes > options_.room_bytes) {
    ++counters_.expired;
    close_room(l.room, "its byte budget is spent", 7, now);
  }
}

// Only appends to the queue, regardless of its limits; the bytes leave with the next flush.
void RelayEngine::queue_record(std::size_t i, std::uint8_t type, std::uint8_t code, std::uint32_t a,
                               std::uint32_t b) {
  coopproto::RelayRecord rec;
  rec.type = type;
  rec.code = code;
  rec.payload = coopproto::RelayRecord::pair(a, b);
  std::uint8_t bytes[coopproto::kRelayRecordSize];
  coopproto::relay_record_encode(rec, bytes);
  Queue& q = links_[i].output;
  q.bytes.insert(q.bytes.end(), bytes, bytes + sizeof bytes);
}

// The link is not closed here: it drains first, so that the refusal can reach the other side.
void RelayEngine::refuse_link(std::size_t i, std::uint8_t code, std::uint64_t now) {
  queue_record(i, coopproto::kRecRefused, code, 0, 0);
  schedule_link_close(i, now);
}

void RelayEngine::schedule_link_close(std::size_t i, std::uint64_t now) {
  Link& l = links_[i];
  // A second call keeps the first deadline, so repeated refusals cannot prolong a link.
  if (l.state == kFree || l.closing) return;
  l.closing = true;
  l.close_deadline = now + kCloseDrainMs;
}

// Frees the entry first and then tells the room or peer, from the copies taken here. That way
// close_room(), which walks all links, no longer sees this one.
void RelayEngine::drop_link(std::size_t i, std::uint64_t now) {
  Link& l = links_[i];
  if (l.state == kFree) return;
  const std::uint8_t state = l.state;
  const bool in_room = l.in_room;
  const std::size_t room = l.room;
  const bool has_peer = l.has_peer;
  const std::size_t peer = l.peer;
  const std::uint32_t ipv4 = l.peer_ipv4;
  ::close(l.fd);
  const std::uint64_t generation = l.generation + 1;
  l = Link{};
  l.generation = generation;
  for (AddressSlot& s : slots_) {
    if (s.ipv4 == ipv4 && s.links > 0) {
      s.links -= 1;
      s.last_used = now;
      break;
    }
  }
  if (state == kHost) {
    // A host whose room was already closed has nothing left to close.
    if (in_room && rooms_[room].in_use && rooms_[room].has_host && rooms_[room].host == i) {
      close_room(room, "its host left", 0, now);
    }
  } else if (state == kWaiting) {
    if (in_room && rooms_[room].in_use && rooms_[room].has_host) {
      // Tells the host that a waiting visitor is gone; the record does not say which.
      queue_record(rooms_[room].host, coopproto::kRecVisitorLeft, 0, 0, 0);
    }
  } else if (state == kPaired) {
    if (has_peer && links_[peer].state == kPaired) {
      // The index must not be followed any more, as the entry may soon belong to another
      // connection. The peer still drains the bytes queued for it, and the room stays open.
      links_[peer].has_peer = false;
      schedule_link_close(peer, now);
    }
  }
}

// Ends the room and schedules all its links to close. `code` is what the host is told, with 0 for
// no record; waiting visitors get code 1 in any case. Paired links get no record, since it would
// land in the middle of their relayed stream.
void RelayEngine::close_room(std::size_t r, const char* reason, std::uint8_t code, std::uint64_t now) {
  Room& room = rooms_[r];
  if (!room.in_use) return;
  log("room " + room_text(room.room_id) + " closed: " + reason + " (open " +
      std::to_string((now - room.opened_at) / 1000) + " s, " + std::to_string(room.bytes) + " bytes)");
  room.in_use = false;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    Link& l = links_[i];
    if (l.state == kFree || !l.in_room || l.room != r) continue;
    // The room entry can be reopened while these links still drain, and they must not count as
    // part of the new room.
    l.in_room = false;
    if (l.state == kWaiting && !l.closing) queue_record(i, coopproto::kRecRefused, 1, 0, 0);
    if (l.state == kHost && code != 0 && !l.closing) queue_record(i, coopproto::kRecRefused, code, 0, 0);
    schedule_link_close(i, now);
  }
  room.has_host = false;
}

void RelayEngine::flush_link_output(std::size_t i, std::uint64_t now) {
  Link& l = links_[i];
  // Writes until the queue is empty or the socket takes no more; the rest waits for POLLOUT. After
  // a drop the entry is reset, so the loop has to be left at once.
  while (!l.output.empty()) {
    const std::size_t n = std::min(l.output.size(), kWriteMax);
    const ssize_t w = ::send(l.fd, l.output.bytes.data() + l.output.head, n, platform::kSendNoSignal);
    if (w < 0) {
      if (!retryable(errno)) drop_link(i, now);
      return;
    }
    if (w == 0) {
      drop_link(i, now);
      return;
    }
    l.output.consume(static_cast<std::size_t>(w));
  }
}

void RelayEngine::send_relay_udp(const std::uint8_t* bytes, std::size_t size, std::uint32_t ipv4,
                                 std::uint16_t port) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ipv4);
  to.sin_port = htons(port);
  (void)::sendto(udp_, bytes, size, platform::kSendNoSignal, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void RelayEngine::read_udp(std::uint64_t now) {
  // One byte larger than the largest datagram allowed, so an oversized one shows by its length
  // instead of being cut to a valid size.
  std::uint8_t buf[coopproto::kRelayDatagramMaxToRelay + 1];
  // Bounds the work per pass, so a flood of datagrams cannot starve the links.
  for (int n = 0; n < kDatagramsPerPass; ++n) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t got = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;
    }
    const auto size = static_cast<std::size_t>(got);
    // The header takes 16 bytes: four fixed bytes, the type at 4, three more bytes, and the token
    // at 8. The payload follows.
    if (from.ss_family != AF_INET || size < 16 || size > coopproto::kRelayDatagramMaxToRelay) continue;
    if (std::memcmp(buf, "BRU1", 4) != 0) continue;
    const std::uint64_t token = get64(buf + 8);
    // Links without relay UDP hold token 0 and would match it below.
    if (token == 0) continue;
    const auto* src = reinterpret_cast<const sockaddr_in*>(&from);
    const std::uint32_t ipv4 = ntohl(src->sin_addr.s_addr);
    const std::uint16_t port = ntohs(src->sin_port);
    std::optional<std::size_t> sender;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      const Link& l = links_[i];
      if (l.state == kPaired && !l.closing && l.udp_token == token) {
        sender = i;
        break;
      }
    }
    // The address must be that of the sender's TCP link. The port may differ, as it belongs to
    // another socket, and is learned from the datagram.
    if (!sender || links_[*sender].peer_ipv4 != ipv4) continue;
    Link& l = links_[*sender];
    if (buf[4] == coopproto::kRduRegister) {
      if (size != 16) continue;
      l.udp_known = true;
      l.udp_ipv4 = ipv4;
      l.udp_port = port;
      std::uint8_t reply[16] = {'B', 'R', 'U', '1', coopproto::kRduRegistered, 0, 0, 0};
      // Tells the sender whether its peer's UDP address is known yet, and so whether forwarding
      // can work.
      reply[5] = l.has_peer && links_[l.peer].udp_known ? 1 : 0;
      put64(reply + 8, l.udp_token);
      send_relay_udp(reply, sizeof reply, ipv4, port);
    } else if (buf[4] == coopproto::kRduForward) {
      // A forward needs at least one payload byte after the header.
      if (size < 17 || !l.has_peer) continue;
      // Forwards refresh the address too, so a port that changes midway is followed.
      l.udp_known = true;
      l.udp_ipv4 = ipv4;
      l.udp_port = port;
      refill_link_budget(l, now);
      // A datagram over budget is dropped rather than queued. The header counts as well: 100
      // payload bytes cost 116.
      if (l.budget < static_cast<std::int64_t>(size)) continue;
      const Link& peer = links_[l.peer];
      if (!peer.udp_known) continue;
      l.budget -= static_cast<std::int64_t>(size);
      l.last_activity = now;
      buf[5] = buf[6] = buf[7] = 0;
      // The receiver gets its own token in the header, not the sender's.
      put64(buf + 8, peer.udp_token);
      send_relay_udp(buf, size, peer.udp_ipv4, peer.udp_port);
      ++counters_.udp_packets;
      // Comes last, since it may close the room.
      charge_room_bytes(*sender, size, now);
    }
  }
}

// Adds the current figures, counted from the tables, to the running totals. Links that are still
// draining count under the state they had.
RelayCounts RelayEngine::counts() const {
  RelayCounts c = counters_;
  c.rooms = c.links = c.waiting = c.paired = 0;
  for (const Room& r : rooms_) c.rooms += r.in_use ? 1 : 0;
  for (const Link& l : links_) {
    if (l.state == kFree) continue;
    ++c.links;
    c.waiting += l.state == kWaiting ? 1 : 0;
    c.paired += l.state == kPaired ? 1 : 0;
  }
  return c;
}

Result<RelayEnginePtr> open_relay_engine(RelayEndpoint listen, RelayEngineOptions options,
                                         RelayEngineSeams seams) {
  RelayEnginePtr engine(new RelayEngine(std::move(options), std::move(seams)));
  // On failure the engine is destroyed on return, which closes any socket it had opened.
  if (Status s = engine->open(listen); !s) return fail(s.error());
  return engine;
}

// Runs a single pass; the caller repeats it for as long as it returns true.
bool run_relay_loop(RelayEngine& engine) { return engine.pass(); }
RelayCounts relay_counts(const RelayEngine& engine) { return engine.counts(); }
RelayEndpoint relay_bound_address(const RelayEngine& engine) { return engine.bound(); }
bool relay_udp_open(const RelayEngine& engine) { return engine.udp_open(); }
std::size_t relay_queued_bytes(const RelayEngine& engine) { return engine.queued(); }

std::string ipv4_text(std::uint32_t ipv4) {
  return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// Reads until the buffer is full, going on after short reads and signals. On false the buffer may
// be partly filled and must not be used.
bool read_urandom(std::uint8_t* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return got == size;
}

// 0 also stands for a failed read, which the caller cannot tell from a drawn 0.
std::uint32_t random_u32() {
  std::uint8_t bytes[4];
  return read_urandom(bytes, sizeof bytes) ? get32(bytes) : 0;
}

}  // namespace launcher
