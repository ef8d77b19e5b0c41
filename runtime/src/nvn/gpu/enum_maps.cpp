#include "nvn/gpu/enum_maps.h"

namespace zolt::nvn::gpu {

// A gauge: any thread that maps a guest enum may meet one it does not know.
std::atomic<uint64_t> g_unknown_enum_count{0};

}  // namespace zolt::nvn::gpu
