#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/crash.h"
#include "core/ctx.h"
#include "core/diag_threads.h"
#include "guest/kit.h"
#include "reports_guest/run.h"
#include "win/exception.h"
#include "win/thread.h"

namespace {

using reportstest::count_of;
using reportstest::exists;
using reportstest::read_text;

std::string crash_file(const reportstest::GuestRun& r) { return read_text(r.dir + "/brv_crash.txt"); }

// Sections of every crash report, in their order.
void expect_sections_in_order(const std::string& text) {
  const char* sections[] = {"HOST EXCEPTION 0x",
                            "\n  in ",
                            "\nlast guest function entered: ",
                            "\nguest registers",
                            "\nguest frame chain (x29): ",
                            "\nhost call stack (innermost first):\n",
                            "\nguest call stack (innermost first):",
                            "\nthreads:\n",
                            "\nlast files opened (oldest first):\n",
                            "\nframe times"};
  size_t at = 0;
  for (const char* s : sections) {
    const size_t found = text.find(s, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << s << "\n" << text;
    at = found;
  }
}

TEST(CrashInGuest, GuestTrapOnRegisteredThread) {
  const reportstest::GuestRun r = reportstest::run_guest("trap");
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.code, 4) << r.output;
  const std::string text = crash_file(r);
  expect_sections_in_order(text);
  EXPECT_EQ(text.rfind("HOST EXCEPTION 0xE0000001 (GUEST TRAP) at host address 0x", 0), 0u) << text;
  EXPECT_NE(text.find(" on thread main (tid "), std::string::npos);
  EXPECT_NE(text.find("guest registers:\n  x0  0000000000000077   x1  0000000000000000   x2  0000000000000000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("   x20 0000000000000000\n"), std::string::npos);
  EXPECT_NE(text.find("\n  x30 0000007100001234\n  sp 0000007c00010000   tpidr "), std::string::npos) << text;
  EXPECT_NE(text.find("guest frame chain (x29): lr=0x7100001234 <- 0x7100002004 <- 0x7100003008\n"),
            std::string::npos)
      << text;
  const size_t gstack = text.find("guest call stack (innermost first):");
  const std::string guest_stack = text.substr(gstack, text.find('\n', gstack) - gstack);
  EXPECT_NE(guest_stack.find(" f_7100001000"), std::string::npos) << guest_stack;
  EXPECT_NE(text.find("\n  stale tid="), std::string::npos);
  EXPECT_NE(text.find(" guest_tid=7 lr=-\n"), std::string::npos) << "a context in freed memory counts as none";
  EXPECT_NE(text.find(" guest_tid=80 lr=0x7100001234\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] open romfs:/data/level1.bin\n"), std::string::npos);
  EXPECT_NE(text.find("frame times, last 30 s"), std::string::npos);
  EXPECT_NE(text.find("extra: crash section\n"), std::string::npos);
  EXPECT_EQ(text.find("extra: freeze only section"), std::string::npos);
  // The same report in the log and on standard error.
  EXPECT_NE(r.output.find("HOST EXCEPTION 0xE0000001 (GUEST TRAP)"), std::string::npos);
  EXPECT_NE(read_text(r.dir + "/brv.log").find("crash: guest frame chain (x29): lr=0x7100001234"), std::string::npos);
}

TEST(CrashInGuest, UntranslatedInstructionIsNamed) {
  const reportstest::GuestRun r = reportstest::run_guest("unimpl");
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.code, 4);
  const std::string text = crash_file(r);
  expect_sections_in_order(text);
  EXPECT_EQ(text.rfind("HOST EXCEPTION 0xE0000002 (UNTRANSLATED INSTRUCTION) at host address 0x", 0), 0u) << text;
  EXPECT_NE(text.find(" f_7100002000"), std::string::npos) << text;
}

TEST(CrashInGuest, NullReadOnUnregisteredThread) {
  const reportstest::GuestRun r = reportstest::run_guest("null-read");
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.code, 4);
  const std::string text = crash_file(r);
  expect_sections_in_order(text);
  EXPECT_EQ(text.rfind("HOST EXCEPTION 0xC0000005 at host address 0x", 0), 0u) << text;
  EXPECT_NE(text.find(" on thread unregistered (tid "), std::string::npos);
  EXPECT_NE(text.find("\n  reading address 0x0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("last guest function entered: (unknown: fault address is not inside lifted code)\n"),
            std::string::npos);
  EXPECT_NE(text.find("guest registers: (no guest context on this thread)\nguest frame chain (x29): (none)\n"),
            std::string::npos);
  EXPECT_NE(text.find("threads:\n  (none)\n"), std::string::npos);
  EXPECT_NE(text.find("last files opened (oldest first):\n  (none)\n"), std::string::npos);
}

TEST(CrashInGuest, TwoThreadsFaultingTogetherLeaveOneWholeReport) {
  const reportstest::GuestRun r = reportstest::run_guest("two-faults");
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.code, 4);
  const std::string text = crash_file(r);
  EXPECT_EQ(count_of(text, "HOST EXCEPTION"), 1u) << text;
  EXPECT_TRUE(text.size() > 20 && text.compare(text.size() - 20, 20, "END OF CRASH REPORT\n") == 0) << text;
  EXPECT_EQ(r.output.find("second exception"), std::string::npos) << r.output;
  EXPECT_FALSE(exists(r.dir + "/brv_crash.txt.tmp"));
}

TEST(CrashInGuest, FaultWhileWritingTheReportEndsTheProcess) {
  const reportstest::GuestRun r = reportstest::run_guest("fault-in-report");
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.output.find("zolt: second exception inside the crash handler, terminating\n"), std::string::npos)
      << r.output;
}

TEST(CrashInGuest, StackOverflowIsReportedFromAFreshStack) {
  const reportstest::GuestRun r = reportstest::run_guest("overflow");
  ASSERT_TRUE(r.exited) << r.signal << " " << r.output;
  EXPECT_EQ(r.code, 4);
  const std::string text = crash_file(r);
  EXPECT_EQ(text.rfind("HOST EXCEPTION 0xC00000FD at host address 0x", 0), 0u) << text;
  EXPECT_NE(text.find(" on thread deep (tid "), std::string::npos) << text;
  EXPECT_NE(text.find("(reports_guest_recurse+0x"), std::string::npos) << "the overflowing frames are named";
}

// ---- the report itself, in process ----------------------------------------------

EXCEPTION_RECORD access_violation(ULONG_PTR kind, ULONG_PTR address) {
  EXCEPTION_RECORD rec;
  std::memset(&rec, 0, sizeof rec);
  rec.ExceptionCode = 0xC0000005;
  rec.ExceptionAddress = 0x1234;
  rec.NumberParameters = 2;
  rec.ExceptionInformation[0] = kind;
  rec.ExceptionInformation[1] = address;
  return rec;
}

TEST(CrashReport, AccessLineNamesTheKindOfAccess) {
  CONTEXT ctx;
  std::memset(&ctx, 0, sizeof ctx);
  struct Case {
    ULONG_PTR kind;
    const char* want;
  };
  const Case cases[] = {{0, "  reading address 0x10\n"},
                        {1, "  writing address 0x10\n"},
                        {8, "  executing address 0x10\n"},
                        {3, "  accessing address 0x10\n"}};
  for (const Case& c : cases) {
    const std::string text = zolt::detail::crash_build_report(access_violation(c.kind, 0x10), ctx, GetCurrentThreadId());
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
  EXCEPTION_RECORD short_rec = access_violation(0, 0x10);
  short_rec.NumberParameters = 1;
  EXPECT_EQ(zolt::detail::crash_build_report(short_rec, ctx, GetCurrentThreadId()).find("address 0x10"),
            std::string::npos);
}

TEST(CrashReport, OtherCodesHaveNoName) {
  CONTEXT ctx;
  std::memset(&ctx, 0, sizeof ctx);
  EXCEPTION_RECORD rec;
  std::memset(&rec, 0, sizeof rec);
  rec.ExceptionCode = 0xC000001D;
  rec.ExceptionAddress = 0x7100000000ull;
  zolt::diag_register_thread("", nullptr, 0);
  const std::string text = zolt::detail::crash_build_report(rec, ctx, GetCurrentThreadId());
  EXPECT_EQ(text.rfind("HOST EXCEPTION 0xC000001D at host address 0x7100000000 on thread (unnamed) (tid ", 0), 0u)
      << text;
  EXPECT_NE(text.find("\n  in 0x7100000000\n"), std::string::npos);
  EXPECT_NE(text.find("host call stack (innermost first):\n  (none)\n"), std::string::npos);
  EXPECT_NE(text.find("guest call stack (innermost first): (none)\n"), std::string::npos);
}

TEST(CrashReport, DefaultPathIsNextToTheExecutable) {
  char exe[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(zolt::crash_report_path(), std::string(exe) + "_crash.txt");
  zolt::crash_install({"/tmp/elsewhere.txt", false, 4, nullptr, 0});
  EXPECT_EQ(zolt::crash_report_path(), "/tmp/elsewhere.txt");
}

}  // namespace
