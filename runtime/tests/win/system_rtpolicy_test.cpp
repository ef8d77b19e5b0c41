// Real-time policy of the render thread: what each setting asks of the host
// and the one log line it leaves.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win/error.h"
#include "win/rtpolicy.h"
#include "win/thread.h"

namespace {

using zolt::platform::detail::apply_realtime_policy;
using zolt::platform::detail::RealtimeHost;

// The hooks are plain function pointers and cannot carry state, so the fakes record into these
// globals, which SetUp clears.
std::vector<std::string> g_lines;
std::vector<int> g_qos;
// The fake's answer to a real-time request: 0 grants it, and another value is the refusal code
// that shows up in the log line.
int g_refusal = 0;
double g_period = 0, g_budget = 0;

void capture(char level, const char* tag, const char* text) {
  g_lines.push_back(std::string(1, level) + " " + tag + " " + text);
}
void fake_qos(int qos) { g_qos.push_back(qos); }
int fake_realtime(double period, double budget) {
  g_period = period;
  g_budget = budget;
  return g_refusal;
}

class SystemRealtime : public ::testing::Test {
 protected:
  // Everything is reset before the hook is installed, so a test sees only its own lines. TearDown
  // takes the hook out again.
  void SetUp() override {
    g_lines.clear();
    g_qos.clear();
    g_refusal = 0;
    g_period = g_budget = 0;
    zwin::set_log_hook(capture);
  }
  void TearDown() override { zwin::set_log_hook(nullptr); }
  const RealtimeHost host_{fake_qos, fake_realtime};
};

TEST_F(SystemRealtime, EachSettingAsksTheHostAndLogsOnce) {
  struct Case {
    const char* policy;
    int refusal;
    bool qos;
    bool realtime_asked;
    std::string line;
  };
  const Case cases[] = {
      {"default", 0, false, false, ""},
      {"realtime", 0, true, true,
       "I gfx nvn-render thread: real-time (period 16.67 ms, budget 5.00 ms) on the performance cores"},
      {"realtime", 1, true, true, "W gfx nvn-render thread: the real-time policy was refused (1); user-interactive QoS only"},
      {"interactive", 0, true, false, "I gfx nvn-render thread: user-interactive QoS ([gfx] render_thread_policy = interactive)"},
  };
  for (const Case& c : cases) {
    // SetUp is called again for each row to drop what the last one recorded. It also zeroes
    // g_refusal, so the row's value has to be set after it.
    SetUp();
    g_refusal = c.refusal;
    apply_realtime_policy(c.policy, "nvn-render", 16.666666666666668, 5.0, host_);
    EXPECT_EQ(g_qos, c.qos ? std::vector<int>{zwin::kQosUserInteractive} : std::vector<int>{}) << c.policy;
    // The period must reach the host unrounded, although the log shows 16.67. A zero means the
    // host was not asked.
    EXPECT_EQ(g_period, c.realtime_asked ? 16.666666666666668 : 0) << c.policy;
    EXPECT_EQ(g_budget, c.realtime_asked ? 5.0 : 0) << c.policy;
    EXPECT_EQ(g_lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.policy;
  }
}

TEST_F(SystemRealtime, TheHostAnswersOneWayOrTheOther) {
  ::setenv("ZOLT_GFX_RENDER_THREAD_POLICY", "realtime", 1);
  // The policy applies to the calling thread, so a short-lived one takes it instead of the test
  // runner's. Joining it first makes g_lines ready to read.
  std::thread([] { zolt::platform::mac_realtime_thread("render", 16.67, 5.0); }).join();
  ASSERT_EQ(g_lines.size(), 1u);
  // rfind with position 0 is a prefix test. Whether the real host grants the request depends on
  // the machine, so either line passes.
  const bool granted = g_lines[0].rfind("I gfx render thread: real-time (period 16.67 ms, budget 5.00 ms)", 0) == 0;
  const bool refused = g_lines[0].rfind("W gfx render thread: the real-time policy was refused (", 0) == 0;
  EXPECT_TRUE(granted || refused) << g_lines[0];

  g_lines.clear();
  ::setenv("ZOLT_GFX_RENDER_THREAD_POLICY", "default", 1);
  // The changed variable must take effect on this second call, so the setting cannot be kept from
  // the first.
  std::thread([] { zolt::platform::mac_realtime_thread("render", 16.67, 5.0); }).join();
  EXPECT_TRUE(g_lines.empty());
}

}  // namespace
