// The network report on synthetic interface lists, the tool-output parsers
// and the public address against a loopback HTTP server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/setup/http_server.h"
#include "relay/netreport.h"

namespace {

using launcher::InterfaceAddress;
using launcher::LanSources;
using nlohmann::ordered_json;

// Puts the first octet in the top byte, so ip(192, 168, 1, 5) is 0xC0A80105. Each part is cast
// before the shift, because 192 << 24 does not fit a signed int.
constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

// An interface in working order. Both trailing flags are true; the ordering test below clears the
// last one by hand to get an interface that is left out.
InterfaceAddress up(const char* name, std::uint32_t address, bool loopback = false) {
  return {name, address, loopback, true, true};
}

// The complete hint, expected when the report has no LAN address to offer.
const std::string kHint =
    "If visitors cannot connect, the macOS firewall may block the game: in System Settings > Network > Firewall > "
    "Options, allow incoming connections for brv and Korvane (ports 47600 for a host, 47610 for a relay).";

TEST(NetworkReport, WifiWithTailscale) {
  LanSources s;
  s.default_route_interfaces = {"en0"};
  s.hardware_ports = {{"en0", "wi-fi"}};
  s.addresses = {up("lo0", ip(127, 0, 0, 1), true), up("en0", ip(192, 168, 1, 5)), up("utun3", ip(100, 100, 1, 2))};
  const ordered_json report = launcher::to_json(launcher::build_lan_report(s));
  // With one usable LAN address there is neither a warning nor a firewall hint, and both keys are
  // still present as null.
  const ordered_json expected = ordered_json::parse(R"({
    "lan": [{"ip": "192.168.1.5", "adapter": "en0", "default_route": true, "public_profile": false}],
    "overlay": [{"ip": "100.100.1.2", "adapter": "utun3", "label": "internet via Tailscale"}],
    "skipped": [{"ip": "127.0.0.1", "adapter": "lo0", "reason": "loopback"}],
    "warning": null,
    "firewall_hint": null})");
  EXPECT_EQ(report, expected);
  EXPECT_EQ(report.dump(), expected.dump());  // key order too
}

// One interface per case, which must land either in skipped with its reason or in lan.
TEST(NetworkReport, SkipsAndCandidates) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> ports;
    InterfaceAddress address;
    const char* reason;  // null: a LAN candidate
  } cases[] = {
      {"tethered phone on Ethernet", {}, up("en5", ip(172, 20, 10, 2)), "USB-tethered phone"},
      {"personal hotspot on Wi-Fi", {{"en0", "wi-fi"}}, up("en0", ip(172, 20, 10, 2)), nullptr},
      {"phone by its hardware port", {{"en8", "iphone usb"}}, up("en8", ip(192, 168, 7, 2)), "USB-tethered phone"},
      {"self-assigned", {}, up("en0", ip(169, 254, 9, 9)), "link-local (169.254), no DHCP answer"},
      {"no address", {}, up("en0", 0), "no address"},
      {"tunnel", {}, up("utun1", ip(10, 8, 0, 2)), "VPN or tunnel adapter"},
      {"ppp", {}, up("ppp0", ip(10, 9, 0, 2)), "VPN or tunnel adapter"},
      {"bridge", {}, up("bridge100", ip(192, 168, 64, 1)), "virtual adapter"},
      {"docker", {}, up("docker0", ip(172, 17, 0, 1)), "virtual adapter"},
  };
  for (const auto& c : cases) {
    LanSources s;
    s.hardware_ports = c.ports;
    s.addresses = {c.address};
    const auto report = launcher::build_lan_report(s);
    if (c.reason) {
      ASSERT_EQ(report.skipped.size(), 1u) << c.name;
      EXPECT_EQ(report.skipped[0].reason, c.reason) << c.name;
      EXPECT_TRUE(report.lan.empty()) << c.name;
      // The only interface was skipped, so nothing is left to offer and the hint appears.
      EXPECT_EQ(report.firewall_hint, kHint) << c.name;
    } else {
      ASSERT_EQ(report.lan.size(), 1u) << c.name;
      EXPECT_FALSE(report.firewall_hint) << c.name;
    }
  }
}

TEST(NetworkReport, OrderDownInterfacesAndNothingUsable) {
  LanSources s;
  s.default_route_interfaces = {"en1"};
  s.addresses = {up("en0", ip(8, 8, 8, 8)), up("en2", ip(10, 0, 0, 9)), up("en1", ip(192, 168, 0, 2)),
                 up("en3", ip(10, 0, 0, 3)), {"en4", ip(10, 0, 0, 1), false, true, false}};
  const auto report = launcher::build_lan_report(s);
  ASSERT_EQ(report.lan.size(), 4u);
  EXPECT_EQ(report.lan[0].ip, "192.168.0.2");
  EXPECT_TRUE(report.lan[0].default_route);
  EXPECT_EQ(report.lan[1].ip, "10.0.0.3");
  EXPECT_EQ(report.lan[2].ip, "10.0.0.9");
  EXPECT_EQ(report.lan[3].ip, "8.8.8.8");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(report.lan[i].default_route);

  // Loopback is skipped, so a machine with nothing else has an empty list and gets the hint.
  LanSources none;
  none.addresses = {up("lo", ip(127, 0, 0, 1), true)};
  const ordered_json j = launcher::to_json(launcher::build_lan_report(none));
  EXPECT_TRUE(j["lan"].empty());
  EXPECT_EQ(j["firewall_hint"], kHint);
}

TEST(NetworkReport, ToolOutputsParse) {
  const char* route =
      "   route to: default\n"
      "destination: default\n"
      "       mask: default\n"
      "    gateway: 192.168.1.1\n"
      "  interface: en0\n"
      "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
  EXPECT_EQ(launcher::parse_route_interfaces(route), std::vector<std::string>{"en0"});
  EXPECT_EQ(launcher::parse_route_gateway(route), ip(192, 168, 1, 1));
  // The first gateway line decides. It names a link and no IPv4 address, so the result is none,
  // and the valid address on the second line is not used.
  EXPECT_FALSE(launcher::parse_route_gateway("gateway: link#5\ngateway: 10.0.0.1\n"));
  // Each Device line belongs to the Hardware Port line before it, and the port name is put in
  // lower case. The VLAN heading at the end adds no entry.
  const char* ports =
      "\nHardware Port: Wi-Fi\nDevice: en0\nEthernet Address: aa:bb\n\n"
      "Hardware Port: iPhone USB\nDevice: en8\n\nVLAN Configurations\n";
  EXPECT_EQ(launcher::parse_hardware_ports(ports),
            (std::vector<std::pair<std::string, std::string>>{{"en0", "wi-fi"}, {"en8", "iphone usb"}}));
}

TEST(PublicAddress, ParseDecidesPublic) {
  const struct {
    const char* text;
    bool valid;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true, true},      {" 1.2.3.4\n", true, true},  {"223.255.255.255", true, true},
      {"224.0.0.1", true, false},   {"0.0.0.0", true, false},    {"255.255.255.255", true, false},
      {"10.0.0.5", true, false},    {"172.31.0.1", true, false}, {"172.32.0.1", true, true},
      {"192.168.1.1", true, false}, {"169.254.0.1", true, false}, {"100.64.0.1", true, false},
      {"100.128.0.1", true, true},  {"192.0.2.1", true, false},  {"198.51.100.1", true, false},
      {"203.0.113.1", true, false}, {"127.0.0.1", true, false},  {"1.2.3", false, false},
      {"1.2.3.256", false, false},  {"1.2.3.4.5", false, false}, {"a.b.c.d", false, false},
      {"", false, false},           {"1..2.3", false, false},    {"1.2.3.4 x", false, false},
  };
  for (const auto& c : cases) {
    const auto parsed = launcher::parse_public_ipv4(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->is_public, c.is_public) << c.text;
    }
  }
}

TEST(PublicAddress, SecondServiceAfterTheFirstFailsAndOnlyPublicIsCached) {
  // The cached address outlives a single call, so it is cleared here and again at the end to keep
  // tests independent of their order.
  launcher::forget_public_ip();
  setup_fixtures::HttpServer server;
  server.route("/down", {500, "error"});
  server.route("/ip", {200, " 10.0.0.5 \n"});
  const std::vector<std::string> services = {server.url("/down"), server.url("/ip")};
  // The first service fails with 500 and the second answers a private address, so there is no
  // result. Each is asked once, without a retry.
  EXPECT_FALSE(launcher::query_public_ip(services));
  EXPECT_EQ(server.hits("/down"), 1);
  EXPECT_EQ(server.hits("/ip"), 1);
  server.route("/ip", {200, "8.8.4.4\n"});
  // The private answer was not cached, so the services are asked again, and /ip is hit for the
  // second time.
  EXPECT_EQ(launcher::query_public_ip(services), "8.8.4.4");
  server.route("/ip", {200, "8.8.8.8\n"});
  EXPECT_EQ(launcher::query_public_ip(services), "8.8.4.4");  // cached
  EXPECT_EQ(server.hits("/ip"), 2);
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers.at("user-agent"), "Korvane/1.0.0");
  launcher::forget_public_ip();
}

}  // namespace
