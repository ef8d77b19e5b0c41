// TLS connections made and closed by four game threads at once, under
// ThreadSanitizer: the counts stay exact and end at zero. The TLS unit and
// the group's shared state are compiled again, instrumented, into this test.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "online_test_util.h"
#include "services/services.h"

namespace {

using namespace onlinetest;

constexpr int kThreads = 4;
constexpr int kRounds = 40;

uint32_t count_of(IpcClient& client, uint32_t session, uint32_t cmd) {
  IpcReply r;
  EXPECT_EQ(client.send(session, IpcRequest::cmif(cmd), &r), 0u);
  EXPECT_EQ(r.result, 0u);
  return r.u32(0);
}

TEST(OnlineTlsThreads, ConnectionsMadeAndClosedOnFourThreadsEndAtZero) {
  zolt::services::register_network();
  IpcClient main;
  const uint32_t ssl = main.service("ssl");
  IpcReply made;
  ASSERT_EQ(main.send(ssl, IpcRequest::cmif(0), &made), 0u);
  ASSERT_EQ(made.message.move_handles.size(), 1u);
  const uint32_t context = made.message.move_handles[0];

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([context] {
      IpcClient client;
      const uint32_t own_ssl = client.service("ssl");
      for (int i = 0; i < kRounds; ++i) {
        IpcReply r;
        ASSERT_EQ(client.send(context, IpcRequest::cmif(2), &r), 0u);
        ASSERT_EQ(r.message.move_handles.size(), 1u);
        // A context of this thread's own comes and goes meanwhile.
        IpcReply own;
        ASSERT_EQ(client.send(own_ssl, IpcRequest::cmif(0), &own), 0u);
        ASSERT_EQ(own.message.move_handles.size(), 1u);
        EXPECT_GE(count_of(client, context, 3), 1u);
        client.close(own.message.move_handles[0]);
        client.close(r.message.move_handles[0]);
      }
      client.close(own_ssl);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(count_of(main, context, 3), 0u) << "connections";
  EXPECT_EQ(count_of(main, ssl, 1), 1u) << "contexts";
  main.close(context);
  EXPECT_EQ(count_of(main, ssl, 1), 0u) << "contexts";
}

}  // namespace
