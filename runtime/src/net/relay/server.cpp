/*
 * Runs the relay: accepts TCP connections, keeps rooms of clients in memory, and passes datagrams
 * between the members of a room over TCP or UDP. The accept thread admits a client and gives it a
 * reader thread, serve, which starts a writer thread of its own; one more thread reads the UDP
 * socket. Frames go from serve to hello first and to handle after that, which change the shared
 * maps under one server mutex and answer through queue. Datagrams from both transports meet in
 * route, which picks the members, and send_datagram, which picks each one's transport. stop tells
 * the members, raises the stopping flag and joins the threads before the relay's own sockets
 * close.
 */
#include "net/relay/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "net/relay/sockets.h"
#include "net/wire.h"
#include "win/platform.h"
#include "win/socket.h"

namespace zolt::vnet {

namespace relay_detail {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<uint8_t>;

constexpr size_t kMaxClients = 32;
constexpr size_t kMaxRooms = 64;
// Frames that may wait for one client. A peer that reads too slowly is cut off at this point
// instead of costing ever more memory.
constexpr size_t kMaxQueued = 256;
constexpr uint32_t kMaxFramesPerSecond = 2000;
// Wrong codes a connection may give and stay: the first four get error 11, the fifth gets error 9
// and ends the connection.
constexpr uint32_t kMaxWrongPerConnection = 4;
// Failures are also summed per address over all its connections; at 30 the address is blocked
// until 600 s after the first of them.
constexpr uint32_t kBanCount = 30;
constexpr auto kBanWindow = std::chrono::seconds(600);

// Goes through all bytes and collects the differences with OR, without an early return, so the
// time taken does not tell how many leading bytes were right.
bool ct_eq(const Key16& a, const Key16& b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool is_zero(const Key16& k) { return ct_eq(k, Key16{}); }

Frame error_frame(uint16_t code, const std::string& text) { return wire::encode(wire::Error{code, text}); }

std::string addr_str(uint32_t ip, uint16_t port) {
  return strf("%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, port);
}

// One connection. The fields from room to udp_count are read and written under the server mutex;
// queue, closed and sending belong to qlock. id, sock and ip are set in admit and do not change
// once the client's threads run, so those may read them without a lock.
struct Client {
  uint32_t id = 0;
  Socket sock = kNoSocket;
  uint32_t ip = 0;
  std::string name;
  uint16_t proto = 0;
  uint32_t room = 0;
  uint8_t node = 0;
  // Set by the first room code this connection presents, which key then holds. A later, different
  // code counts as a wrong one.
  bool has_key = false;
  Key16 key{};
  uint32_t wrong_codes = 0;
  // 0 while no token is granted. Otherwise udp_tokens holds the same token, and clear_udp must
  // drop both together.
  uint64_t udp_token = 0;
  // A probe with the right token has arrived, so udp_addr is valid. Datagrams go out over UDP only
  // when udp_mode, the client's own request, is set as well.
  bool udp_known = false;
  bool udp_mode = false;
  sockaddr_in udp_addr{};
  Clock::time_point udp_window{};
  uint32_t udp_count = 0;

  std::mutex qlock;
  std::condition_variable qcv;
  std::deque<Frame> queue;
  bool closed = false;
  // A thread is writing to the socket (the writer, or a sender that found
  // the writer idle); nobody else may until it is done.
  bool sending = false;
};

struct RoomS {
  uint32_t room_id = 0;
  uint64_t comm_id = 0;
  uint16_t scene_id = 0;
  uint16_t game_version = 0;
  uint8_t max_nodes = 0;
  uint8_t security_mode = 0;
  Key16 passphrase{};
  bool has_code = false;
  Key16 room_key{};
  std::vector<uint8_t> advertise;
  // Node number to client id. Node 1 is the host, and the room lasts as long as that entry; the
  // others take the lowest free number from 2 up. On the wire nodes count from 0, hence the n - 1
  // in the encoders' arguments.
  std::map<uint8_t, uint32_t> members;
  // Client ids the host has rejected; on_join refuses them with error 8.
  std::set<uint32_t> turned_away;
};

// What a message handler decided: end the connection, and why.
struct Verdict {
  // False lets the connection go on, also after a refused request: handlers that merely queue an
  // error return an empty Verdict.
  bool end = false;
  std::string reason;
};

}  // namespace relay_detail

using namespace relay_detail;

// The mutex lock guards clients, rooms, udp_tokens and ip_fails; conn_lock guards conns alone. A
// thread that needs a client's qlock too takes it after lock, and nothing takes lock while holding
// a qlock; turning that order round could deadlock.
struct RelayServer::Impl {
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  RelayServerOptions options;
  int listen_fd = -1;
  int udp_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  // Starts at 1 because admit reads an id of 0 as "not admitted".
  uint32_t next_id = 1;

  std::mutex lock;
  std::map<uint32_t, std::shared_ptr<Client>> clients;
  std::map<uint32_t, RoomS> rooms;
  std::map<uint64_t, uint32_t> udp_tokens;
  struct Fails {
    uint32_t count = 0;
    Clock::time_point first;
  };
  std::map<uint32_t, Fails> ip_fails;

  std::thread accept_thread;
  std::thread udp_thread;
  std::mutex conn_lock;
  std::vector<Conn> conns;

  // The clock of the wrong-code window, which options.now can replace. Rate limits, the keepalive
  // and the final drain read Clock directly and do not follow the replacement.
  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

  // Threads.
  void accept_loop();
  void admit(int fd, uint32_t ip, uint16_t peer_port);
  void reap();
  void serve(const std::shared_ptr<Client>& c);
  void write_loop(const std::shared_ptr<Client>& c);
  void udp_loop();

  // With the server mutex held unless said otherwise.
  void queue(Client& c, Frame frame);
  Verdict hello(Client& c, uint8_t type, const std::vector<uint8_t>& payload);
  Verdict handle(Client& c, uint8_t type, const std::vector<uint8_t>& payload);
  Verdict bad(Client& c, uint8_t type);
  // refused and end both mean that the error is already queued. After refused the handler just
  // returns; after end it must also return a Verdict that closes the connection.
  enum class Gate { pass, refused, end };
  Gate key_refused(Client& c, const Key16& key);
  int code_failed(Client& c);
  Verdict limit(Client& c);
  bool ip_blocked(uint32_t ip);
  void count_ip_fail(uint32_t ip);
  std::string leave_room(Client& c, bool notify);
  void clear_udp(Client& c);
  Room info(const RoomS& r);
  void push_room_state(uint32_t room_id);
  Client* client(uint32_t id);
  void udp_grant(Client& c);
  void route(uint32_t room_id, uint8_t sender, uint16_t src_port, uint32_t dst_ip, uint16_t dst_port,
             const uint8_t* payload, size_t size);
  void send_datagram(Client& member, const Datagram& d, std::vector<uint8_t>& tcp_frame);
  void udp_packet(const uint8_t* data, size_t size, const sockaddr_in& sender);
  void discovery(const uint8_t* data, size_t size, const sockaddr_in& sender);

  Verdict on_scan(Client& c, const wire::Scan& m);
  Verdict on_create(Client& c, const wire::Create& m);
  Verdict on_join(Client& c, const wire::Join& m);
  Verdict on_reject(Client& c, const wire::Reject& m);

  void stop();
};

namespace {

// Repeats because send may take only part of the data. On a socket with a send timeout, a peer
// that stops reading makes send fail, and this returns false with the stream possibly cut inside a
// frame, so the connection cannot be used further.
bool send_whole(int fd, const uint8_t* p, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, zwin::kSendNoSignal);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
void set_send_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Start and stop.

std::unique_ptr<RelayServer> RelayServer::start(const RelayServerOptions& options, std::string* error,
                                                 bool* in_use) {
  if (in_use) *in_use = false;
  // Closes the socket, if there is one, and fills the error text, so each failed start returns
  // nullptr with nothing left open.
  auto fail = [&](std::string text, int fd) -> std::unique_ptr<RelayServer> {
    if (fd >= 0) ::close(fd);
    if (error) *error = std::move(text);
    return nullptr;
  };
  if (!sockets_up()) return fail("Winsock unavailable", -1);
  const int fd = zwin::open_socket(AF_INET, SOCK_STREAM, 0, false);
  if (fd < 0) return fail("no socket", -1);
  // On POSIX this only lets a new listener bind while old connections sit in
  // TIME_WAIT; without it hosting again soon after stopping fails.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(options.port);
  at.sin_addr.s_addr = htonl(options.bind_ip);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int e = errno;
    if (e == EADDRINUSE || e == EACCES) {
      if (in_use) *in_use = true;
      return fail("port " + std::to_string(options.port) + " is in use", fd);
    }
    return fail(strf("cannot open port %u (error %d)", options.port, e), fd);
  }
  if (::listen(fd, 128) != 0) return fail(strf("cannot listen on port %u (error %d)", options.port, errno), fd);

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->listen_fd = fd;
  impl->port = options.port;
  // A failure here does not fail the start. udp_fd stays -1, udp_grant then grants nothing, and
  // all datagrams take the TCP path.
  if (options.udp) {
    const int u = zwin::open_socket(AF_INET, SOCK_DGRAM, 0, false);
    int e = u < 0 ? errno : 0;
    if (u >= 0) {
      // On Windows, a datagram sent to a closed port makes a later receive on the same socket fail
      // with a connection reset. Turning this off keeps one departed client from disturbing
      // reception for the others.
      DWORD off = 0, returned = 0;
      WSAIoctl(u, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
      if (::bind(u, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        e = errno;
        ::close(u);
      } else {
        impl->udp_fd = u;
      }
    }
    if (impl->udp_fd < 0)
      logf(LogLevel::warning, "net",
           "relay: UDP port %u unavailable (error %d): datagrams go over TCP and LAN discovery cannot find this relay",
           options.port, e);
  }
  // The threads keep this raw pointer. It stays valid when the unique_ptr moves into the
  // RelayServer, because the Impl itself does not move, and the destructor joins the threads
  // before the Impl is freed.
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  if (impl->udp_fd >= 0) impl->udp_thread = std::thread([raw] { raw->udp_loop(); });
  logf(LogLevel::info, "net", "relay: listening on %s (TCP%s)", addr_str(options.bind_ip, options.port).c_str(),
       impl->udp_fd >= 0 ? " and UDP" : "");
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayServer::~RelayServer() { stop(); }
void RelayServer::stop() { impl_->stop(); }
uint16_t RelayServer::port() const { return impl_->options.port; }

void RelayServer::Impl::stop() {
  // Makes a second call a no-op: after the first one the accept thread is no longer joinable. The
  // destructor relies on this when stop was already called.
  if (!accept_thread.joinable()) return;
  {
    // LEFT 3 and the flag go under one lock. A reader handles each frame under the same mutex, so
    // a frame is either finished before LEFT 3 is queued or, with the flag seen, not handled.
    std::lock_guard<std::mutex> g(lock);
    for (auto& [id, c] : clients)
      if (c->room != 0) queue(*c, wire::encode(wire::Left{3}));
    stopping = true;
  }
  // The accept thread goes first because it alone adds to conns; once it has ended, the list taken
  // below is complete.
  accept_thread.join();
  if (udp_thread.joinable()) udp_thread.join();
  std::vector<Conn> all;
  {
    std::lock_guard<std::mutex> g(conn_lock);
    all.swap(conns);
  }
  for (Conn& c : all)
    if (c.thread.joinable()) c.thread.join();
  ::close(listen_fd);
  // The sockets are closed only after the threads that poll them have ended. Otherwise the system
  // could give the same descriptor number to something else while a thread still used it.
  if (udp_fd >= 0) ::close(udp_fd);
  listen_fd = udp_fd = -1;
  logf(LogLevel::info, "net", "relay: stopped");
}

// Connections.

void RelayServer::Impl::accept_loop() {
  while (!stopping) {
    // Waits at most 100 ms, so that stopping is noticed and finished connections are reaped even
    // when nobody connects.
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const int fd = zwin::accept_socket(listen_fd, reinterpret_cast<sockaddr*>(&from), &len, false);
      if (fd >= 0) admit(fd, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    }
    reap();
  }
}

// Runs on the accept thread and takes over fd: either a connection thread closes it at its end, or
// it is closed here when the server is full.
void RelayServer::Impl::admit(int fd, uint32_t ip, uint16_t peer_port) {
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // Bounds the writer's blocking send. When a peer reads nothing for 5 s, the send fails and the
  // writer shuts the socket down, which in turn ends the reader; without it stop could wait on
  // such a writer for good.
  set_send_timeout(fd, 5000);
  auto c = std::make_shared<Client>();
  c->sock = static_cast<Socket>(fd);
  c->ip = ip;
  {
    std::lock_guard<std::mutex> g(lock);
    // The check and the insertion share one lock. Clients that have not yet sent HELLO count
    // towards the limit too.
    if (clients.size() < kMaxClients) {
      c->id = next_id++;
      clients[c->id] = c;
    }
  }
  const std::string where = addr_str(ip, peer_port);
  if (c->id == 0) {
    logf(LogLevel::info, "net", "relay: refused %s: server full", where.c_str());
    const Frame f = error_frame(4, "The server is full.");
    send_whole(fd, f.data(), f.size());
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return;
  }
  logf(LogLevel::info, "net", "relay: client %u connected from %s", c->id, where.c_str());
  // Shared, since the Conn holding it moves about inside the vector while the thread still has to
  // set it. The store is the thread's last step, so the join in reap hardly waits.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, c, finished] {
    serve(c);
    finished->store(true);
  });
  std::lock_guard<std::mutex> g(conn_lock);
  conns.push_back({std::move(t), finished});
}

void RelayServer::Impl::reap() {
  std::lock_guard<std::mutex> g(conn_lock);
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void RelayServer::Impl::serve(const std::shared_ptr<Client>& c) {
  const int fd = static_cast<int>(c->sock);
  std::thread writer([this, c] { write_loop(c); });
  std::vector<uint8_t> chunk(16 * 1024);
  std::vector<uint8_t> input;
  std::vector<uint8_t> payload;
  bool greeted = false;
  Clock::time_point last_frame = Clock::now();
  Clock::time_point window = last_frame;
  uint32_t window_count = 0;
  std::string reason;
  // Takes the server mutex itself, so it may be called only where the loop does not hold it; the
  // mutex is not recursive. Both calls come before the lock for the handler.
  auto end_with = [&](uint16_t code, const char* text, const char* why) {
    std::lock_guard<std::mutex> g(lock);
    queue(*c, error_frame(code, text));
    reason = why;
  };
  while (!stopping && reason.empty()) {
    size_t pos = 0;
    bool took = false;
    // A frame is a 4-byte little-endian length, a type byte and the payload; the length counts the
    // type. A length of 9 thus means 8 payload bytes and 13 bytes taken from input. A frame still
    // incomplete stays in input for the next receive.
    while (reason.empty() && input.size() - pos >= 4) {
      uint32_t length;
      std::memcpy(&length, input.data() + pos, 4);
      length = le32toh(length);
      // Must come before the length is used: the payload below is length - 1 bytes long, which
      // only works from 1 up, and an unchecked huge length would let input grow while waiting for
      // the rest.
      if (!wire::frame_length_ok(length)) {
        end_with(10, "Malformed message.", "bad frame header");
        break;
      }
      if (input.size() - pos < size_t{length} + 4) break;
      const Clock::time_point t = Clock::now();
      last_frame = t;
      took = true;
      // A window starts with a frame and is replaced by the first frame at least one second later.
      // Within it 2000 frames pass, and the 2001st ends the connection.
      if (t - window > std::chrono::nanoseconds(999'999'999)) {
        window = t;
        window_count = 1;
      } else if (++window_count > kMaxFramesPerSecond) {
        end_with(9, "Too many messages; disconnected.", "rate limit");
        break;
      }
      const uint8_t type = input[pos + 4];
      payload.assign(input.begin() + static_cast<ptrdiff_t>(pos + 5),
                     input.begin() + static_cast<ptrdiff_t>(pos + 4 + length));
      pos += 4 + length;
      // Held for one frame at a time, so a client with much buffered input does not keep the
      // others out for the whole batch.
      std::lock_guard<std::mutex> g(lock);
      // Once stop has sent LEFT 3, frames still buffered are not handled.
      if (stopping) break;
      Verdict v = greeted ? handle(*c, type, payload) : hello(*c, type, payload);
      if (!greeted && !v.end) greeted = true;
      if (v.end) reason = std::move(v.reason);
    }
    if (!reason.empty()) break;
    input.erase(input.begin(), input.begin() + static_cast<ptrdiff_t>(pos));
    if (took) continue;
    // Only complete frames refresh last_frame; a trickle of bytes that never makes up a frame does
    // not keep the connection alive.
    if (Clock::now() - last_frame >= std::chrono::milliseconds(options.keepalive_timeout_ms)) {
      reason = "keepalive timeout";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 250);
    if (n <= 0) continue;
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got == 0) {
      reason = "closed";
    } else if (got < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ETIMEDOUT) reason = "connection lost";
    } else {
      input.insert(input.end(), chunk.begin(), chunk.begin() + got);
    }
  }
  if (reason.empty()) reason = "server stopped";

  std::string left_text;
  std::string name;
  {
    std::lock_guard<std::mutex> g(lock);
    // When stopping, the other members are not told, since stop has already queued LEFT 3 for them
    // and a LEFT 1 or a room state would follow it.
    left_text = leave_room(*c, !stopping);
    clear_udp(*c);
    // From here client() no longer finds this client, so no other thread queues for it. The shared
    // pointer held by this thread and the writer keeps the object alive until both are done.
    clients.erase(c->id);
    name = c->name.empty() ? "no hello" : c->name;
  }
  if (!left_text.empty()) logf(LogLevel::info, "net", "relay: %s", left_text.c_str());
  logf(LogLevel::info, "net", "relay: client %u (%s) disconnected: %s", c->id, name.c_str(), reason.c_str());
  {
    std::lock_guard<std::mutex> g(c->qlock);
    // Makes later queue calls drop their frame. The writer still sends what is waiting, such as
    // the error that explains the disconnect, then shuts down its side and returns, which lets the
    // join below finish.
    c->closed = true;
  }
  c->qcv.notify_all();
  writer.join();
  // Read away what the peer still sends so that closing does not reset the
  // connection before the peer has read our last frames.
  const auto drain_end = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < drain_end) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 50);
    if (n < 0) break;
    if (n == 0) continue;
    if (::recv(fd, chunk.data(), chunk.size(), 0) <= 0) break;
  }
  ::close(fd);
}

void RelayServer::Impl::write_loop(const std::shared_ptr<Client>& c) {
  const int fd = static_cast<int>(c->sock);
  std::unique_lock<std::mutex> g(c->qlock);
  for (;;) {
    // Waiting for sending to clear keeps the writer from putting bytes into the middle of a frame
    // that queue is sending. With closed set, the queue is still emptied first; only then does the
    // loop end.
    c->qcv.wait(g, [&] { return !c->sending && (!c->queue.empty() || c->closed); });
    if (c->queue.empty()) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
    // Everything queued goes out in one send: a broadcast queues a frame
    // per member, and a member often has several waiting.
    Frame out = std::move(c->queue.front());
    c->queue.pop_front();
    // The limit is tested before a frame is added, so a batch may pass 64 KiB by up to one frame.
    while (!c->queue.empty() && out.size() < 64 * 1024) {
      const Frame& f = c->queue.front();
      out.insert(out.end(), f.begin(), f.end());
      c->queue.pop_front();
    }
    c->sending = true;
    g.unlock();
    const bool ok = send_whole(fd, out.data(), out.size());
    g.lock();
    c->sending = false;
    // A failed send may have cut a frame in two, so nothing more may follow on this stream.
    // Shutting down both directions also wakes the reader, whose receive then ends the connection.
    if (!ok) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

void RelayServer::Impl::queue(Client& c, Frame frame) {
  {
    std::unique_lock<std::mutex> g(c.qlock);
    if (c.closed) return;
    if (c.queue.empty() && !c.sending) {
      // The writer is idle: the frame goes out from here as far as the
      // socket takes it without waiting, which spares a broadcast a thread
      // wake-up per member. The rest is queued ahead of anything that came
      // meanwhile, for the writer.
      const int fd = static_cast<int>(c.sock);
      c.sending = true;
      g.unlock();
      size_t sent = 0;
      bool failed = false;
      while (sent < frame.size()) {
        // Must not wait: callers hold the server mutex, and a blocking send to one slow peer would
        // stall all clients.
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, zwin::kSendNoSignal | MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          failed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
      }
      g.lock();
      c.sending = false;
      if (failed) {
        ::shutdown(fd, SHUT_RDWR);
      } else if (sent < frame.size()) {
        // If 60 bytes of a 100-byte frame went out, the last 40 must be the next bytes sent, or
        // the peer would read the following frame's header as payload.
        frame.erase(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(sent));
        c.queue.push_front(std::move(frame));
      }
      // closed counts as well: if it was set and signalled during the send above, the writer went
      // back to sleep because sending was true, and it needs this second signal to end.
      const bool wake = !c.queue.empty() || c.closed;
      g.unlock();
      if (wake) c.qcv.notify_one();
      return;
    }
    // Only the socket is shut down here. The reader notices that and does the clean-up on its own
    // thread, so a caller looping over a room's members does not have them removed under it.
    if (c.queue.size() >= kMaxQueued) {
      ::shutdown(static_cast<int>(c.sock), SHUT_RDWR);
      return;
    }
    c.queue.push_back(std::move(frame));
  }
  c.qcv.notify_one();
}

// Messages.

Verdict RelayServer::Impl::bad(Client& c, uint8_t type) {
  queue(c, error_frame(10, "Malformed message."));
  return {true, strf("bad frame (type 0x%02x)", type)};
}

// Takes the first frame of a connection. Protocols 2 and 3 are accepted; the version is checked
// before the password, so an outdated game is told to update instead of getting a password error.
Verdict RelayServer::Impl::hello(Client& c, uint8_t type, const std::vector<uint8_t>& payload) {
  if (type != wire::kHello) {
    queue(c, error_frame(10, "HELLO must come first."));
    return {true, "no hello"};
  }
  const auto m = wire::decode<wire::Hello>(payload);
  if (!m) return bad(c, type);
  if (m->version <= 1) {
    queue(c, error_frame(1, "This server needs a newer game (relay protocol 2, room codes). Update the game."));
    return {true, "bad proto " + std::to_string(m->version)};
  }
  if (m->version >= 4) {
    queue(c, error_frame(1, "This server is older than the game (relay protocol 3). Update the game that hosts."));
    return {true, "bad proto " + std::to_string(m->version)};
  }
  if (!options.password.empty() && options.password != m->password) {
    queue(c, error_frame(3, "Wrong server password."));
    return {true, "wrong password"};
  }
  std::string name;
  for (const char ch : m->nickname) {
    // Control bytes and DEL are dropped so that a name cannot break log lines. The cast matters
    // where char is signed: bytes from 0x80 up, as in UTF-8 names, would be negative there and be
    // dropped too.
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b != 0x7F) name.push_back(ch);
  }
  if (name.empty()) name = "player" + std::to_string(c.id);
  c.name = name;
  c.proto = m->version;
  queue(c, wire::encode(wire::Welcome{c.id, options.version}));
  logf(LogLevel::info, "net", "relay: client %u is %s", c.id, name.c_str());
  return {};
}

Verdict RelayServer::Impl::handle(Client& c, uint8_t type, const std::vector<uint8_t>& payload) {
  switch (type) {
    case wire::kHello:
      queue(c, error_frame(10, "HELLO was already sent."));
      return {true, "second hello"};
    case wire::kScan: {
      const auto m = wire::decode<wire::Scan>(payload);
      return m ? on_scan(c, *m) : bad(c, type);
    }
    case wire::kCreate: {
      const auto m = wire::decode<wire::Create>(payload);
      return m ? on_create(c, *m) : bad(c, type);
    }
    case wire::kJoin: {
      const auto m = wire::decode<wire::Join>(payload);
      return m ? on_join(c, *m) : bad(c, type);
    }
    case wire::kLeave: {
      if (!payload.empty()) return bad(c, type);
      // Leaving without being in a room is ignored and gets no LEFT, as can happen when the host
      // closed the room just before.
      if (c.room == 0) return {};
      // Leaves first, so that the room state sent to the remaining members does not go to this
      // client, which gets just LEFT 0.
      const std::string text = leave_room(c, true);
      queue(c, wire::encode(wire::Left{0}));
      if (!text.empty()) logf(LogLevel::info, "net", "relay: %s", text.c_str());
      return {};
    }
    case wire::kSetAdvertise: {
      const auto m = wire::decode<wire::SetAdvertise>(payload);
      if (!m) return bad(c, type);
      // Room ids start at 1, so a client in no room, with room 0, ends up at end() and gets the
      // same error as a member who is not the host.
      const auto r = rooms.find(c.room);
      if (r == rooms.end() || c.node != 1) {
        queue(c, error_frame(7, "Only the host can do that."));
        return {};
      }
      r->second.advertise = m->advertise;
      push_room_state(c.room);
      return {};
    }
    case wire::kReject: {
      const auto m = wire::decode<wire::Reject>(payload);
      return m ? on_reject(c, *m) : bad(c, type);
    }
    case wire::kDatagram: {
      const auto m = wire::decode<wire::SendDatagram>(payload);
      if (!m) return bad(c, type);
      // A datagram from a client in no room is dropped without an error, since it may have been
      // under way when the room closed.
      if (c.room != 0) {
        const Datagram& d = m->datagram;
        route(c.room, c.node, d.src_port, d.dst_ip, d.dst_port, d.payload.data(), d.payload.size());
      }
      return {};
    }
    case wire::kPing: {
      const auto m = wire::decode<wire::Ping>(payload);
      if (!m) return bad(c, type);
      queue(c, wire::encode(wire::Pong{m->counter}));
      return {};
    }
    case wire::kUdpMode: {
      const auto m = wire::decode<wire::UdpMode>(payload);
      if (!m || m->on > 1) return bad(c, type);
      if (c.proto == 2) {
        queue(c, error_frame(10, "Malformed message."));
        return {true, "UDP_MODE from a v2 client"};
      }
      // Asking for UDP before a probe has arrived leaves the client on TCP, as there is no address
      // yet to send to.
      const bool mode = c.udp_known && m->on == 1;
      if (mode != c.udp_mode) {
        c.udp_mode = mode;
        logf(LogLevel::info, "net", "relay: client %u datagrams over %s", c.id, mode ? "UDP" : "TCP");
      }
      return {};
    }
    default:
      return bad(c, type);
  }
}

Verdict RelayServer::Impl::on_scan(Client& c, const wire::Scan& m) {
  switch (key_refused(c, m.room_key)) {
    case Gate::refused: return {};
    case Gate::end: return {true, "too many wrong room codes"};
    case Gate::pass: break;
  }
  wire::ScanResult result;
  for (const auto& [id, r] : rooms) {
    // A room with another code is just left out of the answer. Unlike in on_join, this does not
    // count as a wrong code.
    if (r.has_code && !ct_eq(r.room_key, m.room_key)) continue;
    if (r.members.size() >= r.max_nodes) continue;
    // A comm_id of 0 and a scene_id of 0xFFFF match any room.
    if (m.comm_id != 0 && r.comm_id != m.comm_id) continue;
    if (m.scene_id != 0xFFFF && r.scene_id != m.scene_id) continue;
    result.rooms.push_back(info(r));
  }
  // The encoder stops at 255 rooms and before the frame would pass 8192.
  queue(c, wire::encode(result));
  return {};
}

Verdict RelayServer::Impl::on_create(Client& c, const wire::Create& m) {
  switch (key_refused(c, m.room_key)) {
    case Gate::refused: return {};
    case Gate::end: return {true, "too many wrong room codes"};
    case Gate::pass: break;
  }
  if (c.room != 0) {
    queue(c, error_frame(10, "Already in a room."));
    return {};
  }
  uint32_t id = 0;
  // Takes the lowest free id: with rooms 1, 2 and 4 open, the new one is 3. Ids stay below 255, so
  // info can pass them on as one byte.
  if (rooms.size() < kMaxRooms)
    for (uint32_t i = 1; i <= 254 && id == 0; ++i)
      if (!rooms.count(i)) id = i;
  if (id == 0) {
    queue(c, error_frame(4, "The server has no free room."));
    return {};
  }
  RoomS r;
  r.room_id = id;
  r.comm_id = m.comm_id;
  r.scene_id = m.scene_id;
  r.game_version = m.game_version;
  r.max_nodes = m.max_nodes;
  r.security_mode = m.security_mode;
  r.passphrase = m.passphrase;
  r.has_code = !is_zero(m.room_key);
  r.room_key = m.room_key;
  r.advertise = m.advertise;
  r.members[1] = c.id;
  rooms[id] = std::move(r);
  c.room = id;
  c.node = 1;
  // One client's frames leave in the order they are queued: the client learns its address from
  // JOINED before it gets the UDP grant and the room state.
  queue(c, wire::encode(wire::Joined{id, member_ip(id, 1), 0}));
  udp_grant(c);
  push_room_state(id);
  logf(LogLevel::info, "net", "relay: room %u created by client %u%s", id, c.id,
       is_zero(m.room_key) ? "" : " (room code)");
  return {};
}

Verdict RelayServer::Impl::on_join(Client& c, const wire::Join& m) {
  switch (key_refused(c, m.room_key)) {
    case Gate::refused: return {};
    case Gate::end: return {true, "too many wrong room codes"};
    case Gate::pass: break;
  }
  auto refuse = [&](uint16_t code, const char* text) {
    queue(c, error_frame(code, text));
    return Verdict{};
  };
  if (c.room != 0) return refuse(10, "Already in a room.");
  const auto it = rooms.find(m.room_id);
  if (it == rooms.end()) return refuse(5, "That room does not exist any more.");
  RoomS& r = it->second;
  // Checked ahead of the tests below, so without the right code a client gets the same answer
  // whether the room is full, of another version or has turned it away.
  if (r.has_code && !ct_eq(r.room_key, m.room_key)) {
    if (code_failed(c) == 1) return refuse(11, "Wrong room code.");
    return limit(c);
  }
  if (r.turned_away.count(c.id)) return refuse(8, "The host turned you away from this room.");
  if (r.members.size() >= r.max_nodes) return refuse(4, "That room is full.");
  if (r.game_version != m.game_version) return refuse(6, "That room runs another game version.");
  if (!ct_eq(r.passphrase, m.passphrase)) return refuse(3, "Wrong room passphrase.");
  uint8_t n = 0;
  // Starts at 2 because 1 is the host's. With nodes 1, 2 and 4 taken, the newcomer becomes 3, and
  // JOINED carries 2.
  for (uint8_t i = 2; i <= kMaxNodes && n == 0; ++i)
    if (!r.members.count(i)) n = i;
  if (n == 0) return refuse(4, "That room is full.");
  r.members[n] = c.id;
  c.room = r.room_id;
  c.node = n;
  queue(c, wire::encode(wire::Joined{r.room_id, member_ip(r.room_id, n), static_cast<uint8_t>(n - 1)}));
  udp_grant(c);
  push_room_state(r.room_id);
  return {};
}

Verdict RelayServer::Impl::on_reject(Client& c, const wire::Reject& m) {
  const auto it = rooms.find(c.room);
  if (it == rooms.end() || c.node != 1) {
    queue(c, error_frame(7, "Only the host can do that."));
    return {};
  }
  RoomS& r = it->second;
  const uint32_t net = member_ip(r.room_id, 0);
  const uint8_t n = static_cast<uint8_t>(m.ip & 0xFF);
  // The address must lie in this room's /24, and its last byte is the node. The host is excluded
  // since its leaving would erase the room that r and the lines below still use.
  if ((m.ip & 0xFFFFFF00u) != net || n == 1) return {};
  const auto member = r.members.find(n);
  if (member == r.members.end()) return {};
  Client* station = client(member->second);
  if (!station) return {};
  const uint32_t room_id = r.room_id;
  // Sends the new room state to those who remain; the rejected client is no longer a member then
  // and gets only the LEFT 2 below.
  leave_room(*station, true);
  rooms[room_id].turned_away.insert(station->id);
  queue(*station, wire::encode(wire::Left{2}));
  return {};
}

// Room keys and guessing.

RelayServer::Impl::Gate RelayServer::Impl::key_refused(Client& c, const Key16& key) {
  // A request without a room code passes even from a blocked address; only codes are counted and
  // blocked.
  if (is_zero(key)) return Gate::pass;
  // On a blocked address any code ends the connection, also the one it has used so far.
  if (!ip_blocked(c.ip)) {
    if (!c.has_key) {
      c.has_key = true;
      c.key = key;
      return Gate::pass;
    }
    if (ct_eq(c.key, key)) return Gate::pass;
    ++c.wrong_codes;
    count_ip_fail(c.ip);
    // Tested after counting, so the failure that reaches either limit already gets the final
    // error.
    if (c.wrong_codes <= kMaxWrongPerConnection && !ip_blocked(c.ip)) {
      queue(c, error_frame(11, "Wrong room code."));
      return Gate::refused;
    }
  }
  queue(c, error_frame(9, "Too many wrong room codes. Try again in a few minutes."));
  return Gate::end;
}

// Counts a room's code mismatch against the connection and its address. Returns 1 when the client
// may stay and 2 when the caller must end the connection through limit.
int RelayServer::Impl::code_failed(Client& c) {
  ++c.wrong_codes;
  count_ip_fail(c.ip);
  return c.wrong_codes <= kMaxWrongPerConnection && !ip_blocked(c.ip) ? 1 : 2;
}

Verdict RelayServer::Impl::limit(Client& c) {
  queue(c, error_frame(9, "Too many wrong room codes. Try again in a few minutes."));
  return {true, "too many wrong room codes"};
}

bool RelayServer::Impl::ip_blocked(uint32_t ip) {
  const auto it = ip_fails.find(ip);
  if (it == ip_fails.end()) return false;
  // Measured from the first failure, and later ones do not extend it: 30 failures between 0 s and
  // 590 s block the address only until 600 s.
  if (now() - it->second.first >= kBanWindow) {
    ip_fails.erase(it);
    return false;
  }
  return it->second.count >= kBanCount;
}

void RelayServer::Impl::count_ip_fail(uint32_t ip) {
  const Clock::time_point t = now();
  // Drops the expired entries of all addresses, which keeps the map small. If this address had
  // expired too, the lookup below starts it afresh with a count of 0, and first is set anew.
  for (auto it = ip_fails.begin(); it != ip_fails.end();)
    it = t - it->second.first >= kBanWindow ? ip_fails.erase(it) : std::next(it);
  Fails& f = ip_fails[ip];
  if (f.count++ == 0) f.first = t;
}

// Rooms.

void RelayServer::Impl::clear_udp(Client& c) {
  if (c.udp_token != 0) udp_tokens.erase(c.udp_token);
  c.udp_token = 0;
  c.udp_known = false;
  c.udp_mode = false;
}

// Takes the client out of its room and cancels its UDP token. The text it returns is for the log
// and is empty unless the room closed. A client in no room changes nothing, so the call may be
// repeated.
std::string RelayServer::Impl::leave_room(Client& c, bool notify) {
  if (c.room == 0) return {};
  const uint32_t room_id = c.room;
  const uint8_t node = c.node;
  c.room = 0;
  c.node = 0;
  clear_udp(c);
  const auto it = rooms.find(room_id);
  if (it == rooms.end()) return {};
  // Without its host a room ends: each other member is put out of it and loses its token before
  // the room is erased. The host itself gets no frame here; the caller decides what to tell it.
  if (node == 1) {
    for (const auto& [n, id] : it->second.members) {
      if (id == c.id) continue;
      Client* m = client(id);
      if (!m) continue;
      m->room = 0;
      m->node = 0;
      clear_udp(*m);
      if (notify) queue(*m, wire::encode(wire::Left{1}));
    }
    rooms.erase(it);
    return "room " + std::to_string(room_id) + " closed";
  }
  it->second.members.erase(node);
  if (notify) push_room_state(room_id);
  return {};
}

Room RelayServer::Impl::info(const RoomS& r) {
  Room out;
  out.room_id = r.room_id;
  out.comm_id = r.comm_id;
  out.scene_id = r.scene_id;
  out.game_version = r.game_version;
  out.max_nodes = r.max_nodes;
  out.security_mode = r.security_mode;
  for (const auto& [n, id] : r.members) {
    RoomNode node;
    node.node = static_cast<uint8_t>(n - 1);
    node.ip = member_ip(r.room_id, n);
    node.mac = member_mac(static_cast<uint8_t>(r.room_id), n);
    if (const Client* c = client(id)) node.name = c->name;
    out.nodes.push_back(std::move(node));
  }
  out.advertise = r.advertise;
  return out;
}

void RelayServer::Impl::push_room_state(uint32_t room_id) {
  const auto it = rooms.find(room_id);
  if (it == rooms.end()) return;
  const Frame f = wire::encode(wire::RoomState{info(it->second)});
  for (const auto& [n, id] : it->second.members)
    if (Client* c = client(id)) queue(*c, f);
}

// The pointer is good only while the server mutex is held, as the client's reader may erase the
// entry as soon as it is released.
Client* RelayServer::Impl::client(uint32_t id) {
  const auto it = clients.find(id);
  return it == clients.end() ? nullptr : it->second.get();
}

// Datagrams.

void RelayServer::Impl::udp_grant(Client& c) {
  // Protocol 2 has no UDP frames, and without a UDP socket there is nothing to offer; the client
  // then simply stays on TCP.
  if (c.proto < 3 || udp_fd < 0) return;
  uint64_t token = 0;
  if (!zwin::random_bytes(&token, sizeof token)) token = 0;
  // 0 means "no token" elsewhere, and a token already in use would point to two clients. In both
  // cases no grant is sent.
  if (token == 0 || udp_tokens.count(token)) return;
  if (c.udp_token != 0) udp_tokens.erase(c.udp_token);
  udp_tokens[token] = c.id;
  c.udp_token = token;
  queue(c, wire::encode(wire::UdpGrant{token, port}));
}

void RelayServer::Impl::route(uint32_t room_id, uint8_t sender, uint16_t src_port, uint32_t dst_ip, uint16_t dst_port,
                              const uint8_t* payload, size_t size) {
  const auto it = rooms.find(room_id);
  if (it == rooms.end()) return;
  const uint32_t net = member_ip(room_id, 0);
  Datagram d;
  // The source address is built from the sender's own node, so a member cannot send under
  // another's address; only the ports and the destination come from the client.
  d.src_ip = net | sender;
  d.src_port = src_port;
  d.dst_ip = dst_ip;
  d.dst_port = dst_port;
  d.payload.assign(payload, payload + size);
  if ((dst_ip & 0xFFFFFF00u) != net) return;
  const uint8_t last = static_cast<uint8_t>(dst_ip & 0xFF);
  Frame tcp_frame;  // made once for every member on TCP
  for (const auto& [n, id] : it->second.members) {
    // A last byte of 255 is a broadcast to all members but the sender; otherwise only the named
    // node matches. A datagram to the sender's own address reaches nobody.
    if (n == sender || (last != 255 && last != n)) continue;
    if (Client* m = client(id)) send_datagram(*m, d, tcp_frame);
  }
}

void RelayServer::Impl::send_datagram(Client& member, const Datagram& d, Frame& tcp_frame) {
  if (member.udp_mode && member.udp_known && udp_fd >= 0) {
    // Carries the receiver's own token, so unlike the TCP frame it has to be made for each member.
    // The result of the send is not used; a lost packet is lost, as usual with UDP.
    const Frame p = wire::udp_forward(member.udp_token, d);
    ::sendto(udp_fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&member.udp_addr),
             sizeof member.udp_addr);
    return;
  }
  if (tcp_frame.empty()) tcp_frame = wire::encode(wire::ForwardDatagram{d});
  queue(member, tcp_frame);
}

void RelayServer::Impl::udp_loop() {
  // Larger than the 4113 bytes a datagram packet may have, so one that is too long shows up with a
  // size over the limit and is dropped, not taken for a valid packet cut short.
  std::vector<uint8_t> buffer(4118);
  while (!stopping) {
    pollfd p{udp_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(udp_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 1 && from.sin_family == AF_INET) udp_packet(buffer.data(), static_cast<size_t>(n), from);
  }
}

void RelayServer::Impl::udp_packet(const uint8_t* data, size_t size, const sockaddr_in& sender) {
  if (size < 8) return;
  if (std::memcmp(data, "BRVDISC1", 8) == 0) {
    discovery(data, size, sender);
    return;
  }
  if (size < wire::kUdpMinSize || size > wire::kUdpMaxSize) return;
  // A probe is one type byte and the 8-byte token, so exactly 9 bytes.
  const bool is_hello = data[0] == wire::kUdpProbe && size == 9;
  const bool is_datagram = data[0] == wire::kUdpSend && size >= 17 && size <= 4113;
  if (!is_hello && !is_datagram) return;
  uint64_t token;
  std::memcpy(&token, data + 1, 8);
  token = le64toh(token);
  std::lock_guard<std::mutex> g(lock);
  const auto t = udp_tokens.find(token);
  if (t == udp_tokens.end()) return;
  Client* c = client(t->second);
  // The token must also come from the IP address of the client's TCP connection; the port may
  // differ.
  if (!c || ntohl(sender.sin_addr.s_addr) != c->ip) return;
  const Clock::time_point now_t = Clock::now();
  if (now_t - c->udp_window > std::chrono::nanoseconds(999'999'999)) {
    c->udp_window = now_t;
    c->udp_count = 0;
  }
  // Over the limit, packets are only dropped, while too many TCP frames end the connection. Probes
  // count here as well.
  if (++c->udp_count > kMaxFramesPerSecond) return;
  // Worked out before a probe overwrites udp_addr, since moved below needs the old endpoint.
  const bool same = c->udp_addr.sin_addr.s_addr == sender.sin_addr.s_addr && c->udp_addr.sin_port == sender.sin_port;
  if (is_hello) {
    const bool fresh = !c->udp_known;
    const bool moved = c->udp_known && !same;
    // A later probe from another port moves the endpoint, for example when a NAT has changed its
    // mapping. Until such a probe arrives, datagrams from the new port are dropped.
    c->udp_addr = sender;
    c->udp_known = true;
    const Frame answer = wire::udp_probe_answer(token);
    ::sendto(udp_fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
    if (fresh || moved)
      logf(LogLevel::info, "net", "relay: client %u UDP endpoint %s%s", c->id,
           addr_str(ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)).c_str(), moved ? " (moved)" : "");
    return;
  }
  if (!c->udp_known || !same || c->room == 0) return;
  const auto p = wire::udp_read(data, size);
  if (!p) return;
  const Datagram& d = p->datagram;
  route(c->room, c->node, d.src_port, d.dst_ip, d.dst_port, d.payload.data(), d.payload.size());
}

void RelayServer::Impl::discovery(const uint8_t* data, size_t size, const sockaddr_in& sender) {
  const auto nonce = wire::lan_probe_read(data, size, ntohl(sender.sin_addr.s_addr));
  if (!nonce) return;
  size_t open = 0;
  {
    // The caller has not taken the server mutex yet when it hands a discovery packet over, so it
    // is locked here, and only for the count.
    std::lock_guard<std::mutex> g(lock);
    for (const auto& [id, r] : rooms)
      if (!r.has_code && r.members.size() < r.max_nodes) ++open;
  }
  const Frame answer = wire::lan_answer(*nonce, port, std::min<size_t>(open, 255), options.name);
  ::sendto(udp_fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
}

size_t relay_detail::handle_stream(const uint8_t* data, size_t size) {
  RelayServer::Impl impl;
  impl.port = 39660;
  // Grants need a UDP socket; what is sent on this one goes nowhere.
  impl.udp_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::shared_ptr<Client> clients[2];
  sockaddr_in from[2] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    clients[i] = std::make_shared<Client>();
    clients[i]->id = impl.next_id++;
    clients[i]->ip = 0x7F000001u;
    impl.clients[clients[i]->id] = clients[i];
    from[i].sin_family = AF_INET;
    from[i].sin_addr.s_addr = htonl(0x7F000001u);
    from[i].sin_port = htons(static_cast<uint16_t>(40000 + i));
  }
  bool greeted[2] = {false, false};
  bool ended[2] = {false, false};
  wire::FrameReader reader;
  reader.feed(data, size);
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  size_t frames = 0;
  while (reader.next(type, payload) == wire::FrameReader::Next::frame) {
    const size_t which = frames++ % 2;
    // Frames for an ended client are skipped but still counted, so the turns of the two clients do
    // not shift.
    if (ended[which]) continue;
    Client& c = *clients[which];
    if (type == 0) {
      // A UDP packet from this client's endpoint; a zero token stands for
      // the one it was granted, which the input cannot know.
      if (payload.size() >= 9 && c.udp_token != 0 && std::all_of(payload.begin() + 1, payload.begin() + 9,
                                                                  [](uint8_t b) { return b == 0; })) {
        // Written lowest byte first, the order in which udp_packet reads the token.
        for (int i = 0; i < 8; ++i) payload[1 + i] = static_cast<uint8_t>(c.udp_token >> (8 * i));
      }
      // Called without the lock, since udp_packet takes the server mutex itself.
      impl.udp_packet(payload.data(), payload.size(), from[which]);
    } else {
      std::lock_guard<std::mutex> g(impl.lock);
      const Verdict v = greeted[which] ? impl.handle(c, type, payload) : impl.hello(c, type, payload);
      if (!greeted[which] && !v.end) greeted[which] = true;
      if (v.end) {
        ended[which] = true;
        // The same clean-up as at the end of serve, except that the client stays in the clients
        // map.
        impl.leave_room(c, true);
        impl.clear_udp(c);
      }
    }
    // Nothing writes the queues here: keep them from filling.
    for (auto& k : clients) {
      std::lock_guard<std::mutex> q(k->qlock);
      k->queue.clear();
    }
  }
  if (impl.udp_fd >= 0) ::close(impl.udp_fd);
  impl.udp_fd = -1;
  return frames;
}

}  // namespace zolt::vnet
