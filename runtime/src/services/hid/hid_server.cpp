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

constexpr const char* kHidServerTag = "hid";

constexpr uint32_t kResultNoSharedMemory = 0xD001;
constexpr uint32_t kResultNoHandle = 0xD201;
constexpr uint32_t kResultInvalidNpadId = 0xF6CA;
constexpr uint32_t kResultInvalidDeviceIndex = 0xF8CA;

// Also the size of the stack arrays in send_vibration_values, so the clamp there must use it.
constexpr uint32_t kMaxVibrationValues = 16;
// Indexed by npad id 0-7; player_led_pattern checks the range first.
constexpr uint64_t kPlayerLedPatterns[8] = {0x1, 0x3, 0x7, 0xF, 0x9, 0x5, 0xD, 0x6};

// Npad id to slot (0-9) or -1.
int slot_of_id(uint32_t id) {
  // Slots are the order of the shared memory, of id_mask and of style_events. They differ from
  // snapshot pads in the last two places, so the two mappings must not be mixed.
  if (id <= 7) return static_cast<int>(id);
  if (id == 0x20) return 8;
  if (id == 0x10) return 9;
  return -1;
}

// Npad id to snapshot pad (0-9) or -1.
int pad_of_id(uint32_t id) {
  // Agrees with snapshot_pad_of_slot: id 0x20 is slot 8 in the shared memory but pad 9 in the
  // snapshot, and id 0x10 is slot 9 but pad 8.
  if (id <= 7) return static_cast<int>(id);
  if (id == 0x10) return 8;
  if (id == 0x20) return 9;
  return -1;
}

// A device handle packs a type in bits 0-7, the npad id in bits 8-15 and the device index in bits
// 16-23. Handle 0x00012003 is type 3, id 0x20, device 1.
uint32_t handle_npad_id(uint32_t handle) { return (handle >> 8) & 0xFF; }
uint32_t handle_device_index(uint32_t handle) { return (handle >> 16) & 0xFF; }

GaugeCounter& applet_gauge() {
  static auto* gauge = new GaugeCounter("hid.applet_resources");
  return *gauge;
}

class AppletResource final : public Service {
 public:
  AppletResource() : Service("nn::hid::IAppletResource") {
    // The object's lifetime is what runs the sampling: the sampler thread works while this count
    // is at least 1, and the destructor takes the same step back.
    hid_state().applet_resources.fetch_add(1, std::memory_order_acq_rel);
    applet_gauge().add();
    add_cmd(0, "GetSharedMemoryHandle", [](Request&, Response& rs) { return shared_memory_handle(rs); });
  }
  ~AppletResource() override {
    hid_state().applet_resources.fetch_sub(1, std::memory_order_acq_rel);
    applet_gauge().sub();
  }

 private:
  // Creates the shared memory on first use, or again if its mapping is gone, then gives the game a
  // new handle to it. Holding the mutex keeps the sampler from replacing the block in between.
  static uint32_t shared_memory_handle(Response& rs) {
    HidState& st = hid_state();
    std::lock_guard hold(st.mu);
    if (!shm_ready(st)) return kResultNoSharedMemory;
    const uint32_t handle = st.shm->new_handle();
    // Handle 0 means none could be made; it is reported as an error and not pushed into the reply.
    if (handle == 0) return kResultNoHandle;
    rs.copy_handles.push_back(handle);
    return 0;
  }
};

// Registers a command that succeeds without doing anything and replies with `n` zero bytes. The
// handler keeps the `name` pointer, not a copy, so the text must live as long as the service, as
// the string literals used here do.
void ignore_cmd(Service& s, uint32_t id, const char* name, uint32_t n) {
  s.add_cmd(id, name, [name, n](Request&, Response& rs) {
    logf(LogLevel::debug, kHidServerTag, "%s: accepted and ignored", name);
    rs.data.insert(rs.data.end(), n, 0);
    return 0u;
  });
}

// Like ignore_cmd, but the reply carries a copy handle of 0, so the game finds a handle in the
// place where it expects one.
void zero_handle_cmd(Service& s, uint32_t id, const char* name) {
  s.add_cmd(id, name, [name](Request&, Response& rs) {
    logf(LogLevel::debug, kHidServerTag, "%s: stubbed, returns handle 0", name);
    rs.copy_handles.push_back(0);
    return 0u;
  });
}

struct Ignored {
  uint32_t id;
  const char* name;
  // Size of the zero-filled reply. It has to match what the game reads back: GetXpadIds has 8, so
  // its reply is eight zero bytes.
  uint32_t bytes;
};

// An id stands in just one of this table, kZeroHandles and HidServer::kCommands. When a command
// gets a real handler, move its row instead of adding a second one.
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

// The guest address of the transfer memory passed with a command, or 0.
uint64_t tm_addr(const Request& rq, uint64_t size, uint64_t needed, const char* name) {
  // Every way out of this function without an address logs a warning under the command's name and
  // returns 0, which the callers store as "no block".
  if (rq.copy_handles.empty()) {
    logf(LogLevel::warning, kHidServerTag, "%s: no transfer memory handle", name);
    return 0;
  }
  const uint32_t handle = rq.copy_handles[0];
  const auto tm = kernel::handle_get_as<kernel::KTransferMemory>(handle, kernel::kKindTransferMemory);
  // The lookup is by handle and kind, so a handle to some other kind of object ends here like an
  // unknown one.
  if (!tm || tm->address == 0) {
    logf(LogLevel::warning, kHidServerTag, "%s: handle %x is not a transfer memory", name, handle);
    return 0;
  }
  // Both the object's own size and the size named in the request must cover `needed`. For the
  // 0x8E70 bytes of Nmouse, a request of 0x9000 on a memory of 0x8000 is refused, as the smaller
  // one counts.
  if (std::min(tm->size, size) >= needed && mem::is_mapped(tm->address, needed)) return tm->address;
  logf(LogLevel::warning, kHidServerTag, "%s: transfer memory %llx size %llx (request %llx) is smaller than %llx or unmapped",
       name, static_cast<unsigned long long>(tm->address), static_cast<unsigned long long>(tm->size),
       static_cast<unsigned long long>(size), static_cast<unsigned long long>(needed));
  return 0;
}

// Fills the descriptor at `index`, which belongs to the source entry and the ring of the same
// index. Descriptors lie 0x1C bytes apart, so index 1 starts at 0x8C5C.
void write_descriptor(uint8_t* block, uint32_t index, uint32_t kind, uint8_t byte_c) {
  uint8_t* d = block + layout::kNmouseDescriptors + index * layout::kNmouseDescriptorBytes;
  std::memcpy(d + 0x00, &kind, 4);
  d[0x04] = 1;
  const uint32_t zero = 0;
  std::memcpy(d + 0x08, &zero, 4);
  d[0x0C] = byte_c;
  // The byte that enable_pointer switches later; a new descriptor starts with it on.
  d[0x10] = 1;
}

// Adds an entry to the source list at the start of the block, 0x10 bytes each: the id, then a flag
// byte that says the entry counts.
void publish_source(uint8_t* block, uint32_t index, uint64_t id) {
  uint8_t* entry = block + index * 0x10;
  std::memcpy(entry, &id, 8);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // Stored last and with release, so a game that sees the flag also sees the id. Setting it
  // earlier could show it an entry with id 0.
  __atomic_store_n(entry + 0x08, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
}

// Serves both Nmouse initialise commands; `name` only tells them apart in the log. It takes the
// pointer range and the transfer memory, formats the block and lists the two mouse sources that
// the sampler then feeds.
uint32_t nm_initialize(Request& rq, const char* name) {
  const uint8_t pointer_type = rq.arg<uint8_t>(0);
  const int32_t width = rq.arg<int32_t>(4);
  const int32_t height = rq.arg<int32_t>(8);
  const uint64_t size = rq.arg<uint64_t>(24);
  HidState& st = hid_state();
  std::lock_guard hold(st.mu);
  // Zero or negative sizes fall back to 1920 x 1080. The range must stay positive, because
  // sample_jc2_mouse scales by it and clamps to the width minus 1.
  st.range_width = width > 0 ? width : 1920;
  st.range_height = height > 0 ? height : 1080;
  const uint64_t block = tm_addr(rq, size, layout::kNmouseBytes, name);
  // Stored even when it is 0, so a failed call also drops the block of an earlier one and the
  // sampler stops writing there.
  st.nmouse_block = block;
  st.nmouse_size = block ? size : 0;
  logf(LogLevel::info, kHidServerTag, "%s(pointer type %u, range %dx%d, size %llx) -> block %llx", name, pointer_type, width,
       height, static_cast<unsigned long long>(size), static_cast<unsigned long long>(block));
  // The game gets success even without a usable block; the failure shows only in the log.
  if (block == 0) return 0;
  auto* b = reinterpret_cast<uint8_t*>(block);
  layout::format_nmouse(b);
  // The format set the rings back to zero, so their cursors must start again with it. An old
  // cursor would continue at a high sequence and skip clearing or counting slots.
  st.nmouse_cursors[0] = {};
  st.nmouse_cursors[1] = {};
  // No position yet: sample_jc2_mouse sends 0 for it while the mouse is off, and the first active
  // sample differs from it and so counts as movement.
  st.last_x = -1;
  st.last_y = -1;
  const hid::Jc2MouseMode mode = hid::jc2_mouse_mode();
  // With the mode off the game gets a formatted block that lists no source, and the flag that lets
  // the sampler write is not raised here.
  if (mode == hid::Jc2MouseMode::off) return 0;
  // The descriptor goes in before its source is published, so a source the game can see already
  // has its description.
  write_descriptor(b, 0, 1, 0);
  publish_source(b, 0, 0x4E4D0001);
  write_descriptor(b, 1, 4, 1);
  publish_source(b, 1, 0x4E4D0002);
  // Opens the path in hid_sample_once, so it comes after the block, its cursors and its sources
  // are ready.
  hid::detail::set_game_initialised(true);
  logf(LogLevel::info, kHidServerTag,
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
    // Looked up under the mutex together with the store below, so the sampler sees either the old
    // block or the new one with its cursors reset.
    block = tm_addr(rq, size, layout::kJcmsBytes, "InitializeJcms");
    st.jcms_block = block;
    // The size goes to 0 along with the address, the same pair of values that block_usable leaves
    // when it drops a block.
    st.jcms_size = block ? size : 0;
    if (block != 0) {
      layout::format_jcms(reinterpret_cast<uint8_t*>(block));
      st.jcms_cursors[0] = {};
      st.jcms_cursors[1] = {};
    }
  }
  logf(LogLevel::info, kHidServerTag, "InitializeJcms(size %llx) -> block %llx", static_cast<unsigned long long>(size),
       static_cast<unsigned long long>(block));
  return 0;
}

// Stores the mode, 1 for single and 0 for dual, straight into the slot's header in the shared
// memory; it is kept nowhere else. The word holds until write_slot_header writes it again at the
// next style change.
uint32_t set_assignment_mode(Request& rq, uint32_t mode) {
  const int slot = slot_of_id(rq.arg<uint32_t>(0));
  HidState& st = hid_state();
  std::lock_guard hold(st.mu);
  // An unknown id is accepted without effect, and so is a call for which the shared memory cannot
  // be created.
  if (slot < 0 || !shm_ready(st)) return 0;
  const kernel::KSharedMemory::Writer w = st.shm->object()->writer();
  std::memcpy(w.data() + layout::kNpadBase + slot * layout::kNpadBytes + 0x04, &mode, 4);
  return 0;
}

// Sends one value to the pad behind a handle. An unknown npad id or a device index above 1 is
// dropped silently. Callers release the state's mutex first, so the rumble output does not delay
// the sampler.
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
    // Kept per handle for GetActualVibrationValue. The handle is not checked here, so a value is
    // remembered even where dispatch drops it.
    st.vibration[handle] = value;
  }
  dispatch(handle, value);
  return 0;
}

// Takes handles from input buffer 0 and values from buffer 1, paired by position. `second_form`
// changes nothing but the one-time log line.
uint32_t send_vibration_values(Request& rq, bool second_form) {
  const ipc::Buffer handles = rq.in_buffer(0);
  const ipc::Buffer values = rq.in_buffer(1);
  uint64_t count = 0;
  if (handles.address != 0 && values.address != 0) {
    // A value takes 16 bytes and a handle 4, and the shorter list decides: 64 bytes of values and
    // 12 bytes of handles give min(4, 3, 16) = 3 pairs. A missing buffer leaves the count at 0,
    // which is still a success.
    count = std::min<uint64_t>({values.size / 16, handles.size / 4, kMaxVibrationValues});
  }
  uint32_t ids[kMaxVibrationValues];
  hid::VibrationValue vals[kMaxVibrationValues];
  if (count > 0) {
    handles.read(0, ids, count * 4);
    // Copies raw bytes over the array, so VibrationValue must stay four packed floats in the order
    // the game sends.
    values.read(0, vals, count * 16);
  }
  {
    HidState& st = hid_state();
    std::lock_guard hold(st.mu);
    // If a handle occurs twice, its later value is the one remembered, while the loop below
    // dispatches both in order.
    for (uint64_t i = 0; i < count; ++i) st.vibration[ids[i]] = vals[i];
    if (second_form && count > 0 && !st.values2_logged) {
      st.values2_logged = true;
      logf(LogLevel::info, kHidServerTag, "SendVibrationValues2 (214): %u values, first handle %x, routed to the pad rumble",
           static_cast<unsigned>(count), ids[0]);
    }
  }
  for (uint64_t i = 0; i < count; ++i) dispatch(ids[i], vals[i]);
  return 0;
}

uint32_t vibration_device_info(Request& rq, Response& rs) {
  // A request without arguments has no handle to read, so it is answered with zeros for type and
  // position.
  if (rq.size == 0) {
    rs.push<uint32_t>(0);
    rs.push<uint32_t>(0);
    return 0;
  }
  const uint32_t handle = rq.arg<uint32_t>(0);
  // Both checks come before the first push, so an error reply carries no data.
  if (slot_of_id(handle_npad_id(handle)) < 0) return kResultInvalidNpadId;
  const uint32_t device = handle_device_index(handle);
  if (device > 1) return kResultInvalidDeviceIndex;
  const uint32_t type = handle & 0xFF;
  uint32_t out_type = 0;
  uint32_t position = 0;
  // For handle 0x00012003 the type is 3 and the device 1, so the reply is type 1, position 2. Type
  // 8 gives 2 and 0, and a type not named here gives 0 and 0.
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

// Polls the input source afresh instead of using the sampler's last snapshot, so it needs no state
// and takes no mutex. As read_input does the polling, the sampled buttons are updated as well.
uint32_t six_axis_at_rest(Request& rq, Response& rs) {
  const int pad = pad_of_id(handle_npad_id(rq.arg<uint32_t>(0)));
  if (pad < 0) {
    // An id that maps to no pad is reported as at rest instead of as an error.
    rs.push<uint8_t>(1);
    return 0;
  }
  hid::InputSnapshot snapshot;
  read_input(snapshot);
  rs.push<uint8_t>(snapshot.pads[pad].six_axis.at_rest ? 1 : 0);
  return 0;
}

// Turns the game's list of ids into the slot mask that write_npads tests. Ids 0, 1 and 0x20 become
// bits 0, 1 and 8, a mask of 0x103. The list replaces the old mask, so slots left out disconnect
// at the next npad sample.
uint32_t supported_npad_ids(Request& rq) {
  const ipc::Buffer in = rq.in_buffer(0);
  uint32_t mask = 0;
  if (in.address != 0) {
    // There are ten valid ids, so further entries are not read. An empty or missing list gives
    // mask 0, which disconnects all slots.
    const uint64_t count = std::min<uint64_t>(in.size / 4, 10);
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t id = 0;
      in.read(4 * i, &id, 4);
      // Unknown ids are skipped, without failing the rest of the list.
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
  // Signalled at once, so that a game which waits on the new handle wakes and reads the current
  // style without needing a change first. From then on hid_sample_once signals it when the slot's
  // style changes.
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
    // Started here on the first call and then left running. It idles until the AppletResource made
    // below raises the count.
    start_sampler(st);
  }
  rs.objects.push_back(std::make_shared<AppletResource>());
  logf(LogLevel::info, kHidServerTag, "CreateAppletResource");
  return 0;
}

// The Nmouse block while the game still has it mapped, else null.
uint8_t* nmouse_block(const HidState& st) {
  // Must be called with the mutex held, and the pointer used before it is released. Unlike
  // block_usable, it leaves the stored address alone and logs nothing.
  if (st.nmouse_block == 0 || !mem::is_mapped(st.nmouse_block, layout::kNmouseBytes)) return nullptr;
  return reinterpret_cast<uint8_t*>(st.nmouse_block);
}

// Switches the pointer of one source on or off. The source is found by its id in the list, and the
// byte changed is in the descriptor of the same index. Key 0x4E4D0002 matches entry 1, so the byte
// at 0x8C5C + 0x10 = 0x8C6C is written.
void enable_pointer(HidState& st, Request& rq) {
  const bool flag = rq.arg<uint8_t>(0) != 0;
  const uint64_t key = rq.arg<uint64_t>(16);
  uint8_t* b = nmouse_block(st);
  if (!b) return;
  for (uint32_t k = 0; k < layout::kNmouseRingCount; ++k) {
    uint64_t id = 0;
    std::memcpy(&id, b + k * 0x10, 8);
    // Entries not yet published are all zero, so without the flag test a key of 0 would match
    // them.
    if (b[k * 0x10 + 0x08] != 0 && id == key) {
      b[layout::kNmouseDescriptors + k * layout::kNmouseDescriptorBytes + 0x10] = flag ? 1 : 0;
    }
  }
}

// The one device list command; the vibration itself is the server's.
class VibrationDeviceList final : public ipc::Service {
 public:
  VibrationDeviceList() : Service("nn::hid::IActiveVibrationDeviceList") {
    ignore_cmd(*this, 0, "ActivateVibrationDevice", 0);
  }
};

// The controllers, sensors and pointer the game sees are the process's
// (one console, one input state), so the server keeps no state of its own.
class HidServer final : public ipc::Service {
 public:
  HidServer();

 private:
  // Declared here and defined after the class. As a private static member it can name the private
  // handlers, which a table outside the class could not.
  static const Row<HidServer> kCommands[];
  // Runs `fn` on the state under its mutex; the result is 0.
  template <class Fn>
  static uint32_t with_state(Fn fn) {
    // The mutex is the one the sampler holds while writing, so a change made in `fn` falls between
    // two samples. `fn` must not lock it again, which rules out calling helpers such as
    // set_assignment_mode from inside.
    HidState& st = hid_state();
    std::lock_guard hold(st.mu);
    fn(st);
    return 0;
  }
  uint32_t create_applet_resource_cmd(Request&, Response& rs) { return create_applet_resource(rs); }
  uint32_t activate_debug_pad(Request&, Response&) {
    // The activate handlers just raise a flag; the ring gets its first entry at the sampler's next
    // step.
    return with_state([&](HidState& st) { st.debug_pad_active = true; });
  }
  uint32_t activate_touch_screen(Request&, Response&) {
    return with_state([&](HidState& st) { st.touch_active = true; });
  }
  uint32_t activate_mouse(Request&, Response&) {
    return with_state([&](HidState& st) { st.mouse_active = true; });
  }
  uint32_t activate_keyboard(Request&, Response&) {
    return with_state([&](HidState& st) { st.keyboard_active = true; });
  }
  uint32_t is_six_axis_sensor_fusion_enabled(Request&, Response& rs) {
    return with_state([&](HidState& st) { rs.push<uint8_t>(st.fusion ? 1 : 0); });
  }
  uint32_t enable_six_axis_sensor_fusion(Request& rq, Response&) {
    return with_state([&](HidState& st) { st.fusion = rq.arg<uint8_t>(0) != 0; });
  }
  uint32_t is_six_axis_sensor_at_rest(Request& rq, Response& rs) { return six_axis_at_rest(rq, rs); }
  uint32_t set_supported_npad_style_set(Request& rq, Response&) {
    // Applies from the next npad sample. A set of 0x3 keeps kinds 1 and 2, whose tags are 1 and 2,
    // and a pad of kind 3, tag 4, is then reported as disconnected.
    return with_state([&](HidState& st) { st.style_set = rq.arg<uint32_t>(0); });
  }
  uint32_t get_supported_npad_style_set(Request&, Response& rs) {
    return with_state([&](HidState& st) { rs.push<uint32_t>(st.style_set); });
  }
  uint32_t set_supported_npad_id_type(Request& rq, Response&) { return supported_npad_ids(rq); }
  uint32_t activate_npad(Request&, Response&) {
    return with_state([&](HidState& st) { st.npad_active = true; });
  }
  uint32_t deactivate_npad(Request&, Response&) {
    // Stops new entries only: the rings keep their last samples and the slots keep their last
    // connected state, which IsVibrationDeviceMounted goes on reporting.
    return with_state([&](HidState& st) { st.npad_active = false; });
  }
  uint32_t acquire_npad_style_set_update_event_handle(Request& rq, Response& rs) { return style_set_event(rq, rs); }
  uint32_t get_player_led_pattern(Request& rq, Response& rs) { return player_led_pattern(rq, rs); }
  uint32_t activate_npad_with_revision(Request&, Response&) {
    return with_state([&](HidState& st) { st.npad_active = true; });
  }
  uint32_t set_npad_joy_hold_type(Request& rq, Response&) {
    // The value is the second 8-byte argument; the first is skipped, as in the other setters that
    // read at offset 8.
    return with_state([&](HidState& st) { st.joy_hold_type = rq.arg<uint64_t>(8); });
  }
  uint32_t get_npad_joy_hold_type(Request&, Response& rs) {
    return with_state([&](HidState& st) { rs.push<uint64_t>(st.joy_hold_type); });
  }
  uint32_t set_npad_joy_assignment_mode_single_by_default(Request& rq, Response&) { return set_assignment_mode(rq, 1); }
  uint32_t set_npad_joy_assignment_mode_single(Request& rq, Response&) { return set_assignment_mode(rq, 1); }
  uint32_t set_npad_joy_assignment_mode_dual(Request& rq, Response&) { return set_assignment_mode(rq, 0); }
  uint32_t set_npad_handheld_activation_mode(Request& rq, Response&) {
    return with_state([&](HidState& st) { st.handheld_activation_mode = rq.arg<uint64_t>(8); });
  }
  uint32_t get_npad_handheld_activation_mode(Request&, Response& rs) {
    return with_state([&](HidState& st) { rs.push<uint64_t>(st.handheld_activation_mode); });
  }
  uint32_t is_unintended_home_button_input_protection_enabled(Request&, Response& rs) {
    return with_state([&](HidState& st) { rs.push<uint8_t>(st.home_protection ? 1 : 0); });
  }
  uint32_t enable_unintended_home_button_input_protection(Request& rq, Response&) {
    return with_state([&](HidState& st) { st.home_protection = rq.arg<uint8_t>(0) != 0; });
  }
  uint32_t set_npad_joy_assignment_mode_single_with_destination(Request& rq, Response& rs) {
    const uint32_t result = set_assignment_mode(rq, 1);
    // The reply has a fixed 8-byte field, filled with zeros, as no destination id is chosen here.
    rs.push<uint64_t>(0);
    return result;
  }
  uint32_t get_vibration_device_info(Request& rq, Response& rs) { return vibration_device_info(rq, rs); }
  uint32_t send_vibration_value_cmd(Request& rq, Response&) { return send_vibration_value(rq); }
  uint32_t get_actual_vibration_value(Request& rq, Response& rs) {
    return with_state([&](HidState& st) {
      hid::VibrationValue v;
      const auto it = st.vibration.find(rq.arg<uint32_t>(0));
      // Returns the last value sent for this handle, or the default VibrationValue if none was
      // sent. It does not ask the pad.
      if (it != st.vibration.end()) v = it->second;
      rs.push(v);
    });
  }
  uint32_t create_active_vibration_device_list(Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<VibrationDeviceList>());
    return 0u;
  }
  uint32_t permit_vibration(Request& rq, Response&) {
    return with_state([&](HidState& st) { st.vibration_permitted = rq.arg<uint8_t>(0) != 0; });
  }
  uint32_t is_vibration_permitted(Request&, Response& rs) {
    return with_state([&](HidState& st) { rs.push<uint8_t>(st.vibration_permitted ? 1 : 0); });
  }
  uint32_t send_vibration_values_cmd(Request& rq, Response&) { return send_vibration_values(rq, false); }
  uint32_t is_vibration_device_mounted(Request& rq, Response& rs) {
    return with_state([&](HidState& st) {
      const int slot = slot_of_id(handle_npad_id(rq.arg<uint32_t>(0)));
      // Mirrors what the last npad pass wrote, so it is 0 until npads are activated and sampled.
      // The device index in the handle is not looked at.
      rs.push<uint8_t>(slot >= 0 && st.slots.connected[slot] ? 1 : 0);
    });
  }
  uint32_t send_vibration_values2(Request& rq, Response&) { return send_vibration_values(rq, true); }
  uint32_t is_usb_full_key_controller_enabled(Request&, Response& rs) {
    rs.push<uint8_t>(0);
    return 0u;
  }
  uint32_t set_npad_communication_mode(Request& rq, Response&) {
    return with_state([&](HidState& st) { st.communication_mode = rq.arg<uint64_t>(0); });
  }
  uint32_t get_npad_communication_mode(Request&, Response& rs) {
    return with_state([&](HidState& st) { rs.push<uint64_t>(st.communication_mode); });
  }
  uint32_t initialize_jcms_cmd(Request& rq, Response&) { return initialize_jcms(rq); }
  uint32_t finalize_jcms(Request&, Response&) {
    {
      HidState& st = hid_state();
      std::lock_guard hold(st.mu);
      // Done under the mutex, so no write to the block is under way once this returns, and
      // block_usable then turns the zero address away without a warning.
      st.jcms_block = 0;
      st.jcms_size = 0;
    }
    logf(LogLevel::info, kHidServerTag, "FinalizeJcms");
    return 0u;
  }
  uint32_t start_jcms(Request& rq, Response&) {
    return with_state([&](HidState& st) {
      if (st.start_jcms_logged < 3) {
        logf(LogLevel::info, kHidServerTag, "StartJcms(handle %x): the game found the Joy-Con 2 mouse", rq.arg<uint32_t>(0));
      }
      ++st.start_jcms_logged;
    });
  }
  uint32_t initialize_nmouse_with_state_range(Request& rq, Response&) {
    return nm_initialize(rq, "InitializeNmouseWithStateRange");
  }
  uint32_t finalize_nmouse(Request&, Response&) {
    {
      HidState& st = hid_state();
      std::lock_guard hold(st.mu);
      // The game may release the memory after the reply, so the address is dropped under the
      // mutex, when no sample can be in the middle of a write.
      st.nmouse_block = 0;
      st.nmouse_size = 0;
      hid::detail::set_game_initialised(false);
      // Clears the reported state along with it, so that the next time the mouse becomes active it
      // counts as a new transition and is logged.
      hid::detail::exchange_reported_active(false);
    }
    logf(LogLevel::info, kHidServerTag, "FinalizeNmouse");
    return 0u;
  }
  uint32_t set_nmouse_pointer_ranges(Request& rq, Response&) {
    return with_state([&](HidState& st) {
      const int32_t w = rq.arg<int32_t>(0);
      const int32_t h = rq.arg<int32_t>(4);
      // Each side is checked by itself: (0, 720) changes the height and keeps the width. This
      // preserves the positive range that nm_initialize set up.
      if (w > 0) st.range_width = w;
      if (h > 0) st.range_height = h;
      logf(LogLevel::info, kHidServerTag, "SetNmousePointerRanges(%d, %d)", w, h);
    });
  }
  uint32_t get_nmouse_pointer_ranges(Request&, Response& rs) {
    return with_state([&](HidState& st) {
      rs.push<int32_t>(st.range_width);
      rs.push<int32_t>(st.range_height);
    });
  }
  uint32_t enable_showing_cursor(Request& rq, Response&) {
    return with_state([&](HidState& st) {
      // Written directly into the block, with no copy in the state, so the call has no effect
      // while no block is mapped and a later format clears it.
      if (uint8_t* b = nmouse_block(st)) b[layout::kNmouseShowingCursor] = rq.arg<uint8_t>(0) != 0;
    });
  }
  uint32_t set_nmouse_button_config_joy_left_jcms(Request& rq, Response&) {
    return with_state([&](HidState& st) { st.button_config_left = rq.arg<uint64_t>(8); });
  }
  uint32_t set_nmouse_button_config_joy_right_jcms(Request& rq, Response&) {
    return with_state([&](HidState& st) { st.button_config_right = rq.arg<uint64_t>(8); });
  }
  uint32_t set_merged_nmouse_source_types(Request& rq, Response&) {
    return with_state([&](HidState& st) { st.merged_source_types = rq.arg<uint32_t>(0); });
  }
  uint32_t initialize_nmouse(Request& rq, Response&) { return nm_initialize(rq, "InitializeNmouse"); }
  uint32_t set_nmouse_pointer_position(Request& rq, Response&) {
    // The request is logged and answered with success. The position goes on coming from the PC
    // mouse, so GetNmousePointerRanges and the rings are unaffected.
    logf(LogLevel::info, kHidServerTag, "SetNmousePointerPosition(%d, %d, handle %llx): the pointer is the PC mouse, not moved",
         rq.arg<int32_t>(0), rq.arg<int32_t>(4), static_cast<unsigned long long>(rq.arg<uint64_t>(16)));
    return 0u;
  }
  uint32_t enable_nmouse_pointer(Request& rq, Response&) {
    return with_state([&](HidState& st) { enable_pointer(st, rq); });
  }
};

const ipc::Service::Row<HidServer> HidServer::kCommands[] = {
    {0, "CreateAppletResource", &HidServer::create_applet_resource_cmd},
    {1, "ActivateDebugPad", &HidServer::activate_debug_pad},
    {11, "ActivateTouchScreen", &HidServer::activate_touch_screen},
    {21, "ActivateMouse", &HidServer::activate_mouse},
    {31, "ActivateKeyboard", &HidServer::activate_keyboard},
    {68, "IsSixAxisSensorFusionEnabled", &HidServer::is_six_axis_sensor_fusion_enabled},
    {69, "EnableSixAxisSensorFusion", &HidServer::enable_six_axis_sensor_fusion},
    {82, "IsSixAxisSensorAtRest", &HidServer::is_six_axis_sensor_at_rest},
    {100, "SetSupportedNpadStyleSet", &HidServer::set_supported_npad_style_set},
    {101, "GetSupportedNpadStyleSet", &HidServer::get_supported_npad_style_set},
    {102, "SetSupportedNpadIdType", &HidServer::set_supported_npad_id_type},
    {103, "ActivateNpad", &HidServer::activate_npad},
    {104, "DeactivateNpad", &HidServer::deactivate_npad},
    {106, "AcquireNpadStyleSetUpdateEventHandle", &HidServer::acquire_npad_style_set_update_event_handle},
    {108, "GetPlayerLedPattern", &HidServer::get_player_led_pattern},
    {109, "ActivateNpadWithRevision", &HidServer::activate_npad_with_revision},
    {120, "SetNpadJoyHoldType", &HidServer::set_npad_joy_hold_type},
    {121, "GetNpadJoyHoldType", &HidServer::get_npad_joy_hold_type},
    {122, "SetNpadJoyAssignmentModeSingleByDefault", &HidServer::set_npad_joy_assignment_mode_single_by_default},
    {123, "SetNpadJoyAssignmentModeSingle", &HidServer::set_npad_joy_assignment_mode_single},
    {124, "SetNpadJoyAssignmentModeDual", &HidServer::set_npad_joy_assignment_mode_dual},
    {128, "SetNpadHandheldActivationMode", &HidServer::set_npad_handheld_activation_mode},
    {129, "GetNpadHandheldActivationMode", &HidServer::get_npad_handheld_activation_mode},
    {131, "IsUnintendedHomeButtonInputProtectionEnabled",
     &HidServer::is_unintended_home_button_input_protection_enabled},
    {132, "EnableUnintendedHomeButtonInputProtection", &HidServer::enable_unintended_home_button_input_protection},
    {133, "SetNpadJoyAssignmentModeSingleWithDestination",
     &HidServer::set_npad_joy_assignment_mode_single_with_destination},
    {200, "GetVibrationDeviceInfo", &HidServer::get_vibration_device_info},
    {201, "SendVibrationValue", &HidServer::send_vibration_value_cmd},
    {202, "GetActualVibrationValue", &HidServer::get_actual_vibration_value},
    {203, "CreateActiveVibrationDeviceList", &HidServer::create_active_vibration_device_list},
    {204, "PermitVibration", &HidServer::permit_vibration},
    {205, "IsVibrationPermitted", &HidServer::is_vibration_permitted},
    {206, "SendVibrationValues", &HidServer::send_vibration_values_cmd},
    {211, "IsVibrationDeviceMounted", &HidServer::is_vibration_device_mounted},
    {214, "SendVibrationValues2", &HidServer::send_vibration_values2},
    {400, "IsUsbFullKeyControllerEnabled", &HidServer::is_usb_full_key_controller_enabled},
    {1000, "SetNpadCommunicationMode", &HidServer::set_npad_communication_mode},
    {1001, "GetNpadCommunicationMode", &HidServer::get_npad_communication_mode},
    {3110, "InitializeJcms", &HidServer::initialize_jcms_cmd},
    {3111, "FinalizeJcms", &HidServer::finalize_jcms},
    {3112, "StartJcms", &HidServer::start_jcms},
    {3130, "InitializeNmouseWithStateRange", &HidServer::initialize_nmouse_with_state_range},
    {3131, "FinalizeNmouse", &HidServer::finalize_nmouse},
    {3132, "SetNmousePointerRanges", &HidServer::set_nmouse_pointer_ranges},
    {3133, "GetNmousePointerRanges", &HidServer::get_nmouse_pointer_ranges},
    {3135, "EnableShowingCursor", &HidServer::enable_showing_cursor},
    {3136, "SetNmouseButtonConfigJoyLeftJcms", &HidServer::set_nmouse_button_config_joy_left_jcms},
    {3137, "SetNmouseButtonConfigJoyRightJcms", &HidServer::set_nmouse_button_config_joy_right_jcms},
    {3138, "SetMergedNmouseSourceTypes", &HidServer::set_merged_nmouse_source_types},
    {3139, "InitializeNmouse", &HidServer::initialize_nmouse},
    {3140, "SetNmousePointerPosition", &HidServer::set_nmouse_pointer_position},
    {3141, "EnableNmousePointer", &HidServer::enable_nmouse_pointer},
};

HidServer::HidServer() : Service("nn::hid::IHidServer") {
  // The handlers keep the name pointers of these rows, which works because they point to string
  // literals.
  for (const Ignored& c : kIgnored) ignore_cmd(*this, c.id, c.name, c.bytes);
  for (const ZeroHandle& c : kZeroHandles) zero_handle_cmd(*this, c.id, c.name);
  add_cmds(this, kCommands);
}

}  // namespace

void register_hid() {
  // A new HidServer per call of the factory shares the one HidState with those before it, so a
  // second session sees the settings made in the first.
  add("hid", [] { return std::make_shared<HidServer>(); });
}

}  // namespace zolt::services
