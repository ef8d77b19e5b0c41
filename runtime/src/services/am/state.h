// The one process-wide applet-manager record and its lock, shared by every
// interface of the applet manager, and the handler of accepted commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "services/event.h"

namespace zolt::ipc {
class Service;
struct Request;
}  // namespace zolt::ipc

namespace zolt::services::am {

constexpr const char* kAmTag = "am";

// Applet-manager results (module 128).
constexpr uint32_t kResultNoMessage = 0x680;
constexpr uint32_t kResultNothingToPop = 0x480;
constexpr uint32_t kResultNotAStorage = 0x3FE80;
// No session handle could be made.
constexpr uint32_t kResultNoHandle = 0xBCBD5;

// The applet messages this system ever queues.
constexpr uint32_t kMessageFocusStateChanged = 15;
constexpr uint32_t kMessageStartupLogoDisappeared = 95;

using Bytes = std::shared_ptr<std::vector<uint8_t>>;

struct AmState {
  // Oldest first.
  std::deque<uint32_t> messages;
  ServiceEvent message_event{false};
  ServiceEvent sleep_lock_event{false};
  ServiceEvent launchable_event{true};
  ServiceEvent suspended_tick_event{true};
  // Handed out for every notification that never happens here.
  ServiceEvent quiet_event{false};
  uint8_t docked = 0;  // never changed after creation
  uint8_t focus_state = 1;
  uint8_t operation_mode_notification = 0;
  uint8_t performance_mode_notification = 0;
  uint8_t vr_mode = 0;
  uint8_t vr_mode_3d = 0;
  uint8_t auto_sleep_disabled = 0;
  uint32_t idle_time_extension = 0;
  uint64_t next_layer_id = 1;
  uint8_t preselected_user_given = 0;
  // A stack: the launch parameter of kind 1 takes the entry put back last.
  std::vector<Bytes> user_channel;
};

// The applet-manager lock: plain, never recursive, taken for single
// accesses of the record; only event operations run under it.
std::mutex& mu();
// The record, made on first use under a once-guard of its own (so with or
// without mu() held): message 15 waits and its event is signalled.
AmState& state();
// Appends `message` and signals the message event; callers hold mu().
void queue_message(uint32_t message);

// 1 when the raw input holds a first byte that is not zero.
uint8_t flag_at_0(const ipc::Request& request);

// The interfaces the application proxy hands out, a new object each call.
std::shared_ptr<ipc::Service> make_self_controller();
std::shared_ptr<ipc::Service> make_window_controller();
std::shared_ptr<ipc::Service> make_audio_controller();
std::shared_ptr<ipc::Service> make_display_controller();
std::shared_ptr<ipc::Service> make_debug_functions();
std::shared_ptr<ipc::Service> make_application_functions();
std::shared_ptr<ipc::Service> make_library_applet_creator();

}  // namespace zolt::services::am
