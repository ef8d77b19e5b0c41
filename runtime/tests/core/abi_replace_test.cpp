/*
 * Exercises the registry that gives replacement names their thunk addresses, and the calls made
 * through those addresses. A name enters through hle_register with a function, or through
 * hle_address as a stub when it is unknown. Thunks lie 16 bytes apart from kThunkBase in the order
 * names first appear, so the tests predict exact addresses and need a registry that starts empty.
 * Calls pass a Ctx whose x registers bring the arguments in and take the result out in x0.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/abi.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/ftrace.h"
#include "core/replace.h"
#include "guest/kit.h"
#include "guest/trace_file.h"

namespace zolt {
namespace {

using test::make_ctx;
using test::returns_one;
using test::returns_two;

void add_x1(Ctx* ctx) { ctx->x[0] += ctx->x[1]; }

std::string g_name_inside;
// Copies the name, because the current name changes again once the call returns. A null name
// becomes a text, since a std::string cannot be assigned from null.
void remember_current_name(Ctx*) { g_name_inside = hle_current_name() ? hle_current_name() : "(null)"; }

TEST(AbiReplace, ThunksAreNumberedInOrderAndKeepTheirAddress) {
  EXPECT_EQ(hle_register("first", returns_one), 0x7400000000ull);
  EXPECT_EQ(hle_register("second", returns_two), 0x7400000010ull);
  // Registering a known name swaps its function but keeps its thunk, so an address handed out
  // earlier now reaches the new function and the count stays at 2.
  EXPECT_EQ(hle_register("first", returns_two), 0x7400000000ull);
  EXPECT_EQ(hle_count(), 2u);

  Ctx ctx = make_ctx();
  EXPECT_EQ(test::call(ctx, 0x7400000000ull), 2u);  // the replaced function
  EXPECT_EQ(hle_lookup("first"), returns_two);
  EXPECT_EQ(hle_lookup("unknown"), nullptr);
}

TEST(AbiReplace, UnknownNameGetsAStubThunk) {
  hle_register("known", returns_one);
  // "known" holds index 0, so the new name gets index 1: 0x7400000000 + 16.
  EXPECT_EQ(hle_address("never_registered"), 0x7400000010ull);
  EXPECT_EQ(hle_address("known"), 0x7400000000ull);
  const auto rows = hle_list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].name, "never_registered");
  EXPECT_TRUE(rows[1].stub);
  EXPECT_EQ(rows[1].calls, 0u);
  EXPECT_FALSE(rows[0].stub);
}

TEST(AbiReplace, StubCallsReturnZeroAndAreLoggedSparsely) {
  test::LogCapture log;
  const uint64_t stub = hle_address("_ZN2nn3foo3barEv");
  Ctx ctx = make_ctx();
  for (int i = 0; i < 2500; i++) {
    // A nonzero value goes in before every call, so the zero afterwards must come from the stub.
    ctx.x[0] = 0x99;
    call_indirect(&ctx, stub);
    ASSERT_EQ(ctx.x[0], 0u);
  }
  // The first 20 calls are logged, then calls 1000 and 2000: 20 + 2 = 22 lines for 2500 calls.
  EXPECT_EQ(log.count("UNIMPLEMENTED import _ZN2nn3foo3barEv called"), 22u);
  EXPECT_EQ(log.count("(call #20,"), 1u);
  EXPECT_EQ(log.count("(call #21,"), 0u);
  EXPECT_EQ(log.count("(call #1000,"), 1u);
  EXPECT_EQ(log.count("(call #2000,"), 1u);
  EXPECT_EQ(hle_list().at(0).calls, 2500u);
}

TEST(AbiReplace, TraceLogsTheNamedReplacementsFirstCallsOnly) {
  setenv("ZOLT_HLE_TRACE", "traced", 1);
  setenv("ZOLT_HLE_TRACE_LIMIT", "3", 1);
  test::LogCapture log;
  const uint64_t traced = hle_register("traced", add_x1);
  const uint64_t other = hle_register("other", add_x1);
  Ctx ctx = make_ctx();
  // x30 is the link register, which the trace line prints as lr.
  ctx.x[30] = 0x7100000104ull;
  for (uint64_t i = 0; i < 5; i++) {
    test::call(ctx, traced, {i, 10, 0x22, 0x33});
    test::call(ctx, other, {i, 10});
  }
  EXPECT_EQ(log.count("hle-trace: "), 3u);
  EXPECT_EQ(log.count("#1 traced(x0=0x0 x1=0xa x2=0x22 x3=0x33) lr=0x7100000104 -> 0xa"), 1u);
  // The third call has i = 2, so add_x1 gives 2 + 10 = 0xc. The line shows x0 as it was before the
  // call, although the result is written over it.
  EXPECT_EQ(log.count("#3 traced(x0=0x2 x1=0xa x2=0x22 x3=0x33) lr=0x7100000104 -> 0xc"), 1u);
  EXPECT_EQ(log.count("other("), 0u);
}

TEST(AbiReplace, OnlyImplementedReplacementsBecomeLeaves) {
  const uint64_t stub = hle_address("leaf_stub");
  // Marking a stub has no effect that hle_leaf_fn shows: there is no function to hand out.
  hle_mark_leaf("leaf_stub");
  EXPECT_EQ(hle_leaf_fn(stub), nullptr);

  const uint64_t real = hle_register("leaf_real", returns_one);
  // Having a function is not enough; the name must also be marked.
  EXPECT_EQ(hle_leaf_fn(real), nullptr);
  hle_mark_leaf("leaf_real");
  EXPECT_EQ(hle_leaf_fn(real), returns_one);
  // Marking an unknown name must not create an entry, so the count stays at the two names above.
  hle_mark_leaf("not_a_name");
  EXPECT_EQ(hle_count(), 2u);
}

TEST(AbiReplace, ThunkQueriesStopAtTheThunkCount) {
  hle_register("only", returns_one);
  struct Case {
    uint64_t address;
    bool thunk;
    const char* name;
  };
  // With one name registered, the valid range is the 16 bytes from kThunkBase. Base + 8 still
  // falls in thunk 0, while base + 16 would be thunk 1, which does not exist yet.
  const Case cases[] = {
      {kThunkBase, true, "only"},
      {kThunkBase + 8, true, "only"},  // inside the thunk's 16 bytes
      {kThunkBase + 16, false, nullptr},
      {0x7100000000ull, false, nullptr},
      {0x7500000000ull + 16, false, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hle_is_thunk(c.address), c.thunk) << std::hex << c.address;
    if (c.name) {
      EXPECT_STREQ(hle_name_at(c.address), c.name);
    } else {
      EXPECT_EQ(hle_name_at(c.address), nullptr);
    }
  }
}

TEST(AbiReplace, RunningReplacementIsTheThreadsCurrentName) {
  const uint64_t t = hle_register("named_one", remember_current_name);
  // A name is set beforehand so the last check can tell restoring the outer name from merely
  // clearing it.
  hle_restore_current("outside");
  Ctx ctx = make_ctx();
  call_indirect(&ctx, t);
  EXPECT_EQ(g_name_inside, "named_one");
  EXPECT_STREQ(hle_current_name(), "outside");
}

// Sleeps 2 ms, well over the 0.1 ms limit; the same figure is the 2000000 ns lower bound checked
// on the events.
void takes_a_while(Ctx*) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
// With the frame trace on, a replacement call of 0.1 ms or more is an event
// of its own zone, "hle:" and its name; shorter calls leave none.
TEST(AbiReplace, SlowReplacementCallsAreTraceEventsOfTheirZone) {
  const uint64_t slow = hle_register("slow_one", takes_a_while);
  const uint64_t fast = hle_register("fast_one", returns_one);
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path = "/tmp/hle_trace_" + std::to_string(getpid()) + ".txt";
  config_set("prof", "trace", path.c_str());
  ft::start_from_config();
  ASSERT_TRUE(ft::on());
  Ctx ctx = make_ctx();
  for (int i = 0; i < 2; i++) {
    call_indirect(&ctx, slow);
    call_indirect(&ctx, fast);
  }
  std::map<std::string, std::vector<zolt::test::TraceEvent>> events;
  // Events reach the file some time after the calls, so it is read again every 10 ms until both
  // slow calls show or about 5 s have gone.
  for (int waited = 0; waited < 5000; waited += 10) {
    events = zolt::test::by_zone(zolt::test::read_trace(path));
    if (events["hle:slow_one"].size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::remove(path.c_str());
  ASSERT_EQ(events["hle:slow_one"].size(), 2u);
  for (const zolt::test::TraceEvent& e : events["hle:slow_one"]) EXPECT_GE(e.dur, 2000000u);
  // Uses count because indexing the map would insert the missing zone.
  EXPECT_EQ(events.count("hle:fast_one"), 0u);
}

TEST(AbiReplace, FullRegistryRefusesOneMoreName) {
  // Filling the registry happens in a child, so this process does not keep a full one. The exit
  // code tells which step failed.
  const test::ChildResult r = test::run_child(
      [] {
        char name[32];
        for (uint64_t i = 0; i < kMaxThunks; i++) {
          std::snprintf(name, sizeof name, "n%llu", static_cast<unsigned long long>(i));
          if (hle_address(name) == 0) std::_Exit(10);
        }
        if (hle_register("one_more", returns_one) != 0) std::_Exit(11);
        if (hle_address("and_another") != 0) std::_Exit(12);
        // A full registry still resolves the names it holds: n5 has index 5, so its thunk is at
        // kThunkBase + 80.
        if (hle_address("n5") != kThunkBase + 16 * 5) std::_Exit(13);
      },
      50000);
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  size_t errors = 0;
  // Starts one character past the last hit, so the same message is not counted twice.
  for (size_t at = r.err.find("out of HLE thunks (1048576)"); at != std::string::npos;
       at = r.err.find("out of HLE thunks", at + 1))
    errors++;
  EXPECT_EQ(errors, 2u);  // one per refused new name
}

}  // namespace
}  // namespace zolt
