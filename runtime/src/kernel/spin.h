// Spin hints and the busy-mutex replacement: guest code that waits by
// spinning (WFE and YIELD loops, the SDK's busy mutex) hands the host
// processor to the thread it waits for instead of starving it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/ctx.h"

namespace zolt::kernel {

// Filled by install_spin_hint; the code that runs the guest's WFE and YIELD
// calls it with the hint kind (1 asks for an immediate yield).
extern std::atomic<void (*)(int)> nx_spin_hook;

// [sched] spin_yield.
void install_spin_hint();
// [sched] busy_mutex_hle: replaces nn::os::LockBusyMutex with host code.
void install_busy_mutex_hle();

void spin_hint(int kind);
// Called in place of the guest's lock routine, mutex address in x0.
void lock_busy_mutex(Ctx* ctx);

constexpr const char* kLockBusyMutexSymbol = "_ZN2nn2os13LockBusyMutexEPNS0_13BusyMutexTypeE";
// Thread-local region: the u16 count of busy mutexes the thread holds.
constexpr uint64_t kTlrBusyCount = 0x100;
// Busy mutex: the u32 lock word, 0 free and 1 held.
constexpr uint64_t kBusyMutexLockWord = 16;

namespace detail {
// Spin hints of the calling thread so far.
uint32_t spin_count();
// Host yields and sleeps the calling thread's busy-mutex waits took.
struct BusyWaitStats {
  uint64_t spins = 0, yields = 0, sleeps = 0;
};
BusyWaitStats busy_wait_stats();
}  // namespace detail

}  // namespace zolt::kernel
