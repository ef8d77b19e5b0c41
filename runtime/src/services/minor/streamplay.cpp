#include "services/minor/streamplay.h"

#include <algorithm>
#include <array>
#include <map>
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
constexpr uint32_t kResultNoMemory = 0x20B;            // 2011-0001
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
  std::mutex lock;
  uint8_t type = 0;
  uint8_t mode = 0;
  ServiceEvent connection_changed;
};

StreamplayState& streamplay() {
  static StreamplayState* const s = new StreamplayState;
  return *s;
}

ipc::Service::Handler streamplay_ok(const char* text) {
  return [text](ipc::Request&, ipc::Response&) {
    logf(LogLevel::info, kStreamTag, "%s: accepted (no GameShare session here)", text);
    return 0u;
  };
}

uint32_t required_memory_size(ipc::Request& rq, ipc::Response& rs) {
  const uint32_t guests = std::min(rq.arg<uint32_t>(4), kMaxGuests);
  rs.push(rq.arg<uint8_t>(0) == 1 ? guests * kPage : guests * kGuestPages * kPage + kPage);
  return 0;
}

uint32_t initialize(ipc::Request& rq, ipc::Response&) {
  const uint8_t type = rq.arg<uint8_t>(0), mode = rq.arg<uint8_t>(1);
  {
    StreamplayState& st = streamplay();
    std::lock_guard g(st.lock);
    st.type = type;
    st.mode = mode;
  }
  logf(LogLevel::info, kStreamTag, "Initialize(type %u, mode %u, %u guests): accepted, no guest will connect", type,
       mode, rq.arg<uint32_t>(4));
  return 0;
}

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
  if (handle == 0) return kResultNoMemory;
  rs.push(kHidMemoryBytes);
  rs.push(uint64_t{0});
  rs.copy_handles.push_back(handle);
  return 0;
}

void setup_user_service(ipc::Service& s) {
  s.add_cmd(1, "GetRequiredMemorySize", required_memory_size);
  s.add_cmd(2, "Initialize", initialize);
  s.add_cmd(3, "Finalize", streamplay_ok("Finalize"));
  s.add_cmd(5, "CloseSession", streamplay_ok("CloseSession"));
  s.add_cmd(7, "GetConnectionStateChangedEvent", [](ipc::Request&, ipc::Response& rs) {
    rs.copy_handles.push_back(streamplay().connection_changed.new_handle());
    return 0u;
  });
  s.add_cmd(8, "GetConnectionState", reply_value(uint64_t{0}));
  s.add_cmd(9, "GetWorkBufferSizes", reply_value(std::array<uint64_t, 4>{kWorkBufferBytes, kWorkBufferBytes,
                                                                          kWorkBufferBytes, kWorkBufferBytes}));
  s.add_cmd(25, "SetSupportedGuestNpadStyleSet", streamplay_ok("SetSupportedGuestNpadStyleSet"));
  s.add_cmd(27, "SetGuestNpadJoyHoldType", streamplay_ok("SetGuestNpadJoyHoldType"));
  s.add_cmd(300, "GetHidSharedMemory", hid_shared_memory);
  s.add_cmd(502, "GetStreamPlayType", stored<&StreamplayState::type>);
  s.add_cmd(503, "GetStreamingMode", stored<&StreamplayState::mode>);
  s.add_cmd(504, "PrepareMatchmake", [](ipc::Request&, ipc::Response& rs) {
    logf(LogLevel::info, kStreamTag,
         "matchmaking requested: the matchmaking applet comes next (it ends as cancelled)");
    rs.push(std::array<uint8_t, kMatchmakeReplyBytes>{});
    return 0u;
  });
  s.add_cmd(505, "SetWorkBuffer", streamplay_ok("SetWorkBuffer (cmd 505)"));
  s.add_cmd(506, "SetGuestWorkBuffer", streamplay_ok("SetGuestWorkBuffer (cmd 506)"));
  s.add_cmd(507, "Cmd507", streamplay_ok("cmd 507"));
  s.add_cmd(509, "Cmd509", streamplay_ok("cmd 509"));
  s.add_cmd(510, "SetAudioOutputVolumes", streamplay_ok("SetAudioOutputVolumes (cmd 510)"));
}

// One per "olsc:u" object.
struct Olsc {
  std::mutex lock;
  bool initialised = false;
  std::map<std::pair<uint64_t, uint64_t>, uint8_t> enabled;  // by user id
};

constexpr uint8_t kBackupEnabled = 1, kBackupDisabled = 2;

// The user id's check shared by both setting commands; 0 when it may go on.
uint32_t check_user(const Olsc& o, uint64_t lo, uint64_t hi) {
  if (!o.initialised) return kResultOlscNotInitialised;
  if (lo == 0 && hi == 0) return kResultOlscNoUser;
  return 0;
}

void setup_olsc(ipc::Service& s, const std::shared_ptr<Olsc>& olsc) {
  s.add_cmd(0, "Initialize", [olsc](ipc::Request&, ipc::Response&) {
    std::lock_guard g(olsc->lock);
    olsc->initialised = true;
    logf(LogLevel::debug, kOlscTag, "Initialize: online save data backup is not available");
    return 0u;
  });
  s.add_cmd(13, "GetSaveDataBackupSetting", [olsc](ipc::Request& rq, ipc::Response& rs) {
    std::lock_guard g(olsc->lock);
    const std::pair user{rq.arg<uint64_t>(0), rq.arg<uint64_t>(8)};
    if (const uint32_t refused = check_user(*olsc, user.first, user.second)) return refused;
    const auto it = olsc->enabled.find(user);
    rs.push(it != olsc->enabled.end() && it->second == 1 ? kBackupEnabled : kBackupDisabled);
    return 0u;
  });
  s.add_cmd(14, "SetSaveDataBackupSettingEnabled", [olsc](ipc::Request& rq, ipc::Response&) {
    std::lock_guard g(olsc->lock);
    const std::pair user{rq.arg<uint64_t>(8), rq.arg<uint64_t>(16)};
    if (const uint32_t refused = check_user(*olsc, user.first, user.second)) return refused;
    olsc->enabled[user] = rq.arg<uint64_t>(0) != 0 ? 1 : 0;
    return 0u;
  });
}

}  // namespace

ipc::Service::Handler make_streamplay_user() {
  return [](ipc::Request&, ipc::Response& rs) {
    rs.objects.push_back(make_streamplay_user_service());
    return 0u;
  };
}

std::shared_ptr<ipc::Service> make_streamplay_user_service() {
  return make_iface("nn::streamplay::detail::IUserService", setup_user_service);
}

std::shared_ptr<ipc::Service> make_streamplay() {
  auto service = std::make_shared<ipc::Service>("stpl:u");
  service->add_cmd(0, "CreateUserService", make_streamplay_user());
  return service;
}

std::shared_ptr<ipc::Service> make_olsc() {
  const auto olsc = std::make_shared<Olsc>();
  return make_iface("olsc:u", [olsc](ipc::Service& s) { setup_olsc(s, olsc); });
}

}  // namespace zolt::services::minor
