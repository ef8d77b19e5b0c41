#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/abi.h"
#include "core/dispatch.h"
#include "core/replace.h"
#include "guest/kit.h"
#include "win/exception.h"

namespace zolt {
namespace {

using test::make_ctx;
using test::returns_one;
using test::returns_two;


uint64_t cache_index(uint64_t a) { return ((a >> 2) ^ (a >> 12)) & 0x3FF; }

// Host "functions" for the reverse index: never called, only compared.
LiftedFn fake_host(uint64_t address) { return reinterpret_cast<LiftedFn>(address); }

TEST(AbiDispatch, FirstTableHoldsHalfItsSlotsThenDoubles) {
  ASSERT_EQ(fn_count(), 0u);
  const uint64_t base = 0x7100000000ull;
  for (uint64_t i = 0; i < 2048; i++) fn_register(base + 4 * i, returns_one);
  EXPECT_EQ(detail::fn_table_slots(), 4096u);

  fn_register(base + 4 * 2048, returns_two);
  EXPECT_EQ(detail::fn_table_slots(), 8192u);
  EXPECT_EQ(fn_count(), 2049u);
  for (uint64_t i = 0; i < 2048; i++) ASSERT_EQ(fn_lookup(base + 4 * i), returns_one) << i;
  EXPECT_EQ(fn_lookup(base + 4 * 2048), returns_two);
}

TEST(AbiDispatch, NullAddressOrFunctionChangesNothing) {
  fn_register(0, returns_one);
  fn_register(0x7100000100ull, nullptr);
  EXPECT_EQ(fn_count(), 0u);
  EXPECT_EQ(fn_lookup(0x7100000100ull), nullptr);
  EXPECT_EQ(fn_lookup(0), nullptr);
}

TEST(AbiDispatch, ReplacementReachesThreadsThatCachedTheOldFunction) {
  const uint64_t a = 0x7100000200ull;
  fn_register(a, returns_one);
  Ctx ctx = make_ctx();
  EXPECT_EQ(test::call(ctx, a), 1u);
  EXPECT_EQ(test::call(ctx, a), 1u);  // now from the cache

  uint64_t other_thread_result = 0;
  std::thread([&] {
    Ctx c = make_ctx();
    test::call(c, a);  // caches the first function on this thread too
    fn_register(a, returns_two);
    other_thread_result = test::call(c, a);
  }).join();

  EXPECT_EQ(other_thread_result, 2u);
  EXPECT_EQ(test::call(ctx, a), 2u);
  EXPECT_EQ(fn_lookup(a), returns_two);
  EXPECT_EQ(fn_count(), 1u);
}

// The cache tells entries apart by a count of replacements kept in a few
// bits; a count that wrapped would make an entry cached that many
// replacements ago a hit again.
TEST(AbiDispatch, AnEntryCachedBeforeManyReplacementsIsNeverReached) {
  const uint64_t a = 0x7100000300ull;
  fn_register(a, returns_one);
  Ctx ctx = make_ctx();
  EXPECT_EQ(test::call(ctx, a), 1u);
  for (uint32_t i = 0; i < (1u << 24); i++) fn_register(a, returns_two);
  EXPECT_EQ(test::call(ctx, a), 2u);
  fn_register(a, returns_one);
  EXPECT_EQ(test::call(ctx, a), 1u);
  EXPECT_EQ(test::call(ctx, a), 1u);
}

TEST(AbiDispatch, RegisteredModuleFunctionsAreReachedByIndirectCalls) {
  test::ModuleBuilder main("main", 1, test::kMainBase, 0x100000);
  main.function(0x100, test::lifted_add).function(0x200, test::lifted_increment);
  ASSERT_TRUE(test::register_module(main.build()));
  Ctx ctx = make_ctx();
  for (int round = 0; round < 2; round++) {  // a cache miss, then hits
    EXPECT_EQ(test::call(ctx, test::kMainBase + 0x100, {40, 2}), 42u);
    EXPECT_EQ(test::call(ctx, test::kMainBase + 0x200, {41}), 42u);
  }
}

TEST(AbiDispatch, AddressesSharingACacheEntryEachReachTheirOwnFunction) {
  const uint64_t a = 0x7100010000ull;
  uint64_t b = a + 4;
  while (cache_index(b) != cache_index(a)) b += 4;
  fn_register(a, returns_one);
  fn_register(b, returns_two);
  Ctx ctx = make_ctx();
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(test::call(ctx, a), 1u);
    EXPECT_EQ(test::call(ctx, b), 2u);
  }
}

TEST(AbiDispatch, ReadersAlwaysFindRegisteredFunctionsWhileTheTableGrows) {
  const uint64_t fixed = 0x7100020000ull;
  for (uint64_t i = 0; i < 64; i++) fn_register(fixed + 4 * i, returns_one);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> misses{0};
  std::thread reader([&] {
    Ctx ctx = make_ctx();
    while (!stop.load(std::memory_order_relaxed)) {
      for (uint64_t i = 0; i < 64; i++) {
        if (fn_lookup(fixed + 4 * i) != returns_one) misses++;
        ctx.x[0] = 0;
        call_indirect(&ctx, fixed + 4 * i);
        if (ctx.x[0] != 1) misses++;
      }
    }
  });
  // Enough new addresses to force several table doublings under the reader.
  for (uint64_t i = 0; i < 40000; i++) fn_register(0x7200000000ull + 4 * i, returns_two);
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0u);
  EXPECT_GE(detail::fn_table_slots(), 65536u);
}

TEST(AbiDispatch, HostAddressMapsBackToTheNearestLiftedFunction) {
  const uint64_t host = 0x500000000000ull;
  fn_register(0x7100000400ull, fake_host(host));
  fn_register(0x7100000800ull, fake_host(host + 0x1000000));

  struct Case {
    const char* what;
    uint64_t host_address;
    uint64_t guest;
  };
  const Case cases[] = {
      {"start of a function", host, 0x7100000400ull},
      {"4 MiB past its start", host + 0x400000, 0x7100000400ull},
      {"one byte further", host + 0x400001, 0},
      {"below the lowest function", host - 1, 0},
      {"inside the second function", host + 0x1000010, 0x7100000800ull},
  };
  for (const Case& c : cases) EXPECT_EQ(guest_function_of(c.host_address), c.guest) << c.what;

  // Functions registered after a lookup are seen by the next one.
  fn_register(0x7100000c00ull, fake_host(host + 0x2000000));
  EXPECT_EQ(guest_function_of(host + 0x2000004), 0x7100000c00ull);
}

TEST(AbiDispatch, ReplacedFunctionIsNamedByItsNewHostCode) {
  const uint64_t host = 0x500000000000ull;
  fn_register(0x7100000400ull, fake_host(host));
  EXPECT_EQ(guest_function_of(host + 8), 0x7100000400ull);

  // Same count, new host code: the index must not keep the old pair.
  fn_register(0x7100000400ull, fake_host(host + 0x8000000));
  EXPECT_EQ(guest_function_of(host + 8), 0u);
  EXPECT_EQ(guest_function_of(host + 0x8000008), 0x7100000400ull);
}

long report_code(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "exception 0x%08x flags %u\n", info->ExceptionRecord->ExceptionCode,
               info->ExceptionRecord->ExceptionFlags);
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(AbiDispatch, UnknownTargetsTrapWithTheAddress) {
  // One thunk exists, so the window is in use below its count.
  hle_register("abi_dispatch_only_thunk", returns_one);
  constexpr uint64_t kCached = 0x7100abd000ull;
  struct Case {
    const char* what;
    uint64_t target;
    bool replace_before;  // another address gets a new function
    bool cache_first;     // kCached is called once, so its entry is in the cache
    bool replace_after;
  };
  const Case cases[] = {
      {"never registered", 0x7100abc000ull, false, false, false},
      {"thunk window at the thunk count", kThunkBase + 16, false, false, false},
      // None of these may be taken for the cached address they are near.
      {"one byte past a cached function", kCached + 1, false, true, false},
      {"a cached function with a bit above guest addresses", kCached | uint64_t{1} << 40, true, true, false},
      {"a cached function less what a replacement adds", kCached - (uint64_t{1} << 40), false, true, true},
  };
  for (const Case& c : cases) {
    char message[128];
    std::snprintf(message, sizeof message,
                  "GUEST TRAP: indirect call to an address that is not a known function (0x%llx)",
                  static_cast<unsigned long long>(c.target));
    const test::ChildResult r = test::run_child([&] {
      SetUnhandledExceptionFilter(report_code);
      Ctx ctx = make_ctx();
      const auto replace = [] {
        fn_register(0x7100abe000ull, returns_one);
        fn_register(0x7100abe000ull, returns_two);
      };
      if (c.replace_before) replace();
      if (c.cache_first) {
        fn_register(kCached, returns_one);
        if (test::call(ctx, kCached) != 1) std::fprintf(stderr, "cached function not reached\n");
      }
      if (c.replace_after) replace();
      call_indirect(&ctx, c.target);
      std::fprintf(stderr, "returned\n");
    });
    ASSERT_FALSE(r.timed_out) << c.what;
    EXPECT_NE(r.err.find(message), std::string::npos) << c.what << "\n" << r.err;
    // Raised as a non-continuable guest trap for the crash handler.
    EXPECT_NE(r.err.find("exception 0xe0000001 flags 1"), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("returned"), std::string::npos) << c.what;
    EXPECT_EQ(r.err.find("not reached"), std::string::npos) << c.what;
    // Nothing handled it: the platform ends a non-continuable exception with 3.
    EXPECT_TRUE(r.exited) << c.what;
    EXPECT_EQ(r.code, 3) << c.what;
  }
}

}  // namespace
}  // namespace zolt
