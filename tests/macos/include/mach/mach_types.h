// The Mach types the sources name (<mach/port.h>, <mach/kern_return.h>,
// <mach/vm_types.h>, <mach/message.h>): ports are 32-bit names, kernel
// results ints, virtual addresses and sizes 64-bit.
#pragma once
#include <stdint.h>
typedef unsigned int natural_t;
typedef int integer_t;
// Tasks, threads, maps and memory entries are all aliases of this one integer type, so the
// compiler does not notice when one is passed for another.
typedef natural_t mach_port_t;
typedef mach_port_t mach_port_name_t;
typedef mach_port_t thread_t;
typedef mach_port_t thread_act_t;
typedef mach_port_t task_t;
typedef mach_port_t vm_map_t;
typedef mach_port_t vm_map_read_t;
typedef mach_port_t mem_entry_name_port_t;
typedef thread_act_t* thread_act_array_t;
typedef int kern_return_t;
typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_size_t;
typedef uint64_t mach_vm_offset_t;
typedef uint64_t memory_object_size_t;
typedef uint64_t memory_object_offset_t;
// Pointer-sized, while the mach_vm_ types are 64-bit on any target; the two agree in width only in
// a 64-bit build.
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_offset_t;
typedef uintptr_t vm_size_t;
typedef int vm_prot_t;
typedef unsigned int vm_inherit_t;
typedef int vm_region_flavor_t;
typedef int* vm_region_info_t;
// In the info and state calls this counts 4-byte units, not bytes.
typedef natural_t mach_msg_type_number_t;
typedef natural_t thread_flavor_t;
typedef natural_t* thread_state_t;
typedef natural_t* thread_info_t;
typedef natural_t thread_policy_flavor_t;
typedef integer_t* thread_policy_t;
typedef natural_t task_flavor_t;
typedef integer_t* task_info_t;
typedef mach_port_t ipc_space_t;
typedef mach_port_t host_t;
// The name that stands for no port; a handle can start with it to show that it holds nothing.
#define MACH_PORT_NULL ((mach_port_t)0)
