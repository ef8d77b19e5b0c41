#include <gtest/gtest.h>

#include <vector>

#include "core/cxx_eh.h"
#include "guest/kit.h"

namespace zolt {
namespace {

std::vector<size_t> g_depths;
std::vector<uint64_t> g_values;

void protected_part(Ctx*, uint64_t value) {
  g_values.push_back(value);
  g_depths.push_back(eh::detail::catch_stack().size());
}

void outer_part(Ctx* ctx, uint64_t value) {
  protected_part(ctx, value);
  nx_catch_call(ctx, protected_part);
  g_depths.push_back(eh::detail::catch_stack().size());
}

TEST(AbiCxxEh, RegionRunsOnceInsideItsRecord) {
  Ctx ctx = test::make_ctx();
  ctx.sp = 0x7c00001000ull;
  nx_catch_call(&ctx, protected_part);
  EXPECT_EQ(g_values, std::vector<uint64_t>{0});
  EXPECT_EQ(g_depths, std::vector<size_t>{1});
  EXPECT_TRUE(eh::detail::catch_stack().empty());
}

TEST(AbiCxxEh, NestedRegionsStackAndUnstackInOrder) {
  Ctx ctx = test::make_ctx();
  nx_catch_call(&ctx, outer_part);
  // outer body, inner body, back in the outer body.
  EXPECT_EQ(g_depths, (std::vector<size_t>{1, 2, 1}));
  EXPECT_EQ(g_values, (std::vector<uint64_t>{0, 0}));
  EXPECT_TRUE(eh::detail::catch_stack().empty());
}

TEST(AbiCxxEh, RecordsAboveALeftRegionAreDropped) {
  Ctx ctx = test::make_ctx();
  // A record that a region left without returning (by a jump) is still on
  // the stack when the enclosing call returns.
  nx_catch_call(&ctx, [](Ctx*, uint64_t) {
    static eh::CatchRec stale;
    eh::detail::catch_stack().push_back(&stale);
  });
  EXPECT_TRUE(eh::detail::catch_stack().empty());
}

TEST(AbiCxxEh, StatisticsStartAtZero) {
  const eh::Stats s = eh::stats();
  EXPECT_EQ(s.raised + s.resumed + s.caught + s.cleanup_landings + s.uncaught + s.frames_walked, 0u);
}

}  // namespace
}  // namespace zolt
