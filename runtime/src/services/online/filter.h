// The word filters ("ngct:u", "ngc:u"): every text passes unchanged.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::online {

// "nn::ngct::detail::IService".
std::shared_ptr<ipc::Service> make_ngct();
// "nn::ngc::detail::IService".
std::shared_ptr<ipc::Service> make_ngc();

}  // namespace zolt::services::online
