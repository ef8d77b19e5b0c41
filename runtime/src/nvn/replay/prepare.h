// A draw's or dispatch's textures made current before its pass opens.
#pragma once

#include <cstdint>

namespace zolt::nvn::gpu {
class Texture;
}
namespace zolt::nvn::pipeline {
struct ProgLayout;
}

namespace zolt::nvn::replay {

// After ResolveScope::arm, before the pass is opened or continued.
void prepare_textures(const pipeline::ProgLayout& layout);
// The one-slice 3D copy the last prepare_textures made of a 2D texture; null for none.
gpu::Texture* vol3d_copy_for(gpu::Texture* texture);
// At a submission's end: drops copies unused for 600 serials (every 128th serial).
void vol3d_sweep(uint64_t serial);

namespace detail {
void vol3d_reset();
}

}  // namespace zolt::nvn::replay
