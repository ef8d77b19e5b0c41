// Calendar conversions over rule images: the UTC rule against the C
// library's own UTC conversions over every i16 year, corrupt rules, a
// daylight-saving rule's gap and overlap, and random rule images (this test
// builds with the undefined-behaviour sanitizer, so overflow fails it).
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "services/time/tz.h"

namespace {

using zolt::services::tz::CalendarAdditionalInfo;
using zolt::services::tz::CalendarTime;
using zolt::services::tz::kRuleBytes;
using zolt::services::tz::make_utc_rule;
using zolt::services::tz::to_calendar;
using zolt::services::tz::to_posix;

// Returns a new image per call, so a test can spoil its copy without affecting others.
std::vector<uint8_t> utc() {
  std::vector<uint8_t> r(kRuleBytes);
  make_utc_rule(r.data());
  return r;
}

template <class T>
void put(std::vector<uint8_t>& r, size_t at, T v) {
  // A byte copy works at offsets that are not aligned for T. The caller keeps `at` plus the size
  // of `v` inside the image, as nothing checks it here.
  std::memcpy(r.data() + at, &v, sizeof v);
}

// Times of 1 January of year -32768 and of 31 December 23:59:59 of 32767.
constexpr int64_t kFirst = -1096225401600;
constexpr int64_t kLast = 971890963199;

TEST(UtcRule, MatchesGmtimeAndTimegmOverEveryYear) {
  const std::vector<uint8_t> rule = utc();
  // The fixed seed repeats the same times on each run, so a reported failure can be reproduced.
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int64_t> pick(kFirst, kLast);
  for (int i = 0; i < 1000000; ++i) {
    // The first two rounds test the exact ends of the range, which random picks would hardly hit.
    // The others are spread over the whole range.
    const int64_t t = i < 2 ? (i == 0 ? kFirst : kLast) : pick(rng);
    const time_t tt = static_cast<time_t>(t);
    struct tm g;
    ASSERT_NE(gmtime_r(&tt, &g), nullptr);
    CalendarTime c;
    CalendarAdditionalInfo info;
    ASSERT_TRUE(to_calendar(rule.data(), t, &c, &info)) << t;
    // The C library counts years from 1900 and months from 0, hence the additions here and in the
    // next check.
    ASSERT_EQ(c.year, g.tm_year + 1900) << t;
    ASSERT_EQ(c.month, g.tm_mon + 1) << t;
    ASSERT_EQ(c.day, g.tm_mday) << t;
    ASSERT_EQ(c.hour, g.tm_hour) << t;
    ASSERT_EQ(c.minute, g.tm_min) << t;
    ASSERT_EQ(c.second, g.tm_sec) << t;
    ASSERT_EQ(info.day_of_week, static_cast<uint32_t>(g.tm_wday)) << t;
    ASSERT_EQ(info.day_of_year, static_cast<uint32_t>(g.tm_yday)) << t;
    int64_t out[2] = {};
    // UTC has no gaps or overlaps, so converting back must give one time, and it must be the one
    // that was started from.
    ASSERT_EQ(to_posix(rule.data(), c, out), 1);
    ASSERT_EQ(out[0], static_cast<int64_t>(timegm(&g))) << t;
  }
}

TEST(UtcRule, EdgesOfTheCalendar) {
  const std::vector<uint8_t> rule = utc();
  CalendarTime c;
  CalendarAdditionalInfo info;
  ASSERT_TRUE(to_calendar(rule.data(), 0, &c, &info));
  EXPECT_EQ(c.year, 1970);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  // Days of the week count from Sunday as 0, and 1 January 1970 was a Thursday.
  EXPECT_EQ(info.day_of_week, 4u);
  EXPECT_EQ(info.day_of_year, 0u);
  // The string is built from the 8 bytes of the field, which bounds the read, and c_str() then
  // ends the comparison at the first NUL.
  EXPECT_STREQ(std::string(info.abbreviation, 8).c_str(), "UTC");
  EXPECT_EQ(info.daylight_saving, 0u);
  EXPECT_EQ(info.utc_offset, 0);
  // A negative time has to round down: -1 is the last second of 1969, not a time within the first
  // day of 1970.
  ASSERT_TRUE(to_calendar(rule.data(), -1, &c, &info));
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.second, 59);
  EXPECT_EQ(info.day_of_week, 3u);
  EXPECT_EQ(info.day_of_year, 364u);
  EXPECT_FALSE(to_calendar(rule.data(), kLast + 1, &c, &info)) << "year 32768";
  EXPECT_FALSE(to_calendar(rule.data(), kFirst - 1, &c, &info)) << "year -32769";
  // The extreme values check that the range test itself does not overflow.
  EXPECT_FALSE(to_calendar(rule.data(), INT64_MAX, &c, &info));
  EXPECT_FALSE(to_calendar(rule.data(), INT64_MIN, &c, &info));
  EXPECT_FALSE(to_calendar(nullptr, 0, &c, &info));

  // A day that is too high for its month but at most 31 rolls over into the next month, whereas
  // month 13 and day 32 are refused.
  const CalendarTime feb30{2000, 2, 30, 12, 0, 0, 0};
  int64_t out[2] = {};
  ASSERT_EQ(to_posix(rule.data(), feb30, out), 1);
  EXPECT_EQ(out[0], 951912000) << "2000-03-01 12:00:00";
  EXPECT_EQ(to_posix(rule.data(), CalendarTime{2000, 13, 1, 0, 0, 0, 0}, out), 0);
  EXPECT_EQ(to_posix(rule.data(), CalendarTime{2000, 1, 32, 0, 0, 0, 0}, out), 0);
}

TEST(Rules, CorruptRulesAreRejected) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  };
  // The counts sit one above what the image has room for: (0x1F50 - 0x10) / 8 = 1000 transitions,
  // (0x2B38 - 0x2338) / 16 = 128 types and 0x2D38 - 0x2B38 = 512 characters. The index cases point
  // one past what the UTC rule has: type 1 when there is just type 0, and character 4 after "UTC"
  // and its NUL.
  const Case cases[] = {
      {"type count 0", [](std::vector<uint8_t>& r) { put<uint32_t>(r, 4, 0); }},
      {"type count 129", [](std::vector<uint8_t>& r) { put<uint32_t>(r, 4, 129); }},
      {"transition count 1001", [](std::vector<uint8_t>& r) { put<uint32_t>(r, 0, 1001); }},
      {"character count 513", [](std::vector<uint8_t>& r) { put<uint32_t>(r, 8, 513); }},
      {"default type past the types", [](std::vector<uint8_t>& r) { put<uint32_t>(r, 0x2D38, 1); }},
      {"equal transitions",
       [](std::vector<uint8_t>& r) {
         // Transition times must strictly increase, so two equal ones are refused.
         put<uint32_t>(r, 0, 2);
         put<int64_t>(r, 0x10, 100);
         put<int64_t>(r, 0x18, 100);
       }},
      {"transition type past the types",
       [](std::vector<uint8_t>& r) {
         put<uint32_t>(r, 0, 1);
         r[0x1F50] = 1;
       }},
      {"abbreviation past the characters", [](std::vector<uint8_t>& r) { put<int32_t>(r, 0x2338 + 8, 4); }},
  };
  for (const Case& c : cases) {
    // Each case starts from a good rule, so the one spoiled field is the reason for the rejection.
    std::vector<uint8_t> rule = utc();
    c.spoil(rule);
    CalendarTime cal;
    CalendarAdditionalInfo info;
    int64_t out[2];
    EXPECT_FALSE(to_calendar(rule.data(), 0, &cal, &info)) << c.what;
    EXPECT_EQ(to_posix(rule.data(), CalendarTime{2000, 1, 1, 0, 0, 0, 0}, out), 0) << c.what;
  }
}

// Standard time at UTC+0 ("STD"), daylight time at UTC+1 ("DST") between two
// transitions.
std::vector<uint8_t> daylight_rule(int64_t spring, int64_t autumn) {
  std::vector<uint8_t> r(kRuleBytes);
  put<uint32_t>(r, 0, 2);
  put<uint32_t>(r, 4, 2);
  put<uint32_t>(r, 8, 8);
  put<int64_t>(r, 0x10, spring);
  put<int64_t>(r, 0x18, autumn);
  // The spring transition switches to type 1 and the autumn one back to type 0. The default type
  // stays 0, so times before spring are standard time.
  r[0x1F50] = 1;
  r[0x1F51] = 0;
  // A type entry is 16 bytes: the UTC offset in seconds at 0, the daylight flag at 4 and the index
  // of its abbreviation at 8. Type 0 is left as zeros, which means UTC+0 and the text at index 0,
  // "STD". Index 4 is "DST".
  put<int32_t>(r, 0x2338 + 16, 3600);
  r[0x2338 + 16 + 4] = 1;
  put<int32_t>(r, 0x2338 + 16 + 8, 4);
  std::memcpy(r.data() + 0x2B38, "STD\0DST\0", 8);
  return r;
}

TEST(Rules, DaylightGapAndOverlap) {
  const int64_t spring = 1000000000, autumn = 1010000000;
  const std::vector<uint8_t> rule = daylight_rule(spring, autumn);
  CalendarTime c;
  CalendarAdditionalInfo info;
  ASSERT_TRUE(to_calendar(rule.data(), spring + 10, &c, &info));
  EXPECT_EQ(info.daylight_saving, 1u);
  EXPECT_EQ(info.utc_offset, 3600);
  EXPECT_STREQ(std::string(info.abbreviation, 8).c_str(), "DST");

  // Splits a number of seconds into calendar fields without applying a zone, so its argument is
  // what a local clock shows, counted in seconds.
  auto local_of = [](int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm g;
    gmtime_r(&tt, &g);
    return CalendarTime{static_cast<int16_t>(g.tm_year + 1900), static_cast<uint8_t>(g.tm_mon + 1),
                        static_cast<uint8_t>(g.tm_mday), static_cast<uint8_t>(g.tm_hour),
                        static_cast<uint8_t>(g.tm_min), static_cast<uint8_t>(g.tm_sec), 0};
  };
  int64_t out[2] = {};
  // In spring the local clock jumps from `spring` to `spring` + 3600, so a reading of `spring` +
  // 1800 does not occur and matches no time.
  EXPECT_EQ(to_posix(rule.data(), local_of(spring + 1800), out), 0) << "in the gap";
  ASSERT_EQ(to_posix(rule.data(), local_of(spring - 1800), out), 1) << "before it";
  EXPECT_EQ(out[0], spring - 1800);
  // In autumn the local clock goes back from `autumn` + 3600 to `autumn`, so `autumn` + 1800 is
  // shown twice: at `autumn` - 1800 in daylight time and at `autumn` + 1800 in standard time. The
  // earlier one comes first.
  ASSERT_EQ(to_posix(rule.data(), local_of(autumn + 1800), out), 2) << "in the overlap";
  EXPECT_EQ(out[0], autumn - 1800);
  EXPECT_EQ(out[1], autumn + 1800);
}

// Apart from the number of results no values are compared. The purpose is to drive odd images
// through both conversions while the sanitizer watches.
TEST(Rules, RandomImagesAndTimesStayDefined) {
  std::mt19937_64 rng(777);
  std::vector<uint8_t> rule(kRuleBytes);
  for (int round = 0; round < 3000; ++round) {
    // A plausible header so that many images pass the check and reach the
    // conversion, then random transitions, types and times.
    const uint32_t transitions = static_cast<uint32_t>(rng() % 6);
    const uint32_t types = 1 + static_cast<uint32_t>(rng() % 4);
    put<uint32_t>(rule, 0, transitions);
    // Every 50th round has a random type count, most of which are refused by the check, while the
    // others keep 1 to 4.
    put<uint32_t>(rule, 4, round % 50 == 0 ? static_cast<uint32_t>(rng()) : types);
    put<uint32_t>(rule, 8, 8);
    rule[0x0C] = static_cast<uint8_t>(rng() & 1);
    rule[0x0D] = static_cast<uint8_t>(rng() & 1);
    // The random shift varies the size of the starting time, from a few seconds to nearly the full
    // 64 bits.
    int64_t t = static_cast<int64_t>(rng() >> (rng() % 64)) * (rng() & 1 ? 1 : -1);
    for (uint32_t i = 0; i < transitions; ++i) {
      // Adding at least 1 keeps the times increasing, as the check demands. Every third round
      // stores unrelated random times instead.
      t += static_cast<int64_t>(rng() % 100000000) + 1;
      put<int64_t>(rule, 0x10 + 8 * i, round % 3 == 0 ? static_cast<int64_t>(rng()) : t);
      rule[0x1F50 + i] = static_cast<uint8_t>(rng() % types);
    }
    for (uint32_t i = 0; i < types; ++i) {
      // Offsets usually lie between -50000 and 49999 s, and every seventh round draws them from
      // the full 32-bit range.
      put<int32_t>(rule, 0x2338 + 16 * i, round % 7 == 0 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 100000) - 50000);
      // 0 to 7 stays within the eight characters declared in the header.
      put<int32_t>(rule, 0x2338 + 16 * i + 8, static_cast<int32_t>(rng() % 8));
    }
    put<uint32_t>(rule, 0x2D38, static_cast<uint32_t>(rng() % types));
    // The extremes and their neighbours are where adding an offset could overflow. `t` is the last
    // time reached while building the transitions.
    const int64_t probes[] = {INT64_MIN, INT64_MAX, INT64_MIN + 1, INT64_MAX - 1, 0, static_cast<int64_t>(rng()), t};
    for (int64_t p : probes) {
      CalendarTime c;
      CalendarAdditionalInfo info;
      (void)to_calendar(rule.data(), p, &c, &info);
    }
    int64_t out[2];
    // Month and day stay in range so that the conversion gets past those checks, while hour,
    // minute and second can be any byte value.
    const CalendarTime cal{static_cast<int16_t>(rng()), static_cast<uint8_t>(1 + rng() % 12),
                           static_cast<uint8_t>(1 + rng() % 31), static_cast<uint8_t>(rng()),
                           static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 0};
    const int n = to_posix(rule.data(), cal, out);
    ASSERT_GE(n, 0);
    // More than two results would not fit in `out`.
    ASSERT_LE(n, 2);
  }
}

}  // namespace
