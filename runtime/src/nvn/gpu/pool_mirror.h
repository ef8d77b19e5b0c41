// Device-local mirrors of imported pools, kept per 4 KiB page: reads of
// vertex, index and uniform data bind the mirror where every page is valid
// (copied and not written by the CPU since, as the write watch tells), and
// queue the other pages for copying at the next submission start. Pages
// the CPU keeps rewriting turn hot and stay in the pool for a while.
#pragma once

#include <volk.h>

#include <cstdint>
#include <string>

#include "nvn/gpu/pools.h"

namespace zolt::nvn::be::gpu {

struct PoolGpu;
struct Mirror;

// Like resolve_buffer, but may answer a mirror chunk; kind 0 vertex,
// 1 index, 2 uniform.
BufRef resolve_read(uint64_t address, uint64_t size, int kind);
// Records copies that make the range's mirror pages valid; true when the
// range can be read from the mirror. `bytes` gets the bytes copied.
bool mirror_fill(VkCommandBuffer cmd, uint64_t address, uint64_t size, uint64_t* bytes);
// GPU-written data of the range matches in pool and mirror again.
void mirror_span_written(uint64_t address, uint64_t size);
void mirror_destroy(PoolGpu* gpu);
// Whether mirrors are on for this submission.
bool mirrors_on();

struct MirrorBudget {
  uint64_t cap = 0;
  std::string reason;
  std::string suffix;
};
struct MirrorStats {
  size_t mirrors = 0;
  uint64_t bytes = 0;
  uint64_t copied = 0;
  int64_t dev_binds = 0;
  int64_t host_binds = 0;
  uint64_t hot_pages = 0;
  uint64_t arms_deferred = 0;
};
MirrorStats mirror_stats();

// The GPU wrote pool memory: its mirror pages are invalid. True when one
// of them was valid.
bool note_mirror_write(uint64_t address, uint64_t size);
void mirror_reset_settings();

namespace detail {
// The budget from [nvn] pool_mirror_mb (`set`, `mb`) or the device.
MirrorBudget decide_mirror_budget(bool set, int64_t mb, bool has_device, uint32_t device_type,
                                  uint64_t largest_local_heap);

// One page's reuse state, and what a CPU write seen at `present` does to it.
struct PageHeat {
  uint32_t copy_stamp = 0;
  bool bound = false;
  uint8_t rewrites = 0;
  uint8_t hot_level = 0;
  uint32_t hot_until = 0;
};
// True when the page turned hot now (it was not hot before).
bool note_cpu_write(PageHeat& page, uint32_t present, bool hot_used);
}  // namespace detail

}  // namespace zolt::nvn::be::gpu
