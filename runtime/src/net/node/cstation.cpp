// The station's side of a link and its candidates, the routing of game
// datagrams, the UDP sockets, and the relay links of both sides.
#include <cstdio>
#include <cstring>

#include "coopproto/relay.h"
#include "net/node/cbytes.h"
#include "net/node/cdisc.h"
#include "net/node/ctransport.h"

namespace zolt::coop {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kBroadcast = 0xFFFFFFFF;
// Milliseconds that must pass before the lines about ignored datagrams, a moved endpoint or a lost
// relay link are logged again, so a stream of them cannot flood the log.
constexpr int64_t kLogEvery = 5000;
// Four magic bytes, one type byte, three zero bytes and an eight-byte token: 4 + 1 + 3 + 8 = 16.
constexpr size_t kRelayHead = 16;
// Where the datagram header sits in the node's send buffer: room for a relay
// header and a BCU3 header in front of it.
constexpr size_t kRouteAt = kRelayHead + kUdpHeaderRoom;

using bytes::get16;
using bytes::get32;
using bytes::get64;
using bytes::put16;
using bytes::put64;

bool room(const coop_node* node) { return node->cfg.internet != 0; }
bool udp_on(const coop_node* node) { return node->cfg.no_udp == 0; }
// Relay datagrams are built with the link's UDP keys, and those come out of the room-code
// handshake, so relay UDP is asked for only when a room code is in use.
bool relay_udp_wanted(const coop_node* node) {
  return node->cfg.relay_address != 0 && room(node) && udp_on(node);
}

// `c` must point into t->cands. The result is the number that t->joined and ldn.connect_link hold,
// which is why those two can be compared with it.
int cand_index(const CTransport* t, const CCandidate* c) { return static_cast<int>(c - t->cands); }

// Returns a slot to its blank state, with its failure count, backoff and compat. The socket and
// buffers go first because the wipe loses the only handles to them. link_reset has to follow the
// wipe: a zeroed fd would read as an open socket, and station_turn dials only when the fd is
// negative.
void cand_free(CCandidate* c, int index) {
  cplat_close(c->link.fd);
  mp::link_free_buffers(&c->link);
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  mp::link_reset(&c->link, kRoleCandidate, index, cplat_now_ms());
}

// Takes the first unused slot and clears it before use; null means the table is full. Kind 1 is
// the configured host or relay, kind 2 a host found by DNS-SD. compat starts at 1 (shown);
// peer_compat sets -1 when build or mods differ, and -2 stands for another protocol, which
// station_turn does not dial.
CCandidate* cand_new(CTransport* t, int kind) {
  for (int i = 0; i < static_cast<int>(kHostCandidates); ++i) {
    CCandidate& c = t->cands[i];
    if (c.in_use) continue;
    cand_free(&c, i);
    c.in_use = true;
    c.kind = kind;
    c.compat = 1;
    return &c;
  }
  return nullptr;
}

// A candidate's repeated failure is logged once, until the text changes or
// the link comes up.
bool first_say(CCandidate* cand, int id) {
  // The ids only have to differ from one another: 1 and 2 are the room-code refusals, 10 and up
  // the relay's codes. station_welcome puts last_msg back to 0, so the same failure is logged anew
  // after a working link.
  if (cand->last_msg == id) return false;
  cand->last_msg = id;
  return true;
}

// The layout is magic (4), protocol (2), flavour (1) and uid (16), 23 bytes in all; with a room
// code a fresh 16-byte nonce makes it 39. The nonce stays in the link because both proofs and the
// link keys are computed from it.
void send_hello(coop_node* node, CCandidate* cand) {
  CLink* l = &cand->link;
  uint8_t h[39];
  std::memcpy(h, "BCP1", 4);
  put16(h + 4, node->proto);
  h[6] = node->cfg.flavour;
  std::memcpy(h + 7, node->cfg.uid, 16);
  // Kept from the flavour byte on, since station_handshake feeds these same bytes into the
  // station's proof. They must match what was sent, or the host's check of the proof cannot
  // succeed.
  std::memcpy(l->auth.hello_bytes, h + 6, kHelloProofBytes);
  size_t n = 23;
  if (room(node)) {
    cplat_random(l->auth.station_nonce, kNonceSize);
    std::memcpy(h + 23, l->auth.station_nonce, kNonceSize);
    n = 39;
  }
  l->state = kLinkHandshake;
  l->entered = cplat_now_ms();
  cmp_send_frame(node, l, kFrameHello, h, n);
}

// Runs after the WELCOME and after each scan answer, so a host can be hidden and shown again while
// its link stays up. An unknown build on either side counts as no difference, but the mods
// fingerprints are compared regardless. Only a change of verdict is logged. When both differ, the
// line names the game build.
void peer_compat(coop_node* node, CCandidate* cand) {
  const bool build_differs = cand->host_build[0] && node->build[0] && std::strcmp(cand->host_build, node->build) != 0;
  const bool mods_differ = cand->host_mods != node->mods_fp;
  char peer[96];
  mp::peer_say(cand, peer, sizeof peer);
  if (build_differs || mods_differ) {
    if (cand->compat != -1) {
      coop_logf(node, "mp: host %s hidden from scans: its %s differs (host %s, mods %016llx; this one %s, mods %016llx)",
                peer, build_differs ? "game build" : "mods or cheats", cand->host_build[0] ? cand->host_build : "unknown",
                static_cast<unsigned long long>(cand->host_mods), node->build[0] ? node->build : "unknown",
                static_cast<unsigned long long>(node->mods_fp));
    }
    cand->compat = -1;
    return;
  }
  if (cand->compat == -1) coop_logf(node, "mp: host %s matches this build again", peer);
  cand->compat = 1;
}

// Reads 24 bytes: 16 of build id, then the 8-byte mods fingerprint. A first byte of zero means the
// host gave no build. The id may fill all 16 bytes, so the terminator goes into a seventeenth.
void read_ident(CCandidate* cand, const uint8_t* ident) {
  if (ident[0] == 0) {
    cand->host_build[0] = '\0';
  } else {
    std::memcpy(cand->host_build, ident, 16);
    cand->host_build[16] = '\0';
  }
  cand->host_mods = get64(ident + 16);
}

void station_welcome(coop_node* node, CCandidate* cand, const CFrame& f) {
  // The checks run from the most general to the most exact: magic, version, then layout. A host
  // with another protocol may lay out the rest differently, and is reported as a version mismatch
  // instead of as malformed input.
  CLink* l = &cand->link;
  if (!cwire_has_magic(f.payload, f.size)) {
    mp::bad_input(node, l, "no coop WELCOME");
    return;
  }
  // Without its version bytes it is short, not another protocol.
  if (f.size < 6) {
    mp::bad_input(node, l, "a short or bad WELCOME");
    return;
  }
  const uint16_t v = cwire_version(f.payload, f.size);
  if (v != node->proto) {
    char peer[96];
    mp::peer_say(cand, peer, sizeof peer);
    // From here on station_turn skips this candidate, so the host is not dialled again every few
    // seconds only to fail the same way.
    cand->compat = -2;
    cmp_log_version(node, false, peer, v, node->proto);
    mp::mark_close(l, kCloseDone, "another coop protocol");
    return;
  }
  if (const char* bad = cwire_check_payload(kFrameWelcome, f.payload, f.size, room(node))) {
    mp::bad_input(node, l, bad);
    return;
  }
  // With a room code, the host's proof must have been accepted and the link keys set up before a
  // WELCOME counts. Otherwise a host that does not know the code could bring the link up.
  if (room(node) && !l->auth.keyed) {
    mp::bad_input(node, l, "a WELCOME without the room-code handshake");
    return;
  }
  l->state = kLinkUp;
  l->entered = cplat_now_ms();
  // A working link wipes the whole history of failures: the next loss starts again with the
  // shortest wait, the full round of addresses and a fresh log line.
  cand->failures = 0;
  cand->last_msg = 0;
  cand->addr_fails = 0;
  cand->backoff_until = 0;
  read_ident(cand, f.payload + 8);
  // Through the relay, peer_addr is the relay's address, so the host's own UDP port would be
  // paired with the wrong machine. Port 0 keeps station_accept from opening a socket and
  // station_turn from sending UDP_HELLO.
  cand->host_udp_port = cand->via_relay ? 0 : get16(f.payload + 6);
  char peer[96];
  mp::peer_say(cand, peer, sizeof peer);
  coop_logf(node, "mp: host link up: %s%s", peer, l->auth.keyed ? ", room code proven" : "");
  peer_compat(node, cand);
  // Tells the other end that this side holds a relay token. Each end switches to relay UDP only
  // after it has had this frame from its peer; see relay_link_timers.
  if (l->relay_token != 0) cmp_send_frame(node, l, kFrameRelayUdp, nullptr, 0);
}

// The ACCEPT's or SYNC's record lists this station at `id` in its subnet.
bool info_lists(const uint8_t* info, int id, uint32_t* subnet) {
  // Node 0 is the host, whose entry supplies the subnet, so a station is 1 to 7. The bound also
  // keeps the reads below inside the record, as the id comes straight from the ACCEPT.
  if (id < 1 || id > 7) return false;
  const uint32_t host = get32(info + 104);
  const uint32_t net = host & 0xFFFFFF00u;
  const uint8_t* e = info + 104 + 64 * id;
  if (e[11] != 1 || e[10] != id || get32(e) != (net | static_cast<uint32_t>(id + 1))) return false;
  *subnet = net;
  return true;
}

void station_accept(coop_node* node, CCandidate* cand, const CFrame& f) {
  CTransport* t = node->mp;
  const int idx = cand_index(t, cand);
  CLdnShared& ldn = t->ldn;
  // An ACCEPT counts only while a connect waits for it on this very link. One that is late,
  // repeated or from another host is dropped without penalty, so it cannot replace the session in
  // use.
  if (!ldn.connect_pending || ldn.connect_answered || ldn.connect_link != idx || node->ldn_state != 4) return;
  if (f.size < 1 + 8 + kNetworkInfoSize) {
    mp::bad_input(node, &cand->link, "a short ACCEPT");
    return;
  }
  const int id = f.payload[0];
  const uint64_t token = get64(f.payload + 1);
  uint8_t info[kNetworkInfoSize];
  // The record is checked in a local copy, and ldn.info is written only once all the checks have
  // passed, so a bad ACCEPT leaves the previous state untouched.
  std::memcpy(info, f.payload + 9, kNetworkInfoSize);
  char why[96] = "";
  uint32_t subnet = 0;
  bool ok = cldn_info_sane(node, info, why, sizeof why);
  if (ok && !info_lists(info, id, &subnet)) {
    std::snprintf(why, sizeof why, "node %u is not this station", static_cast<unsigned>(id));
    ok = false;
  }
  // The first 32 bytes identify the network. They must equal those of the network the game chose,
  // since the host may have opened another one between the scan and the connect.
  if (ok && std::memcmp(info, ldn.connect_netid, 32) != 0) {
    std::snprintf(why, sizeof why, "another network than the one scanned");
    ok = false;
  }
  if (!ok) {
    char peer[96];
    mp::peer_say(cand, peer, sizeof peer);
    coop_logf(node, "mp: host %s sent an ACCEPT the game must not read (%s): not joined", peer, why);
    // The host has already given this station a node, so it is told that the place is not taken
    // up. The waiting connect is still answered, with an error, so that the game does not hang on
    // it.
    cmp_send_frame(node, &cand->link, kFrameLeave, nullptr, 0);
    ldn.connect_result = 0x86CB;
    ldn.connect_answered = true;
    return;
  }
  ldn.node_id = id;
  std::memcpy(ldn.info, info, kNetworkInfoSize);
  ldn.info_valid = true;
  ++ldn.info_version;
  ldn.base = subnet;
  t->station_token = token;
  t->joined = idx;
  // Until a UDP_ACK arrives, cmp_route sends datagrams over the link or the relay, so play can
  // start before direct UDP is known to work. The hellos start at once and stop after 3 seconds.
  t->udp_acked = false;
  const int64_t now = cplat_now_ms();
  t->next_udp_hello = now;
  t->udp_hello_deadline = now + 3000;
  // The socket outlives a session and is reused by the next join. For a host on this machine it is
  // bound to loopback, otherwise to every interface.
  if (cand->host_udp_port != 0 && udp_on(node) && t->station_udp_fd < 0) {
    const uint32_t bind = coop_addr4_class(cand->link.peer_addr) == kClassLoopback ? kLoopback : 0;
    t->station_udp_fd = cplat_udp_open(bind, 0, nullptr);
  }
  t->station_udp_peer = cand->link.peer_addr;
  t->station_udp_peer_port = cand->host_udp_port;
  // The state changes only after the token, subnet, node id and joined index are in place, because
  // cmp_route and station_dgram use all of them as soon as they see state 5.
  cldn_set_state(node, 5);
  ldn.connect_result = 0;
  ldn.connect_answered = true;
}

void station_sync(coop_node* node, CCandidate* cand, const CFrame& f) {
  CTransport* t = node->mp;
  // Only the host this station has joined may change the record; a SYNC from another candidate is
  // dropped.
  if (t->joined != cand_index(t, cand)) return;
  if (f.size < kNetworkInfoSize) {
    mp::bad_input(node, &cand->link, "a short SYNC");
    return;
  }
  uint8_t info[kNetworkInfoSize];
  std::memcpy(info, f.payload, kNetworkInfoSize);
  char why[96] = "";
  uint32_t subnet = 0;
  // An update may change the list of players but not the session: this station must still be
  // listed at its own node id, the subnet must stay the same and so must the 32-byte network id. A
  // failed check leaves the old record in force and the link open.
  const bool ok = cldn_info_sane(node, info, why, sizeof why) && info_lists(info, t->ldn.node_id, &subnet) &&
                  subnet == t->ldn.base && std::memcmp(info, t->ldn.info, 32) == 0;
  if (!ok) {
    char peer[96];
    mp::peer_say(cand, peer, sizeof peer);
    coop_logf(node, "mp: host %s sent a NetworkInfo update the game must not read: ignored", peer);
    return;
  }
  std::memcpy(t->ldn.info, info, kNetworkInfoSize);
  ++t->ldn.info_version;
  cldn_notify(node);
}

// Dials again no sooner than `wait_ms`, counting a failure.
void hold_off(CCandidate* cand, int64_t wait_ms) {
  ++cand->failures;
  // The backoff only moves later here, so a short wait cannot cut a longer one that is already
  // running.
  const int64_t until = cplat_now_ms() + wait_ms;
  if (until > cand->backoff_until) cand->backoff_until = until;
}

// Handles each frame until the link is up. With a room code the order is CHALLENGE, answered by
// the station's proof, then the host's proof, then WELCOME; without one it is WELCOME alone. A
// frame out of that order is bad input.
void station_handshake(coop_node* node, CCandidate* cand, const CFrame& f) {
  CLink* l = &cand->link;
  char peer[96];
  mp::peer_say(cand, peer, sizeof peer);
  if (f.type == kFrameWelcome) {
    // A WELCOME that skips the challenge is refused only if it has this protocol's magic and
    // version. One with another version goes on to station_welcome, which logs the mismatch and
    // stops the dialling.
    if (l->state == kLinkHandshake && room(node) && cwire_version(f.payload, f.size) == node->proto &&
        cwire_has_magic(f.payload, f.size)) {
      mp::bad_input(node, l, "a WELCOME without the room-code handshake");
      return;
    }
    station_welcome(node, cand, f);
    return;
  }
  if (!room(node)) {
    mp::bad_input(node, l, "no coop WELCOME");
    return;
  }
  if (l->state == kLinkHandshake) {
    if (f.type != kFrameChallenge) {
      mp::bad_input(node, l, "a bad room-code challenge");
      return;
    }
    if (const char* bad = cwire_check_payload(kFrameChallenge, f.payload, f.size, true)) {
      mp::bad_input(node, l, bad);
      return;
    }
    // The nonce follows the four magic and two version bytes. Since the proof covers the nonces of
    // both sides, a proof recorded on an earlier link is of no use on this one.
    std::memcpy(l->auth.host_nonce, f.payload + 6, kNonceSize);
    uint8_t proof[32];
    cauth_proof(node->auth_key, kProofStation, l->auth.station_nonce, l->auth.host_nonce, l->auth.hello_bytes,
                kHelloProofBytes, proof);
    cmp_send_frame(node, l, kFrameStationProof, proof, sizeof proof);
    cwipe(proof, sizeof proof);
    l->state = kLinkProving;
    l->entered = cplat_now_ms();
    return;
  }
  // Proving.
  if (f.type == kFrameProofRefused) {
    if (first_say(cand, 1)) {
      coop_logf(node, "mp: host %s refused the room code: %s", peer,
                "check VQ_COOP_ROOM against the code the host shows (dialled again in 30 s)");
    }
    // A wrong code will not mend itself within seconds, so the next attempt waits 30 seconds
    // instead of following the short steps of peer_failed.
    hold_off(cand, 30000);
    mp::mark_close(l, kCloseDone, "the room code was refused");
    return;
  }
  // Once the link is keyed, a second host proof is refused: taking it would derive the keys again
  // on a link that already uses them. All that should follow is the WELCOME.
  if (f.type != kFrameHostProof || f.size < 32 || l->auth.keyed) {
    mp::bad_input(node, l, "no answer to the room-code proof");
    return;
  }
  // The host's proof uses a label of its own and leaves out the hello bytes, so the station's
  // proof sent back unchanged does not pass as the host's.
  if (!cauth_proof_ok(node->auth_key, kProofHost, l->auth.station_nonce, l->auth.host_nonce, nullptr, 0,
                      f.payload)) {
    if (first_say(cand, 2)) {
      coop_logf(node, "mp: host %s %s", peer,
                "did not prove the room code: not the host this code belongs to (dialled again in 30 s)");
    }
    hold_off(cand, 30000);
    mp::mark_close(l, kCloseFailed, "the host did not prove the room code");
    return;
  }
  // The state stays at proving; the WELCOME that follows brings the link up. Both nonces go into
  // the keys, so each link has its own even though the room code is the same.
  cauth_link_keys(&l->auth, node->auth_key, l->auth.station_nonce, l->auth.host_nonce, false);
}

// Builds the header directly in front of `at`, so a payload already lying there is not copied. The
// caller must leave kUdpHeaderRoom bytes before `at` and kTagSize bytes after the body. Without a
// room code the header is the shorter LAN one, with counter 0 and no key.
void send_udp_dgram(coop_node* node, CLink* link, int fd, uint32_t addr, uint16_t port, uint8_t type,
                    uint64_t token, uint8_t* at, const uint8_t* body, size_t size) {
  const bool r = room(node);
  // Raised before use, so the first datagram carries 1. A number that ends up unsent leaves only a
  // gap, but a number used twice would be dropped by the receiver's replay window.
  const uint64_t counter = r ? ++link->auth.udp_send_counter : 0;
  const size_t head = r ? kUdpHeaderRoom : kUdpHeaderLan;
  uint8_t* out = at - head;
  const size_t n = cwire_udp_build(out, head + size + kTagSize, node->proto, type, token, counter, body, size,
                                   r ? &link->auth.udp_send : nullptr);
  if (n == 0) return;
  ++node->mp->stats.udp_out;
  cplat_sendto(fd, out, n, addr, port);
}

// A BCU3 UDP_DATA built in place in front of `at`, wrapped in a FORWARD.
void x_send(coop_node* node, CLink* link, uint64_t inner_token, uint8_t* at, size_t size) {
  CTransport* t = node->mp;
  // The same counter as in send_udp_dgram, because both use the same key and the receiver keeps
  // one replay window for the link. A separate count would repeat numbers when traffic moves
  // between the direct and the relay path.
  const uint64_t counter = ++link->auth.udp_send_counter;
  uint8_t* inner = at - kUdpHeaderRoom;
  const size_t n = cwire_udp_build(inner, kUdpHeaderRoom + size + kTagSize, kProtoRoom, kUdpData, inner_token,
                                   counter, at, size, &link->auth.udp_send);
  if (n == 0) return;
  // The outer header carries the token the relay knows the link by; the inner one, built above,
  // carries the token the other end checks. In memory that gives relay header, BCU3 header,
  // datagram and tag in one piece, sent with a single call.
  uint8_t* out = inner - kRelayHead;
  std::memcpy(out, "BRU1", 4);
  out[4] = coopproto::kRduForward;
  out[5] = out[6] = out[7] = 0;
  put64(out + 8, link->relay_token);
  ++t->stats.udp_out;
  cplat_sendto(t->relay_udp_fd, out, n + kRelayHead, node->cfg.relay_address, node->cfg.relay_port);
}

// Sends a bare 16-byte header with the link's relay token. It may get lost, so relay_link_timers
// repeats it; the answer arrives in relay_udp_read and sets relay_registered.
void relay_register(coop_node* node, CLink* link) {
  uint8_t r[16];
  std::memcpy(r, "BRU1", 4);
  r[4] = coopproto::kRduRegister;
  r[5] = r[6] = r[7] = 0;
  put64(r + 8, link->relay_token);
  cplat_sendto(node->mp->relay_udp_fd, r, sizeof r, node->cfg.relay_address, node->cfg.relay_port);
}

// One socket serves all relay links of this node; relay_udp_read tells them apart by token. It is
// opened when the first token arrives and then kept.
bool relay_udp_open(coop_node* node) {
  CTransport* t = node->mp;
  if (t->relay_udp_fd >= 0) return true;
  const uint32_t bind = coop_addr4_class(node->cfg.relay_address) == kClassLoopback ? kLoopback : 0;
  t->relay_udp_fd = cplat_udp_open(bind, 0, nullptr);
  if (t->relay_udp_fd >= 0) return true;
  coop_logf(node, "mp: no UDP socket for relay UDP: datagrams stay on the link");
  return false;
}

void take_relay_token(coop_node* node, CLink* link, uint64_t token) {
  // On a zero token, or when no socket can be had, relay_token stays as it was. While that is 0,
  // relay_link_timers does nothing and datagrams stay on the TCP link.
  if (token == 0 || !relay_udp_open(node)) return;
  const int64_t now = cplat_now_ms();
  link->relay_token = token;
  link->next_register = now;
  link->fast_register_end = now + 5000;
}

// Counts every dropped datagram but logs at most once in 5 seconds, with the running total, so
// nothing is lost from the figure between two lines.
void ignored(coop_node* node) {
  CTransport* t = node->mp;
  ++t->ignored_udp;
  const int64_t now = cplat_now_ms();
  if (now - t->ignored_log < kLogEvery) return;
  t->ignored_log = now;
  coop_logf(node, "mp: %llu UDP packets ignored so far (not ours, an unknown token or not the proven endpoint)",
            static_cast<unsigned long long>(t->ignored_udp));
}

// Tag and replay window of a BCU3 datagram received on `link`.
bool bcu3_ok(coop_node* node, CLink* link, const uint8_t* bytes, size_t size, uint64_t counter) {
  // The tag is checked before the replay window is touched. In the other order a forged datagram
  // with a huge counter could push the window ahead, and the peer's real datagrams would then be
  // dropped as old.
  if (!link->auth.keyed || !cwire_udp_verify(&link->auth.udp_recv, bytes, size)) {
    ++node->mp->stats.tag_failed;
    return false;
  }
  if (!cauth_replay_ok(&link->auth.replay_high, &link->auth.replay_bits, counter)) {
    ++node->mp->stats.replay_dropped;
    return false;
  }
  return true;
}

void host_udp(coop_node* node, const uint8_t* bytes, size_t size, uint32_t addr, uint16_t port) {
  CTransport* t = node->mp;
  if (!cmp_src_ok(node, addr)) return ignored(node);
  CUdp u;
  if (!cwire_udp_parse(bytes, size, node->proto, &u)) return ignored(node);
  CLink* link = nullptr;
  // The token alone picks the link; the address is judged afterwards. Links without a node or
  // already marked for closing do not match, so late datagrams for them count as ignored.
  for (CLink& l : t->links) {
    if (l.state == kLinkUp && l.node_id >= 0 && l.udp_token == u.token && l.close_mark == kCloseNone) {
      link = &l;
      break;
    }
  }
  if (link == nullptr || u.type == kUdpAck) return ignored(node);
  // With a room code the tag proves the sender, so any endpoint is accepted. Without one the
  // address has to do: a HELLO must come from the address of the TCP link, on any port, and data
  // from exactly the endpoint that the HELLO set.
  if (room(node)) {
    if (!bcu3_ok(node, link, bytes, size, u.counter)) return ignored(node);
  } else if (u.type == kUdpHello ? addr != link->peer_addr
                                 : (addr != link->udp_addr || port != link->udp_port)) {
    return ignored(node);
  }
  if (u.type == kUdpHello) {
    link->udp_addr = addr;
    link->udp_port = port;
    if (!link->udp_logged) {
      link->udp_logged = true;
      coop_logf(node, "mp: node %d datagrams over UDP", link->node_id);
    }
    // Every HELLO is answered, not just the first. If an ACK is lost, the station's next HELLO 100
    // ms later brings another.
    send_udp_dgram(node, link, t->udp_fd, addr, port, kUdpAck, link->udp_token, t->send_buf + kRouteAt, nullptr, 0);
    return;
  }
  // Only room-code links get here with a new endpoint, since the LAN check above has refused it
  // already. The tag has proved the sender, so replies follow it, for instance after a router has
  // given it another port.
  if (addr != link->udp_addr || port != link->udp_port) {
    link->udp_addr = addr;
    link->udp_port = port;
    const int64_t now = cplat_now_ms();
    if (now - link->endpoint_log >= kLogEvery) {
      link->endpoint_log = now;
      char ip[16];
      mp::ipstr(addr, ip);
      coop_logf(node, "mp: node %d's datagrams now come from %s:%u", link->node_id, ip, port);
    }
  }
  mp::host_dgram(node, link, u.body, u.body_size);
}

void station_udp(coop_node* node, const uint8_t* bytes, size_t size, uint32_t addr, uint16_t port) {
  CTransport* t = node->mp;
  CUdp u;
  // A station listens to one endpoint only, that of the host it joined, and to the token from its
  // ACCEPT. With no session, joined is negative and the first test ends the check before the
  // candidate table is indexed.
  if (t->joined < 0 || addr != t->station_udp_peer || port != t->station_udp_peer_port ||
      !cwire_udp_parse(bytes, size, node->proto, &u) || u.token != t->station_token) {
    return ignored(node);
  }
  CLink* link = &t->cands[t->joined].link;
  if (room(node) && !bcu3_ok(node, link, bytes, size, u.counter)) return ignored(node);
  if (u.type == kUdpAck) {
    if (!t->udp_acked) coop_logf(node, "mp: datagrams over UDP");
    t->udp_acked = true;
    return;
  }
  if (u.type == kUdpData) mp::station_dgram(node, link, u.body, u.body_size);
}

void relay_dial_visitor(coop_node* node, uint32_t visitor, uint32_t ticket) {
  CTransport* t = node->mp;
  CLink* slot = nullptr;
  // A slot is free only when its state says so and its socket is gone.
  for (CLink& l : t->links) {
    if (l.state == kLinkFree && l.fd < 0) {
      slot = &l;
      break;
    }
  }
  if (slot == nullptr) {
    coop_logf(node, "mp: visitor %u through the relay not answered: every link slot is taken", visitor);
    return;
  }
  const int fd = cplat_tcp_connect(node->cfg.relay_address, node->cfg.relay_port);
  if (fd < 0) return;
  // The reset must come before the fields are filled in, as it clears the slot. The link keeps the
  // relay's address as its peer and carries visitor and ticket, which say whose call this
  // connection answers.
  mp::link_reset(slot, kRoleHost, static_cast<int>(slot - t->links), cplat_now_ms());
  slot->fd = fd;
  slot->state = kLinkConnecting;
  slot->via_relay = true;
  slot->peer_addr = node->cfg.relay_address;
  slot->peer_port = node->cfg.relay_port;
  slot->visitor = visitor;
  slot->ticket = ticket;
  slot->wants_relay_udp = relay_udp_wanted(node);
}

void rc_send(CRelayCtl* rc, const uint8_t* bytes, size_t size) {
  // Takes the bytes whole or not at all, since half a record would shift all the records after it.
  // relay_ctl_io calls it with size 0 just to push out what is waiting.
  if (rc->out_fill + size > sizeof rc->out) return;
  std::memcpy(rc->out + rc->out_fill, bytes, size);
  rc->out_fill += size;
  rc->last_out = cplat_now_ms();
  while (rc->out_fill > 0) {
    const int n = cplat_send(rc->fd, rc->out, rc->out_fill);
    // Whatever the socket did not take stays at the front of the buffer for the next write event.
    // If 16 bytes are waiting and 10 are sent, the last 6 move to the front and are tried again at
    // once.
    if (n < 0) return;
    std::memmove(rc->out, rc->out + n, rc->out_fill - static_cast<size_t>(n));
    rc->out_fill -= static_cast<size_t>(n);
  }
}

void rc_record(coop_node* node, const uint8_t* bytes) {
  CTransport* t = node->mp;
  coopproto::RelayRecord r;
  if (!coopproto::relay_record_decode(bytes, 16, r)) {
    mp::rc_close(node, "an error");
    return;
  }
  switch (r.type) {
    case coopproto::kRecReady:
      t->room_open = true;
      // The count is cleared only once the room is open, not on a mere TCP connect, so a relay
      // that accepts and then hangs up still meets growing waits.
      t->rc.attempts = 0;
      t->rc.last_refusal = 0;
      coop_logf(node,
                "mp: the relay opened the room (id %02x%02x%02x%02x...): visitors with the room code reach this host "
                "through it",
                node->relay_room_id[0], node->relay_room_id[1], node->relay_room_id[2], node->relay_room_id[3]);
      break;
    case coopproto::kRecRefused: {
      const coopproto::RelayRefusal& why = coopproto::relay_refusal(r.code);
      if (why.code != t->rc.last_refusal) coop_logf(node, "mp: the relay refused the room: %s", why.text);
      t->rc.last_refusal = why.code;
      // rc_close sets its own redial time, so the refusal's wait is applied after it, and only for
      // code 2 and only if it is later. In the other order rc_close would overwrite it.
      mp::rc_close(node, why.text);
      const int64_t at = cplat_now_ms() + why.host_wait_ms;
      if (why.code == 2 && t->rc.redial_at < at) t->rc.redial_at = at;
      break;
    }
    case coopproto::kRecVisitor:
      relay_dial_visitor(node, r.first(), r.second());
      break;
    default:
      break;  // VISITOR_LEFT, KEEPALIVE_ACK: any input keeps the link alive
  }
}

}  // namespace

namespace mp {

void peer_say(const CCandidate* cand, char* out, size_t size) {
  char ip[16];
  ipstr(cand->addr, ip);
  if (cand->name[0]) {
    std::snprintf(out, size, "%s:%u (%s)", ip, cand->port, cand->name);
  } else {
    std::snprintf(out, size, "%s:%u", ip, cand->port);
  }
}

// Creates the one candidate known from the configuration: the host to join, or in auto mode the
// relay. Auto without a relay starts with none and gets its hosts from DNS-SD in station_turn;
// host mode has none at all.
void station_start(coop_node* node) {
  CTransport* t = node->mp;
  const CoopConfig& cfg = node->cfg;
  char ip[16];
  if (cfg.mode == kModeJoin) {
    CCandidate* c = cand_new(t, 1);
    c->addr = cfg.address;
    c->port = cfg.port;
    ipstr(cfg.address, ip);
    coop_logf(node, "mp: joining %s:%u%s", ip, cfg.port, room(node) ? " with the room code" : "");
  } else if (cfg.mode == kModeAuto && cfg.relay_address != 0) {
    CCandidate* c = cand_new(t, 1);
    c->addr = cfg.relay_address;
    c->port = cfg.relay_port;
    c->via_relay = true;
    std::snprintf(c->name, sizeof c->name, "the relay's room");
    ipstr(cfg.relay_address, ip);
    coop_logf(node,
              "mp: auto through the relay %s:%u: opens the room there while the game hosts, asks it for the room's "
              "host while the game scans",
              ip, cfg.relay_port);
  } else if (cfg.mode == kModeAuto) {
    coop_logf(node, "mp: auto: hosts on %s (port %u) while the game hosts%s",
              cfg.reach == kReachInternet ? "every interface for internet play" : "the LAN", cfg.port,
              !cfg.discovery   ? "; DNS-SD off (VQ_COOP_DISCOVERY=0)"
              : cfg.lan_sweep ? ", finds LAN hosts with DNS-SD while it scans"
                              : ", looks for no LAN hosts while it scans ([net] lan_sweep = off)");
  } else if (cfg.mode == kModeHost) {
    coop_logf(node, "mp: hosts on 127.0.0.1:%u while the game hosts", cfg.port);
  }
}

// Called once the TCP connect has succeeded. A direct host gets the HELLO at once. Through the
// relay a raw, unframed relay hello goes first, and the coop HELLO waits until station_records
// sees that the other end is there.
void station_connected(coop_node* node, CCandidate* cand) {
  CLink* l = &cand->link;
  l->entered = cplat_now_ms();
  if (cand->via_relay) {
    coopproto::RelayHello h;
    h.kind = coopproto::kHelloVisit;
    h.udp = relay_udp_wanted(node);
    std::memcpy(h.room_id, node->relay_room_id, 16);
    uint8_t bytes[coopproto::kRelayHelloSize];
    coopproto::relay_hello_encode(h, bytes);
    l->state = kLinkPairing;
    conn_raw(l, bytes, sizeof bytes);
    return;
  }
  send_hello(node, cand);
}

// Takes the 16-byte records that the relay sends before any coop frame. A UDP token may come first
// and keeps the link waiting; READY starts the coop handshake; anything else ends the attempt.
void station_records(coop_node* node, CCandidate* cand, const uint8_t rec[16]) {
  CLink* l = &cand->link;
  coopproto::RelayRecord r;
  const bool ok = coopproto::relay_record_decode(rec, 16, r);
  if (ok && r.type == coopproto::kRecUdpToken) {
    take_relay_token(node, l, r.payload);
    return;
  }
  if (ok && r.type == coopproto::kRecReady) {
    send_hello(node, cand);
    return;
  }
  // A record that does not decode, or has an unexpected type, is handled as refusal code 6, so
  // there is a text and a wait time in that case too.
  const coopproto::RelayRefusal& why = coopproto::relay_refusal(ok && r.type == coopproto::kRecRefused ? r.code : 6);
  char peer[96];
  peer_say(cand, peer, sizeof peer);
  if (first_say(cand, 10 + why.code)) coop_logf(node, "mp: %s: the relay says %s", peer, why.text);
  hold_off(cand, why.station_wait_ms);
  mark_close(l, kCloseFailed, "the relay refused");
}

void station_frame(coop_node* node, CCandidate* cand, const CFrame& f) {
  CTransport* t = node->mp;
  CLink* l = &cand->link;
  if (l->state == kLinkHandshake || l->state == kLinkProving) {
    station_handshake(node, cand, f);
    return;
  }
  if (l->state != kLinkUp) return;
  // A frame over the rate limit goes no further; rate_frame decides, before any payload is read.
  if (!rate_frame(node, l, cplat_now_ms())) return;
  const int idx = cand_index(t, cand);
  switch (f.type) {
    case kFrameScanResp: {
      if (!cand->asked) return;
      if (const char* bad = cwire_check_payload(kFrameScanResp, f.payload, f.size, room(node))) {
        bad_input(node, l, bad);
        return;
      }
      read_ident(cand, f.payload + 1);
      peer_compat(node, cand);
      // Cleared before the answer is read, so a host that has closed its network, or sends a
      // record that fails the check, does not stay in the list with its old one.
      cand->has_network = false;
      if (f.payload[0] != 0) {
        // The record follows one flag byte and the 24 bytes that read_ident takes: 1 + 24 = 25.
        std::memcpy(cand->info, f.payload + 25, kNetworkInfoSize);
        char why[96] = "";
        if (cldn_info_sane(node, cand->info, why, sizeof why)) {
          cand->has_network = true;
        } else {
          char peer[96];
          peer_say(cand, peer, sizeof peer);
          coop_logf(node, "mp: host %s sent a NetworkInfo the game must not read (%s): not listed", peer, why);
        }
      }
      // Set even when the record was rejected: the host did reply, and there is nothing more to
      // wait for.
      cand->answered = true;
      return;
    }
    case kFrameAccept:
      station_accept(node, cand, f);
      return;
    case kFrameRefuse:
      if (f.size < 4) {
        bad_input(node, l, "a short REFUSE");
        return;
      }
      if (t->ldn.connect_pending && !t->ldn.connect_answered && t->ldn.connect_link == idx) {
        t->ldn.connect_result = cwire_refuse_code(f.payload, f.size);
        t->ldn.connect_answered = true;
      }
      return;
    case kFrameSync:
      station_sync(node, cand, f);
      return;
    case kFrameKick:
      if (t->joined == idx) {
        // The join is undone before the LDN side hears of it, so nothing more is routed to this
        // host. The link itself stays up, and the host can be scanned and joined again over it.
        t->joined = -1;
        t->station_token = 0;
        t->udp_acked = false;
        cldn_station_lost(node, cwire_kick_reason(f.payload, f.size));
      }
      return;
    case kFrameData:
      station_dgram(node, l, f.payload, f.size);
      return;
    case kFramePing:
      cmp_send_frame(node, l, kFramePong, nullptr, 0);
      return;
    case kFrameRelayUdp:
      l->peer_relay_udp = true;
      return;
    default:
      return;
  }
}

// The single way in for game datagrams on the station side, whether they came in a DATA frame,
// over direct UDP or through the relay; the same filters therefore hold for all three. Only the
// joined link counts, and only in state 5.
void station_dgram(coop_node* node, CLink* link, const uint8_t* body, size_t size) {
  CTransport* t = node->mp;
  if (node->ldn_state != 5 || t->joined < 0 || link != &t->cands[t->joined].link) return;
  if (size < kDgramHeader || size > kDgramHeader + kDgramPayloadMax || !dgram_ok(node, link, size)) return;
  const CDgramHeader h = cwire_dgram_read(body);
  const uint32_t base = t->ldn.base;
  const uint32_t own = base | static_cast<uint32_t>(t->ldn.node_id + 1);
  if ((h.src & 0xFFFFFF00u) != base) return;
  if (h.dst != kBroadcast && h.dst != (h.src | 0xFF) && h.dst != own) return;
  cvnet_deliver(node, h.src, h.src_port, h.dst, h.dst_port, body + kDgramHeader, size - kDgramHeader);
}

void peer_failed(coop_node* node, CCandidate* cand, const char* why) {
  (void)why;
  const int64_t now = cplat_now_ms();
  // A DNS-SD host with several addresses gets each of them tried without delay before a failure is
  // counted. With three addresses, the first two failures move on to the next address and the
  // third falls through to the backoff below.
  if (cand->kind == 2 && cand->addr_count >= 2 && cand->addr_fails < cand->addr_count - 1) {
    const uint32_t was = cand->addr;
    cand->addr_index = (cand->addr_index + 1) % cand->addr_count;
    cand->addr = cand->addrs[cand->addr_index];
    ++cand->addr_fails;
    cand->next_dial = now;
    if (cand->failures == 0) {
      char a[16], b[16];
      ipstr(was, a);
      ipstr(cand->addr, b);
      coop_logf(node, "mp: host %s does not answer at %s: trying %s", cand->name, a, b);
    }
    return;
  }
  cand->addr_fails = 0;
  ++cand->failures;
  // The wait grows by 500 ms with each failure, up to 1 second for a configured host and 5 seconds
  // for a found one. For a found host the third failure waits 1500 ms, and the twelfth gives 6000,
  // cut to 5000.
  int64_t wait = 500 * static_cast<int64_t>(cand->failures);
  const int64_t cap = cand->kind == 1 ? 1000 : 5000;
  if (wait > cap) wait = cap;
  cand->backoff_until = now + wait;
  if (cand->kind == 2 && cand->failures == 6) coop_logf(node, "mp: host %s does not answer", cand->name);
}

// The station's periodic work, in this order: match the candidates with what DNS-SD reports, drop
// those that are gone, time out and start connects, and send the UDP hello while one is due.
void station_turn(coop_node* node, int64_t now) {
  CTransport* t = node->mp;
  const bool automode = node->cfg.mode == kModeAuto;
  const bool role = t->ldn.station_role;
  const int st = node->ldn_state;
  const bool dial_states = st == 1 || st == 4 || st == 5;

  // DNS-SD hosts as candidates.
  if (automode) {
    CFoundHost found[kFoundMax];
    // Outside the station role or the dialling states the list counts as empty, so the found
    // candidates are cleared out below, except the one that is joined.
    const int n = role && dial_states ? cdisc_found(node, found, kFoundMax) : 0;
    bool listed[kHostCandidates] = {};
    for (int i = 0; i < n; ++i) {
      const CFoundHost& h = found[i];
      if (!coop_addr_allowed(node->cfg.reach, coop_addr4_class(h.addr))) continue;
      CCandidate* match = nullptr;
      for (CCandidate& c : t->cands) {
        if (!c.in_use || c.port != h.port) continue;
        // The name counts as well as the address, so a host that shows up under another of its
        // addresses keeps its slot and history instead of getting a second one. The port has to
        // match in both cases.
        if (c.addr == h.addr || (c.kind == 2 && std::strcmp(c.name, h.name) == 0)) {
          match = &c;
          break;
        }
      }
      if (match != nullptr) {
        listed[cand_index(t, match)] = true;
        // The configured candidate is marked as listed, which prevents a duplicate of it, but its
        // address is not changed by what DNS-SD says.
        if (match->kind != 2) continue;
        bool known = false;
        for (int k = 0; k < h.addr_count; ++k) known = known || h.addrs[k] == match->addr;
        if (!known && h.addr_count > 0) {
          std::memcpy(match->addrs, h.addrs, sizeof match->addrs);
          match->addr_count = h.addr_count;
          match->addr_index = 0;
          // The new list is stored in any case, but the address in use changes only while no link
          // exists, since a running connection still belongs to the old one.
          if (match->link.state == kLinkFree) {
            match->addr = h.addrs[0];
            match->next_dial = now;
          }
        }
        continue;
      }
      CCandidate* c = cand_new(t, 2);
      if (c == nullptr) break;
      listed[cand_index(t, c)] = true;
      std::snprintf(c->name, sizeof c->name, "%s", h.name);
      c->addr = h.addr;
      c->port = h.port;
      std::memcpy(c->addrs, h.addrs, sizeof c->addrs);
      c->addr_count = h.addr_count;
      // The advertisement already gives the protocol, so a mismatch is settled without a
      // connection: the candidate keeps its slot, which stops the line from being logged on every
      // turn, but is not dialled.
      if (h.txt.proto != node->proto) {
        c->compat = -2;
        char peer[96];
        peer_say(c, peer, sizeof peer);
        coop_logf(node, "mp: host %s speaks coop protocol %d, this build %d: hidden from scans", peer, h.txt.proto,
                  node->proto);
      }
    }
    for (int i = 0; i < static_cast<int>(kHostCandidates); ++i) {
      CCandidate& c = t->cands[i];
      if (!c.in_use || c.kind != 2 || listed[i] || t->joined == i) continue;
      // A host that vanishes from DNS-SD while a scan or connect waits for its answer is kept
      // until that is over; freeing the slot would pull the link from under the request.
      if (role && dial_states && (c.asked || (t->ldn.connect_pending && t->ldn.connect_link == i))) continue;
      if (c.link.state != kLinkFree) conn_close(node, &c.link);
      cand_free(&c, i);
    }
  }

  for (int i = 0; i < static_cast<int>(kHostCandidates); ++i) {
    CCandidate& c = t->cands[i];
    if (!c.in_use) continue;
    CLink& l = c.link;
    // A direct candidate may be dialled in any of the three states. In auto mode the relay
    // candidate also needs the station role, because the same relay is used to open a room when
    // this machine hosts.
    const bool may = dial_states && (!c.via_relay || !automode || role);
    if (!may) {
      if (l.state != kLinkFree && t->joined != i && l.close_mark == kCloseNone) {
        mark_close(&l, kCloseDone, "not scanning");
      }
      continue;
    }
    if (l.state == kLinkConnecting && now - l.entered >= 3000 && l.close_mark == kCloseNone) {
      peer_failed(node, &c, "connect timeout");
      mark_close(&l, kCloseFailed, "connect timeout");
      continue;
    }
    // A slot whose socket is still open is not dialled over, even when its state reads free; the
    // old connection has to be closed first.
    if (l.state != kLinkFree || l.fd >= 0 || c.compat == -2) continue;
    if (now < c.next_dial || now < c.backoff_until) continue;
    // Set before the attempt, so dials are at least 500 ms apart whatever their outcome.
    // peer_failed may bring it forward when it switches to another address.
    c.next_dial = now + 500;
    const int fd = cplat_tcp_connect(c.addr, c.port);
    if (fd < 0) {
      peer_failed(node, &c, "the connect failed");
      continue;
    }
    // The reset gives the link a clean handshake state, so nonces and keys of an earlier
    // connection do not carry over. The socket is stored after it, because the reset would lose
    // it.
    link_reset(&l, kRoleCandidate, i, now);
    l.fd = fd;
    l.state = kLinkConnecting;
    l.peer_addr = c.addr;
    l.peer_port = c.port;
    l.via_relay = c.via_relay;
  }

  // UDP_HELLO every 100 ms until UDP_ACK, for 3 s after ACCEPT.
  if (st == 5 && t->joined >= 0 && t->station_token != 0 && t->station_udp_peer_port != 0 && t->station_udp_fd >= 0 &&
      !t->udp_acked && now >= t->next_udp_hello && now <= t->udp_hello_deadline) {
    // If no ACK comes within the 3 seconds, about 30 hellos, the station stops asking, and its
    // datagrams stay on the relay or the TCP link for this session.
    t->next_udp_hello = now + 100;
    CLink* l = &t->cands[t->joined].link;
    send_udp_dgram(node, l, t->station_udp_fd, t->station_udp_peer, t->station_udp_peer_port, kUdpHello,
                   t->station_token, t->send_buf + kRouteAt, nullptr, 0);
  }
}

void udp_read(coop_node* node, int fd, bool host_socket) {
  // Larger than the longest accepted datagram, so one that is too long shows up as such instead of
  // being cut to a length that passes.
  uint8_t buf[kUdpRecvMax + 2];
  for (int i = 0; i < kDatagramsPerEvent; ++i) {
    uint32_t addr = 0;
    uint16_t port = 0;
    const int n = cplat_recvfrom(fd, buf, sizeof buf, &addr, &port);
    if (n == -1) return;
    // Only -1 means that the socket is empty. Other negative results skip one datagram and still
    // use up a turn of the loop, so the loop ends after kDatagramsPerEvent at the latest.
    if (n < 0) continue;
    ++node->mp->stats.udp_in;
    if (static_cast<size_t>(n) > kUdpRecvMax) {
      ignored(node);
      continue;
    }
    if (host_socket) {
      host_udp(node, buf, static_cast<size_t>(n), addr, port);
    } else {
      station_udp(node, buf, static_cast<size_t>(n), addr, port);
    }
    // Handling a datagram can close or replace the socket. The stored descriptor is compared after
    // each one, so the loop does not go on reading from a number that may by now belong to
    // something else.
    if (fd != (host_socket ? node->mp->udp_fd : node->mp->station_udp_fd)) return;
  }
}

void relay_udp_read(coop_node* node) {
  CTransport* t = node->mp;
  uint8_t buf[coopproto::kRelayDatagramMaxToClient + 1];
  for (int i = 0; i < kDatagramsPerEvent && t->relay_udp_fd >= 0; ++i) {
    uint32_t addr = 0;
    uint16_t port = 0;
    const int n = cplat_recvfrom(t->relay_udp_fd, buf, sizeof buf, &addr, &port);
    if (n == -1) return;
    if (n < 0) continue;
    coopproto::RelayDatagram d;
    if (addr != node->cfg.relay_address || port != node->cfg.relay_port ||
        !coopproto::relay_datagram_decode(buf, static_cast<size_t>(n), coopproto::kRelayDatagramMaxToClient, d)) {
      ignored(node);
      continue;
    }
    CLink* link = nullptr;
    bool host_side = false;
    // The relay token says which link a datagram belongs to. Links of visitors and the station's
    // own candidates share this socket, and host_side records which kind matched, as the inner
    // token and the receiver depend on it.
    for (CLink& l : t->links) {
      if (l.state == kLinkUp && l.relay_token == d.token) link = &l, host_side = true;
    }
    for (CCandidate& c : t->cands) {
      if (c.in_use && c.link.state == kLinkUp && c.link.relay_token == d.token) link = &c.link;
    }
    if (link == nullptr) {
      ignored(node);
      continue;
    }
    if (d.type == coopproto::kRduRegistered) {
      if (d.flags & 1) link->relay_registered = true;
      continue;
    }
    if (d.type != coopproto::kRduForward) continue;
    CUdp u;
    const uint64_t want = host_side ? link->udp_token : t->station_token;
    // Inside the relay's wrapping only data is accepted: registering with the relay does the work
    // that HELLO and ACK do on the direct path. The inner token, tag and replay window are still
    // checked, so the relay's word alone is not enough.
    if (!cwire_udp_parse(d.body, d.body_size, kProtoRoom, &u) || u.type != kUdpData || u.token != want ||
        !bcu3_ok(node, link, d.body, d.body_size, u.counter)) {
      ignored(node);
      continue;
    }
    if (host_side) {
      host_dgram(node, link, u.body, u.body_size);
    } else {
      station_dgram(node, link, u.body, u.body_size);
    }
  }
}

void relay_link_timers(coop_node* node, CLink* link, int64_t now) {
  if (link->relay_token == 0 || node->mp->relay_udp_fd < 0) return;
  // Datagrams move to the relay's UDP path only when the relay has confirmed this side, the peer
  // has said that it has a token too, and the link has keys. Until then they go over TCP, so none
  // are sent to a path that is half set up.
  if (!link->relay_udp_in_use && link->relay_registered && link->peer_relay_udp && link->auth.keyed) {
    link->relay_udp_in_use = true;
    if (link->role == kRoleHost) {
      coop_logf(node, "mp: visitor %u datagrams over UDP through the relay", link->visitor);
    } else {
      coop_logf(node, "mp: datagrams over UDP through the relay");
    }
  }
  if (now < link->next_register) return;
  relay_register(node, link);
  // Registers every 100 ms for the first 5 seconds, then once a second until the path is in use,
  // and after that every 5 seconds to keep it open through routers on the way.
  link->next_register = now + (link->relay_udp_in_use ? 5000 : now < link->fast_register_end ? 100 : 1000);
}

// The host's counterpart to station_records: one record is expected, the UDP token. Even a token
// of 0 is a good answer and just leaves the link on TCP; any other record closes the link.
void relay_visitor_records(coop_node* node, CLink* link, const uint8_t rec[16]) {
  coopproto::RelayRecord r;
  if (coopproto::relay_record_decode(rec, 16, r) && r.type == coopproto::kRecUdpToken) {
    link->awaits_udp_token = false;
    take_relay_token(node, link, r.payload);
    return;
  }
  link->awaits_udp_token = false;
  mark_close(link, kCloseFailed, "the relay refused");
}

// The one place where the control link to the relay ends. It resets the link first and then plans
// the next dial, unless the host itself wanted it closed or no longer hosts.
void rc_close(coop_node* node, const char* why) {
  CTransport* t = node->mp;
  CRelayCtl& rc = t->rc;
  cplat_close(rc.fd);
  rc.fd = -1;
  rc.state = 0;
  rc.in_fill = rc.out_fill = 0;
  rc.closing = false;
  const bool was_open = t->room_open;
  t->room_open = false;
  if (rc.host_asked || !t->hosting) return;
  const int64_t now = cplat_now_ms();
  if (was_open || now - rc.last_log >= kLogEvery) {
    rc.last_log = now;
    coop_logf(node, "mp: the link to the relay closed (%s): dialled again", why);
  }
  const int n = rc.attempts++;
  // The waits run 2, 4, 6 seconds and so on up to 14 for the seventh attempt in a row, then stay
  // at 15. rc_record sets the count back to 0 when the room opens.
  rc.redial_at = now + (n < 7 ? 2000 + 2000 * static_cast<int64_t>(n) : 15000);
}

void relay_turn(coop_node* node, int64_t now) {
  CTransport* t = node->mp;
  CRelayCtl& rc = t->rc;
  if (node->cfg.relay_address == 0) return;
  // When hosting has ended the link is closed, but if a closing link still has bytes waiting, they
  // are given time to go out first. host_asked is set before rc_close so that it does not plan a
  // redial.
  if (rc.fd >= 0 && (!t->hosting || rc.host_asked) && (rc.out_fill == 0 || !rc.closing)) {
    rc.host_asked = true;
    rc_close(node, "the host closed it");
    return;
  }
  if (!t->hosting || rc.host_asked) return;
  if (rc.state == 0) {
    // Two limits apply: the backoff from the last close, and at least 2 seconds since the last
    // dial began.
    if (now < rc.redial_at || now - rc.entered < 2000) return;
    rc.entered = now;
    rc.fd = cplat_tcp_connect(node->cfg.relay_address, node->cfg.relay_port);
    if (rc.fd < 0) {
      rc_close(node, "the relay cannot be reached");
      return;
    }
    rc.state = 1;
    return;
  }
  if (rc.state == 1) {
    if (now - rc.entered >= 3000) rc_close(node, "the relay does not answer");
    return;
  }
  // The relay may stay silent for 20 seconds. Since this side sends a keepalive after 5 quiet
  // seconds, several of them go out before the link is given up.
  if (now - rc.last_in >= 20000) {
    rc_close(node, "the relay went silent");
    return;
  }
  if (now - rc.last_out >= 5000) {
    coopproto::RelayRecord k;
    k.type = coopproto::kRecKeepalive;
    uint8_t bytes[16];
    coopproto::relay_record_encode(k, bytes);
    rc_send(&rc, bytes, sizeof bytes);
  }
}

void relay_ctl_io(coop_node* node, uint32_t got) {
  CTransport* t = node->mp;
  CRelayCtl& rc = t->rc;
  if (rc.fd < 0) return;
  if (rc.state == 1) {
    // While connecting, a write or error event only says that the attempt is over;
    // cplat_tcp_connected then tells whether it worked.
    if ((got & (kPollWrite | kPollError)) == 0) return;
    if (cplat_tcp_connected(rc.fd) != 1) {
      rc_close(node, "the relay cannot be reached");
      return;
    }
    const int64_t now = cplat_now_ms();
    rc.state = 5;
    rc.last_in = rc.last_out = now;
    coopproto::RelayHello h;
    h.kind = coopproto::kHelloOpenRoom;
    std::memcpy(h.room_id, node->relay_room_id, 16);
    uint8_t bytes[coopproto::kRelayHelloSize];
    coopproto::relay_hello_encode(h, bytes);
    rc_send(&rc, bytes, sizeof bytes);
    return;
  }
  if (got & kPollWrite) rc_send(&rc, nullptr, 0);
  if ((got & (kPollRead | kPollError)) == 0) return;
  // At most 16 reads per event, so a busy relay cannot hold up the other sockets; what is left is
  // read at the next event.
  for (int r = 0; r < 16 && rc.fd >= 0; ++r) {
    const int n = cplat_recv(rc.fd, rc.in + rc.in_fill, sizeof rc.in - rc.in_fill);
    if (n == -1) return;
    if (n == 0) {
      rc_close(node, "closed by the relay");
      return;
    }
    if (n < 0) {
      rc_close(node, "an error");
      return;
    }
    rc.in_fill += static_cast<size_t>(n);
    rc.last_in = cplat_now_ms();
    size_t pos = 0;
    // Records are handled one by one as long as 16 whole bytes are there. From 40 bytes, two
    // records are taken and the last 8 wait at the front for the rest to arrive.
    while (rc.fd >= 0 && rc.in_fill - pos >= 16) {
      uint8_t rec[16];
      std::memcpy(rec, rc.in + pos, 16);
      pos += 16;
      rc_record(node, rec);
    }
    // rc_record may have called rc_close, which sets in_fill to 0. Going on would then compute 0 -
    // pos and move a huge range of memory.
    if (rc.fd < 0) return;
    std::memmove(rc.in, rc.in + pos, rc.in_fill - pos);
    rc.in_fill -= pos;
  }
}

}  // namespace mp

// Leaves the session but not the host: the link and the UDP socket stay open for later scans and
// joins. The LEAVE is sent before joined is cleared, because joined is what leads to the link.
void cmp_station_leave(coop_node* node) {
  CTransport* t = node->mp;
  if (t->joined >= 0) {
    CLink* l = &t->cands[t->joined].link;
    if (l->state == kLinkUp) cmp_send_frame(node, l, kFrameLeave, nullptr, 0);
  }
  t->station_token = 0;
  t->udp_acked = false;
  t->ldn.node_id = 0;
  t->joined = -1;
}

// Sends one game datagram where it has to go. A station hands all but its own to the host; the
// host delivers locally and passes on to the other stations. src_node is the node it came from, 0
// for the host's own game.
void cmp_route(coop_node* node, int src_node, uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port,
               const uint8_t* payload, size_t length) {
  CTransport* t = node->mp;
  if (length > kDgramPayloadMax) return;
  uint8_t* at = t->send_buf + kRouteAt;
  const size_t size = kDgramHeader + length;
  ++t->stats.dgrams_routed;

  if (node->ldn_state == 5 && t->joined >= 0) {
    const uint32_t own = t->ldn.base | static_cast<uint32_t>(t->ldn.node_id + 1);
    if (dst == own) {
      cvnet_deliver(node, src, src_port, dst, dst_port, payload, length);
      return;
    }
    CLink* l = &t->cands[t->joined].link;
    cwire_dgram_write(at, CDgramHeader{src, dst, src_port, dst_port});
    if (length) std::memmove(at + kDgramHeader, payload, length);
    // The paths in order of preference: direct UDP once acknowledged, relay UDP once in use, and
    // otherwise a DATA frame on the TCP link, which works as soon as the link is up.
    if (udp_on(node) && t->udp_acked && t->station_udp_fd >= 0) {
      send_udp_dgram(node, l, t->station_udp_fd, t->station_udp_peer, t->station_udp_peer_port, kUdpData,
                     t->station_token, at, at, size);
    } else if (l->relay_udp_in_use) {
      x_send(node, l, t->station_token, at, size);
    } else {
      cmp_send_frame(node, l, kFrameData, at, size);
    }
    return;
  }
  if (node->ldn_state != 3) return;
  const uint32_t base = t->ldn.base;
  const bool bcast = dst == kBroadcast || dst == (base | 0xFF);
  // The host's own datagrams (src_node 0) are not handed back to it, even when broadcast. Those
  // from a station are delivered here if they are broadcast or meant for the host, whose address
  // ends in 1.
  if (src_node != 0 && (bcast || dst == (base | 1))) cvnet_deliver(node, src, src_port, dst, dst_port, payload, length);
  // The header and payload are written once; each link adds its own wrapping.
  cwire_dgram_write(at, CDgramHeader{src, dst, src_port, dst_port});
  if (length) std::memmove(at + kDgramHeader, payload, length);
  for (CLink& l : t->links) {
    // Passes over links that have no node yet, wait for their ACCEPT or are closing, and also the
    // one the datagram came from, so a broadcast does not return to its sender.
    if (l.state != kLinkUp || l.node_id < 0 || l.pending_accept || l.node_id == src_node || l.close_mark) continue;
    // A node's address ends in its id plus one: a datagram for .3 goes only to the link with node
    // id 2, while a broadcast goes to every link that is left.
    if (!bcast && dst != (base | static_cast<uint32_t>(l.node_id + 1))) continue;
    if (udp_on(node) && t->udp_fd >= 0 && l.udp_port != 0) {
      send_udp_dgram(node, &l, t->udp_fd, l.udp_addr, l.udp_port, kUdpData, l.udp_token, at, at, size);
    } else if (l.relay_udp_in_use) {
      x_send(node, &l, l.udp_token, at, size);
    } else {
      cmp_send_frame(node, &l, kFrameData, at, size);
    }
  }
}

}  // namespace zolt::coop
