// Winsock helpers: start-up, socket controls, select over poll, and the
// interface list with its loopback adapter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/socket.h"

namespace {

TEST(SystemSocket, StartupFillsTheRecordEveryTime) {
  for (int i = 0; i < 2; ++i) {
    WSADATA data;
    // The record is filled with 0x55 first, so a field left unwritten by the call cannot look
    // right by chance. The second pass shows that a repeated start-up fills it too.
    std::memset(&data, 0x55, sizeof data);
    EXPECT_EQ(WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_EQ(data.wHighVersion, 0x0202);
    EXPECT_STREQ(data.szDescription, "BSD sockets");
    EXPECT_EQ(data.szSystemStatus[0], 0);
    EXPECT_EQ(data.lpVendorInfo, nullptr);
  }
  // The record is optional: null is accepted and start-up still succeeds.
  EXPECT_EQ(WSAStartup(0x0202, nullptr), 0);
  EXPECT_EQ(WSACleanup(), 0);

  // Writing to a closed peer fails instead of ending the process.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  errno = 0;
  // With the default SIGPIPE action this write would kill the test run before errno could be read.
  EXPECT_EQ(::write(pair[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(pair[0]);
}

TEST(SystemSocket, KeepAliveValuesBecomeWholeSeconds) {
  struct Case {
    tcp_keepalive in;
    int on;
    int idle;
    int interval;
  };
  // Times come in milliseconds and are cut to whole seconds, so 2999 becomes 2. The interval of
  // 500 would be cut to 0, which TCP does not accept, and is raised to 1.
  const Case cases[] = {
      {{1, 1500, 500}, 1, 1, 1},
      {{1, 30000, 5000}, 1, 30, 5},
      {{1, 2000, 2999}, 1, 2, 2},
  };
  for (const Case& c : cases) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // A non-zero start value shows that the call itself writes the 0.
    DWORD returned = 99;
    EXPECT_EQ(WSAIoctl(s, SIO_KEEPALIVE_VALS, &c.in, sizeof c.in, nullptr, 0, &returned, nullptr, nullptr), 0);
    EXPECT_EQ(returned, 0u);
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, c.on);
    ::getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    EXPECT_EQ(v, c.idle) << c.in.keepalivetime;
    ::getsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
    EXPECT_EQ(v, c.interval) << c.in.keepaliveinterval;

    // Off only turns keep-alive off, leaving the times.
    const tcp_keepalive off{0, 90000, 9000};
    // The same socket is used, so the idle time read afterwards must still be the row's value and
    // not 90. The returned count may be null.
    EXPECT_EQ(WSAIoctl(s, SIO_KEEPALIVE_VALS, &off, sizeof off, nullptr, 0, nullptr, nullptr, nullptr), 0);
    ::getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 0);
    ::getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    EXPECT_EQ(v, c.idle);
    ::close(s);
  }
}

TEST(SystemSocket, OtherControlsAreRefused) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  const DWORD off = 0;
  // This control is accepted and reports success, unlike the two below.
  EXPECT_EQ(WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, nullptr, nullptr, nullptr), 0);
  const tcp_keepalive ka{1, 1000, 1000};
  errno = 0;
  // A length of 8 is too short for the three values of the record, so the call fails before they
  // can be used.
  EXPECT_EQ(WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, 8, nullptr, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  errno = 0;
  EXPECT_EQ(WSAIoctl(s, 0x12345678, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ::close(s);
}

TEST(SystemSocket, SelectReportsReadinessPerSet) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // A descriptor number near the top of the sets still works.
  const int high = 1000;
  // The number 1000 is below the usual FD_SETSIZE of 1024, but the process must be allowed that
  // many descriptors. Both numbers now refer to the same socket.
  ASSERT_EQ(::dup2(pair[0], high), high);

  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_SET(high, &r);
  FD_SET(high, &w);
  timeval tv{0, 20000};
  // The count argument is 0, as Winsock ignores it, so the descriptors have to be found from the
  // sets. A new socket can be written but has nothing to read, so one entry is ready and r comes
  // back without it.
  EXPECT_EQ(zwin_ws_select(0, &r, &w, nullptr, &tv), 1);
  EXPECT_FALSE(FD_ISSET(high, &r));
  EXPECT_TRUE(FD_ISSET(high, &w));
  // Linux's own select may write the remaining time back. The calls below reuse tv and rely on it
  // still holding 20 ms.
  EXPECT_EQ(tv.tv_usec, 20000) << "the caller's timeout is never changed";

  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  // Each call overwrites the sets with its results, so they are filled again before the next one.
  FD_ZERO(&r);
  FD_SET(high, &r);
  EXPECT_EQ(zwin_ws_select(0, &r, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(FD_ISSET(high, &r));

  // Nothing ready: the timeout passes and every set comes back empty.
  char c;
  // Taking out the byte written above leaves nothing to read for the timeout case.
  ASSERT_EQ(::read(high, &c, 1), 1);
  FD_ZERO(&r);
  FD_SET(high, &r);
  fd_set e;
  FD_ZERO(&e);
  FD_SET(high, &e);
  EXPECT_EQ(zwin_ws_select(0, &r, nullptr, &e, &tv), 0);
  EXPECT_FALSE(FD_ISSET(high, &r));
  EXPECT_FALSE(FD_ISSET(high, &e));

  // A closed peer reads as ready, as select reports it.
  ::close(pair[1]);
  FD_SET(high, &r);
  EXPECT_EQ(zwin_ws_select(0, &r, nullptr, nullptr, &tv), 1);

  ::close(high);
  ::close(pair[0]);
  FD_ZERO(&r);
  FD_SET(high, &r);
  // poll succeeds on a closed descriptor and only flags it in the entry's result, so the helper
  // has to turn that into the -1 and EBADF that select gives.
  EXPECT_EQ(zwin_ws_select(0, &r, nullptr, nullptr, &tv), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SystemSocket, InterfaceListHasLoopback) {
  ULONG size = 0;
  // The first call passes no buffer and only learns the size needed.
  ASSERT_EQ(GetAdaptersAddresses(AF_INET, 14, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
  ASSERT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));
  // 64-bit elements keep the records aligned to 8 bytes, and the size is rounded up: 449 bytes
  // would take 57 elements.
  std::vector<uint64_t> storage((size + 7) / 8);
  // One byte too few must fail as well, and the call writes the full size back.
  ULONG short_size = size - 1;
  EXPECT_EQ(GetAdaptersAddresses(AF_INET, 14, nullptr, storage.data(), &short_size), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(short_size, size);
  ASSERT_EQ(GetAdaptersAddresses(AF_INET, 14, nullptr, storage.data(), &size), 0u);

  const IP_ADAPTER_ADDRESSES* loopback = nullptr;
  const auto* first = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data());
  const auto* end = reinterpret_cast<const uint8_t*>(storage.data()) + size;
  for (const IP_ADAPTER_ADDRESSES* a = first; a; a = a->Next) {
    // Each record must start inside the buffer, which is checked before its fields are read.
    ASSERT_LT(reinterpret_cast<const uint8_t*>(a), end);
    EXPECT_EQ(a->Length, 112u);
    EXPECT_EQ(std::wstring(a->FriendlyName).size(), std::strlen(a->AdapterName));
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      EXPECT_EQ(u->Address.lpSockaddr->sa_family, AF_INET) << "only the asked family";
      // The address is stored in the same block at a fixed distance from its entry, so the caller
      // frees nothing separately.
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(u->Address.lpSockaddr), reinterpret_cast<const uint8_t*>(u) + 48);
    }
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) loopback = a;
  }
  ASSERT_NE(loopback, nullptr);
  EXPECT_STREQ(loopback->AdapterName, "lo");
  EXPECT_EQ(std::wstring(loopback->FriendlyName), L"lo");
  EXPECT_EQ(loopback->OperStatus, IfOperStatusUp);
  EXPECT_GT(loopback->IfIndex, 0u);
  const IP_ADAPTER_UNICAST_ADDRESS* u = loopback->FirstUnicastAddress;
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Address.iSockaddrLength, 16);
  EXPECT_EQ(u->OnLinkPrefixLength, 8);
  const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
  // s_addr is in network byte order, so the host-order constant is converted first.
  EXPECT_EQ(sin->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  // Every family at once needs at least as much room.
  ULONG all = 0;
  // Family 0 is AF_UNSPEC, which does not restrict the list to IPv4.
  EXPECT_EQ(GetAdaptersAddresses(0, 0, nullptr, nullptr, &all), ERROR_BUFFER_OVERFLOW);
  EXPECT_GE(all, size);
}

}  // namespace
