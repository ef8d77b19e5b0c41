// "mm:u": the game's clock requests for hardware modules. The host has no
// such clocks, so the requests only live in a small table that remembers
// each value set.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::minor {

std::shared_ptr<ipc::Service> make_mm();

}  // namespace zolt::services::minor
