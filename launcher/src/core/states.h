// The managed states: records shared by the commands and the threads they
// start. A locked field is held only for a copy or a small change, never
// across file, network or child-process work. The only nesting is RelayState
// then RelayLease.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/events.h"

namespace launcher {

// A record behind its own lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T initial) : value_(std::move(initial)) {}

  T copy() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }
  // Runs `fn` on the record under the lock; keep it short.
  template <class F>
  auto with(F&& fn) -> decltype(fn(std::declval<T&>())) {
    std::lock_guard guard(lock_);
    return fn(value_);
  }
  template <class F>
  auto with(F&& fn) const -> decltype(fn(std::declval<const T&>())) {
    std::lock_guard guard(lock_);
    return fn(value_);
  }

 private:
  mutable std::mutex lock_;
  T value_{};
};

// Flags: every store releases, every load acquires.
using Flag = std::atomic<bool>;

struct SetupState {
  Locked<SetupProgress> progress;  // empty state: idle
  Flag cancel{false};
  Flag nup_cancel{false};
  // Imports (.nup or add-on) at work. They own no shader files and claim
  // no run, so several may work at once; a repack only waits for none.
  std::atomic<unsigned> imports{0};
};

struct PlayState {
  Locked<GameStatus> status;  // starts "idle"
};

struct StorageState {
  Flag busy{false};
  Flag cancel{false};
};

struct UpdateState {
  Flag installing{false};
  Flag cancel{false};
  Flag applying{false};
  Flag housekeeping{false};
};

// Filled in by the relay and release code; opaque here.
struct RelayRecord;
struct PortLease;
struct ReleaseList;

struct RelayState {
  Locked<std::shared_ptr<RelayRecord>> relay;
};

struct RelayLease {
  Locked<std::shared_ptr<PortLease>> lease;
};

struct ReleaseStore {
  Locked<std::shared_ptr<const ReleaseList>> releases;
};

// The seven states in their registration order; SetupState, StorageState and
// UpdateState through shared handles, for threads that outlive a command.
struct ManagedStates {
  PlayState play;
  std::shared_ptr<SetupState> setup = std::make_shared<SetupState>();
  std::shared_ptr<StorageState> storage = std::make_shared<StorageState>();
  RelayState relay;
  RelayLease relay_lease;
  std::shared_ptr<UpdateState> update = std::make_shared<UpdateState>();
  ReleaseStore releases;
};

// Runs `fn(relay, lease)` holding RelayState's lock, then RelayLease's: the
// one order in which both are ever held.
template <class F>
auto with_relay_and_lease(ManagedStates& states, F&& fn) {
  return states.relay.relay.with([&](std::shared_ptr<RelayRecord>& relay) {
    return states.relay_lease.lease.with(
        [&](std::shared_ptr<PortLease>& lease) { return fn(relay, lease); });
  });
}

}  // namespace launcher
