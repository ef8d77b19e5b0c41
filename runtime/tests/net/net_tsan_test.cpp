// Delivery through a held link into the stack while guest-like threads block
// in recvfrom and others open and close sockets, under ThreadSanitizer: no
// datagram may be lost and no lock order may be reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/hold_link.h"
#include "net/vsock.h"
#include "test_links.h"

namespace {

using namespace zolt::vsock;
using nettest::RecordLink;
using zolt::vnet::Datagram;
using zolt::vnet::HoldLink;

constexpr uint32_t kOwn = 0xA9FE0701u;
constexpr int kReaders = 4;
constexpr int kPerSender = 1500;

TEST(NetThreads, DeliveriesReadersAndClosersTogether) {
  auto inner = std::make_shared<RecordLink>(kOwn);
  auto hold = std::make_shared<HoldLink>(inner, 10000, 256);
  Stack stk(hold);

  int socks[kReaders];
  for (int i = 0; i < kReaders; ++i) {
    socks[i] = static_cast<int>(ret_value(stk.socket(2, 2, 0)));
    ASSERT_EQ(ret_errno(stk.bind(socks[i], {0, static_cast<uint16_t>(6000 + i)})), 0u);
    const int64_t tv[2] = {0, 200000};
    stk.setsockopt(socks[i], 0xFFFF, 0x1006, tv, 16);
  }
  std::atomic<int> received[kReaders] = {};
  std::atomic<bool> done{false};

  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      uint8_t b[64];
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done && std::chrono::steady_clock::now() < end) {
        const Ret r = stk.recvfrom(socks[i], b, sizeof b, 0, nullptr);
        if (ret_errno(r) == 0) ++received[i];
      }
    });
  }
  // Two sources: one admitted from the start, one held until the game admits it.
  constexpr uint32_t kFirst = 0xA9FE0702u, kSecond = 0xA9FE0703u;
  hold->admit({kFirst});
  std::atomic<int> sent_by_second{0};
  std::atomic<int> sent_total{0};
  auto total = [&] {
    int t = 0;
    for (auto& r : received) t += r;
    return t;
  };
  auto sender = [&](uint32_t src, std::atomic<int>* progress) {
    for (int n = 0; n < kPerSender; ++n) {
      // The first 50 of the second source are held; then it waits to be admitted.
      const bool held_part = src == kSecond && n < 50;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!held_part && std::chrono::steady_clock::now() < end) {
        // Stay well within the 64-deep queues: a drop there would be a real loss here.
        const bool admitted = src != kSecond || hold->admitted(kSecond);
        const int outstanding = sent_total - static_cast<int>(hold->held_count()) - total();
        if (admitted && outstanding < 16) break;
        std::this_thread::yield();
      }
      Datagram d;
      d.src_ip = src;
      d.src_port = 100;
      d.dst_ip = kOwn;
      d.dst_port = static_cast<uint16_t>(6000 + n % kReaders);
      d.payload.assign(32, static_cast<uint8_t>(n));
      ++sent_total;
      inner->deliver(d);
      if (progress) ++*progress;
    }
  };
  threads.emplace_back(sender, kFirst, nullptr);
  threads.emplace_back(sender, kSecond, &sent_by_second);
  // Sockets opened, waited on and closed meanwhile.
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        const int s = static_cast<int>(ret_value(stk.socket(2, 2, 0)));
        stk.bind(s, {0, 0});
        std::thread waiter([&, s] {
          uint8_t b[4];
          stk.recvfrom(s, b, 4, 0, nullptr);  // no timeout: the close ends it
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        stk.close(s);
        waiter.join();
      }
    });
  }
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent_by_second < 50 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    hold->admit({kSecond});
  }
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total() < 2 * kPerSender && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(total(), 2 * kPerSender);
  }
  hold->detach();
}

}  // namespace
