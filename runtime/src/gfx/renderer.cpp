// The renderer's frame loop: creation, the frame slots, opening and
// closing a frame, the one submission with its present, the latency probe
// and tear-down.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/log.h"
#include "gfx/extras_state.h"
#include "gfx/keys.h"
#include "gfx/picture_vk.h"
#include "gfx/renderer_impl.h"
#include "gfx/vk_gauges.h"
#include "window/platform.h"

namespace zolt::gfx {
namespace {

constexpr const char* kRendererTag = "gfx";
// A fence wait wakes this often to see whether a failed submission left it orphaned.
constexpr uint64_t kFencePollNs = 50'000'000;

constinit std::atomic<detail::RendererFactory> g_renderer_factory{nullptr};
constinit std::atomic<void (*)(int*, int*)> g_window_size{nullptr};

uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

using picture::image_barrier;

constexpr VkPipelineStageFlags2 kColourOut = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
constexpr VkAccessFlags2 kColourRW = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;

VkSemaphoreSubmitInfo semaphore_info(VkSemaphore s, uint64_t value, VkPipelineStageFlags2 stage) {
  VkSemaphoreSubmitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  info.semaphore = s;
  info.value = value;
  info.stageMask = stage;
  return info;
}

}  // namespace

void detail::set_renderer_factory(RendererFactory renderer) {
  g_renderer_factory.store(renderer, std::memory_order_release);
}

void detail::set_window_size_query(void (*query)(int* width, int* height)) {
  g_window_size.store(query, std::memory_order_release);
}

void window_pixel_size(int* width, int* height) {
  if (const auto query = g_window_size.load(std::memory_order_acquire)) return query(width, height);
  platform::pixel_size(width, height);
}

std::unique_ptr<Renderer> Renderer::create(Device& device, const RendererDesc& desc, std::string* error) {
  if (const auto factory = g_renderer_factory.load(std::memory_order_acquire)) return factory(device, desc, error);

  std::unique_ptr<Renderer> r(new Renderer);
  r->impl_ = std::make_unique<Impl>(device);
  Impl& m = *r->impl_;
  const int64_t fif = setting(keys::kGfxFramesInFlight, desc.frames_in_flight);
  m.frames_in_flight = static_cast<uint32_t>(fif);
  PresentMode mode = desc.present_mode;
  const std::string word = setting(keys::kGfxPresentMode);
  if (!word.empty() && !parse_present_mode(word.c_str(), &mode))
    logf(LogLevel::warning, kRendererTag, "unknown [gfx] present_mode '%s'", word.c_str());
  m.requested_mode = mode;
  m.mode = mode;
  m.headless = device.surface == VK_NULL_HANDLE;
  m.headless_w = desc.width;
  m.headless_h = desc.height;

  m.decide_output();
  m.low_latency = std::make_unique<gfx::LowLatency>(device);
  gfx::lowlat_set(m.low_latency.get());

  const auto fail = [&](const char* why) -> std::unique_ptr<Renderer> {
    if (error) *error = why;
    return nullptr;  // the destructor takes down what was made
  };
  if (!m.create_slots()) return fail("could not create the frame slots");

  int w = static_cast<int>(m.headless_w), h = static_cast<int>(m.headless_h);
  if (!m.headless) window_pixel_size(&w, &h);
  if (!m.headless && (w <= 0 || h <= 0)) {
    m.recreate_needed = true;
    m.seen_w = w, m.seen_h = h;
    return r;
  }
  if (!m.recreate(static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))))
    return fail("could not create the swapchain");
  m.seen_w = w, m.seen_h = h;
  return r;
}

Renderer::Renderer() = default;

Renderer::~Renderer() {
  if (!impl_) return;
  impl_->destroy_all();
  if (gfx::lowlat() == impl_->low_latency.get()) gfx::lowlat_set(nullptr);
}

bool Renderer::Impl::create_slots() {
  slots.clear();
  for (uint32_t i = 0; i < frames_in_flight; ++i) {
    slots.push_back(std::make_unique<Slot>());
    Slot& s = *slots.back();
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.queueFamilyIndex = device.queue_family;
    if (vkCreateCommandPool(device.device, &pool, nullptr, &s.pool) != VK_SUCCESS) return false;
    vk_gauge_command_pools().add();
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = s.pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device.device, &alloc, &s.cmd) != VK_SUCCESS) return false;
    vk_gauge_command_buffers().add();
    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (vkCreateFence(device.device, &fence, nullptr, &s.fence) != VK_SUCCESS) return false;
    vk_gauge_fences().add();
    VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (vkCreateSemaphore(device.device, &sem, nullptr, &s.acquired) != VK_SUCCESS) return false;
    vk_gauge_semaphores().add();
    if (device.timestamp_bits != 0) {
      VkQueryPoolCreateInfo q{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
      q.queryType = VK_QUERY_TYPE_TIMESTAMP;
      q.queryCount = 2;
      if (vkCreateQueryPool(device.device, &q, nullptr, &s.queries) != VK_SUCCESS) return false;
      vk_gauge_query_pools().add();
    }
  }
  return true;
}

void Renderer::Impl::destroy_all() {
  if (device.device == VK_NULL_HANDLE) return;
  device.wait_idle();
  probe_stop = true;
  if (probe_thread.joinable()) probe_thread.join();
  if (probe_semaphore) {
    vkDestroySemaphore(device.device, probe_semaphore, nullptr);
    vk_gauge_semaphores().sub();
    probe_semaphore = VK_NULL_HANDLE;
  }
  for (auto& sp : slots) {
    Slot& s = *sp;
    if (s.queries) vkDestroyQueryPool(device.device, s.queries, nullptr), vk_gauge_query_pools().sub();
    if (s.acquired) vkDestroySemaphore(device.device, s.acquired, nullptr), vk_gauge_semaphores().sub();
    if (s.fence) vkDestroyFence(device.device, s.fence, nullptr), vk_gauge_fences().sub();
    if (s.cmd) vk_gauge_command_buffers().sub();
    if (s.pool) vkDestroyCommandPool(device.device, s.pool, nullptr), vk_gauge_command_pools().sub();
  }
  slots.clear();
  destroy_targets();
  if (swapchain) {
    if (low_latency) low_latency->swapchain_destroyed(swapchain);
    vkDestroySwapchainKHR(device.device, swapchain, nullptr);
    vk_gauge_swapchains().sub();
    swapchain = VK_NULL_HANDLE;
  }
}

bool Renderer::Impl::wait_fence(Slot& s) {
  for (;;) {
    if (s.fence_orphaned.exchange(false, std::memory_order_acq_rel)) {
      // Nothing will signal the old fence: a fresh one, signalled, takes its place.
      vkDestroyFence(device.device, s.fence, nullptr);
      VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
      info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
      const VkResult r = vkCreateFence(device.device, &info, nullptr, &s.fence);
      if (r != VK_SUCCESS) {
        s.fence = VK_NULL_HANDLE;
        vk_gauge_fences().sub();
        logf(LogLevel::error, kRendererTag, "vkCreateFence failed (%d)", r);
        return false;
      }
      return true;
    }
    const VkResult r = vkWaitForFences(device.device, 1, &s.fence, VK_TRUE, kFencePollNs);
    if (r == VK_TIMEOUT && !device.lost) continue;  // a lost device signals nothing more
    device.note_result(r, "vkWaitForFences (present)");
    if (r == VK_SUCCESS) return true;
    if (!device.lost) logf(LogLevel::error, kRendererTag, "vkWaitForFences failed (%d)", r);
    return false;
  }
}

void Renderer::Impl::read_timestamps(Slot& s) {
  if (!s.timestamps_pending) return;
  s.timestamps_pending = false;
  uint64_t ts[2] = {};
  if (vkGetQueryPoolResults(device.device, s.queries, 0, 2, sizeof(ts), ts, sizeof(uint64_t),
                            VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
    return;
  const double ms = double(ts[1] - ts[0]) * double(device.props.limits.timestampPeriod) * 1e-6;
  if (!(ms >= 0 && ms <= 1000)) return;
  counters.gpu_ms = ms;
  const double old = counters.gpu_ms_smoothed;
  counters.gpu_ms_smoothed = old == 0 ? ms : 0.95 * old + 0.05 * ms;
}

bool Renderer::begin_frame(FrameInfo* out) {
  if (!impl_) return false;
  Impl& m = *impl_;
  const auto skip = [&] {
    m.counters.skipped.fetch_add(1, std::memory_order_relaxed);
    return false;
  };
  if (m.device.lost) return skip();
  if (m.frame_open) end_frame(nullptr);

  int w = static_cast<int>(m.headless_w), h = static_cast<int>(m.headless_h);
  if (!m.headless) {
    window_pixel_size(&w, &h);
    if (w <= 0 || h <= 0) return skip();
  }
  if (w != m.seen_w || h != m.seen_h) {
    m.recreate_needed = true;
    m.seen_w = w, m.seen_h = h;
    if (!m.recreate(uint32_t(w), uint32_t(h))) return skip();
  } else if (m.recreate_needed) {
    if (!m.recreate(uint32_t(w), uint32_t(h))) return skip();
  }
  if (m.extent_w == 0 || m.extent_h == 0 || m.targets.empty()) return skip();
  if (m.applied_kind != gfx::OutputKind::sdr8 && gfx::hdr_state().generation != m.hdr_generation)
    m.apply_hdr_metadata();

  Impl::Slot& s = *m.slots[m.slot_index];
  if (!m.wait_fence(s)) return skip();
  if (s.queries) m.read_timestamps(s);

  uint32_t index = 0;
  if (m.headless) {
    index = static_cast<uint32_t>(m.frame_counter % m.targets.size());
  } else {
    const VkResult r = vkAcquireNextImageKHR(m.device.device, m.swapchain, UINT64_MAX, s.acquired, VK_NULL_HANDLE,
                                             &index);
    m.device.note_result(r, "vkAcquireNextImageKHR");
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_ERROR_SURFACE_LOST_KHR) {
      m.recreate_needed = true;
      m.counters.out_of_date.fetch_add(1, std::memory_order_relaxed);
      return skip();
    }
    if (r == VK_SUBOPTIMAL_KHR) {
      m.recreate_needed = true;
      m.counters.out_of_date.fetch_add(1, std::memory_order_relaxed);
    } else if (r != VK_SUCCESS) {
      if (!m.device.lost) logf(LogLevel::error, kRendererTag, "vkAcquireNextImageKHR failed (%d)", r);
      return skip();
    }
  }

  vkResetFences(m.device.device, 1, &s.fence);
  vkResetCommandPool(m.device.device, s.pool, 0);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(s.cmd, &begin);
  s.queries_written = s.queries != VK_NULL_HANDLE;
  if (s.queries_written) {
    vkCmdResetQueryPool(s.cmd, s.queries, 0, 2);
    vkCmdWriteTimestamp2(s.cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, s.queries, 0);
  }
  const Impl::Target& t = m.targets[index];
  image_barrier(s.cmd, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, kColourOut, kColourRW);

  m.image_index = index;
  FrameInfo& f = m.current;
  f.cmd = s.cmd;
  f.image = t.image;
  f.view = t.view;
  f.format = static_cast<uint32_t>(m.format.load());
  f.extent = {m.extent_w, m.extent_h};
  f.slot = m.slot_index;
  f.image_index = index;
  f.frame = m.frame_counter;
  f.hdr = m.applied_kind != gfx::OutputKind::sdr8;
  m.frame_open = true;
  if (out) *out = f;
  return true;
}

Renderer::Submission::Submission() = default;
Renderer::Submission::Submission(Submission&&) noexcept = default;
Renderer::Submission& Renderer::Submission::operator=(Submission&& other) noexcept {
  if (this != &other) {
    Submission dropped(std::move(*this));
    job_ = std::move(other.job_);
  }
  return *this;
}
Renderer::Submission::~Submission() {
  if (!job_) return;
  if (!job_->ran.load(std::memory_order_acquire)) job_->impl->abandon(*job_);
  if (job_->readback.buffer) job_->impl->device.destroy_buffer(job_->readback);
}
bool Renderer::Submission::captures() const { return job_ && job_->capture; }

bool Renderer::close_frame(SubmitPrefix* prefix, Submission* out) {
  if (!impl_ || !impl_->frame_open) return false;
  Impl& m = *impl_;
  m.frame_open = false;
  if (m.device.lost) {
    if (prefix) prefix->submitted = false;
    return false;
  }
  if (m.overlay_hook) m.overlay_hook(m.current);

  auto job = std::make_unique<Submission::Job>();
  Submission::Job& j = *job;
  j.impl = &m;
  Impl::Slot& s = *m.slots[m.slot_index];
  const Impl::Target& t = m.targets[m.image_index];
  j.capture = m.capture_requested.load(std::memory_order_acquire) && m.begin_capture(&j.readback, &j.bytes_per_pixel);
  if (j.capture) {
    image_barrier(s.cmd, t.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  kColourOut, kColourRW, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy2 region{VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {m.extent_w, m.extent_h, 1};
    VkCopyImageToBufferInfo2 copy{VK_STRUCTURE_TYPE_COPY_IMAGE_TO_BUFFER_INFO_2};
    copy.srcImage = t.image;
    copy.srcImageLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    copy.dstBuffer = j.readback.buffer;
    copy.regionCount = 1;
    copy.pRegions = &region;
    vkCmdCopyImageToBuffer2(s.cmd, &copy);
    VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    host.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &host;
    vkCmdPipelineBarrier2(s.cmd, &dep);
    if (!m.headless)
      image_barrier(s.cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                    VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_NONE, 0);
  } else if (!m.headless) {
    image_barrier(s.cmd, t.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                  kColourOut, kColourRW, VK_PIPELINE_STAGE_2_NONE, 0);
  }
  if (s.queries_written) {
    vkCmdWriteTimestamp2(s.cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, s.queries, 1);
    s.timestamps_pending = true;
  }
  vkEndCommandBuffer(s.cmd);

  const uint32_t count = prefix && prefix->cmds ? prefix->count : 0;
  for (uint32_t i = 0; i < count; ++i) {
    VkCommandBufferSubmitInfo c{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    c.commandBuffer = prefix->cmds[i];
    j.prefix_cmds.push_back(c);
  }
  j.frame_cmd.commandBuffer = s.cmd;
  j.split = prefix && prefix->split && count > 0;
  if (!m.headless) {
    j.has_wait = true;
    j.wait = semaphore_info(s.acquired, 0, kColourOut);
    j.signals.push_back(semaphore_info(t.rendered, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT));
  }
  if (prefix && prefix->timeline) {
    j.timeline_signal = semaphore_info(prefix->timeline, prefix->value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    if (!j.split) j.signals.push_back(j.timeline_signal);
  }
  if (!m.headless && m.low_latency) {
    const uint64_t id = m.low_latency->present_begin();
    if (m.low_latency->backend == 1 && m.low_latency->active) j.present_id = id;
    m.probe_init();
    if (m.probe_semaphore) {
      ++m.probe_counter;
      m.probe_sims[m.probe_counter % 256].store(m.low_latency->present_sim_id(), std::memory_order_relaxed);
      j.probe_value = m.probe_counter;
      j.signals.push_back(semaphore_info(m.probe_semaphore, m.probe_counter, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT));
    }
  }
  j.slot = &s;
  j.rendered = t.rendered;
  j.swapchain = m.swapchain;
  j.image_index = m.image_index;
  s.outcome.store(0, std::memory_order_relaxed);

  m.counters.frames.fetch_add(1, std::memory_order_relaxed);
  ++m.frame_counter;
  static const bool log_fps = setting(keys::kGfxLogFps);
  if (log_fps) {
    const uint64_t now = mono_ns();
    const uint64_t frames = m.counters.frames.load(std::memory_order_relaxed);
    if (m.fps_base_ns == 0) {
      m.fps_base_ns = now, m.fps_base_frames = frames;
    } else if (now - m.fps_base_ns >= 1'000'000'000ull) {
      logf(LogLevel::info, kRendererTag, "fps %.1f, present pass GPU %.3f ms avg",
           double(frames - m.fps_base_frames) * 1e9 / double(now - m.fps_base_ns), m.counters.gpu_ms_smoothed.load());
      m.fps_base_ns = now, m.fps_base_frames = frames;
    }
  }
  m.slot_index = (m.slot_index + 1) % static_cast<uint32_t>(m.slots.size());
  *out = Submission();
  out->job_ = std::move(job);
  return true;
}

bool Renderer::submit(Submission& submission) {
  if (!submission.job_ || submission.job_->ran.load(std::memory_order_acquire)) return false;
  const bool ok = submission.job_->impl->run(*submission.job_);
  submission.job_->ran.store(true, std::memory_order_release);
  return ok;
}

void Renderer::complete(Submission& submission) {
  if (!submission.job_ || !submission.job_->capture) return;
  Submission::Job& j = *submission.job_;
  j.capture = false;
  // A submission that failed copies nothing: the request waits for the next frame.
  const bool ok = j.ran.load(std::memory_order_acquire) && impl_->wait_fence(*j.slot) &&
                  j.slot->outcome.load(std::memory_order_acquire) == 1;
  impl_->finish_capture(j.readback, j.bytes_per_pixel, ok);
  j.readback = Buffer{};
}

void Renderer::end_frame(SubmitPrefix* prefix) {
  Submission s;
  if (!close_frame(prefix, &s)) return;
  const bool ok = submit(s);
  if (prefix) prefix->submitted = ok;
  complete(s);
}

void Renderer::Impl::abandon(Submission::Job& j) {
  // The fence was reset for this frame: an empty submission signals it (and
  // takes the acquired image's semaphore), or the render thread makes it anew.
  VkSubmitInfo2 empty{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  if (j.has_wait) {
    empty.waitSemaphoreInfoCount = 1;
    empty.pWaitSemaphoreInfos = &j.wait;
  }
  VkResult r = VK_ERROR_DEVICE_LOST;
  if (!device.lost) {
    std::lock_guard hold(device.queue_mutex);
    r = vkQueueSubmit2(device.queue, 1, &empty, j.slot->fence);
  }
  if (r != VK_SUCCESS) j.slot->fence_orphaned = true;
  if (j.swapchain) recreate_needed = true;  // the acquired image is never presented
  j.slot->outcome.store(2, std::memory_order_release);
  j.ran.store(true, std::memory_order_release);
}

bool Renderer::Impl::run(Submission::Job& j) {
  VkSubmitInfo2 infos[2]{{VK_STRUCTURE_TYPE_SUBMIT_INFO_2}, {VK_STRUCTURE_TYPE_SUBMIT_INFO_2}};
  uint32_t n = 0;
  std::vector<VkCommandBufferSubmitInfo> cmds;
  if (j.split) {
    infos[0].commandBufferInfoCount = static_cast<uint32_t>(j.prefix_cmds.size());
    infos[0].pCommandBufferInfos = j.prefix_cmds.data();
    if (j.timeline_signal.semaphore) {
      infos[0].signalSemaphoreInfoCount = 1;
      infos[0].pSignalSemaphoreInfos = &j.timeline_signal;
    }
    n = 1;
    cmds.push_back(j.frame_cmd);
  } else {
    cmds = j.prefix_cmds;
    cmds.push_back(j.frame_cmd);
  }
  VkSubmitInfo2& main = infos[n++];
  main.commandBufferInfoCount = static_cast<uint32_t>(cmds.size());
  main.pCommandBufferInfos = cmds.data();
  if (j.has_wait) {
    main.waitSemaphoreInfoCount = 1;
    main.pWaitSemaphoreInfos = &j.wait;
  }
  main.signalSemaphoreInfoCount = static_cast<uint32_t>(j.signals.size());
  main.pSignalSemaphoreInfos = j.signals.data();

  static const uint16_t submit_zone = ft::zone_id("present.vk_submit");
  static const uint16_t present_zone = ft::zone_id("present.vk_present");
  Slot& s = *j.slot;
  bool ok;
  {
    std::lock_guard hold(device.queue_mutex);
    const uint64_t t0 = ft::on() ? ft::now_ns() : 0;
    const VkResult r = vkQueueSubmit2(device.queue, n, infos, s.fence);
    if (t0) ft::event(submit_zone, t0, ft::now_ns(), static_cast<uint32_t>(cmds.size() + (j.split ? j.prefix_cmds.size() : 0)));
    device.note_result(r, "vkQueueSubmit2 (present)");
    ok = r == VK_SUCCESS;
    if (ok) {
      if (j.probe_value) probe_signalled.store(j.probe_value, std::memory_order_release);
    } else if (!device.lost) {
      if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY)
        logf(LogLevel::error, kRendererTag, "vkQueueSubmit2 failed: VK_ERROR_OUT_OF_DEVICE_MEMORY (%d)", r);
      else
        logf(LogLevel::error, kRendererTag, "vkQueueSubmit2 failed (%d)", r);
      // The fence was reset for this submission: an empty one signals it (and
      // takes the acquired image's semaphore), or the render thread makes it anew.
      VkSubmitInfo2 empty{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
      if (j.has_wait) {
        empty.waitSemaphoreInfoCount = 1;
        empty.pWaitSemaphoreInfos = &j.wait;
      }
      if (vkQueueSubmit2(device.queue, 1, &empty, s.fence) != VK_SUCCESS) s.fence_orphaned = true;
      if (j.swapchain) recreate_needed = true;  // the acquired image is never presented
    }
    s.outcome.store(ok ? 1 : 2, std::memory_order_release);

    if (ok && j.swapchain) {
      VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
      present.waitSemaphoreCount = 1;
      present.pWaitSemaphores = &j.rendered;
      present.swapchainCount = 1;
      present.pSwapchains = &j.swapchain;
      present.pImageIndices = &j.image_index;
      VkPresentIdKHR id{VK_STRUCTURE_TYPE_PRESENT_ID_KHR};
      if (j.present_id != 0) {
        id.swapchainCount = 1;
        id.pPresentIds = &j.present_id;
        present.pNext = &id;
      }
      const uint64_t p0 = ft::on() ? ft::now_ns() : 0;
      const VkResult r = vkQueuePresentKHR(device.queue, &present);
      if (p0) ft::event(present_zone, p0, ft::now_ns(), 0);
      device.note_result(r, "vkQueuePresentKHR");
      counters.presents.fetch_add(1, std::memory_order_relaxed);
      if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_ERROR_SURFACE_LOST_KHR || r == VK_SUBOPTIMAL_KHR) {
        recreate_needed = true;
        counters.out_of_date.fetch_add(1, std::memory_order_relaxed);
      } else if (r != VK_SUCCESS && !device.lost) {
        logf(LogLevel::error, kRendererTag, "vkQueuePresentKHR failed (%d)", r);
      }
    }
  }
  if (j.swapchain && low_latency) low_latency->present_end();
  return ok;
}

void Renderer::Impl::probe_init() {
  if (probe_semaphore || headless || !ft::on()) return;
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  info.pNext = &type;
  if (vkCreateSemaphore(device.device, &info, nullptr, &probe_semaphore) != VK_SUCCESS) {
    probe_semaphore = VK_NULL_HANDLE;
    return;
  }
  vk_gauge_semaphores().add();
  probe_thread = std::thread([this] { probe_loop(); });
}

void Renderer::Impl::probe_loop() {
  log_set_thread_name("lat-watch");
  const uint16_t zone = ft::zone_id("lat.gpudone");
  uint64_t want = 1;
  while (!probe_stop.load(std::memory_order_acquire)) {
    if (probe_signalled.load(std::memory_order_acquire) < want) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wait.semaphoreCount = 1;
    wait.pSemaphores = &probe_semaphore;
    wait.pValues = &want;
    if (vkWaitSemaphores(device.device, &wait, 50'000'000) != VK_SUCCESS) continue;
    const uint64_t now = ft::now_ns();
    ft::event(zone, now, now, static_cast<uint32_t>(probe_sims[want % 256].load(std::memory_order_relaxed)));
    ++want;
  }
}

void Renderer::set_overlay_hook(std::function<void(const FrameInfo&)> hook) {
  if (impl_) impl_->overlay_hook = std::move(hook);
}

PresentMode Renderer::requested_present_mode() const { return impl_ ? impl_->requested_mode.load() : PresentMode::fifo; }
PresentMode Renderer::present_mode() const { return impl_ ? impl_->mode.load() : PresentMode::fifo; }
gfx::OutputKind Renderer::output_kind() const {
  return impl_ ? impl_->applied_kind.load() : gfx::OutputKind::sdr8;
}
VkExtent2D Renderer::extent() const { return impl_ ? VkExtent2D{impl_->extent_w, impl_->extent_h} : VkExtent2D{}; }
VkFormat Renderer::format() const { return impl_ ? impl_->format.load() : VK_FORMAT_UNDEFINED; }
uint32_t Renderer::image_count() const { return impl_ ? impl_->target_count.load() : 0; }
uint32_t Renderer::frames_in_flight() const { return impl_ ? impl_->frames_in_flight : 0; }
bool Renderer::headless() const { return impl_ ? impl_->headless : true; }

Renderer::Stats Renderer::stats() const {
  Stats s;
  if (!impl_) return s;
  const Impl::Counters& c = impl_->counters;
  s.frames = c.frames.load(std::memory_order_relaxed);
  s.presents = c.presents.load(std::memory_order_relaxed);
  s.skipped = c.skipped.load(std::memory_order_relaxed);
  s.recreations = c.recreations.load(std::memory_order_relaxed);
  s.out_of_date = c.out_of_date.load(std::memory_order_relaxed);
  s.screenshots = c.screenshots.load(std::memory_order_relaxed);
  s.gpu_ms = c.gpu_ms.load(std::memory_order_relaxed);
  s.gpu_ms_smoothed = c.gpu_ms_smoothed.load(std::memory_order_relaxed);
  return s;
}

}  // namespace zolt::gfx
