// The process-wide map from GPU addresses to the memory pools that hold
// them, asked on every buffer and texture binding, and the placement
// statistics that show how full the game's pools get.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zolt::nvn::gpu {

class MemoryPool;

struct PoolHit {
  MemoryPool* pool = nullptr;
  uint64_t offset = 0;
};

// Raised by every registration and removal; invalidates the lookup caches.
extern std::atomic<uint64_t> g_pool_gen;

// A later pool at the same GPU address replaces the earlier one.
void pool_register(MemoryPool* pool);
// Removes the pool's entry only when it still names this pool.
void pool_unregister(MemoryPool* pool);
// {null, 0} when no pool holds the address.
PoolHit pool_lookup(uint64_t gpu_address);

// An object (a buffer, a texture with its size and format) was placed in
// `pool`; logs when the placed objects cross a fill threshold of a large pool.
void pool_note_placement(MemoryPool* pool, uint64_t offset, uint64_t size, const char* what, int width, int height,
                         int format);
// The section that crash and freeze reports append.
std::string pool_fill_report();

}  // namespace zolt::nvn::gpu
