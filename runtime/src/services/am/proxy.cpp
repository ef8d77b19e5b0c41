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
#include "services/keys.h"
#include "services/services.h"

namespace zolt::services::am {
namespace {

using ipc::Request;
using ipc::Response;

// Answered unchanged by command 300 of the common state getter.
constexpr uint32_t kPlatformRegion = 1;

// A command that answers one object made by `make`.
template <class Make>
void add_object(ipc::Service& s, uint32_t id, const char* name, Make make) {
  s.add_cmd(id, name, [make](Request&, Response& rs) {
    rs.objects.push_back(make());
    return 0u;
  });
}

// Takes one message per call, oldest first. The event stays signalled while messages remain: with
// two waiting, the first call leaves it set and the second clears it. Testing the queue and
// clearing the event share one hold of mu(), which queue_message's callers also hold; otherwise a
// message pushed between the two steps would lose its signal.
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
  // The outputs are written after the last test has passed, so on failure the caller's values stay
  // as they were. "1600x900" gives 1600 and 900; "1600x" fails because no digits follow the x, and
  // "1600x900p" because text is left over.
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  const unsigned long w = std::strtoul(begin, &end, 10);
  if (end == begin || *end != 'x') return false;
  const char* second = end + 1;
  const unsigned long h = std::strtoul(second, &end, 10);
  if (end == second || *end != '\0') return false;
  // The bounds are tested on the unsigned long, before narrowing. Where that type has 64 bits,
  // 4294968576 would otherwise be cut to 1280 and accepted. A number too large for strtoul comes
  // back as its maximum and fails here too.
  if (w == 0 || h == 0 || w >= 65536 || h >= 65536) return false;
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
  return true;
}

uint32_t default_display_resolution(Request&, Response& rs) {
  AmState& st = state();
  bool docked = false;
  {
    // The inner block ends the lock before the setting is read, so mu() is held just for the one
    // access of the record.
    std::lock_guard lock(mu());
    docked = st.docked != 0;
  }
  uint32_t width = docked ? 1920 : 1280;
  uint32_t height = docked ? 1080 : 720;
  // The result is ignored on purpose: when the setting is empty or malformed, width and height
  // keep the size chosen from the docked state, 1920 by 1080 or 1280 by 720.
  parse_resolution(setting(keys::kAmResolution), &width, &height);
  rs.push(width);
  rs.push(height);
  return 0;
}

uint32_t graphics_scale() {
  // The setting is read on the first call and kept for the rest of the run, so a later change has
  // no effect. Only 20 and 30 are taken over; 25, for example, gives 10.
  static const uint32_t scale = [] {
    const int64_t v = setting(keys::kAmGraphicsScale);
    return v == 20 || v == 30 ? static_cast<uint32_t>(v) : 10u;
  }();
  return scale;
}

// A new lock is free: locked is 0 and its event starts signalled.
struct LockState {
  uint8_t locked = 0;  // under mu()
  ServiceEvent event{true};
};

// One lock; its event says when it is free.
class LockAccessor final : public AmService {
 public:
  LockAccessor();

 private:
  static const Row<LockAccessor> kCommands[];
  // Never waits. The old value is read and the lock set in one hold of mu(), so of several callers
  // racing for a free lock exactly one sees 0. That one is answered 1, the others 0, and the lock
  // stays held either way.
  uint32_t try_lock(Request& rq, Response& rs) {
    uint8_t was = 0;
    {
      std::lock_guard lock(mu());
      was = lock_.locked;
      lock_.locked = 1;
    }
    rs.push(static_cast<uint8_t>(was ? 0 : 1));
    // The event handle is added only when the first input byte is not zero, so a game that did not
    // ask for it gets a reply without handles.
    if (flag_at_0(rq)) rs.copy_handles.push_back(lock_.event.new_handle());
    return 0u;
  }
  // Keeps no record of an owner: any caller holding this object may free the lock, and freeing a
  // free one changes nothing but signals again. The byte is cleared before the signal, so a thread
  // woken by the event does not find the old value.
  uint32_t unlock(Request&, Response&) {
    {
      std::lock_guard lock(mu());
      lock_.locked = 0;
    }
    lock_.event.signal();
    return 0u;
  }
  uint32_t get_event(Request&, Response& rs) {
    rs.copy_handles.push_back(lock_.event.new_handle());
    return 0u;
  }
  // Answers 1 while the lock is held, the opposite sense of TryLock's reply, where 1 means that
  // the caller got it.
  uint32_t is_locked(Request&, Response& rs) {
    std::lock_guard lock(mu());
    rs.push(lock_.locked);
    return 0u;
  }

  // The lock lives in the object. Commands 30, 31 and 32 of the common state getter make a new
  // accessor on each call, so a lock is shared by using the same accessor, not by asking for
  // another.
  LockState lock_;
};

std::shared_ptr<ipc::Service> make_lock_accessor() { return std::make_shared<LockAccessor>(); }

class CommonStateGetter final : public AmService {
 public:
  CommonStateGetter();

 private:
  static const Row<CommonStateGetter> kCommands[];
  // Answers the docked state as 32 bits, while GetOperationMode answers the same field as one
  // byte. The plain getter would give the one-byte form, hence a method of its own.
  uint32_t get_performance_mode(Request&, Response& rs) {
    AmState& st = state();
    std::lock_guard lock(mu());
    rs.push(uint32_t{st.docked});
    return 0;
  }
  // The game waits on this event and then takes messages through ReceiveMessage until that answers
  // kResultNoMessage.
  uint32_t get_event_handle(Request&, Response& rs) {
    AmState& st = state();
    std::lock_guard lock(mu());
    rs.copy_handles.push_back(st.message_event.new_handle());
    return 0u;
  }
  uint32_t receive_message_cmd(Request& rq, Response& rs) { return receive_message(rq, rs); }
  // Grants the lock at once by signalling the event that command 13 hands out. Nothing is recorded
  // as held, which is why the release commands 11 and 12 can sit in the ignored table.
  uint32_t request_to_acquire_sleep_lock(Request&, Response&) {
    state().sleep_lock_event.signal();
    return 0u;
  }
  uint32_t default_display_resolution_cmd(Request& rq, Response& rs) { return default_display_resolution(rq, rs); }
  uint32_t enable_startup_logo_disappeared_message(Request&, Response&) {
    // Makes sure that the record exists before the lock is taken, so its first-time set-up does
    // not run under mu(). The value is not needed here, because queue_message fetches the record
    // itself.
    state();
    std::lock_guard lock(mu());
    // Needs mu() held. Message 95 goes behind those already waiting, and each call of this command
    // queues one more.
    queue_message(kMessageStartupLogoDisappeared);
    return 0u;
  }
};

class GraphicsScaling final : public AmService {
 public:
  GraphicsScaling();

 private:
  static const Row<GraphicsScaling> kCommands[];
  // The reply is the scale as 32 bits, then a zero 32-bit word and a zero 64-bit word. The game
  // finds them by position, so the order and widths must stay.
  uint32_t get_graphics_scaling_parameters(Request&, Response& rs) {
    rs.push(graphics_scale());
    rs.push(uint32_t{0});
    rs.push(uint64_t{0});
    return 0u;
  }
  uint32_t set_graphics_scaling_notification_s2(Request&, Response&) { return 0u; }
};

std::shared_ptr<ipc::Service> make_common_state_getter() { return std::make_shared<CommonStateGetter>(); }
std::shared_ptr<ipc::Service> make_graphics_scaling_functions() { return std::make_shared<GraphicsScaling>(); }
// No command.
std::shared_ptr<ipc::Service> make_process_winding_controller() {
  return std::make_shared<ipc::Service>("IProcessWindingController");
}
std::shared_ptr<ipc::Service> make_performance_functions() {
  return std::make_shared<ipc::StubService>("IPerformanceFunctions");
}

// Holds no state. It is the point from which a game reaches the other interfaces, and each command
// makes a new object.
class ApplicationProxy final : public AmService {
 public:
  ApplicationProxy();

 private:
  static const Row<ApplicationProxy> kCommands[];
};

std::shared_ptr<ipc::Service> make_application_proxy() { return std::make_shared<ApplicationProxy>(); }

// "appletOE" opens the application proxy, "appletAE" the system one.
class AppletService final : public AmService {
 public:
  // The flag picks both the port's name and one of the two command tables; the object does not
  // keep it.
  explicit AppletService(bool system);

 private:
  static const Row<AppletService> kApplication[];
  static const Row<AppletService> kSystem[];
};

// The number is the count of zero bytes answered, which must match what the game reads:
// GetBootMode gets one byte of 0, GetThisAppletKind eight.
constexpr IgnoredRow kCommonIgnored[] = {
    {2, "GetThisAppletKind", 8},         {8, "GetBootMode", 1},
    {11, "ReleaseSleepLock", 0},         {12, "ReleaseSleepLockTransiently", 0},
    {52, "SetLcdBacklighOffEnabled", 0}, {55, "IsInControllerFirmwareUpdateSection", 1},
    {59, "SetVrPositionForDebug", 0},    {62, "GetHdcpAuthenticationState", 4},
    {66, "SetCpuBoostMode", 0},          {67, "CancelCpuBoostMode", 0},
    {68, "GetBuiltInDisplayType", 4},    {900, "SetRequestExitToLibraryAppletAtExecuteNextProgramEnabled", 0},
};

const ipc::Service::Row<LockAccessor> LockAccessor::kCommands[] = {
    {1, "TryLock", &LockAccessor::try_lock},
    {2, "Unlock", &LockAccessor::unlock},
    {3, "GetEvent", &LockAccessor::get_event},
    {4, "IsLocked", &LockAccessor::is_locked},
};
// Commands 53 and 54 set vr_mode to a fixed 1 or 0 and ignore their input, whereas 51 takes it
// from the first input byte. The 3d commands 1000 to 1002 use a separate field, so neither mode
// changes the other. Commands 61 and 63 share quiet_event, so signalling it would wake waiters of
// both.
const ipc::Service::Row<CommonStateGetter> CommonStateGetter::kCommands[] = {
    {0, "GetEventHandle", &CommonStateGetter::get_event_handle},
    {1, "ReceiveMessage", &CommonStateGetter::receive_message_cmd},
    {10, "RequestToAcquireSleepLock", &CommonStateGetter::request_to_acquire_sleep_lock},
    {60, "GetDefaultDisplayResolution", &CommonStateGetter::default_display_resolution_cmd},
    {130, "EnableStartupLogoDisappearedMessage", &CommonStateGetter::enable_startup_logo_disappeared_message},
    {300, "GetSettingsPlatformRegion", push_value<kPlatformRegion>},
    {5, "GetOperationMode", &CommonStateGetter::getter<&AmState::docked>},
    {6, "GetPerformanceMode", &CommonStateGetter::get_performance_mode},
    {9, "GetCurrentFocusState", &CommonStateGetter::getter<&AmState::focus_state>},
    {13, "GetAcquiredSleepLockEvent", &CommonStateGetter::event<&AmState::sleep_lock_event>},
    {30, "GetHomeButtonReaderLockAccessor", &CommonStateGetter::object<&make_lock_accessor>},
    {31, "GetReaderLockAccessorEx", &CommonStateGetter::object<&make_lock_accessor>},
    {32, "GetWriterLockAccessorEx", &CommonStateGetter::object<&make_lock_accessor>},
    {50, "IsVrModeEnabled", &CommonStateGetter::getter<&AmState::vr_mode>},
    {51, "SetVrModeEnabled", &CommonStateGetter::byte_setter<&AmState::vr_mode>},
    {53, "BeginVrModeEx", &CommonStateGetter::byte_setter<&AmState::vr_mode, 1>},
    {54, "EndVrModeEx", &CommonStateGetter::byte_setter<&AmState::vr_mode, 0>},
    {61, "GetDefaultDisplayResolutionChangeEvent", &CommonStateGetter::event<&AmState::quiet_event>},
    {63, "GetHdcpAuthenticationStateChangeEvent", &CommonStateGetter::event<&AmState::quiet_event>},
    {1000, "BeginVrMode3d", &CommonStateGetter::byte_setter<&AmState::vr_mode_3d, 1>},
    {1001, "EndVrMode3d", &CommonStateGetter::byte_setter<&AmState::vr_mode_3d, 0>},
    {1002, "IsVrModeEnabled3d", &CommonStateGetter::getter<&AmState::vr_mode_3d>},
};
const ipc::Service::Row<GraphicsScaling> GraphicsScaling::kCommands[] = {
    {10, "GetGraphicsScalingParameters", &GraphicsScaling::get_graphics_scaling_parameters},
    {1050, "SetGraphicsScalingNotification (S2)", &GraphicsScaling::set_graphics_scaling_notification_s2},
};
// A template argument must name a function with exactly the signature that object expects, no
// parameters and a shared pointer to ipc::Service; a maker returning the concrete type would not
// compile.
const ipc::Service::Row<ApplicationProxy> ApplicationProxy::kCommands[] = {
    {0, "GetCommonStateGetter", &ApplicationProxy::object<&make_common_state_getter>},
    {1, "GetSelfController", &ApplicationProxy::object<&make_self_controller>},
    {2, "GetWindowController", &ApplicationProxy::object<&make_window_controller>},
    {3, "GetAudioController", &ApplicationProxy::object<&make_audio_controller>},
    {4, "GetDisplayController", &ApplicationProxy::object<&make_display_controller>},
    {10, "GetProcessWindingController", &ApplicationProxy::object<&make_process_winding_controller>},
    {11, "GetLibraryAppletCreator", &ApplicationProxy::object<&make_library_applet_creator>},
    {20, "GetApplicationFunctions", &ApplicationProxy::object<&make_application_functions>},
    {40, "GetPerformanceFunctions", &ApplicationProxy::object<&make_performance_functions>},
    {60, "GetGraphicsScalingParametersFunctions", &ApplicationProxy::object<&make_graphics_scaling_functions>},
    {1000, "GetDebugFunctions", &ApplicationProxy::object<&make_debug_functions>},
};
const ipc::Service::Row<AppletService> AppletService::kApplication[] = {
    {0, "OpenApplicationProxy", &AppletService::object<&make_application_proxy>},
    {10, "OpenApplicationProxy2", &AppletService::object<&make_application_proxy>},
};
// The system port uses another command id but the same maker, so both ports lead to the same kind
// of proxy.
const ipc::Service::Row<AppletService> AppletService::kSystem[] = {
    {350, "OpenSystemApplicationProxy", &AppletService::object<&make_application_proxy>},
};

LockAccessor::LockAccessor() : AmService("ILockAccessor") { add_cmds(this, kCommands); }
CommonStateGetter::CommonStateGetter() : AmService("ICommonStateGetter") {
  add_cmds(this, kCommands);
  add_ignored(*this, kCommonIgnored);
}
GraphicsScaling::GraphicsScaling() : AmService("IGraphicsScalingParametersFunctions") { add_cmds(this, kCommands); }
ApplicationProxy::ApplicationProxy() : AmService("IApplicationProxy") { add_cmds(this, kCommands); }
AppletService::AppletService(bool system) : AmService(system ? "appletAE" : "appletOE") {
  if (system) {
    add_cmds(this, kSystem);
  } else {
    add_cmds(this, kApplication);
  }
}

}  // namespace
}  // namespace zolt::services::am

namespace zolt::services {

// Each call of a factory makes a new service object, yet sessions of both ports work on the one
// record behind state().
void register_am() {
  add("appletOE", [] { return std::make_shared<am::AppletService>(false); });
  add("appletAE", [] { return std::make_shared<am::AppletService>(true); });
}

namespace amctl {

// Takes mu() itself, and that lock is not recursive: a caller that already holds it would
// deadlock, and must read the field directly.
int docked() {
  am::AmState& st = am::state();
  std::lock_guard lock(am::mu());
  return st.docked;
}

}  // namespace amctl

namespace swkbdui {
namespace {

// A local static is made on first use, so the switch works whatever order other static objects are
// built in. It starts off.
std::atomic<uint8_t>& prompt_switch() {
  static std::atomic<uint8_t> on{0};
  return on;
}

}  // namespace

// The release store pairs with the acquire load in prompt_enabled: a thread that sees the prompt
// on also sees what was written before it was enabled.
void enable_prompt(bool on) { prompt_switch().store(on ? 1 : 0, std::memory_order_release); }

// Takes no lock, so the keyboard's steps can call it while they hold mu().
bool prompt_enabled() { return prompt_switch().load(std::memory_order_acquire) != 0; }

}  // namespace swkbdui

}  // namespace zolt::services
