// The UPnP client back end against a scripted gateway on 127.0.0.1: its
// description and SOAP control answers, reached without any SSDP search.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/portmap.h"
#include "relay/upnp.h"

namespace {

using launcher::UpnpOutcome;

// Used in the description, to find the action in a request and as the namespace of the replies;
// the three have to agree for the client to accept them.
const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         body + "</s:Body></s:Envelope>\r\n";
}

// One connection at a time, each answered and closed; every wait bounded.
class FakeIgd {
 public:
  // The zeroed address leaves the port at 0, so the system chooses one and getsockname reads it
  // back. The socket already listens when the constructor returns, so a client can connect before
  // run() first accepts.
  FakeIgd() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Started last, because run() and answer() read fd_ and port_ without a lock; neither changes
    // after this point.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeIgd() {
    // run() notices the flag within about 50 ms when idle, or after the connection it is serving,
    // which may take 3 s. The join comes before the close so that the thread does not poll a
    // closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string description_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rootDesc.xml"; }

  // The UPnP error code AddPortMapping answers for a protocol (0: success);
  // `permanent_only` answers 725 to any lease but 0.
  std::atomic<int> tcp_error{0};
  // The test thread changes these settings while the server thread reads them, hence the atomics.
  std::atomic<int> udp_error{0};
  std::atomic<bool> permanent_only{false};
  // A plain string without a lock, so it may be changed only while no request is being served.
  std::string external = "8.8.4.4";

  // Returns a copy taken under the lock, since the server thread may append at any moment.
  std::vector<std::string> actions() {
    std::lock_guard g(lock_);
    return actions_;
  }

 private:
  // A plain text search, not an XML parser: a tag with attributes is not found. For NewProtocol,
  // 11 letters, the value starts 13 characters after the opening bracket, which yields TCP from
  // <NewProtocol>TCP</NewProtocol>. An absent field gives an empty string.
  static std::string field(const std::string& body, const std::string& name) {
    const auto open = body.find("<" + name + ">");
    if (open == std::string::npos) return {};
    const auto start = open + name.size() + 2;
    return body.substr(start, body.find("</" + name + ">", start) - start);
  }

  std::string answer(const std::string& head, const std::string& body) {
    // rfind with position 0 tests for a prefix. The description lists another service with its own
    // control path first, so the client has to pick the control URL by service type.
    if (head.rfind("GET /rootDesc.xml", 0) == 0) {
      const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/";
      return ok("<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><URLBase>" + base +
                "</URLBase><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
                "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
                "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
                "</serviceType><controlURL>/cic</controlURL><eventSubURL>/ev1</eventSubURL><SCPDURL>/s1.xml"
                "</SCPDURL></service></serviceList><deviceList><device><deviceType>"
                "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
                "<serviceType>" + std::string(kService) + "</serviceType><controlURL>/ctl</controlURL>"
                "<eventSubURL>/ev2</eventSubURL><SCPDURL>/s2.xml</SCPDURL></service></serviceList></device>"
                "</deviceList></device></deviceList></device></root>\r\n");
    }
    // The action name follows the service and a # in the request's headers, and ends at a quote or
    // line end: ...WANIPConnection:1#AddPortMapping" gives AddPortMapping. Without that text it
    // stays empty and the request ends in the fault at the bottom.
    std::string action;
    if (const auto at = head.find(std::string(kService) + "#"); at != std::string::npos) {
      const auto start = at + std::string(kService).size() + 1;
      action = head.substr(start, head.find_first_of("\"\r\n", start) - start);
    }
    const std::string protocol = field(body, "NewProtocol");
    {
      // Logged before the reply goes out, so a client that has its answer finds the entry in
      // actions(). Entries read like "AddPortMapping TCP 7200", "DeletePortMapping UDP" or
      // "GetExternalIPAddress"; the lease is added for AddPortMapping alone.
      std::lock_guard g(lock_);
      actions_.push_back(action + (protocol.empty() ? "" : " " + protocol) +
                         (action == "AddPortMapping" ? " " + field(body, "NewLeaseDuration") : ""));
    }
    const std::string u = "xmlns:u=\"" + std::string(kService) + "\"";
    if (action == "AddPortMapping") {
      int error = protocol == "TCP" ? tcp_error.load() : udp_error.load();
      // Overrides the error set for the protocol, and compares the lease as text, so only a
      // literal 0 gets past it.
      if (permanent_only && field(body, "NewLeaseDuration") != "0") error = 725;
      if (error) return fault(error);
      return ok(envelope("<u:AddPortMappingResponse " + u + "/>"));
    }
    // The fake keeps no table of mappings, so deleting one that was not added succeeds as well.
    if (action == "DeletePortMapping") return ok(envelope("<u:DeletePortMappingResponse " + u + "/>"));
    if (action == "GetExternalIPAddress") {
      return ok(envelope("<u:GetExternalIPAddressResponse " + u + "><NewExternalIPAddress>" + external +
                         "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"));
    }
    return fault(401);
  }
  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // UPnP sends its errors as HTTP 500 with the real code in the body, so a client has to read
  // errorCode to tell one refusal from another.
  static std::string fault(int code) {
    const std::string body = envelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
        "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
        std::to_string(code) + "</errorCode><errorDescription>error</errorDescription></UPnPError></detail>"
        "</s:Fault>");
    return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: "
           "close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      // The limit counts per connection, so a client that stalls holds up the server for 3 s at
      // most before the next one is accepted.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      // npos stands for headers that are not complete yet; afterwards it is the size of the whole
      // request.
      std::size_t want = std::string::npos;
      while (std::chrono::steady_clock::now() < until) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          std::string lower = in.substr(0, end);
          // Header names may come in any letter case, so a lowered copy is searched. The cast
          // matters because tolower is undefined for negative char values.
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          const auto cl = lower.find("content-length:");
          // Headers that end at offset 200 with a Content-Length of 300 give 200 + 4 + 300 = 504
          // bytes. A request without a length, such as the GET, is complete at its blank line.
          want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
        }
        if (want != std::string::npos && in.size() >= want) break;
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const auto end = in.find("\r\n\r\n");
      // A request cut short by the time limit or by the client is still answered if its headers
      // arrived; otherwise the connection closes without a reply.
      if (end != std::string::npos) {
        const std::string reply = answer(in.substr(0, end), in.substr(end + 4));
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards actions_ and nothing else.
  std::mutex lock_;
  std::vector<std::string> actions_;
  std::thread thread_;
};

TEST(UpnpClient, ClassifiesTheGatewaysAnswers) {
  if (!launcher::upnp_client_available()) GTEST_SKIP() << "built without the UPnP client library";
  FakeIgd igd;
  auto gw = launcher::upnp_gateway_from_description(igd.description_url());
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->address(), 0x7F000001u);
  const struct {
    int error;
    UpnpOutcome outcome;
  } cases[] = {{0, UpnpOutcome::ok},           {725, UpnpOutcome::permanent_only},
               {606, UpnpOutcome::not_authorised}, {718, UpnpOutcome::conflict},
               {501, UpnpOutcome::refused}};
  for (const auto& c : cases) {
    // Set before the call and on the one gateway, so each pass sees its own code. The calls ask
    // for TCP, so udp_error plays no part.
    igd.tcp_error = c.error;
    const auto answer = gw->add_port_mapping(47700, "TCP", 0x7F000001, 7200, "Korvane Zaza Duze");
    EXPECT_EQ(answer.outcome, c.outcome) << c.error;
    if (c.outcome == UpnpOutcome::refused) {
      EXPECT_FALSE(answer.text.empty());
    }
  }
  EXPECT_EQ(gw->external_address(), "8.8.4.4");
  gw->delete_port_mapping(47700, "UDP");
  // The test checks the deletion through the gateway's log, which must end with it.
  EXPECT_EQ(igd.actions().back(), "DeletePortMapping UDP");
}

TEST(UpnpClient, GatewayThatStoppedAnsweringIsNoAnswer) {
  if (!launcher::upnp_client_available()) GTEST_SKIP() << "built without the UPnP client library";
  // Declared outside the block so that it outlives the gateway: leaving the block ends the server
  // thread and closes the port, while gw still points at that address.
  std::unique_ptr<launcher::UpnpGateway> gw;
  {
    FakeIgd igd;
    gw = launcher::upnp_gateway_from_description(igd.description_url());
    ASSERT_TRUE(gw);
  }
  const auto answer = gw->add_port_mapping(47700, "TCP", 0x7F000001, 7200, "Korvane Zaza Duze");
  EXPECT_EQ(answer.outcome, UpnpOutcome::no_answer);
}

TEST(UpnpClient, PermanentOnlyGatewayMapsWithLeaseZero) {
  if (!launcher::upnp_client_available()) GTEST_SKIP() << "built without the UPnP client library";
  FakeIgd igd;
  igd.permanent_only = true;
  launcher::RouterAccess access;
  const std::string url = igd.description_url();
  // Captures a copy of the URL, so the function does not depend on this test's locals while it is
  // installed.
  access.find_upnp = [url] { return launcher::upnp_gateway_from_description(url); };
  access.natpmp_gateway = [] { return std::optional<std::uint32_t>(); };
  access.local_address = [](std::uint32_t) { return std::optional<std::uint32_t>(0x7F000001); };
  launcher::set_router_access(access);
  auto lease = launcher::start_port_mapping("relay", 47611);
  std::optional<launcher::PortMapping> m;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The mapping starts out as "trying", so the list is polled until this lease's entry shows
  // another state. Entries are matched by id, as the list may hold other mappings.
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& r : launcher::port_mappings()) {
      if (r.id == lease->id && r.state != "trying") m = r;
    }
    if (m) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->state, "open");
  EXPECT_EQ(m->external, "8.8.4.4:47611");
  launcher::release_port_lease(lease, 3);
  // The first try asks for 7200 s and gets 725, so TCP is repeated with lease 0. UDP then goes
  // straight to 0, without a second refusal. Both deletions appear because the lease was released
  // before the log is read.
  EXPECT_EQ(igd.actions(), (std::vector<std::string>{"AddPortMapping TCP 7200", "AddPortMapping TCP 0",
                                                     "AddPortMapping UDP 0", "GetExternalIPAddress",
                                                     "DeletePortMapping TCP", "DeletePortMapping UDP"}));
  // Takes the faked functions out again, so that later tests in this process do not look for a
  // gateway that is gone.
  launcher::set_router_access({});
}

}  // namespace
