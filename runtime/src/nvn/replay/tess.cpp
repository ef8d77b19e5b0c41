#include "nvn/replay/tess.h"

#include "nvn/shader_cache/record.h"

namespace zolt::nvn::be::gpu {

const ShaderInfo* passthrough_tcs_for(const ShaderInfo*, const ShaderInfo*) { return nullptr; }

namespace tessgen {
std::vector<uint32_t> passthrough_tcs(const ShaderReflection&, const ShaderReflection&, uint32_t) { return {}; }
}  // namespace tessgen

}  // namespace zolt::nvn::be::gpu
