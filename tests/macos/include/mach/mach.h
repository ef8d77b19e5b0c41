// The Mach calls of <mach/mach.h> the host layer uses: the task's own
// port, thread control and state (thread_act.h), the task's threads and
// facts (task.h, task_info.h), port rights, and Mach virtual memory
// (mach_vm.h, vm_prot.h, vm_statistics.h, vm_region.h). Signatures and
// names are those of Apple's Kernel reference; the numeric values of
// flavours, flags and results are those the open-source kernel headers
// publish (KERN_SUCCESS 0 and the protection bits are also documented).
#pragma once
#include <mach/mach_types.h>

#define KERN_SUCCESS 0
#define KERN_INVALID_ADDRESS 1
#define KERN_PROTECTION_FAILURE 2
#define KERN_NO_SPACE 3
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5
#define KERN_RESOURCE_SHORTAGE 6
#define KERN_NOT_SUPPORTED 46
#define KERN_OPERATION_TIMED_OUT 49

// These are or-able bits: VM_PROT_DEFAULT comes to 3 and VM_PROT_ALL to 7.
#define VM_PROT_NONE ((vm_prot_t)0x00)
#define VM_PROT_READ ((vm_prot_t)0x01)
#define VM_PROT_WRITE ((vm_prot_t)0x02)
#define VM_PROT_EXECUTE ((vm_prot_t)0x04)
#define VM_PROT_DEFAULT (VM_PROT_READ | VM_PROT_WRITE)
#define VM_PROT_ALL (VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE)
#define VM_INHERIT_SHARE ((vm_inherit_t)0)
#define VM_INHERIT_COPY ((vm_inherit_t)1)
#define VM_INHERIT_NONE ((vm_inherit_t)2)
// Zero, so it cannot be tested with &: a request is fixed exactly when the VM_FLAGS_ANYWHERE bit
// is clear. Only with VM_FLAGS_OVERWRITE added may a fixed request replace what is already mapped
// there.
#define VM_FLAGS_FIXED 0x0000
#define VM_FLAGS_ANYWHERE 0x0001
#define VM_FLAGS_OVERWRITE 0x4000
// Or-ed into the permission argument of mach_make_memory_entry_64, above the protection bits: with
// read and write it gives 0x020003.
#define MAP_MEM_NAMED_CREATE 0x020000
#define MAP_MEM_VM_SHARE 0x400000
#define MACH_PORT_RIGHT_SEND 0

struct vm_region_basic_info_64 {
  vm_prot_t protection;
  vm_prot_t max_protection;
  vm_inherit_t inheritance;
  unsigned int shared;
  unsigned int reserved;
  memory_object_offset_t offset;
  unsigned int behavior;
  unsigned short user_wired_count;
};
typedef struct vm_region_basic_info_64 vm_region_basic_info_data_64_t;
typedef struct vm_region_basic_info_64* vm_region_basic_info_64_t;
#define VM_REGION_BASIC_INFO_64 9
#define VM_REGION_BASIC_INFO_COUNT_64 \
  ((mach_msg_type_number_t)(sizeof(vm_region_basic_info_data_64_t) / sizeof(int)))

// task_info(TASK_VM_INFO): the fields read here; Apple documents the
// flavour and the phys_footprint figure, not the whole layout, which
// holds more fields after these in the SDK.
struct task_vm_info {
  mach_vm_size_t virtual_size;
  // Two 4-byte fields side by side fill 8 bytes, so the 64-bit fields after them follow without
  // padding.
  integer_t region_count;
  integer_t page_size;
  mach_vm_size_t resident_size;
  mach_vm_size_t resident_size_peak;
  mach_vm_size_t device;
  mach_vm_size_t device_peak;
  mach_vm_size_t internal;
  mach_vm_size_t internal_peak;
  mach_vm_size_t external;
  mach_vm_size_t external_peak;
  mach_vm_size_t reusable;
  mach_vm_size_t reusable_peak;
  mach_vm_size_t purgeable_volatile_pmap;
  mach_vm_size_t purgeable_volatile_resident;
  mach_vm_size_t purgeable_volatile_virtual;
  mach_vm_size_t compressed;
  mach_vm_size_t compressed_peak;
  mach_vm_size_t compressed_lifetime;
  // Lies at byte 144 (16, then sixteen 8-byte fields). A field added, dropped or resized above
  // would make this read another figure.
  mach_vm_size_t phys_footprint;
};
typedef struct task_vm_info task_vm_info_data_t;
#define TASK_VM_INFO 22
// Counted in 4-byte units, not bytes: 152 / 4 = 38. The count tells the kernel how much of its
// longer structure fits here.
#define TASK_VM_INFO_COUNT ((mach_msg_type_number_t)(sizeof(task_vm_info_data_t) / sizeof(natural_t)))

// thread_info(THREAD_BASIC_INFO).
struct time_value {
  // A time is the sum of both fields: 1 and 500000 mean 1.5 seconds.
  integer_t seconds;
  integer_t microseconds;
};
typedef struct time_value time_value_t;
struct thread_basic_info {
  time_value_t user_time;
  time_value_t system_time;
  integer_t cpu_usage;
  integer_t policy;
  integer_t run_state;
  integer_t flags;
  integer_t suspend_count;
  integer_t sleep_time;
};
typedef struct thread_basic_info thread_basic_info_data_t;
typedef struct thread_basic_info* thread_basic_info_t;
#define THREAD_BASIC_INFO 3
// Two 8-byte times and six 4-byte fields make 40 bytes, a count of 10.
#define THREAD_BASIC_INFO_COUNT ((mach_msg_type_number_t)(sizeof(thread_basic_info_data_t) / sizeof(natural_t)))

// thread_get_state(ARM_THREAD_STATE64): struct __darwin_arm_thread_state64
// of <sys/ucontext.h>.
#include <sys/ucontext.h>
// The same struct is the __ss member of a signal handler's machine state, so the
// arm_thread_state64_get_ accessors work on both.
typedef struct __darwin_arm_thread_state64 arm_thread_state64_t;
#define ARM_THREAD_STATE64 6
// 33 registers of 8 bytes, then __cpsr and __pad, make 272 bytes, a count of 68.
#define ARM_THREAD_STATE64_COUNT ((mach_msg_type_number_t)(sizeof(arm_thread_state64_t) / sizeof(natural_t)))

#ifdef __cplusplus
extern "C" {
#endif
extern mach_port_t mach_task_self_;
// Reads a variable and takes no new reference, so its result must not be released.
#define mach_task_self() mach_task_self_
// Unlike mach_task_self, each call adds a reference to the port, which the caller gives back with
// mach_port_deallocate.
mach_port_t mach_thread_self(void);
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);

// Suspensions are counted, so each needs its own thread_resume. The thread may stop while holding
// a lock, even the allocator's; whoever suspended it must not wait for that lock before resuming
// it.
kern_return_t thread_suspend(thread_act_t thread);
kern_return_t thread_resume(thread_act_t thread);
// `count` goes in as the room in `info` and comes back as the amount filled, so set it again
// before each call.
kern_return_t thread_info(thread_act_t thread, thread_flavor_t flavor, thread_info_t info,
                          mach_msg_type_number_t* count);
kern_return_t thread_get_state(thread_act_t thread, thread_flavor_t flavor, thread_state_t state,
                               mach_msg_type_number_t* count);
// The kernel allocates the array in the caller's address space and gives a reference to each port.
// The caller releases every port, then the array with vm_deallocate; 5 threads take 5 * 4 = 20
// bytes.
kern_return_t task_threads(task_t task, thread_act_array_t* threads, mach_msg_type_number_t* count);
kern_return_t task_info(task_t task, task_flavor_t flavor, task_info_t info, mach_msg_type_number_t* count);

kern_return_t mach_vm_allocate(vm_map_t target, mach_vm_address_t* address, mach_vm_size_t size, int flags);
kern_return_t mach_vm_deallocate(vm_map_t target, mach_vm_address_t address, mach_vm_size_t size);
// `address` is read as the wanted place and written with the one used. With `copy` zero the
// mapping shares the object's pages; otherwise writes stay private to it.
kern_return_t mach_vm_map(vm_map_t target, mach_vm_address_t* address, mach_vm_size_t size, mach_vm_offset_t mask,
                          int flags, mem_entry_name_port_t object, memory_object_offset_t offset, int copy,
                          vm_prot_t cur_protection, vm_prot_t max_protection, vm_inherit_t inheritance);
// A nonzero `set_maximum` changes the ceiling instead of only the current protection, and a
// lowered ceiling cannot be raised again.
kern_return_t mach_vm_protect(vm_map_t target, mach_vm_address_t address, mach_vm_size_t size, int set_maximum,
                              vm_prot_t new_protection);
// An address in a gap yields the next region above it, with `address` moved to that region's
// start. Compare it with the address asked for before taking that one as mapped.
kern_return_t mach_vm_region(vm_map_read_t target, mach_vm_address_t* address, mach_vm_size_t* size,
                             vm_region_flavor_t flavor, vm_region_info_t info, mach_msg_type_number_t* count,
                             mach_port_t* object_name);
// Copies into a buffer the caller already owns, passed as an integer address. An unreadable source
// gives an error result instead of a fault.
kern_return_t mach_vm_read_overwrite(vm_map_read_t target, mach_vm_address_t address, mach_vm_size_t size,
                                     mach_vm_address_t data, mach_vm_size_t* out_size);
kern_return_t mach_make_memory_entry_64(vm_map_t target, memory_object_size_t* size, memory_object_offset_t offset,
                                        vm_prot_t permission, mach_port_t* object_handle, mem_entry_name_port_t parent);
kern_return_t vm_deallocate(vm_map_t target, vm_address_t address, vm_size_t size);
// Set at run time: ARM64 Macs use 16384-byte pages, so 4096 must not be assumed.
extern vm_size_t vm_page_size;
#ifdef __cplusplus
}
#endif
#include <mach/thread_policy.h>
