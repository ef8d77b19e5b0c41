// Nodes of the co-op transport in one process, with the local-wireless
// decisions and the socket delivery filled in by the test (a scripted
// admission, a recording delivery), raw peers that speak the frames by hand,
// and a clock of the test's own. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/node/cauth.h"
#include "net/node/cnode.h"
#include "net/node/ctransport.h"
#include "net/node/cwire.h"

namespace coopkit {

using namespace zolt::coop;

// Runs real co-op nodes, raw TCP and UDP peers and a hand-moved clock inside one test process. A
// Node wraps a coop_node, plugs static hooks and seams into it, and those find their fixture again
// through cfg.hook_ctx. Node state is reached under the node lock, mostly through locked(), while
// recorded log lines and datagrams sit behind a separate mutex. Answers arrive later, so tests
// start an action and poll for its result with eventually(). The usual order is start() or host(),
// then scan(), connect() and send(), with stop() at the end. RawPeer and RawUdp stand outside the
// node and put bytes on the sockets themselves.
constexpr uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr uint32_t kLo = ip4(127, 0, 0, 1);
constexpr uint32_t kBase = ip4(169, 254, 5, 0);
constexpr char kCode[] = "0123456789ABCDEF";

// The put and get helpers work byte by byte, lowest byte first, so the frame layout depends on
// neither the machine's byte order nor the alignment of p. 0x1234 becomes 34 12.
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
  // The bytes are widened before the shift: a plain uint8_t promotes to signed int, and a top byte
  // of 0x80 or more would not fit there after a shift by 24.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// Polls `done` every 2 ms for at most `ms` of real time.
inline bool eventually(const std::function<bool()>& done, int ms = 3000) {
  // Uses the real steady clock and not the test clock, so a TestClock that stands still cannot
  // stretch the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts and a limit of 0 ms still checks once.
  return done();
}

// A clock the test moves; real time passes underneath only for the polls.
struct TestClock {
  std::atomic<int64_t> now{1000000};
  // The load is atomic because the clock may be read on another thread while the test advances it.
  static int64_t read(void* ctx) { return static_cast<TestClock*>(ctx)->now.load(); }
  // The clock is installed for the process and not for one node, so keep one TestClock alive at a
  // time: the destructor clears the callback whichever object set it.
  TestClock() { cplat_test_set_clock(read, this); }
  ~TestClock() { cplat_test_set_clock(nullptr, nullptr); }
  void advance(int64_t ms) { now += ms; }
};

// A NetworkInfo with the host at node 0 and `stations` listed.
inline void make_info(uint8_t* info, uint32_t base, const std::vector<int>& stations, uint8_t max_nodes = 8) {
  std::memset(info, 0, kNetworkInfoSize);
  // Bytes 0 to 31, 0x40 to 0x5F, are the network id: connect() copies them into the JOIN and
  // host_join compares them. They are the same for every network made here.
  for (int i = 0; i < 32; ++i) info[i] = static_cast<uint8_t>(0x40 + i);
  info[38] = 32;
  // The network type that info_sane accepts; another value makes it refuse the info.
  info[75] = 2;
  info[102] = max_nodes;
  auto entry = [&](int n) {
    // Entries are 64 bytes each from offset 104 and are placed by node id, not by list order, so
    // node 2 sits at 232 even when node 1 is absent.
    uint8_t* e = info + 104 + 64 * n;
    put32(e, base | static_cast<uint32_t>(n + 1));
    e[10] = static_cast<uint8_t>(n);
    e[11] = 1;
    std::snprintf(reinterpret_cast<char*>(e + 12), 33, "node%d", n);
  };
  entry(0);
  for (int s : stations) entry(s);
  // The count includes the host: stations {1, 3} give 3.
  info[103] = static_cast<uint8_t>(1 + stations.size());
}

// One datagram as the deliver seam saw it. The bytes are a copy, so a record stays readable after
// the callback has returned.
struct Delivered {
  uint32_t src, dst;
  uint16_t src_port, dst_port;
  std::vector<uint8_t> bytes;
};

// Two locks are in play. The node lock guards the transport and its network state; mu guards just
// the recorded lines and datagrams. The recording hooks take mu briefly and call nothing on the
// node meanwhile, so they can run with the node lock held.
class Node {
 public:
  // `mode` as the configuration text ("host:0", "join:127.0.0.1:p", "auto:p").
  // A node lives for the process (the runtime never destroys one); the kit
  // holds every node it made so leak checks count them as kept.
  static void keep_for_the_process(coop_node* made) {
    // The vector itself is allocated and not freed, so its pointers are still reachable when a
    // leak check runs at exit.
    static auto* kept = new std::vector<coop_node*>;
    static std::mutex mu;
    std::lock_guard<std::mutex> hold(mu);
    kept->push_back(made);
  }

  // `edit` changes the parsed configuration before the node is made.
  explicit Node(const std::string& mode, bool internet = false, const char* room = nullptr,
                const char* relay = nullptr, const std::function<void(CoopConfig&)>& edit = {}) {
    char msg[256];
    CoopConfig cfg;
    // With internet off the text is "0" and not null, and the parser then ignores the room and
    // relay texts.
    const int rc = coop_cfg_parse_ex(&cfg, mode.c_str(), nullptr, internet ? "1" : "0", room, relay, msg, sizeof msg);
    EXPECT_EQ(rc, 1) << msg;
    if (edit) edit(cfg);
    // Set after `edit`, so an edit cannot replace these four fields, while other hooks such as
    // wait or mods remain its to choose. Since the context is this object's address, a Node must
    // not be copied.
    cfg.hook_ctx = this;
    cfg.log = on_log;
    cfg.state = on_state;
    cfg.build = on_build;
    node = coop_create(&cfg);
    EXPECT_NE(node, nullptr);
    keep_for_the_process(node);
    // The initialisers are matched by position, so their order must follow the fields of
    // CLdnSeams. They go in before start() or host() opens the transport.
    node->mp->seams = CLdnSeams{host_join, host_rebuild, info_sane, station_lost, deliver};
  }
  ~Node() {
    // The coop_node outlives this object and keeps a pointer to it, so the transport is stopped
    // while the hooks still have a live fixture. The node must not be used afterwards.
    stop();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  CTransport* t() const { return node->mp; }

  void start(int ldn_state) {
    cnode_lock(node);
    // Fills node->build from the build hook, which connect() later writes into its JOIN. Change
    // `build` before this call.
    cldn_ident(node);
    cldn_set_state(node, ldn_state);
    ASSERT_EQ(cmp_start(node), 0);
    cnode_unlock(node);
  }
  void stop() {
    // The running check lets a test stop early and the destructor call this again.
    if (node != nullptr && node->mp->running) cmp_stop(node);
  }

  // Hosts a network of up to `max_nodes` (state 3).
  void host(uint8_t max_nodes = 8) {
    // One lock hold covers the whole opening. The base is set before the rebuild, which derives
    // node addresses from it, and state 3 comes last because host_join refuses in other states.
    cnode_lock(node);
    ASSERT_EQ(cmp_host_open(node), 0);
    t()->ldn.base = kBase;
    max = max_nodes;
    rebuild_locked();
    cldn_set_state(node, 3);
    cnode_unlock(node);
  }
  // With "host:0" the configured port says nothing, so peers must ask here, after the transport is
  // open, for the port it listens on.
  uint16_t port() {
    cnode_lock(node);
    const uint16_t p = t()->listen_port;
    cnode_unlock(node);
    return p;
  }

  // Runs f under the node lock and returns its result by value, taken before the unlock. The void
  // branch exists because a void result cannot be stored. f must not call port() or another
  // locking method of this node. State notifications raised by f are handed out at the unlock.
  template <typename F>
  auto locked(F f) {
    cnode_lock(node);
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      cnode_unlock(node);
    } else {
      auto r = f();
      cnode_unlock(node);
      return r;
    }
  }

  bool cand_up(int i = 0) {
    // A link that is up but already marked for closing does not count.
    return locked([&] { return t()->cands[i].link.state == kLinkUp && t()->cands[i].link.close_mark == 0; });
  }

  // The game's Scan, reduced: SCAN on candidate `i`, wait for its answer.
  bool scan(int i = 0) {
    locked([&] {
      // The flags are reset in the same lock hold that sends the SCAN, so an answer cannot slip in
      // before the reset and be lost.
      CCandidate& c = t()->cands[i];
      c.asked = true;
      c.answered = false;
      cmp_send_frame(node, &c.link, kFrameScan, nullptr, 0);
    });
    // The lock is dropped between polls, which gives the transport its chance to record the
    // answer.
    const bool ok = eventually([&] { return locked([&] { return t()->cands[i].answered; }); });
    locked([&] { t()->cands[i].asked = false; });
    return ok;
  }

  // The game's Connect, reduced: JOIN with the scanned network id.
  uint32_t connect(int i = 0, const char* user = "station", uint16_t lcv = 1) {
    locked([&] {
      CCandidate& c = t()->cands[i];
      CLdnShared& l = t()->ldn;
      l.connect_pending = true;
      l.connect_answered = false;
      // Preset as the result for a JOIN that gets no answer; the return below falls back to the
      // same value.
      l.connect_result = 0x84CB;
      l.connect_link = i;
      // The id comes from the candidate's info, so a scan has to have filled that in first.
      std::memcpy(l.connect_netid, c.info, 32);
      // Zero-filled JOIN: network id at 0, user name of up to 32 characters at 32, lcv at 80,
      // build identity and mods fingerprint at 90.
      uint8_t j[kJoinSize] = {};
      std::memcpy(j, c.info, 32);
      std::snprintf(reinterpret_cast<char*>(j + 32), 33, "%s", user);
      put16(j + 80, lcv);
      cwire_ident_write(j + 90, node->build, node->mods_fp);
      cmp_send_frame(node, &c.link, kFrameJoin, j, sizeof j);
    });
    eventually([&] { return locked([&] { return t()->ldn.connect_answered; }); }, 4000);
    return locked([&] {
      // Clearing the pending flag and reading the result share one lock hold, so the returned
      // value is the one the wait ended with.
      t()->ldn.connect_pending = false;
      return t()->ldn.connect_answered ? t()->ldn.connect_result : 0x84CBu;
    });
  }

  // The game sends one datagram from its node address.
  void send(uint32_t dst, const std::string& text, uint16_t port = 7000) {
    locked([&] {
      const uint32_t own = t()->ldn.base | static_cast<uint32_t>(t()->ldn.node_id + 1);
      cmp_route(node, t()->ldn.node_id, own, port, dst, port, reinterpret_cast<const uint8_t*>(text.data()),
                text.size());
    });
  }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
  // Counts lines holding the text, not occurrences within a line.
  int count(const std::string& part) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  // Lines from earlier in the test count too, so this does not prove that something was logged
  // just now; compare count() before and after for that.
  bool logged(const std::string& part, int ms = 3000) {
    return eventually([&] { return count(part) > 0; }, ms);
  }
  std::string dump() {
    std::lock_guard<std::mutex> g(mu);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  std::vector<Delivered> delivered() {
    std::lock_guard<std::mutex> g(mu);
    return got;
  }

  coop_node* node = nullptr;
  std::atomic<uint32_t> refuse{0};   // the admission's answer
  std::atomic<int> lost_reason{-1};  // the last station_lost
  // Raised when the state hook could not get the node lock within a second.
  std::atomic<int> lock_held_in_state_hook{0};
  std::atomic<int> state_calls{0};
  std::string build = "0123456789abcdef";
  uint8_t max = 8;

 private:
  static Node* self(coop_node* n) { return static_cast<Node*>(n->cfg.hook_ctx); }
  static void on_log(void* ctx, const char* text) {
    auto* s = static_cast<Node*>(ctx);
    std::lock_guard<std::mutex> g(s->mu);
    s->lines.emplace_back(text);
  }
  static void on_state(void* ctx, int) {
    auto* s = static_cast<Node*>(ctx);
    ++s->state_calls;
    // Another thread may hold the lock for a moment; this one must not.
    timespec until{};
    // pthread_mutex_timedlock takes an absolute CLOCK_REALTIME deadline. A second outlasts brief
    // use by another thread, while a lock held by this very thread would not come free at all.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    if (pthread_mutex_timedlock(&s->node->lock.m, &until) != 0) {
      ++s->lock_held_in_state_hook;
    } else {
      cplat_unlock(&s->node->lock);
    }
  }
  static const char* on_build(void* ctx) { return static_cast<Node*>(ctx)->build.c_str(); }

  // The caller holds the node lock. Links that are free or have no node id yet are left out, so a
  // peer appears once it has been admitted.
  void rebuild_locked() {
    std::vector<int> ids;
    for (const CLink& l : t()->links) {
      if (l.state != kLinkFree && l.node_id >= 0) ids.push_back(l.node_id);
    }
    make_info(t()->ldn.info, t()->ldn.base, ids, max);
    t()->ldn.info_valid = true;
    ++t()->ldn.info_version;
  }
  static uint32_t host_join(coop_node* n, CLink* link, const uint8_t* join, size_t) {
    Node* s = self(n);
    // A JOIN for another network id, or one arriving outside state 3, is refused before the
    // scripted answer in `refuse` is looked at.
    if (n->ldn_state != 3 || std::memcmp(join, n->mp->ldn.info, 32) != 0) return 0x82CB;
    if (const uint32_t r = s->refuse.load()) return r;
    bool used[8] = {};
    // Starts at 1 for the host, which has no link. With max 2 and one station the count is 2, so
    // the next JOIN gets 0x120CB.
    int count = 1;
    for (const CLink& l : n->mp->links) {
      if (l.state != kLinkFree && l.node_id >= 0) used[l.node_id] = true, ++count;
    }
    if (count >= s->max) return 0x120CB;
    for (int id = 1; id < 8; ++id) {
      if (!used[id]) {
        // The lowest free id is taken: with 1 and 3 in use the newcomer becomes 2. It must be set
        // before the rebuild, or the new station would be missing from the list.
        link->node_id = id;
        break;
      }
    }
    s->rebuild_locked();
    cldn_notify(n);
    return 0;
  }
  static void host_rebuild(coop_node* n) { self(n)->rebuild_locked(); }
  static bool info_sane(coop_node*, uint8_t* info, char* why, size_t size) {
    if (info[75] != 2) {
      std::snprintf(why, size, "NetworkType %u", info[75]);
      return false;
    }
    if (info[102] < 1 || info[102] > 8) {
      std::snprintf(why, size, "NodeCountMax %u", info[102]);
      return false;
    }
    return true;
  }
  static void station_lost(coop_node* n, int reason) {
    self(n)->lost_reason = reason;
    // Info and base are dropped before state 4 is set, so the state hook finds no trace of the
    // lost network.
    n->mp->ldn.info_valid = false;
    n->mp->ldn.base = 0;
    cldn_set_state(n, 4);
  }
  static void deliver(coop_node* n, uint32_t src, uint16_t sp, uint32_t dst, uint16_t dp, const uint8_t* d,
                      size_t size) {
    Node* s = self(n);
    std::lock_guard<std::mutex> g(s->mu);
    // The seam passes address and port in pairs, while Delivered holds both addresses first and
    // then both ports.
    s->got.push_back(Delivered{src, dst, sp, dp, std::vector<uint8_t>(d, d + size)});
  }

  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<Delivered> got;
};

// A TCP peer that speaks the frames by hand, bound to a loopback source of
// its choice.
class RawPeer {
 public:
  explicit RawPeer(uint32_t source = kLo) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(source);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Receives give up after 200 ms, so the loops in next() and closed() get back to their
    // deadline checks.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() {
    if (fd >= 0) ::close(fd);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connect(uint16_t port, uint32_t addr = kLo) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  void send_raw(const uint8_t* p, size_t n) {
    size_t off = 0;
    while (off < n) {
      // A send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
      // into an error return where SIGPIPE would end the test process.
      const ssize_t w = ::send(fd, p + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
  void frame(uint8_t type, const uint8_t* payload = nullptr, size_t size = 0) {
    std::vector<uint8_t> out(size + 64);
    const size_t n = cwire_frame_build(out.data(), out.size(), type, payload, size, &auth);
    send_raw(out.data(), n);
  }
  // The next frame, within `ms`; type 0 when none came, 255 when the host closed.
  CFrame next(int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // The payload of the frame returned last points into `in`, so its bytes are removed at the
      // following call. Use or copy a payload before calling next() again.
      if (consumed > 0) {
        in.erase(in.begin(), in.begin() + static_cast<long>(consumed));
        consumed = 0;
      }
      CFrame f{};
      size_t used = 0;
      const int rc = cwire_frame_next(in.data(), in.size(), &auth, &f, &used);
      if (rc == kParseFrame) {
        consumed = used;
        return f;
      }
      // Type 0 also stands for bytes the parser rejects. The deadline is checked after parsing, so
      // a frame already buffered is returned even with ms at 0.
      if (rc < 0 || std::chrono::steady_clock::now() >= end) return CFrame{0, nullptr, 0};
      uint8_t buf[8192];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return CFrame{255, nullptr, 0};
      if (n > 0) in.insert(in.end(), buf, buf + n);
    }
  }
  // The host closed the connection within `ms`.
  bool closed(int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      // A reset counts as closed, just like an orderly end; a receive timeout does not. Data that
      // arrives meanwhile is thrown away.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
  }
  // HELLO of protocol 2 (or 3 with a nonce), and the WELCOME or CHALLENGE.
  CFrame hello(uint16_t version, bool nonce = false) {
    // Magic at 0, version at 4, one byte at 6, 16 id bytes at 7 and the nonce at 23. Without a
    // nonce the first 23 bytes are sent.
    uint8_t h[39] = {'B', 'C', 'P', '1'};
    put16(h + 4, version);
    h[6] = 1;
    for (int i = 0; i < 16; ++i) h[7 + i] = static_cast<uint8_t>(0xA0 + i);
    // Kept because prove() computes its proof over these bytes; they must match what goes out in
    // the HELLO.
    std::memcpy(auth.hello_bytes, h + 6, kHelloProofBytes);
    if (nonce) {
      // A fixed nonce, 1, 8, 15 up to 106, keeps runs repeatable.
      for (int i = 0; i < 16; ++i) auth.station_nonce[i] = static_cast<uint8_t>(i * 7 + 1);
      std::memcpy(h + 23, auth.station_nonce, 16);
    }
    frame(kFrameHello, h, nonce ? 39 : 23);
    return next();
  }
  // The whole room-code handshake with `code`; true once WELCOME came.
  bool prove(const char* code) {
    const CFrame c = hello(kProtoRoom, true);
    if (c.type != kFrameChallenge) return false;
    // Copied now, since the payload is gone after the following next().
    std::memcpy(auth.host_nonce, c.payload + 6, 16);
    uint8_t key[32], room_id[16];
    croom_keys(code, key, room_id);
    uint8_t proof[32];
    cauth_proof(key, kProofStation, auth.station_nonce, auth.host_nonce, auth.hello_bytes, kHelloProofBytes, proof);
    frame(kFrameStationProof, proof, 32);
    const CFrame hp = next();
    if (hp.type != kFrameHostProof) return false;
    // The keys are derived before WELCOME is read, because next() parses with this same auth.
    cauth_link_keys(&auth, key, auth.station_nonce, auth.host_nonce, false);
    return next().type == kFrameWelcome;
  }
  int fd = -1;
  CLinkAuth auth{};
  std::vector<uint8_t> in;
  size_t consumed = 0;
};

// A UDP socket on a loopback address of the test's choice.
struct RawUdp {
  explicit RawUdp(uint32_t source = kLo) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(source);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawUdp() { ::close(fd); }
  void send(const uint8_t* p, size_t n, uint16_t port, uint32_t addr = kLo) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    ::sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // One datagram per call, cut to n bytes; -1 when nothing came within the 200 ms timeout.
  int recv(uint8_t* p, size_t n) { return static_cast<int>(::recv(fd, p, n, 0)); }
  int fd;
};

}  // namespace coopkit
