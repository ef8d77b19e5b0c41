// "IApplicationFunctions": what the application asks about itself (launch
// parameters, save data, language, display version, device id) and events
// of notifications that never come.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "kernel/service.h"
#include "services/acc.h"
#include "services/am/applet.h"
#include "services/am/commands.h"
#include "services/am/state.h"
#include "services/fs/save_data.h"
#include "services/profile.h"
#include "services/services.h"

namespace zolt::services::am {
namespace {

using ipc::Request;
using ipc::Response;

constexpr uint32_t kLaunchUserChannel = 1;
constexpr uint32_t kLaunchPreselectedUser = 2;
constexpr uint64_t kPreselectedUserMagic = 0x1C79497CAull;
constexpr size_t kPreselectedUserBytes = 136;
constexpr uint8_t kAccountSaveData = 1;
constexpr uint32_t kLanguageCount = 18;
constexpr char kPseudoDeviceId[16] = {'Z', 'O', 'L', 'T', '-', 'D', 'E', 'V', 'I', 'C', 'E', '-', '0', '0', '0', '1'};

Bytes preselected_user() {
  uint64_t words[3] = {kPreselectedUserMagic, 0, 0};
  accapi::user_uid(&words[1], &words[2]);
  auto bytes = std::make_shared<std::vector<uint8_t>>(kPreselectedUserBytes, 0);
  std::memcpy(bytes->data(), words, sizeof words);
  return bytes;
}

uint32_t pop_launch_parameter(Request& rq, Response& rs) {
  if (rq.size < 4) return kResultNothingToPop;
  const uint32_t kind = rq.arg<uint32_t>(0);
  AmState& st = state();
  Bytes bytes;
  if (kind == kLaunchUserChannel) {
    std::lock_guard lock(mu());
    if (!st.user_channel.empty()) {
      bytes = std::move(st.user_channel.back());
      st.user_channel.pop_back();
    }
  } else if (kind == kLaunchPreselectedUser) {
    bool given = false;
    {
      std::lock_guard lock(mu());
      given = st.preselected_user_given != 0;
      st.preselected_user_given = 1;
    }
    if (!given) bytes = preselected_user();
  }
  if (!bytes) return kResultNothingToPop;
  rs.objects.push_back(new_storage(std::move(bytes)));
  return 0;
}

uint32_t unpop_to_user_channel(Request& rq, Response&) {
  if (rq.objects.empty() || !rq.objects.front()) return 0;
  const auto* storage = dynamic_cast<const AmStorage*>(rq.objects.front().get());
  if (!storage || !storage->bytes()) return kResultNotAStorage;
  // A copy, so that the game's later writes to its storage stay out of the channel.
  auto copy = std::make_shared<std::vector<uint8_t>>(*storage->bytes());
  AmState& st = state();
  std::lock_guard lock(mu());
  st.user_channel.push_back(std::move(copy));
  return 0;
}

// The profile's language, or the lowest one the title supports when it
// supports others but not that one.
Language desired_language() {
  const TitleProfile& p = profile();
  const uint32_t mask = p.supported_languages;
  const auto lang = static_cast<uint32_t>(p.language);
  if (mask == 0 || (lang < 32 && (mask >> lang & 1u))) return p.language;
  for (uint32_t n = 0; n < kLanguageCount; ++n) {
    if (mask >> n & 1u) return static_cast<Language>(n);
  }
  return p.language;
}

uint32_t display_version(Request&, Response& rs) {
  char text[16] = {};
  const std::string& version = profile().display_version;
  std::memcpy(text, version.data(), std::min<size_t>(version.size(), sizeof text - 1));
  rs.push(text);
  return 0;
}

uint64_t uid_at(const Request& rq, size_t offset) { return rq.arg<uint64_t>(offset); }

// Account saves grow through the file system, so the save's size, its
// free space and the answer of GetSaveDataSize stay one.
uint32_t extend_save_data(Request& rq, Response& rs) {
  uint32_t result = 0;
  if (rq.size > 0 && rq.data[0] == kAccountSaveData) {
    result = fsapi::extend_account_save(uid_at(rq, 8), uid_at(rq, 16), rq.arg<int64_t>(24), rq.arg<int64_t>(32));
  }
  rs.push(uint64_t{0});
  return result;
}

uint32_t save_data_size(Request& rq, Response& rs) {
  int64_t size = 0, journal = 0;
  uint32_t result = 0;
  if (rq.size > 0 && rq.data[0] == kAccountSaveData)
    result = fsapi::account_save_size(uid_at(rq, 8), uid_at(rq, 16), &size, &journal);
  if (result != 0) size = journal = 0;
  rs.push(size);
  rs.push(journal);
  return result;
}

void add_quiet_event(ipc::Service& s, uint32_t id, const char* name) {
  add_event(s, id, name, [](AmState& st) -> const ServiceEvent& { return st.quiet_event; });
}

void add_logged(ipc::Service& s, uint32_t id, const char* name, const char* line) {
  s.add_cmd(id, name, [line](Request&, Response&) {
    logf(LogLevel::debug, kTag, "%s", line);
    return 0u;
  });
}

void setup_application_functions(ipc::Service& s) {
  s.add_cmd(1, "PopLaunchParameter", pop_launch_parameter);
  s.add_cmd(20, "EnsureSaveData", [](Request& rq, Response& rs) {
    const uint32_t result = fsapi::ensure_account_save(uid_at(rq, 0), uid_at(rq, 8), nullptr);
    rs.push(uint64_t{0});
    return result;
  });
  s.add_cmd(21, "GetDesiredLanguage", [](Request&, Response& rs) {
    rs.push(language_code_u64(desired_language()));
    return 0u;
  });
  ignored(s, 22, "SetTerminateResult", 0);
  s.add_cmd(23, "GetDisplayVersion", display_version);
  s.add_cmd(25, "ExtendSaveData", extend_save_data);
  s.add_cmd(26, "GetSaveDataSize", save_data_size);
  ignored(s, 27, "CreateCacheStorage", 16);
  ignored(s, 28, "GetSaveDataSizeMax", 16);
  ignored(s, 32, "BeginBlockingHomeButton", 0);
  ignored(s, 33, "EndBlockingHomeButton", 0);
  ignored(s, 35, "GetDeviceSaveDataSizeMax", 16);
  s.add_cmd(40, "NotifyRunning", [](Request&, Response& rs) {
    rs.push(uint8_t{1});
    return 0u;
  });
  s.add_cmd(50, "GetPseudoDeviceId", [](Request&, Response& rs) {
    rs.push(kPseudoDeviceId);
    return 0u;
  });
  ignored(s, 60, "SetMediaPlaybackStateForApplication", 0);
  ignored(s, 65, "IsGamePlayRecordingSupported", 1);
  add_logged(s, 66, "InitializeGamePlayRecording", "InitializeGamePlayRecording: accepted, nothing recorded");
  ignored(s, 67, "SetGamePlayRecordingState", 0);
  ignored(s, 68, "RequestFlushGamePlayingMovieForDebug", 0);
  ignored(s, 90, "EnableApplicationCrashReport", 0);
  add_logged(s, 100, "InitializeApplicationCopyrightFrameBuffer",
             "InitializeApplicationCopyrightFrameBuffer: accepted, no overlay");
  ignored(s, 101, "SetApplicationCopyrightImage", 0);
  ignored(s, 110, "QueryApplicationPlayStatistics", 4);
  ignored(s, 120, "ExecuteProgram", 0);
  s.add_cmd(121, "ClearUserChannel", [](Request&, Response&) {
    AmState& st = state();
    std::lock_guard lock(mu());
    st.user_channel.clear();
    return 0u;
  });
  s.add_cmd(122, "UnpopToUserChannel", unpop_to_user_channel);
  s.add_cmd(123, "GetPreviousProgramIndex", [](Request&, Response& rs) {
    rs.push(int32_t{-1});
    return 0u;
  });
  ignored(s, 124, "EnableApplicationAllThreadDumpOnCrash", 0);
  add_quiet_event(s, 130, "GetGpuErrorDetectedSystemEvent");
  add_quiet_event(s, 140, "GetFriendInvitationStorageChannelEvent");
  s.add_cmd(141, "TryPopFromFriendInvitationStorageChannel", [](Request&, Response&) { return kResultNothingToPop; });
  add_quiet_event(s, 150, "GetNotificationStorageChannelEvent");
  s.add_cmd(151, "TryPopFromNotificationStorageChannel", [](Request&, Response&) { return kResultNothingToPop; });
  add_quiet_event(s, 160, "GetHealthWarningDisappearedSystemEvent");
  ignored(s, 170, "SetHdcpAuthenticationActivated", 0);
  add_quiet_event(s, 210, "GetUnknownEvent210");
  ignored(s, 320, "Cmd320", "IApplicationFunctions Cmd320", 2);
  ignored(s, 321, "Cmd321", "IApplicationFunctions Cmd321", 1);
}

}  // namespace

std::shared_ptr<ipc::Service> make_application_functions() {
  return make_iface("IApplicationFunctions", setup_application_functions);
}

}  // namespace zolt::services::am
