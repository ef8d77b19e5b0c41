// Fixed answers: an empty album, an empty character database, no IR
// camera and no host bridge.
#include "services/minor/stateless.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kernel/service.h"
#include "services/minor/registry.h"
#include "services/minor/reply.h"
#include "services/services.h"
#include "services/shmem.h"

namespace zolt::services::minor {
namespace {

constexpr uint32_t kResultRoNotAllowed = 0x80816;   // 2022-1028
constexpr uint32_t kResultMiiBadIndex = 0x27E;      // 2126-0001
constexpr uint32_t kResultMiiNotFound = 0x87E;      // 2126-0004
constexpr uint32_t kResultIrsNoMemory = 0x20B;      // 2011-0001
constexpr size_t kCharInfoBytes = 88;
constexpr uint64_t kIrsMemoryBytes = 0x1000;
constexpr uint32_t kMiiDefaultCount = 6;

void setup_ro(ipc::Service& s) {
  constexpr const char* kTag = "ro";
  s.add_cmd(0, "MapManualLoadModuleMemory", refuse(kResultRoNotAllowed, kTag, "MapManualLoadModuleMemory"));
  s.add_cmd(1, "UnmapManualLoadModuleMemory", refuse(kResultRoNotAllowed, kTag, "UnmapManualLoadModuleMemory"));
  s.add_cmd(2, "RegisterModuleInfo", refuse(kResultRoNotAllowed, kTag, "RegisterModuleInfo"));
  s.add_cmd(3, "UnregisterModuleInfo", refuse(kResultRoNotAllowed, kTag, "UnregisterModuleInfo"));
  s.add_cmd(4, "RegisterProcessHandle", accept(kTag, "RegisterProcessHandle"));
  s.add_cmd(10, "RegisterModuleInfoWithUserProcessHandle",
            refuse(kResultRoNotAllowed, kTag, "RegisterModuleInfoWithUserProcessHandle"));
}

// An empty album: every list is empty, every file has no bytes.
uint32_t empty_album_list(ipc::Request& rq, ipc::Response& rs) {
  rq.zero_out();
  rs.push(uint64_t{0});
  return 0;
}

void setup_caps_app(ipc::Service& s) {
  constexpr const char* kTag = "caps";
  s.add_cmd(32, "SetShimLibraryVersion", accept(kTag, "SetShimLibraryVersion"));
  s.add_cmd(102, "GetAlbumFileList0AafeAruidDeprecated", empty_album_list);
  s.add_cmd(103, "DeleteAlbumFileByAruid", accept(kTag, "DeleteAlbumFileByAruid"));
  s.add_cmd(104, "GetAlbumFileSizeByAruid", reply_value(uint64_t{0}));
  s.add_cmd(105, "DeleteAlbumFileByAruidForDebug", accept(kTag, "DeleteAlbumFileByAruidForDebug"));
  s.add_cmd(110, "LoadAlbumScreenShotImageByAruid", accept(kTag, "LoadAlbumScreenShotImageByAruid"));
  s.add_cmd(120, "LoadAlbumScreenShotThumbnailImageByAruid", accept(kTag, "LoadAlbumScreenShotThumbnailImageByAruid"));
  s.add_cmd(130, "PrecheckToCreateContentsByAruid", accept(kTag, "PrecheckToCreateContentsByAruid"));
  s.add_cmd(140, "GetAlbumFileList1AafeAruidDeprecated", empty_album_list);
  s.add_cmd(141, "GetAlbumFileList2AafeUidAruidDeprecated", empty_album_list);
  s.add_cmd(142, "GetAlbumFileList3AaeAruidDeprecated", empty_album_list);
}

using CharInfo = std::array<uint8_t, kCharInfoBytes>;

uint32_t no_entries(ipc::Request& rq, ipc::Response& rs) {
  rq.zero_out();
  rs.push(uint32_t{0});
  return 0;
}

// The record the game sent, unchanged: there is nothing newer to convert to.
uint32_t update_latest(ipc::Request& rq, ipc::Response& rs) {
  CharInfo info{};
  if (rq.data && rq.size >= kCharInfoBytes) std::memcpy(info.data(), rq.data, kCharInfoBytes);
  rs.push(info);
  return 0;
}

void setup_mii_database(ipc::Service& s) {
  constexpr const char* kTag = "mii";
  s.add_cmd(0, "IsUpdated", reply_value(uint8_t{0}));
  s.add_cmd(1, "IsFullDatabase", reply_value(uint8_t{0}));
  s.add_cmd(2, "GetCount", reply_value(uint32_t{0}));
  s.add_cmd(3, "Get", no_entries);
  s.add_cmd(4, "Get1", no_entries);
  s.add_cmd(5, "UpdateLatest", update_latest);
  s.add_cmd(6, "BuildRandom", reply_value(CharInfo{}));
  s.add_cmd(7, "BuildDefault", [](ipc::Request& rq, ipc::Response& rs) {
    if (rq.arg<uint32_t>(0) >= kMiiDefaultCount) return kResultMiiBadIndex;
    rs.push(CharInfo{});
    return 0u;
  });
  s.add_cmd(8, "Get2", no_entries);
  s.add_cmd(9, "Get3", no_entries);
  s.add_cmd(10, "UpdateLatest1", update_latest);
  s.add_cmd(11, "FindIndex", refuse(kResultMiiNotFound, kTag, "FindIndex"));
  s.add_cmd(12, "Move", accept(kTag, "Move"));
  s.add_cmd(13, "AddOrReplace", accept(kTag, "AddOrReplace"));
  s.add_cmd(14, "Delete", accept(kTag, "Delete"));
  s.add_cmd(15, "DestroyFile", accept(kTag, "DestroyFile"));
  s.add_cmd(16, "DeleteFile", accept(kTag, "DeleteFile"));
  s.add_cmd(17, "Format", accept(kTag, "Format"));
  s.add_cmd(18, "Import", accept(kTag, "Import"));
  s.add_cmd(19, "Export", accept(kTag, "Export"));
  s.add_cmd(20, "IsBrokenDatabaseWithClearFlag", reply_value(uint8_t{0}));
  s.add_cmd(21, "GetIndex", refuse(kResultMiiNotFound, kTag, "GetIndex"));
  s.add_cmd(22, "SetInterfaceVersion", accept(kTag, "SetInterfaceVersion"));
  s.add_cmd(23, "Convert", accept(kTag, "Convert"));
  s.add_cmd(24, "ConvertCoreDataToCharInfo", accept(kTag, "ConvertCoreDataToCharInfo"));
  s.add_cmd(25, "ConvertCharInfoToCoreData", accept(kTag, "ConvertCharInfoToCoreData"));
  s.add_cmd(26, "Append", accept(kTag, "Append"));
}

void setup_mii(ipc::Service& s) {
  s.add_cmd(0, "GetDatabaseService", [](ipc::Request&, ipc::Response& rs) {
    rs.objects.push_back(make_iface("IDatabaseService", setup_mii_database));
    return 0u;
  });
}

// Each call gets a block of its own; the handle keeps it alive.
uint32_t irs_shared_memory(ipc::Request&, ipc::Response& rs) {
  const ServiceSharedMemory memory(kIrsMemoryBytes, "irs");
  const uint32_t handle = memory.new_handle();
  if (handle == 0) return kResultIrsNoMemory;
  rs.copy_handles.push_back(handle);
  return 0;
}

void setup_irs(ipc::Service& s) {
  constexpr const char* kTag = "irs";
  s.add_cmd(302, "ActivateIrsensor", accept(kTag, "ActivateIrsensor"));
  s.add_cmd(303, "DeactivateIrsensor", accept(kTag, "DeactivateIrsensor"));
  s.add_cmd(304, "GetIrsensorSharedMemoryHandle", irs_shared_memory);
  s.add_cmd(305, "StopImageProcessor", accept(kTag, "StopImageProcessor"));
  s.add_cmd(306, "RunMomentProcessor", accept(kTag, "RunMomentProcessor"));
  s.add_cmd(307, "RunClusteringProcessor", accept(kTag, "RunClusteringProcessor"));
  s.add_cmd(308, "RunImageTransferProcessor", accept(kTag, "RunImageTransferProcessor"));
  s.add_cmd(309, "GetImageTransferProcessorState", reply_value(uint32_t{0}));
  s.add_cmd(310, "RunTeraPluginProcessor", accept(kTag, "RunTeraPluginProcessor"));
  s.add_cmd(311, "GetNpadIrCameraHandle", reply_value(uint32_t{0}));
  s.add_cmd(314, "CheckFirmwareVersion", accept(kTag, "CheckFirmwareVersion"));
  s.add_cmd(318, "StopImageProcessorAsync", accept(kTag, "StopImageProcessorAsync"));
  s.add_cmd(319, "ActivateIrsensorWithFunctionLevel", accept(kTag, "ActivateIrsensorWithFunctionLevel"));
}

void setup_ectx(ipc::Service& s) {
  s.add_cmd(0, "CreateContextRegistrar", [](ipc::Request&, ipc::Response& rs) {
    rs.objects.push_back(make_iface("nn::err::context::IContextRegistrar", [](ipc::Service& registrar) {
      registrar.add_cmd(0, "Complete", reply_value(uint32_t{0}));
    }));
    return 0u;
  });
}

constexpr TmaCommand kHtcCommands[] = {
    {0, "GetEnvironmentVariable"},
    {1, "GetEnvironmentVariableLength"},
    {2, "BindHostConnectionEvent"},
    {3, "BindHostDisconnectionEvent"},
    {4, "BindHostConnectionEventForSystem"},
    {5, "BindHostDisconnectionEventForSystem"},
    {6, "GetBridgeIpAddress"},
    {7, "GetBridgePort"},
    {8, "SetCradleAttached"},
    {9, "GetBridgeSubnetMask"},
    {10, "GetBridgeMacAddress"},
    {11, "GetWorkingDirectoryPath"},
    {12, "GetWorkingDirectoryPathSize"},
    {13, "RunOnHostStart"},
    {14, "RunOnHostResults"},
    {15, "SetBridgeIpAddress"},
    {16, "SetBridgeSubnetMask"},
    {17, "SetBridgePort"},
    {18, "GetBridgeSerialNumber"},
    {19, "GetBridgeFwVersion"},
    {20, "ResetBridgeSettings"},
    {21, "BeginUpdateBridge"},
    {22, "ContinueUpdateBridge"},
    {23, "EndUpdateBridge"},
    {24, "GetBridgeType"},
    {25, "GetBridgeDefaultGateway"},
    {26, "SetBridgeDefaultGateway"},
    {27, "GetBridgeDhcp"},
    {28, "SetBridgeDhcp"},
    {29, "GetBridgeProgramVersion"},
};

constexpr TmaCommand kHtcTenvCommands[] = {{0, "GetServiceInterface"}};

constexpr TmaCommand kHtcsCommands[] = {
    {0, "Socket"},           {1, "Close"},          {2, "Connect"},         {3, "Bind"},
    {4, "Listen"},           {5, "Accept"},         {6, "Recv"},            {7, "Send"},
    {8, "Shutdown"},         {9, "Fcntl"},          {10, "GetPeerNameAny"}, {11, "GetDefaultHostName"},
    {12, "CreateSocketOld"}, {13, "CreateSocket"},  {100, "RegisterProcessId"}, {101, "MonitorManager"},
    {130, "Cmd130"},         {131, "Cmd131"},
};

}  // namespace

std::shared_ptr<ipc::Service> make_ro() { return make_iface("IRoInterface", setup_ro); }
std::shared_ptr<ipc::Service> make_caps_app() { return make_iface("IAlbumApplicationService", setup_caps_app); }
std::shared_ptr<ipc::Service> make_mii() { return make_iface("IStaticService", setup_mii); }
std::shared_ptr<ipc::Service> make_irs() { return make_iface("IIrSensorServer", setup_irs); }
std::shared_ptr<ipc::Service> make_ectx() { return make_iface("nn::err::context::IWriterForApplication", setup_ectx); }
std::shared_ptr<ipc::Service> make_pcm() { return make_iface("pcm", nullptr); }
std::shared_ptr<ipc::Service> make_htc() { return make_tma("nn::tma::IHtcManager", kHtcCommands); }
std::shared_ptr<ipc::Service> make_htc_tenv() { return make_tma("nn::htc::tenv::IServiceManager", kHtcTenvCommands); }
std::shared_ptr<ipc::Service> make_htcs() { return make_tma("nn::tma::IHtcsManager", kHtcsCommands); }

}  // namespace zolt::services::minor
