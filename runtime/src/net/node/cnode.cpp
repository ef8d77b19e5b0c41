/*
 * Turns settings texts into a CoopConfig, builds the node record from it, and gives the rest of
 * the node its shared helpers for locking, state changes, peer names and log lines.
 * coop_cfg_parse_ex checks the texts in a fixed order, because the mode rules depend on the
 * internet setting and the room and relay rules depend on the mode. coop_create then copies the
 * finished config and derives protocol, header size and keys from it. At run time a state change
 * under the node's lock only sets a flag; cnode_unlock calls the state hook once the lock is free.
 */
#include "net/node/cnode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coopproto/relay.h"
#include "net/node/cauth.h"
#include "net/node/cdisc.h"
#include "net/node/ctransport.h"
#include "net/node/cwire.h"

namespace zolt::coop {

namespace {

constexpr uint8_t kDefaultUid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x6C, 0x62, 0x78,
                                     0x45, 0x56, 0x49, 0x54, 0x41, 0x4E, 0x57, 0x53};
constexpr uint32_t kLoopback = 0x7F000001;

bool empty(const char* s) { return s == nullptr || *s == '\0'; }
// Passing a null pointer to a %s conversion is undefined, so names that may be absent go through
// here before they are logged.
const char* show(const char* s) { return s ? s : ""; }

// strncmp stops at the end of a shorter `s`, so a text such as "au" is simply no match for
// "auto:".
bool starts(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Decimal digits only, the value at most 65535 after every digit.
bool read_port(const char* start, const char* end, uint32_t* out) {
  if (start == end) return false;
  uint32_t v = 0;
  for (const char* p = start; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    // The limit is tested after each digit, so `v` is at most 65535 * 10 + 9 here and cannot wrap,
    // however long the text. "65536" passes as 6553 and fails on its last digit.
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > 65535) return false;
  }
  *out = v;
  return true;
}

int fail(char* msg, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Always returns -1, so a parser can report and leave in one statement. A message longer than the
// buffer is cut and still terminated; with no buffer only the result remains.
int fail(char* msg, size_t size, const char* format, ...) {
  if (msg != nullptr && size > 0) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(msg, size, format, args);
    va_end(args);
  }
  return -1;
}

// A terminating zero also gives -1. Loops that stop at the first bad digit therefore never read
// past the end of a short text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a.b.c.d[:port]" with the given default port.
bool read_addr_port(const char* text, uint16_t default_port, uint32_t* address, uint16_t* port) {
  const char* end = text + std::strlen(text);
  const char* colon = std::strchr(text, ':');
  if (parse_ip(text, colon ? colon : end, address) != 0) return false;
  if (colon == nullptr) {
    *port = default_port;
    return true;
  }
  uint32_t p = 0;
  if (!read_port(colon + 1, end, &p) || p == 0) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

// Reads cfg->internet, which must be set before the call. Each accepted form sets mode, port and
// reach; only host: and join: set an address. The `mode + 5` offsets hold because "auto:", "host:"
// and "join:" are all five characters long.
int parse_mode(CoopConfig* cfg, const char* mode, char* msg, size_t size) {
  const char* end = mode + std::strlen(mode);
  if (std::strcmp(mode, "auto") == 0) {
    cfg->mode = kModeAuto;
    cfg->reach = kReachLan;
    cfg->port = coopproto::kCoopPort;
    return 0;
  }
  uint32_t port = 0;
  if (starts(mode, "auto:")) {
    if (!read_port(mode + 5, end, &port) || port == 0) {
      return fail(msg, size, "VQ_COOP=%s: auto:<port 1-65535> wanted", mode);
    }
    cfg->mode = kModeAuto;
    cfg->reach = kReachLan;
    cfg->port = static_cast<uint16_t>(port);
    return 0;
  }
  if (starts(mode, "host:")) {
    // Unlike auto: and join:, port 0 is accepted here. Binding to port 0 lets the system pick a
    // free port.
    if (!read_port(mode + 5, end, &port)) {
      return fail(msg, size, "VQ_COOP=%s: host:<port> wants a port 0-65535", mode);
    }
    cfg->mode = kModeHost;
    cfg->reach = kReachLoopback;
    cfg->address = kLoopback;
    cfg->port = static_cast<uint16_t>(port);
    return 0;
  }
  if (starts(mode, "join:")) {
    uint32_t address = 0;
    uint16_t p = 0;
    if (!read_addr_port(mode + 5, coopproto::kCoopPort, &address, &p)) {
      return fail(msg, size, "VQ_COOP=%s: join:<IPv4>[:<port>] wanted", mode);
    }
    cfg->mode = kModeJoin;
    cfg->address = address;
    cfg->port = p;
    const int cls = coop_addr4_class(address);
    const unsigned a = address >> 24, b = (address >> 16) & 255, c = (address >> 8) & 255, d = address & 255;
    if (cls == kClassLoopback) {
      cfg->reach = kReachLoopback;
    } else if (!cfg->internet) {
      if (cls != kClassPrivate && cls != kClassLinkLocal) {
        return fail(msg, size,
                    "VQ_COOP=%s: %u.%u.%u.%u%s is not a loopback, private or link-local address; through a "
                    "VPN or the internet, every player turns on internet play (VQ_COOP_INTERNET=1, the host's "
                    "room code)",
                    mode, a, b, c, d, coop_addr4_vpn(address));
      }
      cfg->reach = kReachLan;
    } else {
      if (cls == kClassNone) {
        return fail(msg, size, "VQ_COOP=%s: %u.%u.%u.%u is not an address a host can have", mode, a, b, c, d);
      }
      cfg->reach = kReachInternet;
    }
    return 0;
  }
  return fail(msg, size, "VQ_COOP=%s: auto, auto:<port>, join:<IPv4>[:<port>], host:<port> or off wanted", mode);
}

}  // namespace

// `end` is exclusive and the range needs no terminator, so the address part of "localhost:5000"
// can be parsed in place. The name must match exactly, in lower case; all else goes to
// parse_dotted.
int parse_ip(const char* start, const char* end, uint32_t* out) {
  if (start == nullptr || end < start) return -1;
  static constexpr char kLoopName[] = "localhost";
  if (static_cast<size_t>(end - start) == sizeof kLoopName - 1 &&
      std::memcmp(start, kLoopName, sizeof kLoopName - 1) == 0) {
    *out = kLoopback;
    return 0;
  }
  return parse_dotted(start, end, out);
}

// `out` is written only after every check has passed, so a bad text leaves the caller's earlier
// identity as it was.
int parse_uid(const char* text, uint8_t out[16]) {
  if (text == nullptr || std::strlen(text) != 32) return -1;
  uint64_t halves[2] = {0, 0};
  for (int i = 0; i < 32; ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) return -1;
    halves[i / 16] = halves[i / 16] << 4 | static_cast<uint64_t>(v);
  }
  if (halves[0] == 0 && halves[1] == 0) return -1;
  for (int h = 0; h < 2; ++h) {
    // Each group of 16 digits is read as one 64-bit number and stored lowest byte first. A first
    // group of 0000000000000102 gives out[0] = 2, out[1] = 1 and zeros up to out[7].
    for (int i = 0; i < 8; ++i) out[h * 8 + i] = static_cast<uint8_t>(halves[h] >> (8 * i));
  }
  return 0;
}

// Takes the address in host order, first octet on top. Network 0, the broadcast address and
// multicast (224 to 239) are in no usable class.
int coop_addr4_class(uint32_t a) {
  if ((a >> 24) == 0 || a == 0xFFFFFFFF || (a >> 28) == 0xE) return kClassNone;
  if ((a >> 24) == 10) return kClassPrivate;
  if ((a >> 24) == 127) return kClassLoopback;
  if ((a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8) return kClassPrivate;
  if ((a >> 16) == 0xA9FE) return kClassLinkLocal;
  return kClassPublic;
}

// Gives a hint to append to an error message, with its own leading space, or an empty text.
// coop_addr4_class counts all these ranges as public, which is why a LAN-only join refuses them.
const char* coop_addr4_vpn(uint32_t a) {
  if ((a >> 24) == 26) return " (Radmin VPN's range)";
  if ((a >> 24) == 25) return " (Hamachi's range)";
  if ((a >> 22) == (0x64400000u >> 22)) return " (carrier NAT, or Tailscale's range)";
  return "";
}

// Loopback passes at any reach. LAN reach adds private and link-local addresses, and internet
// reach accepts every usable class, private ones included. With loopback reach, or an unknown
// value, nothing else passes.
bool coop_addr_allowed(uint32_t reach, int cls) {
  if (cls == kClassLoopback) return true;
  if (reach == kReachLan) return cls == kClassPrivate || cls == kClassLinkLocal;
  if (reach == kReachInternet) return cls != kClassNone;
  return false;
}

int coop_cfg_parse_ex(CoopConfig* cfg, const char* mode, const char* uid, const char* internet,
                      const char* room, const char* relay, char* msg, size_t msg_size) {
  *cfg = CoopConfig{};
  cfg->discovery = 1;
  cfg->lan_sweep = 1;
  cfg->flavour = 1;
  std::memcpy(cfg->uid, kDefaultUid, sizeof kDefaultUid);
  if (msg != nullptr && msg_size > 0) msg[0] = '\0';

  // This return comes before the other texts are looked at, so a wrong uid, internet or relay text
  // is no error while co-op is off. The defaults above are filled in by then.
  if (empty(mode) || std::strcmp(mode, "off") == 0 || std::strcmp(mode, "0") == 0) return 0;

  bool net = false;
  if (empty(internet) || std::strcmp(internet, "0") == 0 || std::strcmp(internet, "off") == 0) {
    net = false;
  } else if (std::strcmp(internet, "1") == 0 || std::strcmp(internet, "on") == 0) {
    net = true;
  } else {
    return fail(msg, msg_size, "VQ_COOP_INTERNET=%s: 1 (internet play) or 0 wanted", internet);
  }
  // The join rules read the internet setting; it is set for good in step 7.
  cfg->internet = net ? 1 : 0;
  if (parse_mode(cfg, mode, msg, msg_size) != 0) return -1;

  if (!empty(uid) && parse_uid(uid, cfg->uid) != 0) {
    return fail(msg, msg_size, "VQ_UID=%s: 32 hex digits, not all zero, wanted", uid);
  }
  // Without internet play the room and relay texts are not read at all, so leftovers in them do no
  // harm to a LAN game.
  if (!net) return 1;

  cfg->internet = 1;
  // Only auto mode is widened here. A join got its reach from the address in parse_mode, and host
  // mode stays on loopback.
  if (cfg->mode == kModeAuto) cfg->reach = kReachInternet;

  if (!empty(room)) {
    if (!coop_room_normalize(room, cfg->room_code)) {
      // This message does not repeat the text it was given, as the others do: coop_create derives
      // the node's keys from the room code.
      return fail(msg, msg_size,
                  "VQ_COOP_ROOM: a room code is 16 letters and digits, XXXX-XXXX-XXXX-XXXX as the host's log "
                  "shows it");
    }
  } else if (cfg->mode == kModeJoin) {
    return fail(msg, msg_size,
                "VQ_COOP_INTERNET=1: joining needs the host's room code (VQ_COOP_ROOM=XXXX-XXXX-XXXX-XXXX)");
  } else {
    // An auto or host node without a code makes its own. The flag tells a new code from one the
    // player entered; a joiner cannot take this path, since it needs the code its host already
    // has.
    coop_room_new(cfg->room_code);
    cfg->room_code_is_new = 1;
  }

  if (!empty(relay)) {
    uint32_t address = 0;
    uint16_t port = 0;
    if (!read_addr_port(relay, coopproto::kRelayPort, &address, &port) || coop_addr4_class(address) == kClassNone) {
      return fail(msg, msg_size, "VQ_COOP_RELAY=%s: <IPv4>[:<port>] wanted", relay);
    }
    if (cfg->mode != kModeAuto) {
      return fail(msg, msg_size,
                  "VQ_COOP_RELAY needs VQ_COOP=auto: it hosts through the relay while the game hosts and joins "
                  "its room while the game scans");
    }
    cfg->relay_address = address;
    cfg->relay_port = port;
    // With a relay set, the node's address comes from the relay settings, and LAN discovery is
    // turned off.
    cfg->discovery = 0;
  }
  return 1;
}

// Returns null on any failure. The config is copied, but its hooks and hook_ctx are plain
// pointers, so what they point to must live as long as the node uses them.
coop_node* coop_create(const CoopConfig* cfg) {
  if (cplat_init() != 0) return nullptr;
  auto* node = static_cast<coop_node*>(std::calloc(1, sizeof(coop_node)));
  if (node == nullptr) return nullptr;
  node->cfg = *cfg;
  cplat_mutex_init(&node->lock);
  cplat_mutex_init(&node->op_lock);
  cplat_mutex_init(&node->disc_lock);
  // calloc leaves zeros, and 0 is a valid descriptor and slot number. Every empty entry must be
  // set to -1, or clean-up could close descriptor 0.
  node->listen_fd = -1;
  node->udp_fd = -1;
  for (int& fd : node->station_fd) fd = -1;
  for (int& fd : node->candidate_fd) fd = -1;
  for (int& s : node->vsock_slot) s = -1;
  node->proto = cfg->internet ? 3 : 2;
  node->udp_header = cfg->internet ? 24 : 16;
  if (cfg->internet && croom_keys(node->cfg.room_code, node->auth_key, node->relay_room_id) != 0) {
    std::free(node);
    return nullptr;
  }
  node->next_vport = kFirstEphemeralPort;
  node->ldn_state = 0;
  // The two init calls get the node last, when the config copy, locks, keys and empty descriptors
  // are in place.
  if (cmp_init(node) != 0 || cdisc_init(node) != 0) {
    std::free(node);
    return nullptr;
  }
  return node;
}

// Lines are cut at kLogLineMax characters. The log hook can run while the caller holds the node's
// lock, as in cldn_set_state, so it must not take that lock itself: the mutex is not recursive.
void coop_vlogf(coop_node* node, const char* format, va_list args) {
  if (node == nullptr || node->cfg.log == nullptr) return;
  char line[kLogLineMax + 1];
  std::vsnprintf(line, sizeof line, format, args);
  node->cfg.log(node->cfg.hook_ctx, line);
}

void coop_logf(coop_node* node, const char* format, ...) {
  va_list args;
  va_start(args, format);
  coop_vlogf(node, format, args);
  va_end(args);
}

void cnode_lock(coop_node* node) { cplat_lock(&node->lock); }

void cnode_unlock(coop_node* node) {
  // Flag and state are copied while the lock is held, as another thread may change both right
  // after the release. The hook runs unlocked and may call into the node. Several changes under
  // one hold become one call with the last state.
  const bool told = node->notify;
  const int state = node->ldn_state;
  node->notify = false;
  cplat_unlock(&node->lock);
  if (told && node->cfg.state != nullptr) node->cfg.state(node->cfg.hook_ctx, state);
}

void cldn_notify(coop_node* node) { node->notify = true; }

// The caller holds the lock. The flag is set even when the state stays the same, so the hook is
// called again; only the log line depends on a real change.
void cldn_set_state(coop_node* node, int state) {
  if (state != node->ldn_state) coop_logf(node, "ldn: state %d -> %d", node->ldn_state, state);
  node->ldn_state = state;
  node->notify = true;
}

// Call with the lock held once. It is free during the wait, so other threads can move the node on,
// and a pending state change reaches the hook first. Anything read from the node before the call
// must be read again after it.
void cldn_wait(coop_node* node, int64_t ns) {
  cnode_unlock(node);
  if (node->cfg.wait != nullptr) {
    node->cfg.wait(node->cfg.hook_ctx, ns);
  } else {
    cplat_sleep_ns(ns);
  }
  cnode_lock(node);
}

void cldn_name(char* out, const uint8_t* bytes, size_t length) {
  size_t i = 0;
  for (; i < length && bytes[i] != 0; ++i) {
    const uint8_t c = bytes[i];
    // Control characters become '?', so a peer's name cannot break a log line. Bytes from 128 up
    // are kept, which leaves UTF-8 names whole.
    out[i] = c < 32 || c == 127 ? '?' : static_cast<char>(c);
  }
  out[i] = '\0';
}

// Reads the build id and mod list from the hooks again on each call, so a change of mods is picked
// up and logged once.
void cldn_ident(coop_node* node) {
  node->build[0] = '\0';
  if (node->cfg.build != nullptr) {
    const char* text = node->cfg.build(node->cfg.hook_ctx);
    bool ok = text != nullptr;
    // Stops at the first character that is not a hex digit, so a short text is not read past its
    // end. Only the first 16 characters count; a longer text is accepted and cut.
    for (int i = 0; ok && i < 16; ++i) ok = hex_value(text[i]) >= 0;
    if (ok) {
      for (int i = 0; i < 16; ++i) {
        const char c = text[i];
        node->build[i] = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      node->build[16] = '\0';
    }
  }
  char text[64] = {};
  uint64_t fp = 0;
  if (node->cfg.mods != nullptr) {
    fp = node->cfg.mods(node->cfg.hook_ctx, text, sizeof text);
    text[63] = '\0';
  }
  const bool fp_changed = fp != node->mods_fp;
  const bool text_changed = std::strcmp(text, node->mods_text) != 0;
  // A changed list with a non-zero fingerprint is logged even if the fingerprint is the same. With
  // fingerprint 0, only the step from non-zero to 0 is logged, so a first call without mods stays
  // silent.
  if (fp_changed || text_changed) {
    if (fp != 0) {
      coop_logf(node,
                "compat: gameplay mods active (%s): fingerprint %016llx; only players with the same mods can join",
                text[0] ? text : "?", static_cast<unsigned long long>(fp));
    } else if (fp_changed) {
      coop_logf(node, "compat: no gameplay mods active now");
    }
  }
  node->mods_fp = fp;
  std::memcpy(node->mods_text, text, sizeof text);
}

void cmp_log_malformed(coop_node* node, const char* who, uint32_t address, uint16_t port, const char* what) {
  // Counted before the test, so silent inputs still show in the totals: after the line for the
  // 8th, the next one reports 100.
  const uint64_t n = ++node->malformed_inputs;
  if (n > 8 && n % 100 != 0) return;
  coop_logf(node, "mp: %s %u.%u.%u.%u:%u sent %s: link closed (%llu malformed inputs so far)", who,
            address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255, port, what,
            static_cast<unsigned long long>(n));
}

void cmp_log_version(coop_node* node, bool host_side, const char* peer, unsigned theirs, unsigned ours) {
  // Protocol 3 is what coop_create picks for internet play. If either side speaks it, the setting
  // differs between the players (3 against 2); otherwise, as with 2 against 1, the builds differ.
  const bool internet = theirs == 3 || ours == 3;
  if (host_side) {
    if (internet) {
      coop_logf(node,
                "mp: %s speaks coop protocol %u, this host %u: closed (internet play must be on for both "
                "players, or off for both)",
                show(peer), theirs, ours);
    } else {
      coop_logf(node,
                "mp: %s speaks coop protocol %u, this build %u: closed (both players need the same build of "
                "this app)",
                show(peer), theirs, ours);
    }
    return;
  }
  coop_logf(node, "mp: host %s speaks coop protocol %u, this build %u: hidden from scans %s", show(peer), theirs,
            ours,
            internet ? "(internet play must be on for both players, or off for both)"
                     : "(both players need the same build of this app)");
}

}  // namespace zolt::coop
