// "nfc:user", "nfc:mf:u" and "nfp:user": the host has no NFC reader. NFC
// is off, no device is present, the events never fire and every tag
// operation is refused; an NFP user only remembers whether it was
// initialised.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::minor {

std::shared_ptr<ipc::Service> make_nfc_user_manager();    // "nfc:user"
std::shared_ptr<ipc::Service> make_mifare_user_manager(); // "nfc:mf:u"
std::shared_ptr<ipc::Service> make_nfp_user_manager();    // "nfp:user"

}  // namespace zolt::services::minor
