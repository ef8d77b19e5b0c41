// The pipeline prewarm: new keys are recorded in the key file as the game
// uses them, the recorded ones are built on "nvn-prewarm" workers before
// the game draws with them and handed to the draws, and "nvn-cache-save"
// reports progress and writes the pipeline cache when it changed. The
// store's lock guards all of it; builds and saves run outside it.
#include "nvn/pipeline/prewarm.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/log.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/compile_thread.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/keys.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/pipeline/pipeline.h"
#include "nvn/pipeline/pipeline_keys.h"
#include "nvn/shader_cache/record.h"

namespace zolt::nvn::pipeline {
namespace {

// Each loaded graphics key becomes one job, found by record position in the table, by digest in
// the map and, once it is due, in the queue. Workers pop jobs from the front; loading a program
// moves the jobs that use its shaders there. A draw that needs a recorded key takes the finished
// pipeline, leaves with an upgrade that the worker fills in later, claims an unstarted job for
// itself, or waits for a running build. Keys first seen in this session get a record but no job.
// Init must come before any of this, and shutdown joins the threads before it clears the shared
// state.
constexpr const char* kPrewarmTag = "nvn.prewarm";
// A job goes pending, building, built, or pending, taken over, and never back. Each change is made
// under the lock, so whoever moves a job out of pending alone decides who builds it.
enum : uint32_t { kPending = 0, kBuilding = 1, kBuilt = 2, kTakenOver = 3 };

// Shared ownership lets a job leave the map while a queue entry, a worker or a waiting draw still
// holds it. A finished pipeline belongs to the job until a draw takes it; when `upgrade` is set,
// the result goes there and `pipeline` stays null.
struct PrewarmJob {
  Rec rec;
  uint64_t digest = 0;
  uint32_t phase = kPending;
  bool queued = false;
  bool moved_ahead = false;
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::shared_ptr<PipeUpgrade> upgrade;
};
using JobRef = std::shared_ptr<PrewarmJob>;

struct Counts {
  uint64_t queued = 0, moved = 0, built = 0, failed = 0, taken = 0, waited = 0, taken_over = 0, linked = 0;
  double waited_ms = 0;
};

struct Prewarm {
  std::condition_variable cv;
  bool initialised = false;
  bool stop = false;
  // Position i belongs to the store's graphics record i, which is how the shader index leads to
  // jobs. Keys recorded in this session hold a null here; compute jobs appear neither here nor in
  // the map.
  std::vector<JobRef> table;
  // A list for each digest, since two different records may share one; a draw compares the whole
  // record before it accepts a job.
  std::unordered_map<uint64_t, std::vector<JobRef>> map;
  std::deque<JobRef> queue;
  std::vector<std::thread> workers;
  std::thread saver;
  Counts counts;
};

// The process's prewarm, shared by the game's threads and its workers under
// its lock; never destroyed, as the workers may run at exit.
Prewarm& p = *new Prewarm;
// Test hooks: before each build, and the saver's period.
std::atomic<void (*)()> g_before_build{nullptr};
std::atomic<uint32_t> g_saver_ms{0};

std::mutex& lock_of() { return prewarm_store().mu; }

// Half the hardware threads, from 2 to 8: 10 give 5, 16 or more give 8. Below 4 the answer is 2,
// which also covers the 0 that the standard library returns when the count is unknown.
int64_t default_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw < 4 ? 2 : std::min<int64_t>(hw / 2, 8);
}

// Lock held.
void erase_job_locked(const JobRef& job) {
  auto it = p.map.find(job->digest);
  if (it == p.map.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), job), list.end());
  // Empty lists go too, so that `p.map.empty()` tells a draw that no job is left.
  if (list.empty()) p.map.erase(it);
}

void worker_main() {
  log_set_thread_name("nvn-prewarm");
  gpu::set_compile_thread_priority(true);
  std::unique_lock lock(lock_of());
  for (;;) {
    p.cv.wait(lock, [] { return p.stop || !p.queue.empty(); });
    if (p.stop) return;
    JobRef job = std::move(p.queue.front());
    p.queue.pop_front();
    // A job can stand in the queue twice, because moving it ahead adds an entry without removing
    // the old one, and a draw that takes a job over leaves its entry behind. Skipping whatever is
    // no longer pending makes both harmless.
    if (job->phase != kPending) continue;
    job->phase = kBuilding;
    // A build can be long, and game threads need this lock to record and take keys. The phase set
    // just before keeps other workers and draws off the job meanwhile.
    lock.unlock();
    if (void (*hook)() = g_before_build.load()) hook();
    bool found = false;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const bool ok = build_record(job->rec, &found, &pipeline);
    lock.lock();
    // Set for a failed build as well, so that waiting draws wake; they then find a null pipeline
    // and build their own.
    job->phase = kBuilt;
    ++(ok ? p.counts.built : p.counts.failed);
    // Checked only after the build, under the lock, because a draw may attach an upgrade while the
    // build runs.
    if (job->upgrade) {
      job->upgrade->pipeline = pipeline;
      // The release store follows the write of the handle, so a reader that loads 1 with acquire
      // order also sees the pipeline.
      job->upgrade->state.store(1, std::memory_order_release);
      job->upgrade.reset();
    } else {
      job->pipeline = pipeline;
    }
    lock.unlock();
    // Draws waiting in prewarm_take sleep on the same condition variable as the idle workers, so
    // waking a single thread could pick the wrong one.
    p.cv.notify_all();
    lock.lock();
  }
}

// The saver's totals at its last statistics line.
struct StatTotals {
  uint64_t v[22] = {};
};

// What the saver's lines tell of the prewarm, taken under the lock so
// that the lines themselves are written after it.
struct SaverView {
  Counts counts;
  uint64_t recorded = 0, loaded = 0;
  size_t known = 0, pending = 0;
};

// Lock held. The pending jobs are counted only for the statistics line.
SaverView saver_view_locked(bool with_pending) {
  const PrewarmStore& s = prewarm_store();
  SaverView v;
  v.counts = p.counts;
  v.recorded = s.recorded;
  v.loaded = s.loaded;
  v.known = s.graphics.size() + s.compute.size();
  // The walk covers the whole table under the lock, hence only on request. Null entries are keys
  // without a job. With boot queueing off, jobs that no program has asked for yet count as pending
  // too.
  if (with_pending)
    for (const JobRef& j : p.table)
      if (j && (j->phase == kPending || j->phase == kBuilding)) ++v.pending;
  return v;
}

// Lock not held (the sources take their own locks).
void log_statistics(StatTotals& last, const SaverView& view) {
  const GplStats g = gpl_stats();
  const ComputeStats c = compute_stats();
  const uint64_t background = view.counts.built + g.parts_ahead + g.upgrades_built;
  StatTotals now;
  // The order fixes the indices used by `d` and `t` below: `d(4)` is the change in all background
  // builds, and 5 to 7 are its three parts. A new value in the middle shifts every later index.
  const uint64_t values[] = {g.draws_deferred,        g.deferred_in_progress,   g.links,
                             pipelines_built_at_draw(), background,           view.counts.built,
                             g.parts_ahead,           g.upgrades_built,         draws_skipped_async(),
                             pipelines_built_async(), c.skipped,                c.at_dispatch,
                             c.ahead,                 c.background};
  constexpr size_t n = sizeof values / sizeof values[0];
  std::copy(values, values + n, now.v);
  // Change since the previous line: a counter that stood at 10 and is now 14 prints as 4 (14). The
  // first line compares with zeros, so both numbers agree.
  auto d = [&](size_t i) { return static_cast<unsigned long long>(now.v[i] - last.v[i]); };
  auto t = [&](size_t i) { return static_cast<unsigned long long>(now.v[i]); };
  logf(LogLevel::info, "nvn.pipe",
       "pipelines, last 30 s (session): draws deferred %llu (%llu), deferred (parts in progress) %llu (%llu), linked at "
       "the draw %llu (%llu), built whole at the draw %llu (%llu); background builds %llu (%llu): whole %llu, parts "
       "%llu, upgrades %llu; async_whole: draws skipped %llu (%llu), built %llu (%llu); compute: skipped %llu (%llu), "
       "built at the dispatch %llu (%llu), prewarmed %llu (%llu), built in the background %llu (%llu); keys known %zu "
       "(%llu from the file, %llu new), %zu still to build",
       d(0), t(0), d(1), t(1), d(2), t(2), d(3), t(3), d(4), t(4), d(5), d(6), d(7), d(8), t(8), d(9), t(9), d(10),
       t(10), d(11), t(11), d(12), t(12), d(13), t(13), view.known, static_cast<unsigned long long>(view.loaded),
       static_cast<unsigned long long>(view.recorded), view.pending);
  last = now;
}

// The lock is held only to wait and to take the view: the log and the
// cache file may be slow, and game threads record keys under the lock.
void saver_main() {
  log_set_thread_name("nvn-cache-save");
  using clock = std::chrono::steady_clock;
  auto due = clock::now() + std::chrono::seconds(30);
  uint64_t last_sum = 0;
  StatTotals totals;
  std::unique_lock lock(lock_of());
  for (;;) {
    const uint32_t ms = g_saver_ms.load();
    const auto until = clock::now() + std::chrono::milliseconds(ms ? ms : 2000);
    // Workers notify this condition variable after each build. Waiting again until the same
    // deadline keeps those wake-ups from shortening the period; only the timeout or a stop ends
    // the loop.
    while (!p.stop && p.cv.wait_until(lock, until) != std::cv_status::timeout) {
    }
    if (p.stop) return;
    const bool statistics = clock::now() >= due;
    // The view is a copy, so everything after the unlock works on numbers that belong together,
    // even while workers go on counting.
    const SaverView v = saver_view_locked(statistics);
    lock.unlock();
    const Counts& c = v.counts;
    // A cheap test for change: these counters only grow while the saver runs, so any step raises
    // the sum and an idle period prints nothing.
    const uint64_t sum = v.recorded + 3 * c.queued + 5 * c.built + 7 * c.taken + 11 * c.waited +
                         13 * c.taken_over + 17 * c.linked + 19 * c.moved;
    if (sum != last_sum) {
      last_sum = sum;
      logf(LogLevel::info, kPrewarmTag,
           "prewarm so far: %llu recorded, %llu loaded, %llu queued (%llu moved ahead), %llu built ahead (%llu "
           "failed), %llu taken by draws (%llu waited %.1f ms), %llu linked from parts while building, %llu built by "
           "the draw itself",
           static_cast<unsigned long long>(v.recorded), static_cast<unsigned long long>(v.loaded),
           static_cast<unsigned long long>(c.queued), static_cast<unsigned long long>(c.moved),
           static_cast<unsigned long long>(c.built), static_cast<unsigned long long>(c.failed),
           static_cast<unsigned long long>(c.taken), static_cast<unsigned long long>(c.waited), c.waited_ms,
           static_cast<unsigned long long>(c.linked), static_cast<unsigned long long>(c.taken_over));
    }
    gpl_progress_log();
    if (statistics) {
      log_statistics(totals, v);
      // Advancing from the old due time, not from now, keeps the 30 second rhythm from drifting by
      // the length of each wake-up.
      due += std::chrono::seconds(30);
    }
    if (pipeline_cache_dirty()) pipeline_cache_save();
    lock.lock();
  }
}

// The prewarm's gauges, for the life of the process.
struct PrewarmGauges {
  struct Entry {
    const char* name;
    uint64_t id;
  };
  std::vector<Entry> entries;
  template <typename F>
  void locked(const char* name, F f) {
    // The callback takes the prewarm lock, so gauges must not be read by a thread that already
    // holds it. The id is kept because the destructor needs it to unregister.
    entries.push_back({name, gauge_register(name, [f] {
                         std::lock_guard hold(lock_of());
                         return static_cast<int64_t>(f());
                       })});
  }
  PrewarmGauges() {
    locked("nvn.prewarm.records", [] { return prewarm_store().graphics.size(); });
    locked("nvn.prewarm.records.bytes", [] { return prewarm_store().graphics.size() * sizeof(Rec); });
    locked("nvn.prewarm.digests", [] { return prewarm_store().digests.size(); });
    locked("nvn.prewarm.queue", [] { return p.queue.size(); });
    locked("nvn.prewarm.jobs", [] { return p.map.size(); });
  }
  ~PrewarmGauges() {
    for (const Entry& e : entries) gauge_unregister(e.name, e.id);
  }
};
// Defined after `p`, so the queue and the map exist before a gauge can read them.
PrewarmGauges g_gauges;

}  // namespace

// Runs once until the next shutdown; later calls return at the first test, which lets the
// recording and program paths call it freely. It takes the lock itself, so no caller may hold it.
void prewarm_init() {
  std::vector<Rec> boot;
  std::string started;
  {
    std::lock_guard hold(lock_of());
    if (p.initialised) return;
    p.initialised = true;
    p.stop = false;
    PrewarmStore& s = prewarm_store();
    s.enabled = setting(keys::kNvnPrewarm);
    s.key_path = setting(keys::kNvnPipelineKeys);
    if (!s.enabled || s.key_path.empty()) {
      // `initialised` stays true here, so a disabled prewarm does not read its settings again on
      // every call; the other entry points see `enabled` as false and leave early.
      s.enabled = false;
      return;
    }
    load_file();
    const size_t seeded = merge_seed_locked();
    const bool at_boot = setting(keys::kNvnPrewarmBoot);
    // Sized after both the key file and the seed are merged, so that table and records have equal
    // length from the start.
    p.table.assign(s.graphics.size(), nullptr);
    for (size_t i = 0; i < s.graphics.size(); ++i) {
      auto job = std::make_shared<PrewarmJob>();
      job->rec = s.graphics[i];
      job->digest = digest_of(job->rec);
      p.table[i] = job;
      p.map[job->digest].push_back(job);
      if (at_boot) {
        job->queued = true;
        p.queue.push_back(job);
        boot.push_back(job->rec);
      }
    }
    p.counts.queued = at_boot ? s.graphics.size() : 0;
    const bool compute = compute_prewarm_on();
    if (compute) {
      // Walked backwards because each job goes to the front: with compute records A, B and
      // graphics G, pushing B and then A leaves A, B, G. Compute jobs enter only the queue, as no
      // draw looks them up.
      for (size_t i = s.compute.size(); i-- > 0;) {
        auto job = std::make_shared<PrewarmJob>();
        job->rec = s.compute[i];
        job->digest = digest_of(job->rec);
        job->queued = true;
        p.queue.push_front(job);
      }
      p.counts.queued += s.compute.size();
    }
    const int64_t threads = setting(keys::kNvnPrewarmThreads, default_threads());
    // The threads start while the lock is held, so they block on it until the queue and the counts
    // are complete. A setting of 0 gives no workers, a case prewarm_take handles.
    for (int64_t i = 0; i < threads; ++i) p.workers.emplace_back(worker_main);
    p.saver = std::thread(saver_main);
    started = strf(
        "prewarm: %zu recorded pipelines (+%zu compute%s) from %s (%zu of them from the seed), %zu worker threads; %s",
        s.graphics.size(), s.compute.size(),
        compute ? ", first in line" : ", not built: [nvn] compute_prewarm is false", s.key_path.c_str(), seeded,
        p.workers.size(),
        at_boot ? "all queued from boot, in the order they were first used"
                : "each queued when the game sets one of its shaders ([nvn] prewarm_boot is false)");
  }
  if (!started.empty()) logf(LogLevel::info, kPrewarmTag, "%s", started.c_str());
  // Done from copies after the lock is released, as the hand-over to the pipeline library need not
  // hold up threads that record or take keys.
  for (const Rec& r : boot) queue_parts(r, false);
}

// Remembers a key for later runs. It creates no job, since the draw that brought the key is
// already getting its pipeline.
void prewarm_record(const GraphicsKey& key) {
  Rec rec;
  if (!rec_of(key, &rec)) return;
  const uint64_t digest = digest_of(rec);
  std::lock_guard hold(lock_of());
  PrewarmStore& s = prewarm_store();
  if (!s.enabled || s.graphics.size() >= detail::record_cap()) return;
  // The insertion is also the duplicate test: a digest already known, from the file or from this
  // session, ends the call before anything is stored or written.
  if (!s.digests.insert(digest).second) return;
  s.graphics.push_back(rec);
  // Keeps the table as long as the record list; without the null, positions in the two would no
  // longer match.
  p.table.push_back(nullptr);
  ++s.recorded;
  append_records(&rec, 1);
}

void prewarm_record_compute(const shader_cache::ShaderInfo* shader, uint64_t layout_key) {
  if (!shader || !compute_prewarm_on()) return;
  Rec rec;
  rec.vs_key = kComputeMarker;
  rec.fs_key = shader_key_number(shader->key);
  rec.gs_key = layout_key;
  // 0 means the shader has no key or one that is not hexadecimal, so a record of it could not lead
  // back to the shader.
  if (!rec.fs_key) return;
  // Has to come before the lock below, which prewarm_init takes itself and which is not recursive.
  prewarm_init();
  const uint64_t digest = digest_of(rec);
  std::lock_guard hold(lock_of());
  PrewarmStore& s = prewarm_store();
  if (!s.enabled || s.graphics.size() + s.compute.size() >= detail::record_cap()) return;
  if (!s.digests.insert(digest).second) return;
  s.compute.push_back(rec);
  ++s.recorded;
  append_records(&rec, 1);
}

// True means `*out` now belongs to the caller. False means the caller gets its pipeline elsewhere,
// but `*upgrade` may have been set on the way, and then the worker's result arrives there.
bool prewarm_take(const GraphicsKey& key, VkPipeline* out, const std::function<bool()>& parts_ready,
                  std::shared_ptr<PipeUpgrade>* upgrade, bool allow_upgrade) {
  if (!key.vs || key.tcs || key.tes) return false;
  // Every job's vertex shader is in the shader index: a draw of a program
  // without recorded keys, the common miss, needs no digest.
  const uint64_t vs = shader_key_number(key.vs->key);
  {
    std::lock_guard hold(lock_of());
    if (!prewarm_store().enabled || p.map.empty() || !prewarm_store().shader_index.count(vs)) return false;
  }
  Rec rec;
  if (!rec_of(key, &rec)) return false;
  const uint64_t digest = digest_of(rec);
  std::unique_lock lock(lock_of());
  // The lock was free while the digest was computed, so a shutdown may have come between; the
  // earlier checks no longer count.
  if (!prewarm_store().enabled) return false;
  auto it = p.map.find(digest);
  if (it == p.map.end()) return false;
  JobRef job;
  for (const JobRef& j : it->second)
    if (std::memcmp(&j->rec, &rec, sizeof rec) == 0) {
      job = j;
      break;
    }
  if (!job) return false;
  const bool allow = upgrade && allow_upgrade;
  // The second and later rounds exist to collect a finished build; `first` keeps `parts_ready`
  // from being asked more than once.
  for (bool first = true;; first = false) {
    if (job->phase == kTakenOver) return false;
    if (job->phase == kBuilt) {
      erase_job_locked(job);
      // Null after a failed build, or when the result went to an upgrade or another draw that held
      // the same job.
      if (!job->pipeline) return false;
      *out = job->pipeline;
      job->pipeline = VK_NULL_HANDLE;
      ++p.counts.taken;
      return true;
    }
    // Without a worker a pending job is never built: an upgrade would
    // leave the draw waiting for good, so the draw takes the job over.
    const bool no_worker = p.workers.empty() && job->phase == kPending;
    if (first && upgrade && parts_ready && !no_worker) {
      // `parts_ready` is the caller's code and may take other locks, so it runs without this one.
      // The phase can change meanwhile, which is why it is tested again below.
      lock.unlock();
      const bool ready = parts_ready();
      lock.lock();
      if (job->phase == kBuilt) continue;
      if (job->phase != kTakenOver && ready) {
        job->upgrade = std::make_shared<PipeUpgrade>();
        job->upgrade->retry_at_draw = true;
        *upgrade = job->upgrade;
        // From here the upgrade alone receives the result. Out of the map, the job cannot be found
        // by another draw, and shutdown does not destroy a pipeline it no longer owns.
        erase_job_locked(job);
        ++p.counts.linked;
        // A deferred link waits for this upgrade alone: a job never queued
        // (boot queueing off) would leave that draw skipped for good.
        if (job->phase == kPending && !job->queued) {
          job->queued = true;
          ++p.counts.queued;
          p.queue.push_front(job);
          lock.unlock();
          p.cv.notify_all();
        }
        return false;
      }
      if (job->phase == kTakenOver) return false;
    }
    // Reached when the parts are not ready or were not asked for: the caller accepts having no
    // pipeline yet, so the draw leaves instead of waiting.
    if (allow && !no_worker) {
      job->upgrade = std::make_shared<PipeUpgrade>();
      job->upgrade->retry_at_draw = true;
      *upgrade = job->upgrade;
      erase_job_locked(job);
      if (job->phase == kPending) {
        // Goes to the front because a draw now depends on it. An older entry further back is
        // skipped once this one has started.
        p.queue.push_front(job);
        lock.unlock();
        p.cv.notify_all();
      }
      return false;
    }
    // No worker has started, so building at the draw is quicker than queueing and waiting. The new
    // phase makes a worker drop the entry still in the queue.
    if (job->phase == kPending) {
      job->phase = kTakenOver;
      erase_job_locked(job);
      ++p.counts.taken_over;
      return false;
    }
    static const uint16_t zone = ft::zone_id("prewarm.wait");
    const uint64_t zone_start = ft::now_ns();
    const auto start = std::chrono::steady_clock::now();
    // Only a job in the building phase gets here. The stop test frees the draw at shutdown.
    p.cv.wait(lock, [&] { return job->phase == kBuilt || p.stop; });
    ft::event(zone, zone_start, ft::now_ns(), 0);
    p.counts.waited_ms +=
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()) /
        1000.0;
    ++p.counts.waited;
    // Woken by the stop with the build unfinished. Otherwise the loop goes round once more and the
    // built branch takes the pipeline.
    if (job->phase != kBuilt) return false;
  }
}

// Brings forward the pending jobs that share any one of the vertex, fragment or geometry shaders,
// not only those that match all three. Returns how many moved; 0 also for a program with a
// tessellation stage, which records cannot express.
size_t prewarm_program(const shader_cache::ShaderInfo* const* shaders) {
  if (!shaders || shaders[3] || shaders[4]) return 0;
  prewarm_init();
  std::vector<Rec> moved;
  {
    std::lock_guard hold(lock_of());
    PrewarmStore& s = prewarm_store();
    if (!s.enabled || p.stop) return 0;
    for (int slot = 0; slot < 3; ++slot) {
      if (!shaders[slot]) continue;
      const uint64_t number = shader_key_number(shaders[slot]->key);
      if (!number) continue;
      const auto found = s.shader_index.find(number);
      if (found == s.shader_index.end()) continue;
      for (const size_t index : found->second) {
        if (index >= p.table.size()) continue;
        const JobRef& job = p.table[index];
        // `moved_ahead` limits each job to one move, so a record found through both its vertex and
        // its fragment shader is pushed once, and loading the program again does not reorder the
        // queue.
        if (!job || job->phase != kPending || job->moved_ahead) continue;
        job->moved_ahead = true;
        if (!job->queued) {
          job->queued = true;
          ++p.counts.queued;
        }
        // Each push goes before the last one, so the job found last is built first.
        p.queue.push_front(job);
        ++p.counts.moved;
        moved.push_back(job->rec);
      }
    }
  }
  if (moved.empty()) return 0;
  p.cv.notify_all();
  for (const Rec& r : moved) queue_parts(r, true);
  return moved.size();
}

void prewarm_program_shaders(const shader_cache::ShaderInfo* const stages[6]) {
  const size_t moved = prewarm_program(stages);
  // Told whether recorded pipelines were moved, so this call has to follow prewarm_program.
  gpl_program(stages, moved > 0);
  if (stages && stages[5]) compute_program_set(stages[5]);
}

// Stops the threads, destroys pipelines no draw took and resets the state so that prewarm_init can
// run again. A second call finds `initialised` false and does nothing.
void prewarm_shutdown() {
  std::vector<std::thread> workers;
  std::thread saver;
  {
    std::lock_guard hold(lock_of());
    if (!p.initialised) return;
    p.stop = true;
    // The threads are moved out so they can be joined without the lock; a worker finishing a build
    // needs it, and joining while holding it would never end.
    workers.swap(p.workers);
    saver.swap(p.saver);
    p.queue.clear();
  }
  p.cv.notify_all();
  for (std::thread& t : workers) t.join();
  if (saver.joinable()) saver.join();

  std::string stopped;
  {
    std::lock_guard hold(lock_of());
    // With the workers joined, no job is still building. Pipelines taken by draws or passed to
    // upgrades left the map earlier, so only those still owned by a job are destroyed here.
    for (auto& [digest, list] : p.map) {
      for (const JobRef& job : list) {
        if (job->phase != kBuilt || !job->pipeline) continue;
        // The device is used only while it is still there; otherwise the handles are just dropped.
        if (gpu::installed()) {
          vkDestroyPipeline(gpu::vkdev(), job->pipeline, nullptr);
          vk_gauge_pipelines().sub();
        }
        job->pipeline = VK_NULL_HANDLE;
      }
    }
    p.map.clear();
    PrewarmStore& s = prewarm_store();
    const Counts& c = p.counts;
    stopped = strf(
        "prewarm: %llu recorded, %llu loaded, %llu queued, %llu built ahead (%llu failed), %llu taken (%llu waited "
        "%.1f ms), %llu linked from parts while building, %llu taken over by a draw",
        static_cast<unsigned long long>(s.recorded), static_cast<unsigned long long>(s.loaded),
        static_cast<unsigned long long>(c.queued), static_cast<unsigned long long>(c.built),
        static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.taken),
        static_cast<unsigned long long>(c.waited), c.waited_ms, static_cast<unsigned long long>(c.linked),
        static_cast<unsigned long long>(c.taken_over));
    // Reset only after the threads have ended; an earlier reset would let a new init start workers
    // beside the old ones.
    p.initialised = false;
    p.counts = {};
    p.table.clear();
    clear_store_locked();
    s.enabled = false;
  }
  logf(LogLevel::info, kPrewarmTag, "%s", stopped.c_str());
}

// All numbers are copied under one hold of the lock, so they fit together. `jobs` counts digests
// in the map: two jobs with the same digest count as one.
detail::PrewarmCounts detail::prewarm_counts() {
  std::lock_guard hold(lock_of());
  const PrewarmStore& s = prewarm_store();
  const Counts& c = p.counts;
  PrewarmCounts r;
  r.queued = c.queued, r.moved = c.moved, r.built = c.built, r.failed = c.failed, r.taken = c.taken;
  r.waited = c.waited, r.taken_over = c.taken_over, r.linked = c.linked, r.waited_ms = c.waited_ms;
  r.recorded = s.recorded, r.loaded = s.loaded;
  r.graphics = s.graphics.size(), r.compute = s.compute.size(), r.queue = p.queue.size(), r.jobs = p.map.size();
  r.workers = p.workers.size();
  r.enabled = s.enabled;
  r.saver = p.saver.joinable();
  return r;
}

void detail::set_prewarm_before_build(void (*hook)()) { g_before_build.store(hook); }
void detail::set_saver_interval_ms(uint32_t ms) { g_saver_ms.store(ms); }

}  // namespace zolt::nvn::pipeline
