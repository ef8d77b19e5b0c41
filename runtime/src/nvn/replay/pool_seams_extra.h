// Calls of the guest pools the dispatch path makes that the pools do not
// offer yet, in their least forms under the pools' names.
#pragma once

#include <volk.h>

#include <cstdint>

#include "nvn/gpu/pools.h"

namespace zolt::nvn::be::gpu {

// A pending compute-out write of exactly this range; none here.
struct OutExact {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  bool servable = false;
};
OutExact out_exact(uint64_t address, uint64_t size);
// Registers a GPU write in place so that it reaches guest memory; false
// when the tracker does not take it (no tracker here).
bool out_add(uint64_t address, uint64_t size, VkBuffer buffer, uint64_t offset, const BufRef& pool_ref);

}  // namespace zolt::nvn::be::gpu
