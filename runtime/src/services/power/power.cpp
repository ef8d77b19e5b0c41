// The power ports: the performance-mode managers "apm", "apm:am" and
// "apm:p", the system manager "apm:sys" and the power-state manager "psm".
// The host has no battery and no performance modes: the mode follows the
// docked flag until the game requests another, the battery is always full.
#include <cstdint>
#include <memory>

#include "core/log.h"
#include "kernel/service.h"
#include "services/am/am.h"
#include "services/event.h"
#include "services/power/power_state.h"
#include "services/services.h"

namespace zolt::services::power {
namespace {

using ipc::Request;
using ipc::Response;

constexpr const char* kPowerTag = "apm";

constexpr uint32_t kResultOutOfRange = 0x294;
constexpr uint32_t kResultNoHandle = 0xD201;
// Sizes the event array and bounds the index a game may ask for: 0, 1 and 2 pass, 3 is refused.
constexpr uint32_t kPerformanceEvents = 3;
constexpr size_t kThrottlingStateBytes = 40;

// Handed out by "GetPerformanceEvent"; nothing signals them.
const ServiceEvent& performance_event(uint32_t index) {
  // Built together on the first call and shared by every "apm:sys" object, so the events outlive
  // those objects. The index is not tested here; the caller must have it below 3.
  static const ServiceEvent events[kPerformanceEvents];
  return events[index];
}

// Adds one new handle to the reply as a copy handle. On handle 0 the reply gets no handle and the
// error result is returned, so a game never receives 0 as if it were an event.
uint32_t hand_out(const ServiceEvent& event, Response& rs) {
  const uint32_t handle = event.new_handle();
  if (handle == 0) return kResultNoHandle;
  rs.copy_handles.push_back(handle);
  return 0;
}

// The performance settings of one session; the modes are the process's.
class ApmSession final : public ipc::Service {
 public:
  ApmSession();

 private:
  static const Row<ApmSession> kCommands[];
  uint32_t set_configuration_cmd(Request& rq, Response&) {
    const auto mode = rq.arg<uint32_t>(0);
    const auto value = rq.arg<uint32_t>(4);
    // The mode is refused before the log line and the store. set_configuration makes the same
    // test, so its false result cannot occur here and is dropped.
    if (mode > 1) return kResultOutOfRange;
    logf(LogLevel::debug, kPowerTag, "SetPerformanceConfiguration(mode %u, config 0x%08x)", mode, value);
    set_configuration(mode, value);
    return 0;
  }
  uint32_t configuration_cmd(Request& rq, Response& rs) {
    const auto mode = rq.arg<uint32_t>(0);
    // The word is pushed for a refused mode too: mode 2 answers a 0 word together with the error
    // result.
    rs.push(configuration(mode));
    return mode > 1 ? kResultOutOfRange : 0u;
  }
  uint32_t set_overclock(Request& rq, Response&) {
    // Every nonzero byte becomes 1, so "IsCpuOverclockEnabled" on the manager ports, which reads
    // the same shared flag, reports just 0 or 1.
    const uint8_t on = rq.arg<uint8_t>(0) != 0 ? 1 : 0;
    power_state().cpu_overclock_enabled.store(on);
    logf(LogLevel::debug, kPowerTag, "SetCpuOverclockEnabled(%d)", on);
    return 0;
  }
};

// "apm" and "apm:am"; "apm:p" answers only "OpenSession".
class ApmManager final : public ipc::Service {
 public:
  ApmManager(const char* port, bool full);

 private:
  static const Row<ApmManager> kCommands[];
  static const Row<ApmManager> kFullCommands[];
  uint32_t open_session(Request&, Response& rs) {
    // Each session is a fresh object without fields of its own. Two sessions see each other's
    // configurations, because both write the shared power record.
    rs.objects.push_back(std::make_shared<ApmSession>());
    return 0;
  }
  uint32_t performance_mode(Request&, Response& rs) {
    // Reports the mode in force, not the raw request: while kFollowDocked is stored, the game gets
    // the docked flag.
    rs.push(static_cast<uint32_t>(effective_mode()));
    return 0;
  }
  uint32_t overclock_enabled(Request&, Response& rs) {
    rs.push(power_state().cpu_overclock_enabled.load());
    return 0;
  }
};

// Requests made here change what the manager ports report: request_mode writes the mode that
// "GetPerformanceMode" reads back through effective_mode.
class ApmSystemManager final : public ipc::Service {
 public:
  ApmSystemManager();

 private:
  static const Row<ApmSystemManager> kCommands[];
  uint32_t request_mode(Request& rq, Response&) {
    const auto mode = rq.arg<int32_t>(0);
    // Any value is kept as it comes. -2 equals kFollowDocked and returns to following the docked
    // flag; with a mode such as 5, current_configuration answers the handheld configuration.
    power_state().performance_mode.store(mode);
    logf(LogLevel::debug, kPowerTag, "RequestPerformanceMode(%u)", static_cast<uint32_t>(mode));
    return 0;
  }
  uint32_t performance_event_cmd(Request& rq, Response& rs) {
    const auto index = rq.arg<uint32_t>(0);
    if (index >= kPerformanceEvents) return kResultOutOfRange;
    return hand_out(performance_event(index), rs);
  }
  uint32_t throttling(Request&, Response& rs) {
    // Both throttling queries in the command table use this handler, so the last state reads as
    // the same 40 zero bytes as the current one.
    rs.push_zeros(kThrottlingStateBytes);
    return 0;
  }
  uint32_t accepted(Request&, Response&) { return 0; }
  uint32_t load_settings(Request&, Response&) {
    logf(LogLevel::debug, kPowerTag, "LoadAndApplySettings: accepted and ignored");
    return 0;
  }
  uint32_t boost_mode(Request& rq, Response&) {
    power_state().cpu_boost_mode.store(rq.arg<uint32_t>(0));
    return 0;
  }
  uint32_t current_configuration_cmd(Request&, Response& rs) {
    // The game passes no mode. After a request for mode 1 this is configurations[1], 0x00020004
    // until a session stores another value for that mode.
    rs.push(current_configuration());
    return 0;
  }
};

// Its state-change event lives as long as the session; nothing signals it.
class PsmSession final : public ipc::Service {
 public:
  PsmSession();

 private:
  static const Row<PsmSession> kCommands[];
  // Each call asks for another handle to this session's one event. The unbind command is merely
  // accepted, so it takes no handle back.
  uint32_t bind_event(Request&, Response& rs) { return hand_out(event_, rs); }
  uint32_t accepted(Request&, Response&) { return 0; }
  const ServiceEvent event_{false};
};

// The charge stays at 100 whatever the charging flag says; enabling or disabling charging changes
// just the value that "IsBatteryChargingEnabled" returns.
class Psm final : public ipc::Service {
 public:
  Psm();

 private:
  static const Row<Psm> kCommands[];
  uint32_t charge(Request&, Response& rs) {
    rs.push(uint32_t{100});
    return 0;
  }
  uint32_t charger_type(Request&, Response& rs) {
    // Derived from the docked flag alone: 1 while docked, 0 while handheld. A requested
    // performance mode does not change it.
    rs.push(static_cast<uint32_t>(amctl::docked()));
    return 0;
  }
  uint32_t enable_charging(Request&, Response&) {
    power_state().battery_charging_enabled.store(1);
    return 0;
  }
  uint32_t disable_charging(Request&, Response&) {
    power_state().battery_charging_enabled.store(0);
    return 0;
  }
  uint32_t charging_enabled(Request&, Response& rs) {
    rs.push(power_state().battery_charging_enabled.load());
    return 0;
  }
  uint32_t open_session(Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<PsmSession>());
    return 0;
  }
};

// Declared without a bound in the class, the table gets its size from this initializer, so code
// that needs the size has to stand below it. The same holds for the tables that follow.
const ipc::Service::Row<ApmSession> ApmSession::kCommands[] = {
    {0, "SetPerformanceConfiguration", &ApmSession::set_configuration_cmd},
    {1, "GetPerformanceConfiguration", &ApmSession::configuration_cmd},
    {2, "SetCpuOverclockEnabled", &ApmSession::set_overclock},
};
const ipc::Service::Row<ApmManager> ApmManager::kCommands[] = {
    {0, "OpenSession", &ApmManager::open_session},
};
const ipc::Service::Row<ApmManager> ApmManager::kFullCommands[] = {
    {1, "GetPerformanceMode", &ApmManager::performance_mode},
    {6, "IsCpuOverclockEnabled", &ApmManager::overclock_enabled},
};
const ipc::Service::Row<ApmSystemManager> ApmSystemManager::kCommands[] = {
    {0, "RequestPerformanceMode", &ApmSystemManager::request_mode},
    {1, "GetPerformanceEvent", &ApmSystemManager::performance_event_cmd},
    {2, "GetThrottlingState", &ApmSystemManager::throttling},
    {3, "GetLastThrottlingState", &ApmSystemManager::throttling},
    {4, "ClearLastThrottlingState", &ApmSystemManager::accepted},
    {5, "LoadAndApplySettings", &ApmSystemManager::load_settings},
    {6, "SetCpuBoostMode", &ApmSystemManager::boost_mode},
    {7, "GetCurrentPerformanceConfiguration", &ApmSystemManager::current_configuration_cmd},
};
const ipc::Service::Row<PsmSession> PsmSession::kCommands[] = {
    {0, "BindStateChangeEvent", &PsmSession::bind_event},
    {1, "UnbindStateChangeEvent", &PsmSession::accepted},
    {2, "SetChargerTypeChangeEventEnabled", &PsmSession::accepted},
    {3, "SetPowerSupplyChangeEventEnabled", &PsmSession::accepted},
    {4, "SetBatteryVoltageStateChangeEventEnabled", &PsmSession::accepted},
};
const ipc::Service::Row<Psm> Psm::kCommands[] = {
    {0, "GetBatteryChargePercentage", &Psm::charge},         {1, "GetChargerType", &Psm::charger_type},
    {2, "EnableBatteryCharging", &Psm::enable_charging},     {3, "DisableBatteryCharging", &Psm::disable_charging},
    {4, "IsBatteryChargingEnabled", &Psm::charging_enabled}, {7, "OpenSession", &Psm::open_session},
};

ApmSession::ApmSession() : Service("apm:ISession") { add_cmds(this, kCommands); }
ApmManager::ApmManager(const char* port, bool full) : Service(port) {
  add_cmds(this, kCommands);
  // These two commands come on top of "OpenSession", which every ApmManager has.
  if (full) add_cmds(this, kFullCommands);
}
ApmSystemManager::ApmSystemManager() : Service("apm:sys") { add_cmds(this, kCommands); }
PsmSession::PsmSession() : Service("psm:IPsmSession") { add_cmds(this, kCommands); }
Psm::Psm() : Service("psm") { add_cmds(this, kCommands); }

}  // namespace
}  // namespace zolt::services::power

namespace zolt::services {

// Each port is registered with a factory, not an object. The manager ports state their name twice,
// for the registration and for the Service base; keep the two equal.
void register_power() {
  using power::ApmManager;
  add("apm", [] { return std::make_shared<ApmManager>("apm", true); });
  add("apm:am", [] { return std::make_shared<ApmManager>("apm:am", true); });
  add("apm:p", [] { return std::make_shared<ApmManager>("apm:p", false); });
  add("apm:sys", [] { return std::make_shared<power::ApmSystemManager>(); });
  add("psm", [] { return std::make_shared<power::Psm>(); });
}

}  // namespace zolt::services
