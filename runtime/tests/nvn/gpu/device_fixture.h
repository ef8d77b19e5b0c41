// The back end on the shared lavapipe device with chosen submit settings,
// optionally with an offscreen Renderer; a timeline the test signals to
// hold the GPU; windows over back-end textures; and a stand-in for the
// texture pipeline that presents a test image.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/gauge.h"
#include "gfx/renderer.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/present_source.h"
#include "nvn/gpu/gpu_fixture.h"

namespace nvndevice {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
using nvngpu::Gate;
using nvngpu::kSecond;
using nvngpu::Words;

inline int64_t gauge(const char* name) { return zolt::gputest::gauge(name); }

// Values for one up() call. Those down to present_ahead become config entries; width and height
// matter only when renderer is set, since otherwise bring_up gets a null renderer.
struct Settings {
  std::string submit_batch = "1";
  std::string submit_thread = "off";
  std::string one_submit = "0";
  int hold_ms = 0;
  int present_ahead = 1;
  bool renderer = false;
  uint32_t width = 32, height = 18;
  bool keep_aspect = true;
};

// The test image a present samples, in shader-read layout.
struct SourceImage {
  zolt::gfx::Image image;
  VkExtent2D extent{0, 0};
  double scale = 1;
  std::vector<uint8_t> rgba;  // rows top to bottom
};
inline SourceImage* g_source = nullptr;

inline bool stand_in_ready(gpu::Texture*) { return g_source != nullptr; }
// Ignores the texture, so any window presents the same image. Nothing is recorded because the
// image is already in shader-read layout.
inline bool stand_in_source(gpu::Texture*, VkCommandBuffer, uint64_t, gpu::PresentSource* out) {
  if (!g_source) return false;
  out->view = g_source->image.view;
  out->extent = g_source->extent;
  out->scale = g_source->scale;
  return true;
}

// Holds the render thread on a job until the gate opens.
class RenderHold {
 public:
  // `wait`: until the render thread runs the job (else it may be queued
  // behind others).
  explicit RenderHold(bool wait = true) {
    // Read before the job is queued; otherwise growth of the queue could not be told from what was
    // there already.
    const size_t before = queued();
    // Queued from a thread of its own, so the test can go on while the job sits at the gate.
    thread_ = std::thread([this] {
      gpu::run_on_render_thread([this] {
        entered_.store(true);
        gate_.wait();
      });
    });
    // Polls each millisecond for at most 5000 rounds. Without `wait` a longer queue is enough,
    // which suits a render thread that is already busy and leaves the job queued.
    for (int i = 0; i < 5000 && (wait ? !entered_.load() : queued() <= before); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RenderHold() { open(); }
  // Can be called early by the test and again by the destructor: joinable() is false after the
  // first join. The join keeps this object alive until the thread that uses it has ended.
  void open() {
    gate_.open();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Needs a running back end, as gpu_if() is dereferenced. The lock is needed because other
  // threads change the job list.
  static size_t queued() {
    gpu::Gpu* g = gpu::gpu_if();
    std::lock_guard hold(g->queue_mu);
    return g->jobs.size();
  }
  Gate gate_;
  std::atomic<bool> entered_{false};
  std::thread thread_;
};

class DeviceGpuTest : public zolt::gputest::GpuTest {
 protected:
  // The config is written before bring_up so that the new back end finds it. A failed ASSERT
  // leaves up() but not the test that called it.
  void up(const Settings& s = {}) {
    zolt::config_set("nvn", "submit_batch", s.submit_batch.c_str());
    zolt::config_set("nvn", "poll_flush", "auto");
    zolt::config_set("nvn", "submit_thread", s.submit_thread.c_str());
    zolt::config_set("nvn", "one_submit", s.one_submit.c_str());
    zolt::config_set("nvn", "one_submit_hold_ms", std::to_string(s.hold_ms).c_str());
    zolt::config_set("nvn", "present_ahead", std::to_string(s.present_ahead).c_str());
    if (s.renderer) {
      zolt::gfx::RendererDesc desc;
      desc.width = s.width;
      desc.height = s.height;
      std::string error;
      renderer_ = zolt::gfx::Renderer::create(dev(), desc, &error);
      ASSERT_TRUE(renderer_) << error;
    }
    released_ = false;
    ASSERT_TRUE(zolt::nvn::bring_up(dev(), renderer_.get(), nullptr, s.keep_aspect));
    gpu::detail::set_present_source_stand_in({stand_in_ready, stand_in_source});
    // A timeline semaphore starting at 0, from the zeroed initialValue, so a wait for value 1
    // blocks until release() signals it.
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
    ASSERT_EQ(vkCreateSemaphore(dev().device, &info, nullptr, &held_), VK_SUCCESS);
  }
  void TearDown() override {
    // Comes first: a submission still waiting on held_ could not complete, and tear_down could be
    // left waiting for it.
    release();
    gpu::tear_down();
    gpu::detail::set_present_source_stand_in({});
    zolt::gfx::wait_screenshot_writes();
    // Goes after the back end, which was given a plain pointer to it, and after the screenshot
    // writes.
    renderer_.reset();
    if (held_) vkDestroySemaphore(dev().device, held_, nullptr);
    held_ = VK_NULL_HANDLE;
    if (g_source) {
      dev().destroy_image(g_source->image);
      // Cleared so that the next test starts with no source.
      g_source = nullptr;
    }
    GpuTest::TearDown();
  }

  gpu::Gpu& record() { return *gpu::gpu_if(); }
  zolt::gfx::Renderer* renderer() { return renderer_.get(); }

  // A job whose submission waits for release(): the GPU stops there.
  uint64_t hold_gpu(bool sync = true) {
    // Returns the serial of the held job. After release() the semaphore already stands at 1, so a
    // later call holds nothing.
    return gpu::queue_submit(
        [this](gpu::Frame& f) {
          f.slot->wait_semaphore = held_;
          f.slot->wait_value = 1;
        },
        sync, false, false);
  }
  void release() {
    // TearDown calls this again after a test has, and a timeline semaphore must be signalled with
    // a higher value each time. held_ is null when up() did not get that far.
    if (!held_ || released_) return;
    released_ = true;
    VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    signal.semaphore = held_;
    signal.value = 1;
    vkSignalSemaphore(dev().device, &signal);
  }

  // A window over `count` fresh back-end textures.
  zolt::nvn::gpu::Ref<gpu::Window> window(int count = 2) {
    auto w = zolt::nvn::gpu::make_ref<gpu::Window>();
    for (int i = 0; i < count; ++i) w->textures.push_back(zolt::nvn::gpu::make_ref<gpu::Texture>());
    return w;
  }

  // An RGBA8 image of `rgba` (rows top to bottom), left in shader-read layout.
  void make_source(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba, double scale = 1) {
    // Static because g_source still points at it after the return.
    static SourceImage image;
    image = SourceImage{};
    zolt::gfx::ImageDesc desc;
    desc.format = VK_FORMAT_R8G8B8A8_UNORM;
    desc.width = width;
    desc.height = height;
    desc.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    desc.make_view = true;
    std::string error;
    ASSERT_EQ(dev().create_image(desc, &image.image, &error), VK_SUCCESS) << error;
    zolt::gfx::Buffer staging;
    ASSERT_EQ(dev().create_buffer(rgba.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, zolt::gfx::MemoryUse::Upload,
                                  &staging, "test source"),
              VK_SUCCESS);
    std::memcpy(staging.mapped, rgba.data(), rgba.size());
    // Makes the copied bytes visible to the GPU even if the memory is not host-coherent, so it
    // must come before the submission.
    dev().flush_buffer(staging);
    const VkImage img = image.image.image;
    ASSERT_TRUE(dev().submit_once([&](VkCommandBuffer cmd) {
      gpu::image_barrier(cmd, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
      // Zeroed row length and image height mean tightly packed rows, so `rgba` must hold width x
      // height x 4 bytes: 2304 for 32x18.
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {width, height, 1};
      vkCmdCopyBufferToImage(cmd, staging.buffer, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      gpu::image_barrier(cmd, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    }));
    // Valid here only because submit_once returns after the GPU has finished the copy.
    dev().destroy_buffer(staging);
    image.extent = {width, height};
    image.scale = scale;
    image.rgba = rgba;
    g_source = &image;
  }

  // Waits (bounded) until `pred` holds.
  template <class F>
  static bool eventually(F pred, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look after the last sleep, so `pred` is tested at least once even when `ms` is 0.
    return pred();
  }

  VkSemaphore held_ = VK_NULL_HANDLE;

 private:
  std::unique_ptr<zolt::gfx::Renderer> renderer_;
  bool released_ = false;
};

}  // namespace nvndevice
