#include "nvn/gpu/enum_maps.h"

namespace zolt::nvn::gpu {

std::atomic<uint64_t> g_unknown_enum_count{0};

}  // namespace zolt::nvn::gpu
