#include "nvn/gpu/enum_maps.h"

namespace zolt::nvn::gpu {

// A gauge: any thread that maps a guest enum may meet one it does not know.
std::atomic<uint64_t> g_unknown_enum_count{0};

void detail::count_unknown_enum() { g_unknown_enum_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace zolt::nvn::gpu
