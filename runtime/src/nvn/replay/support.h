// The support block a draw or dispatch binds: `support_cur` when its
// buffer is set, else the submission's default `support_block`.
#pragma once

namespace zolt::nvn::pipeline {
struct ProgLayout;
}
namespace zolt::nvn::replay {

// Sets `support_cur` for the draw (or dispatch) about to be recorded.
void support_for_draw(const pipeline::ProgLayout& layout, bool dispatch);

}  // namespace zolt::nvn::replay
