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

GState S;
ReplayState RS;

namespace {

constexpr const char* kReplayTag = "nvn.replay";

std::mutex g_recorder_mu;
detail::ReplayRecorder g_recorder;

constexpr const char* kZoneNames[kRpZones] = {
    "rp.draw",  "rp.sets",  "rp.set.build", "rp.set.write", "rp.set.bind", "rp.prep",  "rp.pass",
    "rp.pipe",  "rp.dyn",   "rp.vb",        "rp.dispatch",  "rp.set0",     "rp.set1",  "rp.set2",
    "rp.set3",  "rp.miss0", "rp.miss1",     "rp.miss2",     "rp.miss3",    "rp.buf",   "rp.tex",
    "rp.texel", "rp.same0", "rp.same1",     "rp.same2",     "rp.same3",    "rp.reuse", "rp.begin",
    "rp.end",   "rp.opin",  "rp.op",        "rp.tail",      "rp.texpoll",  "rp.mirror", "rp.outend",
};

GaugeCounter g_pipeline_binds("nvn.cnt.pipeline_binds");

struct ReplayGauges {
  ReplayGauges() { gauge_register("nvn.replay.fb_clones", [] { return RS.fb_clone_count; }); }
  ~ReplayGauges() { gauge_unregister("nvn.replay.fb_clones"); }
};
ReplayGauges g_gauges;

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t (*g_present_source)() = nullptr;


// Adds the ticks since `start` to the render split's setup time.
void split_setup_since(uint64_t start) {
  if (ft::split_on()) ft::g_split_ticks[ft::kSplitSetup] += ft::ticks() - start;
}

void read_trace_frame() {
  const std::string text = setting(keys::kNvnTraceFrame);
  RS.trace_frame = -1;
  RS.trace_extra_frames.clear();
  if (text.empty()) return;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const int64_t value = std::atoll(item.c_str());
    if (first) {
      RS.trace_frame = value;
      first = false;
    } else {
      RS.trace_extra_frames.push_back(value);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void trace_switches(uint64_t presents) {
  const auto p = static_cast<int64_t>(presents);
  if (RS.trace_frame == -2) read_trace_frame();
  if (!RS.trace_after_fs_read) {
    RS.trace_after_fs = setting(keys::kNvnTraceAfterFs);
    RS.trace_after_fs_read = true;
  }
  if (!RS.trace_after_fs.empty() && RS.trace_after_fs_seen && !RS.trace_after_fs_fired &&
      p > RS.trace_after_fs_present) {
    RS.trace_after_fs_fired = true;
    RS.trace_frame = p;
  }
  if (!RS.trace_sec_read) {
    RS.trace_sec = static_cast<double>(setting(keys::kNvnTraceSec));
    RS.trace_sec_start = steady_now_ns();
    RS.trace_sec_read = true;
  }
  if (RS.trace_sec > 0 && !RS.trace_sec_fired &&
      static_cast<double>(steady_now_ns() - RS.trace_sec_start) >= RS.trace_sec * 1e9) {
    RS.trace_sec_fired = true;
    RS.trace_frame = p;
  }
  if (RS.trace_requested.exchange(false, std::memory_order_acq_rel)) RS.trace_frame = p + 1;

  bool tracing = RS.trace_frame >= 0 && p == RS.trace_frame;
  for (const int64_t f : RS.trace_extra_frames) tracing = tracing || f == p;
  RS.tracing = tracing;
  if (tracing) {
    RS.trace_draw_index = 0;
    RS.trace_submission += 1;
    logf(LogLevel::info, "nvn.trace", "---- frame %lld ----", static_cast<long long>(p));
  }
}

void barrier_mode(uint64_t presents) {
  if (!RS.barrier_mode_read) {
    RS.gpuperf_ab = setting(keys::kNvnGpuperfAb);
    RS.pass_barriers_tracked = setting(keys::kNvnPassBarriers) != "full";
    RS.barrier_mode_read = true;
  }
  int32_t phase = 1;
  if (RS.gpuperf_ab >= 1) {
    phase = static_cast<int32_t>((presents / static_cast<uint64_t>(RS.gpuperf_ab)) & 1);
    if (phase != RS.gpuperf_phase) {
      RS.gpuperf_phase = phase;
      ft::mark(phase ? "gpuperf.on" : "gpuperf.off", static_cast<uint32_t>(presents));
    }
  } else {
    RS.gpuperf_phase = 1;
  }
  RS.narrow_barriers = phase == 1 && RS.pass_barriers_tracked;
  gpu::set_narrow_barriers(RS.narrow_barriers);
}

void release_pending_writes() {
  while (!RS.pending_writes.empty()) RS.pending_writes.pop_back();
}

void reset_draw_state() {
  RS.submit_draw_index = 0;
  for (gpu::Ref<gpu::Texture>& held : RS.pass.held) held.reset();
  RS.pass = PassRecord{};
  RS.set_cache.clear();
  RS.bound_pipeline = VK_NULL_HANDLE;
  RS.layout = nullptr;
  RS.key_pipeline = VK_NULL_HANDLE;
  RS.key_topology = 2147483647;
  forget_bound_commands();
  RS.samples_depth_target = false;
  RS.fb_subst.clear();
  RS.feedback_recheck = false;
  RS.key_dummy_binding = 0;
}

void refresh_device_facts() {
  if (!gpu::installed()) return;
  const gfx::Device& d = *gpu::device();
  RS.facts.depth_bounds = d.depth_bounds;
  RS.facts.depth_bias_clamp = d.depth_bias_clamp;
  RS.facts.wide_lines = d.wide_lines;
  RS.facts.transform_feedback = d.transform_feedback;
  RS.facts.debug_utils = d.debug_utils;
  RS.facts.logic_op = d.logic_op;
  RS.facts.fill_mode_non_solid = d.fill_mode_non_solid;
  RS.facts.depth_clamp = d.depth_clamp;
  RS.facts.unused_attachments = d.unused_attachments;
  RS.facts.index_type_uint8 = d.index_type_uint8;
  RS.facts.checkpoint_level = d.checkpoints;
  if (RS.facts.min_uniform_align == 0 && d.physical) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(d.physical, &props);
    RS.facts.min_uniform_align = props.limits.minUniformBufferOffsetAlignment;
    RS.facts.min_storage_align = props.limits.minStorageBufferOffsetAlignment;
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props2.pNext = &driver;
    vkGetPhysicalDeviceProperties2(d.physical, &props2);
    RS.facts.indirect_ignores_index_offset = driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE;
  }
}

}  // namespace

void forget_bound_commands() {
  RS.draw_dirty = kDrawDirtyAll;
  RS.cur_topology = 2147483647;
  RS.restart_valid = false;
  RS.vb_bound = false;
  dyn_invalidate();
  RS.bound_index = {};
  for (VbBinding& b : RS.vb_cache) b = VbBinding{};
}

uint64_t replay_presents() {
  if (g_present_source) return g_present_source();
  const gpu::Counters* c = gpu::counters_if();
  return c ? c->presents.load(std::memory_order_relaxed) : 0;
}

void note_pipeline_bind() {
  RS.pipeline_binds += 1;
  g_pipeline_binds.add();
}

void log_once(const std::string& key, const std::string& message) {
  if (!RS.log_once_keys.emplace(key, true).second) return;
  logf(LogLevel::warning, kReplayTag, "%s", message.c_str());
}

void replay::RpScope::finish() {
  const uint64_t elapsed = ft::ticks() - start_;
  RS.rp_ticks[zone_] += elapsed;
  RS.rp_counts[zone_] += 1;
  if (zone_ == kRpDraw || zone_ == kRpDispatch) RS.rp_draw_dispatch_ticks += elapsed;
}

replay::RpOpScope::RpOpScope(bool active, uint16_t op) : active_(active), op_(op) {
  if (!active_) return;
  kept_ = RS.rp_draw_dispatch_ticks;
  start_ = ft::ticks();
  inner_ = start_;
}

void replay::RpOpScope::handler_starts() {
  if (active_) inner_ = ft::ticks();
}

RpOpScope::~RpOpScope() {
  if (!active_) return;
  const uint64_t now = ft::ticks();
  const uint64_t own = now - inner_;
  const uint64_t nested = RS.rp_draw_dispatch_ticks - kept_;
  const bool draw = op_ == static_cast<uint16_t>(gpu::Op::DrawArrays) || op_ == static_cast<uint16_t>(gpu::Op::DrawElements) ||
                    op_ == static_cast<uint16_t>(gpu::Op::DrawIndirect) || op_ == static_cast<uint16_t>(gpu::Op::DrawXfb);
  const int zone = draw ? kRpTail : kRpOp;
  RS.rp_ticks[zone] += own > nested ? own - nested : 0;
  RS.rp_counts[zone] += 1;
  RS.rp_ticks[kRpOpIn] += inner_ - start_;
  RS.rp_counts[kRpOpIn] += 1;
  RS.rp_draw_dispatch_ticks = kept_ + (now - start_);
}

void rp_flush() {
  if (RS.rp_window_start == 0) return;
  if (!RS.rp_zones_made) {
    for (int i = 0; i < kRpZones; ++i) RS.rp_zone_ids[i] = ft::zone_id(kZoneNames[i]);
    RS.rp_zones_made = true;
  }
  for (int i = 0; i < kRpZones; ++i) {
    if (RS.rp_counts[i] == 0) continue;
    ft::event(RS.rp_zone_ids[i], RS.rp_window_start, RS.rp_window_start + ft::tsc_to_ns(RS.rp_ticks[i]),
              RS.rp_counts[i]);
  }
  std::memset(RS.rp_ticks, 0, sizeof RS.rp_ticks);
  std::memset(RS.rp_counts, 0, sizeof RS.rp_counts);
  RS.rp_window_start = 0;
  RS.rp_draw_dispatch_ticks = 0;
}

void replay_begin_submit(gpu::Frame& frame) {
  if (!RS.replay_fine_read) {
    RS.replay_fine = setting(keys::kProfReplayFine);
    RS.replay_fine_read = true;
  }
  rp_flush();
  RS.set_epoch += 1;
  split_count(kSplitSubmissions);
  split_count(kSplitEpoch);
  split_count(kSplitEpochSubmission);
  RS.rp_window_start = ft::on() ? ft::now_ns() : 0;
  {
    RpScope begin(kRpBegin);
    const uint64_t presents = replay_presents();
    pipeline::gpl_note_presents(presents);
    note_frame_for_pacing();
    pipeline::gpl_latch_play(!RS.loading);
    RS.cur_frame = &frame;
    RS.out_sets_clean_gen = 0;
    refresh_device_facts();
    {
      RpScope poll(kRpTexPoll);
      const uint64_t start = ft::split_on() ? ft::ticks() : 0;
      texture::tex_poll_cpu_writes();
      if (start) split_setup_since(start);
    }
    if (gfx::LowLatency* lowlat = gfx::lowlat()) lowlat->submit_begin();
    trace_switches(presents);
    barrier_mode(presents);
    release_pending_writes();
    RS.pass_full_barrier = false;
    RS.full_barrier_next_end = false;
    {
      RpScope mirror(kRpMirror);
      const uint64_t start = ft::split_on() ? ft::ticks() : 0;
      gpu::mirror_begin_submit(frame, RS.gpuperf_phase == 1);
      if (start) split_setup_since(start);
    }
    S.window_origin = static_cast<uint32_t>(gpu::window_origin_mode());
    S.depth_mode = static_cast<uint32_t>(gpu::depth_mode());
    reset_draw_state();
    lasting_sets_collect();
    RS.render_scale = texture::render_scale();

    RS.support_block = frame.upload(shader_cache::kSupportBufferBytes, 256);
    RS.support_cache.clear();
    RS.driver_bank_cache.clear();
    if (RS.support_block.buffer && RS.support_block.ptr) {
      const auto defaults = shader_cache::support_buffer_defaults();
      std::memcpy(RS.support_block.ptr, defaults.data(), defaults.size());
    }
  }
}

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
  RS.cur_frame = &frame;
  for (const gpu::Ref<gpu::CmdList>& list : lists) {
    if (list) run_list(*list, 0);
  }
}

void replay_end_submit(gpu::Frame& frame) {
  {
    RpScope end(kRpEnd);
    RS.cur_frame = &frame;
    if (gpu::out_any()) {
      end_pass(false, replay::PassEnd::Other);
      RpScope outend(kRpOutEnd);
      const uint64_t start = ft::split_on() ? ft::ticks() : 0;
      gpu::out_end_submit(frame.cmd, frame.serial);
      if (start) split_setup_since(start);
    }
    end_pass(false, replay::PassEnd::Other);
    close_queries(frame.cmd);
    for (; RS.label_depth > 0; --RS.label_depth) vkCmdEndDebugUtilsLabelEXT(frame.cmd);
    RS.label_depth = 0;
  }
  vol3d_sweep(frame.serial);
  if (frame.serial % 128 == 0 && RS.fb_clone_count > 0) fb_sweep(frame.serial);
  rp_flush();
  RS.cur_frame = nullptr;
}

bool replay_queries_open() {
  return RS.occlusion_active >= 0 || RS.counter_queries[0].active >= 0 || RS.counter_queries[1].active >= 0;
}

void replay_request_trace() { RS.trace_requested.store(true, std::memory_order_release); }

void replay_shutdown() {
  mask_clear_shutdown();
  counters_shutdown();
  feedback_shutdown();
  if (RS.xfb_counter_buffer.buffer && gpu::installed()) gpu::device()->destroy_buffer(RS.xfb_counter_buffer);
  RS.xfb_counter_buffer = {};
  RS.xfb_enabled = RS.xfb_active = RS.xfb_paused = false;
  RS.xfb_counter_slot = 0;
  std::memset(RS.xfb_counter_valid, 0, sizeof RS.xfb_counter_valid);
  RS.xfb_slots.clear();
  for (CounterQuery& q : RS.counter_queries) {
    if (q.pool && gpu::installed()) vkDestroyQueryPool(gpu::vkdev(), q.pool, nullptr);
    q = CounterQuery{};
  }
  RS.label_depth = 0;
  RS.gw_count = RS.gw_head = RS.gw_forgotten_serial = 0;
  if (RS.occlusion_pool && gpu::installed()) vkDestroyQueryPool(gpu::vkdev(), RS.occlusion_pool, nullptr);
  RS.occlusion_pool = VK_NULL_HANDLE;
  RS.occlusion_active = -1;
  RS.occlusion_pool_tried = false;
  RS.xfb_prims_written = RS.prims_generated = 0;
  shadows_shutdown();
  quad_args_shutdown();
  // The back end's tear-down shuts the pipelines down itself, right after.
  S = GState{};
  for (gpu::Ref<gpu::Texture>& held : RS.pass.held) held.reset();
  RS.pass = PassRecord{};
  release_pending_writes();
  gpu::out_reset();
  RS.set_cache.clear();
  lasting_sets_shutdown();
  RS.fb_subst.clear();
  RS.fb_clone_count = 0;
  RS.scene_subst = {};
  RS.nearest_count = 0;
  RS.scene_depth.reset();
  RS.tonemap_draws = 0;
  RS.trace_targets.clear();
  RS.trace_sampled.clear();
  RS.handle_serial += 1;
  if (const VkBuffer dummy = dummy_buffer_made()) texture::buffer_views_forget(dummy);
  dummy_buffer_destroy();
}

void detail::set_replay_recorder(ReplayRecorder recorder) {
  std::lock_guard hold(g_recorder_mu);
  g_recorder = std::move(recorder);
}

void detail::set_present_source(uint64_t (*source)()) { g_present_source = source; }

void detail::replay_reset_for_test() {
  replay_shutdown();
  detail::set_checkpoint_tap(0, nullptr);
  RS.cur_frame = nullptr;
  RS.set_epoch = 1;
  RS.draw_dirty = kDrawDirtyAll;
  RS.bound_pipeline = VK_NULL_HANDLE;
  RS.support_block = {};
  RS.trace_frame = -2;
  RS.trace_extra_frames.clear();
  RS.trace_after_fs_read = false;
  RS.trace_after_fs.clear();
  RS.trace_after_fs_seen = RS.trace_after_fs_fired = false;
  RS.trace_after_fs_present = -1;
  RS.trace_sec_read = RS.trace_sec_fired = false;
  RS.trace_sec = 0;
  RS.trace_requested.store(false);
  RS.tracing = false;
  RS.trace_draw_index = 0;
  RS.trace_submission = 0;
  detail::trace_reset();
  RS.trace_targets.clear();
  RS.trace_sampled.clear();
  RS.trace_snaps.clear();
  RS.trace_dumped_ids.clear();
  RS.trace_dump_tex_read = false;
  RS.trace_dump_tex.clear();
  RS.barrier_mode_read = false;
  RS.gpuperf_ab = 0;
  RS.gpuperf_phase = -1;
  RS.pass_barriers_tracked = RS.narrow_barriers = true;
  RS.replay_fine_read = RS.replay_fine = false;
  RS.rp_window_start = 0;
  std::memset(RS.rp_ticks, 0, sizeof RS.rp_ticks);
  std::memset(RS.rp_counts, 0, sizeof RS.rp_counts);
  RS.rp_draw_dispatch_ticks = 0;
  RS.log_once_keys.clear();
  RS.pass_full_barrier = RS.full_barrier_next_end = false;
  RS.epoch_exact_read = RS.epoch_exact = false;
  RS.barriers_kept_open = RS.pass_end_uploads = RS.pass_end_layouts = RS.passes_begun = 0;
  RS.pass_summary_due = 0;
  std::memset(RS.pass_end_counts, 0, sizeof RS.pass_end_counts);
  RS.pass_draw_count = 0;
  RS.pass_vertex_count = 0;
  reset_draw_state();
  RS.bind_coalesce_read = false;
  RS.bind_coalesce = true;
  RS.facts = DeviceFacts{};
  RS.counter_values.clear();
  RS.out_flushes = 0;
  RS.copy3d_logs = RS.copy_skip_logs = RS.copy_convert_logs = RS.copy_scaled_logs = 0;
  RS.pool_copy_warned = RS.gpu_write_rebind = false;
  RS.support_cur = {};
  RS.support_cache.clear();
  RS.render_scale = 1.0f;
  RS.facts.min_uniform_align = RS.facts.min_storage_align = 0;
  detail::resolve_reset();
  detail::sets_reset();
  detail::vol3d_reset();
  detail::pacing_reset();
  detail::upscale_hooks_reset();
  detail::set_upscale_extras(nullptr);
  RS.missing_compute_blocks.clear();
  RS.lazy_barriers_read = false;
  RS.lazy_barriers = true;
  RS.generated_tcs = nullptr;
  detail::passthrough_reset();
  RS.draw_base_instance = RS.sets_base_instance = 0;
  RS.pipeline_binds = 0;
  RS.skip_fs_setting.clear();
  RS.skip_fs_read = false;
  RS.skip_fs_tokens.clear();
  RS.skip_fs_read_ns = 0;
}

}  // namespace zolt::nvn::replay
