// Recording one job into a submission slot, the Frame's upload space,
// staging buffers and descriptor sets, pass timestamps, barriers, and the
// deferred destruction of GPU objects.
#include <exception>
#include <map>

#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/log.h"
#include "core/split.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/upper_calls.h"

namespace zolt::nvn::gpu {
namespace {

// Turns a render job into a recorded command buffer. submit_on_render_thread takes the next slot
// of a ring, waits until the GPU has finished with its previous use, resets what that use held,
// records the job through a Frame and adds the slot to the batch to be flushed. Serials tie this
// together: they order the jobs, tell waiters when work is done and decide when a deferred
// destruction may run. Memory and descriptor sets a job takes from its Frame belong to the slot
// and last until the slot comes round again.
constexpr const char* kRecordingTag = "nvn.gpu";
// Smaller requests are rounded up to this size when the buffer is created.
constexpr uint64_t kMinStaging = 256;
constexpr uint32_t kSplitBarrierCounter = 4;

// Staging buffers carry every usage a slice might be put to, so a caller need not say in advance
// whether it holds vertices, indices, uniforms or copy data.
constexpr VkBufferUsageFlags kUploadUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;

// The replay sets it at each submission; it lives here because the core records the barriers.
std::atomic<bool> g_narrow_barriers{false};
GaugeCounter g_barriers_img("nvn.cnt.barriers_img");
GaugeCounter g_barriers_mem("nvn.cnt.barriers_mem");

// A job that does not run still completes its serial, so waiters return.
void drop_job(Gpu& g, uint64_t serial) {
  // Serial 0 means the caller owns no serial, so there is nobody to release.
  if (serial == 0) return;
  if (g.recorded < serial) g.recorded = serial;
  raise(g.recorded_atomic, serial);
  raise(g.completed, serial);
}

// Remembers the zone of each label, so a label seen before costs a map lookup and does not
// register again. The lock covers both lookup and insertion.
uint16_t pass_zone(const std::string& label) {
  static std::mutex mu;
  static std::map<std::string, uint16_t> ids;
  std::lock_guard hold(mu);
  auto it = ids.find(label);
  if (it != ids.end()) return it->second;
  const uint16_t id = ft::zone_id(("gp:" + label).c_str());
  ids.emplace(label, id);
  return id;
}

// The GPU times of the slot's previous submission, read without waiting.
void read_gpu_times(Gpu& g, Slot& s) {
  // Nanoseconds per timestamp tick: 25,000 ticks at a period of 40 make 1,000,000 ns, or 1 ms.
  const double period = g.device->props.limits.timestampPeriod;
  if (s.ts_written && g.timestamp_pool) {
    // Cleared before the read, so a result that is not ready is dropped and not tried again.
    s.ts_written = false;
    uint64_t ts[2] = {};
    if (vkGetQueryPoolResults(g.device->device, g.timestamp_pool, 2 * s.index, 2, sizeof ts, ts, sizeof(uint64_t),
                              VK_QUERY_RESULT_64_BIT) == VK_SUCCESS &&
        ts[1] >= ts[0]) {
      static const uint16_t zone = ft::zone_id("gpu.exec");
      // GPU ticks and the CPU clock have different origins, so only the length comes from the GPU;
      // the event is placed at the CPU time when recording began.
      ft::event(zone, s.cpu_begin_ns, s.cpu_begin_ns + static_cast<uint64_t>((ts[1] - ts[0]) * period),
                static_cast<uint32_t>(s.serial));
    }
  }
  // A pass is the distance between two stamps, so a single stamp gives nothing to report.
  if (s.pass_count < 2 || !g.pass_pool) return;
  const uint32_t n = s.pass_count < kPassStampsPerSlot ? s.pass_count : kPassStampsPerSlot;
  std::vector<uint64_t> ts(n);
  if (vkGetQueryPoolResults(g.device->device, g.pass_pool, kPassStampsPerSlot * s.index, n, n * sizeof(uint64_t),
                            ts.data(), sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
    return;
  uint64_t at = s.cpu_begin_ns;
  // Label i names the stretch that ends at stamp i. With a period of 1 and stamps "(start)" 1000,
  // "A" 1500 and "tail" 1700, A gets 500 ns and tail 200 ns, laid end to end. The first label
  // names no stretch.
  for (uint32_t i = 1; i < n && i < s.pass_labels.size(); ++i) {
    // Stamps that run backwards count as zero length; the unsigned difference would otherwise be
    // enormous.
    const uint64_t len = ts[i] > ts[i - 1] ? static_cast<uint64_t>((ts[i] - ts[i - 1]) * period) : 0;
    ft::event(pass_zone(s.pass_labels[i].label), at, at + len, s.pass_labels[i].value);
    at += len;
  }
}

// Makes the slot empty for its next job. The GPU must have finished the slot's previous
// submission, since command buffers, descriptor sets and staging memory are all taken back here.
void reset_slot(Gpu& g, Slot& s) {
  gfx::Device& dev = *g.device;
  s.pass_count = 0;
  s.pass_labels.clear();
  retire();
  vkResetCommandPool(dev.device, s.pool, 0);
  s.current_cmd = s.cmd;
  s.spare_used = 0;
  s.wait_semaphore = VK_NULL_HANDLE;
  s.wait_value = 0;
  // Resetting a pool frees all its sets at once. The pools themselves stay with the slot, so later
  // jobs start with as many as earlier ones needed.
  for (VkDescriptorPool p : s.set_pools) vkResetDescriptorPool(dev.device, p, 0);
  vk_gauge_descriptor_sets().sub(static_cast<int64_t>(s.sets_allocated));
  s.sets_allocated = 0;
  s.next_set_pool = 0;
  s.upload_cursor = 0;
  for (gfx::Buffer& b : s.staging) dev.destroy_buffer(b);
  s.staging.clear();
}

// Opens the command buffer and starts the timing queries. It is also run a second time after a job
// has thrown, so it resets the pass labels and count itself.
void begin_recording(Gpu& g, Slot& s, Frame& frame) {
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(frame.cmd, &begin);
  if (g.pass_pool) {
    // Queries must be reset before they are written again. Each slot owns a fixed range of the
    // pool, so this leaves the stamps of other slots alone.
    vkCmdResetQueryPool(frame.cmd, g.pass_pool, kPassStampsPerSlot * s.index, kPassStampsPerSlot);
    s.pass_labels.clear();
    s.pass_count = 0;
    gpass_stamp(frame, "(start)", 0);
  }
  if (g.timestamp_pool) {
    vkCmdResetQueryPool(frame.cmd, g.timestamp_pool, 2 * s.index, 2);
    vkCmdWriteTimestamp(frame.cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, g.timestamp_pool, 2 * s.index);
    s.ts_written = true;
    s.cpu_begin_ns = ft::now_ns();
  }
}

// Runs the job; when it throws, what it recorded is thrown away and the
// command buffer starts again empty, so the slot still carries its serial
// to the queue and everyone waiting on it returns.
void run_recording_job(Gpu& g, Slot& s, Frame& frame, const Job& job) {
  // The message is copied into text because the exception object is gone once its handler ends,
  // while the log line comes after it.
  const char* what = nullptr;
  std::string text;
  try {
    job(frame);
    return;
  } catch (const std::exception& e) {
    text = e.what();
    what = text.c_str();
  } catch (...) {
    what = "an exception that is not a standard one";
  }
  logf(LogLevel::error, kRecordingTag, "render job threw: %s", what);
  // Drops the commands of all buffers from this pool. Staging buffers and descriptor sets the job
  // took stay with the slot until its next reset.
  vkResetCommandPool(g.device->device, s.pool, 0);
  s.current_cmd = s.cmd;
  s.spare_used = 0;
  // A semaphore wait asked for by the abandoned job must not hold up the empty submission that
  // replaces it.
  s.wait_semaphore = VK_NULL_HANDLE;
  s.wait_value = 0;
  s.ts_written = false;
  // The job may have left the frame on another command buffer, so recording goes back to the
  // slot's first one.
  frame.cmd = s.cmd;
  begin_recording(g, s, frame);
}

// Blocks until the whole queue is idle. The queue lock is held across both calls because Vulkan
// requires access to a queue to be serialised, for the wait as well as for the submit.
void submit_alone_and_wait(Gpu& g, VkCommandBuffer cmd) {
  VkCommandBufferSubmitInfo cb{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  cb.commandBuffer = cmd;
  VkSubmitInfo2 info{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  info.commandBufferInfoCount = 1;
  info.pCommandBufferInfos = &cb;
  const uint64_t t0 = hitch_ticks();
  std::lock_guard hold(g.device->queue_mutex);
  const uint64_t t1 = hitch_ticks();
  hitch_phase_add(kHitchLockWaits, t1 - t0);
  VkResult r = vkQueueSubmit2(g.device->queue, 1, &info, VK_NULL_HANDLE);
  // The wait is skipped when the submit failed, so the result noted below is that of the first
  // call to fail.
  if (r == VK_SUCCESS) r = vkQueueWaitIdle(g.device->queue);
  hitch_phase_add(kHitchSubmit, hitch_ticks() - t1);
  g.device->note_result(r, "vkQueueSubmit2 (NVN debug)");
}

// Returns an empty buffer on failure, which callers detect by its null handle. The logged size is
// the one asked for, before rounding up.
gfx::Buffer make_staging(Gpu& g, uint64_t bytes, uint64_t logged) {
  gfx::Buffer b;
  if (g.device->create_buffer(bytes < kMinStaging ? kMinStaging : bytes, kUploadUsage, gfx::MemoryUse::Upload, &b,
                              "nvn staging") != VK_SUCCESS) {
    logf(LogLevel::error, kRecordingTag, "staging buffer of %llu bytes failed", static_cast<unsigned long long>(logged));
    return {};
  }
  return b;
}

VkDescriptorPool make_set_pool(Gpu& g) {
  static const VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 65536},        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8192},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 65536}, {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 4096},
      {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1024},    {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1024},
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 65536},
  };
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  info.maxSets = 16384;
  // Must equal the number of entries in the sizes table above.
  info.poolSizeCount = 7;
  info.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (vkCreateDescriptorPool(g.device->device, &info, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_descriptor_pools().add();
  return pool;
}

// Makes sure next_set_pool names an existing pool. The index moves past the end by at most one, so
// adding a single pool is enough.
bool ensure_set_pool(Gpu& g, Slot& s) {
  if (s.next_set_pool < s.set_pools.size()) return true;
  VkDescriptorPool pool = make_set_pool(g);
  if (!pool) return false;
  s.set_pools.push_back(pool);
  return true;
}

void count_barrier() {
  if (ft::split_on()) ++ft::g_split_cnt[kSplitBarrierCounter];
}

struct Masks {
  VkPipelineStageFlags2 stage;
  VkAccessFlags2 access;
};

constexpr VkPipelineStageFlags2 kShaderStages = VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT |
                                                VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkPipelineStageFlags2 kDepthTests =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;

// Infers from the old layout which work has to finish first. Layouts that are only read give no
// access mask: there is no write to make available, and waiting for the stages is enough to keep a
// later write from overtaking the reads. An undefined layout drops the contents but still waits
// for all earlier commands.
Masks narrow_source(VkImageLayout layout) {
  switch (layout) {
    case VK_IMAGE_LAYOUT_UNDEFINED:
      return {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE};
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
      return {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
      return {kDepthTests, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
      return {kShaderStages | kDepthTests, VK_ACCESS_2_NONE};
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
      return {kShaderStages, VK_ACCESS_2_NONE};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
      return {VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_NONE};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
      return {VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT};
    default:  // general and every other layout
      return {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT};
  }
}

constexpr Masks kDefaultDestination{VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                    VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT};

// The counterpart for the new layout: the stages that must wait and the accesses that must see the
// earlier writes. Attachment layouts include reads as well as writes, since blending and depth
// tests read what is already there.
Masks narrow_destination(VkImageLayout layout) {
  switch (layout) {
    case VK_IMAGE_LAYOUT_UNDEFINED:
    case VK_IMAGE_LAYOUT_GENERAL:
      return kDefaultDestination;
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
      return {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
              VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
      return {kDepthTests,
              VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
      return {kShaderStages | kDepthTests,
              VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT};
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
      return {kShaderStages, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
      return {VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
      return {VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT};
    default:
      return kDefaultDestination;
  }
}

}  // namespace

// Records and queues one job, and returns the serial it ran under. A non-zero serial was reserved
// by the caller and is completed even when the job cannot run. With 0 the job takes a new serial
// if no queued job is ahead of it; otherwise it runs at once under the last recorded serial and is
// waited for here.
uint64_t submit_on_render_thread(const Job& job, uint64_t serial) {
  Gpu& g = *gpu_if();
  static const uint16_t zone_replay = ft::zone_id("replay");
  static const uint16_t zone_acquire = ft::zone_id("slot.acquire");
  static const uint16_t zone_setup = ft::zone_id("rp.cbsetup");
  static const uint16_t zone_end = ft::zone_id("rp.cbend");
  ft::Scope replay(zone_replay);
  HitchTimer hitch{kHitchReplay, hitch_ticks()};
  const uint64_t start_ns = steady_ns();
  const uint64_t split0 = ft::split_on() ? ft::ticks() : 0;
  struct SplitReplay {
    uint64_t t0;
    ~SplitReplay() {
      if (t0) ft::g_split_ticks[ft::kSplitReplay] += ft::ticks() - t0;
    }
  } split{split0};

  if (device_lost(g)) {
    drop_job(g, serial);
    return serial;
  }
  // Slots are used in strict rotation, so the next one is the one used longest ago.
  Slot& s = g.slots[g.next_slot];
  g.next_slot = (g.next_slot + 1) % kSlotCount;
  bool signals = true;
  {
    ft::Scope setup(zone_setup);
    {
      ft::Scope acquire(zone_acquire, 0, 20000);
      bool ok = false;
      {
        HitchTimer wait{kHitchGpuSlotWait, hitch_ticks()};
        // Blocks while the GPU still works on the slot's last job; this is what bounds how far
        // recording can run ahead.
        ok = wait_serial_blocking(s.serial);
      }
      if (!ok) {
        drop_job(g, serial);
        return serial;
      }
      // The timings must be read before the reset, which clears the pass count and labels they
      // depend on.
      read_gpu_times(g, s);
      reset_slot(g, s);
    }
    if (serial == 0) {
      std::lock_guard hold(g.queue_mu);
      // With 7 issued and 7 recorded nothing is queued and the job becomes 8. With 9 issued and 7
      // recorded, 8 and 9 are already promised, so the job borrows 7 and signals nothing.
      if (g.issued.load() == g.recorded) {
        serial = g.issued.fetch_add(1) + 1;
      } else {
        // Queued jobs already own higher serials: taking one now would
        // break serial order.
        signals = false;
        serial = g.recorded;
      }
    }
    // From here until it is cleared, destructions handed over are tagged with this serial, so an
    // object the job has used outlives the job's own submission.
    g.recording_serial = serial;
  }
  Frame frame{s.cmd, serial, &s};
  begin_recording(g, s, frame);

  // These three values are put back after the job, so whatever was current before the call is
  // current again.
  Frame* saved_frame = g.current_frame;
  const bool saved_signals = g.frame_signals;
  const VkCommandBuffer saved_split = g.split_next;
  g.current_frame = &frame;
  g.frame_signals = signals;
  g.split_next = VK_NULL_HANDLE;
  run_recording_job(g, s, frame, job);
  g.current_frame = saved_frame;
  g.frame_signals = saved_signals;
  g.split_next = saved_split;

  ft::Scope end(zone_end);
  // Closes the last pass, which would otherwise have no end stamp and go unreported.
  if (g.pass_pool) gpass_stamp(frame, "tail", 0);
  // The second query of the slot's pair: slot 3 uses queries 6 and 7.
  if (g.timestamp_pool)
    vkCmdWriteTimestamp(frame.cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, g.timestamp_pool, 2 * s.index + 1);
  vkEndCommandBuffer(frame.cmd);
  s.current_cmd = frame.cmd;

  if (signals) {
    // From now on the slot is busy until this serial completes; its next use waits for it.
    s.serial = serial;
    g.recorded = serial;
    g.recorded_atomic.store(serial, std::memory_order_release);
    g.recording_serial = 0;
    g.batch.push_back(&s);
    // A waiter's request may have been cleared by a flush that started
    // before this serial was recorded: it still holds.
    const uint64_t target = g.flush_target.load();
    // Flushes when the batch is full or when this job reaches a serial somebody waits for. With a
    // target of 12 and 9 flushed, serial 11 may stay in the batch, while 12 goes out at once even
    // if the batch has room.
    if (g.batch.size() >= g.batch_limit || (serial >= target && g.flushed < target)) flush_batch();
    g.job_ns_total.fetch_add(steady_ns() - start_ns, std::memory_order_relaxed);
  } else {
    // Jobs recorded earlier are still only in the batch and must go ahead of this one.
    flush_batch();
    // Earlier batches may still sit in the submit thread: they reach the
    // queue first, so that this job's work follows theirs.
    submit_drain();
    submit_alone_and_wait(g, frame.cmd);
    g.recording_serial = 0;
    // The queue has been waited idle, so the slot has nothing outstanding, and its start and end
    // stamps are not reported as the time of a serial it did not own.
    s.serial = 0;
    s.ts_written = false;
  }
  return serial;
}

// Cuts slices one after another from the slot's upload buffer, with align a power of two. With the
// cursor at 100 and align 256, the slice starts at 256, and 64 bytes move the cursor to 320. A
// request that does not fit gets a staging buffer of its own and leaves the cursor alone. An empty
// slice means that allocation failed.
UploadSlice gpu::Frame::upload(uint64_t size, uint64_t align) {
  // An align of 0 would turn the mask into 0 and place every slice at offset 0, over earlier data.
  if (align == 0) align = 16;
  const uint64_t offset = (slot->upload_cursor + align - 1) & ~(align - 1);
  if (offset + size <= kUploadBytes) {
    slot->upload_cursor = offset + size;
    return {slot->upload.buffer, offset, static_cast<uint8_t*>(slot->upload.mapped) + offset, size};
  }
  Gpu& g = *gpu_if();
  gfx::Buffer b = make_staging(g, align + size, align + size);
  if (!b.buffer) return {};
  slot->staging.push_back(b);
  // The slice reports the padded size, which is larger than the size requested.
  return {b.buffer, 0, b.mapped, align + size};
}

// Gives the request a buffer to itself, which the slot owns and destroys at its next reset. The
// slice keeps the requested size even where the buffer was rounded up.
UploadSlice gpu::Frame::staging(uint64_t size) {
  Gpu& g = *gpu_if();
  gfx::Buffer b = make_staging(g, size, size);
  if (!b.buffer) return {};
  slot->staging.push_back(b);
  return {b.buffer, 0, b.mapped, size};
}

// Ownership passes to the slot, which destroys the buffer at its next reset; the caller must not
// destroy it too.
UploadSlice gpu::Frame::adopt_staging(gfx::Buffer buffer) {
  slot->staging.push_back(buffer);
  return {buffer.buffer, 0, buffer.mapped, buffer.size};
}

// Takes a set from the current pool and, if that fails, from the next one, created when needed.
// Sets are not freed singly; they go back when the slot is reset. Returns null when the second try
// fails as well.
VkDescriptorSet gpu::Frame::alloc_set(VkDescriptorSetLayout layout) {
  Gpu& g = *gpu_if();
  Slot& s = *slot;
  if (!ensure_set_pool(g, s)) return VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  info.descriptorSetCount = 1;
  info.pSetLayouts = &layout;
  info.descriptorPool = s.set_pools[s.next_set_pool];
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(g.device->device, &info, &set) != VK_SUCCESS) {
    // A failed allocation is taken as a full pool. The index stays moved on, so later sets in this
    // slot skip that pool.
    ++s.next_set_pool;
    if (!ensure_set_pool(g, s)) return VK_NULL_HANDLE;
    info.descriptorPool = s.set_pools[s.next_set_pool];
    if (vkAllocateDescriptorSets(g.device->device, &info, &set) != VK_SUCCESS) {
      ++s.next_set_pool;
      return VK_NULL_HANDLE;
    }
  }
  g.counters.descriptor_sets.fetch_add(1, std::memory_order_relaxed);
  // Counted so that reset_slot can lower the gauge by exactly what was added here.
  ++s.sets_allocated;
  vk_gauge_descriptor_sets().add();
  return set;
}

bool gpass_on() {
  Gpu* g = gpu_if();
  return g && g->pass_pool;
}

// Marks the end of the pass called label, once the commands before it have finished. Without a
// pass pool or a slot it does nothing, and stamps beyond the slot's share of queries are dropped.
void gpass_stamp(Frame& frame, const char* label, uint32_t value) {
  Gpu* g = gpu_if();
  if (!g || !g->pass_pool || !frame.slot) return;
  Slot& s = *frame.slot;
  if (s.pass_count >= kPassStampsPerSlot) return;
  vkCmdWriteTimestamp2(frame.cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g->pass_pool,
                       kPassStampsPerSlot * s.index + s.pass_count);
  // Label and count advance together, so a label's position is also its query's position in the
  // slot's range.
  s.pass_labels.push_back({label, value});
  ++s.pass_count;
}

void set_narrow_barriers(bool on) { g_narrow_barriers.store(on, std::memory_order_relaxed); }

// Moves the given mips and layers from one layout to another. By default it waits for all earlier
// commands and blocks all later ones; in narrow mode the two layouts pick the stages, so colour
// attachment to shader read only makes shader stages wait for colour output. That holds only if
// the image was really used as its old layout suggests.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                   uint32_t aspect_mask, uint32_t base_mip, uint32_t mip_count, uint32_t base_layer,
                   uint32_t layer_count) {
  Masks src{VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT};
  Masks dst = kDefaultDestination;
  if (g_narrow_barriers.load(std::memory_order_relaxed)) {
    src = narrow_source(old_layout);
    dst = narrow_destination(new_layout);
  }
  VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = src.stage;
  b.srcAccessMask = src.access;
  b.dstStageMask = dst.stage;
  b.dstAccessMask = dst.access;
  b.oldLayout = old_layout;
  b.newLayout = new_layout;
  // Both families are ignored, so the barrier changes layout without transferring queue ownership.
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {aspect_mask, base_mip, mip_count, base_layer, layer_count};
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dep);
  g_barriers_img.add();
  count_barrier();
}

// Makes all earlier writes visible to all later commands, for buffers and images alike and without
// a layout change. The narrow setting has no effect on it.
void memory_barrier(VkCommandBuffer cmd) {
  VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dep);
  g_barriers_mem.add();
  count_barrier();
}

// Queues fn until the GPU has passed the work that may use the object. The list is guarded by its
// own lock, and no serial is attached yet. With no Gpu there is no such work to wait for, so fn
// runs at once.
void defer_destroy(std::function<void()> fn) {
  Gpu* g = gpu_if();
  if (!g) {
    fn();
    return;
  }
  std::lock_guard hold(g->destroy_mu);
  g->pending_destroy.push_back(std::move(fn));
  deferred_destroy_gauge().add();
}

void drain_pending_destroy() {
  Gpu& g = *gpu_if();
  std::list<std::function<void()>> taken;
  {
    std::lock_guard hold(g.destroy_mu);
    // Swapping the list out keeps the lock short and leaves the tagging outside it.
    taken.swap(g.pending_destroy);
  }
  // The newest serial that can refer to the object: with 20 recorded and 21 being recorded, the
  // tag is 21; between jobs it is 20.
  const uint64_t tag = g.recording_serial ? g.recording_serial : g.recorded;
  for (auto& fn : taken) g.deferred.push_back({tag, std::move(fn)});
}

// Runs the destructions whose serial has completed, from the front, and stops at the first that
// has not. With 20 completed and tags 19, 20 and 21 waiting, the first two run.
void retire() {
  Gpu& g = *gpu_if();
  drain_pending_destroy();
  poll(g);
  const uint64_t done = g.completed.load(std::memory_order_acquire);
  while (!g.deferred.empty() && g.deferred.front().serial <= done) {
    // The entry leaves the list before it runs, so fn may itself queue or retire destructions
    // without meeting its own entry.
    std::function<void()> fn = std::move(g.deferred.front().fn);
    g.deferred.pop_front();
    deferred_destroy_gauge().sub();
    fn();
  }
}

void destroy_texture_gpu(TextureGpu* gpu) {
  if (!gpu) return;
  const auto destroy = upper_calls().texture_gpu_destroy;
  if (!destroy) return;
  if (!gpu_if()) {
    destroy(gpu);
    return;
  }
  // The function pointer is captured with the texture, so the delayed call does not look it up
  // again.
  defer_destroy([gpu, destroy] { destroy(gpu); });
}

}  // namespace zolt::nvn::gpu
