// The socket service ("bsd:u", "bsd:a", "bsd:s").
#pragma once

#include <cstdint>
#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::online {

// "nn::socket::sf::IClient".
std::shared_ptr<ipc::Service> make_bsd_client();

// The console's errno of a co-op node's negative result (its numbers are
// another system's: -35 is 11, would block).
uint32_t console_errno(int result);

}  // namespace zolt::services::online
