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

struct SetPlan;

// After ResolveScope::arm, before the pass is opened or continued.
void prepare_textures(const pipeline::ProgLayout& layout);
// True when prepare_textures, samples_depth_target and feedback_scan would
// find nothing to do: every texture the layout samples is a current 2D-like
// texture in its sampled layout, neither a colour nor the depth target, and
// no 3D or feedback copy of an earlier draw waits to be forgotten. Asks
// only what they ask (after ResolveScope::arm, the draw's targets made).
// With the layout's plan (make_set_plan), its textures as the plan has them.
bool textures_settled(const pipeline::ProgLayout& layout, const SetPlan* plan = nullptr);
// The one-slice 3D copy the last prepare_textures made of a 2D texture; null for none.
gpu::Texture* vol3d_copy_for(gpu::Texture* texture);
// At a submission's end: drops copies unused for 600 serials (every 128th serial).
void vol3d_sweep(uint64_t serial);

namespace detail {
void vol3d_reset();
}

}  // namespace zolt::nvn::replay
