/*
 * Blocks and wakes guest threads through four waiter lists, all guarded by the single kernel lock
 * g_k. A waiting call puts its KThread on a list and sleeps, giving the lock up meanwhile. For
 * mutexes, keys and addresses the waker chooses a thread by priority, takes it off its list and
 * sets its result. Object waiters are only nudged and test their objects again themselves, so
 * whoever signals an object must call notify_waitable_changed afterwards. A key waiter whose mutex
 * is held moves to the mutex list and wakes once an unlock hands it the mutex.
 */
#include "kernel/sync.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/gauge.h"
#include "core/watchdog.h"
#include "kernel/counter.h"
#include "kernel/determinism.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/precise.h"
#include "kernel/result.h"
#include "kernel/thread.h"
#include "win/event.h"
#include "win/thread.h"

namespace zolt::kernel {

constinit SRWLOCK detail::g_k;

namespace {

using detail::g_k;

// Waiter lists in arrival order, under the kernel lock. Not constinit:
// libc++ before 15 has no constant-initialised vector.
std::vector<KThread*> g_sync;
std::vector<KThread*> g_mutex;
std::vector<KThread*> g_key;
std::vector<KThread*> g_addr;

std::atomic<uint32_t> g_hook_tid{0};
// Set by set_blocked_hook and run only on the host thread named by g_hook_tid while that thread is
// blocked here.
std::atomic<void (*)()> g_hook{nullptr};

// SRW locks are not recursive: code that already holds this must call notify_locked, not
// notify_waitable_changed, or it deadlocks on itself.
class KLock {
 public:
  KLock() { AcquireSRWLockExclusive(&g_k); }
  ~KLock() { ReleaseSRWLockExclusive(&g_k); }
  KLock(const KLock&) = delete;
  KLock& operator=(const KLock&) = delete;
};

// For the gauges and the freeze report, which must not block: the lock may be held by the very
// thread that is stuck.
bool try_lock_k() {
  uint32_t expected = 0;
  return g_k.state.compare_exchange_strong(expected, zwin::kSrwWriter);
}

// A host thread that is not a guest thread waits as a KThread of its own.
thread_local std::shared_ptr<KThread> t_placeholder;

// The placeholder is made on a host thread's first wait and reused for its later ones.
KThread& self() {
  if (KThread* t = current_thread()) return *t;
  if (!t_placeholder) {
    t_placeholder = std::make_shared<KThread>();
    t_placeholder->self_ref = t_placeholder;
  }
  return *t_placeholder;
}

// The host event of a precise kernel wait, one per host thread.
struct WakeEvent {
  HANDLE handle = nullptr;
  // Remembers a failed creation, so that later waits go straight to the millisecond sleep instead
  // of trying again.
  bool failed = false;
  ~WakeEvent() {
    if (handle) CloseHandle(handle);
  }
};
thread_local WakeEvent t_wake_event;

HANDLE wake_event() {
  if (!t_wake_event.handle && !t_wake_event.failed) {
    // Auto-reset and initially clear: one SetEvent ends one wait.
    t_wake_event.handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    t_wake_event.failed = t_wake_event.handle == nullptr;
  }
  return t_wake_event.handle;
}

// Guest words: the guest changes them without the lock, so every access is
// a sequentially consistent atomic.
uint32_t* word(uint64_t addr) { return reinterpret_cast<uint32_t*>(addr); }
uint32_t load(uint64_t addr) { return __atomic_load_n(word(addr), __ATOMIC_SEQ_CST); }
void store(uint64_t addr, uint32_t v) { __atomic_store_n(word(addr), v, __ATOMIC_SEQ_CST); }
// On failure, expected receives the word's current value; the retry loops below rely on that
// instead of loading again.
bool cas(uint64_t addr, uint32_t& expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word(addr), &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool aligned(uint64_t addr) { return (addr & 3) == 0; }
// A guest word the kernel may touch: a bad pointer is answered, never faulted on.
bool word_ok(uint64_t addr) { return mem::is_mapped(addr, 4); }

// Makes the thread look again without marking it woken. It may be sleeping on its condition
// variable or, during a precise wait, on its event, so both are signalled.
void nudge(KThread& t) {
  WakeAllConditionVariable(&t.wake_cv);
  if (t.wake_event) SetEvent(t.wake_event);
}

// Kernel lock held. The waker must already have taken the thread off its list, because a woken
// thread returns without removing itself.
void wake(KThread& t, uint32_t result) {
  t.woken = 1;
  t.wake_result = result;
  nudge(t);
}

// Does nothing when the thread is not on the list, so a timed-out waiter can call it for lists it
// may have left.
void remove(std::vector<KThread*>& list, const KThread* t) { list.erase(std::remove(list.begin(), list.end(), t), list.end()); }

// The waiter with the lowest priority number among those that match; the
// first to arrive among equals.
template <class Match>
KThread* pick(const std::vector<KThread*>& list, Match match) {
  KThread* best = nullptr;
  for (KThread* t : list) {
    // The strict comparison keeps the earlier arrival: with priorities 44, 40, 40 in the list, the
    // second entry is chosen.
    if (match(*t) && (!best || t->priority < best->priority)) best = t;
  }
  return best;
}

template <class Match>
bool any(const std::vector<KThread*>& list, Match match) {
  return std::any_of(list.begin(), list.end(), [&](const KThread* t) { return match(*t); });
}

// Kernel lock held.
void unlock_mutex(uint64_t addr) {
  auto on_addr = [addr](const KThread& t) { return t.mutex_addr == addr; };
  // The mutex goes straight to the chosen waiter and is never free in between, so no other thread
  // can take it first. Only without a waiter is the word set to 0.
  KThread* next = pick(g_mutex, on_addr);
  if (!next) {
    store(addr, 0);
    return;
  }
  remove(g_mutex, next);
  // The new owner is already off the list here, so the waiters bit is set only if others still
  // queue for this mutex.
  store(addr, next->tag | (any(g_mutex, on_addr) ? kMutexWaitersBit : 0));
  wake(*next, kResultSuccess);
}

void notify_locked() {
  for (KThread* t : g_sync) nudge(*t);
}

int64_t list_length(const std::vector<KThread*>& list) {
  // A busy lock gives -1, which tells it apart from an empty list.
  if (!try_lock_k()) return -1;
  const auto n = static_cast<int64_t>(list.size());
  ReleaseSRWLockExclusive(&g_k);
  return n;
}

struct Gauges {
  Gauges() {
    gauge_register("kernel.waiters_sync", [] { return list_length(g_sync); });
    gauge_register("kernel.waiters_mutex", [] { return list_length(g_mutex); });
    gauge_register("kernel.waiters_cv", [] { return list_length(g_key); });
    gauge_register("kernel.waiters_addr", [] { return list_length(g_addr); });
  }
};
const Gauges g_gauges;

}  // namespace

// Deadlines are built on system_tick(), the same count the guest reads with its system tick call,
// converted to nanoseconds.
int64_t detail::kernel_now_ns() {
  return static_cast<int64_t>(detail::convert_ticks(system_tick(), tick_hz(), 1000000000ull));
}

void (*detail::blocked_hook_here())() {
  // The acquire load pairs with the release store in set_blocked_hook: whoever sees the function
  // also sees the thread id stored before it.
  void (*fn)() = g_hook.load(std::memory_order_acquire);
  if (!fn) return nullptr;
  return g_hook_tid.load(std::memory_order_relaxed) == GetCurrentThreadId() ? fn : nullptr;
}

// Entered and left with the kernel lock held, but the lock is given up during the sleep. It may
// return early or without a wake, so callers test their condition again in a loop. A negative ns
// means no limit.
void detail::sleep_rem_locked(KThread& thread, int64_t ns) {
  void (*hook)() = blocked_hook_here();
  DWORD ms = INFINITE;
  if (ns >= 0) {
    int64_t wait_ms;
    if (!precise_waits_enabled() || deterministic()) {
      // Rounds up, as 1.2 ms must become 2 ms: rounding down would wake the thread before its
      // deadline.
      wait_ms = ceil_div(ns, 1000000);
    } else if (ns <= 2500000) {
      if (HANDLE ev = wake_event()) {
        // Published before the lock is released, so a waker that gets the lock next already finds
        // the event. Set later, its nudge would be lost.
        thread.wake_event = ev;
        ReleaseSRWLockExclusive(&g_k);
        precise_wait_ns(ns, ev);
        AcquireSRWLockExclusive(&g_k);
        thread.wake_event = nullptr;
        // Drops a signal that came as the wait ended, which would otherwise cut the next precise
        // wait short.
        ResetEvent(ev);
        return;
      }
      wait_ms = ceil_div(ns, 1000000);
    } else {
      // Wakes early: the caller's loop finishes the wait precisely.
      wait_ms = (ns - 1500000) / 1000000;
    }
    // A precise 5 ms wait sleeps 3 ms here, leaving about 2 ms for the event branch on the next
    // round. The cap stays below INFINITE, so a long finite wait cannot turn into an endless one.
    ms = static_cast<DWORD>(std::min<int64_t>(wait_ms, 0x7FFFFFFE));
  }
  // Sleeps are cut into slices of at most 10 ms, endless ones included, so that the hook keeps
  // running while the thread is blocked.
  if (hook && ms > 10) ms = 10;
  const BOOL woke = SleepConditionVariableSRW(&thread.wake_cv, &g_k, ms, 0);
  if (!woke && hook) {
    // The hook runs without the kernel lock, so it can make calls that take it.
    ReleaseSRWLockExclusive(&g_k);
    hook();
    AcquireSRWLockExclusive(&g_k);
  }
}

// Returns true once a waker has set woken, false at the deadline. On false the thread is still
// listed, and the caller must remove it before giving up the lock.
bool detail::block_on_wake(KThread& thread, int64_t timeout_ns) {
  if (timeout_ns < 0) {
    while (!thread.woken) sleep_rem_locked(thread, -1);
    return true;
  }
  // Fixed once, so early returns from the sleep do not lengthen the wait.
  const int64_t deadline = deadline_after(kernel_now_ns(), timeout_ns);
  for (;;) {
    if (thread.woken) return true;
    const int64_t remaining = deadline - kernel_now_ns();
    if (remaining <= 0) return false;
    sleep_rem_locked(thread, remaining);
  }
}

void detail::thread_mark_exited(KThread& thread) {
  KLock lock;
  // Flag and notification share one lock hold, so a waiter cannot test the thread, miss the exit
  // and then fall asleep.
  thread.exited.store(1, std::memory_order_release);
  notify_locked();
}

uint32_t wait_synchronization(const uint32_t* handles, int count, int64_t timeout_ns, int* index) {
  if (count < 0 || count > kMaxWaitHandles) return kResultOutOfRange;
  // These references keep the objects alive if another thread closes the handles during the wait.
  std::shared_ptr<KObject> objects[kMaxWaitHandles];
  for (int i = 0; i < count; ++i) {
    objects[i] = handle_get(handles[i]);
    if (!objects[i]) {
      if (index) *index = -1;
      return kResultInvalidHandle;
    }
  }
  const int64_t deadline = timeout_ns > 0 ? detail::deadline_after(detail::kernel_now_ns(), timeout_ns) : 0;
  KThread& me = self();
  KLock lock;
  g_sync.push_back(&me);
  auto check = [&]() -> bool {
    for (int i = 0; i < count; ++i) {
      // Objects are tried in handle order, so the lowest index wins when several are signalled.
      // Test and consume() happen under one lock hold, so no second waiter gets in between them.
      if (!objects[i]->signaled()) continue;
      if (index) *index = i;
      objects[i]->consume();
      return true;
    }
    return false;
  };
  uint32_t result;
  for (;;) {
    // Cancellation is tested before the objects and wins over a signalled one. Clearing the flag
    // makes one cancel end one wait.
    if (me.cancel_pending) {
      me.cancel_pending = 0;
      result = kResultCancelled;
      break;
    }
    if (check()) {
      result = kResultSuccess;
      break;
    }
    // A timeout of 0 is a poll: the objects have been tested once, and the thread never sleeps.
    if (timeout_ns == 0) {
      result = kResultTimedOut;
      break;
    }
    int64_t remaining = -1;
    if (timeout_ns > 0) {
      remaining = deadline - detail::kernel_now_ns();
      if (remaining < 1) {
        result = kResultTimedOut;
        break;
      }
    }
    detail::sleep_rem_locked(me, remaining);
  }
  remove(g_sync, &me);
  return result;
}

uint32_t cancel_synchronization(uint32_t thread_handle) {
  std::shared_ptr<KThread> t = handle_get_as<KThread>(thread_handle, kKindThread);
  if (!t) return kResultInvalidHandle;
  KLock lock;
  // The flag stays set if the thread is not waiting, and then cancels its next wait on objects.
  t->cancel_pending = 1;
  if (std::find(g_sync.begin(), g_sync.end(), t.get()) != g_sync.end()) nudge(*t);
  return kResultSuccess;
}

uint32_t arbitrate_lock(uint32_t owner_handle, uint64_t mutex_addr, uint32_t tag) {
  if (!aligned(mutex_addr) || !word_ok(mutex_addr)) return kResultInvalidAddress;
  KThread& me = self();
  KLock lock;
  // Tested under the lock because the owner may have released the mutex since the guest read the
  // word; queueing then could leave this thread with nobody to wake it.
  if (load(mutex_addr) != (owner_handle | kMutexWaitersBit)) return kResultSuccess;  // the guest retries
  // Cleared before the thread is listed, since a value left from an earlier wait would end this
  // one at once.
  me.woken = 0;
  me.wake_result = kResultSuccess;
  me.mutex_addr = mutex_addr;
  me.tag = tag;
  g_mutex.push_back(&me);
  // No timeout applies. When this returns, unlock_mutex has already stored this thread's tag in
  // the word, so it owns the mutex.
  detail::block_on_wake(me, -1);
  return me.wake_result;
}

uint32_t arbitrate_unlock(uint64_t mutex_addr) {
  if (!aligned(mutex_addr) || !word_ok(mutex_addr)) return kResultInvalidAddress;
  KLock lock;
  unlock_mutex(mutex_addr);
  return kResultSuccess;
}

uint32_t wait_process_wide_key(uint64_t mutex_addr, uint64_t key_addr, uint32_t tag, int64_t timeout_ns) {
  if (!aligned(mutex_addr) || !aligned(key_addr)) return kResultInvalidAddress;
  if (!word_ok(mutex_addr) || !word_ok(key_addr)) return kResultInvalidAddress;
  KThread& me = self();
  KLock lock;
  me.woken = 0;
  me.wake_result = kResultSuccess;
  me.mutex_addr = mutex_addr;
  me.key_addr = key_addr;
  me.tag = tag;
  // Queueing, marking the key word and releasing the mutex happen under one lock hold. A signal
  // sent by the mutex's next owner therefore finds this thread on the list.
  g_key.push_back(&me);
  store(key_addr, 1);
  unlock_mutex(mutex_addr);
  if (timeout_ns != 0 && detail::block_on_wake(me, timeout_ns)) return me.wake_result;
  remove(g_key, &me);
  // A signal may have moved the thread to the mutex list before the timeout, so both lists are
  // cleared. The thread returns without owning the mutex.
  remove(g_mutex, &me);
  // The last waiter to leave clears the key word; the mapping is tested again because it may have
  // changed during the sleep.
  if (!any(g_key, [key_addr](const KThread& t) { return t.key_addr == key_addr; }) && word_ok(key_addr)) {
    store(key_addr, 0);
  }
  return kResultTimedOut;
}

uint32_t signal_process_wide_key(uint64_t key_addr, int count) {
  if (!aligned(key_addr) || !word_ok(key_addr)) return kResultInvalidAddress;
  KLock lock;
  auto on_key = [key_addr](const KThread& t) { return t.key_addr == key_addr; };
  // A count of 0 or less wakes every waiter on the key.
  for (int n = 0; count <= 0 || n < count; ++n) {
    KThread* w = pick(g_key, on_key);
    if (!w) break;
    remove(g_key, w);
    // The waiter's mutex word was checked when it began to wait; the guest
    // may have unmapped it since.
    if (!word_ok(w->mutex_addr)) {
      wake(*w, kResultInvalidAddress);
      continue;
    }
    uint32_t seen = load(w->mutex_addr);
    for (;;) {
      if (seen == 0) {
        // A free mutex is taken on the waiter's behalf, so it wakes as the owner. If the guest
        // changed the word meanwhile, seen is refreshed and the case is chosen anew.
        if (cas(w->mutex_addr, seen, w->tag)) {
          wake(*w, kResultSuccess);
          break;
        }
        continue;
      }
      // The mutex is held, so the waiter sleeps on in the mutex list. The waiters bit must be in
      // the word first, or the owner could unlock without a kernel call and never hand the mutex
      // over.
      if ((seen & kMutexWaitersBit) || cas(w->mutex_addr, seen, seen | kMutexWaitersBit)) {
        g_mutex.push_back(w);
        break;
      }
    }
  }
  if (!any(g_key, on_key)) store(key_addr, 0);
  return kResultSuccess;
}

uint32_t wait_for_address(uint64_t addr, uint32_t type, int32_t value, int64_t timeout_ns) {
  if (!aligned(addr)) return kResultInvalidAddress;
  if (type > 2) return kResultInvalidEnumValue;
  if (!word_ok(addr)) return kResultInvalidAddress;
  KThread& me = self();
  KLock lock;
  // With the word at 3 and value 5, type 0 waits, type 1 lowers the word to 2 and waits, and type
  // 2 returns kResultInvalidState. The comparisons are signed.
  auto seen = static_cast<int32_t>(load(addr));
  bool wait = false;
  if (type == 0) {
    wait = seen < value;
  } else if (type == 1) {
    while (seen < value) {
      uint32_t expected = static_cast<uint32_t>(seen);
      // Guest words count modulo 2^32, as the guest's own code does.
      if (cas(addr, expected, expected - 1u)) {
        wait = true;
        break;
      }
      seen = static_cast<int32_t>(expected);
    }
  } else {
    wait = seen == value;
  }
  if (!wait) return kResultInvalidState;
  // Comes after the comparison, so a failed condition is reported even with a timeout of 0, and a
  // type 1 decrement stays in place.
  if (timeout_ns == 0) return kResultTimedOut;
  me.woken = 0;
  me.wake_result = kResultSuccess;
  me.wait_addr = addr;
  g_addr.push_back(&me);
  if (detail::block_on_wake(me, timeout_ns)) return me.wake_result;
  remove(g_addr, &me);
  return kResultTimedOut;
}

uint32_t signal_to_address(uint64_t addr, uint32_t type, int32_t value, int32_t count) {
  if (!aligned(addr)) return kResultInvalidAddress;
  if (type > 2) return kResultInvalidEnumValue;
  if (!word_ok(addr)) return kResultInvalidAddress;
  KLock lock;
  auto on_addr = [addr](const KThread& t) { return t.wait_addr == addr; };
  const auto n = static_cast<int32_t>(std::count_if(g_addr.begin(), g_addr.end(), [&](const KThread* t) { return on_addr(*t); }));
  if (type != 0) {
    // Guest words count modulo 2^32, as the guest's own code does.
    const auto word = static_cast<uint32_t>(value);
    uint32_t next = word + 1u;
    // For type 2 and value 5 with three waiters, a count of 0 stores 3, a count of 3 stores 4 and
    // a count of 2 leaves 5. With no waiters it stores 6, as type 1 does in each case.
    if (type == 2 && n > 0) next = count <= 0 ? word - 2u : count >= n ? word - 1u : word;
    uint32_t expected = word;
    // The word must still equal value; otherwise nothing is written and nobody is woken.
    if (!cas(addr, expected, next)) return kResultInvalidState;
  }
  for (int32_t woken = 0; count <= 0 || woken < count; ++woken) {
    KThread* w = pick(g_addr, on_addr);
    if (!w) break;
    remove(g_addr, w);
    wake(*w, kResultSuccess);
  }
  return kResultSuccess;
}

void notify_waitable_changed() {
  KLock lock;
  notify_locked();
}

void set_blocked_hook(uint32_t host_tid, void (*fn)()) {
  // The id goes first, so that the release store of the function publishes both.
  g_hook_tid.store(host_tid, std::memory_order_relaxed);
  g_hook.store(fn, std::memory_order_release);
}

std::string sync_wait_report() {
  if (!try_lock_k()) return "kernel sync report: the kernel lock is held (a thread is inside a sync call)\n";
  std::string out = "kernel sync waiters:\n";
  auto lines = [&out](const std::vector<KThread*>& list, const char* label, uint64_t KThread::*field) {
    for (const KThread* t : list) {
      const uint64_t addr = t->*field;
      // The address is tested again before the read, as the guest may have unmapped it while the
      // thread waited.
      const uint32_t now = addr != 0 && word_ok(addr) ? load(addr) : 0;
      char buf[256];
      std::snprintf(buf, sizeof buf, "  %-18s %s (guest %llu) address 0x%llx value 0x%08x tag 0x%x wake %d\n", label,
                    t->name.c_str(), static_cast<unsigned long long>(t->id), static_cast<unsigned long long>(addr),
                    now, t->tag, t->woken);
      out += buf;
    }
  };
  lines(g_addr, "WaitForAddress", &KThread::wait_addr);
  lines(g_key, "process-wide key", &KThread::key_addr);
  lines(g_mutex, "mutex hand-over", &KThread::mutex_addr);
  char buf[256];
  // These waiters are only counted, since they wait on objects and have no guest address to show.
  std::snprintf(buf, sizeof buf, "  WaitSynchronization waiters: %zu\n", g_sync.size());
  out += buf;
  ReleaseSRWLockExclusive(&g_k);
  return out;
}

namespace {
// Freeze reports name the guest threads blocked here, in every program that
// has the kernel's waits.
[[maybe_unused]] const bool g_wait_report_registered = [] {
  // Runs during static initialisation, so the report is in place without any call from the
  // program.
  diag_set_wait_report(sync_wait_report);
  return true;
}();
}  // namespace

}  // namespace zolt::kernel
