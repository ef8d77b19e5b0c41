// The races that matter between the game's threads and the I/O thread:
// Finalize from one thread ending a Connect that waits on another, and
// sends, blocking receives and a close on the virtual sockets while the
// I/O thread delivers.
#include <chrono>
#include <thread>

#include "ldn_kit.h"

namespace {

using namespace ldnkit;

TEST(CoopLdnRaces, FinalizeEndsAWaitingConnect) {
  uint8_t hosted[1152];
  coopkit::make_info(hosted, ip4(169, 254, 5, 0), {});
  SilentHost quiet(hosted);
  Peer s(join_mode(quiet.port()), 2);
  ASSERT_EQ(s.station(), 0u);
  Info info{};
  ASSERT_EQ(s.scan_for(&info), 1);
  const SecCfg sec = security();
  const UserCfg u = user("station");
  uint32_t result = 0;
  std::thread game([&] { result = coop_ldn_connect(s.node, info.data(), sec.data(), u.data(), 1); });
  // Finalize may start only once the JOIN has arrived. Earlier, it could run before Connect and
  // the race under test would not happen.
  ASSERT_TRUE(eventually([&] { return quiet.joins.load() == 1; }));
  std::thread other([&] { EXPECT_EQ(coop_ldn_finalize(s.node), 0u); });
  other.join();
  // The result is a plain variable written by the game thread; joining that thread first is what
  // makes reading it below free of a race.
  game.join();
  EXPECT_EQ(result, 0x82CBu);
  EXPECT_EQ(s.state(), 0);
}

TEST(CoopLdnRaces, SocketsAgainstDeliveries) {
  Peer h("host:0", 1);
  ASSERT_EQ(h.host(), 0u);
  Peer s(join_mode(h.listen_port()), 2);
  ASSERT_EQ(s.station(), 0u);
  ASSERT_EQ(s.join(), 0u) << s.dump();
  uint32_t host_addr = 0, mask = 0;
  ASSERT_EQ(coop_ldn_ipv4(h.node, &host_addr, &mask), 0u);
  const auto any = sa(0, 7000);
  const int hf = coop_vnet_socket(h.node, 2, 2, 0);
  const int sf = coop_vnet_socket(s.node, 2, 2, 0);
  ASSERT_EQ(coop_vnet_bind(h.node, hf, any.data(), 16), 0);
  std::atomic<int> got{0};
  std::thread reader([&] {
    uint8_t buf[64];
    // The limit is above the 200 datagrams sent, so the loop cannot end by counting and the reader
    // is still receiving when the socket is closed.
    for (int i = 0; i < 400; ++i) {
      const int64_t n = coop_vnet_recvfrom(h.node, hf, buf, sizeof buf, 0, nullptr, nullptr);
      if (n < 0) break;  // closed
      ++got;
    }
  });
  const auto to = sa(host_addr, 7000);
  const uint8_t payload[32] = {7};
  for (int i = 0; i < 200; ++i) ASSERT_EQ(coop_vnet_sendto(s.node, sf, payload, sizeof payload, 0, to.data(), 16), 32);
  // One arrival is enough, because datagrams need not all get through.
  EXPECT_TRUE(eventually([&] { return got.load() > 0; }));
  // Gives the reader time to empty the queue and block again, so that the close meets a waiting
  // receive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Has to come before the join: with no more datagrams on the way, a reader that is not woken
  // would block the test for good.
  EXPECT_EQ(coop_vnet_close(h.node, hf), 0) << "wakes the blocked reader";
  reader.join();
  EXPECT_GT(got.load(), 0);
  EXPECT_EQ(coop_ldn_finalize(h.node), 0u);
  EXPECT_TRUE(eventually([&] { return s.state() == 4; }));
}

}  // namespace
