// The one process-wide power record every power port and session shares.
// Guest threads read and write its words at once, so each is an atomic
// word and the last write wins; nothing here takes a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace zolt::services::power {

// The requested performance mode that follows the docked flag instead.
constexpr int32_t kFollowDocked = -2;
constexpr uint32_t kHandheldConfiguration = 0x00020003;
constexpr uint32_t kDockedConfiguration = 0x00020004;

struct PowerState {
  std::atomic<int32_t> performance_mode{kFollowDocked};
  // Of mode 0 and mode 1.
  std::atomic<uint32_t> configurations[2] = {kHandheldConfiguration, kDockedConfiguration};
  std::atomic<uint8_t> cpu_overclock_enabled{0};
  std::atomic<uint32_t> cpu_boost_mode{0};  // kept, never read
  std::atomic<uint8_t> battery_charging_enabled{1};
};

// Made on first use; lives until the process ends.
PowerState& power_state();

// The requested mode, or the docked flag (1 docked, 0 handheld) while the
// game has requested none.
int32_t effective_mode();
// The configuration of the effective mode; the handheld one for a mode
// other than 0 and 1.
uint32_t current_configuration();

// False (nothing stored) for a mode above 1.
bool set_configuration(uint32_t mode, uint32_t configuration);
// 0 for a mode above 1.
uint32_t configuration(uint32_t mode);

}  // namespace zolt::services::power
