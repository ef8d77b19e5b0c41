// Readback's internals that tests reach.
#pragma once

#include <cstdint>

namespace zolt::nvn::texture::detail {

// The grace the next wait would give the render thread to flush on its own.
uint64_t rb_grace_ns();
// Forgets the configuration (read again at the next readback), the notes,
// the timing log and the warning and poll counters.
void reset_readback_for_tests();
// Runs right after a readback's wait for its copy, before the device is
// looked at (null: nothing).
void set_after_readback_wait(void (*fn)());

}  // namespace zolt::nvn::texture::detail
