/*
 * Checks the calls that lifted guest code makes into the runtime, from imports and traps to system
 * registers, supervisor calls and the start record. The import tests take an id from the module
 * builder, register the built module and only then call through that id, because the id resolves
 * against the registered tables. Replacements receive nothing but the Ctx, so they pass what they
 * saw back through file-level globals. Calls that end the process run in a child, and the parent
 * checks its error output and exit code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/abi.h"
#include "core/modules.h"
#include "core/replace.h"
#include "games/brv/descriptor.h"
#include "guest/kit.h"

namespace zolt {
namespace {

using test::make_ctx;
using test::ModuleBuilder;

// Neither value is one that the tested calls would write, so finding both unchanged afterwards
// shows that the caller's bookkeeping survived.
constexpr const char* kSentinelImport = "outer caller";
constexpr uint64_t kSentinelSite = 0x7100000ffcull;

void leaf_double(Ctx* ctx) { ctx->x[0] *= 2; }

TEST(AbiExports, LeafReplacementRunsWithoutThunkBookkeeping) {
  hle_register("abi_leaf_double", leaf_double);
  hle_mark_leaf("abi_leaf_double");
  ModuleBuilder main("main", 1, test::kMainBase, 0x100000);
  const uint32_t id = main.import("abi_leaf_double");
  ASSERT_TRUE(test::register_module(main.build()));

  Ctx ctx = make_ctx();
  ctx.cur_import = kSentinelImport;
  ctx.cur_import_site = kSentinelSite;
  EXPECT_EQ(test::call_import(ctx, id, {21}), 42u);
  // A thunk call also leaves these two fields as it found them, as the nested test below expects.
  // The zero call count is therefore what tells the leaf path from the thunk path.
  EXPECT_STREQ(ctx.cur_import, kSentinelImport);
  EXPECT_EQ(ctx.cur_import_site, kSentinelSite);
  EXPECT_EQ(hle_list().at(0).calls, 0u);
}

// What the thunk replacements saw of the import bookkeeping.
struct Seen {
  // Strings rather than pointers, so each field keeps the text as it was at that moment even after
  // cur_import changes.
  std::string outer_before, inner, outer_after;
  uint64_t outer_site = 0, inner_site = 0, outer_site_after = 0;
};
Seen g_seen;
// Must be set before outer_replacement runs, since that function has no other way to learn the id.
uint32_t g_inner_id = 0;

void inner_replacement(Ctx* ctx) {
  g_seen.inner = ctx->cur_import;
  g_seen.inner_site = ctx->cur_import_site;
  ctx->x[0] = 7;
}

void outer_replacement(Ctx* ctx) {
  g_seen.outer_before = ctx->cur_import;
  g_seen.outer_site = ctx->cur_import_site;
  ctx->x[30] = 0x7100002004ull;  // the nested call's own call site + 4
  // x30 has to be set before this call, because the import's site is taken from it: 0x7100002004 -
  // 4 = 0x7100002000. The reads on either side show whether the nested import put the outer name
  // and site back.
  host_import(ctx, g_inner_id);
  g_seen.outer_after = ctx->cur_import;
  g_seen.outer_site_after = ctx->cur_import_site;
  ctx->x[0] += 1;
}

TEST(AbiExports, ThunkImportNamesTheCallAndRestoresItAfterNestedImports) {
  hle_register("abi_outer", outer_replacement);
  hle_register("abi_inner", inner_replacement);
  ModuleBuilder main("main", 1, test::kMainBase, 0x100000);
  const uint32_t outer_id = main.import("abi_outer");
  g_inner_id = main.import("abi_inner");
  ASSERT_TRUE(test::register_module(main.build()));

  Ctx ctx = make_ctx();
  ctx.cur_import = kSentinelImport;
  ctx.cur_import_site = kSentinelSite;
  // The inner replacement leaves 7 in x0 and the outer one adds 1, so 8 proves that both ran in
  // that order.
  EXPECT_EQ(test::call_import(ctx, outer_id, {}, 0x7100001000ull), 8u);

  EXPECT_EQ(g_seen.outer_before, "abi_outer");
  EXPECT_EQ(g_seen.outer_site, 0x7100001000ull);
  EXPECT_EQ(g_seen.inner, "abi_inner");
  EXPECT_EQ(g_seen.inner_site, 0x7100002000ull);
  EXPECT_EQ(g_seen.outer_after, "abi_outer");
  EXPECT_EQ(g_seen.outer_site_after, 0x7100001000ull);
  EXPECT_STREQ(ctx.cur_import, kSentinelImport);
  EXPECT_EQ(ctx.cur_import_site, kSentinelSite);
}

TEST(AbiExports, ImportOfALiftedExportRunsTheOtherModulesFunction) {
  ModuleBuilder sdk("sdk", 2, test::kSdkBase, 0x100000);
  // function() takes an offset from the module base while export_symbol() takes the full address,
  // so both name the same function here.
  sdk.function(0x100, test::lifted_add).export_symbol("sdk_add", test::kSdkBase + 0x100);
  ModuleBuilder main("main", 1, test::kMainBase, 0x100000);
  const uint32_t id = main.import("sdk_add");
  ASSERT_TRUE(test::register_module(sdk.build()));
  ASSERT_TRUE(test::register_module(main.build()));

  Ctx ctx = make_ctx();
  EXPECT_EQ(test::call_import(ctx, id, {40, 2}), 42u);
  // Zero entries mean the import went straight to the lifted function and no replacement or stub
  // was created for it.
  EXPECT_EQ(hle_count(), 0u);
}

TEST(AbiExports, UnknownImportIdsTrapWithModuleAndSymbol) {
  ModuleBuilder main("main", 1, test::kMainBase, 0x100000);
  main.import("only_symbol");
  ASSERT_TRUE(test::register_module(main.build()));
  struct Case {
    const char* what;
    uint32_t id;
    const char* message;
  };
  // An import id carries the module index above the low 20 bits: 77 is 0x4d, so module 77 with
  // symbol 5 gives 0x4d00005. Module 1 has a single import, symbol 0, which makes symbol 1 the
  // first id past its table.
  const Case cases[] = {
      {"module never registered", import_id(77, 5),
       "GUEST TRAP: host_import with an unknown import id (module 77, symbol 5) (0x4d00005)"},
      {"symbol past the module's table", import_id(1, 1),
       "GUEST TRAP: host_import with an unknown import id (module 1, symbol 1) (0x100001)"},
  };
  for (const Case& c : cases) {
    const test::ChildResult r = test::run_child([&] {
      Ctx ctx = make_ctx();
      host_import(&ctx, c.id);
    });
    ASSERT_FALSE(r.timed_out) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_TRUE(r.exited && r.code != 0) << c.what;
  }
}

TEST(AbiExports, UntranslatedInstructionEndsTheProcess) {
  const test::ChildResult r = test::run_child([] { guest_unimpl(0x7100001234ull, 0xd503201f, "hint"); });
  ASSERT_FALSE(r.timed_out);
  EXPECT_NE(r.err.find("UNTRANSLATED INSTRUCTION at 0x7100001234: d503201f (hint)"), std::string::npos) << r.err;
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 3);
}

TEST(AbiExports, CounterRegistersReadTheConsoleCounter) {
  Ctx ctx = make_ctx();
  EXPECT_EQ(guest_mrs(&ctx, kSysregCounterFrequency), 19200000u);
  const uint64_t first = guest_mrs(&ctx, kSysregPhysicalCounter);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The two reads use different registers, so the difference makes sense only if both follow one
  // counter. It is unsigned: a second value below the first would wrap to a huge number and fail
  // the upper bound of five seconds.
  const uint64_t second = guest_mrs(&ctx, kSysregVirtualCounter);
  // 20 ms at 19.2 MHz is 384,000 ticks; allow for a slow scheduler.
  EXPECT_GE(second - first, 384000u);
  EXPECT_LT(second - first, 19200000u * 5);
}

TEST(AbiExports, NewerConsoleCounterRunsAt31MHz) {
  // Must precede the read, as registering this game is what moves the frequency from the 19.2 MHz
  // expected above to 31.25 MHz.
  zolt_register_game_brv();
  Ctx ctx = make_ctx();
  EXPECT_EQ(guest_mrs(&ctx, kSysregCounterFrequency), 31250000u);
}

TEST(AbiExports, UnmodelledRegistersWarnOncePerRegisterAndDirection) {
  test::LogCapture log;
  Ctx ctx = make_ctx();
  ctx.cur_fn = 0x7100000abcull;
  // Three rounds would give three lines per access if warnings were not limited. Register 0xC082
  // is both read and written, so it earns one line for each direction.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(guest_mrs(&ctx, 0xC082), 0u);
    EXPECT_EQ(guest_mrs(&ctx, 0xDE82), 0u);
    guest_msr(&ctx, 0xC082, 0x55);
    guest_mrs(&ctx, kSysregCounterFrequency);
    guest_mrs(&ctx, kSysregPhysicalCounter);
  }
  EXPECT_EQ(log.count("MRS of system register 0xc082 (not modelled): returns 0 (in f_7100000abc)"), 1u);
  EXPECT_EQ(log.count("MRS of system register 0xde82 (not modelled)"), 1u);
  EXPECT_EQ(log.count("MSR to system register 0xc082 = 0x55 (not modelled): ignored (in f_7100000abc)"), 1u);
  // The text is a prefix, so it would match a warning about any register from 0xdf00 to 0xdf0f.
  EXPECT_EQ(log.count("system register 0xdf0"), 0u);
}

TEST(AbiExports, StoreExclusiveFailuresWarnAtTheThousandthAndHundredThousandth) {
  test::LogCapture log;
  Ctx ctx = make_ctx();
  ctx.cur_fn = 0x7100000200ull;
  // The last argument changes from 4 to -5 after 500 calls, so the 1000th call, at i = 999, must
  // report the state of that call and not of the first. The five calls past 100000 would expose a
  // warning that repeats.
  for (int i = 0; i < 100005; i++) stx_diag(&ctx, 0x7800000000ull, 1, 2, 3, i < 500 ? 4 : -5);
  EXPECT_EQ(ctx.stxr_failures, 100005u);
  EXPECT_EQ(log.count("STXR failing"), 2u);
  EXPECT_EQ(log.count("STXR failing 1000 times in f_7100000200: addr=7800000000 expected=1 seen=2 new=3 "
                      "(monitor lost, 5)"),
            1u);
  EXPECT_EQ(log.count("STXR failing 100000 times"), 1u);
}

uint32_t g_svc_number = 0;
// Starts at 1 so that the 0 expected later can only have come from the dispatcher.
uint64_t g_svc_pc = 1;
void fake_kernel(Ctx* ctx, uint32_t number, uint64_t pc) {
  g_svc_number = number;
  g_svc_pc = pc;
  ctx->x[0] = 0;
  ctx->x[1] = 0x1234;
}

TEST(AbiExports, SupervisorCallsReachTheInstalledDispatcher) {
  Ctx ctx = make_ctx();
  guest_svc(&ctx, 0x26);
  EXPECT_EQ(ctx.x[0], 0x4201u);  // no kernel yet: an unknown call

  detail::set_svc_dispatcher(fake_kernel);
  guest_svc(&ctx, 0x1e);
  EXPECT_EQ(g_svc_number, 0x1eu);
  EXPECT_EQ(g_svc_pc, 0u);
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(ctx.x[1], 0x1234u);
  // The dispatcher outlives the test, and the first half of this test depends on none being
  // installed.
  detail::set_svc_dispatcher(nullptr);
}

TEST(AbiExports, StartRecordFillsTheModuleTableInItsFixedOrder) {
  test::GameModules game;
  const NxModule* rtld = game.rtld.build();
  const NxModule* main = game.main.build();
  const NxModule* sdk = game.sdk.build();
  const NxModule* subsdk0 = game.subsdk0.build();
  const StartRecord start = test::start_record(rtld, main, sdk, subsdk0);
  modules_from_start(start);

  struct Row {
    const char* name;
    const NxModule* desc;
    uint64_t base;
  };
  const Row rows[] = {{"rtld", rtld, 0x7700000000ull},
                      {"main", main, 0x7100000000ull},
                      {"sdk", sdk, 0x7500000000ull},
                      {"subsdk0", subsdk0, 0x7600000000ull}};
  for (int i = 0; i < 4; i++) {
    EXPECT_STREQ(kModules[i].name, rows[i].name);
    EXPECT_EQ(kModules[i].descriptor, rows[i].desc);
    EXPECT_EQ(kModules[i].base, rows[i].base);
    // Fatal on failure, because the next line dereferences the pointer.
    ASSERT_NE(kModules[i].abi, nullptr);
    EXPECT_EQ(*kModules[i].abi, kAbiVersion);
  }
  EXPECT_STREQ(abi_source(), "recomp/include/kastrel/ctx.h, ABI version 3");
}

}  // namespace
}  // namespace zolt
