// Name resolution: the socket resolver ("sfdnsres"), whose every lookup
// fails as without a network, and the network service directory ("nsd:u",
// "nsd:a"), which hands every server name back unchanged.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::online {

// "nn::socket::resolver::IResolver".
std::shared_ptr<ipc::Service> make_resolver();
// "nn::nsd::detail::IManager".
std::shared_ptr<ipc::Service> make_nsd();

}  // namespace zolt::services::online
