/*
 * Queues datagrams from sources not yet admitted and passes them on once admit() names the source
 * or its deadline runs out on the timer thread. Both ways out go through release(), and all of it
 * works on one State under one lock. A source with held datagrams has one deadline, set when it is
 * first held. detach() empties the state and joins the thread, which the destructor relies on.
 */
#include "net/hold_link.h"

#include <algorithm>

#include "core/log.h"

namespace zolt::vnet {

HoldLink::HoldLink(std::shared_ptr<Link> inner, int hold_ms, size_t max_held, SteadyNow now)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {
  state_->hold_ms = hold_ms;
  state_->max_held = max_held == 0 ? 1 : max_held;
  state_->now = now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); });
  // The thread reads the state at once, so the limits and the clock are set before it starts.
  state_->timer = std::thread([this] { timer_main(); });
  // Removed again in detach() before this object goes, so `this` stays valid.
  inner_->set_receiver([this](const Datagram& d) { hold(d); });
}

HoldLink::~HoldLink() { detach(); }

void HoldLink::hold(const Datagram& d) {
  State& s = *state_;
  std::unique_lock<std::mutex> g(s.lock);
  if (s.detached) return;
  if (s.admitted.count(d.src_ip)) {
    // The receiver runs without the state lock here, but release() delivers with it held, so a
    // receiver must not call back into this object.
    g.unlock();
    deliver(d);
    return;
  }
  if (s.held.size() >= s.max_held) {
    const uint32_t dropped = s.held.front().src_ip;
    if (log_enabled(LogLevel::debug))
      logf(LogLevel::debug, "net", "hold: %zu datagrams held, the oldest (from %s) dropped", s.held.size(),
           ip_str(dropped).c_str());
    s.held.pop_front();
    // A deadline stays only while its source has something held. With max_held 2 and A, B queued,
    // a datagram from C drops A's and A's deadline with it.
    const bool more = std::any_of(s.held.begin(), s.held.end(), [&](const Datagram& h) { return h.src_ip == dropped; });
    if (!more)
      std::erase_if(s.deadlines, [&](const Deadline& e) { return e.ip == dropped; });
  }
  s.held.push_back(d);
  const bool has_deadline =
      std::any_of(s.deadlines.begin(), s.deadlines.end(), [&](const Deadline& e) { return e.ip == d.src_ip; });
  if (!has_deadline) {
    s.deadlines.push_back({d.src_ip, s.now() + std::chrono::milliseconds(s.hold_ms)});
    if (log_enabled(LogLevel::debug))
      logf(LogLevel::debug, "net", "hold: datagrams from %s held until the game has read a node table listing it",
           ip_str(d.src_ip).c_str());
    // With no deadlines the timer thread sleeps without a limit and would miss this first one.
    s.cv.notify_all();
  }
}

void HoldLink::release(const std::vector<uint32_t>& addresses) {
  State& s = *state_;
  for (uint32_t ip : addresses) {
    s.admitted.insert(ip);
    std::erase_if(s.deadlines, [&](const Deadline& e) { return e.ip == ip; });
  }
  // Walk oldest first; what stays keeps its order.
  std::deque<Datagram> kept;
  std::vector<Datagram> go;
  for (Datagram& d : s.held) {
    if (s.admitted.count(d.src_ip))
      go.push_back(std::move(d));
    else
      kept.push_back(std::move(d));
  }
  s.held = std::move(kept);
  // Still under the lock: a newer datagram from the same source waits in hold() and cannot
  // overtake these.
  for (const Datagram& d : go) deliver(d);
}

void HoldLink::admit(const std::vector<uint32_t>& addresses) {
  State& s = *state_;
  std::lock_guard<std::mutex> g(s.lock);
  if (s.detached) return;
  std::vector<uint32_t> fresh;
  for (uint32_t ip : addresses)
    if (ip != 0 && !s.admitted.count(ip)) fresh.push_back(ip);
  if (!fresh.empty()) release(fresh);
}

void HoldLink::members(const std::vector<uint32_t>& addresses) {
  State& s = *state_;
  std::lock_guard<std::mutex> g(s.lock);
  std::erase_if(s.admitted,
                [&](uint32_t ip) { return std::find(addresses.begin(), addresses.end(), ip) == addresses.end(); });
}

void HoldLink::detach() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.detached) return;
    s.detached = true;
    s.stopping = true;
    s.held.clear();
    s.deadlines.clear();
    s.admitted.clear();
    s.cv.notify_all();
  }
  // Done after the state lock is let go. The inner link calls hold() with its own lock held, so
  // taking the two in the opposite order here could deadlock.
  inner_->set_receiver({});
  if (s.timer.joinable()) s.timer.join();
}

void HoldLink::wake() {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->cv.notify_all();
}

size_t HoldLink::held_count() {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->held.size();
}
size_t HoldLink::deadline_count() {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->deadlines.size();
}
bool HoldLink::admitted(uint32_t ip) {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->admitted.count(ip) != 0;
}

void HoldLink::timer_main() {
  State& s = *state_;
  std::unique_lock<std::mutex> g(s.lock);
  while (!s.stopping) {
    if (s.deadlines.empty()) {
      s.cv.wait(g);
      continue;
    }
    const auto earliest = std::min_element(s.deadlines.begin(), s.deadlines.end(),
                                           [](const Deadline& a, const Deadline& b) { return a.at < b.at; });
    const Time now = s.now();
    if (earliest->at > now) {
      // Waits in real time even under a test clock, and wake() or a new deadline ends it early, so
      // the loop works out the earliest again.
      s.cv.wait_for(g, earliest->at - now);
      continue;
    }
    // Copied because release() erases the entry `earliest` points to.
    const uint32_t ip = earliest->ip;
    if (log_enabled(LogLevel::debug))
      logf(LogLevel::debug, "net", "hold: %s not admitted within %d ms, its datagrams go anyway", ip_str(ip).c_str(),
           s.hold_ms);
    release({ip});
  }
}

}  // namespace zolt::vnet
