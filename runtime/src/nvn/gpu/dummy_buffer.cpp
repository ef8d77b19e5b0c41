// The dummy buffer: what a binding with no memory behind it reads.
#include <cstring>

#include "gfx/vk_device.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pools.h"
#include "nvn/gpu/render_state.h"

namespace zolt::nvn::gpu {
// Creates the buffer on first use. A failed attempt is remembered, so later calls return null
// without retrying until dummy_buffer_destroy; a call before the device is installed is not
// counted as an attempt.
VkBuffer dummy_buffer() {
  RenderState& rs = render_state();
  if (rs.dummy.buffer || rs.dummy_tried || !gpu::installed()) return rs.dummy.buffer;
  rs.dummy_tried = true;
  const VkBufferUsageFlags usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                   VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                   VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
                                   VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  if (gpu::device()->create_buffer(65536, usage, gfx::MemoryUse::Upload, &rs.dummy, "nvn dummy buffer") != VK_SUCCESS ||
      !rs.dummy.mapped) {
    rs.dummy = {};
    return VK_NULL_HANDLE;
  }
  auto* p = static_cast<uint8_t*>(rs.dummy.mapped);
  std::memset(p, 0, 65536);
  const float one_f[4] = {0, 0, 0, 1.0f};
  const uint32_t one_i[4] = {0, 0, 0, 1};
  // The last 32 bytes hold (0, 0, 0, 1) twice, as floats at 65504 and as integers at 65520, ending
  // exactly at 65536.
  std::memcpy(p + 0xffe0, one_f, 16);
  std::memcpy(p + 0xfff0, one_i, 16);
  // Must follow the writes, so that they reach the device even when the memory is not
  // host-coherent.
  gpu::device()->flush_buffer(rs.dummy);
  return rs.dummy.buffer;
}

// Never creates the buffer; null until dummy_buffer has succeeded.
VkBuffer dummy_buffer_made() { return render_state().dummy.buffer; }

void dummy_buffer_destroy() {
  RenderState& rs = render_state();
  if (rs.dummy.buffer && gpu::installed()) gpu::device()->destroy_buffer(rs.dummy);
  rs.dummy = {};
  // Lets the next dummy_buffer call try again.
  rs.dummy_tried = false;
}

}  // namespace zolt::nvn::gpu
