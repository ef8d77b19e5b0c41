/*
 * Defines the one object that render_state() hands to its callers.
 */
#include "nvn/pipeline/render_state.h"

namespace zolt::nvn::pipeline {

RenderState detail::render_state_object;

}  // namespace zolt::nvn::pipeline
