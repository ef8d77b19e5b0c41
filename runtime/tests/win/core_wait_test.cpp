// Handles, waits, events and waitable timers.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "win/error.h"
#include "win/event.h"
#include "win/thread.h"
#include "win/wait.h"

namespace {

using namespace std::chrono_literals;

// Runs the handle, event, wait and timer calls on real threads against the monotonic clock, and
// looks at the zwin object behind a handle where the call's result alone would not settle the
// matter. Events from this helper reset themselves, so a successful wait takes the signal and a
// second wait with timeout 0 tells whether the first one did. The timer helpers further down do
// the same for waitable timers. Threads are joined before the handle they wait on is closed,
// except in the test that closes a handle under a sleeping waiter on purpose.
HANDLE auto_event(bool set = false) { return CreateEventW(nullptr, FALSE, set, nullptr); }

HANDLE pseudo(intptr_t v) { return reinterpret_cast<HANDLE>(v); }

TEST(WinCoreHandle, CloseRefusesStaleAndBogusHandles) {
  HANDLE e = auto_event();
  ASSERT_TRUE(CloseHandle(e));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(e)) << "a second close of the same handle";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Readable, aligned memory with no object in it: a close that merely followed the pointer would
  // not crash here but read zeros, so the refusal has to be a proper answer.
  alignas(16) static uint64_t not_an_object[8] = {};
  const HANDLE bad[] = {nullptr, pseudo(0x1001), pseudo(reinterpret_cast<intptr_t>(not_an_object))};
  for (HANDLE h : bad) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // The pseudo handles stand for the caller, so closing them reports success, unlike the bogus
  // values above.
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  EXPECT_FALSE(SetEvent(e)) << "a closed event is not an event any more";

  // The freed slot goes to the next object under a new generation.
  HANDLE next = auto_event();
  EXPECT_NE(next, e);
  EXPECT_FALSE(CloseHandle(e)) << "a stale handle whose slot is in use again";
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(zwin::resolve(next)))) << "an object's address is no handle";
  // The refused closes must not have touched the object now in the slot: it still takes a set and
  // a wait.
  EXPECT_TRUE(SetEvent(next));
  EXPECT_EQ(WaitForSingleObject(next, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(next));
}

TEST(WinCoreHandle, DuplicateKeepsTheObjectUntilTheLastClose) {
  HANDLE e = auto_event();
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  // Duplicating inside the process yields the same value and adds a reference, so the count goes
  // from 1 to 2 and the first close only brings it back to 1.
  EXPECT_EQ(dup, e);
  EXPECT_EQ(zwin::resolve(e)->refs.load(), 2);
  ASSERT_TRUE(CloseHandle(e));
  EXPECT_TRUE(SetEvent(dup));
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);

  HANDLE moved = nullptr;
  // Closing the source offsets the reference the duplicate gains. The count stays at 1, and a
  // single close then ends the object.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), dup, GetCurrentProcess(), &moved, 0, FALSE, DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(zwin::resolve(moved)->refs.load(), 1);
  ASSERT_TRUE(CloseHandle(moved));
  EXPECT_FALSE(CloseHandle(moved));
}

TEST(WinCoreHandle, DuplicateOfTheCurrentThreadIsWaitableUntilItExits) {
  std::atomic<HANDLE> shared{nullptr};
  std::atomic<bool> release{false};
  std::thread t([&] {
    HANDLE own = nullptr;
    // GetCurrentThread means whichever thread uses it, so the thread has to duplicate it itself
    // before another thread can wait on it.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &own, 0, FALSE, 0);
    shared = own;
    for (int i = 0; i < 10000 && !release.load(); ++i) std::this_thread::sleep_for(1ms);
  });
  for (int i = 0; i < 5000 && !shared.load(); ++i) std::this_thread::sleep_for(1ms);
  HANDLE own = shared.load();
  ASSERT_NE(own, nullptr);
  EXPECT_NE(zwin::thread_port(own), 0u);
  EXPECT_EQ(WaitForSingleObject(own, 20), WAIT_TIMEOUT);
  release = true;
  // This wait comes before the join, so it is the thread's exit that signals the handle.
  EXPECT_EQ(WaitForSingleObject(own, 5000), WAIT_OBJECT_0);
  t.join();
  // An exited thread stays signalled: the wait above took nothing away, unlike with an auto-reset
  // event.
  EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_OBJECT_0);
  EXPECT_EQ(zwin::thread_port(own), 0u);
  CloseHandle(own);
}

TEST(WinCoreEvent, AutoResetReleasesOneWaitPerSet) {
  HANDLE e = auto_event();
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);

  HANDLE m = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetEvent(m);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "manual reset stays set";
  ResetEvent(m);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  CloseHandle(e);
  CloseHandle(m);
}

TEST(WinCoreEvent, OneSetReleasesExactlyOneOfTwoWaiters) {
  HANDLE e = auto_event();
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      // The loser stays until its 400 ms run out, well after the set at about 50 ms, so a second
      // release would be counted.
      if (WaitForSingleObject(e, 400) == WAIT_OBJECT_0) released.fetch_add(1);
    });
  }
  // Time for both threads to go to sleep on the event. If one is late the count is still 1,
  // because the set lasts until a wait takes it.
  std::this_thread::sleep_for(50ms);
  SetEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 1);
  CloseHandle(e);
}

TEST(WinCoreWait, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  HANDLE h[3] = {auto_event(false), auto_event(true), auto_event(true)};
  // Index 0 is clear while 1 and 2 are set, so the answer is 1. The next two waits show that event
  // 1 was used up and event 2 was not.
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(h[1], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h[2], 0), WAIT_OBJECT_0);
  for (HANDLE x : h) {
    EXPECT_TRUE(zwin::resolve(x)->waiters.empty()) << "no waiter is left behind";
    CloseHandle(x);
  }
}

TEST(WinCoreWait, CurrentProcessHandleNeverSignals) {
  HANDLE e = auto_event();
  HANDLE h[2] = {GetCurrentProcess(), e};
  uint64_t t0 = zwin::mono_ns();
  EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 30), WAIT_TIMEOUT);
  // The 30 ms timeout less 1 ms of tolerance, in nanoseconds. A wait that gave up at once on the
  // process handle would return the same code but fail here.
  EXPECT_GE(zwin::mono_ns() - t0, 29000000u);
  SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 30), WAIT_OBJECT_0 + 1);

  t0 = zwin::mono_ns();
  EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 20), WAIT_TIMEOUT);
  EXPECT_GE(zwin::mono_ns() - t0, 19000000u);
  CloseHandle(e);
}

TEST(WinCoreWait, BadArgumentsFailWithoutLeakingReferences) {
  std::vector<HANDLE> many(65);
  for (auto& h : many) h = auto_event(true);
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(65, many.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, many.data(), FALSE, 0), WAIT_FAILED);
  // The refused calls above must have consumed nothing, or one of these 64 events would be clear
  // and the wait for all of them would time out.
  EXPECT_EQ(WaitForMultipleObjects(64, many.data(), TRUE, 0), WAIT_OBJECT_0) << "64 is allowed";

  // The good handle stands before the bad one, so a reference taken on it before the failure has
  // to be given back. The count of 1 below shows that.
  HANDLE pair[2] = {many[0], pseudo(0x1008)};
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(zwin::resolve(many[0])->refs.load(), 1);
  for (auto h : many) CloseHandle(h);
}

TEST(WinCoreWait, SuccessAndTimeoutLeaveTheLastError) {
  HANDLE e = auto_event(true);
  SetLastError(4242);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  // The first wait used up the signal, so this one times out. A timeout is a result, not an error,
  // and leaves the marker 4242 in place.
  EXPECT_EQ(WaitForSingleObject(e, 1), WAIT_TIMEOUT);
  EXPECT_EQ(GetLastError(), 4242u);
  CloseHandle(e);
}

TEST(WinCoreWait, WaitAllTakesEveryObject) {
  HANDLE h[2] = {auto_event(true), auto_event(false)};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    SetEvent(h[1]);
  });
  // One event is set from the start and the other after about 20 ms. The wait ends only when both
  // are set, and then takes both.
  EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 5000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h[1], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 10), WAIT_TIMEOUT);
  for (HANDLE x : h) CloseHandle(x);
}

// Many ping-pong rounds between two threads over two auto-reset events: a
// signal lost between registering and sleeping stalls a round, which the
// bounded waits report.
// A wait without a timeout sleeps until it is woken: it costs its thread
// next to no processor time.
TEST(WinCoreWait, AnEndlessWaitSleepsUntilWoken) {
  HANDLE e = auto_event();
  std::atomic<int64_t> cpu_ns{-1};
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] {
    timespec a{}, b{};
    // This clock counts the processor time of the calling thread, so both readings have to be
    // taken inside the waiter.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    result = WaitForSingleObject(e, INFINITE);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    cpu_ns = (b.tv_sec - a.tv_sec) * 1000000000ll + (b.tv_nsec - a.tv_nsec);
  });
  // A thread that spun through these 300 ms would use up to 300000000 ns, six times the limit
  // checked below.
  std::this_thread::sleep_for(300ms);
  SetEvent(e);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_LT(cpu_ns.load(), 50000000) << "the waiting thread spun";
  CloseHandle(e);
}

// The turn passes from ping to pong and back, so at most one of the events is set at a time and
// each signal has exactly one taker.
TEST(WinCoreWait, NoLostWakeupsInPingPong) {
  HANDLE ping = auto_event(), pong = auto_event();
  constexpr int kRounds = 5000;
  std::atomic<int> stalls{0};
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(ping, 5000) != WAIT_OBJECT_0) stalls.fetch_add(1);
      SetEvent(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, 5000) != WAIT_OBJECT_0) {
      stalls.fetch_add(1);
      break;
    }
  }
  peer.join();
  EXPECT_EQ(stalls.load(), 0);
  CloseHandle(ping);
  CloseHandle(pong);
}

TEST(WinCoreWait, CloseDuringAWaitIsSafe) {
  HANDLE e = auto_event();
  // Fetched while the handle still resolves. After the close the pointer is the only way to the
  // object.
  zwin::Object* obj = zwin::resolve(e);
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(e, 5000); });
  // Polls under the object's lock until the waiter is listed. Closing earlier could let the wait
  // start on a dead handle and fail.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard g(obj->lock);
      if (!obj->waiters.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  obj->add_ref();  // keep it alive to signal after the close
  ASSERT_TRUE(CloseHandle(e));
  {
    std::lock_guard g(obj->lock);
    // SetEvent can't be used once the handle is closed, so the signal is given by hand: the flag
    // is set and the waiters are woken under one hold of the lock.
    static_cast<zwin::EventObj*>(obj)->signalled = true;
    zwin::wake_waiters(obj);
  }
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  // Gives back the reference added before the close. The object must not be touched after this.
  obj->release();
}

HANDLE timer(bool manual = false) {
  return CreateWaitableTimerExW(nullptr, nullptr, manual ? CREATE_WAITABLE_TIMER_MANUAL_RESET : 0, 0);
}

// A negative due time is relative and counts units of 100 ns, while the period is in milliseconds:
// 10000 units are 1 ms, but a period of 5 is 5 ms.
bool set_relative(HANDLE t, int64_t units, LONG period_ms = 0) {
  LARGE_INTEGER due;
  due.QuadPart = -units;
  return SetWaitableTimer(t, &due, period_ms, nullptr, nullptr, FALSE);
}

// The wait ends at the due time: never before it, and (with the precise
// last stretch) not much after it.
TEST(WinCoreTimer, OneShotFiresOnTimeNeitherEarlyNorLate) {
  HANDLE t = timer();
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT) << "a new timer is disarmed";
  // Each timer wait is paired with a plain host sleep of the same length,
  // so a loaded machine delays both alike; the medians ignore the odd long
  // preemption. A wait that sleeps coarsely is late by far more.
  std::vector<uint64_t> late, host_late;
  // An odd number of rounds gives a true middle: index 5 of the 11 sorted values.
  for (int i = 0; i < 11; ++i) {
    uint64_t start = zwin::mono_ns();
    ASSERT_TRUE(set_relative(t, 30000));  // 3 ms
    ASSERT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
    const uint64_t took = zwin::mono_ns() - start;
    ASSERT_GE(took, 3000000u) << "early";
    late.push_back(took - 3000000u);

    start = zwin::mono_ns();
    zwin::sleep_until_precise(start + 3000000u);
    host_late.push_back(zwin::mono_ns() - start - 3000000u);
  }
  std::sort(late.begin(), late.end());
  std::sort(host_late.begin(), host_late.end());
  EXPECT_LT(late[late.size() / 2], host_late[host_late.size() / 2] + 1000000u);
  EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_TIMEOUT) << "a one-shot timer fires once";
  CloseHandle(t);
}

TEST(WinCoreTimer, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  HANDLE t = timer();
  const uint64_t start = zwin::mono_ns();
  ASSERT_TRUE(set_relative(t, 10000, 5));  // 1 ms, then every 5 ms
  ASSERT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
  EXPECT_GE(zwin::mono_ns() - start, 1000000u);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
    // Fire i is due 1 ms plus i times 5 ms after the start, so the fourth may not come before 21
    // ms.
    EXPECT_GE(zwin::mono_ns() - start, 1000000u + uint64_t(i) * 5000000u) << "fire " << i;
  }
  // Wide: a loaded host wakes the waiter late, but the fires keep their
  // schedule, and a period taken in another unit is still far outside.
  const uint64_t five = zwin::mono_ns() - start;
  // Allows 81 ms for fires that are due by 21 ms.
  EXPECT_LT(five, 1000000u + 4 * 5000000u * 4);
  ASSERT_TRUE(CancelWaitableTimer(t));
  // The 20 ms cover four periods, so a timer still running would be seen.
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  CloseHandle(t);
}

TEST(WinCoreTimer, AbsoluteDueTimeAndManualReset) {
  HANDLE t = timer(true);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  LARGE_INTEGER due;
  due.QuadPart = static_cast<LONGLONG>((uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) + 50000);  // +5 ms
  const uint64_t start = zwin::mono_ns();
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
  // The due time was worked out before this start was taken, so slightly less than 5 ms may pass;
  // 4 ms leaves room for that.
  EXPECT_GE(zwin::mono_ns() - start, 4000000u);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "manual reset stays signalled";

  due.QuadPart = 1;  // long past: fires at once
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  CloseHandle(t);

  HANDLE e = auto_event();
  SetLastError(0);
  // The event handle is valid but of the wrong kind, and the timer call reports it just like a bad
  // handle.
  EXPECT_FALSE(SetWaitableTimer(e, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(GetCurrentThread()));
  CloseHandle(e);
}

TEST(WinCoreTimer, ReArmingWakesAWaiterForTheNewDueTime) {
  HANDLE t = timer();
  ASSERT_TRUE(set_relative(t, 100000000));  // 10 s
  std::atomic<uint64_t> woke_at{0};
  const uint64_t start = zwin::mono_ns();
  std::thread w([&] {
    // The first due time of 10 s lies beyond this 5 s timeout, so only the new due time can end
    // the wait with success. After a timeout woke_at stays 0.
    if (WaitForSingleObject(t, 5000) == WAIT_OBJECT_0) woke_at = zwin::mono_ns();
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(set_relative(t, 10000));  // 1 ms from now
  w.join();
  ASSERT_NE(woke_at.load(), 0u);
  EXPECT_LT(woke_at.load() - start, 2000000000u);
  CloseHandle(t);
}

}  // namespace
