// Router port mapping against a scripted UPnP gateway and a NAT-PMP
// responder on loopback, with a test clock for the renewal timers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ini.h"
#include "handle_fixture.h"
#include "relay/hosting.h"
#include "relay/portmap.h"
#include "relay_clients.h"
#include "runtime_ini_reader.h"

namespace {

using launcher::PortMapping;
using launcher::UpnpAnswer;
using launcher::UpnpOutcome;

// Held in host byte order. The responder converts it with htonl before binding, while the
// launcher's callbacks get it unconverted.
constexpr std::uint32_t kLoopback = 0x7F000001;
// The launcher's own first wait for a NAT-PMP answer.
constexpr std::chrono::milliseconds kRouterFirstWait{250};

// What the scripted gateway answers and what it was asked.
struct GatewayScript {
  std::mutex lock;
  UpnpAnswer tcp{UpnpOutcome::ok, {}};
  UpnpAnswer udp{UpnpOutcome::ok, {}};
  // Checked before the tcp and udp answers: any nonzero lease is turned down, and a lease of 0
  // falls through to them.
  bool permanent_only = false;
  // While this is empty the gateway reports no external address, and an opened record carries the
  // short message without one.
  std::optional<std::string> external;
  std::vector<std::string> calls;  // "add TCP 7200", "delete UDP", ...
  bool has(const std::string& call) {
    std::lock_guard g(lock);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // Hands back a copy made under the lock, so a test can compare the list while a mapping thread
  // goes on appending to it.
  std::vector<std::string> seen() {
    std::lock_guard g(lock);
    return calls;
  }
};

// The launcher owns each gateway object and may drop it at any time. The answers and the call list
// therefore live in the shared GatewayScript, which the test can still read after the gateway is
// gone.
class FakeGateway final : public launcher::UpnpGateway {
 public:
  explicit FakeGateway(std::shared_ptr<GatewayScript> s) : s_(std::move(s)) {}
  std::uint32_t address() const override { return kLoopback; }
  UpnpAnswer add_port_mapping(std::uint16_t, const char* protocol, std::uint32_t client, std::uint32_t lease,
                              const char* description) override {
    std::lock_guard g(s_->lock);
    // These checks run inside a function that returns a value, where gtest's ASSERT macros do not
    // compile, so a mismatch is reported and the call still gets its answer.
    EXPECT_EQ(client, kLoopback);
    EXPECT_STREQ(description, "Korvane Zaza Duze");
    // Recorded before the answer is chosen, so refused attempts are listed too. The port is not
    // part of the entry.
    s_->calls.push_back(std::string("add ") + protocol + " " + std::to_string(lease));
    if (s_->permanent_only && lease != 0) return {UpnpOutcome::permanent_only, "OnlyPermanentLeasesSupported"};
    // TCP and UDP have separate answers so that a test can let the first succeed and the second
    // fail.
    return std::string(protocol) == "TCP" ? s_->tcp : s_->udp;
  }
  void delete_port_mapping(std::uint16_t, const char* protocol) override {
    std::lock_guard g(s_->lock);
    s_->calls.push_back(std::string("delete ") + protocol);
  }
  std::optional<std::string> external_address() override {
    std::lock_guard g(s_->lock);
    return s_->external;
  }

 private:
  std::shared_ptr<GatewayScript> s_;
};

// A NAT-PMP responder on 127.0.0.1.
class NatPmpResponder {
 public:
  // grant echoes the port and lifetime asked for, other_port grants the next port up, and refuse
  // answers with a nonzero result code. silent drops a request before it is recorded, so seen()
  // does not show it.
  enum class Mode { grant, other_port, refuse, silent };
  // Binds with port 0, so the kernel picks a free port, and getsockname then reads back which one.
  // The thread starts last because run() needs the bound socket.
  NatPmpResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag ends run() at its next poll timeout, the join waits for that, and
  // the socket closes after it. Closing first would leave the thread polling a descriptor number
  // that the process may have reused.
  ~NatPmpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::atomic<Mode> mode{Mode::grant};
  // Host byte order; run() sends the high byte first, so the default goes out as the octets 8, 8,
  // 4 and 4.
  std::atomic<std::uint32_t> external{0x08080404};
  // Requests received and left unanswered before answering again.
  std::atomic<int> unanswered{0};
  // "TCP 7200", "UDP 0", "address"...
  std::vector<std::string> seen() {
    std::lock_guard g(lock_);
    return seen_;
  }
  // What was asked, each run of one request sent again counted once: a
  // request whose answer came late to the launcher is sent again.
  std::vector<std::string> requests() {
    std::vector<std::string> r;
    for (std::string& s : seen()) {
      // The strings are moved out of the copy that seen() returned, so seen_ keeps its own. For
      // example TCP, TCP, UDP, address becomes TCP, UDP, address.
      if (r.empty() || r.back() != s) r.push_back(std::move(s));
    }
    return r;
  }
  // The most times one request was sent in a row.
  int most_sends() {
    // Three TCP requests followed by one UDP request give runs of 1, 2, 3 and 1, so the result is
    // 3. With nothing recorded it is 0.
    int most = 0, run = 0;
    const auto all = seen();
    for (std::size_t i = 0; i < all.size(); ++i) {
      run = i > 0 && all[i] == all[i - 1] ? run + 1 : 1;
      most = std::max(most, run);
    }
    return most;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit bounds how long the destructor waits for the thread, since stop_ is looked
      // at only between polls.
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t req[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The operation code is in byte 1, so anything shorter than two bytes is ignored.
      if (n < 2 || mode == Mode::silent) continue;
      std::vector<std::uint8_t> answer;
      // Decided up front but acted on after recording, so a swallowed request still shows up in
      // seen(). With unanswered at 1, the first request is noted and dropped and its repeat gets
      // the answer.
      const bool swallow = unanswered.load() > 0;
      if (swallow) --unanswered;
      // Operation 0 asks for the router's external address. The reply is eight header bytes, with
      // result 0, and then the four address bytes.
      if (req[1] == 0) {
        record("address");
        answer = {0, 128, 0, 0, 0, 0, 0, 0};
        const std::uint32_t e = external;
        for (int i = 3; i >= 0; --i) answer.push_back(static_cast<std::uint8_t>(e >> (8 * i)));
      } else if (n >= 12) {
        // The lifetime is big-endian in bytes 8 to 11: 0, 0, 28, 32 gives 28 * 256 + 32 = 7200.
        const std::uint32_t lifetime = static_cast<std::uint32_t>(req[8]) << 24 | req[9] << 16 | req[10] << 8 | req[11];
        // A lifetime of 0 asks for removal, so "TCP 0" in the list means that the TCP mapping was
        // deleted.
        record(std::string(req[1] == 2 ? "TCP " : "UDP ") + std::to_string(lifetime));
        std::uint16_t ext = static_cast<std::uint16_t>(req[6] << 8 | req[7]);
        // A request for port 40002 is granted as 40003. Removals keep the port they name, so the
        // launcher can take back what it was given.
        if (mode == Mode::other_port && lifetime != 0) ext = static_cast<std::uint16_t>(ext + 1);
        const std::uint16_t result = mode == Mode::refuse ? 2 : 0;
        // A reply carries the request's operation plus 128, so 2 becomes 130. The internal port
        // and the lifetime are echoed from the request, and the result code is 2 for a refusal.
        answer = {0, static_cast<std::uint8_t>(req[1] + 128), static_cast<std::uint8_t>(result >> 8),
                  static_cast<std::uint8_t>(result), 0, 0, 0, 0, req[4], req[5],
                  static_cast<std::uint8_t>(ext >> 8), static_cast<std::uint8_t>(ext), req[8], req[9], req[10],
                  req[11]};
      }
      if (swallow) continue;
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  void record(std::string s) {
    std::lock_guard g(lock_);
    seen_.push_back(std::move(s));
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// Routes every mapping thread to the fakes; the clock is the test's.
class Router : public ::testing::Test {
 protected:
  void SetUp() override { install(true, true); }
  void TearDown() override {
    // Every test releases its leases; wait for their records to go.
    ASSERT_TRUE(eventually([] { return launcher::port_mappings().empty(); }, std::chrono::seconds(5)));
    // Replaces the callbacks, one of which reads clock_ through this fixture, before the fixture
    // is destroyed. It comes after the wait so that mappings still being removed talk to the
    // fakes.
    launcher::set_router_access({});
  }
  // 20 ms gives a silent router up soon; a test that needs the router's
  // answer waits as the launcher does, so a late one is not taken for none.
  void install(bool upnp, bool natpmp, std::chrono::milliseconds first_wait = std::chrono::milliseconds(20)) {
    launcher::RouterAccess a;
    // The callback holds its own reference to the script, so the gateways it makes share one call
    // list and do not depend on the fixture for it.
    auto script = script_;
    a.find_upnp = [script, upnp]() -> std::unique_ptr<launcher::UpnpGateway> {
      // A null gateway stands for a network where no UPnP router was found.
      if (!upnp) return nullptr;
      return std::make_unique<FakeGateway>(script);
    };
    a.natpmp_gateway = [natpmp]() -> std::optional<std::uint32_t> {
      if (!natpmp) return std::nullopt;
      return kLoopback;
    };
    a.natpmp_port = pmp_.port();
    a.natpmp_first_wait = first_wait;
    // The router address passed in is ignored. The loopback result is what add_port_mapping checks
    // as its client and what the failure messages print as this Mac's address.
    a.local_address = [](std::uint32_t) { return std::optional<std::uint32_t>(kLoopback); };
    a.clock_ms = [this] { return clock_.load(); };
    launcher::set_router_access(a);
  }
  // Waits in real time, not on clock_, checking every 10 ms. The last check after the deadline
  // catches a condition that came true during the final sleep.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Gives a copy of the record, or nothing once the launcher has dropped it, which the tests use
  // as the sign that a release or an epoch change is complete.
  static std::optional<PortMapping> record_of(std::uint64_t id) {
    for (const PortMapping& m : launcher::port_mappings()) {
      if (m.id == id) return m;
    }
    return std::nullopt;
  }
  // The record once it has left "trying".
  static PortMapping settled(const std::shared_ptr<launcher::PortLease>& lease) {
    std::optional<PortMapping> m;
    // The lambda refreshes m on each pass, so after a timeout it holds the last record seen,
    // perhaps still "trying". If there was none, the caller gets a default PortMapping and its
    // state check fails without an empty optional being read.
    eventually([&] { return (m = record_of(lease->id)) && m->state != "trying"; }, std::chrono::seconds(5));
    return m.value_or(PortMapping{});
  }

  std::shared_ptr<GatewayScript> script_ = std::make_shared<GatewayScript>();
  NatPmpResponder pmp_;
  // Milliseconds. Time stands still for the launcher until a test adds to this, so renewals do not
  // fall due by themselves. Atomic because the clock callback may read it from another thread.
  std::atomic<std::uint64_t> clock_{1000000};
};

TEST_F(Router, UpnpOpensBothProtocolsAndRemovesThemOnRelease) {
  script_->external = "8.8.4.4";
  auto lease = launcher::start_port_mapping("game", 47700);
  const PortMapping m = settled(lease);
  EXPECT_EQ(m.state, "open");
  EXPECT_EQ(m.method, "UPnP");
  EXPECT_EQ(m.local, "127.0.0.1:47700");
  EXPECT_EQ(m.external, "8.8.4.4:47700");
  EXPECT_FALSE(m.unreachable);
  EXPECT_EQ(m.message, "Router port opened automatically (UPnP). Visitors reach this Mac at 8.8.4.4:47700.");
  launcher::release_port_lease(lease, 3);
  // Read without waiting: by the time release_port_lease returns, both deletes must have been made
  // and the record must be gone.
  EXPECT_EQ(script_->seen(), (std::vector<std::string>{"add TCP 7200", "add UDP 7200", "delete TCP", "delete UDP"}));
  EXPECT_FALSE(record_of(lease->id));
  // NAT-PMP is a fallback, so a UPnP success must leave the responder unasked.
  EXPECT_TRUE(pmp_.seen().empty());
}

TEST_F(Router, PermanentOnlyRouterGetsLeaseZero) {
  script_->permanent_only = true;
  auto lease = launcher::start_port_mapping("relay", 47610);
  const PortMapping m = settled(lease);
  EXPECT_EQ(m.state, "open");
  EXPECT_EQ(m.message, "Router port opened automatically (UPnP).");
  // One refusal is enough: TCP is tried again with lease 0, and UDP goes straight to 0 without
  // first trying 7200.
  EXPECT_EQ(script_->seen(), (std::vector<std::string>{"add TCP 7200", "add TCP 0", "add UDP 0"}));
  launcher::release_port_lease(lease, 3);
}

TEST_F(Router, UdpRefusedAfterTcpDeletesTcpAndTriesNatPmp) {
  install(true, true, kRouterFirstWait);
  script_->udp = {UpnpOutcome::refused, "Unknown error"};
  auto lease = launcher::start_port_mapping("game", 47600);
  const PortMapping m = settled(lease);
  // A port open for TCP alone is not kept. The granted half is deleted before NAT-PMP is tried,
  // and there is no UDP delete because UDP was never mapped.
  EXPECT_EQ(script_->seen(), (std::vector<std::string>{"add TCP 7200", "add UDP 7200", "delete TCP"}));
  EXPECT_EQ(m.state, "open");
  EXPECT_EQ(m.method, "NAT-PMP");
  EXPECT_EQ(m.external, "8.8.4.4:47600");
  // The external address is asked for only after both protocols have been mapped.
  EXPECT_EQ(pmp_.requests(), (std::vector<std::string>{"TCP 7200", "UDP 7200", "address"}));
  launcher::release_port_lease(lease, 3);
  // The responder's thread may read the removals after the launcher sent them.
  const std::vector<std::string> all = {"TCP 7200", "UDP 7200", "address", "TCP 0", "UDP 0"};
  eventually([&] { return pmp_.requests().size() >= all.size(); }, std::chrono::seconds(5));
  EXPECT_EQ(pmp_.requests(), all);
  EXPECT_LE(pmp_.most_sends(), 4);
}

// A map request the router leaves unanswered is sent again, and its
// answer then counts.
TEST_F(Router, NatPmpSendsAnUnansweredRequestAgain) {
  install(false, true, kRouterFirstWait);
  pmp_.unanswered = 1;
  auto lease = launcher::start_port_mapping("game", 47600);
  const PortMapping m = settled(lease);
  EXPECT_EQ(m.state, "open");
  EXPECT_EQ(m.method, "NAT-PMP");
  const auto seen = pmp_.seen();
  // Fatal, because the two lines after it index the list. The raw list is used here since
  // requests() would fold the repeated request into one.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "TCP 7200");
  EXPECT_EQ(seen[1], "TCP 7200");
  EXPECT_EQ(pmp_.requests(), (std::vector<std::string>{"TCP 7200", "UDP 7200", "address"}));
  EXPECT_LE(pmp_.most_sends(), 4);
  launcher::release_port_lease(lease, 3);
}

// Pairs a UPnP answer to the TCP request with a NAT-PMP behaviour, since the launcher turns to the
// second when the first fails. The UDP answer stays at ok, as a failing TCP request already
// settles the UPnP attempt.
struct FailCase {
  const char* name;
  UpnpAnswer tcp;
  NatPmpResponder::Mode pmp;
  std::string message;  // {p} for the port
};

TEST_F(Router, FailuresPickTheirSentence) {
  // Where the responder is silent, the UPnP answer picks the sentence; where UPnP gives no answer,
  // the NAT-PMP reply picks it. Only silence from both leads to the advice to turn UPnP on.
  const FailCase cases[] = {
      {"UPnP conflict",
       {UpnpOutcome::conflict, "ConflictInMappingEntry"},
       NatPmpResponder::Mode::silent,
       "Your router already forwards port {p} to another device, so it could not open it for this Mac. Free the "
       "port in the router's settings, or use a relay."},
      {"NAT-PMP gives another external port",
       {UpnpOutcome::no_answer, {}},
       NatPmpResponder::Mode::other_port,
       "Your router already forwards port {p} to another device, so it could not open it for this Mac. Free the "
       "port in the router's settings, or use a relay."},
      {"606",
       {UpnpOutcome::not_authorised, "Action not authorized"},
       NatPmpResponder::Mode::silent,
       "Your router refused to open port {p} by itself (not allowed). Forward port {p} (TCP and UDP) to this Mac "
       "(127.0.0.1) in the router's settings, or use a relay."},
      {"NAT-PMP refuses",
       {UpnpOutcome::no_answer, {}},
       NatPmpResponder::Mode::refuse,
       "Your router refused to open port {p} by itself (not allowed). Forward port {p} (TCP and UDP) to this Mac "
       "(127.0.0.1) in the router's settings, or use a relay."},
      {"no answer",
       {UpnpOutcome::no_answer, {}},
       NatPmpResponder::Mode::silent,
       "Your router did not answer a request to open port {p}: UPnP is probably off on it. Turn on UPnP in the "
       "router's settings, or forward port {p} (TCP and UDP) to this Mac (127.0.0.1) by hand, or use a relay."},
  };
  std::uint16_t port = 40000;
  for (const FailCase& c : cases) {
    // Each case gets its own port, 40001 to 40005, so a message left from an earlier case cannot
    // match.
    ++port;
    // A router that answers is waited for as the launcher does; a silent
    // one is given up soon.
    if (c.pmp != NatPmpResponder::Mode::silent) install(true, true, kRouterFirstWait);
    else install(true, true);
    script_->tcp = c.tcp;
    pmp_.mode = c.pmp;
    auto lease = launcher::start_port_mapping("game", port);
    const PortMapping m = settled(lease);
    std::string expected = c.message;
    // Replaces every {p}, as some sentences name the port twice. It ends because the digits put in
    // never contain the marker.
    for (std::size_t at; (at = expected.find("{p}")) != std::string::npos;) expected.replace(at, 3, std::to_string(port));
    EXPECT_EQ(m.state, "failed") << c.name;
    EXPECT_EQ(m.method, "") << c.name;
    EXPECT_EQ(m.message, expected) << c.name;
    // A failed record goes as soon as its owner lets go, not an hour later.
    const auto start = std::chrono::steady_clock::now();
    launcher::release_port_lease(lease, 3);
    EXPECT_FALSE(record_of(lease->id)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << c.name;
  }
  // Covers all the cases together, but the silent ones add nothing to it.
  const auto seen = pmp_.seen();
  // The other-port case deleted what it had mapped.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "TCP 0"), seen.end());
  EXPECT_LE(pmp_.most_sends(), 4);
}

TEST_F(Router, CarrierGradeNatRouterIsOpenButUnreachable) {
  // An address from the range that providers share among customers. The router did map the port,
  // so the state stays "open" and the unreachable flag carries the bad news.
  script_->external = "100.64.1.2";
  auto lease = launcher::start_port_mapping("game", 47600);
  const PortMapping m = settled(lease);
  EXPECT_EQ(m.state, "open");
  EXPECT_TRUE(m.unreachable);
  EXPECT_EQ(m.external, "100.64.1.2:47600");
  EXPECT_EQ(m.message,
            "Your router opened port 47600 (UPnP), but its own internet address is 100.64.1.2, a private one: "
            "there is another router in front of it, or your internet provider shares one address between "
            "customers. Visitors cannot reach you this way. Use a relay instead.");
  launcher::release_port_lease(lease, 3);
}

TEST_F(Router, EpochChangeEndsEveryMappingPromptly) {
  auto game = launcher::start_port_mapping("game", 47600);
  EXPECT_EQ(settled(game).state, "open");
  // Changed once the game mapping is open, so the relay mapping fails and the epoch change has one
  // open and one failed record to end.
  script_->tcp = {UpnpOutcome::conflict, {}};
  pmp_.mode = NatPmpResponder::Mode::silent;
  auto relay = launcher::start_port_mapping("relay", 47610);
  EXPECT_EQ(settled(relay).state, "failed");
  const auto start = std::chrono::steady_clock::now();
  launcher::bump_port_mapping_epoch();
  ASSERT_TRUE(eventually([] { return launcher::port_mappings().empty(); }, std::chrono::seconds(2)));
  // The wait above allows 2 s so that a slow run fails with a clear result; this is the actual
  // demand on promptness.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  // UDP is deleted after TCP, so seeing this call means the router was asked to remove both.
  EXPECT_TRUE(script_->has("delete UDP"));
  launcher::release_port_lease(game, 1);
  launcher::release_port_lease(relay, 1);
}

// Renewals that fail past the granted lifetime turn the record "failed";
// a later success opens it again.
TEST_F(Router, RenewalFailuresPastTheLifetimeFailTheRecordUntilOneSucceeds) {
  script_->external = "8.8.4.4";
  auto lease = launcher::start_port_mapping("game", 47600);
  const PortMapping opened = settled(lease);
  ASSERT_EQ(opened.state, "open");
  auto adds = [&] {
    const auto calls = script_->seen();
    // Counts entries that begin with "add", leaving deletes out.
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("add", 0) == 0; });
  };
  script_->tcp = {UpnpOutcome::no_answer, {}};
  clock_ += 3600 * 1000;
  // Opening made two adds, TCP and UDP. The renewal at half the lease makes the third, and its TCP
  // failure keeps UDP from being tried.
  ASSERT_TRUE(eventually([&] { return adds() == 3; }, std::chrono::seconds(2)));
  // Gives a wrong change to "failed" time to show up before the state is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(record_of(lease->id)->state, "open");  // 3600 s of the 7200 s lease
  // 3600 s and 3601 s make 7201 s since the grant, one second past the 7200 s lease.
  clock_ += 3601 * 1000;
  ASSERT_TRUE(eventually([&] { return record_of(lease->id)->state == "failed"; }, std::chrono::seconds(2)));
  const PortMapping lapsed = *record_of(lease->id);
  EXPECT_EQ(lapsed.message,
            "Your router did not answer a request to open port 47600: UPnP is probably off on it. Turn on UPnP in "
            "the router's settings, or forward port 47600 (TCP and UDP) to this Mac (127.0.0.1) by hand, or use a "
            "relay.");
  script_->tcp = {UpnpOutcome::ok, {}};
  clock_ += 3600 * 1000;
  ASSERT_TRUE(eventually([&] { return record_of(lease->id)->state == "open"; }, std::chrono::seconds(2)));
  // Compares the whole record, so the recovery must bring back the method, addresses and message
  // as well as the state.
  EXPECT_EQ(*record_of(lease->id), opened);
  launcher::release_port_lease(lease, 3);
}

TEST_F(Router, GamePortMappingFollowsBrvIni) {
  launcher_test::TempDir dir;
  const struct {
    const char* net;
    // The port expected to be mapped, or nothing where no mapping may start. An auto mode without
    // a port, or no mode at all, gives 47600; port 0 and 65536, which does not fit in 16 bits,
    // give no mapping.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"internet = Yes\nmode = auto:47700\n", 47700},
      {"internet = TRUE\n", 47600},
      {"internet = on\nmode = AUTO\nprotocol = Native\nrelay =\n", 47600},
      {"internet = 1\nmode = auto:+47701 ; hosting\n", 47701},
      {"internet = yes\nmode = auto:0\n", std::nullopt},
      {"internet = yes\nmode = auto:65536\n", std::nullopt},
      {"internet = yes\nmode = host\n", std::nullopt},
      {"internet = yes\nmode = join:1.2.3.4\n", std::nullopt},
      {"internet = yes\nrelay = 1.2.3.4:47610\n", std::nullopt},
      {"internet = yes\nprotocol = linkplay\n", std::nullopt},
      {"internet = no\n", std::nullopt},
      {"mode = auto\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("[net]\n") + c.net;
    launcher_test::write_text(dir / "brv.ini", text);
    // The runtime must read the same values the launcher decided on.
    const auto rt = launcher_test::runtime_read_ini(text);
    const auto doc = launcher::ini_parse(text);
    for (const char* key : {"internet", "mode", "relay", "protocol"}) {
      // The runtime's reader returns a flat map whose keys are the section, a separator byte and
      // the key name.
      const auto it = rt.find(std::string("net\x1f") + key);
      const auto mine = launcher::ini_get(doc, "net", key);
      // A key that is absent must be absent for both readers, which is a different result from a
      // key with an empty value.
      EXPECT_EQ(it == rt.end() ? std::optional<std::string>() : std::optional<std::string>(it->second), mine)
          << c.net << key;
    }
    auto lease = launcher::game_port_mapping(dir.path(), std::nullopt);
    // The port is known as soon as the lease exists, so there is no need to wait for the router.
    EXPECT_EQ(lease ? std::optional<std::uint16_t>(lease->port) : std::nullopt, c.port) << c.net;
    if (lease) launcher::release_port_lease(lease, 3);
  }
  std::filesystem::remove(dir / "brv.ini");
  EXPECT_FALSE(launcher::game_port_mapping(dir.path(), std::nullopt));
  launcher_test::write_text(dir / "brv.ini", "[net]\ninternet = yes\n");
  // The ini file still asks for hosting, so the missing lease is due to the launcher's own switch.
  launcher_test::write_text(dir / "launcher.json", "{\"port_forward_off\": true}");
  EXPECT_FALSE(launcher::game_port_mapping(dir.path(), dir / "launcher.json"));
}

TEST_F(Router, SwitchingMappingOffEndsTheLeasesAndIsSaved) {
  launcher_test::AppFixture f;
  auto game = launcher::start_port_mapping("game", 47600);
  launcher::map_relay_port(*f.app, 47610);
  // The game lease is held by the test and the relay lease by the app, so switching off has to end
  // mappings with different owners.
  ASSERT_TRUE(eventually([] { return launcher::port_mappings().size() == 2; }, std::chrono::seconds(2)));
  const auto off = f.call("port_forward_set", {{"enabled", false}});
  ASSERT_TRUE(off && off->resolved);
  EXPECT_EQ(off->value["enabled"], false);
  EXPECT_TRUE(launcher::read_launcher_config(*f.app).port_forward_off);
  ASSERT_TRUE(eventually([] { return launcher::port_mappings().empty(); }, std::chrono::seconds(2)));
  EXPECT_FALSE(f.app->relay_lease().lease.copy());
  // With mapping off, a new request for the relay must not leave a lease behind.
  launcher::map_relay_port(*f.app, 47610);
  EXPECT_FALSE(f.app->relay_lease().lease.copy());
  const auto on = f.call("port_forward_set", {{"enabled", true}});
  ASSERT_TRUE(on && on->resolved);
  EXPECT_EQ(on->value["enabled"], true);
  EXPECT_TRUE(on->value["maps"].empty());  // the game is not mapped again
  const auto status = f.call("port_forward_status");
  ASSERT_TRUE(status && status->resolved);
  // Switching returns the same JSON that the status call gives.
  EXPECT_EQ(status->value, on->value);
  launcher::release_port_lease(game, 1);
}

TEST_F(Router, RelayKeepsItsLeaseOnTheSamePortAndMovesOnAnother) {
  launcher_test::AppFixture f;
  launcher::map_relay_port(*f.app, 47610);
  const auto first = f.app->relay_lease().lease.copy();
  ASSERT_TRUE(first);
  launcher::map_relay_port(*f.app, 47610);
  // Compares pointers: asking for the same port again must keep the very same lease, not make an
  // equal one.
  EXPECT_EQ(f.app->relay_lease().lease.copy(), first);
  launcher::map_relay_port(*f.app, 47620);
  const auto second = f.app->relay_lease().lease.copy();
  ASSERT_TRUE(second && second != first);
  EXPECT_EQ(second->port, 47620);
  // The test never releases the first lease, so moving to another port has to do it.
  ASSERT_TRUE(eventually([&] { return !record_of(first->id); }, std::chrono::seconds(2)));
  const auto maps = f.call("port_forward_status");
  ASSERT_TRUE(maps && maps->resolved);
  ASSERT_TRUE(eventually([&] { return settled(second).state == "open"; }, std::chrono::seconds(2)));
  const auto answer = f.call("port_forward_status");
  ASSERT_TRUE(answer && answer->resolved);
  ASSERT_EQ(answer->value["maps"].size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : answer->value["maps"][0].items()) keys.push_back(k);
  // The order is checked along with the names, so adding, renaming or moving a key in the status
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"purpose", "port", "state", "method", "external", "local", "message",
                                            "unreachable"}));
  // Drops the app's relay lease; TearDown then waits for its record to go.
  launcher::stop_relay_and_port_mapping(f.app->states());
  EXPECT_FALSE(f.app->relay_lease().lease.copy());
}

}  // namespace
