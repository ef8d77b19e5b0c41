// Waits on handle objects: the first signalled of up to 64 handles, or all
// of them one after the other, with a millisecond timeout.
#pragma once

#include "win/types.h"

extern "C" {
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);
DWORD WaitForSingleObject(HANDLE h, DWORD timeout_ms);
}

namespace zwin {

// Sleeps until the mono_ns() time `deadline` with an absolute host sleep
// (clock_nanosleep TIMER_ABSTIME on Linux, mach_wait_until on macOS), at the
// calling thread's lowered timer slack.
void sleep_until_precise(uint64_t deadline);

// Lowers the calling thread's timer slack to 1 ns, once per thread; the
// default 50 us would swamp the last milliseconds of a precise wait.
void use_precise_timer_slack();

}  // namespace zwin
