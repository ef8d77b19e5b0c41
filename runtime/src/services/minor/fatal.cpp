// One report at a time: two threads failing at once would otherwise write
// one file together and leave neither report whole. The first report
// finished ends the process while the second still waits for the lock.
#include "services/keys.h"
#include "services/minor/fatal.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/diag_threads.h"
#include "core/log.h"
#include "core/watchdog.h"
#include "kernel/service.h"
#include "services/event.h"
#include "services/minor/reply.h"
#include "services/services.h"
#include "win/module.h"
#include "win/object.h"
#include "win/process.h"

namespace zolt::services::minor {
namespace {

using ull = unsigned long long;

constexpr const char* kFatalTag = "fatal";
constexpr uint32_t kExitCode = 5;
// Equals the length of FatalCpuContext::stack_trace, so clamping to it keeps the loop inside the
// array whatever count the guest wrote. The text "first 32 shown" repeats the number and has to
// change with it.
constexpr size_t kMaxShownTrace = 32;
constexpr size_t kExePathChars = 1024;

// Kept past exit: a guest thread may still fail while static objects go.
struct State {
  std::mutex lock;
  // One event for the whole process: throw_fatal signals it and every "fatal:p" session hands out
  // handles to it.
  ServiceEvent event{false};
};

// Built on first use, which the language makes thread-safe for a local static, and never deleted.
State& state() {
  static State* s = new State;
  return *s;
}

const char* policy_name(uint32_t policy) {
  switch (policy) {
    case 0:
      return "ErrorReportAndErrorScreen";
    case 1:
      return "ErrorReport";
    case 2:
      return "ErrorScreen";
    default:
      return "unknown";
  }
}

void append_context(std::string& out, const FatalCpuContext& c) {
  out += "CPU context:\n";
  strf_append(out, "  StartAddress: 0x%016llx\n", static_cast<ull>(c.start_address));
  strf_append(out, "  RegisterSetFlags: 0x%016llx\n", static_cast<ull>(c.register_set_flags));
  const uint32_t count = c.stack_trace_count;
  strf_append(out, "  StackTrace (%u%s):\n", count, count > kMaxShownTrace ? ", first 32 shown" : "");
  for (size_t i = 0; i < std::min<size_t>(count, kMaxShownTrace); ++i)
    strf_append(out, "    0x%016llx\n", static_cast<ull>(c.stack_trace[i]));
  if (count == 0) out += "    (none)\n";
  out += "  Registers:\n";
  for (size_t i = 0; i < 29; ++i) strf_append(out, "    X[%02zu]: 0x%016llx\n", i, static_cast<ull>(c.x[i]));
  const std::pair<const char*, uint64_t> named[] = {
      {"FP", c.fp},       {"LR", c.lr},       {"SP", c.sp},   {"PC", c.pc},   {"PState", c.pstate},
      {"Afsr0", c.afsr0}, {"Afsr1", c.afsr1}, {"Esr", c.esr}, {"Far", c.far},
  };
  for (const auto& [name, value] : named) strf_append(out, "    %s: 0x%016llx\n", name, static_cast<ull>(value));
}

// The code is printed in both forms: 0x320A4 has 164 in its low 9 bits and 400 above them, so the
// line reads 2164-0400 (0x000320A4). A null context is allowed and gives a "(none)" line instead
// of registers.
std::string report_text(uint64_t code, uint32_t policy, uint64_t pid, const FatalCpuContext* context) {
  std::string out = "zolt fatal report\n";
  strf_append(out, "  ResultCode: %04u-%04u (0x%08X)\n", static_cast<unsigned>(code & 0x1FF) + 2000,
              static_cast<unsigned>((code >> 9) & 0x3FFF), static_cast<unsigned>(code & 0xFFFFFFFFu));
  strf_append(out, "  FatalPolicy: %s (%u)\n", policy_name(policy), policy);
  strf_append(out, "  Pid: %llu\n", static_cast<ull>(pid));
  if (context) {
    append_context(out, *context);
  } else {
    out += "CPU context: (none)\n";
  }
  out += "threads:\n";
  out += diag_thread_dump();
  out += "recent files (oldest first):\n";
  const std::vector<std::string> files = diag_recent_files();
  for (const std::string& f : files) out += "  " + f + "\n";
  if (files.empty()) out += "  (none)\n";
  return out;
}

// Logs one entry per line of the report. A final newline leaves the view empty and ends the loop,
// so no blank entry follows.
void log_lines(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The view has no terminator at the end of the line, so the length has to go with the pointer.
    logf(LogLevel::error, kFatalTag, "%.*s", static_cast<int>(line.size()), line.data());
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last line forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// [fatal] report_path when set (an empty value writes no file), else the
// executable's path without its extension, plus "_fatal.txt".
std::string report_path() {
  if (setting_given(keys::kFatalReportPath)) return setting(keys::kFatalReportPath);
  char exe[kExePathChars] = {};
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  // When the path does not fit, the call returns the full buffer size, 1024; the clamp to 1023
  // leaves out the terminating null.
  return detail::exe_sibling_path(std::string(exe, std::min<size_t>(n, sizeof exe - 1)), "_fatal.txt");
}

// Shared by the three throw commands; the flags say which fields the command carries. The code
// fills bytes 0 to 7 and the policy follows at byte 8. Without a policy, 0 is used, which the
// report shows as ErrorReportAndErrorScreen.
uint32_t throw_command(ipc::Request& rq, bool with_policy, bool with_context) {
  // Fields past the end of the raw data read as 0.
  const uint64_t code = rq.arg<uint64_t>(0);
  const uint32_t policy = with_policy ? rq.arg<uint32_t>(8) : 0;
  FatalCpuContext context;
  bool have_context = false;
  if (with_context) {
    const ipc::Buffer in = rq.in_buffer();
    // A null address counts as an empty buffer, so it takes the same path as a short one: a
    // warning, then a report without registers.
    const uint64_t size = in.address != 0 ? in.size : 0;
    // A larger buffer is accepted, and just the first 0x250 bytes are read from it.
    if (size < sizeof context) {
      logf(LogLevel::warning, kFatalTag, "CPU context buffer is %llu bytes, need 0x%zx: reported without it",
           static_cast<ull>(size), sizeof context);
    } else {
      in.read(0, &context, sizeof context);
      have_context = true;
    }
  }
  // The pointer refers to this function's stack, which is enough because throw_fatal uses the
  // context only during the call.
  throw_fatal(code, policy, rq.pid, have_context ? &context : nullptr);
  return 0;
}

}  // namespace

void throw_fatal(uint64_t result_code, uint32_t policy, uint64_t pid, const FatalCpuContext* context) {
  State& st = state();
  // Held until the function returns or the process ends. With termination off, reports from
  // several threads are therefore written one after another.
  std::lock_guard g(st.lock);
  const std::string text = report_text(result_code, policy, pid, context);
  log_lines(text);
  const std::string path = report_path();
  // An empty path skips the file, and a failed write is only logged; in both cases the event is
  // still signalled and the process still ends.
  if (!path.empty()) {
    if (detail::write_report_file(path, text)) {
      logf(LogLevel::error, kFatalTag, "report written to %s", path.c_str());
    } else {
      logf(LogLevel::error, kFatalTag, "cannot write the fatal report to %s", path.c_str());
    }
  }
  // Signalled after the report is logged and the file attempted, so whoever wakes on it finds that
  // work finished.
  st.event.signal();
  // Has to precede TerminateProcess, which ends the process without running destructors or exit
  // handlers that could still write out pending log lines.
  log_flush();
  if (setting(keys::kFatalTerminate)) TerminateProcess(GetCurrentProcess(), kExitCode);
}

namespace {

// "fatal:u" throws, "fatal:p" hands out the one process-wide fatal event.
class FatalService final : public ipc::Service {
 public:
  explicit FatalService(bool user);

 private:
  static const Row<FatalService> kUserCommands[];
  static const Row<FatalService> kPrivateCommands[];
  uint32_t throw_plain(ipc::Request& rq, ipc::Response&) { return throw_command(rq, false, false); }
  uint32_t throw_with_policy(ipc::Request& rq, ipc::Response&) { return throw_command(rq, true, false); }
  uint32_t throw_with_context(ipc::Request& rq, ipc::Response&) { return throw_command(rq, true, true); }
  uint32_t fatal_event(ipc::Request&, ipc::Response& rs) {
    // Each call returns a new handle, but all of them refer to the same shared event.
    rs.copy_handles.push_back(state().event.new_handle());
    return 0;
  }
};

// Id 0 means a throw here and the event in the private table, so the constructor registers exactly
// one of the two.
const ipc::Service::Row<FatalService> FatalService::kUserCommands[] = {
    {0, "ThrowFatal", &FatalService::throw_plain},
    {1, "ThrowFatalWithPolicy", &FatalService::throw_with_policy},
    {2, "ThrowFatalWithCpuContext", &FatalService::throw_with_context},
};
const ipc::Service::Row<FatalService> FatalService::kPrivateCommands[] = {
    {0, "GetFatalEvent", &FatalService::fatal_event},
};

FatalService::FatalService(bool user) : Service(user ? "fatal:u" : "fatal:p") {
  // Builds the shared state while the service is being created, so a later throw from the game
  // finds it ready.
  state();
  if (user) {
    add_cmds(this, kUserCommands);
  } else {
    add_cmds(this, kPrivateCommands);
  }
}

}  // namespace

std::shared_ptr<ipc::Service> make_fatal_user() { return std::make_shared<FatalService>(true); }

std::shared_ptr<ipc::Service> make_fatal_private() { return std::make_shared<FatalService>(false); }

}  // namespace zolt::services::minor
