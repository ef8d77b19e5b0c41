// Port "hid": nn::hid::IHidServer, its applet resource (the shared memory)
// and the active vibration device list. Every handler returns the console's
// result code; the state they record is the one HidState the sampler reads.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/gauge.h"
#include "core/log.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/service.h"
#include "kernel/shmem.h"
#include "services/hid/hid_state.h"
#include "services/minor/reply.h"
#include "services/services.h"

namespace zolt::services {
namespace {

using ipc::Request;
using ipc::Response;
using ipc::Service;
namespace layout = hid_layout;

constexpr const char* kTag = "hid";

constexpr uint32_t kResultNoSharedMemory = 0xD001;
constexpr uint32_t kResultNoHandle = 0xD201;
constexpr uint32_t kResultInvalidNpadId = 0xF6CA;
constexpr uint32_t kResultInvalidDeviceIndex = 0xF8CA;

constexpr uint32_t kMaxVibrationValues = 16;
constexpr uint64_t kPlayerLedPatterns[8] = {0x1, 0x3, 0x7, 0xF, 0x9, 0x5, 0xD, 0x6};

// Npad id to slot (0-9) or -1.
int slot_of_id(uint32_t id) {
  if (id <= 7) return static_cast<int>(id);
  if (id == 0x20) return 8;
  if (id == 0x10) return 9;
  return -1;
}

// Npad id to snapshot pad (0-9) or -1.
int pad_of_id(uint32_t id) {
  if (id <= 7) return static_cast<int>(id);
  if (id == 0x10) return 8;
  if (id == 0x20) return 9;
  return -1;
}

uint32_t handle_npad_id(uint32_t handle) { return (handle >> 8) & 0xFF; }
uint32_t handle_device_index(uint32_t handle) { return (handle >> 16) & 0xFF; }

GaugeCounter& applet_gauge() {
  static auto* gauge = new GaugeCounter("hid.applet_resources");
  return *gauge;
}

class AppletResource final : public Service {
 public:
  AppletResource() : Service("nn::hid::IAppletResource") {
    hid_state().applet_resources.fetch_add(1, std::memory_order_acq_rel);
    applet_gauge().add();
    add_cmd(0, "GetSharedMemoryHandle", [](Request&, Response& rs) { return shared_memory_handle(rs); });
  }
  ~AppletResource() override {
    hid_state().applet_resources.fetch_sub(1, std::memory_order_acq_rel);
    applet_gauge().sub();
  }

 private:
  static uint32_t shared_memory_handle(Response& rs) {
    HidState& st = hid_state();
    std::lock_guard hold(st.mu);
    if (!shm_ready(st)) return kResultNoSharedMemory;
    const uint32_t handle = st.shm->new_handle();
    if (handle == 0) return kResultNoHandle;
    rs.copy_handles.push_back(handle);
    return 0;
  }
};

void ignore_cmd(Service& s, uint32_t id, const char* name, uint32_t n) {
  s.add_cmd(id, name, [name, n](Request&, Response& rs) {
    logf(LogLevel::debug, kTag, "%s: accepted and ignored", name);
    rs.data.insert(rs.data.end(), n, 0);
    return 0u;
  });
}

void zero_handle_cmd(Service& s, uint32_t id, const char* name) {
  s.add_cmd(id, name, [name](Request&, Response& rs) {
    logf(LogLevel::debug, kTag, "%s: stubbed, returns handle 0", name);
    rs.copy_handles.push_back(0);
    return 0u;
  });
}

struct Ignored {
  uint32_t id;
  const char* name;
  uint32_t bytes;
};

constexpr Ignored kIgnored[] = {
    {32, "SendKeyboardLockKeyEvent", 0},
    {51, "ActivateXpad", 0},
    {55, "GetXpadIds", 8},
    {56, "ActivateJoyXpad", 0},
    {59, "GetJoyXpadIds", 8},
    {60, "ActivateSixAxisSensor", 0},
    {61, "DeactivateSixAxisSensor", 0},
    {63, "ActivateJoySixAxisSensor", 0},
    {64, "DeactivateJoySixAxisSensor", 0},
    {66, "StartSixAxisSensor", 0},
    {67, "StopSixAxisSensor", 0},
    {70, "SetSixAxisSensorFusionParameters", 0},
    {71, "GetSixAxisSensorFusionParameters", 8},
    {72, "ResetSixAxisSensorFusionParameters", 0},
    {73, "SetAccelerometerParameters", 0},
    {74, "GetAccelerometerParameters", 8},
    {75, "ResetAccelerometerParameters", 0},
    {76, "SetAccelerometerPlayMode", 0},
    {77, "GetAccelerometerPlayMode", 4},
    {78, "ResetAccelerometerPlayMode", 0},
    {79, "SetGyroscopeZeroDriftMode", 0},
    {80, "GetGyroscopeZeroDriftMode", 4},
    {81, "ResetGyroscopeZeroDriftMode", 0},
    {83, "IsFirmwareUpdateAvailableForSixAxisSensor", 1},
    {91, "ActivateGesture", 0},
    {107, "DisconnectNpad", 0},
    {125, "MergeSingleJoyAsDualJoy", 0},
    {126, "StartLrAssignmentMode", 0},
    {127, "StopLrAssignmentMode", 0},
    {130, "SwapNpadAssignment", 0},
    {134, "SetNpadAnalogStickUseCenterClamp", 0},
    {207, "SendVibrationGcErmCommand", 0},
    {208, "GetActualVibrationGcErmCommand", 8},
    {209, "BeginPermitVibrationSession", 0},
    {210, "EndPermitVibrationSession", 0},
    {212, "SendVibrationValueInBool", 0},
    {300, "ActivateConsoleSixAxisSensor", 0},
    {301, "StartConsoleSixAxisSensor", 0},
    {302, "StopConsoleSixAxisSensor", 0},
    {303, "ActivateSevenSixAxisSensor", 0},
    {304, "StartSevenSixAxisSensor", 0},
    {305, "StopSevenSixAxisSensor", 0},
    {306, "InitializeSevenSixAxisSensor", 0},
    {307, "FinalizeSevenSixAxisSensor", 0},
    {308, "SetSevenSixAxisSensorFusionStrength", 0},
    {309, "GetSevenSixAxisSensorFusionStrength", 4},
    {310, "ResetSevenSixAxisSensorTimestamp", 0},
    {1002, "SetTouchScreenConfiguration", 0},
    {1003, "IsFirmwareUpdateNeededForNotification", 1},
    {1004, "SetTouchScreenResolution", 0},
    {3113, "StopJcms", 0},
    {3142, "RestrictNmousePointer", 0},
    {3143, "Cmd3143", 0},
};

struct ZeroHandle {
  uint32_t id;
  const char* name;
};

constexpr ZeroHandle kZeroHandles[] = {
    {40, "AcquireXpadIdEventHandle"},
    {58, "GetJoyXpadLifoHandle"},
    {62, "GetSixAxisSensorLifoHandle"},
    {65, "GetJoySixAxisSensorLifoHandle"},
};

// Runs `fn` on the state under its mutex; the result is 0.
template <class Fn>
Service::Handler with_state(Fn fn) {
  return [fn](Request& rq, Response& rs) {
    HidState& st = hid_state();
    std::lock_guard hold(st.mu);
    fn(st, rq, rs);
    return 0u;
  };
}

// The guest address of the transfer memory passed with a command, or 0.
uint64_t tm_addr(const Request& rq, uint64_t size, uint64_t needed, const char* name) {
  if (rq.copy_handles.empty()) {
    logf(LogLevel::warning, kTag, "%s: no transfer memory handle", name);
    return 0;
  }
  const uint32_t handle = rq.copy_handles[0];
  const auto tm = kernel::handle_get_as<kernel::KTransferMemory>(handle, kernel::kKindTransferMemory);
  if (!tm || tm->address == 0) {
    logf(LogLevel::warning, kTag, "%s: handle %x is not a transfer memory", name, handle);
    return 0;
  }
  if (std::min(tm->size, size) >= needed && mem::is_mapped(tm->address, needed)) return tm->address;
  logf(LogLevel::warning, kTag, "%s: transfer memory %llx size %llx (request %llx) is smaller than %llx or unmapped", name,
       static_cast<unsigned long long>(tm->address), static_cast<unsigned long long>(tm->size),
       static_cast<unsigned long long>(size), static_cast<unsigned long long>(needed));
  return 0;
}

void write_descriptor(uint8_t* block, uint32_t index, uint32_t kind, uint8_t byte_c) {
  uint8_t* d = block + layout::kNmouseDescriptors + index * layout::kNmouseDescriptorBytes;
  std::memcpy(d + 0x00, &kind, 4);
  d[0x04] = 1;
  const uint32_t zero = 0;
  std::memcpy(d + 0x08, &zero, 4);
  d[0x0C] = byte_c;
  d[0x10] = 1;
}

void publish_source(uint8_t* block, uint32_t index, uint64_t id) {
  uint8_t* entry = block + index * 0x10;
  std::memcpy(entry, &id, 8);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(entry + 0x08, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
}

uint32_t nm_initialize(Request& rq, const char* name) {
  const uint8_t pointer_type = rq.arg<uint8_t>(0);
  const int32_t width = rq.arg<int32_t>(4);
  const int32_t height = rq.arg<int32_t>(8);
  const uint64_t size = rq.arg<uint64_t>(24);
  HidState& st = hid_state();
  std::lock_guard hold(st.mu);
  st.range_width = width > 0 ? width : 1920;
  st.range_height = height > 0 ? height : 1080;
  const uint64_t block = tm_addr(rq, size, layout::kNmouseBytes, name);
  st.nmouse_block = block;
  st.nmouse_size = block ? size : 0;
  logf(LogLevel::info, kTag, "%s(pointer type %u, range %dx%d, size %llx) -> block %llx", name, pointer_type, width,
       height, static_cast<unsigned long long>(size), static_cast<unsigned long long>(block));
  if (block == 0) return 0;
  auto* b = reinterpret_cast<uint8_t*>(block);
  layout::format_nmouse(b);
  st.nmouse_cursors[0] = {};
  st.nmouse_cursors[1] = {};
  st.last_x = -1;
  st.last_y = -1;
  const hid::Jc2MouseMode mode = hid::jc2_mouse_mode();
  if (mode == hid::Jc2MouseMode::off) return 0;
  write_descriptor(b, 0, 1, 0);
  publish_source(b, 0, 0x4E4D0001);
  write_descriptor(b, 1, 4, 1);
  publish_source(b, 1, 0x4E4D0002);
  hid::detail::set_game_initialised(true);
  logf(LogLevel::info, kTag,
       "Joy-Con 2 mouse: listed a merged mouse and a Joy-Con 2 (R) mouse for player 1 (mode %s, pointer range %dx%d)",
       hid::jc2_mouse_mode_name(mode), st.range_width, st.range_height);
  return 0;
}

uint32_t initialize_jcms(Request& rq) {
  const uint64_t size = rq.arg<uint64_t>(8);
  uint64_t block = 0;
  {
    HidState& st = hid_state();
    std::lock_guard hold(st.mu);
    block = tm_addr(rq, size, layout::kJcmsBytes, "InitializeJcms");
    st.jcms_block = block;
    st.jcms_size = block ? size : 0;
    if (block != 0) {
      layout::format_jcms(reinterpret_cast<uint8_t*>(block));
      st.jcms_cursors[0] = {};
      st.jcms_cursors[1] = {};
    }
  }
  logf(LogLevel::info, kTag, "InitializeJcms(size %llx) -> block %llx", static_cast<unsigned long long>(size),
       static_cast<unsigned long long>(block));
  return 0;
}

uint32_t set_assignment_mode(Request& rq, uint32_t mode) {
  const int slot = slot_of_id(rq.arg<uint32_t>(0));
  HidState& st = hid_state();
  std::lock_guard hold(st.mu);
  if (slot < 0 || !shm_ready(st)) return 0;
  const kernel::KSharedMemory::Writer w = st.shm->object()->writer();
  std::memcpy(w.data() + layout::kNpadBase + slot * layout::kNpadBytes + 0x04, &mode, 4);
  return 0;
}

void dispatch(uint32_t handle, const hid::VibrationValue& value) {
  const int pad = pad_of_id(handle_npad_id(handle));
  const uint32_t device = handle_device_index(handle);
  if (pad >= 0 && device <= 1) vibration_dispatch(static_cast<uint32_t>(pad), static_cast<int32_t>(device), value);
}

uint32_t send_vibration_value(Request& rq) {
  const uint32_t handle = rq.arg<uint32_t>(0);
  const hid::VibrationValue value{rq.arg<float>(4), rq.arg<float>(8), rq.arg<float>(12), rq.arg<float>(16)};
  {
    HidState& st = hid_state();
    std::lock_guard hold(st.mu);
    st.vibration[handle] = value;
  }
  dispatch(handle, value);
  return 0;
}

uint32_t send_vibration_values(Request& rq, bool second_form) {
  const ipc::Buffer handles = rq.in_buffer(0);
  const ipc::Buffer values = rq.in_buffer(1);
  uint64_t count = 0;
  if (handles.address != 0 && values.address != 0) {
    count = std::min<uint64_t>({values.size / 16, handles.size / 4, kMaxVibrationValues});
  }
  uint32_t ids[kMaxVibrationValues];
  hid::VibrationValue vals[kMaxVibrationValues];
  if (count > 0) {
    handles.read(0, ids, count * 4);
    values.read(0, vals, count * 16);
  }
  {
    HidState& st = hid_state();
    std::lock_guard hold(st.mu);
    for (uint64_t i = 0; i < count; ++i) st.vibration[ids[i]] = vals[i];
    if (second_form && count > 0 && !st.values2_logged) {
      st.values2_logged = true;
      logf(LogLevel::info, kTag, "SendVibrationValues2 (214): %u values, first handle %x, routed to the pad rumble",
           static_cast<unsigned>(count), ids[0]);
    }
  }
  for (uint64_t i = 0; i < count; ++i) dispatch(ids[i], vals[i]);
  return 0;
}

uint32_t vibration_device_info(Request& rq, Response& rs) {
  if (rq.size == 0) {
    rs.push<uint32_t>(0);
    rs.push<uint32_t>(0);
    return 0;
  }
  const uint32_t handle = rq.arg<uint32_t>(0);
  if (slot_of_id(handle_npad_id(handle)) < 0) return kResultInvalidNpadId;
  const uint32_t device = handle_device_index(handle);
  if (device > 1) return kResultInvalidDeviceIndex;
  const uint32_t type = handle & 0xFF;
  uint32_t out_type = 0;
  uint32_t position = 0;
  if ((type >= 3 && type <= 7) || type == 0x20 || type == 0x21) {
    out_type = 1;
    position = device + 1;
  } else if (type == 8) {
    out_type = 2;
  }
  rs.push(out_type);
  rs.push(position);
  return 0;
}

uint32_t six_axis_at_rest(Request& rq, Response& rs) {
  const int pad = pad_of_id(handle_npad_id(rq.arg<uint32_t>(0)));
  if (pad < 0) {
    rs.push<uint8_t>(1);
    return 0;
  }
  hid::InputSnapshot snapshot;
  read_input(snapshot);
  rs.push<uint8_t>(snapshot.pads[pad].six_axis.at_rest ? 1 : 0);
  return 0;
}

uint32_t supported_npad_ids(Request& rq) {
  const ipc::Buffer in = rq.in_buffer(0);
  uint32_t mask = 0;
  if (in.address != 0) {
    const uint64_t count = std::min<uint64_t>(in.size / 4, 10);
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t id = 0;
      in.read(4 * i, &id, 4);
      const int slot = slot_of_id(id);
      if (slot >= 0) mask |= 1u << slot;
    }
  }
  HidState& st = hid_state();
  std::lock_guard hold(st.mu);
  st.id_mask = mask;
  return 0;
}

uint32_t style_set_event(Request& rq, Response& rs) {
  const int slot = slot_of_id(rq.arg<uint32_t>(0));
  if (slot < 0) return kResultInvalidNpadId;
  HidState& st = hid_state();
  std::lock_guard hold(st.mu);
  const uint32_t handle = st.style_events[slot].new_handle();
  if (handle == 0) return kResultNoHandle;
  st.style_events[slot].signal();
  rs.copy_handles.push_back(handle);
  return 0;
}

uint32_t player_led_pattern(Request& rq, Response& rs) {
  const uint32_t id = rq.arg<uint32_t>(0);
  if (id <= 7) {
    rs.push<uint64_t>(kPlayerLedPatterns[id]);
  } else if (id == 0x10 || id == 0x20) {
    rs.push<uint64_t>(0);
  } else {
    return kResultInvalidNpadId;
  }
  return 0;
}

uint32_t create_applet_resource(Response& rs) {
  {
    HidState& st = hid_state();
    std::lock_guard hold(st.mu);
    start_sampler(st);
  }
  rs.objects.push_back(std::make_shared<AppletResource>());
  logf(LogLevel::info, kTag, "CreateAppletResource");
  return 0;
}

// The Nmouse block while the game still has it mapped, else null.
uint8_t* nmouse_block(const HidState& st) {
  if (st.nmouse_block == 0 || !mem::is_mapped(st.nmouse_block, layout::kNmouseBytes)) return nullptr;
  return reinterpret_cast<uint8_t*>(st.nmouse_block);
}

void enable_pointer(HidState& st, Request& rq) {
  const bool flag = rq.arg<uint8_t>(0) != 0;
  const uint64_t key = rq.arg<uint64_t>(16);
  uint8_t* b = nmouse_block(st);
  if (!b) return;
  for (uint32_t k = 0; k < layout::kNmouseRingCount; ++k) {
    uint64_t id = 0;
    std::memcpy(&id, b + k * 0x10, 8);
    if (b[k * 0x10 + 0x08] != 0 && id == key) {
      b[layout::kNmouseDescriptors + k * layout::kNmouseDescriptorBytes + 0x10] = flag ? 1 : 0;
    }
  }
}

void make_vibration_list(Service& s) { ignore_cmd(s, 0, "ActivateVibrationDevice", 0); }

void setup_hid(Service& s) {
  for (const Ignored& c : kIgnored) ignore_cmd(s, c.id, c.name, c.bytes);
  for (const ZeroHandle& c : kZeroHandles) zero_handle_cmd(s, c.id, c.name);

  s.add_cmd(0, "CreateAppletResource", [](Request&, Response& rs) { return create_applet_resource(rs); });
  s.add_cmd(1, "ActivateDebugPad", with_state([](HidState& st, Request&, Response&) { st.debug_pad_active = true; }));
  s.add_cmd(11, "ActivateTouchScreen", with_state([](HidState& st, Request&, Response&) { st.touch_active = true; }));
  s.add_cmd(21, "ActivateMouse", with_state([](HidState& st, Request&, Response&) { st.mouse_active = true; }));
  s.add_cmd(31, "ActivateKeyboard", with_state([](HidState& st, Request&, Response&) { st.keyboard_active = true; }));
  s.add_cmd(68, "IsSixAxisSensorFusionEnabled",
            with_state([](HidState& st, Request&, Response& rs) { rs.push<uint8_t>(st.fusion ? 1 : 0); }));
  s.add_cmd(69, "EnableSixAxisSensorFusion",
            with_state([](HidState& st, Request& rq, Response&) { st.fusion = rq.arg<uint8_t>(0) != 0; }));
  s.add_cmd(82, "IsSixAxisSensorAtRest", six_axis_at_rest);
  s.add_cmd(100, "SetSupportedNpadStyleSet",
            with_state([](HidState& st, Request& rq, Response&) { st.style_set = rq.arg<uint32_t>(0); }));
  s.add_cmd(101, "GetSupportedNpadStyleSet",
            with_state([](HidState& st, Request&, Response& rs) { rs.push<uint32_t>(st.style_set); }));
  s.add_cmd(102, "SetSupportedNpadIdType", [](Request& rq, Response&) { return supported_npad_ids(rq); });
  s.add_cmd(103, "ActivateNpad", with_state([](HidState& st, Request&, Response&) { st.npad_active = true; }));
  s.add_cmd(104, "DeactivateNpad", with_state([](HidState& st, Request&, Response&) { st.npad_active = false; }));
  s.add_cmd(106, "AcquireNpadStyleSetUpdateEventHandle", style_set_event);
  s.add_cmd(108, "GetPlayerLedPattern", player_led_pattern);
  s.add_cmd(109, "ActivateNpadWithRevision",
            with_state([](HidState& st, Request&, Response&) { st.npad_active = true; }));
  s.add_cmd(120, "SetNpadJoyHoldType",
            with_state([](HidState& st, Request& rq, Response&) { st.joy_hold_type = rq.arg<uint64_t>(8); }));
  s.add_cmd(121, "GetNpadJoyHoldType",
            with_state([](HidState& st, Request&, Response& rs) { rs.push<uint64_t>(st.joy_hold_type); }));
  s.add_cmd(122, "SetNpadJoyAssignmentModeSingleByDefault",
            [](Request& rq, Response&) { return set_assignment_mode(rq, 1); });
  s.add_cmd(123, "SetNpadJoyAssignmentModeSingle", [](Request& rq, Response&) { return set_assignment_mode(rq, 1); });
  s.add_cmd(124, "SetNpadJoyAssignmentModeDual", [](Request& rq, Response&) { return set_assignment_mode(rq, 0); });
  s.add_cmd(128, "SetNpadHandheldActivationMode", with_state([](HidState& st, Request& rq, Response&) {
              st.handheld_activation_mode = rq.arg<uint64_t>(8);
            }));
  s.add_cmd(129, "GetNpadHandheldActivationMode",
            with_state([](HidState& st, Request&, Response& rs) { rs.push<uint64_t>(st.handheld_activation_mode); }));
  s.add_cmd(131, "IsUnintendedHomeButtonInputProtectionEnabled",
            with_state([](HidState& st, Request&, Response& rs) { rs.push<uint8_t>(st.home_protection ? 1 : 0); }));
  s.add_cmd(132, "EnableUnintendedHomeButtonInputProtection",
            with_state([](HidState& st, Request& rq, Response&) { st.home_protection = rq.arg<uint8_t>(0) != 0; }));
  s.add_cmd(133, "SetNpadJoyAssignmentModeSingleWithDestination", [](Request& rq, Response& rs) {
    const uint32_t result = set_assignment_mode(rq, 1);
    rs.push<uint64_t>(0);
    return result;
  });
  s.add_cmd(200, "GetVibrationDeviceInfo", vibration_device_info);
  s.add_cmd(201, "SendVibrationValue", [](Request& rq, Response&) { return send_vibration_value(rq); });
  s.add_cmd(202, "GetActualVibrationValue", with_state([](HidState& st, Request& rq, Response& rs) {
              hid::VibrationValue v;
              const auto it = st.vibration.find(rq.arg<uint32_t>(0));
              if (it != st.vibration.end()) v = it->second;
              rs.push(v);
            }));
  s.add_cmd(203, "CreateActiveVibrationDeviceList", [](Request&, Response& rs) {
    rs.objects.push_back(make_iface("nn::hid::IActiveVibrationDeviceList", make_vibration_list));
    return 0u;
  });
  s.add_cmd(204, "PermitVibration",
            with_state([](HidState& st, Request& rq, Response&) { st.vibration_permitted = rq.arg<uint8_t>(0) != 0; }));
  s.add_cmd(205, "IsVibrationPermitted",
            with_state([](HidState& st, Request&, Response& rs) { rs.push<uint8_t>(st.vibration_permitted ? 1 : 0); }));
  s.add_cmd(206, "SendVibrationValues", [](Request& rq, Response&) { return send_vibration_values(rq, false); });
  s.add_cmd(211, "IsVibrationDeviceMounted", with_state([](HidState& st, Request& rq, Response& rs) {
              const int slot = slot_of_id(handle_npad_id(rq.arg<uint32_t>(0)));
              rs.push<uint8_t>(slot >= 0 && st.slots.connected[slot] ? 1 : 0);
            }));
  s.add_cmd(214, "SendVibrationValues2", [](Request& rq, Response&) { return send_vibration_values(rq, true); });
  s.add_cmd(400, "IsUsbFullKeyControllerEnabled", [](Request&, Response& rs) {
    rs.push<uint8_t>(0);
    return 0u;
  });
  s.add_cmd(1000, "SetNpadCommunicationMode",
            with_state([](HidState& st, Request& rq, Response&) { st.communication_mode = rq.arg<uint64_t>(0); }));
  s.add_cmd(1001, "GetNpadCommunicationMode",
            with_state([](HidState& st, Request&, Response& rs) { rs.push<uint64_t>(st.communication_mode); }));
  s.add_cmd(3110, "InitializeJcms", [](Request& rq, Response&) { return initialize_jcms(rq); });
  s.add_cmd(3111, "FinalizeJcms", [](Request&, Response&) {
    {
      HidState& st = hid_state();
      std::lock_guard hold(st.mu);
      st.jcms_block = 0;
      st.jcms_size = 0;
    }
    logf(LogLevel::info, kTag, "FinalizeJcms");
    return 0u;
  });
  s.add_cmd(3112, "StartJcms", with_state([](HidState& st, Request& rq, Response&) {
              if (st.start_jcms_logged < 3) {
                logf(LogLevel::info, kTag, "StartJcms(handle %x): the game found the Joy-Con 2 mouse",
                     rq.arg<uint32_t>(0));
              }
              ++st.start_jcms_logged;
            }));
  s.add_cmd(3130, "InitializeNmouseWithStateRange",
            [](Request& rq, Response&) { return nm_initialize(rq, "InitializeNmouseWithStateRange"); });
  s.add_cmd(3131, "FinalizeNmouse", [](Request&, Response&) {
    {
      HidState& st = hid_state();
      std::lock_guard hold(st.mu);
      st.nmouse_block = 0;
      st.nmouse_size = 0;
      hid::detail::set_game_initialised(false);
      hid::detail::exchange_reported_active(false);
    }
    logf(LogLevel::info, kTag, "FinalizeNmouse");
    return 0u;
  });
  s.add_cmd(3132, "SetNmousePointerRanges", with_state([](HidState& st, Request& rq, Response&) {
              const int32_t w = rq.arg<int32_t>(0);
              const int32_t h = rq.arg<int32_t>(4);
              if (w > 0) st.range_width = w;
              if (h > 0) st.range_height = h;
              logf(LogLevel::info, kTag, "SetNmousePointerRanges(%d, %d)", w, h);
            }));
  s.add_cmd(3133, "GetNmousePointerRanges", with_state([](HidState& st, Request&, Response& rs) {
              rs.push<int32_t>(st.range_width);
              rs.push<int32_t>(st.range_height);
            }));
  s.add_cmd(3135, "EnableShowingCursor", with_state([](HidState& st, Request& rq, Response&) {
              if (uint8_t* b = nmouse_block(st)) b[layout::kNmouseShowingCursor] = rq.arg<uint8_t>(0) != 0;
            }));
  s.add_cmd(3136, "SetNmouseButtonConfigJoyLeftJcms",
            with_state([](HidState& st, Request& rq, Response&) { st.button_config_left = rq.arg<uint64_t>(8); }));
  s.add_cmd(3137, "SetNmouseButtonConfigJoyRightJcms",
            with_state([](HidState& st, Request& rq, Response&) { st.button_config_right = rq.arg<uint64_t>(8); }));
  s.add_cmd(3138, "SetMergedNmouseSourceTypes",
            with_state([](HidState& st, Request& rq, Response&) { st.merged_source_types = rq.arg<uint32_t>(0); }));
  s.add_cmd(3139, "InitializeNmouse", [](Request& rq, Response&) { return nm_initialize(rq, "InitializeNmouse"); });
  s.add_cmd(3140, "SetNmousePointerPosition", [](Request& rq, Response&) {
    logf(LogLevel::info, kTag, "SetNmousePointerPosition(%d, %d, handle %llx): the pointer is the PC mouse, not moved",
         rq.arg<int32_t>(0), rq.arg<int32_t>(4), static_cast<unsigned long long>(rq.arg<uint64_t>(16)));
    return 0u;
  });
  s.add_cmd(3141, "EnableNmousePointer", with_state([](HidState& st, Request& rq, Response&) { enable_pointer(st, rq); }));
}

}  // namespace

void register_hid() {
  add("hid", [] { return make_iface("nn::hid::IHidServer", setup_hid); });
}

}  // namespace zolt::services
