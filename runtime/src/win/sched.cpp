/*
 * Validates scheduling requests and reports success without passing them to the host. Each call
 * that takes a handle first checks that it names a thread or process, then checks its arguments,
 * so the handle error wins when both are bad. The only state is one priority class, kept for
 * SetPriorityClass and GetPriorityClass.
 */
#include "win/sched.h"

#include <atomic>

#include "win/error.h"
#include "win/object.h"
#include "win/process.h"
#include "win/thread.h"

namespace {

// One value for the whole runtime, not one per process: a class set through another process's
// handle is also what the own process reads back.
std::atomic<DWORD> g_priority_class{NORMAL_PRIORITY_CLASS};

// A thread handle of this process: the pseudo-handle or a thread object.
bool thread_handle_ok(HANDLE h) {
  int pseudo = 0;
  zwin::Object* o = zwin::resolve(h, &pseudo);
  if (pseudo == -2) return true;
  return o && dynamic_cast<zwin::ThreadObj*>(o) != nullptr;
}

// Accepts the pseudo-handle -1 or a handle whose object is a ProcObj; a thread or event handle
// fails the cast.
bool process_handle_ok(HANDLE h) {
  int pseudo = 0;
  zwin::Object* o = zwin::resolve(h, &pseudo);
  if (pseudo == -1) return true;
  return o && dynamic_cast<zwin::ProcObj*>(o) != nullptr;
}

}  // namespace

extern "C" {

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
  if (!thread_handle_ok(thread)) {
    zwin::set_invalid_handle_error();
    return 0;
  }
  DWORD64 process = 0, system = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
  // The mask must be a non-empty subset of the process mask: with four processors (0xF), 0x3
  // passes while 0x10 and 0 are refused.
  if (mask == 0 || (mask & ~static_cast<DWORD_PTR>(process)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<DWORD_PTR>(process);
}

BOOL SetThreadPriorityBoost(HANDLE thread, BOOL) {
  if (!thread_handle_ok(thread)) {
    zwin::set_invalid_handle_error();
    return FALSE;
  }
  return TRUE;
}

DWORD GetCurrentProcessorNumber() { return 0; }

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
  if (!process_handle_ok(process)) {
    zwin::set_invalid_handle_error();
    return FALSE;
  }
  switch (priority_class) {
    case NORMAL_PRIORITY_CLASS:
    case IDLE_PRIORITY_CLASS:
    case HIGH_PRIORITY_CLASS:
    case REALTIME_PRIORITY_CLASS:
    case BELOW_NORMAL_PRIORITY_CLASS:
    case ABOVE_NORMAL_PRIORITY_CLASS:
      g_priority_class.store(priority_class);
      return TRUE;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

DWORD GetPriorityClass(HANDLE process) {
  if (!process_handle_ok(process)) {
    zwin::set_invalid_handle_error();
    return 0;
  }
  return g_priority_class.load();
}

BOOL SetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS info_class, void* info, DWORD size) {
  if (!process_handle_ok(process)) {
    zwin::set_invalid_handle_error();
    return FALSE;
  }
  // The order matters: info is read for its Version only after the null and size tests have
  // passed.
  if (info_class != ProcessPowerThrottling || !info || size != sizeof(PROCESS_POWER_THROTTLING_STATE) ||
      static_cast<const PROCESS_POWER_THROTTLING_STATE*>(info)->Version != PROCESS_POWER_THROTTLING_CURRENT_VERSION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;  // no power throttling to opt out of
}

}  // extern "C"
