// The registration functions of the service modules that are not built
// yet: each registers nothing, so their ports answer as stubs.
#include "services/services.h"

namespace zolt::services {

void register_time() {}
void register_logfault() {}
void register_hid() {}
void register_network() {}
void register_misc() {}
void register_audio() {}
void register_vi_nv() {}

}  // namespace zolt::services
