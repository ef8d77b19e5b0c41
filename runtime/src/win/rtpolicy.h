// Real-time scheduling for the render thread, from [gfx] render_thread_policy.
#pragma once

#include <string>

namespace zolt::platform {

// Applies the policy to the calling thread; the name is for the log lines.
void mac_realtime_thread(const char* name, double period_ms, double budget_ms);

// Where the policy comes from: the runtime's settings, installed at start.
// Until then (and in the host layer alone) ZOLT_GFX_RENDER_THREAD_POLICY,
// by default "realtime".
void set_render_thread_policy_source(std::string (*source)());

namespace detail {

// The host calls the policy uses, replaceable for tests.
struct RealtimeHost {
  void (*set_qos)(int qos);
  // 0 when granted, else the host's refusal code.
  int (*set_realtime)(double period_ms, double budget_ms);
};

void apply_realtime_policy(const std::string& policy, const char* name, double period_ms, double budget_ms,
                           const RealtimeHost& host);

}  // namespace detail

}  // namespace zolt::platform
