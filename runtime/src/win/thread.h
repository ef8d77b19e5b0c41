// Win32 threads on pthreads: waitable thread handles, a start gate for
// CREATE_SUSPENDED, suspend/resume of running threads, priorities, CPU times
// and thread snapshots. Thread ids are the host's own: the kernel's thread
// ids (gettid) on Linux, the Mach thread port names on macOS. What differs
// per host is in thread_linux.cpp and thread_macos.cpp.
//
// Signals taken by the layer on Linux (others must not reuse them):
//   SIGRTMIN + 2  suspend: the target stores its registers and parks until
//                 resumed (see kSuspendSignalOffset). macOS suspends
//                 through the thread's Mach port instead.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "win/object.h"

constexpr DWORD CREATE_SUSPENDED = 4;
constexpr DWORD TH32CS_SNAPTHREAD = 4;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_MODE_BACKGROUND_BEGIN = 0x10000;
constexpr int THREAD_MODE_BACKGROUND_END = 0x20000;

using LPTHREAD_START_ROUTINE = DWORD (*)(void*);

enum AVRT_PRIORITY { AVRT_PRIORITY_VERYLOW = -2, AVRT_PRIORITY_LOW, AVRT_PRIORITY_NORMAL, AVRT_PRIORITY_HIGH,
                     AVRT_PRIORITY_CRITICAL };
using MMRESULT = UINT;
constexpr MMRESULT TIMERR_NOERROR = 0;

struct THREADENTRY32 {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ThreadID;
  DWORD th32OwnerProcessID;
  LONG tpBasePri;
  LONG tpDeltaPri;
  DWORD dwFlags;
};

extern "C" {
HANDLE CreateThread(SECURITY_ATTRIBUTES* attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, void* arg,
                    DWORD flags, DWORD* thread_id);
[[noreturn]] void ExitThread(DWORD code);
DWORD ResumeThread(HANDLE h);
DWORD SuspendThread(HANDLE h);
DWORD GetCurrentThreadId();
BOOL SetThreadPriority(HANDLE h, int priority);
int GetThreadPriority(HANDLE h);
BOOL SetThreadStackGuarantee(ULONG* size);
BOOL SwitchToThread();
void Sleep(DWORD ms);
BOOL GetThreadTimes(HANDLE h, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);
BOOL QueryThreadCycleTime(HANDLE h, ULONGLONG* cycles);
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR task, DWORD* index);
// The multimedia class already gives the thread its quality of service: accepted, TRUE.
BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority);
// The host's timers need no resolution request: both answer TIMERR_NOERROR.
MMRESULT timeBeginPeriod(UINT ms);
MMRESULT timeEndPeriod(UINT ms);
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
BOOL Thread32First(HANDLE h, THREADENTRY32* entry);
BOOL Thread32Next(HANDLE h, THREADENTRY32* entry);
}

// The processor's spin-wait hint (a macro on Windows).
inline void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

namespace zwin {

// SIGRTMIN + this is the suspend signal (Linux).
constexpr int kSuspendSignalOffset = 2;

// Host quality-of-service classes (their macOS values); on Linux they map to
// nice values of the calling thread.
constexpr int kQosUserInteractive = 0x21;
constexpr int kQosUserInitiated = 0x19;
constexpr int kQosUtility = 0x11;
constexpr int kQosBackground = 0x09;
void set_qos_self(int qos);

struct SuspendCapture;

class ThreadObj final : public Object {
 public:
  ThreadObj();
  ~ThreadObj() override;

  bool waitable() const override { return true; }
  bool try_acquire(uint64_t) override { return exited; }

  pthread_t thread{};
  std::atomic<DWORD> id{0};
  LPTHREAD_START_ROUTINE start = nullptr;
  void* arg = nullptr;
  std::atomic<bool> exited{false};  // written under the object lock
  bool held = false;
  int32_t suspend_count = 0;
  std::condition_variable start_gate;  // waits with the object lock

  // Suspension of the running thread, under the object lock: the count of
  // nested SuspendThread calls, and the word the parked thread sleeps on
  // (0 running, 1 asked to park, 3 storing its registers, 2 parked).
  int32_t host_suspends = 0;
  std::atomic<uint32_t> park_state{0};
  SuspendCapture* const capture;
};

// The calling thread's own object, adopting the thread when it has none.
ThreadObj* current_thread_obj();

// Thread id of a handle: 0 for null, -1, non-threads and exited threads.
DWORD thread_port(HANDLE h);

void make_key();
void register_self(ThreadObj* self);
void on_thread_exit(void* self);
void* thread_entry(void* self);

// Copies the registers a suspended thread stored when it parked; false when
// the thread is not parked (Linux, whose threads park in a signal).
bool suspended_capture(ThreadObj* t, SuspendCapture* out);

// The calling thread's object, null when it has none yet.
ThreadObj* thread_self_or_null();

// The host's forms (thread_linux.cpp, thread_macos.cpp).
// The calling thread's id.
DWORD host_thread_id();
// Moves the calling thread to a QoS class (kQos...).
void host_set_qos(int qos);
// Once per thread that gets an object, on that thread.
void host_register_thread();
// On a new thread, once its object knows its id.
void host_thread_started();
// Around pthread_create of a new thread.
struct HostCreation {
  sigset_t saved_mask;
};
void host_before_create(pthread_attr_t* attr, HostCreation* creation);
void host_after_create(const HostCreation* creation);
// SuspendThread and ResumeThread of a running thread that has not exited,
// under its object lock (which suspension may let go).
DWORD host_suspend(ThreadObj* t, std::unique_lock<std::mutex>& lock);
DWORD host_resume(ThreadObj* t);
// User and system time of a thread (the caller's own when self).
bool host_thread_cpu_us(DWORD id, bool self, uint64_t* user_us, uint64_t* sys_us);
// The ids of all threads of the process.
void host_thread_ids(std::vector<DWORD>* ids);

}  // namespace zwin
