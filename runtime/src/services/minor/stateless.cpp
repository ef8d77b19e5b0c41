// Fixed answers: an empty album, an empty character database, no IR
// camera and no host bridge.
#include "services/minor/stateless.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>

#include "kernel/service.h"
#include "services/minor/registry.h"
#include "services/minor/reply.h"
#include "services/services.h"
#include "services/shmem.h"

namespace zolt::services::minor {
namespace {

// The description sits above the nine module bits: 1028 * 512 + 22 = 0x80816.
constexpr uint32_t kResultRoNotAllowed = 0x80816;  // 2022-1028
// Both mii codes belong to module 126: 1 * 512 + 126 = 0x27E, and with description 4 the next one
// is 4 * 512 + 126 = 0x87E.
constexpr uint32_t kResultMiiBadIndex = 0x27E;     // 2126-0001
constexpr uint32_t kResultMiiNotFound = 0x87E;     // 2126-0004
constexpr uint32_t kResultIrsNoMemory = 0x20B;     // 2011-0001
// Length of one character record. CharInfo and the BuildRandom row both take it, so the record
// replies keep one size.
constexpr size_t kCharInfoBytes = 88;
constexpr uint64_t kIrsMemoryBytes = 0x1000;
constexpr uint32_t kMiiDefaultCount = 6;

using ipc::Request;
using ipc::Response;
using CharInfo = std::array<uint8_t, kCharInfoBytes>;

// Loading modules by hand is refused outright. RegisterProcessHandle alone is accepted, because
// its row leaves the kind out and FixedRow defaults to accept, which answers 0 with no reply data.
constexpr FixedRow kRoRows[] = {
    {0, "MapManualLoadModuleMemory", Fixed::refuse, kResultRoNotAllowed},
    {1, "UnmapManualLoadModuleMemory", Fixed::refuse, kResultRoNotAllowed},
    {2, "RegisterModuleInfo", Fixed::refuse, kResultRoNotAllowed},
    {3, "UnregisterModuleInfo", Fixed::refuse, kResultRoNotAllowed},
    {4, "RegisterProcessHandle"},
    {10, "RegisterModuleInfoWithUserProcessHandle", Fixed::refuse, kResultRoNotAllowed},
};

// Deletes succeed without doing anything, as the album holds no file to remove. The size query
// answers 8 zero bytes, a 64-bit size of 0, in line with the empty lists from AlbumApplication.
constexpr FixedRow kCapsRows[] = {
    {32, "SetShimLibraryVersion"},
    {103, "DeleteAlbumFileByAruid"},
    {104, "GetAlbumFileSizeByAruid", Fixed::zeros, 8},
    {105, "DeleteAlbumFileByAruidForDebug"},
    {110, "LoadAlbumScreenShotImageByAruid"},
    {120, "LoadAlbumScreenShotThumbnailImageByAruid"},
    {130, "PrecheckToCreateContentsByAruid"},
};

// These answers agree with the handlers in MiiDatabase: GetCount is 0, the Get commands return no
// entries and both index lookups answer not found. Changing one of them alone would show a game a
// database that contradicts itself. Commands such as AddOrReplace are accepted and store nothing,
// so the count is still 0 afterwards.
constexpr FixedRow kMiiRows[] = {
    {0, "IsUpdated", Fixed::zeros, 1},
    {1, "IsFullDatabase", Fixed::zeros, 1},
    {2, "GetCount", Fixed::zeros, 4},
    {6, "BuildRandom", Fixed::zeros, kCharInfoBytes},
    {11, "FindIndex", Fixed::refuse, kResultMiiNotFound},
    {12, "Move"},
    {13, "AddOrReplace"},
    {14, "Delete"},
    {15, "DestroyFile"},
    {16, "DeleteFile"},
    {17, "Format"},
    {18, "Import"},
    {19, "Export"},
    {20, "IsBrokenDatabaseWithClearFlag", Fixed::zeros, 1},
    {21, "GetIndex", Fixed::refuse, kResultMiiNotFound},
    {22, "SetInterfaceVersion"},
    {23, "Convert"},
    {24, "ConvertCoreDataToCharInfo"},
    {25, "ConvertCharInfoToCoreData"},
    {26, "Append"},
};

// Starting and stopping processors is accepted without effect, and the state query answers four
// zero bytes whichever one was started. GetIrsensorSharedMemoryHandle is left to IrSensor, since a
// fixed row cannot put a handle in the reply.
constexpr FixedRow kIrsRows[] = {
    {302, "ActivateIrsensor"},
    {303, "DeactivateIrsensor"},
    {305, "StopImageProcessor"},
    {306, "RunMomentProcessor"},
    {307, "RunClusteringProcessor"},
    {308, "RunImageTransferProcessor"},
    {309, "GetImageTransferProcessorState", Fixed::zeros, 4},
    {310, "RunTeraPluginProcessor"},
    {311, "GetNpadIrCameraHandle", Fixed::zeros, 4},
    {314, "CheckFirmwareVersion"},
    {318, "StopImageProcessorAsync"},
    {319, "ActivateIrsensorWithFunctionLevel"},
};

// Complete sends one 32-bit zero as reply data beside its result of 0.
constexpr FixedRow kRegistrarRows[] = {{0, "Complete", Fixed::zeros, 4}};

// An empty album: every list is empty, every file has no bytes.
class AlbumApplication final : public ipc::Service {
 public:
  AlbumApplication();

 private:
  static const Row<AlbumApplication> kCommands[];
  // Shared by the four list commands. The output is cleared and the 64-bit count is 0, so a game
  // gets an empty list and not an error.
  uint32_t empty_list(Request& rq, Response& rs) {
    rq.zero_out();
    rs.push(uint64_t{0});
    return 0;
  }
};

// An empty character database.
class MiiDatabase final : public ipc::Service {
 public:
  MiiDatabase();

 private:
  static const Row<MiiDatabase> kCommands[];
  // Shared by the four Get commands. The count is 32 bits wide here, unlike the album's 64-bit
  // one, so the two helpers are not interchangeable.
  uint32_t no_entries(Request& rq, Response& rs) {
    rq.zero_out();
    rs.push(uint32_t{0});
    return 0;
  }
  // The record the game sent, unchanged: there is nothing newer to convert to.
  uint32_t update_latest(Request& rq, Response& rs) {
    // Starts zeroed, so a request with fewer than 88 bytes gets a blank record back. Without the
    // size test the copy would read past the request's data; bytes after the first 88 are ignored.
    CharInfo info{};
    if (rq.data && rq.size >= kCharInfoBytes) std::memcpy(info.data(), rq.data, kCharInfoBytes);
    rs.push(info);
    return 0;
  }
  uint32_t build_default(Request& rq, Response& rs) {
    // Index 5 yields a record, and 6 is refused with 0x27E before anything is pushed. The index is
    // unsigned, so a -1 from the game arrives as 4294967295 and is refused too.
    if (rq.arg<uint32_t>(0) >= kMiiDefaultCount) return kResultMiiBadIndex;
    // 88 zero bytes, the same for all six indices and the same as the BuildRandom row sends.
    rs.push(CharInfo{});
    return 0;
  }
};

// The port's entry point: its one command hands out a new MiiDatabase. That class has no fields,
// so clients holding different objects see the same empty contents.
class MiiStatic final : public ipc::Service {
 public:
  MiiStatic();

 private:
  static const Row<MiiStatic> kCommands[];
  uint32_t database(Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<MiiDatabase>());
    return 0;
  }
};

// No IR camera.
class IrSensor final : public ipc::Service {
 public:
  IrSensor();

 private:
  static const Row<IrSensor> kCommands[];
  // Each call gets a block of its own; the handle keeps it alive.
  uint32_t shared_memory(Request&, Response& rs) {
    // The local object goes away on return, so the handle has to be made before that.
    const ServiceSharedMemory memory(kIrsMemoryBytes, "irs");
    const uint32_t handle = memory.new_handle();
    // A handle of 0 means that none was made. Returning here keeps the 0 out of a reply that would
    // otherwise report success.
    if (handle == 0) return kResultIrsNoMemory;
    rs.copy_handles.push_back(handle);
    return 0;
  }
};

// Takes error context by handing out a registrar whose only command is Complete.
class ErrorContextWriter final : public ipc::Service {
 public:
  ErrorContextWriter();

 private:
  static const Row<ErrorContextWriter> kCommands[];
  uint32_t registrar(Request&, Response& rs) {
    // A FixedService is enough, since Complete has a constant answer. It reads kRegistrarRows
    // while it is built and keeps just the values and the name pointers.
    rs.objects.push_back(std::make_shared<FixedService>("nn::err::context::IContextRegistrar", "ectx", kRegistrarRows));
    return 0;
  }
};

// None of these ids is in kCapsRows as well; the constructor registers both tables on one service.
const ipc::Service::Row<AlbumApplication> AlbumApplication::kCommands[] = {
    {102, "GetAlbumFileList0AafeAruidDeprecated", &AlbumApplication::empty_list},
    {140, "GetAlbumFileList1AafeAruidDeprecated", &AlbumApplication::empty_list},
    {141, "GetAlbumFileList2AafeUidAruidDeprecated", &AlbumApplication::empty_list},
    {142, "GetAlbumFileList3AaeAruidDeprecated", &AlbumApplication::empty_list},
};

AlbumApplication::AlbumApplication() : Service("IAlbumApplicationService") {
  add_cmds(this, kCommands);
  fixed_rows(*this, "caps", kCapsRows);
}

// Together with kMiiRows these fill 0 to 26, each id once. The Get variants share one handler
// because an empty result looks the same for each.
const ipc::Service::Row<MiiDatabase> MiiDatabase::kCommands[] = {
    {3, "Get", &MiiDatabase::no_entries},
    {4, "Get1", &MiiDatabase::no_entries},
    {5, "UpdateLatest", &MiiDatabase::update_latest},
    {7, "BuildDefault", &MiiDatabase::build_default},
    {8, "Get2", &MiiDatabase::no_entries},
    {9, "Get3", &MiiDatabase::no_entries},
    {10, "UpdateLatest1", &MiiDatabase::update_latest},
};

MiiDatabase::MiiDatabase() : Service("IDatabaseService") {
  add_cmds(this, kCommands);
  fixed_rows(*this, "mii", kMiiRows);
}

const ipc::Service::Row<MiiStatic> MiiStatic::kCommands[] = {{0, "GetDatabaseService", &MiiStatic::database}};

MiiStatic::MiiStatic() : Service("IStaticService") { add_cmds(this, kCommands); }

const ipc::Service::Row<IrSensor> IrSensor::kCommands[] = {
    {304, "GetIrsensorSharedMemoryHandle", &IrSensor::shared_memory},
};

IrSensor::IrSensor() : Service("IIrSensorServer") {
  add_cmds(this, kCommands);
  fixed_rows(*this, "irs", kIrsRows);
}

const ipc::Service::Row<ErrorContextWriter> ErrorContextWriter::kCommands[] = {
    {0, "CreateContextRegistrar", &ErrorContextWriter::registrar},
};

ErrorContextWriter::ErrorContextWriter() : Service("nn::err::context::IWriterForApplication") {
  add_cmds(this, kCommands);
}

// Each is refused with 0x20B, and the names serve the warning logged per call: command 7 logs
// "GetBridgePort (cmd 7) answered with 0x20B".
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

// Refusing the only command means that a game never receives the inner interface.
constexpr TmaCommand kHtcTenvCommands[] = {{0, "GetServiceInterface"}};

// The refusal is the result of the call itself and carries no reply data, so a game gets no socket
// number, not even an invalid one.
constexpr TmaCommand kHtcsCommands[] = {
    {0, "Socket"},
    {1, "Close"},
    {2, "Connect"},
    {3, "Bind"},
    {4, "Listen"},
    {5, "Accept"},
    {6, "Recv"},
    {7, "Send"},
    {8, "Shutdown"},
    {9, "Fcntl"},
    {10, "GetPeerNameAny"},
    {11, "GetDefaultHostName"},
    {12, "CreateSocketOld"},
    {13, "CreateSocket"},
    {100, "RegisterProcessId"},
    {101, "MonitorManager"},
    {130, "Cmd130"},
    {131, "Cmd131"},
};

}  // namespace

// The ro answers are all fixed, so the table alone makes the interface and no class of its own is
// needed.
std::shared_ptr<ipc::Service> make_ro() { return std::make_shared<FixedService>("IRoInterface", "ro", kRoRows); }
std::shared_ptr<ipc::Service> make_caps_app() { return std::make_shared<AlbumApplication>(); }
std::shared_ptr<ipc::Service> make_mii() { return std::make_shared<MiiStatic>(); }
std::shared_ptr<ipc::Service> make_irs() { return std::make_shared<IrSensor>(); }
std::shared_ptr<ipc::Service> make_ectx() { return std::make_shared<ErrorContextWriter>(); }
// The table is empty, so the interface exists but has no command registered.
std::shared_ptr<ipc::Service> make_pcm() {
  return std::make_shared<FixedService>("pcm", "pcm", std::span<const FixedRow>());
}
// The array converts to a span that knows its length, so a command added to the table is picked up
// with no count to update.
std::shared_ptr<ipc::Service> make_htc() { return make_tma("nn::tma::IHtcManager", kHtcCommands); }
std::shared_ptr<ipc::Service> make_htc_tenv() { return make_tma("nn::htc::tenv::IServiceManager", kHtcTenvCommands); }
std::shared_ptr<ipc::Service> make_htcs() { return make_tma("nn::tma::IHtcsManager", kHtcsCommands); }

}  // namespace zolt::services::minor
