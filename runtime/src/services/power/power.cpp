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

constexpr const char* kTag = "apm";

constexpr uint32_t kResultOutOfRange = 0x294;
constexpr uint32_t kResultNoHandle = 0xD201;
constexpr uint32_t kPerformanceEvents = 3;
constexpr size_t kThrottlingStateBytes = 40;

// Handed out by "GetPerformanceEvent"; nothing signals them.
const ServiceEvent& performance_event(uint32_t index) {
  static const ServiceEvent events[kPerformanceEvents];
  return events[index];
}

uint32_t hand_out(const ServiceEvent& event, Response& rs) {
  const uint32_t handle = event.new_handle();
  if (handle == 0) return kResultNoHandle;
  rs.copy_handles.push_back(handle);
  return 0;
}

void accepted(ipc::Service& s, uint32_t id, const char* name) {
  s.add_cmd(id, name, [](Request&, Response&) { return 0u; });
}

std::shared_ptr<ipc::Service> make_apm_session() {
  return make_iface("apm:ISession", [](ipc::Service& s) {
    s.add_cmd(0, "SetPerformanceConfiguration", [](Request& rq, Response&) {
      const auto mode = rq.arg<uint32_t>(0);
      const auto value = rq.arg<uint32_t>(4);
      if (mode > 1) return kResultOutOfRange;
      logf(LogLevel::debug, kTag, "SetPerformanceConfiguration(mode %u, config 0x%08x)", mode, value);
      set_configuration(mode, value);
      return 0u;
    });
    s.add_cmd(1, "GetPerformanceConfiguration", [](Request& rq, Response& rs) {
      const auto mode = rq.arg<uint32_t>(0);
      rs.push(configuration(mode));
      return mode > 1 ? kResultOutOfRange : 0u;
    });
    s.add_cmd(2, "SetCpuOverclockEnabled", [](Request& rq, Response&) {
      const uint8_t on = rq.arg<uint8_t>(0) != 0 ? 1 : 0;
      power_state().cpu_overclock_enabled.store(on);
      logf(LogLevel::debug, kTag, "SetCpuOverclockEnabled(%d)", on);
      return 0u;
    });
  });
}

// "apm:p" answers only "OpenSession".
void make_apm_manager(ipc::Service& s, bool full) {
  s.add_cmd(0, "OpenSession", [](Request&, Response& rs) {
    rs.objects.push_back(make_apm_session());
    return 0u;
  });
  if (!full) return;
  s.add_cmd(1, "GetPerformanceMode", [](Request&, Response& rs) {
    rs.push(static_cast<uint32_t>(effective_mode()));
    return 0u;
  });
  s.add_cmd(6, "IsCpuOverclockEnabled", [](Request&, Response& rs) {
    rs.push(power_state().cpu_overclock_enabled.load());
    return 0u;
  });
}

void make_apm_system_manager(ipc::Service& s) {
  s.add_cmd(0, "RequestPerformanceMode", [](Request& rq, Response&) {
    const auto mode = rq.arg<int32_t>(0);
    power_state().performance_mode.store(mode);
    logf(LogLevel::debug, kTag, "RequestPerformanceMode(%u)", static_cast<uint32_t>(mode));
    return 0u;
  });
  s.add_cmd(1, "GetPerformanceEvent", [](Request& rq, Response& rs) {
    const auto index = rq.arg<uint32_t>(0);
    if (index >= kPerformanceEvents) return kResultOutOfRange;
    return hand_out(performance_event(index), rs);
  });
  auto throttling = [](Request&, Response& rs) {
    rs.push_zeros(kThrottlingStateBytes);
    return 0u;
  };
  s.add_cmd(2, "GetThrottlingState", throttling);
  s.add_cmd(3, "GetLastThrottlingState", throttling);
  accepted(s, 4, "ClearLastThrottlingState");
  s.add_cmd(5, "LoadAndApplySettings", [](Request&, Response&) {
    logf(LogLevel::debug, kTag, "LoadAndApplySettings: accepted and ignored");
    return 0u;
  });
  s.add_cmd(6, "SetCpuBoostMode", [](Request& rq, Response&) {
    power_state().cpu_boost_mode.store(rq.arg<uint32_t>(0));
    return 0u;
  });
  s.add_cmd(7, "GetCurrentPerformanceConfiguration", [](Request&, Response& rs) {
    rs.push(current_configuration());
    return 0u;
  });
}

std::shared_ptr<ipc::Service> make_psm_session() {
  // Its state-change event lives as long as the session; nothing signals it.
  auto event = std::make_shared<ServiceEvent>(false);
  return make_iface("psm:IPsmSession", [event](ipc::Service& s) {
    s.add_cmd(0, "BindStateChangeEvent", [event](Request&, Response& rs) { return hand_out(*event, rs); });
    accepted(s, 1, "UnbindStateChangeEvent");
    accepted(s, 2, "SetChargerTypeChangeEventEnabled");
    accepted(s, 3, "SetPowerSupplyChangeEventEnabled");
    accepted(s, 4, "SetBatteryVoltageStateChangeEventEnabled");
  });
}

void make_psm(ipc::Service& s) {
  s.add_cmd(0, "GetBatteryChargePercentage", [](Request&, Response& rs) {
    rs.push(uint32_t{100});
    return 0u;
  });
  s.add_cmd(1, "GetChargerType", [](Request&, Response& rs) {
    rs.push(static_cast<uint32_t>(amctl::docked()));
    return 0u;
  });
  s.add_cmd(2, "EnableBatteryCharging", [](Request&, Response&) {
    power_state().battery_charging_enabled.store(1);
    return 0u;
  });
  s.add_cmd(3, "DisableBatteryCharging", [](Request&, Response&) {
    power_state().battery_charging_enabled.store(0);
    return 0u;
  });
  s.add_cmd(4, "IsBatteryChargingEnabled", [](Request&, Response& rs) {
    rs.push(power_state().battery_charging_enabled.load());
    return 0u;
  });
  s.add_cmd(7, "OpenSession", [](Request&, Response& rs) {
    rs.objects.push_back(make_psm_session());
    return 0u;
  });
}

}  // namespace
}  // namespace zolt::services::power

namespace zolt::services {

void register_power() {
  using power::make_apm_manager;
  add("apm", [] { return make_iface("apm", [](ipc::Service& s) { make_apm_manager(s, true); }); });
  add("apm:am", [] { return make_iface("apm:am", [](ipc::Service& s) { make_apm_manager(s, true); }); });
  add("apm:p", [] { return make_iface("apm:p", [](ipc::Service& s) { make_apm_manager(s, false); }); });
  add("apm:sys", [] { return make_iface("apm:sys", power::make_apm_system_manager); });
  add("psm", [] { return make_iface("psm", power::make_psm); });
}

}  // namespace zolt::services
