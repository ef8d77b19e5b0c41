// The time ports "time:u", "time:a", "time:s" and "time:r": the system
// clocks as offsets from host seconds, the steady clock on the guest
// counter, the time shared memory and clock snapshots. A watcher keeps the
// steady clock in step when the host sleeps or its clock jumps.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "kernel/counter.h"
#include "kernel/shmem.h"
#include "services/keys.h"
#include "services/services.h"
#include "services/time/clock.h"
#include "services/time/shm_blocks.h"
#include "services/time/time_state.h"
#include "services/time/tz.h"

namespace zolt::services::timesvc {

using ipc::Request;
using ipc::Response;

namespace {

constexpr const char* kTimeTag = "time";
constexpr int64_t kNs = 1000000000;
constexpr int64_t kEpoch2000 = 946684800;
constexpr int64_t kResyncThresholdNs = 2000000000;

class HostClock final : public TimeClock {
 public:
  int64_t wall_us() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  uint64_t counter_ns() override { return ticks_to_ns(kernel::system_tick(), kernel::tick_hz()); }
  void watcher_sleep() override { std::this_thread::sleep_for(std::chrono::seconds(2)); }
};

std::atomic<TimeClock*> g_clock{nullptr};

int64_t counter_now() { return static_cast<int64_t>(clock().counter_ns()); }

// Wall time minus the steady clock as it runs without the offsets a client can set. It stays
// constant while both advance together, so a change means the host slept or its clock was moved;
// leaving out those client offsets keeps a set command from looking like drift.
int64_t wall_ref(const State& s, int64_t wall_us, int64_t counter_ns) {
  return wall_us * 1000 + s.host_start_ns - counter_ns - s.rtc_base_ns - s.sleep_adjust_ns;
}

// Stores the offset against the steady clock, so that a reader adding the steady time gets the
// wall time. With offset 60, host 1000 and steady 400 it holds 660, and 660 + 400 is 1060.
SysCtx context(int64_t offset, int64_t host_s, int64_t steady_s) {
  SysCtx c;
  c.offset = offset + host_s - steady_s;
  c.point.seconds = steady_s;
  std::memcpy(c.point.source, kSourceId, 16);
  return c;
}

// Writes every block from one reading of the clocks.
void write_blocks(State& s, int64_t host_s, int64_t counter_ns) {
  if (!s.shm || !*s.shm) return;
  const kernel::KSharedMemory::Writer w = s.shm->object()->writer();
  uint8_t* base = w.data();
  if (!base) return;
  const int64_t internal = internal_offset(s);
  const int64_t steady_s = (counter_ns + internal) / kNs;
  struct {
    int64_t offset;
    char source[16];
  } steady{internal, {}};
  std::memcpy(steady.source, kSourceId, 16);
  // The block holds an offset in nanoseconds instead of a time, since the reader adds the running
  // counter itself. Its 8 + 16 bytes must match the 24 of kSteadyBlock, as the 40 + 16 below must
  // match the 56 of kAdjustmentBlock.
  write_block(base, kSteadyBlock, &steady);
  const SysCtx game = context(s.game_offset_s, host_s, steady_s);
  write_block(base, kGameClockBlock, &game);
  const SysCtx network = context(s.network_offset_s, host_s, steady_s);
  write_block(base, kNetworkClockBlock, &network);
  write_block(base, kAutoCorrectionBlock, &s.auto_correction);
  struct {
    int64_t words[5];
    char source[16];
  } adjustment{{s.host_start_ns, 0, 0, internal, internal}, {}};
  std::memcpy(adjustment.source, kSourceId, 16);
  write_block(base, kAdjustmentBlock, &adjustment);
}

// Fills the state from the clocks and the settings; state_locked calls it with mu() held. The
// start counter, RTC base and offsets must be set before steady_seconds, write_shm and wall_ref,
// which all build on them.
void init_locked(State& s) {
  TimeClock& c = clock();
  s.host_start_ns = counter_now();
  const int64_t host_s = c.wall_us() / 1000000;
  // The steady clock starts at the host's seconds since 2000, and never below 3600: a host time of
  // 946684800 is raised to 946688400, one hour later.
  s.rtc_base_ns = (std::max<int64_t>(host_s, 946688400) - kEpoch2000) * kNs;
  s.internal_offset_ns = s.test_offset_ns = s.sleep_adjust_ns = 0;
  const int64_t minutes = setting(keys::kTimeClockOffset);
  s.game_offset_s = minutes * 60;
  s.network_offset_s = s.ephemeral_offset_s = 0;
  std::string scope = setting(keys::kTimeClockScope);
  for (char& ch : scope) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scope == "all") {
    logf(LogLevel::info, kTimeTag,
         "[time] clock_scope = all: the network clocks are moved by the same offset as the game clock");
    if (s.game_offset_s != 0) s.network_offset_s = s.ephemeral_offset_s = s.game_offset_s;
  } else if (scope != "user") {
    logf(LogLevel::warning, kTimeTag, "[time] clock_scope = %s is not user or all; using user", scope.c_str());
  }
  s.auto_correction = 0;
  std::string zone = setting(keys::kTimeZone);
  for (char& ch : zone) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  s.zone_utc = zone == "utc";
  s.hosts_ready = 0;
  s.location_name.clear();
  s.host_rule.clear();
  s.utc_rule.clear();
  // An existing block is kept, because handles already given to the game map it.
  if (!s.shm) s.shm = std::make_unique<ServiceSharedMemory>(4096, "time");
  s.location_updated_s = steady_seconds(s);
  if (*s.shm) {
    {
      // The inner scope ends this writer before write_shm takes its own. Zeroing also resets the
      // update counters, so the first write publishes counter 1 from copy 1.
      const kernel::KSharedMemory::Writer w = s.shm->object()->writer();
      if (w.data()) std::memset(w.data(), 0, 4096);
    }
    write_shm(s);
  }
  s.wall_ref_ns = wall_ref(s, c.wall_us(), counter_now());
  logf(LogLevel::info, kTimeTag,
       "steady clock: %lld s at start-up (host RTC base), host counter %llu s, the game adds %lld ns to it",
       static_cast<long long>(steady_seconds(s)), static_cast<unsigned long long>(s.host_start_ns / kNs),
       static_cast<long long>(internal_offset(s)));
  if (s.game_offset_s != 0)
    logf(LogLevel::info, kTimeTag, "game clock: %+lld min from the host clock ([time] clock_offset)",
         static_cast<long long>(s.game_offset_s / 60));
}

// Compares the wall clock with the steady clock and rewrites the shared memory when they have
// moved at least 2 s apart. A host sleep of 10 s that stops the counter gives a drift of 10 s,
// which is added to sleep_adjust_ns.
void resync_once() {
  std::lock_guard<std::mutex> lock(mu());
  State& s = state_locked();
  if (!s.inited) return;
  TimeClock& c = clock();
  const int64_t wall_us = c.wall_us();
  const int64_t counter_ns = counter_now();
  const int64_t drift = wall_ref(s, wall_us, counter_ns) - s.wall_ref_ns;
  // The baseline is left alone here, so small drifts add up: 1.5 s is ignored now, and another 0.5
  // s later reaches the threshold.
  if (drift < kResyncThresholdNs && drift > -kResyncThresholdNs) return;
  const bool ahead = drift > 0;
  // A forward drift moves the steady clock on. A backward one is not applied, since a steady clock
  // must not run back.
  if (ahead) s.sleep_adjust_ns += drift;
  // Needed in both cases, because the stored contexts contain host time minus steady time.
  write_blocks(s, wall_us / 1000000, counter_ns);
  // After a forward drift this gives the old baseline again; after a backward one it takes the new
  // lower one, so the same jump is not handled again on the next check.
  s.wall_ref_ns = wall_ref(s, wall_us, counter_ns);
  logf(LogLevel::info, kTimeTag, "host clock %s %lld s against the steady clock (%s): clocks written again",
       ahead ? "ahead by" : "behind by", static_cast<long long>((ahead ? drift : -drift) / kNs),
       ahead ? "host sleep or clock moved forward; steady clock moved forward"
             : "host clock set back; steady clock kept");
}

void start_resync_watcher() {
  if (!setting(keys::kTimeResync)) {
    logf(LogLevel::info, kTimeTag, "resync off: the clocks do not follow a host sleep until the next launch");
    return;
  }
  // Detached on purpose: it only touches the state and mutex, which are never destroyed.
  std::thread([] {
    for (;;) {
      // The pause is taken without mu(), so service calls are not held up. Looking up clock() on
      // each pass lets a clock installed later take effect.
      clock().watcher_sleep();
      resync_once();
    }
  }).detach();
}

// Fills the 208-byte snapshot and reports through `result`. On an error return `out` is only
// partly filled, and snapshot_reply then does not send it. The caller must hold mu().
void make_snapshot_bytes(State& s, const SysCtx& user, const SysCtx& network, uint8_t type, uint32_t* result,
                         uint8_t out[208]) {
  const int64_t steady_s = steady_seconds(s);
  std::memset(out, 0, 208);
  std::memcpy(out + 0x00, &user, 32);
  std::memcpy(out + 0x20, &network, 32);
  out[0xCC] = s.auto_correction;
  SteadyPoint now;
  now.seconds = steady_s;
  std::memcpy(now.source, kSourceId, 16);
  std::memcpy(out + 0x90, &now, 24);
  // device_location and device_rule read fields that this call fills on first use, so it must come
  // before both.
  ensure_hosts(s);
  const std::string location = device_location(s);
  // At most 35 bytes keep a NUL in the 36-byte field, which ends where auto_correction begins:
  // 0xA8 + 36 = 0xCC.
  std::memcpy(out + 0xA8, location.data(), std::min<size_t>(location.size(), 35));
  // An offset has meaning only against the steady clock it was made with, so a user context from
  // another source cannot be converted.
  if (std::memcmp(user.point.source, kSourceId, 16) != 0) {
    *result = kResultForeignSource;
    return;
  }
  const std::vector<uint8_t>& rule = device_rule(s);
  const int64_t user_time = user.offset + steady_s;
  tz::CalendarTime cal;
  tz::CalendarAdditionalInfo info;
  if (!tz::to_calendar(rule.data(), user_time, &cal, &info)) {
    *result = kResultConversion;
    return;
  }
  std::memcpy(out + 0x40, &user_time, 8);
  std::memcpy(out + 0x50, &cal, 8);
  std::memcpy(out + 0x60, &info, 24);
  // A foreign network context is not an error: its time becomes 0, the Unix epoch, and is
  // converted like any other.
  const int64_t network_time = std::memcmp(network.point.source, kSourceId, 16) == 0 ? network.offset + steady_s : 0;
  if (!tz::to_calendar(rule.data(), network_time, &cal, &info)) {
    *result = kResultConversion;
    return;
  }
  std::memcpy(out + 0x48, &network_time, 8);
  std::memcpy(out + 0x58, &cal, 8);
  std::memcpy(out + 0x78, &info, 24);
  out[0xCD] = type;
  *result = 0;
}

uint32_t snapshot_reply(State& s, const Request& rq, const SysCtx& user, const SysCtx& network, uint8_t type) {
  uint8_t snap[208];
  uint32_t result = 0;
  make_snapshot_bytes(s, user, network, type, &result, snap);
  if (result == 0) rq.copy_out(0, snap, sizeof snap);
  return result;
}

// User and local clocks, kinds 0 and 1, share one offset, so setting either moves both. The result
// is a reference into the state, so mu() must stay held while it is used.
int64_t& clock_offset(State& s, int kind) {
  switch (kind) {
    case 2:
      return s.network_offset_s;
    case 3:
      return s.ephemeral_offset_s;
    default:
      return s.game_offset_s;
  }
}

uint32_t set_mask(int kind) {
  switch (kind) {
    case 0:
      return kMaySetUser;
    case 1:
      return kMaySetLocal;
    default:
      return kMaySetNetwork;
  }
}

// One of the system clocks (user 0, local 1, network 2, ephemeral 3) as
// the port that opened it may use it; the clocks themselves are the process's.
class SystemClock final : public ipc::Service {
 public:
  SystemClock(int kind, uint32_t mask);

 private:
  static const Row<SystemClock> kCommands[];
  uint32_t get_current_time(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    rs.push<int64_t>(clock_offset(s, kind_) + host_seconds());
    return 0u;
  }
  uint32_t set_current_time(Request& rq, Response&) {
    if (!(mask_ & set_mask(kind_))) return kResultPermission;
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    // Saving the difference from host time keeps the clock running: set to 1600 at host 1000 it
    // stores 600, and ten seconds later it reads 1610.
    clock_offset(s, kind_) = rq.arg<int64_t>(0) - host_seconds();
    write_shm(s);
    return 0u;
  }
  uint32_t get_system_clock_context(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    rs.push(context(clock_offset(s, kind_), host_seconds(), steady_seconds(s)));
    return 0u;
  }
  uint32_t get_operation_event_readable_handle(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    rs.copy_handles.push_back(state_locked().clock_event.new_handle());
    return 0u;
  }

  const int kind_;
  const uint32_t mask_;
};

class SteadyClock final : public ipc::Service {
 public:
  explicit SteadyClock(uint32_t mask);

 private:
  static const Row<SteadyClock> kCommands[];
  uint32_t get_current_time_point(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    SteadyPoint p;
    p.seconds = steady_seconds(state_locked());
    std::memcpy(p.source, kSourceId, 16);
    rs.push(p);
    return 0u;
  }
  uint32_t get_test_offset(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    rs.push(state_locked().test_offset_ns);
    return 0u;
  }
  uint32_t set_test_offset(Request& rq, Response&) {
    if (!(mask_ & kMaySetSteady)) return kResultPermission;
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    s.test_offset_ns = rq.arg<int64_t>(0);
    write_shm(s);
    return 0u;
  }
  uint32_t get_rtc_value(Request&, Response& rs) {
    // Counts from 2000 and reads just the host clock, so it needs no lock.
    rs.push<int64_t>(host_seconds() - kEpoch2000);
    return 0u;
  }
  uint32_t get_internal_offset(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    // This is the one part a client sets, not the sum that internal_offset() computes from all the
    // parts.
    rs.push(state_locked().internal_offset_ns);
    return 0u;
  }

  const uint32_t mask_;
};

// "time:u", "time:a", "time:s" and "time:r": one class, the port's mask
// telling which clocks it may set.
class TimeStatic final : public ipc::Service {
 public:
  TimeStatic(const char* port, uint32_t mask);

 private:
  static const Row<TimeStatic> kCommands[];
  template <int Kind>
  uint32_t open_clock(Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<SystemClock>(Kind, mask_));
    return 0;
  }
  uint32_t get_standard_steady_clock(Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<SteadyClock>(mask_));
    return 0u;
  }
  uint32_t get_time_zone_service(Request&, Response& rs) {
    rs.objects.push_back(make_tz(mask_));
    return 0u;
  }
  uint32_t get_shared_memory_native_handle(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    rs.copy_handles.push_back(s.shm ? s.shm->new_handle() : 0);
    return 0u;
  }
  uint32_t set_standard_steady_clock_internal_offset(Request& rq, Response&) {
    if (!(mask_ & kMaySetSteady)) return kResultPermission;
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    s.internal_offset_ns = rq.arg<int64_t>(0);
    write_shm(s);
    return 0u;
  }
  uint32_t is_standard_user_system_clock_automatic_correction_enabled(Request&, Response& rs) {
    std::lock_guard<std::mutex> lock(mu());
    rs.push(state_locked().auto_correction);
    return 0u;
  }
  uint32_t set_standard_user_system_clock_automatic_correction_enabled(Request& rq, Response&) {
    if (!(mask_ & kMaySetUser)) return kResultPermission;
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    s.auto_correction = rq.size > 0 && rq.data[0] != 0 ? 1 : 0;
    write_shm(s);
    return 0u;
  }
  uint32_t get_clock_snapshot(Request& rq, Response&) {
    const auto type = rq.arg<uint8_t>(0);
    std::lock_guard<std::mutex> lock(mu());
    State& s = state_locked();
    // Read once for both contexts, so the user and network times belong to the same moment.
    const int64_t host_s = host_seconds();
    const int64_t steady_s = steady_seconds(s);
    return snapshot_reply(s, rq, context(s.game_offset_s, host_s, steady_s),
                          context(s.network_offset_s, host_s, steady_s), type);
  }
  uint32_t get_clock_snapshot_from_system_clock_context(Request& rq, Response&) {
    const auto type = rq.arg<uint8_t>(0);
    SysCtx user{}, network{};
    // The contexts sit at bytes 8 and 40, 32 bytes each, hence the minimum sizes 40 and 72. One
    // that the request is too short to hold stays zeroed.
    if (rq.size >= 40) std::memcpy(&user, rq.data + 8, 32);
    if (rq.size >= 72) std::memcpy(&network, rq.data + 40, 32);
    std::lock_guard<std::mutex> lock(mu());
    return snapshot_reply(state_locked(), rq, user, network, type);
  }

  const uint32_t mask_;
};

const ipc::Service::Row<SystemClock> SystemClock::kCommands[] = {
    {0, "GetCurrentTime", &SystemClock::get_current_time},
    {1, "SetCurrentTime", &SystemClock::set_current_time},
    {2, "GetSystemClockContext", &SystemClock::get_system_clock_context},
    {4, "GetOperationEventReadableHandle", &SystemClock::get_operation_event_readable_handle},
};
const ipc::Service::Row<SteadyClock> SteadyClock::kCommands[] = {
    {0, "GetCurrentTimePoint", &SteadyClock::get_current_time_point},
    {2, "GetTestOffset", &SteadyClock::get_test_offset},
    {3, "SetTestOffset", &SteadyClock::set_test_offset},
    {100, "GetRtcValue", &SteadyClock::get_rtc_value},
    {101, "IsRtcResetDetected", push_value<uint8_t{0}>},
    {102, "GetSetupResultValue", push_value<uint32_t{0}>},
    {200, "GetInternalOffset", &SteadyClock::get_internal_offset},
};
// Command numbers and clock kinds differ: command 1 opens kind 2 and command 4 opens kind 1.
const ipc::Service::Row<TimeStatic> TimeStatic::kCommands[] = {
    {0, "GetStandardUserSystemClock", &TimeStatic::open_clock<0>},
    {1, "GetStandardNetworkSystemClock", &TimeStatic::open_clock<2>},
    {4, "GetStandardLocalSystemClock", &TimeStatic::open_clock<1>},
    {5, "GetEphemeralNetworkSystemClock", &TimeStatic::open_clock<3>},
    {2, "GetStandardSteadyClock", &TimeStatic::get_standard_steady_clock},
    {3, "GetTimeZoneService", &TimeStatic::get_time_zone_service},
    {20, "GetSharedMemoryNativeHandle", &TimeStatic::get_shared_memory_native_handle},
    {50, "SetStandardSteadyClockInternalOffset", &TimeStatic::set_standard_steady_clock_internal_offset},
    {100, "IsStandardUserSystemClockAutomaticCorrectionEnabled",
     &TimeStatic::is_standard_user_system_clock_automatic_correction_enabled},
    {101, "SetStandardUserSystemClockAutomaticCorrectionEnabled",
     &TimeStatic::set_standard_user_system_clock_automatic_correction_enabled},
    {400, "GetClockSnapshot", &TimeStatic::get_clock_snapshot},
    {401, "GetClockSnapshotFromSystemClockContext", &TimeStatic::get_clock_snapshot_from_system_clock_context},
};

SystemClock::SystemClock(int kind, uint32_t mask) : Service("ISystemClock"), kind_(kind), mask_(mask) {
  tcmds(this, kCommands);
}
SteadyClock::SteadyClock(uint32_t mask) : Service("ISteadyClock"), mask_(mask) { tcmds(this, kCommands); }
TimeStatic::TimeStatic(const char* port, uint32_t mask) : Service(port), mask_(mask) { tcmds(this, kCommands); }

}  // namespace

uint64_t ticks_to_ns(uint64_t ticks, uint64_t hz) {
  if (hz == 0) return 0;
  // Split into full seconds and a remainder, because ticks * 1000000000 would overflow 64 bits
  // after about 16 minutes at 19.2 MHz. At that rate 48000000 ticks are 2 s plus 9600000 ticks,
  // giving 2500000000 ns.
  return (ticks / hz) * 1000000000ull + ((ticks % hz) * 1000000000ull) / hz;
}

TimeClock& host_clock() {
  static HostClock* host = new HostClock();  // the watcher may use it until exit
  return *host;
}

void set_clock(TimeClock* c) { g_clock.store(c, std::memory_order_release); }

TimeClock& clock() {
  TimeClock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : host_clock();
}

std::mutex& mu() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// The caller must hold mu() for this call and for as long as it uses the reference. The first call
// initialises the state; should `inited` be cleared, the next call does so again, but call_once
// still keeps a single watcher.
State& state_locked() {
  static State* s = new State();
  static std::once_flag watcher;
  if (!s->inited) {
    s->inited = 1;
    init_locked(*s);
    std::call_once(watcher, start_resync_watcher);
  }
  return *s;
}

int64_t host_seconds() { return clock().wall_us() / 1000000; }

// What must be added to the counter to get steady nanoseconds. With a start counter of 5 s, an RTC
// base of 100 s and no other offsets it is 95 s, so at counter 8 s the steady clock reads 103 s.
int64_t internal_offset(const State& s) {
  return s.rtc_base_ns + s.internal_offset_ns + s.test_offset_ns + s.sleep_adjust_ns - s.host_start_ns;
}

int64_t steady_seconds(const State& s) { return (counter_now() + internal_offset(s)) / kNs; }

// Builds the zone rules on first need, with mu() held. The result of make_host_rule affects just
// the log text, and an empty name becomes UTC; hosts_ready is set either way, so the build is not
// tried again.
void ensure_hosts(State& s) {
  if (s.hosts_ready) return;
  s.utc_rule.assign(tz::kRuleBytes, 0);
  s.host_rule.assign(tz::kRuleBytes, 0);
  tz::make_utc_rule(s.utc_rule.data());
  std::string name;
  const int built = tz::make_host_rule(s.host_rule.data(), &name);
  s.location_name = name.empty() ? "UTC" : name;
  s.hosts_ready = 1;
  tz::CalendarTime cal;
  tz::CalendarAdditionalInfo info;
  const bool ok = tz::to_calendar(s.host_rule.data(), host_seconds(), &cal, &info);
  logf(LogLevel::info, kTimeTag, "host time zone %s (%s): now %04d-%02d-%02d %02d:%02d %.8s, UTC%+d s%s",
       s.location_name.c_str(), built ? "rule built" : "no host rule, using UTC", cal.year, cal.month, cal.day,
       cal.hour, cal.minute, info.abbreviation, info.utc_offset, ok ? "" : " (conversion failed)");
}

std::vector<std::string> location_names(State& s) {
  std::vector<std::string> names{"UTC"};
  // UTC is already in the list, so a host zone of that name is not added twice.
  if (s.location_name != "UTC" && !s.location_name.empty()) names.push_back(s.location_name);
  return names;
}

const std::vector<uint8_t>& device_rule(const State& s) { return s.zone_utc ? s.utc_rule : s.host_rule; }

std::string device_location(const State& s) { return s.zone_utc ? std::string("UTC") : s.location_name; }

void write_shm(State& s) { write_blocks(s, host_seconds(), counter_now()); }

// Wraps a handler so that its first 50 calls are logged. The counter is behind a shared_ptr so
// copies of the wrapper count together. The wrapper keeps pointers to the service's name and to
// `name`, so it must not outlive `svc`, and `name` must last as long as the wrapper.
void tcmd(ipc::Service& svc, uint32_t id, const char* name, ipc::Service::Handler handler) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  const std::string* service_name = &svc.name();
  svc.add_cmd(id, name, [calls, service_name, id, name, handler = std::move(handler)](Request& rq, Response& rs) {
    int old = calls->load(std::memory_order_relaxed);
    // The counter stops at 51 and so cannot overflow. Call 50 sees old = 49 and is logged, call 51
    // raises 50 to 51 without a log line, and later calls write nothing.
    while (old <= 50 && !calls->compare_exchange_weak(old, old + 1)) {
    }
    if (old <= 49) logf(LogLevel::info, kTimeTag, "ask: %s cmd %u %s (call %d)", service_name->c_str(), id, name, old + 1);
    return handler(rq, rs);
  });
}

}  // namespace zolt::services::timesvc

namespace zolt::services {

void register_time() {
  struct Port {
    const char* name;
    uint32_t mask;
  };
  // Masks are bit sets tested by the setters: 11 is 8 + 2 + 1, and 0 makes each mask check in this
  // file fail, so "time:u" gets kResultPermission from those setters.
  static constexpr Port kPorts[] = {{"time:u", 0}, {"time:a", 11}, {"time:s", 4}, {"time:r", 16}};
  for (const Port& p : kPorts) {
    const char* name = p.name;
    const uint32_t mask = p.mask;
    add(name, [name, mask] { return std::make_shared<timesvc::TimeStatic>(name, mask); });
  }
}

}  // namespace zolt::services
