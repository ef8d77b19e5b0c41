/*
 * Checks the crash report from two sides. The `CrashInGuest` tests have `run_guest` start a named
 * scenario that faults in a process of its own, then read the exit code, the output and the report
 * left in the run's folder. The `CrashReport` tests call `crash_build_report` directly with
 * hand-made exception records, which reaches cases that are hard to provoke with a real fault. The
 * last group also covers the extra sections other modules add, whose list is guarded by a mutex
 * that the crash path must never wait for.
 */
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/crash.h"
#include "core/ctx.h"
#include "core/diag_threads.h"
#include "core/watchdog.h"
#include "diag_child.h"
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
  // "guest registers" and "guest call stack" stop short of a line end because the text after them
  // differs: a list on the following lines, or a placeholder such as "(none)" on the same line.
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
    // A fatal assertion leaves only this helper, so the calling test goes on with its own checks.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << s << "\n" << text;
    // The next search starts at the beginning of this match, not its end, so that neighbouring
    // entries may share a newline.
    at = found;
  }
}

TEST(CrashInGuest, GuestTrapOnRegisteredThread) {
  const reportstest::GuestRun r = reportstest::run_guest("trap");
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.code, 4) << r.output;
  const std::string text = crash_file(r);
  expect_sections_in_order(text);
  // `rfind` with position 0 can match only at the start, so this is a prefix test: the report must
  // open with this line.
  EXPECT_EQ(text.rfind("HOST EXCEPTION 0xE0000001 (GUEST TRAP) at host address 0x", 0), 0u) << text;
  EXPECT_NE(text.find(" on thread main (tid "), std::string::npos);
  EXPECT_NE(text.find("guest registers:\n  x0  0000000000000077   x1  0000000000000000   x2  0000000000000000\n"),
            std::string::npos)
      << text;
  // Registers stand three to a row, so x20, like x2, closes its row, while x30 begins one.
  EXPECT_NE(text.find("   x20 0000000000000000\n"), std::string::npos);
  EXPECT_NE(text.find("\n  x30 0000007100001234\n  sp 0000007c00010000   tpidr "), std::string::npos) << text;
  // The chain starts with the link register, the same value as x30 above, and then gives the
  // return addresses found by following x29 from frame to frame.
  EXPECT_NE(text.find("guest frame chain (x29): lr=0x7100001234 <- 0x7100002004 <- 0x7100003008\n"),
            std::string::npos)
      << text;
  const size_t gstack = text.find("guest call stack (innermost first):");
  // Cut down to the one line, because the function name could also appear elsewhere in the report
  // and hide an empty guest stack.
  const std::string guest_stack = text.substr(gstack, text.find('\n', gstack) - gstack);
  EXPECT_NE(guest_stack.find(" f_7100001000"), std::string::npos) << guest_stack;
  EXPECT_NE(text.find("\n  stale tid="), std::string::npos);
  EXPECT_NE(text.find(" guest_tid=7 lr=-\n"), std::string::npos) << "a context in freed memory counts as none";
  EXPECT_NE(text.find(" guest_tid=80 lr=0x7100001234\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] open romfs:/data/level1.bin\n"), std::string::npos);
  EXPECT_NE(text.find("frame times, last 30 s"), std::string::npos);
  EXPECT_NE(text.find("extra: crash section\n"), std::string::npos);
  // Sections registered for freeze reports only must stay out of a crash report.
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
  // The second of the two guest codes. The function holding the instruction must be named too, so
  // the place can be found from the report alone.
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
  // A thread outside the registry has no context to read, so the registers and the frame chain
  // become placeholders, yet each heading is still there for `expect_sections_in_order`.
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
  // The file must hold one report from its first line to its end mark; a second one, or a mix of
  // both threads' text, would fail here.
  EXPECT_EQ(count_of(text, "HOST EXCEPTION"), 1u) << text;
  // The end mark is 20 characters with its newline. The size test comes first because `size() -
  // 20` would wrap around on a shorter text.
  EXPECT_TRUE(text.size() > 20 && text.compare(text.size() - 20, 20, "END OF CRASH REPORT\n") == 0) << text;
  // That message belongs to a fault inside the handler itself. A second thread that faults
  // meanwhile must not be mistaken for one.
  EXPECT_EQ(r.output.find("second exception"), std::string::npos) << r.output;
  EXPECT_FALSE(exists(r.dir + "/brv_crash.txt.tmp"));
}

TEST(CrashInGuest, FaultWhileWritingTheReportEndsTheProcess) {
  const reportstest::GuestRun r = reportstest::run_guest("fault-in-report");
  ASSERT_TRUE(r.exited) << r.output;
  // Even a broken report ends with the usual exit code, so whoever started the process still sees
  // a crash. The report file is not checked here, only the code and the message.
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.output.find("zolt: second exception inside the crash handler, terminating\n"), std::string::npos)
      << r.output;
}

TEST(CrashInGuest, StackOverflowIsReportedFromAFreshStack) {
  const reportstest::GuestRun r = reportstest::run_guest("overflow");
  // The signal is printed because a handler running on the exhausted stack would fault again, and
  // the process would then be killed instead of exiting.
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
  // An access violation carries two parameters, the kind of access and the address.
  // `NumberParameters` says how many of them are valid.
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
  // 0, 1 and 8 are read, write and execute. 3 is none of these and must fall back to the neutral
  // wording.
  const Case cases[] = {{0, "  reading address 0x10\n"},
                        {1, "  writing address 0x10\n"},
                        {8, "  executing address 0x10\n"},
                        {3, "  accessing address 0x10\n"}};
  for (const Case& c : cases) {
    const std::string text = zolt::detail::crash_build_report(access_violation(c.kind, 0x10), ctx, GetCurrentThreadId());
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
  EXCEPTION_RECORD short_rec = access_violation(0, 0x10);
  // The address is still in the record, but the count no longer covers it, so the access line must
  // be left out.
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
  // Registered with an empty name, which must read "(unnamed)" and not "unregistered".
  zolt::diag_register_thread("", nullptr, 0);
  const std::string text = zolt::detail::crash_build_report(rec, ctx, GetCurrentThreadId());
  EXPECT_EQ(text.rfind("HOST EXCEPTION 0xC000001D at host address 0x7100000000 on thread (unnamed) (tid ", 0), 0u)
      << text;
  // An address that belongs to no known function is printed as a bare number.
  EXPECT_NE(text.find("\n  in 0x7100000000\n"), std::string::npos);
  EXPECT_NE(text.find("host call stack (innermost first):\n  (none)\n"), std::string::npos);
  EXPECT_NE(text.find("guest call stack (innermost first): (none)\n"), std::string::npos);
}

std::string crash_section() { return "extra: for crash reports\n"; }
std::string freeze_section() { return "extra: for freeze reports only\n"; }
std::string late_section() { return "extra: added while the list was read\n"; }
// A provider that takes the list's lock itself: it must be called after the
// list was copied and its lock let go.
std::string adding_section() {
  // Adds its section on the first call only; otherwise each report would lengthen the list.
  static bool added = false;
  if (!added) {
    added = true;
    zolt::diag_add_report(&late_section, true);
  }
  return "extra: adds a section\n";
}

// The crash report only tries the lock of the extra section list: while
// another thread holds it (a thread that crashed while registering, or one
// suspended there), the report goes on without those sections and never
// waits; once the lock is free they come back.
TEST(CrashReport, ExtraSectionsAreSkippedWhileAnotherThreadHoldsTheirList) {
  const std::string err = diagtest::run_in_child([]() -> std::string {
    CONTEXT ctx;
    std::memset(&ctx, 0, sizeof ctx);
    const EXCEPTION_RECORD rec = access_violation(0, 0x10);
    zolt::diag_add_report(&crash_section, true);
    zolt::diag_add_report(&freeze_section, false);
    if (zolt::diag_crash_extra_reports() != crash_section()) return "crash sections: " + zolt::diag_crash_extra_reports();

    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
      // Taken before `mu` and kept through the wait below, which lets go of `mu` only. The list
      // therefore stays locked until `release` is set.
      std::lock_guard list(zolt::detail::report_list_mutex());
      std::unique_lock g(mu);
      held = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    });
    {
      std::unique_lock g(mu);
      // Nothing may be measured before the holder really has the list, or the calls below could
      // find the lock free.
      cv.wait(g, [&] { return held; });
    }
    // Both calls run on threads of their own, so a call that blocks shows up as a timeout instead
    // of hanging the test.
    auto sections = std::async(std::launch::async, [] { return zolt::diag_crash_extra_reports(); });
    auto report = std::async(std::launch::async, [&] {
      return zolt::detail::crash_build_report(rec, ctx, GetCurrentThreadId());
    });
    const bool answered = sections.wait_for(std::chrono::seconds(3)) == std::future_status::ready &&
                          report.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    {
      // The holder is let go before any result is judged. An early return would otherwise hang,
      // since a joinable thread must be joined and the futures from `std::async` wait for their
      // task when destroyed.
      std::lock_guard g(mu);
      release = true;
    }
    cv.notify_all();
    holder.join();
    if (!answered) return std::string("the crash report waited for the section list");
    if (const std::string s = sections.get(); !s.empty()) return "sections while the list is held: " + s;
    // "frame times" comes last in the report, so finding it shows that the rest was written
    // without the sections.
    if (const std::string r = report.get(); r.find("extra: ") != std::string::npos || r.find("frame times") ==
                                                                                             std::string::npos) {
      return "report while the list is held:\n" + r;
    }

    const std::string whole = zolt::detail::crash_build_report(rec, ctx, GetCurrentThreadId());
    if (whole.find(crash_section()) == std::string::npos || whole.find(freeze_section()) != std::string::npos) {
      return "report once the list is free:\n" + whole;
    }
    zolt::diag_add_report(&adding_section, true);
    const std::string first = zolt::diag_crash_extra_reports();
    // `late_section` was added while this call went through its copy of the list, so it is missing
    // here and first appears in the next call, after the other two.
    if (first != crash_section() + adding_section()) return "with the adding section: " + first;
    const std::string next = zolt::diag_crash_extra_reports();
    if (next != crash_section() + adding_section() + late_section()) return "the added section: " + next;
    return std::string();
  });
  EXPECT_EQ(err, "");
}

TEST(CrashReport, DefaultPathIsNextToTheExecutable) {
  char exe[4096] = {0};
  // `readlink` writes no terminating zero; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // Read before `crash_install`, which replaces the default path.
  EXPECT_EQ(zolt::crash_report_path(), std::string(exe) + "_crash.txt");
  zolt::crash_install({"/tmp/elsewhere.txt", false, 4, nullptr, 0});
  EXPECT_EQ(zolt::crash_report_path(), "/tmp/elsewhere.txt");
}

}  // namespace
