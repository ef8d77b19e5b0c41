// Supervisor-call dispatch through guest_svc: counters, the unknown-call
// answer and its sparse logging, the summary, hooks, the short road of
// threads the kernel does not know, wait sites, the IPC
// group's port connection, and the system counter behind guest_mrs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/abi.h"
#include "core/config.h"
#include "core/ftrace.h"
#include "core/hitch.h"
#include "guest/guest_thread.h"
#include "guest/kit.h"
#include "guest/trace_file.h"
#include "kernel/counter.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/svc.h"
#include "kernel/thread.h"
#include "kernel_util.h"

namespace {

namespace kernel = zolt::kernel;
using zolt::test::make_ctx;

class SvcDispatch : public ::testing::Test {
 protected:
  void SetUp() override { zolt::svc_init(); }
  uint64_t call(uint32_t number) {
    guest_svc(&ctx, number);
    return ctx.x[0];
  }
  zolt::test::LogCapture log;
  Ctx ctx = make_ctx();
};

TEST_F(SvcDispatch, UnknownCallIsCountedAnsweredAndLoggedWithItsFirstArguments) {
  for (int i = 0; i < 8; ++i) ctx.x[i] = 0x10 + i;
  ctx.x[30] = 0x7100001234;
  ctx.cur_fn = 0x7100001000;
  EXPECT_EQ(call(0x20), kernel::kResultNotImplemented);
  EXPECT_EQ(zolt::svc_call_count(0x20), 1u);
  EXPECT_EQ(log.count("UNKNOWN SVC 0x20 (SendSyncRequestLight) #1 x0=10 x1=11 x2=12 x3=13 x4=14 x5=15 x6=16 x7=17 "
                      "caller: lr=7100001234 pc=0 in f_7100001000 thread ?"),
            1u);
  ctx.x[1] = 0x99;
  call(0x20);
  const auto records = zolt::svc_unknown_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count, 2u);
  EXPECT_EQ(records[0].x[1], 0x11u) << "the first call's registers are kept";
  EXPECT_EQ(records[0].lr, 0x7100001234u);
  EXPECT_EQ(ktest::gauge("kernel.svc_unknown_kinds"), 1);
}

TEST_F(SvcDispatch, NumberAbove255IsNotCountedButSummarised) {
  EXPECT_EQ(call(0x300), kernel::kResultNotImplemented);
  EXPECT_EQ(log.count("UNKNOWN SVC 0x300 (?) #1"), 1u);
  EXPECT_EQ(zolt::svc_summary(), "svc: 0 calls, 0 distinct, 1 unknown [0x300 ? x1]");
  EXPECT_EQ(ktest::gauge("kernel.svc_calls"), 0);
}

TEST_F(SvcDispatch, UnknownCallsAreLoggedUpToTheLimitThenEveryThousandth) {
  for (int i = 0; i < 2000; ++i) call(0x23);
  EXPECT_EQ(log.count("UNKNOWN SVC 0x23 (SendAsyncRequestWithUserBuffer)"), 102u);
  EXPECT_EQ(log.count("#1000 "), 1u);
  EXPECT_EQ(log.count("#2000 "), 1u);
  EXPECT_EQ(log.count("#101 "), 0u);
}

TEST_F(SvcDispatch, UnknownLogLimitComesFromTheSetting) {
  zolt::config_set("svc", "unknown_log_limit", "3");
  for (int i = 0; i < 1000; ++i) call(0x39);
  EXPECT_EQ(log.count("UNKNOWN SVC 0x39 (CreateIoPool)"), 4u);
}

TEST_F(SvcDispatch, SummaryNamesTheThreeBusiestCalls) {
  for (int i = 0; i < 10; ++i) call(0x1E);
  for (int i = 0; i < 5; ++i) call(0x32);
  call(0x36);
  EXPECT_EQ(zolt::svc_summary(),
            "svc: 16 calls, 3 distinct, 0 unknown (most: GetSystemTick x10 SetThreadActivity x5 "
            "SynchronizePreemptionState x1)");
  EXPECT_EQ(ktest::gauge("kernel.svc_calls"), 16);
  for (int i = 0; i < 3; ++i) call(0x20);
  EXPECT_EQ(zolt::svc_summary(),
            "svc: 19 calls, 4 distinct, 3 unknown (most: GetSystemTick x10 SetThreadActivity x5 "
            "SendSyncRequestLight x3) [0x20 SendSyncRequestLight x3]");
}

TEST_F(SvcDispatch, InitRegistersOnceAndNamesFollowTheConsole) {
  const struct {
    uint32_t number;
    const char* name;
  } names[] = {{0x01, "SetHeapSize"}, {0x1F, "ConnectToNamedPort"}, {0x45, "CreateEvent"},
               {0x91, "UnmapInsecurePhysicalMemory"}, {0x38, "?"}, {0x6E, "?"}, {0xFF, "?"}};
  for (const auto& n : names) EXPECT_STREQ(zolt::svc_name(n.number), n.name) << n.number;
}

TEST(SvcDispatchInit, LogsHowManyHandlersItRegistered) {
  zolt::test::LogCapture log;
  zolt::svc_init();
  zolt::svc_init();
  EXPECT_EQ(log.count("SVC handlers registered"), 1u);
  // The thread and IPC groups alone are 32; the memory and information
  // groups add theirs where they are built in.
  size_t n = 0;
  for (const auto& line : log.lines()) {
    const size_t at = line.find(" SVC handlers registered");
    if (at != std::string::npos) n = std::stoul(line.substr(line.rfind(' ', at - 1) + 1));
  }
  EXPECT_GE(n, 32u);
}

int g_hook_calls = 0;

TEST_F(SvcDispatch, BusyHookRunsBeforeEveryCall) {
  zolt::svc_set_busy_hook([] { ++g_hook_calls; });
  call(0x1E);
  call(0x20);
  zolt::svc_set_busy_hook(nullptr);
  call(0x1E);
  EXPECT_EQ(g_hook_calls, 2);
}

TEST_F(SvcDispatch, GuestThreadCallsAreCountedOnTheThread) {
  zolt::test::GuestThread t([](Ctx& c) {
    for (int i = 0; i < 3; ++i) guest_svc(&c, 0x1E);
  });
  ASSERT_TRUE(t.join());
  EXPECT_EQ(t.thread()->svc_count, 3u);
  EXPECT_GE(t.thread()->svc_processor.load(), 0);
}

// Calls from a thread the kernel does not know skip the dispatcher once the
// first has gone through it; adopting the thread sends them back.
TEST_F(SvcDispatch, AThreadAdoptedAfterItsFirstCallsIsCountedOnItsKernelThread) {
  for (int i = 0; i < 3; ++i) call(0x1E);
  ASSERT_NE(zolt::test::adopt_main_thread(), 0u);
  Ctx* main = kernel::current_ctx();
  guest_svc(main, 0x1E);
  guest_svc(main, 0x1E);
  EXPECT_EQ(kernel::current_thread()->svc_count, 2u);
  EXPECT_EQ(zolt::svc_call_count(0x1E), 5u);
}

TEST_F(SvcDispatch, SystemTickAndCounterRegistersReadTheKernelCounter) {
  const uint64_t before = kernel::system_tick();
  const uint64_t tick = call(0x1E);
  const uint64_t mrs = guest_mrs(&ctx, zolt::kSysregVirtualCounter);
  const uint64_t after = kernel::system_tick();
  EXPECT_LE(before, tick);
  EXPECT_LE(tick, mrs);
  EXPECT_LE(mrs, after);
  EXPECT_EQ(guest_mrs(&ctx, zolt::kSysregCounterFrequency), kernel::tick_hz());
}

TEST_F(SvcDispatch, ConnectToNamedPortReadsTheNameFromGuestMemory) {
  // Two host pages each, the second taken away whole.
  const uint64_t hp = ktest::host_page();
  const uint64_t page = zolt::mem::alloc_kernel(2 * hp, hp);
  const uint64_t page2 = zolt::mem::alloc_kernel(2 * hp, hp);
  auto put = [&](uint64_t at, const char* text) { std::memcpy(reinterpret_cast<void*>(at), text, strlen(text) + 1); };
  put(page, "");
  put(page + 0x10, "sm:");
  // Names that end at the last byte before unmapped memory, with and
  // without their terminator inside the mapped page.
  put(page + hp - 4, "sm:");
  std::memcpy(reinterpret_cast<void*>(page2 + hp - 3), "xyz", 3);
  ASSERT_TRUE(zolt::mem::decommit(page + hp, hp));
  ASSERT_TRUE(zolt::mem::decommit(page2 + hp, hp));
  const struct {
    const char* name;
    uint64_t address;
    uint32_t result;
  } cases[] = {
      {"null", 0, kernel::kResultInvalidAddress},
      {"empty", page, kernel::kResultInvalidAddress},
      {"unmapped", ktest::kUnmapped, kernel::kResultInvalidAddress},
      {"sm:", page + 0x10, 0},
      {"sm: at the end of a page", page + hp - 4, 0},
      {"running into unmapped memory", page2 + hp - 3, kernel::kResultInvalidAddress},
  };
  for (const auto& c : cases) {
    ctx.x[1] = c.address;
    EXPECT_EQ(call(0x1F), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_GE(ctx.x[1], kernel::kFirstHandle) << c.name;
    } else {
      EXPECT_EQ(ctx.x[1], 0u) << c.name;
    }
  }
  EXPECT_EQ(log.count("ConnectToNamedPort(sm:) -> handle"), 2u);
}

// Each reading moves the call clock on by the step, so a call lasts exactly
// one step however busy the machine is.
std::atomic<uint64_t> g_clock_ns{1000000000}, g_clock_step_ns{0};
uint64_t stepping_clock() { return g_clock_ns.fetch_add(g_clock_step_ns.load()) + g_clock_step_ns.load(); }

TEST_F(SvcDispatch, WaitSitesRecordSlowCallsWithTheirRequestedTime) {
  zolt::config_set("diag", "wait_sites", "1");
  ASSERT_NE(zolt::test::adopt_main_thread(), 0u);
  zolt::detail::svc_set_call_clock(stepping_clock);
  Ctx* main = kernel::current_ctx();
  g_clock_step_ns = 1500000;
  main->x[0] = 1000000;  // SleepThread(1 ms), taking 1.5 ms
  guest_svc(main, 0x0B);
  g_clock_step_ns = 19999;
  main->x[0] = 0;
  guest_svc(main, 0x1E);  // just below 20 us: not a wait site
  zolt::detail::svc_set_call_clock(nullptr);
  const auto sites = zolt::detail::svc_wait_sites();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].thread, "main");
  EXPECT_EQ(sites[0].number, 0x0Bu);
  EXPECT_EQ(sites[0].calls, 1u);
  EXPECT_EQ(sites[0].requested_ns, 1000000u);
  EXPECT_EQ(sites[0].total_ns, 1500000u);
}

// Every 10 s the wait sites are reported, largest total first: the eight
// largest of any thread, then only the guest main thread's, until eight of
// its entries are out in all; then the window starts again, empty.
TEST_F(SvcDispatch, WaitSiteReportNamesTheLargestThenTheMainThreadsLargest) {
  zolt::config_set("diag", "wait_sites", "1");
  ASSERT_NE(zolt::test::adopt_main_thread(), 0u);
  zolt::detail::svc_set_call_clock(stepping_clock);
  struct Site {
    uint32_t number;
    uint64_t ms;  // the call's whole time
  };
  auto run = [](Ctx& c, const std::vector<Site>& sites) {
    for (const Site& s : sites) {
      for (int r = 0; r < 31; ++r) c.x[r] = 0;  // no sites in the main module, no output pointers
      g_clock_step_ns = s.ms * 1000000;
      guest_svc(&c, s.number);
    }
  };
  const std::vector<Site> main_sites = {{0x2A, 95}, {0x2B, 50}, {0x80, 49}, {0x30, 48}, {0x31, 47},
                                        {0x37, 46}, {0x6F, 45}, {0x36, 44}, {0x29, 43}, {0x06, 42}};
  const std::vector<Site> other_sites = {{0x10, 100}, {0x24, 90}, {0x25, 89}, {0x0C, 88},
                                         {0x0E, 87},  {0x7C, 86}, {0x32, 85}};
  uint64_t steps_ms = 0;
  for (const auto* list : {&main_sites, &other_sites})
    for (const Site& s : *list) steps_ms += s.ms;
  run(*kernel::current_ctx(), main_sites);
  EXPECT_EQ(zolt::detail::svc_wait_sites().size(), main_sites.size()) << "not reported before 10 s";
  EXPECT_EQ(log.count("wait sites over"), 0u);
  std::thread([&] {
    Ctx c = make_ctx();
    run(c, other_sites);
    run(c, {{0x1E, 6000}});  // ends the window: 12 s after the first call ended
  }).join();
  zolt::detail::svc_set_call_clock(nullptr);

  // Each call reads the clock twice, a step each; the window runs from the
  // first call's end to the last one's.
  char header[160];
  std::snprintf(header, sizeof header,
                "wait sites over %.1f s (svc >= 20 us): the 8 largest, then the guest main thread's 8 largest",
                double(2 * (steps_ms - 95 + 6000)) / 1e3);
  EXPECT_EQ(log.count(header), 1u) << header;
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"?", "GetSystemTick"},
      {"?", "GetCurrentProcessorNumber"},
      {"main", "FlushEntireDataCache"},
      {"?", "GetProcessId"},
      {"?", "GetThreadId"},
      {"?", "GetThreadPriority"},
      {"?", "GetThreadCoreMask"},
      {"?", "GetProcessInfo"},
      // past the first eight only the main thread's, seven more of them
      {"main", "FlushDataCache"},
      {"main", "SetGpuMemoryAttribute"},
      {"main", "GetResourceLimitLimitValue"},
      {"main", "GetResourceLimitCurrentValue"},
      {"main", "GetResourceLimitPeakValue"},
      {"main", "GetSystemInfo"},
      {"main", "SynchronizePreemptionState"},
  };
  std::vector<std::string> rows;
  for (const std::string& line : log.lines())
    if (line.find(" ms/s ") != std::string::npos) rows.push_back(line);
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    char start[64];
    std::snprintf(start, sizeof start, "  %-14s %-26s ", expected[i].first, expected[i].second);
    EXPECT_NE(rows[i].find(start), std::string::npos) << i << ": " << rows[i];
  }
  EXPECT_TRUE(zolt::detail::svc_wait_sites().empty()) << "a report starts the next window empty";
}

// The calls the dispatcher times leave the short road, also on a thread
// that has taken it: the presenting thread's, and every call once the frame
// trace is on.
std::atomic<uint64_t> g_ticks{0};
uint64_t stepping_ticks() { return g_ticks += 1000; }

TEST_F(SvcDispatch, APresentingThreadsCallsAreTimedAfterItTookTheShortRoad) {
  zolt::detail::hitch_set_clock(stepping_ticks);
  uint64_t timed = 0;
  std::thread([&] {
    Ctx c = make_ctx();
    guest_svc(&c, 0x1E);
    guest_svc(&c, 0x1E);  // on the short road
    zolt::hitch_note_game_present();
    const uint64_t before = zolt::detail::hitch_phase_total(zolt::kHitchPresenterSyscalls);
    guest_svc(&c, 0x1E);
    timed = zolt::detail::hitch_phase_total(zolt::kHitchPresenterSyscalls) - before;
  }).join();
  zolt::detail::hitch_set_clock(nullptr);
  EXPECT_EQ(timed, 1000u) << "one call between two readings of the clock";
  EXPECT_EQ(zolt::svc_call_count(0x1E), 3u);
}

// The presenting thread's time in the IPC calls and in the waiting calls is
// also added to their own phases of the hitch line; other calls only to the
// system-call phase.
TEST_F(SvcDispatch, APresentingThreadsIpcAndWaitCallsHaveTheirOwnPhases) {
  zolt::detail::hitch_set_clock(stepping_ticks);
  struct Case {
    uint32_t number;
    bool ipc, wait;
  };
  const Case cases[] = {{0x1E, false, false}, {0x16, false, false}, {0x21, true, false},
                        {0x22, true, false},  {0x0B, false, true},  {0x18, false, true}};
  std::vector<std::string> wrong;
  std::thread([&] {
    zolt::hitch_note_game_present();
    for (const Case& k : cases) {
      Ctx c = make_ctx();  // zero arguments: each of these calls returns at once
      const uint64_t sys = zolt::detail::hitch_phase_total(zolt::kHitchPresenterSyscalls);
      const uint64_t ipc = zolt::detail::hitch_phase_total(zolt::kHitchIpc);
      const uint64_t wait = zolt::detail::hitch_phase_total(zolt::kHitchWaits);
      guest_svc(&c, k.number);
      const uint64_t d_sys = zolt::detail::hitch_phase_total(zolt::kHitchPresenterSyscalls) - sys;
      const uint64_t d_ipc = zolt::detail::hitch_phase_total(zolt::kHitchIpc) - ipc;
      const uint64_t d_wait = zolt::detail::hitch_phase_total(zolt::kHitchWaits) - wait;
      if (d_sys == 0 || d_ipc != (k.ipc ? d_sys : 0) || d_wait != (k.wait ? d_sys : 0)) {
        char text[96];
        std::snprintf(text, sizeof text, "0x%02X: system calls %llu, ipc %llu, waits %llu", k.number,
                      static_cast<unsigned long long>(d_sys), static_cast<unsigned long long>(d_ipc),
                      static_cast<unsigned long long>(d_wait));
        wrong.push_back(text);
      }
    }
  }).join();
  zolt::detail::hitch_set_clock(nullptr);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}
TEST_F(SvcDispatch, TheFrameTraceTimesTheCallsOfAThreadOnTheShortRoad) {
  const std::string path = "/tmp/svc_trace_" + std::to_string(getpid()) + ".txt";
  zolt::config_set("prof", "trace", path.c_str());
  std::vector<zolt::test::TraceEvent> events;
  std::thread([&] {
    Ctx c = make_ctx();
    guest_svc(&c, 0x1E);
    guest_svc(&c, 0x1E);  // on the short road
    zolt::ft::start_from_config();
    ASSERT_TRUE(zolt::ft::on());
    zolt::detail::svc_set_call_clock(stepping_clock);
    g_clock_step_ns = 200000;  // over the trace's least event
    guest_svc(&c, 0x1E);
    zolt::detail::svc_set_call_clock(nullptr);
  }).join();
  ktest::eventually([&] {
    events = zolt::test::by_zone(zolt::test::read_trace(path))["svc"];
    return !events.empty();
  });
  std::remove(path.c_str());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].arg, 0x1Eu);
  EXPECT_EQ(events[0].dur, 200000u);
}

}  // namespace
