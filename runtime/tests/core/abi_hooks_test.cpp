/*
 * Checks hooks attached to guest code addresses: adding one returns an id, the site calls that
 * lifted code makes run the hooks of that address and kind, and removal goes by id. Mid and entry
 * hooks are conditional, so a non-zero return ends the chain and is passed to the lifted code,
 * while inline hooks return nothing and all run. Many callbacks append to a string passed as their
 * user pointer, so its text shows which hooks ran and in what order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/hooks.h"
#include "guest/kit.h"

namespace zolt {
namespace {

using test::make_ctx;

constexpr uint64_t kSite = 0x7100001000ull;

std::string* trail(void* user) { return static_cast<std::string*>(user); }
int mid_yes(Ctx*, uint64_t, void* user) {
  *trail(user) += "yes ";
  return 1;
}
int mid_no(Ctx*, uint64_t, void* user) {
  *trail(user) += "no ";
  return 0;
}
void inline_mark(Ctx* ctx, uint64_t site, void* user) {
  *trail(user) += "inline ";
  // Hands the site back through a register, so the test can see which address the callback was
  // given.
  ctx->x[1] = site;
}

TEST(AbiHooks, IdsStartAtOneAndNullCallbacksAddNothing) {
  EXPECT_EQ(hook_add_mid(kSite, nullptr, nullptr), 0u);
  EXPECT_EQ(hook_add_inline(kSite, nullptr, nullptr), 0u);
  EXPECT_EQ(hook_count(), 0u);
  std::string t;
  // The refused null callbacks used up no id, so this hook gets 1. The entry hook after it gets 2,
  // since the kinds share one sequence.
  EXPECT_EQ(hook_add_mid(kSite, mid_no, &t), 1u);
  EXPECT_EQ(hook_add_entry(kSite, mid_no, &t), 2u);
  EXPECT_EQ(hook_count(), 2u);
}

TEST(AbiHooks, FirstConditionalHookThatAnswersEndsTheChain) {
  struct Case {
    const char* what;
    std::vector<ConditionalHookFn> hooks;
    int result;
    const char* trail;
  };
  const Case cases[] = {
      {"none answers", {mid_no, mid_no}, 0, "no no "},
      {"first answers", {mid_yes, mid_no}, 1, "yes "},
      {"second answers", {mid_no, mid_yes, mid_no}, 1, "no yes "},
  };
  // Hooks of earlier cases stay registered, so each case gets an address of its own, 4 bytes
  // further on.
  uint64_t site = 0x7100002000ull;
  for (const Case& c : cases) {
    std::string t;
    for (auto h : c.hooks) hook_add_mid(site, h, &t);
    Ctx ctx = make_ctx();
    EXPECT_EQ(nx_site_midhook(&ctx, site), c.result) << c.what;
    EXPECT_EQ(t, c.trail) << c.what;
    site += 4;
  }
}

TEST(AbiHooks, EveryInlineHookRuns) {
  std::string t;
  hook_add_inline(kSite, inline_mark, &t);
  // The same callback with the same user pointer counts as a second hook and runs again.
  hook_add_inline(kSite, inline_mark, &t);
  Ctx ctx = make_ctx();
  nx_site_inline(&ctx, kSite);
  EXPECT_EQ(t, "inline inline ");
  EXPECT_EQ(ctx.x[1], kSite);
}

TEST(AbiHooks, KindsDoNotMix) {
  std::string t;
  hook_add_entry(kSite, mid_yes, &t);
  Ctx ctx = make_ctx();
  EXPECT_EQ(nx_site_midhook(&ctx, kSite), 0);
  nx_site_inline(&ctx, kSite);
  EXPECT_EQ(t, "");
  EXPECT_EQ(nx_hook_entry(&ctx, kSite), 1);
  EXPECT_EQ(t, "yes ");
}

TEST(AbiHooks, RemovingTheLastHookClearsTheSite) {
  std::string t;
  const uint32_t a = hook_add_mid(kSite, mid_no, &t);
  const uint32_t b = hook_add_mid(kSite, mid_yes, &t);
  EXPECT_FALSE(hook_remove(999));
  EXPECT_TRUE(hook_remove(b));
  EXPECT_FALSE(hook_remove(b));
  Ctx ctx = make_ctx();
  EXPECT_EQ(nx_site_midhook(&ctx, kSite), 0);
  EXPECT_EQ(t, "no ");
  EXPECT_TRUE(hook_remove(a));
  // Without this the "no " from the earlier call would hide whether the emptied site still ran
  // something.
  t.clear();
  EXPECT_EQ(nx_site_midhook(&ctx, kSite), 0);
  EXPECT_EQ(t, "");
  EXPECT_EQ(hook_count(), 0u);
}

TEST(AbiHooks, SiteCallsAreCountedPerKindWithOrWithoutHooks) {
  Ctx ctx = make_ctx();
  // Three different addresses without hooks still add up to 3, because the count belongs to the
  // kind and not to the site.
  for (int i = 0; i < 3; i++) nx_site_midhook(&ctx, 0x7100009000ull + i);
  nx_site_inline(&ctx, kSite);
  EXPECT_EQ(hook_site_calls(HookKind::inline_site), 1u);
  EXPECT_EQ(hook_site_calls(HookKind::mid), 3u);
  EXPECT_EQ(hook_site_calls(HookKind::entry), 0u);
}

// A lifted guest function with an entry site, as the recompiler emits it.
constexpr uint64_t kFunctionOffset = 0x4560;
void lifted_with_entry_site(Ctx* ctx) {
  if (nx_hook_entry(ctx, test::kMainBase + kFunctionOffset)) return;
  ctx->x[0] = ctx->x[0] * 10;
}

int replace_with_sum(Ctx* ctx, uint64_t, void* user) {
  // The user pointer is used here as a plain number and never dereferenced: 4 + 5 + 100 = 109,
  // against 4 * 10 = 40 from the lifted body.
  ctx->x[0] = ctx->x[0] + ctx->x[1] + reinterpret_cast<uint64_t>(user);
  return 1;
}

TEST(AbiHooks, EntryHookAtAModuleOffsetReplacesTheFunction) {
  test::ModuleBuilder main("main", 1, test::kMainBase, 0x100000);
  main.function(kFunctionOffset, lifted_with_entry_site);
  ASSERT_TRUE(test::register_module(main.build()));
  const uint64_t fn = test::kMainBase + kFunctionOffset;

  Ctx ctx = make_ctx();
  EXPECT_EQ(test::call(ctx, fn, {4, 5}), 40u);
  const uint32_t id = hook_add_entry(test::kMainBase + kFunctionOffset, replace_with_sum, reinterpret_cast<void*>(100));
  EXPECT_EQ(test::call(ctx, fn, {4, 5}), 109u);
  hook_remove(id);
  EXPECT_EQ(test::call(ctx, fn, {4, 5}), 40u);
}

std::atomic<uint64_t> g_hits{0};
int count_hit(Ctx*, uint64_t, void*) {
  g_hits.fetch_add(1, std::memory_order_relaxed);
  // Returning 0 lets the site call carry on. The callback touches only a global atomic, so a call
  // that overlaps the removal of its hook depends on no data owned by the test.
  return 0;
}

TEST(AbiHooks, SitesRunWhileHooksComeAndGo) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; i++) {
    runners.emplace_back([&] {
      Ctx ctx = make_ctx();
      while (!stop.load(std::memory_order_relaxed)) {
        for (uint64_t s = 0; s < 8; s++) nx_site_midhook(&ctx, kSite + 4 * s);
      }
    });
  }
  for (int round = 0; round < 2000; round++) {
    // Cycles through the eight addresses the runners call, so round 9 uses kSite + 4.
    const uint32_t id = hook_add_mid(kSite + 4 * (round % 8), count_hit, nullptr);
    ASSERT_TRUE(hook_remove(id));
  }
  // The runners hold stop by reference, so they must be told to end and be joined before it goes
  // out of scope.
  stop = true;
  for (auto& t : runners) t.join();
  EXPECT_EQ(hook_count(), 0u);
}

}  // namespace
}  // namespace zolt
