/*
 * Serves three IPC interfaces: a port whose single command hands out user objects, the user object
 * itself, and a save-backup service. User objects hold no data of their own. Initialize writes the
 * type and mode into one process-wide state behind a mutex, and the two getters read them back, so
 * a value set through one object is seen through another. The backup service keeps its state
 * inside each object instead and refuses both setting commands until that object's Initialize has
 * run. Socket-style session calls without an effect are only logged and answered with 0.
 */
#include "services/minor/streamplay.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "services/event.h"
#include "services/minor/reply.h"
#include "services/services.h"
#include "services/shmem.h"

namespace zolt::services::minor {
namespace {

constexpr const char* kStreamTag = "streamplay";
constexpr const char* kOlscTag = "olsc";
// A result packs the module in the low nine bits and the description above them: 101 << 9 | 179
// gives 0xCAB3 for 2179-0101.
constexpr uint32_t kResultNoMemory = 0x20B;             // 2011-0001
constexpr uint32_t kResultOlscNotInitialised = 0xCAB3;  // 2179-0101
constexpr uint32_t kResultOlscNoUser = 0xC8B3;          // 2179-0100
constexpr uint64_t kHidMemoryBytes = 0x84000;
constexpr uint64_t kWorkBufferBytes = 4096;
constexpr uint32_t kMaxGuests = 3;
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kGuestPages = 3;
constexpr size_t kMatchmakeReplyBytes = 128;

// Shared by every user service of the process. Kept past exit: guest
// threads may still call while static objects go away.
struct StreamplayState {
  // Guards type and mode. connection_event takes handles from connection_changed without holding
  // it.
  std::mutex lock;
  uint8_t type = 0;
  uint8_t mode = 0;
  ServiceEvent connection_changed;
};

// Built on the first call, which C++ makes thread-safe for a local static, and never deleted, so
// the mutex stays valid during exit.
StreamplayState& streamplay() {
  static StreamplayState* const s = new StreamplayState;
  return *s;
}

uint32_t required_memory_size(ipc::Request& rq, ipc::Response& rs) {
  // The clamp bounds the answer and keeps the 32-bit product from overflowing. With 2 guests, type
  // 1 needs 0x2000 bytes and any other type 2 * 3 * 0x1000 + 0x1000 = 0x7000; asking for 10 guests
  // counts as 3.
  const uint32_t guests = std::min(rq.arg<uint32_t>(4), kMaxGuests);
  rs.push(rq.arg<uint8_t>(0) == 1 ? guests * kPage : guests * kGuestPages * kPage + kPage);
  return 0;
}

uint32_t initialize(ipc::Request& rq, ipc::Response&) {
  const uint8_t type = rq.arg<uint8_t>(0), mode = rq.arg<uint8_t>(1);
  {
    // The inner block releases the lock before the log call. A second Initialize simply overwrites
    // both values.
    StreamplayState& st = streamplay();
    std::lock_guard g(st.lock);
    st.type = type;
    st.mode = mode;
  }
  logf(LogLevel::info, kStreamTag, "Initialize(type %u, mode %u, %u guests): accepted, no guest will connect", type,
       mode, rq.arg<uint32_t>(4));
  return 0;
}

// The member pointer is a template argument, so one body serves both getters. The reply is a
// single byte, 0 until Initialize has run.
template <uint8_t StreamplayState::*Field>
uint32_t stored(ipc::Request&, ipc::Response& rs) {
  StreamplayState& st = streamplay();
  std::lock_guard g(st.lock);
  rs.push(st.*Field);
  return 0;
}

// A block of its own per call; the kernel object lives while the game
// holds the handle.
uint32_t hid_shared_memory(ipc::Request&, ipc::Response& rs) {
  const ServiceSharedMemory memory(kHidMemoryBytes, "streamplay.hid");
  const uint32_t handle = memory.new_handle();
  // Returning before the pushes leaves no half-filled reply behind the error.
  if (handle == 0) return kResultNoMemory;
  // Both values are 64 bits wide, the constant by its type and the zero by its cast; a narrower
  // type would change the reply layout.
  rs.push(kHidMemoryBytes);
  rs.push(uint64_t{0});
  rs.copy_handles.push_back(handle);
  return 0;
}

// The set-up calls a stream-play session takes and forgets, each with its line.
struct Accepted {
  uint32_t id;
  const char* name;
  // Kept apart from name because the log line may carry the command number, as "SetWorkBuffer (cmd
  // 505)" does.
  const char* text;
};
constexpr Accepted kAccepted[] = {
    {3, "Finalize", "Finalize"},
    {5, "CloseSession", "CloseSession"},
    {25, "SetSupportedGuestNpadStyleSet", "SetSupportedGuestNpadStyleSet"},
    {27, "SetGuestNpadJoyHoldType", "SetGuestNpadJoyHoldType"},
    {505, "SetWorkBuffer", "SetWorkBuffer (cmd 505)"},
    {506, "SetGuestWorkBuffer", "SetGuestWorkBuffer (cmd 506)"},
    {507, "Cmd507", "cmd 507"},
    {509, "Cmd509", "cmd 509"},
    {510, "SetAudioOutputVolumes", "SetAudioOutputVolumes (cmd 510)"},
};
constexpr FixedRow kUserRows[] = {{8, "GetConnectionState", Fixed::zeros, 8}};

// The members are thin wrappers because the command table needs pointers to members of this class.
class StreamplayUser final : public ipc::Service {
 public:
  StreamplayUser();

 private:
  static const Row<StreamplayUser> kCommands[];
  uint32_t memory_size(ipc::Request& rq, ipc::Response& rs) { return required_memory_size(rq, rs); }
  uint32_t init(ipc::Request& rq, ipc::Response& rs) { return initialize(rq, rs); }
  uint32_t connection_event(ipc::Request&, ipc::Response& rs) {
    rs.copy_handles.push_back(streamplay().connection_changed.new_handle());
    return 0;
  }
  uint32_t work_buffer_sizes(ipc::Request&, ipc::Response& rs) {
    // Four 64-bit sizes, 32 bytes of reply, each 4096.
    rs.push(std::array<uint64_t, 4>{kWorkBufferBytes, kWorkBufferBytes, kWorkBufferBytes, kWorkBufferBytes});
    return 0;
  }
  uint32_t hid_memory(ipc::Request& rq, ipc::Response& rs) { return hid_shared_memory(rq, rs); }
  uint32_t stream_type(ipc::Request& rq, ipc::Response& rs) { return stored<&StreamplayState::type>(rq, rs); }
  uint32_t streaming_mode(ipc::Request& rq, ipc::Response& rs) { return stored<&StreamplayState::mode>(rq, rs); }
  uint32_t prepare_matchmake(ipc::Request&, ipc::Response& rs) {
    logf(LogLevel::info, kStreamTag, "matchmaking requested: the matchmaking applet comes next (it ends as cancelled)");
    rs.push(std::array<uint8_t, kMatchmakeReplyBytes>{});
    return 0;
  }
};

const ipc::Service::Row<StreamplayUser> StreamplayUser::kCommands[] = {
    {1, "GetRequiredMemorySize", &StreamplayUser::memory_size},
    {2, "Initialize", &StreamplayUser::init},
    {7, "GetConnectionStateChangedEvent", &StreamplayUser::connection_event},
    {9, "GetWorkBufferSizes", &StreamplayUser::work_buffer_sizes},
    {300, "GetHidSharedMemory", &StreamplayUser::hid_memory},
    {502, "GetStreamPlayType", &StreamplayUser::stream_type},
    {503, "GetStreamingMode", &StreamplayUser::streaming_mode},
    {504, "PrepareMatchmake", &StreamplayUser::prepare_matchmake},
};

// Commands come from three sources whose ids do not overlap: 502 to 504 have handlers, 8 is a
// fixed row, 505 to 507 are merely accepted. Give a new id to one source only.
StreamplayUser::StreamplayUser() : Service("nn::streamplay::detail::IUserService") {
  add_cmds(this, kCommands);
  fixed_rows(*this, kStreamTag, kUserRows);
  for (const Accepted& a : kAccepted) {
    // Captures just the pointer; the string literal behind it lives as long as the program, so the
    // lambda may outlive this loop. The 0u makes the deduced return type unsigned, like the other
    // handlers.
    add_cmd(a.id, a.name, [text = a.text](ipc::Request&, ipc::Response&) {
      logf(LogLevel::info, kStreamTag, "%s: accepted (no GameShare session here)", text);
      return 0u;
    });
  }
}

class StreamplayPort final : public ipc::Service {
 public:
  StreamplayPort();

 private:
  static const Row<StreamplayPort> kCommands[];
  uint32_t create_user(ipc::Request&, ipc::Response& rs) {
    rs.objects.push_back(std::make_shared<StreamplayUser>());
    return 0;
  }
};

const ipc::Service::Row<StreamplayPort> StreamplayPort::kCommands[] = {
    {0, "CreateUserService", &StreamplayPort::create_user},
};

StreamplayPort::StreamplayPort() : Service("stpl:u") { add_cmds(this, kCommands); }

// The state of one "olsc:u" object.
struct Olsc {
  std::mutex lock;
  bool initialised = false;
  // A user without an entry counts as disabled. Values are 1 or 0, not the reply codes below.
  std::map<std::pair<uint64_t, uint64_t>, uint8_t> enabled;  // by user id
};

constexpr uint8_t kBackupEnabled = 1, kBackupDisabled = 2;

// The user id's check shared by both setting commands; 0 when it may go on.
uint32_t check_user(const Olsc& o, uint64_t lo, uint64_t hi) {
  // The caller must hold the lock. Initialisation is checked first, so a zero user on a fresh
  // object gets 0xCAB3, not 0xC8B3. An id with only one zero half is accepted.
  if (!o.initialised) return kResultOlscNotInitialised;
  if (lo == 0 && hi == 0) return kResultOlscNoUser;
  return 0;
}

// Online save backup: never available, the setting only remembered.
class OlscService final : public ipc::Service {
 public:
  OlscService();

 private:
  static const Row<OlscService> kCommands[];
  uint32_t init(ipc::Request&, ipc::Response&) {
    std::lock_guard g(olsc_.lock);
    olsc_.initialised = true;
    logf(LogLevel::debug, kOlscTag, "Initialize: online save data backup is not available");
    return 0;
  }
  uint32_t backup_setting(ipc::Request& rq, ipc::Response& rs) {
    std::lock_guard g(olsc_.lock);
    const std::pair user{rq.arg<uint64_t>(0), rq.arg<uint64_t>(8)};
    if (const uint32_t refused = check_user(olsc_, user.first, user.second)) return refused;
    const auto it = olsc_.enabled.find(user);
    // find, unlike operator[], adds no entry for a user who is only asked about. A stored 0 and a
    // missing entry both answer 2.
    rs.push(it != olsc_.enabled.end() && it->second == 1 ? kBackupEnabled : kBackupDisabled);
    return 0;
  }
  uint32_t set_backup_enabled(ipc::Request& rq, ipc::Response&) {
    std::lock_guard g(olsc_.lock);
    // The user id starts at offset 8 here, not 0 as in the getter, because the flag comes first.
    const std::pair user{rq.arg<uint64_t>(8), rq.arg<uint64_t>(16)};
    if (const uint32_t refused = check_user(olsc_, user.first, user.second)) return refused;
    // The flag is read as a whole 64-bit word, so any non-zero value turns the setting on.
    olsc_.enabled[user] = rq.arg<uint64_t>(0) != 0 ? 1 : 0;
    return 0;
  }
  Olsc olsc_;
};

const ipc::Service::Row<OlscService> OlscService::kCommands[] = {
    {0, "Initialize", &OlscService::init},
    {13, "GetSaveDataBackupSetting", &OlscService::backup_setting},
    {14, "SetSaveDataBackupSettingEnabled", &OlscService::set_backup_enabled},
};

OlscService::OlscService() : Service("olsc:u") { add_cmds(this, kCommands); }

}  // namespace

// Skips the port and gives the user object directly; it still shares the process-wide state.
std::shared_ptr<ipc::Service> make_streamplay_user_service() { return std::make_shared<StreamplayUser>(); }

std::shared_ptr<ipc::Service> make_streamplay() { return std::make_shared<StreamplayPort>(); }

std::shared_ptr<ipc::Service> make_olsc() { return std::make_shared<OlscService>(); }

}  // namespace zolt::services::minor
