// Library applets and storages: the byte storages the game exchanges with
// the applet manager, and the state of one created library applet, which
// the software keyboard's steps read and complete.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "kernel/service.h"
#include "services/am/state.h"
#include "services/event.h"

namespace zolt::services::swkbdui {
struct Asker;
}

namespace zolt::services::am {

// Applet kinds (the low 16 bits of an applet id) with a behaviour of their own.
constexpr uint32_t kKindDataManagement = 13;
constexpr uint32_t kKindErrorDialog = 14;
constexpr uint32_t kKindNetworkConnection = 15;
constexpr uint32_t kKindUserSelector = 16;
constexpr uint32_t kKindSoftwareKeyboard = 17;
constexpr uint32_t kKindShop = 20;
constexpr uint32_t kKindFriendInvitation = 26;
constexpr uint32_t kKindMatchmaking = 36;

constexpr uint32_t kResultCancelled = 0x2C80;
constexpr uint32_t kResultOutOfBounds = 0x3EE80;
constexpr uint32_t kResultStorageTooLarge = 0x4B080;
constexpr uint32_t kResultInlineKeyboard = 0x59080;

constexpr uint64_t kMaxStorageBytes = 0x10000000;  // 256 MiB

// "IStorage": one reference to storage bytes, which an applet's queue or
// the user channel may share.
class AmStorage final : public ipc::Service {
 public:
  explicit AmStorage(Bytes bytes);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A new "IStorage" over `bytes` (not copied).
std::shared_ptr<ipc::Service> new_storage(Bytes bytes);

using StorageQueue = std::deque<Bytes>;

// One created library applet. Every field but the first three is read and
// written under mu(); events are signalled and cleared with it held.
struct AppletState {
  uint32_t kind = 0;  // applet_id & 0xFFFF
  uint32_t applet_id = 0;
  uint32_t mode = 0;
  bool started = false;
  bool completed = false;  // final
  StorageQueue in_data;
  StorageQueue interactive_in;
  StorageQueue out_data;
  StorageQueue interactive_out;
  ServiceEvent state_event{false};
  ServiceEvent pop_out_event{false};
  ServiceEvent pop_interactive_out_event{false};

  // The software keyboard's fields, filled when it starts.
  bool utf8 = false;
  bool text_check = false;
  std::u16string answer;
  std::string title, header, sub, guide, ok_text, initial;
  uint32_t max_length = 500;
  uint32_t min_length = 0;
  bool password = false;
  // The questions its prompts ask; withdrawn when the applet completes.
  std::shared_ptr<swkbdui::Asker> asker;
};

// Ends the applet: sets `completed`, withdraws the question it still asks
// the player and signals its event.
void complete(AppletState& applet);
// The ending of a kind this system does not know (logged as such).
void complete_unknown(AppletState& applet);

// The software keyboard's steps, run under mu(): its "Start", and its text
// check after the game pushed an interactive storage.
void swkbd_start(const std::shared_ptr<AppletState>& applet);
void swkbd_text_check(const std::shared_ptr<AppletState>& applet);

}  // namespace zolt::services::am
