// What programs tell the pipeline side: the prewarm and the pipeline
// library's first-bind note, each handed to an observer too when a test puts
// one in.
#pragma once

namespace zolt::nvn::be {
struct ShaderInfo;
}

namespace zolt::nvn::be::gpu {

// A complete program's six stage slots (vertex, fragment, geometry,
// tessellation control, tessellation evaluation, compute; null when
// empty): queue its pipeline prewarm. Only while the back end is installed.
void tell_prewarm(const ShaderInfo* const stages[6]);
// A linked program was bound for the first time: tells the pipeline library.
void tell_program_bound(const ShaderInfo* const* stages);

namespace detail {
using ProgramObserver = void (*)(const ShaderInfo* const* stages);
// Null observers drop the calls again.
void set_program_observers(ProgramObserver prewarm, ProgramObserver bound);
}  // namespace detail

}  // namespace zolt::nvn::be::gpu
