// The memory supervisor calls: the game's heap, page permissions and
// attributes, stack aliases (MapMemory), QueryMemory and the cache calls.
// The shared, transfer and physical memory calls of the same group live in
// shmem.h; both share the memory-SVC mutex.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/ctx.h"

namespace zolt {

// The 40-byte record QueryMemory writes to guest memory.
struct MemoryInfo {
  uint64_t base;
  uint64_t size;
  uint32_t state;
  uint32_t attribute;  // 0x10: the block overlaps a permission-locked range
  uint32_t perm;
  uint32_t ipc_refs;
  uint32_t device_refs;
  uint32_t padding;
};
static_assert(sizeof(MemoryInfo) == 40);

// The heap size SetHeapSize last set; 0 while no heap exists.
uint64_t svc_current_heap_size();
// [memory] app_memory_mb when above 0, else the console model's figure.
uint64_t svc_total_memory();
// The sum of the loaded guest modules' sizes.
uint64_t svc_module_bytes();

void svc_set_heap_size(Ctx* ctx);
void svc_set_memory_permission(Ctx* ctx);
void svc_set_memory_attribute(Ctx* ctx);
void svc_set_gpu_memory_attribute(Ctx* ctx);
void svc_map_memory(Ctx* ctx);
void svc_unmap_memory(Ctx* ctx);
void svc_query_memory(Ctx* ctx);
void svc_flush_entire_data_cache(Ctx* ctx);
void svc_flush_data_cache(Ctx* ctx);

namespace detail {
// Serialises the memory calls' records; taken before any address-space lock.
std::mutex& memory_svc_mutex();
// The refusal line every memory call logs.
void memory_refusal(const char* name, uint32_t result, uint64_t a, uint64_t b, uint64_t c);
}  // namespace detail

}  // namespace zolt
