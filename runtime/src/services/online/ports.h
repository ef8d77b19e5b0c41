// The online ports in the order they are registered, each with the
// factory of its interface.
#pragma once

#include <vector>

#include "services/minor/registry.h"

namespace zolt::services::online {

// The 32 online ports.
std::vector<minor::Port> network_ports();

}  // namespace zolt::services::online
