/*
 * Resolves the mode in force and the configuration stored for it from one shared set of atomics,
 * turning away other modes before they can index the two-entry array.
 */
#include "services/power/power_state.h"

#include "services/am/am.h"

namespace zolt::services::power {

PowerState& power_state() {
  static PowerState state;
  return state;
}

int32_t effective_mode() {
  // One load feeds both the test and the result, so a request arriving in between cannot let
  // kFollowDocked out as a mode.
  const int32_t requested = power_state().performance_mode.load();
  return requested == kFollowDocked ? amctl::docked() : requested;
}

uint32_t current_configuration() {
  const int32_t mode = effective_mode();
  if (mode != 0 && mode != 1) return kHandheldConfiguration;
  return power_state().configurations[mode].load();
}

bool set_configuration(uint32_t mode, uint32_t value) {
  if (mode > 1) return false;
  power_state().configurations[mode].store(value);
  return true;
}

uint32_t configuration(uint32_t mode) { return mode > 1 ? 0 : power_state().configurations[mode].load(); }

}  // namespace zolt::services::power
