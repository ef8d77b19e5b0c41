// The macOS form of the address wait: os_sync (macOS 14.4), its timeout on
// the Mach absolute-time clock in nanoseconds.
#include "win/sync.h"

#include <errno.h>
#include <os/os_sync_wait_on_address.h>

#include <cstdint>

namespace zwin {

int wait_address(const void* addr, uint32_t expected, uint64_t timeout_ns) {
  void* word = const_cast<void*>(addr);
  const int r = timeout_ns == UINT64_MAX
                    ? os_sync_wait_on_address(word, expected, 4, OS_SYNC_WAIT_ON_ADDRESS_NONE)
                    : os_sync_wait_on_address_with_timeout(word, expected, 4, OS_SYNC_WAIT_ON_ADDRESS_NONE,
                                                           OS_CLOCK_MACH_ABSOLUTE_TIME, timeout_ns);
  // A count of the waiters left, or -1 with errno (ETIMEDOUT, EINTR...).
  return r >= 0 ? 0 : errno;
}

void wake_address(const void* addr, size_t size, bool all) {
  void* word = const_cast<void*>(addr);
  // ENOENT (nobody waits) is no failure here.
  if (all) {
    os_sync_wake_by_address_all(word, size, OS_SYNC_WAKE_BY_ADDRESS_NONE);
  } else {
    os_sync_wake_by_address_any(word, size, OS_SYNC_WAKE_BY_ADDRESS_NONE);
  }
}

}  // namespace zwin
