// The co-op node: one plain record per game process holding the node's
// configuration, identity and locks (the transport, local-wireless and
// socket state join it as they land). It reads no file or environment: the
// runtime passes five configuration texts and fills in the hooks.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "net/node/cplat.h"

namespace zolt::coop {

using CoopLogHook = void (*)(void* ctx, const char* text);
using CoopWaitHook = void (*)(void* ctx, int64_t ns);
using CoopStateHook = void (*)(void* ctx, int state);
using CoopBuildHook = const char* (*)(void* ctx);
using CoopModsHook = uint64_t (*)(void* ctx, char* buffer, size_t size);

enum CoopMode : uint32_t { kModeNone = 0, kModeHost = 1, kModeJoin = 2, kModeAuto = 3 };
enum CoopReach : uint32_t { kReachLoopback = 0, kReachLan = 1, kReachInternet = 2 };
enum CoopAddrClass : int { kClassPublic = 0, kClassLoopback = 1, kClassPrivate = 2, kClassLinkLocal = 3,
                           kClassNone = 4 };

struct CoopConfig {
  uint32_t mode;
  uint32_t reach;
  uint32_t address;
  uint16_t port;
  uint32_t discovery;
  uint8_t uid[16];
  uint8_t flavour;
  uint32_t internet;
  char room_code[17];
  uint32_t room_code_is_new;
  uint32_t relay_address;
  uint16_t relay_port;
  void* hook_ctx;
  CoopLogHook log;
  CoopWaitHook wait;
  CoopStateHook state;
  CoopBuildHook build;
  CoopModsHook mods;
  uint32_t no_udp;  // 1: game datagrams stay on the TCP links
  uint32_t lan_sweep;  // 1: looks for LAN hosts by DNS-SD while the game scans ([net] lan_sweep)
};

inline constexpr size_t kStationLinks = 16;
inline constexpr size_t kHostCandidates = 8;
inline constexpr size_t kVirtualSockets = 32;
inline constexpr uint16_t kFirstEphemeralPort = 49152;
inline constexpr size_t kLogLineMax = 639;

struct CTransport;
struct CDisc;
struct CLdn;

struct coop_node {
  CoopConfig cfg;
  CMutex lock;       // every field below
  CMutex op_lock;    // orders initialisation and finalisation; taken before `lock`
  CMutex disc_lock;  // the found-host list; a leaf
  bool notify;       // the state changed and the state hook has not been told
  int ldn_state;

  char build[17];  // lower-case hex, or empty
  char mods_text[64];
  uint64_t mods_fp;

  uint16_t proto;      // 2 on a LAN, 3 with a room code
  size_t udp_header;   // 16 or 24
  uint8_t auth_key[32];
  uint8_t relay_room_id[16];

  int listen_fd;
  int udp_fd;
  int station_fd[kStationLinks];
  int candidate_fd[kHostCandidates];
  int vsock_slot[kVirtualSockets];
  uint16_t next_vport;

  uint64_t malformed_inputs;

  CTransport* mp;  // the transport and I/O thread
  CDisc* disc;     // DNS-SD discovery
  CLdn* ldn;       // the local-wireless emulation and virtual sockets (coop_attach)
};

// 1 the node is to run, 0 co-op is off, -1 wrong texts (one sentence in
// `msg`, cut to `msg_size`). Absent and empty texts mean the same.
int coop_cfg_parse_ex(CoopConfig* cfg, const char* mode, const char* uid, const char* internet,
                      const char* room, const char* relay, char* msg, size_t msg_size);
coop_node* coop_create(const CoopConfig* cfg);

int parse_ip(const char* start, const char* end, uint32_t* out);
int parse_uid(const char* text, uint8_t out[16]);

int coop_addr4_class(uint32_t address);
const char* coop_addr4_vpn(uint32_t address);
bool coop_addr_allowed(uint32_t reach, int addr_class);

void coop_logf(coop_node* node, const char* format, ...) __attribute__((format(printf, 2, 3)));
void coop_vlogf(coop_node* node, const char* format, va_list args);

void cnode_lock(coop_node* node);
// Releases the lock, then tells the state hook of a pending change.
void cnode_unlock(coop_node* node);
void cldn_notify(coop_node* node);
void cldn_set_state(coop_node* node, int state);
void cldn_wait(coop_node* node, int64_t ns);
void cldn_name(char* out, const uint8_t* bytes, size_t length);  // out holds length + 1
void cldn_ident(coop_node* node);

// Log lines shared by both sides of a link. `who` is "host", "station" or
// "a link from"; the first 8 malformed inputs of a node are logged, then
// every 100th.
void cmp_log_malformed(coop_node* node, const char* who, uint32_t address, uint16_t port, const char* what);
void cmp_log_version(coop_node* node, bool host_side, const char* peer, unsigned theirs, unsigned ours);

}  // namespace zolt::coop
