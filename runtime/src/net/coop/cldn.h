// The console's local-wireless service emulated on the co-op node: the
// state machine and its 20 operations, the byte-exact records the game reads
// and writes, the host's NetworkInfo and its admission of stations, and the
// station's scan and join. The I/O thread reaches the host and station
// decisions through the node's seams, which `coop_attach` fills.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "net/node/cnode.h"
#include "net/node/ctransport.h"

namespace zolt::coop {

// Result codes of module 203.
inline constexpr uint32_t kLdnWrongState = 0x40CB;
inline constexpr uint32_t kLdnBadArgument = 0xC0CB;
inline constexpr uint32_t kLdnNoNetwork = 0x82CB;
inline constexpr uint32_t kLdnNoAnswer = 0x84CB;
inline constexpr uint32_t kLdnRefused = 0x86CB;
inline constexpr uint32_t kLdnVersionLower = 0xE2CB;
inline constexpr uint32_t kLdnVersionHigher = 0xE4CB;
inline constexpr uint32_t kLdnFull = 0x120CB;
inline constexpr uint32_t kLdnNoTransport = 0x2CCB;

inline constexpr size_t kNetworkConfigSize = 32;
inline constexpr size_t kSecurityConfigSize = 68;
inline constexpr size_t kUserConfigSize = 48;
inline constexpr size_t kNodeInfoSize = 64;
inline constexpr size_t kScanFilterSize = 96;
inline constexpr size_t kAdvertiseMax = 384;

// NetworkInfo field offsets.
namespace ni {
inline constexpr size_t kIntent = 0, kSessionId = 16, kBssid = 32, kSsidLength = 38, kSsid = 39, kChannel = 72,
                        kLinkLevel = 74, kNetworkType = 75, kSecurityParameter = 80, kSecurityMode = 96,
                        kAcceptPolicy = 98, kNodeCountMax = 102, kNodeCount = 103, kNodes = 104,
                        kAdvertiseSize = 618, kAdvertise = 620, kAuthenticationId = 1144;
}  // namespace ni
// NodeInfo field offsets.
namespace nd {
inline constexpr size_t kAddress = 0, kMac = 4, kNodeId = 10, kConnected = 11, kUserName = 12, kFlavour = 45,
                        kVersion = 46;
}  // namespace nd

// Whether a NetworkInfo matches the scan filter `f` on the flags it sets,
// looking only at the flags in `checked`.
bool scan_filter_passes(const uint8_t* info, const uint8_t* f, uint32_t checked = ~0u);

uint64_t cldn_fnv64(const uint8_t* bytes, size_t length);
// 169.254.s.0 for a session id starting with `first`.
uint32_t cldn_subnet_for(uint8_t first);

struct CVDgram;
struct CVSock {
  bool in_use, nonblock, broadcast, bound;
  uint16_t port;
  uint32_t addr;
  uint64_t sent, broadcasts, received, dropped;
  uint64_t unreachable;  // sends refused outside the network
  CVDgram* queue[256];
  int head, count;
};

// What the emulation keeps beside the transport's shared record.
struct CLdn {
  uint8_t net_config[kNetworkConfigSize];
  uint8_t user_config[kUserConfigSize];
  uint16_t security_mode;
  uint64_t security_hash;
  uint8_t session_id[16];
  uint8_t security_param[16];
  uint64_t auth_id;
  uint16_t lcv;
  uint8_t policy;
  uint8_t advertise[kAdvertiseMax];
  size_t advertise_length;
  int logged_nodes;
  bool scanning;
  int last_scan[3];  // found, hidden, not matching of the last logged scan
  bool browsing;
  int64_t role_since;
  int64_t last_scan_time;
  uint64_t deliveries;
  CVSock socks[kVirtualSockets];
  // Signalled under the node lock by a delivery or a close, so that a
  // waiting receiver wakes before its 1 ms step ends.
  pthread_cond_t arrived;
  bool arrived_ready;
};

// Gives a node made by coop_create its emulation and virtual sockets and
// fills the transport's seams; 0, or -1 when out of memory.
int coop_attach(coop_node* node);
CLdn* cldn_of(coop_node* node);

int coop_ldn_state(coop_node* node);
uint32_t coop_ldn_initialize(coop_node* node);
uint32_t coop_ldn_finalize(coop_node* node);
uint32_t coop_ldn_open_ap(coop_node* node);
uint32_t coop_ldn_close_ap(coop_node* node);
uint32_t coop_ldn_create_network(coop_node* node, const uint8_t network_config[32], const uint8_t security[68],
                                 const uint8_t user[48]);
uint32_t coop_ldn_destroy_network(coop_node* node);
uint32_t coop_ldn_set_advertise(coop_node* node, const uint8_t* data, size_t length);
uint32_t coop_ldn_set_accept_policy(coop_node* node, uint32_t policy);
uint32_t coop_ldn_reject(coop_node* node, uint32_t address);
uint32_t coop_ldn_open_station(coop_node* node);
uint32_t coop_ldn_close_station(coop_node* node);
// `buffer` holds `capacity` NetworkInfo records; `filter` may be null.
uint32_t coop_ldn_scan(coop_node* node, uint8_t* buffer, int* found, int capacity, const uint8_t* filter);
uint32_t coop_ldn_connect(coop_node* node, const uint8_t info[1152], const uint8_t security[68],
                          const uint8_t user[48], uint32_t version);
uint32_t coop_ldn_disconnect(coop_node* node);
uint32_t coop_ldn_network_info(coop_node* node, uint8_t out[1152]);
uint32_t coop_ldn_ipv4(coop_node* node, uint32_t* address, uint32_t* mask);
uint32_t coop_ldn_network_config(coop_node* node, uint8_t out[32]);
uint32_t coop_ldn_security_parameter(coop_node* node, uint8_t out[32]);
uint32_t coop_ldn_disconnect_reason(coop_node* node);

// The seams, for tests that drive the host side by hand.
uint32_t cldn_admit(coop_node* node, CLink* link, const uint8_t* join, size_t size);
void cldn_rebuild(coop_node* node);
bool cldn_sane(coop_node* node, uint8_t* info, char* why, size_t why_size);
void cldn_lost(coop_node* node, int reason);

}  // namespace zolt::coop
