// The test harness and frame-time stepping as the runtime and the kernel
// see them. Without a harness run the clock is the host's: no virtual
// ticks, no virtual sleeps, no stepping by supervisor calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct Ctx;

namespace zolt::tt {

void init();
void shutdown();

// Crash-handler and watchdog callbacks of a harness run.
void on_crash_report(const char* report, uint64_t user);
void on_freeze(const char* report, uint64_t user);
// The frame listener of the diagnostics' frame tick.
void tick_listener();

// True while the harness drives the game with a deterministic clock.
bool deterministic();
// With the deterministic clock: advances it, stores the new value, true.
bool virtual_tick(uint64_t* out);
// With the deterministic clock: accounts the sleep, true (the caller must
// not sleep). Otherwise false and the caller sleeps for real.
bool virtual_sleep(int64_t ns);
// Random bytes: seeded in a scripted run, else from the host.
void rng_fill(void* out, size_t n);

namespace detail {
// Non-zero: the dispatcher calls on_svc before every supervisor call.
extern std::atomic<uint32_t> svc_every;
void on_svc(Ctx* ctx);
}  // namespace detail

}  // namespace zolt::tt

namespace zolt::timestep {

void init();
void shutdown();

}  // namespace zolt::timestep
