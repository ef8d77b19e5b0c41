// No screenshot writers exist yet, so there is nothing to wait for. Weak:
// the renderer's own definition takes its place once it is linked in.
#include "tt/gfx_least.h"

namespace zolt::gfx {

__attribute__((weak)) void wait_screenshot_writes() {}

}  // namespace zolt::gfx
