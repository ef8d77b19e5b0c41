/*
 * Defines the one object that render_state() returns by reference.
 */
#include "nvn/texture/render_state.h"

namespace zolt::nvn::texture {

RenderState detail::render_state_object;

}  // namespace zolt::nvn::texture
