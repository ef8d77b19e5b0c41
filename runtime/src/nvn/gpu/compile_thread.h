// Pipeline worker threads ask for compile priority; the target's threads
// keep the priority they have, so the request changes nothing.
#pragma once

namespace zolt::nvn::gpu {

inline void set_compile_thread_priority(bool) {}

}  // namespace zolt::nvn::gpu
