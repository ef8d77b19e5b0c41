// The starvation guard thread and the bookkeeping of its polls.
#include "kernel/starve.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/diag_threads.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/log.h"
#include "kernel/sched.h"
#include "kernel/thread.h"
#include "win/error.h"
#include "win/host.h"
#include "win/module.h"
#include "win/process.h"
#include "win/sched.h"
#include "win/thread.h"
#include "kernel/keys.h"

namespace zolt::kernel {
namespace {

using ull = unsigned long long;

constexpr const char* kStarveTag = "sched";
// Rounded up to whole polls by StarvationTracker, so the real boost can last longer.
constexpr int kBoostMs = 450;
constexpr uint64_t kLineEveryMs = 1000;
constexpr uint64_t kFirstBuffer = 1ull << 20;

std::atomic<uint64_t> g_boosts{0};
std::atomic<detail::SnapshotQuery> g_query_override{nullptr};

// Reached from both the tracker's constructor and starvation_guard_start; call_once keeps the
// gauge and the counter from being registered twice.
void register_gauges() {
  static std::once_flag once;
  std::call_once(once, [] {
    gauge_register("kernel.starvation_boosts", [] { return int64_t(g_boosts.load(std::memory_order_relaxed)); });
    hitch_add_counter("starvation_boosts", [] { return g_boosts.load(std::memory_order_relaxed); });
  });
}

// mu guards stop and thread. A joinable thread member means the guard counts as started.
struct Guard {
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  bool stop = false;
};

Guard& guard() {
  // Destroying a joinable std::thread ends the process, so a static Guard object would be a hazard
  // if the program exits without starvation_guard_stop.
  static Guard* g = new Guard;  // never freed
  return *g;
}

detail::SnapshotQuery find_query() {
  if (const detail::SnapshotQuery q = g_query_override.load(std::memory_order_acquire)) return q;
  return reinterpret_cast<detail::SnapshotQuery>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation"));
}

const char* band_name(int host_priority) {
  switch (host_priority) {
    case 0:
      return "normal";
    case 1:
      return "above normal";
    case 2:
      return "highest";
    case 15:
      return "time critical";
    case -2:
      return "lowest";
    case -1:
      return "below normal";
    default:
      return "?";
  }
}

// Each UTF-16 unit above 0x7F becomes one question mark, so a surrogate pair gives two.
std::string ascii(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char16_t c : text) out += c > 0x7F ? '?' : char(c);
  return out;
}

// A standby thread has been picked for a processor but is not running yet, so it still counts as
// waiting.
bool is_ready(uint32_t state) { return state == detail::kSnapReady || state == detail::kSnapStandby; }

// The largest positive CPU differences, "name ms" each.
template <class Key, class NameOf>
std::string busiest(const std::map<Key, uint64_t>& newest, const std::map<Key, uint64_t>& oldest, size_t most,
                    NameOf name_of) {
  // Keys missing from the older map are left out, since their growth within the window is unknown.
  // CPU times are in 100 ns units: a growth of 1230000 prints as 123 ms.
  std::vector<std::pair<uint64_t, Key>> grew;
  for (const auto& [key, cpu] : newest) {
    const auto it = oldest.find(key);
    if (it != oldest.end() && cpu > it->second) grew.emplace_back(cpu - it->second, key);
  }
  std::stable_sort(grew.begin(), grew.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (grew.empty()) return "none";
  std::string out;
  char text[64];
  for (size_t i = 0; i < grew.size() && i < most; ++i) {
    std::snprintf(text, sizeof text, " %.0f", double(grew[i].first) / 10000.0);
    out += (i ? ", " : "") + name_of(grew[i].second) + text;
  }
  return out;
}

void loop(Guard* g, int poll_ms, int ready_polls_needed) {
  log_set_thread_name("starve-guard");
  // The guard has to get a processor even when busy threads of normal priority occupy them all.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  const detail::SnapshotQuery query = find_query();
  // The finished thread stays joinable, so a later start does nothing until starvation_guard_stop
  // has joined it.
  if (!query) return;
  detail::StarvationTracker tracker(poll_ms, ready_polls_needed);
  uint64_t capacity = kFirstBuffer;
  detail::HostSnapshot snapshot;
  for (;;) {
    // The deadline is taken anew on each pass, so the time spent on the query and the poll adds to
    // the period.
    const auto start = std::chrono::steady_clock::now();
    {
      std::unique_lock l(g->mu);
      if (g->cv.wait_until(l, start + std::chrono::milliseconds(poll_ms), [g] { return g->stop; })) return;
    }
    snapshot.processes.clear();
    uint64_t needed = 0;
    if (!query(capacity, &snapshot, &needed)) {
      // The extra eighth leaves room for threads created before the next attempt: a need of
      // 1600000 gives 1800000. The retry waits for the next poll, and the tracker does not see the
      // failed one.
      if (needed > capacity) capacity = needed + needed / 8;
      continue;
    }
    tracker.poll(snapshot, threads(), GetTickCount64());
  }
}

}  // namespace

namespace detail {

void set_snapshot_query(SnapshotQuery query) { g_query_override.store(query, std::memory_order_release); }

// The boost length is 450 ms in polls, rounded up: 5 polls at 100 ms, 1 at 500 ms. poll_ms divides
// here and must be above 0.
StarvationTracker::StarvationTracker(int poll_ms, int ready_polls_needed)
    : poll_ms_(poll_ms), needed_(ready_polls_needed), boost_length_(std::max(1, (poll_ms + kBoostMs - 1) / poll_ms)) {
  register_gauges();
}

// Records one CPU snapshot, then updates the book of each live guest thread, matched by host
// thread id. The own map points into the snapshot and is valid only during this call.
void StarvationTracker::poll(const HostSnapshot& snapshot, const std::vector<std::shared_ptr<KThread>>& guests,
                             uint64_t now_ms) {
  const uint32_t self = GetCurrentProcessId();
  CpuSnap cpu;
  std::map<uint32_t, const SnapThread*> own;
  for (const SnapProcess& p : snapshot.processes) {
    if (p.pid == self) {
      for (const SnapThread& t : p.threads) {
        cpu.threads[t.tid] = t.cpu;
        own[t.tid] = &t;
      }
      continue;
    }
    cpu.processes[p.pid] = p.cpu;
    cpu.names[p.pid] = p.image;
  }
  history_.push_back(std::move(cpu));
  while (history_.size() > size_t(needed_)) history_.pop_front();

  for (const std::shared_ptr<KThread>& t : guests) {
    const uint32_t tid = t->host_tid.load(std::memory_order_acquire);
    if (!t->started.load(std::memory_order_acquire) || t->exited.load(std::memory_order_acquire) || !t->host_thread ||
        tid == 0)
      continue;
    Book& book = books_[tid];
    const auto found = own.find(tid);
    if (found == own.end()) {
      book = Book{};
      continue;
    }
    const SnapThread& s = *found->second;
    const bool ready = is_ready(s.state);
    // Ready with an unchanged switch count means the thread has not run since the last poll. The
    // first ready sighting counts as 1, so n ready polls span n - 1 intervals.
    if (ready && s.context_switches == book.context_switches) {
      ++book.ready_polls;
    } else {
      book.ready_polls = ready ? 1 : 0;  // it ran since the last poll
    }
    book.context_switches = s.context_switches;
    if (book.boosted) {
      if (++book.boost_polls >= uint32_t(boost_length_)) {
        // The boost has lasted its full number of polls. Clearing ready_polls makes the thread
        // wait out a whole threshold again before another boost.
        sched_apply(*t);
        t->boosted.store(0, std::memory_order_release);
        book.boosted = false;
        book.boost_polls = 0;
        book.ready_polls = 0;
      }
    } else if (book.ready_polls >= uint32_t(needed_)) {
      boost(*t, book, now_ms);
    }
  }
}

void StarvationTracker::boost(KThread& thread, Book& book, uint64_t now_ms) {
  // The processor details are collected before the affinity changes, so the log shows the
  // placement under which the thread starved.
  char ideal[24] = "?";
  PROCESSOR_NUMBER number{};
  if (GetThreadIdealProcessorEx(thread.host_thread, &number))
    std::snprintf(ideal, sizeof ideal, "%u:%u", unsigned(number.Group), unsigned(number.Number));
  char before[160];
  std::snprintf(before, sizeof before, "host affinity 0x%llx, ideal processor %s, last ran on processor %d (at its last SVC)",
                ull(thread.host_affinity.load(std::memory_order_relaxed)), ideal,
                int(thread.svc_processor.load(std::memory_order_relaxed)));

  const SchedInfo info = sched_info();
  // The affinity is widened only when a pool is known; an empty mask is not valid for
  // SetThreadAffinityMask.
  if (info.active && info.pool != 0) {
    SetThreadAffinityMask(thread.host_thread, info.pool);
    thread.host_affinity.store(info.pool, std::memory_order_relaxed);
  }
  SetThreadPriority(thread.host_thread, THREAD_PRIORITY_TIME_CRITICAL);
  thread.boosted.store(1, std::memory_order_release);
  book.boosted = true;
  book.boost_polls = 0;
  const uint64_t count = g_boosts.fetch_add(1, std::memory_order_relaxed) + 1;

  // Only the log line is limited, the boost has already been applied. logged_once_ lets the first
  // line through even when now_ms is below 1000.
  if (logged_once_ && now_ms - last_line_ms_ < kLineEveryMs) {
    ++suppressed_;
    return;
  }
  if (suppressed_)
    logf(LogLevel::warning, kStarveTag, "(%llu more starvation boosts since the last line)", ull(suppressed_));
  // Gathered after the rate limit, so suppressed boosts skip the sorting and name lookups.
  const std::string threads_text = busiest_threads();
  const std::string processes_text = busiest_processes();
  logf(LogLevel::warning, kStarveTag,
       "starved: %s (console cores 0x%llx, band %s; %s) was ready for %d ms without running: boosted for %d ms "
       "(boost %llu). CPU ms in that window: busiest threads of this process: %s; busiest other processes: %s",
       thread.name.c_str(), ull(thread.core_mask), band_name(sched_host_priority(thread.priority)), before,
       int(book.ready_polls - 1) * poll_ms_, kBoostMs, ull(count), threads_text.c_str(), processes_text.c_str());
  suppressed_ = 0;
  last_line_ms_ = now_ms;
  logged_once_ = true;
}

// Compares the two ends of history_, which poll has filled before it calls boost. A thread without
// a diagnostic record is shown by its id.
std::string StarvationTracker::busiest_threads() const {
  std::map<uint32_t, std::string> names;
  for (const ThreadRecord& r : diag_threads()) names[r.tid] = r.name;
  return busiest(history_.back().threads, history_.front().threads, 5, [&names](uint32_t tid) {
    const auto it = names.find(tid);
    return it != names.end() ? it->second : "host thread " + std::to_string(tid);
  });
}

std::string StarvationTracker::busiest_processes() const {
  const CpuSnap& newest = history_.back();
  return busiest(newest.processes, history_.front().processes, 3, [&newest](uint32_t pid) -> std::string {
    const auto it = newest.names.find(pid);
    if (it != newest.names.end() && !it->second.empty()) return ascii(it->second);
    // Process id 0 is the system's idle process.
    return pid == 0 ? "idle" : "pid " + std::to_string(pid);
  });
}

}  // namespace detail

void starvation_guard_start() {
  if (!setting(keys::kSchedStarvationGuard)) {
    logf(LogLevel::info, kStarveTag, "[sched] starvation_guard = 0: guest threads the host leaves ready are not aged");
    return;
  }
  register_gauges();
  Guard& g = guard();
  int polls = 0, poll = 0;
  {
    std::lock_guard l(g.mu);
    if (g.thread.joinable()) return;
    const int64_t threshold = setting(keys::kSchedStarvationMs);
    poll = int(setting(keys::kSchedStarvationPollMs));
    // The threshold is rounded up to whole polls: 100 ms at a 30 ms poll gives 4, logged as 120
    // ms. The loop gets 5, because the first ready sighting starts the count before any interval
    // has passed.
    polls = int((std::max<int64_t>(threshold, 1) + poll - 1) / poll);
    g.stop = false;
    g.thread = std::thread(loop, &g, poll, polls + 1);
  }
  logf(LogLevel::info, kStarveTag,
       "starvation guard on: a guest thread ready for %d ms without running (polled every %d ms) is boosted to top "
       "priority on the whole processor pool for %d ms (debug note 422)",
       polls * poll, poll, kBoostMs);
}

void starvation_guard_stop() {
  Guard& g = guard();
  std::thread running;
  {
    std::lock_guard l(g.mu);
    if (!g.thread.joinable()) return;
    g.stop = true;
    // Moved out under the lock but joined after it is released: the loop must take mu again to
    // leave its wait, so joining while holding it would deadlock. A second stop finds no joinable
    // thread and returns.
    running = std::move(g.thread);
  }
  g.cv.notify_all();
  running.join();
}

uint64_t starvation_boosts() { return g_boosts.load(std::memory_order_relaxed); }

}  // namespace zolt::kernel
