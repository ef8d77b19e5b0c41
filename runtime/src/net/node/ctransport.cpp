// The I/O thread, the link record, rates and timers, hosting and the host's
// side of every link.
#include "net/node/ctransport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "coopproto/relay.h"
#include "net/node/cdisc.h"

namespace zolt::coop {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int64_t kLogEvery = 5000;
// Lies far enough in the past that the first check of the form now - last >= kLogEvery passes, yet
// is small enough that the subtraction cannot overflow.
constexpr int64_t kNever = -1000000000;

// Least significant byte first, whatever the byte order of the machine: 0x1234 goes out as 34 12.
// put64 and get16 keep the same order.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool room(const coop_node* node) { return node->cfg.internet != 0; }

// Makes room for need bytes by doubling, capped at max. With a capacity of 4096 and a need of 9000
// the buffer becomes 16384 bytes, or max if that is smaller. On failure the old buffer and its
// capacity stay valid. On success the block may have moved, so pointers into it must be taken
// again.
bool grow(uint8_t** buf, size_t* cap, size_t need, size_t max) {
  if (need <= *cap) return true;
  if (need > max) return false;
  size_t c = *cap ? *cap : kLinkBufferStart;
  while (c < need) c *= 2;
  if (c > max) c = max;
  auto* p = static_cast<uint8_t*>(std::realloc(*buf, c));
  if (p == nullptr) return false;
  *buf = p;
  *cap = c;
  return true;
}

// Fallback text for conn_close when a link was marked without a reason of its own.
const char* mark_text(int mark) {
  switch (mark) {
    case kCloseDone:
      return "done";
    case kCloseFailed:
      return "error";
    default:
      return "closed";
  }
}

// Fills the 32 bytes of a WELCOME: magic, protocol version, UDP port, then the build and mods
// identity from byte 8. blank_ident zeroes the identity for a peer that has not proven the room
// code.
void welcome_payload(coop_node* node, uint8_t out[32], uint16_t udp_port, bool blank_ident) {
  std::memcpy(out, "BCP1", 4);
  put16(out + 4, node->proto);
  put16(out + 6, udp_port);
  if (blank_ident) {
    std::memset(out + 8, 0, kIdentSize);
  } else {
    cwire_ident_write(out + 8, node->build, node->mods_fp);
  }
}

void send_sync_to(coop_node* node, const CLink* except) {
  CTransport* t = node->mp;
  for (CLink& l : t->links) {
    // A link waiting for its ACCEPT is skipped because the ACCEPT carries the whole NetworkInfo
    // itself. The test on except covers the joining link in host_join.
    if (&l == except || l.state != kLinkUp || l.node_id < 0 || l.pending_accept || l.close_mark) continue;
    cmp_send_frame(node, &l, kFrameSync, t->ldn.info, kNetworkInfoSize);
  }
}

// The per-address wrong-code slot; a new address takes the one refilled
// longest ago.
CBucket* wrong_slot(CTransport* t, uint32_t addr, int64_t now) {
  // Slots emptied by cmp_start carry addr 0 and a last time of kNever, so they are used up before
  // any slot with a real address is replaced. The returned pointer belongs to the slot, not to the
  // address: a later call for another address may hand out the same bucket.
  int oldest = 0;
  for (int i = 0; i < kWrongCodeSlots; ++i) {
    if (t->wrong_addr[i].addr == addr) return &t->wrong_addr[i].bucket;
    if (t->wrong_addr[i].bucket.last < t->wrong_addr[oldest].bucket.last) oldest = i;
  }
  t->wrong_addr[oldest].addr = addr;
  mp::bucket_fill(&t->wrong_addr[oldest].bucket, now, 6);
  return &t->wrong_addr[oldest].bucket;
}

// Rates of the wrong-code buckets, in thousandths of an event per second.
constexpr int64_t kWrongGlobalRate = 500, kWrongGlobalBurst = 30;
// A rate of 100 gives one event back every 10 s, and the global rate of 500 one every 2 s, because
// bucket_take adds elapsed milliseconds * rate / 1000 thousandths.
constexpr int64_t kWrongAddrRate = 100, kWrongAddrBurst = 6;

// Last step of both handshakes: host_hello calls it directly when no room code is in use,
// host_proof once the code is proven. In the second case the link keys must already be in
// link->auth, since cmp_send_frame hands that record to the frame builder for the WELCOME.
void host_up(coop_node* node, CLink* link) {
  CTransport* t = node->mp;
  const int64_t now = cplat_now_ms();
  link->state = kLinkUp;
  link->entered = now;
  uint8_t w[32];
  // Port 0 tells the station that there is no direct UDP port to use, either because the link runs
  // through the relay or because no UDP socket could be opened.
  const uint16_t port = link->via_relay || t->udp_fd < 0 ? 0 : t->udp_port;
  welcome_payload(node, w, port, false);
  cmp_send_frame(node, link, kFrameWelcome, w, sizeof w);
  if (link->relay_token != 0) cmp_send_frame(node, link, kFrameRelayUdp, nullptr, 0);
  const char* proven = link->auth.keyed ? ", room code proven" : "";
  if (link->via_relay) {
    coop_logf(node, "mp: station link %d up through the relay (visitor %u)%s", link->index, link->visitor, proven);
  } else {
    char ip[16];
    mp::ipstr(link->peer_addr, ip);
    coop_logf(node, "mp: station link %d up from %s:%u%s", link->index, ip, link->peer_port, proven);
  }
}

// Takes the first frame of a link. The checks run from general to specific: magic, version bytes,
// version match, then the full length, so that a peer with another version gets an answer even if
// its HELLO has a different size. Without a room code the link goes up here; with one it gets a
// CHALLENGE and waits in kLinkProving.
void host_hello(coop_node* node, CLink* link, const CFrame& f) {
  CTransport* t = node->mp;
  if (f.type != kFrameHello || !cwire_has_magic(f.payload, f.size)) {
    mp::bad_input(node, link, "no coop HELLO");
    return;
  }
  // Without its version bytes it is short, not another protocol.
  if (f.size < 6) {
    mp::bad_input(node, link, "a short HELLO");
    return;
  }
  const uint16_t v = cwire_version(f.payload, f.size);
  if (v != node->proto) {
    uint8_t w[32];
    // The peer learns our version from this WELCOME. In room mode nothing has been proven yet, so
    // the UDP port is sent as 0 and the identity is blank.
    welcome_payload(node, w, room(node) ? 0 : t->udp_port, room(node));
    cmp_send_frame(node, link, kFrameWelcome, w, sizeof w);
    char who[40];
    char ip[16];
    mp::ipstr(link->peer_addr, ip);
    std::snprintf(who, sizeof who, "%s:%u", ip, link->peer_port);
    cmp_log_version(node, true, who, v, node->proto);
    // The WELCOME must be queued before this mark, because cmp_send_frame drops everything for a
    // link that is already marked. kCloseDone then leaves the queued bytes up to 300 ms to go out.
    mp::mark_close(link, kCloseDone, "another coop protocol");
    return;
  }
  if (f.size < cwire_min_payload(kFrameHello, room(node), false)) {
    mp::bad_input(node, link, "a short HELLO");
    return;
  }
  if (!room(node)) {
    // Byte 6 is the flavour and bytes 7 to 22 are the station id. host_proof reads the same two
    // fields from hello_bytes, which starts at payload byte 6.
    link->flavour = f.payload[6];
    std::memcpy(link->station_id, f.payload + 7, 16);
    host_up(node, link);
    return;
  }
  const int64_t now = cplat_now_ms();
  // A charge of 0 only refills the bucket, so a HELLO costs nothing; host_proof charges for
  // failures. A full global bucket holds 30000, and 30 failures in quick succession empty it. The
  // next HELLO is then turned away until 2 s of refill bring it back to 1000, one whole event.
  mp::bucket_take(&t->wrong_global, now, kWrongGlobalRate, kWrongGlobalBurst, 0);
  bool blocked = t->wrong_global.value < 1000;
  // A relayed link is judged by the global bucket alone, here and in host_proof.
  if (!link->via_relay) {
    CBucket* b = wrong_slot(t, link->peer_addr, now);
    mp::bucket_take(b, now, kWrongAddrRate, kWrongAddrBurst, 0);
    blocked = blocked || b->value < 1000;
  }
  if (blocked) {
    if (now - t->wrong_log >= kLogEvery) {
      t->wrong_log = now;
      char ip[16];
      mp::ipstr(link->peer_addr, ip);
      coop_logf(node,
                "mp: a link from %s closed before its handshake: too many wrong room codes in the last minute%s "
                "(%llu failures so far)",
                link->via_relay ? "the relay" : ip, link->via_relay ? "" : " (from it, or from everyone)",
                static_cast<unsigned long long>(t->proof_failures));
    }
    mp::mark_close(link, kCloseFailed, "too many wrong room codes");
    return;
  }
  // Kept in the link because the proof arrives in a later frame and is computed over these bytes
  // and both nonces. The fresh host nonce makes a proof from an earlier link useless on this one.
  std::memcpy(link->auth.hello_bytes, f.payload + 6, kHelloProofBytes);
  std::memcpy(link->auth.station_nonce, f.payload + 23, kNonceSize);
  cplat_random(link->auth.host_nonce, kNonceSize);
  uint8_t c[22];
  std::memcpy(c, "BCP1", 4);
  put16(c + 4, kProtoRoom);
  std::memcpy(c + 6, link->auth.host_nonce, kNonceSize);
  cmp_send_frame(node, link, kFrameChallenge, c, sizeof c);
  link->state = kLinkProving;
  // Restarts the state clock, so the proof gets its own full time limit in link_timers instead of
  // what the HELLO left over.
  link->entered = now;
}

// Second half of the room handshake. The station must prove the code before the host shows its own
// proof; only then are the link keys derived and the link goes up. A failed proof is charged to
// the buckets that host_hello reads.
void host_proof(coop_node* node, CLink* link, const CFrame& f) {
  CTransport* t = node->mp;
  if (f.type != kFrameStationProof || f.size < 32) {
    mp::bad_input(node, link, "no room-code proof");
    return;
  }
  if (cauth_proof_ok(node->auth_key, kProofStation, link->auth.station_nonce, link->auth.host_nonce,
                     link->auth.hello_bytes, kHelloProofBytes, f.payload)) {
    uint8_t proof[32];
    // The label kProofHost differs from the one the station used, so neither side can answer by
    // sending the other's proof back.
    cauth_proof(node->auth_key, kProofHost, link->auth.station_nonce, link->auth.host_nonce, nullptr, 0, proof);
    cmp_send_frame(node, link, kFrameHostProof, proof, sizeof proof);
    cwipe(proof, sizeof proof);
    // Comes after the HOST_PROOF is sent and before host_up. The frame builder works from
    // link->auth, so the proof is built without these keys and the WELCOME is the first frame
    // built with them. Changing this order breaks what the station expects to read.
    cauth_link_keys(&link->auth, node->auth_key, link->auth.station_nonce, link->auth.host_nonce, true);
    // Taken from the stored HELLO bytes that the proof has just covered, not from the frame at
    // hand.
    link->flavour = link->auth.hello_bytes[0];
    std::memcpy(link->station_id, link->auth.hello_bytes + 1, 16);
    host_up(node, link);
    return;
  }
  const int64_t now = cplat_now_ms();
  // One failure costs 1000, a whole event. If parallel links have already used the bucket up,
  // bucket_take leaves it as it is and the value does not go below zero.
  mp::bucket_take(&t->wrong_global, now, kWrongGlobalRate, kWrongGlobalBurst, 1000);
  if (!link->via_relay) mp::bucket_take(wrong_slot(t, link->peer_addr, now), now, kWrongAddrRate, kWrongAddrBurst, 1000);
  const uint64_t n = ++t->proof_failures;
  cmp_send_frame(node, link, kFrameProofRefused, nullptr, 0);
  mp::mark_close(link, kCloseDone, "a wrong room code");
  // The first four failures are logged one by one, later ones at most once in 5 s. The counter
  // runs on in between, so the line still gives the full total.
  if (n <= 4 || now - t->proof_log >= kLogEvery) {
    t->proof_log = now;
    char ip[16];
    mp::ipstr(link->peer_addr, ip);
    coop_logf(node,
              "mp: a link from %s:%u%s did not prove the room code (a wrong code, or not a player): closed (%llu "
              "failures so far)",
              ip, link->peer_port, link->via_relay ? " (through the relay)" : "", static_cast<unsigned long long>(n));
  }
}

// Handles a JOIN on a link that is up. cldn_host_join decides and assigns the node id; success
// does not answer at once but leaves the link in pending_accept, and cmp_host_accepts sends the
// ACCEPT later. Each refusal of a well-formed JOIN sends a four-byte result code and keeps the
// link open for another try.
void host_join(coop_node* node, CLink* link, const CFrame& f) {
  CTransport* t = node->mp;
  const int64_t now = cplat_now_ms();
  if (const char* bad = cwire_check_payload(kFrameJoin, f.payload, f.size, room(node))) {
    mp::bad_input(node, link, bad);
    return;
  }
  uint8_t code[4];
  // Five joins a second with a burst of five. The refusal below is the code 0x86CB written low
  // byte first.
  if (!mp::bucket_take(&link->joins, now, 5000, 5, 1000)) {
    mp::rate_log(node, link, "joins", now);
    code[0] = 0xCB, code[1] = 0x86, code[2] = 0, code[3] = 0;
    cmp_send_frame(node, link, kFrameRefuse, code, 4);
    return;
  }
  cldn_name(link->user, f.payload + 32, 32);
  link->lcv = get16(f.payload + 80);
  // This result stands when the link already has a node id, so a second JOIN is refused without
  // calling cldn_host_join.
  uint32_t result = 0x40CB;
  if (link->node_id < 0) result = cldn_host_join(node, link, f.payload, f.size);
  // A success without a node id would leave a link that has joined but has no address, so it is
  // turned into a refusal.
  if (result == 0 && link->node_id < 0) result = 0x82CB;
  if (result != 0) {
    // Low byte first: 0x82CB is sent as CB 82 00 00.
    for (int i = 0; i < 4; ++i) code[i] = static_cast<uint8_t>(result >> (8 * i));
    cmp_send_frame(node, link, kFrameRefuse, code, 4);
    ++t->stats.refused_joins;
    coop_logf(node, "mp: join from link %d (\"%s\", LocalCommunicationVersion %u) refused: %#x", link->index,
              link->user, link->lcv, result);
    return;
  }
  while (link->udp_token == 0) cplat_random(&link->udp_token, sizeof link->udp_token);
  // While this is set, host_dgram drops the link's datagrams and send_sync_to passes it over. The
  // ACCEPT waits until the game has read the NetworkInfo of at least accept_version, or for 300 ms
  // if it does not.
  link->pending_accept = true;
  link->accept_version = t->ldn.info_version;
  link->accept_deadline = now + 300;
  send_sync_to(node, link);
  // Starts at one for the host itself, which has no link record.
  int count = 1;
  for (const CLink& l : t->links) count += l.state != kLinkFree && l.node_id >= 0;
  const uint32_t s = (t->ldn.base >> 8) & 255;
  coop_logf(node, "mp: node %d joins (\"%s\", LocalCommunicationVersion %u) as 169.254.%u.%u; %u of %u nodes",
            link->node_id, link->user, link->lcv, s, static_cast<unsigned>(link->node_id + 1),
            static_cast<unsigned>(count), static_cast<unsigned>(t->ldn.info[102]));
}

void serve_wait_set(coop_node* node, int timeout_ms);

}  // namespace

namespace mp {

void ipstr(uint32_t a, char out[16]) {
  std::snprintf(out, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// Values are kept in thousandths of an event, so rates below one a second work in whole numbers. A
// burst of 20 is stored as 20000.
void bucket_fill(CBucket* b, int64_t now, int64_t burst) {
  b->value = burst * 1000;
  b->last = now;
}

// Refills the bucket for the time gone by, then takes charge from it. A charge of 0 takes nothing
// and only says whether one whole event is available. Returns false and takes nothing if the value
// is below the charge or below 1000.
bool bucket_take(CBucket* b, int64_t now, int64_t rate, int64_t burst, int64_t charge) {
  const int64_t cap = burst * 1000;
  if (now > b->last) {
    const int64_t refill = (now - b->last) * rate / 1000;
    // When the refill rounds down to nothing, last must stay put, or frequent calls would keep the
    // bucket from ever filling. At a rate of 100, a call after 5 ms adds 0 and keeps the time; a
    // call at 10 ms then adds 1.
    if (refill > 0) {
      b->value = b->value + refill > cap ? cap : b->value + refill;
      b->last = now;
    }
  } else if (now < b->last) {
    b->last = now;  // a clock that stepped back
  }
  if (charge == 0) return b->value >= 1000;
  if (b->value < charge || b->value < 1000) return false;
  b->value -= charge;
  return true;
}

void link_reset(CLink* link, int role, int index, int64_t now) {
  // Wipes the buffer pointers, the descriptor and the keys along with the rest, so the caller must
  // have closed the socket and freed the buffers first. Zero also means a free slot and no close
  // mark.
  std::memset(static_cast<void*>(link), 0, sizeof *link);
  link->fd = -1;
  link->role = role;
  link->index = index;
  // Zero is a valid node id, and a valid descriptor as well, so both need -1 to say that there is
  // none.
  link->node_id = -1;
  link->last_in = link->last_out = link->entered = now;
  link->rate_log = kNever;
  link->endpoint_log = kNever;
  bucket_fill(&link->frames, now, 4000);
  bucket_fill(&link->dgram_packets, now, 2000);
  bucket_fill(&link->dgram_bytes, now, 8 * 1024 * 1024);
  bucket_fill(&link->scans, now, 20);
  bucket_fill(&link->joins, now, 5);
}

void link_free_buffers(CLink* link) {
  std::free(link->in);
  std::free(link->out);
  // Nulling the pointers makes a second call harmless and lets conn_parse see that the buffer is
  // gone.
  link->in = link->out = nullptr;
  link->in_cap = link->out_cap = link->in_fill = link->out_fill = 0;
}

// Only records that the link should close; serve_wait_set does the closing at the end of a turn,
// so callers further up the stack may go on using the link. The first mark stands, except that a
// failure or a peer close replaces kCloseDone, which ends the wait for output to drain.
void mark_close(CLink* link, int mark, const char* why) {
  if (link->close_mark == kCloseNone || (mark != kCloseDone && link->close_mark == kCloseDone)) {
    link->close_mark = mark;
    // A null reason keeps the earlier one. If a link marked done with "another coop protocol" then
    // fails to send, it closes as failed but still logs that text.
    if (why != nullptr) link->why = why;
    if (mark == kCloseDone) link->close_deadline = cplat_now_ms() + 300;
  }
}

void bad_input(coop_node* node, CLink* link, const char* what) {
  const char* who = link->role == kRoleCandidate ? "host" : (link->state == kLinkUp ? "station" : "a link from");
  cmp_log_malformed(node, who, link->peer_addr, link->peer_port, what);
  mark_close(link, kCloseFailed, "malformed input");
}

// Counts each drop but logs at most one line in 5 s for a link, whatever kind of traffic was
// dropped, since all kinds share one timer.
void rate_log(coop_node* node, CLink* link, const char* what, int64_t now) {
  ++link->rate_dropped;
  if (link->rate_logged && now - link->rate_log < kLogEvery) return;
  link->rate_logged = true;
  link->rate_log = now;
  char ip[16];
  ipstr(link->peer_addr, ip);
  coop_logf(node, "mp: %s:%u over its rate: %s dropped (%llu from this link so far)", ip, link->peer_port, what,
            static_cast<unsigned long long>(link->rate_dropped));
}

bool rate_frame(coop_node* node, CLink* link, int64_t now) {
  // 2000 frames a second on average, with bursts of up to 4000. A frame over the rate is dropped
  // and the link stays open.
  if (bucket_take(&link->frames, now, 2000000, 4000, 1000)) return true;
  rate_log(node, link, "frames", now);
  return false;
}

// A datagram must fit both a packet budget of 2000 a second and a byte budget of 4 MiB a second,
// with bursts of 2000 packets and 8 MiB. A datagram of 1000 bytes costs 1000 from the first and
// 1000000 from the second.
bool dgram_ok(coop_node* node, CLink* link, size_t size) {
  const int64_t now = cplat_now_ms();
  // Both buckets are refilled with a charge of 0 and compared before either is charged, so a
  // datagram refused for its bytes does not use up a packet as well.
  bucket_take(&link->dgram_packets, now, 1000000, 2000, 0);
  bucket_take(&link->dgram_bytes, now, int64_t{4194304} * 1000, 8 * 1024 * 1024, 0);
  const int64_t bytes = static_cast<int64_t>(size) * 1000;
  if (link->dgram_packets.value < 1000 || link->dgram_bytes.value < bytes) {
    rate_log(node, link, "game datagrams", now);
    return false;
  }
  link->dgram_packets.value -= 1000;
  link->dgram_bytes.value -= bytes;
  return true;
}

// Sends what the socket takes now. On -1 the socket is full for the moment: the rest stays queued,
// and serve_wait_set asks for write readiness as long as out_fill is above zero. Lower results are
// failures and mark the link.
void conn_flush(CLink* link) {
  while (link->out_fill > 0 && link->fd >= 0) {
    const int n = cplat_send(link->fd, link->out, link->out_fill);
    if (n == -1) return;
    if (n < 0) {
      mark_close(link, kCloseFailed, nullptr);
      return;
    }
    std::memmove(link->out, link->out + n, link->out_fill - static_cast<size_t>(n));
    link->out_fill -= static_cast<size_t>(n);
  }
}

// Queues bytes as they are, without a frame header or tag, for records such as the relay hello.
// Unlike cmp_send_frame it does not look at the link's state or close mark.
void conn_raw(CLink* link, const uint8_t* bytes, size_t size) {
  if (!grow(&link->out, &link->out_cap, link->out_fill + size, kLinkOutputMax)) {
    mark_close(link, kCloseFailed, "no memory for its output");
    return;
  }
  std::memcpy(link->out + link->out_fill, bytes, size);
  link->out_fill += size;
  link->last_out = cplat_now_ms();
  conn_flush(link);
}

// Parses what the link has read: relay records while a relayed link waits
// for them, else frames.
void conn_parse(coop_node* node, CLink* link) {
  // Counts the bytes consumed. The buffer is compacted only after the loop, so p stays valid while
  // a handler works on it.
  size_t pos = 0;
  // The mark is tested on each round, so what follows a bad frame, or a frame that ended the link,
  // is not acted on.
  while (pos < link->in_fill && link->close_mark == kCloseNone) {
    const uint8_t* p = link->in + pos;
    const size_t n = link->in_fill - pos;
    // While pairing, a candidate reads fixed records of 16 bytes. The state is tested again for
    // each record, because station_records may move the link on and the bytes behind it are then
    // frames.
    if (link->role == kRoleCandidate && link->state == kLinkPairing) {
      if (n < 16) break;
      CCandidate* cand = &node->mp->cands[link->index];
      pos += 16;
      station_records(node, cand, p);
      continue;
    }
    if (link->role == kRoleHost && link->awaits_udp_token) {
      // Four bytes are enough to tell a relay record from a frame; a record then needs all of its
      // 16 bytes. Anything shorter waits for the next read.
      if (n < 4) break;
      if (std::memcmp(p, "BVR1", 4) == 0) {
        if (n < 16) break;
        pos += 16;
        relay_visitor_records(node, link, p);
        continue;
      }
      link->awaits_udp_token = false;  // co-op frames at once
    }
    CFrame f;
    size_t used = 0;
    const int rc = cwire_frame_next(p, n, &link->auth, &f, &used);
    // An incomplete frame stays in the buffer and is parsed again from its start when more bytes
    // arrive.
    if (rc == kParseMore) break;
    if (rc == kParseBadLength) {
      bad_input(node, link, "a bad frame length");
      break;
    }
    if (rc == kParseBadTag) {
      bad_input(node, link, "a frame whose tag does not verify (changed on the way, repeated or dropped)");
      break;
    }
    ++node->mp->stats.frames_in;
    pos += used;
    if (link->role == kRoleHost) {
      host_frame(node, link, f);
    } else {
      station_frame(node, &node->mp->cands[link->index], f);
    }
  }
  // The input buffer may have been released while a handler ran, and there is then nothing left to
  // compact.
  if (link->in == nullptr) return;
  if (pos >= link->in_fill) {
    link->in_fill = 0;
  } else if (pos > 0) {
    std::memmove(link->in, link->in + pos, link->in_fill - pos);
    link->in_fill -= pos;
  }
}

// Reads and parses in turns, at most kReadsPerEvent times, so that one busy link cannot hold up
// the others in the same turn.
void conn_read(coop_node* node, CLink* link) {
  for (int r = 0; r < kReadsPerEvent && link->fd >= 0 && link->close_mark == kCloseNone; ++r) {
    // Doubling stops at the limit, which holds the longest frame whole.
    const size_t want = link->in_cap ? std::min(link->in_cap * 2, kLinkInputMax) : kLinkBufferStart;
    if (link->in_fill == link->in_cap && !grow(&link->in, &link->in_cap, want, kLinkInputMax)) {
      mark_close(link, kCloseFailed, "no memory for its input");
      return;
    }
    const size_t room_left = link->in_cap - link->in_fill;
    const int n = cplat_recv(link->fd, link->in + link->in_fill, room_left);
    if (n == -1) return;
    // Zero is the peer's orderly end and a lower value a socket error; both end the link as closed
    // by the peer.
    if (n <= 0) {
      mark_close(link, kClosePeer, nullptr);
      return;
    }
    link->in_fill += static_cast<size_t>(n);
    link->last_in = cplat_now_ms();
    const bool filled = static_cast<size_t>(n) == room_left;
    conn_parse(node, link);
    // A read that did not fill the space has most likely emptied the socket, so another call is
    // saved. If more does arrive, the next poll reports it.
    if (!filled) return;
  }
}

// Takes down one link: first it settles whatever still depends on it, then it closes the socket,
// frees the buffers and resets the slot for reuse. The I/O thread reaches it through the reap
// step, not from inside a frame handler.
void conn_close(coop_node* node, CLink* link) {
  CTransport* t = node->mp;
  const char* why = link->why ? link->why : mark_text(link->close_mark);
  if (link->role == kRoleCandidate) {
    CCandidate* cand = &t->cands[link->index];
    if (link->state == kLinkUp) {
      char peer[96];
      peer_say(cand, peer, sizeof peer);
      coop_logf(node, "mp: host link down: %s (%s)", peer, why);
    }
    // The game's network ran over this link. The joined state is cleared before cldn_station_lost,
    // so that callback already sees a station without a host.
    if (t->joined == link->index) {
      t->joined = -1;
      t->station_token = 0;
      t->udp_acked = false;
      cldn_station_lost(node, 6);
    }
    // A scan that still expects this host's answer gets one without a network, so it need not wait
    // for a link that is gone.
    if (cand->asked && !cand->answered) {
      cand->answered = true;
      cand->has_network = false;
    }
    // A connect still waiting on this link is completed with a failure code, or its caller would
    // find no answer.
    if (t->ldn.connect_pending && !t->ldn.connect_answered && t->ldn.connect_link == link->index) {
      t->ldn.connect_result = 0x82CB;
      t->ldn.connect_answered = true;
    }
    cand->host_udp_port = 0;
  } else if (link->state != kLinkFree) {
    if (link->state == kLinkUp) {
      char ip[16];
      ipstr(link->peer_addr, ip);
      char peer[40];
      if (link->via_relay) {
        std::snprintf(peer, sizeof peer, "visitor %u", link->visitor);
      } else {
        std::snprintf(peer, sizeof peer, "%s:%u", ip, link->peer_port);
      }
      coop_logf(node, "mp: station link %d down: %s (%s)", link->index, peer, why);
    }
    // Has to run before link_reset, which wipes node_id and kicked. The sync it sends to the
    // remaining stations skips this link because its close mark is set.
    if (link->node_id >= 0 || link->kicked) cmp_host_drop(node, link);
  }
  cplat_close(link->fd);
  link_free_buffers(link);
  // Role and index are passed by value, so they survive the wipe inside link_reset.
  link_reset(link, link->role, link->index, cplat_now_ms());
}

// Runs once a turn for each link and only marks it or sends a ping. A link marked here is closed
// by the reap step of a later turn.
void link_timers(coop_node* node, CLink* link, int64_t now) {
  if (link->state == kLinkFree || link->close_mark != kCloseNone) return;
  const int64_t in_state = now - link->entered;
  const bool cand = link->role == kRoleCandidate;
  switch (link->state) {
    case kLinkHandshake:
    case kLinkProving:
      // Counts from the last change of state, not from the connect. With a room code each of the
      // two states may take 6 s, otherwise 3 s.
      if (in_state >= (room(node) ? 6000 : 3000)) {
        mark_close(link, kCloseFailed, "no HELLO / WELCOME in time");
        if (cand) peer_failed(node, &node->mp->cands[link->index], "no HELLO / WELCOME in time");
      }
      break;
    case kLinkPairing:
      if (in_state >= 12000) {
        mark_close(link, kCloseFailed, "the relay did not pair this link in time");
        if (cand) peer_failed(node, &node->mp->cands[link->index], "the relay did not pair this link in time");
      }
      break;
    case kLinkUp:
      // A quiet link stays alive through pings: after 1 s without output one is sent, and the
      // peer's answer renews last_in. Ten seconds without any input therefore mean that about ten
      // pings went unanswered.
      if (now - link->last_in >= 10000) {
        mark_close(link, kCloseFailed, "silent for 10 s");
      } else if (now - link->last_out >= 1000) {
        cmp_send_frame(node, link, kFramePing, nullptr, 0);
      }
      relay_link_timers(node, link, now);
      break;
    case kLinkConnecting:
      // On the host side only a relayed link connects outwards, and this limits that connect.
      // Candidates are left out here.
      if (!cand && in_state >= 3000) mark_close(link, kCloseFailed, "connect timeout");
      break;
    default:
      break;
  }
}

// Takes waiting connections, at most kReadsPerEvent a turn. Each is checked by source address
// first, then against free slots, half-open links from the same address and the accept rate. A
// refused one is closed without a reply.
void host_accept(coop_node* node) {
  CTransport* t = node->mp;
  for (int i = 0; i < kReadsPerEvent; ++i) {
    uint32_t addr = 0;
    uint16_t port = 0;
    const int fd = cplat_tcp_accept(t->listen_fd, &addr, &port);
    if (fd < 0) return;
    if (!cmp_src_ok(node, addr)) {
      cplat_close(fd);
      continue;
    }
    const int64_t now = cplat_now_ms();
    CLink* slot = nullptr;
    int handshaking = 0;
    for (CLink& l : t->links) {
      if (slot == nullptr && l.state == kLinkFree) slot = &l;
      // Only direct links that have not finished their handshake count. Four of them from one
      // address block a fifth, while links that are up do not count against it.
      if ((l.state == kLinkHandshake || l.state == kLinkProving) && !l.via_relay && l.peer_addr == addr) {
        ++handshaking;
      }
    }
    // Charged before the other tests are looked at, so connections refused for another reason also
    // use up the rate of 20 a second.
    const bool charged = bucket_take(&t->accept_bucket, now, 20000, 20, 1000);
    const char* why = nullptr;
    if (slot == nullptr) {
      why = "every slot is taken";
    } else if (handshaking >= 4) {
      why = "it has links waiting for their HELLO";
    } else if (!charged) {
      why = "too many new links a second";
    }
    if (why != nullptr) {
      cplat_close(fd);
      if (now - t->accept_log >= kLogEvery) {
        t->accept_log = now;
        char ip[16];
        ipstr(addr, ip);
        coop_logf(node, "mp: a link from %s closed at once: %s", ip, why);
      }
      continue;
    }
    link_reset(slot, kRoleHost, static_cast<int>(slot - t->links), now);
    slot->fd = fd;
    slot->state = kLinkHandshake;
    slot->peer_addr = addr;
    slot->peer_port = port;
  }
}

// Routes a frame by the state of its link: the handshake states accept only their own frame, and
// the types in the switch are handled only once the link is up. Unknown types are ignored, not
// treated as malformed.
void host_frame(coop_node* node, CLink* link, const CFrame& f) {
  CTransport* t = node->mp;
  if (link->state == kLinkHandshake) {
    host_hello(node, link, f);
    return;
  }
  if (link->state == kLinkProving) {
    host_proof(node, link, f);
    return;
  }
  if (link->state != kLinkUp) return;
  const int64_t now = cplat_now_ms();
  if (!rate_frame(node, link, now)) return;
  switch (f.type) {
    case kFrameScan: {
      if (!bucket_take(&link->scans, now, 20000, 20, 1000)) {
        rate_log(node, link, "scan requests", now);
        return;
      }
      // Without a running network the answer is 25 bytes, a zero flag and the identity. With one
      // the flag is 1 and the NetworkInfo follows at byte 25.
      const bool has = node->ldn_state == 3 && t->ldn.info_valid;
      uint8_t resp[25 + kNetworkInfoSize];
      resp[0] = has ? 1 : 0;
      cwire_ident_write(resp + 1, node->build, node->mods_fp);
      size_t n = 25;
      if (has) {
        std::memcpy(resp + 25, t->ldn.info, kNetworkInfoSize);
        n += kNetworkInfoSize;
      }
      cmp_send_frame(node, link, kFrameScanResp, resp, n);
      return;
    }
    case kFrameJoin:
      host_join(node, link, f);
      return;
    case kFrameLeave:
      // Gives up the node but leaves the link open, so the station can scan or join again over it.
      cmp_host_drop(node, link);
      return;
    case kFrameData:
      if (f.size < kDgramHeader || f.size > kDgramHeader + kDgramPayloadMax) return;
      host_dgram(node, link, f.payload, f.size);
      return;
    case kFramePing:
      cmp_send_frame(node, link, kFramePong, nullptr, 0);
      return;
    case kFrameRelayUdp:
      link->peer_relay_udp = true;
      return;
    default:
      return;
  }
}

void host_dgram(coop_node* node, CLink* link, const uint8_t* body, size_t size) {
  if (link->node_id < 0 || link->pending_accept || size < kDgramHeader || size > kDgramHeader + kDgramPayloadMax) {
    return;
  }
  // The state is tested first, so datagrams that arrive outside a running network do not use up
  // the link's budget.
  if (node->ldn_state != 3 || !dgram_ok(node, link, size)) return;
  const CDgramHeader h = cwire_dgram_read(body);
  // The source address comes from the link's node id, not from the datagram, so a station cannot
  // send under another node's address. With base 0xA9FE4D00, node 2 sends as 169.254.77.3.
  const uint32_t src = node->mp->ldn.base | static_cast<uint32_t>(link->node_id + 1);
  cmp_route(node, link->node_id, src, h.src_port, h.dst, h.dst_port, body + kDgramHeader, size - kDgramHeader);
}

void io_turn(coop_node* node, int timeout_ms) { serve_wait_set(node, timeout_ms); }

// The thread body. It holds the node lock except while serve_wait_set polls and while the hook or
// the notification runs. After a stop request it keeps turning until all queued output is gone or
// 200 ms have passed.
void io_main(void* arg) {
  auto* node = static_cast<coop_node*>(arg);
  CTransport* t = node->mp;
  cnode_lock(node);
  int64_t stop_at = -1;
  for (;;) {
    const bool stopping = t->stop.load();
    const int64_t now0 = cplat_now_ms();
    if (stopping && stop_at < 0) stop_at = now0 + 200;
    if (stopping) {
      bool pending = false;
      for (CLink& l : t->links) pending = pending || (l.fd >= 0 && l.out_fill > 0);
      for (CCandidate& c : t->cands) pending = pending || (c.link.fd >= 0 && c.link.out_fill > 0);
      pending = pending || (t->rc.fd >= 0 && t->rc.out_fill > 0);
      if (!pending || now0 >= stop_at) break;
    }
    serve_wait_set(node, kWaitMs);
    ++t->stats.loop_turns;
    if (t->turn_hook != nullptr) {
      // Hook and context are copied while the lock is held, because both may be changed by another
      // thread once it is released.
      auto hook = t->turn_hook;
      void* ctx = t->turn_ctx;
      cnode_unlock(node);
      hook(ctx);
      cnode_lock(node);
    } else if (node->notify) {
      // The change callback runs outside the lock.
      cnode_unlock(node);
      cnode_lock(node);
    }
  }
  cdisc_stop(node);
  cnode_unlock(node);
}

}  // namespace mp

namespace {

// Says what a polled descriptor belongs to. kinds and which run parallel to items, so a ready
// entry leads back to its socket or link slot.
enum WaitKind : int { kWaitListen, kWaitHostUdp, kWaitStationUdp, kWaitDisc, kWaitRelayUdp, kWaitHostLink,
                      kWaitCandLink, kWaitRelayCtl };

// One turn of the transport, entered with the node lock held: collect descriptors, poll without
// the lock, serve what is ready, close marked links, then run the timers. While stopping, only
// links with queued output are polled and the timers are left out.
void serve_wait_set(coop_node* node, int timeout_ms) {
  CTransport* t = node->mp;
  const bool stopping = t->stop.load();
  CPollItem items[kPollMax];
  int kinds[kPollMax];
  int which[kPollMax];
  int n = 0;
  auto add = [&](int fd, uint32_t wanted, int kind, int index) {
    // Sockets that are not open are skipped here, so callers can pass their descriptors without a
    // test.
    if (fd < 0 || n >= kPollMax) return;
    items[n] = CPollItem{fd, wanted, 0};
    kinds[n] = kind;
    which[n] = index;
    ++n;
  };
  auto link_wants = [](const CLink& l) {
    // Write readiness is requested only for queued output or a connect in progress. An idle socket
    // is nearly always writable, and asking for it would make each poll return at once.
    return kPollRead | ((l.out_fill > 0 || l.state == kLinkConnecting) ? kPollWrite : 0u);
  };
  if (!stopping) {
    if (t->hosting) {
      add(t->listen_fd, kPollRead, kWaitListen, 0);
      add(t->udp_fd, kPollRead, kWaitHostUdp, 0);
    }
    add(t->station_udp_fd, kPollRead, kWaitStationUdp, 0);
    int dfd[kDiscFdMax];
    const int dn = cdisc_fds(node, dfd, kDiscFdMax);
    for (int i = 0; i < dn; ++i) add(dfd[i], kPollRead, kWaitDisc, 0);
    add(t->relay_udp_fd, kPollRead, kWaitRelayUdp, 0);
  }
  for (int i = 0; i < static_cast<int>(kStationLinks); ++i) {
    const CLink& l = t->links[i];
    if (l.fd >= 0 && (!stopping || l.out_fill > 0)) add(l.fd, link_wants(l), kWaitHostLink, i);
  }
  for (int i = 0; i < static_cast<int>(kHostCandidates); ++i) {
    const CLink& l = t->cands[i].link;
    if (l.fd >= 0 && (!stopping || l.out_fill > 0)) add(l.fd, link_wants(l), kWaitCandLink, i);
  }
  if (t->rc.fd >= 0 && (!stopping || t->rc.out_fill > 0)) {
    add(t->rc.fd, kPollRead | ((t->rc.out_fill > 0 || t->rc.state == 1) ? kPollWrite : 0u), kWaitRelayCtl, 0);
  }

  // Other threads may open and close things during the poll. Everything read from the transport
  // before this point can be out of date once the lock is back.
  cplat_unlock(&node->lock);
  int ready = cplat_poll(items, n, timeout_ms);
  if (n == 0) ready = 0;
  cplat_lock(&node->lock);

  bool disc_done = false;
  for (int i = 0; i < n && ready > 0; ++i) {
    const uint32_t got = items[i].got;
    if (got == 0) continue;
    switch (kinds[i]) {
      case kWaitListen:
        // Serves the socket only if it is still the one that was polled. Because cmp_host_close
        // defers its closes while the thread runs, the old number cannot have been given to a new
        // socket in the meantime.
        if (t->listen_fd == items[i].fd) mp::host_accept(node);
        break;
      case kWaitHostUdp:
        if (t->udp_fd == items[i].fd) mp::udp_read(node, t->udp_fd, true);
        break;
      case kWaitStationUdp:
        if (t->station_udp_fd == items[i].fd) mp::udp_read(node, t->station_udp_fd, false);
        break;
      case kWaitDisc:
        // cdisc_process runs once a turn, however many discovery sockets are ready.
        if (!disc_done) cdisc_process(node);
        disc_done = true;
        break;
      case kWaitRelayUdp:
        if (t->relay_udp_fd == items[i].fd) mp::relay_udp_read(node);
        break;
      case kWaitHostLink:
      case kWaitCandLink: {
        CLink* l = kinds[i] == kWaitHostLink ? &t->links[which[i]] : &t->cands[which[i]].link;
        if (l->fd != items[i].fd) break;
        if (l->state == kLinkConnecting) {
          // The outcome of a connect shows as writable or as an error; readable alone does not
          // settle it.
          if ((got & (kPollWrite | kPollError)) == 0) break;
          if (cplat_tcp_connected(l->fd) != 1) {
            if (l->role == kRoleCandidate) {
              mp::peer_failed(node, &t->cands[l->index], "the connect failed");
              mp::mark_close(l, kCloseFailed, "the connect failed");
            } else {
              mp::mark_close(l, kCloseFailed, "the relay cannot be reached");
            }
            break;
          }
          if (l->role == kRoleCandidate) {
            mp::station_connected(node, &t->cands[l->index]);
          } else {
            // A host's relayed link for one visitor.
            coopproto::RelayHello h;
            // The relay needs this hello before any frame, to know which room and visitor the
            // connection is for. It is sent raw because the relay, not the station, reads it.
            h.kind = coopproto::kHelloHostLink;
            h.udp = l->wants_relay_udp;
            std::memcpy(h.room_id, node->relay_room_id, 16);
            h.visitor = l->visitor;
            h.ticket = l->ticket;
            uint8_t bytes[coopproto::kRelayHelloSize];
            coopproto::relay_hello_encode(h, bytes);
            l->state = kLinkHandshake;
            l->entered = cplat_now_ms();
            // conn_parse then looks for the relay's record first and goes back to frames if there
            // is none.
            l->awaits_udp_token = l->wants_relay_udp;
            mp::conn_raw(l, bytes, sizeof bytes);
          }
          break;
        }
        if (got & kPollRead) mp::conn_read(node, l);
        // With data still waiting, the read above gets the last bytes first and meets the error
        // itself. Only an error without data marks the link here.
        if ((got & kPollError) && !(got & kPollRead)) mp::mark_close(l, kClosePeer, nullptr);
        // A link marked kCloseDone still sends its last frames; after a failure there is no use in
        // trying.
        if ((got & kPollWrite) && l->close_mark != kCloseFailed) mp::conn_flush(l);
        break;
      }
      case kWaitRelayCtl:
        mp::relay_ctl_io(node, got);
        break;
      default:
        break;
    }
  }

  // Deferred closes, then the links whose close mark says so.
  for (int i = 0; i < t->deferred_count; ++i) cplat_close(t->deferred[i]);
  // These sockets were kept open until this turn's poll was over. cmp_host_open waits for this
  // count to reach zero before it binds again.
  t->deferred_count = 0;
  const int64_t now = cplat_now_ms();
  auto reap = [&](CLink* l) {
    if (l->state == kLinkFree && l->fd < 0) return;
    if (l->close_mark == kCloseNone) return;
    // A link closing in good order is kept until its output has gone or its deadline passes. Other
    // marks close it at once.
    if (l->close_mark == kCloseDone && l->out_fill > 0 && now < l->close_deadline) return;
    mp::conn_close(node, l);
  };
  for (CLink& l : t->links) reap(&l);
  for (CCandidate& c : t->cands) reap(&c.link);
  if (stopping) return;

  mp::station_turn(node, now);
  if (t->hosting) cmp_host_accepts(node);
  mp::relay_turn(node, now);
  for (CLink& l : t->links) mp::link_timers(node, &l, now);
  for (CCandidate& c : t->cands) mp::link_timers(node, &c.link, now);
  cdisc_tick(node);
}

// Puts the transport back to its empty state without telling anyone: no log lines, no lost-station
// or node-left calls. Must run only while the I/O thread is not running, as in cmp_start before
// the thread starts and in cmp_stop after the join.
void close_everything(coop_node* node) {
  CTransport* t = node->mp;
  const int64_t now = cplat_now_ms();
  for (CLink& l : t->links) {
    cplat_close(l.fd);
    mp::link_free_buffers(&l);
    mp::link_reset(&l, kRoleHost, static_cast<int>(&l - t->links), now);
  }
  for (int i = 0; i < static_cast<int>(kHostCandidates); ++i) {
    CCandidate& c = t->cands[i];
    cplat_close(c.link.fd);
    mp::link_free_buffers(&c.link);
    // Clears the candidate's own fields together with its link, so link_reset has to follow to
    // restore the -1 values and the buckets.
    std::memset(static_cast<void*>(&c), 0, sizeof c);
    mp::link_reset(&c.link, kRoleCandidate, i, now);
  }
  for (int i = 0; i < t->deferred_count; ++i) cplat_close(t->deferred[i]);
  t->deferred_count = 0;
  cplat_close(t->listen_fd);
  cplat_close(t->udp_fd);
  cplat_close(t->station_udp_fd);
  cplat_close(t->relay_udp_fd);
  cplat_close(t->rc.fd);
  t->listen_fd = t->udp_fd = t->station_udp_fd = t->relay_udp_fd = -1;
  std::memset(&t->rc, 0, sizeof t->rc);
  t->rc.fd = -1;
  t->hosting = false;
  t->room_open = false;
  t->advertise = false;
  t->station_token = 0;
  t->udp_acked = false;
  t->joined = -1;
}

}  // namespace

int cmp_init(coop_node* node) {
  auto* t = new (std::nothrow) CTransport{};
  if (t == nullptr) return -1;
  node->mp = t;
  // Value initialisation leaves zeros, and zero is a valid descriptor and a valid index, so each
  // of these needs an explicit -1.
  t->listen_fd = t->udp_fd = t->station_udp_fd = t->relay_udp_fd = -1;
  t->rc.fd = -1;
  t->joined = -1;
  t->ldn.connect_link = -1;
  const int64_t now = cplat_now_ms();
  for (int i = 0; i < static_cast<int>(kStationLinks); ++i) mp::link_reset(&t->links[i], kRoleHost, i, now);
  for (int i = 0; i < static_cast<int>(kHostCandidates); ++i) {
    mp::link_reset(&t->cands[i].link, kRoleCandidate, i, now);
  }
  for (int& fd : t->deferred) fd = -1;
  return 0;
}

// Does nothing if the thread already runs. Everything the thread reads is prepared before it
// starts, and if the start fails, running stays false so the call can be repeated.
int cmp_start(coop_node* node) {
  CTransport* t = node->mp;
  if (t->running) return 0;
  close_everything(node);
  const int64_t now = cplat_now_ms();
  mp::bucket_fill(&t->accept_bucket, now, 20);
  mp::bucket_fill(&t->wrong_global, now, kWrongGlobalBurst);
  for (auto& w : t->wrong_addr) {
    w.addr = 0;
    // Gives the slot the oldest possible refill time, so wrong_slot picks it before one that holds
    // a real address.
    mp::bucket_fill(&w.bucket, kNever, kWrongAddrBurst);
  }
  t->accept_log = t->wrong_log = t->proof_log = t->refused_log = t->ignored_log = kNever;
  t->rc.last_log = kNever;
  t->stop.store(false);
  mp::station_start(node);
  if (cplat_thread_start(&t->thread, mp::io_main, node) != 0) return -1;
  t->running = true;
  return 0;
}

void cmp_stop(coop_node* node) {
  CTransport* t = node->mp;
  cnode_lock(node);
  if (!t->running) {
    cnode_unlock(node);
    return;
  }
  t->stop.store(true);
  // The thread needs the lock to finish its last turns, so joining while holding it would hang.
  // For the same reason the caller must not hold it, and the call must not come from the I/O
  // thread itself.
  cnode_unlock(node);
  cplat_thread_join(&t->thread);
  cnode_lock(node);
  t->running = false;
  close_everything(node);
  cnode_unlock(node);
}

// Opens the host side, called with the node lock held. With a relay it only sets the state that
// relay_turn works from; otherwise it binds a TCP listener and a UDP socket. Returns -1 only if no
// TCP port can be had.
int cmp_host_open(coop_node* node) {
  CTransport* t = node->mp;
  // Waits up to 50 ms, 25 times 2 ms, for the I/O thread to close the previous listener. Otherwise
  // a quick reopen could find its own old port still taken. The lock is released so that the
  // thread can get there.
  for (int i = 0; i < 25 && t->deferred_count > 0 && t->running; ++i) {
    cplat_unlock(&node->lock);
    cplat_sleep_ns(2000000);
    cplat_lock(&node->lock);
  }
  const char* build = node->build[0] ? node->build : "unknown";
  const auto mods = static_cast<unsigned long long>(node->mods_fp);
  if (node->cfg.relay_address != 0) {
    t->hosting = true;
    t->room_open = false;
    t->rc.redial_at = 0;
    t->rc.attempts = 0;
    t->rc.host_asked = false;
    t->rc.last_refusal = 0;
    char ip[16];
    mp::ipstr(node->cfg.relay_address, ip);
    coop_logf(node, "mp: hosting through the relay %s:%u (nothing listens on this device); game build %s, mods %016llx",
              ip, node->cfg.relay_port, build, mods);
    return 0;
  }
  const bool host_mode = node->cfg.mode == kModeHost;
  const uint32_t addr = host_mode ? kLoopback : 0;
  uint16_t port = 0;
  int fd = cplat_tcp_listen(addr, node->cfg.port, &port);
  // Only this mode falls back to a port chosen by the system; in the others a taken port is an
  // error.
  if (fd < 0 && node->cfg.mode == kModeAuto) {
    coop_logf(node,
              "mp: port %u is taken (another instance?): the system picks one; DNS-SD tells visitors, join by "
              "address needs the port from this log",
              node->cfg.port);
    fd = cplat_tcp_listen(addr, 0, &port);
  }
  if (fd < 0) {
    coop_logf(node, "mp: cannot listen on port %u", node->cfg.port);
    return -1;
  }
  // Writes the chosen port back to the settings, so a later open asks for the same one.
  if (host_mode && node->cfg.port == 0) node->cfg.port = port;
  t->listen_fd = fd;
  t->listen_port = port;
  uint16_t udp_port = 0;
  int ufd = cplat_udp_open(addr, port, &udp_port);
  // UDP tries the number of the TCP port first, then any port. Failing both is not fatal: udp_port
  // becomes 0 and datagrams travel as frames on the TCP link.
  if (ufd < 0) ufd = cplat_udp_open(addr, 0, &udp_port);
  t->udp_fd = ufd;
  t->udp_port = ufd >= 0 ? udp_port : 0;
  t->hosting = true;
  t->advertise = node->cfg.mode == kModeAuto && node->cfg.discovery != 0;
  const char* where = host_mode ? "127.0.0.1" : "every interface";
  if (node->cfg.reach == kReachInternet) {
    coop_logf(node,
              "mp: hosting on %s:%u (TCP control), UDP datagrams on %u; links from any address, kept only when they "
              "prove the room code; game build %s, mods %016llx",
              where, port, t->udp_port, build, mods);
  } else {
    coop_logf(node,
              "mp: hosting on %s:%u (TCP control), UDP datagrams on %u; links from %s addresses only%s; game build "
              "%s, mods %016llx",
              where, port, t->udp_port,
              node->cfg.reach == kReachLan ? "loopback, private (RFC 1918) and link-local" : "loopback",
              room(node) ? " that prove the room code" : "", build, mods);
  }
  return 0;
}

// Ends hosting under the node lock. It marks the links and leaves their closing to the I/O thread,
// so frames already queued can still go out.
void cmp_host_close(coop_node* node) {
  CTransport* t = node->mp;
  if (t->rc.fd >= 0 || t->room_open) {
    if (t->room_open) coop_logf(node, "mp: the relay room closes");
    t->rc.host_asked = true;
    t->rc.closing = true;
  }
  t->room_open = false;
  int closed = 0;
  for (CLink& l : t->links) {
    if (l.state == kLinkFree) continue;
    ++closed;
    mp::mark_close(&l, kCloseDone, "the host stopped");
  }
  for (int fd : {t->listen_fd, t->udp_fd}) {
    if (fd < 0) continue;
    // The I/O thread may be polling this descriptor right now, and closing it here could let its
    // number be reused under the poll. It is handed over instead, and closed directly only if no
    // thread runs or the list is full.
    if (t->running && t->deferred_count < kDeferredMax) {
      t->deferred[t->deferred_count++] = fd;
    } else {
      cplat_close(fd);
    }
  }
  t->listen_fd = t->udp_fd = -1;
  t->listen_port = t->udp_port = 0;
  t->hosting = false;
  t->advertise = false;
  coop_logf(node, "mp: stopped listening; %d link(s) closed", closed);
}

void cmp_host_sync(coop_node* node) { send_sync_to(node, nullptr); }

void cmp_host_accepts(coop_node* node) {
  CTransport* t = node->mp;
  const int64_t now = cplat_now_ms();
  for (CLink& l : t->links) {
    if (!l.pending_accept || l.state != kLinkUp || l.close_mark) continue;
    const bool read = t->ldn.info_read_version >= l.accept_version;
    // The game gets the chance to see the new node in the NetworkInfo before that station can send
    // it datagrams. The deadline keeps a game that does not read it from blocking the join.
    if (!read && now < l.accept_deadline) continue;
    uint8_t a[1 + 8 + kNetworkInfoSize];
    a[0] = static_cast<uint8_t>(l.node_id);
    put64(a + 1, l.udp_token);
    // Copied at send time, so the station gets the current NetworkInfo even if it has changed
    // since the JOIN. The node id is at byte 0, the UDP token at bytes 1 to 8.
    std::memcpy(a + 9, t->ldn.info, kNetworkInfoSize);
    l.pending_accept = false;
    cmp_send_frame(node, &l, kFrameAccept, a, sizeof a);
    coop_logf(node, "mp: node %d joined (ACCEPT sent %s)", l.node_id,
              read ? "after the game read the NetworkInfo" : "without the game reading the NetworkInfo");
  }
}

// Tells the station and takes its node id at once, but leaves the NetworkInfo as it is. The node
// disappears from it when cmp_host_drop runs, on a LEAVE or when the link closes.
void cmp_host_kick(coop_node* node, CLink* link, int reason) {
  coop_logf(node, "mp: node %d removed (disconnect reason %d)", link->node_id, reason);
  const uint8_t r = static_cast<uint8_t>(reason);
  cmp_send_frame(node, link, kFrameKick, &r, 1);
  // Must be set before node_id is cleared. It is what lets cmp_host_drop tell a kicked node from a
  // link that did not join.
  link->kicked = link->node_id >= 0;
  link->node_id = -1;
  link->udp_token = 0;
  link->udp_addr = 0;
  link->udp_port = 0;
  link->pending_accept = false;
}

void cmp_host_drop(coop_node* node, CLink* link) {
  // A kicked link has lost its node id already; its node must still leave
  // the NetworkInfo.
  if (link->node_id < 0 && !link->kicked) return;
  if (link->node_id >= 0) coop_logf(node, "mp: node %d left", link->node_id);
  link->kicked = false;
  link->node_id = -1;
  link->udp_token = 0;
  link->udp_addr = 0;
  link->udp_port = 0;
  link->pending_accept = false;
  // The order matters: the NetworkInfo is rebuilt without this node, then sent to the other
  // stations, then the game is notified, so all of them see the new version.
  if (node->ldn_state == 3) {
    cldn_host_rebuild(node);
    cmp_host_sync(node);
    cldn_notify(node);
  }
}

// Finds the link whose node has this virtual address, the base with node id plus one in the low
// bits. Returns null if none matches. The pointer leads to a reusable slot, so use it only while
// the lock is held.
CLink* cmp_host_conn_by_ip(coop_node* node, uint32_t address) {
  CTransport* t = node->mp;
  for (CLink& l : t->links) {
    if (l.state == kLinkUp && l.node_id >= 0 && (t->ldn.base | static_cast<uint32_t>(l.node_id + 1)) == address) {
      return &l;
    }
  }
  return nullptr;
}

// Builds a frame straight into the output buffer and tries to send it at once. It reports nothing
// back: a frame for a link that is not ready, already marked or without a socket is dropped, so a
// last message must be sent before mark_close.
void cmp_send_frame(coop_node* node, CLink* link, uint8_t type, const uint8_t* payload, size_t length) {
  if (link->state < kLinkHandshake || link->close_mark != kCloseNone || link->fd < 0) return;
  const size_t need = link->out_fill + kFrameHead + length + kTagSize;
  if (length + 1 + kTagSize > kFrameMaxLength) return;
  // A peer that does not read lets its output pile up. When the limit is reached, or memory runs
  // out, the link is closed instead of losing single frames.
  if (!grow(&link->out, &link->out_cap, need, kLinkOutputMax)) {
    mp::mark_close(link, kCloseFailed, "its output passed 4 MiB");
    return;
  }
  const size_t n =
      cwire_frame_build(link->out + link->out_fill, link->out_cap - link->out_fill, type, payload, length, &link->auth);
  if (n == 0) return;
  link->out_fill += n;
  link->last_out = cplat_now_ms();
  ++node->mp->stats.frames_out;
  mp::conn_flush(link);
}

// Decides by address class whether the configured reach admits a source. Refusals are counted, and
// the first four are logged, then at most one in 5 s.
bool cmp_src_ok(coop_node* node, uint32_t address) {
  const uint32_t reach = node->cfg.reach;
  if (coop_addr_allowed(reach, coop_addr4_class(address))) return true;
  CTransport* t = node->mp;
  const uint64_t n = ++t->refused_count;
  const int64_t now = cplat_now_ms();
  if (n <= 4 || now - t->refused_log >= kLogEvery) {
    t->refused_log = now;
    char ip[16];
    mp::ipstr(address, ip);
    const char* kind = reach == kReachLoopback ? "loopback"
                       : reach == kReachLan    ? "loopback, private or link-local"
                                               : "valid unicast";
    const bool lan = reach == kReachLan;
    coop_logf(node, "mp: refused %s%s: not a %s address (%llu refused so far)%s", ip,
              lan ? coop_addr4_vpn(address) : "", kind, static_cast<unsigned long long>(n),
              lan ? "; through a VPN, every player turns on internet play" : "");
  }
  return false;
}

// This and the functions below pass calls on to the handlers in seams. With no handler set, a join
// is refused.
uint32_t cldn_host_join(coop_node* node, CLink* link, const uint8_t* join, size_t size) {
  if (node->mp->seams.host_join == nullptr) return 0x82CB;
  return node->mp->seams.host_join(node, link, join, size);
}

void cldn_host_rebuild(coop_node* node) {
  if (node->mp->seams.host_rebuild != nullptr) node->mp->seams.host_rebuild(node);
}

bool cldn_info_sane(coop_node* node, uint8_t* info, char* why, size_t why_size) {
  // Without a handler the info counts as unusable, so nothing unchecked is accepted.
  if (node->mp->seams.info_sane == nullptr) {
    std::snprintf(why, why_size, "no check");
    return false;
  }
  return node->mp->seams.info_sane(node, info, why, why_size);
}

void cldn_station_lost(coop_node* node, int reason) {
  if (node->mp->seams.station_lost != nullptr) node->mp->seams.station_lost(node, reason);
}

void cvnet_deliver(coop_node* node, uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port,
                   const uint8_t* data, size_t size) {
  // Counts the datagram even when no handler takes it.
  ++node->mp->stats.dgrams_delivered;
  if (node->mp->seams.deliver != nullptr) node->mp->seams.deliver(node, src, src_port, dst, dst_port, data, size);
}

}  // namespace zolt::coop
