#include "services/shmem.h"

#include "core/log.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/shmem.h"

namespace zolt::services {

ServiceSharedMemory::ServiceSharedMemory(uint64_t size, const char* name) {
  const char* label = name ? name : "";
  // Guard the rounding against wrapping for absurd sizes.
  const uint64_t rounded = size > UINT64_MAX - 4095 ? 0 : (size + 4095) & ~uint64_t{4095};
  const uint64_t home = rounded ? mem::alloc_kernel(rounded, 4096) : 0;
  if (home == 0) {
    logf(LogLevel::error, "services", "shared memory '%s' (%llu bytes): kernel region exhausted", label,
         static_cast<unsigned long long>(size));
    return;
  }
  memory_ = std::make_shared<kernel::KSharedMemory>(rounded, home, label);
}

uint32_t ServiceSharedMemory::new_handle() const { return memory_ ? kernel::handle_add(memory_) : 0; }

uint64_t ServiceSharedMemory::size() const { return memory_ ? memory_->size : 0; }

}  // namespace zolt::services
