// A scripted relay on 127.0.0.1 speaking coopproto's layouts: rooms opened
// by a control link, visitors announced to the host and paired with its
// HOST_LINK, UDP tokens, REGISTER and FORWARD. The script can refuse, stay
// silent or drop the control link. Its thread ends on stop; every wait is
// bounded.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "coopproto/relay.h"
#include "net/node/cplat.h"

namespace coopkit {

// One thread, run(), owns conns and endpoints and carries all traffic; tests steer it through the
// atomics and announce(). A connection sends a 32-byte hello that fixes its kind. A visitor gets a
// number and ticket, the control link is told of both, and a host link that brings the same two
// back is paired with it. From then on bytes are copied unchanged between the two.
class ScriptRelay {
 public:
  std::atomic<int> refuse_open{0};   // REFUSED code for OPEN_ROOM
  std::atomic<int> refuse_visit{0};  // REFUSED code for VISIT
  std::atomic<bool> drop_control{false};  // close each control link at once
  std::atomic<bool> hold_visitors{false}; // never tell the host
  std::atomic<bool> udp{true};
  std::atomic<bool> silent{false};        // KEEPALIVE gets no answer
  std::atomic<int> opens{0}, visits{0}, keepalives{0}, host_links{0}, registers{0}, forwards{0};
  std::atomic<uint32_t> last_visitor{0}, last_ticket{0}, host_link_visitor{0}, host_link_ticket{0};

  ScriptRelay() {
    listen_fd = zolt::coop::cplat_tcp_listen(0x7F000001, 0, &port);
    // UDP takes the same port number as TCP, so one address reaches both. The thread starts last,
    // because run() uses the two descriptors and the members declared after thread.
    udp_fd = zolt::coop::cplat_udp_open(0x7F000001, port, nullptr);
    thread = std::thread([this] { run(); });
  }
  ~ScriptRelay() {
    stop = true;
    // Joining first means nobody polls or sends on the descriptors when they are closed; the 5 ms
    // poll in run() keeps the delay short.
    thread.join();
    for (Conn& c : conns) zolt::coop::cplat_close(c.fd);
    zolt::coop::cplat_close(listen_fd);
    zolt::coop::cplat_close(udp_fd);
  }
  ScriptRelay(const ScriptRelay&) = delete;
  ScriptRelay& operator=(const ScriptRelay&) = delete;

  // Sends VISITOR for a visitor nobody dials.
  void announce(uint32_t visitor, uint32_t ticket) {
    std::lock_guard<std::mutex> g(mu);
    pending_announce.push_back({visitor, ticket});
  }

  uint16_t port = 0;

 private:
  struct Conn {
    int fd = -1;
    int kind = 0;  // 0 hello not read, 1 control, 2 visitor, 3 host link
    bool udp = false;
    uint32_t visitor = 0, ticket = 0;
    // An index stays valid because conns only grows; a closed connection keeps its slot with fd
    // -1.
    int peer = -1;  // paired connection index
    uint64_t token = 0;
    std::vector<uint8_t> in;
    bool dead = false;
  };
  // A pair has two of these, each naming the other's token. Port 0 means that end has sent no
  // datagram with its token yet.
  struct Endpoint {
    uint64_t token;
    uint64_t peer_token;
    uint32_t addr;
    uint16_t port;
  };

  void record(int fd, uint8_t type, uint8_t code, uint64_t payload) {
    coopproto::RelayRecord r;
    r.type = type;
    r.code = code;
    r.payload = payload;
    uint8_t b[16];
    coopproto::relay_record_encode(r, b);
    zolt::coop::cplat_send(fd, b, sizeof b);
  }

  int control() {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!conns[i].dead && conns[i].kind == 1) return static_cast<int>(i);
    }
    return -1;
  }

  void pair(int vi, int hi) {
    Conn& v = conns[static_cast<size_t>(vi)];
    Conn& h = conns[static_cast<size_t>(hi)];
    v.peer = hi;
    h.peer = vi;
    // Tokens are handed out when both hellos asked for UDP and the switch is on; the first pair
    // gets 0x1000 for the visitor and 0x1001 for the host.
    if (v.udp && h.udp && udp) {
      v.token = next_token++;
      h.token = next_token++;
      endpoints.push_back({v.token, h.token, 0, 0});
      endpoints.push_back({h.token, v.token, 0, 0});
      record(h.fd, coopproto::kRecUdpToken, 0, h.token);
      record(v.fd, coopproto::kRecUdpToken, 0, v.token);
    }
    // READY goes out before this thread can forward anything from the host, so it is ahead of the
    // host's bytes in the visitor's stream.
    record(v.fd, coopproto::kRecReady, 0, v.visitor);
  }

  void on_hello(int i) {
    Conn& c = conns[static_cast<size_t>(i)];
    coopproto::RelayHello h;
    if (!coopproto::relay_hello_decode(c.in.data(), c.in.size(), h)) {
      c.dead = true;
      return;
    }
    c.in.erase(c.in.begin(), c.in.begin() + 32);
    c.udp = h.udp;
    if (h.kind == coopproto::kHelloOpenRoom) {
      ++opens;
      c.kind = 1;
      if (drop_control) {
        c.dead = true;
      } else if (const int code = refuse_open.load()) {
        record(c.fd, coopproto::kRecRefused, static_cast<uint8_t>(code), 0);
        // dead is a mark; run() closes the descriptor at the end of its turn, after the record has
        // been sent.
        c.dead = true;
      } else {
        record(c.fd, coopproto::kRecReady, 0, 0);
      }
    } else if (h.kind == coopproto::kHelloVisit) {
      ++visits;
      c.kind = 2;
      if (const int code = refuse_visit.load()) {
        record(c.fd, coopproto::kRecRefused, static_cast<uint8_t>(code), 0);
        c.dead = true;
        return;
      }
      c.visitor = next_visitor++;
      // The first visitor, 101, gets 101 * 7919 + 13 = 799832, so the ticket differs from the
      // number and a host that mixed the two up would not match.
      c.ticket = c.visitor * 7919u + 13u;
      last_visitor = c.visitor;
      last_ticket = c.ticket;
      const int ctl = control();
      if (ctl >= 0 && !hold_visitors) {
        record(conns[static_cast<size_t>(ctl)].fd, coopproto::kRecVisitor, 0,
               coopproto::RelayRecord::pair(c.visitor, c.ticket));
      }
    } else {
      ++host_links;
      c.kind = 3;
      host_link_visitor = h.visitor;
      host_link_ticket = h.ticket;
      for (size_t v = 0; v < conns.size(); ++v) {
        // A host link must match a live, unpaired visitor in both values, so a second link with
        // the same ticket finds nobody and is closed.
        if (!conns[v].dead && conns[v].kind == 2 && conns[v].peer < 0 && conns[v].visitor == h.visitor &&
            conns[v].ticket == h.ticket) {
          pair(static_cast<int>(v), i);
          return;
        }
      }
      c.dead = true;
    }
  }

  void on_bytes(int i) {
    Conn& c = conns[static_cast<size_t>(i)];
    if (c.kind == 0) {
      if (c.in.size() >= 32) on_hello(i);
      if (c.kind == 0 || c.dead) return;
    }
    if (c.peer >= 0) {
      Conn& p = conns[static_cast<size_t>(c.peer)];
      // The buffer may still hold bytes that came in behind the hello or before the pairing;
      // sending it whole keeps them in order.
      if (!c.in.empty()) zolt::coop::cplat_send(p.fd, c.in.data(), c.in.size());
      c.in.clear();
      return;
    }
    if (c.kind == 1) {
      // TCP may split or join records, so whole 16-byte ones are taken off the front and a partial
      // one waits for more.
      while (c.in.size() >= 16) {
        coopproto::RelayRecord r;
        if (coopproto::relay_record_decode(c.in.data(), 16, r) && r.type == coopproto::kRecKeepalive) {
          ++keepalives;
          if (!silent) record(c.fd, coopproto::kRecKeepaliveAck, 0, 0);
        }
        c.in.erase(c.in.begin(), c.in.begin() + 16);
      }
    }
  }

  void on_udp() {
    uint8_t b[5000];
    for (int k = 0; k < 64; ++k) {
      uint32_t addr = 0;
      uint16_t p = 0;
      const int n = zolt::coop::cplat_recvfrom(udp_fd, b, sizeof b, &addr, &p);
      if (n == -1) return;
      if (n < 0) continue;
      coopproto::RelayDatagram d;
      if (!coopproto::relay_datagram_decode(b, static_cast<size_t>(n), coopproto::kRelayDatagramMaxToRelay, d)) {
        continue;
      }
      Endpoint* self = nullptr;
      for (Endpoint& e : endpoints) {
        if (e.token == d.token) self = &e;
      }
      if (self == nullptr) continue;
      self->addr = addr;
      self->port = p;
      Endpoint* peer = nullptr;
      for (Endpoint& e : endpoints) {
        if (e.token == self->peer_token) peer = &e;
      }
      if (d.type == coopproto::kRduRegister) {
        ++registers;
        uint8_t out[16];
        // The code is 1 once the other end has been heard. The first end to register is answered 0
        // and learns of its peer by registering again.
        coopproto::relay_datagram_encode(coopproto::kRduRegistered, peer && peer->port ? 1 : 0, d.token, nullptr, 0,
                                         out, sizeof out);
        zolt::coop::cplat_sendto(udp_fd, out, sizeof out, addr, p);
      } else if (d.type == coopproto::kRduForward && peer != nullptr && peer->port != 0) {
        ++forwards;
        uint8_t out[5000];
        // Sent under the receiver's token: what arrives with 0x1000 leaves with 0x1001.
        const size_t w = coopproto::relay_datagram_encode(coopproto::kRduForward, 0, peer->token, d.body, d.body_size,
                                                          out, sizeof out);
        zolt::coop::cplat_sendto(udp_fd, out, w, peer->addr, peer->port);
      }
    }
  }

  void run() {
    while (!stop) {
      {
        std::lock_guard<std::mutex> g(mu);
        const int ctl = control();
        for (auto [v, t] : pending_announce) {
          if (ctl >= 0) record(conns[static_cast<size_t>(ctl)].fd, coopproto::kRecVisitor, 0,
                               coopproto::RelayRecord::pair(v, t));
        }
        // Without a control link the queue is kept for a later turn.
        if (ctl >= 0) pending_announce.clear();
      }
      std::vector<pollfd> fds;
      fds.push_back({listen_fd, POLLIN, 0});
      fds.push_back({udp_fd, POLLIN, 0});
      // poll ignores negative descriptors, so dead connections keep their entry and connection i
      // stays at fds[i + 2].
      for (const Conn& c : conns) fds.push_back({c.dead ? -1 : c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 5);
      if (fds[0].revents) {
        for (;;) {
          const int fd = zolt::coop::cplat_tcp_accept(listen_fd, nullptr, nullptr);
          if (fd < 0) break;
          Conn c;
          c.fd = fd;
          conns.push_back(c);
        }
      }
      if (fds[1].revents) on_udp();
      // Connections accepted above have no entry in fds yet; with 3 old ones and 5 entries the
      // loop ends at i = 3 and the new ones wait for the next turn.
      for (size_t i = 0; i + 2 < fds.size() && i < conns.size(); ++i) {
        if (!fds[i + 2].revents) continue;
        uint8_t b[8192];
        const int n = zolt::coop::cplat_recv(conns[i].fd, b, sizeof b);
        if (n == 0 || n == -2) {
          conns[i].dead = true;
          continue;
        }
        if (n > 0) {
          conns[i].in.insert(conns[i].in.end(), b, b + n);
          on_bytes(static_cast<int>(i));
        }
      }
      for (size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (!c.dead || c.fd < 0) continue;
        zolt::coop::cplat_close(c.fd);
        c.fd = -1;
        // The other side is cut as well; if its slot lies before this one, it is closed on the
        // next turn.
        if (c.peer >= 0) conns[static_cast<size_t>(c.peer)].dead = true;
      }
    }
  }

  int listen_fd = -1;
  int udp_fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::vector<Conn> conns;
  std::vector<Endpoint> endpoints;
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint32_t>> pending_announce;
  uint32_t next_visitor = 101;
  uint64_t next_token = 0x1000;
};

}  // namespace coopkit
