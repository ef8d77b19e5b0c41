// Rule checks and conversions. Every step that moves a guest time goes
// through checked arithmetic: a value that would leave i64 fails the
// conversion instead of wrapping.
#include "services/time/tz.h"

#include <algorithm>
#include <cstring>

namespace zolt::services::tz {
namespace {

// The three limits size the arrays in Rule, and load() refuses an image whose counts exceed them
// before it copies anything that depends on a count.
constexpr uint32_t kMaxTransitions = 1000;
constexpr uint32_t kMaxTypes = 128;
constexpr uint32_t kMaxChars = 512;
// The offsets follow from the limits: 0x10 plus 1000 eight-byte times is 0x1F50, plus 1000 type
// bytes is 0x2338, plus 128 types of 16 bytes is 0x2B38, plus 512 characters is 0x2D38. Changing a
// limit moves every offset behind it.
constexpr size_t kOffTransitions = 0x10;
constexpr size_t kOffTransitionTypes = 0x1F50;
constexpr size_t kOffTypes = 0x2338;
constexpr size_t kOffChars = 0x2B38;
constexpr size_t kOffDefaultType = 0x2D38;
constexpr int64_t kCycleSeconds = 12622780800;  // 400 Gregorian years
// Exact over a full cycle: 400 times this is kCycleSeconds. fold() multiplies only multiples of
// 400 by it, so no rounding enters.
constexpr int64_t kYearSeconds = 31556952;      // their average year
constexpr int64_t kDaySeconds = 86400;

struct Type {
  int32_t offset;
  uint8_t dst;
  int32_t abbreviation;
};

// The fields a conversion reads, copied out of the caller's image once.
struct Rule {
  uint32_t transition_count;
  uint32_t type_count;
  uint32_t char_count;
  bool fold_after;
  bool fold_before;
  uint32_t default_type;
  int64_t times[kMaxTransitions];
  uint8_t transition_types[kMaxTransitions];
  Type types[kMaxTypes];
  char chars[kMaxChars];
};

template <class T>
T read(const uint8_t* image, size_t offset) {
  T v;
  std::memcpy(&v, image + offset, sizeof v);
  return v;
}

// After this returns true, every index stored in the rule is in range: transition types and the
// default type are below type_count, and abbreviations are below char_count. The later lookups
// rely on that and check nothing again.
bool load(const uint8_t* image, Rule& r) {
  r.transition_count = read<uint32_t>(image, 0);
  r.type_count = read<uint32_t>(image, 4);
  r.char_count = read<uint32_t>(image, 8);
  r.fold_after = image[0x0C] != 0;
  r.fold_before = image[0x0D] != 0;
  r.default_type = read<uint32_t>(image, kOffDefaultType);
  if (r.transition_count > kMaxTransitions || r.type_count < 1 || r.type_count > kMaxTypes ||
      r.char_count > kMaxChars || r.default_type >= r.type_count)
    return false;
  std::memcpy(r.times, image + kOffTransitions, r.transition_count * sizeof(int64_t));
  std::memcpy(r.transition_types, image + kOffTransitionTypes, r.transition_count);
  for (uint32_t i = 0; i < r.transition_count; ++i) {
    if (r.transition_types[i] >= r.type_count) return false;
    // Times must rise strictly, because type_at() searches them by halving.
    if (i > 0 && r.times[i] <= r.times[i - 1]) return false;
  }
  for (uint32_t i = 0; i < r.type_count; ++i) {
    const size_t at = kOffTypes + 16 * i;
    r.types[i] = {read<int32_t>(image, at), image[at + 4], read<int32_t>(image, at + 8)};
    if (r.types[i].abbreviation < 0 || static_cast<uint32_t>(r.types[i].abbreviation) >= r.char_count) return false;
  }
  std::memcpy(r.chars, image + kOffChars, r.char_count);
  return true;
}

// Folds a time outside the transitions by whole 400-year cycles toward them.
// `years` gets the years moved (negative when moved back in time).
bool fold(const Rule& r, int64_t time, int64_t* moved, int64_t* years) {
  // Reads times[0], so needs_fold() must have been true first; that also makes the distance at
  // least 1.
  const bool before = time < r.times[0];
  const int64_t edge = before ? r.times[0] : r.times[r.transition_count - 1];
  int64_t diff;
  // INT64_MIN is refused because the next line could not negate it.
  if (__builtin_sub_overflow(time, edge, &diff) || diff == INT64_MIN) return false;
  const int64_t distance = diff < 0 ? -diff : diff;
  // Rounds the distance up to whole cycles. One second past the edge moves 400 years, exactly one
  // cycle still moves 400 and lands on the edge, and one second more moves 800.
  const int64_t cycles = (distance - 1) / kCycleSeconds;
  const int64_t y = cycles * 400 + 400;  // at most ~2.9e11: fits
  int64_t shift;
  if (__builtin_mul_overflow(y, kYearSeconds, &shift)) return false;
  if (before ? __builtin_add_overflow(time, shift, moved) : __builtin_sub_overflow(time, shift, moved)) return false;
  *years = before ? -y : y;
  return true;
}

bool needs_fold(const Rule& r, int64_t time) {
  if (r.transition_count == 0) return false;
  return (r.fold_before && time < r.times[0]) || (r.fold_after && time > r.times[r.transition_count - 1]);
}

// The type in force at a time, a transition taking effect at its own second. The search finds the
// first later transition and steps back one: with times 100, 200, 300 and time 250, lo ends at 2
// and transition 1 decides.
uint32_t type_at(const Rule& r, int64_t time) {
  if (r.transition_count == 0 || time < r.times[0]) return r.default_type;
  uint32_t lo = 1, hi = r.transition_count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (time < r.times[mid]) hi = mid;
    else lo = mid + 1;
  }
  return r.transition_types[lo - 1];
}

// Rounds toward minus infinity for dates before 1970: -1 over 86400 gives -1, where plain division
// gives 0.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 is thus day 306 of year
  // 1969: era 4, yoe 369, doe 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil(), by the same March-based years: day 0 gives doe 135080, yoe
// 369, doy 306, mp 10, and so 1 January 1970.
void civil_from_days(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

bool fits_i16(int64_t v) { return v >= INT16_MIN && v <= INT16_MAX; }

bool calendar_of(const Rule& r, int64_t time, int depth, CalendarTime* out, CalendarAdditionalInfo* info) {
  if (needs_fold(r, time)) {
    // With both fold flags set, a folded time can land beyond the other edge and need folding
    // again. The limit ends that after two folds.
    if (depth >= 2) return false;
    int64_t moved, years;
    if (!fold(r, time, &moved, &years)) return false;
    if (!calendar_of(r, moved, depth + 1, out, info)) return false;
    // Only the year needs correcting, since 400 Gregorian years are 146097 days, a whole number of
    // weeks, so dates and weekdays repeat.
    const int64_t year = static_cast<int64_t>(out->year) + years;
    if (!fits_i16(year)) return false;
    out->year = static_cast<int16_t>(year);
    return true;
  }
  const Type& type = r.types[type_at(r, time)];
  int64_t local;
  if (__builtin_add_overflow(time, static_cast<int64_t>(type.offset), &local)) return false;
  const int64_t days = floor_div(local, kDaySeconds);
  // The remainder, not local - days * kDaySeconds: near the earliest time
  // that product is below the range of int64_t.
  int64_t secs = local % kDaySeconds;
  if (secs < 0) secs += kDaySeconds;
  int64_t y, m, d;
  civil_from_days(days, &y, &m, &d);
  if (!fits_i16(y)) return false;
  out->year = static_cast<int16_t>(y);
  out->month = static_cast<uint8_t>(m);
  out->day = static_cast<uint8_t>(d);
  out->hour = static_cast<uint8_t>(secs / 3600);
  out->minute = static_cast<uint8_t>(secs % 3600 / 60);
  out->second = static_cast<uint8_t>(secs % 60);
  out->pad = 0;
  // Day 0 was a Thursday, 4 when Sunday is 0. Day -5 gives -1, which becomes 6, Saturday.
  int64_t dow = (days + 4) % 7;
  if (dow < 0) dow += 7;
  info->day_of_week = static_cast<uint32_t>(dow);
  info->day_of_year = static_cast<uint32_t>(days - days_from_civil(y, 1, 1));
  std::memset(info->abbreviation, 0, sizeof info->abbreviation);
  // An abbreviation of eight characters fills the field and has no terminating NUL.
  for (uint32_t i = 0, at = static_cast<uint32_t>(type.abbreviation); i < 8 && at < r.char_count && r.chars[at] != 0;
       ++i, ++at)
    info->abbreviation[i] = r.chars[at];
  info->daylight_saving = type.dst != 0 ? 1 : 0;
  info->utc_offset = type.offset;
  return true;
}

}  // namespace

void make_utc_rule(uint8_t* image) {
  // The zeros already mean no transitions, no folding, and a default type 0 with offset 0. Only
  // the counts and the name remain to be set.
  std::memset(image, 0, kRuleBytes);
  const uint32_t types = 1, chars = 4;
  std::memcpy(image + 4, &types, 4);
  std::memcpy(image + 8, &chars, 4);
  std::memcpy(image + kOffChars, "UTC", 4);
}

int make_host_rule(uint8_t* image, std::string* name) {
  make_utc_rule(image);
  if (name) *name = "UTC";
  return 0;
}

bool to_calendar(const uint8_t* image, int64_t time, CalendarTime* out, CalendarAdditionalInfo* info) {
  if (!image || !out || !info) return false;
  Rule r;
  if (!load(image, r)) return false;
  // Converted into locals because calendar_of() may have filled them before it fails on the year;
  // the caller's structures change only on success.
  CalendarTime t{};
  CalendarAdditionalInfo i{};
  if (!calendar_of(r, time, 0, &t, &i)) return false;
  *out = t;
  *info = i;
  return true;
}

int to_posix(const uint8_t* image, const CalendarTime& time, int64_t out[2]) {
  if (!image || !out) return 0;
  Rule r;
  if (!load(image, r)) return 0;
  if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31) return 0;
  // The time bytes count as signed, so an hour of 0xFF is -1. Day 30 of February 2023 passes the
  // check above and runs on to 2 March.
  const int64_t local = days_from_civil(time.year, time.month, time.day) * kDaySeconds +
                        static_cast<int8_t>(time.hour) * int64_t{3600} +
                        static_cast<int8_t>(time.minute) * int64_t{60} + static_cast<int8_t>(time.second);
  int64_t kept[kMaxTypes];
  uint32_t count = 0;
  // Tries each distinct offset and keeps a candidate if the rule has that offset at that time.
  // When clocks go from 7200 to 3600 at T, local time T + 5400 yields T - 1800 and T + 1800, both
  // valid. In the opposite change both candidates fail, which is the gap.
  for (uint32_t i = 0; i < r.type_count; ++i) {
    const int32_t offset = r.types[i].offset;
    bool repeated = false;
    for (uint32_t j = 0; j < i && !repeated; ++j) repeated = r.types[j].offset == offset;
    if (repeated) continue;
    const int64_t candidate = local - offset;  // a calendar time is far from the i64 ends
    int64_t probe = candidate;
    // The folded time serves only to look up the type; the unfolded candidate is what is returned.
    if (needs_fold(r, candidate)) {
      int64_t years;
      if (!fold(r, candidate, &probe, &years)) continue;
    }
    if (r.types[type_at(r, probe)].offset == offset) kept[count++] = candidate;
  }
  // The order of the types says nothing about the order of the times.
  std::sort(kept, kept + count);
  const int n = static_cast<int>(std::min<uint32_t>(count, 2));
  for (int i = 0; i < n; ++i) out[i] = kept[i];
  return n;
}

}  // namespace zolt::services::tz
