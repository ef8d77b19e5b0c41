// Log controls used only by the runtime's start-up and its fatal-error
// path; everything else logs through core/log.h.
#pragma once

#include "core/log.h"

namespace zolt {

// The log file the next log_init falls back to when the chosen path is a
// folder or cannot be opened; null means "zolt.log".
void log_set_default_path(const char* path);

// One line to the log file alone, never echoed: for a caller that writes
// its own line to standard error.
void log_write_file_only(LogLevel level, const char* tag, const char* text);

}  // namespace zolt
