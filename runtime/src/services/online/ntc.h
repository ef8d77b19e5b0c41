// The network clock service ("ntc"): it never gets a network time.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::online {

// "nn::ntc::detail::IStaticService".
std::shared_ptr<ipc::Service> make_ntc_static();

}  // namespace zolt::services::online
