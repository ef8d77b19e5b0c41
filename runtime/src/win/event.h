// Events and waitable timers. A timer has no host timer behind it: it fires
// when a waiter looks at it at or after its due time.
#pragma once

#include "win/object.h"

constexpr DWORD CREATE_WAITABLE_TIMER_MANUAL_RESET = 1;
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 2;

using PTIMERAPCROUTINE = void (*)(void* arg, DWORD low, DWORD high);
struct REASON_CONTEXT;

extern "C" {
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);

HANDLE CreateWaitableTimerExW(SECURITY_ATTRIBUTES* attributes, LPCWSTR name, DWORD flags, DWORD access);
BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* due, LONG period_ms, PTIMERAPCROUTINE routine, void* arg,
                      BOOL resume);
BOOL SetWaitableTimerEx(HANDLE h, const LARGE_INTEGER* due, LONG period_ms, PTIMERAPCROUTINE routine, void* arg,
                        REASON_CONTEXT* wake_context, ULONG tolerable_delay);
BOOL CancelWaitableTimer(HANDLE h);
}

namespace zwin {

class EventObj final : public Object {
 public:
  bool waitable() const override { return true; }
  bool try_acquire(uint64_t owner) override;

  bool manual_reset = false;
  bool signalled = false;
};

class TimerObj final : public Object {
 public:
  bool waitable() const override { return true; }
  bool try_acquire(uint64_t owner) override;
  uint64_t deadline_ns() override;

  bool manual_reset = false;
  bool armed = false;
  bool signalled = false;
  uint64_t due = 0;     // mono_ns() time
  uint64_t period = 0;  // ns; 0 for a one-shot timer
};

}  // namespace zwin
