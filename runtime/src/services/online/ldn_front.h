// What the online ports take from the local-wireless front.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services {

// The factory of "ldn:u": a new "nn::ldn::detail::IUserServiceCreator".
std::shared_ptr<ipc::Service> make_ldn_user_creator();

}  // namespace zolt::services
