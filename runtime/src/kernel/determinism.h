// What a test harness run changes in the kernel: the system counter and
// sleeps on a virtual clock, seeded random bytes, and a call before every
// supervisor call. The harness installs it; without it the clock and the
// random bytes are the host's.
#pragma once

#include <cstddef>
#include <cstdint>

struct Ctx;

namespace zolt::kernel {

struct Determinism {
  // True while the run is deterministic.
  bool (*deterministic)() = nullptr;
  // With the virtual clock: advances it, stores the new value, true.
  bool (*virtual_tick)(uint64_t* out) = nullptr;
  // With the virtual clock: accounts the sleep, true (the caller must not
  // sleep). Otherwise false and the caller sleeps for real.
  bool (*virtual_sleep)(int64_t ns) = nullptr;
  // Fills all `n` bytes: seeded in a deterministic run, else the host's.
  void (*random_bytes)(void* out, size_t n) = nullptr;
};

// Replaces what was installed; an empty record goes back to the host.
void set_determinism(const Determinism& determinism);

bool deterministic();
bool virtual_tick(uint64_t* out);
bool virtual_sleep(int64_t ns);
void random_bytes(void* out, size_t n);

// The host's random source: fills all `n` bytes.
void host_random_bytes(void* out, size_t n);

// Called before every supervisor call while set; null stops it.
void set_svc_observer(void (*observer)(Ctx* ctx));

}  // namespace zolt::kernel
