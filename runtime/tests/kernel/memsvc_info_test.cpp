// The information calls, answered for this title (the newer console's
// Brenvia). Every case runs in its own process: the entropy seed and the
// settings are read once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "core/config.h"
#include "games/brv/descriptor.h"
#include "guest/guest_thread.h"
#include "kernel/kernel_util.h"
#include "kernel/memsvc_util.h"
#include "kernel/result.h"
#include "kernel/svc_info.h"
#include "kernel/shmem.h"
#include "kernel/svc_memory.h"

namespace {

using namespace memsvc_test;
namespace k = zolt::kernel;

constexpr uint32_t kSelf = k::kCurrentThreadHandle;
// Converts between milliseconds and guest ticks in the bounds below: 30 ms is 31250000 * 30 / 1000
// = 937500 ticks.
constexpr uint64_t kHz = 31250000;  // the newer console's counter

// Reads the clock of whichever thread calls it, truncated to whole milliseconds, so it must run on
// the thread being measured.
uint64_t own_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

// Burns at least `ms` of the calling thread's own CPU time (a loaded
// machine may take longer in wall time), giving up after 10 s.
void burn_cpu_ms(uint64_t ms) {
  // The target is set on the thread's running total, so unless the loop gives up, that total is at
  // least `ms` afterwards. The tests' lower bounds rely on the total, not on the time spent in
  // this call.
  const uint64_t until = own_cpu_ms() + ms;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Volatile makes each addition a real load and store that the compiler has to keep.
  volatile uint64_t sink = 0;
  while (own_cpu_ms() < until && std::chrono::steady_clock::now() < give_up) sink = sink + 1;
}
// The sub-id that asks type 25 for a thread's time over all cores; a small number there selects a
// single core.
constexpr uint64_t kAnyCore = ~0ull;

// Handlers return a result code and leave their value in ctx.x[1]. The next call overwrites that
// register, so a value needed later has to be copied out first.
struct InfoSvc : ::testing::Test {
  Ctx ctx = zolt::test::make_ctx();
  zolt::test::LogCapture log;

  void SetUp() override { zolt_register_game_brv(); }
  uint32_t info(uint64_t type, uint64_t sub = 0, uint32_t handle = 0) {
    return call(ctx, zolt::svc_get_info, {0, type, handle, sub});
  }
};

TEST_F(InfoSvc, AnswersTheLayoutOfThisTitle) {
  // The values have to agree with each other as well. Types 12 and 13 give 0x7100000000 +
  // 0xF00000000 = 0x8000000000, the answer to type 36, and types 14 and 15 give 0x7C00000000 +
  // 0x100000000 = 0x7D00000000, the answer to type 29. Changing one row usually means changing its
  // partners.
  struct Case {
    uint64_t type, sub, value;
  } const cases[] = {
      {0, 0, 0x3F},
      {1, 0, 0x0FFFFFFFF0000000ull},
      {2, 0, 0x7200000000ull},
      {3, 0, 8 * kGiB},
      {4, 0, 0x7800000000ull},
      {5, 0, 12 * kGiB},
      {6, 0, 0x2A0000000ull},
      {21, 0, 0x2A0000000ull},
      {8, 0, 0},
      {17, 0, 0},
      {38, 0, 0},
      {12, 0, 0x7100000000ull},
      {13, 0, 60 * kGiB},
      {14, 0, 0x7C00000000ull},
      {15, 0, 4 * kGiB},
      {16, 0, 0},
      {23, 0, 1},
      {28, 0, 0},
      {29, 0, 0x7D00000000ull},
      {30, 0, 0x100000000ull},
      {33, 0, 0x1000},
      {36, 0, 0x8000000000ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(info(c.type, c.sub), 0u) << c.type;
    EXPECT_EQ(ctx.x[1], c.value) << c.type;
  }
}

TEST_F(InfoSvc, RefusesUnknownTypesAndSubIdsWithValueZero) {
  struct Case {
    uint64_t type, sub;
    bool logged;
  } const cases[] = {
      {19, 0, true}, {24, 3, true}, {39, 0, true}, {0xF0000003ull, 0, true},
      {29, 1, false}, {28, 2, false}, {30, 1, false}, {11, 8, false},
  };
  for (const Case& c : cases) {
    // Starts from a nonzero value, so the zero checked below cannot be left over from the previous
    // case.
    ctx.x[1] = 0x55;
    EXPECT_EQ(info(c.type, c.sub), k::kResultInvalidCombination) << c.type;
    EXPECT_EQ(ctx.x[1], 0u) << c.type;
  }
  // The first four rows are the ones that log. The other four use types that exist with a sub-id
  // they do not take, and are refused without this message.
  EXPECT_EQ(log.count("svcGetInfo: unknown type"), 4u);
  EXPECT_EQ(log.count("svcGetInfo: unknown type 19 sub 0"), 1u);
}

// The value is the seed XORed with the sub-id times a 64-bit constant, so sub-id 0 returns the
// seed itself. For sub-id 7 the product wraps modulo 2^64, which unsigned arithmetic defines.
// Seven is the last sub-id accepted; the case above has 8 refused.
TEST_F(InfoSvc, EntropyFollowsTheConfiguredSeed) {
  // Has to come before the first type 11 call, which fixes the seed for the rest of the process.
  zolt::config_set("process", "entropy_seed", "5");
  ASSERT_EQ(info(11, 0), 0u);
  EXPECT_EQ(ctx.x[1], 5u);
  ASSERT_EQ(info(11, 1), 0u);
  EXPECT_EQ(ctx.x[1], 5u ^ 0x9E3779B97F4A7C15ull);
  ASSERT_EQ(info(11, 7), 0u);
  EXPECT_EQ(ctx.x[1], 5u ^ (7 * 0x9E3779B97F4A7C15ull));
}

TEST_F(InfoSvc, AZeroSeedIsReplacedAndTheSeedStaysFixed) {
  zolt::config_set("process", "entropy_seed", "0");
  ASSERT_EQ(info(11, 0), 0u);
  const uint64_t seed = ctx.x[1];
  EXPECT_NE(seed, 0u);
  // Comes too late on purpose: the seed was settled by the first call, so 9 must not show up.
  zolt::config_set("process", "entropy_seed", "9");
  ASSERT_EQ(info(11, 0), 0u);
  EXPECT_EQ(ctx.x[1], seed);
}

TEST_F(InfoSvc, UsedMemoryGrowsByTheHeapGrowth) {
  ASSERT_EQ(info(7), 0u);
  const uint64_t before = ctx.x[1];
  // No heap has been set in this process yet, so the starting figure is the module bytes plus a
  // fixed 64 MiB.
  EXPECT_EQ(before, zolt::svc_module_bytes() + 64 * kMiB);
  ASSERT_EQ(call(ctx, zolt::svc_set_heap_size, {0, 8 * kMiB}), 0u);
  EXPECT_EQ(ctx.x[1], 0x7800000000ull);  // where GetInfo(4) says the heap is
  ASSERT_EQ(info(22), 0u);
  EXPECT_EQ(ctx.x[1], before + 8 * kMiB);
  ASSERT_EQ(call(ctx, zolt::svc_get_system_info, {0, 1, 0, 0}), 0u);
  EXPECT_EQ(ctx.x[1], before + 8 * kMiB);
  // This counter covers the heap growth alone: it reads 8 MiB, without the module bytes and the 64
  // MiB that the two calls above include.
  ASSERT_EQ(call(ctx, zolt::svc_get_resource_limit_current_value, {0, 0, 0}), 0u);
  EXPECT_EQ(ctx.x[1], 8 * kMiB);
}

TEST_F(InfoSvc, SettingsOverrideTheProcessAnswers) {
  // All three are set before the first query. Without them the other cases expect 0 for type 16,
  // 81 for the process id and 0x2A0000000 for type 6. Both hexadecimal and decimal text are
  // accepted.
  zolt::config_set("process", "system_resource_size", "0x200000");
  zolt::config_set("process", "pid", "99");
  zolt::config_set("memory", "app_memory_mb", "4096");
  ASSERT_EQ(info(16), 0u);
  EXPECT_EQ(ctx.x[1], 0x200000u);
  ASSERT_EQ(call(ctx, zolt::svc_get_process_id, {0, k::kCurrentProcessHandle}), 0u);
  EXPECT_EQ(ctx.x[1], 99u);
  ASSERT_EQ(info(6), 0u);
  EXPECT_EQ(ctx.x[1], 4 * kGiB);
  // The limit of resource 0 and type 6 must move together, as both follow app_memory_mb.
  ASSERT_EQ(call(ctx, zolt::svc_get_resource_limit_limit_value, {0, 0, 0}), 0u);
  EXPECT_EQ(ctx.x[1], 4 * kGiB);
}

TEST_F(InfoSvc, ThreadCpuTimeComesInGuestTicks) {
  // The current-thread handle resolves only once this thread is known as a guest thread; before
  // that it is an invalid handle, as ProcessAndThreadIds checks.
  zolt::test::adopt_main_thread();
  burn_cpu_ms(30);
  ASSERT_EQ(info(25, kAnyCore, kSelf), 0u);
  const uint64_t ticks = ctx.x[1];
  // Read after the call, so it can serve as an upper bound. The extra 10 ms below absorbs the
  // truncation: with 45 ms spent, the limit is 31250000 * 55 / 1000 = 1718750 ticks.
  const uint64_t spent_ms = own_cpu_ms();
  EXPECT_GE(ticks, kHz * 30 / 1000);
  EXPECT_LE(ticks, kHz * (spent_ms + 10) / 1000);
  ASSERT_EQ(info(0xF0000002ull, 0, kSelf), 0u);  // core 0 is the main thread's ideal core
  EXPECT_GE(ctx.x[1], ticks);
  ASSERT_EQ(info(25, 3, kSelf), 0u);  // another core
  EXPECT_EQ(ctx.x[1], 0u);

  // A bad core number and a bad handle give different results, and neither may be logged as an
  // unknown type.
  EXPECT_EQ(info(25, 9, kSelf), k::kResultInvalidCombination);
  EXPECT_EQ(info(25, kAnyCore, 0x12345), k::kResultInvalidHandle);
  EXPECT_EQ(log.count("unknown type"), 0u);
}

TEST_F(InfoSvc, ThreadCpuTimeOfAnotherThreadAndOfNonThreads) {
  // The thread burns its time, reports it and then stays alive until released, so its clock is
  // read while it still exists.
  std::atomic<bool> spun{false}, release{false};
  zolt::test::GuestThread t([&](Ctx&) {
    burn_cpu_ms(50);
    spun = true;
    ktest::eventually([&] { return release.load(); }, 5000);
  });
  // Waits longer than the 10 s after which burn_cpu_ms gives up.
  ASSERT_TRUE(ktest::eventually([&] { return spun.load(); }, 15000));
  ASSERT_EQ(info(25, kAnyCore, t.handle()), 0u);
  // 50 ms were burned, five host ticks, and 30 ms are demanded, which leaves two ticks of slack
  // for the coarse reading.
  EXPECT_GE(ctx.x[1], kHz * 30 / 1000);  // read in the host's 10 ms clock ticks
  release = true;
  ASSERT_TRUE(t.join());

  // A live handle that is not a thread answers 0 with success; the same handle is refused once it
  // is closed.
  ASSERT_EQ(call(ctx, zolt::svc_create_shared_memory, {0, 0x1000}), 0u);
  const uint32_t shm = uint32_t(ctx.x[1]);
  ASSERT_EQ(info(25, kAnyCore, shm), 0u);
  EXPECT_EQ(ctx.x[1], 0u);
  k::handle_close(shm);
  EXPECT_EQ(info(25, kAnyCore, shm), k::kResultInvalidHandle);
}

TEST_F(InfoSvc, ProcessAndThreadIds) {
  EXPECT_EQ(call(ctx, zolt::svc_get_process_id, {0, 0x1234}), k::kResultInvalidHandle);
  ASSERT_EQ(call(ctx, zolt::svc_get_process_id, {0, k::kCurrentProcessHandle}), 0u);
  EXPECT_EQ(ctx.x[1], 81u);

  // Must run before adopt_main_thread, which makes the same call succeed.
  EXPECT_EQ(call(ctx, zolt::svc_get_thread_id, {0, kSelf}), k::kResultInvalidHandle);  // not a guest thread yet
  zolt::test::adopt_main_thread();
  ASSERT_EQ(call(ctx, zolt::svc_get_thread_id, {0, kSelf}), 0u);
  EXPECT_EQ(ctx.x[1], k::current_thread()->id);
  EXPECT_EQ(call(ctx, zolt::svc_get_thread_id, {0, 0x4321}), k::kResultInvalidHandle);
  EXPECT_EQ(ctx.x[1], 0u);

  ASSERT_EQ(call(ctx, zolt::svc_get_process_info, {0, k::kCurrentProcessHandle, 0}), 0u);
  EXPECT_EQ(ctx.x[1], 2u);
  EXPECT_EQ(call(ctx, zolt::svc_get_process_info, {0, k::kCurrentProcessHandle, 1}), k::kResultInvalidCombination);
}

TEST_F(InfoSvc, ResourceLimitsAndSystemInfo) {
  // Holding the handler in the row lets one loop cover the limit, current and peak calls. Refused
  // rows expect value 0 too, so a failing call must clear the register.
  struct Case {
    void (*handler)(Ctx*);
    uint64_t resource;
    uint32_t result;
    uint64_t value;
  } const limits[] = {
      {zolt::svc_get_resource_limit_limit_value, 1, 0, 512},
      {zolt::svc_get_resource_limit_limit_value, 2, 0, 1536},
      {zolt::svc_get_resource_limit_limit_value, 4, 0, 128},
      {zolt::svc_get_resource_limit_limit_value, 5, k::kResultInvalidCombination, 0},
      {zolt::svc_get_resource_limit_current_value, 1, 0, 1},  // never below 1
      {zolt::svc_get_resource_limit_peak_value, 3, 0, 0},
      {zolt::svc_get_resource_limit_peak_value, 9, k::kResultInvalidCombination, 0},
  };
  for (const Case& c : limits) {
    EXPECT_EQ(call(ctx, c.handler, {0, 0, c.resource}), c.result) << c.resource;
    EXPECT_EQ(ctx.x[1], c.value) << c.resource;
  }
  struct Sys {
    uint64_t type, sub;
    uint32_t result;
    uint64_t value;
  } const system[] = {
      {0, 0, 0, 0x100000000ull}, {0, 1, 0, 0x20000000}, {0, 3, 0, 0x10000000}, {0, 4, k::kResultInvalidCombination, 0},
      {1, 2, 0, 0},              {1, 4, k::kResultInvalidCombination, 0},     {2, 1, 0, 81},
      {2, 2, k::kResultInvalidCombination, 0}, {3, 0, k::kResultInvalidCombination, 0},
  };
  // The sub-id goes in the fourth slot, after the handle, as it does for GetInfo.
  for (const Sys& s : system) {
    EXPECT_EQ(call(ctx, zolt::svc_get_system_info, {0, s.type, 0, s.sub}), s.result) << s.type << "/" << s.sub;
    EXPECT_EQ(ctx.x[1], s.value) << s.type << "/" << s.sub;
  }
}

TEST_F(InfoSvc, TheExceptionContextPageIsCachedWhileMapped) {
  ASSERT_EQ(info(20), 0u);
  const uint64_t page = ctx.x[1];
  EXPECT_GE(page, mem::kKernelBase);
  EXPECT_TRUE(mem::is_mapped(page, 0x1000));
  // A second request while the page is still mapped must return the same address, not allocate
  // again.
  ASSERT_EQ(info(20), 0u);
  EXPECT_EQ(ctx.x[1], page);
  // Its whole host page, as less would leave it readable.
  ASSERT_TRUE(mem::protect(page & ~(ktest::host_page() - 1), ktest::host_page(), mem::Prot::none));
  // Once the page is no longer accessible the cached address must not be handed out, so a
  // different page comes back. On a host with 16 KiB pages, a page ending in 0x5000 was rounded
  // down to 0x4000 and the full 16 KiB protected.
  ASSERT_EQ(info(20), 0u);
  EXPECT_NE(ctx.x[1], page);
}

}  // namespace
