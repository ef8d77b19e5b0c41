/*
 * Swaps Vulkan entry points for recorders while a CmdShim lives, and builds the small objects that
 * replay tests start from. A recorder turns the interesting arguments into doubles, adds a named
 * call to the live shim's list, and passes the call on to the saved function only if forwarding
 * was asked for. Tests then look through that list by name and order. The live shim, the forward
 * flag and the saved functions are globals, so use one shim at a time. The helpers at the end make
 * command lists, textures, shaders and draw state by hand, and read frame traces back from disk.
 */
#include "guest/trace_file.h"
#include "nvn/replay/replay_kit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "guest/gpu_kit.h"
#include "nvn/replay/unsupported.h"
#include "nvn/shader_cache/reflect.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;

namespace replaytest {
namespace {

using zolt::gputest::Intercept;

// Not owned: the shim's constructor sets it and its destructor clears it. Null means that nothing
// is recorded or forwarded.
CmdShim* g_shim = nullptr;
// While false, commands stop at the recorder, so a test can record with made-up handles such as
// those of HostFrame.
bool g_forward = false;

// Drops the call when no shim is live. Nothing here locks the list, so recording from two threads
// at once is not allowed for, and a test should read the list after the recording work has
// finished.
void note(const char* name, std::vector<double> args) {
  if (g_shim) g_shim->calls.push_back({name, std::move(args)});
}

// Gives the saved function, or null if the call must stop here, so a recorder can test and call it
// in one if statement. The name is pasted together, REAL(vkCmdDraw) becoming g_real_vkCmdDraw, so
// a new saved pointer has to follow that pattern.
#define REAL(fn) (g_forward && g_shim ? g_real_##fn : nullptr)

// The saved entry points start null and are filled by hook() as a shim is built. They keep their
// values after the shim has gone, which is why REAL also asks for a live shim.
PFN_vkCmdBeginRendering g_real_vkCmdBeginRendering;
PFN_vkCmdEndRendering g_real_vkCmdEndRendering;
PFN_vkCmdPipelineBarrier2 g_real_vkCmdPipelineBarrier2;
PFN_vkCmdClearAttachments g_real_vkCmdClearAttachments;
PFN_vkCmdSetViewportWithCount g_real_vkCmdSetViewportWithCount;
PFN_vkCmdSetScissorWithCount g_real_vkCmdSetScissorWithCount;
PFN_vkCmdSetCullMode g_real_vkCmdSetCullMode;
PFN_vkCmdSetFrontFace g_real_vkCmdSetFrontFace;
PFN_vkCmdSetRasterizerDiscardEnable g_real_vkCmdSetRasterizerDiscardEnable;
PFN_vkCmdSetLineWidth g_real_vkCmdSetLineWidth;
PFN_vkCmdSetPrimitiveTopology g_real_vkCmdSetPrimitiveTopology;
PFN_vkCmdSetPrimitiveRestartEnable g_real_vkCmdSetPrimitiveRestartEnable;
PFN_vkCmdSetDepthTestEnable g_real_vkCmdSetDepthTestEnable;
PFN_vkCmdSetDepthWriteEnable g_real_vkCmdSetDepthWriteEnable;
PFN_vkCmdSetDepthCompareOp g_real_vkCmdSetDepthCompareOp;
PFN_vkCmdSetDepthBoundsTestEnable g_real_vkCmdSetDepthBoundsTestEnable;
PFN_vkCmdSetDepthBounds g_real_vkCmdSetDepthBounds;
PFN_vkCmdSetStencilTestEnable g_real_vkCmdSetStencilTestEnable;
PFN_vkCmdSetStencilOp g_real_vkCmdSetStencilOp;
PFN_vkCmdSetStencilReference g_real_vkCmdSetStencilReference;
PFN_vkCmdSetStencilCompareMask g_real_vkCmdSetStencilCompareMask;
PFN_vkCmdSetStencilWriteMask g_real_vkCmdSetStencilWriteMask;
PFN_vkCmdSetDepthBiasEnable g_real_vkCmdSetDepthBiasEnable;
PFN_vkCmdSetDepthBias g_real_vkCmdSetDepthBias;
PFN_vkCmdSetBlendConstants g_real_vkCmdSetBlendConstants;
PFN_vkCmdEndQuery g_real_vkCmdEndQuery;
PFN_vkCmdEndQueryIndexedEXT g_real_vkCmdEndQueryIndexedEXT;
PFN_vkCmdEndDebugUtilsLabelEXT g_real_vkCmdEndDebugUtilsLabelEXT;
PFN_vkCmdUpdateBuffer g_real_vkCmdUpdateBuffer;
PFN_vkCmdBindDescriptorSets g_real_vkCmdBindDescriptorSets;
PFN_vkCmdCopyImage g_real_vkCmdCopyImage;

// CopyImage: region count, then the source base layer of the first.
VKAPI_ATTR void VKAPI_CALL copy_image(VkCommandBuffer cmd, VkImage src, VkImageLayout sl, VkImage dst, VkImageLayout dl,
                                      uint32_t n, const VkImageCopy* r) {
  // Vulkan requires at least one region, which makes r[0] readable. One region copied from layer 3
  // is noted as {1, 3}, so args[1] tells a test which layer was taken.
  note("CopyImage", {double(n), double(r[0].srcSubresource.baseArrayLayer)});
  if (auto f = REAL(vkCmdCopyImage)) f(cmd, src, sl, dst, dl, n, r);
}
PFN_vkCmdBlitImage g_real_vkCmdBlitImage;

// BlitImage: region count, then the filter.
VKAPI_ATTR void VKAPI_CALL blit_image(VkCommandBuffer cmd, VkImage src, VkImageLayout sl, VkImage dst, VkImageLayout dl,
                                      uint32_t n, const VkImageBlit* r, VkFilter filter) {
  // Vulkan numbers the nearest filter 0 and the linear one 1, so a single linear region is noted
  // as {1, 1}.
  note("BlitImage", {double(n), double(filter)});
  if (auto f = REAL(vkCmdBlitImage)) f(cmd, src, sl, dst, dl, n, r, filter);
}
PFN_vkUpdateDescriptorSets g_real_vkUpdateDescriptorSets;

// BindDescriptorSets: first set, set count, then the dynamic offsets.
VKAPI_ATTR void VKAPI_CALL bind_descriptor_sets(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipelineLayout layout,
                                                uint32_t first, uint32_t n, const VkDescriptorSet* sets, uint32_t dn,
                                                const uint32_t* offsets) {
  // The offset count is not noted, but follows from the length: offset i sits at args[2 + i].
  // Binding one set at set 1 with offsets 0 and 256 gives {1, 1, 0, 256}.
  std::vector<double> a{double(first), double(n)};
  for (uint32_t i = 0; i < dn; ++i) a.push_back(double(offsets[i]));
  note("BindDescriptorSets", a);
  if (auto f = REAL(vkCmdBindDescriptorSets)) f(cmd, point, layout, first, n, sets, dn, offsets);
}
// UpdateDescriptorSets: write count, then per write its binding, type,
// buffer range (-1 for none), image view (or texel-buffer view), image
// layout and sampler (0 for none).
VKAPI_ATTR void VKAPI_CALL update_descriptor_sets(VkDevice dev, uint32_t n, const VkWriteDescriptorSet* w, uint32_t cn,
                                                  const VkCopyDescriptorSet* c) {
  // Each write takes six numbers whether or not its fields apply, so write i starts at args[1 + 6
  // * i]. The type of the second write, for example, is args[8].
  std::vector<double> a{double(n)};
  // The choice goes by which pointer is set, not by the descriptor type, so the code under test
  // should leave unused pointers null. Only the first element of an arrayed write is noted. A
  // handle becomes a double, which is exact for integers up to 2^53, so handles below that can be
  // compared for equality.
  for (uint32_t i = 0; i < n; ++i)
    a.insert(a.end(), {double(w[i].dstBinding), double(w[i].descriptorType),
                       w[i].pBufferInfo ? double(w[i].pBufferInfo->range) : -1.0,
                       w[i].pImageInfo         ? double(reinterpret_cast<uintptr_t>(w[i].pImageInfo->imageView))
                       : w[i].pTexelBufferView ? double(reinterpret_cast<uintptr_t>(*w[i].pTexelBufferView))
                                               : 0.0,
                       w[i].pImageInfo ? double(w[i].pImageInfo->imageLayout) : 0.0,
                       w[i].pImageInfo ? double(reinterpret_cast<uintptr_t>(w[i].pImageInfo->sampler)) : 0.0});
  note("UpdateDescriptorSets", a);
  // Descriptor copies are passed on but leave no trace in the noted arguments.
  if (auto f = REAL(vkUpdateDescriptorSets)) f(dev, n, w, cn, c);
}
PFN_vkCmdCopyBuffer g_real_vkCmdCopyBuffer;
PFN_vkCmdCopyBufferToImage g_real_vkCmdCopyBufferToImage;
PFN_vkCmdCopyImageToBuffer g_real_vkCmdCopyImageToBuffer;

// UpdateBuffer: offset, size.
VKAPI_ATTR void VKAPI_CALL update_buffer(VkCommandBuffer cmd, VkBuffer b, VkDeviceSize offset, VkDeviceSize size,
                                         const void* data) {
  // The data itself is not noted, only where it goes and how much there is.
  note("UpdateBuffer", {double(offset), double(size)});
  if (auto f = REAL(vkCmdUpdateBuffer)) f(cmd, b, offset, size, data);
}
// CopyBuffer: source offset, destination offset, size of each region.
VKAPI_ATTR void VKAPI_CALL copy_buffer(VkCommandBuffer cmd, VkBuffer src, VkBuffer dst, uint32_t n,
                                       const VkBufferCopy* r) {
  // There is no leading count: the number of regions is the size of the list divided by three.
  // Region i starts at args[3 * i], so the second region's destination offset is args[4].
  std::vector<double> a;
  for (uint32_t i = 0; i < n; ++i) a.insert(a.end(), {double(r[i].srcOffset), double(r[i].dstOffset), double(r[i].size)});
  note("CopyBuffer", a);
  if (auto f = REAL(vkCmdCopyBuffer)) f(cmd, src, dst, n, r);
}
// CopyBufferToImage and CopyImageToBuffer: buffer offset, row length,
// image height, level, base layer, layer count, x, y, z, width, height,
// depth of the first region.
std::vector<double> region_args(const VkBufferImageCopy& r) {
  // Fixed positions let tests index the result: level is 3, base layer 4, x 6 and width 9. A row
  // length or image height of 0 is Vulkan's way of saying that the buffer is tightly packed, and
  // is noted as it stands.
  return {double(r.bufferOffset), double(r.bufferRowLength), double(r.bufferImageHeight),
          double(r.imageSubresource.mipLevel), double(r.imageSubresource.baseArrayLayer),
          double(r.imageSubresource.layerCount), double(r.imageOffset.x), double(r.imageOffset.y),
          double(r.imageOffset.z), double(r.imageExtent.width), double(r.imageExtent.height),
          double(r.imageExtent.depth)};
}
VKAPI_ATTR void VKAPI_CALL copy_buffer_to_image(VkCommandBuffer cmd, VkBuffer b, VkImage i, VkImageLayout l,
                                                uint32_t n, const VkBufferImageCopy* r) {
  // Later regions are forwarded but not noted, and neither is their count.
  note("CopyBufferToImage", region_args(r[0]));
  if (auto f = REAL(vkCmdCopyBufferToImage)) f(cmd, b, i, l, n, r);
}
VKAPI_ATTR void VKAPI_CALL copy_image_to_buffer(VkCommandBuffer cmd, VkImage i, VkImageLayout l, VkBuffer b,
                                                uint32_t n, const VkBufferImageCopy* r) {
  // Same layout as for the other direction, although buffer and image trade places in the Vulkan
  // call, so a test can compare an upload with a readback number by number.
  note("CopyImageToBuffer", region_args(r[0]));
  if (auto f = REAL(vkCmdCopyImageToBuffer)) f(cmd, i, l, b, n, r);
}

// BeginRendering: width, height, layers, colour count, depth?, stencil?,
// then per colour attachment: view present?, load op.
VKAPI_ATTR void VKAPI_CALL begin_rendering(VkCommandBuffer cmd, const VkRenderingInfo* info) {
  // Six fixed numbers come first, so colour attachment i is at args[6 + 2 * i] and the one after.
  // A 640x480 pass with one layer, one loaded colour view and depth gives {640, 480, 1, 1, 1, 0,
  // 1, 0}, as Vulkan's load op LOAD is 0. The depth and stencil flags say only that the pointer is
  // set, not that it has a view.
  std::vector<double> a{double(info->renderArea.extent.width), double(info->renderArea.extent.height),
                        double(info->layerCount), double(info->colorAttachmentCount),
                        double(info->pDepthAttachment != nullptr), double(info->pStencilAttachment != nullptr)};
  // An attachment without a view is legal and still takes its pair, so those after it keep their
  // positions.
  for (uint32_t i = 0; i < info->colorAttachmentCount; ++i) {
    a.push_back(info->pColorAttachments[i].imageView != VK_NULL_HANDLE);
    a.push_back(info->pColorAttachments[i].loadOp);
  }
  note("BeginRendering", a);
  if (auto f = REAL(vkCmdBeginRendering)) f(cmd, info);
}
VKAPI_ATTR void VKAPI_CALL end_rendering(VkCommandBuffer cmd) {
  note("EndRendering", {});
  if (auto f = REAL(vkCmdEndRendering)) f(cmd);
}
// PipelineBarrier2 is written down as "MemoryBarrier" (memory barriers
// only) or "ImageBarrier" (with the image barrier count).
VKAPI_ATTR void VKAPI_CALL pipeline_barrier2(VkCommandBuffer cmd, const VkDependencyInfo* dep) {
  // A buffer barrier also rules out the first name: one buffer barrier alone is noted as
  // ImageBarrier with 0, and one memory barrier beside two image barriers as ImageBarrier with 2.
  if (dep->imageMemoryBarrierCount == 0 && dep->bufferMemoryBarrierCount == 0)
    note("MemoryBarrier", {double(dep->memoryBarrierCount)});
  else
    note("ImageBarrier", {double(dep->imageMemoryBarrierCount)});
  if (auto f = REAL(vkCmdPipelineBarrier2)) f(cmd, dep);
}
// ClearAttachments: aspect, attachment, x, y, width, height of the first.
VKAPI_ATTR void VKAPI_CALL clear_attachments(VkCommandBuffer cmd, uint32_t n, const VkClearAttachment* a, uint32_t rn,
                                             const VkClearRect* r) {
  // Vulkan requires at least one attachment and one rectangle, so both first elements exist. The
  // attachment number means something only when the aspect includes colour.
  note("ClearAttachments", {double(a[0].aspectMask), double(a[0].colorAttachment), double(r[0].rect.offset.x),
                            double(r[0].rect.offset.y), double(r[0].rect.extent.width),
                            double(r[0].rect.extent.height)});
  if (auto f = REAL(vkCmdClearAttachments)) f(cmd, n, a, rn, r);
}
// SetViewportWithCount: count, then x, y, width, height, min, max of each.
VKAPI_ATTR void VKAPI_CALL set_viewports(VkCommandBuffer cmd, uint32_t n, const VkViewport* v) {
  // Viewport i starts at args[1 + 6 * i]. The floats widen to double without loss, and a negative
  // height, which Vulkan uses to flip the image, is kept as it is.
  std::vector<double> a{double(n)};
  for (uint32_t i = 0; i < n; ++i)
    a.insert(a.end(), {v[i].x, v[i].y, v[i].width, v[i].height, v[i].minDepth, v[i].maxDepth});
  note("SetViewportWithCount", a);
  if (auto f = REAL(vkCmdSetViewportWithCount)) f(cmd, n, v);
}
// SetScissorWithCount: count, then x, y, width, height of each.
VKAPI_ATTR void VKAPI_CALL set_scissors(VkCommandBuffer cmd, uint32_t n, const VkRect2D* r) {
  // Scissor i starts at args[1 + 4 * i].
  std::vector<double> a{double(n)};
  for (uint32_t i = 0; i < n; ++i)
    a.insert(a.end(), {double(r[i].offset.x), double(r[i].offset.y), double(r[i].extent.width),
                       double(r[i].extent.height)});
  note("SetScissorWithCount", a);
  if (auto f = REAL(vkCmdSetScissorWithCount)) f(cmd, n, r);
}

// The rest: their arguments after the command buffer, in order.
#define ONE(fn, name, T)                                            \
  VKAPI_ATTR void VKAPI_CALL fake_##fn(VkCommandBuffer cmd, T v) {  \
    note(name, {double(v)});                                        \
    if (auto f = REAL(fn)) f(cmd, v);                               \
  }
// Each line defines a recorder named fake_ plus the Vulkan name, which the hook list below refers
// to. It suits only commands with one argument after the command buffer: a line width of 2.5 is
// noted as {2.5}, and a boolean as 0 or 1.
ONE(vkCmdSetCullMode, "SetCullMode", VkCullModeFlags)
ONE(vkCmdSetFrontFace, "SetFrontFace", VkFrontFace)
ONE(vkCmdSetRasterizerDiscardEnable, "SetRasterizerDiscardEnable", VkBool32)
ONE(vkCmdSetLineWidth, "SetLineWidth", float)
ONE(vkCmdSetPrimitiveTopology, "SetPrimitiveTopology", VkPrimitiveTopology)
ONE(vkCmdSetPrimitiveRestartEnable, "SetPrimitiveRestartEnable", VkBool32)
ONE(vkCmdSetDepthTestEnable, "SetDepthTestEnable", VkBool32)
ONE(vkCmdSetDepthWriteEnable, "SetDepthWriteEnable", VkBool32)
ONE(vkCmdSetDepthCompareOp, "SetDepthCompareOp", VkCompareOp)
ONE(vkCmdSetDepthBoundsTestEnable, "SetDepthBoundsTestEnable", VkBool32)
ONE(vkCmdSetStencilTestEnable, "SetStencilTestEnable", VkBool32)
ONE(vkCmdSetDepthBiasEnable, "SetDepthBiasEnable", VkBool32)
#undef ONE

#define FACE_VALUE(fn, name)                                                                  \
  VKAPI_ATTR void VKAPI_CALL fake_##fn(VkCommandBuffer cmd, VkStencilFaceFlags face, uint32_t v) { \
    note(name, {double(face), double(v)});                                                    \
    if (auto f = REAL(fn)) f(cmd, face, v);                                                   \
  }
FACE_VALUE(vkCmdSetStencilReference, "SetStencilReference")
FACE_VALUE(vkCmdSetStencilCompareMask, "SetStencilCompareMask")
FACE_VALUE(vkCmdSetStencilWriteMask, "SetStencilWriteMask")
#undef FACE_VALUE

VKAPI_ATTR void VKAPI_CALL fake_vkCmdSetDepthBounds(VkCommandBuffer cmd, float lo, float hi) {
  note("SetDepthBounds", {lo, hi});
  if (auto f = REAL(vkCmdSetDepthBounds)) f(cmd, lo, hi);
}
VKAPI_ATTR void VKAPI_CALL fake_vkCmdSetStencilOp(VkCommandBuffer cmd, VkStencilFaceFlags face, VkStencilOp fail,
                                                  VkStencilOp pass, VkStencilOp depth_fail, VkCompareOp compare) {
  // Follows the order of the Vulkan call, where pass comes before depth fail: args[2] is the pass
  // operation and args[3] the depth-fail one.
  note("SetStencilOp", {double(face), double(fail), double(pass), double(depth_fail), double(compare)});
  if (auto f = REAL(vkCmdSetStencilOp)) f(cmd, face, fail, pass, depth_fail, compare);
}
VKAPI_ATTR void VKAPI_CALL fake_vkCmdSetDepthBias(VkCommandBuffer cmd, float constant, float clamp, float slope) {
  note("SetDepthBias", {constant, clamp, slope});
  if (auto f = REAL(vkCmdSetDepthBias)) f(cmd, constant, clamp, slope);
}
VKAPI_ATTR void VKAPI_CALL fake_vkCmdSetBlendConstants(VkCommandBuffer cmd, const float c[4]) {
  note("SetBlendConstants", {c[0], c[1], c[2], c[3]});
  if (auto f = REAL(vkCmdSetBlendConstants)) f(cmd, c);
}
VKAPI_ATTR void VKAPI_CALL fake_vkCmdEndQuery(VkCommandBuffer cmd, VkQueryPool pool, uint32_t q) {
  // The pool is left out, so the same index in two pools looks alike.
  note("EndQuery", {double(q)});
  if (auto f = REAL(vkCmdEndQuery)) f(cmd, pool, q);
}
VKAPI_ATTR void VKAPI_CALL fake_vkCmdEndQueryIndexedEXT(VkCommandBuffer cmd, VkQueryPool pool, uint32_t q,
                                                        uint32_t index) {
  note("EndQueryIndexedEXT", {double(q), double(index)});
  if (auto f = REAL(vkCmdEndQueryIndexedEXT)) f(cmd, pool, q, index);
}
VKAPI_ATTR void VKAPI_CALL fake_vkCmdEndDebugUtilsLabelEXT(VkCommandBuffer cmd) {
  note("EndDebugUtilsLabelEXT", {});
  // An extension function may be null if the extension is not enabled. The saved pointer is then
  // null too, and the call is noted without being forwarded.
  if (auto f = REAL(vkCmdEndDebugUtilsLabelEXT)) f(cmd);
}

// These have to stand before the recorders below, whose REAL names them.
PFN_vkCmdBindVertexBuffers2 g_real_vkCmdBindVertexBuffers2;
PFN_vkCmdBindIndexBuffer g_real_vkCmdBindIndexBuffer;
PFN_vkCmdBindPipeline g_real_vkCmdBindPipeline;
PFN_vkCmdDraw g_real_vkCmdDraw;
PFN_vkCmdDrawIndexed g_real_vkCmdDrawIndexed;
PFN_vkCmdDrawIndirect g_real_vkCmdDrawIndirect;
PFN_vkCmdDrawIndexedIndirect g_real_vkCmdDrawIndexedIndirect;
PFN_vkCmdDrawIndirectCount g_real_vkCmdDrawIndirectCount;
PFN_vkCmdDrawIndexedIndirectCount g_real_vkCmdDrawIndexedIndirectCount;
PFN_vkCmdPushConstants g_real_vkCmdPushConstants;

// BindVertexBuffers2: first binding, count, then per binding its offset,
// size and stride.
VKAPI_ATTR void VKAPI_CALL bind_vertex_buffers2(VkCommandBuffer cmd, uint32_t first, uint32_t n, const VkBuffer* b,
                                                const VkDeviceSize* o, const VkDeviceSize* sz,
                                                const VkDeviceSize* st) {
  // Binding i of the call starts at args[2 + 3 * i]. Vulkan lets the size and stride arrays be
  // null, and -1 marks that, since no unsigned value converts to it. One binding at offset 64
  // without sizes and with stride 12 gives {0, 1, 64, -1, 12}.
  std::vector<double> args{double(first), double(n)};
  for (uint32_t i = 0; i < n; ++i) {
    args.push_back(double(o[i]));
    args.push_back(sz ? double(sz[i]) : -1);
    args.push_back(st ? double(st[i]) : -1);
  }
  note("BindVertexBuffers2", std::move(args));
  if (auto f = REAL(vkCmdBindVertexBuffers2)) f(cmd, first, n, b, o, sz, st);
}
// BindIndexBuffer: offset, type.
VKAPI_ATTR void VKAPI_CALL bind_index_buffer(VkCommandBuffer cmd, VkBuffer b, VkDeviceSize o, VkIndexType t) {
  // Vulkan numbers 16-bit indices 0 and 32-bit indices 1.
  note("BindIndexBuffer", {double(o), double(t)});
  if (auto f = REAL(vkCmdBindIndexBuffer)) f(cmd, b, o, t);
}
// BindPipeline: bind point.
VKAPI_ATTR void VKAPI_CALL bind_pipeline(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline p) {
  // The pipeline handle is not noted, so this shows that a bind happened and whether it was for
  // graphics (0) or compute (1), not which pipeline was bound.
  note("BindPipeline", {double(point)});
  if (auto f = REAL(vkCmdBindPipeline)) f(cmd, point, p);
}
VKAPI_ATTR void VKAPI_CALL draw(VkCommandBuffer cmd, uint32_t v, uint32_t i, uint32_t fv, uint32_t fi) {
  note("Draw", {double(v), double(i), double(fv), double(fi)});
  if (auto f = REAL(vkCmdDraw)) f(cmd, v, i, fv, fi);
}
VKAPI_ATTR void VKAPI_CALL draw_indexed(VkCommandBuffer cmd, uint32_t n, uint32_t i, uint32_t fx, int32_t vo,
                                        uint32_t fi) {
  // The vertex offset, args[3], is signed and stays negative if it was; it sits between first
  // index and first instance.
  note("DrawIndexed", {double(n), double(i), double(fx), double(vo), double(fi)});
  if (auto f = REAL(vkCmdDrawIndexed)) f(cmd, n, i, fx, vo, fi);
}
// The indirect draws: offset, draw count (or max count), stride.
VKAPI_ATTR void VKAPI_CALL draw_indirect(VkCommandBuffer cmd, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s) {
  note("DrawIndirect", {double(o), double(n), double(s)});
  if (auto f = REAL(vkCmdDrawIndirect)) f(cmd, b, o, n, s);
}
VKAPI_ATTR void VKAPI_CALL draw_indexed_indirect(VkCommandBuffer cmd, VkBuffer b, VkDeviceSize o, uint32_t n,
                                                 uint32_t s) {
  note("DrawIndexedIndirect", {double(o), double(n), double(s)});
  if (auto f = REAL(vkCmdDrawIndexedIndirect)) f(cmd, b, o, n, s);
}
VKAPI_ATTR void VKAPI_CALL draw_indirect_count(VkCommandBuffer cmd, VkBuffer b, VkDeviceSize o, VkBuffer cb,
                                               VkDeviceSize co, uint32_t n, uint32_t s) {
  // The count buffer and its offset are left out. The number noted is the upper limit, while the
  // real count is read by the GPU.
  note("DrawIndirectCount", {double(o), double(n), double(s)});
  if (auto f = REAL(vkCmdDrawIndirectCount)) f(cmd, b, o, cb, co, n, s);
}
VKAPI_ATTR void VKAPI_CALL draw_indexed_indirect_count(VkCommandBuffer cmd, VkBuffer b, VkDeviceSize o, VkBuffer cb,
                                                       VkDeviceSize co, uint32_t n, uint32_t s) {
  note("DrawIndexedIndirectCount", {double(o), double(n), double(s)});
  if (auto f = REAL(vkCmdDrawIndexedIndirectCount)) f(cmd, b, o, cb, co, n, s);
}
// PushConstants: offset, size, then the bytes as floats.
VKAPI_ATTR void VKAPI_CALL push_constants(VkCommandBuffer cmd, VkPipelineLayout l, VkShaderStageFlags st, uint32_t o,
                                          uint32_t size, const void* data) {
  std::vector<double> args{double(o), double(size)};
  // Whole four-byte words only, matching Vulkan's rule that the size is a multiple of 4. Sixteen
  // bytes give four values, so six arguments in all.
  for (uint32_t i = 0; i + 4 <= size; i += 4) {
    float v;
    // Copying the bytes avoids alignment and aliasing trouble with the untyped pointer. An integer
    // constant shows up as the float with the same bits: integer 1 reads as about 1.4e-45, and
    // some patterns read as NaN, which never compares equal.
    std::memcpy(&v, static_cast<const uint8_t*>(data) + i, 4);
    args.push_back(v);
  }
  note("PushConstants", std::move(args));
  if (auto f = REAL(vkCmdPushConstants)) f(cmd, l, st, o, size, data);
}

// Puts the fake into the slot and stores what was there before for REAL to find. The caller must
// keep the returned object for as long as the interception is wanted.
template <class Pfn>
std::unique_ptr<Intercept<Pfn>> hook(Pfn* slot, Pfn fake, Pfn* real) {
  auto i = std::make_unique<Intercept<Pfn>>(slot, fake);
  *real = i->real();
  return i;
}

}  // namespace

// Takes the address of the entry point itself, which works because these names are function
// pointer variables rather than linked functions. One use declares a member and installs its hook
// through the member's initializer.
#define HOOK(fn, fake) std::unique_ptr<Intercept<PFN_##fn>> h_##fn = hook(&fn, fake, &g_real_##fn)
// Building this struct installs every hook listed, in order, and destroying it drops them in
// reverse. A further command needs three things: a saved g_real_ pointer, a recorder with the
// exact Vulkan signature, and a line here.
struct CmdShim::Hooks {
  HOOK(vkCmdBeginRendering, begin_rendering);
  HOOK(vkCmdEndRendering, end_rendering);
  HOOK(vkCmdPipelineBarrier2, pipeline_barrier2);
  HOOK(vkCmdClearAttachments, clear_attachments);
  HOOK(vkCmdSetViewportWithCount, set_viewports);
  HOOK(vkCmdSetScissorWithCount, set_scissors);
  HOOK(vkCmdSetCullMode, fake_vkCmdSetCullMode);
  HOOK(vkCmdSetFrontFace, fake_vkCmdSetFrontFace);
  HOOK(vkCmdSetRasterizerDiscardEnable, fake_vkCmdSetRasterizerDiscardEnable);
  HOOK(vkCmdSetLineWidth, fake_vkCmdSetLineWidth);
  HOOK(vkCmdSetPrimitiveTopology, fake_vkCmdSetPrimitiveTopology);
  HOOK(vkCmdSetPrimitiveRestartEnable, fake_vkCmdSetPrimitiveRestartEnable);
  HOOK(vkCmdSetDepthTestEnable, fake_vkCmdSetDepthTestEnable);
  HOOK(vkCmdSetDepthWriteEnable, fake_vkCmdSetDepthWriteEnable);
  HOOK(vkCmdSetDepthCompareOp, fake_vkCmdSetDepthCompareOp);
  HOOK(vkCmdSetDepthBoundsTestEnable, fake_vkCmdSetDepthBoundsTestEnable);
  HOOK(vkCmdSetDepthBounds, fake_vkCmdSetDepthBounds);
  HOOK(vkCmdSetStencilTestEnable, fake_vkCmdSetStencilTestEnable);
  HOOK(vkCmdSetStencilOp, fake_vkCmdSetStencilOp);
  HOOK(vkCmdSetStencilReference, fake_vkCmdSetStencilReference);
  HOOK(vkCmdSetStencilCompareMask, fake_vkCmdSetStencilCompareMask);
  HOOK(vkCmdSetStencilWriteMask, fake_vkCmdSetStencilWriteMask);
  HOOK(vkCmdSetDepthBiasEnable, fake_vkCmdSetDepthBiasEnable);
  HOOK(vkCmdSetDepthBias, fake_vkCmdSetDepthBias);
  HOOK(vkCmdSetBlendConstants, fake_vkCmdSetBlendConstants);
  HOOK(vkCmdEndQuery, fake_vkCmdEndQuery);
  HOOK(vkCmdEndQueryIndexedEXT, fake_vkCmdEndQueryIndexedEXT);
  HOOK(vkCmdEndDebugUtilsLabelEXT, fake_vkCmdEndDebugUtilsLabelEXT);
  HOOK(vkCmdUpdateBuffer, update_buffer);
  HOOK(vkCmdBindDescriptorSets, bind_descriptor_sets);
  HOOK(vkCmdCopyImage, copy_image);
  HOOK(vkCmdBlitImage, blit_image);
  // The one entry here that takes a device and not a command buffer, so it is noted when
  // descriptors are written, not as part of a command buffer's recording.
  HOOK(vkUpdateDescriptorSets, update_descriptor_sets);
  HOOK(vkCmdCopyBuffer, copy_buffer);
  HOOK(vkCmdCopyBufferToImage, copy_buffer_to_image);
  HOOK(vkCmdCopyImageToBuffer, copy_image_to_buffer);
  HOOK(vkCmdBindVertexBuffers2, bind_vertex_buffers2);
  HOOK(vkCmdBindIndexBuffer, bind_index_buffer);
  HOOK(vkCmdBindPipeline, bind_pipeline);
  HOOK(vkCmdDraw, draw);
  HOOK(vkCmdDrawIndexed, draw_indexed);
  HOOK(vkCmdDrawIndirect, draw_indirect);
  HOOK(vkCmdDrawIndexedIndirect, draw_indexed_indirect);
  HOOK(vkCmdDrawIndirectCount, draw_indirect_count);
  HOOK(vkCmdDrawIndexedIndirectCount, draw_indexed_indirect_count);
  HOOK(vkCmdPushConstants, push_constants);
};
#undef HOOK

// The hooks are installed before the body runs, and until g_shim is set a hooked call is neither
// noted nor forwarded. Build the shim while nothing else is issuing commands.
CmdShim::CmdShim(bool forward) : hooks_(std::make_unique<Hooks>()) {
  g_forward = forward;
  g_shim = this;
}

// The body runs before hooks_ is destroyed, so a call arriving while the hooks come out finds no
// shim and cannot reach a list that is going away. It clears the globals outright and does not
// bring back an earlier shim.
CmdShim::~CmdShim() {
  g_shim = nullptr;
  g_forward = false;
}

// Compares whole names, so DrawIndexed does not count as Draw.
size_t CmdShim::count(const std::string& name) const {
  size_t n = 0;
  for (const Call& c : calls) n += c.name == name;
  return n;
}

// Joins the names with single spaces in call order, as in "BeginRendering Draw EndRendering", so a
// test can check a whole sequence with one string. No calls give an empty string.
std::string CmdShim::names() const {
  std::ostringstream out;
  for (size_t i = 0; i < calls.size(); ++i) out << (i ? " " : "") << calls[i].name;
  return out.str();
}

// Returns copies in call order, so a result stays valid after the shim's list is cleared.
std::vector<Call> CmdShim::of(const std::string& name) const {
  std::vector<Call> out;
  for (const Call& c : calls)
    if (c.name == name) out.push_back(c);
  return out;
}

// A frame that needs no device: uploads land in ordinary memory that a test can inspect.
HostFrame::HostFrame() : memory_(gpu::kUploadBytes) {
  // Made-up handles, here and for the command buffer, that are merely not null. They must never
  // reach a driver, so use this frame only with a shim that does not forward.
  slot_.upload.buffer = reinterpret_cast<VkBuffer>(uintptr_t{0x1000});
  // Points into memory_, which must therefore keep its size for as long as the frame is in use.
  slot_.upload.mapped = memory_.data();
  slot_.upload.size = memory_.size();
  frame.cmd = reinterpret_cast<VkCommandBuffer>(uintptr_t{0x2000});
  frame.serial = 1;
  // Points at a member of this object, so the frame is usable only while the HostFrame lives and
  // stays in place.
  frame.slot = &slot_;
}

// Copies the builder's bytes into the list's own records, so the builder may go away afterwards.
Ref<CmdList> make_list(const zolt::test::CmdListBuilder& b) {
  Ref<CmdList> list = zolt::nvn::gpu::make_ref<CmdList>();
  const std::vector<uint8_t>& bytes = b.bytes();
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes, so an empty builder leaves the records untouched.
  if (!bytes.empty()) std::memcpy(list->records.grow(bytes.size()), bytes.data(), bytes.size());
  return list;
}

// Fills in the description only and creates no image here. The id comes from the caller, so a test
// can choose values that it will recognise later.
Ref<Texture> make_texture(int32_t width, int32_t height, int32_t format, uint32_t layers, uint32_t id) {
  Ref<Texture> t = zolt::nvn::gpu::make_ref<Texture>();
  // Six layers give target 4, while one layer gives target 1.
  t->info.target = layers > 1 ? 4 : 1;  // 2D array, 2D
  t->info.width = width;
  t->info.height = height;
  // Stays 1 for arrays too; the layer count goes into t->layers. A test that wants the depth to
  // carry it has to set that itself.
  t->info.depth = 1;
  t->info.levels = 1;
  t->info.samples = 0;
  t->info.format = format;
  t->levels = 1;
  t->layers = layers;
  t->id = id;
  return t;
}

// Loads folder/name.spv and derives the rest of the record from its code, apart from the key,
// which is the caller's. Failures are reported as test failures and do not throw.
zolt::nvn::shader_cache::ShaderInfo fixture_shader(const std::string& folder, const std::string& name, const char* key) {
  zolt::nvn::shader_cache::ShaderInfo s;
  s.key = key;
  std::ifstream in(folder + "/" + name + ".spv", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as empty, so this also catches a wrong path, and the
  // message names the shader.
  EXPECT_FALSE(bytes.empty()) << name;
  // SPIR-V is a stream of 32-bit words, so the size is counted in words: 1024 bytes make 256. The
  // copy below uses the rounded-down size and so never writes past the vector.
  s.spirv.resize(bytes.size() / 4);
  std::memcpy(s.spirv.data(), bytes.data(), s.spirv.size() * 4);
  std::string error;
  EXPECT_TRUE(zolt::nvn::shader_cache::reflect_spirv(s.spirv.data(), s.spirv.size(), s.reflection, &error)) << error;
  // Known only once reflection has filled it in, so this has to follow the call above.
  s.stage = s.reflection.stage;
  return s;
}

// Sets what a simple draw to a square target of the given size needs, and leaves every other field
// alone, so start from a fresh state. The shaders are passed by pointer and must outlive their use
// through g.
void quad_state(replay::GState& g, const zolt::nvn::shader_cache::ShaderInfo* vs,
                const zolt::nvn::shader_cache::ShaderInfo* fs, uint64_t stride, uint64_t address, uint64_t bytes,
                int size) {
  constexpr uint32_t kRG32F = 22, kRGBA8 = 37, kFill = 2;
  g.stage_shaders[0] = vs;
  g.stage_shaders[1] = fs;
  g.vertex_attrib_count = 2;
  g.vertex_attribs[0] = {kRG32F, 0, 0};
  // The colour starts at byte 8, right after the two floats of the position, and takes four bytes.
  // A packed vertex is therefore 12 bytes, and four of them need a 48-byte buffer.
  g.vertex_attribs[1] = {kRGBA8, 8, 0};
  g.vertex_streams[0] = {stride, 0};
  g.vertex_buffers[0] = {address, bytes};
  // One bit per channel, so all four are written for the first target.
  g.channel_masks.mask[0] = 0xf;
  g.polygon.polygon_mode = kFill;
  // Only width and height are set; x and y keep the values they had. With size 64 and a zeroed
  // state the viewport covers 0 to 64 both ways, and the scissor below matches it.
  g.viewports[0][2] = g.viewports[0][3] = static_cast<float>(size);
  g.viewport_count = 1;
  g.scissors[0][2] = g.scissors[0][3] = size;
  g.scissor_count = 1;
}

// Groups the arguments by zone, in the order in which the events are read and with repeats kept.
std::map<std::string, std::vector<uint32_t>> trace_args(const std::string& path) {
  std::map<std::string, std::vector<uint32_t>> out;
  for (const zolt::test::TraceEvent& e : zolt::test::read_trace(path)) out[e.zone].push_back(e.arg);
  return out;
}

// Reads the trace again and again until each wanted name has turned up or the tries run out, for
// events that may reach the file some time after the work that raised them. On a timeout it
// returns what it has, and the caller's comparison shows what is absent.
std::map<std::string, std::vector<uint32_t>> trace_events(const std::string& path,
                                                          const std::vector<std::string>& names) {
  std::map<std::string, std::vector<uint32_t>> seen;
  // Fifty tries of 100 ms make a limit of about five seconds. The names must be distinct, because
  // the number of zones found is compared with the number of names: a repeated name would always
  // use up the full wait. An empty list returns at once.
  for (int i = 0; i < 50 && seen.size() < names.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Each try reads the file from the start, so results of the previous one are dropped first.
    seen.clear();
    // The temporary map lives until the loop ends and is then discarded, so its vectors can be
    // moved out.
    for (auto& [zone, args] : trace_args(path))
      if (std::find(names.begin(), names.end(), zone) != names.end()) seen[zone] = std::move(args);
  }
  return seen;
}

// Clears state that would otherwise carry over from one test to the next. The prepare tests call
// it before bring-up, and again on the render thread once the GPU has finished.
void reset_replay() {
  replay::detail::replay_reset_for_test();
  replay::detail::unsupported_reset();
}

}  // namespace replaytest
