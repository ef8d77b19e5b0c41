// The game's side of a present: back pressure while too many presents are
// queued, the re-present of a silent game's last frame, the GPU wait the
// low-latency module uses, and the back end's statistics and reports.
#include <array>
#include <cstdio>

#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/log.h"
#include "gfx/temporal_metalfx.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/gpu/gpu_state.h"

namespace zolt::nvn::gpu {
namespace {

constexpr const char* kPresentTag = "nvn.gpu";
// 50 ms, measured from the game's own last call to present. Until that much time has passed,
// present_again leaves the screen to the game.
constexpr auto kPresentAgainAfter = std::chrono::nanoseconds(50000000);

// The game's presents and the serial each issued, which frame waits read from
// any thread.
std::atomic<uint64_t> g_present_count{0};
// Slot n % 4 holds the value g.issued had when present number n, counted from zero, was called. A
// fifth present overwrites the first.
std::array<std::atomic<uint64_t>, 4> g_present_ring{};

// Gives back one count and wakes any present blocked on back pressure. It takes present_mu, and
// queue_present_job can call it with queue_mu held, so the lock order is queue_mu, then
// present_mu; taking queue_mu while holding present_mu could deadlock.
void lower_in_flight(Gpu& g) {
  std::lock_guard hold(g.present_mu);
  --g.presents_in_flight;
  g.present_cv.notify_all();
}

// Queues a present job; the caller already counted it in presents_in_flight.
void queue_present_job(Gpu& g, gpu::Ref<gpu::Window> window, int index, bool again) {
  Gpu* gp = &g;
  {
    std::lock_guard hold(g.queue_mu);
    // The render thread is ending: the job would never run.
    if (g.stopping) {
      // The caller's count must still be returned here, or a game thread waiting in present would
      // never see it fall.
      lower_in_flight(g);
      return;
    }
    // The job owns a reference to the window, so the window outlives the caller's own pointer
    // until the present has run.
    g.jobs.emplace_back([gp, window = std::move(window), index, again] {
      // Released however the present ends.
      struct Lower {
        Gpu* g;
        ~Lower() { lower_in_flight(*g); }
      } lower{gp};
      present_on_render_thread(window.get(), index, again);
    });
    render_queue_gauge().add();
  }
  g.queue_cv.notify_all();
}

}  // namespace

// Clamps the raw setting to 0 through 3: -5 gives 0, 2 stays 2, 7 gives 3. Zero makes present
// synchronous.
int32_t detail::decide_present_ahead(int64_t raw) { return static_cast<int32_t>(raw < 0 ? 0 : raw > 3 ? 3 : raw); }

void present(gpu::Window* window, int index) {
  Gpu* gp = gpu_if();
  if (!window || !gp || device_lost(*gp)) return;
  Gpu& g = *gp;
  static const uint16_t zone = ft::zone_id("present.call");
  ft::Scope scope(zone);
  hitch_note_game_present();
  {
    std::lock_guard hold(g.present_mu);
    g.last_window = gpu::Ref<gpu::Window>::share(window);
    g.last_index = index;
    g.last_present_time = std::chrono::steady_clock::now();
  }
  const uint64_t count = g_present_count.load();
  // The slot is written before the count goes up, so a reader that sees the new count also finds
  // its serial. The serial is read before this present is queued, so it covers work issued up to
  // this call.
  g_present_ring[count % 4].store(g.issued.load());
  g_present_count.store(count + 1);

  // On the render thread a back-pressure wait could never end, since the jobs that lower the count
  // run on that same thread. This path takes no count in presents_in_flight.
  if (g.present_ahead == 0 || on_render_thread()) {
    gpu::Ref<gpu::Window> held = gpu::Ref<gpu::Window>::share(window);
    run_on_render_thread([&] { present_on_render_thread(held.get(), index, false); });
    return;
  }
  {
    static const uint16_t zone_bp = ft::zone_id("present.backpressure");
    ft::Scope bp(zone_bp);
    HitchTimer hitch{kHitchPresentBackPressure, hitch_ticks()};
    std::unique_lock hold(g.present_mu);
    // With present_ahead at 2, a third present sleeps here until one of the two before it ends.
    // Re-presents hold a count too.
    g.present_cv.wait(hold, [&] { return g.presents_in_flight < g.present_ahead; });
    ++g.presents_in_flight;
  }
  queue_present_job(g, gpu::Ref<gpu::Window>::share(window), index, false);
}

void present_again() {
  Gpu* gp = gpu_if();
  if (!gp || device_lost(*gp)) return;
  Gpu& g = *gp;
  gpu::Ref<gpu::Window> window;
  int index = 0;
  {
    std::lock_guard hold(g.present_mu);
    // A repeat is queued only when no counted present is pending, so it never piles up behind the
    // game's own frames.
    if (!g.last_window || g.presents_in_flight >= 1) return;
    if (std::chrono::steady_clock::now() - g.last_present_time < kPresentAgainAfter) return;
    window = g.last_window;
    index = g.last_index;
    // Counted under the same lock as the test above, so two callers cannot both queue a repeat.
    // last_present_time is left alone, as it marks the game's presents.
    ++g.presents_in_flight;
  }
  queue_present_job(g, std::move(window), index, true);
}

// Waits for the work issued before a past present, where 0 means the latest and negative values
// count as 0. True also when there is nothing to wait for; otherwise the answer is that of
// wait_serial.
bool gpu_wait_frames(int frames_back, uint64_t timeout_ns) {
  Gpu* g = gpu_if();
  if (!g) return true;
  const uint64_t count = g_present_count.load();
  if (frames_back < 0) frames_back = 0;
  // Besides answering early when too few presents were made, this keeps the subtraction below from
  // wrapping under zero.
  if (static_cast<uint64_t>(frames_back) >= count) return true;
  // The ring keeps four presents: from four back on, the oldest it holds
  // stands in, never a newer one.
  const uint64_t back = frames_back > 3 ? 3 : static_cast<uint64_t>(frames_back);
  // With 10 presents made, frames_back 1 reads slot (10 - 1 - 1) % 4 = 0, which present 8 wrote.
  // frames_back 6 is cut to 3 and reads slot 2, from present 6.
  const uint64_t serial = g_present_ring[(count - back - 1) % 4].load();
  static const uint16_t zone = ft::zone_id("lowlat.gpu_wait");
  ft::Scope scope(zone);
  return wait_serial(serial, timeout_ns);
}

namespace {
// A test tap, read by any thread that notes an unsupported call.
std::atomic<detail::UnsupportedTap> g_unsupported_tap{nullptr};
}  // namespace

void detail::set_unsupported_tap(UnsupportedTap tap) { g_unsupported_tap.store(tap); }

void note_unsupported(const char* name) {
  if (!name) return;
  // The tap comes before the back end check, so it hears of calls even when no back end exists.
  if (const detail::UnsupportedTap tap = g_unsupported_tap.load()) tap(name);
  Gpu* g = gpu_if();
  if (!g) return;
  g->unsupported_total.fetch_add(1, std::memory_order_relaxed);
  uint64_t before = 0;
  {
    std::lock_guard hold(g->unsupported_mu);
    // The old count is kept: zero means this name is new, so each name is logged once, after the
    // lock is released.
    before = g->unsupported[name]++;
  }
  if (before == 0) logf(LogLevel::warning, kPresentTag, "not implemented, skipped: %s", name);
}

uint64_t unsupported_total() {
  Gpu* g = gpu_if();
  return g ? g->unsupported_total.load() : 0;
}

uint64_t job_ns_total() {
  Gpu* g = gpu_if();
  return g ? g->job_ns_total.load() : 0;
}

std::string unsupported_report() {
  Gpu* g = gpu_if();
  if (!g) return {};
  std::string out;
  std::lock_guard hold(g->unsupported_mu);
  for (const auto& [name, count] : g->unsupported) {
    out += name;
    out += ": ";
    out += std::to_string(count);
    out += '\n';
  }
  return out;
}

std::string gpu_report() {
  Gpu* gp = gpu_if();
  if (!gp) return {};
  Gpu& g = *gp;
  // The last known completed value stands in when the device is lost or there is no timeline to
  // query.
  uint64_t value = g.completed.load();
  if (!device_lost(g) && g.timeline) vkGetSemaphoreCounterValue(g.device->device, g.timeline, &value);
  size_t queued = 0;
  const char* busy = "";
  // Only tries the lock, so a report asked for during a hang does not block on a held queue. In
  // that case the line reads "(busy) 0", and the 0 is no measured length.
  if (g.queue_mu.try_lock()) {
    queued = g.jobs.size();
    g.queue_mu.unlock();
  } else {
    busy = "(busy) ";
  }
  const detail::WaitStats w = detail::wait_stats();
  char line[400];
  std::snprintf(line, sizeof line,
                "NVN back end: last submitted serial %llu, timeline value %llu, %d game thread(s) in a sync wait "
                "(latest wait: serial %llu, timeout %llu ns), sync waits begun %llu done %llu, submits %llu, presents "
                "%llu, render queue %s%zu\n",
                static_cast<unsigned long long>(g.recorded_atomic.load()), static_cast<unsigned long long>(value),
                w.waiters, static_cast<unsigned long long>(w.last_serial),
                static_cast<unsigned long long>(w.last_timeout), static_cast<unsigned long long>(w.begun),
                static_cast<unsigned long long>(w.done),
                static_cast<unsigned long long>(g.counters.submits.load()),
                static_cast<unsigned long long>(g.counters.presents.load()), busy, queued);
  std::string out = line;
  if (g.worker) {
    std::snprintf(line, sizeof line, "NVN submit thread: submitted serial %llu, jobs queued or running %zu\n",
                  static_cast<unsigned long long>(g.worker->submitted.load()), g.worker->outstanding());
    out += line;
  }
  std::string split;
  if (detail::split_report_line(&split)) out += split;
  out += gfx::temporal_metalfx_report();
  return out;
}

}  // namespace zolt::nvn::gpu
