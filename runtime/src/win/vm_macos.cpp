// The macOS forms of virtual memory's host needs: the task's regions from
// mach_vm_region, placement by address hint (the kernel puts a mapping
// elsewhere when the hint is taken), the fault-safe copy of
// mach_vm_read_overwrite on the own task, a POSIX shared-memory object
// unlinked at once behind sections, VM_INHERIT_NONE for children, and the
// figures of task_info(TASK_VM_INFO).
#include "win/vm_host.h"

#include <errno.h>
#include <fcntl.h>
#include <mach/mach.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace zwin {

std::vector<HostRegion> host_regions() {
  std::vector<HostRegion> out;
  mach_vm_address_t at = 0;
  for (;;) {
    mach_vm_size_t size = 0;
    vm_region_basic_info_data_64_t info{};
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    mach_port_t object = MACH_PORT_NULL;
    if (mach_vm_region(mach_task_self(), &at, &size, VM_REGION_BASIC_INFO_64, reinterpret_cast<vm_region_info_t>(&info),
                       &count, &object) != KERN_SUCCESS) {
      break;  // no region at or above `at`
    }
    const int prot = ((info.protection & VM_PROT_READ) ? PROT_READ : 0) |
                     ((info.protection & VM_PROT_WRITE) ? PROT_WRITE : 0) |
                     ((info.protection & VM_PROT_EXECUTE) ? PROT_EXEC : 0);
    out.push_back(HostRegion{at, at + size, prot, info.shared != 0});
    at += size;
  }
  return out;
}

// Without MAP_FIXED the address is a hint the kernel keeps when it is free.
void* map_no_replace(void* at, size_t size, int prot, int flags, int fd, off_t offset) {
  return ::mmap(at, size, prot, flags, fd, offset);
}

bool copy_no_fault(void* dst, const void* src, size_t len) {
  mach_vm_size_t done = 0;
  const kern_return_t r =
      mach_vm_read_overwrite(mach_task_self(), reinterpret_cast<mach_vm_address_t>(src), len,
                             reinterpret_cast<mach_vm_address_t>(dst), &done);
  return r == KERN_SUCCESS && done == len;
}

// Named once, unlinked at once: only the descriptor keeps it.
int anonymous_memory_file() {
  static std::atomic<unsigned> serial{0};
  char name[64];
  std::snprintf(name, sizeof name, "/zwin.%d.%u", static_cast<int>(::getpid()), serial.fetch_add(1));
  const int fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return -1;
  ::shm_unlink(name);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void keep_from_children(void* at, size_t size) { ::minherit(at, size, VM_INHERIT_NONE); }

bool memory_figures(uint64_t* resident, uint64_t* peak, uint64_t* footprint) {
  task_vm_info_data_t info{};
  mach_msg_type_number_t count = TASK_VM_INFO_COUNT;
  if (task_info(mach_task_self(), TASK_VM_INFO, reinterpret_cast<task_info_t>(&info), &count) != KERN_SUCCESS) {
    return false;
  }
  *resident = info.resident_size;
  *peak = info.resident_size_peak;
  *footprint = info.phys_footprint;
  return true;
}

}  // namespace zwin
