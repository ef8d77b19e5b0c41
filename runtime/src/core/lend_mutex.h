#pragma once
// A mutex whose holder runs at the priority of its most urgent waiter, and
// the condition to wait on it. A real-time thread (the render thread) that
// waits for a lock a normally scheduled thread holds would otherwise wait
// for as long as the machine keeps that thread off a core, which a busy
// machine does for milliseconds between its few instructions under the lock.
#include <pthread.h>

#include <chrono>
#include <mutex>

namespace zolt {

class LendMutex {
 public:
  LendMutex();
  ~LendMutex();
  LendMutex(const LendMutex&) = delete;
  LendMutex& operator=(const LendMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }
  // Whether the host lends priority; a host that cannot gets a plain mutex.
  bool lends() const { return lends_; }
  pthread_mutex_t* native() { return &m_; }

 private:
  pthread_mutex_t m_;
  bool lends_ = false;
};

class LendCondition {
 public:
  LendCondition() { pthread_cond_init(&c_, nullptr); }
  ~LendCondition() { pthread_cond_destroy(&c_); }
  LendCondition(const LendCondition&) = delete;
  LendCondition& operator=(const LendCondition&) = delete;

  void notify_one() { pthread_cond_signal(&c_); }
  void notify_all() { pthread_cond_broadcast(&c_); }
  void wait(std::unique_lock<LendMutex>& lock) { pthread_cond_wait(&c_, lock.mutex()->native()); }
  template <class Pred>
  void wait(std::unique_lock<LendMutex>& lock, Pred ready) {
    while (!ready()) wait(lock);
  }
  // At most `d`; may return early, as any condition wait may.
  void wait_for(std::unique_lock<LendMutex>& lock, std::chrono::nanoseconds d);

 private:
  pthread_cond_t c_;
};

}  // namespace zolt
