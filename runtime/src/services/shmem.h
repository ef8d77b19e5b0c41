// A block of guest kernel-region memory that a service hands to the game
// as shared-memory handles. Write it through the kernel object's Writer.
#pragma once

#include <cstdint>
#include <memory>

namespace zolt::kernel {
class KSharedMemory;
}

namespace zolt::services {

class ServiceSharedMemory {
 public:
  // `size` is rounded up to 4 KiB; without room in the kernel region the
  // object is null (logged) and every handle is 0.
  ServiceSharedMemory(uint64_t size, const char* name);

  // A new handle to the one kernel object, or 0 when it is null or the
  // handle table is full; all handles map the same memory.
  uint32_t new_handle() const;

  // Null when the memory could not be had.
  const std::shared_ptr<kernel::KSharedMemory>& object() const { return memory_; }
  explicit operator bool() const { return memory_ != nullptr; }
  // The rounded size in bytes; 0 when null.
  uint64_t size() const;

 private:
  std::shared_ptr<kernel::KSharedMemory> memory_;
};

}  // namespace zolt::services
