// The BC7 cache upgrade queue: a few low-share workers, a memory budget for
// waiting jobs, one accepted job per key per run, and an orderly stop.
#include "nvn/texture/texup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/config.h"
#include "core/log.h"
#include "nvn/texture/keys.h"

namespace zolt::nvn::texture::texup {
namespace {

constexpr const char* kTexupTag = "nvn.texup";
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kReportNs = 60'000'000'000ull;

uint32_t host_threads() { return std::thread::hardware_concurrency(); }
// Steady, so changes to the wall clock cannot disturb the report interval.
uint64_t host_now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::atomic<uint32_t (*)()> g_threads{nullptr};
std::atomic<uint64_t (*)()> g_now{nullptr};
uint64_t now_ns() {
  auto fn = g_now.load(std::memory_order_relaxed);
  return fn ? fn() : host_now();
}

struct Entry {
  uint64_t key = 0;
  uint64_t bytes = 0;
  Job work;
};

// mu guards everything here. stopping is atomic as well because running jobs poll it without the
// lock.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> queue;
  // Keys accepted in this run. They stay after the job ends, even if it failed, and are cleared by
  // shutdown.
  std::unordered_set<uint64_t> keys;
  std::atomic<bool> stopping{false};
  // Covers waiting and running jobs: a job's bytes are given back once it has finished.
  uint64_t queued_bytes = 0;
  uint64_t budget = 0;
  // Negative means the settings have not been read yet; 0 turns the queue off.
  int32_t thread_limit = -1;
  std::vector<std::thread> workers;
  uint64_t submitted = 0, stored = 0, failed = 0, rejected = 0;
  uint64_t last_report = now_ns();
  bool full_logged = false;
};

State& state() {
  static State* s = new State;  // workers may outlive static destruction order
  return *s;
}

// Test answers installed through detail::set_queue.
detail::Queue g_override;
std::mutex g_override_mu;

// The caller holds s.mu. Reads the settings at first use and keeps them until
// reset_config_for_tests.
void configure(State& s) {
  if (s.thread_limit >= 0) return;
  auto fn = g_threads.load(std::memory_order_relaxed);
  const int64_t h = std::max<int64_t>(1, fn ? fn() : host_threads());
  // 8 hardware threads give 1 worker, 16 give 2, and 24 or more give 4. An unknown count, reported
  // as 0, is treated as 1 and gives 1 worker.
  const int64_t fallback = h >= 24 ? 4 : std::max<int64_t>(1, h / 6);
  s.thread_limit = static_cast<int32_t>(setting(keys::kGfxAstcUpgradeThreads, fallback));
  const int64_t mb = setting(keys::kGfxAstcUpgradeMb);
  s.budget = static_cast<uint64_t>(mb) * kMiB;
  if (s.thread_limit > 0)
    logf(LogLevel::info, kTexupTag, "texture cache upgrade: %d low-priority thread(s), up to %llu MB of waiting work",
         s.thread_limit, static_cast<unsigned long long>(mb));
}

void report(State& s, const char* what) {
  logf(LogLevel::info, kTexupTag,
       "%s: %llu high-quality BC7 textures stored, %llu failed or stopped, %zu waiting (%.1f MB held), %llu left "
       "for a later run (queue full)",
       what, static_cast<unsigned long long>(s.stored), static_cast<unsigned long long>(s.failed), s.queue.size(),
       static_cast<double>(s.queued_bytes) / static_cast<double>(kMiB), static_cast<unsigned long long>(s.rejected));
}

// Takes one job at a time and runs it without the lock, so submitters and other workers are not
// held up by an upgrade.
void worker_main() {
  log_set_thread_name("nvn-texup");
  State& s = state();
  std::unique_lock lock(s.mu);
  for (;;) {
    s.cv.wait(lock, [&] { return s.stopping.load() || !s.queue.empty(); });
    if (s.stopping.load()) return;
    Entry e = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    bool ok = false;
    // An exception leaving a thread's function would end the process, so a job that throws is
    // counted as failed.
    try {
      ok = e.work(s.stopping);
    } catch (...) {
      ok = false;
    }
    e.work = nullptr;  // frees the job's data before the books are kept
    lock.lock();
    // shutdown sets the total to 0 while jobs may still be running. Without the clamp, a 5 MB job
    // finishing then would wrap the unsigned total around.
    s.queued_bytes -= std::min(s.queued_bytes, e.bytes);
    ++(ok ? s.stored : s.failed);
    const uint64_t now = now_ns();
    // Checked only after a job ends, so an idle queue logs nothing.
    if (now - s.last_report >= kReportNs + 1) {
      s.last_report = now;
      report(s, "texture cache upgrade");
    }
  }
}

}  // namespace

// The answer is advice: another thread may queue the key or fill the budget before submit is
// called, and submit checks again.
bool wants(uint64_t key) {
  {
    std::lock_guard hold(g_override_mu);
    if (g_override.wants) return g_override.wants(key);
    if (g_override.submit) return false;
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  configure(s);
  return s.thread_limit > 0 && !s.stopping.load() && !s.keys.count(key);
}

bool submit(uint64_t key, uint64_t size, Job job) {
  {
    std::unique_lock hold(g_override_mu);
    if (auto fn = g_override.submit) {
      // Released before the call, so the replacement may use this queue's functions without
      // deadlock.
      hold.unlock();
      fn(key, size, std::move(job));
      return true;
    }
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  configure(s);
  if (s.thread_limit == 0 || s.stopping.load() || !job || s.keys.count(key)) return false;
  // Filling the budget exactly is allowed: with 60 MB of 64 held, a 4 MB job fits and a 5 MB job
  // is refused. The key is not recorded on refusal, so it may be offered again.
  if (s.queued_bytes + size > s.budget) {
    ++s.rejected;
    if (!s.full_logged) {
      s.full_logged = true;
      logf(LogLevel::info, kTexupTag,
           "texture cache upgrade: the queue is full (%.0f MB); textures that do not fit are upgraded in a later run",
           static_cast<double>(s.budget) / static_cast<double>(kMiB));
    }
    return false;
  }
  s.keys.insert(key);
  s.queued_bytes += size;
  ++s.submitted;
  s.queue.push_back(Entry{key, size, std::move(job)});
  // Workers start as jobs arrive, one per accepted job up to the limit, so an unused queue has no
  // threads.
  if (s.workers.size() < static_cast<size_t>(s.thread_limit)) s.workers.emplace_back(worker_main);
  s.cv.notify_one();
  return true;
}

// Raises stopping, takes the workers and waiting jobs out under the lock, then joins without it,
// since the workers need mu to finish.
void shutdown() {
  State& s = state();
  std::vector<std::thread> workers;
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(s.mu);
    if (s.workers.empty() && s.queue.empty() && s.submitted == 0) return;
    s.stopping.store(true);
    workers.swap(s.workers);
    dropped.swap(s.queue);
    s.queued_bytes = 0;
  }
  // Destroys the waiting jobs and their data outside the lock.
  dropped.clear();
  s.cv.notify_all();
  for (std::thread& w : workers) w.join();
  std::lock_guard lock(s.mu);
  s.last_report = now_ns();
  report(s, "texture cache upgrade stopped");
  // Lowered only after every join. Earlier, a worker could miss the signal and go back to waiting,
  // and its join would never return.
  s.stopping.store(false);
  s.keys.clear();
  s.submitted = s.stored = s.failed = s.rejected = 0;
  s.full_logged = false;
}

namespace detail {
void set_queue(const Queue& queue) {
  std::lock_guard hold(g_override_mu);
  g_override = queue;
}
void set_hardware_threads(uint32_t (*fn)()) { g_threads.store(fn); }
void set_clock(uint64_t (*now)()) { g_now.store(now); }
void reset_config_for_tests() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.thread_limit = -1;
  s.budget = 0;
  // Restarts the interval on the current clock. A test clock behind the old value would make the
  // unsigned difference wrap and log a report at once.
  s.last_report = now_ns();
}
Stats stats() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return Stats{s.thread_limit, s.budget,   s.workers.size(), s.queue.size(), s.queued_bytes,
               s.submitted,    s.stored,   s.failed,         s.rejected};
}
}  // namespace detail

}  // namespace zolt::nvn::texture::texup
