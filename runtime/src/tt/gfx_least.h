// What the harness needs of the renderer's screenshots before the renderer
// is built: the wait for the writer threads.
#pragma once

namespace zolt::gfx {

// Waits until the screenshot writer threads have finished.
void wait_screenshot_writes();

}  // namespace zolt::gfx
