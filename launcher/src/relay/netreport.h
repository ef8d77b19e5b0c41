// What a host tells visitors: which of this machine's IPv4 addresses a
// visitor on the same network can use, which overlay networks reach the
// internet, which addresses are left out and why; and the public address.
// Read-only: nothing on the system is changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher {

struct LanEntry {
  std::string ip;
  std::string adapter;
  bool default_route = false;
  bool public_profile = false;
};
struct OverlayEntry {
  std::string ip;
  std::string adapter;
  std::string label;
};
struct SkippedEntry {
  std::string ip;
  std::string adapter;
  std::string reason;
};

struct LanReport {
  std::vector<LanEntry> lan;
  std::vector<OverlayEntry> overlay;
  std::vector<SkippedEntry> skipped;
  std::optional<std::string> warning;
  std::optional<std::string> firewall_hint;
};

nlohmann::ordered_json to_json(const LanReport& report);

// One IPv4 address of an interface, as the system lists it.
struct InterfaceAddress {
  std::string name;
  std::uint32_t ipv4 = 0;  // host order
  bool loopback = false;   // the loopback flag
  bool up = false;
  bool running = false;
};

// What the report is made from; each source is a seam of its own.
struct LanSources {
  std::vector<std::string> default_route_interfaces;
  // device name -> hardware port name, lower case
  std::vector<std::pair<std::string, std::string>> hardware_ports;
  std::vector<InterfaceAddress> addresses;
};

// The system's sources: the default route from the routing table where the
// platform reads it (else from /sbin/route), the hardware ports from the
// system's tools where it has them, and the interface list.
LanSources system_lan_sources();

LanReport build_lan_report(const LanSources& sources);
LanReport collect_lan_report();

// Parsers of the tools' outputs, kept pure.
std::vector<std::string> parse_route_interfaces(std::string_view route_get_output);
std::optional<std::uint32_t> parse_route_gateway(std::string_view route_get_output);
std::vector<std::pair<std::string, std::string>> parse_hardware_ports(std::string_view output);

struct PublicIpv4 {
  std::uint32_t ipv4 = 0;
  bool is_public = false;
};
std::optional<PublicIpv4> parse_public_ipv4(std::string_view text);

// The program's standard output (invalid UTF-8 replaced), or "" when it
// cannot be run.
std::string command_output(const std::string& program, const std::vector<std::string>& args);

// The addresses the lookup asks, in order; a setting of the build.
std::vector<std::string> public_ip_services();
// Cached for the process after the first success; none when no service gave
// a public address.
std::optional<std::string> query_public_ip();
std::optional<std::string> query_public_ip(const std::vector<std::string>& services);
void forget_public_ip();  // tests

// An IPv4 address held high byte first, as "a.b.c.d".
std::string dotted(std::uint32_t address);

}  // namespace launcher
