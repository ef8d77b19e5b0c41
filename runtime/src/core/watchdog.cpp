/*
 * Polls the frame and progress counters from its own thread and reports a freeze once neither has
 * moved for the threshold time. Freeze reports and dumps requested through a trigger file both go
 * through emit_dump, which joins the thread dump, the wait report and the added sections, logs the
 * text and replaces the report file. Threads are stopped one at a time and their stacks are turned
 * into names only after they run again. Start and stop share one lock, while the watchdog's waits
 * use another, so a stop cuts a wait short.
 */
#include "core/watchdog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/ctx.h"
#include "core/diag_threads.h"
#include "core/dispatch.h"
#include "core/hitch.h"
#include "core/log.h"
#include "core/profiler.h"
#include "core/symbols.h"
#include "win/exception.h"
#include "win/file.h"
#include "win/module.h"
#include "win/object.h"
#include "win/process.h"
#include "win/thread.h"
#include "win/vm.h"
#include "win/wait.h"
#include "core/keys.h"

namespace zolt {
namespace {

// A fixed limit lets each ThreadDump hold its frames in place, ready before the thread is stopped.
constexpr size_t kDumpFrames = 48;
constexpr DWORD kDumpContextFlags = 0x400003;

// One slot, unlike the section list below: a later provider replaces the earlier one.
std::atomic<ReportProvider> g_wait_report{nullptr};
std::atomic<uint64_t> g_frames{0};
// Counts as life for the watchdog, so long work without frames is not taken for a freeze.
std::atomic<uint64_t> g_progress{0};
std::atomic<void (*)()> g_listener{nullptr};

struct Section {
  ReportProvider provider;
  bool crash;
};
std::mutex g_report_mu;
std::vector<Section>& sections() {
  static auto* v = new std::vector<Section>;
  return *v;
}

// What one thread's capture fills in. It holds no lock and no borrowed text, so it can be
// formatted after the thread runs again.
struct ThreadDump {
  std::string name;
  uint32_t tid = 0;
  uint64_t guest_id = 0;
  Ctx* ctx = nullptr;
  HANDLE handle = nullptr;
  int state = 0;  // 0 not suspended, 1 context not readable, 2 captured
  bool has_guest = false;
  uint64_t lr = 0, sp = 0, fp = 0;
  uint64_t user_ms = 0, kernel_ms = 0;
  uint64_t frames[kDumpFrames] = {};
  size_t count = 0;
};

uint64_t filetime_ms(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 10000; }

// Nothing allocates while the thread is stopped: it may hold the heap lock.
void capture(ThreadDump& d) {
  // Read while the thread still runs; on failure both times stay 0.
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetThreadTimes(d.handle, &created, &exited, &kernel, &user)) {
    d.user_ms = filetime_ms(user);
    d.kernel_ms = filetime_ms(kernel);
  }
  // The failure value of SuspendThread. Nothing was stopped, so the return skips ResumeThread and
  // the state stays 0.
  if (SuspendThread(d.handle) == 0xFFFFFFFFu) return;
  CONTEXT c;
  std::memset(&c, 0, sizeof c);
  c.ContextFlags = kDumpContextFlags;
  if (GetThreadContext(d.handle, &c)) {
    d.count = detail::capture_stack(c, d.frames, kDumpFrames);
    // Filled by a checked copy, not by reading through `ctx`: a context that cannot be read leaves
    // has_guest false instead of faulting here.
    uint64_t regs[3];
    SIZE_T done = 0;
    // x29, x30 and sp sit side by side in the context.
    if (d.ctx && ReadProcessMemory(GetCurrentProcess(), &d.ctx->x[29], regs, sizeof regs, &done) &&
        done == sizeof regs) {
      d.has_guest = true;
      d.fp = regs[0];
      d.lr = regs[1];
      d.sp = regs[2];
    }
    d.state = 2;
  } else {
    d.state = 1;
  }
  // Both outcomes above must reach this line, or the thread would stay stopped for good.
  ResumeThread(d.handle);
}

// Skips frames that belong to no guest function and repeats of the last one printed. Frames that
// map to A, A, none, A, B print as "f_A <- f_B", so direct recursion shows once.
void append_guest_stack(std::string& out, const uint64_t* frames, size_t count) {
  uint64_t last = 0;
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t f = guest_function_of(frames[i]);
    if (f == 0 || f == last) continue;
    out += any ? " <- " : "  guest call stack: ";
    strf_append(out, "f_%llx", static_cast<unsigned long long>(f));
    last = f;
    any = true;
  }
  if (any) out += "\n";
}

// Works in three steps: copy the thread records, capture each thread, then build the text.
std::string dump_text() {
  std::vector<ThreadRecord> recs = diag_threads_dup();
  const DWORD self = GetCurrentThreadId();
  std::vector<ThreadDump> dumps;
  dumps.reserve(recs.size());
  for (const ThreadRecord& r : recs) {
    // A thread that suspended itself would never reach its own resume.
    if (r.tid == self) continue;
    ThreadDump d;
    d.name = r.name;
    d.tid = r.tid;
    d.guest_id = r.guest_id;
    d.ctx = r.ctx;
    d.handle = r.handle;
    dumps.push_back(std::move(d));
  }
  for (ThreadDump& d : dumps) {
    // Each thread is resumed before the next is stopped, so the stacks do not come from one
    // instant. A record without a handle keeps state 0 and is printed as not suspended.
    if (d.handle) capture(d);
  }
  // Only after the last capture, which still needs the handles; the text below does not use them.
  diag_threads_release(recs);

  // Building strings and looking up symbols can take locks, which is why it waits until no thread
  // is stopped by the dump.
  std::string out;
  for (const ThreadDump& d : dumps) {
    out += "thread ";
    out += d.name;
    strf_append(out, " tid=%lu guest_tid=%llu\n", static_cast<unsigned long>(d.tid),
                static_cast<unsigned long long>(d.guest_id));
    strf_append(out, "  cpu: user %llu ms, kernel %llu ms\n", static_cast<unsigned long long>(d.user_ms),
                static_cast<unsigned long long>(d.kernel_ms));
    if (d.state == 0) {
      out += "  (could not suspend)\n";
      continue;
    }
    if (d.state == 1) {
      out += "  (could not read thread context)\n";
      continue;
    }
    if (d.has_guest) {
      strf_append(out, "  guest: lr=%016llx sp=%016llx fp=%016llx\n", static_cast<unsigned long long>(d.lr),
                  static_cast<unsigned long long>(d.sp), static_cast<unsigned long long>(d.fp));
    } else {
      out += "  guest: (no guest context)\n";
    }
    append_guest_stack(out, d.frames, d.count);
    for (size_t i = 0; i < d.count; ++i) {
      strf_append(out, "  #%zu ", i);
      out += symbols_describe(d.frames[i]);
      out += "\n";
    }
  }
  out += "last files opened (oldest first):\n";
  const std::vector<std::string> files = diag_recent_files();
  for (const std::string& f : files) out += "  " + f + "\n";
  if (files.empty()) out += "  (none)\n";
  return out;
}

// Callers run the providers on the copy, without the lock, so a provider may itself add a report.
std::vector<Section> copy_sections() {
  std::lock_guard g(g_report_mu);
  return sections();
}

// One log entry per line. A newline at the end adds no empty entry, and a last line without one is
// still logged.
void log_lines(LogLevel level, const char* tag, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    logf(level, tag, "%.*s", static_cast<int>(eol - at), text.c_str() + at);
    at = eol + 1;
  }
}

// watchdog_start fills the options before it creates the thread, which then only reads them.
// `thread` belongs to start_mu and `stop` to wake_mu.
struct Control {
  std::mutex start_mu;
  std::mutex wake_mu;
  std::condition_variable wake;
  bool stop = false;
  HANDLE thread = nullptr;
  double threshold_s = 10;
  uint32_t poll_ms = 250;
  std::string report_path;
  std::string trigger_path;
  void (*on_freeze)(const char*, uint64_t) = nullptr;
  uint64_t user = 0;
};

Control& control() {
  static auto* c = new Control;
  return *c;
}

// False when asked to stop meanwhile.
bool pause(Control& c, std::chrono::milliseconds ms) {
  // wait_for answers the predicate's value, so a timeout gives true here. A stop that is already
  // set returns false without waiting.
  std::unique_lock g(c.wake_mu);
  return !c.wake.wait_for(g, ms, [&] { return c.stop; });
}

// The cap keeps the conversion in range: 1e9 s is 1e12 ms, far below the 64-bit limit. 2.5 s
// becomes 2500 ms.
std::chrono::milliseconds whole_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 1e9) * 1000.0));
}


void requested_dump(Control& c) {
  // Tried before the plain name, so a file such as "dump_threads.1234" reaches one process among
  // several in the same directory.
  const std::string with_pid = c.trigger_path + "." + std::to_string(GetCurrentProcessId());
  const std::string* found = nullptr;
  if (GetFileAttributesA(with_pid.c_str()) != INVALID_FILE_ATTRIBUTES) {
    found = &with_pid;
  } else if (GetFileAttributesA(c.trigger_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    found = &c.trigger_path;
  }
  if (!found) return;
  // Deleted before the dump, so one file asks for one dump and a file created meanwhile counts as
  // a new request.
  DeleteFileA(found->c_str());
  detail::emit_dump(c.report_path, strf("THREAD DUMP REQUESTED (frame count %llu)",
                                          static_cast<unsigned long long>(diag_frame_count())));
  const double resample = setting(keys::kDiagFreezeResampleS);
  if (!(resample > 0)) return;
  // Waits on the watchdog thread, so polling rests until the second sample is done or a stop
  // arrives.
  if (!pause(c, whole_ms(resample))) return;
  detail::emit_dump(c.report_path, strf("THREAD DUMP SECOND SAMPLE %.1f s later (frame count %llu)", resample,
                                          static_cast<unsigned long long>(diag_frame_count())));
}

void freeze_report(Control& c, double elapsed_s, uint64_t frames) {
  std::string text = detail::emit_dump(
      c.report_path, strf("FREEZE: no frame tick for %.1f s (frame count %llu)", elapsed_s,
                            static_cast<unsigned long long>(frames)));
  const double resample = setting(keys::kDiagFreezeResampleS);
  // The count is tested before the wait, to skip it when frames resumed during the first dump, and
  // again after it. Two samples of the same freeze tell a stuck thread from one that still moves.
  if (resample > 0 && diag_frame_count() == frames && pause(c, whole_ms(resample)) && diag_frame_count() == frames) {
    text += detail::emit_dump(c.report_path,
                              strf("FREEZE SECOND SAMPLE: still no frame tick %.1f s later (frame count %llu)",
                                     resample, static_cast<unsigned long long>(frames)));
  }
  // Runs on the watchdog thread, and the text lives only for the call. The callback must not call
  // watchdog_stop, which would wait for this very thread.
  if (c.on_freeze) c.on_freeze(text.c_str(), c.user);
}

DWORD run_loop(void*) {
  log_set_thread_name("watchdog");
  Control& c = control();
  using Clock = std::chrono::steady_clock;
  // Starts with the thread, so a program that never shows a first frame is reported as well.
  Clock::time_point last_change = Clock::now();
  uint64_t frames = diag_frame_count();
  uint64_t progress = g_progress.load();
  bool reported = false;
  for (;;) {
    if (!pause(c, std::chrono::milliseconds(c.poll_ms))) return 0;
    const uint64_t f = diag_frame_count();
    const uint64_t p = g_progress.load();
    // A change in either counter restarts the clock and arms the next report.
    if (f != frames || p != progress) {
      frames = f;
      progress = p;
      last_change = Clock::now();
      reported = false;
    }
    requested_dump(c);
    const double elapsed = std::chrono::duration<double>(Clock::now() - last_change).count();
    // One report per freeze. With a threshold of 10 s and a poll of 250 ms it comes roughly 10 to
    // 10.5 s after the last tick, since noticing the tick and noticing the limit can each take one
    // poll.
    if (!reported && elapsed >= c.threshold_s) {
      freeze_report(c, elapsed, f);
      reported = true;
    }
  }
}

}  // namespace

// Counts first, so the listener, which runs on the calling thread, already sees this frame in the
// count.
void diag_frame_tick() {
  g_frames.fetch_add(1, std::memory_order_relaxed);
  soak_note_frame();
  if (void (*listener)() = g_listener.load(std::memory_order_acquire)) listener();
}

// Keeps the watchdog quiet but calls neither the listener nor soak_note_frame.
void diag_frame_tick_nolisten() { g_frames.fetch_add(1, std::memory_order_relaxed); }

void diag_progress() { g_progress.fetch_add(1, std::memory_order_relaxed); }

uint64_t diag_frame_count() { return g_frames.load(std::memory_order_relaxed); }

uint64_t diag_progress_count() { return g_progress.load(std::memory_order_relaxed); }

// Release pairs with the acquire in diag_frame_tick, so the listener sees what was set up before
// this call. Null removes it, though a tick that has already loaded the old one may still call it.
void diag_set_frame_listener(void (*listener)()) { g_listener.store(listener, std::memory_order_release); }

std::string diag_thread_dump() { return dump_text(); }

void diag_set_wait_report(ReportProvider provider) { g_wait_report.store(provider, std::memory_order_release); }

// Nothing removes a provider, so it must stay callable until the process ends. One that is added
// twice reports twice.
void diag_add_report(ReportProvider provider, bool include_in_crash_reports) {
  if (!provider) return;
  std::lock_guard g(g_report_mu);
  sections().push_back({provider, include_in_crash_reports});
}

std::string diag_crash_extra_reports() {
  std::vector<Section> list;
  {
    // Does not wait: in a crash the holder of the lock may never release it, so a busy lock gives
    // an empty text.
    std::unique_lock g(g_report_mu, std::try_to_lock);
    if (!g.owns_lock()) return {};
    list = sections();
  }
  std::string out;
  for (const Section& s : list) {
    if (s.crash) out += s.provider();
  }
  return out;
}

namespace detail {

std::mutex& report_list_mutex() { return g_report_mu; }

// A dot counts as an extension only after the last separator: "C:\z\game.exe" gives
// "C:\z\game_freeze.txt", and "C:\a.b\game" keeps its whole path.
std::string exe_sibling_path(const std::string& exe, const char* suffix) {
  const size_t sep = exe.find_last_of("/\\");
  const size_t dot = exe.rfind('.');
  const bool cut = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  return (cut ? exe.substr(0, dot) : exe) + suffix;
}

// Writes beside the target and then renames, so a failed or partial write leaves the earlier
// report in place.
bool write_report_file(const std::string& path, const std::string& text) {
  if (path.empty()) return false;
  const std::string temp = path + ".tmp";
  HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || !h) return false;
  DWORD done = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) && done == text.size();
  CloseHandle(h);
  if (!ok || !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileA(temp.c_str());
    return false;
  }
  return true;
}

// The threads are captured before any provider runs. Each call replaces the file, so after a
// second sample the file holds that sample and the log holds both. The text is returned even when
// the file cannot be written.
std::string emit_dump(const std::string& path, const std::string& header) {
  std::string text = header + "\n" + dump_text();
  if (const ReportProvider wait_report = g_wait_report.load(std::memory_order_acquire)) text += wait_report();
  for (const Section& s : copy_sections()) text += s.provider();
  log_lines(LogLevel::error, "watchdog", text);
  if (!path.empty() && !write_report_file(path, text))
    logf(LogLevel::warning, "watchdog", "cannot write report file %s", path.c_str());
  return text;
}

}  // namespace detail

// Negative seconds switch the watchdog off and 0 takes the setting; if that is not positive
// either, no thread starts. While one runs, the options of a further call are ignored.
void watchdog_start(const WatchdogOptions& options) {
  Control& c = control();
  std::lock_guard g(c.start_mu);
  if (c.thread) return;
  if (options.seconds < 0) return;
  double seconds = options.seconds;
  if (!(seconds > 0)) seconds = setting(keys::kDiagWatchdogSeconds);
  if (!(seconds > 0)) return;

  char exe[4096] = {0};
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  // A path that was cut reports the full buffer size, so the length is held to 4095.
  const std::string exe_path(exe, std::min<size_t>(n, sizeof exe - 1));
  // Null picks the default beside the executable, while an empty string means that no file is
  // written.
  c.report_path = options.report_path ? options.report_path : detail::exe_sibling_path(exe_path, "_freeze.txt");
  const size_t sep = exe_path.find_last_of("/\\");
  c.trigger_path = (sep == std::string::npos ? std::string() : exe_path.substr(0, sep)) + "\\dump_threads";
  c.threshold_s = seconds;
  // A poll of 0 would make the loop spin without a pause.
  c.poll_ms = std::max<uint32_t>(1, options.poll_ms);
  c.on_freeze = options.on_freeze;
  c.user = options.user;
  {
    std::lock_guard w(c.wake_mu);
    // An earlier stop leaves the flag set, and the new thread would end at its first pause.
    c.stop = false;
  }
  c.thread = CreateThread(nullptr, 0, &run_loop, nullptr, 0, nullptr);
  if (!c.thread) {
    logf(LogLevel::warning, "watchdog", "the watchdog thread could not be started");
    return;
  }
  logf(LogLevel::info, "watchdog", "started: threshold %.1f s, poll %u ms, report file %s", c.threshold_s, c.poll_ms,
       c.report_path.empty() ? "(none)" : c.report_path.c_str());
}

// Returns only after the thread has ended, so a dump in progress is finished first. The lock is
// held meanwhile, which is possible because the watchdog thread does not take start_mu itself.
void watchdog_stop() {
  Control& c = control();
  std::lock_guard g(c.start_mu);
  if (!c.thread) return;
  {
    std::lock_guard w(c.wake_mu);
    // Set under the wait lock, so the thread cannot check the flag and then sleep through the
    // notify.
    c.stop = true;
  }
  c.wake.notify_all();
  WaitForSingleObject(c.thread, INFINITE);
  CloseHandle(c.thread);
  c.thread = nullptr;
}

}  // namespace zolt
