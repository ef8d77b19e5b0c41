/*
 * Serves friends, play reports, notifications and the shop without any network, mostly from tables
 * of fixed answers. Commands that hand out an object or an event need code, so the classes keep
 * small handler tables, registered by cmds(), beside the fixed ones, registered by rows(). A
 * caller starts at an object from one of the make_ functions: FriendCreator opens FriendService,
 * FriendNotification or an empty session interface, while ShopAccessServer leads to ShopServer,
 * ShopAccessor and an empty async interface. The only members these classes hold are the events of
 * FriendService and FriendNotification.
 */
#include "services/online/friends.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "kernel/service.h"
#include "services/event.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

using ipc::Request;
using ipc::Response;

// Three classes register under this tag, and the first-use line is keyed by tag and id, not by
// interface. CreateFriendService, GetCompletionEvent and GetEvent are each id 0 of their own
// interface, so together they produce a single "friend cmd 0" line, carrying the name of whichever
// is called first.
constexpr const char* kFriendTag = "friend";
// Shared by the shop classes in the same way: once CreateServerInterface has logged "nim:eca cmd
// 0", CreateAccessorInterface and CreateAsyncInterface, also id 0, log nothing.
constexpr const char* kShopTag = "nim:eca";

// Every friend command but GetCompletionEvent; the lists are empty, the
// counts 0, and the two availability checks say available.
constexpr std::array<Row, 111> kFriendRows = {{
    {1, "Cancel"},
    {10100, "GetFriendListIds", Kind::count, 0},
    {10101, "GetFriendList", Kind::count, 0},
    {10102, "UpdateFriendInfo"},
    {10110, "GetFriendProfileImage"},
    {10111, "GetFriendProfileImageWithImageSize"},
    {10120, "CheckFriendListAvailability", Kind::u8, 1},
    {10121, "EnsureFriendListAvailable"},
    {10200, "SendFriendRequestForApplication"},
    {10211, "AddFacedFriendRequestForApplication"},
    {10400, "GetBlockedUserListIds", Kind::count, 0},
    {10420, "CheckBlockedUserListAvailability", Kind::u8, 1},
    {10421, "EnsureBlockedUserListAvailable"},
    {10500, "GetProfileListLegacyV1", Kind::count, 0},
    {10501, "GetProfileListLegacyV2", Kind::count, 0},
    {10502, "GetProfileListV1", Kind::count, 0},
    {10503, "GetProfileListV2", Kind::count, 0},
    {10600, "DeclareOpenOnlinePlaySession"},
    {10601, "DeclareCloseOnlinePlaySession"},
    {10610, "UpdateUserPresence"},
    {10700, "GetPlayHistoryRegistrationKey"},
    {10701, "GetPlayHistoryRegistrationKeyWithNetworkServiceAccountId"},
    {10702, "AddPlayHistory"},
    {11000, "GetProfileImageUrl"},
    {11001, "GetProfileImageUrlV2"},
    {20100, "GetFriendCount", Kind::count, 0},
    {20101, "GetNewlyFriendCount", Kind::count, 0},
    {20102, "GetFriendDetailedInfo"},
    {20103, "SyncFriendList"},
    {20104, "RequestSyncFriendList"},
    {20105, "GetFriendListForViewerV1", Kind::count, 0},
    {20106, "UpdateFriendInfoForViewerV1"},
    {20107, "GetFriendDetailedInfoV2"},
    {20108, "GetFriendListForViewerV2", Kind::count, 0},
    {20109, "UpdateFriendInfoForViewerV2"},
    {20110, "LoadFriendSettingV1"},
    {20111, "LoadFriendSettingV2"},
    {20200, "GetReceivedFriendRequestCount", Kind::count, 0},
    {20201, "GetFriendRequestListV1", Kind::count, 0},
    {20202, "GetFriendRequestListV2", Kind::count, 0},
    {20203, "GetFriendRequestReceivedNotificationCount", Kind::count, 0},
    {20300, "GetFriendCandidateList", Kind::count, 0},
    {20301, "GetNintendoNetworkIdInfo"},
    {20400, "GetBlockedUserListV1", Kind::count, 0},
    {20401, "SyncBlockedUserList"},
    {20402, "GetBlockedUserListV2", Kind::count, 0},
    {20500, "GetProfileExtraListV1", Kind::count, 0},
    {20501, "GetRelationship"},
    {20502, "GetProfileExtraListV2", Kind::count, 0},
    {20600, "GetUserPresenceViewV1"},
    {20601, "GetUserPresenceViewV2"},
    {20700, "GetPlayHistoryListV1", Kind::count, 0},
    {20701, "GetPlayHistoryStatistics"},
    {20702, "GetPlayHistoryListV2", Kind::count, 0},
    {20800, "LoadUserSettingV1"},
    {20801, "SyncUserSetting"},
    {20802, "LoadUserSettingV2"},
    {20900, "RequestListSummaryOverlayNotification"},
    {21000, "GetExternalApplicationCatalog"},
    {22000, "GetReceivedFriendInvitationListV1", Kind::count, 0},
    {22001, "GetReceivedFriendInvitationDetailedInfoV1"},
    {22002, "GetReceivedFriendInvitationListV2", Kind::count, 0},
    {22003, "GetReceivedFriendInvitationDetailedInfoV2"},
    {22010, "GetReceivedFriendInvitationCountCache", Kind::count, 0},
    {30100, "DropFriendNewlyFlags"},
    {30101, "DeleteFriend"},
    {30110, "DropFriendNewlyFlag"},
    {30120, "ChangeFriendFavoriteFlag"},
    {30121, "ChangeFriendOnlineNotificationFlag"},
    {30130, "SetFriendNote"},
    {30131, "RequestUploadPendingNote"},
    {30190, "RequestSyncLocalUpdates"},
    {30200, "SendFriendRequest"},
    {30201, "SendFriendRequestWithApplicationInfoV1"},
    {30202, "CancelFriendRequest"},
    {30203, "AcceptFriendRequest"},
    {30204, "RejectFriendRequest"},
    {30205, "ReadFriendRequest"},
    {30210, "GetFacedFriendRequestRegistrationKey"},
    {30211, "AddFacedFriendRequest"},
    {30212, "CancelFacedFriendRequest"},
    {30213, "GetFacedFriendRequestProfileImage"},
    {30214, "GetFacedFriendRequestProfileImageFromPath"},
    {30215, "SendFriendRequestWithExternalApplicationCatalogId"},
    {30216, "ResendFacedFriendRequest"},
    {30217, "SendFriendRequestWithNintendoNetworkIdInfo"},
    {30218, "SendFriendRequestWithApplicationInfoV2"},
    {30300, "GetSnsAccountLinkPageUrl"},
    {30301, "UnlinkSnsAccount"},
    {30400, "BlockUser"},
    {30401, "BlockUserWithApplicationInfoV1"},
    {30402, "UnblockUser"},
    {30403, "BlockUserWithApplicationInfoV2"},
    {30500, "GetProfileExtraFromFriendCodeV1"},
    {30501, "GetProfileExtraFromFriendCodeV2"},
    {30700, "DeletePlayHistory"},
    {30701, "AddPlayHistoryWithApplication"},
    {30810, "ChangePresencePermission"},
    {30811, "ChangeFriendRequestReception"},
    {30812, "ChangePlayLogPermission"},
    {30820, "IssueFriendCode"},
    {30830, "ClearPlayLog"},
    {30900, "SendFriendInvitationV1"},
    {30901, "SendFriendInvitationV2"},
    {30910, "ReadFriendInvitation"},
    {30911, "ReadAllFriendInvitations"},
    {31000, "OpenUser"},
    {31001, "OpenUserWithPlayLogPolicy"},
    {40100, "DeleteFriendListCache"},
    {40400, "DeleteBlockedUserListCache"},
    {49900, "DeleteNetworkServiceAccountCache"},
}};

// The fields after the kind are value, then count. Pop therefore has the unused value 0 and the
// count 16, and answers success with 16 zero bytes in the response data.
constexpr Row kNotificationRows[] = {
    {1, "Clear"},
    {2, "Pop", Kind::zeros, 0, 16},
};
// An id that is not listed is not registered, so it gets the framework's answer for an
// unregistered command instead of a success. The session id is a u64 0, eight zero bytes.
constexpr Row kPrepoRows[] = {
    {10105, "SaveReportWithUser"},
    {10200, "RequestImmediateTransmission"},
    {10400, "GetSystemSessionId", Kind::u64, 0},
};
// Kind::count only pushes a u32 into the response, here 0 for an empty list; the caller's receive
// buffer is not touched.
constexpr Row kNotifRows[] = {
    {520, "ListAlarmSettings", Kind::count, 0},
    {1000, "Initialize"},
};
// Ids 0 and 5 of the same interface open an object and so stand in ShopAccessServer::kCommands.
// This one answers a single zero byte.
constexpr Row kShopRows[] = {{4, "IsLargeResourceAvailable", Kind::u8, 0}};

// A friend operation is finished as soon as it starts.
class FriendService final : public ipc::Service {
 public:
  // Defined below, after kCommands: cmds() deduces the table's length from the array type, and
  // inside the class the array still has no known bound. The other classes with a kCommands table
  // follow the same order.
  FriendService();

 private:
  static const Row<FriendService> kCommands[];
  // Repeated calls add further handles to the one event of this object rather than making new
  // events.
  uint32_t completion_event(Request&, Response& rs) { return push_event(rs, completion_); }
  // The flag is what sets this event apart from the one in FriendNotification: true for an
  // operation that is already over, so a caller that waits for completion is not left waiting.
  const ServiceEvent completion_{true};
};

// No notification ever comes.
class FriendNotification final : public ipc::Service {
 public:
  FriendNotification();

 private:
  static const Row<FriendNotification> kCommands[];
  uint32_t event(Request&, Response& rs) { return push_event(rs, event_); }
  // Made with false, and no code here changes it afterwards. A caller that skips the event and
  // asks through Pop gets zero bytes.
  const ServiceEvent event_{false};
};

// The entry object of the friend service. It has handlers only and no fixed rows, because each of
// its commands returns a new object in the response.
class FriendCreator final : public ipc::Service {
 public:
  FriendCreator();

 private:
  static const Row<FriendCreator> kCommands[];
  // Every call builds a separate FriendService, so two callers never share a completion event.
  uint32_t friend_service(Request&, Response& rs) { return push_new<FriendService>(rs); }
  uint32_t notification(Request&, Response& rs) { return push_new<FriendNotification>(rs); }
  uint32_t daemon_suspend(Request&, Response& rs) {
    // kNoAnswers is an empty span, so Answers registers nothing and the object has just its
    // interface name. The caller gets an object it can hold, and commands sent to it count as
    // unregistered.
    return push_new<Answers>(rs, "nn::friends::detail::ipc::IDaemonSuspendSessionService", kFriendTag, kNoAnswers);
  }
};

// The shop's chain of interfaces, each opening the next; the last has no command.
class ShopAccessor final : public ipc::Service {
 public:
  ShopAccessor();

 private:
  static const Row<ShopAccessor> kCommands[];
  uint32_t async(Request&, Response& rs) {
    // The end of the chain needs no class of its own, since Answers with an empty table already
    // gives a named interface without commands.
    return push_new<Answers>(rs, "nn::ec::IShopServiceAsync", kShopTag, kNoAnswers);
  }
};

// Middle link of the shop chain. It stands after ShopAccessor because its inline handler names
// that class.
class ShopServer final : public ipc::Service {
 public:
  ShopServer();

 private:
  static const Row<ShopServer> kCommands[];
  uint32_t accessor(Request&, Response& rs) { return push_new<ShopAccessor>(rs); }
};

// Entry of the shop chain, and the only shop class that has fixed rows as well as handlers.
class ShopAccessServer final : public ipc::Service {
 public:
  ShopAccessServer();

 private:
  static const Row<ShopAccessServer> kCommands[];
  uint32_t server(Request&, Response& rs) { return push_new<ShopServer>(rs); }
};

// Id 0 is the one friend command missing from kFriendRows, because it has to return a handle,
// which no Kind can express.
const ipc::Service::Row<FriendService> FriendService::kCommands[] = {
    {0, "GetCompletionEvent", &FriendService::completion_event},
};

FriendService::FriendService() : Service("nn::friends::detail::ipc::IFriendService") {
  cmds(this, kFriendTag, kCommands);
  // The two tables share no id, so nothing depends on how a duplicate would be treated. The
  // declared size of kFriendRows must equal its number of rows: a larger one would add zeroed rows
  // to this loop, each with id 0 and a null name, colliding with GetCompletionEvent.
  rows(*this, kFriendTag, kFriendRows);
}

const ipc::Service::Row<FriendNotification> FriendNotification::kCommands[] = {
    {0, "GetEvent", &FriendNotification::event},
};

FriendNotification::FriendNotification() : Service("nn::friends::detail::ipc::INotificationService") {
  cmds(this, kFriendTag, kCommands);
  // Adds Clear and Pop as ids 1 and 2, beside GetEvent at id 0.
  rows(*this, kFriendTag, kNotificationRows);
}

const ipc::Service::Row<FriendCreator> FriendCreator::kCommands[] = {
    {0, "CreateFriendService", &FriendCreator::friend_service},
    {1, "CreateNotificationService", &FriendCreator::notification},
    {2, "CreateDaemonSuspendSessionService", &FriendCreator::daemon_suspend},
};

FriendCreator::FriendCreator() : Service("nn::friends::detail::ipc::IServiceCreator") {
  cmds(this, kFriendTag, kCommands);
}

const ipc::Service::Row<ShopServer> ShopServer::kCommands[] = {
    {0, "CreateAccessorInterface", &ShopServer::accessor},
};

ShopServer::ShopServer() : Service("nn::ec::IShopServiceAccessServer") { cmds(this, kShopTag, kCommands); }

const ipc::Service::Row<ShopAccessor> ShopAccessor::kCommands[] = {
    {0, "CreateAsyncInterface", &ShopAccessor::async},
};

ShopAccessor::ShopAccessor() : Service("nn::ec::IShopServiceAccessor") { cmds(this, kShopTag, kCommands); }

// Both ids lead to the same handler and the same kind of object. They stay separate commands for
// the wrapper, so 0 and 5 each have their own first-use key.
const ipc::Service::Row<ShopAccessServer> ShopAccessServer::kCommands[] = {
    {0, "CreateServerInterface", &ShopAccessServer::server},
    {5, "CreateServerInterface2", &ShopAccessServer::server},
};

ShopAccessServer::ShopAccessServer() : Service("nn::nim::detail::IShopServiceAccessServerInterface") {
  cmds(this, kShopTag, kCommands);
  // Fills in id 4 between the two handler ids, under the same tag.
  rows(*this, kShopTag, kShopRows);
}

}  // namespace

std::shared_ptr<ipc::Service> make_friend_creator() { return std::make_shared<FriendCreator>(); }

std::shared_ptr<ipc::Service> make_prepo() {
  // No class is needed where every answer is fixed. Answers copies each row into its handler while
  // it is constructed.
  return std::make_shared<Answers>("nn::prepo::detail::ipc::IPrepoService", "prepo", kPrepoRows);
}

std::shared_ptr<ipc::Service> make_notif() {
  return std::make_shared<Answers>("nn::notification::INotificationServicesForApplication", "notif", kNotifRows);
}

// Returns the outermost link only; the later interfaces are created when the caller asks for them.
std::shared_ptr<ipc::Service> make_nim_eca() { return std::make_shared<ShopAccessServer>(); }

}  // namespace zolt::services::online
