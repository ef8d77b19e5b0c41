// The back end's record and the pieces of it the GPU core's own units
// share. Only the GPU core and its tests include it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvn/gpu/nvn_gpu.h"

namespace zolt {
class GaugeCounter;
}

namespace zolt::nvn::be::gpu {

struct Slot {
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> set_pools;
  uint64_t next_set_pool = 0;
  gfx::Buffer upload;
  uint64_t upload_cursor = 0;
  std::vector<gfx::Buffer> staging;
  uint64_t serial = 0;
  bool ts_written = false;
  uint64_t cpu_begin_ns = 0;
  uint64_t sets_allocated = 0;
  uint32_t pass_count = 0;
  struct PassLabel {
    std::string label;
    uint32_t value = 0;
  };
  std::vector<PassLabel> pass_labels;
  VkCommandBuffer current_cmd = VK_NULL_HANDLE;
  std::vector<VkCommandBuffer> spare_cmds;
  uint64_t spare_used = 0;
  VkSemaphore wait_semaphore = VK_NULL_HANDLE;
  uint64_t wait_value = 0;
  uint32_t index = 0;
};

struct Deferred {
  uint64_t serial = 0;
  std::function<void()> fn;
};

struct Gpu {
  gfx::Device* device = nullptr;
  gfx::Renderer* renderer = nullptr;
  FrameLimiter* limiter = nullptr;
  bool keep_aspect = false;

  VkSemaphore timeline = VK_NULL_HANDLE;

  // Serials; see the state comments in serials.cpp.
  std::atomic<uint64_t> completed{0};
  uint64_t recorded = 0;
  uint64_t flushed = 0;
  std::vector<Slot*> batch;
  uint32_t batch_limit = 1;
  bool frame_batch = false;
  std::atomic<uint64_t> flushed_atomic{0};
  std::atomic<bool> flush_requested{false};
  int32_t poll_flush_ms = 0;
  std::atomic<uint64_t> poll_deadline{0};
  std::atomic<uint64_t> poll_target{0};
  std::atomic<bool> flush_by_waiter{false};
  // The highest serial a waiter asked to have flushed: a request that a
  // flush in progress cleared still holds for the serials up to it.
  std::atomic<uint64_t> flush_target{0};
  uint64_t presents_at_last_poll_log = 0;
  uint64_t recording_serial = 0;
  Frame* current_frame = nullptr;
  bool frame_signals = false;
  VkCommandBuffer split_next = VK_NULL_HANDLE;
  std::atomic<uint64_t> recorded_atomic{0};
  std::atomic<uint64_t> issued{0};
  // The highest serial a successful vkQueueSubmit2 signals: a host signal
  // must not overtake it.
  std::atomic<uint64_t> queued_signal{0};
  // The last values the timeline was signalled with (by the queue or the
  // host), oldest overwritten first. Waits go to one of these: a wait for a
  // value inside a batch, which no one signals exactly, is one the
  // validation layer cannot follow.
  static constexpr uint32_t kSignalRing = 64;
  std::atomic<uint64_t> signaled[kSignalRing] = {};
  std::atomic<uint64_t> signal_count{0};
  std::mutex signal_mu;
  std::condition_variable signal_cv;

  Slot slots[kSlotCount];

  VkQueryPool timestamp_pool = VK_NULL_HANDLE;
  VkQueryPool pass_pool = VK_NULL_HANDLE;
  uint32_t next_slot = 0;

  Counters counters;
  std::atomic<uint64_t> unsupported_total{0};
  std::atomic<uint64_t> job_ns_total{0};

  std::thread render_thread;
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::atomic<pthread_t> render_thread_id{0};

  std::mutex destroy_mu;
  std::list<std::function<void()>> pending_destroy;
  std::deque<Deferred> deferred;

  // The submit thread is not part of this back end yet: batches go to the
  // queue from the render thread.
  int32_t one_submit = 0;
  int64_t one_submit_hold_ns = 0;
};

// The published record; null without a back end.
extern std::atomic<Gpu*> g_gpu;
inline Gpu* gpu_if() { return g_gpu.load(std::memory_order_acquire); }

inline bool device_lost(const Gpu& g) { return g.device->lost.load(std::memory_order_acquire); }

// Render thread internals.
void render_loop(Gpu* g);
void flush_batch();
void submit_cbs(Gpu& g, const std::vector<VkCommandBufferSubmitInfo>& cbs, uint64_t serial,
                const std::vector<VkSemaphoreSubmitInfo>& waits);
bool wait_serial_blocking(uint64_t serial);
// Reads the timeline and raises `completed` to it.
void poll(Gpu& g);
void raise(std::atomic<uint64_t>& value, uint64_t to);
uint64_t steady_ns();
// Counts one poll whose flush was deferred.
void note_poll_deferred();

// Process-wide gauges of the GPU core.
GaugeCounter& render_queue_gauge();
GaugeCounter& deferred_destroy_gauge();

}  // namespace zolt::nvn::be::gpu
