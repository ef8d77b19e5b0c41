// The support block a draw or dispatch binds: `support_cur` when its
// buffer is set, else the submission's default `support_block`.
#pragma once

#include "nvn/replay/replay_state.h"

namespace zolt::nvn::replay {

// The scaled case of support_for_draw.
void support_for_scaled_draw(const pipeline::ProgLayout& layout, bool dispatch);

// Sets `support_cur` for the draw (or dispatch) about to be recorded;
// inline up to the scale, which is mostly 1 and then needs no block.
inline void support_for_draw(const pipeline::ProgLayout& layout, bool dispatch) {
  RenderContext& rc = render_context();
  rc.replay.support_cur = {};
  if (rc.replay.render_scale != 1.0f) support_for_scaled_draw(layout, dispatch);
}

}  // namespace zolt::nvn::replay
