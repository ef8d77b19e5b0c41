// Images and buffers of the device: the support check with its cached
// format queries, creation with views and names, buffers in the memory
// their use asks for, and where host-visible buffers ended up.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "core/gauge.h"
#include "core/log.h"
#include "gfx/vk_device.h"
#include "gfx/vk_device_impl.h"
#include "gfx/vk_gauges.h"
#include "gfx/vk_memory.h"

namespace zolt::gfx {
namespace {

// 256 MiB, compared with the size of the allocation rather than the size of the texels.
constexpr uint64_t kLargeImageBytes = 1ull << 28;

// These three tests compare raw VkFormat values. The BC, ETC2 and core ASTC ranges follow one
// another without overlap: 146 is the last BC value, 147 the first ETC2 and 157 the first ASTC.
bool is_astc(uint32_t f) { return (f >= 157 && f <= 184) || (f >= 1000066000 && f <= 1000066013); }
bool is_bc(uint32_t f) { return f >= 131 && f <= 146; }
bool is_etc2(uint32_t f) { return f >= 147 && f <= 156; }

// Counts the halvings of the largest side down to 1, plus the full-size level. 256x64x1 halves
// eight times and gives 9. A size of zero would give 1, but image_supported refuses zero sizes
// before calling this.
uint32_t mip_count(uint32_t w, uint32_t h, uint32_t d) {
  uint32_t largest = std::max(w, std::max(h, d));
  uint32_t n = 1;
  while (largest >>= 1) ++n;
  return n;
}

VkImageAspectFlags aspect_of(VkFormat f) {
  switch (f) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D32_SFLOAT:
      return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_S8_UINT:
      return VK_IMAGE_ASPECT_STENCIL_BIT;
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
      // Combined formats get both aspects, which suits a depth-stencil attachment. Sampling such
      // an image in a shader needs another view with just one of them.
      return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default:
      return VK_IMAGE_ASPECT_COLOR_BIT;
  }
}

VkImageViewType view_type_of(const ImageDesc& d) {
  switch (d.type) {
    case VK_IMAGE_TYPE_1D:
      return d.layers > 1 ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    case VK_IMAGE_TYPE_3D:
      return VK_IMAGE_VIEW_TYPE_3D;
    default:
      // The cube flag decides before the layer count does: 6 layers with it give a cube and 12 a
      // cube array, while 6 layers without it give a plain 2D array.
      if (d.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT)
        return d.layers > 6 ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
      return d.layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
  }
}

AllocationRequest request_of(MemoryUse use) {
  AllocationRequest r;
  switch (use) {
    case MemoryUse::DeviceLocal:
      break;
    case MemoryUse::Upload:
      r.flags = kAllocMapped | kAllocHostSequentialWrite;
      break;
    case MemoryUse::Readback:
      r.flags = kAllocMapped | kAllocHostRandom;
      break;
    case MemoryUse::HostShadow:
      // The one use that names memory properties itself. Host-visible and coherent are required,
      // so writes need no flush; cached is only preferred, so the memory may turn out uncached,
      // and create_buffer logs which it was.
      r.usage = MemoryUsage::AutoPreferHost;
      r.flags = kAllocMapped | kAllocHostRandom;
      r.required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      r.preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
      break;
  }
  return r;
}

// Where host-visible buffers were placed, for the process.
std::atomic<uint64_t> g_local_count{0}, g_local_bytes{0}, g_system_count{0}, g_system_bytes{0};
// Limits how many placement lines create_buffer logs over the life of the process.
std::atomic<uint64_t> g_placement_lines{0};
std::atomic<bool> g_shadow_logged{false};

}  // namespace

// Goes from cheap to costly: empty fields, compression features the device lacks, the driver's
// cached answer, then this image's own size, levels, layers and samples against that answer. The
// first failure writes its text to reason, which may be null.
bool Device::image_supported(const ImageDesc& desc, std::string* reason) {
  auto refuse = [&](std::string text) {
    if (reason) *reason = std::move(text);
    return false;
  };
  // Made only for a refusal: the check runs for every texture.
  auto refuse_format = [&](const std::string& why) {
    char f[48];
    std::snprintf(f, sizeof f, "format %d", static_cast<int>(desc.format));
    return refuse(f + why);
  };
  if (desc.format == VK_FORMAT_UNDEFINED) return refuse("VK_FORMAT_UNDEFINED");
  if (!desc.width || !desc.height || !desc.depth || !desc.levels || !desc.layers)
    return refuse("a zero image dimension");
  const uint32_t fmt = static_cast<uint32_t>(desc.format);
  if (is_astc(fmt) && !astc_ldr)
    return refuse_format(std::string(": ASTC, textureCompressionASTC_LDR is not available on ") + props.deviceName);
  if (is_bc(fmt) && !bc)
    return refuse_format(std::string(": BC, textureCompressionBC is not available on ") + props.deviceName);
  if (is_etc2(fmt) && !etc2)
    return refuse_format(std::string(": ETC2, textureCompressionETC2 is not available on ") + props.deviceName);

  Impl::Val val;
  {
    // Holds just the inputs of the driver query. Extent, levels, layers and samples are left out
    // and compared on each call below, so textures that differ only in size share one entry.
    const Impl::Key key{desc.format, desc.type, desc.tiling, desc.usage, desc.flags};
    // Held through the driver query, so threads asking for the same key at once query it once. The
    // value is copied out, and the limit checks run without the lock.
    std::lock_guard hold(impl->support_mu);
    auto it = impl->support.find(key);
    if (it == impl->support.end()) {
      VkPhysicalDeviceImageFormatInfo2 info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
      info.format = desc.format;
      info.type = desc.type;
      info.tiling = desc.tiling;
      info.usage = desc.usage;
      info.flags = desc.flags;
      VkImageFormatProperties2 out{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
      const VkResult r = vkGetPhysicalDeviceImageFormatProperties2(physical, &info, &out);
      // The format query does not know the device's features: a driver
      // without multisampled storage answers the format's sample counts.
      if ((desc.usage & VK_IMAGE_USAGE_STORAGE_BIT) && !impl->storage_multisample)
        out.imageFormatProperties.sampleCounts &= VK_SAMPLE_COUNT_1_BIT;
      // Failures are stored with their result code too, so an unsupported combination is refused
      // again without asking the driver.
      it = impl->support.emplace(key, Impl::Val{out.imageFormatProperties, r}).first;
    }
    val = it->second;
  }
  if (val.result != VK_SUCCESS)
    return refuse_format(": vkGetPhysicalDeviceImageFormatProperties2 says " +
                         std::to_string(static_cast<int>(val.result)) + " for this type/tiling/usage/flags");
  const VkImageFormatProperties& p = val.props;
  if (desc.width > p.maxExtent.width || desc.height > p.maxExtent.height || desc.depth > p.maxExtent.depth)
    return refuse_format(": extent exceeds the device maximum");
  if (desc.levels > p.maxMipLevels) return refuse_format(": more mip levels than the device allows");
  if (desc.layers > p.maxArrayLayers) return refuse_format(": more array layers than the device allows");
  // sampleCounts is a bit mask and desc.samples a single bit of it. A mask of 5 allows 1 and 4
  // samples, so a request for 2 is refused.
  if (!(p.sampleCounts & desc.samples)) return refuse_format(": sample count not supported");
  // Depth adds mip levels only to 3D images: 64x64x128 allows 8 levels as 3D, while a 64x64 2D
  // image allows 7.
  const uint32_t d = desc.type == VK_IMAGE_TYPE_3D ? desc.depth : 1;
  if (desc.levels > mip_count(desc.width, desc.height, d))
    return refuse_format(": more mip levels than the image has");
  return true;
}

// Writes *out only on success, so a failed call leaves the caller's Image as it was. Any refusal
// by image_supported comes back as VK_ERROR_FORMAT_NOT_SUPPORTED, even one about size or sample
// count; the text in error tells them apart.
VkResult Device::create_image(const ImageDesc& desc, Image* out, std::string* error) {
  const char* name = desc.name ? desc.name : "?";
  std::string why;
  if (!image_supported(desc, &why)) {
    logf(LogLevel::warning, "gfx", "image '%s' refused before creation: %s", name, why.c_str());
    if (error) *error = why;
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
  }
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.flags = desc.flags;
  info.imageType = desc.type;
  info.format = desc.format;
  info.extent = {desc.width, desc.height, desc.depth};
  info.mipLevels = desc.levels;
  info.arrayLayers = desc.layers;
  info.samples = desc.samples;
  info.tiling = desc.tiling;
  info.usage = desc.usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The image starts without defined contents, so it needs a layout transition before its first
  // real use.
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  Image made;
  VkResult r = impl->allocator->create_image(info, AllocationRequest{}, &made.image, &made.alloc);
  if (r != VK_SUCCESS) {
    if (error) *error = failed("vmaCreateImage", r);
    return r;
  }
  // Counted as soon as the image exists, which is why the view failure below has to take it off
  // again.
  detail::vk_gauge_images().add();
  const uint64_t bytes = impl->allocator->info(made.alloc).size;
  if (bytes >= kLargeImageBytes)
    logf(LogLevel::info, "gfx", "large image '%s': %ux%ux%u, %u levels, %u layers, format %d, %llu MB", name,
         desc.width, desc.height, desc.depth, desc.levels, desc.layers, static_cast<int>(desc.format),
         static_cast<unsigned long long>(bytes >> 20));

  if (desc.make_view) {
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = made.image;
    view.viewType = view_type_of(desc);
    view.format = desc.format;
    // The remaining-levels and remaining-layers constants make the view cover the whole image,
    // whatever desc asked for.
    view.subresourceRange = {aspect_of(desc.format), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    r = vkCreateImageView(device, &view, nullptr, &made.view);
    if (r != VK_SUCCESS) {
      // Nobody else holds the image yet, so it is released here; otherwise its memory would leak.
      impl->allocator->destroy_image(made.image, made.alloc);
      detail::vk_gauge_images().sub();
      if (error) *error = failed("vkCreateImageView", r);
      return r;
    }
    vk_gauge_image_views().add();
  }
  if (desc.name && debug_names) set_name(VK_OBJECT_TYPE_IMAGE, reinterpret_cast<uint64_t>(made.image), desc.name);
  made.format = desc.format;
  made.extent = info.extent;
  made.levels = desc.levels;
  made.layers = desc.layers;
  *out = made;
  return VK_SUCCESS;
}

// The view goes first because it refers to the image. Each handle is checked, so an image without
// a view is fine, and the reset at the end makes a second call do nothing. The GPU must have
// finished with the image before this runs.
void Device::destroy_image(Image& image) {
  if (image.view) {
    vkDestroyImageView(device, image.view, nullptr);
    vk_gauge_image_views().sub();
  }
  if (image.image) {
    impl->allocator->destroy_image(image.image, image.alloc);
    detail::vk_gauge_images().sub();
  }
  image = Image{};
}

// Leaves *out untouched on failure. Vulkan requires size to be above zero, and nothing here checks
// it.
VkResult Device::create_buffer(uint64_t size, VkBufferUsageFlags usage, MemoryUse use, Buffer* out,
                               const char* name) {
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  Buffer made;
  const VkResult r = impl->allocator->create_buffer(info, request_of(use), &made.buffer, &made.alloc);
  if (r != VK_SUCCESS) return r;
  vk_gauge_buffers().add();

  const VkMemoryPropertyFlags flags = impl->allocator->memory_flags(made.alloc);
  // The use is tested before the exchange, so other kinds of buffer do not use up the single log
  // line. The exchange lets just one thread through, even when several create shadow buffers at
  // once.
  if (use == MemoryUse::HostShadow && !g_shadow_logged.exchange(true)) {
    logf(LogLevel::info, "vk", "shadow buffers (pool_copy): memory type %u, flags 0x%x (%s%s%s)",
         impl->allocator->info(made.alloc).memory_type, flags,
         (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) ? "device-local " : "",
         (flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) ? "host-cached" : "write-combined",
         (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) ? ", coherent" : "");
  }
  // These totals add up placements since the process started. destroy_buffer does not lower them,
  // so they are not the memory in use now.
  if (use != MemoryUse::DeviceLocal) {
    const bool local = flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    (local ? g_local_count : g_system_count).fetch_add(1);
    (local ? g_local_bytes : g_system_bytes).fetch_add(size);
    const uint64_t lines = g_placement_lines.load();
    // The first six buffers are logged whatever their size; after that only those of 8 MiB or
    // more, until 40 lines are used. With 10 lines used, a buffer of 8,388,608 bytes still
    // qualifies and one of 1 MiB does not. A line counts as used even when debug logging is off.
    if (lines < 6 || (size > 0x7fffff && lines < 40)) {
      g_placement_lines.fetch_add(1);
      if (log_enabled(LogLevel::debug))
        logf(LogLevel::debug, "vk",
             "host-visible buffer %s: %llu KiB in %s memory (flags 0x%x); so far %llu in device-local (%llu MiB), "
             "%llu in system memory (%llu MiB)",
             name ? name : "?", static_cast<unsigned long long>(size / 1024), local ? "device-local" : "system",
             flags, static_cast<unsigned long long>(g_local_count.load()),
             static_cast<unsigned long long>(g_local_bytes.load() >> 20),
             static_cast<unsigned long long>(g_system_count.load()),
             static_cast<unsigned long long>(g_system_bytes.load() >> 20));
    }
  }
  // The size asked for; the allocation behind it may be larger.
  made.size = size;
  made.mapped = impl->allocator->info(made.alloc).mapped;
  if (name && debug_names) set_name(VK_OBJECT_TYPE_BUFFER, reinterpret_cast<uint64_t>(made.buffer), name);
  *out = made;
  return VK_SUCCESS;
}

// Resetting the struct also clears the mapped pointer, which is no longer valid once the memory is
// released, and makes a second call harmless.
void Device::destroy_buffer(Buffer& buffer) {
  if (buffer.buffer) {
    impl->allocator->destroy_buffer(buffer.buffer, buffer.alloc);
    vk_gauge_buffers().sub();
  }
  buffer = Buffer{};
}

// Makes host writes visible to the GPU when the memory is not coherent, so it belongs after the
// writes and before the submit that reads them. It covers the whole buffer.
void Device::flush_buffer(const Buffer& buffer) {
  if (buffer.alloc) impl->allocator->flush(buffer.alloc, 0, VK_WHOLE_SIZE);
}

// The opposite direction: call it once the GPU has finished writing and before the host reads, or
// non-coherent memory may show old data.
void Device::invalidate_buffer(const Buffer& buffer) {
  if (buffer.alloc) impl->allocator->invalidate(buffer.alloc, 0, VK_WHOLE_SIZE);
}

}  // namespace zolt::gfx
