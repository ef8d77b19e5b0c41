// The network interface service ("nifm:u", "nifm:a", "nifm:s"): a console
// without a connection, or with [net] online_test one that says it has one.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::online {

// "nn::nifm::detail::IStaticService".
std::shared_ptr<ipc::Service> make_nifm_static();

}  // namespace zolt::services::online
