// Device-local mirrors of imported pools, kept per 4 KiB page: reads of
// vertex, index and uniform data bind the mirror where every page is valid
// (copied and not written by the CPU since, as the write watch tells), and
// queue the other pages for copying at the next submission start. Pages
// the CPU keeps rewriting turn hot and stay in the pool for a while.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gfx/vk_device.h"
#include "nvn/gpu/pools.h"

namespace zolt::mem::ww {
struct Region;
}

namespace zolt::nvn::gpu {

struct PoolGpu;

// One bit per page, set and read from any thread.
class PageBits {
 public:
  void resize(uint64_t pages) {
    words_ = std::make_unique<std::atomic<uint64_t>[]>((pages + 63) / 64);
    pages_ = pages;
  }
  bool test(uint64_t p) const { return p < pages_ && (words_[p / 64].load(std::memory_order_acquire) >> (p % 64)) & 1; }
  void set(uint64_t p) {
    if (p < pages_) words_[p / 64].fetch_or(1ull << (p % 64), std::memory_order_acq_rel);
  }
  void clear(uint64_t p) {
    if (p < pages_) words_[p / 64].fetch_and(~(1ull << (p % 64)), std::memory_order_acq_rel);
  }
  bool any(uint64_t first, uint64_t last) const {
    for (uint64_t p = first; p <= last && p < pages_; ++p)
      if (test(p)) return true;
    return false;
  }
  // The word holding the bits of pages [first, last] and in `mask` which
  // they are, for a caller that asks of the same pages again and again;
  // null when they span two words or pass the end. Lives until resize.
  const std::atomic<uint64_t>* word(uint64_t first, uint64_t last, uint64_t* mask) const {
    if (first > last || last >= pages_ || first / 64 != last / 64) return nullptr;
    *mask = (~0ull >> (63 - last % 64)) & (~0ull << (first % 64));
    return &words_[first / 64];
  }

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  uint64_t pages_ = 0;
};

namespace detail {
// One page's reuse state, and what a CPU write seen at `present` does to it.
struct PageHeat {
  uint32_t copy_stamp = 0;
  bool bound = false;
  uint8_t rewrites = 0;
  uint8_t hot_level = 0;
  uint32_t hot_until = 0;
};
}  // namespace detail

// The device-local copy of one pool. Render thread only, but for the two
// bitmaps the compute-out tracker shares with game threads.
struct Mirror {
  std::vector<gfx::Buffer> chunks;
  PoolGpu* gpu = nullptr;
  zolt::mem::ww::Region* region = nullptr;
  uint64_t pages = 0;
  std::vector<uint8_t> wanted;
  std::vector<detail::PageHeat> heat;
  bool pending = false;
  uint64_t want_min = ~0ull;
  uint64_t want_max = 0;
  uint32_t flags = 0;
  uint64_t written_after_copy = 0;
  int64_t copied_pages = 0;
  uint64_t size = 0;
  // Pages a compute-out entry covers, and pages the CPU asked to read.
  PageBits gpu_written;
  PageBits cpu_read;
};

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
  // By kind (vertex, index, uniform): binds from the mirror, from the pool,
  // not eligible.
  int64_t binds[3][3] = {};
  // Outside a pool, over 64 MiB, pool without a copy, across two chunks, no chunk.
  int64_t not_eligible[5] = {};
  // By kind (storage, stream-out, image copy, update, fill, copy): calls, pages.
  int64_t writes[6][2] = {};
};
MirrorStats mirror_stats();
// Running totals, from any thread: bytes copied in, arms deferred, bytes of
// every chunk ever made.
struct MirrorTotals {
  uint64_t copied = 0;
  uint64_t arms_deferred = 0;
  uint64_t chunk_bytes = 0;
};
MirrorTotals mirror_totals();

// The GPU wrote pool memory: its mirror pages are invalid. True when one
// of them was valid.
// `kind` 0 storage, 1 stream-out, 2 image copy, 3 update, 4 fill, 5 copy.
bool note_mirror_write(uint64_t address, uint64_t size, int kind);
void mirror_reset_settings();

// Every page valid, or written by the GPU through a compute-out entry and
// still armed (so a CPU write would be seen).
bool new_servable(const Mirror& m, uint64_t first, uint64_t last);

namespace detail {
// The budget from [nvn] pool_mirror_mb (`set`, `mb`) or the device.
MirrorBudget decide_mirror_budget(bool set, int64_t mb, bool has_device, uint32_t device_type,
                                  uint64_t largest_local_heap);

// True when the page turned hot now (it was not hot before).
bool note_cpu_write(PageHeat& page, uint32_t present, bool hot_used);
}  // namespace detail

}  // namespace zolt::nvn::gpu
