// The application's controllers: its own life (exit, managed display
// layers, idle and sleep settings, the graphics supervisor), its window and
// its expected master volumes; and the two interfaces without commands.
#include <atomic>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "kernel/ipc.h"
#include "kernel/service.h"
#include "kernel/svc.h"
#include "services/am/commands.h"
#include "services/am/state.h"
#include "services/services.h"

namespace zolt::services::am {
namespace {

using ipc::Request;
using ipc::Response;

constexpr uint64_t kAppletResourceUserId = 0x51;

uint32_t exit_run(Request& rq, Response&) {
  logf(LogLevel::warning, kTag, "Exit requested by the application: the run ends as at svcExitProcess");
  exit_process(rq.ctx, "Exit");
}

uint32_t graphics_supervisor(Request&, Response& rs) {
  const uint32_t handle = ipc::create_session_handle(std::make_shared<ipc::StubService>("GraphicsSupervisor"));
  if (handle == 0) return kResultNoHandle;
  rs.move_handles.push_back(handle);
  return 0;
}

// Answers `count` consecutive layer ids from the one counter.
uint32_t managed_layers(Response& rs, uint64_t count) {
  AmState& st = state();
  std::lock_guard lock(mu());
  for (uint64_t i = 0; i < count; ++i) rs.push(st.next_layer_id + i);
  st.next_layer_id += count;
  return 0;
}

void setup_self_controller(ipc::Service& s) {
  s.add_cmd(0, "Exit", exit_run);
  ignored(s, 1, "LockExit", 0);
  ignored(s, 2, "UnlockExit", 0);
  ignored(s, 3, "EnterFatalSection", 0);
  ignored(s, 4, "LeaveFatalSection", 0);
  add_event(s, 9, "GetLibraryAppletLaunchableEvent",
            [](AmState& st) -> const ServiceEvent& { return st.launchable_event; });
  ignored(s, 10, "SetScreenShotPermission", 0);
  add_byte_setter(s, 11, "SetOperationModeChangedNotification",
                  [](AmState& st) -> uint8_t& { return st.operation_mode_notification; });
  add_byte_setter(s, 12, "SetPerformanceModeChangedNotification",
                  [](AmState& st) -> uint8_t& { return st.performance_mode_notification; });
  ignored(s, 13, "SetFocusHandlingMode", 0);
  ignored(s, 14, "SetRestartMessageEnabled", 0);
  ignored(s, 16, "SetOutOfFocusSuspendingEnabled", 0);
  s.add_cmd(40, "CreateManagedDisplayLayer", [](Request&, Response& rs) { return managed_layers(rs, 1); });
  ignored(s, 41, "IsSystemBufferSharingEnabled", 0);
  s.add_cmd(44, "CreateManagedDisplaySeparableLayer", [](Request&, Response& rs) { return managed_layers(rs, 2); });
  s.add_cmd(62, "SetIdleTimeDetectionExtension", [](Request& rq, Response&) {
    AmState& st = state();
    std::lock_guard lock(mu());
    st.idle_time_extension = rq.arg<uint32_t>(0);
    return 0u;
  });
  add_getter(s, 63, "GetIdleTimeDetectionExtension", [](AmState& st) { return st.idle_time_extension; });
  add_byte_setter(s, 68, "SetAutoSleepDisabled", [](AmState& st) -> uint8_t& { return st.auto_sleep_disabled; });
  add_getter(s, 69, "IsAutoSleepDisabled", [](AmState& st) { return st.auto_sleep_disabled; });
  ignored(s, 90, "GetAccumulatedSuspendedTickValue", 8);
  add_event(s, 91, "GetAccumulatedSuspendedTickChangedEvent",
            [](AmState& st) -> const ServiceEvent& { return st.suspended_tick_event; });
  ignored(s, 100, "SetAlbumImageTakenNotificationEnabled", 0);
  ignored(s, 110, "SetApplicationAlbumUserData", 0);
  ignored(s, 120, "SaveCurrentScreenshot", 0);
  s.add_cmd(2000, "GetGraphicsSupervisor", graphics_supervisor);
  for (const uint32_t id : {2100u, 2200u, 2300u, 2400u, 2401u, 2402u})
    s.add_cmd(id, "SetLayerOrAudioSharingEnabled (S2)", [](Request&, Response&) { return 0u; });
}

// Written by any guest thread that drives the interface; the last store wins.
struct Volumes {
  std::atomic<float> main_applet{1.0f};
  std::atomic<float> library_applet{1.0f};
};

// A NaN passes both tests and is kept.
float clamp_volume(float v) {
  if (v > 1.0f) v = 1.0f;
  if (v < 0.0f) v = 0.0f;
  return v;
}

}  // namespace

std::shared_ptr<ipc::Service> make_self_controller() { return make_iface("ISelfController", setup_self_controller); }

std::shared_ptr<ipc::Service> make_window_controller() {
  return make_iface("IWindowController", [](ipc::Service& s) {
    s.add_cmd(1, "GetAppletResourceUserId", [](Request&, Response& rs) {
      rs.push(kAppletResourceUserId);
      return 0u;
    });
    ignored(s, 10, "AcquireForegroundRights", 0);
    ignored(s, 11, "ReleaseForegroundRights", 0);
    ignored(s, 12, "RejectToChangeIntoBackground", 0);
  });
}

std::shared_ptr<ipc::Service> make_audio_controller() {
  auto volumes = std::make_shared<Volumes>();
  return make_iface("IAudioController", [volumes](ipc::Service& s) {
    s.add_cmd(0, "SetExpectedMasterVolume", [volumes](Request& rq, Response&) {
      volumes->main_applet.store(clamp_volume(rq.arg<float>(0)), std::memory_order_relaxed);
      volumes->library_applet.store(clamp_volume(rq.arg<float>(4)), std::memory_order_relaxed);
      return 0u;
    });
    s.add_cmd(1, "GetMainAppletExpectedMasterVolume", [volumes](Request&, Response& rs) {
      rs.push(volumes->main_applet.load(std::memory_order_relaxed));
      return 0u;
    });
    s.add_cmd(2, "GetLibraryAppletExpectedMasterVolume", [volumes](Request&, Response& rs) {
      rs.push(volumes->library_applet.load(std::memory_order_relaxed));
      return 0u;
    });
    s.add_cmd(3, "ChangeMainAppletMasterVolume", [volumes](Request& rq, Response&) {
      volumes->main_applet.store(clamp_volume(rq.arg<float>(0)), std::memory_order_relaxed);
      return 0u;
    });
    ignored(s, 4, "SetTransparentVolumeRate", 0);
  });
}

std::shared_ptr<ipc::Service> make_display_controller() { return make_iface("IDisplayController", nullptr); }

std::shared_ptr<ipc::Service> make_debug_functions() { return make_iface("IDebugFunctions", nullptr); }

}  // namespace zolt::services::am
