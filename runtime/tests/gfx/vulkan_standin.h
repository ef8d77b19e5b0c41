// A Metal seam made of Vulkan, doing what the system expects of the
// temporal upscaler: a command buffer is a submission on the device's
// queue, the semaphore's shared event is the timeline semaphore itself,
// textures are the front's own images, and the scaler is a compute pass
// blending the bilinear upscale with the reprojected history.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gfx/metal_seam.h"

namespace temporaltest {

namespace mtl = zolt::gfx::metal;

class VulkanStandIn final : public mtl::MetalSeam {
 public:
  // `gpu_events`: the semaphore exports its event (both sides wait and
  // signal on the GPU); else the host round trip.
  VulkanStandIn(zolt::gfx::Device& device, bool gpu_events);
  ~VulkanStandIn() override;

  bool open_device() override { return true; }
  std::string device_name() override { return "Vulkan stand-in"; }
  bool supports_temporal_scaler() override { return true; }
  void scale_limits(float* min_scale, float* max_scale) override { *min_scale = 1, *max_scale = 3; }
  bool memory_export(zolt::gfx::Device&) override { return true; }
  bool object_export(zolt::gfx::Device&) override { return gpu_events_; }
  const void* event_export_chain() override { return nullptr; }
  mtl::Object semaphore_event(zolt::gfx::Device&, VkSemaphore semaphore, bool* ours) override;
  mtl::Object new_shared_event() override;
  void signal_event(mtl::Object event, uint64_t value) override;
  mtl::Object new_queue(const char*) override { return add(); }
  mtl::Object new_command_buffer(mtl::Object, const char*) override;
  void encode_wait(mtl::Object cb, mtl::Object event, uint64_t value) override;
  void encode_signal(mtl::Object cb, mtl::Object event, uint64_t value) override;
  void on_completed(mtl::Object cb, std::function<void()> handler) override;
  void commit(mtl::Object cb) override;
  void wait_completed(mtl::Object cb) override;
  mtl::Status status(mtl::Object cb) override;
  std::string error_text(mtl::Object) override { return {}; }
  void gpu_times(mtl::Object, double* start, double* end) override { *start = *end = 0; }
  bool exportable(zolt::gfx::Device&, VkFormat, uint32_t, mtl::Export kind) override {
    return kind == mtl::Export::texture;
  }
  bool make_shared_image(zolt::gfx::Device& device, VkFormat format, VkExtent2D extent, uint32_t usage,
                         mtl::Export kind, mtl::SharedImage* out, std::string* error) override;
  void free_shared_image(zolt::gfx::Device& device, mtl::SharedImage& image) override;
  uint64_t heap_texture_size(mtl::Object, mtl::PixelFormat, uint32_t, uint32_t, bool) override { return ~0ull; }
  mtl::Object new_heap_texture(mtl::Object, mtl::PixelFormat, uint32_t, uint32_t, bool, const char*) override {
    return 0;
  }
  mtl::TextureInfo texture_info(mtl::Object texture) override;
  mtl::Object new_private_texture(mtl::PixelFormat, uint32_t, uint32_t, uint64_t, const char*) override { return 0; }
  mtl::Object new_temporal_scaler(const mtl::ScalerDesc& desc) override;
  uint64_t scaler_input_usage(mtl::Object) override { return 1; }
  uint64_t scaler_output_usage(mtl::Object) override { return 2; }
  void encode_scaler(mtl::Object cb, mtl::Object scaler, const mtl::ScalerInputs& inputs) override;
  void encode_copy(mtl::Object, mtl::Object, mtl::Object, uint32_t, uint32_t) override {}
  mtl::Object new_shared_buffer(uint64_t) override { return 0; }
  void encode_texture_to_buffer(mtl::Object, mtl::Object, mtl::Object, uint32_t, uint32_t) override {}
  const void* buffer_contents(mtl::Object) override { return nullptr; }
  bool shares_queue_family() override { return true; }
  void release(mtl::Object) override {}

  // Semaphore values seen when each command buffer's work had finished.
  std::vector<uint64_t> values_at_completion();
  // The host round trip never names the semaphore: the test does.
  void watch(VkSemaphore semaphore) { semaphore_ = semaphore; }
  // Command buffers handed to the queue so far.
  std::atomic<uint64_t> submitted{0};

 private:
  struct Texture {
    zolt::gfx::Image image;
    mtl::PixelFormat format = mtl::PixelFormat::invalid;
  };
  struct Scaler {
    zolt::gfx::Image history;
    bool history_general = false;
    uint32_t width = 0, height = 0;
  };
  struct Buffer {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    uint64_t gpu_wait = 0, gpu_signal = 0, host_wait = 0;
    std::function<void()> handler;
    std::thread runner;
    bool done = false;
    mtl::Status status = mtl::Status::pending;
  };
  mtl::Object add() { return next_++; }
  void submit(Buffer& b);

  zolt::gfx::Device& dev_;
  bool gpu_events_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;
  VkSemaphore semaphore_ = VK_NULL_HANDLE;
  mtl::Object gpu_event_ = 0;
  std::map<mtl::Object, uint64_t> host_events_;
  std::map<mtl::Object, Texture> textures_;
  std::map<mtl::Object, Scaler> scalers_;
  std::map<mtl::Object, std::unique_ptr<Buffer>> buffers_;
  std::vector<uint64_t> completion_values_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkSampler linear_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
};

}  // namespace temporaltest
