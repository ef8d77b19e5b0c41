/*
 * Defines the one object that render_state() hands out by reference.
 */
#include "nvn/gpu/render_state.h"

namespace zolt::nvn::gpu {

RenderState detail::render_state_object;

}  // namespace zolt::nvn::gpu
