/*
 * Allocates one kernel shared-memory object up front and gives out handles to it; a failed
 * allocation is logged once and from then on shows as handle 0 and size 0.
 */
#include "services/shmem.h"

#include "core/log.h"
#include "kernel/kobject.h"
#include "kernel/shmem.h"

namespace zolt::services {

ServiceSharedMemory::ServiceSharedMemory(uint64_t size, const char* name)
    : memory_(kernel::KSharedMemory::create(size, name ? name : "", nullptr)) {
  if (!memory_) {
    logf(LogLevel::error, "services", "shared memory '%s' (%llu bytes): kernel region exhausted", name ? name : "",
         static_cast<unsigned long long>(size));
  }
}

uint32_t ServiceSharedMemory::new_handle() const { return memory_ ? kernel::handle_add(memory_) : 0; }

uint64_t ServiceSharedMemory::size() const { return memory_ ? memory_->size : 0; }

}  // namespace zolt::services
