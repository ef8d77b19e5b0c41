// The TLS service ("ssl", "ssl:s"): the bookkeeping a game checks (context
// and connection counts, certificate ids) without any TLS connection.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::online {

// "nn::ssl::sf::ISslService".
std::shared_ptr<ipc::Service> make_ssl_service();

}  // namespace zolt::services::online
