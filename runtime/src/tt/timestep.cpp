// Frame-time stepping: until the stepper is built the game keeps its own
// step; the harness's rate switch only answers the step it asks for.
#include "tt/tt.h"

namespace zolt::timestep {

void init() {}
void shutdown() {}

double set_run_rate(double rate) { return rate > 0 ? 1.0 / rate : 0.0; }

bool active() { return false; }
double current_dt() { return 1.0 / 60.0; }

}  // namespace zolt::timestep
