// The render thread "nvn-render": its loop over the job queue and the
// batch, run_on_render_thread, and the recording of one job into a
// submission slot.
#include <exception>
#include <map>

#include "core/diag_threads.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/log.h"
#include "core/split.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/gpu_state.h"
#include "win/rtpolicy.h"

namespace zolt::nvn::gpu {
namespace {

constexpr const char* kRenderThreadTag = "nvn.gpu";
// As a poll deadline this means armed without a time limit: maybe_flush and wait_for_work leave it
// out of their clock tests. A deadline of 0 means none is armed.
constexpr uint64_t kNever = ~0ull;

GaugeCounter g_by_wait("nvn.flush.by_wait");
GaugeCounter g_by_poll("nvn.flush.by_poll");
GaugeCounter g_by_deadline("nvn.flush.by_deadline");
GaugeCounter g_by_present("nvn.flush.by_present");

GaugeCounter& polls_deferred() {
  static GaugeCounter g("nvn.flush.polls_deferred");
  return g;
}
GaugeCounter& polls_deferred_sync() {
  static GaugeCounter g("nvn.flush.polls_deferred.sync");
  return g;
}

std::chrono::steady_clock::time_point steady_at(uint64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

void log_poll_summary(Gpu& g) {
  if (!g.frame_batch || g.poll_flush_ms == 0) return;
  const uint64_t presents = g.counters.presents.load(std::memory_order_relaxed);
  // Spaces the lines by presents: after one at present 1200 the next comes at 2400 or later.
  if (presents < g.presents_at_last_poll_log + 1200) return;
  g.presents_at_last_poll_log = presents;
  logf(LogLevel::info, kRenderThreadTag,
       "poll_flush: %lld polls deferred (sync %lld); flushes by poll %lld, deadline %lld, present %lld, wait %lld; "
       "submits %llu, presents %llu",
       static_cast<long long>(polls_deferred().get()), static_cast<long long>(polls_deferred_sync().get()),
       static_cast<long long>(g_by_poll.get()), static_cast<long long>(g_by_deadline.get()),
       static_cast<long long>(g_by_present.get()), static_cast<long long>(g_by_wait.get()),
       static_cast<unsigned long long>(g.counters.submits.load(std::memory_order_relaxed)),
       static_cast<unsigned long long>(presents));
}

// Runs one queued job with the queue unlocked; a job that throws is logged
// and the loop goes on.
void run_job(Gpu& g, std::unique_lock<std::mutex>& lock) {
  std::function<void()> job = std::move(g.jobs.front());
  g.jobs.pop_front();
  render_queue_gauge().sub();
  lock.unlock();
  try {
    job();
  } catch (const std::exception& e) {
    logf(LogLevel::error, kRenderThreadTag, "render job threw: %s", e.what());
  } catch (...) {
    logf(LogLevel::error, kRenderThreadTag, "render job threw: an exception that is not a standard one");
  }
  // Destroys what the job captured, such as references to command lists, while the queue is still
  // unlocked; otherwise those destructors would run under queue_mu.
  job = nullptr;
  lock.lock();
}

// The batch's flush rules; true when it flushed (the lock was let go).
bool maybe_flush(Gpu& g, std::unique_lock<std::mutex>& lock) {
  if (g.batch.empty()) {
    // A deferred poll's deadline is still armed though its serial has already gone out in another
    // flush. Clearing it lets the next deferred poll arm a new one.
    if (g.poll_deadline.load() != 0 && g.flushed >= g.poll_target.load() && g.poll_deadline.exchange(0) != 0)
      g_by_present.add();
    return false;
  }
  const bool requested = g.flush_requested.load();
  const uint64_t deadline = g.poll_deadline.load();
  const bool due = deadline != 0 && deadline != kNever && steady_ns() >= deadline;
  // Goes on for a request, a passed deadline or, with frame batching off, a drained queue: three
  // jobs queued together are then all recorded first and flushed as one batch.
  if (!requested && !due && !(!g.frame_batch && !g.stopping && g.jobs.empty())) return false;
  lock.unlock();
  if (g.flush_by_waiter.exchange(false)) {
    g_by_wait.add();
  } else if (requested) {
    g_by_poll.add();
  } else if (due) {
    g_by_deadline.add();
    ft::mark("submit.poll_deadline");
  }
  flush_batch();
  // A target still above `flushed` belongs to a job not recorded yet. The deadline then stays
  // armed, and once that job is in the batch a later call flushes it if the time has passed.
  if (g.flushed >= g.poll_target.load()) g.poll_deadline.store(0);
  lock.lock();
  return true;
}

// With an empty batch a passed deadline has nothing to flush, and a timed wait would return at
// once again and again. The predicate ties the flush request to the batch for the same reason.
void wait_for_work(Gpu& g, std::unique_lock<std::mutex>& lock) {
  const uint64_t deadline = g.poll_deadline.load();
  const bool timed = deadline != 0 && deadline != kNever && !g.batch.empty();
  auto woken = [&] {
    return g.stopping || !g.jobs.empty() || g.poll_deadline.load() != deadline ||
           (g.flush_requested.load() && !g.batch.empty());
  };
  const uint64_t t0 = hitch_ticks();
  const uint64_t split0 = ft::split_on() ? ft::ticks() : 0;
  if (timed) {
    g.queue_cv.wait_until(lock, steady_at(deadline), woken);
  } else {
    g.queue_cv.wait(lock, woken);
  }
  hitch_phase_add(kHitchIdle, hitch_ticks() - t0);
  if (split0) ft::g_split_ticks[ft::kSplitIdle] += ft::ticks() - split0;
}

}  // namespace

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

GaugeCounter& render_queue_gauge() {
  static GaugeCounter g("nvn.render_queue");
  return g;
}

GaugeCounter& deferred_destroy_gauge() {
  static GaugeCounter g("nvn.deferred_destroy");
  return g;
}

void note_poll_deferred() {
  polls_deferred().add();
  polls_deferred_sync().add();
}

void render_loop(Gpu* gp) {
  Gpu& g = *gp;
  g.render_thread_id.store(pthread_self(), std::memory_order_release);
  log_set_thread_name("nvn-render");
  diag_register_thread("nvn-render", nullptr, 0);
  hitch_set_render_thread();
  platform::mac_realtime_thread("nvn-render", 16.666666666666668, 5.0);

  std::unique_lock lock(g.queue_mu);
  for (;;) {
    // Comes before the queue, so a steady stream of jobs cannot hold back a requested or overdue
    // flush.
    if (maybe_flush(g, lock)) continue;
    log_poll_summary(g);
    if (!g.jobs.empty()) {
      run_job(g, lock);
      continue;
    }
    // Looked at after the queue is found empty, so jobs accepted before the stop still run.
    if (g.stopping) break;
    wait_for_work(g, lock);
    if (!g.jobs.empty()) {
      run_job(g, lock);
      continue;
    }
    if (g.stopping) break;
  }
  lock.unlock();
  // Once stopping is set, maybe_flush no longer flushes for a drained queue, and a frame batch may
  // still be waiting for its flush; this sends what is left.
  flush_batch();
  diag_unregister_thread();
}

// `fn` is captured by reference, which holds because the caller stays until the job has ended.
// Done is shared instead, as the woken caller may return while the render thread is still leaving
// the mutex. A queued `fn` that throws is logged by run_job, and the caller is not told. With no
// core, or a stopping one, `fn` does not run.
void run_on_render_thread(const std::function<void()>& fn) {
  Gpu* g = gpu_if();
  if (!g) return;
  // Queueing here and then waiting would block the one thread that can run the job.
  if (on_render_thread()) {
    fn();
    return;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  {
    std::lock_guard hold(g->queue_mu);
    if (g->stopping) return;
    g->jobs.emplace_back([&fn, done] {
      // Released whether or not `fn` returns normally.
      struct Release {
        Done& d;
        ~Release() {
          std::lock_guard hold(d.mu);
          d.done = true;
          d.cv.notify_all();
        }
      } release{*done};
      fn();
    });
    render_queue_gauge().add();
  }
  g->queue_cv.notify_one();
  std::unique_lock wait(done->mu);
  done->cv.wait(wait, [&] { return done->done; });
}

}  // namespace zolt::nvn::gpu
