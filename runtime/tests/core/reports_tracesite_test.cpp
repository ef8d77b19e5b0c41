/*
 * Drives trace sites: code addresses whose hits log a line of registers and nearby memory. Two
 * tests call the hit handler directly with a made-up context and read the captured log, one arms
 * sites from the config list and watches the hook count, and the last runs a child guest and reads
 * its log file. Hits are numbered through a counter the caller passes in, so a fresh counter
 * starts again at #1.
 */
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/ctx.h"
#include "core/hooks.h"
#include "core/tracesite.h"
#include "guest/kit.h"
#include "kernel/mem.h"
#include "reports_guest/run.h"

namespace {

using reportstest::read_text;

constexpr uint64_t kSite = 0x7100000010ull;

// 300 hits give 53 lines: numbers 1 to 50, then 64, 128 and 256. The counter still advances on
// hits that log nothing.
TEST(TraceSites, FirstHitsUpToTheLimitThenPowersOfTwo) {
  zolt::test::LogCapture log;
  Ctx ctx = zolt::test::make_ctx();
  std::atomic<uint32_t> counter{0};
  for (int i = 0; i < 300; ++i) EXPECT_EQ(zolt::detail::trace_site_hit(&ctx, kSite, &counter), 0);
  std::vector<uint32_t> logged;
  for (const std::string& line : log.lines()) {
    const size_t at = line.find("site 7100000010 #");
    // The searched text is 17 characters long, so at + 17 is the first digit of the hit number;
    // stoul stops at the first character that is no digit.
    if (at != std::string::npos) logged.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + 17))));
  }
  std::vector<uint32_t> want;
  for (uint32_t n = 1; n <= 50; ++n) want.push_back(n);
  for (uint32_t n : {64u, 128u, 256u}) want.push_back(n);
  EXPECT_EQ(logged, want);
  EXPECT_EQ(counter.load(), 300u);
}

TEST(TraceSites, LineShowsRegistersAndGuardedMemoryWords) {
  zolt::test::LogCapture log;
  // Seven entries go in and four come out: x32, q7 and the bare x are dropped. Offsets may be hex
  // or decimal but print in decimal, so x19+0x10 shows as x19+16.
  zolt::config_set("diag", "trace_peek", "x19+0x10 sp-8 x32 x5 q7 x x20+16");
  const uint64_t guest = zolt::mem::alloc_kernel(0x1000, 0x1000);  // mapped, inside the window
  ASSERT_NE(guest, 0u);
  auto* words = reinterpret_cast<uint64_t*>(guest);
  words[0] = 0xaa;
  words[1] = 0xbb;
  words[2] = 0xcc;
  static uint64_t host_words[4] = {1, 2, 3, 4};
  Ctx ctx = zolt::test::make_ctx();
  ctx.x[0] = 0x7F00000004ull;  // in the window but not 8-aligned
  ctx.x[1] = 0x11;
  // host_words[2] holds 3, yet the peek of x19+16 must print 0, which shows that the address was
  // not dereferenced.
  ctx.x[19] = reinterpret_cast<uint64_t>(host_words);  // outside the window: never read
  ctx.x[20] = guest;
  ctx.x[5] = 0x7F00000008ull;  // aligned, nothing mapped
  ctx.x[30] = 0x7100000abcull;
  ctx.sp = 0x7F00000100ull;
  std::atomic<uint32_t> counter{0};
  zolt::detail::trace_site_hit(&ctx, kSite, &counter);
  char want[512];
  std::snprintf(want, sizeof want,
                "site 7100000010 #1: x0 7f00000004 [x0] 0 [x0+38] 0 x1 11 x2 0 x3 0 x19 %llx x20 %llx [x20] aa bb cc "
                "lr 7100000abc sp 7f00000100",
                static_cast<unsigned long long>(ctx.x[19]), static_cast<unsigned long long>(guest));
  EXPECT_EQ(log.count(want), 1u) << want;
  // An address refused by the window or alignment check prints 0, while one that passes but has no
  // page behind it prints "unreadable"; sp-8 is 0x7F000000F8, aligned but unmapped.
  EXPECT_EQ(log.count("site 7100000010 #1 peek: x19+16=0 sp0-8=unreadable x5+0=unreadable x20+16=cc"), 1u);
}

TEST(TraceSites, InstallArmsEveryNonZeroAddress) {
  struct Case {
    const char* list;
    size_t armed;
  };
  // Commas and blanks both separate entries and empty ones are skipped, so the last list arms
  // three. A zero, or text such as abc, arms nothing.
  const Case cases[] = {{"0x7100000010, 0x7100000020", 2}, {"0", 0}, {"abc", 0}, {"0x10 ,, 020 8", 3}};
  for (const Case& c : cases) {
    zolt::test::LogCapture log;
    // Hooks set earlier in the process may already be counted, so the difference is compared.
    const uint64_t before = zolt::hook_count();
    zolt::config_set("diag", "trace_sites", c.list);
    zolt::trace_sites_install();
    EXPECT_EQ(zolt::hook_count() - before, c.armed) << c.list;
    const std::string message = std::to_string(c.armed) + " trace sites armed ([diag] trace_sites)";
    EXPECT_EQ(log.count("trace sites armed"), c.armed ? 1u : 0u) << c.list;
    if (c.armed) {
      EXPECT_EQ(log.count(message), 1u) << c.list;
    }
  }
}

TEST(TraceSitesInGuest, UnmappedAddressInARegisterIsLoggedAsUnreadable) {
  const reportstest::GuestRun r = reportstest::run_guest("trace");
  ASSERT_TRUE(r.exited) << r.signal << " " << r.output;
  EXPECT_EQ(r.code, 0) << "the site neither crashed nor changed the guest's registers";
  const std::string log = read_text(r.dir + "/brv.log");
  EXPECT_NE(log.find("1 trace sites armed ([diag] trace_sites)"), std::string::npos) << log;
  EXPECT_NE(log.find("site 7100003010 #1: x0 7f00000000 [x0] unreadable [x0+38] unreadable "), std::string::npos) << log;
  EXPECT_NE(log.find("site 7100003010 #1 peek: x0+8=unreadable sp0-8=unreadable"), std::string::npos) << log;
}

}  // namespace
