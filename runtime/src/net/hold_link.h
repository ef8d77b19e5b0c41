// Wraps a link and holds back datagrams from sources the game cannot know
// yet: they pass once the game has read a node table listing the source, or
// after hold_ms at the latest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/link.h"

namespace zolt::vnet {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class HoldLink final : public Link {
 public:
  // `now` defaults to the steady clock; a test passes its own and calls
  // wake() after moving it.
  HoldLink(std::shared_ptr<Link> inner, int hold_ms, size_t max_held, SteadyNow now = {});
  ~HoldLink() override;

  uint32_t local_ip() const override { return inner_->local_ip(); }
  bool send(const Datagram& d) override { return inner_->send(d); }

  // The game has read a node table listing these addresses.
  void admit(const std::vector<uint32_t>& addresses);
  // The room's members now: every other admitted address is held again.
  void members(const std::vector<uint32_t>& addresses);
  // Drops everything held and stops for good; later calls do nothing.
  void detach();
  // Makes the timer thread look at its deadlines again.
  void wake();

  // What the held state looks like now, for tests and diagnostics.
  size_t held_count();
  size_t deadline_count();
  bool admitted(uint32_t ip);

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Deadline {
    uint32_t ip;
    Time at;
  };
  struct State {
    int hold_ms = 0;
    uint64_t max_held = 1;
    SteadyNow now;
    std::mutex lock;
    std::condition_variable cv;
    bool stopping = false;
    bool detached = false;
    std::set<uint32_t> admitted;
    std::deque<Datagram> held;
    std::vector<Deadline> deadlines;
    std::thread timer;
  };

  void hold(const Datagram& d);
  // With the state lock held.
  void release(const std::vector<uint32_t>& addresses);
  void timer_main();

  std::shared_ptr<Link> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace zolt::vnet
