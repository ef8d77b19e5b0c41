#include "win/rtpolicy.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "win/error.h"
#include "win/thread.h"

namespace {

std::atomic<std::string (*)()> g_policy_source{nullptr};

// The nearest this host offers to a time-constraint policy for one thread:
// round-robin real-time scheduling at its lowest priority, which is above
// every normally scheduled thread. Most accounts are refused it. It has no
// budget, where the Mach policy has one: the budgeted SCHED_DEADLINE would
// throttle the thread once a frame's work ran past it, and on lavapipe the
// render thread does the GPU's work too, so heavy frames would stall.
int host_set_realtime(double, double) {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  return pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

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
  static const detail::RealtimeHost host{zwin::set_qos_self, host_set_realtime};
  detail::apply_realtime_policy(policy_setting(), name ? name : "", period_ms, budget_ms, host);
}

}  // namespace zolt::platform
