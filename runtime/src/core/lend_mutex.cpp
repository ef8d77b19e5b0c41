#include "core/lend_mutex.h"

#include <ctime>

namespace zolt {

LendMutex::LendMutex() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  lends_ = pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT) == 0 && pthread_mutex_init(&m_, &a) == 0;
  pthread_mutexattr_destroy(&a);
  if (!lends_) pthread_mutex_init(&m_, nullptr);
}

LendMutex::~LendMutex() { pthread_mutex_destroy(&m_); }

void LendCondition::wait_for(std::unique_lock<LendMutex>& lock, std::chrono::nanoseconds d) {
  // The condition's clock is the wall clock everywhere; a jump of it only
  // shortens or lengthens this one wait.
  timespec at{};
  clock_gettime(CLOCK_REALTIME, &at);
  const long long ns = static_cast<long long>(at.tv_nsec) + d.count();
  at.tv_sec += static_cast<time_t>(ns / 1000000000);
  at.tv_nsec = static_cast<long>(ns % 1000000000);
  pthread_cond_timedwait(&c_, lock.mutex()->native(), &at);
}

}  // namespace zolt
