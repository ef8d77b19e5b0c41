// The Linux form of the address wait: futex.
#include "win/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace {

// The lock and condition-variable words are private to the process.
long futex(const void* addr, int op, uint32_t val, const timespec* timeout) {
  return syscall(SYS_futex, addr, op | FUTEX_PRIVATE_FLAG, val, timeout, nullptr, 0);
}

}  // namespace

namespace zwin {

int wait_address(const void* addr, uint32_t expected, uint64_t timeout_ns) {
  timespec ts;
  const timespec* tp = nullptr;
  if (timeout_ns != UINT64_MAX) {
    ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000ull);
    tp = &ts;
  }
  if (futex(addr, FUTEX_WAIT, expected, tp) == 0) return 0;
  return errno;
}

void wake_address(const void* addr, size_t /*size*/, bool all) {
  futex(addr, FUTEX_WAKE, all ? INT_MAX : 1, nullptr);
}

}  // namespace zwin
