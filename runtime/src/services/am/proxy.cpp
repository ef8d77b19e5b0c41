// The applet-manager ports "appletOE" and "appletAE", the application proxy
// and its common state getter, lock accessors and graphics scaling.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "core/config.h"
#include "kernel/service.h"
#include "services/am/am.h"
#include "services/am/commands.h"
#include "services/am/state.h"
#include "services/services.h"

namespace zolt::services::am {
namespace {

using ipc::Request;
using ipc::Response;

constexpr uint32_t kPlatformRegion = 1;

// A command that answers one object made by `make`.
template <class Make>
void add_object(ipc::Service& s, uint32_t id, const char* name, Make make) {
  s.add_cmd(id, name, [make](Request&, Response& rs) {
    rs.objects.push_back(make());
    return 0u;
  });
}

uint32_t receive_message(Request&, Response& rs) {
  AmState& st = state();
  std::lock_guard lock(mu());
  if (st.messages.empty()) {
    st.message_event.clear();
    return kResultNoMessage;
  }
  rs.push(st.messages.front());
  st.messages.pop_front();
  if (st.messages.empty()) st.message_event.clear();
  return 0;
}

// "<width>x<height>", each side read as strtoul reads it and both within
// 1 to 65535; false for anything else.
bool parse_resolution(const std::string& text, uint32_t* width, uint32_t* height) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  const unsigned long w = std::strtoul(begin, &end, 10);
  if (end == begin || *end != 'x') return false;
  const char* second = end + 1;
  const unsigned long h = std::strtoul(second, &end, 10);
  if (end == second || *end != '\0') return false;
  if (w == 0 || h == 0 || w >= 65536 || h >= 65536) return false;
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
  return true;
}

uint32_t default_display_resolution(Request&, Response& rs) {
  AmState& st = state();
  bool docked = false;
  {
    std::lock_guard lock(mu());
    docked = st.docked != 0;
  }
  uint32_t width = docked ? 1920 : 1280;
  uint32_t height = docked ? 1080 : 720;
  parse_resolution(config_get_str("am", "resolution", ""), &width, &height);
  rs.push(width);
  rs.push(height);
  return 0;
}

uint32_t graphics_scale() {
  static const uint32_t scale = [] {
    const int64_t v = config_get_int("am", "graphics_scale", 10);
    return v == 20 || v == 30 ? static_cast<uint32_t>(v) : 10u;
  }();
  return scale;
}

struct LockState {
  uint8_t locked = 0;  // under mu()
  ServiceEvent event{true};
};

std::shared_ptr<ipc::Service> make_lock_accessor() {
  auto lock_state = std::make_shared<LockState>();
  return make_iface("ILockAccessor", [lock_state](ipc::Service& s) {
    s.add_cmd(1, "TryLock", [lock_state](Request& rq, Response& rs) {
      uint8_t was = 0;
      {
        std::lock_guard lock(mu());
        was = lock_state->locked;
        lock_state->locked = 1;
      }
      rs.push(static_cast<uint8_t>(was ? 0 : 1));
      if (flag_at_0(rq)) rs.copy_handles.push_back(lock_state->event.new_handle());
      return 0u;
    });
    s.add_cmd(2, "Unlock", [lock_state](Request&, Response&) {
      {
        std::lock_guard lock(mu());
        lock_state->locked = 0;
      }
      lock_state->event.signal();
      return 0u;
    });
    s.add_cmd(3, "GetEvent", [lock_state](Request&, Response& rs) {
      rs.copy_handles.push_back(lock_state->event.new_handle());
      return 0u;
    });
    s.add_cmd(4, "IsLocked", [lock_state](Request&, Response& rs) {
      std::lock_guard lock(mu());
      rs.push(lock_state->locked);
      return 0u;
    });
  });
}

void setup_common_state_getter(ipc::Service& s) {
  s.add_cmd(0, "GetEventHandle", [](Request&, Response& rs) {
    AmState& st = state();
    std::lock_guard lock(mu());
    rs.copy_handles.push_back(st.message_event.new_handle());
    return 0u;
  });
  s.add_cmd(1, "ReceiveMessage", receive_message);
  ignored(s, 2, "GetThisAppletKind", 8);
  add_getter(s, 5, "GetOperationMode", [](AmState& st) { return st.docked; });
  add_getter(s, 6, "GetPerformanceMode", [](AmState& st) { return uint32_t{st.docked}; });
  ignored(s, 8, "GetBootMode", 1);
  add_getter(s, 9, "GetCurrentFocusState", [](AmState& st) { return st.focus_state; });
  s.add_cmd(10, "RequestToAcquireSleepLock", [](Request&, Response&) {
    state().sleep_lock_event.signal();
    return 0u;
  });
  ignored(s, 11, "ReleaseSleepLock", 0);
  ignored(s, 12, "ReleaseSleepLockTransiently", 0);
  add_event(s, 13, "GetAcquiredSleepLockEvent", [](AmState& st) -> const ServiceEvent& { return st.sleep_lock_event; });
  add_object(s, 30, "GetHomeButtonReaderLockAccessor", make_lock_accessor);
  add_object(s, 31, "GetReaderLockAccessorEx", make_lock_accessor);
  add_object(s, 32, "GetWriterLockAccessorEx", make_lock_accessor);
  add_getter(s, 50, "IsVrModeEnabled", [](AmState& st) { return st.vr_mode; });
  add_byte_setter(s, 51, "SetVrModeEnabled", [](AmState& st) -> uint8_t& { return st.vr_mode; });
  ignored(s, 52, "SetLcdBacklighOffEnabled", 0);
  add_byte_setter(
      s, 53, "BeginVrModeEx", [](AmState& st) -> uint8_t& { return st.vr_mode; }, 1);
  add_byte_setter(
      s, 54, "EndVrModeEx", [](AmState& st) -> uint8_t& { return st.vr_mode; }, 0);
  ignored(s, 55, "IsInControllerFirmwareUpdateSection", 1);
  ignored(s, 59, "SetVrPositionForDebug", 0);
  s.add_cmd(60, "GetDefaultDisplayResolution", default_display_resolution);
  auto quiet = [](AmState& st) -> const ServiceEvent& { return st.quiet_event; };
  add_event(s, 61, "GetDefaultDisplayResolutionChangeEvent", quiet);
  ignored(s, 62, "GetHdcpAuthenticationState", 4);
  add_event(s, 63, "GetHdcpAuthenticationStateChangeEvent", quiet);
  ignored(s, 66, "SetCpuBoostMode", 0);
  ignored(s, 67, "CancelCpuBoostMode", 0);
  ignored(s, 68, "GetBuiltInDisplayType", 4);
  s.add_cmd(130, "EnableStartupLogoDisappearedMessage", [](Request&, Response&) {
    state();
    std::lock_guard lock(mu());
    queue_message(kMessageStartupLogoDisappeared);
    return 0u;
  });
  s.add_cmd(300, "GetSettingsPlatformRegion", [](Request&, Response& rs) {
    rs.push(kPlatformRegion);
    return 0u;
  });
  ignored(s, 900, "SetRequestExitToLibraryAppletAtExecuteNextProgramEnabled", 0);
  add_byte_setter(
      s, 1000, "BeginVrMode3d", [](AmState& st) -> uint8_t& { return st.vr_mode_3d; }, 1);
  add_byte_setter(
      s, 1001, "EndVrMode3d", [](AmState& st) -> uint8_t& { return st.vr_mode_3d; }, 0);
  add_getter(s, 1002, "IsVrModeEnabled3d", [](AmState& st) { return st.vr_mode_3d; });
}

std::shared_ptr<ipc::Service> make_graphics_scaling_functions() {
  return make_iface("IGraphicsScalingParametersFunctions", [](ipc::Service& s) {
    s.add_cmd(10, "GetGraphicsScalingParameters", [](Request&, Response& rs) {
      rs.push(graphics_scale());
      rs.push(uint32_t{0});
      rs.push(uint64_t{0});
      return 0u;
    });
    s.add_cmd(1050, "SetGraphicsScalingNotification (S2)", [](Request&, Response&) { return 0u; });
  });
}

std::shared_ptr<ipc::Service> make_application_proxy() {
  return make_iface("IApplicationProxy", [](ipc::Service& s) {
    add_object(s, 0, "GetCommonStateGetter",
               [] { return make_iface("ICommonStateGetter", setup_common_state_getter); });
    add_object(s, 1, "GetSelfController", make_self_controller);
    add_object(s, 2, "GetWindowController", make_window_controller);
    add_object(s, 3, "GetAudioController", make_audio_controller);
    add_object(s, 4, "GetDisplayController", make_display_controller);
    add_object(s, 10, "GetProcessWindingController", [] { return make_iface("IProcessWindingController", nullptr); });
    add_object(s, 11, "GetLibraryAppletCreator", make_library_applet_creator);
    add_object(s, 20, "GetApplicationFunctions", make_application_functions);
    add_object(s, 40, "GetPerformanceFunctions",
               [] { return std::make_shared<ipc::StubService>("IPerformanceFunctions"); });
    add_object(s, 60, "GetGraphicsScalingParametersFunctions", make_graphics_scaling_functions);
    add_object(s, 1000, "GetDebugFunctions", make_debug_functions);
  });
}

void make_applet_service(ipc::Service& s, bool system) {
  if (system) {
    add_object(s, 350, "OpenSystemApplicationProxy", make_application_proxy);
    return;
  }
  add_object(s, 0, "OpenApplicationProxy", make_application_proxy);
  add_object(s, 10, "OpenApplicationProxy2", make_application_proxy);
}

}  // namespace
}  // namespace zolt::services::am

namespace zolt::services {

void register_am() {
  add("appletOE", [] { return make_iface("appletOE", [](ipc::Service& s) { am::make_applet_service(s, false); }); });
  add("appletAE", [] { return make_iface("appletAE", [](ipc::Service& s) { am::make_applet_service(s, true); }); });
}

namespace amctl {

int docked() {
  am::AmState& st = am::state();
  std::lock_guard lock(am::mu());
  return st.docked;
}

}  // namespace amctl

namespace swkbdui {
namespace {

std::atomic<uint8_t>& prompt_switch() {
  static std::atomic<uint8_t> on{0};
  return on;
}

}  // namespace

void enable_prompt(bool on) { prompt_switch().store(on ? 1 : 0, std::memory_order_release); }

bool prompt_enabled() { return prompt_switch().load(std::memory_order_acquire) != 0; }

}  // namespace swkbdui

}  // namespace zolt::services
