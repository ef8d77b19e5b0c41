/*
 * Samples the process from a background thread and appends one JSON line per interval to a file,
 * and separately logs once how the host maps the guest heap. soak_start opens the file and creates
 * the thread, soak_main waits, gathers, formats and flushes, and soak_stop wakes and joins the
 * thread before it closes the file. One lock serialises start and stop, a second guards the stop
 * flag the sampler waits on. The host probe shares no state with the sampler and runs on the
 * thread that calls host_probe_tick.
 */
#include "core/soak.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/log.h"
#include "core/watchdog.h"
#include "win/error.h"
#include "win/file.h"
#include "win/module.h"
#include "win/object.h"
#include "win/process.h"
#include "win/thread.h"
#include "win/vm.h"
#include "win/wait.h"
#include "core/keys.h"

namespace zolt {
namespace detail {

// The first format leaves the JSON object open; the gauges follow and the brace comes last. Gauges
// are appended to the string one by one, so their number is not bound by the buffer. Names go in
// unescaped and must hold no quote or backslash.
std::string soak_line(const SoakFigures& f) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"t\":%.1f,\"frame\":%llu,\"win_frames\":%llu,\"ft_p50\":%.3f,\"ft_p99\":%.3f,\"ft_max\":%.2f,"
                "\"ws\":%llu,\"private\":%llu,\"peak_ws\":%llu,\"pagefile\":%llu,\"handles\":%lu,\"threads\":%u,"
                "\"gdi\":%lu,\"user\":%lu,\"cpu_ms\":%.0f",
                f.t, static_cast<unsigned long long>(f.frame), static_cast<unsigned long long>(f.win_frames),
                f.ft_p50, f.ft_p99, f.ft_max, static_cast<unsigned long long>(f.ws),
                static_cast<unsigned long long>(f.priv), static_cast<unsigned long long>(f.peak_ws),
                static_cast<unsigned long long>(f.pagefile), f.handles, f.threads, f.gdi, f.user, f.cpu_ms);
  std::string line = buf;
  for (const auto& [name, value] : f.gauges) {
    line += ",\"";
    line += name;
    std::snprintf(buf, sizeof buf, "\":%lld", static_cast<long long>(value));
    line += buf;
  }
  line += "}\n";
  return line;
}

// Works on text alone, so it needs no live host. A header line of smaps selects a mapping, and the
// figure lines after it belong to that mapping until the next header.
std::string host_probe_message(const std::string& thp_line, bool smaps_readable, const std::string& smaps) {
  std::string mode = thp_line;
  while (!mode.empty() && (mode.back() == ' ' || mode.back() == '\r' || mode.back() == '\n')) mode.pop_back();
  if (!smaps_readable || mode.empty()) return "host probe: not available";
  constexpr unsigned long long kHeapBase = 0x7800000000ull;
  bool found = false, in_heap = false;
  unsigned long long start = 0, end = 0;
  // A figure the mapping does not list stays -1 in the message, which tells it from a real 0 kB.
  long long rss = -1, anon_huge = -1, shmem_pmd = -1, file_pmd = -1;
  size_t at = 0;
  while (at < smaps.size()) {
    size_t eol = smaps.find('\n', at);
    if (eol == std::string::npos) eol = smaps.size();
    const std::string line = smaps.substr(at, eol - at);
    at = eol + 1;
    unsigned long long lo = 0, hi = 0;
    char space = 0;
    // Only a header such as "7800000000-7900000000 rw-p" fills all three conversions.
    // "AnonHugePages:" starts with a hex digit, but the missing '-' stops the scan at 1.
    if (std::sscanf(line.c_str(), "%llx-%llx%c", &lo, &hi, &space) == 3 && space == ' ') {
      if (found) break;  // the heap's mapping has ended
      // The end is exclusive: a mapping 7000000000-7800000000 stops just short of the heap base
      // and does not hold it.
      in_heap = lo <= kHeapBase && hi > kHeapBase;
      if (in_heap) {
        found = true;
        start = lo;
        end = hi;
      }
      continue;
    }
    if (!in_heap) continue;
    long long v = 0;
    if (std::sscanf(line.c_str(), "Rss: %lld kB", &v) == 1) rss = v;
    else if (std::sscanf(line.c_str(), "AnonHugePages: %lld kB", &v) == 1) anon_huge = v;
    else if (std::sscanf(line.c_str(), "ShmemPmdMapped: %lld kB", &v) == 1) shmem_pmd = v;
    else if (std::sscanf(line.c_str(), "FilePmdMapped: %lld kB", &v) == 1) file_pmd = v;
  }
  char buf[512];
  if (found) {
    std::snprintf(buf, sizeof buf,
                  "host probe: heap mapping %llx-%llx: Rss %lld kB, AnonHugePages %lld kB, ShmemPmdMapped %lld kB, "
                  "FilePmdMapped %lld kB; THP mode '%s'",
                  start, end, rss, anon_huge, shmem_pmd, file_pmd, mode.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "host probe: THP mode '%s'; no mapping holds the heap base %llx", mode.c_str(),
                  kHeapBase);
  }
  return buf;
}

}  // namespace detail

namespace {

struct Soak {
  std::mutex mu;  // start and stop
  HANDLE thread = nullptr;
  std::mutex wait_mu;
  std::condition_variable cv;
  bool stop = false;
  // Opened before the sampler thread exists and closed after it was joined, so the thread writes
  // to it without a lock.
  FILE* out = nullptr;
  std::string path;
  double interval_s = 10;
  double start_s = 0;
};

// Never destroyed, so a sampler that still runs while statics are destroyed keeps a valid object.
Soak& soak() {
  static Soak* s = new Soak;
  return *s;
}

double counter_seconds() {
  LARGE_INTEGER f{}, c{};
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return f.QuadPart > 0 ? static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart) : 0.0;
}

uint64_t filetime_100ns(const FILETIME& t) { return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime; }

// The snapshot is not limited to this process, so entries are counted by their owner. The sampler
// itself is included; 0 means the snapshot failed.
unsigned count_own_threads() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (!snap || snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD pid = GetCurrentProcessId();
  unsigned n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) n += e.th32OwnerProcessID == pid;
  CloseHandle(snap);
  return n;
}

// `count`: the frames this line covers; the next line starts there.
detail::SoakFigures gather(const Soak& s, uint64_t previous_frames, uint64_t count) {
  // Every figure starts at zero, so a query that fails leaves its zeros in the line and the line
  // is still written.
  detail::SoakFigures f;
  f.t = counter_seconds() - s.start_s;
  f.frame = diag_frame_count();
  // A count below the previous one means the counter started over, and then all of its frames are
  // new: 600 then 1200 gives 600, 1200 then 50 gives 50.
  f.win_frames = count >= previous_frames ? count - previous_frames : count;
  std::vector<double> ms = frame_intervals_since(previous_frames, count);
  if (!ms.empty()) {
    const FrameStats st = frame_stats(ms);
    f.ft_p50 = st.median_ms;
    f.ft_p99 = st.p99_ms;
    f.ft_max = st.worst_ms;
  }
  PROCESS_MEMORY_COUNTERS_EX mem{};
  mem.cb = sizeof mem;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &mem, sizeof mem)) {
    f.ws = mem.WorkingSetSize;
    f.priv = mem.PrivateUsage;
    f.peak_ws = mem.PeakWorkingSetSize;
    f.pagefile = mem.PagefileUsage;
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) f.handles = handles;
  FILETIME created{}, exited{}, kernel{}, user{};
  // Total CPU time since the process began, not per interval. The unit is 100 ns, so 25000000
  // becomes 2500 ms.
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    f.cpu_ms = static_cast<double>(filetime_100ns(kernel) + filetime_100ns(user)) / 10000.0;
  f.threads = count_own_threads();
  // The macOS host has no GUI object counts.
  f.gdi = 0;
  f.user = 0;
  f.gauges = gauge_read_all();
  return f;
}

// The first line comes one full interval after the start, and a stop ends the loop without a last
// line.
DWORD soak_main(void*) {
  log_set_thread_name("soak");
  Soak& s = soak();
  uint64_t previous_frames = 0;
  for (;;) {
    {
      std::unique_lock g(s.wait_mu);
      // The predicate catches a stop set before the wait began and ignores spurious wake-ups.
      s.cv.wait_for(g, std::chrono::duration<double>(s.interval_s), [&] { return s.stop; });
      if (s.stop) return 0;
    }
    // Read once and used both as the end of this window and the start of the next, so a frame that
    // arrives during gather is neither lost nor counted twice.
    const uint64_t count = frame_ring_count();
    const std::string line = detail::soak_line(gather(s, previous_frames, count));
    std::fwrite(line.data(), 1, line.size(), s.out);
    // Without the flush, a sudden end of the process would lose the lines still buffered.
    std::fflush(s.out);
    previous_frames = count;
  }
}

// The probe counts its minute on the hitch monitor's clock, which calls it,
// so a test that drives that clock drives the probe too.
struct Probe {
  std::atomic<bool> done{false};
  // Plain fields: host_probe_tick must not run on two threads at once.
  bool started = false;
  uint64_t start = 0;
  std::atomic<unsigned> looks{0};
};

Probe& probe() {
  static Probe* p = new Probe;
  return *p;
}

// Appends to `out` without clearing it. Reading in chunks until the end matters because files
// under /proc do not report their size.
bool read_text(const char* path, std::string* out) {
  FILE* f = _wfopen(path, L"rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

}  // namespace

// Does nothing while a sampler runs; after a failed start it may be called again.
void soak_start() {
  const std::string path = setting(keys::kDiagSoakCsv);
  if (path.empty()) return;
  Soak& s = soak();
  std::lock_guard g(s.mu);
  if (s.thread) return;
  // Append mode keeps the lines of earlier runs.
  s.out = _wfopen(path.c_str(), L"ab");
  if (!s.out) {
    logf(LogLevel::warning, "diag", "soak: cannot open %s", path.c_str());
    return;
  }
  s.path = path;
  s.interval_s = std::max(0.5, setting(keys::kDiagSoakIntervalS));
  // Caps the wait at about 115 days. 1e7 s is 1e16 ns, which still fits a 64-bit count when
  // wait_for converts it.
  if (!(s.interval_s < 1e7)) s.interval_s = 1e7;
  s.start_s = counter_seconds();
  s.stop = false;
  s.thread = CreateThread(nullptr, 0, &soak_main, nullptr, 0, nullptr);
  if (!s.thread) {
    std::fclose(s.out);
    s.out = nullptr;
    logf(LogLevel::warning, "diag", "soak: the sampler thread could not be started");
    return;
  }
  logf(LogLevel::info, "diag", "soak sampler: %s every %.1f s", path.c_str(), s.interval_s);
}

// Holds `mu` through the join. That cannot deadlock, because the sampler takes only `wait_mu`.
void soak_stop() {
  Soak& s = soak();
  std::lock_guard g(s.mu);
  if (!s.thread) return;
  {
    std::lock_guard w(s.wait_mu);
    // Set under the wait lock, so the sampler cannot test the flag, miss the notify and then sleep
    // a whole interval.
    s.stop = true;
  }
  s.cv.notify_all();
  // The sampler may be in the middle of a write, so the file is closed only after the thread has
  // ended.
  WaitForSingleObject(s.thread, INFINITE);
  CloseHandle(s.thread);
  s.thread = nullptr;
  std::fclose(s.out);
  s.out = nullptr;
}

namespace diag {

void host_probe_tick(bool frames_seen) {
  Probe& p = probe();
  if (p.done.load() || !frames_seen) return;
  if (!setting(keys::kDiagStutterLogs)) {
    // The answer is final: switching the setting on later does not bring the probe back.
    p.done.store(true);
    return;
  }
  const uint64_t now = hitch_ticks();
  if (!p.started) {
    p.started = true;
    // The minute runs from the first call that saw frames, not from the start of the process.
    p.start = now;
  }
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  // With a counter of 10 MHz this is 600000000 ticks. The fallback of 1 keeps the span from
  // becoming zero.
  const uint64_t minute = 60 * static_cast<uint64_t>(f.QuadPart > 0 ? f.QuadPart : 1);
  if (now - p.start < minute) return;
  // Marked before the host is read, so a failed read is not tried again. The look is counted even
  // when the check below finds no Wine.
  p.done.store(true);
  p.looks.fetch_add(1);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one of Windows does not. The paths below rely on
  // Wine's Z: drive, which maps the host's root by default.
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return;
  std::string thp, smaps;
  read_text("Z:\\sys\\kernel\\mm\\transparent_hugepage\\enabled", &thp);
  thp = thp.substr(0, thp.find('\n'));
  const bool readable = read_text("Z:\\proc\\self\\smaps", &smaps);
  logf(LogLevel::info, "host", "%s", detail::host_probe_message(thp, readable, smaps).c_str());
}

}  // namespace diag

namespace detail {
unsigned host_probe_looks() { return probe().looks.load(); }
}  // namespace detail

}  // namespace zolt
