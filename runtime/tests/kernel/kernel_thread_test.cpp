// Guest threads: creation, start, exit, the adopted main thread, priorities
// and core masks, and that thread churn does not grow memory.
#include <gtest/gtest.h>

#include <malloc.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/game.h"
#include "fixtures/elf_writer.h"
#include "guest/guest_thread.h"
#include "guest/kit.h"
#include "kernel/loader.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/thread.h"
#include "kernel_util.h"
#include "win/thread.h"

namespace {

namespace kernel = zolt::kernel;
using zolt::test::GuestThread;

// The returned shared_ptr keeps the thread object alive for as long as a test holds it, apart from
// the kernel's own list.
std::shared_ptr<kernel::KThread> get(uint32_t h) { return kernel::handle_get_as<kernel::KThread>(h, kernel::kKindThread); }

kernel::ThreadParams params(int ideal_core = 0, std::string name = "") {
  kernel::ThreadParams p;
  p.ideal_core = ideal_core;
  p.name = std::move(name);
  return p;
}

// Ids count up from 0x50, so this needs a kernel in which no thread was created before. The
// default name carries the id in decimal: 0x50 is 80, hence "guest-80".
TEST(KernelThreads, FirstThreadHasId0x50AndADefaultName) {
  const uint32_t a = kernel::thread_create({});
  const uint32_t b = kernel::thread_create(params(0, "worker"));
  ASSERT_NE(a, 0u);
  EXPECT_EQ(get(a)->id, 0x50u);
  EXPECT_EQ(get(a)->name, "guest-80");
  EXPECT_EQ(get(b)->id, 0x51u);
  EXPECT_EQ(get(b)->name, "worker");
  EXPECT_EQ(get(a)->handle, a);
}

TEST(KernelThreads, NewThreadContextAndThreadLocalRegion) {
  kernel::ThreadParams p;
  p.entry = 0x7100001000;
  p.arg = 0x1234;
  p.stack_top = 0x7C00010000;
  p.priority = 30;
  const uint32_t h = kernel::thread_create(p);
  auto t = get(h);
  ASSERT_TRUE(t);
  // The argument goes into x0, where the AArch64 calling convention passes the first one, and the
  // stack pointer starts at the very top given, since stacks grow down.
  EXPECT_EQ(t->ctx.x[0], 0x1234u);
  EXPECT_EQ(t->ctx.sp, 0x7C00010000u);
  EXPECT_EQ(t->ctx.tpidr, t->tls);
  EXPECT_EQ(t->ctx.tpidrro, t->tlr);
  EXPECT_EQ(t->ctx.monitor, ~0ull);
  EXPECT_EQ(t->ctx.x[30], 0u);
  EXPECT_EQ(t->tlr % 0x1000, 0u);
  EXPECT_EQ(t->tls % 0x1000, 0u);
  EXPECT_TRUE(zolt::mem::is_mapped(t->tlr, 0x1000));
  EXPECT_TRUE(zolt::mem::is_mapped(t->tls, 0x1000)) << "an empty TLS template gives one zeroed page";
  // The thread-local region points to the TLS area, so the guest can find it from there as well as
  // through tpidr. The two must agree.
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(t->tlr + kernel::kTlrTlsPointer), t->tls);
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(t->tlr), 0u);
  EXPECT_EQ(t->priority, 30);
  EXPECT_FALSE(t->started.load());
  EXPECT_EQ(t->host_thread, nullptr) << "no host thread before the start";
}

struct CoreCase {
  int ideal;
  int want_ideal;
  uint64_t want_mask;
};

TEST(KernelThreads, IdealCoreAtCreation) {
  // An ideal core of -2 resolves to core 0, and 7 is capped at the last core here, 2, with mask 1
  // << 2 = 4. The values -1 and -3 are stored unchanged, and the mask then falls back to core 0.
  const CoreCase cases[] = {{-2, 0, 1}, {0, 0, 1}, {1, 1, 2}, {2, 2, 4}, {7, 2, 4}, {-1, -1, 1}, {-3, -3, 1}};
  for (const CoreCase& c : cases) {
    auto t = get(kernel::thread_create(params(c.ideal)));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->ideal_core, c.want_ideal) << c.ideal;
    EXPECT_EQ(t->core_mask, c.want_mask) << c.ideal;
  }
}

struct MaskCase {
  int ideal;
  uint64_t mask;
  bool accepted;
  int want_ideal;
  uint64_t want_mask;
};

TEST(KernelThreads, CoreMaskOnAnOlderConsoleTitle) {
  const MaskCase cases[] = {
      {-1, 0x8, true, 2, 0x4},  // core 3 means core 2
      {1, 0x4, true, 2, 0x4},   // the ideal core must be in the mask
      {-2, 0x3, true, 0, 0x3},
      {5, 0x7, true, 2, 0x7},   // capped at core 2
      {-1, 0x30, false, 0, 1},  // nothing of the mask is a core here
      {0, 0, false, 0, 1},
  };
  // Each case gets a fresh thread, so a refused call must show the values from creation: ideal
  // core 0 and mask 1.
  for (const MaskCase& c : cases) {
    auto t = get(kernel::thread_create({}));
    EXPECT_EQ(kernel::thread_set_core_mask(*t, c.ideal, c.mask), c.accepted) << c.ideal << " " << c.mask;
    EXPECT_EQ(t->ideal_core, c.want_ideal) << c.ideal << " " << c.mask;
    EXPECT_EQ(t->core_mask, c.want_mask) << c.ideal << " " << c.mask;
  }
}

TEST(KernelThreads, CoreMaskOnANewerConsoleTitle) {
  // The test edits a copy of the current descriptor, so the defaults the other fields carry stay
  // in place.
  zolt::game::GameDescriptor d = zolt::game::info();
  d.newer_console = 1;
  zolt::game::set_current(&d);
  EXPECT_EQ(kernel::console_core_count(), 6);
  auto t = get(kernel::thread_create(params(7)));
  // With six cores the last one is 5, so a request for 7 is capped there and not at 2.
  EXPECT_EQ(t->ideal_core, 5);
  // Mask 0x30 is cores 4 and 5, which the older console refuses. With ideal core -1 the lowest
  // core of the mask is picked, here 4.
  ASSERT_TRUE(kernel::thread_set_core_mask(*t, -1, 0x30));
  EXPECT_EQ(t->ideal_core, 4);
  EXPECT_EQ(t->core_mask, 0x30u);
  // Clears the override while d, whose address was handed over, still exists.
  zolt::game::set_current(nullptr);
}

// The accepted range is 0 to 63. A refused value leaves the priority as it was, here the default
// of 44, while the lower bound 0 itself is accepted.
TEST(KernelThreads, PriorityOutsideTheRangeIsRefused) {
  auto t = get(kernel::thread_create({}));
  EXPECT_FALSE(kernel::thread_set_priority(*t, 64));
  EXPECT_FALSE(kernel::thread_set_priority(*t, -1));
  EXPECT_EQ(t->priority, 44);
  EXPECT_TRUE(kernel::thread_set_priority(*t, 0));
  EXPECT_EQ(t->priority, 0);
}

TEST(KernelThreads, GuestThreadRunsOnItsOwnHostThreadWithItsContext) {
  EXPECT_EQ(kernel::current_ctx(), nullptr) << "a runtime thread has no guest context";
  Ctx* seen_ctx = nullptr;
  kernel::KThread* seen = nullptr;
  uint64_t arg_seen = 0;
  // The body runs on the guest thread and writes plain locals through references. They may be read
  // only after join has returned, which is why each check on them comes below it.
  GuestThread t([&](Ctx& ctx) {
    seen_ctx = kernel::current_ctx();
    seen = kernel::current_thread();
    arg_seen = ctx.x[0];
  });
  ASSERT_EQ(t.start_result(), 0u);
  ASSERT_TRUE(t.join());
  EXPECT_EQ(seen, t.thread().get());
  EXPECT_EQ(seen_ctx, &t.thread()->ctx);
  EXPECT_NE(arg_seen, 0u);
  EXPECT_NE(t.thread()->host_tid.load(), 0u);
  EXPECT_TRUE(t.thread()->exited.load());
  // By the time join returns, the ended thread must already be out of the running count.
  EXPECT_EQ(kernel::thread_count_running(), 0u);
}

TEST(KernelThreads, StartIsRefusedTwiceAndForOtherHandles) {
  GuestThread t([](Ctx&) {});
  ASSERT_EQ(t.start_result(), 0u);
  // The result is the same whether the empty body is still running or has already returned: a
  // thread can be started once.
  EXPECT_EQ(kernel::thread_start(t.handle()), kernel::kResultInvalidState);
  EXPECT_EQ(kernel::thread_start(0x12345), kernel::kResultInvalidHandle);
  // A valid handle of another kind is refused with the same result as a number that was never a
  // handle, so the start must check the object's kind.
  auto ev = std::make_shared<kernel::KEvent>(std::make_shared<kernel::EventState>());
  EXPECT_EQ(kernel::thread_start(kernel::handle_add(ev)), kernel::kResultInvalidHandle);
  EXPECT_TRUE(t.join());
}

TEST(KernelThreads, WaitOnAThreadEndsWhenItExits) {
  for (const bool by_exit_call : {false, true}) {
    // Both flags are declared before the thread object, so they outlive it while its body still
    // refers to them.
    std::atomic<bool> release{false};
    bool after_exit = false;
    GuestThread t([&](Ctx&) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (by_exit_call) {
        kernel::thread_exit();
        after_exit = true;
      }
    });
    int index = -1;
    const uint32_t h = t.handle();
    // A zero timeout only polls. The body is held in its loop by release, so the thread cannot
    // have ended yet and the poll must time out.
    EXPECT_EQ(kernel::wait_synchronization(&h, 1, 0, &index), kernel::kResultTimedOut);
    release.store(true);
    // The long timeout is just an upper bound: the wait ends as soon as the thread does, and index
    // 0 names the one handle in the list.
    EXPECT_EQ(kernel::wait_synchronization(&h, 1, 5'000'000'000, &index), 0u);
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(after_exit) << "thread_exit does not return";
  }
}

// An ended thread whose handle is still open keeps its thread-local region
// and TLS area as it left them: a new thread gets areas of its own. They go
// back for reuse once the object goes.
TEST(KernelThreads, AnEndedThreadKeepsItsAreasUntilItsObjectGoes) {
  for (const bool by_exit_call : {false, true}) {
    SCOPED_TRACE(by_exit_call ? "ExitThread" : "returned");
    // The thread is held by a unique_ptr so that it can be dropped in the middle of the test,
    // while b is still alive.
    auto a = std::make_unique<GuestThread>([by_exit_call](Ctx& ctx) {
      *reinterpret_cast<uint64_t*>(ctx.tpidrro + 0x200) = 0xA1;
      *reinterpret_cast<uint64_t*>(ctx.tpidr + 8) = 0xA2;
      if (by_exit_call) kernel::thread_exit();
    });
    ASSERT_TRUE(a->join());
    // The addresses are saved now because the object that holds them is gone after the reset
    // below.
    const uint64_t tlr = a->thread()->tlr, tls = a->thread()->tls;
    GuestThread b([](Ctx&) {});
    ASSERT_TRUE(b.join());
    EXPECT_NE(b.thread()->tlr, tlr) << "the ended thread's region is still its own";
    EXPECT_NE(b.thread()->tls, tls) << "the ended thread's TLS area is still its own";
    // Reading through the saved addresses is valid here because a still exists and keeps both
    // areas. The values are those its body wrote before it ended.
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(tlr + 0x200), 0xA1u);
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(tls + 8), 0xA2u);
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(tlr + kernel::kTlrTlsPointer), tls);
    // Closed, it is dropped from the list at the next creation.
    const uint64_t pooled = kernel::detail::tls_pool_bytes();
    a.reset();
    // Dropping the object alone is not enough, as the kernel's list still refers to it. This
    // creation clears the list, and the pool then grows by one page for the region and one for the
    // TLS area.
    ASSERT_NE(kernel::thread_create({}), 0u);
    EXPECT_EQ(kernel::detail::tls_pool_bytes(), pooled + 0x2000) << "both areas went back with the object";
  }
}

// The TLS area is at least a page, and holds the template's offset, memsz
// and 256 bytes, in whole pages.
TEST(KernelThreads, TheTlsAreaSizeFollowsTheTemplate) {
  struct Case {
    uint64_t offset, memsz, size;
  };
  // With offset 0x10, a memsz of 0xEF0 gives 0x10 + 0xEF0 + 0x100 = 0x1000, exactly one page. One
  // byte more needs a second page.
  const Case cases[] = {
      {0, 0, 0x1000},         {0x10, 0, 0x1000},      {0x10, 0x40, 0x1000},     {0x10, 0xEF0, 0x1000},
      {0x10, 0xEF1, 0x2000},  {0x10, 0x1000, 0x2000}, {0x10, 0x2000, 0x3000},  {0x1000, 0x10, 0x2000},
  };
  EXPECT_EQ(kernel::detail::tls_area_size(nullptr), 0x1000u);
  for (const Case& c : cases) {
    zolt::TlsTemplate t;
    t.offset = c.offset;
    t.memsz = c.memsz;
    // Set below memsz to show that the size follows memsz and not the number of bytes stored in
    // the file.
    t.filesz = c.memsz / 2;
    EXPECT_EQ(kernel::detail::tls_area_size(&t), c.size) << "offset " << c.offset << " memsz " << c.memsz;
  }
}

// A linked module's TLS image lands at the template's offset in every new
// thread's area; the rest of the area, memsz beyond filesz included, is zero.
TEST(KernelThreads, ANewThreadsTlsAreaHoldsTheTemplatesImage) {
  namespace fe = fixtures::elf;
  fe::Module m;
  m.text = fixtures::Bytes(0x1800, 0xD5);
  m.ro = fixtures::Bytes(0x100, 0x11);
  m.data = fixtures::Bytes(0x1800, 0xEE);
  // The image is the bytes 1 to 0x20, surrounded by 0xEE filler. A copy from the wrong place or of
  // too many bytes would bring filler into the thread's area.
  for (int i = 0; i < 0x20; ++i) m.data[0x800 + i] = static_cast<uint8_t>(i + 1);
  // The data segment starts at 0x20000, so the image at 0x800 within it has address 0x20800. Only
  // 0x20 of the 0x1000 bytes come from the file.
  m.tls = fe::Tls{0x20800, 0x20, 0x1000, 16};
  const fixtures::Bytes elf = fe::write(m);
  std::string error;
  ASSERT_NE(zolt::module_load_memory(elf.data(), elf.size(), {"main", 0x7100000000ull, 0x40000000}, &error), nullptr)
      << error;
  // Linking comes before the thread is created, because the new thread's area is filled from the
  // template of the linked modules.
  ASSERT_TRUE(zolt::module_link_all());
  ASSERT_EQ(zolt::module_tls_template()->memsz, 0x1000u);

  auto t = get(kernel::thread_create({}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tls_size, 0x2000u) << "offset 16 + memsz 0x1000 + 256 is over a page";
  EXPECT_TRUE(zolt::mem::is_mapped(t->tls, 0x2000));
  const auto* area = reinterpret_cast<const uint8_t*>(t->tls);
  std::vector<uint8_t> want(0x2000, 0);
  for (int i = 0; i < 0x20; ++i) want[16 + i] = static_cast<uint8_t>(i + 1);
  // Comparing both whole pages also proves that nothing but the image was written.
  EXPECT_EQ(std::vector<uint8_t>(area, area + 0x2000), want);
}

TEST(KernelThreads, AdoptedMainThread) {
  zolt::test::LogCapture log;
  // Adoption turns the calling host thread into a guest thread instead of starting another one, so
  // current_thread works right here and host_tid is this thread's own id.
  const uint32_t h = kernel::main_thread_adopt(0x40000, nullptr);
  ASSERT_NE(h, 0u);
  kernel::KThread* self = kernel::current_thread();
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->handle, h);
  EXPECT_EQ(self->name, "main");
  EXPECT_EQ(self->id, 0x50u);
  EXPECT_EQ(self->host_tid.load(), GetCurrentThreadId());
  EXPECT_TRUE(self->started.load());
  // Queries the lowest byte of the 0x40000-byte stack. The region found there must end exactly at
  // stack_top, with no other mapping in between.
  const zolt::mem::VmInfo stack = zolt::mem::vm_query(self->stack_top - 0x40000);
  EXPECT_EQ(stack.state, zolt::mem::kStateStack);
  EXPECT_EQ(stack.perm, 3u);
  EXPECT_EQ(stack.base + stack.size, self->stack_top);
  EXPECT_EQ(log.count("is now the guest main thread"), 1u);
  EXPECT_EQ(kernel::thread_count_running(), 1u);

  // After the release this host thread has no guest thread any more, but the handle can still be
  // waited on, so others can wait for the main thread to end.
  kernel::main_thread_release();
  EXPECT_EQ(kernel::current_thread(), nullptr);
  int index = -1;
  EXPECT_EQ(kernel::wait_synchronization(&h, 1, 0, &index), 0u) << "the released main thread is signalled";
}

TEST(KernelThreads, ListDropsEndedThreadsNobodyHolds) {
  {
    GuestThread a([](Ctx&) {});
    ASSERT_TRUE(a.join());
  }
  EXPECT_EQ(ktest::gauge("kernel.threads"), 1) << "an ended thread stays listed until the next creation";
  const uint32_t h = kernel::thread_create({});
  ASSERT_NE(h, 0u);
  // The creation removes the ended thread and adds the new one, so the size stays 1. Without the
  // removal it would be 2.
  EXPECT_EQ(kernel::threads().size(), 1u);
  EXPECT_EQ(kernel::threads()[0]->handle, h);
}

uint64_t vm_size_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the seven characters of "VmSize:". stoull passes over the blanks before the number and
    // stops at the unit after it.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
}

TEST(KernelThreads, ThreadChurnDoesNotGrowMemory) {
  // Small host stacks, so that the host's cache of one or two of them does
  // not hide what the test looks for.
  zolt::config_set("threads", "host_stack_mb", "1");
  // One allocator arena: a new one would add 64 MiB of address space once.
  mallopt(M_ARENA_MAX, 1);
  // The lambda returns nothing, as the ASSERT macros require of the function they are used in.
  auto churn = [](int n) {
    for (int i = 0; i < n; ++i) {
      GuestThread t([](Ctx& ctx) { *reinterpret_cast<uint64_t*>(ctx.tpidr + 8) = 0xAB; });
      ASSERT_EQ(t.start_result(), 0u);
      ASSERT_TRUE(t.join());
    }
  };
  churn(8);  // settles the host's own caches
  // One page is taken before and one after the churn as probes. If the threads take no new kernel
  // memory in between, the second page directly follows the first, so any growth shows as a larger
  // distance.
  const uint64_t kernel_before = zolt::mem::alloc_kernel(0x1000, 0);
  const uint64_t vm_before = vm_size_kb();
  churn(128);
  const uint64_t kernel_after = zolt::mem::alloc_kernel(0x1000, 0);
  const uint64_t vm_after = vm_size_kb();
  EXPECT_EQ(kernel_after - kernel_before, 0x1000u) << "thread-local regions and TLS areas are reused";
  // 128 leaked signal stacks of 256 KiB would be 32 MiB.
  EXPECT_LT(vm_after, vm_before + 8 * 1024) << vm_before << " -> " << vm_after << " KiB";
  // The offset is the one where each churned thread wrote 0xAB, so an area reused without clearing
  // would show that value.
  GuestThread t([](Ctx& ctx) { EXPECT_EQ(*reinterpret_cast<uint64_t*>(ctx.tpidr + 8), 0u) << "reused TLS is zeroed"; });
  EXPECT_TRUE(t.join());
}

}  // namespace
