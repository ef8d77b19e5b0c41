/*
 * Stubs without state: lookups return an empty result, additions return false.
 */
#include "nvn/replay/pool_seams_extra.h"

namespace zolt::nvn::be::gpu {

OutExact out_exact(uint64_t, uint64_t) { return {}; }

bool out_add(uint64_t, uint64_t, VkBuffer, uint64_t, const BufRef&) { return false; }

}  // namespace zolt::nvn::be::gpu
