// Address waits of <os/os_sync_wait_on_address.h> (macOS 14.4): wait while
// a word holds a value, wake one or all waiters. The flag values are not
// published: the documentation names OS_SYNC_WAIT_ON_ADDRESS_NONE and
// OS_SYNC_WAKE_BY_ADDRESS_NONE (0) and the clock OS_CLOCK_MACH_ABSOLUTE_TIME.
#pragma once
#include <stddef.h>
#include <stdint.h>
typedef uint32_t os_sync_wait_on_address_flags_t;
typedef uint32_t os_sync_wake_by_address_flags_t;
typedef uint32_t os_clockid_t;
#define OS_SYNC_WAIT_ON_ADDRESS_NONE ((os_sync_wait_on_address_flags_t)0)
#define OS_SYNC_WAIT_ON_ADDRESS_SHARED ((os_sync_wait_on_address_flags_t)1)
#define OS_SYNC_WAKE_BY_ADDRESS_NONE ((os_sync_wake_by_address_flags_t)0)
#define OS_SYNC_WAKE_BY_ADDRESS_SHARED ((os_sync_wake_by_address_flags_t)1)
#define OS_CLOCK_MACH_ABSOLUTE_TIME ((os_clockid_t)32)
#ifdef __cplusplus
extern "C" {
#endif
int os_sync_wait_on_address(void* addr, uint64_t value, size_t size, os_sync_wait_on_address_flags_t flags);
int os_sync_wait_on_address_with_timeout(void* addr, uint64_t value, size_t size,
                                         os_sync_wait_on_address_flags_t flags, os_clockid_t clockid,
                                         uint64_t timeout_ns);
int os_sync_wake_by_address_any(void* addr, size_t size, os_sync_wake_by_address_flags_t flags);
int os_sync_wake_by_address_all(void* addr, size_t size, os_sync_wake_by_address_flags_t flags);
#ifdef __cplusplus
}
#endif
