// The address arbiter with each comparison type, and bad guest pointers:
// every synchronisation call answers them with a result, never a fault.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

#include "guest/guest_thread.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/sync.h"
#include "kernel_util.h"

namespace {

namespace kernel = zolt::kernel;
using ktest::blocked;
using ktest::guest_word;
using ktest::word;
using zolt::test::GuestThread;

// The time-out of zero makes both outcomes visible without a second thread: a wait that would have
// blocked returns at once as timed out, and an unmet condition gives the invalid state.
struct WaitCase {
  uint32_t type;
  int32_t before;
  int32_t value;
  uint32_t want;  // with a zero time-out: timed out when the condition held
  int32_t after;
};

TEST(KernelArbiter, WaitForAddressComparisons) {
  const WaitCase cases[] = {
      {0, 5, 6, kernel::kResultTimedOut, 5},     // less than
      {0, 6, 6, kernel::kResultInvalidState, 6},
      {0, -2, -1, kernel::kResultTimedOut, -2},  // signed
      {1, 5, 6, kernel::kResultTimedOut, 4},     // decrement, then wait
      {1, 6, 6, kernel::kResultInvalidState, 6},
      {2, 5, 5, kernel::kResultTimedOut, 5},     // equal
      {2, 4, 5, kernel::kResultInvalidState, 4},
      {1, INT32_MIN, INT32_MIN + 1, kernel::kResultTimedOut, INT32_MAX},  // the word wraps as the guest's does
  };
  // In the decrementing case 5 is less than 6, so the word becomes 4 and stays 4 although the wait
  // then times out. When the condition fails the word is left as it was.
  for (const WaitCase& c : cases) {
    const uint64_t addr = guest_word();
    word(addr) = static_cast<uint32_t>(c.before);
    EXPECT_EQ(kernel::wait_for_address(addr, c.type, c.value, 0), c.want) << c.type << " " << c.before;
    EXPECT_EQ(static_cast<int32_t>(word(addr)), c.after) << c.type << " " << c.before;
  }
  EXPECT_EQ(kernel::wait_for_address(guest_word(), 3, 0, 0), kernel::kResultInvalidEnumValue);
}

TEST(KernelArbiter, TimedWaitEndsOnSignalOrTime) {
  const uint64_t addr = guest_word();
  uint32_t woken = 1, timed = 1;
  // The word goes from 0 to -1 before the thread sleeps, which is why it can be checked as soon as
  // the waiter is listed. The two seconds are a limit; the signal is what should end the wait.
  GuestThread a([&](Ctx&) { woken = kernel::wait_for_address(addr, 1, 1, 2'000'000'000); });
  ASSERT_TRUE(blocked("addr", 1));
  EXPECT_EQ(static_cast<int32_t>(word(addr)), -1);
  EXPECT_EQ(kernel::signal_to_address(addr, 0, 0, 1), 0u);
  ASSERT_TRUE(a.join());
  EXPECT_EQ(woken, 0u);
  // The longest time-out is a deadline that never comes, not one that wraps.
  word(addr) = 3;
  uint32_t longest = 1;
  // Adding INT64_MAX nanoseconds to the current time would overflow and give a deadline in the
  // past. The 20 ms pause gives such a wait the time to end wrongly before the waiter is counted.
  GuestThread c([&](Ctx&) { longest = kernel::wait_for_address(addr, 2, 3, INT64_MAX); });
  ASSERT_TRUE(blocked("addr", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ktest::waiters("addr"), 1) << "still waiting";
  EXPECT_EQ(kernel::signal_to_address(addr, 0, 0, 1), 0u);
  ASSERT_TRUE(c.join());
  EXPECT_EQ(longest, 0u);
  word(addr) = static_cast<uint32_t>(-1);
  // The word is -1, which is below 0 just when compared as signed, so the thread waits its 10 ms
  // instead of being refused.
  GuestThread b([&](Ctx&) { timed = kernel::wait_for_address(addr, 0, 0, 10'000'000); });
  ASSERT_TRUE(b.join());
  EXPECT_EQ(timed, kernel::kResultTimedOut);
  EXPECT_EQ(ktest::waiters("addr"), 0) << "a timed-out waiter leaves the list";
}

// The woken field is what the tested signal itself must wake; the other waiters must still be
// listed afterwards.
struct SignalCase {
  const char* name;
  uint32_t type;
  int waiters;
  int32_t count;
  int32_t before;  // the word; the waiters wait while it equals this
  int32_t value;
  uint32_t want;
  int32_t after;
  int woken;
};

// For the modify type the change depends on the waiters. Starting from 7, the word becomes 8 with
// nobody waiting, stays 7 when some are left waiting, becomes 6 when the count covers them all,
// and 5 when the count is 0, which also wakes all. A mismatch changes nothing and wakes nobody.
TEST(KernelArbiter, SignalToAddressComparisons) {
  const SignalCase cases[] = {
      {"signal one", 0, 3, 1, 7, 0, 0, 7, 1},
      {"signal all", 0, 3, 0, 7, 0, 0, 7, 3},
      {"increment if equal", 1, 2, 1, 7, 7, 0, 8, 1},
      {"increment mismatch", 1, 2, 1, 7, 6, kernel::kResultInvalidState, 7, 0},
      {"modify: fewer than waiting", 2, 3, 1, 7, 7, 0, 7, 1},
      {"modify: all waiting", 2, 3, 3, 7, 7, 0, 6, 3},
      {"modify: count 0", 2, 3, 0, 7, 7, 0, 5, 3},
      {"modify: nobody waiting", 2, 0, 1, 7, 7, 0, 8, 0},
      {"modify mismatch", 2, 3, 1, 7, 8, kernel::kResultInvalidState, 7, 0},
      // The word wraps at its limits as the guest's own arithmetic does.
      {"increment at the top", 1, 1, 1, INT32_MAX, INT32_MAX, 0, INT32_MIN, 1},
      {"modify at the top: nobody waiting", 2, 0, 1, INT32_MAX, INT32_MAX, 0, INT32_MIN, 0},
      {"modify at the bottom: all waiting", 2, 1, 1, INT32_MIN, INT32_MIN, 0, INT32_MAX, 1},
      {"modify at the bottom: count 0", 2, 2, 0, INT32_MIN, INT32_MIN, 0, INT32_MAX - 1, 2},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t addr = guest_word();
    word(addr) = static_cast<uint32_t>(c.before);
    std::vector<std::unique_ptr<GuestThread>> waiters;
    std::atomic<int> ok{0};
    for (int i = 0; i < c.waiters; ++i) {
      waiters.push_back(std::make_unique<GuestThread>([&, c](Ctx&) {
        if (kernel::wait_for_address(addr, 2, c.before, 5'000'000'000) == 0) ok.fetch_add(1);
      }));
      // Each waiter must be on the list before the signal, or the word could change first and the
      // late thread would be refused by its comparison.
      ASSERT_TRUE(blocked("addr", i + 1));
    }
    EXPECT_EQ(kernel::signal_to_address(addr, c.type, c.value, c.count), c.want);
    EXPECT_EQ(static_cast<int32_t>(word(addr)), c.after);
    // The comparison is made on entry alone: after an increment from 7 to 8 the second waiter
    // stays asleep, although its value no longer matches.
    EXPECT_EQ(ktest::waiters("addr"), c.waiters - c.woken);
    // Type 0 with count 0 wakes all who are left, whatever the word holds, so the joins need not
    // sit out the five seconds and each waiter ends with success.
    kernel::signal_to_address(addr, 0, 0, 0);
    for (auto& w : waiters) ASSERT_TRUE(w->join());
    EXPECT_EQ(ok.load(), c.waiters);
  }
  EXPECT_EQ(kernel::signal_to_address(guest_word(), 3, 0, 0), kernel::kResultInvalidEnumValue);
}

// A lower number is the more urgent priority, so waiter 2 with 20 goes first although it came
// second. Waiters 1 and 3 share 50 and go in order of arrival.
TEST(KernelArbiter, WakesByPriorityThenArrival) {
  const uint64_t addr = guest_word();
  std::vector<int> order;
  std::mutex mu;
  auto waiter = [&](int id) {
    // The id is captured by value because the parameter is gone once the outer lambda returns,
    // while the threads run later.
    return [&, id](Ctx&) {
      kernel::wait_for_address(addr, 2, 0, -1);
      std::lock_guard g(mu);
      order.push_back(id);
    };
  };
  GuestThread a(waiter(1), zolt::test::GuestThreadOptions::with_priority(50));
  ASSERT_TRUE(blocked("addr", 1));
  GuestThread b(waiter(2), zolt::test::GuestThreadOptions::with_priority(20));
  ASSERT_TRUE(blocked("addr", 2));
  GuestThread c(waiter(3), zolt::test::GuestThreadOptions::with_priority(50));
  ASSERT_TRUE(blocked("addr", 3));
  // Here n is the number of waiters left after each signal. The next signal waits until the woken
  // thread has recorded its id; otherwise two woken threads could race for the mutex and the order
  // would prove nothing.
  for (int n = 2; n >= 0; --n) {
    kernel::signal_to_address(addr, 0, 0, 1);
    ASSERT_TRUE(blocked("addr", n));
    ASSERT_TRUE(ktest::eventually([&] {
      std::lock_guard g(mu);
      return order.size() == static_cast<size_t>(3 - n);
    }));
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

struct BadPointer {
  const char* name;
  uint64_t addr;
};

TEST(KernelArbiter, BadGuestPointersAreAnsweredNotFaulted) {
  const uint64_t good = guest_word();
  const BadPointer bad[] = {
      {"null", 0},
      {"unmapped", ktest::kUnmapped},
      {"reserved, not committed", zolt::mem::kStackBase + 0x800000},
      {"outside the guest window", 0x10},
      {"misaligned", good + 1},
  };
  using Call = std::function<uint32_t(uint64_t)>;
  // WaitProcessWideKey takes two pointers and is listed twice, so each one is tested while the
  // other is good. WaitForAddress has an endless time-out, so a call that wrongly accepted its
  // address could block instead of returning.
  const std::pair<const char*, Call> calls[] = {
      {"ArbitrateLock", [](uint64_t a) { return kernel::arbitrate_lock(0x10000, a, 0x10001); }},
      {"ArbitrateUnlock", [](uint64_t a) { return kernel::arbitrate_unlock(a); }},
      {"WaitProcessWideKey mutex", [&](uint64_t a) { return kernel::wait_process_wide_key(a, good, 1, 0); }},
      {"WaitProcessWideKey key", [&](uint64_t a) { return kernel::wait_process_wide_key(good, a, 1, 0); }},
      {"SignalProcessWideKey", [](uint64_t a) { return kernel::signal_process_wide_key(a, 1); }},
      {"WaitForAddress", [](uint64_t a) { return kernel::wait_for_address(a, 2, 0, -1); }},
      {"SignalToAddress", [](uint64_t a) { return kernel::signal_to_address(a, 2, 0, 1); }},
  };
  GuestThread t([&](Ctx&) {
    for (const auto& [call_name, call] : calls) {
      for (const BadPointer& p : bad) {
        EXPECT_EQ(call(p.addr), kernel::kResultInvalidAddress) << call_name << " with " << p.name;
      }
    }
  });
  ASSERT_TRUE(t.join());
  // The good word was passed as the mutex or the key beside a bad pointer, so this shows that the
  // refusal comes before the mutex is released or the key written.
  EXPECT_EQ(word(good), 0u) << "nothing was written for a refused call";
  EXPECT_EQ(kernel::sync_wait_report().find("address"), std::string::npos) << "nobody is left waiting";
}

// A condition-variable waiter whose mutex word disappears while it waits is
// answered when it is signalled, instead of the kernel touching the word.
TEST(KernelArbiter, SignalWithAMutexThatWasUnmappedMeanwhile) {
  // A whole host page, so that its decommit takes it away.
  const uint64_t page = zolt::mem::alloc_kernel(ktest::host_page(), ktest::host_page());
  // The key is a separate word, so it stays mapped when the mutex's page goes.
  const uint64_t key = guest_word();
  ASSERT_NE(page, 0u);
  uint32_t result = 0;
  GuestThread t([&](Ctx&) {
    // The thread enters as the mutex's owner, with its own tag in the word, as the wait releases
    // that mutex before it sleeps.
    word(page) = ktest::my_tag();
    result = kernel::wait_process_wide_key(page, key, ktest::my_tag(), -1);
  });
  // The page may go away just after the thread is asleep; earlier, the thread's own write to the
  // word could hit unmapped memory.
  ASSERT_TRUE(blocked("cv", 1));
  ASSERT_TRUE(zolt::mem::decommit(page, ktest::host_page()));
  // The signaller still gets success; the lost mutex is reported to the waiter, which is woken
  // with the invalid address instead of being left asleep.
  EXPECT_EQ(kernel::signal_process_wide_key(key, 1), 0u);
  ASSERT_TRUE(t.join());
  EXPECT_EQ(result, kernel::kResultInvalidAddress);
  EXPECT_EQ(word(key), 0u);
}

}  // namespace
