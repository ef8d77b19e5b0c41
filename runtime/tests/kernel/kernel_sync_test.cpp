// Kernel waits: WaitSynchronization with its time-outs and cancellation,
// service events, the guest mutex with condition variables, the blocked
// hook, the freeze report and the waiter gauges.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

#include "guest/guest_thread.h"
#include "kernel/result.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel_util.h"
#include "services/event.h"
#include "win/thread.h"

namespace {

namespace kernel = zolt::kernel;
using ktest::blocked;
using ktest::guest_word;
using ktest::ms_since;
using ktest::word;
using zolt::services::ServiceEvent;
using zolt::test::GuestThread;
using Clock = std::chrono::steady_clock;

// Built anew for each case, so a signal from one case cannot end the wait of the next. quiet
// starts unsignalled and set starts signalled.
struct WaitEnv {
  ServiceEvent quiet{false};
  ServiceEvent set{true};
  // Filled in once the waiter exists; the cancelling case needs it.
  uint32_t self = 0;  // the waiting guest thread's handle
};

struct WaitCase {
  const char* name;
  // Makes the handle list from the environment, so a case can also offer a closed or unknown
  // value.
  std::function<std::vector<uint32_t>(WaitEnv&)> handles;
  int64_t timeout_ns;
  // Runs on a runtime thread once the waiter is blocked.
  std::function<void(WaitEnv&)> later;
  uint32_t want;
  // Compared only if the wait succeeded or its arguments were refused; after a time-out or a
  // cancellation the test expects the caller's index to be unchanged.
  int want_index;
  double min_ms;
};

TEST(KernelWait, WaitForMultipleObjects) {
  const WaitCase cases[] = {
      {"signalled", [](WaitEnv& e) { return std::vector<uint32_t>{e.set.new_handle()}; }, -1, nullptr, 0, 0, 0},
      {"the signalled one of two",
       [](WaitEnv& e) { return std::vector<uint32_t>{e.quiet.new_handle(), e.set.new_handle()}; }, 1'000'000'000,
       nullptr, 0, 1, 0},
      {"the lower of two signalled",
       [](WaitEnv& e) { return std::vector<uint32_t>{e.set.new_handle(), e.set.new_handle()}; }, 0, nullptr, 0, 0, 0},
      {"signalled later by a runtime thread",
       [](WaitEnv& e) { return std::vector<uint32_t>{e.quiet.new_handle(), e.quiet.new_handle()}; }, -1,
       [](WaitEnv& e) { e.quiet.signal(); }, 0, 0, 0},
      {"the longest time-out, signalled later",
       [](WaitEnv& e) { return std::vector<uint32_t>{e.quiet.new_handle()}; }, INT64_MAX,
       [](WaitEnv& e) { e.quiet.signal(); }, 0, 0, 0},
      {"timed out", [](WaitEnv& e) { return std::vector<uint32_t>{e.quiet.new_handle()}; }, 20'000'000, nullptr,
       kernel::kResultTimedOut, -1, 20},
      {"polled", [](WaitEnv& e) { return std::vector<uint32_t>{e.quiet.new_handle()}; }, 0, nullptr,
       kernel::kResultTimedOut, -1, 0},
      {"cancelled", [](WaitEnv& e) { return std::vector<uint32_t>{e.quiet.new_handle()}; }, -1,
       [](WaitEnv& e) { EXPECT_EQ(kernel::cancel_synchronization(e.self), 0u); }, kernel::kResultCancelled, -1, 0},
      {"no handles is a plain sleep", [](WaitEnv&) { return std::vector<uint32_t>{}; }, 20'000'000, nullptr,
       kernel::kResultTimedOut, -1, 20},
      {"invalid handle", [](WaitEnv& e) { return std::vector<uint32_t>{e.set.new_handle(), 0xDEAD}; }, -1, nullptr,
       kernel::kResultInvalidHandle, -1, 0},
      {"closed handle",
       [](WaitEnv& e) {
         // The event itself stays alive in the environment; only this handle is gone, and that
         // alone has to make the wait fail.
         const uint32_t h = e.set.new_handle();
         kernel::handle_close(h);
         return std::vector<uint32_t>{h};
       },
       -1, nullptr, kernel::kResultInvalidHandle, -1, 0},
      {"65 handles", [](WaitEnv&) { return std::vector<uint32_t>(65, 0); }, -1, nullptr, kernel::kResultOutOfRange, 7,
       0},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    WaitEnv env;
    const std::vector<uint32_t> handles = c.handles(env);
    // Neither start value is an expected outcome of a wait: 0xFFFFFFFF shows a result that was not
    // written, and 7 an index that was left alone. The case with 65 handles relies on this, as it
    // is refused before the index is touched, whereas an invalid handle sets the index to -1.
    uint32_t result = 0xFFFFFFFF;
    int index = 7;
    double took = 0;
    GuestThread waiter([&](Ctx&) {
      const auto t0 = Clock::now();
      result = kernel::wait_synchronization(handles.data(), static_cast<int>(handles.size()), c.timeout_ns, &index);
      took = ms_since(t0);
    });
    // Set before later runs, since the cancellation reads it from another thread.
    env.self = waiter.handle();
    if (c.later) {
      // The follow-up may start only when the waiter is counted as blocked. An earlier signal
      // would be found already set when the wait begins, and the wake-up itself would go untested.
      ASSERT_TRUE(blocked("sync", 1));
      std::thread([&] { c.later(env); }).join();
    }
    ASSERT_TRUE(waiter.join(5000));
    EXPECT_EQ(result, c.want);
    if (c.want == 0 || c.want == kernel::kResultInvalidHandle || c.want == kernel::kResultOutOfRange) {
      EXPECT_EQ(index, c.want_index);
    } else {
      EXPECT_EQ(index, 7) << "a wait that nothing ended leaves the index alone";
    }
    // Allows one percent for the difference between the clocks of the wait and of the test.
    EXPECT_GE(took, c.min_ms * 0.99);
    // A waiter left behind would also satisfy blocked() in the next case too soon.
    EXPECT_EQ(ktest::waiters("sync"), 0);
  }
}

TEST(KernelWait, CancellationBeforeTheWaitCancelsOnlyTheNextOne) {
  ServiceEvent quiet(false);
  const uint32_t ev = quiet.new_handle();
  // Holds the guest thread back until the cancellation has been requested, so the request is sure
  // to come before the wait.
  std::atomic<bool> cancelled{false};
  uint32_t first = 0, second = 0;
  // Starts huge so that a body that did not get this far fails the time check.
  double first_ms = 1e9;
  GuestThread t([&](Ctx&) {
    while (!cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = Clock::now();
    first = kernel::wait_synchronization(&ev, 1, -1, nullptr);
    first_ms = ms_since(t0);
    // The first wait used up the pending cancellation, so this one runs to its 10 ms limit.
    second = kernel::wait_synchronization(&ev, 1, 10'000'000, nullptr);
  });
  EXPECT_EQ(kernel::cancel_synchronization(t.handle()), 0u);
  cancelled.store(true);
  ASSERT_TRUE(t.join());
  EXPECT_EQ(first, kernel::kResultCancelled);
  EXPECT_LT(first_ms, 1000);
  EXPECT_EQ(second, kernel::kResultTimedOut);
  // A handle of another kind is refused like an unknown one: cancellation needs a thread.
  EXPECT_EQ(kernel::cancel_synchronization(ev), kernel::kResultInvalidHandle);
}

TEST(KernelWait, CancellationLeavesOtherWaitsAlone) {
  const uint64_t addr = guest_word();
  uint32_t result = 0;
  GuestThread t([&](Ctx&) { result = kernel::wait_for_address(addr, 2, 0, 2'000'000'000); });
  ASSERT_TRUE(blocked("addr", 1));
  EXPECT_EQ(kernel::cancel_synchronization(t.handle()), 0u);
  // Gives a wrong wake-up time to show before the waiters are counted; the wait itself would last
  // 2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ktest::waiters("addr"), 1) << "still waiting";
  EXPECT_EQ(kernel::signal_to_address(addr, 0, 0, 1), 0u);
  ASSERT_TRUE(t.join());
  EXPECT_EQ(result, 0u);
}

TEST(KernelWait, ServiceEventHandlesShareOneFlag) {
  ServiceEvent e(false);
  // Two table entries for one event: signalling reaches the waiters of both, and closing one
  // leaves the other usable.
  const uint32_t a = e.new_handle(), b = e.new_handle();
  ASSERT_NE(a, b);
  uint32_t got_a = 1, got_b = 1;
  GuestThread wa([&](Ctx&) { got_a = kernel::wait_synchronization(&a, 1, -1, nullptr); });
  GuestThread wb([&](Ctx&) { got_b = kernel::wait_synchronization(&b, 1, -1, nullptr); });
  // Both threads have to be waiting before the signal, so that this one call has to wake two
  // waiters on different handles.
  ASSERT_TRUE(blocked("sync", 2));
  e.signal();
  ASSERT_TRUE(wa.join());
  ASSERT_TRUE(wb.join());
  EXPECT_EQ(got_a, 0u);
  EXPECT_EQ(got_b, 0u);
  // The flag is a level, not a pulse: it stays set for later waits until clear() is called.
  EXPECT_EQ(kernel::wait_synchronization(&a, 1, 0, nullptr), 0u) << "a wait does not clear the flag";
  e.clear();
  kernel::handle_close(a);
  EXPECT_EQ(kernel::wait_synchronization(&b, 1, 0, nullptr), kernel::kResultTimedOut);
  e.signal();
  EXPECT_EQ(kernel::wait_synchronization(&b, 1, 0, nullptr), 0u) << "the other handle keeps working";
}

TEST(KernelWait, HostThreadsWaitAsPlaceholders) {
  ServiceEvent e(false);
  const uint32_t h = e.new_handle();
  // This signaller checks from its own thread that the wait below is counted, although the waiting
  // thread is not a guest thread. The 5 s limit ends the test if the signal does not come.
  std::thread signaller([&] {
    ASSERT_TRUE(blocked("sync", 1));
    e.signal();
  });
  int index = -1;
  EXPECT_EQ(kernel::wait_synchronization(&h, 1, 5'000'000'000, &index), 0u);
  EXPECT_EQ(index, 0);
  signaller.join();
}

// The console's encodings as the guest library uses them: one thread's turn
// at a time, handed over through the mutex and the condition variable.
TEST(KernelCondvar, PingPongThousandRoundsWithoutALostWakeUp) {
  constexpr int kRounds = 1000;
  const uint64_t mutex = guest_word(), key = guest_word();
  // Plain integers, because they are touched only with the guest mutex held. If the kernel let
  // both players in at once, the tag check or the pass counts would show it.
  int turn = 0;
  int passes[2] = {0, 0};
  auto player = [&](int me) {
    // me is captured by value because the parameter ends when player returns, long before the
    // guest thread is done; the shared state is captured by reference.
    return [&, me](Ctx&) {
      const uint32_t tag = ktest::my_tag();
      for (int i = 0; i < kRounds; ++i) {
        ktest::guest_lock(mutex, tag);
        while (turn != me) ASSERT_EQ(kernel::wait_process_wide_key(mutex, key, tag, -1), 0u);
        // Others may set the waiters bit meanwhile: an atomic read.
        ASSERT_EQ(__atomic_load_n(&word(mutex), __ATOMIC_SEQ_CST) & ~kernel::kMutexWaitersBit, tag) << "woken with the mutex";
        // The turn changes before the signal and under the mutex. The other player tests turn
        // under the same mutex, so it either sees the new value or is already waiting on the key
        // when the signal arrives.
        turn = 1 - me;
        ++passes[me];
        kernel::signal_process_wide_key(key, 1);
        ktest::guest_unlock(mutex, tag);
      }
    };
  };
  GuestThread a(player(0)), b(player(1));
  // The waits have no time limit, so a missed wake-up leaves a player blocked and shows up here as
  // a failed join.
  ASSERT_TRUE(a.join(30000));
  ASSERT_TRUE(b.join(30000));
  EXPECT_EQ(passes[0], kRounds);
  EXPECT_EQ(passes[1], kRounds);
  EXPECT_EQ(word(mutex), 0u);
  EXPECT_EQ(word(key), 0u) << "no waiter is left on the key";
}

TEST(KernelCondvar, TimeOutZeroReleasesTheMutexAndClearsTheKey) {
  const uint64_t mutex = guest_word(), key = guest_word();
  // The test plays the owner by writing the tag itself. Even with time-out 0 the call gives the
  // mutex up before it reports the time-out, so a caller that gets this result no longer holds it.
  word(mutex) = 0x1234;
  EXPECT_EQ(kernel::wait_process_wide_key(mutex, key, 0x1234, 0), kernel::kResultTimedOut);
  EXPECT_EQ(word(mutex), 0u);
  EXPECT_EQ(word(key), 0u);
}

TEST(KernelCondvar, TimedWaitTimesOutWithoutTheMutex) {
  const uint64_t mutex = guest_word(), key = guest_word();
  uint32_t result = 0;
  double took = 0;
  GuestThread t([&](Ctx&) {
    // Nobody else uses this mutex, so a plain store stands in for the lock.
    word(mutex) = ktest::my_tag();
    const auto t0 = Clock::now();
    result = kernel::wait_process_wide_key(mutex, key, ktest::my_tag(), 15'000'000);
    took = ms_since(t0);
  });
  ASSERT_TRUE(t.join());
  EXPECT_EQ(result, kernel::kResultTimedOut);
  EXPECT_GE(took, 14.9);
  // The wait gave the mutex up and did not take it again on time-out; the guest has to lock it
  // anew before touching shared data.
  EXPECT_EQ(word(mutex), 0u);
  EXPECT_EQ(word(key), 0u);
}

TEST(KernelCondvar, SignalAllMovesWaitersOfAHeldMutexToTheHandOver) {
  const uint64_t mutex = guest_word(), key = guest_word();
  std::vector<uint32_t> order;
  // Protects the host vector separately, so that a fault in the guest mutex under test does not
  // also corrupt the record of it.
  std::mutex order_mu;
  auto waiter = [&](Ctx&) {
    const uint32_t tag = ktest::my_tag();
    ktest::guest_lock(mutex, tag);
    ASSERT_EQ(kernel::wait_process_wide_key(mutex, key, tag, -1), 0u);
    {
      std::lock_guard g(order_mu);
      order.push_back(tag);
    }
    ktest::guest_unlock(mutex, tag);
  };
  GuestThread a(waiter), b(waiter), c(waiter);
  // A thread gives up the mutex as it starts waiting on the key, so once three are counted the
  // word is free to be overwritten below. The key word is 1 while there are waiters.
  ASSERT_TRUE(blocked("cv", 3));
  EXPECT_EQ(word(key), 1u);
  word(mutex) = 0x777;  // held by someone else
  // A count of 0 wakes the lot. As the mutex is held, none of them may run yet: they move from the
  // key to the queue of the mutex, the waiters bit is set for the holder, and the key word drops
  // to 0.
  EXPECT_EQ(kernel::signal_process_wide_key(key, 0), 0u);
  EXPECT_EQ(ktest::waiters("cv"), 0);
  EXPECT_EQ(ktest::waiters("mutex"), 3);
  EXPECT_EQ(word(mutex), 0x777u | kernel::kMutexWaitersBit);
  EXPECT_EQ(word(key), 0u);
  // Hands the mutex to one waiter; each guest_unlock then passes it on until the word ends at 0.
  EXPECT_EQ(kernel::arbitrate_unlock(mutex), 0u);  // the holder lets go
  ASSERT_TRUE(a.join());
  ASSERT_TRUE(b.join());
  ASSERT_TRUE(c.join());
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(word(mutex), 0u);
}

TEST(KernelMutex, LockOnAWordThatChangedReturnsAtOnce) {
  const uint64_t mutex = guest_word();
  // arbitrate_lock blocks only while the word is still the named owner with the waiters bit set.
  // Otherwise the lock may have changed hands since the guest looked, so it returns 0 at once and
  // the guest tries again. Blocking here would risk a sleep that no unlock ends, as the owner sees
  // no bit.
  word(mutex) = 0x10001;  // owned, but nobody set the waiters bit
  const auto t0 = Clock::now();
  EXPECT_EQ(kernel::arbitrate_lock(0x10001, mutex, 0x10002), 0u);
  EXPECT_LT(ms_since(t0), 100);
  EXPECT_EQ(ktest::waiters("mutex"), 0);
}

TEST(KernelMutex, HandOverByPriorityThenArrival) {
  const uint64_t mutex = guest_word();
  constexpr uint32_t kOwner = 0x10050;
  // The bit is part of the start value because arbitrate_lock would otherwise return without
  // waiting.
  word(mutex) = kOwner | kernel::kMutexWaitersBit;
  std::vector<uint32_t> order;
  std::mutex order_mu;
  auto contender = [&](Ctx&) {
    ASSERT_EQ(kernel::arbitrate_lock(kOwner, mutex, ktest::my_tag()), 0u);
    std::lock_guard g(order_mu);
    order.push_back(ktest::my_tag());
  };
  // Each thread is confirmed as blocked before the next one starts, which fixes the order of
  // arrival as low, equal, high. Priority 30 is more urgent than 44, so the last to arrive has to
  // be served first.
  GuestThread low(contender, zolt::test::GuestThreadOptions::with_priority(44));
  ASSERT_TRUE(blocked("mutex", 1));
  GuestThread equal(contender, zolt::test::GuestThreadOptions::with_priority(44));
  ASSERT_TRUE(blocked("mutex", 2));
  GuestThread high(contender, zolt::test::GuestThreadOptions::with_priority(30));
  ASSERT_TRUE(blocked("mutex", 3));

  // The contenders end without unlocking, so the test releases for the current owner each time.
  // Joining the new owner before the next release keeps the recorded order certain.
  ASSERT_EQ(kernel::arbitrate_unlock(mutex), 0u);
  ASSERT_TRUE(high.join());
  // The kernel writes the new owner's handle into the word itself, and keeps the bit so that the
  // next unlock enters the kernel again.
  EXPECT_EQ(word(mutex), high.handle() | kernel::kMutexWaitersBit) << "two waiters remain";
  ASSERT_EQ(kernel::arbitrate_unlock(mutex), 0u);
  ASSERT_TRUE(low.join());
  EXPECT_EQ(word(mutex), low.handle() | kernel::kMutexWaitersBit) << "first to arrive among equals";
  ASSERT_EQ(kernel::arbitrate_unlock(mutex), 0u);
  ASSERT_TRUE(equal.join());
  EXPECT_EQ(word(mutex), equal.handle()) << "no waiter remains: no bit";
  ASSERT_EQ(kernel::arbitrate_unlock(mutex), 0u);
  EXPECT_EQ(word(mutex), 0u);
  EXPECT_EQ(order, (std::vector<uint32_t>{high.handle(), low.handle(), equal.handle()}));
}

std::atomic<int> g_hook_calls{0};
void count_hook() { g_hook_calls.fetch_add(1); }

TEST(KernelWait, BlockedHookRunsWhileItsThreadWaits) {
  ServiceEvent quiet(false);
  const uint32_t ev = quiet.new_handle();
  std::atomic<int> calls_during_other = -1;
  // Starts far above a real count, so the condition below cannot hold until the timed wait is over
  // and its count stored.
  std::atomic<int> timed_calls = 1 << 30;
  GuestThread hooked([&](Ctx&) {
    // Registered from inside the guest thread because the hook is tied to the id of the thread
    // that waits.
    kernel::set_blocked_hook(GetCurrentThreadId(), count_hook);
    EXPECT_EQ(kernel::wait_synchronization(&ev, 1, 100'000'000, nullptr), kernel::kResultTimedOut);
    const int after_timed = g_hook_calls.load();
    // 100 ms in steps of about 10 ms allow ten calls or so; the wide lower bound leaves room for
    // late timers on a busy host.
    EXPECT_GE(after_timed, 4) << "about every 10 ms";
    EXPECT_LE(after_timed, 11);
    timed_calls = after_timed;
    // Without a deadline too, until the event comes.
    EXPECT_EQ(kernel::wait_synchronization(&ev, 1, -1, nullptr), 0u);
    EXPECT_GT(g_hook_calls.load(), after_timed);
  });
  // The untimed wait has begun and is being serviced.
  ASSERT_TRUE(ktest::eventually([&] { return g_hook_calls.load() > timed_calls.load(); }));
  GuestThread other([&](Ctx&) {
    // count_hook does not know its caller, so a rise during this 30 ms wait comes from the hooked
    // thread, which is still waiting on the same event.
    const int before = g_hook_calls.load();
    EXPECT_EQ(kernel::wait_synchronization(&ev, 1, 30'000'000, nullptr), kernel::kResultTimedOut);
    calls_during_other = g_hook_calls.load() - before;
  });
  ASSERT_TRUE(other.join());
  EXPECT_GT(calls_during_other.load(), 0) << "the hooked thread kept being serviced";
  quiet.signal();
  ASSERT_TRUE(hooked.join());
  // The hooked thread has ended and Windows may reuse its id, so the hook must not stay registered
  // for it.
  kernel::set_blocked_hook(0, nullptr);
  EXPECT_EQ(kernel::detail::blocked_hook_here(), nullptr);
}

TEST(KernelWait, FreezeReportNamesTheWaitersAndNeverBlocks) {
  const uint64_t addr = guest_word();
  // Matches the value given to the wait, so the thread blocks; the report then prints the current
  // word as eight hexadecimal digits.
  word(addr) = 5;
  GuestThread t([&](Ctx&) { kernel::wait_for_address(addr, 2, 5, -1); }, zolt::test::GuestThreadOptions::named("sleeper"));
  ASSERT_TRUE(blocked("addr", 1));
  const std::string report = kernel::sync_wait_report();
  EXPECT_NE(report.find("kernel sync waiters:\n"), std::string::npos) << report;
  EXPECT_NE(report.find("WaitForAddress"), std::string::npos) << report;
  const std::string who = "sleeper (guest " + std::to_string(t.thread()->id) + ") address";
  EXPECT_NE(report.find(who), std::string::npos) << report;
  EXPECT_NE(report.find("value 0x00000005"), std::string::npos) << report;
  EXPECT_NE(report.find("WaitSynchronization waiters: 0"), std::string::npos) << report;

  // Takes the kernel lock to look like a thread inside a sync call. The report and the gauge have
  // to answer without waiting for it: this same thread holds it, so waiting would hang the test.
  // The report says that the lock is held, and the gauge gives -1 instead of a count.
  AcquireSRWLockExclusive(&kernel::detail::g_k);
  const std::string held = kernel::sync_wait_report();
  const int64_t gauge_held = ktest::gauge("kernel.waiters_addr");
  // Released before the signal below, which goes through the kernel's own sync code.
  ReleaseSRWLockExclusive(&kernel::detail::g_k);
  EXPECT_EQ(held, "kernel sync report: the kernel lock is held (a thread is inside a sync call)\n");
  EXPECT_EQ(gauge_held, -1);
  // The sleeper waits without a time limit, so it has to be woken here or the join would fail.
  kernel::signal_to_address(addr, 0, 0, 0);
  ASSERT_TRUE(t.join());
}

}  // namespace
