// What the MetalFX back end needs of Metal, MetalFX and the Metal-interop
// Vulkan extensions, as the runtime's own interface. Metal objects are
// opaque handles (0 is nil) that the seam owns until `release`. The
// process has no seam unless one is installed; the adapter to the real
// frameworks would be installed by the platform layer where Metal exists.
#pragma once

#include <volk.h>

#include <cstdint>
#include <functional>
#include <string>

#include "gfx/vk_device.h"

namespace zolt::gfx::metal {

using Object = uint64_t;

enum class PixelFormat : uint32_t { invalid = 0, rgba16_float = 115, r32_float = 55, rg16_float = 65 };
enum class Export : uint8_t { texture, heap };
enum class Status : uint8_t { pending, completed, error };

struct TextureInfo {
  PixelFormat format = PixelFormat::invalid;
  uint32_t width = 0, height = 0;
  bool on_our_device = false;
  bool private_storage = false;
  uint64_t usage = 0;
};

// One Vulkan image over memory exported to Metal.
struct SharedImage {
  gfx::Image image;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint64_t memory_size = 0;
  Object handle = 0;  // the texture, or the heap for a heap export
};

struct ScalerDesc {
  uint32_t input_width = 0, input_height = 0, output_width = 0, output_height = 0;
};

struct ScalerInputs {
  Object colour = 0, depth = 0, motion = 0, output = 0;
  uint32_t content_width = 0, content_height = 0;
  float jitter_x = 0, jitter_y = 0;
  float motion_scale_x = 0, motion_scale_y = 0;
  bool depth_reversed = false;
  bool reset = false;
};

class MetalSeam {
 public:
  virtual ~MetalSeam() = default;

  // The system default device (false: none) and what it offers.
  virtual bool open_device() = 0;
  virtual std::string device_name() = 0;
  virtual bool supports_temporal_scaler() = 0;
  virtual void scale_limits(float* min_scale, float* max_scale) = 0;
  // The device has VK_EXT_external_memory_metal on and its entry point loaded.
  virtual bool memory_export(gfx::Device& device) = 0;
  // The device has VK_EXT_metal_objects on and its entry point loaded.
  virtual bool object_export(gfx::Device& device) = 0;
  // The pNext to chain into a semaphore's creation to export its event.
  virtual const void* event_export_chain() = 0;
  // The semaphore's own shared event; `ours` tells whether it belongs to
  // the system default device.
  virtual Object semaphore_event(gfx::Device& device, VkSemaphore semaphore, bool* ours) = 0;
  virtual Object new_shared_event() = 0;
  virtual void signal_event(Object event, uint64_t value) = 0;

  virtual Object new_queue(const char* label) = 0;
  virtual Object new_command_buffer(Object queue, const char* label) = 0;
  virtual void encode_wait(Object command_buffer, Object event, uint64_t value) = 0;
  virtual void encode_signal(Object command_buffer, Object event, uint64_t value) = 0;
  // Runs on a Metal thread once the buffer has completed or failed.
  virtual void on_completed(Object command_buffer, std::function<void()> handler) = 0;
  virtual void commit(Object command_buffer) = 0;
  virtual void wait_completed(Object command_buffer) = 0;
  virtual Status status(Object command_buffer) = 0;
  virtual std::string error_text(Object command_buffer) = 0;
  // GPU start and end in seconds on the host's uptime clock.
  virtual void gpu_times(Object command_buffer, double* start, double* end) = 0;

  // Whether an image of this format and usage can be exported this way.
  virtual bool exportable(gfx::Device& device, VkFormat format, uint32_t usage, Export kind) = 0;
  // Creates the image, its dedicated exportable memory and the Metal
  // handle; false with the failed step in `error` (nothing left made).
  virtual bool make_shared_image(gfx::Device& device, VkFormat format, VkExtent2D extent, uint32_t usage, Export kind,
                                 SharedImage* out, std::string* error) = 0;
  virtual void free_shared_image(gfx::Device& device, SharedImage& image) = 0;
  // A texture placed at offset 0 of a heap; the size it needs beside it.
  virtual uint64_t heap_texture_size(Object heap, PixelFormat format, uint32_t width, uint32_t height,
                                     bool render_target) = 0;
  virtual Object new_heap_texture(Object heap, PixelFormat format, uint32_t width, uint32_t height, bool render_target,
                                  const char* label) = 0;
  virtual TextureInfo texture_info(Object texture) = 0;
  virtual Object new_private_texture(PixelFormat format, uint32_t width, uint32_t height, uint64_t usage,
                                     const char* label) = 0;

  virtual Object new_temporal_scaler(const ScalerDesc& desc) = 0;
  // The union of the scaler's colour, depth and motion usages; its output's.
  virtual uint64_t scaler_input_usage(Object scaler) = 0;
  virtual uint64_t scaler_output_usage(Object scaler) = 0;
  virtual void encode_scaler(Object command_buffer, Object scaler, const ScalerInputs& inputs) = 0;
  virtual void encode_copy(Object command_buffer, Object from, Object to, uint32_t width, uint32_t height) = 0;

  // A CPU-visible buffer, a blit of a texture's rows (width x 8 bytes)
  // into it, and its contents once the command buffer completed.
  virtual Object new_shared_buffer(uint64_t bytes) = 0;
  virtual void encode_texture_to_buffer(Object command_buffer, Object texture, Object buffer, uint32_t width,
                                        uint32_t height) = 0;
  virtual const void* buffer_contents(Object buffer) = 0;

  // True when the Metal side runs on the Vulkan device's own queue family
  // (the images then change hands with plain barriers).
  virtual bool shares_queue_family() { return false; }

  virtual void release(Object object) = 0;
};

// The installed seam, or null (no Metal in this process).
MetalSeam* seam();
void install_seam(MetalSeam* seam);

}  // namespace zolt::gfx::metal
