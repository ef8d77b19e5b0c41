#include "play/play.h"

#include <atomic>

#include "gfx/device.h"
#include "gfx/frame_limiter.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "tt/tt.h"
#include "win/thread.h"

namespace zolt {
// The dispatcher's busy hook; absent from builds without the dispatcher.
void svc_set_busy_hook(void (*hook)()) __attribute__((weak));
}  // namespace zolt

namespace zolt::play {
namespace {

std::atomic<bool> g_started{false};
std::atomic<bool> g_running{false};

// The harness's screenshots: the renderer saves its next presented frame.
bool harness_screenshot(const char* path, void* user) {
  static_cast<gfx::Renderer*>(user)->request_screenshot(path);
  return true;
}

}  // namespace

// The controls settings are not read yet: the defaults.
Display display() { return Display{}; }

FrameLimiter* limiter() {
  // Never destroyed: the render thread may still pace a frame at exit.
  static FrameLimiter* const one = new FrameLimiter;
  return one;
}

void start(const StartOptions& options) {
  if (g_started.exchange(true)) return;
  g_running.store(true);
  kernel::sched_set_process_priority(options.window);
  kernel::set_blocked_hook(GetCurrentThreadId(), keyboard_service);
  if (svc_set_busy_hook) svc_set_busy_hook(busy_pump);
  if (options.renderer) tt::set_screenshot_provider(harness_screenshot, options.renderer);
}

void stop() {
  if (!g_running.exchange(false)) return;
  kernel::set_blocked_hook(0, nullptr);
  if (svc_set_busy_hook) svc_set_busy_hook(nullptr);
}

// Without an on-screen keyboard there is nothing to pump.
void keyboard_service() {}
void busy_pump() {}

}  // namespace zolt::play
