// The submission frame: what every submission's replay starts with and
// ends with, the shutdown at back-end tear-down, the replay's profiling
// zones and its small shared helpers.
#include "nvn/replay/replay.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/log.h"
#include "core/split.h"
#include "gfx/low_latency.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/mask_clear.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/unsupported.h"
#include "nvn/replay/feedback.h"
#include "nvn/replay/pacing.h"
#include "nvn/replay/trace.h"
#include "nvn/replay/upscale_hooks.h"
#include "nvn/replay/upscale_seams.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/shadows.h"
#include "nvn/replay/tess.h"
#include "nvn/replay/prepare.h"
#include "nvn/replay/resolve.h"
#include "nvn/replay/set_cache.h"
#include "nvn/replay/sets.h"
#include "nvn/replay/texture_calls.h"
#include "nvn/texture/texture.h"
#include "nvn/shader_cache/control.h"

namespace zolt::nvn::replay {

RenderContext detail::render_context_object;

namespace {

constexpr const char* kReplayTag = "nvn.replay";

// A test recorder in the replay's place, set from the test's thread.
std::mutex g_recorder_mu;
// Guarded by g_recorder_mu. replay_lists copies it out under the lock and calls the copy with the
// lock released, so swapping the recorder never waits for a running one.
detail::ReplayRecorder g_recorder;

// Indexed by zone number: rp_flush registers kZoneNames[i] for the ticks in rp_ticks[i], so the
// order here must follow the kRp constants. A zone added in the middle of one list and not the
// other shifts the names of those after it.
constexpr const char* kZoneNames[kRpZones] = {
    "rp.draw",  "rp.sets",  "rp.set.build", "rp.set.write", "rp.set.bind", "rp.prep",  "rp.pass",
    "rp.pipe",  "rp.dyn",   "rp.vb",        "rp.dispatch",  "rp.set0",     "rp.set1",  "rp.set2",
    "rp.set3",  "rp.miss0", "rp.miss1",     "rp.miss2",     "rp.miss3",    "rp.buf",   "rp.tex",
    "rp.texel", "rp.same0", "rp.same1",     "rp.same2",     "rp.same3",    "rp.reuse", "rp.begin",
    "rp.end",   "rp.opin",  "rp.op",        "rp.tail",      "rp.texpoll",  "rp.mirror", "rp.outend",
};

// Gauges are the process's: the gauge thread reads them.
GaugeCounter g_pipeline_binds("nvn.cnt.pipeline_binds");

// Ties the gauge to the lifetime of a static object: registered at start-up, and unregistered at
// exit so the gauge thread is not left with a callback into a context that is going away.
struct ReplayGauges {
  ReplayGauges() {
    gauge_register("nvn.replay.fb_clones", [] { return render_context().replay.fb_clone_count; });
  }
  ~ReplayGauges() { gauge_unregister("nvn.replay.fb_clones"); }
};
ReplayGauges g_gauges;

// The steady clock never steps back, so a change of the wall clock cannot fire the timed trace
// early or hold it up.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A test stand-in for the present counter, set from the test's thread.
uint64_t (*g_present_source)() = nullptr;


// Adds the ticks since `start` to the render split's setup time.
void split_setup_since(uint64_t start) {
  if (ft::split_on()) ft::g_split_ticks[ft::kSplitSetup] += ft::ticks() - start;
}

// Splits the comma-separated setting: the first number goes to trace_frame and the rest to
// trace_extra_frames. "12,40,41" gives 12 and {40, 41}. An item without digits becomes 0, as atoll
// returns that, and so names frame 0.
void read_trace_frame() {
  RenderContext& rc = render_context();
  const std::string text = setting(keys::kNvnTraceFrame);
  // With no setting the value stays -1, which matches no frame. It also differs from the -2 that
  // trace_switches takes as "not read yet", so an empty setting is not read again at each
  // submission.
  rc.replay.trace_frame = -1;
  rc.replay.trace_extra_frames.clear();
  if (text.empty()) return;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const int64_t value = std::atoll(item.c_str());
    if (first) {
      rc.replay.trace_frame = value;
      first = false;
    } else {
      rc.replay.trace_extra_frames.push_back(value);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// Decides whether this submission is traced. The switches run in order and each may overwrite
// trace_frame, so the last to fire wins: the setting, then the fragment shader, then the elapsed
// seconds, then an explicit request.
void trace_switches(uint64_t presents) {
  RenderContext& rc = render_context();
  const auto p = static_cast<int64_t>(presents);
  if (rc.replay.trace_frame == -2) read_trace_frame();
  if (!rc.replay.trace_after_fs_read) {
    rc.replay.trace_after_fs = setting(keys::kNvnTraceAfterFs);
    rc.replay.trace_after_fs_read = true;
  }
  // Waits for a present count above the one noted when the shader was seen, so the trace covers a
  // frame from its first submission and not from the middle. The fired flag makes this happen
  // once.
  if (!rc.replay.trace_after_fs.empty() && rc.replay.trace_after_fs_seen && !rc.replay.trace_after_fs_fired &&
      p > rc.replay.trace_after_fs_present) {
    rc.replay.trace_after_fs_fired = true;
    rc.replay.trace_frame = p;
  }
  // The clock starts at the first submission that gets here, not at process start. With a setting
  // of 2.5 the trace fires at the first submission at least 2.5e9 ns later.
  if (!rc.replay.trace_sec_read) {
    rc.replay.trace_sec = static_cast<double>(setting(keys::kNvnTraceSec));
    rc.replay.trace_sec_start = steady_now_ns();
    rc.replay.trace_sec_read = true;
  }
  if (rc.replay.trace_sec > 0 && !rc.replay.trace_sec_fired &&
      static_cast<double>(steady_now_ns() - rc.replay.trace_sec_start) >= rc.replay.trace_sec * 1e9) {
    rc.replay.trace_sec_fired = true;
    rc.replay.trace_frame = p;
  }
  // The exchange takes the request and clears it in one step, so one request gives one traced
  // frame. The frame is p + 1 because frame p may already be partly replayed: asked for at present
  // count 100, the submissions at 101 are traced.
  if (rc.replay.trace_requested.exchange(false, std::memory_order_acq_rel)) rc.replay.trace_frame = p + 1;

  bool tracing = rc.replay.trace_frame >= 0 && p == rc.replay.trace_frame;
  // A switch that fires replaces trace_frame but not this list, so the later frames named in the
  // setting are still traced.
  for (const int64_t f : rc.replay.trace_extra_frames) tracing = tracing || f == p;
  rc.replay.tracing = tracing;
  if (tracing) {
    // Draw numbers start again at each traced submission while trace_submission keeps rising. A
    // frame with several submissions therefore needs both numbers to tell its draws apart.
    rc.replay.trace_draw_index = 0;
    rc.replay.trace_submission += 1;
    logf(LogLevel::info, "nvn.trace", "---- frame %lld ----", static_cast<long long>(p));
  }
}

// Sets whether barriers are narrow for this submission. It must run before mirror_begin_submit,
// which is passed the phase chosen here.
void barrier_mode(uint64_t presents) {
  RenderContext& rc = render_context();
  if (!rc.replay.barrier_mode_read) {
    rc.replay.gpuperf_ab = setting(keys::kNvnGpuperfAb);
    rc.replay.pass_barriers_tracked = setting(keys::kNvnPassBarriers) != "full";
    rc.replay.barrier_mode_read = true;
  }
  int32_t phase = 1;
  if (rc.replay.gpuperf_ab >= 1) {
    // Alternates the two phases every gpuperf_ab presents. With 60, presents 0 to 59 give phase 0,
    // 60 to 119 give phase 1, and 120 starts phase 0 again. The test for at least 1 above also
    // keeps this division from being by zero.
    phase = static_cast<int32_t>((presents / static_cast<uint64_t>(rc.replay.gpuperf_ab)) & 1);
    // The mark is written only when the phase changes, so a profile shows the edges between the
    // two halves and not one mark per submission.
    if (phase != rc.replay.gpuperf_phase) {
      rc.replay.gpuperf_phase = phase;
      ft::mark(phase ? "gpuperf.on" : "gpuperf.off", static_cast<uint32_t>(presents));
    }
  } else {
    rc.replay.gpuperf_phase = 1;
  }
  // Phase 1 alone is not enough: with the pass barrier setting at "full", narrow barriers stay off
  // in both phases.
  rc.replay.narrow_barriers = phase == 1 && rc.replay.pass_barriers_tracked;
  gpu::set_narrow_barriers(rc.replay.narrow_barriers);
}

void release_pending_writes() {
  RenderContext& rc = render_context();
  while (!rc.replay.pending_writes.empty()) rc.replay.pending_writes.pop_back();
}

// Drops what the last submission left bound or worked out, since Vulkan state set in one command
// buffer does not carry into another. With key_pipeline and layout null, repeat_draw answers no,
// so the first draw goes the whole way.
void reset_draw_state() {
  RenderContext& rc = render_context();
  rc.replay.submit_draw_index = 0;
  for (gpu::Ref<gpu::Texture>& held : rc.replay.pass.held) held.reset();
  rc.replay.pass = PassRecord{};
  rc.replay.set_cache.clear();
  rc.replay.bound_pipeline = VK_NULL_HANDLE;
  rc.replay.layout = nullptr;
  rc.replay.key_pipeline = VK_NULL_HANDLE;
  rc.replay.key_topology = 2147483647;
  forget_bound_commands();
  rc.replay.samples_depth_target = false;
  rc.replay.fb_subst.clear();
  rc.replay.feedback_recheck = false;
  rc.replay.key_dummy_binding = 0;
}

// Copies the device's features at each submission. With no device installed it returns early and
// the facts keep their last values.
void refresh_device_facts() {
  RenderContext& rc = render_context();
  if (!gpu::installed()) return;
  const gfx::Device& d = *gpu::device();
  rc.replay.facts.depth_bounds = d.depth_bounds;
  rc.replay.facts.depth_bias_clamp = d.depth_bias_clamp;
  rc.replay.facts.wide_lines = d.wide_lines;
  rc.replay.facts.transform_feedback = d.transform_feedback;
  rc.replay.facts.debug_utils = d.debug_utils;
  rc.replay.facts.logic_op = d.logic_op;
  rc.replay.facts.fill_mode_non_solid = d.fill_mode_non_solid;
  rc.replay.facts.depth_clamp = d.depth_clamp;
  rc.replay.facts.unused_attachments = d.unused_attachments;
  rc.replay.facts.index_type_uint8 = d.index_type_uint8;
  rc.replay.facts.tessellation_shader = d.tessellation_shader;
  rc.replay.facts.draw_indirect_count = d.draw_indirect_count;
  rc.replay.facts.triangle_fans = d.triangle_fans;
  rc.replay.facts.checkpoint_level = d.checkpoints;
  // Zero means the limits have not been asked for yet. Vulkan's minimum alignments are never zero,
  // so these queries run once per device and are skipped afterwards; clearing min_uniform_align is
  // what makes them run again.
  if (rc.replay.facts.min_uniform_align == 0 && d.physical) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(d.physical, &props);
    rc.replay.facts.min_uniform_align = props.limits.minUniformBufferOffsetAlignment;
    rc.replay.facts.min_storage_align = props.limits.minStorageBufferOffsetAlignment;
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    // The driver's identity comes back through the pNext chain, so the structure must be linked
    // before the second query fills it.
    props2.pNext = &driver;
    vkGetPhysicalDeviceProperties2(d.physical, &props2);
    rc.replay.facts.indirect_ignores_index_offset = driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE;
  }
}

}  // namespace

// Makes the next draw set its dynamic state, index buffer and vertex buffers again instead of
// trusting the cached ones. Needed wherever the command buffer's real state may no longer match
// these records.
void forget_bound_commands() {
  RenderContext& rc = render_context();
  rc.replay.draw_dirty = kDrawDirtyAll;
  rc.replay.cur_topology = 2147483647;
  rc.replay.restart_valid = false;
  rc.replay.vb_bound = false;
  dyn_invalidate();
  rc.replay.bound_index = {};
  for (VbBinding& b : rc.replay.vb_cache) b = VbBinding{};
}

// The test source wins over the real counter, and without counters the answer is 0. The load can
// be relaxed because only the number is used; no other data is published through it.
uint64_t replay_presents() {
  if (g_present_source) return g_present_source();
  const gpu::Counters* c = gpu::counters_if();
  return c ? c->presents.load(std::memory_order_relaxed) : 0;
}

void note_pipeline_bind() {
  render_context().replay.pipeline_binds += 1;
  g_pipeline_binds.add();
}

void log_once(const std::string& key, const std::string& message) {
  // emplace reports false for a key already there, so the key alone decides: a second message
  // under the same key is dropped even if its text differs. replay_shutdown leaves the keys in
  // place.
  if (!render_context().replay.log_once_keys.emplace(key, true).second) return;
  logf(LogLevel::warning, kReplayTag, "%s", message.c_str());
}

// Adds the scope's time to its zone. Draws and dispatches also go into rp_draw_dispatch_ticks, the
// running sum RpOpScope reads to take their time out of the op around them.
void replay::RpScope::finish() {
  RenderContext& rc = render_context();
  const uint64_t elapsed = ft::ticks() - start_;
  rc.replay.rp_ticks[zone_] += elapsed;
  rc.replay.rp_counts[zone_] += 1;
  if (zone_ == kRpDraw || zone_ == kRpDispatch) rc.replay.rp_draw_dispatch_ticks += elapsed;
}

// Keeps the running draw and dispatch sum as it stands now, so that end() can tell how much was
// added inside this op. As inner_ starts equal to start_, an op that never moves it reports no
// time for rp.opin.
void replay::RpOpScope::begin() {
  kept_ = render_context().replay.rp_draw_dispatch_ticks;
  start_ = ft::ticks();
  inner_ = start_;
}

// Splits an op's time into the part before inner_ (rp.opin) and the rest without its nested draws
// and dispatches. With start 100, inner 120, now 200 and 50 ticks nested, rp.opin gets 20 and the
// op's zone gets 80 - 50 = 30.
void RpOpScope::end() {
  RenderContext& rc = render_context();
  const uint64_t now = ft::ticks();
  const uint64_t own = now - inner_;
  const uint64_t nested = rc.replay.rp_draw_dispatch_ticks - kept_;
  const bool draw = op_ == static_cast<uint16_t>(gpu::Op::DrawArrays) || op_ == static_cast<uint16_t>(gpu::Op::DrawElements) ||
                    op_ == static_cast<uint16_t>(gpu::Op::DrawIndirect) || op_ == static_cast<uint16_t>(gpu::Op::DrawXfb);
  const int zone = draw ? kRpTail : kRpOp;
  // nested counts from start_ but own only from inner_, so nested can be the larger. The ticks are
  // unsigned, and without the test the difference would wrap to a huge value.
  rc.replay.rp_ticks[zone] += own > nested ? own - nested : 0;
  rc.replay.rp_counts[zone] += 1;
  rc.replay.rp_ticks[kRpOpIn] += inner_ - start_;
  rc.replay.rp_counts[kRpOpIn] += 1;
  // Set, not added to: the nested ticks already lie within now - start_, and adding would count
  // them twice. An op scope around this one then subtracts the whole op once.
  rc.replay.rp_draw_dispatch_ticks = kept_ + (now - start_);
}

// Writes one event per zone used in the window. Each event starts at the window's start and is as
// long as the zone's summed time, so its length is a total and not a real span. A window start of
// 0 means none is open.
void rp_flush() {
  RenderContext& rc = render_context();
  if (rc.replay.rp_window_start == 0) return;
  if (!rc.replay.rp_zones_made) {
    for (int i = 0; i < kRpZones; ++i) rc.replay.rp_zone_ids[i] = ft::zone_id(kZoneNames[i]);
    rc.replay.rp_zones_made = true;
  }
  for (int i = 0; i < kRpZones; ++i) {
    if (rc.replay.rp_counts[i] == 0) continue;
    ft::event(rc.replay.rp_zone_ids[i], rc.replay.rp_window_start,
              rc.replay.rp_window_start + ft::tsc_to_ns(rc.replay.rp_ticks[i]), rc.replay.rp_counts[i]);
  }
  std::memset(rc.replay.rp_ticks, 0, sizeof rc.replay.rp_ticks);
  std::memset(rc.replay.rp_counts, 0, sizeof rc.replay.rp_counts);
  rc.replay.rp_window_start = 0;
  rc.replay.rp_draw_dispatch_ticks = 0;
}

// Must come before the submission's lists are replayed. Settings are latched, the device facts and
// barrier mode refreshed, and the draw state emptied here, so that the lists start from known
// values.
void replay_begin_submit(gpu::Frame& frame) {
  RenderContext& rc = render_context();
  if (!rc.replay.replay_fine_read) {
    rc.replay.replay_fine = setting(keys::kProfReplayFine);
    rc.replay.replay_fine_read = true;
  }
  // Usually finds nothing, as replay_end_submit has flushed already. It has to come before the new
  // window start is set, or ticks still waiting would be reported under the wrong window.
  rp_flush();
  rc.replay.set_epoch += 1;
  split_count(kSplitSubmissions);
  split_count(kSplitEpoch);
  split_count(kSplitEpochSubmission);
  rc.replay.rp_window_start = ft::on() ? ft::now_ns() : 0;
  {
    RpScope begin(kRpBegin);
    const uint64_t presents = replay_presents();
    pipeline::gpl_note_presents(presents);
    note_frame_for_pacing();
    pipeline::gpl_latch_play(!rc.replay.loading);
    rc.replay.cur_frame = &frame;
    rc.replay.out_sets_clean_gen = 0;
    rc.replay.out_vertex_clean_gen = 0;
    refresh_device_facts();
    {
      RpScope poll(kRpTexPoll);
      // Zero records that the split was off at the start. If it is switched on during the poll,
      // the test below skips the sum; otherwise the whole tick counter would be added as setup
      // time.
      const uint64_t start = ft::split_on() ? ft::ticks() : 0;
      texture::tex_poll_cpu_writes();
      if (start) split_setup_since(start);
    }
    if (gfx::LowLatency* lowlat = gfx::lowlat()) lowlat->submit_begin();
    trace_switches(presents);
    barrier_mode(presents);
    release_pending_writes();
    // repeat_taken raises this flag for draws that write storage. Clearing it here keeps the last
    // submission's writes from widening this one's barriers.
    rc.replay.pass_full_barrier = false;
    rc.replay.full_barrier_next_end = false;
    {
      RpScope mirror(kRpMirror);
      const uint64_t start = ft::split_on() ? ft::ticks() : 0;
      gpu::mirror_begin_submit(frame, rc.replay.gpuperf_phase == 1);
      if (start) split_setup_since(start);
    }
    rc.guest.window_origin = static_cast<uint32_t>(gpu::window_origin_mode());
    rc.guest.depth_mode = static_cast<uint32_t>(gpu::depth_mode());
    reset_draw_state();
    lasting_sets_collect(rc.replay.lasting_sets);
    rc.replay.render_scale = texture::render_scale();

    rc.replay.support_block = frame.upload(shader_cache::kSupportBufferBytes, 256);
    // The support block was just allocated anew, so both caches start empty; entries kept from the
    // last submission would speak of a block no longer in use.
    rc.replay.support_cache.clear();
    rc.replay.driver_bank_cache.clear();
    // The upload may come back without a buffer or a mapped pointer, and then the defaults are not
    // copied. The table of defaults must fit in the kSupportBufferBytes asked for above.
    if (rc.replay.support_block.buffer && rc.replay.support_block.ptr) {
      const auto defaults = shader_cache::support_buffer_defaults();
      std::memcpy(rc.replay.support_block.ptr, defaults.data(), defaults.size());
    }
  }
}

// Runs the lists in the order given, between replay_begin_submit and replay_end_submit. A test
// recorder, when set, takes the whole call and no list is run here. Null entries are skipped.
void replay_lists(gpu::Frame& frame, const std::vector<gpu::Ref<gpu::CmdList>>& lists) {
  detail::ReplayRecorder recorder;
  {
    std::lock_guard hold(g_recorder_mu);
    recorder = g_recorder;
  }
  if (recorder) {
    recorder(frame, lists);
    return;
  }
  RenderContext& rc = render_context();
  rc.replay.cur_frame = &frame;
  for (const gpu::Ref<gpu::CmdList>& list : lists) {
    if (list) run_list(rc, *list, 0);
  }
}

void replay_end_submit(gpu::Frame& frame) {
  RenderContext& rc = render_context();
  {
    RpScope end(kRpEnd);
    rc.replay.cur_frame = &frame;
    // The pass is ended first so that what out_end_submit records into the command buffer falls
    // outside it. Submissions with no such output reach the end_pass below directly.
    if (gpu::out_any()) {
      end_pass(false, replay::PassEnd::Other);
      RpScope outend(kRpOutEnd);
      const uint64_t start = ft::split_on() ? ft::ticks() : 0;
      gpu::out_end_submit(frame.cmd, frame.serial);
      if (start) split_setup_since(start);
    }
    end_pass(false, replay::PassEnd::Other);
    close_queries(frame.cmd);
    // Gives each label the lists left open its own end, so a depth of 2 records two ends and no
    // label stretches over the next submission's commands.
    for (; rc.replay.label_depth > 0; --rc.replay.label_depth) vkCmdEndDebugUtilsLabelEXT(frame.cmd);
    // The loop does not run for a negative depth; this brings that back to zero as well.
    rc.replay.label_depth = 0;
  }
  vol3d_sweep(frame.serial);
  // vol3d_sweep is called at each submission, while this sweep is paced here: with clones alive it
  // runs at serial 256 but not at 300.
  if (frame.serial % 128 == 0 && rc.replay.fb_clone_count > 0) fb_sweep(frame.serial);
  // Comes after the rp.end scope has closed, so that scope's own time is part of the window
  // written out.
  rp_flush();
  rc.replay.cur_frame = nullptr;
}

// An active index below zero means that no query of that kind is open; index 0 is a real one.
bool replay_queries_open() {
  RenderContext& rc = render_context();
  return rc.replay.occlusion_active >= 0 || rc.replay.counter_queries[0].active >= 0 ||
         rc.replay.counter_queries[1].active >= 0;
}

// Only raises an atomic flag, so it can be called from a thread other than the replay's.
// trace_switches picks it up at the next submission.
void replay_request_trace() { render_context().replay.trace_requested.store(true, std::memory_order_release); }

// Destroys or releases what the replay holds. Vulkan requires the GPU to have finished with the
// query pools and buffers by now. Handles are destroyed only while a device is installed but
// cleared either way, so a second call finds nothing left to destroy.
void replay_shutdown() {
  RenderContext& rc = render_context();
  mask_clear_shutdown();
  counters_shutdown();
  feedback_shutdown();
  if (rc.replay.xfb_counter_buffer.buffer && gpu::installed())
    gpu::device()->destroy_buffer(rc.replay.xfb_counter_buffer);
  rc.replay.xfb_counter_buffer = {};
  rc.replay.xfb_enabled = rc.replay.xfb_active = rc.replay.xfb_paused = false;
  rc.replay.xfb_counter_slot = 0;
  std::memset(rc.replay.xfb_counter_valid, 0, sizeof rc.replay.xfb_counter_valid);
  rc.replay.xfb_slots.clear();
  for (CounterQuery& q : rc.replay.counter_queries) {
    if (q.pool && gpu::installed()) vkDestroyQueryPool(gpu::vkdev(), q.pool, nullptr);
    q = CounterQuery{};
  }
  rc.replay.label_depth = 0;
  rc.replay.gw_count = rc.replay.gw_head = rc.replay.gw_forgotten_serial = 0;
  if (rc.replay.occlusion_pool && gpu::installed()) vkDestroyQueryPool(gpu::vkdev(), rc.replay.occlusion_pool, nullptr);
  rc.replay.occlusion_pool = VK_NULL_HANDLE;
  rc.replay.occlusion_active = -1;
  rc.replay.occlusion_pool_tried = false;
  rc.replay.xfb_prims_written = rc.replay.prims_generated = 0;
  shadows_shutdown();
  quad_args_shutdown();
  // The back end's tear-down shuts the pipelines down itself, right after.
  rc.guest = GState{};
  rc.replay.out_vertex_clean_gen = 0;
  for (gpu::Ref<gpu::Texture>& held : rc.replay.pass.held) held.reset();
  rc.replay.pass = PassRecord{};
  rc.replay.set_plan = SetPlan{};
  release_pending_writes();
  gpu::out_reset();
  rc.replay.set_cache.clear();
  lasting_sets_shutdown(rc.replay.lasting_sets);
  rc.replay.fb_subst.clear();
  rc.replay.fb_clone_count = 0;
  // The 3D copies hold their sources and copies: none may outlive the back end.
  rc.replay.vol3d_bound.clear();
  rc.replay.vol3d_copies.clear();
  rc.replay.scene_subst = {};
  rc.replay.nearest_count = 0;
  rc.replay.scene_depth.reset();
  rc.replay.tonemap_draws = 0;
  rc.replay.trace_targets.clear();
  rc.replay.trace_sampled.clear();
  // Raised and not set back to zero, so a serial noted before the shutdown cannot equal the
  // current one.
  rc.replay.handle_serial += 1;
  // The buffer's views have to be forgotten while its handle is still known and before it is
  // destroyed, since Vulkan may give the same handle value to a later buffer.
  if (const VkBuffer dummy = dummy_buffer_made()) texture::buffer_views_forget(dummy);
  dummy_buffer_destroy();
}

// An empty recorder puts the real replay back. A call of replay_lists already under way keeps the
// copy it took.
void detail::set_replay_recorder(ReplayRecorder recorder) {
  std::lock_guard hold(g_recorder_mu);
  g_recorder = std::move(recorder);
}

void detail::set_present_source(uint64_t (*source)()) { g_present_source = source; }

// Shuts down first, then resets what replay_shutdown leaves: settings read once, trace switches,
// profiling sums, counters and device facts. A new field that outlives a submission needs its
// start value here too, or one test's state reaches the next.
void detail::replay_reset_for_test() {
  RenderContext& rc = render_context();
  replay_shutdown();
  detail::set_checkpoint_tap(0, nullptr);
  rc.replay.cur_frame = nullptr;
  rc.replay.set_epoch = 1;
  rc.replay.draw_dirty = kDrawDirtyAll;
  rc.replay.bound_pipeline = VK_NULL_HANDLE;
  rc.replay.support_block = {};
  // Back to "not read", so the next trace_switches parses the setting again; -1 would leave
  // tracing off.
  rc.replay.trace_frame = -2;
  rc.replay.trace_extra_frames.clear();
  rc.replay.trace_after_fs_read = false;
  rc.replay.trace_after_fs.clear();
  rc.replay.trace_after_fs_seen = rc.replay.trace_after_fs_fired = false;
  rc.replay.trace_after_fs_present = -1;
  rc.replay.trace_sec_read = rc.replay.trace_sec_fired = false;
  rc.replay.trace_sec = 0;
  rc.replay.trace_requested.store(false);
  rc.replay.tracing = false;
  rc.replay.trace_draw_index = 0;
  rc.replay.trace_submission = 0;
  detail::trace_reset();
  rc.replay.trace_targets.clear();
  rc.replay.trace_sampled.clear();
  rc.replay.trace_snaps.clear();
  rc.replay.trace_dumped_ids.clear();
  rc.replay.trace_dump_tex_read = false;
  rc.replay.trace_dump_tex.clear();
  rc.replay.barrier_mode_read = false;
  rc.replay.gpuperf_ab = 0;
  // Neither phase is -1, so with the alternation on, the first submission counts as a change and
  // writes its mark.
  rc.replay.gpuperf_phase = -1;
  rc.replay.pass_barriers_tracked = rc.replay.narrow_barriers = true;
  rc.replay.replay_fine_read = rc.replay.replay_fine = false;
  rc.replay.rp_window_start = 0;
  std::memset(rc.replay.rp_ticks, 0, sizeof rc.replay.rp_ticks);
  std::memset(rc.replay.rp_counts, 0, sizeof rc.replay.rp_counts);
  rc.replay.rp_draw_dispatch_ticks = 0;
  rc.replay.log_once_keys.clear();
  rc.replay.pass_full_barrier = rc.replay.full_barrier_next_end = false;
  rc.replay.epoch_exact_read = rc.replay.epoch_exact = false;
  rc.replay.barriers_kept_open = rc.replay.pass_end_uploads = rc.replay.pass_end_layouts = rc.replay.passes_begun = 0;
  rc.replay.pass_summary_due = 0;
  std::memset(rc.replay.pass_end_counts, 0, sizeof rc.replay.pass_end_counts);
  rc.replay.pass_draw_count = 0;
  rc.replay.pass_vertex_count = 0;
  reset_draw_state();
  rc.replay.bind_coalesce_read = false;
  rc.replay.bind_coalesce = true;
  rc.replay.facts = DeviceFacts{};
  rc.replay.counter_values.clear();
  rc.replay.out_flushes = 0;
  rc.replay.copy3d_logs = rc.replay.copy_skip_logs = rc.replay.copy_convert_logs = rc.replay.copy_scaled_logs = 0;
  rc.replay.pool_copy_warned = rc.replay.gpu_write_rebind = false;
  rc.replay.support_cur = {};
  rc.replay.support_cache.clear();
  rc.replay.render_scale = 1.0f;
  // A zero uniform alignment makes refresh_device_facts query the limits and the driver again.
  rc.replay.facts.min_uniform_align = rc.replay.facts.min_storage_align = 0;
  detail::resolve_reset();
  detail::sets_reset();
  detail::vol3d_reset();
  detail::pacing_reset();
  detail::upscale_hooks_reset();
  detail::set_upscale_extras(nullptr);
  rc.replay.missing_compute_blocks.clear();
  rc.replay.lazy_barriers_read = false;
  rc.replay.lazy_barriers = true;
  rc.replay.generated_tcs = nullptr;
  detail::passthrough_reset();
  rc.replay.draw_base_instance = rc.replay.sets_base_instance = 0;
  rc.replay.pipeline_binds = 0;
  rc.replay.skip_fs_setting.clear();
  // While this is false, skip_listed cannot take its short way out on the empty setting, so the
  // next draw with a fragment shader goes to skip_listed_read.
  rc.replay.skip_fs_read = false;
  rc.replay.skip_fs_tokens.clear();
  rc.replay.skip_fs_read_ns = 0;
}

}  // namespace zolt::nvn::replay
