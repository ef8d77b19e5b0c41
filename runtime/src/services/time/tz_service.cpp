// "ITimeZoneService": the device location and its rule, and conversions over
// a rule the game passes or the device's own.
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "services/services.h"
#include "services/time/time_state.h"
#include "services/time/tz.h"

namespace zolt::services::timesvc {
namespace {

using ipc::Request;
using ipc::Response;

// The size of a location name in requests, replies and lists alike.
constexpr size_t kNameBytes = 36;

struct LocationName {
  char text[kNameBytes] = {};
};

// Copies at most 35 bytes into a zeroed array, so a NUL always ends the text and a longer name is
// cut.
LocationName location_bytes(const std::string& name) {
  LocationName n;
  std::memcpy(n.text, name.data(), std::min<size_t>(name.size(), kNameBytes - 1));
  return n;
}

// Raw bytes 0 to 35 up to the first NUL; empty when the input is shorter.
std::string name_from_raw(const Request& rq) {
  if (rq.size < kNameBytes) return {};
  const auto* p = reinterpret_cast<const char*>(rq.data);
  // The bound matters because the 36 input bytes need not contain a NUL.
  return std::string(p, strnlen(p, kNameBytes));
}

// The rule the game passes in input buffer 0; empty when missing or short.
std::vector<uint8_t> rule_from(const Request& rq) {
  std::vector<uint8_t> rule = rq.copy_in(0, tz::kRuleBytes);
  if (rule.size() < tz::kRuleBytes) rule.clear();
  return rule;
}

// Replies with the calendar time followed by the additional info. On failure nothing is pushed and
// `cal` and `info` keep their values, so a caller may use them only after a result of 0.
uint32_t calendar_reply(const uint8_t* rule, int64_t time, Response& rs, tz::CalendarTime* cal = nullptr,
                        tz::CalendarAdditionalInfo* info = nullptr) {
  tz::CalendarTime c;
  tz::CalendarAdditionalInfo i;
  if (!rule || !tz::to_calendar(rule, time, &c, &i)) return kResultConversion;
  rs.push(c);
  rs.push(i);
  if (cal) *cal = c;
  if (info) *info = i;
  return 0;
}

// An invalid rule or date is not an error here: to_posix() returns 0, and the game gets success
// with a count of 0. The times go to the output buffer, eight bytes each, and the count goes into
// the reply.
uint32_t posix_reply(const Request& rq, const uint8_t* rule, const tz::CalendarTime& cal, Response& rs, int64_t out[2],
                     int* count = nullptr) {
  // Cleared first, since to_posix() writes only the entries it found and the trace line of
  // to_posix_time_with_my_rule() prints both.
  out[0] = out[1] = 0;
  const int n = tz::to_posix(rule, cal, out);
  if (count) *count = n;
  if (n > 0) rq.copy_out(0, out, static_cast<size_t>(n) * 8);
  rs.push(static_cast<uint32_t>(n));
  return 0;
}

// The device location and the rules are the process's; the port's mask
// tells whether this object may set the location.
class TimeZoneService final : public ipc::Service {
 public:
  explicit TimeZoneService(uint32_t mask);

 private:
  static const Row<TimeZoneService> kCommands[];
  uint32_t get_device_location_name(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    ensure_hosts(s);
    rs.push(location_bytes(device_location(s)));
    return 0u;
  }
  uint32_t set_device_location_name(Request& rq, Response&) {
    // Refused before the name is read or the lock taken, so a port without the bit changes
    // nothing.
    if (!(mask_ & kMaySetLocation)) return kResultPermission;
    const std::string name = name_from_raw(rq);
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    ensure_hosts(s);
    // Only two names are accepted, "UTC" and the host's. The host's own rule stays loaded either
    // way; zone_utc merely records the choice. If the host's name is itself "UTC", this first
    // branch wins.
    if (name == "UTC")
      s.zone_utc = 1;
    else if (name == s.location_name)
      s.zone_utc = 0;
    else
      return kResultUnknownLocation;
    // Reached only for an accepted name, so a refused one leaves the update time as it was.
    // Choosing the current location again still renews it.
    s.location_updated_s = steady_seconds(s);
    return 0u;
  }
  uint32_t get_total_location_name_count(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    rs.push(static_cast<uint32_t>(location_names(state_locked()).size()));
    return 0u;
  }
  uint32_t load_location_name_list(Request& rq, Response& rs) {
    const auto index = rq.arg<uint32_t>(0);
    std::lock_guard<std::mutex> lock(mu());
    const std::vector<std::string> names = location_names(state_locked());
    // As many whole names as fit, and six at the most: a buffer of 100 bytes takes two.
    const size_t capacity = std::min<uint64_t>(rq.out_buffer().size / kNameBytes, 6);
    std::vector<uint8_t> bytes;
    uint32_t written = 0;
    // An index at or past the end skips the loop, and the reply is success with a count of 0.
    for (size_t i = index; i < names.size() && written < capacity; ++i, ++written) {
      const LocationName n = location_bytes(names[i]);
      bytes.insert(bytes.end(), n.text, n.text + kNameBytes);
    }
    rq.copy_out(0, bytes.data(), bytes.size());
    rs.push(written);
    return 0u;
  }
  uint32_t load_time_zone_rule(Request& rq, Response&) {
    const std::string name = name_from_raw(rq);
    const ipc::Buffer out = rq.out_buffer();
    // The size must match exactly; a larger buffer is refused too.
    if (out.size != tz::kRuleBytes) return kResultBadRuleBuffer;
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    ensure_hosts(s);
    // Points into the shared state, so the copy to the game has to finish before the lock is
    // released.
    const std::vector<uint8_t>* rule = nullptr;
    if (name == "UTC")
      rule = &s.utc_rule;
    else if (name == s.location_name)
      rule = &s.host_rule;
    else
      return kResultUnknownLocation;
    rq.copy_out(0, rule->data(), rule->size());
    return 0u;
  }
  uint32_t get_time_zone_rule_version(Request&, Response& rs) {
    // The version is 16 zero bytes.
    rs.data.insert(rs.data.end(), 16, 0);
    return 0u;
  }
  uint32_t get_device_location_name_and_updated_time(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    ensure_hosts(s);
    rs.push(location_bytes(device_location(s)));
    // Padding: the name's 36 bytes and these four make 40, a multiple of eight, ahead of the
    // SteadyPoint with its 64-bit seconds.
    rs.push(uint32_t{0});
    SteadyPoint p;
    p.seconds = s.location_updated_s;
    // The source id tells which clock the seconds belong to; location_updated_s was taken from
    // steady_seconds().
    std::memcpy(p.source, kSourceId, 16);
    rs.push(p);
    return 0u;
  }
  uint32_t get_device_location_name_operation_event_readable_handle(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    // Each call makes another handle to the one location event in the shared state.
    rs.copy_handles.push_back(state_locked().location_event.new_handle());
    return 0u;
  }
  uint32_t to_calendar_time(Request& rq, Response& rs) {
    // The rule is a copy of the game's buffer and no shared state is read, so this takes no lock.
    // A missing or short rule is passed as null, which calendar_reply() turns into
    // kResultConversion.
    const std::vector<uint8_t> rule = rule_from(rq);
    return calendar_reply(rule.empty() ? nullptr : rule.data(), rq.arg<int64_t>(0), rs);
  }
  uint32_t to_calendar_time_with_my_rule(Request& rq, Response& rs) {
    const auto time = rq.arg<int64_t>(0);
    // Held during the whole conversion, because device_rule() returns a reference into the state
    // and not a copy.
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    ensure_hosts(s);
    tz::CalendarTime c;
    tz::CalendarAdditionalInfo i;
    const uint32_t result = calendar_reply(device_rule(s).data(), time, rs, &c, &i);
    // `c` and `i` are filled only on success, so a failed conversion is not traced.
    if (result == 0 && log_enabled(LogLevel::trace))
      logf(LogLevel::trace, "time", "ToCalendarTimeWithMyRule(%lld) -> %04d-%02d-%02d %02d:%02d:%02d %.8s UTC%+d s",
           static_cast<long long>(time), c.year, c.month, c.day, c.hour, c.minute, c.second, i.abbreviation,
           i.utc_offset);
    return result;
  }
  uint32_t to_posix_time(Request& rq, Response& rs) {
    const std::vector<uint8_t> rule = rule_from(rq);
    // A missing or short rule is an error here, unlike a complete rule with invalid contents,
    // which posix_reply() answers with a count of 0.
    if (rule.empty()) return kResultConversion;
    int64_t out[2];
    return posix_reply(rq, rule.data(), rq.arg<tz::CalendarTime>(0), rs, out);
  }
  uint32_t to_posix_time_with_my_rule(Request& rq, Response& rs) {
    const auto cal = rq.arg<tz::CalendarTime>(0);
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    ensure_hosts(s);
    int64_t out[2];
    // posix_reply() hands the count and times back for the trace line only; the game's reply is
    // already complete by then.
    int n = 0;
    const uint32_t result = posix_reply(rq, device_rule(s).data(), cal, rs, out, &n);
    if (log_enabled(LogLevel::trace))
      logf(LogLevel::trace, "time",
           "ToPosixTimeWithMyRule(%04d-%02d-%02d %02d:%02d:%02d) -> %d: %lld %lld (out buffer %llu bytes)", cal.year,
           cal.month, cal.day, cal.hour, cal.minute, cal.second, n, static_cast<long long>(out[0]),
           static_cast<long long>(out[1]), static_cast<unsigned long long>(rq.out_buffer().size));
    return result;
  }

  // Fixed when the object is made, so it is read without the lock.
  const uint32_t mask_;
};

// The first number of a row is the command id the game sends; the ids have gaps, so the position
// in the table means nothing.
const ipc::Service::Row<TimeZoneService> TimeZoneService::kCommands[] = {
    {0, "GetDeviceLocationName", &TimeZoneService::get_device_location_name},
    {1, "SetDeviceLocationName", &TimeZoneService::set_device_location_name},
    {2, "GetTotalLocationNameCount", &TimeZoneService::get_total_location_name_count},
    {3, "LoadLocationNameList", &TimeZoneService::load_location_name_list},
    {4, "LoadTimeZoneRule", &TimeZoneService::load_time_zone_rule},
    {5, "GetTimeZoneRuleVersion", &TimeZoneService::get_time_zone_rule_version},
    {6, "GetDeviceLocationNameAndUpdatedTime", &TimeZoneService::get_device_location_name_and_updated_time},
    {20, "GetDeviceLocationNameOperationEventReadableHandle",
     &TimeZoneService::get_device_location_name_operation_event_readable_handle},
    {100, "ToCalendarTime", &TimeZoneService::to_calendar_time},
    {101, "ToCalendarTimeWithMyRule", &TimeZoneService::to_calendar_time_with_my_rule},
    {201, "ToPosixTime", &TimeZoneService::to_posix_time},
    {202, "ToPosixTimeWithMyRule", &TimeZoneService::to_posix_time_with_my_rule},
};

// The rows are bound to `this`, so the handlers work on this object's mask.
TimeZoneService::TimeZoneService(uint32_t mask) : Service("ITimeZoneService"), mask_(mask) { tcmds(this, kCommands); }

}  // namespace

std::shared_ptr<ipc::Service> make_tz(uint32_t mask) { return std::make_shared<TimeZoneService>(mask); }

}  // namespace zolt::services::timesvc
