// Advertising, browsing, resolving and address lookup over the DNS-SD back
// end, and the found-host list the station's candidates are made from.
#include "net/node/cdisc.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "net/node/ctransport.h"

namespace zolt::coop {

namespace {

// Runs DNS-SD discovery as a state machine driven by a periodic tick and by back-end answers. The
// tick compares what the node's mode and transport want with the operations that are open, then
// starts or stops the advertisement and the browse. A browse answer opens a resolve slot, the
// resolve answer fills in port and TXT data, and an address lookup or the TXT addresses complete
// it, after which the host enters the found list. That list and the bad-instance counter are
// changed under the node's discovery lock. A failed connection drops every operation and waits
// five seconds before the next attempt.
constexpr int64_t kRetryMs = 5000;

std::atomic<CLocalAddrsFn> g_local_addrs{nullptr};

// The override is loaded once, so the pointer tested is the pointer called even if a test swaps it
// meanwhile.
int local_addrs(CLocalAddr* items, int max) {
  if (CLocalAddrsFn fn = g_local_addrs.load()) return fn(items, max);
  return cplat_local_addrs(items, max, 0);
}

const char* hint(int err) {
  return err == kDnsSdPolicyDenied
             ? ": local network access is off for this app (Settings, Privacy & Security, Local Network)"
             : "";
}

// Accepts 1 to 63 bytes, which with the terminator just fits the 64-byte name fields, so an
// accepted name is never cut short. Only ASCII control characters are refused; bytes from 128 up
// pass, so UTF-8 names are valid.
bool name_ok(const char* name) {
  const size_t n = std::strlen(name);
  if (n == 0 || n > 63) return false;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 1 && c <= 31) || c == 127) return false;
  }
  return true;
}

// Truncates to fit and, for a non-zero size, always terminates; a null input becomes the empty
// string.
void copy_text(char* out, size_t size, const char* in) {
  std::snprintf(out, size, "%s", in ? in : "");
}

bool lan_allowed(uint32_t a) { return coop_addr_allowed(kReachLan, coop_addr4_class(a)); }

// The handle is taken by reference and nulled, so releasing the same field twice reaches the back
// end only once. slot_free relies on this after cdisc_resolve_cb has already released the resolve
// operation.
void release(CDisc* d, void*& op) {
  if (op != nullptr && d->be.release != nullptr) d->be.release(d->be.ctx, op);
  op = nullptr;
}

// Wipes the whole slot, including its name and TXT data. Callers that still need those for found()
// must copy them out first.
void slot_free(CDisc* d, CResolveSlot* s) {
  release(d, s->resolve);
  release(d, s->gai);
  std::memset(static_cast<void*>(s), 0, sizeof *s);
}

void found_clear(coop_node* node) {
  cplat_lock(&node->disc_lock);
  for (CFoundHost& f : node->disc->found) f = CFoundHost{};
  cplat_unlock(&node->disc_lock);
}

void stop_browse(coop_node* node) {
  CDisc* d = node->disc;
  release(d, d->browse);
  // Resolve slots exist only on behalf of the browse, so they end with it; a late answer then
  // finds no slot to land in.
  for (CResolveSlot& s : d->slots) {
    if (s.in_use) slot_free(d, &s);
  }
  d->browsing = false;
  found_clear(node);
}

void stop_advertise(coop_node* node, bool say) {
  CDisc* d = node->disc;
  // No registration means nothing to do, which lets a_reset call this unconditionally.
  if (d->reg == nullptr) return;
  release(d, d->reg);
  d->advertise_confirmed = false;
  d->reg_name[0] = '\0';
  d->reg_port = 0;
  if (say) coop_logf(node, "disc: stopped advertising");
}

// Drops every operation and the connection.
void a_reset(coop_node* node) {
  CDisc* d = node->disc;
  // Operations go back to the back end while its connection is still open; the close comes last.
  // The wanted state is not touched, so a later tick can start everything again.
  stop_advertise(node, false);
  stop_browse(node);
  if (d->connected && d->be.close != nullptr) d->be.close(d->be.ctx);
  d->connected = false;
}

bool ensure_connection(coop_node* node, int64_t now) {
  CDisc* d = node->disc;
  if (d->connected) return true;
  // A missing back end takes the same path as a failed open: one log line, then no new attempt
  // until retry_at.
  const int err = d->have_backend && d->be.open ? d->be.open(d->be.ctx) : -65563;
  if (err != 0) {
    coop_logf(node, "disc: mDNSResponder is not reachable; retrying in 5 s");
    d->retry_at = now + kRetryMs;
    return false;
  }
  d->connected = true;
  return true;
}

// Finds the slot that owns an operation, comparing against the lookup handle or the resolve handle
// as asked. A null result means the answer belongs to an operation that has since been dropped,
// and the callbacks ignore it.
CResolveSlot* slot_by_op(CDisc* d, void* op, bool gai) {
  for (CResolveSlot& s : d->slots) {
    if (s.in_use && (gai ? s.gai : s.resolve) == op) return &s;
  }
  return nullptr;
}

void count_bad(coop_node* node) {
  cplat_lock(&node->disc_lock);
  ++node->disc->bad;
  cplat_unlock(&node->disc_lock);
}

// Final step for a resolved instance: gathers its addresses, picks the one to dial, then updates
// or adds the list entry. looked_up is 0 when no address lookup answered, in which case only the
// TXT addresses count. It takes the discovery lock itself, and only around the counter and the
// list, not around logging or the interface query.
void found(coop_node* node, const char* name, uint32_t iface, uint32_t looked_up, uint16_t port, const CTxt& txt,
           bool txt_ok) {
  CDisc* d = node->disc;
  uint32_t addrs[4];
  int n = 0;
  // Keeps at most four distinct addresses in the order offered, skipping zero and anything the LAN
  // reach rule refuses. The looked-up address comes first, so it is the one dialled unless the
  // subnet check below reorders the list.
  auto add = [&](uint32_t a) {
    if (a == 0 || n >= 4 || !lan_allowed(a)) return;
    for (int i = 0; i < n; ++i) {
      if (addrs[i] == a) return;
    }
    addrs[n++] = a;
  };
  add(looked_up);
  add(txt.addr);
  for (int i = 0; i < txt.more_count; ++i) add(txt.more[i]);
  // With a choice of addresses, the first one that shares a subnet with a local interface moves to
  // the front and the others keep their order. If only C of A, B, C is near, the result is C, A,
  // B. If A is near already, or none is, nothing moves.
  if (n > 1) {
    CLocalAddr local[16];
    const int ln = local_addrs(local, 16);
    for (int i = 0; i < n; ++i) {
      bool near = false;
      for (int k = 0; k < ln && !near; ++k) {
        // A zero netmask would match every address, so such interfaces are left out.
        near = local[k].netmask != 0 && (addrs[i] & local[k].netmask) == (local[k].address & local[k].netmask);
      }
      if (near && i > 0) {
        const uint32_t a = addrs[i];
        std::memmove(addrs + 1, addrs, sizeof(uint32_t) * static_cast<size_t>(i));
        addrs[0] = a;
        break;
      }
      if (near) break;
    }
  }
  const bool good = name_ok(name);
  if (!good || port == 0 || !txt_ok || n == 0) {
    cplat_lock(&node->disc_lock);
    const uint64_t bad = ++d->bad;
    cplat_unlock(&node->disc_lock);
    // The counter is shared with count_bad, which raises it without logging. Only rejections that
    // bring the total to four or less are logged here, so a noisy network cannot flood the log.
    if (bad <= 4) {
      char ip[16];
      mp::ipstr(n > 0 ? addrs[0] : looked_up, ip);
      coop_logf(node, "disc: an instance ignored (%s, %s:%u): not a LAN address, no port or no valid TXT record",
                good ? name : "a bad name", ip, port);
    }
    return;
  }
  bool log = false;
  bool full = false;
  cplat_lock(&node->disc_lock);
  CFoundHost* entry = nullptr;
  for (CFoundHost& f : d->found) {
    // Interface 0 acts as a wildcard on either side, so a host stored without an interface is
    // updated by a later answer that names one, rather than listed twice.
    if (f.in_use && std::strcmp(f.name, name) == 0 && (f.iface == 0 || iface == 0 || f.iface == iface)) {
      entry = &f;
      break;
    }
  }
  // A free entry is used only when no known one matches. With all sixteen taken a new host is
  // turned away, while known hosts can still be refreshed.
  if (entry == nullptr) {
    for (CFoundHost& f : d->found) {
      if (!f.in_use) {
        entry = &f;
        log = true;
        break;
      }
    }
  }
  if (entry == nullptr) {
    full = true;
  } else {
    // Repeated announcements stay silent; only a new host or a changed address or port is logged.
    log = log || entry->addr != addrs[0] || entry->port != port;
    entry->in_use = true;
    copy_text(entry->name, sizeof entry->name, name);
    entry->iface = iface;
    entry->addr = addrs[0];
    entry->port = port;
    entry->txt = txt;
    // Copies all four elements, but only the first addr_count of them hold addresses.
    std::memcpy(entry->addrs, addrs, sizeof addrs);
    entry->addr_count = n;
  }
  cplat_unlock(&node->disc_lock);
  char ip[16];
  mp::ipstr(addrs[0], ip);
  if (full) {
    coop_logf(node, "disc: %s at %s:%u not kept: %d hosts known already", name, ip, port, kFoundMax);
    return;
  }
  if (log) {
    coop_logf(node, "disc: found %s at %s:%u%s (coop protocol %d, build %s, mods %016llx)", name, ip, port,
              n > 1 ? " (and other addresses)" : "", txt.proto, txt.build[0] ? txt.build : "unknown",
              static_cast<unsigned long long>(txt.mods));
  }
}

// Uses the same name and interface match as found(), but goes on through the whole list, since a
// wildcard interface can match several entries.
void lost(coop_node* node, const char* name, uint32_t iface) {
  bool any = false;
  cplat_lock(&node->disc_lock);
  for (CFoundHost& f : node->disc->found) {
    if (f.in_use && std::strcmp(f.name, name) == 0 && (f.iface == 0 || iface == 0 || f.iface == iface)) {
      f = CFoundHost{};
      any = true;
    }
  }
  cplat_unlock(&node->disc_lock);
  if (any) coop_logf(node, "disc: %s is gone", name);
}

void start_advertise(coop_node* node, uint16_t port, int64_t now) {
  CDisc* d = node->disc;
  uint32_t route = 0;
  // Without a route the value is 0, which ranks no interface as preferred and gives
  // cdisc_host_addrs no fallback address.
  if (cplat_route_ip(&route) != 0) route = 0;
  CLocalAddr local[16];
  const int ln = local_addrs(local, 16);
  uint32_t addrs[4];
  // An empty or failed interface query is passed as null, which makes cdisc_host_addrs fall back
  // to the route address alone.
  const int n = cdisc_host_addrs(ln > 0 ? local : nullptr, ln > 0 ? ln : 0, route, addrs, 4);
  uint8_t txt[kTxtWriteMax];
  const size_t tn = cdisc_txt_make(txt, sizeof txt, node->proto, node->build, node->mods_fp, addrs, n);
  uint32_t r = 0;
  // A random 32-bit suffix, always written as eight hex digits, keeps hosts on one LAN apart. The
  // name is 16 characters long and changes with every registration.
  cplat_random(&r, sizeof r);
  char name[32];
  std::snprintf(name, sizeof name, "Brenvia-%08x", r);
  void* op = nullptr;
  const int err = d->be.reg ? d->be.reg(d->be.ctx, name, kDiscServiceType, port, txt, tn, &op) : -65537;
  if (err != 0) {
    coop_logf(node, "disc: advertising failed to start (dns_sd %d)", err);
    d->retry_at = now + kRetryMs;
    return;
  }
  // Stored only after success, because a non-null reg is what tells the tick that advertising is
  // under way. The port is kept too, so the tick can notice when the transport listens on another
  // one.
  d->reg = op;
  copy_text(d->reg_name, sizeof d->reg_name, name);
  d->reg_port = port;
  addr_list(d->reg_addrs, sizeof d->reg_addrs, addrs, n);
  // Starting is not yet success; the flag turns true when cdisc_reg_cb receives the daemon's
  // answer.
  d->advertise_confirmed = false;
}

}  // namespace

int cdisc_init(coop_node* node) {
  auto* d = new (std::nothrow) CDisc{};
  if (d == nullptr) return -1;
  node->disc = d;
  // False here is not an init failure: the node runs on, and each attempt to connect then fails
  // and is retried.
  d->have_backend = cdisc_platform_backend(&d->be);
  return 0;
}

void cdisc_set_backend(coop_node* node, const CDiscBackend* backend) {
  CDisc* d = node->disc;
  // The reset must come before the table is replaced, since open handles can only be released by
  // the back end that issued them.
  a_reset(node);
  if (backend != nullptr) {
    d->be = *backend;
    d->have_backend = true;
  } else {
    d->be = CDiscBackend{};
    d->have_backend = false;
  }
}

int cdisc_fds(coop_node* node, int* out, int max) {
  CDisc* d = node->disc;
  if (!d->connected || d->be.fds == nullptr) return 0;
  return d->be.fds(d->be.ctx, out, max);
}

void cdisc_process(coop_node* node) {
  CDisc* d = node->disc;
  if (!d->connected || d->be.process == nullptr) return;
  const int err = d->be.process(d->be.ctx, node);
  if (err == 0) return;
  // Any processing error is taken as loss of the whole connection, so the registration, the
  // browse, the resolve slots and the found list all go. The tick rebuilds them after the delay.
  coop_logf(node, "disc: the mDNSResponder connection failed (dns_sd %d); retrying", err);
  a_reset(node);
  d->retry_at = cplat_now_ms() + kRetryMs;
}

void cdisc_tick(coop_node* node) {
  CDisc* d = node->disc;
  CTransport* t = node->mp;
  const int64_t now = cplat_now_ms();
  const bool automode = node->cfg.mode == kModeAuto && node->cfg.discovery != 0;
  const bool adv_wanted = automode && t->hosting && t->advertise && t->listen_fd >= 0;
  const bool browse_wanted = automode && t->ldn.station_role && node->cfg.lan_sweep != 0;

  // A changed listen port ends the old registration here; reg is then null, so the block below can
  // register the new port in the same tick.
  if (d->reg != nullptr && (!adv_wanted || d->reg_port != t->listen_port)) stop_advertise(node, true);
  if (d->browse != nullptr && !browse_wanted) stop_browse(node);

  if (now >= d->retry_at && ((adv_wanted && d->reg == nullptr) || (browse_wanted && d->browse == nullptr))) {
    if (ensure_connection(node, now)) {
      if (adv_wanted && d->reg == nullptr) start_advertise(node, t->listen_port, now);
      // start_advertise may just have failed and pushed retry_at five seconds on; testing it again
      // keeps the browse from trying in the same tick.
      if (browse_wanted && d->browse == nullptr && now >= d->retry_at) {
        void* op = nullptr;
        const int err = d->be.browse ? d->be.browse(d->be.ctx, kDiscServiceType, &op) : -65537;
        if (err != 0) {
          coop_logf(node, "disc: browsing failed to start (dns_sd %d)", err);
          d->retry_at = now + kRetryMs;
        } else {
          d->browse = op;
          d->browsing = true;
          coop_logf(node, "disc: browsing for %s", kDiscServiceType);
        }
      }
    }
  }
  // Reached when nothing is wanted any more, or when the connection opened but no operation
  // started. Closing it makes the next attempt probe the daemon again.
  if (d->connected && d->reg == nullptr && d->browse == nullptr) {
    if (d->be.close != nullptr) d->be.close(d->be.ctx);
    d->connected = false;
  }

  // Ageing of the resolve slots.
  for (CResolveSlot& s : d->slots) {
    if (!s.in_use) continue;
    // A lookup gets one second before the TXT addresses stand in for it. If it began at 300 ms,
    // the first tick at or after 1300 ms uses them. Without a TXT address the slot keeps waiting
    // for the lookup.
    if (s.gai != nullptr && now - s.gai_started >= 1000 && s.txt.addr != 0) {
      // slot_free wipes the slot, so everything found() needs is copied out first.
      char name[64];
      copy_text(name, sizeof name, s.name);
      const uint32_t iface = s.iface;
      const uint16_t port = s.port;
      const CTxt txt = s.txt;
      slot_free(d, &s);
      found(node, name, iface, 0, port, txt, true);
      continue;
    }
    // Counted from the browse answer, not from the latest step, so a silent or stuck instance
    // holds one of the sixteen slots for about five seconds at most.
    if (now - s.seen >= 5000) slot_free(d, &s);
  }
}

void cdisc_stop(coop_node* node) {
  a_reset(node);
  // Clears any pending delay, so discovery can start at once on the next tick.
  node->disc->retry_at = 0;
}

int cdisc_found(coop_node* node, CFoundHost* out, int max) {
  int n = 0;
  cplat_lock(&node->disc_lock);
  for (const CFoundHost& f : node->disc->found) {
    if (f.in_use && n < max) out[n++] = f;
  }
  cplat_unlock(&node->disc_lock);
  return n;
}

size_t cdisc_txt_make(uint8_t* out, size_t size, uint16_t version, const char* build, uint64_t mods,
                      const uint32_t* addrs, int count) {
  CTxt t{};
  t.proto = version;
  copy_text(t.build, sizeof t.build, build);
  t.mods = mods;
  // The first address becomes the main one and up to three more follow. With none, the main
  // address stays 0 and a station depends on its own lookup.
  if (count > 0) t.addr = addrs[0];
  for (int i = 1; i < count && i < 4; ++i) t.more[t.more_count++] = addrs[i];
  return cdisc_txt_write(t, out, size);
}

bool cdisc_txt_parse(const uint8_t* bytes, size_t size, CTxt* out) { return cdisc_txt_read(bytes, size, out); }

// Chooses and orders the addresses a host advertises, best first, at most four. Only private and
// link-local addresses qualify. Without an interface list, the route address serves if it is of
// one of those classes.
int cdisc_host_addrs(const CLocalAddr* local, int count, uint32_t route, uint32_t* out, int max) {
  if (local == nullptr || count <= 0) {
    if (max > 0 && route != 0) {
      const int c = coop_addr4_class(route);
      if (c == kClassPrivate || c == kClassLinkLocal) {
        out[0] = route;
        return 1;
      }
    }
    return 0;
  }
  struct Ranked {
    uint32_t addr;
    int rank;
    int order;
  };
  Ranked r[32];
  int n = 0;
  for (int i = 0; i < count && n < 32; ++i) {
    const uint32_t a = local[i].address;
    const int c = coop_addr4_class(a);
    if (c != kClassPrivate && c != kClassLinkLocal) continue;
    bool seen = false;
    for (int k = 0; k < n; ++k) seen = seen || r[k].addr == a;
    if (seen) continue;
    // Lower is better, and the weights make the public flag outrank the class, and the class
    // outrank the route. A private address off the route scores 1, a link-local one on the route
    // scores 2, so the private one goes first; a private route address on an interface flagged
    // public scores 4 and follows both.
    int rank = 0;
    if (c == kClassLinkLocal) rank += 2;
    if (local[i].is_public) rank += 4;
    if (a != route) rank += 1;
    r[n++] = Ranked{a, rank, i};
  }
  // Stable by rank, interface order among equals.
  for (int i = 1; i < n; ++i) {
    const Ranked x = r[i];
    int k = i - 1;
    // The strict comparison leaves equal ranks in interface order; with >= they would be reversed.
    while (k >= 0 && r[k].rank > x.rank) {
      r[k + 1] = r[k];
      --k;
    }
    r[k + 1] = x;
  }
  int m = 0;
  for (int i = 0; i < n && m < max && m < 4; ++i) out[m++] = r[i].addr;
  return m;
}

int dotted4(const char* text, size_t length, uint32_t* out) { return parse_dotted(text, text + length, out); }

void addr_list(char* out, size_t size, const uint32_t* addrs, int count) {
  if (size == 0) return;
  out[0] = '\0';
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    char ip[16];
    mp::ipstr(addrs[i], ip);
    const int w = std::snprintf(out + at, size - at, "%s%s", i ? "," : "", ip);
    // snprintf returns the length it wanted, so a result that reaches the remaining space means
    // the text was cut. Stopping keeps the offset inside the buffer. Four addresses need at most
    // 64 bytes with commas and terminator, so the 80-byte reg_addrs holds them.
    if (w < 0 || static_cast<size_t>(w) >= size - at) break;
    at += static_cast<size_t>(w);
  }
}

void cdisc_reg_cb(coop_node* node, void* op, int err, const char* name) {
  CDisc* d = node->disc;
  // An answer for a registration that has since been replaced or stopped is ignored.
  if (op != d->reg) return;
  if (err != 0) {
    coop_logf(node, "disc: advertising failed (dns_sd %d)%s", err, hint(err));
    d->advertise_confirmed = false;
    return;
  }
  // The daemon may have renamed the service to settle a conflict. The final name has to be kept,
  // because cdisc_browse_cb compares against it to skip this node's own advertisement.
  if (name != nullptr && name[0]) copy_text(d->reg_name, sizeof d->reg_name, name);
  d->advertise_confirmed = true;
  coop_logf(node, "disc: advertising \"%s\" (%s) on port %u, addresses %s", d->reg_name, kDiscServiceType,
            d->reg_port, d->reg_addrs[0] ? d->reg_addrs : "none");
}

void cdisc_browse_cb(coop_node* node, void* op, int err, bool add, const char* name, const char* type,
                     const char* domain, uint32_t iface) {
  CDisc* d = node->disc;
  if (op != d->browse) return;
  if (err != 0) {
    coop_logf(node, "disc: browsing failed (dns_sd %d)%s", err, hint(err));
    return;
  }
  if (name == nullptr || !name_ok(name)) {
    count_bad(node);
    return;
  }
  if (!add) {
    // A resolve still running for a vanished instance is dropped as well, or its answer would put
    // the host back after lost() removed it.
    for (CResolveSlot& s : d->slots) {
      if (s.in_use && std::strcmp(s.name, name) == 0 && s.iface == iface) slot_free(d, &s);
    }
    lost(node, name, iface);
    return;
  }
  if (d->reg != nullptr && std::strcmp(name, d->reg_name) == 0) return;
  CResolveSlot* free_slot = nullptr;
  // The scan runs on after finding a free slot, since a later slot may already be resolving the
  // same name on the same interface. Once a slot has finished it is free, so a new announcement
  // resolves again and refreshes the entry.
  for (CResolveSlot& s : d->slots) {
    if (s.in_use && std::strcmp(s.name, name) == 0 && s.iface == iface) return;
    if (!s.in_use && free_slot == nullptr) free_slot = &s;
  }
  // With all slots busy the instance is passed over and has to be announced again to be resolved.
  if (free_slot == nullptr) return;
  CResolveSlot& s = *free_slot;
  s = CResolveSlot{};
  s.in_use = true;
  copy_text(s.name, sizeof s.name, name);
  copy_text(s.type, sizeof s.type, type);
  copy_text(s.domain, sizeof s.domain, domain);
  s.iface = iface;
  s.seen = cplat_now_ms();
  void* rop = nullptr;
  if (d->be.resolve == nullptr || d->be.resolve(d->be.ctx, s.name, s.type, s.domain, iface, &rop) != 0) {
    slot_free(d, &s);
    return;
  }
  s.resolve = rop;
}

void cdisc_resolve_cb(coop_node* node, void* op, int err, const char* host, uint16_t port, const uint8_t* txt,
                      size_t size) {
  CDisc* d = node->disc;
  CResolveSlot* s = slot_by_op(d, op, false);
  if (s == nullptr) return;
  if (err != 0 || host == nullptr || std::strlen(host) >= 256) {
    slot_free(d, s);
    return;
  }
  // One answer is enough, so the resolve ends here while the slot lives on for the address lookup.
  release(d, s->resolve);
  s->port = port;
  if (!cdisc_txt_parse(txt, size, &s->txt)) {
    count_bad(node);
    coop_logf(node, "disc: %s has no valid TXT record: ignored", s->name);
    slot_free(d, s);
    return;
  }
  void* gop = nullptr;
  if (d->be.addr_info == nullptr || d->be.addr_info(d->be.ctx, host, s->iface, &gop) != 0) {
    // No lookup: the TXT addresses serve once the slot ages.
    s->gai = nullptr;
    s->gai_started = cplat_now_ms();
    // With a TXT address the host is reported at once. Without one the slot stays, holding no
    // operation, until the tick drops it five seconds after it was first seen.
    if (s->txt.addr != 0) {
      char name[64];
      copy_text(name, sizeof name, s->name);
      const CTxt t = s->txt;
      const uint32_t iface = s->iface;
      slot_free(d, s);
      found(node, name, iface, 0, port, t, true);
    }
    return;
  }
  s->gai = gop;
  s->gai_started = cplat_now_ms();
}

void cdisc_gai_cb(coop_node* node, void* op, int err, bool add, uint32_t addr) {
  CDisc* d = node->disc;
  CResolveSlot* s = slot_by_op(d, op, true);
  // Errors, removals and addresses outside the LAN rule leave the slot open, so a later answer can
  // still complete it, or the tick can fall back to the TXT address.
  if (s == nullptr || err != 0 || !add || !lan_allowed(addr)) return;
  char name[64];
  copy_text(name, sizeof name, s->name);
  const CTxt t = s->txt;
  const uint32_t iface = s->iface;
  const uint16_t port = s->port;
  // The first usable address finishes the slot; releasing it also ends the lookup, so further
  // addresses for this instance are not collected.
  slot_free(d, s);
  found(node, name, iface, addr, port, t, true);
}

void cdisc_test_local_addrs(CLocalAddrsFn fn) { g_local_addrs.store(fn); }

}  // namespace zolt::coop
