// Counts the Vulkan commands and descriptor calls made while armed, by
// name, through volk's function pointers: for an untimed frame, so a
// benchmark can show that two ways of recording a frame do the same work.
#pragma once

#include <volk.h>

#include <array>
#include <cstdint>
#include <string>

namespace brv_bench {

// Puts a counting function in front of each listed Vulkan command for as long as a VkTally lives.
// Its constructor zeroes the shared counts, saves volk's pointers and swaps in the counters; a
// call through such a pointer then adds one and goes on to the real command. The destructor puts
// the pointers back but leaves the counts, so text() can be read afterwards. Volk must have loaded
// its pointers first, and counts and pointers are plain globals, so arming, recording and
// disarming belong on one thread.
#define BRV_VK_TALLIED(X)                                                                                  \
  X(vkCmdBindPipeline)                                                                                     \
  X(vkCmdBindDescriptorSets)                                                                               \
  X(vkCmdPushConstants)                                                                                    \
  X(vkCmdBindVertexBuffers)                                                                                \
  X(vkCmdBindVertexBuffers2)                                                                               \
  X(vkCmdBindIndexBuffer)                                                                                  \
  X(vkCmdDraw)                                                                                             \
  X(vkCmdDrawIndexed)                                                                                      \
  X(vkCmdDispatch)                                                                                         \
  X(vkCmdBeginRendering)                                                                                   \
  X(vkCmdEndRendering)                                                                                     \
  X(vkCmdPipelineBarrier)                                                                                  \
  X(vkCmdPipelineBarrier2)                                                                                 \
  X(vkCmdUpdateBuffer)                                                                                     \
  X(vkCmdCopyBuffer)                                                                                       \
  X(vkCmdFillBuffer)                                                                                       \
  X(vkCmdCopyBufferToImage)                                                                                \
  X(vkCmdClearColorImage)                                                                                  \
  X(vkCmdClearAttachments)                                                                                 \
  X(vkCmdSetViewport)                                                                                      \
  X(vkCmdSetScissor)                                                                                       \
  X(vkCmdSetViewportWithCount)                                                                             \
  X(vkCmdSetScissorWithCount)                                                                              \
  X(vkCmdSetPrimitiveTopology)                                                                             \
  X(vkCmdSetCullMode)                                                                                      \
  X(vkCmdSetFrontFace)                                                                                     \
  X(vkCmdSetDepthTestEnable)                                                                               \
  X(vkCmdSetDepthWriteEnable)                                                                              \
  X(vkCmdSetDepthCompareOp)                                                                                \
  X(vkCmdSetStencilTestEnable)                                                                             \
  X(vkCmdSetBlendConstants)                                                                                \
  X(vkCmdSetLineWidth)                                                                                     \
  X(vkCmdSetDepthBias)                                                                                     \
  X(vkCmdWriteTimestamp)                                                                                   \
  X(vkCmdWriteTimestamp2)                                                                                  \
  X(vkCmdBeginDebugUtilsLabelEXT)                                                                          \
  X(vkCmdEndDebugUtilsLabelEXT)                                                                            \
  X(vkUpdateDescriptorSets)                                                                                \
  X(vkAllocateDescriptorSets)

// Numbers the list from 0, so vkCmdBindPipeline is slot 0, vkCmdBindDescriptorSets slot 1 and
// count, coming last, the number of slots. The enum is scoped because its names are also those of
// volk's global pointers.
enum class Tallied {
#define BRV_VK_ENUM(name) name,
  BRV_VK_TALLIED(BRV_VK_ENUM)
#undef BRV_VK_ENUM
      count
};

// A static inside an inline function gives one array to every source file that includes this
// header, zeroed before its first use.
inline std::array<uint64_t, static_cast<size_t>(Tallied::count)>& tallies() {
  static std::array<uint64_t, static_cast<size_t>(Tallied::count)> counts{};
  return counts;
}

template <class F>
struct Tap;
// Takes a command's pointer type apart so that counted() gets the very same parameters, result and
// calling convention, which lets its address be stored in volk's pointer.
template <class R, class... A>
struct Tap<R(VKAPI_PTR*)(A...)> {
  // One saved pointer per command, not per signature: vkCmdSetDepthTestEnable and
  // vkCmdSetStencilTestEnable have the same type and would otherwise overwrite each other's.
  template <Tallied which>
  static inline R(VKAPI_PTR* real)(A...) = nullptr;
  template <Tallied which>
  static R VKAPI_PTR counted(A... a) {
    // Counts calls, not what they carry: one vkUpdateDescriptorSets with eight writes adds 1.
    ++tallies()[static_cast<size_t>(which)];
    return real<which>(a...);
  }
};

// Swaps every tallied pointer for a counting one, and back when it ends.
struct VkTally {
  VkTally() {
    tallies().fill(0);
// A command volk did not load is null and stays null. Only one tally may live at a time: a second
// would save the counting function as the real one, which would then call itself without end.
#define BRV_VK_ARM(name)                                                              \
  if (name) {                                                                         \
    Tap<PFN_##name>::real<Tallied::name> = name;                                      \
    name = &Tap<PFN_##name>::counted<Tallied::name>;                                  \
  }
    BRV_VK_TALLIED(BRV_VK_ARM)
#undef BRV_VK_ARM
  }
  ~VkTally() {
// The test skips a command with nothing saved, whose pointer would otherwise be set to null.
#define BRV_VK_DISARM(name) \
  if (Tap<PFN_##name>::real<Tallied::name>) name = Tap<PFN_##name>::real<Tallied::name>;
    BRV_VK_TALLIED(BRV_VK_DISARM)
#undef BRV_VK_DISARM
  }
  // A copy's destructor would put the real pointers back while the first tally was still counting.
  VkTally(const VkTally&) = delete;
  VkTally& operator=(const VkTally&) = delete;

  // "name count" lines of the calls made, in the list's order.
  static std::string text() {
    std::string out;
    size_t i = 0;
// The index moves on for commands with no calls too, which keeps it in step with the enum. One
// pipeline bind and three draws give the lines "vkCmdBindPipeline 1" and "vkCmdDraw 3"; no calls
// give an empty string.
#define BRV_VK_LINE(name)                                                              \
  if (tallies()[i] != 0) out += std::string(#name) + " " + std::to_string(tallies()[i]) + "\n"; \
  ++i;
    BRV_VK_TALLIED(BRV_VK_LINE)
#undef BRV_VK_LINE
    return out;
  }
};

}  // namespace brv_bench
