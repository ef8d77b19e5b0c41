// The registration functions of the service modules that are not built
// yet: each registers nothing, so their ports answer as stubs.
#include "services/audio_out/audio_out.h"
#include "services/services.h"

namespace zolt::services {

void register_audio() { register_audio_out(); }

}  // namespace zolt::services
