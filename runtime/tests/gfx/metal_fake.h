// A scripted Metal seam: every step can be told to fail, command buffers
// "run" on a thread of their own once committed (their waits on the
// semaphore's event are waits on the timeline semaphore itself, their
// waits on a host event wait for its value), and everything encoded is
// kept for the test to read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gfx/metal_seam.h"

namespace temporaltest {

namespace mtl = zolt::gfx::metal;

class MetalFake final : public mtl::MetalSeam {
 public:
  // What fails (or how it answers), set before use.
  struct Script {
    bool device = true;
    bool scaler_support = true;
    float max_scale = 3;
    bool memory_export = true;
    bool object_export = false;
    bool event_of_our_device = true;
    bool shared_event = true;
    bool queue = true;
    bool command_buffer = true;
    bool texture_export = true;
    bool heap_export = true;
    bool shared_image = true;
    uint64_t heap_extra = 0;  // added to the size a heap texture needs
    bool texture_matches = true;
    bool scaler = true;
    uint64_t texture_usage = 3;  // read | write
    bool private_texture = true;
    mtl::Status status = mtl::Status::completed;
  };

  struct Buffer {
    std::vector<std::string> steps;  // "wait gpu 3", "wait host 2", "scale", "copy", "signal gpu 4"
    bool committed = false;
    bool done = false;
    bool reset = false;
    float jitter_x = 0;
    mtl::Status status = mtl::Status::pending;
    std::function<void()> handler;
    std::thread runner;
  };

  explicit MetalFake(zolt::gfx::Device& device) : device_(device) {}
  ~MetalFake() override;

  Script script;
  // Command buffers in the order made (their ids).
  std::vector<mtl::Object> buffers();
  Buffer& buffer(mtl::Object id);
  std::atomic<int> live_objects{0};

  bool open_device() override { return script.device; }
  std::string device_name() override { return "Fake GPU"; }
  bool supports_temporal_scaler() override { return script.scaler_support; }
  void scale_limits(float* min_scale, float* max_scale) override;
  bool memory_export(zolt::gfx::Device&) override { return script.memory_export; }
  bool object_export(zolt::gfx::Device&) override { return script.object_export; }
  const void* event_export_chain() override { return nullptr; }
  mtl::Object semaphore_event(zolt::gfx::Device&, VkSemaphore semaphore, bool* ours) override;
  mtl::Object new_shared_event() override;
  void signal_event(mtl::Object event, uint64_t value) override;
  mtl::Object new_queue(const char*) override;
  mtl::Object new_command_buffer(mtl::Object queue, const char*) override;
  void encode_wait(mtl::Object cb, mtl::Object event, uint64_t value) override;
  void encode_signal(mtl::Object cb, mtl::Object event, uint64_t value) override;
  void on_completed(mtl::Object cb, std::function<void()> handler) override;
  void commit(mtl::Object cb) override;
  void wait_completed(mtl::Object cb) override;
  mtl::Status status(mtl::Object cb) override;
  std::string error_text(mtl::Object) override { return "the fake GPU faulted"; }
  void gpu_times(mtl::Object, double* start, double* end) override { *start = *end = 0; }
  bool exportable(zolt::gfx::Device&, VkFormat, uint32_t, mtl::Export kind) override;
  bool make_shared_image(zolt::gfx::Device& device, VkFormat format, VkExtent2D extent, uint32_t usage,
                         mtl::Export kind, mtl::SharedImage* out, std::string* error) override;
  void free_shared_image(zolt::gfx::Device& device, mtl::SharedImage& image) override;
  uint64_t heap_texture_size(mtl::Object heap, mtl::PixelFormat, uint32_t, uint32_t, bool) override;
  mtl::Object new_heap_texture(mtl::Object heap, mtl::PixelFormat format, uint32_t width, uint32_t height, bool,
                               const char*) override;
  mtl::TextureInfo texture_info(mtl::Object texture) override;
  mtl::Object new_private_texture(mtl::PixelFormat format, uint32_t width, uint32_t height, uint64_t usage,
                                  const char*) override;
  mtl::Object new_temporal_scaler(const mtl::ScalerDesc&) override;
  uint64_t scaler_input_usage(mtl::Object) override { return 1; }
  uint64_t scaler_output_usage(mtl::Object) override { return 2; }
  void encode_scaler(mtl::Object cb, mtl::Object scaler, const mtl::ScalerInputs& inputs) override;
  void encode_copy(mtl::Object cb, mtl::Object, mtl::Object, uint32_t, uint32_t) override;
  mtl::Object new_shared_buffer(uint64_t bytes) override;
  void encode_texture_to_buffer(mtl::Object cb, mtl::Object texture, mtl::Object buffer, uint32_t width,
                                uint32_t height) override;
  const void* buffer_contents(mtl::Object buffer) override;
  void release(mtl::Object object) override;

  // Sizes of the shared buffers made, in order; the texels a blit writes.
  std::vector<uint64_t> buffer_sizes;
  std::vector<uint16_t> blit_texel = {0, 0, 0, 0x3c00};

  int scalers_made = 0;
  std::atomic<uint64_t> commits{0};

 private:
  enum class Kind { event, queue, buffer, texture, heap, scaler, shared };
  std::map<mtl::Object, std::vector<uint16_t>> shared_;
  mtl::Object add(Kind kind);
  void run(mtl::Object cb);

  zolt::gfx::Device& device_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;
  std::map<mtl::Object, Kind> kinds_;
  std::map<mtl::Object, mtl::TextureInfo> textures_;
  std::map<mtl::Object, uint64_t> event_values_;
  std::map<mtl::Object, std::unique_ptr<Buffer>> buffers_;
  std::vector<mtl::Object> order_;
  mtl::Object gpu_event_ = 0;
  VkSemaphore semaphore_ = VK_NULL_HANDLE;
};

}  // namespace temporaltest
