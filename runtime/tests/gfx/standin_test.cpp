// The MetalFX back end over the Vulkan stand-in on lavapipe: split frames
// whose halves are real submissions ordered by the timeline semaphore, in
// both sync modes, and the scaler's result after a reset against the
// bilinear upscale of the scene computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "gfx/picture_kit.h"
#include "gfx/picture_vk.h"
#include "gfx/temporal_metalfx.h"
#include "guest/gpu_kit.h"
#include "vulkan_standin.h"

namespace temporaltest {
namespace {

namespace ex = zolt::gfx;
namespace gfx = zolt::gfx;

// The GPU core's side: the first half goes to the queue signalling, the
// rest is recorded in a new buffer submitted waiting.
struct RealSplit {
  gfx::Device* dev = nullptr;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkSemaphore wait_semaphore = VK_NULL_HANDLE;
  uint64_t wait_value = 0;
  std::vector<std::pair<uint64_t, uint64_t>> splits;

  VkCommandBuffer begun() {
    VkCommandBufferAllocateInfo a{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    a.commandPool = pool;
    a.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    a.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(dev->device, &a, &cb);
    VkCommandBufferBeginInfo b{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    b.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &b);
    return cb;
  }
  void submit(VkCommandBuffer cb, VkSemaphore semaphore, uint64_t value, bool signal, VkFence fence) {
    vkEndCommandBuffer(cb);
    VkSemaphoreSubmitInfo s{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    s.semaphore = semaphore;
    s.value = value;
    s.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo c{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    c.commandBuffer = cb;
    VkSubmitInfo2 info{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    info.commandBufferInfoCount = 1;
    info.pCommandBufferInfos = &c;
    (signal ? info.signalSemaphoreInfoCount : info.waitSemaphoreInfoCount) = 1;
    (signal ? info.pSignalSemaphoreInfos : info.pWaitSemaphoreInfos) = &s;
    std::lock_guard hold(dev->queue_mutex);
    vkQueueSubmit2(dev->queue, 1, &info, fence);
  }
};
RealSplit* g_real = nullptr;

bool real_prepare(VkCommandBuffer) { return true; }
VkCommandBuffer real_split(VkCommandBuffer cmd, VkSemaphore signal, uint64_t signal_value, VkSemaphore wait,
                           uint64_t wait_value) {
  g_real->submit(cmd, signal, signal_value, true, VK_NULL_HANDLE);
  g_real->splits.emplace_back(signal_value, wait_value);
  g_real->wait_semaphore = wait;
  g_real->wait_value = wait_value;
  return g_real->begun();
}
ex::RecordingSplitter real_splitter() { return {real_prepare, real_split, nullptr}; }

class StandInTest : public zolt::gputest::GpuTest {};

TEST_F(StandInTest, SplitFramesRunInTimelineOrderAndTheResultIsTheBilinearUpscale) {
  const VkExtent2D render{24, 16}, target{48, 32};
  const float scene[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  for (bool gpu_events : {true, false}) {
    SCOPED_TRACE(gpu_events ? "on the GPU" : "by a host round trip");
    RealSplit split;
    split.dev = &dev();
    VkCommandPoolCreateInfo p{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    p.queueFamilyIndex = dev().queue_family;
    ASSERT_EQ(vkCreateCommandPool(dev().device, &p, nullptr, &split.pool), VK_SUCCESS);
    g_real = &split;
    {
      VulkanStandIn standin(dev(), gpu_events);
      ex::MetalFxWhy why;
      ex::MetalFx mfx(&dev(), &standin, real_splitter, ex::MetalFxOptions{}, &why);
      ASSERT_TRUE(mfx.make());
      EXPECT_EQ(mfx.gpu_sync(), gpu_events);
      standin.watch(mfx.semaphore());
      const VkFormat formats[4] = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R16G16_SFLOAT,
                                   VK_FORMAT_R16G16B16A16_SFLOAT};
      const VkExtent2D sizes[4] = {render, render, render, target};
      gfx::Image images[4];
      ex::TemporalFrame f;
      ex::TemporalImage* slots[4] = {&f.colour, &f.depth, &f.motion, &f.output};
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(mfx.make_image(formats[i], sizes[i], 15, "standin", &images[i]));
        *slots[i] = {images[i].image, images[i].view, uint32_t(formats[i]), sizes[i].width, sizes[i].height, 15};
      }
      f.render_width = render.width;
      f.render_height = render.height;
      f.target_width = target.width;
      f.target_height = target.height;
      VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
      VkFence fence = VK_NULL_HANDLE;
      vkCreateFence(dev().device, &fi, nullptr, &fence);
      for (uint64_t n = 1; n <= 10; ++n) {
        VkCommandBuffer cmd = split.begun();
        for (int i = 0; i < 4; ++i)
          zolt::gfx::picture::image_barrier(cmd, images[i].image,
                                            n == 1 ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_GENERAL,
                                            VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
                                            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        VkClearColorValue c{};
        for (int k = 0; k < 4; ++k) c.float32[k] = scene[k];
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, images[0].image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
        const VkClearColorValue zero{};
        vkCmdClearColorImage(cmd, images[2].image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        f.reset = n == 1 ? 1 : 0;
        ASSERT_TRUE(mfx.evaluate(cmd, f));
        ASSERT_EQ(split.splits.size(), n);
        EXPECT_EQ(split.splits.back(), std::make_pair(2 * n - 1, 2 * n));
        // One in-order queue here: the rest of the frame, waiting for 2n,
        // must not sit in front of the Metal side's later submission; and
        // the host round trip's 2n comes from the host, which the
        // validation layer does not follow into a queued wait, so that
        // half goes once 2n is there.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        uint64_t now = 0;
        while ((standin.submitted.load() < n ||
                (!gpu_events && vkGetSemaphoreCounterValue(dev().device, mfx.semaphore(), &now) == VK_SUCCESS &&
                 now < 2 * n)) &&
               std::chrono::steady_clock::now() < bound)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        vkResetFences(dev().device, 1, &fence);
        split.submit(cmd, split.wait_semaphore, split.wait_value, false, fence);
        ASSERT_EQ(vkWaitForFences(dev().device, 1, &fence, VK_TRUE, 5'000'000'000ull), VK_SUCCESS);
        uint64_t value = 0;
        vkGetSemaphoreCounterValue(dev().device, mfx.semaphore(), &value);
        EXPECT_GE(value, 2 * n);  // the second half ran after MetalFX
        if (n == 1 || n == 10) {
          const std::vector<float> out =
              pictest::to_rgba(pictest::read_back(dev(), images[3], VK_IMAGE_LAYOUT_GENERAL, 8),
                               VK_FORMAT_R16G16B16A16_SFLOAT);
          // The bilinear upscale of a constant scene is that constant.
          double worst = 0;
          for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(double(out[i]) - scene[i % 4]));
          EXPECT_LE(worst, 1.0 / 512) << "frame " << n;
        }
      }
      mfx.wait_idle();
      // Each command buffer's completion runs on a thread of its own.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (standin.values_at_completion().size() < 10 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::vector<uint64_t> seen = standin.values_at_completion();
      std::sort(seen.begin(), seen.end());
      ASSERT_EQ(seen.size(), 10u);
      for (uint64_t n = 1; n <= 10; ++n) EXPECT_GE(seen[n - 1], 2 * n - 1) << n;  // MetalFX after the first half
      mfx.shutdown();
      for (gfx::Image& i : images) mfx.free_image(i);
      vkDestroyFence(dev().device, fence, nullptr);
    }
    vkDestroyCommandPool(dev().device, split.pool, nullptr);
    g_real = nullptr;
  }
}

}  // namespace
}  // namespace temporaltest
