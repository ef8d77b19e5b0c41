/*
 * Events and timers are flags that a waiter tests, and for auto-reset objects consumes, through
 * try_acquire. Setting either one changes its state under the object's lock and wakes the waiters
 * before the lock is released. A timer turns its due time into a signal inside try_acquire, and
 * deadline_ns tells when that is next worth trying.
 */
#include "win/event.h"

#include <mutex>

#include "win/error.h"

namespace zwin {

// An auto-reset event is cleared by the acquire that succeeds, so one set lets one waiter through;
// a manual-reset event stays set until ResetEvent.
bool EventObj::try_acquire(uint64_t) {
  if (!signalled) return false;
  if (!manual_reset) signalled = false;
  return true;
}

bool TimerObj::try_acquire(uint64_t) {
  // While the signal is still set, the due time does not advance. An auto-reset timer due at 100
  // with period 10, checked at 135, succeeds four times and is then due at 140.
  if (armed && !signalled && mono_ns() >= due) {
    signalled = true;
    // One period per fire: after a long gap the next checks fire at once
    // until the due time is in the future again.
    if (period != 0) {
      due += period;
    } else {
      armed = false;
    }
  }
  if (!signalled) return false;
  if (!manual_reset) signalled = false;
  return true;
}

// UINT64_MAX means there is no time to wait for: the timer is idle or has already fired.
uint64_t TimerObj::deadline_ns() { return armed && !signalled ? due : UINT64_MAX; }

}  // namespace zwin

extern "C" {

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial_state, LPCWSTR) {
  auto* e = new zwin::EventObj();
  e->manual_reset = manual_reset;
  e->signalled = initial_state;
  return zwin::handle_of(e);
}

BOOL SetEvent(HANDLE h) {
  auto* e = zwin::resolve_as<zwin::EventObj>(h);
  if (!e) return FALSE;
  std::lock_guard g(e->lock);
  e->signalled = true;
  zwin::wake_waiters(e);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto* e = zwin::resolve_as<zwin::EventObj>(h);
  if (!e) return FALSE;
  std::lock_guard g(e->lock);
  e->signalled = false;
  return TRUE;
}

HANDLE CreateWaitableTimerExW(SECURITY_ATTRIBUTES*, LPCWSTR, DWORD flags, DWORD) {
  auto* t = new zwin::TimerObj();
  t->manual_reset = flags & CREATE_WAITABLE_TIMER_MANUAL_RESET;
  return zwin::handle_of(t);
}

BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* due, LONG period_ms, PTIMERAPCROUTINE, void*, BOOL) {
  auto* t = zwin::resolve_as<zwin::TimerObj>(h);
  if (!t) return FALSE;
  if (!due) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t now = zwin::mono_ns();
  // In 100-ns units; negative is relative, else an absolute wall-clock time.
  uint64_t units = 0;
  // Adding 1 before negating keeps the lowest LONGLONG from overflowing. -10000 gives 9999 + 1
  // units, which is 1 ms.
  if (due->QuadPart < 0) {
    units = static_cast<uint64_t>(-(due->QuadPart + 1)) + 1;
  } else {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const auto wall = static_cast<LONGLONG>((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // An absolute time already past leaves 0 units, so the timer is due at once. The distance is
    // fixed here; later wall-clock changes do not move it.
    if (due->QuadPart > wall) units = static_cast<uint64_t>(due->QuadPart - wall);
  }
  // A due time beyond the clock's range never comes.
  const uint64_t max_units = (UINT64_MAX - 1 - now) / 100;
  std::lock_guard g(t->lock);
  t->due = units > max_units ? UINT64_MAX - 1 : now + units * 100;
  t->period = period_ms > 0 ? uint64_t(period_ms) * 1000000ull : 0;
  t->armed = true;
  // Setting the timer again drops a fire that nobody has consumed yet.
  t->signalled = false;
  zwin::wake_waiters(t);
  return TRUE;
}

BOOL SetWaitableTimerEx(HANDLE h, const LARGE_INTEGER* due, LONG period_ms, PTIMERAPCROUTINE routine, void* arg,
                        REASON_CONTEXT*, ULONG) {
  return SetWaitableTimer(h, due, period_ms, routine, arg, FALSE);
}

BOOL CancelWaitableTimer(HANDLE h) {
  auto* t = zwin::resolve_as<zwin::TimerObj>(h);
  if (!t) return FALSE;
  std::lock_guard g(t->lock);
  // Only future fires are stopped; a signal already set stays set.
  t->armed = false;
  return TRUE;
}

}  // extern "C"
