// The renderer's fault report for DSP work that a game value can reach: the
// text goes to standard error once per reporting site and the caller skips
// the work, so one bad record silences its command instead of the process.
#pragma once

#include <atomic>

namespace zolt::audren {

// Writes "audren fatal: <message> (<file>:<line>)" the first time `reported`
// is raised; `file` is cut to the path below the repository root.
void ReportFault(std::atomic<bool>& reported, const char* file, int line, const char* message);

// A broken invariant of the renderer's own bookkeeping: the same text, then
// the process ends.
[[noreturn]] void FatalImpl(const char* file, int line, const char* message);

}  // namespace zolt::audren

#define AUDREN_FAULT(message)                                                    \
  do {                                                                           \
    static std::atomic<bool> audren_fault_reported_{false};                      \
    ::zolt::audren::ReportFault(audren_fault_reported_, __FILE__, __LINE__, message); \
  } while (0)
