#include "win/rtpolicy.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "win/error.h"
#include "win/platform.h"
#include "win/thread.h"

namespace {

std::atomic<std::string (*)()> g_policy_source{nullptr};

std::string policy_setting() {
  if (const auto source = g_policy_source.load(std::memory_order_acquire)) return source();
  const char* env = std::getenv("ZOLT_GFX_RENDER_THREAD_POLICY");
  return env ? env : "realtime";
}

}  // namespace

namespace zolt::platform {

void set_render_thread_policy_source(std::string (*source)()) {
  g_policy_source.store(source, std::memory_order_release);
}

namespace detail {

void apply_realtime_policy(const std::string& policy, const char* name, double period_ms, double budget_ms,
                           const RealtimeHost& host) {
  if (policy == "default") return;
  host.set_qos(zwin::kQosUserInteractive);
  if (policy != "realtime") {
    zwin::log_line('I', "gfx", "%s thread: user-interactive QoS ([gfx] render_thread_policy = %s)", name,
                   policy.c_str());
    return;
  }
  const int r = host.set_realtime(period_ms, budget_ms);
  if (r != 0) {
    zwin::log_line('W', "gfx", "%s thread: the real-time policy was refused (%d); user-interactive QoS only", name,
                   r);
    return;
  }
  zwin::log_line('I', "gfx", "%s thread: real-time (period %.2f ms, budget %.2f ms) on the performance cores", name,
                 period_ms, budget_ms);
}

}  // namespace detail

void mac_realtime_thread(const char* name, double period_ms, double budget_ms) {
  static const detail::RealtimeHost host{zwin::set_qos_self, zwin::set_realtime_policy};
  detail::apply_realtime_policy(policy_setting(), name ? name : "", period_ms, budget_ms, host);
}

}  // namespace zolt::platform
