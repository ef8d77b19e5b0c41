// The back-end memory pool as the pool registry, the command handles and
// the command buffers read it. The memory entry points own the class and
// add its mappings and GPU state.
#pragma once

#include <atomic>
#include <cstdint>

#include "nvn/front/nvn_objects.h"

namespace zolt::nvn::be {

class MemoryPool : public Obj {
 public:
  static constexpr Kind kKind = Kind::memory_pool;
  MemoryPool() : Obj(kKind) {}

  uint64_t storage = 0;  // host (and guest) address; 0 for a virtual pool
  uint64_t size = 0;
  uint32_t flags = 0;
  uint64_t gpu_address = 0;
  uint8_t is_virtual = 0;

  // Placement statistics, kept by pool_note_placement.
  std::atomic<uint64_t> placed_end{0};
  std::atomic<uint64_t> placements{0};
  std::atomic<uint32_t> fill_bits{0};
};

}  // namespace zolt::nvn::be
