// The display's vsync event in its least form: a 60 Hz thread signals one
// service event, and every caller gets a handle of its own to it. The
// display service proper replaces this unit.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "services/event.h"

namespace zolt::services::viapi {

uint32_t display_vsync_handle();

namespace {

constexpr std::chrono::nanoseconds kPeriod{16667000};

const ServiceEvent& vsync_event() {
  static const ServiceEvent* event = new ServiceEvent(false);  // the thread uses it until the process ends
  return *event;
}

void vsync_loop() {
  log_set_thread_name("vi-vsync");
  const ServiceEvent& event = vsync_event();
  auto next = std::chrono::steady_clock::now() + kPeriod;
  for (;;) {
    std::this_thread::sleep_until(next);
    event.signal();
    next += kPeriod;
    // After a long stall, resume the beat from now instead of catching up.
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + kPeriod;
  }
}

}  // namespace

uint32_t display_vsync_handle() {
  static std::once_flag started;
  std::call_once(started, [] {
    vsync_event();
    std::thread(vsync_loop).detach();
    logf(LogLevel::info, "vi", "display vsync: 60 Hz event started");
  });
  return vsync_event().new_handle();
}

}  // namespace zolt::services::viapi
