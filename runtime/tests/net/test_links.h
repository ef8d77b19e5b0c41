// Links for tests: one that records what is sent, and a pair joined in
// process that hands each side's datagrams to the other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/link.h"

namespace nettest {

using zolt::vnet::Datagram;

class RecordLink final : public zolt::vnet::Link {
 public:
  explicit RecordLink(uint32_t ip = 0) : ip_(ip) {}
  uint32_t local_ip() const override { return ip_.load(); }
  bool send(const Datagram& d) override {
    std::lock_guard<std::mutex> g(lock_);
    sent_.push_back(d);
    return accept_.load();
  }
  void set_ip(uint32_t ip) { ip_ = ip; }
  void refuse() { accept_ = false; }
  std::vector<Datagram> sent() {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
  }

 private:
  std::atomic<uint32_t> ip_;
  std::atomic<bool> accept_{true};
  std::mutex lock_;
  std::vector<Datagram> sent_;
};

// Delivers to the other side what is addressed to it or to the broadcast.
class PairLink final : public zolt::vnet::Link {
 public:
  explicit PairLink(uint32_t ip) : ip_(ip) {}
  static void join(const std::shared_ptr<PairLink>& a, const std::shared_ptr<PairLink>& b) {
    a->peer_ = b;
    b->peer_ = a;
  }
  uint32_t local_ip() const override { return ip_; }
  bool send(const Datagram& d) override {
    const auto peer = peer_.lock();
    if (!peer) return false;
    if (d.dst_ip == peer->ip_ || (d.dst_ip & 0xFF) == 0xFF) peer->deliver(d);
    return true;
  }

 private:
  uint32_t ip_;
  std::weak_ptr<PairLink> peer_;
};

// Collects datagrams handed to a receiver; waits are bounded.
class Inbox {
 public:
  zolt::vnet::Receiver receiver() {
    return [this](const Datagram& d) {
      std::lock_guard<std::mutex> g(lock_);
      got_.push_back(d);
      cv_.notify_all();
    };
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, timeout, [&] { return got_.size() >= n; });
  }
  std::vector<Datagram> got() {
    std::lock_guard<std::mutex> g(lock_);
    return got_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock_);
    return got_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Datagram> got_;
};

// A steady clock the test moves by hand.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const { return base_ + std::chrono::milliseconds(ms_.load()); }
  void advance(int ms) { ms_ += ms; }
  std::function<std::chrono::steady_clock::time_point()> source() {
    return [this] { return now(); };
  }

 private:
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> ms_{0};
};

inline Datagram from(uint32_t src_ip, uint8_t tag) {
  Datagram d;
  d.src_ip = src_ip;
  d.src_port = 1000;
  d.dst_ip = 0xA9FE0101u;
  d.dst_port = 2000;
  d.payload = {tag};
  return d;
}

}  // namespace nettest
