// The fatal report service: a failure the game cannot recover from is
// written to the log and to a report file beside the game executable, and
// ends the process with exit code 5.
#pragma once

#include <cstdint>
#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::minor {

// The CPU context the game passes with ThrowFatalWithCpuContext, as it
// lies in the guest's buffer.
struct FatalCpuContext {
  uint64_t x[29];
  uint64_t fp, lr, sp, pc, pstate, afsr0, afsr1, esr, far;
  uint64_t stack_trace[32];
  uint64_t start_address;
  uint64_t register_set_flags;
  uint32_t stack_trace_count;
  uint8_t reserved[12];
};
static_assert(sizeof(FatalCpuContext) == 0x250);

std::shared_ptr<ipc::Service> make_fatal_user();     // "fatal:u"
std::shared_ptr<ipc::Service> make_fatal_private();  // "fatal:p"

// Builds, logs and writes the report, signals the fatal event and ends the
// process unless [fatal] terminate is false; then it returns.
void throw_fatal(uint64_t result_code, uint32_t policy, uint64_t pid, const FatalCpuContext* context);

}  // namespace zolt::services::minor
