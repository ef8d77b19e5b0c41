// Kernel synchronisation for guest threads: waits on kernel objects, the
// guest mutex hand-over, condition variables on process-wide keys and the
// address arbiter. Every operation runs under the one kernel lock; a
// blocked thread sleeps on its own condition variable.
#pragma once

#include <cstdint>
#include <string>

#include "win/sync.h"

namespace zolt::kernel {

class KThread;

// Bit 30 of a guest mutex word: other threads wait for it.
constexpr uint32_t kMutexWaitersBit = 0x40000000;
constexpr int kMaxWaitHandles = 64;

// Timeouts: negative waits without limit, 0 polls, positive is relative ns.
uint32_t wait_synchronization(const uint32_t* handles, int count, int64_t timeout_ns, int* index);
uint32_t cancel_synchronization(uint32_t thread_handle);
uint32_t arbitrate_lock(uint32_t owner_handle, uint64_t mutex_addr, uint32_t tag);
uint32_t arbitrate_unlock(uint64_t mutex_addr);
uint32_t wait_process_wide_key(uint64_t mutex_addr, uint64_t key_addr, uint32_t tag, int64_t timeout_ns);
uint32_t signal_process_wide_key(uint64_t key_addr, int count);
uint32_t wait_for_address(uint64_t addr, uint32_t type, int32_t value, int64_t timeout_ns);
uint32_t signal_to_address(uint64_t addr, uint32_t type, int32_t value, int32_t count);

// Whoever signals a kernel object outside the supervisor calls: every
// thread inside WaitSynchronization checks its objects again.
void notify_waitable_changed();
// The hook runs about every 10 ms, with the kernel lock released, while the
// host thread `host_tid` is blocked in a kernel wait. (0, null) removes it.
void set_blocked_hook(uint32_t host_tid, void (*fn)());
// Text for freeze reports; never blocks on the kernel lock.
std::string sync_wait_report();

namespace detail {

extern SRWLOCK g_k;

// The kernel clock: the guest system counter in nanoseconds.
int64_t kernel_now_ns();
// The one place a thread sleeps; entered and left with the kernel lock held.
void sleep_rem_locked(KThread& thread, int64_t ns);
// True when woken, false when the time ran out; kernel lock held.
bool block_on_wake(KThread& thread, int64_t timeout_ns);
void thread_mark_exited(KThread& thread);
// The hook when it is installed for the calling host thread, else null.
void (*blocked_hook_here())();

}  // namespace detail

}  // namespace zolt::kernel
