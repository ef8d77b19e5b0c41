// The settings the front-end reads, each declared once; a
// key another floor reads too lives in the lowest floor that reads it.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [nvn]
inline constexpr BoolKey kNvnAcceptUnlinked{"nvn", "accept_unlinked", true};
inline constexpr BoolKey kNvnCmdmemCallback{"nvn", "cmdmem_callback", true};
inline constexpr IntKey kNvnLogFirstCalls{"nvn", "log_first_calls", 3};
inline constexpr TextKey kNvnUnknown{"nvn", "unknown", "stub"};

}  // namespace zolt::keys
