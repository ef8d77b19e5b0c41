// What programs tell the pipeline side: the prewarm and the pipeline
// library's first-bind note, each handed to an observer too when a test puts
// one in.
#pragma once

namespace zolt::nvn::shader_cache {
struct ShaderInfo;
}

namespace zolt::nvn::front {

// A complete program's six stage slots (vertex, fragment, geometry,
// tessellation control, tessellation evaluation, compute; null when
// empty): queue its pipeline prewarm. Only while the back end is installed.
void tell_prewarm(const shader_cache::ShaderInfo* const stages[6]);
// A linked program was bound for the first time: tells the pipeline library.
void tell_program_bound(const shader_cache::ShaderInfo* const* stages);

namespace detail {
using ProgramObserver = void (*)(const shader_cache::ShaderInfo* const* stages);
// Null observers drop the calls again.
void set_program_observers(ProgramObserver prewarm, ProgramObserver bound);
}  // namespace detail

}  // namespace zolt::nvn::front
