/*
 * Answers the game's local wireless (ldn) calls on top of the coop transport. One state,
 * `ldn_state`, links them: 0 before Initialize, 1 initialised, 2 and 3 an access point without and
 * with a network, 4 and 5 a station without and with one. A host builds its NetworkInfo from the
 * links and admits stations through callbacks from the transport; a station scans candidates,
 * sends a join frame and waits for the answer. All this is shared under the node lock, which
 * waiting calls give up between polls, so they must check the state again afterwards.
 */
#include "net/coop/cldn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/node/cbytes.h"
#include "net/node/cwire.h"
#include "win/platform.h"

namespace zolt::coop {

using namespace bytes;

void cvnet_seam_deliver(coop_node* node, uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port,
                        const uint8_t* data, size_t size);

namespace {

// Nanoseconds in a millisecond, for cldn_wait.
constexpr int64_t kMs = 1000000;

bool running(coop_node* node) { return node->mp->running && !node->mp->stop.load(); }

bool automode(coop_node* node) { return node->cfg.mode == kModeAuto; }

// Gives the node lock up `step` ms at a time until `done` holds, the time
// passes or the transport stops. The step count is bounded too, so a clock
// that stands still (a test's) cannot hold the caller for ever.
template <typename F>
bool wait_for(coop_node* node, int64_t deadline, int step, F done) {
  // With 500 ms left and a step of 2 the loop makes at most 252 rounds. The caller must hold the
  // node lock, and `done` runs with it held. Whatever was read before the wait may have changed
  // after it.
  int64_t left = deadline - cplat_now_ms();
  for (int64_t n = left / step + 2; n > 0; --n) {
    if (done()) return true;
    if (!running(node) || cplat_now_ms() >= deadline) break;
    cldn_wait(node, step * kMs);
  }
  // Asked once more, so a condition met during the last sleep still counts.
  return done();
}

// Holds the node lock for a whole call. With `op_lock` it also keeps Initialize and Finalize
// apart; that lock is taken first and released last, and the same order is needed everywhere to
// avoid a deadlock.
struct Ops {
  coop_node* node;
  bool op;
  explicit Ops(coop_node* n, bool op_lock = false) : node(n), op(op_lock) {
    if (op) cplat_lock(&node->op_lock);
    cnode_lock(node);
  }
  ~Ops() {
    cnode_unlock(node);
    if (op) cplat_unlock(&node->op_lock);
  }
  Ops(const Ops&) = delete;
  Ops& operator=(const Ops&) = delete;
};

// A link that is being closed no longer counts as up, even while its state still says so.
bool link_up(const CLink& l) { return l.state == kLinkUp && l.close_mark == kCloseNone; }

// A closing link still counts here, so its node id is not given to another station until the link
// is free or the id is taken away.
bool holds_node(const CLink& l) { return l.state != kLinkFree && l.node_id >= 0; }

// The getters refuse to answer once these two are cleared.
void forget_network(coop_node* node) {
  node->mp->ldn.info_valid = false;
  node->mp->ldn.base = 0;
}

// The stations are kicked while the host side is still open; after cmp_host_close there would be
// no links to tell them over.
void teardown(coop_node* node) {
  for (CLink& l : node->mp->links) {
    if (holds_node(l)) cmp_host_kick(node, &l, 3);
  }
  cmp_host_close(node);
  forget_network(node);
}

void drop_role(coop_node* node) {
  if (!automode(node)) return;
  node->mp->ldn.station_role = false;
  node->ldn->browsing = false;
}

// Does nothing when the role is already held, so repeated scans do not restart `role_since`, from
// which coop_ldn_scan measures its discovery window.
void take_role(coop_node* node) {
  if (!automode(node) || node->mp->ldn.station_role) return;
  node->mp->ldn.station_role = true;
  node->ldn->browsing = node->cfg.discovery == 1 && node->cfg.lan_sweep != 0;
  node->ldn->role_since = cplat_now_ms();
}

uint32_t own_hash(const uint8_t uid[16]) { return static_cast<uint32_t>(cldn_fnv64(uid, 16)); }

// The first byte 0x02 marks a locally administered unicast address. The low 24 bits of the hash
// tell machines apart, then come the subnet and a last byte, which put_node sets to node id + 1.
void put_mac(uint8_t* out, uint32_t hash, uint32_t s, uint8_t last) {
  const uint8_t mac[6] = {0x02, static_cast<uint8_t>(hash), static_cast<uint8_t>(hash >> 8),
                          static_cast<uint8_t>(hash >> 16), static_cast<uint8_t>(s), last};
  std::memcpy(out, mac, 6);
}

// Does not clear the entry: a short name ends correctly because the caller has zeroed the bytes
// behind it.
void put_node(uint8_t* e, uint32_t address, uint32_t hash, uint32_t s, int id, const char* name, size_t name_max,
              uint8_t flavour, uint16_t lcv) {
  put32(e + nd::kAddress, address);
  put_mac(e + nd::kMac, hash, s, static_cast<uint8_t>(id + 1));
  e[nd::kNodeId] = static_cast<uint8_t>(id);
  e[nd::kConnected] = 1;
  size_t n = 0;
  while (n < name_max && n < 32 && name[n] != 0) ++n;
  std::memcpy(e + nd::kUserName, name, n);
  e[nd::kUserName + 32] = 0;
  e[nd::kFlavour] = flavour;
  put16(e + nd::kVersion, lcv);
}


uint32_t host_join_seam(coop_node* node, CLink* link, const uint8_t* join, size_t size) {
  return cldn_admit(node, link, join, size);
}
void rebuild_seam(coop_node* node) { cldn_rebuild(node); }
bool sane_seam(coop_node* node, uint8_t* info, char* why, size_t why_size) {
  return cldn_sane(node, info, why, why_size);
}
void lost_seam(coop_node* node, int reason) { cldn_lost(node, reason); }

}  // namespace

// Each set flag adds one condition, and with no flag set any network passes. `checked` masks out
// the flags that the caller does not want applied.
bool scan_filter_passes(const uint8_t* info, const uint8_t* f, uint32_t checked) {
  const uint32_t flags = get32(f + 92) & checked;
  if ((flags & 1) && get64(info) != get64(f)) return false;
  if ((flags & 2) && std::memcmp(info + ni::kSessionId, f + 16, 16) != 0) return false;
  // The filter holds a mask here, so one common bit is enough.
  if ((flags & 4) && (get32(f + 32) & info[ni::kNetworkType]) == 0) return false;
  if ((flags & 8) && std::memcmp(info + ni::kBssid, f + 36, 6) != 0) return false;
  if (flags & 16) {
    if (info[ni::kSsidLength] != f[42]) return false;
    // The lengths are equal by now; the cap keeps the comparison inside the name field when both
    // claim more than 33 bytes.
    const size_t n = f[42] > 33 ? 33 : f[42];
    if (std::memcmp(info + ni::kSsid, f + 43, n) != 0) return false;
  }
  if ((flags & 32) && get16(info + 10) != get16(f + 10)) return false;
  return true;
}

// FNV-1a: the XOR comes before the multiplication, and empty input gives the starting value. Host
// and station compare these hashes in a join, so both must compute them alike.
uint64_t cldn_fnv64(const uint8_t* bytes, size_t length) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Maps a random byte to a subnet number from 1 to 254: 0 gives 1, 253 gives 254, 254 gives 1 and
// 255 gives 2. The result is 169.254.s.0 in host order, so 9 gives 169.254.10.0.
uint32_t cldn_subnet_for(uint8_t first) {
  const uint32_t s = first < 254 ? first + 1u : first == 254 ? 1u : 2u;
  return 0xA9FE0000u | s << 8;
}

int coop_attach(coop_node* node) {
  if (node == nullptr) return -1;
  // A second attach keeps the existing state and reports success.
  if (node->ldn != nullptr) return 0;
  auto* l = static_cast<CLdn*>(std::calloc(1, sizeof(CLdn)));
  if (l == nullptr) return -1;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) == 0) {
    // True only when the condition variable exists and runs on the monotonic clock; after any
    // failure it stays false from calloc.
    l->arrived_ready = zwin::monotonic_condition_clock(&attr) && pthread_cond_init(&l->arrived, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  cnode_lock(node);
  node->ldn = l;
  // Set under the same lock as `node->ldn`, because the callbacks work on that structure.
  node->mp->seams = CLdnSeams{host_join_seam, rebuild_seam, sane_seam, lost_seam, cvnet_seam_deliver};
  cnode_unlock(node);
  return 0;
}

CLdn* cldn_of(coop_node* node) { return node->ldn; }

int coop_ldn_state(coop_node* node) {
  Ops o(node);
  return node->ldn_state;
}

uint32_t coop_ldn_initialize(coop_node* node) {
  Ops o(node, true);
  // Calling it again when already initialised succeeds and changes nothing.
  if (node->ldn_state != 0) return 0;
  cldn_ident(node);
  // On failure the state stays 0, so the game can try again.
  if (cmp_start(node) != 0) {
    coop_logf(node, "ldn: Initialize: the transport did not start");
    return kLdnNoTransport;
  }
  node->mp->ldn.disconnect_reason = 0;
  cldn_set_state(node, 1);
  return 0;
}

uint32_t coop_ldn_finalize(coop_node* node) {
  // Ops is not used here because the two locks end at different points: the transport is stopped
  // without the node lock, but still under `op_lock`, so no Initialize can start it meanwhile.
  cplat_lock(&node->op_lock);
  cnode_lock(node);
  const int was = node->ldn_state;
  if (was == 5) cmp_station_leave(node);
  if (was == 3) teardown(node);
  drop_role(node);
  if (was != 0) {
    forget_network(node);
    cldn_set_state(node, 0);
  }
  cnode_unlock(node);
  if (was != 0) cmp_stop(node);
  cplat_unlock(&node->op_lock);
  return 0;
}

uint32_t coop_ldn_open_ap(coop_node* node) {
  Ops o(node);
  if (node->ldn_state != 1) return kLdnWrongState;
  // Advertise data and accept policy do not carry over from an earlier access point.
  node->ldn->advertise_length = 0;
  node->ldn->policy = 0;
  drop_role(node);
  cldn_set_state(node, 2);
  return 0;
}

uint32_t coop_ldn_close_ap(coop_node* node) {
  Ops o(node);
  if (node->ldn_state != 2 && node->ldn_state != 3) return kLdnWrongState;
  // A network that is still up is taken down first, so the state can go from 3 straight to 1.
  if (node->ldn_state == 3) teardown(node);
  cldn_set_state(node, 1);
  return 0;
}

uint32_t coop_ldn_create_network(coop_node* node, const uint8_t network_config[32], const uint8_t security[68],
                                 const uint8_t user[48]) {
  Ops o(node);
  if (node->ldn_state != 2) return kLdnWrongState;
  // Byte 18 is the largest number of nodes, the host included, so it must be 1 to 8.
  const uint8_t max = network_config[18];
  if (max < 1 || max > 8) return kLdnBadArgument;
  cldn_ident(node);
  // In join mode the host side is not opened; the network then exists for this game alone and the
  // call still succeeds.
  if (node->cfg.mode != kModeJoin && cmp_host_open(node) != 0) return kLdnNoTransport;
  CLdn* l = node->ldn;
  std::memcpy(l->net_config, network_config, kNetworkConfigSize);
  std::memcpy(l->user_config, user, kUserConfigSize);
  l->security_mode = get16(security);
  // Only the hash is kept; cldn_admit compares it with the one in a station's join.
  l->security_hash = cldn_fnv64(security, kSecurityConfigSize);
  // A fresh id for each network, so a join meant for an earlier one no longer matches.
  cplat_random(l->session_id, sizeof l->session_id);
  cplat_random(l->security_param, sizeof l->security_param);
  cplat_random(&l->auth_id, sizeof l->auth_id);
  CLdnShared& s = node->mp->ldn;
  // The subnet and node id have to be set before cldn_rebuild, which derives the addresses and the
  // MACs from the base. Node 0 is the host and gets address .1.
  s.base = cldn_subnet_for(l->session_id[0]);
  s.node_id = 0;
  l->lcv = get16(network_config + 20);
  cldn_rebuild(node);
  coop_logf(node, "ldn: CreateNetwork: NodeCountMax %u, LocalCommunicationVersion %u, network 169.254.%u.0/24%s", max,
            l->lcv, (s.base >> 8) & 255,
            node->cfg.mode == kModeJoin ? " (VQ_COOP is join: nobody can reach this network)" : "");
  cldn_set_state(node, 3);
  return 0;
}

uint32_t coop_ldn_destroy_network(coop_node* node) {
  Ops o(node);
  if (node->ldn_state != 3) return kLdnWrongState;
  teardown(node);
  cldn_set_state(node, 2);
  return 0;
}

uint32_t coop_ldn_set_advertise(coop_node* node, const uint8_t* data, size_t length) {
  if (length > kAdvertiseMax || (length > 0 && data == nullptr)) return kLdnBadArgument;
  Ops o(node);
  if (node->ldn_state != 2 && node->ldn_state != 3) return kLdnWrongState;
  if (length > 0) std::memcpy(node->ldn->advertise, data, length);
  // Length 0 is allowed and removes the data.
  node->ldn->advertise_length = length;
  // With no network yet the data just waits for the rebuild in CreateNetwork; a live one is
  // rebuilt and passed on to the stations at once.
  if (node->ldn_state == 3) {
    cldn_rebuild(node);
    cmp_host_sync(node);
  }
  return 0;
}

uint32_t coop_ldn_set_accept_policy(coop_node* node, uint32_t policy) {
  if (policy > 3) return kLdnBadArgument;
  Ops o(node);
  if (node->ldn_state != 2 && node->ldn_state != 3) return kLdnWrongState;
  // cldn_admit refuses all joins under policy 1; the other values are only reported in the
  // NetworkInfo.
  node->ldn->policy = static_cast<uint8_t>(policy);
  if (node->ldn_state == 3) {
    cldn_rebuild(node);
    cmp_host_sync(node);
  }
  return 0;
}

uint32_t coop_ldn_reject(coop_node* node, uint32_t address) {
  Ops o(node);
  if (node->ldn_state != 3) return kLdnWrongState;
  CLink* link = cmp_host_conn_by_ip(node, address);
  // An address that belongs to no station is not an error: the call answers 0.
  if (link != nullptr) {
    coop_logf(node, "ldn: Reject %u.%u.%u.%u (node %d)", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
              address & 255, link->node_id);
    cmp_host_kick(node, link, 5);
    cmp_host_drop(node, link);
  }
  return 0;
}

uint32_t coop_ldn_open_station(coop_node* node) {
  Ops o(node);
  if (node->ldn_state != 1) return kLdnWrongState;
  // A reason left from an earlier network must not show up in the new station session.
  node->mp->ldn.disconnect_reason = 0;
  take_role(node);
  cldn_set_state(node, 4);
  return 0;
}

uint32_t coop_ldn_close_station(coop_node* node) {
  Ops o(node);
  if (node->ldn_state != 4 && node->ldn_state != 5) return kLdnWrongState;
  // The leave is sent only from a joined network; from state 4 there is nothing to leave.
  if (node->ldn_state == 5) {
    cmp_station_leave(node);
    forget_network(node);
  }
  cldn_set_state(node, 1);
  return 0;
}

uint32_t coop_ldn_disconnect(coop_node* node) {
  Ops o(node);
  if (node->ldn_state != 5) return kLdnWrongState;
  cmp_station_leave(node);
  forget_network(node);
  // Set after leaving, so the game reads this reason. State 4 lets it scan and connect again
  // without reopening the station.
  node->mp->ldn.disconnect_reason = 1;
  cldn_set_state(node, 4);
  return 0;
}

uint32_t coop_ldn_scan(coop_node* node, uint8_t* buffer, int* found, int capacity, const uint8_t* filter) {
  Ops o(node);
  // Zeroed before the state check, so the count is valid on the error path too.
  if (found != nullptr) *found = 0;
  const int st = node->ldn_state;
  if (st < 2 || st > 5) return kLdnWrongState;
  // A host, a host-only setup and a call without room for results get success with no networks.
  if (st == 2 || st == 3 || buffer == nullptr || capacity <= 0 || node->cfg.mode == kModeHost) return 0;
  CTransport* t = node->mp;
  CLdn* l = node->ldn;
  take_role(node);
  l->last_scan_time = cplat_now_ms();
  cldn_ident(node);

  // One scan at a time; a scan that another thread runs ends within its own
  // deadlines, so this wait is bounded by them.
  wait_for(node, cplat_now_ms() + 4000, 1, [&] { return !l->scanning; });
  // The lock was given up during the wait, so both conditions are checked again before the scan is
  // claimed.
  if (!running(node) || l->scanning) return 0;
  l->scanning = true;

  const int64_t span = node->cfg.internet ? 1500 : 500;
  int64_t deadline = cplat_now_ms() + span;
  const bool window = automode(node) && node->cfg.discovery == 1 && node->cfg.lan_sweep != 0;
  // Discovery gets 1500 ms from the moment the station role was taken. A first scan right then
  // waits up to 1500 ms instead of 500, while a scan ten seconds later keeps its normal deadline.
  if (window && deadline < l->role_since + 1500) deadline = l->role_since + 1500;
  wait_for(node, deadline, 2, [&] {
    const int64_t now = cplat_now_ms();
    bool pending = false, any_up = false;
    for (const CCandidate& c : t->cands) {
      if (!c.in_use || c.compat == -2) continue;
      if (link_up(c.link)) {
        any_up = true;
        continue;
      }
      const bool dialing = c.link.state != kLinkFree && c.link.close_mark == kCloseNone;
      // A host counts as pending while it is being dialled or is due for a dial; one in its
      // backoff time does not hold the scan up.
      if (dialing || (now >= c.next_dial && now >= c.backoff_until)) pending = true;
    }
    const bool window_over = !window || now >= l->role_since + 1500;
    // Ends early when no dial is pending and either a host is up or the discovery window has
    // closed.
    return !pending && (any_up || window_over);
  });

  int asked = 0;
  for (CCandidate& c : t->cands) {
    // Cleared for each candidate, also those skipped below, so a mark from an earlier scan cannot
    // bring old results in.
    c.asked = false;
    if (!c.in_use || !link_up(c.link) || !running(node)) continue;
    c.asked = true;
    // Reset before the request goes out; an old answer would otherwise end the wait at once with
    // old data.
    c.answered = false;
    c.has_network = false;
    cmp_send_frame(node, &c.link, kFrameScan, nullptr, 0);
    ++asked;
  }
  if (asked > 0) {
    wait_for(node, cplat_now_ms() + span, 1, [&] {
      for (const CCandidate& c : t->cands) {
        // One silent host costs the full span; a candidate that has been removed does not.
        if (c.in_use && c.asked && !c.answered) return false;
      }
      return true;
    });
  }

  int got = 0, hidden = 0, unmatched = 0;
  for (CCandidate& c : t->cands) {
    if (!c.in_use || !c.asked) continue;
    c.asked = false;
    if (!c.answered || !c.has_network) continue;
    // Hosts with a different build or mods are counted for the log but not shown, since a join to
    // them would be refused.
    if (c.compat < 0) {
      ++hidden;
      continue;
    }
    if (filter != nullptr && !scan_filter_passes(c.info, filter)) {
      ++unmatched;
      continue;
    }
    // Results past the capacity are counted but not written, and the count is cut to the capacity
    // below: 12 matches with room for 10 report 10.
    if (got < capacity) std::memcpy(buffer + static_cast<size_t>(got) * kNetworkInfoSize, c.info, kNetworkInfoSize);
    ++got;
  }
  if (got > capacity) got = capacity;
  if (found != nullptr) *found = got;
  // The game may scan again and again, so a line is written only when one of the three counts has
  // changed.
  if (l->last_scan[0] != got || l->last_scan[1] != hidden || l->last_scan[2] != unmatched) {
    l->last_scan[0] = got;
    l->last_scan[1] = hidden;
    l->last_scan[2] = unmatched;
    coop_logf(node, "ldn: Scan: %d network(s) found, %d host(s) asked%s%s", got, asked,
              hidden ? ", some hidden (another build or other mods)" : "",
              unmatched ? ", some not matching the game's filter" : "");
  }
  // Each path from the point where it was set must pass here. An early return in between would
  // make later scans wait four seconds and then find nothing.
  l->scanning = false;
  return 0;
}

// Sends the join and waits for the answer. It does not change `ldn_state` itself.
uint32_t coop_ldn_connect(coop_node* node, const uint8_t info[1152], const uint8_t security[68],
                          const uint8_t user[48], uint32_t version) {
  Ops o(node);
  if (node->ldn_state != 4) return kLdnWrongState;
  CTransport* t = node->mp;
  CLdnShared& s = t->ldn;
  // One join at a time, because the pending request sits in a single set of fields shared with the
  // transport.
  wait_for(node, cplat_now_ms() + 5000, 1, [&] { return !s.connect_pending; });
  if (node->ldn_state != 4) return kLdnWrongState;
  int idx = -1;
  if (node->cfg.mode != kModeHost && running(node) && !s.connect_pending) {
    for (int i = 0; i < static_cast<int>(kHostCandidates); ++i) {
      const CCandidate& c = t->cands[i];
      // The first 32 bytes of the NetworkInfo identify the network; the rest may have changed
      // since the scan.
      if (c.in_use && c.has_network && std::memcmp(c.info, info, 32) == 0) {
        idx = i;
        break;
      }
    }
  }
  if (idx < 0) {
    coop_logf(node, "ldn: Connect: no known host has that network");
    return kLdnNoNetwork;
  }
  if (t->cands[idx].compat < 0) {
    coop_logf(node, "ldn: Connect: that host runs another build or other mods");
    return kLdnRefused;
  }
  const int64_t span = node->cfg.internet ? 1500 : 500;
  // The link may have dropped since the scan, so there is time for a new dial.
  if (!wait_for(node, cplat_now_ms() + span, 2, [&] { return link_up(t->cands[idx].link); })) return kLdnNoNetwork;
  if (node->ldn_state != 4) return kLdnWrongState;

  cldn_ident(node);
  // The layout cldn_admit reads: network id at 0, user config at 32, version at 80, security hash
  // at 82, then the build at 90 and the mods fingerprint at 106.
  uint8_t j[kJoinSize] = {};
  std::memcpy(j, info, 32);
  std::memcpy(j + 32, user, kUserConfigSize);
  put16(j + 80, static_cast<uint16_t>(version));
  put64(j + 82, cldn_fnv64(security, kSecurityConfigSize));
  cwire_ident_write(j + 90, node->build, node->mods_fp);

  // All the fields are in place before the frame goes out, so the answer finds the request it
  // belongs to.
  s.connect_pending = true;
  s.connect_answered = false;
  s.connect_result = kLdnNoAnswer;
  s.connect_link = idx;
  std::memcpy(s.connect_netid, info, 32);
  cmp_send_frame(node, &t->cands[idx].link, kFrameJoin, j, sizeof j);
  bool dropped = false;
  wait_for(node, cplat_now_ms() + 4000, 1, [&] {
    dropped = !link_up(t->cands[idx].link);
    return s.connect_answered || dropped || node->ldn_state == 0;
  });
  uint32_t result;
  // The answer is looked at first: a refusal followed by a closed link reports the refusal and not
  // a lost network.
  if (s.connect_answered) {
    result = s.connect_result;
  } else {
    // A Finalize meanwhile ends the link as surely as a drop does.
    const bool still = link_up(t->cands[idx].link) && running(node) && node->ldn_state == 4;
    result = still ? kLdnNoAnswer : kLdnNoNetwork;
  }
  // Must be cleared whatever the result, or the next Connect would wait five seconds and fail.
  s.connect_pending = false;
  s.connect_answered = false;
  s.connect_link = -1;
  coop_logf(node, "ldn: Connect (LocalCommunicationVersion %d) -> %#x%s", static_cast<int>(version), result,
            result == 0 ? ", joined" : "");
  return result;
}

uint32_t coop_ldn_network_info(coop_node* node, uint8_t out[1152]) {
  Ops o(node);
  CLdnShared& s = node->mp->ldn;
  if ((node->ldn_state != 3 && node->ldn_state != 5) || !s.info_valid) return kLdnWrongState;
  std::memcpy(out, s.info, kNetworkInfoSize);
  // True for the first read after a change. On a host that read is also what triggers
  // cmp_host_accepts, once the game has the new node list.
  if (s.info_version != s.info_read_version) {
    const int count = s.info[ni::kNodeCount];
    if (count != node->ldn->logged_nodes) {
      coop_logf(node, "ldn: the game read the NetworkInfo: %u of %u nodes", static_cast<unsigned>(count),
                static_cast<unsigned>(s.info[ni::kNodeCountMax]));
      node->ldn->logged_nodes = count;
    }
    s.info_read_version = s.info_version;
    if (node->ldn_state == 3) cmp_host_accepts(node);
  }
  return 0;
}

uint32_t coop_ldn_ipv4(coop_node* node, uint32_t* address, uint32_t* mask) {
  Ops o(node);
  const CLdnShared& s = node->mp->ldn;
  *address = 0;
  *mask = 0;
  // Both outputs are already 0 at this point, so a failed call leaves no old address behind.
  if ((node->ldn_state != 3 && node->ldn_state != 5) || s.base == 0) return kLdnWrongState;
  *address = s.base | static_cast<uint32_t>(s.node_id + 1);
  *mask = 0xFFFFFF00u;
  return 0;
}

uint32_t coop_ldn_network_config(coop_node* node, uint8_t out[32]) {
  Ops o(node);
  const CLdnShared& s = node->mp->ldn;
  // A host gets back the very bytes it passed to CreateNetwork; a station has to put the config
  // together from the NetworkInfo.
  if (node->ldn_state == 3) {
    std::memcpy(out, node->ldn->net_config, kNetworkConfigSize);
    return 0;
  }
  if (node->ldn_state != 5 || !s.info_valid) return kLdnWrongState;
  std::memset(out, 0, kNetworkConfigSize);
  std::memcpy(out, s.info + ni::kIntent, 16);
  std::memcpy(out + 16, s.info + ni::kChannel, 2);
  out[18] = s.info[ni::kNodeCountMax];
  // The version comes from the first node entry, which is the host's.
  std::memcpy(out + 20, s.info + ni::kNodes + nd::kVersion, 2);
  return 0;
}

uint32_t coop_ldn_security_parameter(coop_node* node, uint8_t out[32]) {
  Ops o(node);
  const CLdnShared& s = node->mp->ldn;
  if ((node->ldn_state != 3 && node->ldn_state != 5) || !s.info_valid) return kLdnWrongState;
  // The 16 random bytes the host made come first, then the session id.
  std::memcpy(out, s.info + ni::kSecurityParameter, 16);
  std::memcpy(out + 16, s.info + ni::kSessionId, 16);
  return 0;
}

uint32_t coop_ldn_disconnect_reason(coop_node* node) {
  Ops o(node);
  // Reading does not clear the reason, so repeated calls give the same value.
  return static_cast<uint32_t>(node->mp->ldn.disconnect_reason);
}

// Builds the NetworkInfo anew from the config, the random ids and the current links. It is called
// after each change of these, with the base already set.
void cldn_rebuild(coop_node* node) {
  CTransport* t = node->mp;
  CLdn* l = node->ldn;
  uint8_t* info = t->ldn.info;
  // Clearing it all removes nodes that have left and ends short names with zeros.
  std::memset(info, 0, kNetworkInfoSize);
  std::memcpy(info + ni::kIntent, l->net_config, 16);
  std::memcpy(info + ni::kSessionId, l->session_id, 16);
  const uint32_t base = t->ldn.base;
  const uint32_t s = (base >> 8) & 255;
  const uint32_t h = own_hash(node->cfg.uid);
  // Last byte 1, the same MAC that the host's own node entry gets.
  put_mac(info + ni::kBssid, h, s, 1);
  info[ni::kSsidLength] = 32;
  static constexpr char kHex[] = "0123456789abcdef";
  // The network's name is the session id as 32 hex digits, high half first: the byte 0x4f becomes
  // "4f".
  for (int i = 0; i < 16; ++i) {
    info[ni::kSsid + 2 * i] = static_cast<uint8_t>(kHex[l->session_id[i] >> 4]);
    info[ni::kSsid + 2 * i + 1] = static_cast<uint8_t>(kHex[l->session_id[i] & 15]);
  }
  const uint16_t channel = get16(l->net_config + 16);
  // Channel 0 in the game's config is reported as 1.
  put16(info + ni::kChannel, channel < 1 ? 1 : channel);
  info[ni::kLinkLevel] = 3;
  info[ni::kNetworkType] = 2;
  std::memcpy(info + ni::kSecurityParameter, l->security_param, 16);
  put16(info + ni::kSecurityMode, l->security_mode);
  info[ni::kAcceptPolicy] = l->policy;
  info[ni::kNodeCountMax] = l->net_config[18];
  put_node(info + ni::kNodes, base | 1, h, s, 0, reinterpret_cast<const char*>(l->user_config), 32,
           node->cfg.flavour, l->lcv);
  // Starts at 1 for the host, which has no link of its own.
  int count = 1;
  for (const CLink& k : t->links) {
    // The entry is chosen by node id and not by link order, so gaps can remain: node 3 fills entry
    // 3 and has address .4 even when node 2 has left.
    if (!holds_node(k) || k.node_id < 1 || k.node_id > 7) continue;
    put_node(info + ni::kNodes + kNodeInfoSize * static_cast<size_t>(k.node_id),
             base | static_cast<uint32_t>(k.node_id + 1), own_hash(k.station_id), s, k.node_id, k.user,
             sizeof k.user, k.flavour, k.lcv);
    ++count;
  }
  info[ni::kNodeCount] = static_cast<uint8_t>(count);
  put16(info + ni::kAdvertiseSize, static_cast<uint16_t>(l->advertise_length));
  // The length is within the field because coop_ldn_set_advertise rejects anything longer.
  std::memcpy(info + ni::kAdvertise, l->advertise, l->advertise_length);
  put64(info + ni::kAuthenticationId, l->auth_id);
  t->ldn.info_valid = true;
  // The new number tells coop_ldn_network_info that the game has not read this state yet.
  ++t->ldn.info_version;
}

// Decides on a station's join frame. Nothing on the link is changed until all checks have passed,
// so a refused station takes no node id.
uint32_t cldn_admit(coop_node* node, CLink* link, const uint8_t* join, size_t size) {
  CTransport* t = node->mp;
  CLdn* l = node->ldn;
  // Checked first, since all the reads below use fixed offsets up to the end of the frame.
  if (size < kJoinSize) return kLdnNoNetwork;
  if (node->ldn_state != 3 || !t->ldn.info_valid || std::memcmp(join, t->ldn.info, 32) != 0) return kLdnNoNetwork;
  if (get64(join + 82) != l->security_hash || l->policy == 1) return kLdnRefused;
  const uint16_t lcv = get16(join + 80);
  if (lcv < l->lcv) return kLdnVersionLower;
  if (lcv > l->lcv) return kLdnVersionHigher;
  // One byte longer than the field and zeroed, so a build name of 16 characters is still
  // terminated.
  char build[17] = {};
  if (join[90] != 0) {
    std::memcpy(build, join + 90, 16);
  }
  // The builds are compared only when both sides name one; the mods fingerprint below must always
  // match.
  if (build[0] != 0 && node->build[0] != 0 && std::strcmp(build, node->build) != 0) {
    coop_logf(node, "compat: a station runs another game build (%s; this host %s)", build, node->build);
    return kLdnRefused;
  }
  const uint64_t mods = get64(join + 106);
  if (mods != node->mods_fp) {
    const bool text = node->mods_text[0] != 0;
    coop_logf(node, "compat: a station's mods or cheats differ (fingerprint %016llx; this host %016llx%s%s)",
              static_cast<unsigned long long>(mods), static_cast<unsigned long long>(node->mods_fp),
              text ? ": " : "", text ? node->mods_text : "");
    return kLdnRefused;
  }
  bool used[8] = {};
  int count = 1;
  for (const CLink& k : t->links) {
    // The joining link is left out, so an id it may already hold does not count against it.
    if (&k == link || !holds_node(k)) continue;
    ++count;
    if (k.node_id < 8) used[k.node_id] = true;
  }
  // `count` includes the host but not the newcomer: with a limit of 2 and one station present it
  // is 2, and the join is refused.
  if (count > 7 || count >= l->net_config[18]) return kLdnFull;
  // The lowest free id from 1 on, as 0 is the host's. An id freed by a station that left is used
  // again.
  int id = 1;
  while (id < 8 && used[id]) ++id;
  if (id >= 8) return kLdnFull;
  link->node_id = id;
  link->lcv = lcv;
  cldn_name(link->user, join + 32, 32);
  // Drawn again until it is not 0, so a station's token is never 0.
  do {
    cplat_random(&link->udp_token, sizeof link->udp_token);
  } while (link->udp_token == 0);
  // Comes after the link has its id, name and version, as the rebuild copies them into the new
  // node entry.
  cldn_rebuild(node);
  cldn_notify(node);
  return 0;
}

// Checks a NetworkInfo before it is used and cleans it in place: unconnected entries and the bytes
// behind the advertise data become zero. On failure `why`, if given, gets the reason, and part of
// the cleaning may already be done.
bool cldn_sane(coop_node*, uint8_t* info, char* why, size_t why_size) {
  auto fail = [&](const char* format, auto... args) {
    if (why != nullptr && why_size > 0) std::snprintf(why, why_size, format, args...);
    return false;
  };
  const unsigned ssid = info[ni::kSsidLength], type = info[ni::kNetworkType], max = info[ni::kNodeCountMax],
                 count = info[ni::kNodeCount], adv = get16(info + ni::kAdvertiseSize);
  if (ssid > 32) return fail("an Ssid of %u bytes", ssid);
  if (type != 2) return fail("NetworkType %u", type);
  if (max < 1 || max > 8) return fail("NodeCountMax %u", max);
  if (count < 1 || count > max) return fail("NodeCount %u of %u", count, max);
  if (adv > kAdvertiseMax) return fail("AdvertiseDataSize %u", adv);
  const uint32_t host = get32(info + ni::kNodes);
  const uint32_t s = (host >> 8) & 255;
  // The host must be 169.254.s.1 with s from 1 to 254, the range cldn_subnet_for produces.
  if ((host & 0xFFFF00FFu) != 0xA9FE0001u || s < 1 || s > 254) {
    return fail("host address %u.%u.%u.%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255, host & 255);
  }
  unsigned listed = 0;
  for (int n = 0; n < 8; ++n) {
    uint8_t* e = info + ni::kNodes + kNodeInfoSize * static_cast<size_t>(n);
    if (e[nd::kConnected] == 0) {
      std::memset(e, 0, kNodeInfoSize);
      continue;
    }
    if (e[nd::kConnected] != 1 || e[nd::kNodeId] != n || get32(e + nd::kAddress) != host + static_cast<uint32_t>(n)) {
      return fail("node %d's id or address", n);
    }
    // Searches all 33 bytes, so a name of 32 characters passes as long as its terminator is there.
    if (std::memchr(e + nd::kUserName, 0, 33) == nullptr) return fail("node %d's name is not terminated", n);
    ++listed;
  }
  // The stated count must equal the entries found, and entry 0, the host, must be one of them.
  if (listed != count || info[ni::kNodes + nd::kConnected] != 1) return fail("%u nodes listed, NodeCount %u", listed, count);
  // The size cannot wrap below zero, because `adv` was checked against the maximum above.
  std::memset(info + ni::kAdvertise + adv, 0, kAdvertiseMax - adv);
  return true;
}

void cldn_lost(coop_node* node, int reason) {
  // A loss reported after the game has already left is ignored, so it cannot replace the reason or
  // the state set by that call.
  if (node->ldn_state != 5) return;
  coop_logf(node, "ldn: left the network (disconnect reason %d)", reason);
  CLdnShared& s = node->mp->ldn;
  s.disconnect_reason = reason;
  forget_network(node);
  s.node_id = 0;
  node->mp->joined = -1;
  // Back to an open station without a network, from which the game can scan again.
  cldn_set_state(node, 4);
}

}  // namespace zolt::coop
