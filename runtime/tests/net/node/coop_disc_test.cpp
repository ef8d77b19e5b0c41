// DNS-SD discovery on the in-memory daemon: advertising and its retries,
// browsing, resolving and address lookup, slot ageing, the found-host list,
// the privacy hint, and a host found at two addresses dialled at the second
// when the first does not answer. The platform's back end is tried only for
// its unreachable path.
#include <gtest/gtest.h>

#include "coop_disc_fake.h"
#include "coop_kit.h"
#include "net/node/cdisc.h"

namespace {

using namespace coopkit;

// Uses the production writer, so the bytes have the format that cdisc_txt_read expects. An address
// of 0 stands for a record without one, and the mods value stays zero.
std::vector<uint8_t> txt(uint16_t proto, uint32_t a = 0, const char* build = "0123456789abcdef") {
  CTxt t{};
  t.proto = proto;
  std::snprintf(t.build, sizeof t.build, "%s", build);
  t.addr = a;
  uint8_t out[kTxtWriteMax];
  const size_t n = cdisc_txt_write(t, out, sizeof out);
  return std::vector<uint8_t>(out, out + n);
}

// Stands in for the real interface list, so results do not depend on the machine's own networks.
int no_interfaces(CLocalAddr*, int) { return 0; }
int one_lan(CLocalAddr* items, int max) {
  if (max < 1) return 0;
  items[0] = CLocalAddr{ip4(192, 168, 7, 5), 0xFFFFFF00, 0};
  return 1;
}

// A browsing node (auto mode, station role) whose LDN state dials nobody;
// with `sweep` false its [net] lan_sweep is off.
struct Browser {
  FakeDnsSd& dns;
  Node node;
  explicit Browser(FakeDnsSd& d, int ldn_state = 0, bool sweep = true, const char* mode = "auto:47999")
      : dns(d), node(mode, false, nullptr, nullptr, [sweep](CoopConfig& c) { c.lan_sweep = sweep ? 1 : 0; }) {
    // The backend and the station role are set before start(), so both are in place when the node
    // begins to run.
    const CDiscBackend be = dns.backend();
    cdisc_set_backend(node.node, &be);
    node.locked([&] { node.t()->ldn.station_role = true; });
    node.start(ldn_state);
  }
  std::vector<CFoundHost> found() {
    CFoundHost f[kFoundMax];
    const int n = cdisc_found(node.node, f, kFoundMax);
    return std::vector<CFoundHost>(f, f + n);
  }
};

// Makes a node advertise as a host would, on a loopback listener of its own.
struct Advertiser {
  FakeDnsSd& dns;
  Node node{"auto:47998"};
  int listener = -1;
  explicit Advertiser(FakeDnsSd& d, bool browse = false) : dns(d) {
    const CDiscBackend be = dns.backend();
    cdisc_set_backend(node.node, &be);
    // With browse set the node starts in state 0 and takes the station role as well; the fields
    // set by listen_on_new_port() make it advertise either way.
    node.start(browse ? 0 : 2);
    listen_on_new_port();
    if (browse) node.locked([&] { node.t()->ldn.station_role = true; });
  }
  void listen_on_new_port() {
    uint16_t port = 0;
    // The new listener is opened while the old one is still open, so the system cannot hand out
    // the same port twice. The old descriptor is closed only after the node has been switched to
    // the new one under its lock.
    const int fd = cplat_tcp_listen(kLo, 0, &port);
    node.locked([&] {
      node.t()->hosting = true;
      node.t()->advertise = true;
      node.t()->listen_fd = fd;
      node.t()->listen_port = port;
    });
    if (listener >= 0) cplat_close(listener);
    listener = fd;
  }
  ~Advertiser() {
    // The descriptor belongs to this struct. The node gives it up under the lock and is stopped
    // before the descriptor is closed, so it never works with a closed or reused number.
    node.locked([&] {
      node.t()->hosting = false;
      node.t()->listen_fd = -1;
    });
    node.stop();
    cplat_close(listener);
  }
};

TEST(CoopDiscovery, AdvertisesFindsAndLosesHosts) {
  cdisc_test_local_addrs(one_lan);
  // Declared before the nodes and so destroyed after them, because their backend tables point into
  // it.
  FakeDnsSd dns;
  Browser b(dns);
  {
    Advertiser host(dns);
    ASSERT_TRUE(host.node.logged("disc: advertising \"Brenvia-")) << host.node.dump();
    EXPECT_TRUE(host.node.logged("(_brenvia-ldn._udp) on port " + std::to_string(host.node.port()) +
                                 ", addresses 192.168.7.5"));
    const auto reg = dns.registered();
    ASSERT_EQ(reg.size(), 1u);
    // Read back from the registered bytes, so the check covers what is really published: the
    // address of the one interface from one_lan.
    CTxt t{};
    ASSERT_TRUE(cdisc_txt_read(reg[0].txt.data(), reg[0].txt.size(), &t));
    EXPECT_EQ(t.addr, ip4(192, 168, 7, 5));
    EXPECT_EQ(t.proto, 2);
    // The address lookup answers a loopback address: reach 1 allows it.
    dns.answer(reg[0].name, {ip4(127, 0, 0, 7)});
    ASSERT_TRUE(b.node.logged("disc: browsing for _brenvia-ldn._udp"));
    // The TXT address lies in this machine's subnet: it goes first.
    ASSERT_TRUE(b.node.logged("disc: found " + reg[0].name + " at 192.168.7.5:" + std::to_string(reg[0].port) +
                              " (and other addresses) (coop protocol 2, build 0123456789abcdef, mods "
                              "0000000000000000)"))
        << b.node.dump();
    const auto f = b.found();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].addr_count, 2);
    EXPECT_EQ(f[0].addrs[1], ip4(127, 0, 0, 7)) << "then the looked-up one";
  }
  // The advertiser's destructor ran at the end of the block and its service was withdrawn, which
  // the browser must notice without being asked.
  EXPECT_TRUE(b.node.logged(" is gone")) << b.node.dump();
  EXPECT_TRUE(b.found().empty());
  // The hook is global state; null takes the replacement out again for the tests that follow.
  cdisc_test_local_addrs(nullptr);
}

TEST(CoopDiscovery, WithTheLanSweepOffAScanningNodeLooksForNoHosts) {
  cdisc_test_local_addrs(one_lan);
  FakeDnsSd dns;
  Browser on(dns), off(dns, 0, false, "auto:47996");
  Advertiser host(dns);
  ASSERT_TRUE(host.node.logged("disc: advertising \"Brenvia-")) << host.node.dump();
  const auto reg = dns.registered();
  ASSERT_EQ(reg.size(), 1u);
  dns.answer(reg[0].name, {ip4(127, 0, 0, 7)});
  // The node sweeping the LAN finds the host; by then the other would have.
  ASSERT_TRUE(on.node.logged("disc: found " + reg[0].name)) << on.node.dump();
  EXPECT_EQ(on.found().size(), 1u);
  EXPECT_EQ(off.node.count("disc: browsing for"), 0u) << off.node.dump();
  EXPECT_TRUE(off.found().empty());
  // Exactly one such line: the reason is logged once and not on every turn.
  EXPECT_EQ(off.node.count("looks for no LAN hosts while it scans ([net] lan_sweep = off)"), 1u) << off.node.dump();
  cdisc_test_local_addrs(nullptr);
}

TEST(CoopDiscovery, OwnInstanceIsNeverListedAndTwoHostsHaveTwoNames) {
  cdisc_test_local_addrs(no_interfaces);
  FakeDnsSd dns;
  // Advertises and browses at once, so the daemon also shows it its own service.
  Advertiser one(dns, true);
  Advertiser two(dns);
  ASSERT_TRUE(eventually([&] { return dns.registered().size() == 2; }));
  const auto reg = dns.registered();
  EXPECT_NE(reg[0].name, reg[1].name);
  // Both instances get an address, including its own. A missing entry then cannot be explained by
  // a lookup that had no answer.
  for (const auto& s : reg) dns.answer(s.name, {ip4(127, 0, 0, 9)});
  ASSERT_TRUE(one.node.logged("disc: found ")) << one.node.dump();
  // Its own entry could turn up after the other host's, so the count is taken only after some
  // extra time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CFoundHost f[kFoundMax];
  const int n = cdisc_found(one.node.node, f, kFoundMax);
  ASSERT_EQ(n, 1);
  EXPECT_NE(std::string(f[0].name), std::string(one.node.node->disc->reg_name));
  cdisc_test_local_addrs(nullptr);
}

TEST(CoopDiscovery, TheSeventeenthHostIsNotKept) {
  FakeDnsSd dns;
  Browser b(dns);
  for (int i = 0; i < 17; ++i) {
    // The last character runs from 0 to 9 and then a to g, so i = 16 ends in g and all 17 names
    // differ.
    const std::string name = "Brenvia-0000000" + std::string(1, static_cast<char>(i < 10 ? '0' + i : 'a' + i - 10));
    dns.answer(name, {ip4(127, 0, 1, static_cast<unsigned>(i + 1))});
    dns.add(name, static_cast<uint16_t>(40000 + i), txt(2));
    // Waits until the first 16 are listed. Without this the hosts could resolve in another order,
    // and the one turned away need not be the last.
    if (i == 15) {
      ASSERT_TRUE(eventually([&] { return b.found().size() == 16; }));
    }
  }
  ASSERT_TRUE(b.node.logged("not kept: 16 hosts known already")) << b.node.dump();
  EXPECT_EQ(b.found().size(), 16u);
  EXPECT_EQ(b.node.count("disc: found "), 16);
}

TEST(CoopDiscovery, BadInstancesAreCountedAndIgnored) {
  FakeDnsSd dns;
  Browser b(dns);
  dns.add("Bad\x01name", 40000, txt(2));
  // One length-prefixed entry, "p=2", and nothing else. The address answered below would be
  // usable, so only the TXT record can be the reason for ignoring this host.
  dns.add("Brenvia-notxt", 40001, {3, 'p', '=', '2'});
  dns.answer("Brenvia-notxt", {ip4(127, 0, 0, 3)});
  ASSERT_TRUE(b.node.logged("disc: Brenvia-notxt has no valid TXT record: ignored")) << b.node.dump();
  // The name with the control character and the incomplete record count one each.
  EXPECT_TRUE(eventually([&] { return b.node.node->disc->bad == 2; }));
  EXPECT_TRUE(b.found().empty());
}

TEST(CoopDiscovery, APublicOnlyHostIsListedUnderItsTxtAddressAfterASecond) {
  // The node's time moves only through advance(); the real sleeps below just give its thread turns
  // to act, or wrongly act, at the frozen time.
  TestClock clock;
  FakeDnsSd dns;
  Browser b(dns);
  dns.add("Brenvia-withtxt", 40000, txt(2, ip4(192, 168, 1, 9)));
  dns.answer("Brenvia-withtxt", {ip4(8, 8, 8, 8)});
  dns.add("Brenvia-without", 40001, txt(2));
  dns.answer("Brenvia-without", {ip4(8, 8, 4, 4)});
  // Both lookups must be running before the clock moves. Otherwise a slot could begin after the
  // first advance and its limits would fall later than the steps below assume.
  ASSERT_TRUE(eventually([&] {
    return b.node.locked([&] {
      int n = 0;
      for (const CResolveSlot& s : b.node.node->disc->slots) n += s.in_use && s.gai != nullptr;
      return n == 2;
    });
  }));
  clock.advance(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(b.found().empty()) << "a public answer is not a LAN host";
  // 999 + 1 = 1000 ms: the wait for a LAN answer is over and the TXT address is used instead.
  clock.advance(1);
  ASSERT_TRUE(b.node.logged("disc: found Brenvia-withtxt at 192.168.1.9:40000")) << b.node.dump();
  // Brings the total to 5000 ms, the age at which an unfinished slot is given up. The listed host
  // has released its slot too, so none is in use.
  clock.advance(4000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto f = b.found();
  ASSERT_EQ(f.size(), 1u) << "never without a TXT address";
  EXPECT_EQ(std::string(f[0].name), "Brenvia-withtxt");
  EXPECT_EQ(b.node.locked([&] {
    int n = 0;
    for (const CResolveSlot& s : b.node.node->disc->slots) n += s.in_use;
    return n;
  }), 0) << "the other slot aged out after 5 s";
}

TEST(CoopDiscovery, APortChangeRegistersAgainUnderANewName) {
  cdisc_test_local_addrs(no_interfaces);
  FakeDnsSd dns;
  Advertiser host(dns);
  ASSERT_TRUE(eventually([&] { return dns.registered().size() == 1; }));
  const auto first = dns.registered()[0];
  // The old listener is still open while the new one is made, so the port is sure to differ from
  // the first.
  host.listen_on_new_port();
  ASSERT_TRUE(host.node.logged("disc: stopped advertising"));
  ASSERT_TRUE(eventually([&] { return dns.registered().size() == 1 && dns.registered()[0].name != first.name; }));
  EXPECT_EQ(dns.registered()[0].port, host.node.port());
  EXPECT_NE(dns.registered()[0].port, first.port);
  cdisc_test_local_addrs(nullptr);
}

TEST(CoopDiscovery, FailingStartsAreRetriedAfter5Seconds) {
  // The member pointers let one loop serve both failures: knob picks the error to inject and count
  // the counter that must grow.
  struct Case {
    const char* name;
    std::atomic<int> FakeDnsSd::*knob;
    const char* line;
    std::atomic<int> FakeDnsSd::*count;
  };
  const Case cases[] = {
      {"daemon_unreachable", &FakeDnsSd::open_error, "disc: mDNSResponder is not reachable; retrying in 5 s",
       &FakeDnsSd::opens},
      {"registration_refused", &FakeDnsSd::reg_error, "disc: advertising failed to start (dns_sd -65540)",
       &FakeDnsSd::regs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClock clock;
    FakeDnsSd dns;
    (dns.*c.knob) = -65540;
    // Replaces the -65540 just set with another code. The registration case keeps it, because its
    // expected line contains that number.
    if (c.knob == &FakeDnsSd::open_error) dns.open_error = -65563;
    Advertiser host(dns);
    ASSERT_TRUE(host.node.logged(c.line)) << host.node.dump();
    // Taken after the failure is logged. With the clock standing still no retry can fall due, so
    // the number holds until 5000 ms have passed: nothing at 4999 and one more try at 5000.
    const int tries = (dns.*c.count).load();
    clock.advance(4999);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ((dns.*c.count).load(), tries);
    clock.advance(1);
    EXPECT_TRUE(eventually([&] { return (dns.*c.count).load() == tries + 1; }));
  }
}

TEST(CoopDiscovery, LocalNetworkPrivacyErrorIsNamed) {
  FakeDnsSd dns;
  // These errors come through the callbacks, after both starts have succeeded, so they take
  // another path than the refused starts. The node needs both roles to log both lines.
  dns.reg_answer = kDnsSdPolicyDenied;
  dns.browse_answer = kDnsSdPolicyDenied;
  Advertiser host(dns, true);
  const std::string hint = ": local network access is off for this app (Settings, Privacy & Security, Local Network)";
  EXPECT_TRUE(host.node.logged("disc: advertising failed (dns_sd -65570)" + hint)) << host.node.dump();
  EXPECT_TRUE(host.node.logged("disc: browsing failed (dns_sd -65570)" + hint));
}

// A listener on 127.0.0.3 only: the host's second address.
TEST(CoopDiscovery, AHostThatDoesNotAnswerAtItsFirstAddressIsDialledAtTheNext) {
  uint16_t port = 0;
  const int l = cplat_tcp_listen(ip4(127, 0, 0, 3), 0, &port);
  ASSERT_GE(l, 0);
  FakeDnsSd dns;
  dns.add("Brenvia-twoaddr", port, txt(2, ip4(127, 0, 0, 3)));
  dns.answer("Brenvia-twoaddr", {ip4(127, 0, 0, 2)});
  Browser b(dns, 4);
  EXPECT_TRUE(b.node.logged("mp: host Brenvia-twoaddr does not answer at 127.0.0.2: trying 127.0.0.3")) << b.node.dump();
  // The accept is polled. Closing the connection at once is enough, since only the dial to the
  // second address matters here.
  EXPECT_TRUE(eventually([&] {
    const int fd = cplat_tcp_accept(l, nullptr, nullptr);
    if (fd >= 0) cplat_close(fd);
    return fd >= 0;
  })) << "dialled at the second address";
  // Failures count for the host and not per address: moving on to the next address leaves the
  // number at 0.
  EXPECT_EQ(b.node.locked([&] { return b.node.t()->cands[0].failures; }), 0) << "no back-off yet";
  cplat_close(l);
  // With the listener closed neither address answers any more, so a full round fails and the count
  // rises.
  EXPECT_TRUE(eventually([&] { return b.node.locked([&] { return b.node.t()->cands[0].failures; }) >= 1; }))
      << "both failed: the back-off grows";
}

TEST(CoopDiscovery, ThePlatformBackEndWithoutADaemonRetriesEvery5Seconds) {
  CDiscBackend be;
  if (!cdisc_platform_backend(&be)) GTEST_SKIP() << "this build has no DNS-SD client library";
  // The client library reaches its daemon over the system bus: with the bus
  // elsewhere, no daemon answers, whatever runs on this machine.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brv-no-system-bus", 1);
  TestClock clock;
  Node node("auto:47997");
  cdisc_set_backend(node.node, &be);
  node.start(0);
  node.locked([&] { node.t()->ldn.station_role = true; });
  // Waits for either outcome, so a daemon that does answer shows up at once in the check below
  // instead of as a long wait here.
  ASSERT_TRUE(eventually([&] { return node.count("not reachable") + node.count("disc: browsing for") > 0; }));
  ASSERT_TRUE(node.logged("disc: mDNSResponder is not reachable; retrying in 5 s")) << node.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The clock has not moved, so a second line would mean that the node retries without waiting.
  EXPECT_EQ(node.count("not reachable"), 1);
  clock.advance(5000);
  EXPECT_TRUE(eventually([&] { return node.count("not reachable") == 2; }));
}

}  // namespace
