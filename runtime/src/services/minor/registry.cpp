// Registration of the minor ports, and the pieces their interfaces share.
#include "services/minor/registry.h"

#include <array>
#include <utility>

#include "core/log.h"
#include "services/album.h"
#include "services/event.h"
#include "services/minor/aoc.h"
#include "services/minor/csrng.h"
#include "services/minor/fatal.h"
#include "services/minor/lm.h"
#include "services/minor/mm.h"
#include "services/minor/nfc.h"
#include "services/minor/opus.h"
#include "services/minor/reply.h"
#include "services/minor/stateless.h"
#include "services/minor/streamplay.h"

namespace zolt::services {

namespace minor {
namespace {

// Description 1 of module 11: 1 * 512 + 11 = 0x20B.
constexpr uint32_t kResultNoHostBridge = 0x20B;  // 2011-0001

}  // namespace

std::vector<Port> logfault_ports() {
  return {
      {"lm", make_lm},
      {"fatal:u", make_fatal_user},
      {"fatal:p", make_fatal_private},
  };
}

// Pairs each port name with the factory that makes its interface. The names are literals, so they
// outlive the returned vector.
std::vector<Port> misc_ports() {
  return {
      {"stpl:u", make_streamplay},
      {"csrng", make_csrng},
      {"ldr:ro", make_ro},
      {"mm:u", make_mm},
      {"hwopus", make_hwopus},
      {"aoc:u", make_aoc},
      {"caps:u", make_caps_app},
      {"caps:su", make_screenshot_app},
      {"mii:u", make_mii},
      {"irs", make_irs},
      {"nfc:user", make_nfc_user_manager},
      {"nfc:mf:u", make_mifare_user_manager},
      {"nfp:user", make_nfp_user_manager},
      {"ectx:aw", make_ectx},
      {"pcm", make_pcm},
      {"banana", [] { return std::make_shared<BananaService>(); }},
      {"htc", make_htc},
      {"htc:tenv", make_htc_tenv},
      {"htcs", make_htcs},
      {"olsc:u", make_olsc},
  };
}

void add_ports(const std::vector<Port>& ports) {
  for (const Port& port : ports) add(port.name, port.factory);
}

namespace {

using ipc::Request;
using ipc::Response;

// The first interface of a port whose working commands sit on a second object, which the stored
// factory makes.
class UserManager final : public ipc::Service {
 public:
  UserManager(const char* name, std::function<std::shared_ptr<ipc::Service>()> user);

 private:
  static const Row<UserManager> kCommands[];
  // No reference stays here; the object's lifetime passes to the reply.
  uint32_t create_user(Request&, Response& rs) {
    rs.objects.push_back(user_());
    return 0;
  }
  // Set once and const, so calls on several threads can share it as long as the factory itself
  // allows that.
  const std::function<std::shared_ptr<ipc::Service>()> user_;
};

const ipc::Service::Row<UserManager> UserManager::kCommands[] = {{0, "CreateUserInterface", &UserManager::create_user}};

UserManager::UserManager(const char* name, std::function<std::shared_ptr<ipc::Service>()> user)
    : Service(name), user_(std::move(user)) {
  add_cmds(this, kCommands);
}

class HostBridge final : public ipc::Service {
 public:
  // Turns each list entry into a refusing handler. The span is read only here, but the handlers
  // keep the name pointers, so the names must last as long as the interface.
  HostBridge(const char* name, std::span<const TmaCommand> commands) : Service(name) {
    for (const TmaCommand& c : commands) add_cmd(c.id, c.name, refuse(kResultNoHostBridge, "tma", c.name));
  }
};

}  // namespace

std::shared_ptr<ipc::Service> make_user_manager(const char* name, std::function<std::shared_ptr<ipc::Service>()> user) {
  return std::make_shared<UserManager>(name, std::move(user));
}

std::shared_ptr<ipc::Service> make_tma(const char* name, std::span<const TmaCommand> commands) {
  return std::make_shared<HostBridge>(name, commands);
}

// Made once and kept past exit: guest threads may still ask for a handle
// while static objects go away.
const ServiceEvent& misc_event(MiscEvent slot) {
  // The first call builds the array, and C++ makes that initialisation thread-safe. The pointer is
  // never deleted, so no destructor runs at exit.
  static const auto* events = new std::array<ServiceEvent, kMiscEventCount>;
  // The remainder keeps the index inside the array. It also means that a ninth slot added without
  // raising kMiscEventCount would share the event of slot 0: 8 % 8 = 0.
  return (*events)[static_cast<uint32_t>(slot) % kMiscEventCount];
}

// Each call makes another handle to the same event. The result is a constant 0, so a handler can
// return this call directly.
uint32_t push_misc_event(ipc::Response& response, MiscEvent slot) {
  response.copy_handles.push_back(misc_event(slot).new_handle());
  return 0;
}

// Overriding handle instead of registering commands catches a request whatever its number, and the
// warning is logged before StubService does anything.
uint32_t BananaService::handle(ipc::Request& request, ipc::Response& response) {
  logf(LogLevel::warning, "banana", "command %u (msg type %u) asked of banana; answering StubService", request.cmd,
       request.type);
  return StubService::handle(request, response);
}

}  // namespace minor

void register_logfault() { minor::add_ports(minor::logfault_ports()); }

// The vector is a temporary that lives until add_ports returns.
void register_misc() { minor::add_ports(minor::misc_ports()); }

}  // namespace zolt::services
