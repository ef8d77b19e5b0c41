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

// Answers the application's questions from three sources: the title profile, the save-data
// functions and the applet manager state shared under mu(). Launch parameters travel as byte
// storages: the game can push copies into the user channel and pop them later, and the preselected
// user is handed out once. Commands with real work go through a handler table, while the rest are
// registered from rows that accept them, some with a log line. Handlers that touch the shared
// state take mu() themselves.
constexpr uint32_t kLaunchUserChannel = 1;
constexpr uint32_t kLaunchPreselectedUser = 2;
constexpr uint64_t kPreselectedUserMagic = 0x1C79497CAull;
constexpr size_t kPreselectedUserBytes = 136;
constexpr uint8_t kAccountSaveData = 1;
constexpr uint32_t kLanguageCount = 18;
// Exactly 16 characters with no terminating NUL, so it must be handled as an array and not as a C
// string.
constexpr char kPseudoDeviceId[16] = {'Z', 'O', 'L', 'T', '-', 'D', 'E', 'V', 'I', 'C', 'E', '-', '0', '0', '0', '1'};

Bytes preselected_user() {
  // The first 24 bytes are the magic followed by the two halves of the user id; the other 112 of
  // the 136 stay zero.
  uint64_t words[3] = {kPreselectedUserMagic, 0, 0};
  accapi::user_uid(&words[1], &words[2]);
  auto bytes = std::make_shared<std::vector<uint8_t>>(kPreselectedUserBytes, 0);
  std::memcpy(bytes->data(), words, sizeof words);
  return bytes;
}

uint32_t pop_launch_parameter(Request& rq, Response& rs) {
  // The kind is a 32-bit value, so a request too short to hold it is answered like an empty
  // channel.
  if (rq.size < 4) return kResultNothingToPop;
  const uint32_t kind = rq.arg<uint32_t>(0);
  AmState& st = state();
  Bytes bytes;
  if (kind == kLaunchUserChannel) {
    std::lock_guard lock(mu());
    if (!st.user_channel.empty()) {
      // Taken from the back, so the newest entry comes out first: after pushes of A and B, the
      // pops give B, then A, then nothing.
      bytes = std::move(st.user_channel.back());
      st.user_channel.pop_back();
    }
  } else if (kind == kLaunchPreselectedUser) {
    bool given = false;
    {
      std::lock_guard lock(mu());
      // The flag is read and set under one lock, so of two simultaneous calls just one sees it
      // unset. The user block is then built after the lock is released.
      given = st.preselected_user_given != 0;
      st.preselected_user_given = 1;
    }
    if (!given) bytes = preselected_user();
  }
  // Reached with null for an empty channel, a second request for the preselected user and an
  // unknown kind alike.
  if (!bytes) return kResultNothingToPop;
  rs.objects.push_back(new_storage(std::move(bytes)));
  return 0;
}

uint32_t unpop_to_user_channel(Request& rq, Response&) {
  // A request without an object succeeds and leaves the channel as it was; an object of another
  // type, or a storage without bytes, gets an error instead.
  if (rq.objects.empty() || !rq.objects.front()) return 0;
  const auto* storage = dynamic_cast<const AmStorage*>(rq.objects.front().get());
  if (!storage || !storage->bytes()) return kResultNotAStorage;
  // A copy, so that the game's later writes to its storage stay out of the channel.
  auto copy = std::make_shared<std::vector<uint8_t>>(*storage->bytes());
  AmState& st = state();
  // Taken after the copy is made, so that mu() is held just for the push and not while a large
  // storage is duplicated.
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
  // Bit n of the mask stands for language n, and a mask of 0 sets no restriction. The test against
  // 32 must come first, since shifting a 32-bit value by 32 or more is undefined.
  if (mask == 0 || (lang < 32 && (mask >> lang & 1u))) return p.language;
  // With mask 0b1010 and profile language 0, bit 0 is clear, so the loop returns language 1, the
  // lowest set bit.
  for (uint32_t n = 0; n < kLanguageCount; ++n) {
    if (mask >> n & 1u) return static_cast<Language>(n);
  }
  // Reached when the mask has bits just at 18 or above, which name no known language.
  return p.language;
}

uint32_t display_version(Request&, Response& rs) {
  char text[16] = {};
  const std::string& version = profile().display_version;
  // At most 15 characters are copied into the zeroed 16, so the text stays NUL-terminated: "1.2.3"
  // is followed by 11 zero bytes, and a longer version is cut.
  std::memcpy(text, version.data(), std::min<size_t>(version.size(), sizeof text - 1));
  rs.push(text);
  return 0;
}

uint64_t uid_at(const Request& rq, size_t offset) { return rq.arg<uint64_t>(offset); }

// Account saves grow through the file system, so the save's size, its
// free space and the answer of GetSaveDataSize stay one.
uint32_t extend_save_data(Request& rq, Response& rs) {
  uint32_t result = 0;
  // Byte 0 holds the save type, the user id sits at 8 and 16, and the two sizes at 24 and 32.
  // Other save types succeed without any change.
  if (rq.size > 0 && rq.data[0] == kAccountSaveData) {
    result = fsapi::extend_account_save(uid_at(rq, 8), uid_at(rq, 16), rq.arg<int64_t>(24), rq.arg<int64_t>(32));
  }
  // Pushed on failure too, so the reply has the same shape whatever the result.
  rs.push(uint64_t{0});
  return result;
}

uint32_t save_data_size(Request& rq, Response& rs) {
  int64_t size = 0, journal = 0;
  uint32_t result = 0;
  if (rq.size > 0 && rq.data[0] == kAccountSaveData)
    result = fsapi::account_save_size(uid_at(rq, 8), uid_at(rq, 16), &size, &journal);
  // Clears whatever the failed call may have stored, so that an error is never paired with a
  // partial size.
  if (result != 0) size = journal = 0;
  rs.push(size);
  rs.push(journal);
  return result;
}

// Accepted with a line of their own.
struct LoggedRow {
  uint32_t id;
  const char* name;
  const char* line;
};
constexpr LoggedRow kLogged[] = {
    {66, "InitializeGamePlayRecording", "InitializeGamePlayRecording: accepted, nothing recorded"},
    {100, "InitializeApplicationCopyrightFrameBuffer",
     "InitializeApplicationCopyrightFrameBuffer: accepted, no overlay"},
};

constexpr IgnoredRow kIgnored[] = {
    {22, "SetTerminateResult", 0},
    {27, "CreateCacheStorage", 16},
    {28, "GetSaveDataSizeMax", 16},
    {32, "BeginBlockingHomeButton", 0},
    {33, "EndBlockingHomeButton", 0},
    {35, "GetDeviceSaveDataSizeMax", 16},
    {60, "SetMediaPlaybackStateForApplication", 0},
    {65, "IsGamePlayRecordingSupported", 1},
    {67, "SetGamePlayRecordingState", 0},
    {68, "RequestFlushGamePlayingMovieForDebug", 0},
    {90, "EnableApplicationCrashReport", 0},
    {101, "SetApplicationCopyrightImage", 0},
    {110, "QueryApplicationPlayStatistics", 4},
    {120, "ExecuteProgram", 0},
    {124, "EnableApplicationAllThreadDumpOnCrash", 0},
    {170, "SetHdcpAuthenticationActivated", 0},
    {320, "Cmd320", 2, "IApplicationFunctions Cmd320"},
    {321, "Cmd321", 1, "IApplicationFunctions Cmd321"},
};

class ApplicationFunctions final : public AmService {
 public:
  ApplicationFunctions();

 private:
  static const Row<ApplicationFunctions> kCommands[];
  uint32_t pop_launch_parameter_cmd(Request& rq, Response& rs) { return pop_launch_parameter(rq, rs); }
  uint32_t ensure_save_data(Request& rq, Response& rs) {
    // The user id starts at byte 0 here, unlike the extend and size commands, where the save type
    // comes first and moves it to 8.
    const uint32_t result = fsapi::ensure_account_save(uid_at(rq, 0), uid_at(rq, 8), nullptr);
    rs.push(uint64_t{0});
    return result;
  }
  uint32_t get_desired_language(Request&, Response& rs) {
    rs.push(language_code_u64(desired_language()));
    return 0u;
  }
  uint32_t display_version_cmd(Request& rq, Response& rs) { return display_version(rq, rs); }
  uint32_t extend_save_data_cmd(Request& rq, Response& rs) { return extend_save_data(rq, rs); }
  uint32_t save_data_size_cmd(Request& rq, Response& rs) { return save_data_size(rq, rs); }
  uint32_t get_pseudo_device_id(Request&, Response& rs) {
    rs.push(kPseudoDeviceId);
    return 0u;
  }
  uint32_t clear_user_channel(Request&, Response&) {
    AmState& st = state();
    // Pop and unpop change the same channel under this lock, so clearing must take it too.
    std::lock_guard lock(mu());
    st.user_channel.clear();
    return 0u;
  }
  uint32_t unpop_to_user_channel_cmd(Request& rq, Response& rs) { return unpop_to_user_channel(rq, rs); }
  // The same answer an empty user channel gives, so the game takes it as no invitation waiting.
  uint32_t try_pop_from_friend_invitation_storage_channel(Request&, Response&) { return kResultNothingToPop; }
  uint32_t try_pop_from_notification_storage_channel(Request&, Response&) { return kResultNothingToPop; }
};

// Five event commands share quiet_event, so signalling that member would wake waiters on unrelated
// notifications at once.
const ipc::Service::Row<ApplicationFunctions> ApplicationFunctions::kCommands[] = {
    {1, "PopLaunchParameter", &ApplicationFunctions::pop_launch_parameter_cmd},
    {20, "EnsureSaveData", &ApplicationFunctions::ensure_save_data},
    {21, "GetDesiredLanguage", &ApplicationFunctions::get_desired_language},
    {23, "GetDisplayVersion", &ApplicationFunctions::display_version_cmd},
    {25, "ExtendSaveData", &ApplicationFunctions::extend_save_data_cmd},
    {26, "GetSaveDataSize", &ApplicationFunctions::save_data_size_cmd},
    {40, "NotifyRunning", push_value<uint8_t{1}>},
    {50, "GetPseudoDeviceId", &ApplicationFunctions::get_pseudo_device_id},
    {121, "ClearUserChannel", &ApplicationFunctions::clear_user_channel},
    {122, "UnpopToUserChannel", &ApplicationFunctions::unpop_to_user_channel_cmd},
    {123, "GetPreviousProgramIndex", push_value<int32_t{-1}>},
    {141, "TryPopFromFriendInvitationStorageChannel",
     &ApplicationFunctions::try_pop_from_friend_invitation_storage_channel},
    {151, "TryPopFromNotificationStorageChannel", &ApplicationFunctions::try_pop_from_notification_storage_channel},
    {130, "GetGpuErrorDetectedSystemEvent", &ApplicationFunctions::event<&AmState::quiet_event>},
    {140, "GetFriendInvitationStorageChannelEvent", &ApplicationFunctions::event<&AmState::quiet_event>},
    {150, "GetNotificationStorageChannelEvent", &ApplicationFunctions::event<&AmState::quiet_event>},
    {160, "GetHealthWarningDisappearedSystemEvent", &ApplicationFunctions::event<&AmState::quiet_event>},
    {210, "GetUnknownEvent210", &ApplicationFunctions::event<&AmState::quiet_event>},
};

ApplicationFunctions::ApplicationFunctions() : AmService("IApplicationFunctions") {
  add_cmds(this, kCommands);
  // The ids in the three tables do not overlap; a command moved to a real handler must leave its
  // old row.
  add_ignored(*this, kIgnored);
  for (const LoggedRow& r : kLogged) {
    // Captures the text pointer by value. It points to a string literal, which lives as long as
    // the program, so the handler can be called long after the loop.
    add_cmd(r.id, r.name, [line = r.line](Request&, Response&) {
      logf(LogLevel::debug, kAmTag, "%s", line);
      return 0u;
    });
  }
}

}  // namespace

std::shared_ptr<ipc::Service> make_application_functions() { return std::make_shared<ApplicationFunctions>(); }

}  // namespace zolt::services::am
