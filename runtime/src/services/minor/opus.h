// "hwopus": Opus decoders that decode silence. Each packet's table of
// contents says how many samples it stands for; the game gets that many
// zero samples, so its audio timing holds while Opus sounds stay silent.
#pragma once

#include <cstdint>
#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::minor {

std::shared_ptr<ipc::Service> make_hwopus();  // "hwopus"

// Samples per channel that an Opus packet of `size` bytes decodes to at
// `rate`; 0 for an empty packet or a code-3 packet without its count byte.
uint32_t opus_packet_samples(const uint8_t* packet, uint32_t size, uint32_t rate);

}  // namespace zolt::services::minor
