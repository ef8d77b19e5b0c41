// Time-zone rule images in the console's layout and the conversions between
// POSIX time and calendar time over them. The conversions are reentrant:
// they read the rule into a private copy first, so the caller's buffer may
// change meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolt::services::tz {

constexpr size_t kRuleBytes = 16384;

struct CalendarTime {
  int16_t year = 0;
  uint8_t month = 0;  // 1 to 12
  uint8_t day = 0;    // 1 to 31
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t pad = 0;
};
static_assert(sizeof(CalendarTime) == 8);

struct CalendarAdditionalInfo {
  uint32_t day_of_week = 0;  // 0 Sunday
  uint32_t day_of_year = 0;  // 0 for 1 January
  char abbreviation[8] = {};
  uint32_t daylight_saving = 0;
  int32_t utc_offset = 0;
};
static_assert(sizeof(CalendarAdditionalInfo) == 24);

// Writes the UTC rule into a kRuleBytes buffer.
void make_utc_rule(uint8_t* image);
// The host's rule is UTC here: writes the UTC rule, names it "UTC" and
// returns 0 (no host rule was built).
int make_host_rule(uint8_t* image, std::string* name);

// False for a null pointer, an invalid rule or a year outside i16.
bool to_calendar(const uint8_t* image, int64_t time, CalendarTime* out, CalendarAdditionalInfo* info);
// The POSIX times of a local calendar time, ascending: 0 in a gap (or on an
// invalid rule or date), 1, or 2 in an overlap.
int to_posix(const uint8_t* image, const CalendarTime& time, int64_t out[2]);

}  // namespace zolt::services::tz
