// The dummy buffer: what a binding with no memory behind it reads.
#include <cstring>

#include "gfx/vk_device.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pools.h"

namespace zolt::nvn::gpu {
namespace {
// The one dummy buffer of the device, made on first use and destroyed at the replay's shutdown.
gfx::Buffer g_dummy;
bool g_dummy_tried = false;
}  // namespace

VkBuffer dummy_buffer() {
  if (g_dummy.buffer || g_dummy_tried || !gpu::installed()) return g_dummy.buffer;
  g_dummy_tried = true;
  const VkBufferUsageFlags usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                   VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                   VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
                                   VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  if (gpu::device()->create_buffer(65536, usage, gfx::MemoryUse::Upload, &g_dummy, "nvn dummy buffer") != VK_SUCCESS ||
      !g_dummy.mapped) {
    g_dummy = {};
    return VK_NULL_HANDLE;
  }
  auto* p = static_cast<uint8_t*>(g_dummy.mapped);
  std::memset(p, 0, 65536);
  const float one_f[4] = {0, 0, 0, 1.0f};
  const uint32_t one_i[4] = {0, 0, 0, 1};
  std::memcpy(p + 0xffe0, one_f, 16);
  std::memcpy(p + 0xfff0, one_i, 16);
  gpu::device()->flush_buffer(g_dummy);
  return g_dummy.buffer;
}

VkBuffer dummy_buffer_made() { return g_dummy.buffer; }

void dummy_buffer_destroy() {
  if (g_dummy.buffer && gpu::installed()) gpu::device()->destroy_buffer(g_dummy);
  g_dummy = {};
  g_dummy_tried = false;
}

}  // namespace zolt::nvn::gpu
