// Parental controls ("pctl", "pctl:s", "pctl:r", "pctl:a"): nothing is
// restricted, every permission is granted and every setting accepted.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::online {

// "nn::pctl::detail::ipc::IParentalControlServiceFactory".
std::shared_ptr<ipc::Service> make_pctl_factory();

}  // namespace zolt::services::online
