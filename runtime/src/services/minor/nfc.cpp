/*
 * Answers a game's NFC and NFP calls as if no reader were fitted. Each port is a user manager that
 * builds a fresh NfcUser or NfpUser per CreateUserInterface call, while the MIFARE user is a
 * FixedService with an empty table. The two user classes split their commands: member handlers
 * cover those that touch buffers, events or state, and a FixedRow table covers the constant
 * answers. Event handles come from the process-wide MiscEvent slots, so users of one kind share
 * them, but the NFP state belongs to one user object.
 */
#include "services/minor/nfc.h"

#include <atomic>
#include <memory>
#include <span>

#include "core/log.h"
#include "kernel/service.h"
#include "services/event.h"
#include "services/minor/registry.h"
#include "services/minor/reply.h"
#include "services/services.h"

namespace zolt::services::minor {
namespace {

// The low nine bits hold the module and the bits above them the description: 64 * 512 + 127 =
// 0x807F, which prints as 2127-0064.
constexpr uint32_t kResultNfcNoDevice = 0x807F;  // 2127-0064
constexpr uint32_t kResultNfpNoDevice = 0x8073;  // 2115-0064

using ipc::Request;
using ipc::Response;

// A row with only an id and a name takes the FixedRow defaults, so it is accepted with 0 and no
// reply data. In a zeros row the last number is a byte count, in a refuse row it is the result
// code. Initialize stores nothing, so GetState answers four zero bytes before and after it.
constexpr FixedRow kNfcRows[] = {
    {0, "InitializeOld"},
    {1, "FinalizeOld"},
    {2, "GetStateOld", Fixed::zeros, 4},
    {3, "IsNfcEnabledOld", Fixed::zeros, 1},
    {400, "Initialize"},
    {401, "Finalize"},
    {402, "GetState", Fixed::zeros, 4},
    {403, "IsNfcEnabled", Fixed::zeros, 1},
    {405, "GetDeviceState", Fixed::refuse, kResultNfcNoDevice},
    {406, "GetNpadId", Fixed::refuse, kResultNfcNoDevice},
    {408, "StartDetection", Fixed::refuse, kResultNfcNoDevice},
    {409, "StopDetection", Fixed::refuse, kResultNfcNoDevice},
    {410, "GetTagInfo", Fixed::refuse, kResultNfcNoDevice},
    {1000, "ReadMifare", Fixed::refuse, kResultNfcNoDevice},
    {1001, "WriteMifare", Fixed::refuse, kResultNfcNoDevice},
    {1300, "SendCommandByPassThrough", Fixed::refuse, kResultNfcNoDevice},
    {1301, "KeepPassThroughSession", Fixed::refuse, kResultNfcNoDevice},
    {1302, "ReleasePassThroughSession", Fixed::refuse, kResultNfcNoDevice},
};

// These ids and the ones in NfpUser::kCommands together cover 0 to 25 without overlap. A command
// moved from one table to the other has to leave the first, or its id would be registered twice.
constexpr FixedRow kNfpRows[] = {
    {3, "StartDetection", Fixed::refuse, kResultNfpNoDevice},
    {4, "StopDetection", Fixed::refuse, kResultNfpNoDevice},
    {5, "Mount", Fixed::refuse, kResultNfpNoDevice},
    {6, "Unmount", Fixed::refuse, kResultNfpNoDevice},
    {7, "OpenApplicationArea", Fixed::refuse, kResultNfpNoDevice},
    {8, "GetApplicationArea", Fixed::refuse, kResultNfpNoDevice},
    {9, "SetApplicationArea", Fixed::refuse, kResultNfpNoDevice},
    {10, "Flush", Fixed::refuse, kResultNfpNoDevice},
    {11, "Restore", Fixed::refuse, kResultNfpNoDevice},
    {12, "CreateApplicationArea", Fixed::refuse, kResultNfpNoDevice},
    {13, "GetTagInfo", Fixed::refuse, kResultNfpNoDevice},
    {14, "GetRegisterInfo", Fixed::refuse, kResultNfpNoDevice},
    {15, "GetCommonInfo", Fixed::refuse, kResultNfpNoDevice},
    {16, "GetModelInfo", Fixed::refuse, kResultNfpNoDevice},
    {20, "GetDeviceState", Fixed::refuse, kResultNfpNoDevice},
    {21, "GetNpadId", Fixed::refuse, kResultNfpNoDevice},
    {22, "GetApplicationAreaSize", Fixed::refuse, kResultNfpNoDevice},
    {24, "RecreateApplicationArea", Fixed::refuse, kResultNfpNoDevice},
    {25, "StartDetectionWithFilter", Fixed::refuse, kResultNfpNoDevice},
};

// Succeeds with a count of 0, so a game sees an empty list and not an error. Clearing the output
// first leaves no stale entries for a game that looks past the count.
uint32_t no_devices(Request& rq, Response& rs) {
  rq.zero_out();
  rs.push(uint32_t{0});
  return 0;
}

// No reader and no tag.
class NfcUser final : public ipc::Service {
 public:
  NfcUser();

 private:
  static const Row<NfcUser> kCommands[];
  uint32_t list_devices(Request& rq, Response& rs) { return no_devices(rq, rs); }
  // The handle goes into the reply's copy handles, and the 0 that push_misc_event returns becomes
  // the command's result.
  uint32_t availability_event(Request&, Response& rs) { return push_misc_event(rs, MiscEvent::nfc_availability); }
  uint32_t activate_event(Request&, Response& rs) { return push_misc_event(rs, MiscEvent::nfc_activate); }
  uint32_t deactivate_event(Request&, Response& rs) { return push_misc_event(rs, MiscEvent::nfc_deactivate); }
};

// GetState sends these numbers to the game as they are, so renumbering them changes what a game
// reads.
enum : uint32_t { kNfpNotInitialised = 0, kNfpInitialised = 1 };

// No figure reader; only the initialisation state changes.
class NfpUser final : public ipc::Service {
 public:
  NfpUser();

 private:
  // Tag of the log lines from initialize and finalize and from the kNfpRows handlers, which keep
  // the pointer and so need a literal.
  static constexpr const char* kNfcTag = "nfp";
  static const Row<NfpUser> kCommands[];
  // Does not look at the old state, so a repeated Initialize succeeds and leaves the state at 1.
  uint32_t initialize(Request&, Response&) {
    state_.store(kNfpInitialised);
    logf(LogLevel::debug, kNfcTag, "Initialize: state Initialized");
    return 0;
  }
  // Succeeds on a user that was never initialised, too; the state is then 0 as before.
  uint32_t finalize(Request&, Response&) {
    state_.store(kNfpNotInitialised);
    logf(LogLevel::debug, kNfcTag, "Finalize: state NonInitialized");
    return 0;
  }
  uint32_t list_devices(Request& rq, Response& rs) { return no_devices(rq, rs); }
  uint32_t activate_event(Request&, Response& rs) { return push_misc_event(rs, MiscEvent::nfp_activate); }
  uint32_t deactivate_event(Request&, Response& rs) { return push_misc_event(rs, MiscEvent::nfp_deactivate); }
  uint32_t state(Request&, Response& rs) {
    rs.push(state_.load());
    return 0;
  }
  uint32_t availability_event(Request&, Response& rs) { return push_misc_event(rs, MiscEvent::nfp_availability); }

  // Atomic, so requests handled on different threads cannot race on it. A new user starts at 0,
  // whatever state other users are in.
  std::atomic<uint32_t> state_{kNfpNotInitialised};
};

const ipc::Service::Row<NfcUser> NfcUser::kCommands[] = {
    {404, "ListDevices", &NfcUser::list_devices},
    {407, "GetAvailabilityChangeEventHandle", &NfcUser::availability_event},
    {411, "GetActivateEventHandle", &NfcUser::activate_event},
    {412, "GetDeactivateEventHandle", &NfcUser::deactivate_event},
};

// add_cmds takes the member handlers and fixed_rows the constant ones; no id is in both tables.
NfcUser::NfcUser() : Service("nn::nfc::detail::IUser") {
  add_cmds(this, kCommands);
  fixed_rows(*this, "nfc", kNfcRows);
}

const ipc::Service::Row<NfpUser> NfpUser::kCommands[] = {
    {0, "Initialize", &NfpUser::initialize},
    {1, "Finalize", &NfpUser::finalize},
    {2, "ListDevices", &NfpUser::list_devices},
    {17, "AttachActivateEvent", &NfpUser::activate_event},
    {18, "AttachDeactivateEvent", &NfpUser::deactivate_event},
    {19, "GetState", &NfpUser::state},
    {23, "GetAvailabilityChangeEventHandle", &NfpUser::availability_event},
};

NfpUser::NfpUser() : Service("nn::nfp::detail::IUser") {
  add_cmds(this, kCommands);
  fixed_rows(*this, kNfcTag, kNfpRows);
}

}  // namespace

std::shared_ptr<ipc::Service> make_nfc_user_manager() {
  return make_user_manager("nn::nfc::detail::IUserManager", [] { return std::make_shared<NfcUser>(); });
}

// The MIFARE reader has no command at all.
std::shared_ptr<ipc::Service> make_mifare_user_manager() {
  // The span type is spelled out because make_shared cannot deduce an argument from empty braces.
  return make_user_manager("nn::nfc::mifare::detail::IUserManager", [] {
    return std::make_shared<FixedService>("nn::nfc::mifare::detail::IUser", "nfc", std::span<const FixedRow>());
  });
}

std::shared_ptr<ipc::Service> make_nfp_user_manager() {
  return make_user_manager("nn::nfp::detail::IUserManager", [] { return std::make_shared<NfpUser>(); });
}

}  // namespace zolt::services::minor
