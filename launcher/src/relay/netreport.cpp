/*
 * Sorts the machine's IPv4 addresses into those a visitor on the same network can use, overlay
 * addresses and skipped ones, and learns the public address from web services. system_lan_sources
 * gathers routes, hardware port names and interface addresses; build_lan_report turns them into a
 * report without asking the system anything, and to_json writes that report out. The parsers take
 * captured text, and parse_public_ipv4 serves both the route output and the web answers. The
 * public address is the state kept between calls: a mutex guards it from the first success until
 * forget_public_ip clears it.
 */
#include "relay/netreport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/http.h"
#include "base/text.h"
#include "platform/platform.h"

#ifndef BRV_PUBLIC_IP_SERVICE_1
// Used when the build has not defined its own address, so a build can point the lookup elsewhere.
#define BRV_PUBLIC_IP_SERVICE_1 "https://api.ipify.org"
#endif
#ifndef BRV_PUBLIC_IP_SERVICE_2
#define BRV_PUBLIC_IP_SERVICE_2 "https://ifconfig.me/ip"
#endif

namespace launcher {

namespace {

using nlohmann::ordered_json;

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// text pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// substr stops at the end of s, so a text shorter than p compares unequal instead of failing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(s, w); });
}

// Calls fn for the text between newlines. A carriage return stays on the line, so the callers
// trim. Text that ends in a newline yields one more, empty line, and empty text yields a single
// empty line.
template <class F>
void each_line(std::string_view text, F&& fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    fn(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

bool in_net(std::uint32_t ip, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
  return (ip & mask) == (net & mask);
}
constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

// The private ranges, used to rank addresses in the report and not to reject any.
bool rfc1918(std::uint32_t a) {
  return in_net(a, ip(10, 0, 0, 0), 8) || in_net(a, ip(172, 16, 0, 0), 12) || in_net(a, ip(192, 168, 0, 0), 16);
}

enum class Kind { loopback, overlay, ppp, wifi, other };

struct Record {
  std::string name;
  // Shown when the interface has no name, but also searched for words by build_lan_report, so
  // rewording a label can move an interface to another list.
  std::string label;
  Kind kind = Kind::other;
  std::uint32_t ipv4 = 0;
  bool up_running = false;
  bool default_route = false;
};

// The first match wins, so narrow tests stand before broad ones. `port` is the hardware port name
// in lower case, empty when unknown, and the words compared with it must be lower case too.
void classify(Record& r, bool loopback_flag, std::string_view port) {
  const std::string& n = r.name;
  auto set = [&](const char* label, Kind kind) {
    r.label = label;
    r.kind = kind;
  };
  if (loopback_flag || starts_with(n, "lo")) return set("loopback", Kind::loopback);
  if (starts_with(n, "utun") && in_net(r.ipv4, ip(100, 64, 0, 0), 10)) return set("Tailscale", Kind::overlay);
  if (starts_with(n, "feth") || starts_with(n, "zt")) return set("ZeroTier", Kind::other);
  if (contains_any(port, {"iphone", "ipad", "android"})) return set("USB-tethered phone (iPhone USB)", Kind::other);
  if (starts_with(n, "ppp")) return set("PPP link", Kind::ppp);
  for (std::string_view p : {"utun", "ipsec", "gif", "stf", "tun", "tap"}) {
    if (starts_with(n, p)) return set("VPN or tunnel", Kind::overlay);
  }
  for (std::string_view p : {"bridge", "vmenet", "anpi"}) {
    if (starts_with(n, p)) return set("virtual bridge (pseudo-interface)", Kind::other);
  }
  if (contains(port, "bridge")) return set("virtual bridge (pseudo-interface)", Kind::other);
  if (contains(port, "wi-fi") || contains(port, "airport")) return set("Wi-Fi", Kind::wifi);
  set("Ethernet", Kind::other);
}

constexpr const char* kFirewallHint =
    "If visitors cannot connect, the macOS firewall may block the game: in System Settings > Network > "
    "Firewall > Options, allow incoming connections for brv and Korvane (ports 47600 for a host, 47610 for a "
    "relay).";

}  // namespace

ordered_json to_json(const LanReport& report) {
  ordered_json out;
  out["lan"] = ordered_json::array();
  for (const LanEntry& e : report.lan) {
    out["lan"].push_back({{"ip", e.ip}, {"adapter", e.adapter}, {"default_route", e.default_route},
                          {"public_profile", e.public_profile}});
  }
  out["overlay"] = ordered_json::array();
  for (const OverlayEntry& e : report.overlay) {
    out["overlay"].push_back({{"ip", e.ip}, {"adapter", e.adapter}, {"label", e.label}});
  }
  out["skipped"] = ordered_json::array();
  for (const SkippedEntry& e : report.skipped) {
    out["skipped"].push_back({{"ip", e.ip}, {"adapter", e.adapter}, {"reason", e.reason}});
  }
  // An absent text is written as null, so the key is there in either case.
  out["warning"] = report.warning ? ordered_json(*report.warning) : ordered_json(nullptr);
  out["firewall_hint"] = report.firewall_hint ? ordered_json(*report.firewall_hint) : ordered_json(nullptr);
  return out;
}

std::vector<std::string> parse_route_interfaces(std::string_view output) {
  std::vector<std::string> names;
  each_line(output, [&](std::string_view line) {
    line = trim(line);
    if (starts_with(line, "interface:")) names.emplace_back(trim(line.substr(10)));
  });
  return names;
}

// Only the first gateway line counts, even when it holds no IPv4 address: a later line is not
// tried instead. The is_public result is ignored, since a home router's address is normally
// private.
std::optional<std::uint32_t> parse_route_gateway(std::string_view output) {
  std::optional<std::uint32_t> gateway;
  bool seen = false;
  each_line(output, [&](std::string_view line) {
    line = trim(line);
    if (seen || !starts_with(line, "gateway:")) return;
    seen = true;
    if (auto a = parse_public_ipv4(line.substr(8))) gateway = a->ipv4;
  });
  return gateway;
}

// Pairs a port line with the device line directly after it: "Hardware Port: Wi-Fi" then "Device:
// en0" gives {"en0", "wi-fi"}.
std::vector<std::pair<std::string, std::string>> parse_hardware_ports(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> ports;
  std::optional<std::string> current;
  each_line(output, [&](std::string_view line) {
    line = trim(line);
    if (starts_with(line, "Hardware Port:")) {
      current = lower(trim(line.substr(14)));
    } else if (current && starts_with(line, "Device:")) {
      ports.emplace_back(std::string(trim(line.substr(7))), *current);
    } else {
      // Another line between the two breaks the pair, so a device cannot take the name of an
      // earlier block.
      current.reset();
    }
  });
  return ports;
}

std::optional<PublicIpv4> parse_public_ipv4(std::string_view text) {
  text = trim(text);
  std::uint32_t parts[4] = {};
  int part = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || part == 3) return std::nullopt;
      ++part;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      // Checked before the digit is added, so a part stays far below the 32-bit limit.
      if (++digits > 3) return std::nullopt;
      parts[part] = parts[part] * 10 + static_cast<std::uint32_t>(c - '0');
      if (parts[part] > 255) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (part != 3 || digits == 0) return std::nullopt;
  const std::uint32_t a = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
  const bool reserved = a == 0 || a == 0xFFFFFFFFu || in_net(a, ip(10, 0, 0, 0), 8) ||
                        in_net(a, ip(127, 0, 0, 0), 8) || in_net(a, ip(172, 16, 0, 0), 12) ||
                        in_net(a, ip(192, 168, 0, 0), 16) || in_net(a, ip(169, 254, 0, 0), 16) ||
                        in_net(a, ip(100, 64, 0, 0), 10) || in_net(a, ip(192, 0, 2, 0), 24) ||
                        in_net(a, ip(198, 51, 100, 0), 24) || in_net(a, ip(203, 0, 113, 0), 24);
  const std::uint32_t first = a >> 24;
  return PublicIpv4{a, !reserved && first >= 1 && first <= 223};
}

// Failure to start the program looks the same as no output; the parsers then return empty results,
// so callers need no error path.
std::string command_output(const std::string& program, const std::vector<std::string>& args) {
  ChildCommand command = clean_child_command(program);
  for (const std::string& a : args) command.arg(a);
  auto out = run_output(std::move(command));
  if (!out) return {};
  return utf8_lossy(out->out);
}

LanSources system_lan_sources() {
  LanSources sources;
  if (const auto routes = platform::default_routes()) {
    for (const platform::DefaultRoute& route : *routes) sources.default_route_interfaces.push_back(route.interface);
  } else {
    // Reached only when the platform cannot give its routes; an empty list from it is taken as the
    // answer.
    sources.default_route_interfaces = parse_route_interfaces(command_output("/sbin/route", {"-n", "get", "default"}));
  }
  if (::access("/usr/sbin/networksetup", X_OK) == 0) {
    sources.hardware_ports = parse_hardware_ports(command_output("/usr/sbin/networksetup", {"-listallhardwareports"}));
  }
  ifaddrs* list = nullptr;
  // Without the interface list the routes and ports found so far are returned, and the report
  // built from them has no addresses.
  if (getifaddrs(&list) != 0) return sources;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.running = (i->ifa_flags & IFF_RUNNING) != 0;
    sources.addresses.push_back(std::move(a));
  }
  freeifaddrs(list);
  return sources;
}

// Tests each address in a fixed order, and the first branch that applies decides its list. What
// passes them all becomes a LAN candidate and is ranked at the end.
LanReport build_lan_report(const LanSources& sources) {
  LanReport report;
  std::vector<Record> lan;
  for (const InterfaceAddress& a : sources.addresses) {
    Record r;
    r.name = a.name;
    r.ipv4 = a.ipv4;
    std::string port;
    for (const auto& [device, name] : sources.hardware_ports) {
      if (device == a.name) port = name;
    }
    classify(r, a.loopback, port);
    r.up_running = a.up && a.running;
    r.default_route = std::find(sources.default_route_interfaces.begin(), sources.default_route_interfaces.end(),
                                a.name) != sources.default_route_interfaces.end();
    // An interface that is down is dropped without an entry in `skipped`.
    if (!r.up_running) continue;
    // Name and label are searched together, which is how classify steers the branches below:
    // bridge100 is labelled as a pseudo-interface, and the word "pseudo" sends it to the virtual
    // adapters.
    const std::string match = lower(r.name + " " + r.label);
    const std::string adapter = r.name.empty() ? r.label : r.name;
    auto skip = [&](const char* reason) { report.skipped.push_back({dotted(r.ipv4), adapter, reason}); };
    if (r.kind == Kind::loopback || in_net(r.ipv4, ip(127, 0, 0, 0), 8)) {
      skip("loopback");
    } else if (in_net(r.ipv4, ip(169, 254, 0, 0), 16)) {
      skip("link-local (169.254), no DHCP answer");
    } else if (r.ipv4 == 0) {
      skip("no address");
    } else if (contains(match, "tailscale")) {
      report.overlay.push_back({dotted(r.ipv4), adapter, "internet via Tailscale"});
    } else if (contains(match, "zerotier")) {
      report.overlay.push_back({dotted(r.ipv4), adapter, "internet via ZeroTier"});
    } else if (contains_any(match, {"rndis", "remote ndis", "apple mobile device", "iphone", "android", "tether"})) {
      skip("USB-tethered phone");
    } else if (r.kind != Kind::wifi && in_net(r.ipv4, ip(172, 20, 10, 0), 28)) {
      skip("USB-tethered phone");
    } else if (contains_any(match, {"vethernet", "hyper-v", "wsl", "virtualbox", "vmware", "vmnet", "host-only",
                                    "docker", "npcap", "loopback adapter", "bluetooth", "pseudo", "wi-fi direct",
                                    "hosted network"})) {
      skip("virtual adapter");
    } else if (contains_any(match, {"wintun", "tap-windows", "tap adapter", "openvpn", "wireguard", "nordlynx",
                                    "vpn", "anyconnect", "globalprotect", "fortinet", "tun0", "utun"})) {
      skip("VPN or tunnel adapter");
    } else if (r.kind == Kind::ppp || r.kind == Kind::overlay) {
      skip("VPN or tunnel adapter");
    } else {
      lan.push_back(r);
    }
  }
  std::stable_sort(lan.begin(), lan.end(), [](const Record& a, const Record& b) {
    if (a.default_route != b.default_route) return a.default_route;
    if (rfc1918(a.ipv4) != rfc1918(b.ipv4)) return rfc1918(a.ipv4);
    return a.ipv4 < b.ipv4;
  });
  for (std::size_t i = 0; i < lan.size(); ++i) {
    // Only the first entry can carry the default-route mark, even if several interfaces have such
    // a route.
    report.lan.push_back({dotted(lan[i].ipv4), lan[i].name.empty() ? lan[i].label : lan[i].name,
                          i == 0 && lan[i].default_route, false});
  }
  if (report.lan.empty() || report.warning) report.firewall_hint = kFirewallHint;
  return report;
}

LanReport collect_lan_report() { return build_lan_report(system_lan_sources()); }

namespace {

std::mutex g_public_lock;
std::optional<std::string> g_public_ip;

class BodyCollector final : public HttpReceiver {
 public:
  bool on_response() override { return true; }
  bool on_chunk(const char* data, std::size_t size) override {
    body.append(data, size);
    return body.size() <= 256;  // an address, not a page
  }
  // Limits the whole transfer, counted from construction, so a server that sends slowly cannot
  // stretch it. The lookup makes a new collector for each service, which gives each its own five
  // seconds.
  bool keep_going() override { return std::chrono::steady_clock::now() - start_ < std::chrono::seconds(5); }
  std::string body;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

std::vector<std::string> public_ip_services() { return {BRV_PUBLIC_IP_SERVICE_1, BRV_PUBLIC_IP_SERVICE_2}; }

std::optional<std::string> query_public_ip() { return query_public_ip(public_ip_services()); }

std::optional<std::string> query_public_ip(const std::vector<std::string>& services) {
  {
    // Held only to read the cache, not during the requests, so a slow service does not block other
    // callers. Two threads may therefore ask at the same time; the later success replaces the
    // earlier one.
    std::lock_guard guard(g_public_lock);
    if (g_public_ip) return g_public_ip;
  }
  HttpSettings settings;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.read_timeout = std::chrono::seconds(5);
  for (const std::string& url : services) {
    BodyCollector body;
    if (http_get(url, settings, body).end != HttpEnd::done) continue;
    // The text differs from its repaired form only if it held invalid UTF-8; such an answer is
    // passed over.
    if (utf8_lossy(body.body) != body.body) continue;
    const auto parsed = parse_public_ipv4(body.body);
    // A private or reserved address is no use to visitors, so the next service is asked. Failures
    // are not cached, and a later call tries again.
    if (!parsed || !parsed->is_public) continue;
    std::lock_guard guard(g_public_lock);
    g_public_ip = dotted(parsed->ipv4);
    return g_public_ip;
  }
  return std::nullopt;
}

void forget_public_ip() {
  std::lock_guard guard(g_public_lock);
  g_public_ip.reset();
}

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

}  // namespace launcher
