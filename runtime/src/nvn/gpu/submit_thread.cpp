// The submit thread "nvn-submit", the park of flushed batches that the
// next present may carry in its own queue submission, and the functions
// through which the present takes them and settles their serials. No host
// signal ever overtakes a serial still pending in the queue.
#include <algorithm>

#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/log.h"
#include "nvn/gpu/gpu_state.h"

namespace zolt::nvn::gpu {
namespace {

constexpr const char* kSubmitThreadTag = "nvn.gpu";

// Owns its list of command buffers, so the entry it came from may be gone from the park by the
// time this runs.
void submit_entry_job(Gpu& g, std::vector<VkCommandBufferSubmitInfo> cbs, uint64_t last) {
  static const uint16_t zone = ft::zone_id("submit.worker.batch");
  ft::Scope scope(zone, static_cast<uint32_t>(cbs.size()));
  submit_cbs(g, cbs, last, true, {});
}

// Made when the library is loaded, so they read 0 before the first merge.
GaugeCounter g_merged("nvn.submit.merged_into_present");
GaugeCounter g_expired("nvn.submit.park_expired");

}  // namespace

GaugeCounter& merged_into_present_gauge() { return g_merged; }
GaugeCounter& park_expired_gauge() { return g_expired; }

// --- SubmitWorker ------------------------------------------------------------

void gpu::SubmitWorker::start(std::function<void()> on_start) {
  // Held while the thread object is assigned, because push() and stop_and_join() test it under the
  // same mutex. A second start with a thread present does nothing.
  std::lock_guard hold(mu);
  if (thread.joinable()) return;
  thread = std::thread([this, on_start = std::move(on_start)] {
    if (on_start) on_start();
    loop();
  });
}

// Jobs run in push order on the worker. With no thread, or once stop is set, the job runs on the
// caller's thread before push returns and is not counted in pushed, which keeps pushed comparable
// with finished.
void gpu::SubmitWorker::push(std::function<void()> job) {
  std::unique_lock hold(mu);
  if (!thread.joinable() || stop) {
    // The job runs unlocked because it may take mu itself, as note_submitted does.
    hold.unlock();
    job();
    return;
  }
  jobs.push_back(std::move(job));
  ++pushed;
  wake_cv.notify_all();
}

void gpu::SubmitWorker::loop() {
  running.store(true);
  std::unique_lock hold(mu);
  for (;;) {
    wake_cv.wait(hold, [&] { return !jobs.empty() || stop; });
    // Reached with an empty queue only when stop is set, so jobs queued before the stop are still
    // run.
    if (jobs.empty()) {
      running.store(false);
      return;
    }
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    busy = true;
    hold.unlock();
    job();
    // Destroys the job's captures before it counts as finished, so whoever waits on finished knows
    // they are gone.
    job = nullptr;
    hold.lock();
    busy = false;
    ++finished;
    done_cv.notify_all();
  }
}

void gpu::SubmitWorker::stop_and_join() {
  {
    std::lock_guard hold(mu);
    if (!thread.joinable()) return;
    stop = true;
  }
  wake_cv.notify_all();
  // Joined without mu, which loop() needs to run the remaining jobs and leave.
  thread.join();
}

size_t gpu::SubmitWorker::outstanding() {
  std::lock_guard hold(mu);
  // A running job has already left the queue, so busy adds it: two queued and one running give 3.
  return jobs.size() + (busy ? 1 : 0);
}

// --- SubmitPark --------------------------------------------------------------

void gpu::SubmitPark::park(uint64_t first, uint64_t last, std::vector<VkCommandBufferSubmitInfo> cbs) {
  std::lock_guard hold(mu);
  // The min keeps first no greater than last, so releasing up to last always covers the entry.
  // Entries stay in park order, and release_all takes the last one's serial as the end of the
  // park.
  entries.push_back({std::min(first, last), last, std::move(cbs), std::chrono::steady_clock::now()});
}

// Claims the entry whose last serial matches, perhaps after giving a present time to take it.
// *took tells how it went: 0 claimed without waiting, 1 entry already gone, 2 released during the
// wait, 3 hold time ran out.
std::optional<std::vector<VkCommandBufferSubmitInfo>> gpu::SubmitPark::take_for_job(uint64_t last,
                                                                               std::chrono::nanoseconds hold_for,
                                                                               bool present_in_flight, int* took) {
  std::unique_lock hold(mu);
  auto find = [&] {
    return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.last == last; });
  };
  auto it = find();
  if (it == entries.end()) {
    *took = 1;
    return std::nullopt;
  }
  if (hold_for.count() > 0 && present_in_flight && released_up_to < it->first) {
    // Counted from the parking, not from the start of this job: with a hold of 2 ms and a job that
    // starts 1.5 ms after parking, at most about 0.5 ms is left to wait.
    const auto deadline = it->parked_at + hold_for;
    const uint64_t first = it->first;
    cv.wait_until(hold, deadline, [&] { return find() == entries.end() || released_up_to >= first; });
    // The wait drops the lock and entries may change meanwhile, so the old iterator cannot be used
    // and the entry is looked up again.
    it = find();
    if (it == entries.end()) {
      *took = 1;
      return std::nullopt;
    }
    *took = released_up_to >= it->first ? 2 : 3;
  } else {
    *took = 0;
  }
  std::vector<VkCommandBufferSubmitInfo> cbs = std::move(it->cbs);
  entries.erase(it);
  return cbs;
}

// Leaves released entries at the front to their worker jobs and takes the rest. With entries 5-6,
// 7-7 and 8-9 and released_up_to at 6, the first stays and the other two go to the present. The
// notify wakes a job holding for one of them, which then finds it gone.
std::vector<gpu::SubmitPark::Entry> gpu::SubmitPark::take_for_present() {
  std::lock_guard hold(mu);
  std::vector<Entry> out;
  auto it = entries.begin();
  while (it != entries.end() && released_up_to >= it->first) ++it;
  for (auto j = it; j != entries.end(); ++j) out.push_back(std::move(*j));
  entries.erase(it, entries.end());
  if (!out.empty()) cv.notify_all();
  return out;
}

// Removes nothing: it raises the mark so that waiting jobs stop holding and submit their entries
// themselves.
void gpu::SubmitPark::release_all() {
  std::lock_guard hold(mu);
  if (entries.empty() || released_up_to >= entries.back().last) return;
  released_up_to = entries.back().last;
  cv.notify_all();
}

// The mark only rises, and it also applies to entries parked later with a first serial at or below
// it. Returns whether it rose.
bool gpu::SubmitPark::release_up_to(uint64_t serial) {
  std::lock_guard hold(mu);
  if (serial <= released_up_to) return false;
  released_up_to = serial;
  cv.notify_all();
  return true;
}

size_t gpu::SubmitPark::size() {
  std::lock_guard hold(mu);
  return entries.size();
}

// --- the back end's side ----------------------------------------------------

void note_submitted(Gpu& g, uint64_t serial) {
  if (!g.worker) return;
  raise(g.worker->submitted, serial);
  // Taken after the serial is raised, so a waiter that tests it under mu cannot miss the wake-up
  // between its test and its sleep. The caller must not hold mu.
  std::lock_guard hold(g.worker->mu);
  g.worker->done_cv.notify_all();
}

void release_parked(Gpu& g, uint64_t serial) {
  if (g.one_submit != 0 && g.worker) g.park.release_up_to(serial);
}

void park_job(Gpu& g, uint64_t last) {
  bool in_flight = false;
  if (g.one_submit_hold_ns >= 1) {
    // Read before the park is entered, so present_mu and the park's mutex are never held together
    // here. With no hold time the count is not needed.
    std::lock_guard hold(g.present_mu);
    in_flight = g.presents_in_flight > 0;
  }
  int took = 0;
  std::optional<std::vector<VkCommandBufferSubmitInfo>> cbs;
  {
    static const uint16_t zone = ft::zone_id("submit.park.hold");
    const uint64_t t0 = in_flight && ft::on() ? ft::now_ns() : 0;
    cbs = g.park.take_for_job(last, std::chrono::nanoseconds(g.one_submit_hold_ns), in_flight, &took);
    if (t0) ft::event(zone, t0, ft::now_ns(), static_cast<uint32_t>(took));
  }
  // A present has taken the entry, and either merges it or returns it as a new job through
  // present_give_back.
  if (!cbs) return;
  if (took == 3) park_expired_gauge().add();
  submit_entry_job(g, std::move(*cbs), last);
}

void submit_drain() {
  Gpu* gp = gpu_if();
  if (!gp || !gp->worker) return;
  Gpu& g = *gp;
  static const uint16_t zone = ft::zone_id("submit.drain");
  ft::Scope scope(zone);
  // Comes before the wait, or the worker could sit out the hold time on a parked batch while this
  // thread waits for it.
  if (g.one_submit != 0) g.park.release_all();
  SubmitWorker& w = *g.worker;
  std::unique_lock hold(w.mu);
  // Fixed at entry, so jobs pushed later do not prolong the wait: with 12 pushed and 9 finished,
  // it ends at 12 finished even if pushed has reached 14.
  const uint64_t target = w.pushed;
  w.done_cv.wait(hold, [&] { return !w.thread.joinable() || w.finished >= target; });
}

// Moves entries into taken_for_present, where they belong to the present: take_batch_for_present
// merges them, or present_give_back returns them to the worker.
void present_take_parked() {
  Gpu* gp = gpu_if();
  if (!gp) return;
  Gpu& g = *gp;
  if (g.one_submit != 0) {
    std::vector<gpu::SubmitPark::Entry> taken = g.park.take_for_present();
    for (gpu::SubmitPark::Entry& e : taken) g.taken_for_present.push_back(std::move(e));
  }
  if (!g.taken_for_present.empty()) {
    static const uint16_t zone = ft::zone_id("present.park.take");
    const uint64_t now = ft::on() ? ft::now_ns() : 0;
    if (now) ft::event(zone, now, now, static_cast<uint32_t>(g.taken_for_present.size()));
  }
}

void present_give_back() {
  Gpu* gp = gpu_if();
  if (!gp || gp->taken_for_present.empty()) return;
  Gpu& g = *gp;
  std::vector<gpu::SubmitPark::Entry> taken;
  // Empties the shared list before any job is made, so a second call finds nothing and no entry is
  // submitted twice.
  taken.swap(g.taken_for_present);
  for (gpu::SubmitPark::Entry& e : taken) {
    auto job = [gp, cbs = std::move(e.cbs), last = e.last]() mutable { submit_entry_job(*gp, std::move(cbs), last); };
    if (g.worker) {
      g.worker->push(std::move(job));
    } else {
      job();
    }
  }
}

// On true, prefix->cmds points into *out, so the caller must leave that vector alone until the
// submission is done. On false the prefix is not filled and taken_for_present keeps its entries.
bool take_batch_for_present(std::vector<VkCommandBuffer>* out, gfx::Renderer::SubmitPrefix* prefix) {
  Gpu* gp = gpu_if();
  if (!gp) return false;
  Gpu& g = *gp;
  if (!g.frame_batch) {
    flush_batch();
    return false;
  }
  for (const Slot* s : g.batch) {
    // A slot left waiting by a split cannot be merged: none of the prefix fields set below carries
    // its wait.
    if (s->wait_value != 0) {
      flush_batch();
      return false;
    }
  }
  if (g.batch.empty() && g.taken_for_present.empty()) return false;

  out->clear();
  uint64_t value = 0;
  if (!g.taken_for_present.empty()) {
    for (const gpu::SubmitPark::Entry& e : g.taken_for_present) {
      for (const VkCommandBufferSubmitInfo& cb : e.cbs) out->push_back(cb.commandBuffer);
    }
    value = g.taken_for_present.back().last;
    merged_into_present_gauge().add(static_cast<int64_t>(g.taken_for_present.size()));
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      logf(LogLevel::info, kSubmitThreadTag,
           "one_submit: first merged present: %zu parked flush(es) + %zu batched + the frame's own command buffer in "
           "one vkQueueSubmit2 (%s)",
           g.taken_for_present.size(), g.batch.size(), g.one_submit == 2 ? "split: 2 VkSubmitInfo2" : "1 VkSubmitInfo2");
    }
    g.taken_for_present.clear();
  }
  for (const Slot* s : g.batch) out->push_back(s->current_cmd);
  // The batch follows the parked entries, so its last serial replaces theirs: parked up to 41 and
  // batched 42 and 43 signal 43. With an empty batch the value stays 41.
  if (!g.batch.empty()) value = g.batch.back()->serial;

  prefix->cmds = out->data();
  prefix->count = static_cast<uint32_t>(out->size());
  prefix->timeline = g.timeline;
  prefix->value = value;
  prefix->split = g.one_submit == 2;
  return true;
}

void present_submitted(Gpu& g, uint64_t value, bool ok) {
  if (ok) {
    raise(g.queued_signal, value);
    note_signal(g, value);
  } else {
    // The frame's submission failed or never ran: nothing may wait for it.
    host_signal(g, value);
  }
  // Done on failure too, since the host signal has settled the serial and waiters on the worker
  // must wake either way.
  note_submitted(g, value);
}

void present_batch_done(uint64_t value) {
  Gpu* gp = gpu_if();
  if (!gp) return;
  Gpu& g = *gp;
  // Only moves forward, so a present that finishes with an older value cannot take flushed back.
  if (g.flushed < value) g.flushed = value;
  raise(g.flushed_atomic, value);
  g.flush_requested.store(false);
  // The batch is cleared here and not when it is taken, so its slots stay listed until the present
  // is through with them.
  g.batch.clear();
  g.counters.submits.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zolt::nvn::gpu
