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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gfx/renderer.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/gpu/nvn_gpu.h"
#include "gfx/output_pass.h"
#include "nvn/gpu/present_pass.h"
#include "nvn/gpu/render_state.h"

namespace zolt {
class GaugeCounter;
}

namespace zolt::nvn::gpu {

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

// The submit thread "nvn-submit": runs the jobs pushed to it in order.
class SubmitWorker {
 public:
  SubmitWorker() = default;
  ~SubmitWorker() { stop_and_join(); }
  SubmitWorker(const SubmitWorker&) = delete;
  SubmitWorker& operator=(const SubmitWorker&) = delete;

  void start(std::function<void()> on_start);
  // Without a running thread, or after stop, the job runs on the caller.
  void push(std::function<void()> job);
  void stop_and_join();
  // Jobs queued plus one while one runs.
  size_t outstanding();

  std::mutex mu;
  std::condition_variable wake_cv;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> jobs;
  uint64_t pushed = 0;
  uint64_t finished = 0;
  bool busy = false;
  bool stop = false;
  std::thread thread;
  std::atomic<bool> running{false};
  // The highest serial handed to the queue (or given up on a lost device).
  std::atomic<uint64_t> submitted{0};

 private:
  void loop();
};

// Flushed batches waiting for the next present to carry them.
class SubmitPark {
 public:
  struct Entry {
    uint64_t first = 0;
    uint64_t last = 0;
    std::vector<VkCommandBufferSubmitInfo> cbs;
    std::chrono::steady_clock::time_point parked_at;
  };

  void park(uint64_t first, uint64_t last, std::vector<VkCommandBufferSubmitInfo> cbs);
  // took: 0 at once, 1 the present took it (nothing returned), 2 released
  // while held, 3 the hold ran out.
  std::optional<std::vector<VkCommandBufferSubmitInfo>> take_for_job(uint64_t last, std::chrono::nanoseconds hold,
                                                                     bool present_in_flight, int* took);
  std::vector<Entry> take_for_present();
  void release_all();
  // True when the release point rose.
  bool release_up_to(uint64_t serial);
  size_t size();

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> entries;
  uint64_t released_up_to = 0;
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

  // Game-side presents.
  std::mutex present_mu;
  std::condition_variable present_cv;
  int32_t presents_in_flight = 0;
  gpu::Ref<gpu::Window> last_window;
  int32_t last_index = 0;
  std::chrono::steady_clock::time_point last_present_time;
  int32_t present_ahead = 1;

  PresentPass present_pass;
  bool present_pass_ok = false;
  // The HDR, upscaling and picture road of a present.
  gfx::OutputPass output_pass;
  bool output_pass_ok = false;

  std::mutex unsupported_mu;
  std::map<std::string, uint64_t> unsupported;

  // The submit thread and the park; `worker` is null when it is off.
  std::unique_ptr<SubmitWorker> worker;
  int32_t one_submit = 0;
  int64_t one_submit_hold_ns = 0;
  SubmitPark park;
  std::vector<gpu::SubmitPark::Entry> taken_for_present;
};

namespace detail {
// The storage behind gpu_if(); only bring-up and tear-down store to it.
extern std::atomic<Gpu*> published_gpu;
}  // namespace detail

// The process's one GPU record (one device a process). bring_up makes it and
// publishes it here before it starts the render and submit threads;
// tear_down unpublishes it once they have stopped and the device is idle,
// then deletes it. Null without a back end; a caller off the render thread
// holds it only while the back end cannot go down.
inline Gpu* gpu_if() { return detail::published_gpu.load(std::memory_order_acquire); }

inline bool device_lost(const Gpu& g) { return g.device->lost.load(std::memory_order_acquire); }

// Render thread internals.
void render_loop(Gpu* g);
void flush_batch();
void submit_cbs(Gpu& g, const std::vector<VkCommandBufferSubmitInfo>& cbs, uint64_t serial, bool on_worker,
                const std::vector<VkSemaphoreSubmitInfo>& waits);
// One info line for a queue submission slower than [diag] slow_submit_ms,
// at most one a second.
void note_slow_submit(double ms, size_t count, bool on_worker);
// The timeline was signalled with `serial` (by the queue or the host).
void note_signal(Gpu& g, uint64_t serial);
// Signals `serial` from the host after a failed or skipped submission,
// never ahead of a queue signal still pending below it.
void host_signal(Gpu& g, uint64_t serial);
// Waits until the submit thread has handed `serial` to the queue; false
// only when the timeout passed.
bool wait_submitted(Gpu& g, uint64_t serial, uint64_t timeout_ns);
// Raises the submit thread's `submitted` and wakes its waiters.
void note_submitted(Gpu& g, uint64_t serial);
// With one_submit and a submit thread: parked flushes up to `serial` go
// to the queue without waiting for a present.
void release_parked(Gpu& g, uint64_t serial);
// The job the submit thread runs for one parked flush.
void park_job(Gpu& g, uint64_t last);
// The present's merges (render thread).
void present_take_parked();
void present_give_back();
bool take_batch_for_present(std::vector<VkCommandBuffer>* out, gfx::Renderer::SubmitPrefix* prefix);
// The render thread, once the present's submission was handed on: the
// batch up to `value` counts as flushed.
void present_batch_done(uint64_t value);
// Whoever ran the present's submission, with its result: the batch's
// serial counts as submitted, signalled from the host when it failed.
void present_submitted(Gpu& g, uint64_t value, bool ok);
void submit_drain();
void present_on_render_thread(gpu::Window* window, int index, bool again);
PresentPass* present_pass();
// The output pass when it initialised, else null.
gfx::OutputPass* output_pass();
bool wait_serial_blocking(uint64_t serial);
// Reads the timeline and raises `completed` to it.
void poll(Gpu& g);
void raise(std::atomic<uint64_t>& value, uint64_t to);
uint64_t steady_ns();
// Counts one poll whose flush was deferred.
void note_poll_deferred();

namespace detail {
// The split statistics line of the report; false when no split happened.
bool split_report_line(std::string* out);
struct WaitStats {
  int32_t waiters = 0;
  uint64_t last_serial = 0, last_timeout = 0, begun = 0, done = 0;
};
WaitStats wait_stats();

// The screenshot settings' frame ranges (render_state.h).
using ShotSpec = gpu::ShotSpec;
std::vector<ShotSpec> parse_shot_frames(const std::string& text);
bool shot_wanted(const std::vector<ShotSpec>& specs, int64_t count);
// The screenshot settings are read again on the next present.
void reset_shot_settings();
}  // namespace detail

// Process-wide gauges of the GPU core.
GaugeCounter& render_queue_gauge();
GaugeCounter& deferred_destroy_gauge();
GaugeCounter& merged_into_present_gauge();
GaugeCounter& park_expired_gauge();

}  // namespace zolt::nvn::gpu
