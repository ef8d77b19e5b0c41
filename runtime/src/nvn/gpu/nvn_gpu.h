// The GPU core of the NVN back end: one record brought up on the Vulkan
// device, one render thread that records every Vulkan command, 36
// submission slots used in turn, and the timeline serials every job
// carries, with the batching of recorded slots and the waits on serials.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gfx/vk_device.h"

namespace zolt {
class FrameLimiter;
namespace gfx {
class Renderer;
}
}  // namespace zolt

namespace zolt::nvn::gpu {
class CmdList;
class Window;
struct TextureGpu;
template <class T>
class Ref;
}

namespace zolt::nvn::gpu {

constexpr uint32_t kSlotCount = 36;
constexpr uint64_t kUploadBytes = 8388608;
constexpr uint32_t kMaxBatch = 18;
constexpr uint32_t kPassStampsPerSlot = 1024;

struct Slot;

// Upload space for one job; all zero on failure.
struct UploadSlice {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  void* ptr = nullptr;
  uint64_t span_size = 0;
};

// What a recording job records into.
struct Frame {
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  uint64_t serial = 0;
  Slot* slot = nullptr;

  // `align` 0 means 16; a power of two.
  UploadSlice upload(uint64_t size, uint64_t align = 0);
  UploadSlice staging(uint64_t size);
  // The slot frees `buffer` when it is next reused.
  UploadSlice adopt_staging(gfx::Buffer buffer);
  // Null when no descriptor pool can give one.
  VkDescriptorSet alloc_set(VkDescriptorSetLayout layout);
};

using Job = std::function<void(Frame&)>;

enum class PollKind : uint8_t { wait = 0, poll = 1 };

struct ReadbackProgress {
  uint64_t issued = 0;
  uint64_t flushed = 0;
  uint64_t recorded = 0;
  uint64_t gpu_value = 0;
};

struct WaitTimes {
  uint64_t grace_ns = 0;
  uint64_t wait_ns = 0;
  bool was_unflushed = false;
};

// The back end's work counters, raised by whichever part does the work.
struct Counters {
  std::atomic<uint64_t> submits{0};
  std::atomic<uint64_t> lists{0};
  std::atomic<uint64_t> draws{0};
  std::atomic<uint64_t> draws_skipped{0};
  std::atomic<uint64_t> dispatches{0};
  std::atomic<uint64_t> clears{0};
  std::atomic<uint64_t> copies{0};
  std::atomic<uint64_t> presents{0};
  std::atomic<uint64_t> passes{0};
  std::atomic<uint64_t> pass_breaks{0};
  std::atomic<uint64_t> pipelines_created{0};
  std::atomic<uint64_t> pipeline_cache_answers{0};
  std::atomic<uint64_t> descriptor_sets{0};
  std::atomic<uint64_t> textures{0};
  std::atomic<uint64_t> texture_uploads{0};
  std::atomic<uint64_t> texture_upload_bytes{0};
  std::atomic<uint64_t> bc7_transcodes{0};
  std::atomic<uint64_t> textures_failed{0};
  std::atomic<uint64_t> pool_imports{0};
  std::atomic<uint64_t> dummy_binds{0};
};

// A present's part of the frame pacing, at the start of each present: tells
// the game's frame boundary a present came, takes the submit thread's parked
// work, runs the limiter's pre-frame hook, and waits on the limiter unless
// the boundary was paced just now (giving the parked work back first). True
// when it waited. Without a limiter only the first two.
bool pace_present(FrameLimiter* limiter);

// Bring-up and tear-down, under one process-wide lock. A second bring-up
// while one runs answers whether it runs on the same device.
bool bring_up(gfx::Device& device, gfx::Renderer* renderer, FrameLimiter* limiter, bool keep_aspect);
void tear_down();

struct Gpu;
namespace detail {
// Stored by bring-up and tear-down alone: the record and its counters.
extern std::atomic<Gpu*> published_gpu;
extern std::atomic<Counters*> published_counters;
}  // namespace detail
// Inline: every draw asks.
inline bool installed() { return detail::published_gpu.load(std::memory_order_acquire) != nullptr; }

// Accessors; safe without a back end unless stated.
gfx::Device* device();  // requires the back end
VkDevice vkdev();       // requires the back end
gfx::Renderer* renderer();
FrameLimiter* limiter();
bool keep_aspect();
bool debug_labels();
bool set_reuse_on();
void set_window_modes(int origin_mode, int depth_mode);
int window_origin_mode();
int depth_mode();
// Steady nanoseconds since the first call, plus one second: never 0.
uint64_t timestamp_ns();
bool on_render_thread();
Counters* counters();     // requires the back end
// Null without one; inline, as every draw counts.
inline Counters* counters_if() { return detail::published_counters.load(std::memory_order_acquire); }

// The render thread. Without a back end `fn` does not run; on the render
// thread it runs at once.
void run_on_render_thread(const std::function<void()>& fn);
// Render thread only: records one job; `serial` 0 for a job started there.
uint64_t submit_on_render_thread(const Job& job, uint64_t serial);

// Queueing; the back end must exist.
uint64_t queue_submit(Job job, bool sync, bool wait, bool flush);
uint64_t run_frame_sync(Job job);
uint64_t queue_record(Job job);
uint64_t queue_readback_post(Job job);
uint64_t submit(const std::vector<gpu::Ref<gpu::CmdList>>& lists);
void finish();
void submit_recorded();

// Serials.
uint64_t last_serial();
uint64_t current_serial();
uint64_t recording_serial();
uint64_t completed_serial();
uint64_t poll_completed();
bool timeline_wait(uint64_t serial, uint64_t timeout_ns);

// Waits; a timeout of all ones never ends.
constexpr uint64_t kNoTimeout = ~0ull;
bool serial_done(uint64_t serial, PollKind kind);
bool wait_serial(uint64_t serial, uint64_t timeout_ns);
bool wait_serial_grace(uint64_t serial, uint64_t grace_ns, WaitTimes* times);
// 0 not yet, 1 complete, 2 cannot tell.
int poll_readback_serial(uint64_t serial, ReadbackProgress* progress);
void cpu_will_read(uint64_t address, uint64_t size);

// Pass timestamps, barriers.
bool gpass_on();
void gpass_stamp(Frame& frame, const char* label, uint32_t value);
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                   uint32_t aspect_mask, uint32_t base_mip, uint32_t mip_count, uint32_t base_layer,
                   uint32_t layer_count);
void memory_barrier(VkCommandBuffer cmd);
void set_narrow_barriers(bool on);

// Game-side presents. `present` may hold the game thread while
// `present_ahead` presents are still queued; nothing without a back end.
void present(gpu::Window* window, int index);
// Re-presents the last window texture when the game has been silent 50 ms.
void present_again();
// Waits for the work issued before the (frames_back + 1)-th latest present.
bool gpu_wait_frames(int frames_back, uint64_t timeout_ns);

// Operations the back end skips, counted by name.
void note_unsupported(const char* name);
std::string unsupported_report();
uint64_t unsupported_total();
uint64_t job_ns_total();
// The back end's section of crash and freeze reports.
std::string gpu_report();

// The recording splitter (render thread): whether `cmd` can be split, and
// the split itself, which returns the command buffer the job goes on in.
bool split_prepare(VkCommandBuffer cmd);
VkCommandBuffer split_recording(VkCommandBuffer cmd, VkSemaphore signal, uint64_t signal_value, VkSemaphore wait,
                                uint64_t wait_value);

// Deferred destruction: `fn` runs on the render thread once the serial
// current at its release is complete (at once without a back end).
void defer_destroy(std::function<void()> fn);
void retire();
void drain_pending_destroy();
void destroy_texture_gpu(TextureGpu* gpu);

// Handles of objects a descriptor can name (image views, buffer views,
// buffers), noted on any thread by whoever destroys one, before the
// handle can be made again; kept only while something watches. What keeps
// descriptor sets across frames drops every set that names one.
void note_destroyed_handle(uint64_t handle);
template <class H>
void note_destroyed(H handle) {
  note_destroyed_handle(reinterpret_cast<uint64_t>(handle));
}
template <class H>
void note_destroyed(const std::vector<H>& handles) {
  for (H h : handles) note_destroyed(h);
}
void watch_destroyed(bool on);
namespace detail {
extern std::atomic<uint64_t> destroyed_count;
}  // namespace detail
// Raised by every handle noted while watched: unchanged, nothing died.
// Inline: every set lookup asks.
inline uint64_t destroyed_noted() { return detail::destroyed_count.load(std::memory_order_acquire); }
// The handles noted since the last call. False when more were noted than
// the list keeps: then any handle may have died.
bool take_destroyed(std::vector<uint64_t>* out);

namespace detail {

// The settings bring-up decides once, with the log lines it writes.
struct BatchSettings {
  uint32_t batch_limit = 1;
  bool frame_batch = false;
  int32_t poll_flush_ms = 0;  // -1 defer, 0 now, 1..50
  std::string batch_line;
  std::string poll_line;
};
BatchSettings decide_batch(const std::string& submit_batch, const std::string& poll_flush, bool wine);

struct OneSubmitSettings {
  int32_t one_submit = 0;  // 0 off, 1 on, 2 split
  int64_t hold_ns = 0;
  bool warn = false;  // the line is a warning
  std::string line;
};
OneSubmitSettings decide_one_submit(const std::string& raw, int64_t hold_ms, bool frame_batch, bool submit_thread,
                                    bool wine);

// [nvn] submit_thread: "auto" follows Wine; "1", "on", "true" are on.
bool decide_submit_thread(const std::string& raw, bool wine);
// [nvn] present_ahead kept within 0..3.
int32_t decide_present_ahead(int64_t raw);

// The number of vkQueueSubmit2 calls the back end has made (benchmarks).
uint64_t queue_submit_calls();

// Sees every note_unsupported, with or without a back end (tests).
using UnsupportedTap = void (*)(const char* name);
void set_unsupported_tap(UnsupportedTap tap);

}  // namespace detail

}  // namespace zolt::nvn::gpu
