// The process's one Vulkan device: the instance, the chosen GPU, the
// logical device with its single queue and the queue lock, the capability
// flags the rest of the runtime reads as plain fields, one-off submissions
// and the lost state. Every Vulkan call goes through volk's pointers.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/owned_mutex.h"

namespace zolt::gfx {

struct DeviceDesc {
  std::string app_name;     // given to Vulkan; the runtime passes "zolt"
  int32_t validation = -1;  // below 0: [gfx] validation; 0 off; else on
  std::string gpu;          // the GPU choice; empty: [gfx] gpu
  int32_t headless = -1;    // below 0: [gfx] headless; 0 a window surface; else none
};

// One physical device, in enumeration order.
struct GpuInfo {
  uint32_t index = 0;  // the number the log shows and [gfx] gpu accepts
  std::string name;
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  uint32_t type = 0;  // VkPhysicalDeviceType
  uint32_t api_version = 0;
  uint32_t driver_version = 0;
  uint64_t vram = 0;  // the largest device-local heap
  bool usable = false;
};

// One usable GPU as the choice rule sees it.
struct GpuCandidate {
  std::string name;
  uint32_t type = 0;
  uint64_t vram = 0;
};

// The candidate position `choice` names, else the default rule's; `ok`
// turns false when a non-empty choice matched nothing. 0 for an empty list.
size_t pick_gpu(const std::vector<GpuCandidate>& candidates, const char* choice, bool* ok);

class Allocator;
struct Allocation;

// An image request.
struct ImageDesc {
  VkImageType type = VK_IMAGE_TYPE_2D;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t depth = 1;
  uint32_t levels = 1;
  uint32_t layers = 1;
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
  VkImageUsageFlags usage = 0;
  VkImageCreateFlags flags = 0;
  VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL;
  bool make_view = false;  // also a view of the whole image
  const char* name = nullptr;
};

// A made image; the caller owns it and frees it with destroy_image.
struct Image {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  Allocation* alloc = nullptr;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkExtent3D extent{0, 0, 0};
  uint32_t levels = 1;
  uint32_t layers = 1;
};

// Where a buffer's memory lives.
enum class MemoryUse : uint8_t {
  DeviceLocal = 0,  // GPU only
  Upload = 1,       // written by the CPU, mapped
  Readback = 2,     // read by the CPU, mapped
  HostShadow = 3,   // system memory, coherent, cached where offered, mapped
};

// A made buffer; the caller owns it and frees it with destroy_buffer.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  Allocation* alloc = nullptr;
  uint64_t size = 0;       // as asked
  void* mapped = nullptr;  // the persistent mapping; null for DeviceLocal
};

struct ValidationStats {
  uint64_t errors = 0;
  uint64_t warnings = 0;
  uint64_t infos = 0;
  uint64_t verbose = 0;
  std::string first_error;  // empty until the first error
};

class Device final {
 public:
  struct Impl;
  enum class Checkpoint : uint8_t { Dispatch = 1, Draw = 2 };

  // Null with the reason in `error` (and the log) when no device can be made.
  static std::unique_ptr<Device> create(const DeviceDesc& desc, std::string* error);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Both take the queue lock themselves: callers must not hold it.
  void wait_idle();
  // Records one command buffer through `record`, submits it and waits for
  // it; true only when it ran.
  bool submit_once(void (*record)(VkCommandBuffer cmd, void* user), void* user);
  template <typename F>
  bool submit_once(F&& record) {
    using Fn = std::remove_reference_t<F>;
    return submit_once([](VkCommandBuffer cmd, void* f) { (*static_cast<Fn*>(f))(cmd); },
                       const_cast<void*>(static_cast<const void*>(&record)));
  }

  // Every submission, present, wait and swapchain result passes through
  // here: the first VK_ERROR_DEVICE_LOST marks the device lost and reports it.
  void note_result(VkResult result, const char* label);
  void report_lost(const char* label);

  // GPU checkpoints: only while `checkpoints` is at least 1.
  void record_checkpoint(VkCommandBuffer cmd, Checkpoint kind, const char* key_a, const char* key_b, uint32_t a,
                         uint32_t b, uint32_t c, bool indirect);

  // Images and buffers; all of these may be called from any thread. Images
  // and buffers go before the device does.
  bool image_supported(const ImageDesc& desc, std::string* reason);
  VkResult create_image(const ImageDesc& desc, Image* out, std::string* error);
  void destroy_image(Image& image);
  VkResult create_buffer(uint64_t size, VkBufferUsageFlags usage, MemoryUse use, Buffer* out,
                         const char* name = nullptr);
  void destroy_buffer(Buffer& buffer);
  void flush_buffer(const Buffer& buffer);
  void invalidate_buffer(const Buffer& buffer);

  ValidationStats validation_stats() const;
  // Names an object for debugging tools while the validation messenger is on.
  void set_name(VkObjectType type, uint64_t handle, const char* name);

  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  uint32_t timestamp_bits = 0;  // 0: the queue cannot write timestamps
  // Held around every use of `queue`, only around the Vulkan call.
  OwnedMutex queue_mutex;
  Allocator* allocator = nullptr;  // owned by the private state
  VkPhysicalDeviceProperties props{};

  // Capability flags: each true only when the GPU reported the feature and
  // it is enabled.
  bool bc = false;
  bool astc_ldr = false;
  bool etc2 = false;
  bool sampler_anisotropy = false;
  bool independent_blend = false;
  bool depth_clamp = false;
  bool fill_mode_non_solid = false;
  bool timeline_semaphore = false;
  bool dynamic_rendering = false;
  bool synchronization2 = false;
  bool geometry_shader = false;
  // Patches need it; drivers over Metal may lack it.
  bool tessellation_shader = false;
  bool shader_float64 = false;
  bool shader_int64 = false;
  bool dual_src_blend = false;
  bool logic_op = false;
  bool multi_viewport = false;
  bool depth_bounds = false;
  bool depth_bias_clamp = false;
  bool wide_lines = false;
  bool large_points = false;
  bool image_cube_array = false;
  bool draw_parameters = false;
  bool mirror_clamp_to_edge = false;
  bool descriptor_indexing = false;
  bool host_query_reset = false;
  // Indirect draws with a GPU count (Vulkan 1.2); MoltenVK lacks it.
  bool draw_indirect_count = false;
  // A portability-subset driver may refuse triangle fans (MoltenVK does).
  bool triangle_fans = true;
  // Likewise a sampler's LOD bias (MoltenVK refuses it).
  bool sampler_lod_bias = true;
  // Likewise 2D views of a 3D image's slices (MoltenVK refuses them).
  bool image_view_2d_on_3d = true;
  // Likewise polygons rasterised as points (MoltenVK refuses them).
  bool point_polygons = true;
  bool fragment_interlock = false;
  bool depth_clip_control = false;
  bool depth_clip_enable = false;
  bool custom_border_color = false;
  bool extended_dynamic_state3 = false;
  bool vertex_input_dynamic_state = false;
  bool graphics_pipeline_library = false;
  bool host_memory_import = false;
  bool push_descriptor = false;
  bool unused_attachments = false;
  bool transform_feedback = false;
  bool transform_feedback_queries = false;
  bool index_type_uint8 = false;
  bool feedback_loop_layout = false;
  bool debug_utils = false;
  bool occlusion_query = false;
  bool occlusion_query_precise = false;
  bool pipeline_statistics = false;
  bool sparse_binding = false;
  bool sparse_image2d = false;
  bool sparse_image3d = false;
  bool sparse_aliased = false;
  bool swapchain_colorspace = false;
  bool hdr_metadata = false;
  bool present_id = false;
  bool low_latency2 = false;
  bool anti_lag = false;
  bool nv_checkpoints = false;
  bool device_fault = false;
  bool external_memory_metal = false;
  bool metal_objects = false;

  uint64_t host_pointer_alignment = 0;  // 0 without host-memory import
  uint64_t max_buffer_size = 0;
  uint32_t subgroup_size = 0;
  uint32_t subgroup_ops = 0;
  uint32_t subgroup_min = 0;
  uint32_t subgroup_max = 0;
  uint32_t subgroup_required_stages = 0;
  bool subgroup_size_control = false;
  uint32_t max_allocations = 0;

  std::vector<GpuInfo> gpus;
  uint64_t gpu_index = 0;
  bool gpu_override_ok = true;
  bool validation = false;
  bool debug_names = false;  // the validation messenger is on
  bool owns_surface = false;
  std::atomic<bool> lost{false};
  // 0 off, 1 before dispatches, 2 before dispatches and draws; 0 when the
  // driver cannot record checkpoints. The configured level beside it.
  int checkpoints = 0;
  int checkpoints_configured = 0;

  std::unique_ptr<Impl> impl;

 private:
  Device();
  friend struct DeviceBuilder;
};

}  // namespace zolt::gfx
