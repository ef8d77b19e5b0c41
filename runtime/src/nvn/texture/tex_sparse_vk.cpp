// Sparse images over the back end's Vulkan device: plain Vulkan calls,
// with the bind submitted under the device's queue mutex.
#include <mutex>
#include <vector>

#include "gfx/vk_device.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tex_sparse.h"

namespace zolt::nvn::texture {
namespace {

// Forwards each sparse call to the Vulkan device that `gpu::` names at the moment of the call, so
// the object holds no state of its own. Only `available` checks that a device is installed, so it
// has to answer true before the other calls are made. Failures come back as the raw `VkResult`,
// and the caller owns the images, memory and fences it gets. A `bind` returns once submitted; its
// memory is in place when `wait` on the same fence succeeds.
class VulkanSparse final : public SparseDevice {
 public:
  bool available() override {
    // Must come first: the next line dereferences the device.
    if (!gpu::installed()) return false;
    gfx::Device& d = *gpu::device();
    if (!d.sparse_binding || !d.sparse_image2d) return false;
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &n, nullptr);
    std::vector<VkQueueFamilyProperties> families(n);
    vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &n, families.data());
    // The device features alone don't let this queue family bind. The range test guards the index:
    // with n = 1, family 0 is looked up and family 1 gives false.
    return d.queue_family < n && (families[d.queue_family].queueFlags & VK_QUEUE_SPARSE_BINDING_BIT);
  }
  VkResult create_image(const VkImageCreateInfo& info, VkImage* image) override {
    return vkCreateImage(gpu::vkdev(), &info, nullptr, image);
  }
  void destroy_image(VkImage image) override { vkDestroyImage(gpu::vkdev(), image, nullptr); }
  VkMemoryRequirements memory_requirements(VkImage image) override {
    VkMemoryRequirements r{};
    vkGetImageMemoryRequirements(gpu::vkdev(), image, &r);
    return r;
  }
  std::vector<VkSparseImageMemoryRequirements> sparse_requirements(VkImage image) override {
    uint32_t n = 0;
    vkGetImageSparseMemoryRequirements(gpu::vkdev(), image, &n, nullptr);
    std::vector<VkSparseImageMemoryRequirements> out(n);
    vkGetImageSparseMemoryRequirements(gpu::vkdev(), image, &n, out.data());
    // The second call writes back how many entries it filled, so any unfilled tail is dropped.
    out.resize(n);
    return out;
  }
  VkPhysicalDeviceMemoryProperties memory_properties() override {
    VkPhysicalDeviceMemoryProperties p{};
    vkGetPhysicalDeviceMemoryProperties(gpu::device()->physical, &p);
    return p;
  }
  VkResult allocate(uint64_t size, uint32_t type, VkDeviceMemory* memory) override {
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = size;
    info.memoryTypeIndex = type;
    return vkAllocateMemory(gpu::vkdev(), &info, nullptr, memory);
  }
  void free(VkDeviceMemory memory) override { vkFreeMemory(gpu::vkdev(), memory, nullptr); }
  VkResult create_fence(VkFence* fence) override {
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    return vkCreateFence(gpu::vkdev(), &info, nullptr, fence);
  }
  void destroy_fence(VkFence fence) override { vkDestroyFence(gpu::vkdev(), fence, nullptr); }
  VkResult bind(VkImage image, const std::vector<VkSparseMemoryBind>& opaque,
                const std::vector<VkSparseImageMemoryBind>& binds, VkFence fence) override {
    VkSparseImageOpaqueMemoryBindInfo opaque_info{image, static_cast<uint32_t>(opaque.size()), opaque.data()};
    VkSparseImageMemoryBindInfo image_info{image, static_cast<uint32_t>(binds.size()), binds.data()};
    VkBindSparseInfo info{VK_STRUCTURE_TYPE_BIND_SPARSE_INFO};
    // An empty list keeps the zero count and null pointer from the initialiser.
    if (!opaque.empty()) {
      info.imageOpaqueBindCount = 1;
      info.pImageOpaqueBinds = &opaque_info;
    }
    if (!binds.empty()) {
      info.imageBindCount = 1;
      info.pImageBinds = &image_info;
    }
    gfx::Device& d = *gpu::device();
    // Vulkan requires access to a queue to be externally synchronized. The lock covers the
    // submission only, so other threads can submit while a caller waits on the fence.
    std::lock_guard hold(d.queue_mutex);
    return vkQueueBindSparse(d.queue, 1, &info, fence);
  }
  // With no practical timeout, a fence that was never submitted would block here forever.
  VkResult wait(VkFence fence) override { return vkWaitForFences(gpu::vkdev(), 1, &fence, VK_TRUE, UINT64_MAX); }
};

}  // namespace

SparseDevice& vulkan_sparse_device() {
  // Built on the first call, then shared by all callers.
  static VulkanSparse device;
  return device;
}

}  // namespace zolt::nvn::texture
