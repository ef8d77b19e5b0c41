// DNS-SD discovery of co-op hosts on a LAN: a hosting node advertises
// "_brenvia-ldn._udp", a station browses, resolves each instance and keeps up
// to 16 found hosts. The daemon sits behind a back-end table: the platform's
// DNS-SD client, or a fake in tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/node/cnode.h"
#include "net/node/cwire.h"

namespace zolt::coop {

inline constexpr char kDiscServiceType[] = "_brenvia-ldn._udp";
inline constexpr int kFoundMax = 16;
inline constexpr int kResolveSlots = 16;
inline constexpr int kDiscFdMax = 20;
inline constexpr int kDnsSdPolicyDenied = -65570;

struct CFoundHost {
  bool in_use;
  char name[64];
  uint32_t iface;
  uint32_t addr;  // to dial
  uint16_t port;
  CTxt txt;
  uint32_t addrs[4];
  int addr_count;
};

// Operations are opaque handles. Answers come back from `process` through
// the cdisc_*_cb calls below, on the I/O thread under the node lock. Errors
// are the daemon's (negative) numbers.
struct CDiscBackend {
  void* ctx;
  int (*open)(void* ctx);
  void (*close)(void* ctx);
  int (*fds)(void* ctx, int* out, int max);
  int (*process)(void* ctx, coop_node* node);
  int (*reg)(void* ctx, const char* name, const char* type, uint16_t port, const uint8_t* txt, size_t size,
             void** op);
  int (*browse)(void* ctx, const char* type, void** op);
  int (*resolve)(void* ctx, const char* name, const char* type, const char* domain, uint32_t iface, void** op);
  int (*addr_info)(void* ctx, const char* host, uint32_t iface, void** op);
  void (*release)(void* ctx, void* op);
};

struct CResolveSlot {
  bool in_use;
  void* resolve;
  void* gai;
  char name[64], type[64], domain[64];
  uint32_t iface;
  uint16_t port;
  CTxt txt;
  int64_t seen;
  int64_t gai_started;
};

struct CDisc {
  CDiscBackend be;
  bool have_backend;
  bool connected;
  void* reg;
  void* browse;
  char reg_name[32];
  uint16_t reg_port;
  char reg_addrs[80];
  int64_t retry_at;
  bool advertise_confirmed;
  bool browsing;
  CResolveSlot slots[kResolveSlots];
  CFoundHost found[kFoundMax];  // under the node's discovery lock
  uint64_t bad;
  uint64_t bad_logged;
};

int cdisc_init(coop_node* node);
// Chooses the back end; before the transport starts. Null: none (the
// daemon reads as unreachable).
void cdisc_set_backend(coop_node* node, const CDiscBackend* backend);
// The platform's back end, when this build has one.
bool cdisc_platform_backend(CDiscBackend* out);

int cdisc_fds(coop_node* node, int* out, int max);
void cdisc_process(coop_node* node);
void cdisc_tick(coop_node* node);
void cdisc_stop(coop_node* node);
// A copy of the found-host list, taken under its lock; the count.
int cdisc_found(coop_node* node, CFoundHost* out, int max);

size_t cdisc_txt_make(uint8_t* out, size_t size, uint16_t version, const char* build, uint64_t mods,
                      const uint32_t* addrs, int count);
bool cdisc_txt_parse(const uint8_t* bytes, size_t size, CTxt* out);
int cdisc_host_addrs(const CLocalAddr* local, int count, uint32_t route, uint32_t* out, int max);
int dotted4(const char* text, size_t length, uint32_t* out);
void addr_list(char* out, size_t size, const uint32_t* addrs, int count);

// Answers from the back end.
void cdisc_reg_cb(coop_node* node, void* op, int err, const char* name);
void cdisc_browse_cb(coop_node* node, void* op, int err, bool add, const char* name, const char* type,
                     const char* domain, uint32_t iface);
void cdisc_resolve_cb(coop_node* node, void* op, int err, const char* host, uint16_t port, const uint8_t* txt,
                      size_t size);
void cdisc_gai_cb(coop_node* node, void* op, int err, bool add, uint32_t addr);

// Test seam: the interface list `cdisc_host_addrs` and `found` read.
using CLocalAddrsFn = int (*)(CLocalAddr* items, int max);
void cdisc_test_local_addrs(CLocalAddrsFn fn);

}  // namespace zolt::coop
