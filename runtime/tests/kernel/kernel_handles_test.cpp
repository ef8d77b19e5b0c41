// The handle table: numbering, the 0x3000 limit, the restart of the
// sequence, the current-thread pseudo-handle, release outside the lock and
// the per-kind gauges.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "guest/guest_thread.h"
#include "guest/kit.h"
#include "kernel/kobject.h"
#include "kernel/thread.h"
#include "kernel_util.h"
#include "services/event.h"

namespace {

namespace kernel = zolt::kernel;
using ktest::gauge;

// The smallest object the table accepts. Its kind is chosen by the caller, so the same class can
// fill the table and feed the per-kind gauges.
class Plain final : public kernel::KObject {
 public:
  explicit Plain(int kind = kernel::kKindSharedMemory) : kind_(kind) {}
  int type() const override { return kind_; }

 private:
  int kind_;
};

std::shared_ptr<kernel::KObject> plain(int kind = kernel::kKindSharedMemory) { return std::make_shared<Plain>(kind); }

TEST(KernelHandles, NumberedFrom0x10000InSequence) {
  EXPECT_EQ(kernel::handle_add(plain()), 0x10000u);
  EXPECT_EQ(kernel::handle_add(plain()), 0x10001u);
  kernel::handle_close(0x10000);
  // Closed values are not reused until the sequence comes back to them.
  EXPECT_EQ(kernel::handle_add(plain()), 0x10002u);
  EXPECT_EQ(kernel::handle_get(0x10000), nullptr);
  EXPECT_NE(kernel::handle_get(0x10001), nullptr);
  // 0 is the failure value of handle_add, and a null object gets it without using up a number.
  EXPECT_EQ(kernel::handle_add(nullptr), 0u);
}

TEST(KernelHandles, FullTableRefusesAndDropsTheObject) {
  for (size_t i = 0; i < kernel::kMaxHandles; ++i) ASSERT_NE(kernel::handle_add(plain()), 0u) << i;
  EXPECT_EQ(kernel::handle_count(), kernel::kMaxHandles);

  auto extra = plain();
  std::weak_ptr<kernel::KObject> watch = extra;
  // Moving the pointer in leaves this test without a strong reference, so watch expires only if
  // the refusing table lets go of the object too.
  EXPECT_EQ(kernel::handle_add(std::move(extra)), 0u);
  EXPECT_TRUE(watch.expired()) << "a refused object is not kept";

  // Guest-visible creators answer a full table instead of failing later.
  zolt::test::LogCapture log;
  EXPECT_EQ(kernel::thread_create({}), 0u);
  EXPECT_EQ(log.count("handle table full"), 1u);
  EXPECT_EQ(zolt::services::ServiceEvent(true).new_handle(), 0u);

  // Closing one handle makes room but does not hand its number out again: the new object gets the
  // next number, 0x10000 + kMaxHandles. That fills the table, so the add after it is refused.
  kernel::handle_close(0x10005);
  EXPECT_EQ(kernel::handle_add(plain()), 0x10000u + kernel::kMaxHandles);
  EXPECT_EQ(kernel::handle_add(plain()), 0u);
}

TEST(KernelHandles, RestartSkipsValuesStillOpen) {
  const uint32_t first = kernel::handle_add(plain());  // 0x10000 stays open
  ASSERT_EQ(first, 0x10000u);
  // 0x3FFFFFFF is the last value of the sequence. The next add goes back to 0x10000, finds it open
  // and moves on to 0x10001.
  kernel::detail::handle_set_next(0x3FFFFFFF);
  EXPECT_EQ(kernel::handle_add(plain()), 0x3FFFFFFFu);
  EXPECT_EQ(kernel::handle_add(plain()), 0x10001u) << "0x10000 is still open";
  EXPECT_EQ(kernel::handle_add(plain()), 0x10002u);
}

TEST(KernelHandles, CurrentThreadPseudoHandle) {
  EXPECT_EQ(kernel::handle_get(kernel::kCurrentThreadHandle), nullptr) << "a host thread has no KThread";
  // Declared outside the block so that it holds the thread object after GuestThread is gone; self
  // is a raw pointer and is compared only while t still exists.
  std::shared_ptr<kernel::KObject> seen;
  kernel::KThread* self = nullptr;
  {
    zolt::test::GuestThread t([&](Ctx&) {
      seen = kernel::handle_get(kernel::kCurrentThreadHandle);
      self = kernel::current_thread();
    });
    ASSERT_TRUE(t.join());
    EXPECT_EQ(seen.get(), self);
    EXPECT_EQ(seen.get(), t.thread().get());
  }
  EXPECT_EQ(seen->type(), kernel::kKindThread);
  // The count is 0 although seen still refers to the thread: a lookup through the pseudo-handle
  // gives a reference without adding an entry.
  EXPECT_EQ(kernel::handle_count(), 0u) << "the pseudo-handle is never in the table";
}

// Its destructor asks another thread to take the table lock; under the
// lock that thread would block and the answer would not come in time.
class LockProbe final : public kernel::KObject {
 public:
  explicit LockProbe(bool* lock_was_free) : free_(lock_was_free) {}
  // The count is asked for on another thread because the lock matters between threads. The answer
  // goes through a pointer to the test's variable, since this object is gone when the test looks
  // at it.
  ~LockProbe() override {
    auto f = std::async(std::launch::async, [] { return kernel::handle_count(); });
    *free_ = f.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  }
  int type() const override { return kernel::kKindSession; }

 private:
  // Borrowed: the variable has to outlive the object.
  bool* free_;
};

TEST(KernelHandles, LastCloseDestroysAfterTheLockIsReleased) {
  bool lock_was_free = false;
  // The table receives the only strong reference, so handle_close runs the destructor before it
  // returns and lock_was_free can be read straight away.
  const uint32_t h = kernel::handle_add(std::make_shared<LockProbe>(&lock_was_free));
  kernel::handle_close(h);
  EXPECT_TRUE(lock_was_free);
  kernel::handle_close(h);  // absent: ignored
}

TEST(KernelHandles, GaugesCountOpenHandlesByKind) {
  // The returned handles are ignored on purpose: the open entries keep the objects alive for the
  // gauges.
  kernel::handle_add(plain(kernel::kKindEvent));
  kernel::handle_add(plain(kernel::kKindEvent));
  kernel::handle_add(plain(kernel::kKindSession));
  kernel::handle_add(plain(kernel::kKindSharedMemory));
  kernel::handle_add(plain(kernel::kKindTransferMemory));
  const uint32_t thread = kernel::thread_create({});
  ASSERT_NE(thread, 0u);
  // Five plain objects and the thread, which takes a handle when it is created. Closing that
  // handle brings obj_thread back to 0.
  EXPECT_EQ(gauge("kernel.handles"), 6);
  EXPECT_EQ(gauge("kernel.obj_thread"), 1);
  EXPECT_EQ(gauge("kernel.obj_event"), 2);
  EXPECT_EQ(gauge("kernel.obj_session"), 1);
  EXPECT_EQ(gauge("kernel.obj_shared_mem"), 1);
  EXPECT_EQ(gauge("kernel.obj_transfer_mem"), 1);
  EXPECT_EQ(gauge("kernel.obj_process"), 0);
  EXPECT_EQ(gauge("kernel.obj_port"), 0);
  kernel::handle_close(thread);
  EXPECT_EQ(gauge("kernel.obj_thread"), 0);
}

}  // namespace
