/*
 * Implements the Win32 thread calls on pthreads and leaves suspension, QoS, CPU times and thread
 * lists to the host_ functions. A created thread's object starts with two references;
 * on_thread_exit, run by a pthread key's destructor, gives back the thread's own. thread_entry
 * publishes its id first, which lets CreateThread return, and then waits at the start gate that
 * ResumeThread opens. A thread not created here gets its object on the first call of
 * current_thread_obj.
 */
#include "win/thread.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "win/error.h"
#include "win/exception.h"
#include "win/sync.h"

namespace zwin {
namespace {

// initial-exec: the suspend handler reads these and must not allocate.
__attribute__((tls_model("initial-exec"))) thread_local ThreadObj* t_self = nullptr;
// The last value SetThreadPriority stored for this thread; background mode does not change it on
// entry.
thread_local int t_priority = 0;
// 0 is none of the kQos classes, so the first set_qos_self of a thread reaches the host.
thread_local int t_qos = 0;

pthread_key_t g_key;
std::once_flag g_key_once;

// -2 is the Win32 pseudo-handle for the calling thread. A thread that has no object yet matches
// only that.
bool is_self(HANDLE h) {
  const auto v = reinterpret_cast<intptr_t>(h);
  return v == -2 || (t_self && h == handle_of(t_self));
}

// Splits a count of 100 ns units into halves: 0x100000005 becomes low 5, high 1.
void to_filetime(uint64_t units, FILETIME* out) {
  out->dwLowDateTime = static_cast<DWORD>(units);
  out->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

// 0 asks for the 8 MiB default, and smaller requests are raised to 256 KiB. The result is rounded
// up to whole pages: 300000 becomes 303104 with 4096-byte pages.
size_t stack_bytes(size_t requested) {
  size_t size = requested == 0 ? 8u << 20 : requested <= 0x40000 ? 0x40000 : requested;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

// The ids are collected once, at creation; cursor is the index Thread32Next hands out next.
class SnapObj final : public Object {
 public:
  std::vector<DWORD> ids;
  size_t cursor = 0;
};

ThreadObj* thread_self_or_null() { return t_self; }

void set_qos_self(int qos) {
  if (qos == t_qos) return;
  t_qos = qos;
  host_set_qos(qos);
}

void make_key() {
  std::call_once(g_key_once, [] { pthread_key_create(&g_key, on_thread_exit); });
}

// The key must exist before pthread_setspecific, and the non-null value stored there is what makes
// pthreads call on_thread_exit when the thread ends.
void register_self(ThreadObj* self) {
  make_key();
  host_register_thread();
  t_self = self;
  pthread_setspecific(g_key, self);
}

void on_thread_exit(void* p) {
  auto* self = static_cast<ThreadObj*>(p);
  {
    // Suspend and resume test exited under this same lock. The scope ends before release(), which
    // may destroy the object and the mutex in it.
    std::lock_guard g(self->lock);
    if (!self->exited) {
      self->exited = true;
      wake_waiters(self);
    }
  }
  if (t_self == self) t_self = nullptr;
  seh_release_thread();
  self->release();
}

void* thread_entry(void* p) {
  auto* self = static_cast<ThreadObj*>(p);
  register_self(self);
  self->id.store(host_thread_id());
  // CreateThread sleeps on this word until it is nonzero.
  wake_address(&self->id, 4, true);
  seh_init_thread();
  set_qos_self(kQosUserInteractive);
  // On Linux this unblocks the suspend signal, so it must follow register_self: the handler finds
  // its object through t_self.
  host_thread_started();
  {
    std::unique_lock g(self->lock);
    // The predicate covers spurious wakes and a resume that came before this wait began.
    self->start_gate.wait(g, [self] { return !self->held; });
  }
  self->start(self->arg);
  return nullptr;
}

ThreadObj* current_thread_obj() {
  if (t_self) return t_self;
  auto* self = new ThreadObj();
  self->thread = pthread_self();
  self->id.store(host_thread_id());
  register_self(self);
  return self;
}

DWORD thread_port(HANDLE h) {
  const auto v = reinterpret_cast<intptr_t>(h);
  if (v == -2) return GetCurrentThreadId();
  auto* t = dynamic_cast<ThreadObj*>(resolve(h));
  // No lock: samplers ask this of threads they have stopped.
  if (!t) return 0;
  // An exited thread answers 0 because the host may give its id to a new thread.
  return t->exited.load() ? 0 : t->id.load();
}

}  // namespace zwin

using zwin::ThreadObj;

extern "C" {

HANDLE CreateThread(SECURITY_ATTRIBUTES*, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, void* arg, DWORD flags,
                    DWORD* thread_id) {
  auto* t = new ThreadObj();
  t->start = start;
  t->arg = arg;
  t->held = flags & CREATE_SUSPENDED;
  // Starts at 1 so that the first ResumeThread returns 1 and opens the gate.
  t->suspend_count = t->held ? 1 : 0;
  t->refs.store(2);  // the returned handle and the running thread's own

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, zwin::stack_bytes(stack_size));
  // Nothing joins the thread; its end is seen by waiting on the handle.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  zwin::HostCreation creation;
  zwin::host_before_create(&attr, &creation);
  const int rc = pthread_create(&t->thread, &attr, zwin::thread_entry, t);
  zwin::host_after_create(&creation);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    SetLastError(static_cast<DWORD>(zwin::errno_to_win32(rc)));
    // No thread runs, so its reference is dropped along with the handle's, and one release is
    // enough.
    t->refs.store(1);
    t->release();
    return nullptr;
  }
  // The id is the new thread's own kernel id, which only it can read.
  while (t->id.load() == 0) zwin::wait_address(&t->id, 0, UINT64_MAX);
  if (thread_id) *thread_id = t->id.load();
  return zwin::handle_of(t);
}

// pthread_exit still runs the key destructors, so waiters are woken; the exit code is not kept.
void ExitThread(DWORD) { pthread_exit(nullptr); }

DWORD ResumeThread(HANDLE h) {
  auto* t = zwin::resolve_as<ThreadObj>(h);
  if (!t) return 0xFFFFFFFFu;
  std::lock_guard g(t->lock);
  if (t->held) {
    // Returns the count before the call. Created suspended and suspended once more, the count is
    // 2: the first resume returns 2 and the thread stays held, the second returns 1 and starts it.
    const int32_t p = t->suspend_count--;
    if (p <= 1) {
      t->held = false;
      t->start_gate.notify_all();
    }
    return static_cast<DWORD>(p);
  }
  if (t->exited) return 0;
  return zwin::host_resume(t);
}

DWORD SuspendThread(HANDLE h) {
  auto* t = zwin::resolve_as<ThreadObj>(h);
  if (!t) return 0xFFFFFFFFu;
  // A unique_lock, since host_suspend lets it go when a thread suspends itself.
  std::unique_lock g(t->lock);
  // Before the gate opens, only the count changes and the host is not involved.
  if (t->held) return static_cast<DWORD>(t->suspend_count++);
  if (t->exited) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0xFFFFFFFFu;
  }
  return zwin::host_suspend(t, g);
}

DWORD GetCurrentThreadId() {
  thread_local const DWORD tid = zwin::host_thread_id();
  return tid;
}

BOOL SetThreadPriority(HANDLE h, int priority) {
  // QoS can be set only by the thread itself, so for other threads the request is accepted without
  // effect.
  if (!zwin::is_self(h)) return TRUE;
  if (priority == THREAD_MODE_BACKGROUND_BEGIN) {
    zwin::set_qos_self(zwin::kQosBackground);
    return TRUE;
  }
  if (priority == THREAD_MODE_BACKGROUND_END) priority = 0;
  zwin::t_priority = priority;
  // -15 gives utility, -2 and -1 user-initiated, 0 and above user-interactive.
  zwin::set_qos_self(priority < -14  ? zwin::kQosUtility
                     : priority < 0 ? zwin::kQosUserInitiated
                                    : zwin::kQosUserInteractive);
  return TRUE;
}

int GetThreadPriority(HANDLE h) { return zwin::is_self(h) ? zwin::t_priority : 0; }

BOOL SetThreadStackGuarantee(ULONG* size) {
  if (size) *size = 0;
  return TRUE;
}

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}

void Sleep(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == INFINITE) {
    // pause returns after each handled signal, hence the loop.
    for (;;) pause();
  }
  // 1500 ms becomes 1 s and 500000000 ns.
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

BOOL GetThreadTimes(HANDLE h, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  const bool self = reinterpret_cast<intptr_t>(h) == -2;
  DWORD tid = 0;
  if (!self) {
    tid = zwin::thread_port(h);
    if (tid == 0) {
      zwin::set_invalid_handle_error();
      return FALSE;
    }
  }
  uint64_t user_us = 0, sys_us = 0;
  // A real handle to the calling thread also takes the self path.
  if (!zwin::host_thread_cpu_us(tid, self || tid == GetCurrentThreadId(), &user_us, &sys_us)) return FALSE;
  if (creation) zwin::to_filetime(0, creation);
  if (exit) zwin::to_filetime(0, exit);
  // Microseconds to 100 ns units.
  if (kernel) zwin::to_filetime(sys_us * 10, kernel);
  if (user) zwin::to_filetime(user_us * 10, user);
  return TRUE;
}

// Reports CPU time in nanoseconds in place of cycles: 3 kernel and 2 user units give 500.
BOOL QueryThreadCycleTime(HANDLE h, ULONGLONG* cycles) {
  FILETIME kernel, user;
  if (!GetThreadTimes(h, nullptr, nullptr, &kernel, &user)) return FALSE;
  const auto units = [](const FILETIME& f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  *cycles = (units(kernel) + units(user)) * 100;
  return TRUE;
}

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR, DWORD* index) {
  if (index) *index = 1;
  zwin::set_qos_self(zwin::kQosUserInteractive);
  return reinterpret_cast<HANDLE>(uintptr_t{0x4D4D4353});
}

BOOL AvSetMmThreadPriority(HANDLE, AVRT_PRIORITY) { return TRUE; }

MMRESULT timeBeginPeriod(UINT) { return TIMERR_NOERROR; }

MMRESULT timeEndPeriod(UINT) { return TIMERR_NOERROR; }

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  auto* snap = new zwin::SnapObj();
  // Without this flag the snapshot stays empty, and the first Thread32First fails.
  if (flags & TH32CS_SNAPTHREAD) {
    zwin::host_thread_ids(&snap->ids);
  }
  return zwin::handle_of(snap);
}

BOOL Thread32First(HANDLE h, THREADENTRY32* entry) {
  if (auto* snap = dynamic_cast<zwin::SnapObj*>(zwin::resolve(h))) snap->cursor = 0;
  return Thread32Next(h, entry);
}

BOOL Thread32Next(HANDLE h, THREADENTRY32* entry) {
  auto* snap = dynamic_cast<zwin::SnapObj*>(zwin::resolve(h));
  // A handle that is no snapshot ends the walk just as the end of the list does, leaving entry
  // untouched.
  if (!snap || snap->cursor >= snap->ids.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  entry->cntUsage = 1;
  entry->th32ThreadID = snap->ids[snap->cursor++];
  entry->th32OwnerProcessID = static_cast<DWORD>(getpid());
  entry->tpBasePri = 8;
  entry->tpDeltaPri = 0;
  entry->dwFlags = 0;
  return TRUE;
}

}  // extern "C"
