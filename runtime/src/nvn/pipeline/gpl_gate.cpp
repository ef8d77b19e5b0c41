// The loading gate the replay feeds at every submission, and the
// library's progress and summary lines.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/gpl_internal.h"
#include "nvn/pipeline/keys.h"

namespace zolt::nvn::pipeline {
namespace {

// Answers whether the game is in play from a fixed order of sources: a forced test answer first,
// then, as the gate setting picks, either the age of the last new present or the latched flag.
// Both notes store their values whichever mode is on, and the gate reads them as relaxed atomics,
// so asking takes no lock once the setting is known. The log functions keep no state and format
// the statistics snapshot handed to them.
constexpr const char* kGplGateTag = "nvn.gpl";
constexpr uint64_t kPresentWindowNs = 100'000'000;

// The play gate: the presents it saw and when, read by every building thread.
std::atomic<uint64_t> g_last_presents{0};
std::atomic<uint64_t> g_last_present_time{0};  // 0 until the first present
std::atomic<bool> g_play_latched{false};
std::atomic<uint64_t> g_latches{0};
std::atomic<int> g_forced{-1};  // tests: -1 none, else the answer

// The gate's clock setting, read once per process.
std::mutex g_mode_mu;
std::atomic<int> g_time_mode{-1};  // -1 until read

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Once the mode is known, callers return before the mutex. Threads that race on the first call
// queue at it, and the second test lets just one of them read the setting and log the line. Any
// value other than "time" selects the latch.
bool time_mode() {
  const int known = g_time_mode.load(std::memory_order_acquire);
  if (known >= 0) return known == 1;
  std::lock_guard hold(g_mode_mu);
  if (g_time_mode.load(std::memory_order_relaxed) < 0) {
    const std::string value = setting(keys::kNvnGplGate);
    const bool time = value == "time";
    logf(LogLevel::info, kGplGateTag, "loading gate: %s ([nvn] gpl_gate = %s)",
         time ? "a present in the last 100 ms" : "frame detector, latched per submission", value.c_str());
    g_time_mode.store(time ? 1 : 0, std::memory_order_release);
  }
  return g_time_mode.load(std::memory_order_relaxed) == 1;
}

}  // namespace

bool gpl_gate_open() {
  if (const int forced = g_forced.load(std::memory_order_relaxed); forced >= 0) return forced == 1;
  if (!time_mode()) return g_play_latched.load(std::memory_order_relaxed);
  const uint64_t last = g_last_present_time.load(std::memory_order_relaxed);
  // `last` is loaded before the clock is read, so the unsigned difference cannot wrap. With a
  // present stamped at 5.00 s, a call at 5.06 s finds 60,000,000 ns and the gate is open; at 5.10
  // s the difference equals the window and it is closed.
  return last != 0 && steady_ns() - last < kPresentWindowNs;
}

void gpl_latch_play(bool playing) {
  g_play_latched.store(playing, std::memory_order_relaxed);
  // Counts repeated values too, so gpl_notes tells how often the latch was fed, not only how it
  // stands.
  g_latches.fetch_add(1, std::memory_order_relaxed);
}

void gpl_note_presents(uint64_t presents) {
  // Only a changed count renews the time. For 41, 41, 42 the first and third calls stamp and the
  // second does not, so submissions without a new present let the window run out. A count still at
  // its initial 0 leaves the time at 0, which the gate reads as closed.
  if (presents == g_last_presents.load(std::memory_order_relaxed)) return;
  g_last_presents.store(presents, std::memory_order_relaxed);
  g_last_present_time.store(steady_ns(), std::memory_order_relaxed);
}

void detail::gpl_log_progress(const GplStats& s) {
  using ull = unsigned long long;
  // The casts fit %llu on platforms where uint64_t is another integer type. Arguments match the
  // text by position alone, so a counter added to one must be added at the same place in the
  // other.
  logf(LogLevel::info, kGplGateTag,
       "libraries so far: %llu pipelines linked (%.1f ms in all), parts built ahead %llu (%.0f ms on workers), at the "
       "draw %llu (%.1f ms), waited for %llu (%.1f ms), ready %llu, %llu link failures; upgrades queued %llu, built "
       "%llu (%.0f ms), taken %llu, failed %llu",
       ull(s.links), s.link_ms, ull(s.parts_ahead), s.worker_ms, ull(s.parts_at_draw), s.draw_build_ms,
       ull(s.waits_at_draw), s.wait_ms, ull(s.ready_at_draw), ull(s.link_failures), ull(s.upgrades_queued),
       ull(s.upgrades_built), s.upgrade_ms, ull(s.upgrades_taken), ull(s.upgrades_failed));
  logf(LogLevel::info, kGplGateTag,
       "libraries ahead: programs set %llu (covered by the key file %llu, new %llu), bound %llu (new %llu); jobs "
       "queued %llu, run %llu, no layout %llu, no modules %llu; draws deferred %llu (%llu with a part in progress) "
       "for %llu parts; single-stage programs %llu; key-file keys queued %llu, run %llu",
       ull(s.programs_set), ull(s.covered_programs), ull(s.new_programs), ull(s.bound_programs),
       ull(s.new_bound_programs), ull(s.jobs_queued), ull(s.jobs_run), ull(s.jobs_no_layout), ull(s.jobs_no_modules),
       ull(s.draws_deferred), ull(s.deferred_in_progress), ull(s.exact_parts_queued), ull(s.single_stage),
       ull(s.keyfile_queued), ull(s.keyfile_run));
}

void detail::gpl_log_summary(const GplStats& s, size_t programs, size_t rasters) {
  using ull = unsigned long long;
  logf(LogLevel::info, kGplGateTag,
       "pipeline libraries: %llu pipelines linked (%.1f ms in all), parts built ahead %llu (%.0f ms on workers), at "
       "the draw %llu (%.1f ms), waited for %llu (%.1f ms), ready %llu, %llu link failures; upgrades queued %llu, "
       "built %llu (%.0f ms), taken %llu, failed %llu; %zu programs set, %zu raster variants",
       ull(s.links), s.link_ms, ull(s.parts_ahead), s.worker_ms, ull(s.parts_at_draw), s.draw_build_ms,
       ull(s.waits_at_draw), s.wait_ms, ull(s.ready_at_draw), ull(s.link_failures), ull(s.upgrades_queued),
       ull(s.upgrades_built), s.upgrade_ms, ull(s.upgrades_taken), ull(s.upgrades_failed), programs, rasters);
}

void detail::gpl_set_gate_for_test(bool open) { g_forced.store(open ? 1 : 0, std::memory_order_relaxed); }
void detail::gpl_gate_use_real() { g_forced.store(-1, std::memory_order_relaxed); }

// A forced test answer and the latch count survive this; gpl_gate_use_real ends the former.
void detail::forget_gpl_decisions() {
  {
    // Held for this block only, so the mutex is free again when the link settings are forgotten
    // below.
    std::lock_guard hold(g_mode_mu);
    g_time_mode.store(-1);
  }
  g_last_presents.store(0);
  g_last_present_time.store(0);
  g_play_latched.store(false);
  forget_gpl_link_decisions();
}

detail::GplNotes detail::gpl_notes() {
  // Three separate loads: notes arriving meanwhile can leave the values from different
  // submissions.
  return {g_play_latched.load(std::memory_order_relaxed), g_last_presents.load(std::memory_order_relaxed),
          g_latches.load(std::memory_order_relaxed)};
}

}  // namespace zolt::nvn::pipeline
