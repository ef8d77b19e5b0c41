// The game's door to the audio renderer: the ports "audren:u" and "aud:u",
// the renderer manager interface, one IAudioRenderer per open session and
// the audio device interface.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services {

// Adds "audren:u" and "aud:u".
void register_audren();
std::shared_ptr<ipc::Service> make_audren();
std::shared_ptr<ipc::Service> make_aud_user();

}  // namespace zolt::services
