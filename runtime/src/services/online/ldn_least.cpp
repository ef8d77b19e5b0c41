// The local-wireless user service creator in its least form, until the
// local-wireless front is built: an interface without commands, so every
// command gets the framework's answer for an unregistered one.
#include "kernel/service.h"
#include "services/online/ldn_front.h"
#include "services/services.h"

namespace zolt::services {

std::shared_ptr<ipc::Service> make_ldn_user_creator() {
  return make_iface("nn::ldn::detail::IUserServiceCreator", nullptr);
}

}  // namespace zolt::services
