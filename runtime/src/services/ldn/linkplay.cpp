// The link-play back end: every player's runtime is a client of a relay,
// rooms on the relay stand for local-wireless networks and the game's
// datagrams travel over the relay's link. In auto mode a host runs the relay
// in its own process and a visitor finds relays on its LAN.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "net/coop/cldn.h"
#include "net/hold_link.h"
#include "net/link.h"
#include "net/node/cbytes.h"
#include "net/relay/client.h"
#include "net/relay/server.h"
#include "net/relay/sockets.h"
#include "net/vnet.h"
#include "services/event.h"
#include "services/keys.h"
#include "services/ldn/backends.h"
#include "services/ldn/ldn.h"
#include "services/minor/reply.h"
#include "services/profile.h"

namespace zolt::services {

namespace {

using Clock = std::chrono::steady_clock;
namespace ni = coop::ni;
namespace nd = coop::nd;

constexpr const char* kLinkplayTag = "net";
constexpr uint16_t kRelayPort = 39660;
std::atomic<uint16_t> g_relay_port{kRelayPort};  // auto hosting's and the LAN search's
constexpr uint32_t kWrongState = coop::kLdnWrongState;
constexpr uint32_t kBadArgument = coop::kLdnBadArgument;
constexpr uint32_t kNoNetwork = coop::kLdnNoNetwork;
constexpr uint32_t kNoAnswer = 0x84CB;
constexpr uint32_t kRefused = 0x86CB;
constexpr uint32_t kVersionLower = 0xE2CB;
constexpr uint32_t kVersionHigher = 0xE4CB;
constexpr uint32_t kFull = 0x120CB;
constexpr uint32_t kNoDevice = 0x20CB;
constexpr uint32_t kJoinIncomplete = 0x80CB;
constexpr uint32_t kNotMember = 0x60CB;
constexpr size_t kInfo = coop::kNetworkInfoSize;
constexpr int kProbeMs = 400;
constexpr auto kProbeReuse = std::chrono::seconds(2);
// One limit for the relays of a scan together, not per relay.
constexpr auto kScanBound = std::chrono::milliseconds(1500);
// How long join waits for a room state that names both the host and this node.
constexpr auto kJoinWait = std::chrono::seconds(5);
constexpr int kHoldMs = 300;
constexpr size_t kHoldMax = 32;

// The process's relay set-up, read once.
struct RelaySlot {
  std::mutex lock;
  bool configured = false;
  bool auto_mode = false;
  // In auto mode server and port stay unset here; relay_client_locked fills them in on a copy for
  // each relay.
  vnet::RelayOptions options;
  // The client that initialize hands to a session. With a fixed server it is made once; in auto
  // mode it is the relay used last, and null before the first one.
  std::shared_ptr<vnet::Lobby> shared;
  struct Client {
    std::shared_ptr<vnet::Lobby> lobby;
    Clock::time_point used;
  };
  // Keyed by "host:port", so repeated scans and a later join go through the same client.
  std::map<std::string, Client> clients;
  // The relay named in the last log line, kept so that a message appears on a change and not for
  // each room.
  std::string auto_relay;
  // When set, makes the clients in place of the real relay client.
  linkplay_detail::LobbyFactory make;
};
RelaySlot& relay_slot() {
  static RelaySlot* const s = new RelaySlot;  // relay threads may outlive static tear-down
  return *s;
}

struct Discovery {
  std::mutex lock;
  std::vector<vnet::FoundRelay> found;
  Clock::time_point at{};
  bool probed = false;
  std::string text;
  bool listed = false;  // a list, even an empty one, was logged
  int probes = 0;
  linkplay_detail::RelayFinder find;
  std::vector<uint32_t> targets;  // empty: the broadcast targets
};
Discovery& discovery() {
  static Discovery* const d = new Discovery;
  return *d;
}

// The relay that this process runs as a host. It is kept once started, so later rooms, from other
// sessions too, go through the same one.
struct Hosting {
  std::mutex lock;
  std::unique_ptr<vnet::RelayServer> server;
  // Lets a repeated failure with the same text pass without another log line.
  std::string last_error;
  uint32_t bind_ip = 0;  // every address
};
Hosting& hosting() {
  static Hosting* const h = new Hosting;
  return *h;
}

std::atomic<bool> g_firewall_logged{false};
std::atomic<bool> g_wide_version_logged{false};

void firewall_once() {
  // exchange hands false to the first caller alone, so simultaneous callers still give one line.
  if (g_firewall_logged.exchange(true)) return;
  logf(LogLevel::info, kLinkplayTag,
       "ldn: if Windows Firewall asks about this program, allow it on private networks (Zaza Duze uses TCP and UDP "
       "port %u)",
       g_relay_port.load());
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

using coop::bytes::get16;
using coop::bytes::get32;
using coop::bytes::get64;
using coop::bytes::put16;
using coop::bytes::put32;
using coop::bytes::put64;

// Reads the factory without locking, so the caller has to hold the slot's lock, as both callers
// here do.
std::shared_ptr<vnet::Lobby> new_client(const vnet::RelayOptions& o) {
  RelaySlot& slot = relay_slot();
  return slot.make ? slot.make(o) : vnet::make_relay_client(o);
}

// The default options from the [net] keys; false leaves local wireless off.
bool relay_options(vnet::RelayOptions* out) {
  // Built in a local and copied out at the end, so a refused room code leaves the caller's options
  // as they were.
  vnet::RelayOptions o;
  const std::string nick = profile().account_nickname;
  o.nickname = nick.empty() ? "Player" : nick;
  o.password = setting(keys::kNetPassword);
  const std::string code = lower(setting(keys::kNetRoomCode));
  if (code.empty()) {
    // Without a code the file is removed, so that one from an earlier run does not look current.
    std::remove(room_code_file().c_str());
  } else {
    std::string normal;
    const bool fresh = code == "new";
    if (fresh) {
      normal = vnet::room_code_new();
      // An empty result means that no random data was to be had; the set-up then fails rather than
      // going on without a key.
      if (normal.empty()) {
        logf(LogLevel::warning, kLinkplayTag, "ldn: [net] room_code = new: no random source: local wireless off");
        std::remove(room_code_file().c_str());
        return false;
      }
    } else if (!vnet::room_code_normalize(code, normal)) {
      // A malformed code switches local wireless off. Carrying on without the key would host rooms
      // that are not tied to the code the player asked for.
      logf(LogLevel::warning, kLinkplayTag,
           "ldn: [net] room_code is not a room code (16 letters and digits, XXXX-XXXX-XXXX-XXXX): local wireless off");
      std::remove(room_code_file().c_str());
      return false;
    }
    // The key is made from the normalised text and not from the setting as typed.
    o.room_key = vnet::room_key(normal);
    const std::string grouped = vnet::room_code_format(normal);
    ldn_detail::write_whole(room_code_file(), grouped + "\n");
    logf(LogLevel::info, kLinkplayTag,
         "ldn: room code %s%s: a room hosted here is seen only by players with this code; scans show open rooms and "
         "rooms with it",
         grouped.c_str(), fresh ? " (new)" : "");
  }
  const std::string udp = lower(setting(keys::kNetUdp));
  // UDP goes off for the five listed words alone. Another unknown word, say "maybe", leaves it on
  // and is warned about as auto.
  o.udp = !(udp == "off" || udp == "0" || udp == "false" || udp == "no" || udp == "tcp");
  if (o.udp && udp != "auto" && udp != "on" && udp != "1" && udp != "true" && udp != "yes")
    logf(LogLevel::warning, kLinkplayTag, "ldn: [net] udp = \"%s\" is not auto or off: auto", udp.c_str());
  *out = o;
  return true;
}

// Reads [net] server once per process.
void configure_locked(RelaySlot& slot) {
  if (slot.configured) return;
  // Set before the settings are read, so a set-up that fails is not tried again by the next
  // session and local wireless stays off.
  slot.configured = true;
  const std::string server = lower(trim(setting(keys::kNetServer)));
  if (server == "auto") {
    vnet::RelayOptions o;
    // auto_mode is set after this has succeeded; on a failure the slot looks the same as with the
    // server off.
    if (!relay_options(&o)) return;
    slot.auto_mode = true;
    slot.options = o;
    logf(LogLevel::info, kLinkplayTag,
         "ldn: [net] server = auto: hosting starts a relay in this process (port %u), visiting looks for hosts on "
         "the local network",
         g_relay_port.load());
    return;
  }
  if (server.empty() || server == "off") {
    logf(LogLevel::info, kLinkplayTag, "ldn: [net] server is %s: local wireless off (scans find nothing)",
         server.empty() ? "empty" : "off");
    std::remove(room_code_file().c_str());
    return;
  }
  std::string host;
  uint16_t port = kRelayPort;
  if (!vnet::parse_server(server, &host, &port)) {
    logf(LogLevel::warning, kLinkplayTag, "ldn: [net] server = \"%s\" is not host:port, auto or off: local wireless off",
         server.c_str());
    return;
  }
  vnet::RelayOptions o;
  if (!relay_options(&o)) return;
  o.server = host;
  o.port = port;
  slot.options = o;
  // One client for the process, which later sessions share.
  slot.shared = new_client(o);
}

// Finds the client for this relay or makes it from the common options. The caller holds the slot's
// lock, which also protects the map.
std::shared_ptr<vnet::Lobby> relay_client_locked(RelaySlot& slot, const std::string& host, uint16_t port) {
  const std::string key = host + ":" + std::to_string(port);
  auto it = slot.clients.find(key);
  if (it == slot.clients.end()) {
    vnet::RelayOptions o = slot.options;
    o.server = host;
    o.port = port;
    it = slot.clients.emplace(key, RelaySlot::Client{new_client(o), Clock::now()}).first;
  }
  it->second.used = Clock::now();
  return it->second.lobby;
}

std::shared_ptr<vnet::Lobby> auto_relay(const std::string& host, uint16_t port) {
  RelaySlot& slot = relay_slot();
  std::lock_guard<std::mutex> g(slot.lock);
  // With a fixed server the host and port passed in do not matter: the configured client is the
  // answer.
  if (!slot.auto_mode) return slot.shared;
  std::shared_ptr<vnet::Lobby> c = relay_client_locked(slot, host, port);
  // Kept as the shared client so that a session initialized later starts with this relay.
  slot.shared = c;
  const std::string text = host + ":" + std::to_string(port);
  if (text != slot.auto_relay) {
    slot.auto_relay = text;
    logf(LogLevel::info, kLinkplayTag, "ldn: auto: rooms go through the relay at %s", text.c_str());
  }
  return c;
}

// The relays on the LAN, probed at most every 2 s.
std::vector<vnet::FoundRelay> lan_relays() {
  Discovery& d = discovery();
  // Held through the probe, so a second scan waits for it and then takes its result instead of
  // sending another search.
  std::lock_guard<std::mutex> g(d.lock);
  const Clock::time_point now = Clock::now();
  // The flag is tested and not the list, so a search that found nothing is reused for 2 s as well.
  if (d.probed && now - d.at < kProbeReuse) return d.found;
  d.probed = true;
  ++d.probes;
  if (d.find)
    d.found = d.find(kProbeMs);
  else if (!d.targets.empty())
    d.found = vnet::discover_relays_at(d.targets, g_relay_port.load(), kProbeMs);
  else
    d.found = vnet::discover_relays(g_relay_port.load(), kProbeMs);
  // Taken after the probe, so that the 2 s do not include the search time.
  d.at = Clock::now();
  std::string text;
  for (const vnet::FoundRelay& r : d.found) text += vnet::ip_str(r.ip) + ":" + std::to_string(r.port) + " ";
  // Logs when the addresses or ports differ from the last list; a change in room counts alone is
  // not enough. listed lets a first empty list through, which would otherwise equal the initial
  // empty text.
  if (text != d.text || !d.listed) {
    d.text = text;
    d.listed = true;
    if (d.found.empty()) {
      logf(LogLevel::info, kLinkplayTag,
           "ldn: no Zaza Duze host found on the local network: the host has to pick the game's hosting entry in its "
           "menu first, and a firewall on either PC can block UDP/TCP port %u",
           g_relay_port.load());
      firewall_once();
    }
    for (const vnet::FoundRelay& r : d.found)
      logf(LogLevel::info, kLinkplayTag, "ldn: Zaza Duze host %s:%u (%s, %u open room%s)", vnet::ip_str(r.ip).c_str(), r.port,
           r.name.c_str(), r.open_rooms, r.open_rooms == 1 ? "" : "s");
  }
  return d.found;
}

// The rooms of the LAN relays, filled by scan threads. Scan and each of its
// threads hold it, so a thread that answers after Scan has given up writes
// into a list that is still there, just no longer read.
struct ScanResults {
  struct Relay {
    std::string host;
    uint16_t port = 0;
    uint64_t tag = 0;
    // Place in the search result, which restores a steady order after the threads have answered in
    // whatever order they finish.
    size_t order = 0;
    std::vector<vnet::Room> rooms;
  };
  std::mutex lock;
  std::condition_variable done;
  // Threads started that have not answered yet; Scan stops waiting at 0.
  size_t pending = 0;
  std::vector<Relay> relays;
};

// Stops at the first zero byte or at max, so a name that fills its field without a terminator is
// read correctly.
std::string cut_name(const uint8_t* p, size_t max) {
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

namespace linkplay_detail {

void set_lobby_factory(LobbyFactory make) {
  RelaySlot& slot = relay_slot();
  std::lock_guard<std::mutex> g(slot.lock);
  // Applies to clients made from now on; those in the slot stay as they are.
  slot.make = std::move(make);
}

void set_relay_finder(RelayFinder find) {
  Discovery& d = discovery();
  std::lock_guard<std::mutex> g(d.lock);
  d.find = std::move(find);
}

void set_hosting_address(uint32_t ip) {
  Hosting& h = hosting();
  std::lock_guard<std::mutex> g(h.lock);
  h.bind_ip = ip;
}

void set_relay_port(uint16_t port) { g_relay_port.store(port); }

void set_search_targets(std::vector<uint32_t> targets) {
  Discovery& d = discovery();
  std::lock_guard<std::mutex> g(d.lock);
  d.targets = std::move(targets);
}

int probes_for_tests() {
  Discovery& d = discovery();
  std::lock_guard<std::mutex> g(d.lock);
  return d.probes;
}

// Forgets the configuration, the clients and the search results. The factory, the finder, the
// search targets and a running host relay are left in place.
void reset_for_tests() {
  {
    RelaySlot& slot = relay_slot();
    std::lock_guard<std::mutex> g(slot.lock);
    slot.configured = slot.auto_mode = false;
    slot.options = {};
    slot.shared.reset();
    slot.clients.clear();
    slot.auto_relay.clear();
  }
  Discovery& d = discovery();
  std::lock_guard<std::mutex> g(d.lock);
  d.found.clear();
  d.probed = false;
  d.text.clear();
  d.listed = false;
  d.probes = 0;
  g_wide_version_logged = false;
}

// Puts the session variant into bits 12 to 14 of the version a room carries, so that players with
// different settings do not match. Version 5 with variant 3 becomes 0x3005; with variant 0 it
// stays 5.
uint16_t wire_version(uint16_t version) {
  const uint8_t variant = own_variant(nullptr);
  if (variant == 0) return version;
  // Such a version already uses the bits above 11, and adding the variant would turn it into
  // another version, so it goes out unchanged.
  if (version >= 4096) {
    if (!g_wide_version_logged.exchange(true))
      logf(LogLevel::warning, kLinkplayTag,
           "ldn: the game's local communication version 0x%04x uses bits 12..15: the session variant is not sent",
           version);
    return version;
  }
  return static_cast<uint16_t>(version | (variant & 7) << 12);
}

// A 48-bit name for a relay: the first six bytes of the SHA-256 of its version text, byte 0
// lowest. 0 is kept for a relay without a version text, hence a hash that comes out as 0 is raised
// to 1.
uint64_t relay_tag(const std::string& server_version) {
  if (server_version.empty()) return 0;
  const auto d = vnet::sha256(server_version.data(), server_version.size());
  uint64_t tag = 0;
  for (int i = 5; i >= 0; --i) tag = tag << 8 | d[static_cast<size_t>(i)];
  return std::max<uint64_t>(tag, 1);
}

// Writes the network record the game reads from a relay room. The ids in it follow from the room
// and tag alone, so a scan and a later join describe the room alike. own_ip 0, as scans pass it,
// means that no member is this player.
void make_info(const vnet::Room& room, uint8_t policy, uint32_t own_ip, const std::string& own_name, uint64_t tag,
               uint8_t* out) {
  // Node slots without a member and fields not written below have to read as zero, since the
  // buffer is used again for other rooms.
  std::memset(out, 0, kInfo);
  put64(out + ni::kIntent, room.comm_id);
  put16(out + ni::kIntent + 10, room.scene_id);
  uint8_t* sid = out + ni::kSessionId;
  // The session id holds a marker in bytes 0 to 3, the room id in 4 to 7 and the tag in 8 to 13.
  // room_reference reads it back on Connect, so both must keep this layout.
  std::memcpy(sid, "brvR", 4);
  put32(sid + 4, room.room_id);
  for (int i = 0; i < 6; ++i) sid[8 + i] = static_cast<uint8_t>(tag >> (8 * i));
  uint8_t* bssid = out + ni::kBssid;
  // 0x02 marks a locally administered MAC address, so it cannot clash with a manufacturer's.
  bssid[0] = 0x02;
  if (tag != 0) {
    // Rooms with the same id on two relays get different addresses through the low three bytes of
    // the tag.
    bssid[1] = static_cast<uint8_t>(tag);
    bssid[2] = static_cast<uint8_t>(tag >> 8);
    bssid[3] = static_cast<uint8_t>(tag >> 16);
  } else {
    bssid[1] = 0x00;
    bssid[2] = 0xA9;
    bssid[3] = 0xFE;
  }
  bssid[4] = static_cast<uint8_t>(room.room_id);
  bssid[5] = 0x01;
  // The tag takes the upper 48 bits and the low half of the room id the other 16: tag 1 and room 2
  // give 0x10002. Without a tag it is the room id alone.
  const uint64_t second = tag != 0 ? (tag << 16) + (room.room_id & 0xFFFF) : room.room_id;
  char ssid[40];
  // Two 64-bit numbers of 16 hex digits each make 32 characters. The terminator is not copied, as
  // the length has its own field.
  std::snprintf(ssid, sizeof ssid, "%016llx%016llx", static_cast<unsigned long long>(room.comm_id),
                static_cast<unsigned long long>(second));
  out[ni::kSsidLength] = 32;
  std::memcpy(out + ni::kSsid, ssid, 32);
  static constexpr uint16_t kChannels[3] = {1, 6, 11};
  // The channel follows from the room id and so stays the same from scan to scan: room 4 gives 4 %
  // 3 = 1, which is channel 6.
  put16(out + ni::kChannel, kChannels[room.room_id % 3]);
  out[ni::kLinkLevel] = 3;
  out[ni::kNetworkType] = 2;
  // Hashing the session id lets each member work out the same parameter without its being sent.
  const auto digest = vnet::sha256(sid, 16);
  std::memcpy(out + ni::kSecurityParameter, digest.data(), 16);
  put16(out + ni::kSecurityMode, room.security_mode);
  out[ni::kAcceptPolicy] = policy;
  out[ni::kNodeCountMax] = room.max_nodes;
  uint16_t version = room.game_version;
  // Takes the variant out again so that the game sees its own version: 0x3005 becomes 5. With bit
  // 15 set the bits belong to the version itself and are left alone.
  if ((version & 0x8000) == 0) version &= static_cast<uint16_t>(~0x7000);
  uint8_t count = 0;
  for (const vnet::RoomNode& m : room.nodes) {
    // The record has eight node slots, and a higher number would write past them.
    if (m.node > 7) continue;
    // The node number picks the slot, not the place in the list, so a member keeps its slot when
    // another leaves.
    uint8_t* e = out + ni::kNodes + coop::kNodeInfoSize * m.node;
    put32(e + nd::kAddress, m.ip);
    std::memcpy(e + nd::kMac, m.mac.data(), 6);
    // The same three tag bytes as in the network's address, so members of rooms on different
    // relays do not share one.
    if (tag != 0) {
      e[nd::kMac + 1] = static_cast<uint8_t>(tag);
      e[nd::kMac + 2] = static_cast<uint8_t>(tag >> 8);
      e[nd::kMac + 3] = static_cast<uint8_t>(tag >> 16);
    }
    e[nd::kNodeId] = m.node;
    e[nd::kConnected] = 1;
    // This player's entry shows the name the game gave, in preference to the relay's.
    const std::string& name = own_ip != 0 && m.ip == own_ip && !own_name.empty() ? own_name : m.name;
    // A longer name is cut to 32 bytes and then shortened while the first byte left out continues
    // a character. A three-byte character in bytes 31 to 33 thus gives n = 31 and is dropped
    // whole.
    size_t n = std::min<size_t>(name.size(), 32);
    // Never half a UTF-8 sequence.
    if (n < name.size())
      while (n > 0 && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80) --n;
    std::memcpy(e + nd::kUserName, name.data(), n);
    put16(e + nd::kVersion, version);
    ++count;
  }
  out[ni::kNodeCount] = count;
  // A larger block is cut to the field, and the size written is that of the cut block.
  const size_t adv = std::min<size_t>(room.advertise.size(), coop::kAdvertiseMax);
  put16(out + ni::kAdvertiseSize, static_cast<uint16_t>(adv));
  if (adv) std::memcpy(out + ni::kAdvertise, room.advertise.data(), adv);
  put64(out + ni::kAuthenticationId, second);
}

// Turns a relay's refusal into a result for the game. scanned is the room's version as the scan
// gave it, variant included, or -1 if the room was not listed; version and host_version are
// without this PC's variant.
uint32_t join_result(int error, uint32_t room_id, int scanned, uint16_t version, uint16_t host_version) {
  switch (error) {
    case vnet::kErrFull:
      return kFull;
    case vnet::kErrNotFound:
    case vnet::kErrRoomCode:
      return kNoNetwork;
    case vnet::kErrRejected:
      return kRefused;
    case vnet::kErrTimeout:
      return kNoAnswer;
    case vnet::kErrGameVersion:
      break;
    default:
      return kJoinIncomplete;
  }
  std::string label;
  const uint8_t own = own_variant(&label);
  if (scanned >= 0) {
    const uint16_t sv = static_cast<uint16_t>(scanned);
    // Undoes wire_version: 0x3005 gives variant 3. A version with bit 15 set carries none and
    // counts as 0.
    const uint8_t host = (sv & 0x8000) == 0 ? (sv >> 12) & 7 : 0;
    // The versions agree apart from the variant bits, so a setting is the cause. With scanned
    // 0x3005, version 5 and no variant here, host is 3 and own 0, and the log says that the host
    // has it on.
    if (host != own && (sv & ~0x7000) == (version & ~0x7000)) {
      const char* what = label.empty() ? "a gameplay setting" : label.c_str();
      if (host != 0 && own != 0)
        logf(LogLevel::warning, kLinkplayTag, "ldn: Connect to room %u refused: its session variant is %u, this PC's %u (%s)",
             room_id, host, own, what);
      else if (own != 0)
        logf(LogLevel::warning, kLinkplayTag,
             "ldn: Connect to room %u refused: the host has %s off, this PC has it on. Every player of a session "
             "needs the same setting",
             room_id, what);
      else
        logf(LogLevel::warning, kLinkplayTag,
             "ldn: Connect to room %u refused: the host has %s on (session variant %u), this PC has it off. Every "
             "player of a session needs the same setting",
             room_id, what, host);
      // Neither side has the older game, so a lower or higher version result would mislead the
      // player.
      return kRefused;
    }
  }
  return version < host_version ? kVersionLower : kVersionHigher;
}

}  // namespace linkplay_detail

using linkplay_detail::make_info;
using linkplay_detail::relay_tag;
using linkplay_detail::wire_version;

struct Ldn::Fields {
  // Given out through command_lock for the command layer; the methods here lock the mutex below
  // instead.
  std::mutex cmd_lock;
  // Guards the fields below and lobby_. Calls to the lobby are made with it released, because the
  // lobby's events arrive in on_room and on_left, which take it.
  std::mutex lock;
  std::condition_variable wake;
  ServiceEvent event;
  // 0 not initialized, 1 initialized, 2 access point open, 3 hosting a network, 4 station open, 5
  // joined to a network.
  uint32_t state = 0;
  uint16_t reason = 0;
  bool auto_mode = false;
  uint32_t room_id = 0;
  uint32_t own_ip = 0;
  // The current network as the game reads it, rebuilt with each room state and zeroed on leaving.
  std::array<uint8_t, kInfo> info{};
  uint8_t policy = 0;
  std::vector<uint8_t> advertise;
  std::string name;
  // The address last known in each node slot, 0 for an empty one; a new room state is compared
  // with it.
  uint32_t seen[8] = {};
  // Bit 1 for an arrival and bit 2 for a departure, gathered per slot until latest_update reads
  // them.
  uint8_t changes[8] = {};
  uint64_t tag = 0;
  // Leads from a relay's tag back to its address. Connect receives a session id with the tag in
  // it, not an address.
  std::map<uint64_t, std::pair<std::string, uint16_t>> scanned_relays;
  // Versions with the variant bits still in them, by relay tag and room id. The game's own record
  // has lost those bits, and join_result needs them.
  std::map<std::pair<uint64_t, uint32_t>, uint16_t> versions;
  // Set while hosting; a visitor uses the lobby's link directly.
  std::shared_ptr<vnet::HoldLink> hold;
  uint64_t room_events = 0;  // counts room states, for the join wait
};

Ldn::Ldn(bool native_configured) : native_configured_(native_configured), f_(std::make_unique<Fields>()) {}

// The events hold this object weakly, so a client shared with a later
// object keeps that object's events.
Ldn::~Ldn() {
  // The process's current link can share this object, so dropping the pointer here would not end
  // it.
  if (f_->hold) f_->hold->detach();
}

std::mutex* Ldn::command_lock() { return &f_->cmd_lock; }

uint32_t Ldn::state() {
  std::lock_guard<std::mutex> g(f_->lock);
  return f_->state;
}

void Ldn::set_state_locked(uint32_t state) {
  // No change, no signal: the game is not woken for a state it already has.
  if (f_->state == state) return;
  logf(LogLevel::info, kLinkplayTag, "ldn: state %u -> %u", f_->state, state);
  f_->state = state;
  f_->event.signal();
}

void Ldn::set_state(uint32_t state) {
  std::lock_guard<std::mutex> g(f_->lock);
  set_state_locked(state);
}

void Ldn::install_events(const std::shared_ptr<vnet::Lobby>& client) {
  if (!client) return;
  // Needs this object to be owned by a shared_ptr, as LdnService does. Capturing that pointer
  // itself would let the client keep a closed session alive.
  std::weak_ptr<Ldn> weak = std::static_pointer_cast<Ldn>(shared_from_this());
  vnet::LobbyEvents ev;
  ev.room_changed = [weak](const vnet::Room& room) {
    if (auto self = weak.lock()) self->on_room(room);
  };
  ev.left = [weak](vnet::LeftReason r) {
    if (auto self = weak.lock()) self->on_left(static_cast<uint16_t>(r));
  };
  client->set_events(std::move(ev));
}

void Ldn::on_room(const vnet::Room& room) {
  std::lock_guard<std::mutex> g(f_->lock);
  ++f_->room_events;
  // Comes before the state test because join waits for a room state while still in state 4.
  f_->wake.notify_all();
  // States for another room, or from before join has finished, do not touch the record; join
  // fetches the room itself.
  if ((f_->state == 3 || f_->state == 5) && room.room_id == f_->room_id) {
    apply_room_locked(room);
    f_->event.signal();
  }
}

void Ldn::on_left(uint16_t r) {
  std::shared_ptr<vnet::HoldLink> hold;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    f_->wake.notify_all();
    // A leave that this side began has already changed the state, so its event ends here and
    // cannot overwrite the reason.
    if (f_->state != 3 && f_->state != 5) return;
    const bool hosting = f_->state == 3;
    // Reasons 1, 2 and 3 from the relay become 3, 5 and 4. Others give 4 to a host and 6 to a
    // visitor.
    f_->reason = r == 1 ? 3 : r == 2 ? 5 : r == 3 ? 4 : hosting ? 4 : 6;
    logf(LogLevel::info, kLinkplayTag, "ldn: left room %u (reason %d)", f_->room_id, static_cast<int>(r));
    // Taken out under the lock and detached after it, so the link's own work does not run with the
    // lock held.
    hold = std::move(f_->hold);
    f_->room_id = f_->own_ip = 0;
    f_->info.fill(0);
    std::fill(std::begin(f_->seen), std::end(f_->seen), 0u);
    std::fill(std::begin(f_->changes), std::end(f_->changes), uint8_t{0});
    // Back to the open access point or station, so the game can create or scan again without
    // opening it anew.
    set_state_locked(hosting ? 2 : 4);
  }
  vnet::set_current_link(nullptr);
  if (hold) hold->detach();
}

// Rebuilds the record and notes who came and went. The caller holds the lock and has set own_ip,
// name, tag and hold beforehand, as they are used here.
void Ldn::apply_room_locked(const vnet::Room& room) {
  make_info(room, f_->policy, f_->own_ip, f_->name, f_->tag, f_->info.data());
  std::vector<uint32_t> members;
  for (size_t k = 0; k < 8; ++k) {
    uint32_t ip = 0;
    for (const vnet::RoomNode& m : room.nodes)
      if (m.node == k) ip = m.ip;
    if (ip != f_->seen[k]) {
      // A slot that passes straight from one player to another gets both bits, 2 | 1 = 3.
      if (f_->seen[k] != 0) f_->changes[k] |= 2;
      if (ip != 0) f_->changes[k] |= 1;
      f_->seen[k] = ip;
    }
    if (ip != 0) members.push_back(ip);
  }
  // The hold link follows the membership, so it has to hear of each new room state.
  if (f_->hold) f_->hold->members(members);
}

void Ldn::apply_room(const vnet::Room& room) {
  std::lock_guard<std::mutex> g(f_->lock);
  apply_room_locked(room);
}

// Passes the hold link the members whose entries the game has just been given. Callers release the
// lock first, since it is taken again here.
void Ldn::admit_read() {
  std::lock_guard<std::mutex> g(f_->lock);
  if (!f_->hold) return;
  std::vector<uint32_t> seen;
  for (uint32_t ip : f_->seen)
    if (ip != 0) seen.push_back(ip);
  f_->hold->admit(seen);
}

void Ldn::adopt(std::shared_ptr<vnet::Lobby> client) {
  std::shared_ptr<vnet::Lobby> old;
  std::shared_ptr<vnet::HoldLink> hold;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    // A client is not exchanged under a running network; the room would be left without anyone to
    // leave it.
    if (client == lobby_ || f_->state == 3 || f_->state == 5) return;
    hold = std::move(f_->hold);
    old = std::move(lobby_);
    lobby_ = client;
  }
  if (hold) hold->detach();
  if (old) {
    // The current link is cleared only if it belongs to the old client, so another session's link
    // stays.
    if (old->link() && vnet::current_link() == old->link()) vnet::set_current_link(nullptr);
    // From here on the old client, which the slot may keep for later, does not report to this
    // session.
    old->set_events({});
  }
  install_events(client);
}

// The common way out for close, destroy, disconnect and shutdown. Outside a network it just sets
// the state; the reason is recorded when a network was really left.
void Ldn::leave_network(uint32_t state, uint16_t reason) {
  std::shared_ptr<vnet::Lobby> leaving;
  std::shared_ptr<vnet::HoldLink> hold;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    if (f_->state == 3 || f_->state == 5) {
      hold = std::move(f_->hold);
      leaving = lobby_;
      f_->room_id = 0;
      f_->info.fill(0);
      std::fill(std::begin(f_->seen), std::end(f_->seen), 0u);
      std::fill(std::begin(f_->changes), std::end(f_->changes), uint8_t{0});
      f_->reason = reason;
    }
    // Changed before the lobby is told, so a left event caused by leave() finds no network and
    // does nothing.
    set_state_locked(state);
  }
  // The game's traffic is cut off from the link before the link is detached and the room left.
  if (hold || leaving) vnet::set_current_link(nullptr);
  if (hold) hold->detach();
  if (leaving) leaving->leave();
}

void Ldn::shutdown() {
  leave_network(0, 1);
  std::shared_ptr<vnet::Lobby> client;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    client = std::move(lobby_);
  }
  // Takes this session's events off the client without ending it, because the relay slot can hand
  // the same client to the next session.
  if (client) client->set_events({});
}

// Hosts a room: in auto mode it first makes sure of a relay in this process, then creates the room
// there, wraps the link and enters state 3. Errors before that leave the state at 2, so the game
// can try again.
uint32_t Ldn::create(const uint8_t* security, const uint8_t* user, const uint8_t* config) {
  bool auto_mode;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    if (f_->state != 2) return kWrongState;
    auto_mode = f_->auto_mode;
  }
  // The same layout that network_config writes: scene at byte 10, most nodes at 18, version at 20.
  const uint8_t max = config[18];
  const uint16_t pass_size = get16(security + 2);
  if (max < 1 || max > 8 || pass_size > 64) return kBadArgument;
  if (auto_mode) {
    Hosting& h = hosting();
    // Held over the start, so two sessions that host together do not both try to open the port.
    std::lock_guard<std::mutex> g(h.lock);
    if (!h.server) {
      vnet::RelayServerOptions o;
      o.port = g_relay_port.load();
      o.password = setting(keys::kNetPassword);
      {
        RelaySlot& slot = relay_slot();
        // Taken inside the hosting lock. Code that needs both must keep this order, or two threads
        // could wait for each other.
        std::lock_guard<std::mutex> sg(slot.lock);
        o.name = slot.options.nickname;
      }
      // The random part makes the text differ from start to start, and relay_tag hashes a server's
      // version text. Two hosts on the same build thus get different tags.
      o.version = std::string("zolt relay (") + vnet::build_stamp() + ") #" + vnet::room_code_new();
      o.udp = true;
      o.keepalive_timeout_ms = 15000;
      o.bind_ip = h.bind_ip;
      std::string error;
      bool in_use = false;
      h.server = vnet::RelayServer::start(o, &error, &in_use);
      if (h.server) {
        // Lists the addresses visitors can use, leaving out IPv4 link-local ones.
        for (const vnet::LocalAddr& a : vnet::local_ipv4())
          if ((a.ip & 0xFFFF0000u) != 0xA9FE0000u)
            logf(LogLevel::info, kLinkplayTag, "ldn: hosting: visitors with [net] server set reach this PC at %s:%u (%s)",
                 vnet::ip_str(a.ip).c_str(), h.server->port(), a.name.c_str());
        firewall_once();
      } else if (error != h.last_error) {
        // A failed start does not end the call. If the port is taken by another relay on this PC,
        // the room is created there; otherwise creating it fails further down.
        h.last_error = error;
        if (in_use)
          logf(LogLevel::info, kLinkplayTag,
               "ldn: hosting: %s on this PC (the launcher's relay or another game): hosting on that relay",
               error.c_str());
        else
          logf(LogLevel::error, kLinkplayTag, "ldn: hosting: cannot start the relay: %s", error.c_str());
      }
    }
  }
  // The host reaches the relay over loopback as an ordinary client, whether this process or
  // another one runs it.
  if (auto_mode) adopt(auto_relay("127.0.0.1", g_relay_port.load()));
  std::shared_ptr<vnet::Lobby> client;
  std::string name = cut_name(user, 32);
  vnet::RoomConfig rc;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    // Read again after adopt, which may have put another client in.
    client = lobby_;
    rc.advertise = f_->advertise;
    f_->name = name;
  }
  if (!client) return kNoDevice;
  rc.comm_id = get64(config);
  rc.scene_id = get16(config + 10);
  const uint16_t game_version = get16(config + 20);
  // With the variant added, the relay refuses a player whose setting differs, since the versions
  // no longer match.
  rc.game_version = wire_version(game_version);
  rc.max_nodes = max;
  rc.security_mode = static_cast<uint8_t>(get16(security));
  rc.passphrase = vnet::passphrase_hash(security + 4, pass_size);
  vnet::Joined joined;
  const int err = client->create(rc, &joined);
  if (err != vnet::kOk) {
    logf(LogLevel::warning, kLinkplayTag, "ldn: CreateNetwork failed: %s", vnet::lobby_err_str(err));
    return kNoDevice;
  }
  const uint64_t tag = relay_tag(client->server_version());
  vnet::Room room = client->room();
  // The relay's room state may not be here yet. A room with this node alone is then made from the
  // request, so the game has a record at once; the next room state replaces it.
  if (room.room_id != joined.room_id || room.nodes.empty()) {
    room = {};
    room.room_id = joined.room_id;
    room.comm_id = rc.comm_id;
    room.scene_id = rc.scene_id;
    room.game_version = rc.game_version;
    room.max_nodes = rc.max_nodes;
    room.security_mode = rc.security_mode;
    room.advertise = rc.advertise;
    vnet::RoomNode self;
    self.node = 0;
    self.ip = joined.ip;
    self.mac = {0x02, 0x00, 0xA9, 0xFE, static_cast<uint8_t>(joined.ip >> 8), static_cast<uint8_t>(joined.ip)};
    self.name = name;
    room.nodes.push_back(self);
  }
  auto hold = std::make_shared<vnet::HoldLink>(client->link(), kHoldMs, kHoldMax);
  std::shared_ptr<vnet::HoldLink> old;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    f_->tag = tag;
    f_->room_id = joined.room_id;
    f_->own_ip = joined.ip;
    f_->reason = 0;
    // With the slots emptied, apply_room_locked reports those present as new arrivals.
    std::fill(std::begin(f_->seen), std::end(f_->seen), 0u);
    std::fill(std::begin(f_->changes), std::end(f_->changes), uint8_t{0});
    old = std::move(f_->hold);
    // In place before the room is applied, since that passes the members on to it.
    f_->hold = hold;
    apply_room_locked(room);
  }
  if (old) old->detach();
  // Made current before state 3 is signalled, so a game that reacts to the signal finds the link
  // ready.
  vnet::set_current_link(hold);
  std::string label;
  const uint8_t variant = own_variant(&label);
  // What really went out: a wide game version is sent without the variant, and the log must not
  // claim one then.
  const uint8_t sent = (rc.game_version & 0x8000) == 0 ? (rc.game_version >> 12) & 7 : 0;
  if (variant != 0 && sent == variant)
    logf(LogLevel::info, kLinkplayTag, "ldn: created room %u as %s with %s (session variant %u: only players with it can join)",
         joined.room_id, vnet::ip_str(joined.ip).c_str(), label.c_str(), variant);
  else
    logf(LogLevel::info, kLinkplayTag, "ldn: created room %u as %s", joined.room_id, vnet::ip_str(joined.ip).c_str());
  set_state(3);
  return 0;
}

// Joins a room in steps: find the relay by its tag, ask it to take this node, wait until the room
// state names host and node, then publish record and link. The state becomes 5 at the very end; a
// failure on the way leaves it unchanged.
uint32_t Ldn::join(uint32_t room_id, uint64_t tag, uint16_t host_version, const uint8_t* security, const uint8_t* user,
                   uint16_t version) {
  bool auto_mode;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    if (f_->state == 0) return kWrongState;
    auto_mode = f_->auto_mode;
    if (auto_mode && tag != 0 && room_id != 0) {
      if (f_->state != 4) return kWrongState;
      auto it = f_->scanned_relays.find(tag);
      if (it == f_->scanned_relays.end()) {
        logf(LogLevel::warning, kLinkplayTag, "ldn: Connect to room %u: its relay is not one a Scan found", room_id);
        return kNoNetwork;
      }
      // Copied, because another scan could change the map while the lock is released.
      const auto where = it->second;
      // adopt takes this mutex itself, so it is released for the call and taken again afterwards,
      // as the guard unlocks it at the end of the block.
      f_->lock.unlock();
      adopt(auto_relay(where.first, where.second));
      f_->lock.lock();
    }
  }
  std::shared_ptr<vnet::Lobby> client;
  int scanned = -1;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    client = lobby_;
    if (!client) return kNoNetwork;
    // Tested again because the lock was released in between and the game may have closed the
    // station.
    if (f_->state != 4) return kWrongState;
    if (get16(security + 2) > 64) return kBadArgument;
    f_->name = cut_name(user, 32);
    // Room 0 is what room_reference gives for a session id that did not come from this back end.
    if (room_id == 0) return kNoNetwork;
    auto v = f_->versions.find({tag, room_id});
    if (v != f_->versions.end()) scanned = v->second;
  }
  const uint64_t client_tag = relay_tag(client->server_version());
  // The address may by now belong to a relay that was restarted, where the same room number would
  // be another room.
  if (auto_mode && tag != 0 && client_tag != tag) {
    logf(LogLevel::warning, kLinkplayTag, "ldn: Connect to room %u: its relay is not the one the Scan listed any more",
         room_id);
    return kNoNetwork;
  }
  vnet::Joined joined;
  const vnet::Key16 pass = vnet::passphrase_hash(security + 4, get16(security + 2));
  // The relay gets the version with this PC's variant, while join_result below takes the game's
  // plain one.
  const int err = client->join(room_id, static_cast<int16_t>(wire_version(version)), pass, &joined);
  if (err != vnet::kOk) {
    logf(LogLevel::warning, kLinkplayTag, "ldn: Connect to room %u failed: %s", room_id, vnet::lobby_err_str(err));
    return linkplay_detail::join_result(err, room_id, scanned, version, host_version);
  }
  // The room's state must list the host and this node before the game sees it.
  auto lists = [&](const vnet::Room& r) {
    bool host = false, self = false;
    for (const vnet::RoomNode& m : r.nodes) {
      host |= m.node == 0;
      self |= m.ip == joined.ip;
    }
    return r.room_id == joined.room_id && host && self;
  };
  const Clock::time_point end = Clock::now() + kJoinWait;
  bool ok = false, gone = false;
  vnet::Room room;
  std::unique_lock<std::mutex> g(f_->lock);
  for (int step = 0; step < 200; ++step) {
    // The client is asked without the lock, since its events need the lock to get through on_room.
    g.unlock();
    room = client->room();
    const bool in = client->in_room();
    g.lock();
    if (lists(room)) {
      ok = true;
      break;
    }
    // Room id 0 means that no state has come yet and the wait goes on; another room, or no longer
    // being in one, ends it.
    if (!in || (room.room_id != 0 && room.room_id != joined.room_id)) {
      gone = true;
      break;
    }
    if (Clock::now() >= end) break;
    // on_room ends the pause early. 200 steps of up to 50 ms would come to 10 s, so with full
    // pauses the 5 s deadline stops the loop first.
    f_->wake.wait_for(g, std::chrono::milliseconds(50));
  }
  if (!ok) {
    g.unlock();
    logf(LogLevel::warning, kLinkplayTag, "ldn: Connect to room %u: %s, leaving", room_id,
         gone ? "out of the room before its state came" : "no room state listing this node within 5 s");
    // The relay has already accepted this node, so it must be told, or the node would remain in
    // the room as a member.
    client->leave();
    return kJoinIncomplete;
  }
  f_->tag = client_tag;
  f_->room_id = room.room_id;
  f_->own_ip = joined.ip;
  f_->reason = 0;
  std::fill(std::begin(f_->seen), std::end(f_->seen), 0u);
  std::fill(std::begin(f_->changes), std::end(f_->changes), uint8_t{0});
  apply_room_locked(room);
  g.unlock();
  // As in create, the link is current before the state change is signalled.
  vnet::set_current_link(client->link());
  logf(LogLevel::info, kLinkplayTag, "ldn: joined room %u as %s (node %u)", room.room_id, vnet::ip_str(joined.ip).c_str(),
       joined.node);
  set_state(5);
  return 0;
}

uint32_t Ldn::network_info(NetworkInfo* out) {
  {
    std::lock_guard<std::mutex> g(f_->lock);
    if (f_->state != 3 && f_->state != 5) return kWrongState;
    std::memcpy(out->data(), f_->info.data(), kInfo);
  }
  // Called once the game's copy is made and the lock is free, so the hold link hears of members
  // the game can now know.
  admit_read();
  return 0;
}

uint32_t Ldn::ipv4(uint32_t* address, uint32_t* mask) {
  std::lock_guard<std::mutex> g(f_->lock);
  if (f_->state != 3 && f_->state != 5) return kWrongState;
  *address = f_->own_ip;
  *mask = 0xFFFFFF00u;
  return 0;
}

uint16_t Ldn::disconnect_reason() {
  std::lock_guard<std::mutex> g(f_->lock);
  return f_->reason;
}

// The 16-byte parameter is followed by the session id. connect_private finds the room through that
// second half.
uint32_t Ldn::security_parameter(SecurityParameter* out) {
  std::lock_guard<std::mutex> g(f_->lock);
  if (f_->state != 3 && f_->state != 5) return kWrongState;
  std::memcpy(out->data(), f_->info.data() + ni::kSecurityParameter, 16);
  std::memcpy(out->data() + 16, f_->info.data() + ni::kSessionId, 16);
  return 0;
}

uint32_t Ldn::network_config(NetworkConfig* out) {
  std::lock_guard<std::mutex> g(f_->lock);
  if (f_->state != 3 && f_->state != 5) return kWrongState;
  uint8_t* c = out->data();
  std::memset(c, 0, out->size());
  // The intent block takes bytes 0 to 15, the channel 16, the node limit 18, and node 0's version
  // 20, where create expects them.
  std::memcpy(c, f_->info.data(), 16);
  std::memcpy(c + 16, f_->info.data() + ni::kChannel, 2);
  c[18] = f_->info[ni::kNodeCountMax];
  std::memcpy(c + 20, f_->info.data() + ni::kNodes + nd::kVersion, 2);
  return 0;
}

uint32_t Ldn::state_event() { return f_->event.new_handle(); }

uint32_t Ldn::latest_update(NetworkInfo* info, NodeChanges* changes) {
  {
    std::lock_guard<std::mutex> g(f_->lock);
    if (f_->state != 3 && f_->state != 5) return kWrongState;
    std::memcpy(info->data(), f_->info.data(), kInfo);
    for (size_t k = 0; k < 8; ++k) (*changes)[k] = f_->changes[k];
    // Cleared under the same lock as the copy, so a change is reported once and one that arrives
    // in between is not lost.
    std::fill(std::begin(f_->changes), std::end(f_->changes), uint8_t{0});
  }
  admit_read();
  return 0;
}

// Collects matching rooms as records, up to capacity of them. In auto mode it asks the relays
// found on the LAN in parallel, otherwise the one client. A relay that fails just adds nothing,
// and the scan still succeeds.
uint32_t Ldn::scan(const ScanFilter& scan_filter, size_t capacity, std::vector<uint8_t>* found) {
  uint32_t st;
  bool auto_mode;
  std::shared_ptr<vnet::Lobby> client;
  uint32_t own_room;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    st = f_->state;
    auto_mode = f_->auto_mode;
    client = lobby_;
    own_room = f_->room_id;
  }
  if (st == 0) return kWrongState;
  // With local wireless off there is neither client nor auto mode, and a scan in state 1 succeeds
  // with an empty result.
  if ((client || auto_mode) && st == 1) return kWrongState;
  const uint8_t* filter = scan_filter.data();
  // Bit 0 of the flags switches on the communication id and bit 5 the scene. Without them 0 and
  // 0xFFFF go to the relay instead.
  const uint32_t flags = get32(filter + 92);
  const uint64_t comm_id = (flags & 1) ? get64(filter) : 0;
  const uint16_t scene = (flags & 32) ? get16(filter + 10) : 0xFFFF;
  uint32_t written = 0;
  std::vector<uint8_t> info(kInfo);
  auto put = [&](const vnet::Room& room, uint64_t tag) {
    // The limit counts records, not bytes.
    if (written >= capacity) return;
    make_info(room, 0, 0, {}, tag, info.data());
    if (!coop::scan_filter_passes(info.data(), filter, ~(1u | 32u))) return;  // the id and scene went to the relay
    found->insert(found->end(), info.begin(), info.end());
    ++written;
  };
  if (auto_mode && (st == 2 || st == 4) && capacity >= 1) {
    const std::vector<vnet::FoundRelay> found = lan_relays();
    bool with_code;
    {
      RelaySlot& slot = relay_slot();
      std::lock_guard<std::mutex> g(slot.lock);
      with_code = slot.options.room_key != vnet::Key16{};
    }
    auto results = std::make_shared<ScanResults>();
    size_t order = 0;
    for (const vnet::FoundRelay& r : found) {
      ++order;
      // A relay without open rooms is skipped to save the time, except when a room code is set: a
      // room tied to the code may be there without being in that count.
      if (r.open_rooms == 0 && !with_code) continue;
      const std::string host = vnet::ip_str(r.ip);
      std::shared_ptr<vnet::Lobby> c;
      {
        RelaySlot& slot = relay_slot();
        std::lock_guard<std::mutex> g(slot.lock);
        c = relay_client_locked(slot, host, r.port);
      }
      {
        std::lock_guard<std::mutex> g(results->lock);
        // Counted before the thread starts; otherwise the wait below could see 0 and end too soon.
        ++results->pending;
      }
      // Everything is captured by value, the client as a shared pointer, since the thread is
      // detached and can outlast this call.
      std::thread([results, c, host, port = r.port, order, comm_id, scene] {
        std::vector<vnet::Room> rooms;
        const int err = c->scan(comm_id, scene, &rooms);
        ScanResults::Relay relay{host, port, relay_tag(c->server_version()), order, std::move(rooms)};
        if (err != vnet::kOk)
          logf(LogLevel::debug, kLinkplayTag, "ldn: scan of the relay at %s:%u failed: %s", host.c_str(), port,
               vnet::lobby_err_str(err));
        std::lock_guard<std::mutex> g(results->lock);
        if (err == vnet::kOk) results->relays.push_back(std::move(relay));
        // Lowered after a failure as well, or one dead relay would make the scan wait its full
        // time.
        --results->pending;
        results->done.notify_all();
      }).detach();
    }
    std::vector<ScanResults::Relay> relays;
    {
      std::unique_lock<std::mutex> g(results->lock);
      results->done.wait_for(g, kScanBound, [&] { return results->pending == 0; });
      // Copied rather than moved, because a late thread may still add to the shared list.
      relays = results->relays;
    }
    // Relays on this PC come first, then the order of the search. The game's list therefore does
    // not jump with the speed of the answers, and local rooms come first when capacity is short.
    std::stable_sort(relays.begin(), relays.end(), [](const ScanResults::Relay& a, const ScanResults::Relay& b) {
      const bool la = a.host.rfind("127.", 0) == 0, lb = b.host.rfind("127.", 0) == 0;
      if (la != lb) return la;
      return a.order < b.order;
    });
    {
      std::lock_guard<std::mutex> g(f_->lock);
      // Noted before the game sees the rooms, so that a Connect to one of them finds its relay and
      // raw version.
      for (const ScanResults::Relay& r : relays) {
        f_->scanned_relays[r.tag] = {r.host, r.port};
        for (const vnet::Room& room : r.rooms) f_->versions[{r.tag, room.room_id}] = room.game_version;
      }
    }
    for (const ScanResults::Relay& r : relays)
      for (const vnet::Room& room : r.rooms) put(room, r.tag);
  } else if (client && capacity >= 1) {
    std::vector<vnet::Room> rooms;
    const int err = client->scan(comm_id, scene, &rooms);
    if (err != vnet::kOk) logf(LogLevel::debug, kLinkplayTag, "ldn: scan failed: %s", vnet::lobby_err_str(err));
    const uint64_t tag = relay_tag(client->server_version());
    {
      std::lock_guard<std::mutex> g(f_->lock);
      for (const vnet::Room& room : rooms) f_->versions[{tag, room.room_id}] = room.game_version;
    }
    // The room this session is in does not show up in its own scan.
    for (const vnet::Room& room : rooms)
      if (room.room_id != own_room) put(room, tag);
  }
  return 0;
}

uint32_t Ldn::open_access_point() {
  std::lock_guard<std::mutex> g(f_->lock);
  if (f_->state != 1) return kWrongState;
  set_state_locked(2);
  return 0;
}

uint32_t Ldn::close_access_point() {
  const uint32_t st = state();
  if (st != 2 && st != 3) return kWrongState;
  // The state becomes 1 either way, but reason 3 is recorded only if a network was open.
  leave_network(1, 3);
  return 0;
}

uint32_t Ldn::create_network(const CreateNetworkArgs& args) {
  return create(args.security.data(), args.user.data(), args.network.data());
}

uint32_t Ldn::create_network_private(const CreateNetworkArgs& args) {
  return create(args.security.data(), args.user.data(), args.network.data());
}

uint32_t Ldn::destroy_network() {
  if (state() != 3) return kWrongState;
  leave_network(2, 3);
  return 0;
}

uint32_t Ldn::reject(uint32_t ip) {
  std::shared_ptr<vnet::Lobby> client;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    if (f_->state != 3) return kWrongState;
    bool member = false;
    // Starts at 1 because slot 0 is the host, who cannot reject itself.
    for (size_t k = 1; k < 8; ++k) {
      const uint8_t* e = f_->info.data() + ni::kNodes + coop::kNodeInfoSize * k;
      // Address 0 is ruled out, as it stands for an empty slot.
      member |= ip != 0 && e[nd::kConnected] != 0 && get32(e + nd::kAddress) == ip;
    }
    if (!member) return kNotMember;
    client = lobby_;
  }
  if (client) client->reject(ip);
  return 0;
}

uint32_t Ldn::set_advertise_data(const std::vector<uint8_t>& data) {
  const size_t size = data.size();
  std::shared_ptr<vnet::Lobby> client;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    if (f_->state != 2 && f_->state != 3) return kWrongState;
    // Kept in state 2 for the room that create will make; in state 3 the running network is
    // updated as well.
    f_->advertise = data;
    if (f_->state == 3) {
      put16(f_->info.data() + ni::kAdvertiseSize, static_cast<uint16_t>(size));
      // Cleared first so that nothing of a longer earlier block remains behind the new one.
      std::memset(f_->info.data() + ni::kAdvertise, 0, coop::kAdvertiseMax);
      if (size) std::memcpy(f_->info.data() + ni::kAdvertise, data.data(), size);
      client = lobby_;
    }
  }
  if (client) client->set_advertise(data);
  return 0;
}

uint32_t Ldn::set_accept_policy(uint8_t policy) {
  std::lock_guard<std::mutex> g(f_->lock);
  if (f_->state != 2 && f_->state != 3) return kWrongState;
  // Kept beside the record because each new room state rebuilds the record and would lose the
  // policy otherwise.
  f_->policy = policy;
  f_->info[ni::kAcceptPolicy] = f_->policy;
  return 0;
}

uint32_t Ldn::accept_filter() {
  const uint32_t st = state();
  return st == 2 || st == 3 ? 0 : kWrongState;
}

uint32_t Ldn::open_station() {
  std::lock_guard<std::mutex> g(f_->lock);
  if (f_->state != 1) return kWrongState;
  set_state_locked(4);
  return 0;
}

uint32_t Ldn::close_station() {
  const uint32_t st = state();
  if (st != 4 && st != 5) return kWrongState;
  // From state 5 this also leaves the room; from state 4 it just closes the station.
  leave_network(1, 1);
  return 0;
}

namespace {
// The room id and relay tag of a session id; room 0 without "brvR".
void room_reference(const uint8_t* sid, uint32_t* room, uint64_t* tag) {
  *room = 0;
  *tag = 0;
  // An id without the marker leaves room 0, which join answers with the no-network result.
  if (std::memcmp(sid, "brvR", 4) != 0) return;
  *room = get32(sid + 4);
  // Bytes 13 down to 8, the reverse of the order in which make_info writes the tag.
  for (int i = 5; i >= 0; --i) *tag = *tag << 8 | sid[8 + i];
}
}  // namespace

uint32_t Ldn::connect(const ConnectArgs& args) {
  uint32_t room = 0;
  uint64_t tag = 0;
  room_reference(args.info.data() + ni::kSessionId, &room, &tag);
  // The version is read from node 0, the host, and has already lost its variant; join looks up the
  // raw one from the scan.
  return join(room, tag, get16(args.info.data() + ni::kNodes + nd::kVersion), args.security.data(), args.user.data(),
              static_cast<uint16_t>(args.version));
}

uint32_t Ldn::connect_private(const ConnectPrivateArgs& args) {
  uint32_t room = 0;
  uint64_t tag = 0;
  // The parameter is laid out as security_parameter gives it, with the session id in the second
  // half.
  room_reference(args.parameter.data() + 16, &room, &tag);
  return join(room, tag, args.host_version, args.security.data(), args.user.data(), static_cast<uint16_t>(args.version));
}

uint32_t Ldn::disconnect() {
  if (state() != 5) return kWrongState;
  // Returns to the open station, so the game can scan and connect again at once.
  leave_network(4, 1);
  return 0;
}

uint32_t Ldn::initialize() {
  // A second call succeeds and changes nothing.
  if (state() != 0) return 0;
  std::shared_ptr<vnet::Lobby> client;
  bool auto_mode = false;
  // The native protocol was chosen but made no node: local wireless is off,
  // not link-play on the [net] server defaults.
  if (!native_configured_) {
    RelaySlot& slot = relay_slot();
    std::lock_guard<std::mutex> g(slot.lock);
    // The first session to get here reads the settings for the whole process; later ones receive
    // the same client and mode.
    configure_locked(slot);
    auto_mode = slot.auto_mode;
    client = slot.shared;
  }
  std::shared_ptr<vnet::Lobby> old;
  {
    std::lock_guard<std::mutex> g(f_->lock);
    f_->auto_mode = auto_mode;
    old = lobby_;
    lobby_ = client;
    f_->reason = 0;
    set_state_locked(1);
  }
  // If the session gets the same client again its events are left alone, since they are installed
  // anew just below.
  if (old && old != client) old->set_events({});
  if (client) {
    install_events(client);
    // Connecting runs on a thread of its own so that the command returns at once. The captured
    // pointer keeps the client alive meanwhile, and the events are already installed, so early
    // ones are not missed.
    if (!client->connected()) std::thread([client] { client->connect(); }).detach();
  }
  return 0;
}

uint32_t Ldn::finalize() {
  if (state() == 0) return kWrongState;
  // Leaves a network if there is one and returns to state 0, after which initialize can be called
  // again.
  shutdown();
  return 0;
}

}  // namespace zolt::services
