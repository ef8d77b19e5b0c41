// The account services "acc:u0" and "acc:u1": one local user, nothing stored.
#include "services/acc.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "kernel/service.h"
#include "services/event.h"
#include "services/minor/reply.h"
#include "services/profile.h"
#include "services/services.h"

namespace zolt::services {
namespace {

using ull = unsigned long long;

constexpr const char* kTag = "acc";
constexpr uint32_t kResultNoUserId = 10364;      // 2124-0020
constexpr uint32_t kResultNotTheUser = 51324;    // 2124-0100
constexpr uint32_t kResultBadThumbnail = 16508;  // 2124-0032
constexpr uint64_t kThumbnailBytes = 0x24000;
constexpr uint64_t kLastEditTime = 0x5c2aad80;  // 2019-01-01 00:00:00 UTC
constexpr uint64_t kUserListBytes = 160;
constexpr uint32_t kManagerKeyBase = 65536;

struct Uid {
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const Uid&) const = default;
};

#pragma pack(push, 1)
struct ProfileBase {
  uint64_t uid[2];
  uint64_t last_edit;
  char nickname[32];
};
#pragma pack(pop)
static_assert(sizeof(ProfileBase) == 56);

Uid the_user() {
  const TitleProfile& p = profile();
  return {p.uid[0], p.uid[1]};
}

// False when the request carries no id (fewer than 8 bytes).
bool request_uid(const ipc::Request& rq, Uid& out) {
  if (rq.size < 8) return false;
  out.first = rq.arg<uint64_t>(0);
  out.second = rq.size >= 16 ? rq.arg<uint64_t>(8) : 0;
  return true;
}

// 0 with the id in `out`, or the result for a missing or foreign id.
uint32_t requested_user(const ipc::Request& rq, Uid& out, bool check_user) {
  if (!request_uid(rq, out) || out == Uid{}) return kResultNoUserId;
  if (check_user && !(out == the_user())) return kResultNotTheUser;
  return 0;
}

void push_uid(ipc::Response& rs, const Uid& u) {
  rs.push(u.first);
  rs.push(u.second);
}

bool first_use(uint32_t key) {
  static std::mutex mu;
  static std::set<uint32_t> seen;
  std::lock_guard g(mu);
  return seen.insert(key).second;
}

std::string trim_blanks(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

uint64_t network_account_id() {
  static std::mutex mu;
  static bool known = false;
  static uint64_t id = 0;
  std::lock_guard g(mu);
  if (known) return id;
  const std::string setting = config_get_str("account", "network_account_id", "");
  const std::string text = trim_blanks(setting);
  const bool hex = text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                   });
  const uint64_t parsed = hex ? std::strtoull(text.c_str(), nullptr, 16) : 0;
  std::string source;
  if (parsed != 0) {
    id = parsed;
    source = config_source("account", "network_account_id");
  } else {
    if (!setting.empty()) {
      logf(LogLevel::warning, kTag,
           "[account] network_account_id = \"%s\" is not 16 hex digits (nonzero): using the default",
           setting.c_str());
    }
    const Uid u = the_user();
    id = u.first ^ u.second;
    source = "uid hi ^ lo (MachineGuid not readable)";
  }
  logf(LogLevel::info, kTag, "network service account id 0x%016llx (%s)", static_cast<ull>(id), source.c_str());
  known = true;
  return id;
}

ProfileBase profile_base(const Uid& u) {
  ProfileBase base{};
  base.uid[0] = u.first;
  base.uid[1] = u.second;
  base.last_edit = kLastEditTime;
  const std::string& nick = profile().account_nickname;
  std::memcpy(base.nickname, nick.data(), std::min(nick.size(), sizeof(base.nickname)));
  return base;
}

std::shared_ptr<ipc::Service> make_profile(Uid uid) {
  return make_iface("IProfile", [uid](ipc::Service& s) {
    s.add_cmd(0, "Get", [uid](ipc::Request& rq, ipc::Response& rs) {
      rq.zero_out(0, 128);
      rs.push(profile_base(uid));
      return 0u;
    });
    s.add_cmd(1, "GetBase", [uid](ipc::Request&, ipc::Response& rs) {
      rs.push(profile_base(uid));
      return 0u;
    });
    s.add_cmd(10, "GetImageSize", [](ipc::Request&, ipc::Response& rs) {
      rs.push(uint32_t{0});
      return 0u;
    });
    s.add_cmd(11, "LoadImage", [](ipc::Request&, ipc::Response& rs) {
      rs.push(uint32_t{0});
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_async_context(uint32_t result) {
  const ServiceEvent done(true);
  return make_iface("IAsyncContext", [done, result](ipc::Service& s) {
    s.add_cmd(0, "GetSystemEvent", [done](ipc::Request&, ipc::Response& rs) {
      rs.copy_handles.push_back(done.new_handle());
      return 0u;
    });
    s.add_cmd(1, "Cancel", [](ipc::Request&, ipc::Response&) { return 0u; });
    s.add_cmd(2, "HasDone", [](ipc::Request&, ipc::Response& rs) {
      rs.push(uint8_t{1});
      return 0u;
    });
    s.add_cmd(3, "GetResult", [result](ipc::Request&, ipc::Response&) { return result; });
  });
}

std::shared_ptr<ipc::Service> make_manager(Uid uid) {
  return make_iface("IManagerForApplication", [uid](ipc::Service& s) {
    s.add_cmd(0, "CheckAvailability", [uid](ipc::Request&, ipc::Response&) {
      if (first_use(kManagerKeyBase + 0)) {
        logf(LogLevel::info, kTag,
             "IManagerForApplication cmd 0 CheckAvailability: user %016llx_%016llx -> 0 (available) (first use)",
             static_cast<ull>(uid.first), static_cast<ull>(uid.second));
      }
      return 0u;
    });
    s.add_cmd(1, "GetAccountId", [uid](ipc::Request&, ipc::Response& rs) {
      const uint64_t id = network_account_id();
      if (first_use(kManagerKeyBase + 1)) {
        logf(LogLevel::info, kTag,
             "IManagerForApplication cmd 1 GetAccountId: user %016llx_%016llx -> account id 0x%016llx (first use)",
             static_cast<ull>(uid.first), static_cast<ull>(uid.second), static_cast<ull>(id));
      }
      rs.push(id);
      return 0u;
    });
    s.add_cmd(2, "EnsureIdTokenCacheAsync", [](ipc::Request&, ipc::Response& rs) {
      if (first_use(kManagerKeyBase + 2)) {
        logf(LogLevel::info, kTag,
             "IManagerForApplication cmd 2 EnsureIdTokenCacheAsync -> IAsyncContext (done, GetResult 0) (first use)");
      }
      rs.objects.push_back(make_async_context(0));
      return 0u;
    });
    for (const auto& [id, name] : {std::pair<uint32_t, const char*>{3, "LoadIdTokenCacheDeprecated"},
                                   std::pair<uint32_t, const char*>{4, "LoadIdTokenCache"}}) {
      s.add_cmd(id, name, [id = id, name = name](ipc::Request& rq, ipc::Response& rs) {
        const uint64_t n = rq.zero_out(0, 256);
        if (first_use(kManagerKeyBase + id)) {
          logf(LogLevel::info, kTag, "IManagerForApplication cmd %u %s -> 0, zero token of %llu bytes (first use)", id,
               name, static_cast<ull>(n));
        }
        rs.push(static_cast<uint32_t>(n));
        return 0u;
      });
    }
  });
}

uint32_t list_all_users(ipc::Request& rq, ipc::Response&) {
  const Uid u = the_user();
  if (rq.zero_out(0, kUserListBytes) < 16) return 0u;
  const uint64_t words[2] = {u.first, u.second};
  rq.copy_out(0, words, sizeof words);
  return 0u;
}

uint32_t list_no_users(ipc::Request& rq, ipc::Response&) {
  rq.zero_out(0, kUserListBytes);
  return 0u;
}

uint32_t try_select_user(ipc::Request& rq, ipc::Response& rs) {
  if (rq.size > 0 && rq.data[0] != 0) {
    logf(LogLevel::debug, kTag, "TrySelectUserWithoutInteraction: network service account required (not checked)");
  }
  push_uid(rs, the_user());
  return 0u;
}

void add_shared(ipc::Service& s, bool permitted) {
  s.add_cmd(0, "GetUserCount", [](ipc::Request&, ipc::Response& rs) {
    rs.push(uint32_t{1});
    return 0u;
  });
  s.add_cmd(1, "GetUserExistence", [](ipc::Request& rq, ipc::Response& rs) {
    Uid u;
    rs.push(uint8_t{request_uid(rq, u) && u == the_user() ? uint8_t{1} : uint8_t{0}});
    return 0u;
  });
  s.add_cmd(2, "ListAllUsers", list_all_users);
  s.add_cmd(3, "ListOpenUsers", list_no_users);
  s.add_cmd(4, "GetLastOpenedUser", [](ipc::Request&, ipc::Response& rs) {
    push_uid(rs, the_user());
    return 0u;
  });
  s.add_cmd(5, "GetProfile", [](ipc::Request& rq, ipc::Response& rs) {
    Uid u;
    const uint32_t result = requested_user(rq, u, true);
    if (result == 0) rs.objects.push_back(make_profile(u));
    return result;
  });
  s.add_cmd(50, "IsUserRegistrationRequestPermitted", [permitted](ipc::Request&, ipc::Response& rs) {
    rs.push(uint8_t{permitted ? uint8_t{1} : uint8_t{0}});
    return 0u;
  });
  s.add_cmd(51, "TrySelectUserWithoutInteractionDeprecated", try_select_user);
  s.add_cmd(52, "TrySelectUserWithoutInteraction", try_select_user);
  s.add_cmd(110, "StoreSaveDataThumbnail", [](ipc::Request& rq, ipc::Response&) {
    Uid u;
    if (const uint32_t result = requested_user(rq, u, false)) return result;
    const ipc::Buffer image = rq.in_buffer();
    return image.address != 0 && image.size == kThumbnailBytes ? 0u : kResultBadThumbnail;
  });
  s.add_cmd(111, "ClearSaveDataThumbnail", [](ipc::Request& rq, ipc::Response&) {
    Uid u;
    return requested_user(rq, u, false);
  });
}

uint32_t initialize_application_info(ipc::Request&, ipc::Response&) {
  logf(LogLevel::debug, kTag, "InitializeApplicationInfo: accepted, no state kept");
  return 0u;
}

void add_manager_opener(ipc::Service& s, uint32_t id, const char* name) {
  s.add_cmd(id, name, [id, name](ipc::Request& rq, ipc::Response& rs) {
    Uid u;
    const uint32_t result = requested_user(rq, u, true);
    if (result == 0) rs.objects.push_back(make_manager(u));
    if (first_use(id)) {
      logf(LogLevel::info, kTag, "cmd %u %s: user %016llx_%016llx -> 0x%x (first use)", id, name,
           static_cast<ull>(u.first), static_cast<ull>(u.second), result);
    }
    return result;
  });
}

void setup_app(ipc::Service& s) {
  add_shared(s, false);
  s.add_cmd(100, "InitializeApplicationInfoV0", initialize_application_info);
  s.add_cmd(140, "InitializeApplicationInfo", initialize_application_info);
  s.add_cmd(160, "InitializeApplicationInfoV2", initialize_application_info);
  add_manager_opener(s, 101, "GetBaasAccountManagerForApplication");
  add_manager_opener(s, 130, "LoadOpenContext");
  s.add_cmd(131, "ListOpenContextStoredUsers", list_no_users);
  s.add_cmd(141, "ListQualifiedUsers", list_all_users);
  s.add_cmd(150, "IsUserAccountSwitchLocked", [](ipc::Request&, ipc::Response& rs) {
    rs.push(uint8_t{0});
    return 0u;
  });
}

void setup_sys(ipc::Service& s) {
  add_shared(s, true);
  s.add_cmd(140, "ListQualifiedUsers", list_all_users);
}

}  // namespace

void register_acc() {
  add("acc:u0", [] { return make_iface("acc:u0", setup_app); });
  add("acc:u1", [] { return make_iface("acc:u1", setup_sys); });
}

namespace accapi {

void user_uid(uint64_t* first, uint64_t* second) {
  const TitleProfile& p = profile();
  if (first) *first = p.uid[0];
  if (second) *second = p.uid[1];
}

}  // namespace accapi

}  // namespace zolt::services
