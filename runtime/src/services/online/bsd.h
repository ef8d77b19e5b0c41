// The socket service ("bsd:u", "bsd:a", "bsd:s").
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::online {

// "nn::socket::sf::IClient".
std::shared_ptr<ipc::Service> make_bsd_client();

}  // namespace zolt::services::online
