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

// Command 1 answers this same id from each window controller, so no per-object or per-process id
// has to be kept.
constexpr uint64_t kAppletResourceUserId = 0x51;

// On the console Exit never returns: a game that goes on after it only
// waits to be ended, so the run ends here as at svcExitProcess.
uint32_t exit_run(Request& rq, Response&) {
  // The line is logged first because control does not come back from exit_process, which is also
  // why this function has no return statement after the call.
  logf(LogLevel::warning, kAmTag, "Exit requested by the application: the run ends as at svcExitProcess");
  exit_process(rq.ctx, "Exit");
}

// The supervisor is handed over as a session handle moved to the game, not as an output object
// like the other interfaces here. A handle of 0 means none could be made; the command then fails
// with kResultNoHandle and leaves the reply's handle list untouched.
uint32_t graphics_supervisor(Request&, Response& rs) {
  const uint32_t handle = ipc::create_session_handle(std::make_shared<ipc::StubService>("GraphicsSupervisor"));
  if (handle == 0) return kResultNoHandle;
  rs.move_handles.push_back(handle);
  return 0;
}

// Answers `count` consecutive layer ids from the one counter.
uint32_t managed_layers(Response& rs, uint64_t count) {
  // Reading the counter and advancing it happen in one hold of mu(), so two guest threads cannot
  // be given the same id. The counter starts at 1: a first single-layer call answers 1, a
  // separable-layer call after it answers 2 and 3, and next_layer_id is then 4.
  AmState& st = state();
  std::lock_guard lock(mu());
  for (uint64_t i = 0; i < count; ++i) rs.push(st.next_layer_id + i);
  st.next_layer_id += count;
  return 0;
}

// The object holds no data of its own. Settings go to the shared AmState, so a value set through
// one self controller is read back through another.
class SelfController final : public AmService {
 public:
  SelfController();

 private:
  static const Row<SelfController> kCommands[];
  uint32_t exit_run_cmd(Request& rq, Response& rs) { return exit_run(rq, rs); }
  uint32_t create_managed_display_layer(Request&, Response& rs) { return managed_layers(rs, 1); }
  uint32_t create_managed_display_separable_layer(Request&, Response& rs) { return managed_layers(rs, 2); }
  // Stores the 32-bit word at input offset 0 as it stands, with no range check; command 63 reads
  // the same field back.
  uint32_t set_idle_time_detection_extension(Request& rq, Response&) {
    AmState& st = state();
    std::lock_guard lock(mu());
    st.idle_time_extension = rq.arg<uint32_t>(0);
    return 0u;
  }
  uint32_t graphics_supervisor_cmd(Request& rq, Response& rs) { return graphics_supervisor(rq, rs); }
  // Answers success with no data and, unlike the rows of kSelfIgnored, without a log line. Six
  // command ids of the table share it.
  uint32_t set_layer_or_audio_sharing_enabled_s2(Request&, Response&) { return 0u; }
};

// The last column is the number of zero bytes in the reply. Command 90 needs 8, so the game reads
// a tick value of zero; the other rows answer no data. None of these ids also stands in kCommands.
constexpr IgnoredRow kSelfIgnored[] = {
    {1, "LockExit", 0},
    {2, "UnlockExit", 0},
    {3, "EnterFatalSection", 0},
    {4, "LeaveFatalSection", 0},
    {10, "SetScreenShotPermission", 0},
    {13, "SetFocusHandlingMode", 0},
    {14, "SetRestartMessageEnabled", 0},
    {16, "SetOutOfFocusSuspendingEnabled", 0},
    {41, "IsSystemBufferSharingEnabled", 0},
    {90, "GetAccumulatedSuspendedTickValue", 8},
    {100, "SetAlbumImageTakenNotificationEnabled", 0},
    {110, "SetApplicationAlbumUserData", 0},
    {120, "SaveCurrentScreenshot", 0},
};

// The width of a getter's reply follows from the field's type: command 63 answers four bytes and
// command 69 one. The byte setters of 11, 12 and 68 have no fixed value, so they store 1 or 0
// according to the first input byte.
const ipc::Service::Row<SelfController> SelfController::kCommands[] = {
    {0, "Exit", &SelfController::exit_run_cmd},
    {40, "CreateManagedDisplayLayer", &SelfController::create_managed_display_layer},
    {44, "CreateManagedDisplaySeparableLayer", &SelfController::create_managed_display_separable_layer},
    {62, "SetIdleTimeDetectionExtension", &SelfController::set_idle_time_detection_extension},
    {2000, "GetGraphicsSupervisor", &SelfController::graphics_supervisor_cmd},
    {2100, "SetLayerOrAudioSharingEnabled (S2)", &SelfController::set_layer_or_audio_sharing_enabled_s2},
    {2200, "SetLayerOrAudioSharingEnabled (S2)", &SelfController::set_layer_or_audio_sharing_enabled_s2},
    {2300, "SetLayerOrAudioSharingEnabled (S2)", &SelfController::set_layer_or_audio_sharing_enabled_s2},
    {2400, "SetLayerOrAudioSharingEnabled (S2)", &SelfController::set_layer_or_audio_sharing_enabled_s2},
    {2401, "SetLayerOrAudioSharingEnabled (S2)", &SelfController::set_layer_or_audio_sharing_enabled_s2},
    {2402, "SetLayerOrAudioSharingEnabled (S2)", &SelfController::set_layer_or_audio_sharing_enabled_s2},
    {9, "GetLibraryAppletLaunchableEvent", &SelfController::event<&AmState::launchable_event>},
    {11, "SetOperationModeChangedNotification", &SelfController::byte_setter<&AmState::operation_mode_notification>},
    {12, "SetPerformanceModeChangedNotification",
     &SelfController::byte_setter<&AmState::performance_mode_notification>},
    {63, "GetIdleTimeDetectionExtension", &SelfController::getter<&AmState::idle_time_extension>},
    {68, "SetAutoSleepDisabled", &SelfController::byte_setter<&AmState::auto_sleep_disabled>},
    {69, "IsAutoSleepDisabled", &SelfController::getter<&AmState::auto_sleep_disabled>},
    {91, "GetAccumulatedSuspendedTickChangedEvent", &SelfController::event<&AmState::suspended_tick_event>},
};

// Constructors stand below the tables because kCommands is declared in the class without a size;
// the array's length is known only after its definition.
SelfController::SelfController() : AmService("ISelfController") {
  add_cmds(this, kCommands);
  add_ignored(*this, kSelfIgnored);
}

// Written by any guest thread that drives the interface; the last store wins.
struct Volumes {
  // Both values start at full volume. Each is an atomic of its own, so a reader can see a new main
  // volume beside an old library one, but never half of a float.
  std::atomic<float> main_applet{1.0f};
  std::atomic<float> library_applet{1.0f};
};

// A NaN passes both tests and is kept.
float clamp_volume(float v) {
  // Brings the value into 0 to 1: 1.5 becomes 1, -0.25 becomes 0 and 0.4 stays.
  if (v > 1.0f) v = 1.0f;
  if (v < 0.0f) v = 0.0f;
  return v;
}

// Has one real answer, the fixed resource user id; the foreground commands are accepted through
// the ignored table.
class WindowController final : public AmService {
 public:
  WindowController();

 private:
  static const Row<WindowController> kCommands[];
};

constexpr IgnoredRow kWindowIgnored[] = {
    {10, "AcquireForegroundRights", 0},
    {11, "ReleaseForegroundRights", 0},
    {12, "RejectToChangeIntoBackground", 0},
};

// The value is a template argument of push_value, so the row needs no member function.
const ipc::Service::Row<WindowController> WindowController::kCommands[] = {
    {1, "GetAppletResourceUserId", push_value<kAppletResourceUserId>},
};

WindowController::WindowController() : AmService("IWindowController") {
  add_cmds(this, kCommands);
  add_ignored(*this, kWindowIgnored);
}

// Volumes are kept for the game to read back; no code in this class applies them to sound output.
class AudioController final : public AmService {
 public:
  AudioController();

 private:
  static const Row<AudioController> kCommands[];
  // Takes two floats, the main applet's at input offset 0 and the library applet's at offset 4.
  // Both are clamped before they are stored, so the getters answer the clamped value and not the
  // one sent.
  uint32_t set_expected_master_volume(Request& rq, Response&) {
    volumes_.main_applet.store(clamp_volume(rq.arg<float>(0)), std::memory_order_relaxed);
    volumes_.library_applet.store(clamp_volume(rq.arg<float>(4)), std::memory_order_relaxed);
    return 0u;
  }
  uint32_t get_main_applet_expected_master_volume(Request&, Response& rs) {
    rs.push(volumes_.main_applet.load(std::memory_order_relaxed));
    return 0u;
  }
  uint32_t get_library_applet_expected_master_volume(Request&, Response& rs) {
    rs.push(volumes_.library_applet.load(std::memory_order_relaxed));
    return 0u;
  }
  // Changes the main applet's volume alone, from the float at offset 0; the library applet's keeps
  // its last value.
  uint32_t change_main_applet_master_volume(Request& rq, Response&) {
    volumes_.main_applet.store(clamp_volume(rq.arg<float>(0)), std::memory_order_relaxed);
    return 0u;
  }

  // Belongs to this object and not to AmState: a second audio controller starts again at 1.0 for
  // both, and mu() is not needed to reach it.
  Volumes volumes_;
};

constexpr IgnoredRow kAudioIgnored[] = {
    {4, "SetTransparentVolumeRate", 0},
};

const ipc::Service::Row<AudioController> AudioController::kCommands[] = {
    {0, "SetExpectedMasterVolume", &AudioController::set_expected_master_volume},
    {1, "GetMainAppletExpectedMasterVolume", &AudioController::get_main_applet_expected_master_volume},
    {2, "GetLibraryAppletExpectedMasterVolume", &AudioController::get_library_applet_expected_master_volume},
    {3, "ChangeMainAppletMasterVolume", &AudioController::change_main_applet_master_volume},
};

AudioController::AudioController() : AmService("IAudioController") {
  add_cmds(this, kCommands);
  add_ignored(*this, kAudioIgnored);
}

}  // namespace

// The makers are plain functions outside the unnamed namespace, since the application proxy names
// them as template arguments while the classes stay private to this file.
std::shared_ptr<ipc::Service> make_self_controller() { return std::make_shared<SelfController>(); }

std::shared_ptr<ipc::Service> make_window_controller() { return std::make_shared<WindowController>(); }

std::shared_ptr<ipc::Service> make_audio_controller() { return std::make_shared<AudioController>(); }

// Neither has a command.
std::shared_ptr<ipc::Service> make_display_controller() { return std::make_shared<ipc::Service>("IDisplayController"); }

std::shared_ptr<ipc::Service> make_debug_functions() { return std::make_shared<ipc::Service>("IDebugFunctions"); }

}  // namespace zolt::services::am
