// Serials: queueing jobs, handing recorded slots to the queue in batches,
// deferring flushes for polling waits, and every wait and poll on the
// timeline. Counters, in order: completed <= flushed <= recorded <=
// issued; `recording_serial`, when set, is above `recorded`. Once the
// device is lost every serial counts as complete.
#include <memory>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/keys.h"
#include "core/log.h"
#include "core/split.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/keys.h"
#include "nvn/gpu/pool_copy.h"
#include "nvn/gpu/pool_out.h"
#include "nvn/gpu/pools.h"
#include "nvn/gpu/upper_calls.h"

namespace zolt::nvn::gpu {
namespace {

constexpr const char* kSerialsTag = "nvn.gpu";
// As a timeout, wait without limit; as a poll deadline, leave the batch to some other flush.
constexpr uint64_t kNever = ~0ull;
// Waits on the timeline go in steps so a device marked lost meanwhile
// releases them.
constexpr uint64_t kWaitStepNs = 20000000;

// Serials handed out without a back end (tests), and a gauge of queue submits.
std::atomic<uint64_t> g_serial_without_backend{0};
std::atomic<uint64_t> g_queue_submit_calls{0};

// Sync-wait statistics for the diagnostics report.
std::atomic<int32_t> g_waiters{0};
std::atomic<uint64_t> g_last_wait_serial{0};
std::atomic<uint64_t> g_last_wait_timeout{0};
std::atomic<uint64_t> g_waits_begun{0};
std::atomic<uint64_t> g_waits_done{0};
std::atomic<int> g_slow_wait_lines{0};

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void set() {
    std::lock_guard hold(mu);
    done = true;
    cv.notify_all();
  }
};

// The flags this announces are atomics set without the lock. Taking queue_mu before the notify
// keeps it from falling between the render thread's look at its predicate and its sleep, where it
// would be lost.
void wake_render_thread(Gpu& g) {
  std::lock_guard hold(g.queue_mu);
  g.queue_cv.notify_all();
}

// Uses raise and not raise_completed, so the pool copies of a lost device do not land. With 12
// issued and 9 asked for, `completed` becomes 12, which releases the other waiters too.
void mark_lost_complete(Gpu& g, uint64_t serial) {
  const uint64_t issued = g.issued.load();
  raise(g.completed, issued > serial ? issued : serial);
}


// The smallest recent signal value at or above `serial`, 0 when none is.
uint64_t signal_at_or_above(Gpu& g, uint64_t serial) {
  // A batch signals just its last serial, so a wait for 6 with 5, 8 and 12 in the ring is answered
  // by 8. Had 8 been overwritten, 12 would still cover 6, though later.
  uint64_t best = 0;
  for (const auto& v : g.signaled) {
    const uint64_t x = v.load(std::memory_order_acquire);
    if (x >= serial && (best == 0 || x < best)) best = x;
  }
  return best;
}

// VK_SUCCESS, VK_TIMEOUT, an error, or VK_INCOMPLETE when the device was
// marked lost during the wait. A serial not yet handed to the queue is
// waited for on the host until it is.
VkResult wait_timeline(Gpu& g, uint64_t serial, uint64_t timeout_ns) {
  // Two stages share one timeout: first the host waits until a signal covering the serial is
  // noted, then the timeline semaphore is waited on for that signal's value.
  const uint64_t start = steady_ns();
  auto left = [&]() -> uint64_t {
    if (timeout_ns == kNever) return kNever;
    const uint64_t spent = steady_ns() - start;
    return spent >= timeout_ns ? 0 : timeout_ns - spent;
  };
  uint64_t target = 0;
  for (;;) {
    if (device_lost(g)) return VK_INCOMPLETE;
    if (g.completed.load() >= serial) return VK_SUCCESS;
    target = signal_at_or_above(g, serial);
    if (target) break;
    const uint64_t remaining = left();
    if (remaining == 0) return VK_TIMEOUT;
    if (g.frame_batch && g.flushed_atomic.load(std::memory_order_acquire) < serial) raise(g.flush_target, serial);
    std::unique_lock hold(g.signal_mu);
    // note_signal writes the ring under signal_mu. Looking again with it held catches a signal
    // noted since the first look, whose notify would otherwise be missed for a whole step.
    if (signal_at_or_above(g, serial)) continue;
    g.signal_cv.wait_for(hold, std::chrono::nanoseconds(remaining < kWaitStepNs ? remaining : kWaitStepNs));
  }
  VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  info.semaphoreCount = 1;
  info.pSemaphores = &g.timeline;
  info.pValues = &target;
  for (;;) {
    if (device_lost(g)) return VK_INCOMPLETE;
    const uint64_t remaining = left();
    // A 50 ms timeout is cut into about 20, 20 and 10; the caller's time has run out when the step
    // equals what was left. With nothing left the step is 0 and the call is a plain test.
    const uint64_t step = remaining < kWaitStepNs ? remaining : kWaitStepNs;
    const VkResult r = vkWaitSemaphores(g.device->device, &info, step);
    if (r != VK_TIMEOUT) return r;
    if (step == remaining && timeout_ns != kNever) return VK_TIMEOUT;
  }
}

}  // namespace

void note_slow_submit(double ms, size_t count, bool on_worker) {
  static const bool on = setting(keys::kDiagStutterLogs);
  static const int64_t threshold = setting(keys::kDiagSlowSubmitMs);
  static std::atomic<uint64_t> last_ns{0};
  if (!on || ms <= static_cast<double>(threshold)) return;
  const uint64_t now = steady_ns();
  uint64_t last = last_ns.load();
  if (last != 0 && now - last < 1000000000ull) return;
  // Threads that read the same `last` race here and one wins, which keeps the log to about one
  // line a second.
  if (!last_ns.compare_exchange_strong(last, now)) return;
  logf(LogLevel::info, kSerialsTag,
       "slow submission %.1f ms (%zu command buffers, worker %d, lazy live %lld MiB, memory objects %lld)", ms, count,
       on_worker ? 1 : 0, static_cast<long long>(pool_lazy_stats().live_bytes / (1 << 20)),
       static_cast<long long>(vk_gauge_memory_allocs().get()));
}

namespace {

// The queued form of a job: recorded on the render thread, then flushed
// or waited for as asked; a synchronous caller is released in every case.
void run_queued(const Job& job, uint64_t serial, const std::shared_ptr<Done>& done, bool wait, bool flush) {
  // Runs on every way out, a throw included, and after the flush and the wait below, so a
  // synchronous caller wakes when all it asked for is over.
  struct Release {
    Done* d;
    ~Release() {
      if (d) d->set();
    }
  } release{done.get()};
  submit_on_render_thread(job, serial);
  if (flush) {
    release_parked(*gpu_if(), serial);
    flush_batch();
  }
  if (wait) {
    wait_serial_blocking(serial);
    retire();
  }
}

}  // namespace

// The render thread and the submit thread both note signals.
void note_signal(Gpu& g, uint64_t serial) {
  std::lock_guard hold(g.signal_mu);
  const uint64_t n = g.signal_count.load(std::memory_order_relaxed);
  g.signaled[n % gpu::Gpu::kSignalRing].store(serial, std::memory_order_release);
  g.signal_count.store(n + 1, std::memory_order_release);
  g.signal_cv.notify_all();
}

namespace {
// Pool-copy writes of the reached serials land before anyone can see them
// done. No lock of this file is held on the way here, the landing takes
// only pool copy's own locks, and no holder of those polls the timeline, so
// a landing never waits on a waiter. A lost device does not come here: its
// records are dropped, not landed.
void raise_completed(Gpu& g, uint64_t value) {
  if (value > g.completed.load(std::memory_order_acquire)) pcopy_land_before_completed(value);
  raise(g.completed, value);
}
}  // namespace

// After a failed submission nobody may wait for work that will never run,
// but the host signal must not pass a GPU signal still pending below it:
// that is invalid and would release waiters on unfinished work.
void host_signal(Gpu& g, uint64_t serial) {
  // With signal 7 pending and a batch of 8 and 9 refused, this waits out 7 before 9 is signalled
  // from the host. A lost device ends the wait.
  const uint64_t below = g.queued_signal.load();
  if (below) wait_timeline(g, below, kNever);
  if (device_lost(g)) {
    raise(g.completed, serial);
    return;
  }
  // A timeline value may only go up, so once the counter has reached `serial` a host signal would
  // be invalid, and there is nobody left to release.
  uint64_t value = 0;
  if (vkGetSemaphoreCounterValue(g.device->device, g.timeline, &value) == VK_SUCCESS && value >= serial) {
    raise_completed(g, value);
    return;
  }
  VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  signal.semaphore = g.timeline;
  signal.value = serial;
  const VkResult r = vkSignalSemaphore(g.device->device, &signal);
  g.device->note_result(r, "vkSignalSemaphore (NVN)");
  if (r != VK_SUCCESS) return;
  raise(g.queued_signal, serial);
  note_signal(g, serial);
}

// Lifts the value to `to` and never lowers it. A failed exchange reloads `cur`: going from 5 to 8
// while another thread stores 9 ends the loop with 9 kept.
void raise(std::atomic<uint64_t>& value, uint64_t to) {
  uint64_t cur = value.load();
  while (cur < to && !value.compare_exchange_weak(cur, to)) {
  }
}

void poll(Gpu& g) {
  if (!g.timeline || device_lost(g)) return;
  uint64_t value = 0;
  // Zero lands nothing and raises nothing, so a failed read leaves `completed` as it was.
  if (vkGetSemaphoreCounterValue(g.device->device, g.timeline, &value) != VK_SUCCESS) value = 0;
  raise_completed(g, value);
}

// `sync` holds the caller until the job is recorded, `wait` makes the render thread also wait for
// the GPU, and `flush` hands the batch over right after recording. On a lost device or a stopping
// render thread the job is dropped and the last issued serial comes back.
uint64_t queue_submit(Job job, bool sync, bool wait, bool flush) {
  Gpu* g = gpu_if();
  if (!g) return g_serial_without_backend.fetch_add(1) + 1;
  if (device_lost(*g)) return g->issued.load();
  // Recorded at once: queueing the job with `sync` would make the render thread wait for itself.
  if (on_render_thread()) {
    const uint64_t serial = submit_on_render_thread(job, 0);
    if (flush) {
      release_parked(*g, serial);
      flush_batch();
    }
    if (wait) {
      wait_serial_blocking(serial);
      retire();
    }
    return serial;
  }
  std::shared_ptr<Done> done = sync ? std::make_shared<Done>() : nullptr;
  uint64_t serial = 0;
  {
    std::lock_guard hold(g->queue_mu);
    // The render thread is ending: the job would never run.
    if (g->stopping) return g->issued.load();
    // Number and queue place are taken under one lock, so queued jobs are recorded in the order of
    // their serials. With 41 issued this job gets 42.
    serial = g->issued.fetch_add(1) + 1;
    g->jobs.emplace_back(
        [job = std::move(job), serial, done, wait, flush] { run_queued(job, serial, done, wait, flush); });
    render_queue_gauge().add();
  }
  g->queue_cv.notify_one();
  if (done) {
    std::unique_lock hold(done->mu);
    done->cv.wait(hold, [&] { return done->done; });
  }
  return serial;
}

uint64_t run_frame_sync(Job job) { return queue_submit(std::move(job), true, true, false); }
uint64_t queue_record(Job job) { return queue_submit(std::move(job), true, false, false); }
uint64_t queue_readback_post(Job job) { return queue_submit(std::move(job), false, false, true); }

uint64_t submit(const std::vector<gpu::Ref<gpu::CmdList>>& lists) {
  static const uint16_t zone = ft::zone_id("submit");
  ft::Scope scope(zone);
  if (!gpu_if()) return g_serial_without_backend.fetch_add(1) + 1;
  static const bool async = setting(keys::kNvnAsyncSubmit);
  // The job can run after the caller's vector is gone, so it keeps its own references to the lists
  // until it is destroyed.
  auto held = std::make_shared<std::vector<gpu::Ref<gpu::CmdList>>>(lists);
  return queue_submit(
      [held](Frame& frame) {
        if (const auto replay_lists = upper_calls().replay_lists) replay_lists(frame, *held);
      },
      !async, false, false);
}

void finish() {
  Gpu* g = gpu_if();
  if (!g) return;
  // Passing through the queue puts this behind the jobs queued earlier, so `recorded` covers them
  // when it is read. Called on the render thread it runs at once, and jobs still queued are left
  // out.
  run_on_render_thread([g] {
    wait_serial_blocking(g->recorded);
    retire();
  });
}

void submit_recorded() {
  if (gpu_if()) flush_batch();
}

uint64_t last_serial() {
  Gpu* g = gpu_if();
  return g ? g->issued.load() : g_serial_without_backend.load();
}

uint64_t current_serial() {
  Gpu* g = gpu_if();
  if (!g) return 0;
  // While serial 8 is being recorded this gives 8; between jobs it gives the last one recorded.
  return g->recording_serial ? g->recording_serial : g->recorded;
}

uint64_t recording_serial() {
  Gpu* g = gpu_if();
  return g ? g->recording_serial : 0;
}

// The cached value, without asking the GPU; poll_completed reads the timeline first and so can
// land pool copies.
uint64_t completed_serial() {
  Gpu* g = gpu_if();
  return g ? g->completed.load() : 0;
}

uint64_t poll_completed() {
  Gpu* g = gpu_if();
  if (!g) return 0;
  poll(*g);
  return g->completed.load();
}

bool timeline_wait(uint64_t serial, uint64_t timeout_ns) {
  Gpu* g = gpu_if();
  if (!g || !g->timeline || device_lost(*g)) return false;
  return wait_timeline(*g, serial, timeout_ns) == VK_SUCCESS;
}

// Belongs to the render thread, as the batch and `flushed` are used without a lock. The batch goes
// out as one submission with one signal, the last slot's serial: slots 5, 6 and 7 all count as
// complete when the timeline reaches 7.
void flush_batch() {
  Gpu* gp = gpu_if();
  if (!gp || gp->batch.empty()) return;
  Gpu& g = *gp;
  if (g.one_submit != 0 && !g.taken_for_present.empty()) present_give_back();
  const uint64_t split0 = ft::split_on() ? ft::ticks() : 0;
  const uint64_t serial = g.batch.back()->serial;
  if (device_lost(g)) {
    raise(g.completed, serial);
    note_submitted(g, serial);
  } else {
    std::vector<VkCommandBufferSubmitInfo> cbs;
    std::vector<VkSemaphoreSubmitInfo> waits;
    cbs.reserve(g.batch.size());
    for (Slot* s : g.batch) {
      VkCommandBufferSubmitInfo cb{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
      cb.commandBuffer = s->current_cmd;
      cbs.push_back(cb);
      // The waits are gathered into one submission, so a semaphore that one slot needs holds back
      // the batch as a whole.
      if (s->wait_value == 0) continue;
      VkSemaphoreSubmitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
      w.semaphore = s->wait_semaphore;
      w.value = s->wait_value;
      w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
      waits.push_back(w);
    }
    if (g.worker) {
      // A parked entry carries command buffers and a serial range but no semaphores, so a batch
      // with waits is pushed as its own submission. With 4 flushed and 7 the last serial, the
      // range is 5 to 7.
      if (g.one_submit != 0 && waits.empty()) {
        g.park.park(g.flushed + 1, serial, std::move(cbs));
        g.worker->push([gp, serial] { park_job(*gp, serial); });
      } else {
        g.worker->push([gp, cbs = std::move(cbs), waits = std::move(waits), serial] {
          static const uint16_t zone = ft::zone_id("submit.worker.batch");
          ft::Scope scope(zone, static_cast<uint32_t>(cbs.size()));
          submit_cbs(*gp, cbs, serial, true, waits);
        });
      }
    } else {
      submit_cbs(g, cbs, serial, false, waits);
    }
    g.counters.submits.fetch_add(1, std::memory_order_relaxed);
  }
  // Flushed means handed over: with a worker the queue submit may still be ahead, and
  // wait_submitted is there to wait for it. The atomic copy is what other threads read.
  g.flushed = serial;
  g.flushed_atomic.store(serial, std::memory_order_release);
  g.flush_requested.store(false);
  g.batch.clear();
  if (split0) ft::g_split_ticks[ft::kSplitSubmit] += ft::ticks() - split0;
}

void submit_cbs(Gpu& g, const std::vector<VkCommandBufferSubmitInfo>& cbs, uint64_t serial, bool on_worker,
                const std::vector<VkSemaphoreSubmitInfo>& waits) {
  // The device can be lost between the push and the worker's turn; for a direct submission
  // flush_batch has just made this test.
  if (on_worker && device_lost(g)) {
    raise(g.completed, serial);
    note_submitted(g, serial);
    return;
  }
  VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  signal.semaphore = g.timeline;
  signal.value = serial;
  signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 info{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  info.waitSemaphoreInfoCount = static_cast<uint32_t>(waits.size());
  info.pWaitSemaphoreInfos = waits.data();
  info.commandBufferInfoCount = static_cast<uint32_t>(cbs.size());
  info.pCommandBufferInfos = cbs.data();
  info.signalSemaphoreInfoCount = 1;
  info.pSignalSemaphoreInfos = &signal;

  const bool render = hitch_on_render_thread();
  const uint64_t t0 = hitch_ticks();
  const uint64_t ns0 = steady_ns();
  VkResult r;
  {
    // Vulkan wants a queue used by one thread at a time. The block ends the hold before the
    // bookkeeping, and the slow-submission time includes the wait for this mutex.
    const QueueHold hold(g.device->queue_mutex);
    if (render) hitch_phase_add(kHitchLockWaits, hitch_ticks() - t0);
    r = vkQueueSubmit2(g.device->queue, 1, &info, VK_NULL_HANDLE);
  }
  g_queue_submit_calls.fetch_add(1, std::memory_order_relaxed);
  if (render) hitch_phase_add(kHitchSubmit, hitch_ticks() - t0);
  note_slow_submit(static_cast<double>(steady_ns() - ns0) / 1e6, cbs.size(), on_worker);
  if (r == VK_SUCCESS) {
    // The signal is noted before note_submitted, so a waiter let through by wait_submitted finds
    // it in the ring.
    raise(g.queued_signal, serial);
    note_signal(g, serial);
    if (on_worker) note_submitted(g, serial);
    return;
  }
  g.device->note_result(r, "vkQueueSubmit2 (NVN)");
  if (device_lost(g)) {
    raise(g.completed, serial);
    if (on_worker) note_submitted(g, serial);
    return;
  }
  if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
    logf(LogLevel::error, kSerialsTag, "vkQueueSubmit2 failed: VK_ERROR_OUT_OF_DEVICE_MEMORY (%d)", static_cast<int>(r));
  } else {
    logf(LogLevel::error, kSerialsTag, "vkQueueSubmit2 failed (%d)", static_cast<int>(r));
  }
  // The refused batch will not signal its serial, so the host does it to release the waiters.
  host_signal(g, serial);
  if (on_worker) note_submitted(g, serial);
}

// Does not block: it tries the cached counter, then the timeline, and for a serial not yet flushed
// in a frame batch it arranges a flush and returns false.
bool serial_done(uint64_t serial, PollKind kind) {
  Gpu* gp = gpu_if();
  if (serial == 0 || !gp) return true;
  Gpu& g = *gp;
  if (device_lost(g)) {
    mark_lost_complete(g, serial);
    return true;
  }
  if (g.completed.load() >= serial) return true;
  poll(g);
  if (g.completed.load() >= serial) return true;
  if (g.frame_batch && g.flushed_atomic.load(std::memory_order_acquire) < serial) {
    if (kind == gpu::PollKind::poll && g.poll_flush_ms != 0) {
      ft::mark("submit.poll_deferred");
      note_poll_deferred();
      raise(g.poll_target, serial);
      // A setting of 4 gives the batch 4 ms to go out with other work, a negative one leaves it to
      // whatever flush comes, and 0 takes the branch below, which asks at once.
      const uint64_t deadline =
          g.poll_flush_ms < 0 ? kNever : steady_ns() + static_cast<uint64_t>(g.poll_flush_ms) * 1000000ull;
      uint64_t expected = 0;
      // The first deferred poll sets the time and later ones leave it, so polling in a loop cannot
      // push it back. An unlimited deadline gives the sleeper nothing to do, so it is not woken.
      if (g.poll_deadline.compare_exchange_strong(expected, deadline) && g.poll_flush_ms >= 1)
        wake_render_thread(g);
    } else {
      if (kind == gpu::PollKind::wait) g.flush_by_waiter.store(true);
      raise(g.flush_target, serial);
      if (!g.flush_requested.exchange(true)) wake_render_thread(g);
    }
  }
  return false;
}

// A zero timeout is a mere poll, whose flush may be deferred; any other asks for the flush at
// once. On a lost device the answer is true, so callers do not hang on work that will not finish.
bool wait_serial(uint64_t serial, uint64_t timeout_ns) {
  Gpu* gp = gpu_if();
  if (serial == 0 || !gp) return true;
  Gpu& g = *gp;
  if (device_lost(g)) {
    mark_lost_complete(g, serial);
    return true;
  }
  const bool r = serial_done(serial, timeout_ns == 0 ? gpu::PollKind::poll : gpu::PollKind::wait);
  if (timeout_ns == 0 || r) return r;
  release_parked(g, serial);
  if (g.frame_batch && g.flushed_atomic.load(std::memory_order_acquire) < serial) {
    g.flush_by_waiter.store(true);
    raise(g.flush_target, serial);
    if (!g.flush_requested.exchange(true)) wake_render_thread(g);
  }
  // The render thread cannot wait for its own batch to be flushed.
  if (on_render_thread() && g.flushed < serial) flush_batch();

  static const uint16_t zone = ft::zone_id("sync.wait");
  ft::Scope scope(zone, static_cast<uint32_t>(serial));
  HitchTimer hitch{kHitchGpuSyncWaits, hitch_ticks()};
  g_last_wait_serial.store(serial, std::memory_order_relaxed);
  g_last_wait_timeout.store(timeout_ns, std::memory_order_relaxed);
  g_waiters.fetch_add(1);
  g_waits_begun.fetch_add(1);

  const uint64_t t0 = steady_ns();
  uint64_t left = timeout_ns;
  if (g.worker) {
    // Submission and completion share the one timeout: 30 ms spent here out of 50 leaves 20 for
    // the timeline. Each early return has to settle the waiter counts itself.
    if (!wait_submitted(g, serial, timeout_ns)) {
      g_waiters.fetch_sub(1);
      g_waits_done.fetch_add(1);
      return false;
    }
    if (timeout_ns != kNever) {
      const uint64_t spent = steady_ns() - t0;
      left = spent >= timeout_ns ? 0 : timeout_ns - spent;
    }
    if (device_lost(g)) {
      mark_lost_complete(g, serial);
      g_waiters.fetch_sub(1);
      g_waits_done.fetch_add(1);
      return true;
    }
  }
  const VkResult res = wait_timeline(g, serial, left);
  const double ms = static_cast<double>(steady_ns() - t0) / 1e6;
  if (ms >= 100 && g_slow_wait_lines.fetch_add(1) < 20) {
    logf(LogLevel::warning, kSerialsTag,
         "slow sync wait: %.0f ms for serial %llu (timeout %llu ns, result %d), last submitted %llu, completed %llu",
         ms, static_cast<unsigned long long>(serial), static_cast<unsigned long long>(timeout_ns),
         static_cast<int>(res), static_cast<unsigned long long>(g.recorded_atomic.load()),
         static_cast<unsigned long long>(g.completed.load()));
  }
  // VK_INCOMPLETE is wait_timeline's own mark for a lost device, not a result of the Vulkan wait,
  // so it is not reported.
  if (res != VK_INCOMPLETE) g.device->note_result(res, "vkWaitSemaphores (NVN sync)");
  bool ok = res == VK_SUCCESS;
  if (device_lost(g)) {
    mark_lost_complete(g, serial);
    ok = true;
  } else {
    // wait_timeline does not move `completed`. Reading the counter here does, and lands the pool
    // copies before the caller goes on.
    poll(g);
  }
  g_waiters.fetch_sub(1);
  g_waits_done.fetch_add(1);
  return ok;
}

// Returns false on a lost device, unlike wait_serial, though the serial is still marked complete.
// On the render thread the serial has to be recorded already: the flush below sends only what is
// in the batch, and no other thread would record the rest.
bool wait_serial_blocking(uint64_t serial) {
  Gpu* gp = gpu_if();
  if (serial == 0 || !gp) return true;
  Gpu& g = *gp;
  poll(g);
  if (g.completed.load() >= serial) return true;
  if (device_lost(g)) {
    raise(g.completed, serial);
    return false;
  }
  if (g.flushed < serial && on_render_thread()) flush_batch();
  wait_submitted(g, serial, kNever);

  static const uint16_t zone = ft::zone_id("gpu.wait");
  ft::Scope scope(zone, static_cast<uint32_t>(serial));
  const bool render = on_render_thread();
  const uint64_t split0 = render && ft::split_on() ? ft::ticks() : 0;
  const VkResult r = wait_timeline(g, serial, kNever);
  if (r != VK_INCOMPLETE) g.device->note_result(r, "vkWaitSemaphores (NVN)");
  if (r != VK_SUCCESS && !device_lost(g)) logf(LogLevel::error, kSerialsTag, "vkWaitSemaphores failed (%d)", static_cast<int>(r));
  if (device_lost(g)) {
    raise(g.completed, serial);
  } else {
    poll(g);
  }
  if (split0) ft::g_split_ticks[ft::kSplitGpuWait] += ft::ticks() - split0;
  return r == VK_SUCCESS;
}

// True means there is no more reason to wait for the worker, not that the batch was submitted: a
// lost device gives it too, so callers test device_lost themselves.
bool wait_submitted(Gpu& g, uint64_t serial, uint64_t timeout_ns) {
  SubmitWorker* w = g.worker.get();
  if (serial == 0 || !w || w->submitted.load(std::memory_order_acquire) >= serial) return true;
  if (g.one_submit != 0) {
    release_parked(g, serial);
    if (on_render_thread() && !g.taken_for_present.empty() && g.taken_for_present.front().first <= serial)
      present_give_back();
  }
  static const uint16_t zone = ft::zone_id("submit.wait_submitted");
  ft::Scope scope(zone, static_cast<uint32_t>(serial));
  constexpr uint64_t kMaxTimeout = (1ull << 62) - 1;
  const bool forever = timeout_ns == kNever;
  // The clamp keeps a huge timeout from wrapping the sum round, which would put the deadline in
  // the past.
  const uint64_t deadline = forever ? 0 : steady_ns() + (timeout_ns < kMaxTimeout ? timeout_ns : kMaxTimeout);
  std::unique_lock hold(w->mu);
  for (;;) {
    if (w->submitted.load(std::memory_order_acquire) >= serial || g.completed.load() >= serial || device_lost(g))
      return true;
    // Short steps let the loop see a lost device or a raised `completed` even when no notify comes
    // on done_cv.
    uint64_t step = 5000000;
    if (!forever) {
      const uint64_t now = steady_ns();
      if (now >= deadline) return false;
      if (deadline - now < step) step = deadline - now;
    }
    w->done_cv.wait_for(hold, std::chrono::nanoseconds(step));
  }
}

// Gives the batch up to `grace_ns` to go out by itself before wait_serial asks for it. A grace of
// 2 ms allows about four sleeps of half a millisecond. On the render thread the sleep would only
// delay the flush it hopes for.
bool wait_serial_grace(uint64_t serial, uint64_t grace_ns, WaitTimes* times) {
  Gpu* gp = gpu_if();
  if (serial == 0 || !gp) return true;
  Gpu& g = *gp;
  const uint64_t t0 = steady_ns();
  if (grace_ns > 0 && g.flushed_atomic.load() < serial) {
    while (g.flushed_atomic.load() < serial && g.completed.load() < serial && !device_lost(g) &&
           steady_ns() - t0 < grace_ns)
      std::this_thread::sleep_for(std::chrono::nanoseconds(500000));
  }
  const uint64_t t1 = steady_ns();
  // Taken before wait_serial, which itself brings the flush about.
  if (times) times->was_unflushed = g.flushed_atomic.load() < serial && g.completed.load() < serial;
  const bool ok = wait_serial(serial, kNever);
  if (times) {
    times->grace_ns = t1 - t0;
    times->wait_ns = steady_ns() - t1;
  }
  return ok;
}

// Returns 1 when the serial is reached, 0 while it is pending and 2 when there is nothing to wait
// for or no answer: serial 0, no timeline, a lost device or a failed read. It leaves `completed`
// alone and so lands no pool copies. `progress` is filled after a good read only.
int poll_readback_serial(uint64_t serial, ReadbackProgress* progress) {
  Gpu* g = gpu_if();
  if (serial == 0 || !g || !g->timeline || device_lost(*g)) return 2;
  uint64_t value = 0;
  const VkResult r = vkGetSemaphoreCounterValue(g->device->device, g->timeline, &value);
  if (r != VK_SUCCESS) {
    g->device->note_result(r, "deferred readback completion poll");
    return 2;
  }
  if (progress) *progress = {g->issued.load(), g->flushed_atomic.load(), g->recorded_atomic.load(), value};
  return value >= serial ? 1 : 0;
}

// The CPU says it will read: held compute results over the range come back
// now rather than through a guard fault.
void cpu_will_read(uint64_t address, uint64_t size) {
  if (installed() && out_tracked()) out_fetch(address, size, false);
}

detail::WaitStats detail::wait_stats() {
  // Loaded one by one while waits go on, so the numbers need not agree with each other.
  return {g_waiters.load(), g_last_wait_serial.load(), g_last_wait_timeout.load(), g_waits_begun.load(),
          g_waits_done.load()};
}

uint64_t detail::queue_submit_calls() { return g_queue_submit_calls.load(std::memory_order_relaxed); }

}  // namespace zolt::nvn::gpu
