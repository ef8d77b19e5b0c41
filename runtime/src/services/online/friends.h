// Friends, play reports, notifications and the shop: a user with no
// friends, no pending notifications and no shop, whose every request
// succeeds and changes nothing.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::online {

// "nn::friends::detail::ipc::IServiceCreator" ("friend:u", "friend:v", ...).
std::shared_ptr<ipc::Service> make_friend_creator();
// "nn::prepo::detail::ipc::IPrepoService".
std::shared_ptr<ipc::Service> make_prepo();
// "nn::notification::INotificationServicesForApplication" ("notif:a").
std::shared_ptr<ipc::Service> make_notif();
// "nn::nim::detail::IShopServiceAccessServerInterface" ("nim:eca").
std::shared_ptr<ipc::Service> make_nim_eca();

}  // namespace zolt::services::online
