// The platform's DNS-SD back end. Avahi's dns_sd compatibility library has
// no shared connection and no address lookup: each operation keeps its own
// reference and descriptor in the wait set, and the address comes from the
// TXT record once the lookup ages.
#include "net/node/cdisc.h"

#if BRV_HAVE_DNS_SD

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>

#include <cstring>
#include <new>

namespace zolt::coop {

namespace {

// Implements the discovery back-end table on the dns_sd API with a fixed array of service
// references. Each started operation is stored by keep(), and its reference doubles as the opaque
// handle that the discovery code later compares and releases. The descriptors of all live
// references go into the caller's wait set, and av_process reads the ready ones, which makes the
// library run the callbacks that forward answers for the current node. One registration, one
// browse and sixteen resolves make 18, within the 20 entries. Builds without DNS-SD get a stub
// that reports no back end.
constexpr int kOps = kDiscFdMax;

// A null ref marks a free entry, so a zeroed table is an empty one.
struct Op {
  DNSServiceRef ref;
  int kind;  // 1 register, 2 browse, 3 resolve
};

struct Avahi {
  Op ops[kOps];
  // Set by av_process before it reads any reference, as the callbacks receive only this context
  // and need the node to forward to.
  coop_node* node;  // the node whose process() runs, for the callbacks
};

void DNSSD_API on_reg(DNSServiceRef ref, DNSServiceFlags, DNSServiceErrorType err, const char* name, const char*,
                      const char*, void* ctx) {
  auto* a = static_cast<Avahi*>(ctx);
  // ref has the same value that keep() returned as the handle, which is how the answer is matched
  // to its operation.
  cdisc_reg_cb(a->node, ref, err, name);
}

void DNSSD_API on_browse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t iface, DNSServiceErrorType err,
                         const char* name, const char* type, const char* domain, void* ctx) {
  auto* a = static_cast<Avahi*>(ctx);
  // The Add flag separates an instance that appeared from one that went away; without it the call
  // is a removal.
  cdisc_browse_cb(a->node, ref, err, (flags & kDNSServiceFlagsAdd) != 0, name, type, domain, iface);
}

void DNSSD_API on_resolve(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType err, const char*,
                          const char* host, uint16_t port_be, uint16_t txt_len, const unsigned char* txt, void* ctx) {
  auto* a = static_cast<Avahi*>(ctx);
  // DNS-SD delivers the port in network byte order, while the discovery code works in host order.
  // Bytes 0x12 0x34 become port 0x1234.
  cdisc_resolve_cb(a->node, ref, err, host, ntohs(port_be), txt, txt_len);
}

Op* slot(Avahi* a) {
  for (Op& o : a->ops) {
    if (o.ref == nullptr) return &o;
  }
  return nullptr;
}

// Takes ownership of the reference in every case: it is stored, or deallocated when the table is
// full. On failure op is left unset and the caller gets an error, so no handle to a dead reference
// gets out.
int keep(Avahi* a, DNSServiceRef ref, int kind, void** op) {
  Op* o = slot(a);
  if (o == nullptr) {
    DNSServiceRefDeallocate(ref);
    return kDNSServiceErr_NoMemory;
  }
  o->ref = ref;
  o->kind = kind;
  *op = ref;
  return 0;
}

// Without a shared connection, "open" asks the daemon once with a browse
// that is dropped again, so that an absent daemon reads as unreachable.
int av_open(void*) {
  DNSServiceRef probe = nullptr;
  const DNSServiceErrorType err =
      DNSServiceBrowse(&probe, 0, 0, kDiscServiceType, nullptr, on_browse, nullptr);
  if (err != kDNSServiceErr_NoError) return err;
  DNSServiceRefDeallocate(probe);
  return 0;
}

// Frees whatever is still open and empties the table but keeps the table itself, so the back end
// can be opened again.
void av_close(void* ctx) {
  auto* a = static_cast<Avahi*>(ctx);
  for (Op& o : a->ops) {
    if (o.ref != nullptr) DNSServiceRefDeallocate(o.ref);
    o = Op{};
  }
}

int av_fds(void* ctx, int* out, int max) {
  auto* a = static_cast<Avahi*>(ctx);
  int n = 0;
  for (const Op& o : a->ops) {
    if (o.ref != nullptr && n < max) out[n++] = DNSServiceRefSockFD(o.ref);
  }
  return n;
}

int av_process(void* ctx, coop_node* node) {
  auto* a = static_cast<Avahi*>(ctx);
  a->node = node;
  // Callbacks may release or start operations while this loop runs. The array never moves, and
  // each entry's ref is read afresh when its turn comes.
  for (Op& o : a->ops) {
    if (o.ref == nullptr) continue;
    pollfd p{DNSServiceRefSockFD(o.ref), POLLIN, 0};
    // DNSServiceProcessResult blocks until data arrives, so each descriptor is polled with a zero
    // timeout first and idle ones are skipped.
    if (::poll(&p, 1, 0) <= 0) continue;
    const DNSServiceErrorType err = DNSServiceProcessResult(o.ref);
    // The first error ends the pass; cdisc_process then resets the whole connection, including the
    // entries not reached.
    if (err != kDNSServiceErr_NoError) return err;
  }
  return 0;
}

int av_reg(void* ctx, const char* name, const char* type, uint16_t port, const uint8_t* txt, size_t size, void** op) {
  auto* a = static_cast<Avahi*>(ctx);
  DNSServiceRef ref = nullptr;
  // The library expects the port in network byte order, the reverse of the conversion in
  // on_resolve.
  const DNSServiceErrorType err = DNSServiceRegister(&ref, 0, 0, name, type, nullptr, nullptr, htons(port),
                                                     static_cast<uint16_t>(size), txt, on_reg, a);
  if (err != kDNSServiceErr_NoError) return err;
  return keep(a, ref, 1, op);
}

int av_browse(void* ctx, const char* type, void** op) {
  auto* a = static_cast<Avahi*>(ctx);
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType err = DNSServiceBrowse(&ref, 0, 0, type, nullptr, on_browse, a);
  if (err != kDNSServiceErr_NoError) return err;
  return keep(a, ref, 2, op);
}

int av_resolve(void* ctx, const char* name, const char* type, const char* domain, uint32_t iface, void** op) {
  auto* a = static_cast<Avahi*>(ctx);
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType err = DNSServiceResolve(&ref, 0, iface, name, type, domain, on_resolve, a);
  if (err != kDNSServiceErr_NoError) return err;
  return keep(a, ref, 3, op);
}

// The compatibility library has no address lookup.
int av_addr_info(void*, const char*, uint32_t, void**) { return kDNSServiceErr_Unsupported; }

// Looks the handle up instead of using it directly, so one that is no longer in the table is
// ignored. Clearing the entry makes it free for keep().
void av_release(void* ctx, void* op) {
  auto* a = static_cast<Avahi*>(ctx);
  for (Op& o : a->ops) {
    if (o.ref == op) {
      DNSServiceRefDeallocate(o.ref);
      o = Op{};
    }
  }
}

}  // namespace

bool cdisc_platform_backend(CDiscBackend* out) {
  // Value initialisation nulls every ref, so all entries start free. The object is handed out as
  // the ctx that each table function casts back.
  auto* a = new (std::nothrow) Avahi{};
  if (a == nullptr) return false;
  *out = CDiscBackend{a, av_open, av_close, av_fds, av_process, av_reg, av_browse, av_resolve, av_addr_info,
                      av_release};
  return true;
}

}  // namespace zolt::coop

#else

namespace zolt::coop {

// Leaves the output untouched; cdisc_init then records that there is no back end, and connecting
// fails until one is set.
bool cdisc_platform_backend(CDiscBackend*) { return false; }

}  // namespace zolt::coop

#endif
