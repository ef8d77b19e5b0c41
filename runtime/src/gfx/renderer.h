// The presentation end of the Vulkan back end: the output encoding, the
// window swapchain or a ring of offscreen images, the frame slots that
// bound how far the CPU records ahead, and each frame's one submission
// (the GPU core's batch ahead of the frame) and present; screenshots of
// the presented picture.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gfx/extras_settings.h"

namespace zolt::gfx {

class Device;

enum class PresentMode : uint8_t { fifo = 0, fifo_relaxed = 1, mailbox = 2, immediate = 3 };

// "?" for a value outside the four.
const char* present_mode_name(PresentMode mode);
// Any case of the four names; false (and `out` untouched) otherwise.
bool parse_present_mode(const char* text, PresentMode* out);
VkPresentModeKHR vk_present_mode(PresentMode mode);

struct RendererDesc {
  PresentMode present_mode = PresentMode::fifo;  // replaced by [gfx] present_mode when set
  uint32_t frames_in_flight = 2;                 // replaced by [gfx] frames_in_flight, within 1..kMaxFramesInFlight
  uint32_t width = 0;                            // the offscreen images without a window surface
  uint32_t height = 0;
};

// The open frame.
struct FrameInfo {
  VkCommandBuffer cmd = VK_NULL_HANDLE;  // begun; the image is in COLOR_ATTACHMENT_OPTIMAL
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  uint32_t format = 0;  // VkFormat
  VkExtent2D extent{0, 0};
  uint32_t slot = 0;
  uint32_t image_index = 0;
  uint64_t frame = 0;  // completed end_frame calls
  bool hdr = false;    // the output in force is not SDR
};

class Renderer {
 public:
  struct Impl;

  // The GPU core's batch that goes to the queue ahead of the frame, in the
  // same vkQueueSubmit2.
  struct SubmitPrefix {
    const VkCommandBuffer* cmds = nullptr;
    uint32_t count = 0;
    VkSemaphore timeline = VK_NULL_HANDLE;  // signalled to `value` when the batch completes; none when null
    uint64_t value = 0;
    bool split = false;      // two VkSubmitInfo2: the batch, then the frame
    bool submitted = false;  // out: end_frame's own submission succeeded
  };

  // A closed frame's queue submission and present. close_frame makes it on
  // the render thread; whoever owns the queue's submissions runs it once,
  // in frame order, with submit (any thread). One that is never submitted
  // leaves its frame slot usable when it goes.
  class Submission {
   public:
    Submission();
    ~Submission();
    Submission(Submission&&) noexcept;
    Submission& operator=(Submission&&) noexcept;
    Submission(const Submission&) = delete;
    Submission& operator=(const Submission&) = delete;

    bool empty() const { return !job_; }
    // The frame takes a screenshot: complete() once submit() has run.
    bool captures() const;

   private:
    friend class Renderer;
    struct Job;
    std::unique_ptr<Job> job_;
  };

  struct Stats {
    uint64_t frames = 0;
    uint64_t presents = 0;
    uint64_t skipped = 0;
    uint64_t recreations = 0;
    uint64_t out_of_date = 0;
    uint64_t screenshots = 0;
    double gpu_ms = 0;  // the present pass, last
    double gpu_ms_smoothed = 0;
  };

  // Null with "could not create the frame slots" or "could not create the
  // swapchain" in `error`.
  static std::unique_ptr<Renderer> create(Device& device, const RendererDesc& desc, std::string* error);
  virtual ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // The render thread. False when no frame can be drawn now: skip the present.
  bool begin_frame(FrameInfo* out);
  // Closes the open frame (overlay, screenshot copy, end of its command
  // buffer) into `out` without submitting it. False when no frame is open,
  // or the device is lost (the prefix's `submitted` is then false).
  bool close_frame(SubmitPrefix* prefix, Submission* out);
  // The submission and its present under the device's queue lock; true on
  // VK_SUCCESS. Calls nothing of its caller's.
  bool submit(Submission& submission);
  // The render thread, once `submission` was submitted (or given up): the
  // frame's screenshot is finished from the read-back.
  void complete(Submission& submission);
  // close_frame, submit and complete in one; `prefix` may be null.
  void end_frame(SubmitPrefix* prefix);

  void set_overlay_hook(std::function<void(const FrameInfo&)> hook);

  // Render thread; re-creates the output at once unless the window is minimised.
  void set_present_mode(PresentMode mode);
  bool present_mode_supported(PresentMode mode) const;
  PresentMode requested_present_mode() const;
  PresentMode present_mode() const;
  gfx::OutputKind output_kind() const;
  VkExtent2D extent() const;
  VkFormat format() const;
  uint32_t image_count() const;
  uint32_t frames_in_flight() const;
  bool headless() const;
  // Any thread; may be one frame old.
  Stats stats() const;

  // Any thread: the next presented frame is saved under `path` (empty: read
  // back and converted, no file). A pending request is replaced.
  virtual void request_screenshot(const std::string& path);
  bool capture_pending() const;

 protected:
  // Stand-ins (tests, the test game) answer request_screenshot only.
  Renderer();

 private:
  std::unique_ptr<Impl> impl_;
};

// PNG writes asked for and not finished yet.
extern std::atomic<int> g_png_writes;
// Waits while writes are pending, 10 ms between checks, at most 15 s.
void wait_screenshot_writes();

// RGBA8 rows top to bottom. The file is written whole or not at all.
bool save_png_rgba(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height);
bool load_png_rgba(const std::string& path, std::vector<uint8_t>* out, uint32_t* width, uint32_t* height);

namespace detail {
// A stand-in for the renderer (the test game); null goes back to the real one.
using RendererFactory = std::unique_ptr<Renderer> (*)(Device& device, const RendererDesc& desc, std::string* error);
void set_renderer_factory(RendererFactory renderer);
// An SDR read-back made RGBA8 in place: B8G8R8A8 swapped to R, G, B order,
// every alpha 255.
void sdr_to_rgba(uint8_t* pixels, uint64_t count, VkFormat format);
// Tests answer for the window's pixel size; null goes back to the window layer's.
void set_window_size_query(void (*query)(int* width, int* height));
}  // namespace detail

}  // namespace zolt::gfx
