// Game-side calls from four threads per node while the I/O threads run,
// under ThreadSanitizer: no race or lock-order report, every datagram sent
// to the host arrives, and the state hook never runs with the node lock held.
#include <gtest/gtest.h>

#include "coop_kit.h"

namespace {

using namespace coopkit;

TEST(CoopTransportThreads, GameCallsFromFourThreadsWhileTheIoThreadsRun) {
  Node host("host:0");
  host.start(1);
  host.host();
  const std::string at = "join:127.0.0.1:" + std::to_string(host.port());
  Node a(at), b(at);
  for (Node* st : {&a, &b}) {
    st->start(4);
    ASSERT_TRUE(eventually([&] { return st->cand_up(); }, 10000));
    ASSERT_TRUE(st->scan());
    host.locked([&] { host.t()->ldn.info_read_version = ~0ull; });
    ASSERT_EQ(st->connect(), 0u);
  }
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        Node& st = (k % 2) ? a : b;
        st.send(kBase | 1, "g" + std::to_string(i) + "." + std::to_string(k));
        if (k % 10 == 0) host.locked([&] { cmp_host_sync(host.node); });
        if (k % 25 == 0) host.locked([&] { cldn_notify(host.node); });
        if (k % 30 == 0) st.locked([&] { (void)cmp_host_conn_by_ip(st.node, kBase | 2); });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(eventually([&] { return host.delivered().size() == kThreads * kEach; }, 10000))
      << host.delivered().size();
  EXPECT_EQ(host.lock_held_in_state_hook.load(), 0);
  EXPECT_EQ(a.lock_held_in_state_hook.load(), 0);
  EXPECT_GT(host.state_calls.load(), 0);
  a.stop();
  b.stop();
  host.stop();
}

}  // namespace
