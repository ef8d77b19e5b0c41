// The per-wait record a blocked thread leaves in each object's waiter list.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zwin {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};

}  // namespace zwin
