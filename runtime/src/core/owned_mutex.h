// A mutex that knows which thread holds it, so code reached from under a
// lock site it does not control can tell that it must not wait for that
// lock. It keeps the owner itself: the C library's mutex layout is not
// ours to read.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace zolt {

class OwnedMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    mu_.unlock();
  }
  // Only the holder writes the owner and clears it before it lets go, so
  // the calling thread always reads its own last word here.
  bool held_by_this_thread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace zolt
