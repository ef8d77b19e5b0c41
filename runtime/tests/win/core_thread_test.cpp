// Threads: creation, the start gate, suspend/resume, priorities, times,
// sleeps and snapshots.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core_child.h"
#include "win/error.h"
#include "win/event.h"
#include "win/sync.h"
#include "win/thread.h"
#include "win/wait.h"

namespace {

using namespace std::chrono_literals;

// Runs on the thread under test and asks the host for that thread's real attributes. `out` points
// to a size_t in the creator's frame, which must stay alive until the thread ends.
DWORD record_stack_size(void* out) {
  pthread_attr_t attr;
  // This call fills attr with memory of its own, which the destroy below gives back.
  pthread_getattr_np(pthread_self(), &attr);
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  *static_cast<size_t*>(out) = size;
  return 0;
}

TEST(WinCoreThread, StackSizes) {
  SKIP_UNDER_TSAN("it adds its own reserve to every thread stack it creates");
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // A request of 0 gives 8 MiB and a small one is raised to 0x40000 (262144). Others round up to
  // whole pages: with 4096-byte pages 1000001 becomes 245 pages, or 1003520 bytes.
  struct Case {
    SIZE_T requested;
    size_t expected;
  } const cases[] = {{0, 8u << 20}, {100000, 0x40000}, {1000001, (1000001 + page - 1) / page * page}};
  for (const Case& c : cases) {
    size_t seen = 0;
    HANDLE t = CreateThread(nullptr, c.requested, record_stack_size, &seen, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // `seen` may be read only after the thread has ended, since the thread writes it.
    ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    // The host may count its guard page in the size it reports.
    EXPECT_GE(seen, c.expected) << "requested " << c.requested;
    EXPECT_LE(seen, c.expected + page) << "requested " << c.requested;
    CloseHandle(t);
  }
}

DWORD bump(void* counter) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  return 0;
}

// Follows the suspend count: creation sets it to 1, SuspendThread makes it 2, and two resumes
// bring it to 0. These calls return the count from before the change, hence 1, 2, 1. The thread
// body must not run until the last step.
TEST(WinCoreThread, CreateSuspendedRunsOnlyAfterTheLastResume) {
  std::atomic<int> ran{0};
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, bump, &ran, CREATE_SUSPENDED, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(zwin::thread_port(t), id);
  EXPECT_EQ(SuspendThread(t), 1u);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(ResumeThread(t), 2u);
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(ResumeThread(t), 1u);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ran.load(), 1);
  // An ended thread: waits succeed every time, suspension is refused.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  // The port equals the thread id while the thread lives and turns to 0 once it has ended.
  EXPECT_EQ(zwin::thread_port(t), 0u);
  // Resuming an ended thread reports 0, meaning it was not suspended, while suspending it fails
  // with 0xFFFFFFFF.
  EXPECT_EQ(ResumeThread(t), 0u);
  SetLastError(0);
  EXPECT_EQ(SuspendThread(t), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(t);
}

// Suspend and resume need a real thread handle: null, the pseudo handles for the current thread
// and process, and an event are all refused. thread_port is more lenient and accepts the
// current-thread pseudo handle.
TEST(WinCoreThread, WrongHandlesAreRefused) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (HANDLE h : {HANDLE(nullptr), GetCurrentThread(), GetCurrentProcess(), e}) {
    SetLastError(0);
    EXPECT_EQ(SuspendThread(h), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ResumeThread(h), 0xFFFFFFFFu);
  }
  EXPECT_EQ(zwin::thread_port(GetCurrentThread()), GetCurrentThreadId());
  EXPECT_EQ(zwin::thread_port(e), 0u);
  // Thread ids are the kernel's own ids, so they can be compared with gettid().
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
  CloseHandle(e);
}

// Started with depth 3 it stacks four frames (3, 2, 1, 0) and ends the thread in the innermost
// one, so no frame returns to its caller.
[[noreturn]] void leave_from_deep(int depth) {
  if (depth == 0) ExitThread(7);
  leave_from_deep(depth - 1);
}

DWORD exit_nested(void* after) {
  leave_from_deep(3);
  static_cast<std::atomic<bool>*>(after)->store(true);  // never reached
  return 0;
}

TEST(WinCoreThread, ExitThreadFromANestedCallEndsTheThread) {
  std::atomic<bool> after{false};
  HANDLE t = CreateThread(nullptr, 0, exit_nested, &after, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(after.load());
  CloseHandle(t);
}

// Shared between a test and its wait_loop thread. It lives in the test's frame, so the thread must
// have ended before the test returns.
struct Blocked {
  HANDLE event;
  std::atomic<int> progress{0};
  std::atomic<bool> stop{false};
};

// Waits on the event in a loop, counting every wake.
DWORD wait_loop(void* p) {
  auto* b = static_cast<Blocked*>(p);
  while (!b->stop.load()) {
    if (WaitForSingleObject(b->event, 5000) == WAIT_OBJECT_0) b->progress.fetch_add(1);
  }
  return 0;
}

// Nested suspension while the target is blocked in a wait: it makes no
// progress until the last resume, and then its wait goes on unharmed.
TEST(WinCoreThreadSuspend, NestedSuspendWhileBlockedInAWait) {
  Blocked b;
  b.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, wait_loop, &b, 0, nullptr);
  // Gives the new thread time to reach its wait, so that the suspension meets it blocked.
  std::this_thread::sleep_for(10ms);

  EXPECT_EQ(SuspendThread(t), 0u);
  EXPECT_EQ(SuspendThread(t), 1u);
  // The event is auto-reset and stays signaled until a wait takes it. One SetEvent during the
  // suspension therefore gives exactly one step of progress after the last resume.
  SetEvent(b.event);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(b.progress.load(), 0) << "a suspended thread ran";
  EXPECT_EQ(ResumeThread(t), 2u);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(b.progress.load(), 0) << "still suspended once";
  EXPECT_EQ(ResumeThread(t), 1u);
  for (int i = 0; i < 5000 && b.progress.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(b.progress.load(), 1);
  EXPECT_EQ(ResumeThread(t), 0u) << "not suspended";

  // The flag is set before the event. The other way round the thread could take the signal, still
  // see stop as false, and wait for up to 5 s more.
  b.stop = true;
  SetEvent(b.event);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
  CloseHandle(b.event);
}

// Shared with a spin thread; the count moves as long as that thread gets to run.
struct Spinner {
  std::atomic<uint64_t> count{0};
  std::atomic<bool> stop{false};
};

// Relaxed order is enough, since no other data is published through these two atomics.
DWORD spin(void* p) {
  auto* s = static_cast<Spinner*>(p);
  while (!s->stop.load(std::memory_order_relaxed)) s->count.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

TEST(WinCoreThreadSuspend, ManySuspendResumeCyclesOfARunningThread) {
  SKIP_UNDER_TSAN("the suspend signal waits for an interceptor that a thread spinning on atomics never reaches");
  Spinner s;
  HANDLE t = CreateThread(nullptr, 0, spin, &s, 0, nullptr);
  // A failed cycle still stops the spinner below: it counts in this frame.
  for (int i = 0; i < 200; ++i) {
    const DWORD suspended = SuspendThread(t);
    EXPECT_EQ(suspended, 0u) << "cycle " << i;
    if (suspended != 0u) break;
    // Read after SuspendThread has returned, so an equal value later proves that the thread had
    // already stopped by then, not some time afterwards.
    const uint64_t a = s.count.load();
    std::this_thread::sleep_for(100us);
    EXPECT_EQ(s.count.load(), a) << "cycle " << i;
    const DWORD resumed = ResumeThread(t);
    EXPECT_EQ(resumed, 1u) << "cycle " << i;
    if (resumed != 1u) break;
  }
  s.stop = true;
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
}

// SRW sleepers and condition-variable sleepers survive suspension: their
// futex waits restart and no wake is lost.
TEST(WinCoreThreadSuspend, SuspendDuringConditionVariableSleepLosesNoWake) {
  // `ready` is a plain bool because it is touched only under the lock; `done` is read without the
  // lock and so is atomic.
  struct Shared {
    SRWLOCK lock{};
    CONDITION_VARIABLE cv{};
    bool ready = false;
    std::atomic<bool> done{false};
  } sh;
  // The lambda captures nothing, so it converts to a plain function pointer; its state comes in
  // through the void pointer.
  HANDLE t = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        AcquireSRWLockExclusive(&s->lock);
        while (!s->ready) SleepConditionVariableSRW(&s->cv, &s->lock, 5000, 0);
        ReleaseSRWLockExclusive(&s->lock);
        s->done = true;
        return 0;
      },
      &sh, 0, nullptr);
  // Waits for the thread to be counted as a sleeper, so the suspension meets it in the
  // condition-variable sleep.
  for (int i = 0; i < 5000 && sh.cv.waiters.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(SuspendThread(t), 0u);
  // The sleep gave up the lock, so this thread can take it while the other one is stopped.
  AcquireSRWLockExclusive(&sh.lock);
  sh.ready = true;
  WakeConditionVariable(&sh.cv);
  ReleaseSRWLockExclusive(&sh.lock);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sh.done.load());
  ASSERT_EQ(ResumeThread(t), 1u);
  // The 3 s limit is shorter than the 5 s sleep. With a longer one, a lost wake would be hidden by
  // the sleep timing out and finding `ready` set.
  EXPECT_EQ(WaitForSingleObject(t, 3000), WAIT_OBJECT_0) << "the wake was lost";
  CloseHandle(t);
}

TEST(WinCoreThread, PriorityActsOnTheCallingThreadOnly) {
  Blocked b;
  b.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, wait_loop, &b, 0, nullptr);
  // Setting the priority of another thread reports success but changes nothing: reading it back
  // still gives 0.
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(t), 0);
  EXPECT_TRUE(SetThreadPriority(nullptr, 2));

  // Runs on a thread of its own, so the changed priority ends with it and does not reach later
  // tests.
  std::thread([] {
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), -1);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), -1) << "background mode keeps the stored priority";
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END));
    // Ending background mode puts the priority at 0, not back at the -1 stored before it.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), 0);
  }).join();

  b.stop = true;
  SetEvent(b.event);
  WaitForSingleObject(t, 5000);
  CloseHandle(t);
  CloseHandle(b.event);
}

TEST(WinCoreThread, CpuTimesOfABusyThread) {
  Spinner s;
  HANDLE t = CreateThread(nullptr, 0, spin, &s, 0, nullptr);
  // The creation and exit times start as 1 so that the zeros checked below must have been written
  // by the call.
  FILETIME creation{1, 1}, exit{1, 1}, kernel, user;
  uint64_t busy = 0;
  // The host counts in scheduler ticks: poll until one has been charged.
  for (int i = 0; i < 500 && busy == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(GetThreadTimes(t, &creation, &exit, &kernel, &user));
    // Kernel and user time are each joined from two 32-bit halves and added, in units of 100 ns.
    busy = (uint64_t(kernel.dwHighDateTime) << 32 | kernel.dwLowDateTime) +
           (uint64_t(user.dwHighDateTime) << 32 | user.dwLowDateTime);
  }
  EXPECT_EQ(creation.dwLowDateTime | creation.dwHighDateTime, 0u);
  EXPECT_EQ(exit.dwLowDateTime | exit.dwHighDateTime, 0u);
  EXPECT_GT(busy, 0u);
  ULONGLONG cycles = 0;
  ASSERT_TRUE(QueryThreadCycleTime(t, &cycles));
  // Multiplying by 100 turns the units into nanoseconds, so the cycle count must be at least one
  // per nanosecond of CPU time. It is read later than `busy`, while the thread still spins.
  EXPECT_GE(cycles, busy * 100);

  ASSERT_TRUE(GetThreadTimes(GetCurrentThread(), nullptr, nullptr, &kernel, &user));
  s.stop = true;
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  SetLastError(0);
  // Once the thread has ended its handle is refused here, although waits on it still succeed.
  EXPECT_FALSE(GetThreadTimes(t, nullptr, nullptr, &kernel, &user));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(t);
}

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process
// instead of interrupting the sleep.
void noop_handler(int) {}

TEST(WinCoreThread, SleepLastsThroughSignals) {
  uint64_t t0 = zwin::mono_ns();
  Sleep(0);
  EXPECT_LT(zwin::mono_ns() - t0, 100000000u);

  struct sigaction sa {};
  sa.sa_handler = noop_handler;
  sigaction(SIGUSR1, &sa, nullptr);
  // Taken on the thread that is going to sleep, before the pestering thread starts.
  const pid_t tid = gettid();
  std::atomic<bool> stop{false};
  std::thread pester([&] {
    while (!stop.load()) {
      // Aims the signal at that one thread; a signal sent to the whole process could be handled by
      // another. One every 500 us or so makes about ten during a 5 ms sleep.
      syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
      std::this_thread::sleep_for(500us);
    }
  });
  t0 = zwin::mono_ns();
  Sleep(5);
  const uint64_t took = zwin::mono_ns() - t0;
  stop = true;
  pester.join();
  // An interrupted sleep must go on for the time that is left, so the full 5 ms have to pass.
  EXPECT_GE(took, 5000000u);
  EXPECT_LT(took, 1000000000u);
}

TEST(WinCoreThread, SnapshotListsTheThreadsOfTheProcess) {
  Blocked b;
  b.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, wait_loop, &b, 0, &id);

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 e{};
  // The caller fills in the structure size before the first call, as this API requires.
  e.dwSize = sizeof e;
  std::set<DWORD> ids;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    EXPECT_EQ(e.th32OwnerProcessID, static_cast<DWORD>(getpid()));
    EXPECT_EQ(e.dwSize, sizeof e);
    ids.insert(e.th32ThreadID);
  }
  // The end of the list is reported as FALSE together with this code, which tells it apart from a
  // real failure.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(ids.count(GetCurrentThreadId()));
  EXPECT_TRUE(ids.count(id));
  ASSERT_TRUE(Thread32First(snap, &e)) << "First starts over";
  CloseHandle(snap);

  // Without the thread flag the snapshot holds no threads, so the first call already reports the
  // end of the list.
  HANDLE empty = CreateToolhelp32Snapshot(0, 0);
  SetLastError(0);
  EXPECT_FALSE(Thread32First(empty, &e));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  CloseHandle(empty);

  b.stop = true;
  SetEvent(b.event);
  WaitForSingleObject(t, 5000);
  CloseHandle(t);
  CloseHandle(b.event);
}

// The stack guarantee call overwrites the requested 4096 with 0. The characteristics call gives
// out a fixed handle value, which the priority call must accept in turn.
TEST(WinCoreThread, SmallHelpers) {
  ULONG size = 4096;
  EXPECT_TRUE(SetThreadStackGuarantee(&size));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(SwitchToThread());
  DWORD index = 0;
  EXPECT_EQ(AvSetMmThreadCharacteristicsW(L"Games", &index), reinterpret_cast<HANDLE>(uintptr_t{0x4D4D4353}));
  EXPECT_EQ(index, 1u);
  EXPECT_TRUE(AvSetMmThreadPriority(reinterpret_cast<HANDLE>(uintptr_t{0x4D4D4353}), AVRT_PRIORITY_HIGH));
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
}

}  // namespace
