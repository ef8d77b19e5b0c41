// The account services "acc:u0" and "acc:u1": one local user, nothing stored.
#include "services/acc.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "kernel/service.h"
#include "services/event.h"
#include "services/keys.h"
#include "services/minor/reply.h"
#include "services/profile.h"
#include "services/services.h"

namespace zolt::services {
namespace {

using ipc::Request;
using ipc::Response;
using ull = unsigned long long;

constexpr const char* kAccTag = "acc";
// The low 9 bits hold the module and the bits above them the description: 20 * 512 + 124 = 10364,
// written 2124-0020.
constexpr uint32_t kResultNoUserId = 10364;      // 2124-0020
constexpr uint32_t kResultNotTheUser = 51324;    // 2124-0100
constexpr uint32_t kResultBadThumbnail = 16508;  // 2124-0032
constexpr uint64_t kThumbnailBytes = 0x24000;
constexpr uint64_t kLastEditTime = 0x5c2aad80;  // 2019-01-01 00:00:00 UTC
// Room for ten ids of 16 bytes each.
constexpr uint64_t kUserListBytes = 160;
// Keeps the manager's first-use keys apart from the account service's, which are plain command
// ids: the manager's command 1 becomes 65537.
constexpr uint32_t kManagerKeyBase = 65536;

// The all-zero value stands for "no user", and requested_user() refuses it.
struct Uid {
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const Uid&) const = default;
};

#pragma pack(push, 1)
// Pushed into the reply as raw bytes, so order and packing are part of the protocol: 16 for the
// id, 8 for the time and 32 for the name make the 56 asserted below.
struct ProfileBase {
  uint64_t uid[2];
  uint64_t last_edit;
  char nickname[32];
};
#pragma pack(pop)
static_assert(sizeof(ProfileBase) == 56);

// Read from the title profile at each call; no copy is kept here.
Uid the_user() {
  const TitleProfile& p = profile();
  return {p.uid[0], p.uid[1]};
}

// False when the request carries no id (fewer than 8 bytes).
bool request_uid(const ipc::Request& rq, Uid& out) {
  if (rq.size < 8) return false;
  out.first = rq.arg<uint64_t>(0);
  // A request of 8 to 15 bytes leaves the second word zero, so it can match only a user whose
  // second word is zero too.
  out.second = rq.size >= 16 ? rq.arg<uint64_t>(8) : 0;
  return true;
}

// 0 with the id in `out`, or the result for a missing or foreign id.
uint32_t requested_user(const ipc::Request& rq, Uid& out, bool check_user) {
  // The order matters: request_uid() fills `out` before it is compared with zero. A request that
  // is too short leaves `out` as the caller made it.
  if (!request_uid(rq, out) || out == Uid{}) return kResultNoUserId;
  // Without check_user any nonzero id passes, which the thumbnail commands rely on.
  if (check_user && !(out == the_user())) return kResultNotTheUser;
  return 0;
}

// The same word order that request_uid() reads at offsets 0 and 8.
void push_uid(ipc::Response& rs, const Uid& u) {
  rs.push(u.first);
  rs.push(u.second);
}

// True for the first call with a key in this process and false from then on, whichever service
// object asks. Insertion and test are one step under the lock, so two threads cannot both get true
// for one key.
bool first_use(uint32_t key) {
  static std::mutex mu;
  static std::set<uint32_t> seen;
  std::lock_guard g(mu);
  return seen.insert(key).second;
}

std::string trim_blanks(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  // Cannot fail, since a character that is not blank was found above. For "  ab " b is 2 and e is
  // 3, which gives a length of 2.
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Settled at the first call and kept for the life of the process, so a setting changed later has
// no effect. The lock is held throughout: callers that arrive during the first call wait and get
// the same id, and the choice is logged once.
uint64_t network_account_id() {
  static std::mutex mu;
  static bool known = false;
  static uint64_t id = 0;
  std::lock_guard g(mu);
  if (known) return id;
  const std::string configured = setting(keys::kAccountNetworkAccountId);
  const std::string text = trim_blanks(configured);
  // Exactly 16 digits fill 64 bits, so the conversion below cannot overflow. A "0x" prefix is
  // refused because x is no hex digit. The cast is needed because isxdigit is undefined for
  // negative char values.
  const bool hex = text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                   });
  const uint64_t parsed = hex ? std::strtoull(text.c_str(), nullptr, 16) : 0;
  std::string source;
  // Zero marks both text that is not valid and a configured id of sixteen zeros; either one leads
  // to the default.
  if (parsed != 0) {
    id = parsed;
    source = config_source("account", "network_account_id");
  } else {
    // An absent setting falls back without a warning. The text is tested untrimmed, so a value of
    // blanks alone does warn.
    if (!configured.empty()) {
      logf(LogLevel::warning, kAccTag,
           "[account] network_account_id = \"%s\" is not 16 hex digits (nonzero): using the default", configured.c_str());
    }
    const Uid u = the_user();
    // Folds the two words into one, so the same user gets the same default in each run: words 0x12
    // and 0x30 give 0x22.
    id = u.first ^ u.second;
    source = "uid hi ^ lo (MachineGuid not readable)";
  }
  logf(LogLevel::info, kAccTag, "network service account id 0x%016llx (%s)", static_cast<ull>(id), source.c_str());
  known = true;
  return id;
}

// Only the id comes from the argument; the nickname is the title profile's at the time of the
// call.
ProfileBase profile_base(const Uid& u) {
  ProfileBase base{};
  base.uid[0] = u.first;
  base.uid[1] = u.second;
  base.last_edit = kLastEditTime;
  const std::string& nick = profile().account_nickname;
  // Copies at most 32 bytes. The zeroed struct supplies the padding: a nickname of 3 bytes is
  // followed by 29 zeros.
  std::memcpy(base.nickname, nick.data(), std::min(nick.size(), sizeof(base.nickname)));
  return base;
}

// One user's profile, bound to the id that GetProfile has already checked.
class Profile final : public ipc::Service {
 public:
  explicit Profile(Uid uid);

 private:
  static const Row<Profile> kCommands[];
  uint32_t get(Request& rq, Response& rs) {
    // Get differs from GetBase only in this extra output buffer, which is cleared because there is
    // no further user data to give.
    rq.zero_out(0, 128);
    rs.push(profile_base(uid_));
    return 0u;
  }
  uint32_t get_base(Request&, Response& rs) {
    rs.push(profile_base(uid_));
    return 0u;
  }

  const Uid uid_;
};

// A task that is done at once with `result`.
class AsyncContext final : public ipc::Service {
 public:
  explicit AsyncContext(uint32_t result);

 private:
  static const Row<AsyncContext> kCommands[];
  uint32_t get_system_event(Request&, Response& rs) {
    rs.copy_handles.push_back(done_.new_handle());
    return 0u;
  }
  // The task is over before the caller holds the object, so there is nothing to stop and the
  // result stays as it was.
  uint32_t cancel(Request&, Response&) { return 0u; }
  uint32_t get_result(Request&, Response&) { return result_; }

  const ServiceEvent done_{true};
  const uint32_t result_;
};

// The id it holds serves only the log lines: the account id it answers comes from
// network_account_id(), which is the same for the whole process.
class Manager final : public ipc::Service {
 public:
  explicit Manager(Uid uid);

 private:
  static const Row<Manager> kCommands[];
  uint32_t check_availability(Request&, Response&) {
    if (first_use(kManagerKeyBase + 0)) {
      logf(LogLevel::info, kAccTag,
           "IManagerForApplication cmd 0 CheckAvailability: user %016llx_%016llx -> 0 (available) (first use)",
           static_cast<ull>(uid_.first), static_cast<ull>(uid_.second));
    }
    return 0u;
  }
  uint32_t get_account_id(Request&, Response& rs) {
    const uint64_t id = network_account_id();
    if (first_use(kManagerKeyBase + 1)) {
      logf(LogLevel::info, kAccTag,
           "IManagerForApplication cmd 1 GetAccountId: user %016llx_%016llx -> account id 0x%016llx (first use)",
           static_cast<ull>(uid_.first), static_cast<ull>(uid_.second), static_cast<ull>(id));
    }
    rs.push(id);
    return 0u;
  }
  uint32_t ensure_id_token_cache_async(Request&, Response& rs) {
    if (first_use(kManagerKeyBase + 2)) {
      logf(LogLevel::info, kAccTag,
           "IManagerForApplication cmd 2 EnsureIdTokenCacheAsync -> IAsyncContext (done, GetResult 0) (first use)");
    }
    // No work is started. The caller gets a finished task with result 0 and can go straight on to
    // loading the token.
    rs.objects.push_back(std::make_shared<AsyncContext>(0));
    return 0u;
  }

  // Shared by both token commands. The length answered is the count zero_out() returned, not a
  // fixed 256, so it follows the buffer the caller gave. `id` serves the log text and the
  // first-use key: command 3 uses 65539.
  uint32_t load_token(Request& rq, Response& rs, uint32_t id, const char* name) {
    const uint64_t n = rq.zero_out(0, 256);
    if (first_use(kManagerKeyBase + id)) {
      logf(LogLevel::info, kAccTag, "IManagerForApplication cmd %u %s -> 0, zero token of %llu bytes (first use)", id,
           name, static_cast<ull>(n));
    }
    rs.push(static_cast<uint32_t>(n));
    return 0;
  }
  uint32_t load_id_token_cache_deprecated(Request& rq, Response& rs) {
    return load_token(rq, rs, 3, "LoadIdTokenCacheDeprecated");
  }
  uint32_t load_id_token_cache(Request& rq, Response& rs) { return load_token(rq, rs, 4, "LoadIdTokenCache"); }
  const Uid uid_;
};

// There is no profile picture: the size and the load both answer a constant 0.
const ipc::Service::Row<Profile> Profile::kCommands[] = {
    {0, "Get", &Profile::get},
    {1, "GetBase", &Profile::get_base},
    {10, "GetImageSize", push_value<uint32_t{0}>},
    {11, "LoadImage", push_value<uint32_t{0}>},
};
// HasDone is a constant 1, in keeping with a task that is created finished.
const ipc::Service::Row<AsyncContext> AsyncContext::kCommands[] = {
    {0, "GetSystemEvent", &AsyncContext::get_system_event},
    {1, "Cancel", &AsyncContext::cancel},
    {2, "HasDone", push_value<uint8_t{1}>},
    {3, "GetResult", &AsyncContext::get_result},
};
const ipc::Service::Row<Manager> Manager::kCommands[] = {
    {0, "CheckAvailability", &Manager::check_availability},
    {1, "GetAccountId", &Manager::get_account_id},
    {2, "EnsureIdTokenCacheAsync", &Manager::ensure_id_token_cache_async},
    {3, "LoadIdTokenCacheDeprecated", &Manager::load_id_token_cache_deprecated},
    {4, "LoadIdTokenCache", &Manager::load_id_token_cache},
};

Profile::Profile(Uid uid) : Service("IProfile"), uid_(uid) { add_cmds(this, kCommands); }
AsyncContext::AsyncContext(uint32_t result) : Service("IAsyncContext"), result_(result) { add_cmds(this, kCommands); }
Manager::Manager(Uid uid) : Service("IManagerForApplication"), uid_(uid) { add_cmds(this, kCommands); }

uint32_t list_all_users(ipc::Request& rq, ipc::Response&) {
  const Uid u = the_user();
  // Clearing comes first, so the places after the single user read as empty ids. A buffer with no
  // room for a whole id still gets success, but no id.
  if (rq.zero_out(0, kUserListBytes) < 16) return 0u;
  const uint64_t words[2] = {u.first, u.second};
  rq.copy_out(0, words, sizeof words);
  return 0u;
}

// No user is ever reported as open here, although GetLastOpenedUser does name the one user.
uint32_t list_no_users(ipc::Request& rq, ipc::Response&) {
  rq.zero_out(0, kUserListBytes);
  return 0u;
}

uint32_t try_select_user(ipc::Request& rq, ipc::Response& rs) {
  // The size is tested before the first byte is read, as the request may be empty. The flag only
  // causes a log line; the user is selected either way.
  if (rq.size > 0 && rq.data[0] != 0) {
    logf(LogLevel::debug, kAccTag, "TrySelectUserWithoutInteraction: network service account required (not checked)");
  }
  push_uid(rs, the_user());
  return 0u;
}

uint32_t initialize_application_info(ipc::Request&, ipc::Response&) {
  logf(LogLevel::debug, kAccTag, "InitializeApplicationInfo: accepted, no state kept");
  return 0u;
}

// "acc:u0" (the application's) and "acc:u1" (the system's): one local user.
class AccountService final : public ipc::Service {
 public:
  explicit AccountService(bool application);

 private:
  // Both services get kShared, and each adds one of the other two tables. A command whose number
  // or meaning differs between them must stay out of kShared.
  static const Row<AccountService> kShared[];
  static const Row<AccountService> kApplication[];
  static const Row<AccountService> kSystem[];
  uint32_t get_user_existence(Request& rq, Response& rs) {
    Uid u;
    // A missing or short id counts as "does not exist" and is no error, unlike in GetProfile. The
    // && keeps an unfilled id from being compared.
    rs.push(uint8_t{request_uid(rq, u) && u == the_user() ? uint8_t{1} : uint8_t{0}});
    return 0u;
  }
  uint32_t list_all_users_cmd(Request& rq, Response& rs) { return list_all_users(rq, rs); }
  uint32_t list_open_users(Request& rq, Response& rs) { return list_no_users(rq, rs); }
  uint32_t get_last_opened_user(Request&, Response& rs) {
    push_uid(rs, the_user());
    return 0u;
  }
  uint32_t get_profile(Request& rq, Response& rs) {
    Uid u;
    const uint32_t result = requested_user(rq, u, true);
    // The object is added only on success, so a refused request carries an error and no profile.
    if (result == 0) rs.objects.push_back(std::make_shared<Profile>(u));
    return result;
  }
  uint32_t is_user_registration_request_permitted(Request&, Response& rs) {
    rs.push(uint8_t{permitted_ ? uint8_t{1} : uint8_t{0}});
    return 0u;
  }
  uint32_t try_select_user_without_interaction_deprecated(Request& rq, Response& rs) { return try_select_user(rq, rs); }
  uint32_t try_select_user_without_interaction(Request& rq, Response& rs) { return try_select_user(rq, rs); }
  uint32_t store_save_data_thumbnail(Request& rq, Response&) {
    Uid u;
    // Another user's id is accepted here; only a missing or zero one is refused.
    if (const uint32_t result = requested_user(rq, u, false)) return result;
    const ipc::Buffer image = rq.in_buffer();
    // The image is checked and then dropped. The size must be exactly 0x24000 (147456) bytes; a
    // larger buffer is refused as well.
    return image.address != 0 && image.size == kThumbnailBytes ? 0u : kResultBadThumbnail;
  }
  uint32_t clear_save_data_thumbnail(Request& rq, Response&) {
    Uid u;
    return requested_user(rq, u, false);
  }
  uint32_t init_application_info(Request& rq, Response& rs) { return initialize_application_info(rq, rs); }
  uint32_t list_open_context_stored_users(Request& rq, Response& rs) { return list_no_users(rq, rs); }
  uint32_t list_qualified_users(Request& rq, Response& rs) { return list_all_users(rq, rs); }

  // Both commands that hand out a manager come through here, each with its own first-use key. The
  // log line follows the check so that it shows the result of the first call, even a refusal; a
  // request without an id is logged with zeros.
  uint32_t open_manager(Request& rq, Response& rs, uint32_t id, const char* name) {
    Uid u;
    const uint32_t result = requested_user(rq, u, true);
    if (result == 0) rs.objects.push_back(std::make_shared<Manager>(u));
    if (first_use(id)) {
      logf(LogLevel::info, kAccTag, "cmd %u %s: user %016llx_%016llx -> 0x%x (first use)", id, name,
           static_cast<ull>(u.first), static_cast<ull>(u.second), result);
    }
    return result;
  }
  uint32_t baas_manager(Request& rq, Response& rs) {
    return open_manager(rq, rs, 101, "GetBaasAccountManagerForApplication");
  }
  uint32_t load_open_context(Request& rq, Response& rs) { return open_manager(rq, rs, 130, "LoadOpenContext"); }

  // Set once from the kind of service: false for "acc:u0", true for "acc:u1".
  const bool permitted_;
};

const ipc::Service::Row<AccountService> AccountService::kShared[] = {
    {0, "GetUserCount", push_value<uint32_t{1}>},
    {1, "GetUserExistence", &AccountService::get_user_existence},
    {2, "ListAllUsers", &AccountService::list_all_users_cmd},
    {3, "ListOpenUsers", &AccountService::list_open_users},
    {4, "GetLastOpenedUser", &AccountService::get_last_opened_user},
    {5, "GetProfile", &AccountService::get_profile},
    {50, "IsUserRegistrationRequestPermitted", &AccountService::is_user_registration_request_permitted},
    {51, "TrySelectUserWithoutInteractionDeprecated", &AccountService::try_select_user_without_interaction_deprecated},
    {52, "TrySelectUserWithoutInteraction", &AccountService::try_select_user_without_interaction},
    {110, "StoreSaveDataThumbnail", &AccountService::store_save_data_thumbnail},
    {111, "ClearSaveDataThumbnail", &AccountService::clear_save_data_thumbnail},
};
// Three versions of InitializeApplicationInfo share one handler, as none of them keeps anything.
const ipc::Service::Row<AccountService> AccountService::kApplication[] = {
    {100, "InitializeApplicationInfoV0", &AccountService::init_application_info},
    {140, "InitializeApplicationInfo", &AccountService::init_application_info},
    {160, "InitializeApplicationInfoV2", &AccountService::init_application_info},
    {131, "ListOpenContextStoredUsers", &AccountService::list_open_context_stored_users},
    {141, "ListQualifiedUsers", &AccountService::list_qualified_users},
    {150, "IsUserAccountSwitchLocked", push_value<uint8_t{0}>},
    {101, "GetBaasAccountManagerForApplication", &AccountService::baas_manager},
    {130, "LoadOpenContext", &AccountService::load_open_context},
};
// Command 140 means something else here than in kApplication, where ListQualifiedUsers is 141 and
// 140 is InitializeApplicationInfo.
const ipc::Service::Row<AccountService> AccountService::kSystem[] = {
    {140, "ListQualifiedUsers", &AccountService::list_qualified_users},
};

AccountService::AccountService(bool application)
    : Service(application ? "acc:u0" : "acc:u1"), permitted_(!application) {
  add_cmds(this, kShared);
  if (application) {
    add_cmds(this, kApplication);
  } else {
    add_cmds(this, kSystem);
  }
}

}  // namespace

// Each factory call makes a new service object. What has to be common to them all, the account id
// and the first-use keys, therefore lives in function statics and not in members.
void register_acc() {
  add("acc:u0", [] { return std::make_shared<AccountService>(true); });
  add("acc:u1", [] { return std::make_shared<AccountService>(false); });
}

namespace accapi {

// Reads the same profile words as the_user(), so code outside this service sees the id that the
// commands answer.
void user_uid(uint64_t* first, uint64_t* second) {
  const TitleProfile& p = profile();
  if (first) *first = p.uid[0];
  if (second) *second = p.uid[1];
}

}  // namespace accapi

}  // namespace zolt::services
