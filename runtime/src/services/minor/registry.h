// The minor service ports: their registration tables, the building blocks
// their interfaces share (user managers, host-bridge interfaces, the
// process-wide events) and the "banana" stub.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kernel/service.h"
#include "services/services.h"

namespace zolt::services {
class ServiceEvent;
}

namespace zolt::services::minor {

struct Port {
  const char* name;
  ServiceFactory factory;
};

// The ports in the order they are registered.
std::vector<Port> logfault_ports();  // lm, fatal:u, fatal:p
std::vector<Port> misc_ports();      // the 20 minor ports
// Makes every port of `ports` known, in order.
void add_ports(const std::vector<Port>& ports);

// An interface whose one command, 0 CreateUserInterface, hands out a new
// object from `user` each call.
std::shared_ptr<ipc::Service> make_user_manager(const char* name, std::function<std::shared_ptr<ipc::Service>()> user);

struct TmaCommand {
  uint32_t id;
  const char* name;
};
// A host-bridge interface: there is no host target, so every listed
// command is refused with 0x20B under "tma".
std::shared_ptr<ipc::Service> make_tma(const char* name, std::span<const TmaCommand> commands);

// The process-wide events the minor ports hand out; nothing signals them.
enum class MiscEvent : uint32_t {
  aoc_list_changed,
  aoc_purchase,
  nfc_availability,
  nfc_activate,
  nfc_deactivate,
  nfp_availability,
  nfp_activate,
  nfp_deactivate,
};
constexpr uint32_t kMiscEventCount = 8;
const ServiceEvent& misc_event(MiscEvent slot);
// Answers a new handle of the event in `slot`.
uint32_t push_misc_event(ipc::Response& response, MiscEvent slot);

// "banana": a stub that says first that a game asked it something.
class BananaService final : public ipc::StubService {
 public:
  BananaService() : StubService("banana") {}
  uint32_t handle(ipc::Request& request, ipc::Response& response) override;
};

}  // namespace zolt::services::minor
