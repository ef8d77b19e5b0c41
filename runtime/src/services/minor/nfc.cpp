#include "services/minor/nfc.h"

#include <atomic>
#include <memory>

#include "core/log.h"
#include "kernel/service.h"
#include "services/event.h"
#include "services/minor/registry.h"
#include "services/minor/reply.h"
#include "services/services.h"

namespace zolt::services::minor {
namespace {

constexpr uint32_t kResultNfcNoDevice = 0x807F;  // 2127-0064
constexpr uint32_t kResultNfpNoDevice = 0x8073;  // 2115-0064

uint32_t no_devices(ipc::Request& rq, ipc::Response& rs) {
  rq.zero_out();
  rs.push(uint32_t{0});
  return 0;
}

void setup_nfc_user(ipc::Service& s) {
  constexpr const char* kTag = "nfc";
  const auto no = [](const char* name) { return refuse(kResultNfcNoDevice, kTag, name); };
  s.add_cmd(0, "InitializeOld", accept(kTag, "InitializeOld"));
  s.add_cmd(1, "FinalizeOld", accept(kTag, "FinalizeOld"));
  s.add_cmd(2, "GetStateOld", reply_value(uint32_t{0}));
  s.add_cmd(3, "IsNfcEnabledOld", reply_value(uint8_t{0}));
  s.add_cmd(400, "Initialize", accept(kTag, "Initialize"));
  s.add_cmd(401, "Finalize", accept(kTag, "Finalize"));
  s.add_cmd(402, "GetState", reply_value(uint32_t{0}));
  s.add_cmd(403, "IsNfcEnabled", reply_value(uint8_t{0}));
  s.add_cmd(404, "ListDevices", no_devices);
  s.add_cmd(405, "GetDeviceState", no("GetDeviceState"));
  s.add_cmd(406, "GetNpadId", no("GetNpadId"));
  s.add_cmd(407, "GetAvailabilityChangeEventHandle", hand_out(MiscEvent::nfc_availability));
  s.add_cmd(408, "StartDetection", no("StartDetection"));
  s.add_cmd(409, "StopDetection", no("StopDetection"));
  s.add_cmd(410, "GetTagInfo", no("GetTagInfo"));
  s.add_cmd(411, "GetActivateEventHandle", hand_out(MiscEvent::nfc_activate));
  s.add_cmd(412, "GetDeactivateEventHandle", hand_out(MiscEvent::nfc_deactivate));
  s.add_cmd(1000, "ReadMifare", no("ReadMifare"));
  s.add_cmd(1001, "WriteMifare", no("WriteMifare"));
  s.add_cmd(1300, "SendCommandByPassThrough", no("SendCommandByPassThrough"));
  s.add_cmd(1301, "KeepPassThroughSession", no("KeepPassThroughSession"));
  s.add_cmd(1302, "ReleasePassThroughSession", no("ReleasePassThroughSession"));
}

enum : uint32_t { kNfpNotInitialised = 0, kNfpInitialised = 1 };

void setup_nfp_user(ipc::Service& s) {
  constexpr const char* kTag = "nfp";
  // The object's one piece of state, shared by its handlers.
  const auto state = std::make_shared<std::atomic<uint32_t>>(kNfpNotInitialised);
  const auto no = [](const char* name) { return refuse(kResultNfpNoDevice, kTag, name); };
  s.add_cmd(0, "Initialize", [state](ipc::Request&, ipc::Response&) {
    state->store(kNfpInitialised);
    logf(LogLevel::debug, kTag, "Initialize: state Initialized");
    return 0u;
  });
  s.add_cmd(1, "Finalize", [state](ipc::Request&, ipc::Response&) {
    state->store(kNfpNotInitialised);
    logf(LogLevel::debug, kTag, "Finalize: state NonInitialized");
    return 0u;
  });
  s.add_cmd(2, "ListDevices", no_devices);
  s.add_cmd(3, "StartDetection", no("StartDetection"));
  s.add_cmd(4, "StopDetection", no("StopDetection"));
  s.add_cmd(5, "Mount", no("Mount"));
  s.add_cmd(6, "Unmount", no("Unmount"));
  s.add_cmd(7, "OpenApplicationArea", no("OpenApplicationArea"));
  s.add_cmd(8, "GetApplicationArea", no("GetApplicationArea"));
  s.add_cmd(9, "SetApplicationArea", no("SetApplicationArea"));
  s.add_cmd(10, "Flush", no("Flush"));
  s.add_cmd(11, "Restore", no("Restore"));
  s.add_cmd(12, "CreateApplicationArea", no("CreateApplicationArea"));
  s.add_cmd(13, "GetTagInfo", no("GetTagInfo"));
  s.add_cmd(14, "GetRegisterInfo", no("GetRegisterInfo"));
  s.add_cmd(15, "GetCommonInfo", no("GetCommonInfo"));
  s.add_cmd(16, "GetModelInfo", no("GetModelInfo"));
  s.add_cmd(17, "AttachActivateEvent", hand_out(MiscEvent::nfp_activate));
  s.add_cmd(18, "AttachDeactivateEvent", hand_out(MiscEvent::nfp_deactivate));
  s.add_cmd(19, "GetState", [state](ipc::Request&, ipc::Response& rs) {
    rs.push(state->load());
    return 0u;
  });
  s.add_cmd(20, "GetDeviceState", no("GetDeviceState"));
  s.add_cmd(21, "GetNpadId", no("GetNpadId"));
  s.add_cmd(22, "GetApplicationAreaSize", no("GetApplicationAreaSize"));
  s.add_cmd(23, "GetAvailabilityChangeEventHandle", hand_out(MiscEvent::nfp_availability));
  s.add_cmd(24, "RecreateApplicationArea", no("RecreateApplicationArea"));
  s.add_cmd(25, "StartDetectionWithFilter", no("StartDetectionWithFilter"));
}

}  // namespace

std::shared_ptr<ipc::Service> make_nfc_user_manager() {
  return make_user_manager("nn::nfc::detail::IUserManager",
                           [] { return make_iface("nn::nfc::detail::IUser", setup_nfc_user); });
}

std::shared_ptr<ipc::Service> make_mifare_user_manager() {
  return make_user_manager("nn::nfc::mifare::detail::IUserManager",
                           [] { return make_iface("nn::nfc::mifare::detail::IUser", nullptr); });
}

std::shared_ptr<ipc::Service> make_nfp_user_manager() {
  return make_user_manager("nn::nfp::detail::IUserManager",
                           [] { return make_iface("nn::nfp::detail::IUser", setup_nfp_user); });
}

}  // namespace zolt::services::minor
