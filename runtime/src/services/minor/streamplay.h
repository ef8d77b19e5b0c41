// "stpl:u" and "olsc:u". No guest device ever joins a stream-play session:
// the set-up calls are taken, the stream type and mode kept, the layout
// fixed and the connection never made. Online save backup is never
// available: each service object only remembers, per user, whether the
// game switched the setting on.
#pragma once

#include <memory>

#include "kernel/service.h"

namespace zolt::services::minor {

std::shared_ptr<ipc::Service> make_streamplay();               // "stpl:u"
std::shared_ptr<ipc::Service> make_streamplay_user_service();  // "nn::streamplay::detail::IUserService"
std::shared_ptr<ipc::Service> make_olsc();                     // "olsc:u"

}  // namespace zolt::services::minor
