// The one way the runtime ends its process once it has started threads:
// the log and the standard streams are flushed, then the process ends at
// once, so no static destructor runs under a thread that still uses it.
#pragma once

#include <cstdint>

namespace zolt {

[[noreturn]] void end_process(uint32_t code);

}  // namespace zolt
