// Images and buffers of the shared lavapipe device: the support check and
// its cached queries, views and aspects of made images, the allocator's
// placement rules under many buffers, memory written by the CPU and read
// back after a GPU copy, flush ranges of memory that is not coherent, and
// the object and allocator gauges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "gfx/vk_device_impl.h"
#include "gfx/vk_gauges.h"
#include "gfx/vk_memory.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"

namespace {

using zolt::gfx::Allocation;
using zolt::gfx::Allocator;
using zolt::gfx::Buffer;
using zolt::gfx::Image;
using zolt::gfx::ImageDesc;
using zolt::gfx::MemoryUse;
using zolt::gfx::ResourceKind;
using zolt::gputest::gauge;
using zolt::gputest::GpuTest;
using zolt::gputest::Intercept;

// Exercises image, buffer and memory code on the GPU device that the fixture reaches through
// dev(). Where a result is not visible from outside, a test puts an Intercept on a Vulkan entry
// point: the stub counts, records or alters the call and forwards to real() through a global
// pointer. The placement and flush tests create an Allocator of their own, so altered device
// limits do not touch the shared one. Because the device is shared, gauges are compared with
// values read at the start of a test.
class DeviceImages : public GpuTest {};

// Points at an Intercept local to a test, so the stub may run only while that object lives.
Intercept<PFN_vkGetPhysicalDeviceImageFormatProperties2>* g_format_query = nullptr;
int g_format_queries = 0;
VKAPI_ATTR VkResult VKAPI_CALL counted_format_query(VkPhysicalDevice gpu, const VkPhysicalDeviceImageFormatInfo2* info,
                                                    VkImageFormatProperties2* out) {
  ++g_format_queries;
  return g_format_query->real()(gpu, info, out);
}

// Gives a sampled image that can be copied into; tests overwrite the fields they vary after the
// call.
ImageDesc desc2d(VkFormat format, uint32_t w, uint32_t h, uint32_t levels = 1) {
  ImageDesc d;
  d.format = format;
  d.width = w;
  d.height = h;
  d.levels = levels;
  d.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  return d;
}

// Several descriptions break more than one rule on purpose, which pins the order of the checks as
// well as their texts.
TEST_F(DeviceImages, SupportCheckRefusesWithTheFirstFailedCheck) {
  const std::string name = dev().props.deviceName;
  ImageDesc zero_depth = desc2d(VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 64, 64, 30);  // also ASTC, also too many levels
  zero_depth.depth = 0;
  // A full chain is counted from the largest side, and for a 3D image depth is a side too: 256
  // halves down to 1 in 9 levels, although width and height are 16.
  ImageDesc volume = desc2d(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 9);
  volume.type = VK_IMAGE_TYPE_3D;
  volume.depth = 256;
  ImageDesc volume_over = volume;
  volume_over.levels = 10;
  ImageDesc layers = desc2d(VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
  VkImageFormatProperties limits{};
  // Asks with the same usage as the layers case, because Vulkan's limits depend on format, type,
  // tiling, usage and flags. One more than maxArrayLayers is then the smallest refused count.
  ASSERT_EQ(vkGetPhysicalDeviceImageFormatProperties(dev().physical, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D,
                                                     VK_IMAGE_TILING_OPTIMAL, layers.usage, 0, &limits),
            VK_SUCCESS);
  ASSERT_GT(limits.maxMipLevels, 12u);  // the level rule, not the device limit, refuses 12 below
  layers.layers = limits.maxArrayLayers + 1;
  ImageDesc samples = desc2d(VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
  samples.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  samples.samples = VK_SAMPLE_COUNT_64_BIT;
  ImageDesc wide = desc2d(VK_FORMAT_R8G8B8A8_UNORM, limits.maxExtent.width + 1, 16, 40);  // extent before levels

  // The undefined format also has zero sizes, so the format is checked before the dimensions.
  const struct {
    const char* name;
    ImageDesc desc;
    const char* reason;  // null: accepted
  } cases[] = {
      {"undefined format", desc2d(VK_FORMAT_UNDEFINED, 0, 0), "VK_FORMAT_UNDEFINED"},
      {"depth 0", zero_depth, "a zero image dimension"},
      {"ASTC", desc2d(VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 64, 64),
       "format 157: ASTC, textureCompressionASTC_LDR is not available on "},
      {"ETC2", desc2d(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 64, 64),
       "format 147: ETC2, textureCompressionETC2 is not available on "},
      {"BC7", desc2d(VK_FORMAT_BC7_UNORM_BLOCK, 64, 64, 7), nullptr},
      {"11 levels on 1024", desc2d(VK_FORMAT_R8G8B8A8_UNORM, 1024, 1024, 11), nullptr},
      {"12 levels on 1024", desc2d(VK_FORMAT_R8G8B8A8_UNORM, 1024, 1024, 12),
       "format 37: more mip levels than the image has"},
      {"3D 16x16x256 with 9 levels", volume, nullptr},
      {"3D 16x16x256 with 10 levels", volume_over, "format 37: more mip levels than the image has"},
      {"layers above the maximum", layers, "format 37: more array layers than the device allows"},
      {"64 samples", samples, "format 37: sample count not supported"},
      {"wider than the device allows", wide, "format 37: extent exceeds the device maximum"},
      {"a single texel", desc2d(VK_FORMAT_R8G8B8A8_UNORM, 1, 1), nullptr},
  };
  for (const auto& c : cases) {
    // If a row is refused but leaves the text alone, the comparison below shows "untouched".
    std::string reason = "untouched";
    const bool ok = dev().image_supported(c.desc, &reason);
    EXPECT_EQ(ok, c.reason == nullptr) << c.name << ": " << reason;
    if (!c.reason) continue;
    std::string want = c.reason;
    // A trailing space in the table marks a text that ends with the device name, which is added
    // here.
    if (want.back() == ' ') want += name;  // the refusal names the GPU
    EXPECT_EQ(reason, want) << c.name;
  }
  // The accepted and refused rows rely on what llvmpipe supports, so another driver is reported
  // here.
  EXPECT_EQ(name.find("llvmpipe"), 0u);
}

// The format query answers the format's sample counts whatever the device's
// features; a device without multisampled storage must refuse the request
// before vkCreateImage does (under a device profile that lacks it, the
// validation layer reports the image otherwise).
TEST_F(DeviceImages, MultisampledStorageIsTakenOnlyWhereTheDeviceStoresToIt) {
  VkPhysicalDeviceFeatures f{};
  vkGetPhysicalDeviceFeatures(dev().physical, &f);
  ImageDesc target = desc2d(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
  // The 4-sample target is accepted without storage first. The next description adds only the
  // storage bit, so a refusal can come from nothing else.
  target.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  target.samples = VK_SAMPLE_COUNT_4_BIT;
  ASSERT_TRUE(dev().image_supported(target, nullptr));
  ImageDesc stored = target;
  stored.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  std::string reason;
  // The expectation follows the device's feature bit, so the test holds on devices with and
  // without multisampled storage.
  EXPECT_EQ(dev().image_supported(stored, &reason), f.shaderStorageImageMultisample == VK_TRUE) << reason;
  if (!f.shaderStorageImageMultisample) {
    EXPECT_EQ(reason, "format 37: sample count not supported");
  }
  // Storage with one sample must still be accepted: the rule concerns the combination, not storage
  // itself.
  ImageDesc single = stored;
  single.samples = VK_SAMPLE_COUNT_1_BIT;
  EXPECT_TRUE(dev().image_supported(single, nullptr));
}

TEST_F(DeviceImages, TheSameKeyAskedTwiceQueriesOnce) {
  Intercept<PFN_vkGetPhysicalDeviceImageFormatProperties2> query(&vkGetPhysicalDeviceImageFormatProperties2,
                                                                 counted_format_query);
  g_format_query = &query;
  g_format_queries = 0;
  // The cached answers belong to the shared device, so this format and usage must not have been
  // asked for earlier with the same flags. Otherwise the first call would find an answer and the
  // count would stay 0.
  ImageDesc d = desc2d(VK_FORMAT_R16G16_SFLOAT, 32, 32);
  d.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  EXPECT_TRUE(dev().image_supported(d, nullptr));
  d.width = 64;  // sizes are not part of the key
  // 7 is the full chain of 64 texels, so the level rule still accepts the image.
  d.levels = 7;
  EXPECT_TRUE(dev().image_supported(d, nullptr));
  EXPECT_EQ(g_format_queries, 1);
  // Creation flags are part of the key, so this one change costs a second query.
  d.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  EXPECT_TRUE(dev().image_supported(d, nullptr));
  EXPECT_EQ(g_format_queries, 2);
  // A refused query is kept too.
  d.tiling = VK_IMAGE_TILING_LINEAR;
  d.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  d.format = VK_FORMAT_D32_SFLOAT;
  std::string reason;
  // Whether the driver takes this combination is left open; accepted or refused, the two calls add
  // one query. If it is refused, the text must carry -11, which is VK_ERROR_FORMAT_NOT_SUPPORTED.
  const bool first = dev().image_supported(d, &reason);
  dev().image_supported(d, &reason);
  EXPECT_EQ(g_format_queries, 3);
  if (!first) {
    EXPECT_NE(reason.find("vkGetPhysicalDeviceImageFormatProperties2 says -11"), std::string::npos);
  }
}

Intercept<PFN_vkCreateImageView>* g_view = nullptr;
VkImageViewCreateInfo g_last_view{};
// Copies the create info before forwarding, because the caller's struct need not outlive the call.
// Anything the copy points to may be gone later, so the test reads only its plain fields.
VKAPI_ATTR VkResult VKAPI_CALL recorded_view(VkDevice device, const VkImageViewCreateInfo* info,
                                             const VkAllocationCallbacks* a, VkImageView* out) {
  g_last_view = *info;
  return g_view->real()(device, info, a, out);
}

TEST_F(DeviceImages, ViewsTakeTheirTypeAndAspectFromTheRequest) {
  Intercept<PFN_vkCreateImageView> view(&vkCreateImageView, recorded_view);
  g_view = &view;
  // Takes the description by value, so each row gets its own copy. It replaces the usage set by
  // desc2d, as a depth format needs the attachment bit, and asks create_image for a view as well.
  auto with = [](ImageDesc d, VkImageType type, uint32_t layers, VkImageCreateFlags flags, VkImageUsageFlags usage) {
    d.type = type;
    d.layers = layers;
    d.flags = flags;
    d.usage = usage;
    d.make_view = true;
    return d;
  };
  constexpr VkImageUsageFlags kSampled = VK_IMAGE_USAGE_SAMPLED_BIT;
  constexpr VkImageUsageFlags kDepth = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  constexpr VkImageCreateFlags kCube = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  // The layer count picks between the plain and the array type. With the cube flag, 6 layers make
  // a cube and 12 make a cube array, two cubes of 6 faces each.
  const struct {
    const char* name;
    ImageDesc desc;
    VkImageViewType type;
    VkImageAspectFlags aspect;
  } cases[] = {
      {"1D array", with(desc2d(VK_FORMAT_R8G8B8A8_UNORM, 64, 1), VK_IMAGE_TYPE_1D, 4, 0, kSampled),
       VK_IMAGE_VIEW_TYPE_1D_ARRAY, VK_IMAGE_ASPECT_COLOR_BIT},
      {"1D", with(desc2d(VK_FORMAT_R8G8B8A8_UNORM, 64, 1), VK_IMAGE_TYPE_1D, 1, 0, kSampled), VK_IMAGE_VIEW_TYPE_1D,
       VK_IMAGE_ASPECT_COLOR_BIT},
      {"cube, 6 layers", with(desc2d(VK_FORMAT_R8G8B8A8_UNORM, 16, 16), VK_IMAGE_TYPE_2D, 6, kCube, kSampled),
       VK_IMAGE_VIEW_TYPE_CUBE, VK_IMAGE_ASPECT_COLOR_BIT},
      {"cube, 12 layers", with(desc2d(VK_FORMAT_R8G8B8A8_UNORM, 16, 16), VK_IMAGE_TYPE_2D, 12, kCube, kSampled),
       VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, VK_IMAGE_ASPECT_COLOR_BIT},
      {"2D array", with(desc2d(VK_FORMAT_R8G8B8A8_UNORM, 16, 16), VK_IMAGE_TYPE_2D, 3, 0, kSampled),
       VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_ASPECT_COLOR_BIT},
      {"D24S8", with(desc2d(VK_FORMAT_D24_UNORM_S8_UINT, 16, 16), VK_IMAGE_TYPE_2D, 1, 0, kDepth),
       VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
      {"D32", with(desc2d(VK_FORMAT_D32_SFLOAT, 16, 16), VK_IMAGE_TYPE_2D, 1, 0, kDepth), VK_IMAGE_VIEW_TYPE_2D,
       VK_IMAGE_ASPECT_DEPTH_BIT},
      {"S8", with(desc2d(VK_FORMAT_S8_UINT, 16, 16), VK_IMAGE_TYPE_2D, 1, 0, kDepth), VK_IMAGE_VIEW_TYPE_2D,
       VK_IMAGE_ASPECT_STENCIL_BIT},
  };
  for (const auto& c : cases) {
    std::string reason;
    // An unsupported row is recorded as a failure and skipped, so the remaining rows still run.
    if (!dev().image_supported(c.desc, &reason)) {
      ADD_FAILURE() << c.name << " is not supported on lavapipe: " << reason;
      continue;
    }
    // Cleared for each row; otherwise an image made without a view would be checked against the
    // row before it.
    g_last_view = {};
    Image image;
    std::string error;
    ASSERT_EQ(dev().create_image(c.desc, &image, &error), VK_SUCCESS) << c.name << ": " << error;
    EXPECT_EQ(g_last_view.viewType, c.type) << c.name;
    EXPECT_EQ(g_last_view.subresourceRange.aspectMask, c.aspect) << c.name;
    EXPECT_EQ(g_last_view.subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS) << c.name;
    EXPECT_EQ(g_last_view.subresourceRange.layerCount, VK_REMAINING_ARRAY_LAYERS) << c.name;
    EXPECT_EQ(image.layers, c.desc.layers) << c.name;
    EXPECT_EQ(image.extent.width, c.desc.width) << c.name;
    dev().destroy_image(image);
  }
}

// Destroying also resets the caller's struct to its defaults, where levels and layers are 1 and
// not 0. A default struct is therefore a valid argument and must not lower a counter.
TEST_F(DeviceImages, MakingAndDestroyingMovesTheCountersBack) {
  // A counter is made with the first object of its kind: absent reads as none.
  auto count = [](const char* name) { return std::max<int64_t>(0, gauge(name)); };
  const int64_t images = count("vk.images"), views = count("vk.image_views");
  ImageDesc d = desc2d(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 6);
  d.make_view = true;
  d.name = "gauged";
  Image image;
  ASSERT_EQ(dev().create_image(d, &image, nullptr), VK_SUCCESS);
  // Reads the gauge directly, as the counter must exist once an image has been made.
  EXPECT_EQ(gauge("vk.images"), images + 1);
  EXPECT_EQ(gauge("vk.image_views"), views + 1);
  dev().destroy_image(image);
  EXPECT_EQ(gauge("vk.images"), images);
  EXPECT_EQ(gauge("vk.image_views"), views);
  EXPECT_EQ(image.image, VK_NULL_HANDLE);
  EXPECT_EQ(image.extent.width, 0u);
  EXPECT_EQ(image.levels, 1u);

  Image empty;
  dev().destroy_image(empty);  // nothing to free
  EXPECT_EQ(empty.layers, 1u);
  EXPECT_EQ(gauge("vk.images"), images);
  Buffer none;
  // Goes through count because the buffer counter may not exist yet.
  const int64_t buffers = count("vk.buffers");
  dev().destroy_buffer(none);
  EXPECT_EQ(count("vk.buffers"), buffers);
}

TEST_F(DeviceImages, RefusedImageIsLoggedAndReturnsFormatNotSupported) {
  // Capture starts before the call, since the refusal is logged during create_image. The caller
  // gets the reason alone, while the log line also names the image.
  zolt::test::LogCapture log;
  ImageDesc d = desc2d(VK_FORMAT_ASTC_8x8_SRGB_BLOCK, 64, 64);
  d.name = "tex";
  Image image;
  image.levels = 77;  // untouched on failure
  std::string error;
  EXPECT_EQ(dev().create_image(d, &image, &error), VK_ERROR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(image.levels, 77u);
  EXPECT_EQ(error, "format 172: ASTC, textureCompressionASTC_LDR is not available on " +
                       std::string(dev().props.deviceName));
  EXPECT_EQ(log.count("image 'tex' refused before creation: format 172: ASTC"), 1u);
}

// The line is logged once, so no shadow buffer may have been made before this test. Flags 0xf are
// the device-local, host-visible, coherent and cached bits: 1 + 2 + 4 + 8.
TEST_F(DeviceImages, OnlyTheFirstShadowBufferLogsItsMemory) {
  zolt::test::LogCapture log;
  Buffer a, b;
  ASSERT_EQ(dev().create_buffer(4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, MemoryUse::HostShadow, &a, "shadow"),
            VK_SUCCESS);
  ASSERT_EQ(dev().create_buffer(4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, MemoryUse::HostShadow, &b), VK_SUCCESS);
  EXPECT_NE(a.mapped, nullptr);
  EXPECT_EQ(a.size, 4096u);
  EXPECT_EQ(log.count("vk: shadow buffers (pool_copy): memory type 0, flags 0xf (device-local host-cached, coherent)"),
            1u);
  // The shorter text also catches a second line that names another memory type or other flags.
  EXPECT_EQ(log.count("shadow buffers"), 1u);
  dev().destroy_buffer(a);
  dev().destroy_buffer(b);
  EXPECT_EQ(a.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(a.mapped, nullptr);
}

// Memory written through an Upload mapping, copied by the GPU into a
// Readback buffer, is read back whole; the buffers sit past other
// allocations, so a mapping that ignored the offset would show.
TEST_F(DeviceImages, UploadCopiedIntoReadbackReadsBackByteForByte) {
  Buffer before, up, down;
  // Takes up the start of the memory block so that the upload buffer lands at an offset other than
  // 0, which is asserted below.
  ASSERT_EQ(dev().create_buffer(1000, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, MemoryUse::Upload, &before), VK_SUCCESS);
  constexpr uint64_t kSize = 200000;
  ASSERT_EQ(dev().create_buffer(kSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, MemoryUse::Upload, &up, "up"), VK_SUCCESS);
  ASSERT_EQ(dev().create_buffer(kSize, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUse::Readback, &down, "down"),
            VK_SUCCESS);
  ASSERT_NE(up.mapped, nullptr);
  ASSERT_NE(down.mapped, nullptr);
  EXPECT_NE(dev().allocator->info(up.alloc).offset, 0u);
  std::vector<uint8_t> bytes(kSize);
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  std::memcpy(up.mapped, bytes.data(), kSize);
  // Written after the upload data on purpose. If mapped pointers left out the offset, both buffers
  // would start at the same address and these 1000 bytes would overwrite the data to be copied.
  std::memset(before.mapped, 0xEE, 1000);
  std::memset(down.mapped, 0, kSize);
  // The flushes come before the submit, so the GPU sees the CPU's writes even where the memory is
  // not coherent.
  dev().flush_buffer(up);
  dev().flush_buffer(before);
  ASSERT_TRUE(dev().submit_once([&](VkCommandBuffer cmd) {
    const VkBufferCopy copy{0, 0, kSize};
    vkCmdCopyBuffer(cmd, up.buffer, down.buffer, 1, &copy);
    // Makes the copy's writes available to host reads. Waiting for the submission to finish does
    // not do that on its own, and invalidate_buffer below relies on it.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr,
                         0, nullptr);
  }));
  dev().invalidate_buffer(down);
  EXPECT_EQ(std::memcmp(down.mapped, bytes.data(), kSize), 0);
  dev().destroy_buffer(before);
  dev().destroy_buffer(up);
  dev().destroy_buffer(down);
}

// Placement under many allocations of random sizes, alignments and
// resource kinds, on small blocks and a coarse granularity.
Intercept<PFN_vkGetPhysicalDeviceProperties>* g_props = nullptr;
// 0 means the stub reports the driver's own value.
VkDeviceSize g_granularity = 0, g_atom = 0;
VKAPI_ATTR void VKAPI_CALL coarse_props(VkPhysicalDevice gpu, VkPhysicalDeviceProperties* out) {
  g_props->real()(gpu, out);
  if (g_granularity) out->limits.bufferImageGranularity = g_granularity;
  if (g_atom) out->limits.nonCoherentAtomSize = g_atom;
}
Intercept<PFN_vkGetPhysicalDeviceMemoryProperties>* g_mem = nullptr;
// Hides the coherent bit from whoever asks; the driver's memory itself does not change. An
// allocator created under this stub has to treat host-visible memory as needing flushes.
VKAPI_ATTR void VKAPI_CALL incoherent_mem(VkPhysicalDevice gpu, VkPhysicalDeviceMemoryProperties* out) {
  g_mem->real()(gpu, out);
  for (uint32_t i = 0; i < out->memoryTypeCount; ++i)
    out->memoryTypes[i].propertyFlags &= ~VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}

TEST_F(DeviceImages, TenThousandAllocationsNeverOverlapAndHonourAlignmentAndGranularity) {
  Intercept<PFN_vkGetPhysicalDeviceProperties> props(&vkGetPhysicalDeviceProperties, coarse_props);
  g_props = &props;
  // Set only while the allocator is created. It is put back to 0 right after, and the granularity
  // check then shows that the allocator kept the value it read.
  g_granularity = 4096;
  std::unique_ptr<Allocator> allocator;
  zolt::gfx::AllocatorDesc desc;
  desc.physical = dev().physical;
  desc.device = dev().device;
  desc.block_size = 4u << 20;
  ASSERT_EQ(Allocator::create(desc, &allocator), VK_SUCCESS);
  g_granularity = 0;
  ASSERT_EQ(allocator->granularity(), 4096u);

  struct Live {
    Allocation* a;
    VkDeviceSize alignment;
    ResourceKind kind;
  };
  std::vector<Live> live;
  std::mt19937 rng(33);
  uint64_t max_blocks = 0;
  for (int i = 0; i < 10000; ++i) {
    // Below 600 live allocations two turns in three allocate, and from 600 on only one in three
    // does. The count hovers around 600, with frees leaving holes of many sizes to be filled
    // again.
    const bool make = live.empty() || (live.size() < 600 ? rng() % 3 != 0 : rng() % 3 == 0);
    if (!make) {
      const size_t at = rng() % live.size();
      allocator->free(live[at].a);
      // The last entry takes the freed place, which is allowed because the order of live has no
      // meaning.
      live[at] = live.back();
      live.pop_back();
      continue;
    }
    VkMemoryRequirements req{};
    req.size = 1 + rng() % (rng() % 8 == 0 ? 600000 : 20000);
    // Powers of two from 1 to 4096, so the largest alignment equals the granularity.
    req.alignment = VkDeviceSize{1} << (rng() % 13);
    req.memoryTypeBits = ~0u;
    const ResourceKind kind = rng() % 2 ? ResourceKind::Linear : ResourceKind::Optimal;
    Allocation* a = nullptr;
    ASSERT_EQ(allocator->allocate(req, {}, kind, nullptr, &a), VK_SUCCESS);
    live.push_back({a, req.alignment, kind});

    // The check walks all live allocations, so it runs on turns divisible by 500 and on those
    // after 9900. Turns that free something have already left the loop body.
    if (i % 500 == 0 || i > 9900) {
      // Grouped by device memory and sorted by offset, so allocations that are neighbours in a
      // block follow each other in the loop below.
      std::map<VkDeviceMemory, std::map<VkDeviceSize, std::pair<VkDeviceSize, ResourceKind>>> blocks;
      for (const Live& l : live) {
        const zolt::gfx::AllocationInfo info = allocator->info(l.a);
        ASSERT_EQ(info.offset % l.alignment, 0u);
        blocks[info.memory][info.offset] = {info.size, l.kind};
      }
      for (const auto& [memory, used] : blocks) {
        VkDeviceSize end = 0;
        ResourceKind prev = ResourceKind::Free;
        for (const auto& [offset, sk] : used) {
          ASSERT_GE(offset, end) << "overlap";
          // Neighbours of different kinds may not share a 4096-byte page. If a linear one ends at
          // 5000, its last byte is in page 1: an optimal one at 8000 is in page 1 too and fails,
          // while one at 8192 starts page 2 and passes. An end of 0 means there is no neighbour
          // before this one.
          if (end && prev != sk.second) {
          ASSERT_NE((end - 1) / 4096, offset / 4096) << "linear next to optimal";
        }
          end = offset + sk.first;
          prev = sk.second;
        }
      }
      max_blocks = std::max(max_blocks, allocator->statistics().block_count);
    }
  }
  const zolt::gfx::TotalStatistics busy = allocator->statistics();
  EXPECT_EQ(busy.allocation_count, live.size());
  // Shows that the load really spread over several blocks and did not test a single one.
  EXPECT_GT(max_blocks, 2u);
  for (const Live& l : live) allocator->free(l.a);
  const zolt::gfx::TotalStatistics idle = allocator->statistics();
  EXPECT_EQ(idle.allocation_count, 0u);
  EXPECT_EQ(idle.allocation_bytes, 0u);
  EXPECT_LE(idle.block_count, 1u);  // one empty block is kept for the next allocation
  EXPECT_LE(idle.block_bytes, 4u << 20);
}

Intercept<PFN_vkFlushMappedMemoryRanges>* g_flush = nullptr;
std::vector<VkMappedMemoryRange> g_flushed;
// Keeps copies of the ranges, as the array belongs to the caller and may be gone after the call.
VKAPI_ATTR VkResult VKAPI_CALL recorded_flush(VkDevice device, uint32_t n, const VkMappedMemoryRange* ranges) {
  g_flushed.assign(ranges, ranges + n);
  return g_flush->real()(device, n, ranges);
}

// Vulkan wants a flushed range to start on a multiple of nonCoherentAtomSize, and to end on one or
// at the end of the memory. The sizes used here are no multiples of 256, so a range passed on
// unrounded would fail.
TEST_F(DeviceImages, FlushesOfIncoherentMemoryCoverWholeAtoms) {
  Intercept<PFN_vkGetPhysicalDeviceProperties> props(&vkGetPhysicalDeviceProperties, coarse_props);
  Intercept<PFN_vkGetPhysicalDeviceMemoryProperties> mem(&vkGetPhysicalDeviceMemoryProperties, incoherent_mem);
  Intercept<PFN_vkFlushMappedMemoryRanges> flush(&vkFlushMappedMemoryRanges, recorded_flush);
  // The stubs call through these pointers, so they are set before the allocator makes its first
  // query.
  g_props = &props, g_mem = &mem, g_flush = &flush;
  // As with the granularity above, the altered atom size is in force only during creation.
  g_atom = 256;
  std::unique_ptr<Allocator> allocator;
  zolt::gfx::AllocatorDesc desc;
  desc.physical = dev().physical;
  desc.device = dev().device;
  desc.block_size = 1u << 20;
  ASSERT_EQ(Allocator::create(desc, &allocator), VK_SUCCESS);
  g_atom = 0;
  zolt::gfx::AllocationRequest upload;
  upload.flags = zolt::gfx::kAllocMapped | zolt::gfx::kAllocHostSequentialWrite;
  const struct {
    VkDeviceSize size;
    bool dedicated;  // memory of its own, so the rounded end would pass the memory's end
  } cases[] = {{100, false}, {1000, false}, {300, false}, {1000, true}};
  std::vector<Allocation*> made;
  for (const auto& c : cases) {
    zolt::gfx::AllocationRequest request = upload;
    if (c.dedicated) request.flags |= zolt::gfx::kAllocDedicated;
    Allocation* a = nullptr;
    ASSERT_EQ(allocator->allocate({c.size, 16, ~0u}, request, ResourceKind::Linear, nullptr, &a), VK_SUCCESS);
    made.push_back(a);
  }
  for (size_t i = 0; i < made.size(); ++i) {
    const zolt::gfx::AllocationInfo info = allocator->info(made[i]);
    ASSERT_NE(info.mapped, nullptr);
    g_flushed.clear();
    // VK_WHOLE_SIZE here means the whole allocation, which may be a small part of its memory
    // block; the range passed to Vulkan must still cover it.
    ASSERT_EQ(allocator->flush(made[i], 0, VK_WHOLE_SIZE), VK_SUCCESS);
    ASSERT_EQ(g_flushed.size(), 1u);
    const VkMappedMemoryRange& r = g_flushed[0];
    EXPECT_EQ(r.memory, info.memory);
    EXPECT_EQ(r.offset % 256, 0u);
    EXPECT_LE(r.offset, info.offset);
    if (cases[i].dedicated) {
      // The memory is the allocation's own. Rounding 1000 up to 1024 could pass its end, so the
      // range is given as everything to the end.
      EXPECT_EQ(r.size, VK_WHOLE_SIZE) << i;
    } else {
      EXPECT_EQ(r.size % 256, 0u) << i;
      // Rounding must only widen the range: the start moves down, the end moves up, and no byte of
      // the allocation is left out.
      EXPECT_GE(r.offset + r.size, info.offset + info.size) << i;
    }
  }
  for (Allocation* a : made) allocator->free(a);
}

uint64_t g_now_ns = 0;
uint64_t fake_now() { return g_now_ns; }

// Steps a fake clock by hand, so the one-second life of the cached statistics is tested without
// waiting.
TEST_F(DeviceImages, StatisticsGaugesShareOneComputationPerSecond) {
  zolt::gfx::detail::set_gauge_clock(fake_now);
  g_now_ns = 50'000'000'000;
  const int64_t first = gauge("vma.alloc_count");  // computes, or answers a fresh earlier answer
  // Two seconds on, any earlier answer is stale, so the next read computes and starts a new second
  // at 52 s.
  g_now_ns += 2'000'000'000;
  const int64_t counted = gauge("vma.alloc_count");
  EXPECT_GE(counted, first);
  Buffer b;
  ASSERT_EQ(dev().create_buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, MemoryUse::Upload, &b), VK_SUCCESS);
  // At 52.5 s the answer is half a second old, so the new buffer does not show yet. At 53.1 s it
  // is 1.1 seconds old, is computed again and counts one more.
  g_now_ns += 500'000'000;
  EXPECT_EQ(gauge("vma.alloc_count"), counted);
  EXPECT_EQ(gauge("vma.block_count"), gauge("vk.vma_blocks"));
  g_now_ns += 600'000'000;
  EXPECT_EQ(gauge("vma.alloc_count"), counted + 1);
  dev().destroy_buffer(b);
  // Drops the fake clock before the remaining reads, so it does not stay behind for later tests.
  zolt::gfx::detail::set_gauge_clock(nullptr);
  EXPECT_GT(gauge("vma.device_budget_mb"), 0);
  EXPECT_GE(gauge("vma.device_usage_mb"), 0);
  EXPECT_GE(gauge("vma.block_mb"), 0);
  EXPECT_GE(gauge("vma.alloc_mb"), 0);
  // lavapipe's one heap is reached by a host-visible type: nothing to leave out.
  EXPECT_EQ(zolt::gfx::gpu_bytes_for_guard(), 0u);
}

}  // namespace
