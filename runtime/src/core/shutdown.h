// The one way the runtime ends its process once it has started threads:
// the log and the standard streams are flushed, then the process ends at
// once, so no static destructor runs under a thread that still uses it.
#pragma once

#include <cstdint>

namespace zolt {

[[noreturn]] void end_process(uint32_t code);

// Work that must finish before the process ends (files whose last bytes
// live in memory): end_process runs each hook once, the latest first,
// before it flushes the log. At most 8; later ones are refused (false).
bool add_exit_hook(void (*hook)());

}  // namespace zolt
