/*
 * Answers the parental control interface as a console on which no control was ever set up.
 * PctlFactory hands out a new PctlService for either of its commands, and that object answers from
 * two tables: kPctlRows for fixed replies and kCommands for the ids that return an event handle.
 * Settings are not stored, so a setter succeeds and the matching getter keeps its fixed value. The
 * only state is each service object's own set of events.
 */
#include "services/online/pctl.h"

#include <array>
#include <cstdint>
#include <memory>

#include "kernel/service.h"
#include "services/event.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

using ipc::Request;
using ipc::Response;

constexpr const char* kPctlTag = "pctl";

// The size is written out: more rows than 56 fail to compile, but fewer would compile and leave
// empty rows at the end, so change the number together with the table. Mind the sense of each
// flag: "restricted" queries answer 0, while IsFreeCommunicationAvailable and
// IsStereoVisionPermitted answer 1. Some names occur twice, such as those of 1002 and 1019; the id
// is what tells the rows apart. A setter leaves its getter alone: after 1063, command 1062 still
// gives 0.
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
class PctlService final : public ipc::Service {
 public:
  PctlService();

 private:
  static const Row<PctlService> kCommands[];
  // The index ties each handler to its event: 0 for command 1207, 1 for 1432, 2 for 1457 and 3 for
  // 1473. Two handlers with one index would hand out the same event for different notices.
  uint32_t pin_event(Request&, Response& rs) { return push_event(rs, events_[0]); }
  uint32_t sync_event(Request&, Response& rs) { return push_event(rs, events_[1]); }
  uint32_t timer_event(Request&, Response& rs) { return push_event(rs, events_[2]); }
  uint32_t unlink_event(Request&, Response& rs) { return push_event(rs, events_[3]); }
  // Held per service object, so two sessions do not share events, and a repeated request on one
  // session refers to the same event as before.
  const std::array<ServiceEvent, 4> events_{ServiceEvent(false), ServiceEvent(false), ServiceEvent(false),
                                            ServiceEvent(false)};
};

// Keeps no state: each creation command makes a separate PctlService.
class PctlFactory final : public ipc::Service {
 public:
  PctlFactory();

 private:
  static const Row<PctlFactory> kCommands[];
  uint32_t service(Request&, Response& rs) { return push_new<PctlService>(rs); }
};

const ipc::Service::Row<PctlService> PctlService::kCommands[] = {
    {1207, "GetPinCodeChangedEvent", &PctlService::pin_event},
    {1432, "GetSynchronizationEvent", &PctlService::sync_event},
    {1457, "GetPlayTimerEventToRequestSuspension", &PctlService::timer_event},
    {1473, "GetUnlinkedEvent", &PctlService::unlink_event},
};

PctlService::PctlService() : Service("nn::pctl::detail::ipc::IParentalControlService") {
  // No id is in both tables, so the order of these two calls does not matter. A fixed reply that
  // becomes a handler has to leave kPctlRows, with the array size lowered to match.
  rows(*this, kPctlTag, kPctlRows);
  cmds(this, kPctlTag, kCommands);
}

// Both ids can share a handler because Initialize, command 1 of the service, is a plain success
// that sets nothing up: a service behaves the same whether or not it was called.
const ipc::Service::Row<PctlFactory> PctlFactory::kCommands[] = {
    {0, "CreateService", &PctlFactory::service},
    {1, "CreateServiceWithoutInitialize", &PctlFactory::service},
};

PctlFactory::PctlFactory() : Service("nn::pctl::detail::ipc::IParentalControlServiceFactory") {
  cmds(this, kPctlTag, kCommands);
}

}  // namespace

std::shared_ptr<ipc::Service> make_pctl_factory() { return std::make_shared<PctlFactory>(); }

}  // namespace zolt::services::online
