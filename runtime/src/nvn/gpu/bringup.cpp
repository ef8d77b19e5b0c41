// Bring-up of the back end on a device, the settings it decides once, the
// tear-down in order, and the accessors other parts reach the record by.
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/config.h"
#include "core/diag_threads.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/log.h"
#include "core/watchdog.h"
#include "gfx/low_latency.h"
#include "gfx/renderer.h"
#include "gfx/temporal.h"
#include "gfx/temporal_metalfx.h"
#include "gfx/vk_gauges.h"
#include "kernel/ww.h"
#include "nvn/gpu/format_guard.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/keys.h"
#include "nvn/gpu/pool_copy.h"
#include "nvn/gpu/pool_mirror.h"
#include "nvn/gpu/pools.h"
#include "nvn/gpu/splitter.h"
#include "nvn/gpu/upper_calls.h"
#include "win/module.h"

namespace zolt::nvn::gpu {

// Builds the one Gpu record of the process, publishes it through an atomic pointer and takes it
// down again. bring_up settles the settings in a private record, makes the Vulkan objects,
// publishes the record and then starts the threads. tear_down cleans up on the render thread,
// joins the threads, destroys the objects, clears the pointers and deletes the record.
// g_install_mu serialises those two, while the accessors at the end go through gpu_if() without
// it. The decide functions only turn setting strings into values and log lines, and need neither a
// device nor a record.
std::atomic<Gpu*> detail::published_gpu{nullptr};
// Points at the counters member inside the published record, so it has no lifetime of its own: it
// is stored just before published_gpu and cleared just before it.
std::atomic<Counters*> detail::published_counters{nullptr};

namespace {

constexpr const char* kBringupTag = "nvn.gpu";
constexpr uint32_t kTimestampQueries = 2 * kSlotCount;
constexpr uint32_t kPassQueries = kPassStampsPerSlot * kSlotCount;

// Bring-up and tear-down of the process's one back end, and the window modes the game sets from its threads.
std::mutex g_install_mu;
// Kept outside the record, so the modes can be set before bring-up and survive a tear-down.
std::atomic<int> g_origin_mode{0};
std::atomic<int> g_depth_mode{0};

// Each slot's upload buffer is a copy source and can also be bound directly as uniform, storage,
// index, vertex or indirect data. Vulkan wants every use declared when the buffer is made, so a
// new use of upload memory needs its bit here.
constexpr VkBufferUsageFlags kUploadUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;

struct CounterGauge {
  const char* name;
  // A member pointer, not an address: the table is constant while the record it reads from comes
  // and goes.
  std::atomic<uint64_t> Counters::*member;
};
// bring_up registers and tear_down unregisters by walking this table, so a row added here is
// covered at both ends.
constexpr CounterGauge kCounterGauges[] = {
    {"nvn.cnt.draws", &gpu::Counters::draws},         {"nvn.cnt.passes", &gpu::Counters::passes},
    {"nvn.cnt.pass_breaks", &gpu::Counters::pass_breaks}, {"nvn.cnt.dispatches", &gpu::Counters::dispatches},
    {"nvn.cnt.clears", &gpu::Counters::clears},       {"nvn.cnt.copies", &gpu::Counters::copies},
    {"nvn.cnt.submits", &gpu::Counters::submits},     {"nvn.cnt.descriptor_sets", &gpu::Counters::descriptor_sets},
};

// Looks the record up on every call, so a reader registered with a gauge or the hitch report gets
// 0 while no back end is up. Relaxed order is enough, as nothing else is inferred from the figure.
uint64_t counter_or_zero(std::atomic<uint64_t> Counters::*member) {
  Gpu* g = gpu_if();
  return g ? (g->counters.*member).load(std::memory_order_relaxed) : 0;
}

// What the hitch report tracks of the back end and its pools; each reader
// is lock-free, as the report reads them from its own thread.
struct HitchCounter {
  const char* name;
  // A plain function pointer, so the lambdas in the table must stay free of captures.
  uint64_t (*read)();
};
constexpr uint64_t kHitchMiB = 1024 * 1024;
// The kb and mb rows divide whole numbers and round down: 1535 bytes read as 1 kb, and 1023 bytes
// as 0.
const HitchCounter kHitchCounters[] = {
    {"pipelines_created", [] { return counter_or_zero(&gpu::Counters::pipelines_created); }},
    {"texture_uploads", [] { return counter_or_zero(&gpu::Counters::texture_uploads); }},
    {"texture_upload_kb", [] { return counter_or_zero(&gpu::Counters::texture_upload_bytes) / 1024; }},
    {"bc7_transcodes", [] { return counter_or_zero(&gpu::Counters::bc7_transcodes); }},
    {"pools_imported", [] { return counter_or_zero(&gpu::Counters::pool_imports); }},
    {"pool_lazy_imported_mb", [] { return pool_lazy_imported_bytes() / kHitchMiB; }},
    {"pool_mirror_copied_kb", [] { return mirror_totals().copied / 1024; }},
    {"mirror_arms_deferred", [] { return mirror_totals().arms_deferred; }},
    {"pool_mirror_chunks_mb", [] { return mirror_totals().chunk_bytes / kHitchMiB; }},
    {"write_faults", [] { return mem::ww::faults(); }},
    {"pool_copy_copied_kb", [] { return pool_copy_copied_bytes() / 1024; }},
    {"pool_copy_landed_kb", [] { return pool_copy_landed_bytes() / 1024; }},
};

// tear_down does not take these entries off, so a second bring-up in the same process must not add
// them again. They keep working for the next record because each reader looks up its source when
// called.
void register_hitch_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const HitchCounter& c : kHitchCounters) hitch_add_counter(c.name, c.read);
    // The hook may be unset, in which case the level reads 0.
    hitch_add_level("pipeline_compiles_in_flight",
                    [] { return upper_calls().compiles_in_flight ? upper_calls().compiles_in_flight() : int64_t{0}; });
  });
}

// Wine's ntdll exports wine_get_version and the one in Windows does not. Only the presence of the
// export matters; it is never called.
bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A whole decimal number, or false.
bool parse_number(const std::string& text, long long* out) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Refuses overflow, text without digits and anything left after the number: "12ms" stops at the
  // m and fails. A sign or leading spaces pass, so callers must expect negative values. *out is
  // written only on success.
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

// The text in the log lines' brackets: with "auto" under Wine the batch line reads "submit_batch
// frame (auto, Wine)".
std::string raw_text(const std::string& raw, bool wine) {
  if (raw == "auto") return wine ? "auto, Wine" : "auto, not Wine";
  return raw;
}

// Everything bring-up made on the device, in reverse; also what a failed
// bring-up leaves, so nothing outlives the record.
void destroy_vulkan_objects(Gpu& g) {
  // The GPU must be done with all of these objects: tear_down waits for the device first, and a
  // failed bring_up has not recorded anything yet.
  gfx::Device& dev = *g.device;
  for (Slot& s : g.slots) {
    for (gfx::Buffer& b : s.staging) dev.destroy_buffer(b);
    s.staging.clear();
    // The sets are freed along with their pools below, not one by one, so the gauge drops by the
    // whole count here.
    vk_gauge_descriptor_sets().sub(static_cast<int64_t>(s.sets_allocated));
    s.sets_allocated = 0;
    for (VkDescriptorPool p : s.set_pools) {
      vkDestroyDescriptorPool(dev.device, p, nullptr);
      vk_gauge_descriptor_pools().sub();
    }
    s.set_pools.clear();
    if (s.upload.buffer) dev.destroy_buffer(s.upload);
    s.upload = {};
    if (s.pool) {
      // Destroying the pool also frees its command buffers, the first one and the spares, so only
      // their gauges are left to correct. s.cmd is tested because the pool may exist when
      // allocating the buffer failed.
      vkDestroyCommandPool(dev.device, s.pool, nullptr);
      vk_gauge_command_pools().sub();
      if (s.cmd) vk_gauge_command_buffers().sub();
      vk_gauge_command_buffers().sub(static_cast<int64_t>(s.spare_cmds.size()));
    }
    s.pool = VK_NULL_HANDLE;
    s.cmd = VK_NULL_HANDLE;
    s.spare_cmds.clear();
  }
  // Walks the addresses of the handles, so each is set to null in the record itself. Both are null
  // when frame tracing was off at bring-up.
  for (VkQueryPool* q : {&g.timestamp_pool, &g.pass_pool}) {
    if (!*q) continue;
    vkDestroyQueryPool(dev.device, *q, nullptr);
    vk_gauge_query_pools().sub();
    *q = VK_NULL_HANDLE;
  }
  if (g.timeline) {
    vkDestroySemaphore(dev.device, g.timeline, nullptr);
    vk_gauge_semaphores().sub();
    g.timeline = VK_NULL_HANDLE;
  }
}

bool create_timeline(Gpu& g) {
  // Chained into the create info below; without it Vulkan would make a binary semaphore, whose
  // value backlog() could not read.
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  type.initialValue = 0;
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  if (vkCreateSemaphore(g.device->device, &info, nullptr, &g.timeline) != VK_SUCCESS) {
    // The handle is put back to null after a failure because destroy_vulkan_objects decides by it
    // what to destroy. create_slot does the same for its pool, command buffer and upload buffer.
    g.timeline = VK_NULL_HANDLE;
    return false;
  }
  vk_gauge_semaphores().add();
  return true;
}

// On failure the parts already made stay in the slot, and the gauges count just those that
// succeeded, so the clean-up takes off exactly what was added.
bool create_slot(Gpu& g, Slot& s) {
  gfx::Device& dev = *g.device;
  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Without the reset flag for single command buffers, they can only be reset together, by
  // resetting the whole pool.
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = dev.queue_family;
  if (vkCreateCommandPool(dev.device, &pool_info, nullptr, &s.pool) != VK_SUCCESS) {
    s.pool = VK_NULL_HANDLE;
    return false;
  }
  vk_gauge_command_pools().add();
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = s.pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(dev.device, &alloc, &s.cmd) != VK_SUCCESS) {
    s.cmd = VK_NULL_HANDLE;
    return false;
  }
  vk_gauge_command_buffers().add();
  s.current_cmd = s.cmd;
  if (dev.create_buffer(kUploadBytes, kUploadUsage, gfx::MemoryUse::Upload, &s.upload, "nvn upload") != VK_SUCCESS) {
    s.upload = {};
    return false;
  }
  return true;
}

VkQueryPool create_query_pool(gfx::Device& dev, uint32_t count) {
  VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  info.queryCount = count;
  VkQueryPool pool = VK_NULL_HANDLE;
  if (vkCreateQueryPool(dev.device, &info, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_query_pools().add();
  return pool;
}

// The timeline, the slots and the query pools; false leaves what it made in
// the record for the caller to destroy.
bool make_objects(Gpu& g) {
  // Tested before anything is created, since a timeline semaphore may not be made on a device
  // without that feature.
  if (!g.device->timeline_semaphore) {
    logf(LogLevel::error, kBringupTag, "the GPU has no timeline semaphores: the NVN back end cannot run");
    return false;
  }
  if (!create_timeline(g)) return false;
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    g.slots[i].index = i;
    if (!create_slot(g, g.slots[i])) {
      logf(LogLevel::error, kBringupTag, "creating a submission slot failed");
      return false;
    }
  }
  // The query pools serve timing only. A failure leaves a null handle and does not fail the
  // bring-up, unlike the timeline and the slots.
  if (ft::on()) {
    g.timestamp_pool = create_query_pool(*g.device, kTimestampQueries);
    if (setting(keys::kProfGpuPasses)) g.pass_pool = create_query_pool(*g.device, kPassQueries);
  }
  return true;
}

// The order counts: decide_one_submit needs the frame_batch and submit_thread results settled
// above it.
void decide_settings(Gpu& g) {
  const bool wine = running_under_wine();
  const detail::BatchSettings batch = detail::decide_batch(setting(keys::kNvnSubmitBatch),
                                                           setting(keys::kNvnPollFlush), wine);
  g.batch_limit = batch.batch_limit;
  g.frame_batch = batch.frame_batch;
  g.poll_flush_ms = batch.poll_flush_ms;
  logf(LogLevel::info, kBringupTag, "%s", batch.batch_line.c_str());
  logf(LogLevel::info, kBringupTag, "%s", batch.poll_line.c_str());
  const std::string thread_raw = setting(keys::kNvnSubmitThread);
  const bool submit_thread = detail::decide_submit_thread(thread_raw, wine);
  const char* thread_why = thread_raw != "auto" ? "" : wine ? ", Wine" : ", not Wine";
  if (submit_thread) {
    // Only the object is made here; start_submit_thread starts its thread after the record is
    // published. Whether g.worker exists is also how the rest of this code knows that
    // submit_thread is on.
    g.worker = std::make_unique<SubmitWorker>();
    logf(LogLevel::info, kBringupTag, "submit_thread on (%s%s): submissions and presents go to the queue from the nvn-submit thread",
         thread_raw.c_str(), thread_why);
  } else {
    logf(LogLevel::info, kBringupTag, "submit_thread off (%s%s)", thread_raw.c_str(), thread_why);
  }
  const detail::OneSubmitSettings one =
      detail::decide_one_submit(setting(keys::kNvnOneSubmit),
                                setting(keys::kNvnOneSubmitHoldMs), g.frame_batch, submit_thread, wine);
  g.one_submit = one.one_submit;
  g.one_submit_hold_ns = one.hold_ns;
  logf(one.warn ? LogLevel::warning : LogLevel::info, kBringupTag, "%s", one.line.c_str());
  g.present_ahead = detail::decide_present_ahead(setting(keys::kNvnPresentAhead));
}

// Recorded serials the GPU has not finished: with 12 recorded and the timeline at 9, the answer is
// 3. It is 0 without a record, when the query fails, and when the counter is not behind, where the
// subtraction would wrap to a huge number.
uint64_t backlog() {
  Gpu* g = gpu_if();
  if (!g || !g->timeline) return 0;
  uint64_t value = 0;
  if (vkGetSemaphoreCounterValue(g->device->device, g->timeline, &value) != VK_SUCCESS) return 0;
  const uint64_t recorded = g->recorded_atomic.load();
  return recorded > value ? recorded - value : 0;
}

// Exact and case-sensitive: "On", "yes" or an empty string count as off.
bool bool_word(const std::string& raw) { return raw == "1" || raw == "on" || raw == "true"; }

// The worker's thread; the presents reach it through the present itself.
void start_submit_thread(Gpu& g) {
  if (!g.worker) return;
  g.worker->start([] {
    log_set_thread_name("nvn-submit");
    diag_register_thread("nvn-submit", nullptr, 0);
  });
}

void init_present_pass(Gpu& g) {
  // Without a renderer there is nothing to show frames on, and neither pass is set up.
  if (!g.renderer) return;
  Gpu* gp = &g;
  // Needs the render thread, so bring_up calls this after start_render_thread. A pass that fails
  // clears its own ok flag and is logged, but the back end stays up.
  run_on_render_thread([gp] {
    gp->present_pass_ok = gp->present_pass.init(*gp->device, gp->renderer->format());
    if (!gp->present_pass_ok)
      logf(LogLevel::error, kBringupTag, "present pass failed to initialise: frames will not be shown");
    gp->output_pass_ok = gp->output_pass.init(*gp->device);
    if (!gp->output_pass_ok)
      logf(LogLevel::warning, kBringupTag, "output pass (HDR, FSR 1) failed to initialise: those extras are off");
  });
}

void start_render_thread(Gpu& g) {
  g.render_thread = std::thread(render_loop, &g);
  // Waits for the new thread to store its id, because on_render_thread() answers false until then.
  // The wait is bounded at 1000 sleeps of 1 ms, about a second or somewhat more.
  for (int i = 0; i < 1000 && !g.render_thread_id.load(std::memory_order_acquire); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

namespace detail {

bool decide_submit_thread(const std::string& raw, bool wine) { return raw == "auto" ? wine : bool_word(raw); }

BatchSettings decide_batch(const std::string& submit_batch, const std::string& poll_flush, bool wine) {
  BatchSettings s;
  // "auto" is rewritten to an ordinary value first, "frame" under Wine and "1" elsewhere, and then
  // takes the same path as a typed setting. "1", smaller numbers and unreadable text match neither
  // branch and keep the batch_limit that BatchSettings starts with.
  const std::string batch = submit_batch == "auto" ? std::string(wine ? "frame" : "1") : submit_batch;
  long long n = 0;
  if (batch == "frame") {
    s.frame_batch = true;
    s.batch_limit = kMaxBatch;
  } else if (parse_number(batch, &n) && n >= 2) {
    // Clamped while still 64 bits wide: cast first, 4294967298 would turn into 2.
    s.batch_limit = static_cast<uint32_t>(n > kMaxBatch ? kMaxBatch : n);
  }
  s.batch_line = strf("submit_batch %s (%s)", s.frame_batch ? "frame" : std::to_string(s.batch_limit).c_str(),
                      raw_text(submit_batch, wine).c_str());

  // poll_flush_ms holds -1 for defer, 0 for now, and otherwise 1 to 50 milliseconds. Numbers are
  // clamped, so "75" gives 50 and "-5" gives 0; a typed number can therefore never be taken for
  // defer.
  if (poll_flush == "defer") {
    s.poll_flush_ms = -1;
  } else if (poll_flush == "auto" || poll_flush == "now") {
    s.poll_flush_ms = 0;
  } else if (parse_number(poll_flush, &n)) {
    s.poll_flush_ms = static_cast<int32_t>(n < 0 ? 0 : n > 50 ? 50 : n);
  }
  // Holding back a poll's flush applies to frame batching alone. With any other batch setting,
  // "defer" ends up as 0 and is logged as "poll_flush now (submit_batch is not frame)".
  if (!s.frame_batch) s.poll_flush_ms = 0;
  const std::string value = s.poll_flush_ms < 0    ? std::string("defer")
                            : s.poll_flush_ms == 0 ? std::string("now")
                                                   : std::to_string(s.poll_flush_ms) + " ms";
  s.poll_line = strf("poll_flush %s%s", value.c_str(), s.frame_batch ? "" : " (submit_batch is not frame)");
  return s;
}

OneSubmitSettings decide_one_submit(const std::string& raw, int64_t hold_ms, bool frame_batch, bool submit_thread,
                                    bool wine) {
  OneSubmitSettings s;
  // Both conditions are required, whatever was asked for.
  const bool allowed = frame_batch && submit_thread;
  int32_t asked = 0;
  if (raw == "auto") {
    // Asks only when it is allowed, so "auto" never reaches the warning below; that is kept for a
    // value the user typed.
    asked = wine && allowed ? 1 : 0;
  } else if (raw == "1" || raw == "on" || raw == "true") {
    asked = 1;
  } else if (raw == "split") {
    asked = 2;
  }
  // Clamped to 0 to 50 ms before the conversion, so the product cannot overflow: 60 becomes 50 ms,
  // or 50000000 ns. Set before the early returns, so every result carries a hold time.
  s.hold_ns = (hold_ms < 0 ? 0 : hold_ms > 50 ? 50 : hold_ms) * 1000000;
  // Returns without storing asked, so one_submit keeps its initial value and only the log line
  // mentions the request.
  if (asked != 0 && !allowed) {
    s.warn = true;
    s.line = strf("one_submit %s: no effect without submit_batch = frame and submit_thread on", raw.c_str());
    return s;
  }
  // 0 is off, 1 puts the queued flushes into the present's own VkSubmitInfo2, and 2 gives them a
  // separate one in the same vkQueueSubmit2 call.
  s.one_submit = asked;
  if (asked == 0) {
    // A missing condition is named before the platform: "auto" under Wine without a submit thread
    // says "no frame batch or no submit thread", and "not Wine" appears only when both conditions
    // hold.
    const char* why = raw != "auto" ? "" : !allowed ? ", no frame batch or no submit thread" : ", not Wine";
    s.line = strf("one_submit off (%s%s)", raw.c_str(), why);
    return s;
  }
  s.line = strf("one_submit %s (%s): batch flushes still queued at the present go in its vkQueueSubmit2 (%s), hold "
                "%lld ms",
                asked == 2 ? "split" : "on", raw.c_str(), asked == 2 ? "own VkSubmitInfo2" : "one VkSubmitInfo2",
                static_cast<long long>(s.hold_ns / 1000000));
  return s;
}

}  // namespace detail

bool bring_up(gfx::Device& device, gfx::Renderer* renderer, FrameLimiter* limiter, bool keep_aspect) {
  std::lock_guard hold(g_install_mu);
  // A repeated call succeeds only for the device already in use, and it leaves the renderer,
  // limiter and aspect setting of the first call as they were.
  if (Gpu* g = gpu_if()) return g->device == &device;

  auto g = std::make_unique<Gpu>();
  g->device = &device;
  g->renderer = renderer;
  g->limiter = limiter;
  g->keep_aspect = keep_aspect;
  decide_settings(*g);
  // Published only once the timeline and the slots exist, and a failure
  // takes down everything it made: no reader ever holds a record that
  // goes away under it.
  if (!make_objects(*g)) {
    destroy_vulkan_objects(*g);
    return false;
  }

  // These hooks go in before the record is published; until then backlog() and the gauge readers
  // find no record and answer 0.
  if (ft::on()) gfx::lowlat_set_backlog_fn(backlog);
  gfx::lowlat_set_gpu_wait_fn(gpu_wait_frames);
  static std::once_flag report_once;
  std::call_once(report_once, [] { diag_add_report(gpu_report, true); });
  // Registered on every bring-up, as tear_down removes them, while the report above is added once
  // per process. The lambda copies the member pointer and keeps no reference to the table row.
  for (const CounterGauge& c : kCounterGauges)
    gauge_register(c.name, [member = c.member] { return static_cast<int64_t>(counter_or_zero(member)); });
  register_hitch_once();

  // From here the published raw pointer owns the record, and tear_down deletes it. The release
  // stores let a thread that loads the pointer with acquire see everything written to the record
  // before them.
  Gpu* record = g.release();
  detail::published_counters.store(&record->counters, std::memory_order_release);
  detail::published_gpu.store(record, std::memory_order_release);
  set_format_guard_device(&device);
  // The threads start after publication because code running on them reaches the record through
  // gpu_if().
  start_submit_thread(*record);
  gfx::temporal_set_splitter({split_prepare, split_recording, submit_recorded});
  gfx::temporal_metalfx_set_splitter_source(gfx::temporal_splitter);
  start_render_thread(*record);
  init_present_pass(*record);

  logf(LogLevel::info, kBringupTag, "NVN back end up on %s (%u submission slots, timeline semaphore, host-memory import %s)",
       device.props.deviceName, kSlotCount, device.host_memory_import ? "available" : "NOT available");
  return true;
}

void tear_down() {
  // Held to the end, so a bring_up on another thread waits until the old record is gone. Without a
  // record the call returns at once.
  std::lock_guard hold(g_install_mu);
  Gpu* g = gpu_if();
  if (!g) return;
  for (const CounterGauge& c : kCounterGauges) gauge_unregister(c.name);

  // Runs while the render thread is still alive, so it has to come before stopping is set below.
  run_on_render_thread([g] {
    {
      std::lock_guard hold(g->present_mu);
      g->last_window.reset();
    }
    // Queued submissions go out first, then the last recorded serial is waited for, and only then
    // is finished work retired. The destruction that follows relies on the GPU being done.
    submit_drain();
    wait_serial_blocking(g->recorded);
    retire();
    // The temporal back end records through the splitter; it goes first.
    gfx::temporal_shutdown();
    gfx::temporal_set_splitter({});
    // The pools' buffers over guest memory go before anything that names them.
    pool_shutdown();
    // The hook is optional, like compiles_in_flight.
    if (upper_calls().shutdown) upper_calls().shutdown();
    drain_pending_destroy();
    // A destroy function may itself queue further destruction, so one pass is not enough. The loop
    // ends only when deferred has run empty and pending_destroy is then found empty too.
    for (;;) {
      while (!g->deferred.empty()) {
        // Moved out and popped before the call, since the function may add to the same queue while
        // it runs.
        std::function<void()> fn = std::move(g->deferred.front().fn);
        g->deferred.pop_front();
        deferred_destroy_gauge().sub();
        fn();
      }
      {
        std::lock_guard hold_destroy(g->destroy_mu);
        if (g->pending_destroy.empty()) break;
      }
      drain_pending_destroy();
    }
    g->present_pass.shutdown();
    g->present_pass_ok = false;
    g->output_pass.shutdown();
    g->output_pass_ok = false;
  });

  {
    // Set under the mutex that goes with queue_cv: a waiter between testing the flag and going to
    // sleep would otherwise miss the notify and the join below would hang.
    std::lock_guard hold_queue(g->queue_mu);
    g->stopping = true;
  }
  g->queue_cv.notify_all();
  if (g->render_thread.joinable()) g->render_thread.join();
  // The submit thread ends after the render thread, which can hand it work until it has been
  // joined.
  if (g->worker) {
    g->park.release_all();
    g->worker->stop_and_join();
  }

  set_format_guard_device(nullptr);
  // The timeline wait above covers recorded serials only; this one covers whatever else the queue
  // holds, before the pools and the semaphore are destroyed.
  g->device->wait_idle();
  destroy_vulkan_objects(*g);
  // Cleared before the delete, so later gpu_if() calls find no record. A pointer fetched earlier
  // must not be used past this point.
  detail::published_counters.store(nullptr, std::memory_order_release);
  detail::published_gpu.store(nullptr, std::memory_order_release);
  delete g;
}

// device(), vkdev() and counters() dereference the record without a test and may be called only
// while the back end is up. The accessors for the renderer, limiter, aspect and labels answer null
// or false instead.
gfx::Device* device() { return gpu_if()->device; }
VkDevice vkdev() { return gpu_if()->device->device; }
gfx::Renderer* renderer() {
  Gpu* g = gpu_if();
  return g ? g->renderer : nullptr;
}
FrameLimiter* limiter() {
  Gpu* g = gpu_if();
  return g ? g->limiter : nullptr;
}
bool keep_aspect() {
  Gpu* g = gpu_if();
  return g && g->keep_aspect;
}
bool debug_labels() {
  Gpu* g = gpu_if();
  return g && g->device->debug_utils;
}
bool set_reuse_on() {
  // Read once, at the first call; a later change of the setting has no effect in this process.
  static const bool on = setting(keys::kNvnSetReuse);
  return on;
}
void set_window_modes(int origin_mode, int depth) {
  g_origin_mode.store(origin_mode, std::memory_order_relaxed);
  g_depth_mode.store(depth, std::memory_order_relaxed);
}
int window_origin_mode() { return g_origin_mode.load(std::memory_order_relaxed); }
int depth_mode() { return g_depth_mode.load(std::memory_order_relaxed); }

// Nanoseconds since the first call plus one second, so the result is never 0: a call 2 ms after
// the base gives 1002000000.
uint64_t timestamp_ns() {
  static const auto base = std::chrono::steady_clock::now();
  const auto since = std::chrono::steady_clock::now() - base;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) + 1000000000ull;
}

bool on_render_thread() {
  Gpu* g = gpu_if();
  if (!g) return false;
  const pthread_t id = g->render_thread_id.load(std::memory_order_acquire);
  // An id of 0 means the render thread has not stored its own yet, and then no thread counts as
  // the render thread.
  return id != 0 && pthread_equal(id, pthread_self());
}

Counters* counters() { return &gpu_if()->counters; }

}  // namespace zolt::nvn::gpu
