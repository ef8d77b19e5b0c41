// The network interface service: every request for a connection fails with
// "not connected" and no event is ever signalled, so a game that waits on a
// request's events without a time-out waits for ever, as on a console with
// no network. With [net] online_test the queries answer as if connected.
#include "services/online/nifm.h"

#include <cstdint>
#include <memory>

#include "kernel/service.h"
#include "services/event.h"
#include "services/minor/reply.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

using ipc::Request;
using ipc::Response;

constexpr const char* kNifmTag = "nifm";
// The low 9 bits hold the module and the bits above them the description: 0x2586E is 300 * 512 +
// 110, hence 2110-0300.
constexpr uint32_t kNotConnected = 0x2586E;      // 2110-0300
// The low byte is the first octet: read from the low end, the bytes are 0A 00 00 02. A value
// written as 0x0A000002 would come out reversed, as 2.0.0.10.
constexpr uint64_t kOnlineAddress = 0x0200000A;  // 10.0.0.2 in address order
// Three one-byte fields packed from the low end: 01, 03, 04. The row that sends it asks for 3
// bytes, so a further field needs that size raised as well.
constexpr uint64_t kOnlineStatus = 0x40301;      // type 1, strength 3, state 4

// `row` when connected (the online test), else its "not connected" failure.
Row connected(bool online, Row row) {
  if (online) return row;
  // The id and name stay, so the command is still registered; the row's own kind, value and size
  // are dropped. Offline, command 12 thus goes from 4 address bytes to a bare 0x2586E.
  return {row.id, row.name, Kind::fail, kNotConnected};
}

// Submit succeeds and IsProcessing is 0 from the start, so a game that polls sees a scan that is
// already over. Id 3 is absent because it returns an event handle, which takes a handler in
// kCommands.
constexpr Row kScanRows[] = {
    {0, "Submit"}, {1, "IsProcessing", Kind::u8, 0}, {2, "GetResult"}, {4, "SetChannels"}, {5, "Cancel"},
};

// One scan session. Its commands come from two tables, the handlers in kCommands and the fixed
// replies in kScanRows, and both share one range of ids: an id belongs in one of them only.
class ScanRequest final : public ipc::Service {
 public:
  ScanRequest();

 private:
  // Inside a Service, Row means the member template that pairs an id with a handler. The plain Row
  // of the fixed tables is a different type, found at namespace scope.
  static const Row<ScanRequest> kCommands[];
  uint32_t event(Request&, Response& rs) { return push_event(rs, event_); }
  // Belongs to the session object, so asking for the handle twice refers to the same event, while
  // two scan sessions have separate ones.
  const ServiceEvent event_{false};
};

const ipc::Service::Row<ScanRequest> ScanRequest::kCommands[] = {
    {3, "GetSystemEventReadableHandle", &ScanRequest::event},
};

ScanRequest::ScanRequest() : Service("nn::nifm::detail::IScanRequest") {
  cmds(this, kNifmTag, kCommands);
  rows(*this, kNifmTag, kScanRows);
}

// The reply is three words in this order, 14, 0, 0, whatever the request holds. The request is not
// looked at, so any buffer the game supplies is left as it was.
uint32_t applet_info(ipc::Request&, ipc::Response& rs) {
  rs.push(uint32_t{14});
  rs.push(uint32_t{0});
  rs.push(uint32_t{0});
  return 0;
}

// One connection request. Its answers are fixed when it is built: Submit, Cancel and the setters
// succeed but change nothing that GetRequestState or GetResult reports later.
class NifmRequest final : public ipc::Service {
 public:
  explicit NifmRequest(bool online);

 private:
  static const Row<NifmRequest> kCommands[];
  uint32_t events(Request&, Response& rs) {
    // The game tells the two events apart only by their position in the reply, so first_ has to go
    // in before second_.
    rs.copy_handles.push_back(first_.new_handle());
    rs.copy_handles.push_back(second_.new_handle());
    return 0;
  }
  uint32_t info(Request& rq, Response& rs) { return applet_info(rq, rs); }
  const ServiceEvent first_{false}, second_{false};
};

const ipc::Service::Row<NifmRequest> NifmRequest::kCommands[] = {
    {2, "GetSystemEventReadableHandles", &NifmRequest::events},
    {21, "GetAppletInfo", &NifmRequest::info},
};

NifmRequest::NifmRequest(bool online) : Service("nn::nifm::detail::IRequest") {
  cmds(this, kNifmTag, kCommands);
  // Built per object because two rows depend on `online`: when set, the state is 3 and GetResult
  // succeeds; otherwise the state is 1 and GetResult gives 0x2586E. The list is a temporary that
  // ends with this call, so nothing may keep a pointer into it. Ids 2 and 21 are left to
  // kCommands.
  rows(*this, kNifmTag,
       {
           {0, "GetRequestState", Kind::u32, online ? 3u : 1u},
           connected(online, {1, "GetResult"}),
           {3, "Cancel"},
           {4, "Submit"},
           {5, "SetRequirement"},
           {6, "SetRequirementPreset"},
           {8, "SetPriority"},
           {9, "SetNetworkProfileId"},
           {10, "SetRejectable"},
           {11, "SetConnectionConfirmationOption"},
           {12, "SetPersistent"},
           {13, "SetInstant"},
           {14, "SetSustainable"},
           {15, "SetRawPriority"},
           {16, "SetGreedy"},
           {17, "SetSharable"},
           {18, "SetRequirementByRevision"},
           {19, "GetRequirement", Kind::zeros, 0, 36},
           {20, "GetRevision", Kind::u32, 0},
           {22, "GetAdditionalInfo"},
           {23, "SetKeptInSleep"},
           {24, "RegisterSocketDescriptor"},
           {25, "UnregisterSocketDescriptor"},
           {26, "GetNetworkAccessStatus", Kind::u32, 0},
       });
}

// Only commands 12, 18, 21, 22 and 33 depend on `online`. The profile, access point and IP
// configuration queries fail in both modes, so the online test reports a connection without
// describing the network behind it.
void general_rows(ipc::Service& s, bool online) {
  const uint64_t accepted = online ? 1 : 0;
  rows(s, kNifmTag,
       {
           {5, "GetCurrentNetworkProfile", Kind::fail, kNotConnected},
           {6, "EnumerateNetworkInterfaces", Kind::count, 0},
           {7, "EnumerateNetworkProfiles", Kind::count, 0},
           {8, "GetNetworkProfile", Kind::fail, kNotConnected},
           {9, "SetNetworkProfile", Kind::zeros, 0, 16},
           {10, "RemoveNetworkProfile"},
           {11, "GetScanDataOld", Kind::count, 0},
           connected(online, {12, "GetCurrentIpAddress", Kind::bytes, kOnlineAddress, 4}),
           {13, "GetCurrentAccessPointOld", Kind::fail, kNotConnected},
           {14, "CreateTemporaryNetworkProfile", Kind::fail, kNotConnected},
           {15, "GetCurrentIpConfigInfo", Kind::fail, kNotConnected},
           {16, "SetWirelessCommunicationEnabled"},
           {17, "IsWirelessCommunicationEnabled", Kind::u8, 1},
           connected(online, {18, "GetInternetConnectionStatus", Kind::bytes, kOnlineStatus, 3}),
           {19, "SetEthernetCommunicationEnabled"},
           {20, "IsEthernetCommunicationEnabled", Kind::u8, 0},
           {21, "IsAnyInternetRequestAccepted", Kind::u8, accepted},
           {22, "IsAnyForegroundRequestAccepted", Kind::u8, accepted},
           {23, "PutToSleep"},
           {24, "WakeUp"},
           {25, "GetSsidListVersion", Kind::u32, 0},
           {26, "SetExclusiveClient"},
           {27, "GetDefaultIpSetting", Kind::zeros, 0, 13},
           {28, "SetDefaultIpSetting"},
           {29, "SetWirelessCommunicationEnabledForTest"},
           {30, "SetEthernetCommunicationEnabledForTest"},
           {32, "GetTelemetryInfo"},
           connected(online, {33, "ConfirmSystemAvailability"}),
           {34, "SetBackgroundRequestEnabled"},
           {35, "GetScanData", Kind::count, 0},
           {36, "GetCurrentAccessPoint", Kind::fail, kNotConnected},
           {37, "Shutdown"},
           {38, "GetAllowedChannels"},
           {39, "NotifyApplicationSuspended"},
           {40, "SetAcceptableNetworkTypeFlag"},
           {41, "GetAcceptableNetworkTypeFlag", Kind::u32, 0},
           {42, "NotifyConnectionStateChanged"},
           {43, "SetWowlDelayedWakeTime"},
           {44, "IsWiredConnectionAvailable", Kind::u8, 0},
           {45, "IsNetworkEmulationFeatureEnabled", Kind::u8, 0},
           {46, "SelectActiveNetworkEmulationProfileIdForDebug"},
           {47, "GetScanData", Kind::count, 0},
           {48, "ResetActiveNetworkEmulationProfileId"},
           {49, "GetActiveNetworkEmulationProfileId", Kind::u32, 0},
           {50, "IsRewriteFeatureEnabled", Kind::u8, 0},
           {51, "CreateRewriteRule"},
           {52, "DestroyRewriteRule"},
           {53, "IsActiveNetworkEmulationProfileIdSelected", Kind::u8, 0},
           {54, "SelectDefaultNetworkEmulationProfileId"},
           {55, "GetDefaultNetworkEmulationProfileId", Kind::u32, 0},
           {56, "GetNetworkEmulationProfile", Kind::fail, kNotConnected},
           {57, "SetWowlTcpKeepAliveTimeout"},
       });
}

// The main session of the service. It fixes the mode and its client id at construction, answers
// most commands from general_rows, and creates the scan and connection requests.
class GeneralService final : public ipc::Service {
 public:
  GeneralService();

 private:
  static const Row<GeneralService> kCommands[];
  // The client id, low byte first, cut to the receive buffer.
  uint32_t client_id(Request& rq, Response&) {
    // The id goes out through receive buffer 0 and not as a reply word, which is why the Response
    // is unused.
    rq.copy_out(0, &id_, sizeof id_);
    return 0;
  }
  uint32_t scan_request(Request&, Response& rs) { return push_new<ScanRequest>(rs); }
  // The request inherits this object's mode instead of reading the setting again, so a request
  // agrees with the general service that made it.
  uint32_t request(Request&, Response& rs) { return push_new<NifmRequest>(rs, online_); }
  uint32_t telemetry_event(Request&, Response& rs) { return push_event(rs, telemetry_); }

  // Read once. The members are initialised before the constructor body runs, so general_rows can
  // already rely on it there.
  const bool online_ = online_test();
  // Drawn from the shared counter once per object: repeated GetClientId calls on one session
  // return the same id.
  const uint32_t id_ = take_next(&NetState::next_client_id);
  const ServiceEvent telemetry_{false};
};

const ipc::Service::Row<GeneralService> GeneralService::kCommands[] = {
    {1, "GetClientId", &GeneralService::client_id},
    {2, "CreateScanRequest", &GeneralService::scan_request},
    {4, "CreateRequest", &GeneralService::request},
    {31, "GetTelemetorySystemEventReadableHandle", &GeneralService::telemetry_event},
};

GeneralService::GeneralService() : Service("nn::nifm::detail::IGeneralService") {
  cmds(this, kNifmTag, kCommands);
  general_rows(*this, online_);
}

class NifmStatic final : public ipc::Service {
 public:
  NifmStatic();

 private:
  static const Row<NifmStatic> kCommands[];
  // Serves both creation commands, so the old and the newer id give the same interface. Each call
  // makes a separate object, with its own client id.
  uint32_t general(Request&, Response& rs) { return push_new<GeneralService>(rs); }
};

const ipc::Service::Row<NifmStatic> NifmStatic::kCommands[] = {
    {4, "CreateGeneralServiceOld", &NifmStatic::general},
    {5, "CreateGeneralService", &NifmStatic::general},
};

NifmStatic::NifmStatic() : Service("nn::nifm::detail::IStaticService") { cmds(this, kNifmTag, kCommands); }

}  // namespace

std::shared_ptr<ipc::Service> make_nifm_static() { return std::make_shared<NifmStatic>(); }

}  // namespace zolt::services::online
