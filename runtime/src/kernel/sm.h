// The service manager `sm:`: the game asks it for a session to a service by
// the service's short name.
#pragma once

#include <memory>

#include "kernel/service.h"

namespace zolt::ipc {

// Service-manager commands.
enum : uint32_t {
  kSmRegisterClient = 0,
  kSmGetServiceHandle = 1,
  kSmRegisterService = 2,
  kSmUnregisterService = 3,
  kSmDetachClient = 4,
};

// A new service-manager object.
std::shared_ptr<Service> make_sm();

}  // namespace zolt::ipc
