// The two loader calls, name resolution, the logging stub and the call
// statistics, driven through the loaders as the game drives them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/replace.h"
#include "guest/kit.h"
#include "guest/nvn_kit.h"
#include "nvn/front/nvn_loader.h"

namespace zolt::nvn::front {
namespace {

using test::nvn_call;
using test::nvn_proc;

// Checks how NVN names turn into callable addresses, and what a call does while its name has just
// a logging stub. Most tests go through bootstrap, which installs the shell before it looks up the
// loader's address; names are then resolved through that loader and called with a guest context.
// register_all_impls later puts the implementations behind addresses already handed out.
// Registrations and call counters live outside the tests, so the exact totals assume that no stub
// calls carry over from another test.
uint64_t bootstrap() {
  install();
  return hle_address("nvnBootstrapLoader");
}

TEST(NvnLoader, AnswersEveryTableNameWithOneAddressBeforeAndAfterImplementations) {
  test::LogCapture log;
  Ctx ctx = test::make_ctx();
  // x30 is the link register, which holds the return address. The log names the call instruction
  // four bytes before it, so 0x7100000104 is reported as 0x7100000100.
  ctx.x[30] = 0x7100000104ull;
  const uint64_t loader = bootstrap();
  static const char kProc[] = "nvnDeviceGetProcAddress";
  const uint64_t get_proc = nvn_call(ctx, loader, {kProc});
  EXPECT_NE(get_proc, 0u);
  EXPECT_EQ(log.count(strf("nvnBootstrapLoader(\"nvnDeviceGetProcAddress\") -> 0x%llx, caller=0x7100000100",
                           static_cast<unsigned long long>(get_proc))),
            1u);
  ctx.x[30] = 4;

  // A game keeps the addresses it was given, so those fetched before the families register must
  // stay valid and equal to those fetched afterwards.
  const uint64_t before = nvn_proc(ctx, loader, "nvnDeviceInitialize");
  const uint64_t cmd_before = nvn_proc(ctx, loader, "nvnCommandBufferBeginRecording");
  register_all_impls();
  EXPECT_EQ(nvn_proc(ctx, loader, "nvnDeviceInitialize"), before);
  EXPECT_EQ(nvn_proc(ctx, loader, "nvnCommandBufferBeginRecording"), cmd_before);
  EXPECT_EQ(nvn_proc(ctx, loader, "nvnBootstrapLoader"), loader);
  // This line dates from the install, before the families registered, so it reports 2 + 542 = 544
  // rows with two implemented. The count below is taken live.
  EXPECT_EQ(log.count("NVN shell installed: 544 entry points (2 implemented, 542 logging stubs), 37 object sizes"), 1u);
  // Every family has landed: each table row has its implementation.
  EXPECT_EQ(implemented_count(), 544u);
  EXPECT_EQ(log.count("implementation of"), 0u) << "a family's classes disagree with the table";
}

TEST(NvnLoader, StubLogsItsFirstCallsWithTheirArgumentsAndAnswersZero) {
  test::LogCapture log;
  Ctx ctx = test::make_ctx();
  const uint64_t get_integer = nvn_proc(ctx, bootstrap(), "nvnDeviceGetInteger");
  int32_t out = 0;
  for (int call = 1; call <= 4; ++call) {
    ctx.x[30] = 0x7100000204ull;
    // Fills v0 with a pattern so that the zero check proves the stub wrote all 16 bytes. A caller
    // expecting a float result reads this register instead of x0.
    std::memset(&ctx.v[0], 0x5A, 16);
    EXPECT_EQ(nvn_call(ctx, get_integer, {0x7100000040ull, 7, &out}), 0u);
    for (int b = 0; b < 16; ++b) ASSERT_EQ(ctx.v[0].b[b], 0) << "call " << call << " byte " << b;
  }
  const std::string text = "STUB nvnDeviceGetInteger(p=0x7100000040 i=7 p=0x";
  // Four calls leave three lines: at the default log level the stub falls silent after the third.
  EXPECT_EQ(log.count(text), 3u);
  EXPECT_EQ(log.count("returns 0, caller=0x7100000200, call #3"), 1u);
  EXPECT_EQ(log.count("call #4"), 0u);

  // At trace level the stub logs again, in a shorter form. The number continues at 5, which shows
  // that the silent fourth call was counted too.
  detail::g_log_threshold.store(static_cast<uint32_t>(LogLevel::trace));
  nvn_call(ctx, get_integer, {0, -1, 0});
  EXPECT_EQ(log.count("STUB nvnDeviceGetInteger(p=0x0 i=-1 p=0x0) caller=0x7100000200 call #5"), 1u);

  EXPECT_EQ(stub_calls_total(), 5u);
  EXPECT_EQ(stubs_called_distinct(), 1u);
}

TEST(NvnLoader, UnknownNvnNamesGetAStubByDefault) {
  test::LogCapture log;
  Ctx ctx = test::make_ctx();
  const uint64_t loader = bootstrap();
  const uint64_t stub = nvn_proc(ctx, loader, "nvnFutureEntryPoint");
  EXPECT_NE(stub, 0u);
  EXPECT_EQ(log.count("UNKNOWN NVN PROC requested by name: nvnFutureEntryPoint (not in the table): handing out a "
                      "logging stub"),
            1u);
  ctx.x[30] = 0x7100000304ull;
  EXPECT_EQ(nvn_call(ctx, stub, {1, 2, 3, 4}), 0u);
  EXPECT_EQ(log.count("UNKNOWN NVN PROC nvnFutureEntryPoint(x0=0x1 x1=0x2 x2=0x3 x3=0x4) returns 0, caller=0x7100000300, "
                      "call #1"),
            1u);
  EXPECT_EQ(stub_calls_total(), 0u);  // counted apart from the table's rows

  // A name without the nvn prefix gets null even under the default setting, which hands out stubs
  // for unknown nvn names.
  EXPECT_EQ(nvn_proc(ctx, loader, "vkCreateInstance"), 0u);
  EXPECT_EQ(log.count("NVN proc vkCreateInstance requested: not in the table, answering null"), 1u);
  const size_t lines = log.lines().size();
  EXPECT_EQ(nvn_proc(ctx, loader, ""), 0u);
  EXPECT_EQ(nvn_proc(ctx, loader, nullptr), 0u);
  EXPECT_EQ(log.lines().size(), lines + 4);  // the loaders' own debug lines, no warning
}

TEST(NvnLoader, UnknownNamesAnswerNullWhenTheSettingSaysSo) {
  // With this setting an unknown nvn name resolves to 0. That also makes the extra name below
  // testable, since a default stub would give it a nonzero address before its family had
  // registered.
  config_set("nvn", "unknown", "null");
  test::LogCapture log;
  Ctx ctx = test::make_ctx();
  const uint64_t loader = bootstrap();
  EXPECT_EQ(nvn_proc(ctx, loader, "nvnFutureEntryPoint"), 0u);
  EXPECT_EQ(log.count("NVN proc nvnFutureEntryPoint requested: not in the table, answering null"), 1u);
  EXPECT_EQ(nvn_proc(ctx, loader, "glClear"), 0u);

  // An extra implementation is answered only once its family registered.
  EXPECT_EQ(nvn_proc(ctx, loader, "nvnCommandBufferSetRecordingMode"), 0u);
  register_all_impls();
  EXPECT_NE(nvn_proc(ctx, loader, "nvnCommandBufferSetRecordingMode"), 0u);
}

// Does nothing; the registration test compares its address and does not call it.
void handler(Ctx*) {}

TEST(NvnLoader, RegistrationKeepsTableAndExtraNamesApart) {
  // Five refusals: a null handler or a name outside the table for register_impl, and a table name,
  // a null name or a null handler for register_extra_impl. The two names are then registered
  // properly, so a refused attempt must not block a later one.
  EXPECT_FALSE(register_impl("nvnDeviceInitialize", nullptr));
  EXPECT_FALSE(register_impl("nvnNotInTheTable", handler));
  EXPECT_FALSE(register_extra_impl("nvnDeviceInitialize", handler));
  EXPECT_FALSE(register_extra_impl(nullptr, handler));
  EXPECT_FALSE(register_extra_impl("nvnNotInTheTable", nullptr));
  EXPECT_TRUE(register_extra_impl("nvnNotInTheTable", handler));
  EXPECT_TRUE(register_impl("nvnDeviceInitialize", handler));
  EXPECT_EQ(hle_lookup("nvnDeviceInitialize"), handler);
  EXPECT_EQ(proc_address("nvnNotInTheTable"), hle_address("nvnNotInTheTable"));
  EXPECT_EQ(hle_lookup("nvnNotInTheTable"), handler);
}

TEST(NvnLoader, StatisticsCountStubCallsUntilTheImplementationArrives) {
  test::LogCapture log;
  Ctx ctx = test::make_ctx();
  const uint64_t loader = bootstrap();
  const uint64_t recording = nvn_proc(ctx, loader, "nvnCommandBufferIsRecording");
  const uint64_t finish = nvn_proc(ctx, loader, "nvnProgramInitialize");
  // Three calls here against one to the other stub give the two rows different counts, which the
  // checks on the called entries tell apart.
  for (int i = 0; i < 3; ++i) nvn_call(ctx, finish, {0});
  nvn_call(ctx, recording, {0});
  EXPECT_EQ(stubs_called_distinct(), 2u);

  register_all_impls();
  nvn_call(ctx, recording, {0});  // the implementation now: no stub call
  // 3 + 1 calls from before the registration; the call just made reached the implementation and
  // adds nothing.
  EXPECT_EQ(stub_calls_total(), 4u);
  // Both rows have their implementations now; the counts stay.
  EXPECT_EQ(stubs_called_distinct(), 0u);
  const std::vector<CallStat> called = called_entries();
  ASSERT_EQ(called.size(), 2u);
  EXPECT_STREQ(called[0].entry->name, "nvnProgramInitialize");
  EXPECT_EQ(called[0].count, 3u);
  EXPECT_TRUE(called[0].implemented);
  EXPECT_STREQ(called[1].entry->name, "nvnCommandBufferIsRecording");
  EXPECT_EQ(called[1].count, 1u);
  EXPECT_TRUE(called[1].implemented);
}

TEST(NvnLoader, ArgumentTextFollowsTheRowsClasses) {
  Ctx ctx = test::make_ctx();
  for (int i = 0; i < 8; ++i) ctx.x[i] = 0x10 + i;
  ctx.v[0].f32[0] = 1.5f;
  ctx.v[1].f64[0] = 0.25;
  // A row whose classes are unknown prints x0 to x7 raw, as there is nothing to say how many
  // arguments count.
  const Entry unknown{"nvnX", '?', "?", 2};
  EXPECT_EQ(describe_args(unknown, &ctx),
            "x0=0x10 x1=0x11 x2=0x12 x3=0x13 x4=0x14 x5=0x15 x6=0x16 x7=0x17");
  // Read as class i, the low 32 bits are signed, so 0xFFFFFFFE prints as -2. The same register
  // prints as 0xfffffffe under class p further down.
  ctx.x[1] = 0xFFFFFFFEull;
  // Integer and float arguments use up separate registers: p, i, S and l take x0 to x3 in turn,
  // while f and d take v0 and v1.
  const Entry mixed{"nvnX", 'v', "pifSld", 1};
  EXPECT_EQ(describe_args(mixed, &ctx), "p=0x10 i=-2 f=1.5 S=0x12 l=0x13 d=0.25");
  // Integer arguments past x7 print as "stack", yet the floats still come from v0 and v1. The last
  // one is 0 because v1 holds the double 0.25, whose low 32 bits are all zero.
  const Entry wide{"nvnX", 'v', "pppppppppff", 1};
  EXPECT_EQ(describe_args(wide, &ctx), "p=0x10 p=0xfffffffe p=0x12 p=0x13 p=0x14 p=0x15 p=0x16 p=0x17 stack f=1.5 f=0");
}

}  // namespace
}  // namespace zolt::nvn::front
