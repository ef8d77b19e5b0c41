// The network interface service: every request for a connection fails with
// "not connected" and no event is ever signalled, so a game that waits on a
// request's events without a time-out waits for ever, as on a console with
// no network. With [net] online_test the queries answer as if connected.
#include "services/online/nifm.h"

#include <cstdint>

#include "kernel/service.h"
#include "services/event.h"
#include "services/minor/reply.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

constexpr const char* kTag = "nifm";
constexpr uint32_t kNotConnected = 0x2586E;      // 2110-0300
constexpr uint64_t kOnlineAddress = 0x0200000A;  // 10.0.0.2 in address order
constexpr uint64_t kOnlineStatus = 0x40301;      // type 1, strength 3, state 4

// `row` when connected (the online test), else its "not connected" failure.
Row connected(bool online, Row row) {
  if (online) return row;
  return {row.id, row.name, Kind::fail, kNotConnected};
}

std::shared_ptr<ipc::Service> make_scan_request() {
  const ServiceEvent event(false);
  return make_iface("nn::nifm::detail::IScanRequest", [event](ipc::Service& s) {
    cmd(s, kTag, 3, "GetSystemEventReadableHandle", event_handle(event));
    rows(s, kTag,
         {
             {0, "Submit"},
             {1, "IsProcessing", Kind::u8, 0},
             {2, "GetResult"},
             {4, "SetChannels"},
             {5, "Cancel"},
         });
  });
}

uint32_t applet_info(ipc::Request&, ipc::Response& rs) {
  rs.push(uint32_t{14});
  rs.push(uint32_t{0});
  rs.push(uint32_t{0});
  return 0;
}

std::shared_ptr<ipc::Service> make_request(bool online) {
  const ServiceEvent first(false), second(false);
  return make_iface("nn::nifm::detail::IRequest", [first, second, online](ipc::Service& s) {
    cmd(s, kTag, 2, "GetSystemEventReadableHandles", [first, second](ipc::Request&, ipc::Response& rs) {
      rs.copy_handles.push_back(first.new_handle());
      rs.copy_handles.push_back(second.new_handle());
      return 0u;
    });
    cmd(s, kTag, 21, "GetAppletInfo", applet_info);
    rows(s, kTag,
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
  });
}

// The client id, low byte first, cut to the receive buffer.
ipc::Service::Handler client_id(uint32_t id) {
  return [id](ipc::Request& rq, ipc::Response&) {
    rq.copy_out(0, &id, sizeof id);
    return 0u;
  };
}

void general_rows(ipc::Service& s, bool online) {
  const uint64_t accepted = online ? 1 : 0;
  rows(s, kTag,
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

std::shared_ptr<ipc::Service> make_general() {
  const bool online = online_test();
  const uint32_t id = take_next(&NetState::next_client_id);
  const ServiceEvent telemetry(false);
  return make_iface("nn::nifm::detail::IGeneralService", [id, telemetry, online](ipc::Service& s) {
    cmd(s, kTag, 1, "GetClientId", client_id(id));
    cmd(s, kTag, 2, "CreateScanRequest", opens(make_scan_request));
    cmd(s, kTag, 4, "CreateRequest", opens([online] { return make_request(online); }));
    cmd(s, kTag, 31, "GetTelemetorySystemEventReadableHandle", event_handle(telemetry));
    general_rows(s, online);
  });
}

}  // namespace

std::shared_ptr<ipc::Service> make_nifm_static() {
  return make_iface("nn::nifm::detail::IStaticService", [](ipc::Service& s) {
    cmd(s, kTag, 4, "CreateGeneralServiceOld", opens(make_general));
    cmd(s, kTag, 5, "CreateGeneralService", opens(make_general));
  });
}

}  // namespace zolt::services::online
