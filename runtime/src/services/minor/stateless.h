// The minor ports that answer from fixed tables and keep no state: module
// loading, the album's application side, the character database, the IR
// camera, the error context, power control and the host bridge.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::minor {

std::shared_ptr<ipc::Service> make_ro();         // "ldr:ro"
std::shared_ptr<ipc::Service> make_caps_app();   // "caps:u"
std::shared_ptr<ipc::Service> make_mii();        // "mii:u"
std::shared_ptr<ipc::Service> make_irs();        // "irs"
std::shared_ptr<ipc::Service> make_ectx();       // "ectx:aw"
std::shared_ptr<ipc::Service> make_pcm();        // "pcm"
std::shared_ptr<ipc::Service> make_htc();        // "htc"
std::shared_ptr<ipc::Service> make_htc_tenv();   // "htc:tenv"
std::shared_ptr<ipc::Service> make_htcs();       // "htcs"

}  // namespace zolt::services::minor
