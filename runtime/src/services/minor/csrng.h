// "csrng": random bytes for the game, from the host's secure source, or
// from the test harness's seeded stream in a deterministic run.
#pragma once

#include <cstddef>
#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::minor {

std::shared_ptr<ipc::Service> make_csrng();

// The host's secure random source: fills all `size` bytes.
void host_random_fill(void* out, size_t size);

namespace detail {
using RandomSource = void (*)(void* out, size_t size);
// Replaces the host source (null puts it back).
void set_random_source(RandomSource source);
}  // namespace detail

}  // namespace zolt::services::minor
