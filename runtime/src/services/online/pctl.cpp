#include "services/online/pctl.h"

#include <array>
#include <cstdint>

#include "kernel/service.h"
#include "services/event.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

constexpr const char* kTag = "pctl";

constexpr std::array<Row, 56> kPctlRows = {{
    {1, "Initialize"},
    {1001, "CheckFreeCommunicationPermission"},
    {1002, "ConfirmLaunchApplicationPermission"},
    {1003, "ConfirmResumeApplicationPermission"},
    {1004, "ConfirmSnsPostPermission"},
    {1005, "ConfirmSystemSettingsPermission"},
    {1006, "IsRestrictionTemporaryUnlocked", Kind::u8, 0},
    {1007, "RevertRestrictionTemporaryUnlocked"},
    {1008, "EnterRestrictedSystemSettings"},
    {1009, "LeaveRestrictedSystemSettings"},
    {1010, "IsRestrictedSystemSettingsEntered", Kind::u8, 0},
    {1011, "RevertRestrictedSystemSettingsEntered"},
    {1012, "GetRestrictedFeatures", Kind::u32, 0},
    {1013, "ConfirmStereoVisionPermission"},
    {1014, "ConfirmPlayableApplicationVideoOld"},
    {1015, "ConfirmPlayableApplicationVideo"},
    {1016, "ConfirmShowNewsPermission"},
    {1017, "EndFreeCommunication"},
    {1018, "IsFreeCommunicationAvailable", Kind::u8, 1},
    {1019, "ConfirmLaunchApplicationPermission"},
    {1020, "ConfirmLaunchSharedApplicationPermission"},
    {1021, "TryBeginFreeCommunicationForStreamPlay"},
    {1022, "EndFreeCommunicationForStreamPlay"},
    {1023, "GetRestrictedFeatureFlagSet", Kind::u32, 0},
    {1031, "IsRestrictionEnabled", Kind::u8, 0},
    {1032, "GetSafetyLevel", Kind::u32, 0},
    {1033, "SetSafetyLevel"},
    {1034, "GetSafetyLevelSettings"},
    {1035, "GetCurrentSettings"},
    {1036, "SetCustomSafetyLevelSettings"},
    {1037, "GetDefaultRatingOrganization", Kind::u32, 0},
    {1038, "SetDefaultRatingOrganization"},
    {1039, "GetFreeCommunicationApplicationListCount", Kind::count, 0},
    {1042, "AddToFreeCommunicationApplicationList"},
    {1043, "DeleteSettings"},
    {1044, "GetFreeCommunicationApplicationList", Kind::count, 0},
    {1045, "UpdateFreeCommunicationApplicationList"},
    {1046, "DisableFeaturesForReset"},
    {1047, "NotifyApplicationDownloadStartedOld"},
    {1048, "NotifyNetworkProfileCreated"},
    {1049, "ResetFreeCommunicationApplicationList"},
    {1050, "AddToFreeCommunicationApplicationList"},
    {1051, "NotifyApplicationDownloadStarted"},
    {1061, "ConfirmStereoVisionRestrictionConfigurable"},
    {1062, "GetStereoVisionRestriction", Kind::u8, 0},
    {1063, "SetStereoVisionRestriction"},
    {1064, "ResetConfirmedStereoVisionPermission"},
    {1065, "IsStereoVisionPermitted", Kind::u8, 1},
    {1201, "UnlockRestrictionTemporarily"},
    {1202, "UnlockSystemSettingsRestriction"},
    {1203, "SetPinCode"},
    {1204, "GenerateInquiryCode"},
    {1205, "CheckMasterKey"},
    {1206, "GetPinCodeLength"},
    {1403, "IsPairingActive", Kind::u8, 0},
    {1453, "IsPlayTimerEnabled", Kind::u8, 0},
}};

// Four events that nothing signals: no PIN change, synchronisation, play
// timer or unlinking ever happens.
std::shared_ptr<ipc::Service> make_pctl_service() {
  const std::array<ServiceEvent, 4> events{ServiceEvent(false), ServiceEvent(false), ServiceEvent(false),
                                           ServiceEvent(false)};
  return make_iface("nn::pctl::detail::ipc::IParentalControlService", [events](ipc::Service& s) {
    rows(s, kTag, kPctlRows);
    cmd(s, kTag, 1207, "GetPinCodeChangedEvent", event_handle(events[0]));
    cmd(s, kTag, 1432, "GetSynchronizationEvent", event_handle(events[1]));
    cmd(s, kTag, 1457, "GetPlayTimerEventToRequestSuspension", event_handle(events[2]));
    cmd(s, kTag, 1473, "GetUnlinkedEvent", event_handle(events[3]));
  });
}

}  // namespace

std::shared_ptr<ipc::Service> make_pctl_factory() {
  return make_iface("nn::pctl::detail::ipc::IParentalControlServiceFactory", [](ipc::Service& s) {
    cmd(s, kTag, 0, "CreateService", opens(make_pctl_service));
    cmd(s, kTag, 1, "CreateServiceWithoutInitialize", opens(make_pctl_service));
  });
}

}  // namespace zolt::services::online
