// Guest threads set and read the power record at once. Built with
// ThreadSanitizer over the record's own code: a word written without an
// atomic access is reported as a data race and fails the case.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "services/am/am.h"
#include "services/power/power_state.h"

// The operation mode the record follows; the applet manager is not linked.
int zolt::services::amctl::docked() { return 1; }

namespace {

namespace power = zolt::services::power;

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

TEST(PowerRace, EightThreadsSetAndReadEveryWord) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ready] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      power::PowerState& st = power::power_state();
      for (int i = 0; i < kRounds; ++i) {
        const auto mode = static_cast<uint32_t>((t + i) % 2);
        power::set_configuration(mode, static_cast<uint32_t>(t * kRounds + i));
        st.performance_mode.store(i % 3 == 0 ? power::kFollowDocked : static_cast<int32_t>(mode));
        st.cpu_overclock_enabled.store(static_cast<uint8_t>(i & 1));
        st.cpu_boost_mode.store(static_cast<uint32_t>(i));
        st.battery_charging_enabled.store(static_cast<uint8_t>(t & 1));
        const int32_t effective = power::effective_mode();
        EXPECT_TRUE(effective == 0 || effective == 1);
        (void)power::current_configuration();
        (void)power::configuration(mode);
        (void)st.cpu_overclock_enabled.load();
        (void)st.battery_charging_enabled.load();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The last write wins: every stored value is one that some thread wrote.
  EXPECT_LT(power::configuration(0), static_cast<uint32_t>(kThreads * kRounds));
  EXPECT_LT(power::configuration(1), static_cast<uint32_t>(kThreads * kRounds));
}

}  // namespace
