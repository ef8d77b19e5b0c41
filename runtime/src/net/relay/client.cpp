/*
 * Connects a game to a relay server over TCP and offers it as both a lobby and a datagram link,
 * with an optional UDP path for game data. A caller's request is sent on its own thread, then
 * waits on a condition variable until the reader thread hands over the matching answer. Two more
 * threads send pings and look after the UDP socket. They share the room, connection and request
 * state under one lock, and a generation number tells the threads of one connection from those of
 * the next. Owners hold a pointer whose release disconnects.
 */
#include "net/relay/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "net/vnet.h"

namespace zolt::vnet {

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Two reference counts keep one object alive. The running threads hold the core count, so the
// destructor could not run while they do; the owner's count, kept weakly in outer_, is the one
// whose end calls disconnect().
class RelayClient final : public Lobby, public Link, public std::enable_shared_from_this<RelayClient> {
 public:
  explicit RelayClient(const RelayOptions& options) : opt_(options) {
    if (opt_.build.empty()) opt_.build = build_stamp();
  }
  ~RelayClient() override { disconnect(); }

  void set_outer(const std::shared_ptr<RelayClient>& outer) { outer_ = outer; }

  int connect() override {
    std::lock_guard<std::mutex> c(connect_lock_);
    return connect_locked();
  }
  // Already true during the handshake, since request() and send_frame() refuse to work before
  // connected_ is set.
  bool connected() override {
    std::lock_guard<std::mutex> g(lock_);
    return connected_;
  }
  int scan(uint64_t comm_id, uint16_t scene_id, std::vector<Room>* out) override;
  int create(const RoomConfig& config, Joined* out) override;
  int join(uint32_t room_id, int16_t game_version, const Key16& passphrase, Joined* out) override;
  void leave() override;
  int set_advertise(const std::vector<uint8_t>& data) override;
  int reject(uint32_t ip) override;
  Room room() override {
    std::lock_guard<std::mutex> g(lock_);
    return room_;
  }
  bool in_room() override {
    std::lock_guard<std::mutex> g(lock_);
    return in_room_;
  }
  std::shared_ptr<Link> link() override {
    // Shares the owner's count, so a link held alone keeps the client open.
    return std::shared_ptr<Link>(outer_.lock(), static_cast<Link*>(this));
  }
  // Callbacks run with events_lock_ held, so a callback that calls set_events() would block on its
  // own thread. They also run on the reader, so on a live connection a scan, create or join made
  // from a callback gets no answer until it returns, and times out.
  void set_events(LobbyEvents events) override {
    std::lock_guard<std::mutex> g(events_lock_);
    events_ = std::move(events);
  }
  bool udp_active() override { return udp_active_.load(); }
  std::string server_version() override {
    std::lock_guard<std::mutex> g(lock_);
    return server_version_;
  }
  uint32_t local_ip() const override { return own_ip_.load(); }
  bool send(const Datagram& d) override;
  void disconnect() override;

 private:
  int connect_locked();
  int fail_connect(int code, const std::string& sentence);
  int request(const std::vector<uint8_t>& frame, uint8_t expected);
  bool send_frame(const std::vector<uint8_t>& frame);
  void join_threads();
  void clear_room();  // state lock held
  std::string address() const { return opt_.server + ":" + std::to_string(opt_.port); }

  void reader_main(uint64_t gen, Socket sock);
  void keepalive_main(uint64_t gen);
  void udp_main(uint64_t gen, Socket tcp_sock);
  void on_frame(uint8_t type, const uint8_t* payload, size_t size);
  bool on_udp(const uint8_t* data, size_t n, uint64_t token);
  friend size_t relay_detail::client_handle_stream(const uint8_t*, size_t);
  void answer(int code);  // state lock held
  // Needs lock_ held. It turns false on a newer connection, a lost one or a disconnect, which are
  // the ways the helper threads learn to end.
  bool current(uint64_t gen) const { return gen == gen_ && connected_ && !stopping_; }

  RelayOptions opt_;
  std::weak_ptr<RelayClient> outer_;

  // Held for the whole of connect, scan, create and join, so one request at a time uses the answer
  // fields below. It is taken before lock_; disconnect() does without it, which lets
  // connect_locked() call disconnect() while holding it.
  std::mutex connect_lock_;
  // Keeps frames from different threads from mixing on the TCP stream.
  std::mutex send_lock_;
  std::mutex events_lock_;
  std::mutex lock_;
  std::condition_variable cv_;

  // Stays open after the reader ends, and is closed by join_threads(), disconnect() or the next
  // connect.
  Socket sock_ = kNoSocket;
  bool connected_ = false;
  bool stopping_ = false;
  uint64_t gen_ = 0;  // one per connection
  // The protocol version to offer. It is kept between connections, so once lowered to 2 later
  // connects start at 2 and run no UDP thread.
  uint16_t version_ = 3;

  // The frame type a waiting request wants, or 0 when none waits. An answer counts only while this
  // matches and answered_ is false.
  uint8_t expected_ = 0;
  bool answered_ = false;
  int result_ = 0;
  std::string error_text_;

  uint32_t client_id_ = 0;
  std::string server_version_;

  bool in_room_ = false;
  Room room_;
  Joined joined_;
  std::vector<Room> scan_result_;
  std::atomic<uint32_t> own_ip_{0};

  uint64_t granted_token_ = 0;
  uint16_t granted_port_ = 0;
  // Raised by each grant and when a granted room is cleared. udp_main() compares it with its own
  // copy to see that its socket must be replaced or closed.
  uint64_t udp_gen_ = 0;
  std::atomic<uint64_t> send_token_{0};
  std::mutex udp_sock_lock_;  // a send never meets a socket being closed
  std::atomic<Socket> udp_sock_{kNoSocket};
  std::atomic<bool> udp_active_{false};

  int last_fail_code_ = 0;
  std::string last_fail_text_;
  Clock::time_point last_attempt_{};

  LobbyEvents events_;
  std::thread reader_, keepalive_, udp_;
};

// Stores the failure for the retry check in connect_locked() and logs it only when it differs from
// the last one, so a caller that polls an unreachable relay does not fill the log.
int RelayClient::fail_connect(int code, const std::string& sentence) {
  std::lock_guard<std::mutex> g(lock_);
  if (code != last_fail_code_ || sentence != last_fail_text_)
    logf(LogLevel::info, "net", "ldn: relay %s", sentence.c_str());
  last_fail_code_ = code;
  last_fail_text_ = sentence;
  return code;
}

// Needs connect_lock_ held and lock_ free. It dials, starts the reader, then sends Hello and waits
// for Welcome; the reader has to run first because it delivers that answer.
int RelayClient::connect_locked() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (connected_) return kOk;
    const Clock::time_point now = Clock::now();
    // Within retry_ms of the start of the last attempt the stored code is returned without
    // dialling. With retry_ms at 5000, a call 2 seconds after a failed attempt began gets the same
    // code at once.
    if (last_fail_code_ != 0 && now - last_attempt_ < Ms(opt_.retry_ms)) return last_fail_code_;
    last_attempt_ = now;
  }
  const std::string where = address();
  // Bounded: each turn lowers the offered version.
  for (int turn = 0; turn < 3; ++turn) {
    // The thread members must not be joinable when they are assigned below, or std::thread would
    // end the process.
    join_threads();
    std::string err;
    const Socket s = tcp::dial(opt_.server, opt_.port, opt_.timeout_ms, opt_.timeout_ms, &err);
    if (s == kNoSocket) return fail_connect(kErrNotConnected, where + ": " + err);
    uint64_t gen;
    uint16_t version;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (sock_ != kNoSocket) tcp::close(sock_);
      sock_ = s;
      connected_ = true;
      stopping_ = false;
      gen = ++gen_;
      version = version_;
    }
    // This takes the core count and not the owner's, so a running thread does not hold off the
    // owner's disconnect.
    auto self = shared_from_this();
    reader_ = std::thread([self, gen, s] { self->reader_main(gen, s); });
    wire::Hello hello;
    hello.version = version;
    hello.build = opt_.build;
    hello.nickname = opt_.nickname;
    hello.password = opt_.password;
    const int rc = request(wire::encode(hello), wire::kWelcome);
    if (rc != kOk) {
      std::string sentence;
      {
        std::lock_guard<std::mutex> g(lock_);
        sentence = error_text_;
      }
      // Ends the reader and closes the socket before another turn or a return. It sets stopping_,
      // so the reader reports no lost connection for a failed handshake that it has not yet seen
      // end.
      disconnect();
      // A relay that refuses version 3 gets a second dial with version 2. A refusal of 2 falls
      // through to the failure below.
      if (rc == kErrVersion && version > 2) {
        {
          std::lock_guard<std::mutex> g(lock_);
          version_ = static_cast<uint16_t>(version - 1);
        }
        logf(LogLevel::info, "net", "ldn: relay %s speaks an older protocol: protocol %u, datagrams over TCP",
             where.c_str(), version - 1u);
        continue;
      }
      return fail_connect(rc, where + ": " + (sentence.empty() ? std::string(lobby_err_str(rc)) : sentence));
    }
    keepalive_ = std::thread([self, gen] { self->keepalive_main(gen); });
    if (version > 2 && opt_.udp) udp_ = std::thread([self, gen, s] { self->udp_main(gen, s); });
    uint32_t id;
    std::string server;
    {
      std::lock_guard<std::mutex> g(lock_);
      last_fail_code_ = 0;
      last_fail_text_.clear();
      id = client_id_;
      server = server_version_;
    }
    logf(LogLevel::info, "net", "ldn: relay %s connected as %s (client %u, server %s)", where.c_str(),
         opt_.nickname.c_str(), id, server.c_str());
    return kOk;
  }
  return fail_connect(kErrVersion, where + ": " + lobby_err_str(kErrVersion));
}

// Sends one frame and waits for its answer; the caller holds connect_lock_. The expected type is
// set before sending, so an answer that arrives before the wait begins is still kept and the
// predicate sees it.
int RelayClient::request(const std::vector<uint8_t>& frame, uint8_t expected) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!connected_) return kErrNotConnected;
    expected_ = expected;
    answered_ = false;
    result_ = 0;
    error_text_.clear();
  }
  if (!send_frame(frame)) {
    std::lock_guard<std::mutex> g(lock_);
    expected_ = 0;
    return kErrNotConnected;
  }
  std::unique_lock<std::mutex> g(lock_);
  cv_.wait_for(g, Ms(opt_.timeout_ms), [&] { return answered_ || !connected_; });
  expected_ = 0;
  // Looked at before connected_, so an answer followed at once by a closed connection still counts
  // as the answer.
  if (answered_) return result_;
  return connected_ ? kErrTimeout : kErrNotConnected;
}

// Must be called without lock_, which it takes itself. The socket is copied out first, so a slow
// send holds up other senders but not the reader's work on the state.
bool RelayClient::send_frame(const std::vector<uint8_t>& frame) {
  Socket s;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!connected_) return false;
    s = sock_;
  }
  std::lock_guard<std::mutex> w(send_lock_);
  if (tcp::send_all(s, frame.data(), frame.size())) return true;
  // Part of a frame may have gone out, so the stream cannot be used further. Shutting it down
  // makes the reader's receive fail, and the reader then clears the state and reports the loss.
  tcp::shutdown(s);
  return false;
}

void RelayClient::answer(int code) {
  answered_ = true;
  result_ = code;
  cv_.notify_all();
}

// Connects first when needed. The result is taken after request() returns, but connect_lock_ is
// still held, so no other scan can have replaced it.
int RelayClient::scan(uint64_t comm_id, uint16_t scene_id, std::vector<Room>* out) {
  std::lock_guard<std::mutex> c(connect_lock_);
  if (const int rc = connect_locked(); rc != kOk) return rc;
  const int rc = request(wire::encode(wire::Scan{comm_id, scene_id, opt_.room_key}), wire::kScanResult);
  if (rc == kOk && out) {
    std::lock_guard<std::mutex> g(lock_);
    *out = std::move(scan_result_);
    scan_result_.clear();
  }
  return rc;
}

int RelayClient::create(const RoomConfig& config, Joined* out) {
  std::lock_guard<std::mutex> c(connect_lock_);
  if (const int rc = connect_locked(); rc != kOk) return rc;
  if (in_room()) return kErrState;
  wire::Create m;
  m.comm_id = config.comm_id;
  m.scene_id = config.scene_id;
  m.game_version = config.game_version;
  m.max_nodes = config.max_nodes;
  m.security_mode = config.security_mode;
  m.passphrase = config.passphrase;
  m.room_key = opt_.room_key;
  // Advertise data longer than kMaxAdvertise is cut to that size without an error.
  m.advertise.assign(config.advertise.begin(),
                     config.advertise.begin() + static_cast<ptrdiff_t>(std::min(config.advertise.size(), kMaxAdvertise)));
  const int rc = request(wire::encode(m), wire::kJoined);
  if (rc == kOk && out) {
    std::lock_guard<std::mutex> g(lock_);
    *out = joined_;
  }
  return rc;
}

int RelayClient::join(uint32_t room_id, int16_t game_version, const Key16& passphrase, Joined* out) {
  std::lock_guard<std::mutex> c(connect_lock_);
  if (const int rc = connect_locked(); rc != kOk) return rc;
  if (in_room()) return kErrState;
  // The cast keeps the bits of a negative version: -1 goes out as 65535.
  const wire::Join m{room_id, static_cast<uint16_t>(game_version), passphrase, opt_.room_key};
  const int rc = request(wire::encode(m), wire::kJoined);
  if (rc == kOk && out) {
    std::lock_guard<std::mutex> g(lock_);
    *out = joined_;
  }
  return rc;
}

void RelayClient::leave() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!in_room_) return;
    // The local state goes first, so this side is out of the room even if the send fails. A Left
    // frame that comes later finds in_room_ false and raises no event.
    clear_room();
  }
  send_frame(wire::encode(wire::Leave{}));
}

int RelayClient::set_advertise(const std::vector<uint8_t>& data) {
  if (!in_room()) return kErrState;
  wire::SetAdvertise m;
  m.advertise.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(std::min(data.size(), kMaxAdvertise)));
  // kOk means the frame was handed to TCP; no answer from the relay is awaited. The same holds for
  // reject().
  return send_frame(wire::encode(m)) ? kOk : kErrNotConnected;
}

int RelayClient::reject(uint32_t ip) {
  if (!in_room()) return kErrState;
  return send_frame(wire::encode(wire::Reject{ip})) ? kOk : kErrNotConnected;
}

// Returns false outside a room, where own_ip_ is 0. A datagram to the client's own address counts
// as sent but goes nowhere, and a payload beyond kMaxPayload is cut.
bool RelayClient::send(const Datagram& d) {
  const uint32_t own = own_ip_.load();
  if (own == 0) return false;
  if (d.dst_ip == own) return true;
  Datagram out;
  out.src_ip = own;
  out.src_port = d.src_port;
  out.dst_ip = d.dst_ip;
  out.dst_port = d.dst_port;
  out.payload.assign(d.payload.begin(),
                     d.payload.begin() + static_cast<ptrdiff_t>(std::min(d.payload.size(), kMaxPayload)));
  if (udp_active_.load()) {
    const std::vector<uint8_t> packet = wire::udp_send(send_token_.load(), out);
    std::lock_guard<std::mutex> g(udp_sock_lock_);
    const Socket s = udp_sock_.load();
    // With the socket gone or the UDP send failing, the datagram goes over TCP below, so a path
    // that is just closing does not lose it here.
    if (s != kNoSocket && udp::send(s, packet.data(), packet.size())) return true;
  }
  return send_frame(wire::encode(wire::SendDatagram{out}));
}

// Raising udp_gen_ makes udp_main() close its socket. Zeroing own_ip_ makes send() refuse and
// stops incoming datagrams from being delivered.
void RelayClient::clear_room() {
  if (granted_token_ != 0) {
    granted_token_ = 0;
    granted_port_ = 0;
    ++udp_gen_;
    cv_.notify_all();
  }
  udp_active_ = false;
  in_room_ = false;
  own_ip_ = 0;
  room_ = Room{};
}

// May be called again, and from a callback. The order matters: stopping_ wakes the waiting helpers
// and marks the end as wanted, the shutdown breaks the reader's blocking receive, and only then
// can the joins finish. lock_ is released for the joins because the threads need it to end.
void RelayClient::disconnect() {
  Socket s;
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
    s = sock_;
    cv_.notify_all();
  }
  tcp::shutdown(s);
  join_threads();
  std::lock_guard<std::mutex> g(lock_);
  if (sock_ != kNoSocket) tcp::close(sock_);
  sock_ = kNoSocket;
  connected_ = false;
  clear_room();
  cv_.notify_all();
}

void RelayClient::join_threads() {
  for (std::thread* t : {&reader_, &keepalive_, &udp_}) {
    if (!t->joinable()) continue;
    // A callback that disconnects runs on the reader: that thread ends by itself.
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
  std::lock_guard<std::mutex> g(lock_);
  // Done after the joins, so that a joined thread no longer uses the socket number when it is
  // closed and may be given out again.
  if (!connected_ && sock_ != kNoSocket) {
    tcp::close(sock_);
    sock_ = kNoSocket;
  }
}

// One relay frame the reader took from the connection.
void RelayClient::on_frame(uint8_t type, const uint8_t* payload, size_t size) {
  wire::In in(payload, size);
  switch (type) {
    case wire::kWelcome: {
      const uint32_t id = in.u32();
      std::string version = in.str();
      std::lock_guard<std::mutex> g(lock_);
      // A Welcome that nobody waits for, such as one after the timeout, changes nothing.
      if (expected_ == wire::kWelcome && !answered_) {
        client_id_ = id;
        server_version_ = std::move(version);
        answer(kOk);
      }
      break;
    }
    case wire::kError: {
      const uint16_t code = in.u16();
      std::string sentence = in.str();
      std::unique_lock<std::mutex> g(lock_);
      if (expected_ == 0 || answered_) {
        g.unlock();
        logf(LogLevel::warning, "net", "ldn: relay error %u: %s", code, sentence.c_str());
      } else {
        error_text_ = std::move(sentence);
        // The relay's codes are passed on as results, which is how connect_locked() sees
        // kErrVersion. Code 0 becomes kErrRefused, so that an error does not come back as 0.
        answer(code == 0 ? static_cast<int>(kErrRefused) : static_cast<int>(code));
      }
      break;
    }
    case wire::kScanResult: {
      const uint8_t count = in.u8();
      std::vector<Room> rooms;
      for (uint32_t i = 0; i < count; ++i) {
        Room r = read_room(in);
        // A list cut short keeps the rooms read whole: with a count of 5 and data for 3, the scan
        // succeeds with 3.
        if (!in.ok()) break;
        rooms.push_back(std::move(r));
      }
      std::lock_guard<std::mutex> g(lock_);
      if (expected_ == wire::kScanResult && !answered_) {
        scan_result_ = std::move(rooms);
        answer(kOk);
      }
      break;
    }
    case wire::kJoined: {
      const uint32_t room_id = in.u32();
      const uint32_t ip = in.u32();
      const uint8_t node = in.u8();
      bool stray = false;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (expected_ != wire::kJoined || answered_) {
          stray = true;
        } else {
          // Set here on the reader and not in create() or join(), so a grant or datagram right
          // behind this frame already finds the client in its room. Until the first room state
          // arrives, room_ holds only the id.
          in_room_ = true;
          room_ = Room{};
          room_.room_id = room_id;
          own_ip_ = ip;
          joined_ = Joined{room_id, ip, node};
          answer(kOk);
        }
      }
      // A join answer after its request timed out would leave the relay counting a member who does
      // not know it, so the client leaves at once. This is sent after lock_ is released, since
      // send_frame() takes it.
      if (stray) send_frame(wire::encode(wire::Leave{}));
      break;
    }
    case wire::kRoomState: {
      Room r = read_room(in);
      if (!in.ok()) break;
      bool ours = false;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (in_room_ && r.room_id == room_.room_id) {
          room_ = r;
          ours = true;
        }
      }
      // The relay sends ROOM_STATE only for the client's room.
      (void)ours;
      std::lock_guard<std::mutex> e(events_lock_);
      if (events_.room_changed) events_.room_changed(r);
      break;
    }
    case wire::kForward: {
      const auto m = wire::decode<wire::ForwardDatagram>(payload, size);
      if (m && own_ip_.load() != 0) deliver(m->datagram);
      break;
    }
    case wire::kLeft: {
      const uint16_t reason = in.u16();
      // Reason 0 raises no event and leaves the state alone.
      if (!in.ok() || reason == 0) break;
      bool was = false;
      {
        std::lock_guard<std::mutex> g(lock_);
        was = in_room_;
        // Cleared before the callback runs, so a callback that asks in_room() gets false.
        if (was) clear_room();
      }
      if (was) {
        std::lock_guard<std::mutex> e(events_lock_);
        if (events_.left) events_.left(static_cast<LeftReason>(reason));
      }
      break;
    }
    case wire::kPong:
      break;
    case wire::kUdpGrant: {
      const uint64_t token = in.u64();
      const uint16_t port = in.u16();
      std::lock_guard<std::mutex> g(lock_);
      if (in.ok() && in_room_) {
        granted_token_ = token;
        granted_port_ = port;
        // Every accepted grant counts as a change, even one with the same token, and makes
        // udp_main() open a new socket.
        ++udp_gen_;
      }
      cv_.notify_all();
      break;
    }
    default:
      if (log_enabled(LogLevel::debug)) logf(LogLevel::debug, "net", "ldn: relay frame type 0x%02x ignored", type);
      break;
  }
}

// One packet from the relay's UDP port; true when it was the relay's
// answer to our probe.
bool RelayClient::on_udp(const uint8_t* data, size_t n, uint64_t token) {
  if (n < wire::kUdpMinSize || n > wire::kUdpMaxSize) return false;
  uint64_t got;
  std::memcpy(&got, data + 1, 8);
  // A packet without the current token, such as one from an earlier grant, is dropped before its
  // type is looked at.
  if (le64toh(got) != token) return false;
  if (data[0] == wire::kUdpProbeAnswer && n == 9) {
    // The exchange lets only the answer that turns the path on send UdpMode 1; later answers just
    // refresh the silence timer.
    if (!udp_active_.exchange(true)) {
      send_frame(wire::encode(wire::UdpMode{1}));
      logf(LogLevel::info, "net", "ldn: relay UDP path up: game datagrams over UDP");
    }
    return true;
  }
  if (data[0] == wire::kUdpForward && n >= 21) {
    const auto p = wire::udp_read(data, n);
    if (p && own_ip_.load() != 0) deliver(p->datagram);
  }
  // Also false after a delivered datagram: game data does not reset the silence timer in
  // udp_main(), only probe answers do.
  return false;
}

// Threads. Each holds a strong reference to the client while it runs.

void RelayClient::reader_main(uint64_t gen, Socket sock) {
  std::vector<uint8_t> buffer;
  // Bounded by the connection: every turn reads from the socket, and the
  // socket ends at disconnect.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      // Checked before each read because a callback in on_frame() may have disconnected and closed
      // this socket, and may even have opened a new connection.
      if (gen != gen_ || stopping_) break;
    }
    uint32_t length = 0;
    if (!tcp::recv_all(sock, &length, 4)) break;
    length = le32toh(length);
    if (!wire::frame_length_ok(length)) break;
    if (buffer.size() < length) buffer.resize(length);
    if (!tcp::recv_all(sock, buffer.data(), length)) break;
    // The length counts the type byte: a length of 5 is the type and 4 payload bytes. The buffer
    // grows but does not shrink, so the size passed on comes from the length and not from the
    // buffer.
    on_frame(buffer[0], buffer.data() + 1, length - 1);
  }
  bool lost = false;
  bool was_in_room = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A reader left behind by an earlier connection touches nothing.
    if (gen != gen_) return;
    was_in_room = in_room_ && !stopping_;
    lost = connected_ && !stopping_;
    clear_room();
    connected_ = false;
    // A connect after a lost connection is not held back by retry_ms. If the loss came during the
    // handshake, connect_locked() stores its own failure afterwards.
    if (lost) last_fail_code_ = 0;
    // This wakes a request still waiting for its answer, which then returns kErrNotConnected, and
    // lets the helper threads end.
    cv_.notify_all();
  }
  if (lost) logf(LogLevel::warning, "net", "ldn: relay %s connection lost", address().c_str());
  if (was_in_room) {
    std::lock_guard<std::mutex> e(events_lock_);
    if (events_.left) events_.left(LeftReason::connection_lost);
  }
}

// The wait ends early when the connection does, so a long keepalive_ms does not delay
// disconnect(). lock_ is released for the send because send_frame() takes it.
void RelayClient::keepalive_main(uint64_t gen) {
  uint32_t counter = 1;
  std::unique_lock<std::mutex> g(lock_);
  while (current(gen)) {
    cv_.wait_for(g, Ms(opt_.keepalive_ms), [&] { return !current(gen); });
    if (!current(gen)) break;
    g.unlock();
    send_frame(wire::encode(wire::Ping{counter++}));
    g.lock();
  }
}

// The one thread that opens, closes and receives on the UDP socket, so it can use the socket here
// without udp_sock_lock_. lock_ is held only while shared state is read or waited on.
void RelayClient::udp_main(uint64_t gen, Socket tcp_sock) {
  const uint32_t relay_ip = tcp::peer_ip(tcp_sock);
  std::vector<uint8_t> buffer(4118);
  uint64_t seen_gen = 0;
  bool warned = false;
  Clock::time_point next_probe{}, fast_until{}, last_ack{};
  auto close_socket = [&] {
    std::lock_guard<std::mutex> s(udp_sock_lock_);
    udp::close(udp_sock_.exchange(kNoSocket));
  };
  std::unique_lock<std::mutex> g(lock_);
  while (current(gen)) {
    // A grant made before this thread started is caught here too, as seen_gen begins at 0. A
    // cleared room arrives as token 0: the old socket is closed and none is opened.
    if (udp_gen_ != seen_gen) {
      seen_gen = udp_gen_;
      const uint64_t token = granted_token_;
      // A port set in the options wins over the granted one.
      const uint16_t port = opt_.udp_port != 0 ? opt_.udp_port : granted_port_;
      send_token_ = token;
      udp_active_ = false;
      g.unlock();
      close_socket();
      if (token != 0 && relay_ip != 0) {
        std::string err;
        const Socket s = udp::open(relay_ip, port, 100, &err);
        if (s == kNoSocket) {
          if (!warned)
            logf(LogLevel::warning, "net", "ldn: relay UDP socket: %s (datagrams stay on TCP)", err.c_str());
          warned = true;
        } else {
          udp_sock_ = s;
          next_probe = Clock::now();
          fast_until = next_probe + Ms(opt_.probe_fast_window_ms);
        }
      }
      g.lock();
      continue;
    }
    const uint64_t token = send_token_.load();
    const Socket s = udp_sock_.load();
    if (token == 0 || s == kNoSocket) {
      // Also reached when the socket could not be opened; it is not tried again until udp_gen_
      // changes, and datagrams stay on TCP.
      cv_.wait_for(g, Ms(250), [&] { return !current(gen) || udp_gen_ != seen_gen; });
      continue;
    }
    g.unlock();
    Clock::time_point now = Clock::now();
    if (now >= next_probe) {
      const auto probe = wire::udp_probe(token);
      udp::send(s, probe.data(), probe.size());
      // Probes go out about every 100 ms during the fast window after a grant, then every
      // probe_slow_ms. They go on after the path is lost, so a later answer can bring it back.
      next_probe = now + (now < fast_until ? Ms(100) : Ms(opt_.probe_slow_ms));
    }
    // Measured from the last probe answer. on_udp() turns the path on and last_ack is set right
    // after it on this same thread, so a new path is not judged by an old time.
    if (udp_active_ && now - last_ack > Ms(opt_.udp_silence_ms)) {
      udp_active_ = false;
      send_frame(wire::encode(wire::UdpMode{0}));
      logf(LogLevel::warning, "net", "ldn: relay UDP path lost (no answer for %d s): datagrams over TCP",
           opt_.udp_silence_ms / 1000);
    }
    const int n = udp::recv(s, buffer.data(), buffer.size());
    if (n > 0 && on_udp(buffer.data(), static_cast<size_t>(n), token)) last_ack = Clock::now();
    g.lock();
  }
  udp_active_ = false;
  g.unlock();
  close_socket();
}

}  // namespace

// Runs a byte stream through the frame and packet handlers without a connection and returns the
// number of whole frames. Frame type 0 carries a UDP packet, 0xFF sets the answer type the client
// pretends to wait for, and other types go to on_frame(). connected_ stays false, so send_frame()
// sends nothing.
size_t relay_detail::client_handle_stream(const uint8_t* data, size_t size) {
  auto c = std::make_shared<RelayClient>(RelayOptions{});
  c->set_events(LobbyEvents{[](const Room&) {}, [](LeftReason) {}});
  wire::FrameReader reader;
  reader.feed(data, size);
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  size_t frames = 0;
  while (reader.next(type, payload) == wire::FrameReader::Next::frame) {
    ++frames;
    if (type == 0) {
      // The granted token stands in for a zero one, which the input cannot know.
      uint64_t token = 0;
      {
        std::lock_guard<std::mutex> g(c->lock_);
        token = c->granted_token_;
      }
      if (payload.size() >= 9 && std::all_of(payload.begin() + 1, payload.begin() + 9, [](uint8_t b) { return b == 0; }))
        for (int i = 0; i < 8; ++i) payload[1 + i] = static_cast<uint8_t>(token >> (8 * i));
      c->on_udp(payload.data(), payload.size(), token);
    } else if (type == 0xFF) {
      std::lock_guard<std::mutex> g(c->lock_);
      c->expected_ = payload.empty() ? 0 : payload[0];
      c->answered_ = false;
    } else {
      c->on_frame(type, payload.data(), payload.size());
    }
  }
  return frames;
}

std::shared_ptr<Lobby> make_relay_client(const RelayOptions& options) {
  auto core = std::make_shared<RelayClient>(options);
  // The owner's count: when it ends the client disconnects, and the core
  // lives on until the last of its threads lets go of it.
  std::shared_ptr<RelayClient> outer(core.get(), [core](RelayClient* c) mutable {
    c->disconnect();
    core.reset();
  });
  core->set_outer(outer);
  return outer;
}

}  // namespace zolt::vnet
