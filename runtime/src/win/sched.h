// Scheduling calls of the Win32 subset that this host cannot honour as
// asked: thread affinity, the dynamic priority boost, the current processor,
// process priority classes and power throttling. Each is accepted and
// checked as Win32 checks it, and changes nothing on the host, as on the
// target, whose scheduler has no such controls.
#pragma once

#include "win/types.h"

using DWORD_PTR = uintptr_t;

constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;

enum PROCESS_INFORMATION_CLASS { ProcessMemoryPriority = 0, ProcessPowerThrottling = 4 };

constexpr ULONG PROCESS_POWER_THROTTLING_CURRENT_VERSION = 1;
constexpr ULONG PROCESS_POWER_THROTTLING_EXECUTION_SPEED = 0x1;
constexpr ULONG PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION = 0x4;

struct PROCESS_POWER_THROTTLING_STATE {
  ULONG Version;
  ULONG ControlMask;
  ULONG StateMask;
};

extern "C" {
// The previous mask (the process mask: affinity is not applied), 0 on failure.
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);
BOOL SetThreadPriorityBoost(HANDLE thread, BOOL disable);
DWORD GetCurrentProcessorNumber();
// The class is remembered for GetPriorityClass.
BOOL SetPriorityClass(HANDLE process, DWORD priority_class);
DWORD GetPriorityClass(HANDLE process);
BOOL SetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS info_class, void* info, DWORD size);
}
