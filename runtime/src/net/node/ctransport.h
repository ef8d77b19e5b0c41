// The co-op transport: one I/O thread per node owns every socket (the host's
// listener and UDP socket, 16 host links, 8 station candidates, the station's
// UDP socket, the relay control link and relay UDP, the discovery socket),
// runs the handshakes, rates and timers and routes game datagrams. The game's
// threads drive it through the cmp_* calls under the node lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/node/cauth.h"
#include "net/node/cnode.h"
#include "net/node/cwire.h"

namespace zolt::coop {

// Thousandths of an event, refilled by the elapsed milliseconds.
struct CBucket {
  int64_t value;
  int64_t last;
};

enum CLinkState : int { kLinkFree = 0, kLinkConnecting = 1, kLinkPairing = 2, kLinkHandshake = 3,
                        kLinkProving = 4, kLinkUp = 5 };
enum CCloseMark : int { kCloseNone = 0, kCloseDone = 1, kCloseFailed = 2, kClosePeer = 3 };
enum CLinkRole : int { kRoleHost = 0, kRoleCandidate = 1 };

inline constexpr size_t kLinkBufferStart = 4096;
inline constexpr int kWaitMs = 10;
inline constexpr int kDatagramsPerEvent = 512;
inline constexpr int kReadsPerEvent = 64;
inline constexpr int kDeferredMax = 8;
inline constexpr int kWrongCodeSlots = 16;

struct CLink {
  int state;
  int fd;
  int role;   // host link or a candidate's link
  int index;  // in its table
  uint32_t peer_addr;
  uint16_t peer_port;
  uint8_t* in;
  size_t in_fill, in_cap;
  uint8_t* out;
  size_t out_fill, out_cap;
  int close_mark;
  int64_t close_deadline;
  const char* why;  // the reason a timer or check gave
  int64_t last_in, last_out, entered;
  CBucket frames, dgram_packets, dgram_bytes, scans, joins;
  uint64_t rate_dropped;
  int64_t rate_log;
  bool rate_logged;

  // Host side.
  int node_id;
  bool kicked;  // KICK sent: the node is gone but the NetworkInfo not rebuilt yet
  bool pending_accept;
  uint64_t accept_version;
  int64_t accept_deadline;
  uint64_t udp_token;
  uint32_t udp_addr;
  uint16_t udp_port;
  bool udp_logged;
  int64_t endpoint_log;
  uint8_t flavour;
  uint8_t station_id[16];
  char user[33];
  uint16_t lcv;

  CLinkAuth auth;

  // Relay.
  bool via_relay;
  uint32_t visitor;
  uint32_t ticket;
  bool wants_relay_udp;
  bool awaits_udp_token;
  uint64_t relay_token;
  bool peer_relay_udp;
  bool relay_registered;
  bool relay_udp_in_use;
  int64_t next_register;
  int64_t fast_register_end;
};

struct CCandidate {
  bool in_use;
  int kind;  // 1 configured (join address or relay), 2 found by DNS-SD
  bool via_relay;
  uint32_t addr;
  uint16_t port;
  CLink link;
  char name[64];
  uint32_t addrs[4];
  int addr_count, addr_index;
  int addr_fails;  // addresses tried since the last success or back-off
  int failures;
  int64_t next_dial, backoff_until;
  bool close_request;
  int compat;  // 1 matches, -1 build or mods differ, -2 coop protocol differs
  char host_build[17];
  uint64_t host_mods;
  uint16_t host_udp_port;
  bool asked, answered, has_network;
  uint8_t info[kNetworkInfoSize];
  int last_msg;
};

// The host's control link to a relay.
struct CRelayCtl {
  int state;  // 0 free, 1 connecting, 5 up
  int fd;
  uint8_t in[1024];
  size_t in_fill;
  uint8_t out[256];
  size_t out_fill;
  int64_t last_in, last_out, entered;
  bool host_asked;  // the host closes it: no redial line
  bool closing;     // close once the output is sent
  int64_t redial_at;
  int attempts;
  int64_t last_log;
  int last_refusal;
};

// What the local-wireless emulation shares with the transport.
struct CLdnShared {
  uint8_t info[kNetworkInfoSize];
  bool info_valid;
  uint64_t info_version;       // every rebuild or received update
  uint64_t info_read_version;  // what the game last read
  uint32_t base;               // 169.254.s.0, 0 when none
  int node_id;
  bool station_role;
  bool connect_pending;
  bool connect_answered;
  uint32_t connect_result;
  int connect_link;
  uint8_t connect_netid[32];
  int disconnect_reason;
};

// The local-wireless emulation's decisions and the virtual sockets' delivery,
// called by the I/O thread under the node lock.
struct CLdnSeams {
  // Admits a JOIN: sets the link's node id (and may set its UDP token) and
  // rebuilds the NetworkInfo; 0 or the refusal code.
  uint32_t (*host_join)(coop_node* node, CLink* link, const uint8_t* join, size_t size);
  void (*host_rebuild)(coop_node* node);
  // Checks (and tidies) a NetworkInfo from a host; false with the reason.
  bool (*info_sane)(coop_node* node, uint8_t* info, char* why, size_t why_size);
  void (*station_lost)(coop_node* node, int reason);
  void (*deliver)(coop_node* node, uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port,
                  const uint8_t* data, size_t size);
};

struct CTransportStats {
  uint64_t frames_in, frames_out;
  uint64_t dgrams_routed, dgrams_delivered;
  uint64_t udp_in, udp_out;
  uint64_t replay_dropped, tag_failed;
  uint64_t refused_joins;
  uint64_t loop_turns;
};

struct CDisc;

struct CTransport {
  CThread thread;
  bool running;
  std::atomic<bool> stop;
  CLdnShared ldn;
  CLdnSeams seams;

  bool hosting;
  bool room_open;
  int listen_fd;
  uint16_t listen_port;
  int udp_fd;
  uint16_t udp_port;
  bool advertise;
  int deferred[kDeferredMax];
  int deferred_count;

  CLink links[kStationLinks];
  CCandidate cands[kHostCandidates];
  int joined;  // candidate index, -1 none

  uint64_t station_token;
  bool udp_acked;
  int64_t next_udp_hello, udp_hello_deadline;
  int station_udp_fd;
  uint32_t station_udp_peer;
  uint16_t station_udp_peer_port;

  int relay_udp_fd;
  CRelayCtl rc;

  CBucket accept_bucket;
  int64_t accept_log;
  CBucket wrong_global;
  struct {
    uint32_t addr;
    CBucket bucket;
  } wrong_addr[kWrongCodeSlots];
  uint64_t wrong_codes;
  int64_t wrong_log;
  uint64_t proof_failures;
  int64_t proof_log;
  uint64_t refused_count;
  int64_t refused_log;
  uint64_t ignored_udp;
  int64_t ignored_log;

  // One routed datagram: the relay and BCU3 headers, the datagram header,
  // the payload and the tag.
  uint8_t send_buf[16 + kUdpHeaderRoom + kDgramHeader + kDgramPayloadMax + kTagSize];
  CTransportStats stats;

  // Test hook: called at the end of each loop turn without the node lock.
  void (*turn_hook)(void* ctx);
  void* turn_ctx;
};

// Allocates the transport state; coop_create calls it.
int cmp_init(coop_node* node);

// Calls from the local-wireless emulation; the caller holds the node lock
// unless said otherwise.
int cmp_start(coop_node* node);
void cmp_stop(coop_node* node);  // takes the lock itself
int cmp_host_open(coop_node* node);
void cmp_host_close(coop_node* node);
void cmp_host_sync(coop_node* node);
void cmp_host_accepts(coop_node* node);
void cmp_host_kick(coop_node* node, CLink* link, int reason);
void cmp_host_drop(coop_node* node, CLink* link);
CLink* cmp_host_conn_by_ip(coop_node* node, uint32_t address);
void cmp_station_leave(coop_node* node);
void cmp_send_frame(coop_node* node, CLink* link, uint8_t type, const uint8_t* payload, size_t length);
void cmp_route(coop_node* node, int src_node, uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port,
               const uint8_t* payload, size_t length);
bool cmp_src_ok(coop_node* node, uint32_t address);

// The seams, through the node's table (a missing entry refuses, passes or
// drops as the safe answer is).
uint32_t cldn_host_join(coop_node* node, CLink* link, const uint8_t* join, size_t size);
void cldn_host_rebuild(coop_node* node);
bool cldn_info_sane(coop_node* node, uint8_t* info, char* why, size_t why_size);
void cldn_station_lost(coop_node* node, int reason);
void cvnet_deliver(coop_node* node, uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port,
                   const uint8_t* data, size_t size);

// Shared by the host and station halves.
namespace mp {

void io_main(void* arg);
// One turn of the loop with the node lock held (benchmarks).
void io_turn(coop_node* node, int timeout_ms);
void ipstr(uint32_t address, char out[16]);
void peer_say(const CCandidate* cand, char* out, size_t size);
bool bucket_take(CBucket* b, int64_t now, int64_t per_second_thousandths, int64_t burst, int64_t charge);
void bucket_fill(CBucket* b, int64_t now, int64_t burst);
void link_reset(CLink* link, int role, int index, int64_t now);
void link_free_buffers(CLink* link);
void conn_close(coop_node* node, CLink* link);
void conn_flush(CLink* link);
void conn_raw(CLink* link, const uint8_t* bytes, size_t size);
void conn_read(coop_node* node, CLink* link);
void bad_input(coop_node* node, CLink* link, const char* what);
void mark_close(CLink* link, int mark, const char* why);
bool dgram_ok(coop_node* node, CLink* link, size_t size);
void link_timers(coop_node* node, CLink* link, int64_t now);
bool rate_frame(coop_node* node, CLink* link, int64_t now);
void rate_log(coop_node* node, CLink* link, const char* what, int64_t now);

// Host half.
void host_accept(coop_node* node);
void host_frame(coop_node* node, CLink* link, const CFrame& f);
void host_dgram(coop_node* node, CLink* link, const uint8_t* body, size_t size);

// Station half, routing, UDP and relay links.
void station_start(coop_node* node);
void station_connected(coop_node* node, CCandidate* cand);
void station_frame(coop_node* node, CCandidate* cand, const CFrame& f);
void station_records(coop_node* node, CCandidate* cand, const uint8_t rec[16]);
void station_turn(coop_node* node, int64_t now);
void station_dgram(coop_node* node, CLink* link, const uint8_t* body, size_t size);
void peer_failed(coop_node* node, CCandidate* cand, const char* why);
void udp_read(coop_node* node, int fd, bool host_socket);
void relay_udp_read(coop_node* node);
void relay_turn(coop_node* node, int64_t now);
void relay_ctl_io(coop_node* node, uint32_t got);
void relay_visitor_records(coop_node* node, CLink* link, const uint8_t rec[16]);
void relay_link_timers(coop_node* node, CLink* link, int64_t now);
void rc_close(coop_node* node, const char* why);

}  // namespace mp
}  // namespace zolt::coop
