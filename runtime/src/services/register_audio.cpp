// The audio family's registration: the renderer's ports first, then
// audio-out and audio-in.
#include "services/audio_out/audio_out.h"
#include "services/audren/audren_service.h"
#include "services/services.h"

namespace zolt::services {

void register_audio() {
  register_audren();
  register_audio_out();
}

}  // namespace zolt::services
