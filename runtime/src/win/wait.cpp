/*
 * Blocks a thread until handle objects can be acquired or a deadline passes. The exported calls
 * all end in WaitForMultipleObjectsEx, which turns handles into referenced objects, waits and then
 * drops the references. wait_any leaves one Waiter from its own stack in the list of each object,
 * sleeps on it, takes it out of the lists and tries the objects again. Each object's lock guards
 * its waiter list and its acquisition, while the waiter's mutex guards only the woken flag.
 */
#include "win/wait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "win/error.h"
#include "win/object.h"
#include "win/platform.h"
#include "win/thread.h"
#include "win/waiter.h"

namespace zwin {
namespace {

// Below this much time to an object's own deadline, a single-handle wait
// sleeps precisely instead of on its condition variable.
constexpr uint64_t kPreciseStretchNs = 2000000;
// The longest one sleep on the condition variable: an endless wait's span
// would not fit a signed duration, and the loop sleeps again anyway.
constexpr uint64_t kLongestSleepNs = 3600ull * 1000000000ull;

// Erases one entry per call. An object given in two slots is listed twice, so one call per slot
// clears it.
void remove_waiter(Object* o, Waiter* w) {
  std::lock_guard g(o->lock);
  auto it = std::find(o->waiters.begin(), o->waiters.end(), w);
  if (it != o->waiters.end()) o->waiters.erase(it);
}

// Lower slots win when several are ready. The lists hold a raw pointer to w, so every path must
// take it out before returning.
DWORD wait_any(Object* const* slots, DWORD count, uint64_t owner, uint64_t deadline) {
  Waiter w;
  for (;;) {
    uint64_t earliest = deadline;
    for (DWORD k = 0; k < count; ++k) {
      Object* o = slots[k];
      if (!o) continue;
      // The attempt and the registration share one hold of the lock, so no change made under that
      // lock can fall between them unnoticed.
      std::unique_lock g(o->lock);
      if (o->try_acquire(owner)) {
        g.unlock();
        for (DWORD j = 0; j < k; ++j) {
          if (slots[j]) remove_waiter(slots[j], &w);
        }
        return WAIT_OBJECT_0 + k;
      }
      o->waiters.push_back(&w);
      earliest = std::min(earliest, o->deadline_ns());
    }

    const uint64_t now = mono_ns();
    if (now < deadline) {
      // A single handle whose wake-up time is its own (a timer's due time)
      // gets its last stretch slept precisely.
      const bool precise = count == 1 && earliest < deadline;
      std::unique_lock g(w.mu);
      while (!w.woken) {
        const uint64_t t = mono_ns();
        if (t >= earliest) break;
        const uint64_t left = earliest - t;
        if (precise && left < kPreciseStretchNs) {
          // Unlocked while asleep, so that a waker need not wait for this mutex.
          g.unlock();
          sleep_until_precise(t + left);
          g.lock();
          break;
        }
        // The extra nanosecond brings the next lap below the precise limit: with 5000000 ns left
        // it sleeps 3000001, leaving 1999999.
        const uint64_t span = std::min(precise ? left - kPreciseStretchNs + 1 : left, kLongestSleepNs);
        w.cv.wait_for(g, std::chrono::nanoseconds(static_cast<int64_t>(span)));
      }
      w.woken = false;
    }

    for (DWORD k = 0; k < count; ++k) {
      if (slots[k]) remove_waiter(slots[k], &w);
    }
    // A zero timeout ends here without having slept. Otherwise a wake or an object's own deadline
    // starts another lap.
    if (!(now < deadline && mono_ns() < deadline)) break;
  }

  // One last try, for an object that became ready as the deadline passed.
  for (DWORD k = 0; k < count; ++k) {
    Object* o = slots[k];
    if (!o) continue;
    std::lock_guard g(o->lock);
    if (o->try_acquire(owner)) return WAIT_OBJECT_0 + k;
  }
  return WAIT_TIMEOUT;
}

}  // namespace

void use_precise_timer_slack() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  use_fine_timer_slack();
}

void sleep_until_precise(uint64_t deadline) {
  const uint64_t now = mono_ns();
  // Also keeps the unsigned difference below from wrapping.
  if (deadline <= now) return;
  use_precise_timer_slack();
  sleep_precisely(deadline - now);
}

}  // namespace zwin

extern "C" {

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms, BOOL) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  zwin::Object* slots[MAXIMUM_WAIT_OBJECTS] = {};
  for (DWORD i = 0; i < count; ++i) {
    int pseudo = 0;
    zwin::Object* o = zwin::resolve_ref(handles[i], &pseudo);
    if (pseudo == -2) {
      o = zwin::current_thread_obj();
      // Balances the release that every filled slot gets at the end.
      o->add_ref();
    } else if (!o && pseudo != -1) {
      // Gives back the references taken so far before failing.
      for (DWORD j = 0; j < i; ++j) {
        if (slots[j]) slots[j]->release();
      }
      zwin::set_invalid_handle_error();
      return WAIT_FAILED;
    }
    slots[i] = o;
  }

  const uint64_t deadline = timeout_ms == INFINITE ? UINT64_MAX : zwin::mono_ns() + uint64_t(timeout_ms) * 1000000ull;
  DWORD result = WAIT_OBJECT_0;
  if (wait_all) {
    // One after the other, not atomically: what was taken stays taken.
    for (DWORD k = 0; k < count && result == WAIT_OBJECT_0; ++k) {
      if (!slots[k]) continue;
      DWORD t = INFINITE;
      if (deadline != UINT64_MAX) {
        const uint64_t now = zwin::mono_ns();
        // All handles share one deadline. The rest is rounded down to whole milliseconds: 2.7 ms
        // becomes 2, and less than 1 ms becomes a poll.
        t = now < deadline ? static_cast<DWORD>((deadline - now) / 1000000ull) : 0;
      }
      if (WaitForMultipleObjectsEx(1, &handles[k], FALSE, t, FALSE) != WAIT_OBJECT_0) result = WAIT_TIMEOUT;
    }
  } else {
    result = zwin::wait_any(slots, count, zwin::thread_key(), deadline);
  }

  for (DWORD i = 0; i < count; ++i) {
    if (slots[i]) slots[i]->release();
  }
  return result;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
  return WaitForMultipleObjectsEx(count, handles, wait_all, timeout_ms, FALSE);
}

DWORD WaitForSingleObject(HANDLE h, DWORD timeout_ms) {
  return WaitForMultipleObjectsEx(1, &h, FALSE, timeout_ms, FALSE);
}

}  // extern "C"
