// Frame and progress counters, the thread dump, extra report sections and
// the freeze watchdog that writes a report when neither counter moves.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zolt {

// Once per presented frame (render thread): counts it, stamps the frame
// ring and calls the frame listener.
void diag_frame_tick();
// Counts the frame only (the test harness's own frame boundary).
void diag_frame_tick_nolisten();
// Long work without frames calls it so it is not taken for a freeze.
void diag_progress();
uint64_t diag_frame_count();
uint64_t diag_progress_count();
void diag_set_frame_listener(void (*listener)());

// Every registered thread but the caller: CPU times, guest registers, guest
// and host call stacks; then the recent files.
std::string diag_thread_dump();

using ReportProvider = std::string (*)();
// Appended to every freeze report, and to crash reports when asked.
void diag_add_report(ReportProvider provider, bool include_in_crash_reports);
// The sections marked for crash reports; "" while another thread holds the
// section list.
std::string diag_crash_extra_reports();
// The kernel's report of guest threads blocked in waits, which follows the
// thread dump in freeze reports; the kernel registers it.
void diag_set_wait_report(ReportProvider provider);

struct WatchdogOptions {
  double seconds = 0;               // < 0 off, 0 from [diag] watchdog_seconds
  const char* report_path = nullptr;  // null: next to the executable
  void (*on_freeze)(const char* report, uint64_t user) = nullptr;
  uint64_t user = 0;
  uint32_t poll_ms = 250;
};

void watchdog_start(const WatchdogOptions& options);
void watchdog_stop();

namespace detail {

// The executable's path without its extension (the text from a last '.'
// that follows the last separator) plus `suffix`.
std::string exe_sibling_path(const std::string& exe, const char* suffix);
// Writes the whole text under a temporary name and renames it over `path`,
// so a reader never sees half a report.
bool write_report_file(const std::string& path, const std::string& text);
// Header line, thread dump, the kernel's wait report and every extra
// section: logged, written to `path` when it is not empty, and returned.
std::string emit_dump(const std::string& path, const std::string& header);
// The lock of the extra section list, for tests that hold it from another
// thread while a crash report is built.
std::mutex& report_list_mutex();

}  // namespace detail

}  // namespace zolt
