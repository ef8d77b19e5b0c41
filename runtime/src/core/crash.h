// Crash handler: one plain-text report of an unhandled fault (host and
// guest registers and stacks, threads, recent files, recent frames) to the
// log, a file next to the executable and standard error, then the end of
// the process with a fixed exit code.
#pragma once

#include <cstdint>
#include <string>

struct CONTEXT;
struct EXCEPTION_RECORD;

namespace zolt {

struct CrashOptions {
  const char* report_path = nullptr;  // null: "<exe without extension>_crash.txt"
  bool terminate = true;
  uint32_t exit_code = 4;
  int (*on_report)(const char* report, uint64_t user) = nullptr;
  uint64_t user = 0;
};

// Every call replaces the options; the first also installs the handlers.
void crash_install(const CrashOptions& options);
std::string crash_report_path();

namespace detail {
// The report of a fault on thread `tid`. For report writers and tests.
std::string crash_build_report(const EXCEPTION_RECORD& record, const CONTEXT& context, uint32_t tid);
}  // namespace detail

}  // namespace zolt
