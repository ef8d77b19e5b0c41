// The audio-out and audio-in services: the manager ports "audout:u" and
// "audin:u" and their per-stream interfaces "IAudioOut" and "IAudioIn".
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services {

// Adds the ports "audout:u" and "audin:u".
void register_audio_out();
// New manager objects, as "aud:u" hands them out.
std::shared_ptr<ipc::Service> audio_out_manager();
std::shared_ptr<ipc::Service> audio_in_manager();

}  // namespace zolt::services
