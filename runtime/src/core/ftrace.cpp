/*
 * Records timed events into one preallocated array and prints them from a background thread.
 * start_from_config allocates the array, opens the file and only then raises g_on; from there
 * record claims a slot per event without a lock and marks it ready last. The writer thread wakes
 * about once a second and prints the zones, threads and events that are new since its last pass.
 * An optional second thread watches the last frame's time and dumps all registered threads' state
 * while a frame is overdue. The array is filled once and never reused, so recording ends in effect
 * when it is full.
 */
#include "core/ftrace.h"
#include "core/atomic_ref.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/abi.h"
#include "core/config.h"
#include "core/diag_threads.h"
#include "core/log.h"
#include "core/split.h"
#include "core/watchdog.h"
#include "win/error.h"
#include "win/thread.h"
#include "win/vm.h"
#include "core/keys.h"

namespace zolt::ft {

std::atomic<uint8_t> g_on{0};

namespace {

constexpr size_t kThreadSlots = 1024;

// Lives in zeroed pages from VirtualAlloc, so ready starts at 0 without a constructor run.
struct Event {
  uint64_t start_ns;
  uint32_t dur_ns;
  uint16_t zone;
  uint16_t thread;
  uint32_t arg;
  uint32_t ready;  // set last, with release order: the writer may print it
};
static_assert(sizeof(Event) == 24);

// name and tid are plain fields, published by the release store to named.
struct ThreadSlot {
  char name[64];
  uint32_t tid;
  std::atomic<uint32_t> named;
};

ThreadSlot g_threads[kThreadSlots];
// Counts on past kThreadSlots when more threads record, so readers clamp it.
std::atomic<uint32_t> g_thread_count{0};
thread_local int32_t t_index = -1;

Event* g_events = nullptr;
size_t g_capacity = 0;
// Also counts claims beyond the capacity, whose events are dropped.
std::atomic<uint64_t> g_claimed{0};
std::atomic<uint64_t> g_last_frame_ns{0};
std::atomic<uint32_t> g_stall_ms{0};
// Tests move the clock themselves, so the stall sampler's due times are exact.
std::atomic<uint64_t (*)()> g_clock{nullptr};

// mu guards the zone list, the file and the three written counters, which are the positions where
// the next pass resumes.
struct Trace {
  std::mutex mu;
  std::vector<std::string> zones;
  std::FILE* file = nullptr;
  bool started = false;
  size_t zones_written = 0;
  size_t threads_written = 0;
  uint64_t events_written = 0;
};

// Never freed, so the detached writer can still use it while the process shuts down.
Trace& trace() {
  static Trace* t = new Trace;
  return *t;
}

int64_t perf_freq() {
  static const int64_t f = [] {
    LARGE_INTEGER v;
    QueryPerformanceFrequency(&v);
    return v.QuadPart;
  }();
  return f;
}

// Caller holds the trace mutex.
void write_pass(Trace& t) {
  if (!t.file) return;
  for (; t.zones_written < t.zones.size(); ++t.zones_written) {
    std::fprintf(t.file, "# zone %zu %s\n", t.zones_written, t.zones[t.zones_written].c_str());
  }
  const size_t threads = std::min<size_t>(g_thread_count.load(std::memory_order_acquire), kThreadSlots);
  for (; t.threads_written < threads; ++t.threads_written) {
    const ThreadSlot& s = g_threads[t.threads_written];
    // Stopping at the first unnamed slot keeps thread lines in index order; the next pass resumes
    // here.
    if (!s.named.load(std::memory_order_acquire)) break;
    std::fprintf(t.file, "# thread %zu %u %s\n", t.threads_written, s.tid, s.name[0] ? s.name : "-");
  }
  const uint64_t end = std::min<uint64_t>(g_claimed.load(std::memory_order_acquire), g_capacity);
  for (; t.events_written < end; ++t.events_written) {
    Event& e = g_events[t.events_written];
    // A claimed slot may still be being filled. Events go out in claim order, so one unfinished
    // event holds back those after it until a later pass.
    if (!zolt::AtomicRef<uint32_t>(e.ready).load(std::memory_order_acquire)) break;
    if (e.thread >= t.threads_written) break;  // its thread line comes first, next pass
    std::fprintf(t.file, "%llu %u %u %u %u\n", static_cast<unsigned long long>(e.start_ns), e.dur_ns, e.thread,
                 e.zone, e.arg);
  }
  std::fflush(t.file);
}

DWORD writer_main(void*) {
  log_set_thread_name("ftrace");
  for (;;) {
    for (int i = 0; i < 10; ++i) Sleep(100);
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mu);
    write_pass(t);
  }
  return 0;
}

struct CpuSample {
  std::string name;
  uint32_t tid;
  uint64_t cpu_ns;
};

// A thread without a handle, or whose query fails, is kept with a count of 0.
std::vector<CpuSample> cpu_snapshot() {
  std::vector<ThreadRecord> recs = diag_threads_dup();
  std::vector<CpuSample> out;
  out.reserve(recs.size());
  for (const ThreadRecord& r : recs) {
    ULONGLONG cycles = 0;
    if (!r.handle || !QueryThreadCycleTime(r.handle, &cycles)) cycles = 0;
    out.push_back({r.name, r.tid, cycles});
  }
  diag_threads_release(recs);
  return out;
}

struct StallArgs {
  std::string path;
};

// Owns the argument and frees it once the file is open or has failed to open.
DWORD stall_main(void* p) {
  StallArgs* args = static_cast<StallArgs*>(p);
  log_set_thread_name("ft-stall");
  std::FILE* f = std::fopen(args->path.c_str(), "wbe");
  delete args;
  if (!f) return 0;
  std::vector<CpuSample> baseline = cpu_snapshot();
  uint64_t seen = 0;
  int sample = 0;
  for (;;) {
    Sleep(3);
    const uint64_t b = g_last_frame_ns.load(std::memory_order_acquire);
    if (b == 0) continue;
    // A new frame closes the interval. CPU use is reported only if a sample was taken, but the
    // baseline is renewed either way, so the next report counts from this frame.
    if (b != seen) {
      std::vector<CpuSample> now = cpu_snapshot();
      if (sample > 0) {
        std::fprintf(f, "--- stall ended: %.1f ms between frames; CPU ms per thread in that time:\n",
                     static_cast<double>(b - seen) / 1e6);
        // QueryThreadCycleTime counts nanoseconds of CPU time here, whatever
        // rate the tick clock runs at.
        std::vector<std::pair<double, std::string>> cpu;
        for (const CpuSample& s : now) {
          for (const CpuSample& o : baseline) {
            // Threads are matched by id, so one that started during the stall is left out. The
            // comparison also drops a count that fell, for example to 0 after a failed query,
            // where the subtraction would wrap.
            if (o.tid == s.tid && o.cpu_ns <= s.cpu_ns) {
              cpu.emplace_back(static_cast<double>(s.cpu_ns - o.cpu_ns) / 1e6, s.name);
              break;
            }
          }
        }
        std::stable_sort(cpu.begin(), cpu.end(), [](const auto& a, const auto& c) { return a.first > c.first; });
        for (size_t i = 0; i < cpu.size() && i < 6; ++i) {
          std::fprintf(f, "    cpu %-12s %7.1f ms\n", cpu[i].second.c_str(), cpu[i].first);
        }
        std::fflush(f);
      }
      baseline = std::move(now);
      sample = 0;
    } else if (sample < 4) {
      const uint64_t t = now_ns();
      // Up to four samples per stall, 12 ms apart: with a 50 ms threshold they fall due 50, 62, 74
      // and 86 ms after the last frame.
      const uint64_t due_ns = (static_cast<uint64_t>(g_stall_ms.load(std::memory_order_relaxed)) + 12ull * sample) *
                              1000000ull;
      if (t > b && t - b >= due_ns) {
        const std::string dump = diag_thread_dump();
        std::fprintf(f, "=== stall sample %d at t=%llu ns, %.1f ms since the last frame\n%s\n", sample,
                     static_cast<unsigned long long>(t), static_cast<double>(t - b) / 1e6, dump.c_str());
        std::fflush(f);
        ++sample;
      }
    }
    seen = b;
  }
  return 0;
}

// Closing the handle leaves the thread running. On false the thread never ran, so the caller still
// owns arg.
bool start_thread(LPTHREAD_START_ROUTINE fn, void* arg) {
  HANDLE h = CreateThread(nullptr, 0, fn, arg, 0, nullptr);
  if (!h) return false;
  CloseHandle(h);
  return true;
}

}  // namespace

uint64_t now_ns() {
  if (uint64_t (*clock)() = g_clock.load(std::memory_order_relaxed)) return clock();
  const int64_t freq = perf_freq();
  if (freq <= 0) return 0;
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const uint64_t v = static_cast<uint64_t>(c.QuadPart);
  const uint64_t f = static_cast<uint64_t>(freq);
  // Whole seconds and the remainder are converted apart, because v * 1000000000 would overflow
  // after about half an hour at 10 MHz. There, 25000003 ticks give 2000000000 + 500000300 ns.
  return v / f * 1000000000ull + v % f * 1000000000ull / f;
}

void detail::set_clock(uint64_t (*ns)()) { g_clock.store(ns, std::memory_order_release); }

// The id is the index in a list that only grows, so ids stay valid. Takes the trace mutex and
// searches linearly, and a null name counts as the empty one.
uint16_t zone_id(const char* name) {
  const char* n = name ? name : "";
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mu);
  for (size_t i = 0; i < t.zones.size(); ++i) {
    if (t.zones[i] == n) return static_cast<uint16_t>(i);
  }
  t.zones.emplace_back(n);
  return static_cast<uint16_t>(t.zones.size() - 1);
}

namespace detail {

void record(uint16_t zone, uint64_t start_ns, uint64_t end_ns, uint32_t arg) {
  // Acquire: the event array is published before the switch.
  if (g_on.load(std::memory_order_acquire) != 1) return;
  const uint64_t slot = g_claimed.fetch_add(1, std::memory_order_relaxed);
  // Leaves before the thread is registered, so a thread whose events are all dropped takes no
  // thread slot.
  if (slot >= g_capacity) return;
  if (t_index < 0) {
    const uint32_t idx = g_thread_count.fetch_add(1, std::memory_order_relaxed);
    if (idx < kThreadSlots) {
      t_index = static_cast<int32_t>(idx);
      g_threads[idx].tid = GetCurrentThreadId();
    } else {
      // Threads that find the table full share its last index, and their events appear under it.
      t_index = kThreadSlots - 1;
    }
  }
  ThreadSlot& ts = g_threads[t_index];
  // The name is copied at the first event, so a later rename doesn't reach the trace.
  if (!ts.named.load(std::memory_order_relaxed)) {
    std::strncpy(ts.name, log_thread_name(), sizeof ts.name - 1);
    ts.name[sizeof ts.name - 1] = '\0';
    ts.named.store(1, std::memory_order_release);
  }
  Event& e = g_events[slot];
  e.start_ns = start_ns;
  // An end before the start counts as 0, and a duration over about 4.29 s is held at the 32-bit
  // maximum.
  const uint64_t dur = end_ns > start_ns ? end_ns - start_ns : 0;
  e.dur_ns = dur > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(dur);
  e.zone = zone;
  e.thread = static_cast<uint16_t>(t_index);
  e.arg = arg;
  zolt::AtomicRef<uint32_t>(e.ready).store(1, std::memory_order_release);
}

void mark_slow(const char* name, uint32_t arg) {
  const uint16_t z = zone_id(name);
  const uint64_t t = now_ns();
  record(z, t, t, arg);
}

// The event and the stall sampler get the same stamp, so the two output files can be matched by
// time.
void frame_slow() {
  static const uint16_t z = zone_id("frame");
  const uint64_t t = now_ns();
  record(z, t, t, 0);
  g_last_frame_ns.store(t, std::memory_order_release);
}

}  // namespace detail

void start_from_config() {
  split_read_switch();
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mu);
  // Set only after the file and the array exist, so a call that failed earlier may be repeated.
  if (t.started) return;
  const std::string path = setting(keys::kProfTrace);
  if (path.empty()) return;
  const int64_t cap = setting(keys::kProfTraceEvents);
  // A capacity whose byte size does not fit is a failed allocation, not a small one.
  if (cap <= 0 || static_cast<uint64_t>(cap) > SIZE_MAX / sizeof(Event)) return;
  void* mem = VirtualAlloc(nullptr, static_cast<size_t>(cap) * sizeof(Event), MEM_COMMIT | MEM_RESERVE,
                           PAGE_READWRITE);
  if (!mem) return;
  t.file = std::fopen(path.c_str(), "wbe");
  if (!t.file) {
    VirtualFree(mem, 0, MEM_RELEASE);
    return;
  }
  g_events = static_cast<Event*>(mem);
  g_capacity = static_cast<size_t>(cap);
  t.started = true;
  tsc_init();
  // Events may arrive from here on, before the writer exists; they wait in the array.
  g_on.store(1, std::memory_order_release);
  zolt::detail::svc_short_road_refresh();  // traced calls are timed by the dispatcher
  start_thread(&writer_main, nullptr);
  const int64_t stall = setting(keys::kProfStallMs);
  if (stall > 0) {
    g_stall_ms.store(static_cast<uint32_t>(std::min<int64_t>(stall, UINT32_MAX)), std::memory_order_relaxed);
    StallArgs* args = new StallArgs{path + ".stacks"};
    // The thread takes over args only if it starts.
    if (!start_thread(&stall_main, args)) delete args;
  }
  logf(LogLevel::info, "prof", "frame trace on: %s (%zu events)", path.c_str(), g_capacity);
}

}  // namespace zolt::ft
