// The display services: the display's vsync event as the runtime core
// takes it, and the teardown of the vsync thread.
#pragma once

#include <cstdint>

namespace zolt::services::viapi {

// A new handle to the display's vsync event; starts its 60 Hz thread the
// first time. 0 when the handle table is full.
uint32_t display_vsync_handle();
// Stops the vsync thread and waits for it; the state's destructor does the
// same at exit. True when a running thread was joined.
bool stop_vsync();

}  // namespace zolt::services::viapi
