// The renderer's state, shared by its frame loop, its output side and its
// screenshots. Only those units include it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gfx/low_latency.h"
#include "gfx/renderer.h"
#include "gfx/vk_device.h"

namespace zolt::gfx {

// The window's drawable size in pixels, 0 x 0 while minimised.
void window_pixel_size(int* width, int* height);

struct Renderer::Impl {
  struct Slot {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore acquired = VK_NULL_HANDLE;
    VkQueryPool queries = VK_NULL_HANDLE;
    bool timestamps_pending = false;
    bool queries_written = false;  // this frame writes the two timestamps
    // Set by a submission that failed with the fence left unsignalled: the
    // render thread makes the fence anew before it waits on it.
    std::atomic<bool> fence_orphaned{false};
    // The last submission: 0 on its way, 1 done, 2 failed.
    std::atomic<int> outcome{0};
  };
  struct Target {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkSemaphore rendered = VK_NULL_HANDLE;  // swapchain images only
    Image offscreen;                        // owns image, view and memory offscreen
  };
  explicit Impl(Device& d) : device(d) {}

  // Frame loop (renderer.cpp).
  bool create_slots();
  void destroy_all();
  // The submission of a closed frame; the lock is the device's queue lock.
  bool run(Submission::Job& job);
  // A submission that will never run: its fence and acquire semaphore are
  // settled so that the slot can be used again.
  void abandon(Submission::Job& job);
  bool wait_fence(Slot& slot);
  void probe_init();
  void probe_loop();
  void read_timestamps(Slot& slot);

  // Output side (output.cpp).
  void decide_output();
  bool recreate(uint32_t width, uint32_t height);
  bool recreate_swapchain(uint32_t width, uint32_t height);
  bool recreate_offscreen(uint32_t width, uint32_t height);
  void destroy_targets();
  void set_kind(gfx::OutputKind kind, VkColorSpaceKHR space, VkFormat fmt);
  void apply_hdr_metadata();

  // Screenshots (screenshot.cpp): the read-back buffer for this frame, and
  // its completion after the fence.
  bool begin_capture(Buffer* out, uint32_t* bytes_per_pixel);
  void finish_capture(Buffer& buffer, uint32_t bytes_per_pixel, bool frame_ok);

  Device& device;
  uint32_t frames_in_flight = 1;
  bool headless = true;
  std::atomic<PresentMode> requested_mode{PresentMode::fifo};
  std::atomic<PresentMode> mode{PresentMode::fifo};
  std::vector<VkPresentModeKHR> surface_modes;
  std::atomic<bool> can_copy{true};  // read by request_screenshot on any thread
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  std::atomic<VkFormat> format{VK_FORMAT_B8G8R8A8_UNORM};
  VkColorSpaceKHR colour_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  gfx::OutputKind decided_kind = gfx::OutputKind::sdr8;
  std::atomic<gfx::OutputKind> applied_kind{gfx::OutputKind::sdr8};
  std::unique_ptr<gfx::LowLatency> low_latency;
  std::atomic<uint32_t> extent_w{0}, extent_h{0};
  uint32_t headless_w = 0, headless_h = 0;
  std::vector<Target> targets;
  std::atomic<uint32_t> target_count{0};
  std::vector<std::unique_ptr<Slot>> slots;
  std::atomic<bool> recreate_needed{true};
  int seen_w = -1, seen_h = -1;
  uint32_t slot_index = 0;
  uint32_t image_index = 0;
  uint64_t frame_counter = 0;
  bool frame_open = false;
  FrameInfo current{};
  std::function<void(const FrameInfo&)> overlay_hook;

  // The screenshot request: the flag, and the path behind its own lock (any
  // thread writes it while the render thread takes it).
  std::atomic<bool> capture_requested{false};
  mutable std::mutex capture_mu;
  std::string capture_path;

  struct Counters {
    std::atomic<uint64_t> frames{0}, presents{0}, skipped{0}, recreations{0}, out_of_date{0}, screenshots{0};
    std::atomic<double> gpu_ms{0}, gpu_ms_smoothed{0};
  } counters;

  // The latency probe.
  VkSemaphore probe_semaphore = VK_NULL_HANDLE;
  uint64_t probe_counter = 0;
  std::atomic<uint64_t> probe_sims[256] = {};
  std::thread probe_thread;
  std::atomic<bool> probe_stop{false};
  std::atomic<uint64_t> probe_signalled{0};

  uint32_t hdr_generation = 0;

  // log_fps
  uint64_t fps_base_ns = 0;
  uint64_t fps_base_frames = 0;
};

// What one submission needs, copied so it can run on another thread.
struct Renderer::Submission::Job {
  Renderer::Impl* impl = nullptr;
  std::vector<VkCommandBufferSubmitInfo> prefix_cmds;
  VkCommandBufferSubmitInfo frame_cmd{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  std::vector<VkSemaphoreSubmitInfo> signals;
  VkSemaphoreSubmitInfo timeline_signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  bool has_wait = false;
  VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  bool split = false;
  Renderer::Impl::Slot* slot = nullptr;
  VkSemaphore rendered = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  uint32_t image_index = 0;
  uint64_t present_id = 0;
  uint64_t probe_value = 0;
  // Set once submit ran; complete() reads it after the submitting thread.
  std::atomic<bool> ran{false};
  // The screenshot read-back, finished by complete().
  bool capture = false;
  Buffer readback;
  uint32_t bytes_per_pixel = 4;
};

}  // namespace zolt::gfx
