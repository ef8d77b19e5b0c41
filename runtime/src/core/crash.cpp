/*
 * Registers two Windows handlers that turn a fault into one text report. crash_filter takes
 * unhandled exceptions and builds the report on the faulting thread; crash_vectored takes stack
 * overflows and hands them to a helper thread through the overflow fields of State. Both claim
 * State::owner first, which makes other faulting threads wait their turn, and both end in
 * report_and_maybe_end. Guest contexts and frame records are copied through read_checked, so a bad
 * pointer shortens the report instead of faulting again.
 */
#include "core/crash.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/ctx.h"
#include "core/diag_threads.h"
#include "core/dispatch.h"
#include "core/frametimes.h"
#include "core/log.h"
#include "core/profiler.h"
#include "core/symbols.h"
#include "core/watchdog.h"
#include "win/exception.h"
#include "win/module.h"
#include "win/object.h"
#include "win/process.h"
#include "win/thread.h"
#include "win/vm.h"
#include "win/wait.h"

namespace zolt {
namespace {

constexpr DWORD kAccessViolation = 0xC0000005u;
constexpr DWORD kStackOverflow = 0xC00000FDu;
constexpr size_t kHostFrames = 32;
constexpr int kChainRecords = 24;
// Shorter than kWaitForReportMs: a hung overflow report gives the handler back after 30 s, before
// threads queued behind it reach their 60 s limit.
constexpr DWORD kOverflowWaitMs = 30000;
// A report that takes longer than this is taken as hung: a second faulting
// thread then ends the process instead of waiting for it for ever.
constexpr int kWaitForReportMs = 60000;

struct State {
  std::mutex mu;  // crash_install
  CrashOptions options;
  std::string path;
  bool path_given = false;
  bool installed = false;
  // The thread that holds the handler, and the one building its report
  // (another one for a stack overflow).
  std::atomic<DWORD> owner{0};
  std::atomic<DWORD> reporter{0};
  // Set once crash_vectored has reported an overflow; when the same exception then reaches
  // crash_filter, it clears the flag and skips a second report.
  std::atomic<bool> overflow_reported{false};
  EXCEPTION_RECORD overflow_record;
  CONTEXT overflow_context;
  DWORD overflow_tid = 0;
};

// Allocated once and never destroyed, so a fault during static teardown still finds valid state.
State& state() {
  static auto* s = new State;
  return *s;
}

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The first vsnprintf uses up args, so formatting again needs the copy. A result of 511 characters
// still fits buf with its terminator; 512 goes through the exact-size buffer. A format error
// appends nothing.
void appendf(std::string& out, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
  } else {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    out.append(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

bool protection_readable(DWORD protect) {
  // PAGE_GUARD is a modifier on top of a readable protection, so it must be ruled out before the
  // test below.
  if (protect & (PAGE_NOACCESS | PAGE_GUARD)) return false;
  return (protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                     0x80u)) != 0;
}

// Committed, readable, neither no-access nor guard, region by region.
bool readable(uint64_t address, uint64_t size) {
  if (address == 0 || address > UINT64_MAX - size) return false;
  const uint64_t end = address + size;
  uint64_t at = address;
  // A 16-byte range at 0x1FF8 ends at 0x2008; if its first region stops at 0x2000, the loop
  // queries again there, and both regions must pass.
  while (at < end) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &mbi, sizeof mbi) != sizeof mbi) return false;
    if (mbi.State != MEM_COMMIT || !protection_readable(mbi.Protect)) return false;
    const uint64_t region_end = reinterpret_cast<uint64_t>(mbi.BaseAddress) + mbi.RegionSize;
    if (region_end <= at) return false;
    at = region_end;
  }
  return true;
}

// The readability test, then a fault-safe copy: the memory may go away
// between the two.
bool read_checked(uint64_t address, void* out, uint64_t size) {
  if (!readable(address, size)) return false;
  SIZE_T done = 0;
  return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out, size, &done) &&
         done == size;
}

bool read_ctx(const Ctx* ctx, Ctx* out) {
  return ctx && read_checked(reinterpret_cast<uint64_t>(ctx), out, sizeof(Ctx));
}

const char* code_name(DWORD code) {
  switch (code) {
    case kExceptionGuestTrap: return "GUEST TRAP";
    case kExceptionUntranslated: return "UNTRANSLATED INSTRUCTION";
    case kExceptionGuestBreak: return "GUEST BREAK (svcBreak)";
    default: return nullptr;
  }
}

const char* access_word(ULONG_PTR kind) {
  switch (kind) {
    case kAccessRead: return "reading";
    case kAccessWrite: return "writing";
    case kAccessExecute: return "executing";
    default: return "accessing";
  }
}

void append_guest_registers(std::string& out, const Ctx* ctx) {
  if (!ctx) {
    out += "guest registers: (no guest context on this thread)\n";
    out += "guest frame chain (x29): (none)\n";
    return;
  }
  out += "guest registers:\n";
  for (int i = 0; i < 31; ++i) {
    out += (i % 3 == 0) ? "  " : "   ";
    appendf(out, "x%-2d %016llx", i, static_cast<unsigned long long>(ctx->x[i]));
    // 31 registers at three per row leave x30 alone on the last row; 30 % 3 is 0, so that row
    // needs its own test for the line end.
    if (i % 3 == 2 || i == 30) out += "\n";
  }
  appendf(out, "  sp %016llx   tpidr %016llx   tpidrro %016llx\n", static_cast<unsigned long long>(ctx->sp),
          static_cast<unsigned long long>(ctx->tpidr), static_cast<unsigned long long>(ctx->tpidrro));
  appendf(out, "guest frame chain (x29): lr=0x%llx", static_cast<unsigned long long>(ctx->x[30]));
  uint64_t fp = ctx->x[29];
  for (int i = 0; i < kChainRecords; ++i) {
    uint64_t record[2];
    // Each record is two words, the caller's frame pointer and then the return address. A null or
    // unreadable frame pointer ends the walk.
    if (fp > UINT64_MAX - 16 || !read_checked(fp, record, sizeof record)) break;
    if (record[1] != 0) appendf(out, " <- 0x%llx", static_cast<unsigned long long>(record[1]));
    // The stack grows down, so a caller's record lies higher; stopping at a link that does not
    // climb also keeps the walk out of loops.
    if (record[0] <= fp) break;
    fp = record[0];
  }
  out += "\n";
}

std::string default_report_path() {
  char exe[1024] = {0};
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe - 1);
  if (n == 0) return {};
  return detail::exe_sibling_path(std::string(exe, std::min<size_t>(n, sizeof exe - 1)), "_crash.txt");
}

// The log gets one entry per line and is flushed before the other outputs are tried, so trouble in
// one of those does not lose it. An empty path, given or from a failed lookup, means no file.
void emit(const std::string& text) {
  State& s = state();
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    logf(LogLevel::error, "crash", "%.*s", static_cast<int>(eol - at), text.c_str() + at);
    at = eol + 1;
  }
  log_flush();
  const std::string path = s.path_given ? s.path : default_report_path();
  if (!path.empty()) detail::write_report_file(path, text);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  if (s.options.on_report) s.options.on_report(text.c_str(), s.options.user);
}

// Ends the process even when options.terminate is false, since the handler itself has failed. The
// loop keeps the function from ever returning.
[[noreturn]] void second_exception() {
  std::fputs("zolt: second exception inside the crash handler, terminating\n", stderr);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), state().options.exit_code);
  for (;;) Sleep(1000);
}

// A fault on the thread that writes a report is fatal at once; a fault on
// any other thread waits for that report, so the file is written whole.
void enter_handler() {
  State& s = state();
  const DWORD self = GetCurrentThreadId();
  for (int waited = 0;; waited += 10) {
    // A failed exchange stores the current owner in expected, so it must be zero again on every
    // pass. That value then shows a fault in the owner itself; the reporter test covers the
    // overflow helper, which builds a report without being the owner.
    DWORD expected = 0;
    if (s.owner.compare_exchange_strong(expected, self)) return;
    if (expected == self || s.reporter.load() == self || waited >= kWaitForReportMs) second_exception();
    Sleep(10);
  }
}

void leave_handler() {
  // reporter goes first: once owner is zero another thread may enter and set its own reporter,
  // which a later store here would wipe out.
  state().reporter.store(0);
  state().owner.store(0);
}

void report_and_maybe_end(const EXCEPTION_RECORD& record, const CONTEXT& context, DWORD tid) {
  State& s = state();
  s.reporter.store(GetCurrentThreadId());
  emit(detail::crash_build_report(record, context, tid));
  if (s.options.terminate) TerminateProcess(GetCurrentProcess(), s.options.exit_code);
}

DWORD overflow_thread(void*) {
  State& s = state();
  report_and_maybe_end(s.overflow_record, s.overflow_context, s.overflow_tid);
  return 0;
}

long crash_filter(EXCEPTION_POINTERS* ep) {
  State& s = state();
  if (ep && ep->ExceptionRecord && ep->ExceptionRecord->ExceptionCode == kStackOverflow &&
      s.overflow_reported.exchange(false))
    return EXCEPTION_CONTINUE_SEARCH;
  enter_handler();
  if (ep && ep->ExceptionRecord && ep->ContextRecord)
    report_and_maybe_end(*ep->ExceptionRecord, *ep->ContextRecord, GetCurrentThreadId());
  leave_handler();
  return EXCEPTION_CONTINUE_SEARCH;
}

// Only a stack overflow: its report is built on a fresh stack.
long crash_vectored(EXCEPTION_POINTERS* ep) {
  // Vectored handlers run before frame-based ones, so other codes pass through untouched: code
  // further up the stack may still handle them.
  if (!ep || !ep->ExceptionRecord || !ep->ContextRecord || ep->ExceptionRecord->ExceptionCode != kStackOverflow)
    return EXCEPTION_CONTINUE_SEARCH;
  State& s = state();
  enter_handler();
  s.overflow_record = *ep->ExceptionRecord;
  s.overflow_record.ExceptionRecord = nullptr;
  std::memcpy(&s.overflow_context, ep->ContextRecord, sizeof(CONTEXT));
  s.overflow_tid = GetCurrentThreadId();
  HANDLE h = CreateThread(nullptr, 0, &overflow_thread, nullptr, 0, nullptr);
  // Without a helper thread the flag stays clear, and crash_filter, if the exception gets that
  // far, builds the report on the faulting thread.
  if (h) {
    WaitForSingleObject(h, kOverflowWaitMs);
    CloseHandle(h);
    s.overflow_reported.store(true);
  }
  leave_handler();
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace detail {

std::string crash_build_report(const EXCEPTION_RECORD& record, const CONTEXT& context, uint32_t tid) {
  const std::vector<ThreadRecord> threads = diag_threads();
  const ThreadRecord* entry = nullptr;
  for (const ThreadRecord& t : threads) {
    if (t.tid == tid) {
      entry = &t;
      break;
    }
  }
  const std::string name = !entry ? "unregistered" : entry->name.empty() ? "(unnamed)" : entry->name;
  // The current thread has its context in a thread-local. For another thread, as in an overflow
  // report, it comes from the registry entry, and an unregistered thread has none.
  const Ctx* registered = tid == GetCurrentThreadId() ? diag_thread_ctx() : entry ? entry->ctx : nullptr;
  Ctx guest;
  const bool has_guest = read_ctx(registered, &guest);

  std::string out;
  const DWORD code = record.ExceptionCode;
  const unsigned long long at = record.ExceptionAddress;
  if (const char* named = code_name(code)) {
    appendf(out, "HOST EXCEPTION 0x%08lX (%s) at host address 0x%llx on thread %s (tid %lu)\n",
            static_cast<unsigned long>(code), named, at, name.c_str(), static_cast<unsigned long>(tid));
  } else {
    appendf(out, "HOST EXCEPTION 0x%08lX at host address 0x%llx on thread %s (tid %lu)\n",
            static_cast<unsigned long>(code), at, name.c_str(), static_cast<unsigned long>(tid));
  }
  out += "  in " + symbols_describe(at) + "\n";
  if (code == kAccessViolation && record.NumberParameters >= 2) {
    appendf(out, "  %s address 0x%llx\n", access_word(record.ExceptionInformation[0]),
            static_cast<unsigned long long>(record.ExceptionInformation[1]));
  }
  if (const uint64_t fn = guest_function_of(at)) {
    appendf(out, "last guest function entered: f_%llx\n", static_cast<unsigned long long>(fn));
  } else {
    out += "last guest function entered: (unknown: fault address is not inside lifted code)\n";
  }
  append_guest_registers(out, has_guest ? &guest : nullptr);

  uint64_t frames[kHostFrames];
  // Walks from the faulting context, not from the current stack, which in an overflow report
  // belongs to the helper thread.
  const size_t count = capture_stack(context, frames, kHostFrames);
  out += "host call stack (innermost first):\n";
  for (size_t i = 0; i < count; ++i) out += "  " + symbols_describe(frames[i]) + "\n";
  if (count == 0) out += "  (none)\n";
  out += "guest call stack (innermost first):";
  uint64_t last = 0;
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t fn = guest_function_of(frames[i]);
    // Repeats of one function are printed once, and host frames in between do not reset last:
    // frames A, A, host, A, B give f_A f_B. Direct recursion therefore shows as a single entry.
    if (fn == 0 || fn == last) continue;
    appendf(out, " f_%llx", static_cast<unsigned long long>(fn));
    last = fn;
    any = true;
  }
  out += any ? "\n" : " (none)\n";

  out += "threads:\n";
  for (const ThreadRecord& t : threads) {
    Ctx other;
    char lr[32] = "-";
    if (read_ctx(t.ctx, &other)) std::snprintf(lr, sizeof lr, "0x%llx", static_cast<unsigned long long>(other.x[30]));
    appendf(out, "  %s tid=%lu guest_tid=%llu lr=%s\n", t.name.empty() ? "(unnamed)" : t.name.c_str(),
            static_cast<unsigned long>(t.tid), static_cast<unsigned long long>(t.guest_id), lr);
  }
  if (threads.empty()) out += "  (none)\n";
  out += "last files opened (oldest first):\n";
  const std::vector<std::string> files = diag_recent_files();
  for (const std::string& f : files) out += "  " + f + "\n";
  if (files.empty()) out += "  (none)\n";
  out += frame_times_summary(30.0);
  out += diag_crash_extra_reports();
  return out;
}

}  // namespace detail

void crash_install(const CrashOptions& options) {
  State& s = state();
  std::lock_guard g(s.mu);
  s.options = options;
  s.path_given = options.report_path != nullptr;
  // Copied, so the caller's string need not outlive this call. An empty string still counts as
  // given and turns the file off.
  s.path = options.report_path ? options.report_path : "";
  s.options.report_path = nullptr;  // the copy in `path` is the one used
  // Registering again would put crash_vectored on the handler list twice.
  if (s.installed) return;
  s.installed = true;
  SetUnhandledExceptionFilter(&crash_filter);
  ULONG guarantee = 65536;
  // Keeps 64 KiB of stack usable after an overflow, on the calling thread only, so that handlers
  // have room to run there.
  SetThreadStackGuarantee(&guarantee);
  AddVectoredExceptionHandler(0, &crash_vectored);
}

std::string crash_report_path() {
  State& s = state();
  std::lock_guard g(s.mu);
  return s.path_given ? s.path : default_report_path();
}

}  // namespace zolt
