// Holds the guest window while the runtime library loads, before anything
// else in the process can map memory there. Only the library itself links
// this unit (after the host layer's units, whose state the hold uses);
// programs that link the static areas hold the window on first use instead.
#include "kernel/mem.h"

namespace {
[[maybe_unused]] const uint64_t g_held_back = zolt::mem::detail::hold_window();
}  // namespace
