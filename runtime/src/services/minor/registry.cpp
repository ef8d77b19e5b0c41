// Registration of the minor ports, and the pieces their interfaces share.
#include "services/minor/registry.h"

#include <array>
#include <utility>

#include "core/log.h"
#include "services/album.h"
#include "services/event.h"
#include "services/minor/csrng.h"
#include "services/minor/fatal.h"
#include "services/minor/lm.h"
#include "services/minor/mm.h"
#include "services/minor/reply.h"
#include "services/minor/stateless.h"

namespace zolt::services {

namespace minor {
namespace {

constexpr uint32_t kResultNoHostBridge = 0x20B;  // 2011-0001

// A port whose commands come later: an object of its interface name, so
// every command gets the framework's stub answer under that name.
ServiceFactory bare(const char* iface) {
  return [iface] { return make_iface(iface, nullptr); };
}

}  // namespace

std::vector<Port> logfault_ports() {
  return {
      {"lm", make_lm},
      {"fatal:u", make_fatal_user},
      {"fatal:p", make_fatal_private},
  };
}

std::vector<Port> misc_ports() {
  return {
      {"stpl:u", bare("stpl:u")},
      {"csrng", make_csrng},
      {"ldr:ro", make_ro},
      {"mm:u", make_mm},
      {"hwopus", bare("IHardwareOpusDecoderManager")},
      {"aoc:u", bare("IAddOnContentManager")},
      {"caps:u", make_caps_app},
      {"caps:su", make_screenshot_app},
      {"mii:u", make_mii},
      {"irs", make_irs},
      {"nfc:user", bare("nn::nfc::detail::IUserManager")},
      {"nfc:mf:u", bare("nn::nfc::mifare::detail::IUserManager")},
      {"nfp:user", bare("nn::nfp::detail::IUserManager")},
      {"ectx:aw", make_ectx},
      {"pcm", make_pcm},
      {"banana", [] { return std::make_shared<BananaService>(); }},
      {"htc", make_htc},
      {"htc:tenv", make_htc_tenv},
      {"htcs", make_htcs},
      {"olsc:u", bare("olsc:u")},
  };
}

void add_ports(const std::vector<Port>& ports) {
  for (const Port& port : ports) add(port.name, port.factory);
}

std::shared_ptr<ipc::Service> make_user_manager(const char* name,
                                                std::function<std::shared_ptr<ipc::Service>()> user) {
  return make_iface(name, [user = std::move(user)](ipc::Service& s) {
    s.add_cmd(0, "CreateUserInterface", [user](ipc::Request&, ipc::Response& rs) {
      rs.objects.push_back(user());
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_tma(const char* name, std::span<const TmaCommand> commands) {
  return make_iface(name, [commands](ipc::Service& s) {
    for (const TmaCommand& c : commands) s.add_cmd(c.id, c.name, refuse(kResultNoHostBridge, "tma", c.name));
  });
}

// Made once and kept past exit: guest threads may still ask for a handle
// while static objects go away.
const ServiceEvent& misc_event(MiscEvent slot) {
  static const auto* events = new std::array<ServiceEvent, kMiscEventCount>;
  return (*events)[static_cast<uint32_t>(slot) % kMiscEventCount];
}

uint32_t BananaService::handle(ipc::Request& request, ipc::Response& response) {
  logf(LogLevel::warning, "banana", "command %u (msg type %u) asked of banana; answering StubService", request.cmd,
       request.type);
  return StubService::handle(request, response);
}

}  // namespace minor

void register_logfault() { minor::add_ports(minor::logfault_ports()); }

void register_misc() { minor::add_ports(minor::misc_ports()); }

}  // namespace zolt::services
