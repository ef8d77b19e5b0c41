/*
 * Opens a router port for TCP and UDP, keeps it open and closes it again, with one thread per
 * mapping. start_port_mapping records the attempt and starts the thread; upnp_port_mapper tries
 * UPnP, then NAT-PMP, and renews whichever worked until it is told to end. Threads publish their
 * state as records in a shared list, which the status commands copy. A thread ends when its
 * lease's stop flag is set or when the global epoch moves on, and it then asks the router to drop
 * the mapping and removes its record. Router access goes through replaceable functions, filled in
 * with defaults.
 */
#include "relay/portmap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/fsutil.h"
#include "base/ini.h"
#include "base/text.h"
#include "platform/platform.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/states.h"
#include "relay/hosting.h"
#include "relay/netreport.h"
#include "relay/upnp.h"

namespace launcher {

namespace {

using nlohmann::ordered_json;

constexpr const char* kDescription = "Korvane Zaza Duze";
// Asked for on each protocol. UPnP renews after 3600 s, half of this, so one failed renewal still
// leaves time for another.
constexpr std::uint32_t kLeaseSeconds = 7200;
constexpr std::uint64_t kCheckMs = 200;

// Ties a record to the thread that owns it; two mappings of the same port still have different
// ids.
std::atomic<std::uint64_t> g_next_id{1};
// Each thread remembers the value it was started with. Raising it ends the mappings started
// before, without needing their leases.
std::atomic<std::uint64_t> g_epoch{0};

// Never destroyed: a mapping's thread may still end while the process runs
// its static destructors.
struct Mappings {
  // Guards `list` alone, as access_lock guards `access`. No function here holds both, so there is
  // no lock order to keep.
  std::mutex list_lock;
  std::vector<PortMapping> list;
  std::mutex access_lock;
  RouterAccess access;
};
Mappings& mappings() {
  static Mappings& m = *new Mappings;
  return m;
}

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Returns a copy in which unset members have their defaults. A mapping takes this once at its
// start, so a later set_router_access does not change a running one.
RouterAccess current_access() {
  RouterAccess defaults = default_router_access();
  std::lock_guard guard(mappings().access_lock);
  RouterAccess a = mappings().access;
  if (!a.find_upnp) a.find_upnp = defaults.find_upnp;
  if (!a.natpmp_gateway) a.natpmp_gateway = defaults.natpmp_gateway;
  if (!a.local_address) a.local_address = defaults.local_address;
  if (!a.clock_ms) a.clock_ms = defaults.clock_ms;
  if (a.natpmp_port == 0) a.natpmp_port = defaults.natpmp_port;
  if (a.natpmp_first_wait.count() <= 0) a.natpmp_first_wait = defaults.natpmp_first_wait;
  return a;
}

// Replaces the record with the same id in its place, or appends it, so the order of the list stays
// that of the first appearance.
void put_record(const PortMapping& record) {
  std::lock_guard guard(mappings().list_lock);
  for (PortMapping& m : mappings().list) {
    if (m.id == record.id) {
      m = record;
      return;
    }
  }
  mappings().list.push_back(record);
}

void remove_record(std::uint64_t id) {
  std::lock_guard guard(mappings().list_lock);
  std::erase_if(mappings().list, [&](const PortMapping& m) { return m.id == id; });
}

// A file that cannot be read counts as forwarding allowed.
bool port_forward_off(const std::filesystem::path& launcher_json) {
  const auto text = read_file(launcher_json);
  if (!text) return false;
  return parse_launcher_config(*text).config.port_forward_off;
}

// How one attempt ended.
struct Attempt {
  // The end picks the user's message: a conflict outranks a refusal, and a refusal outranks
  // silence.
  enum End { ok, refused, conflict, no_answer } end = no_answer;
  std::string reason;
  std::optional<std::uint32_t> local;
  std::optional<std::uint32_t> router;   // the router's own internet address
  std::uint32_t lifetime_s = 0;          // granted; 0 = permanent
  std::uint64_t renew_s = 3600;
};

Attempt ended(Attempt::End end, std::string reason = {}) {
  Attempt a;
  a.end = end;
  a.reason = std::move(reason);
  return a;
}

// Silence stays apart from refusal because the advice differs. Outcomes without a case of their
// own, permanent_only among them, become a refusal with the router's text.
Attempt from_upnp(const UpnpAnswer& answer) {
  switch (answer.outcome) {
    case UpnpOutcome::ok:
      return ended(Attempt::ok);
    case UpnpOutcome::not_authorised:
      return ended(Attempt::refused, "not allowed");
    case UpnpOutcome::conflict:
      return ended(Attempt::conflict);
    case UpnpOutcome::no_answer:
      return ended(Attempt::no_answer);
    default:
      return ended(Attempt::refused, answer.text);
  }
}

// AddPortMapping, once more with a permanent lease when only those are
// supported; `lease` keeps what is used from then on.
UpnpAnswer upnp_add(UpnpGateway& gw, std::uint16_t port, const char* protocol, std::uint32_t local,
                    std::uint32_t& lease) {
  UpnpAnswer a = gw.add_port_mapping(port, protocol, local, lease, kDescription);
  // The test for a nonzero lease keeps a permanent request from being sent twice. The 0 stored
  // here reaches the caller, which uses it for UDP and for the renewals.
  if (a.outcome == UpnpOutcome::permanent_only && lease != 0) {
    lease = 0;
    a = gw.add_port_mapping(port, protocol, local, lease, kDescription);
  }
  return a;
}

// Succeeds only with both protocols mapped. On success `lease` holds the time the router accepted,
// 7200 or 0 for permanent.
Attempt upnp_attempt(UpnpGateway* gw, const RouterAccess& access, std::uint16_t port, std::uint32_t& lease) {
  if (!gw) return ended(Attempt::no_answer);
  const auto local = access.local_address(gw->address());
  // The router needs the address to forward to, which is this machine's address on the route
  // toward that router.
  if (!local) return ended(Attempt::refused, "no IPv4 route to the router");
  lease = kLeaseSeconds;
  UpnpAnswer tcp = upnp_add(*gw, port, "TCP", *local, lease);
  if (tcp.outcome != UpnpOutcome::ok) return from_upnp(tcp);
  UpnpAnswer udp = upnp_add(*gw, port, "UDP", *local, lease);
  if (udp.outcome != UpnpOutcome::ok) {
    // Takes back the TCP half, so a failed attempt does not leave a port half open.
    gw->delete_port_mapping(port, "TCP");
    return from_upnp(udp);
  }
  Attempt a = ended(Attempt::ok);
  a.local = local;
  // Only informs the user: without it the mapping still counts as open, and the message names no
  // address.
  if (auto ext = gw->external_address()) {
    if (auto parsed = parse_public_ipv4(*ext)) a.router = parsed->ipv4;
  }
  a.lifetime_s = lease;
  a.renew_s = 3600;
  return a;
}

// NAT-PMP (RFC 6886), spoken here.
class NatPmp {
 public:
  // Keeps a reference to `access`, which must outlive this object. If no socket can be opened, fd_
  // is negative and ask returns none at once.
  NatPmp(std::uint32_t gateway, const RouterAccess& access) : gateway_(gateway), access_(access) {
    fd_ = platform::open_socket(AF_INET, SOCK_DGRAM, 0, false);
  }
  ~NatPmp() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  NatPmp(const NatPmp&) = delete;
  NatPmp& operator=(const NatPmp&) = delete;

  // The answer to one request, or none after `tries` sends.
  std::optional<std::vector<std::uint8_t>> ask(const std::vector<std::uint8_t>& request, int tries = 4) {
    if (fd_ < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(gateway_);
    to.sin_port = htons(access_.natpmp_port);
    auto wait = access_.natpmp_first_wait;
    // The wait doubles with each send: four tries starting at w wait w, 2w, 4w and 8w, 15w in all
    // before giving up.
    for (int t = 0; t < tries; ++t, wait *= 2) {
      (void)::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      const auto deadline = std::chrono::steady_clock::now() + wait;
      // Reads on until the deadline, so a stray datagram neither ends the wait nor causes an early
      // resend.
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        // Timeout and interruption both go back to the deadline test, which decides whether time
        // is left.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Only the gateway's own answer counts: anyone else on the network
        // could otherwise tell us what the router did.
        if (n < 4 || ntohl(from.sin_addr.s_addr) != gateway_ || ntohs(from.sin_port) != access_.natpmp_port) {
          continue;
        }
        // A reply carries version 0 and the request's opcode plus 128, so a late reply to a
        // request with another opcode is dropped. The request must have at least two bytes.
        if (buf[0] != 0 || buf[1] != static_cast<std::uint8_t>(request[1] + 128)) continue;
        return std::vector<std::uint8_t>(buf, buf + n);
      }
    }
    return std::nullopt;
  }

  struct Map {
    Attempt::End end = Attempt::no_answer;
    std::string reason;
    std::uint16_t external = 0;
    std::uint32_t lifetime = 0;
  };

  Map map(std::uint8_t opcode, std::uint16_t port, std::uint32_t lifetime, int tries = 4) {
    // Version, opcode, two reserved bytes, internal port, wanted external port and lifetime, high
    // byte first. Port 47610 becomes B9 FA and 7200 s becomes 00 00 1C 20.
    std::vector<std::uint8_t> req = {0, opcode, 0, 0,
                                     static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                                     static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                                     static_cast<std::uint8_t>(lifetime >> 24), static_cast<std::uint8_t>(lifetime >> 16),
                                     static_cast<std::uint8_t>(lifetime >> 8), static_cast<std::uint8_t>(lifetime)};
    // Lifetime 0 asks for removal, and the protocol wants the external port to be 0 in that
    // request.
    if (lifetime == 0) req[6] = req[7] = 0;
    Map m;
    const auto answer = ask(req, tries);
    if (!answer) {
      m.reason = "no answer";
      return m;
    }
    const auto& a = *answer;
    // The external port and the lifetime lie in bytes 10 to 15, so a shorter reply cannot be read.
    if (a.size() < 16) {
      m.end = Attempt::refused;
      m.reason = "an answer that does not make sense";
      return m;
    }
    const int result = a[2] << 8 | a[3];
    if (result != 0) {
      m.end = Attempt::refused;
      m.reason = result == 2   ? "not allowed"
                 : result == 3 ? "the router is not connected to the internet"
                 : result == 4 ? "the router has no room for another mapping"
                               : "result code " + std::to_string(result);
      return m;
    }
    m.end = Attempt::ok;
    // The router may grant another port than the one asked for; the caller has to compare them.
    m.external = static_cast<std::uint16_t>(a[10] << 8 | a[11]);
    m.lifetime = static_cast<std::uint32_t>(a[12]) << 24 | static_cast<std::uint32_t>(a[13]) << 16 |
                 static_cast<std::uint32_t>(a[14]) << 8 | a[15];
    return m;
  }

  // One send and one short wait, with the result ignored: a mapping that is not removed runs out
  // with its lifetime.
  void remove(std::uint8_t opcode, std::uint16_t port) { (void)map(opcode, port, 0, 1); }

  std::optional<std::uint32_t> external_address() {
    const auto a = ask({0, 0});
    // Opcode 0 asks for the router's address, held in bytes 8 to 11 of a 12-byte reply. A short
    // reply or a nonzero result code gives none.
    if (!a || a->size() < 12 || ((*a)[2] << 8 | (*a)[3]) != 0) return std::nullopt;
    return static_cast<std::uint32_t>((*a)[8]) << 24 | static_cast<std::uint32_t>((*a)[9]) << 16 |
           static_cast<std::uint32_t>((*a)[10]) << 8 | (*a)[11];
  }

 private:
  std::uint32_t gateway_;
  const RouterAccess& access_;
  int fd_ = -1;
};

// Maps TCP (opcode 2), then UDP (opcode 1), and undoes what was granted if a later step fails.
Attempt natpmp_attempt(std::optional<std::uint32_t> gateway, const RouterAccess& access, std::uint16_t port) {
  if (!gateway) return ended(Attempt::no_answer);
  const auto local = access.local_address(*gateway);
  if (!local) return ended(Attempt::refused, "no IPv4 route to the router");
  NatPmp pmp(*gateway, access);
  const NatPmp::Map tcp = pmp.map(2, port, kLeaseSeconds);
  if (tcp.end != Attempt::ok) return ended(tcp.end, tcp.reason);
  // Visitors are told the port asked for, so another external port is useless: it is given back
  // and reported as a conflict.
  if (tcp.external != port) {
    pmp.remove(2, port);
    return ended(Attempt::conflict);
  }
  const NatPmp::Map udp = pmp.map(1, port, kLeaseSeconds);
  if (udp.end != Attempt::ok) {
    pmp.remove(2, port);
    return ended(udp.end, udp.reason);
  }
  if (udp.external != port) {
    pmp.remove(1, port);
    pmp.remove(2, port);
    return ended(Attempt::conflict);
  }
  Attempt a = ended(Attempt::ok);
  a.local = local;
  // Each lifetime is raised to at least 120 s, then the shorter one counts. Grants of 3600 and 60
  // give 120 s and a renewal after 60 s, so a tiny grant cannot cause constant requests.
  const std::uint32_t lt = std::min(std::max<std::uint32_t>(tcp.lifetime, 120), std::max<std::uint32_t>(udp.lifetime, 120));
  a.lifetime_s = std::min<std::uint32_t>(lt, kLeaseSeconds);
  a.renew_s = a.lifetime_s / 2;
  a.router = pmp.external_address();
  return a;
}

std::string suffix_of(const std::optional<std::uint32_t>& local) {
  return local ? " (" + dotted(*local) + ")" : "";
}

std::string no_answer_text(std::uint16_t port, const std::optional<std::uint32_t>& local) {
  const std::string p = std::to_string(port);
  return "Your router did not answer a request to open port " + p +
         ": UPnP is probably off on it. Turn on UPnP in the router's settings, or forward port " + p +
         " (TCP and UDP) to this Mac" + suffix_of(local) + " by hand, or use a relay.";
}

// Waits `ms` of the mapping clock; false when the stop flag or the epoch
// changed first (checked every 200 ms).
bool wait_or_end(const RouterAccess& access, std::uint64_t ms, const std::atomic<bool>& stop, std::uint64_t epoch) {
  // The deadline runs on the replaceable clock, while the sleep below is real time. The end flags
  // are tested before the deadline, so a stop wins when both are due.
  const std::uint64_t deadline = access.clock_ms() + ms;
  for (;;) {
    if (stop.load() || g_epoch.load() != epoch) return false;
    if (access.clock_ms() >= deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kCheckMs));
  }
}

// The whole life of one mapping, run on its own thread: attempt, record, renewals, removal. A
// failed attempt also stays here, holding its record in the list until the mapping is ended.
void upnp_port_mapper(const std::string& purpose, std::uint16_t port, std::uint64_t id,
                      std::shared_ptr<std::atomic<bool>> stop, std::uint64_t epoch) {
  const RouterAccess access = current_access();
  PortMapping record;
  record.purpose = purpose;
  record.port = port;
  record.id = id;

  // Kept until the function returns, because renewal and removal go to the same gateway.
  std::unique_ptr<UpnpGateway> gw = access.find_upnp();
  std::uint32_t lease = kLeaseSeconds;
  Attempt upnp = upnp_attempt(gw.get(), access, port, lease);
  Attempt result = upnp;
  std::string method = "UPnP";
  std::optional<std::uint32_t> pmp_gateway;
  Attempt pmp;
  if (upnp.end != Attempt::ok) {
    // Looked up only after UPnP has failed, and kept for the renewals and the removal.
    pmp_gateway = access.natpmp_gateway();
    pmp = natpmp_attempt(pmp_gateway, access, port);
    result = pmp;
    method = "NAT-PMP";
  }
  const std::string p = std::to_string(port);
  if (result.end != Attempt::ok) {
    std::optional<std::uint32_t> local = upnp.local ? upnp.local : pmp.local;
    // A failed attempt carries no local address, so it is asked for again here; the message then
    // can name the address to forward to by hand.
    if (!local && gw) local = access.local_address(gw->address());
    if (!local && pmp_gateway) local = access.local_address(*pmp_gateway);
    record.state = "failed";
    record.method.clear();
    if (upnp.end == Attempt::conflict || pmp.end == Attempt::conflict) {
      record.message = "Your router already forwards port " + p +
                       " to another device, so it could not open it for this Mac. Free the port in the "
                       "router's settings, or use a relay.";
    } else if (upnp.end == Attempt::refused || pmp.end == Attempt::refused) {
      // UPnP's reason is preferred when both methods were refused.
      const std::string reason = upnp.end == Attempt::refused ? upnp.reason : pmp.reason;
      record.message = "Your router refused to open port " + p + " by itself (" + reason + "). Forward port " + p +
                       " (TCP and UDP) to this Mac" + suffix_of(local) +
                       " in the router's settings, or use a relay.";
    } else {
      record.message = no_answer_text(port, local);
    }
    put_record(record);
    // Until the owner is done with it: checked as often as renewal checks,
    // so the record does not linger after its stop.
    while (wait_or_end(access, 3600ull * 1000, *stop, epoch)) {
    }
    remove_record(id);
    return;
  }

  record.state = "open";
  record.method = method;
  record.local = result.local ? dotted(*result.local) + ":" + p : "";
  if (result.router) {
    const auto parsed = parse_public_ipv4(dotted(*result.router));
    record.external = dotted(*result.router) + ":" + p;
    if (parsed && !parsed->is_public) {
      record.unreachable = true;
      record.message = "Your router opened port " + p + " (" + method + "), but its own internet address is " +
                       dotted(*result.router) +
                       ", a private one: there is another router in front of it, or your internet provider "
                       "shares one address between customers. Visitors cannot reach you this way. Use a relay "
                       "instead.";
    } else {
      record.message = "Router port opened automatically (" + method + "). Visitors reach this Mac at " +
                       record.external + ".";
    }
  } else {
    record.message = "Router port opened automatically (" + method + ").";
  }
  put_record(record);
  // Kept unchanged, so the record can be restored when a renewal works again after a lapse.
  const PortMapping open_record = record;

  std::uint64_t last_success = access.clock_ms();
  std::uint32_t lifetime_s = result.lifetime_s;
  // At least 1 s, since 0 would renew without a pause, and at most an hour. Fixed by the first
  // grant; renewals change the lifetime but not this interval.
  const std::uint64_t renew_s = std::min<std::uint64_t>(std::max<std::uint64_t>(result.renew_s, 1), 3600);
  bool lapsed = false;
  while (wait_or_end(access, renew_s * 1000, *stop, epoch)) {
    std::string failure;
    std::uint32_t granted = lifetime_s;
    if (method == "UPnP") {
      // Renews with the lease the router accepted at first, so one that takes only permanent
      // leases is asked for 0 again.
      std::uint32_t l = lease;
      const UpnpAnswer tcp = gw->add_port_mapping(port, "TCP", *result.local, l, kDescription);
      // If TCP failed, its answer stands in for UDP, so the test below covers both protocols.
      const UpnpAnswer udp = tcp.outcome == UpnpOutcome::ok
                                 ? gw->add_port_mapping(port, "UDP", *result.local, l, kDescription)
                                 : tcp;
      if (udp.outcome != UpnpOutcome::ok) {
        failure = udp.outcome == UpnpOutcome::no_answer ? "no answer" : udp.text.empty() ? "refused" : udp.text;
      }
    } else {
      // A new socket for each renewal, so replies left from an earlier round cannot be read as
      // answers to this one.
      NatPmp pmp_renew(*pmp_gateway, access);
      const NatPmp::Map tcp = pmp_renew.map(2, port, kLeaseSeconds);
      const NatPmp::Map udp = tcp.end == Attempt::ok ? pmp_renew.map(1, port, kLeaseSeconds) : tcp;
      if (udp.end != Attempt::ok) {
        failure = udp.reason;
      } else {
        granted = std::min<std::uint32_t>(std::min(std::max<std::uint32_t>(tcp.lifetime, 120),
                                                   std::max<std::uint32_t>(udp.lifetime, 120)),
                                          kLeaseSeconds);
      }
    }
    if (failure.empty()) {
      // Lapse is measured from here, so a success gives the mapping its full lifetime again.
      last_success = access.clock_ms();
      lifetime_s = granted;
      if (lapsed) {
        lapsed = false;
        put_record(open_record);
      }
      continue;
    }
    // A failure does not end the loop; the next interval tries again.
    std::fprintf(stderr, "Zaza Duze port %u: renewing the router's mapping failed: %s\n", port, failure.c_str());
    // Past the lifetime the router granted, it has dropped the mapping: the
    // record must stop saying the port is open.
    if (!lapsed && lifetime_s != 0 && access.clock_ms() - last_success > std::uint64_t{lifetime_s} * 1000) {
      // With 7200 s granted and renewal every 3600 s, the first failure leaves the record open,
      // and a later one past 7200 s changes it. A permanent mapping, lifetime 0, does not lapse.
      // The flag keeps the same record from being written again at each further failure.
      lapsed = true;
      PortMapping failed = open_record;
      failed.state = "failed";
      failed.method.clear();
      failed.external.clear();
      failed.unreachable = false;
      failed.message = no_answer_text(port, result.local);
      put_record(failed);
    }
  }
  // Reached after a stop or an epoch change, and also run for a lapsed mapping, which the router
  // may still hold.
  if (method == "UPnP") {
    gw->delete_port_mapping(port, "TCP");
    gw->delete_port_mapping(port, "UDP");
  } else {
    NatPmp remove(*pmp_gateway, access);
    remove.remove(2, port);
    remove.remove(1, port);
  }
  // Comes after the router calls, so the record stays visible until the removal has been tried.
  remove_record(id);
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads the port from a mode that is already trimmed and in lower case. "auto" gives 47600 and
// "auto:+47700" gives 47700; "auto:", "auto:0" and "auto:70000" give none.
std::optional<std::uint16_t> auto_port(std::string_view mode) {
  if (mode == "auto") return 47600;
  if (mode.substr(0, 5) != "auto:") return std::nullopt;
  std::string_view digits = mode.substr(5);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Five digits reach 99999 at most, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

PortLease::~PortLease() {
  // A released lease has been joined or detached already. Otherwise the thread must be detached
  // here, since destroying a joinable std::thread terminates the process.
  if (!thread.joinable()) return;
  // Dropped without a release: the thread removes its mappings by itself.
  if (stop) stop->store(true);
  thread.detach();
}

RouterAccess default_router_access() {
  RouterAccess a;
  a.find_upnp = upnp_discover_gateway;
  a.natpmp_gateway = []() -> std::optional<std::uint32_t> {
    if (const auto routes = platform::default_routes()) {
      for (const platform::DefaultRoute& route : *routes) {
        if (route.gateway != 0) return route.gateway;
      }
      // When the platform can read its routes, its answer is final, and the route tool is not run
      // even if no gateway was found.
      return std::nullopt;
    }
    return parse_route_gateway(command_output("/sbin/route", {"-n", "get", "default"}));
  };
  a.local_address = local_address_toward;
  a.clock_ms = steady_ms;
  return a;
}

void set_router_access(RouterAccess access) {
  std::lock_guard guard(mappings().access_lock);
  mappings().access = std::move(access);
}

std::optional<std::uint32_t> local_address_toward(std::uint32_t gateway) {
  const int fd = platform::open_socket(AF_INET, SOCK_DGRAM, 0, false);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(gateway);
  to.sin_port = htons(9);
  std::optional<std::uint32_t> local;
  // Connecting a UDP socket sends nothing; it makes the system choose a route and with it a source
  // address, which getsockname then reads. The port number therefore does not matter.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.sin_addr.s_addr != 0) {
      local = ntohl(self.sin_addr.s_addr);
    }
  }
  ::close(fd);
  return local;
}

std::shared_ptr<PortLease> start_port_mapping(const std::string& purpose, std::uint16_t port) {
  const std::uint64_t id = g_next_id.fetch_add(1);
  // Read before the thread exists, so an epoch change during its start still ends it.
  const std::uint64_t epoch = g_epoch.load();
  PortMapping record;
  record.purpose = purpose;
  record.port = port;
  record.state = "trying";
  record.message = "Asking your router to open port " + std::to_string(port) + "...";
  record.id = id;
  // Must come before the thread starts, or "trying" could overwrite a result the thread has
  // already published.
  put_record(record);
  auto lease = std::make_shared<PortLease>();
  lease->stop = std::make_shared<std::atomic<bool>>(false);
  lease->done = std::make_shared<std::atomic<bool>>(false);
  lease->id = id;
  lease->port = port;
  // Purpose, port and both flags are captured by value, so the thread can outlive the lease.
  lease->thread = std::thread([purpose, port, id, stop = lease->stop, done = lease->done, epoch] {
    platform::name_this_thread("portmap");
    upnp_port_mapper(purpose, port, id, stop, epoch);
    // Set last, after the record is gone, so a join that follows it returns almost at once.
    done->store(true);
  });
  return lease;
}

// Asks the thread to end and waits up to wait_seconds, in steps of 50 ms. With 0 it does not wait:
// a thread still busy is detached and removes its mapping on its own.
void release_port_lease(std::shared_ptr<PortLease> lease, int wait_seconds) {
  if (!lease) return;
  lease->stop->store(true);
  for (int waited = 0; !lease->done->load() && waited < wait_seconds * 1000; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Not joinable means the lease was released before; there is nothing left to do.
  if (!lease->thread.joinable()) return;
  if (lease->done->load()) {
    lease->thread.join();
  } else {
    lease->thread.detach();
  }
}

// Returns null whenever no mapping is wanted: forwarding turned off, no readable brv.ini, a
// protocol other than native, the internet setting not on, a relay named, or a mode that is not
// automatic.
std::shared_ptr<PortLease> game_port_mapping(const std::filesystem::path& game_dir,
                                             const std::optional<std::filesystem::path>& launcher_json) {
  if (launcher_json && port_forward_off(*launcher_json)) return nullptr;
  const auto doc = read_ini_file(game_dir / "brv.ini", inigrammar::kBrvIni);
  if (!doc) return nullptr;
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    auto v = ini_get(*doc, "net", key);
    if (!v) return std::nullopt;
    return ascii_lower(trim_space(*v));
  };
  const auto protocol = value("protocol");
  if (protocol && !protocol->empty() && *protocol != "native") return nullptr;
  const auto internet = value("internet");
  if (!internet || (*internet != "1" && *internet != "on" && *internet != "yes" && *internet != "true")) {
    return nullptr;
  }
  const auto relay = value("relay");
  if (relay && !relay->empty()) return nullptr;
  const auto mode = value("mode");
  // A missing mode means 47600, but a mode that is present and empty gives no port.
  const auto port = mode ? auto_port(*mode) : std::optional<std::uint16_t>(47600);
  if (!port) return nullptr;
  return start_port_mapping("game", *port);
}

void map_relay_port(AppHandle& app, std::uint16_t port) {
  if (auto path = launcher_config_path(app); path && port_forward_off(*path)) return;
  std::shared_ptr<PortLease> old;
  app.relay_lease().lease.with([&](std::shared_ptr<PortLease>& slot) {
    // The running lease for this port is kept, so calling this again does not ask the router anew.
    if (slot && slot->port == port) return;
    old = std::move(slot);
    slot = start_port_mapping("relay", port);
  });
  // Done after the slot's lock is released and without waiting, so the old mapping cannot hold up
  // the caller. The new one already runs, on another port.
  release_port_lease(std::move(old), 0);
}

void bump_port_mapping_epoch() { g_epoch.fetch_add(1); }

// Returns a copy, so callers read it without the lock while the threads go on changing the list.
std::vector<PortMapping> port_mappings() {
  std::lock_guard guard(mappings().list_lock);
  return mappings().list;
}

PortForwardSnapshot port_forward_snapshot(const std::optional<std::filesystem::path>& launcher_json) {
  PortForwardSnapshot s;
  // Without a config path, forwarding counts as enabled.
  s.enabled = !(launcher_json && port_forward_off(*launcher_json));
  s.maps = port_mappings();
  return s;
}

ordered_json serialize_port_forward_result(const PortForwardSnapshot& snapshot) {
  ordered_json maps = ordered_json::array();
  // The id is left out; it serves only to match records inside the program.
  for (const PortMapping& m : snapshot.maps) {
    ordered_json j;
    j["purpose"] = m.purpose;
    j["port"] = m.port;
    j["state"] = m.state;
    j["method"] = m.method;
    j["external"] = m.external;
    j["local"] = m.local;
    j["message"] = m.message;
    j["unreachable"] = m.unreachable;
    maps.push_back(std::move(j));
  }
  ordered_json out;
  out["enabled"] = snapshot.enabled;
  out["maps"] = std::move(maps);
  return out;
}

namespace {

// Turns a failed path lookup into none, which the snapshot treats as forwarding enabled.
std::optional<std::filesystem::path> config_path_of(AppHandle& app) {
  auto path = launcher_config_path(app);
  if (!path) return std::nullopt;
  return *path;
}

}  // namespace

Result<ordered_json> port_forward_status(AppHandle& app) {
  return serialize_port_forward_result(port_forward_snapshot(config_path_of(app)));
}

Result<ordered_json> port_forward_set(AppHandle& app, bool enabled) {
  Status saved = update_launcher_config(app, [&](Config& config) {
    // Reports false when the setting already has the wanted value, and true only after changing
    // it.
    if (config.port_forward_off == !enabled) return false;
    config.port_forward_off = !enabled;
    return true;
  });
  // The setting must be stored before anything else happens: map_relay_port reads it from the file
  // again and would return at once if it still said off.
  if (!saved) return fail(saved.error());
  if (enabled) {
    // Only the port is copied out under the lock, so the mapping is started without holding it.
    // Just the relay's mapping is started here, not a game's.
    const std::optional<std::uint16_t> relay_port = app.relay().relay.with(
        [](std::shared_ptr<RelayRecord>& slot) -> std::optional<std::uint16_t> {
          if (!slot) return std::nullopt;
          return slot->bound.port;
        });
    if (relay_port) map_relay_port(app, *relay_port);
  } else {
    // Ends the game's mapping too, whose lease is not held here.
    bump_port_mapping_epoch();
    std::shared_ptr<PortLease> lease;
    // Emptying the slot matters for turning forwarding on again: a lease left there with the same
    // port would make map_relay_port do nothing.
    app.relay_lease().lease.with([&](std::shared_ptr<PortLease>& slot) { lease.swap(slot); });
    release_port_lease(std::move(lease), 0);
  }
  // The threads end on their own a little later, so mappings that are closing may still be listed
  // in this answer.
  return serialize_port_forward_result(port_forward_snapshot(config_path_of(app)));
}

}  // namespace launcher
