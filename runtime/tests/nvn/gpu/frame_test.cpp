// What a job records with: submitted command lists reach the replay with
// the job's Frame, descriptor sets spill into new pools, barriers order
// real transfers with either mask set, and the GPU timing pools exist only
// while the frame trace records.
#include <gtest/gtest.h>

#include <map>

#include "core/ftrace.h"
#include "gfx/vk_gauges.h"
#include "gpu_fixture.h"
#include "nvn/replay/replay.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;

namespace nvngpu {
namespace {

using zolt::nvn::gpu::CmdList;
using zolt::nvn::gpu::Ref;

// TearDown in the base fixture calls gpu::tear_down, so a test that leaves early on a failed
// ASSERT still takes the back end down.
class GpuFrame : public BackEndTest {};

TEST_F(GpuFrame, SubmittedListsReachTheReplayWithTheJobsFrame) {
  bring_up();
  Words words(dev(), 8);
  std::vector<CmdList*> seen;
  uint64_t frame_serial = 0;
  // The recorder captures this test's locals by reference and runs while the job is being
  // recorded, so it has to be removed before they go out of scope.
  replay::detail::set_replay_recorder([&](gpu::Frame& f, const std::vector<Ref<CmdList>>& lists) {
    for (const auto& l : lists) seen.push_back(l.get());
    frame_serial = f.serial;
    // Writing the list count into word 0 on the GPU shows that commands recorded into the job's
    // own command buffer were executed, not just that the callback ran.
    words.record(f.cmd, 0, static_cast<uint32_t>(lists.size()));
  });
  Ref<CmdList> a = Ref<CmdList>::adopt(new CmdList());
  Ref<CmdList> b = Ref<CmdList>::adopt(new CmdList());
  CmdList* raw_a = a.get();
  const uint64_t s = gpu::submit({a, b});
  // The job holds its own references until it is done with the lists.
  a.reset();
  ASSERT_TRUE(gpu::wait_serial(s, 5 * kSecond));
  // The recorder is taken away only after finish, when no job can still be calling into it.
  gpu::finish();
  replay::detail::set_replay_recorder(nullptr);
  EXPECT_EQ(frame_serial, s);
  ASSERT_EQ(seen.size(), 2u);
  // List a may be gone by now because the test dropped its reference, so raw_a is compared as an
  // address and never dereferenced.
  EXPECT_EQ(seen[0], raw_a);
  EXPECT_EQ(seen[1], b.get());
  EXPECT_EQ(words.read(0), 2u);
  // Only the test's own reference is left, so the job has released the one it took in submit.
  EXPECT_EQ(b.get()->refcount.load(), 1);
}

// lavapipe never runs a pool dry: a stand-in holds each pool to three sets,
// or refuses every allocation.
std::map<VkDescriptorPool, int> g_sets_in_pool;
bool g_refuse_all = false;
zolt::gputest::Intercept<PFN_vkAllocateDescriptorSets>* g_alloc = nullptr;

// Counts sets per pool handle, with a pool seen for the first time starting at zero. A refusal
// returns before the driver is called and leaves the count alone, so the fourth request to one
// pool fails just as a full pool would.
VKAPI_ATTR VkResult VKAPI_CALL small_pools(VkDevice d, const VkDescriptorSetAllocateInfo* info, VkDescriptorSet* out) {
  int& n = g_sets_in_pool[info->descriptorPool];
  if (g_refuse_all || n >= 3) return VK_ERROR_OUT_OF_POOL_MEMORY;
  ++n;
  return g_alloc->real()(d, info, out);
}

TEST_F(GpuFrame, DescriptorSetsSpillIntoANewPool) {
  bring_up();
  zolt::gputest::Intercept<PFN_vkAllocateDescriptorSets> alloc(&vkAllocateDescriptorSets, small_pools);
  // small_pools forwards to the driver through g_alloc, so the pointer must be set before the
  // first set is allocated.
  g_alloc = &alloc;
  g_sets_in_pool.clear();
  VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = 1;
  info.pBindings = &binding;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateDescriptorSetLayout(dev().device, &info, nullptr, &layout), VK_SUCCESS);
  // The test compares the gauges as differences from these values, so whatever was already counted
  // before the job does not matter.
  const int64_t pools_before = zolt::vk_gauge_descriptor_pools().get();
  const int64_t sets_before = zolt::vk_gauge_descriptor_sets().get();
  int made = 0;
  bool refused = false;
  uint64_t pool_index = 0;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    // Sets 1 to 3 fill the first pool, 4 to 6 the second, and set 7 lands in a third. The caller
    // sees no failure at either change of pool.
    for (int i = 0; i < 7; ++i) made += f.alloc_set(layout) != VK_NULL_HANDLE;
    // The third pool still has room, but now every allocation fails, the retry in a newly made
    // pool included. alloc_set must then give up and return a null handle instead of making pools
    // forever.
    g_refuse_all = true;
    refused = f.alloc_set(layout) == VK_NULL_HANDLE;
    g_refuse_all = false;
    pool_index = f.slot->next_set_pool;
  });
  EXPECT_EQ(made, 7);
  EXPECT_TRUE(refused);
  // Three pools of three, three and one set, then one more made for the
  // refused set; the next set comes from a fresh pool.
  EXPECT_EQ(zolt::vk_gauge_descriptor_pools().get() - pools_before, 4);
  EXPECT_EQ(pool_index, 4u);
  EXPECT_EQ(zolt::vk_gauge_descriptor_sets().get() - sets_before, 7);
  // The refused eighth request is not counted as a set.
  EXPECT_EQ(record().counters.descriptor_sets.load(), 7u);
  // Torn down here rather than left to the fixture, so that the gauges can be seen to fall back to
  // their starting values, the pool made for the refused set included.
  gpu::tear_down();
  EXPECT_EQ(zolt::vk_gauge_descriptor_pools().get(), pools_before);
  EXPECT_EQ(zolt::vk_gauge_descriptor_sets().get(), sets_before);
  vkDestroyDescriptorSetLayout(dev().device, layout, nullptr);
}

TEST_F(GpuFrame, BarriersOrderAClearAndACopyWithEitherMasks) {
  bring_up();
  zolt::gfx::ImageDesc desc;
  desc.format = VK_FORMAT_R8G8B8A8_UNORM;
  desc.width = 4;
  desc.height = 4;
  // The image is cleared, sampled in name only and then copied out: each layout it passes through
  // below needs the matching usage bit.
  desc.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  zolt::gfx::Image image;
  std::string error;
  ASSERT_EQ(dev().create_image(desc, &image, &error), VK_SUCCESS) << error;
  zolt::gfx::Buffer out;
  // 64 bytes hold the whole image, 4 x 4 texels of 4 bytes.
  ASSERT_EQ(dev().create_buffer(64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, zolt::gfx::MemoryUse::Readback, &out),
            VK_SUCCESS);
  for (const bool narrow : {false, true}) {
    SCOPED_TRACE(narrow ? "narrow" : "default");
    gpu::set_narrow_barriers(narrow);
    // Each round clears to a different red, so bytes left in the buffer by the first round cannot
    // satisfy the second.
    const uint8_t shade = narrow ? 0x40 : 0xc0;
    const uint64_t s = gpu::queue_record([&](gpu::Frame& f) {
      const VkImageAspectFlags color = VK_IMAGE_ASPECT_COLOR_BIT;
      // Starting from UNDEFINED discards the old contents, which is fine before a full clear and
      // lets the second round begin although the first left the image in the transfer source
      // layout.
      gpu::image_barrier(f.cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, color, 0,
                         1, 0, 1);
      VkClearColorValue value{};
      // An 8-bit UNORM channel stores 0xc0 / 255, about 0.753, as 0xc0 again, so the bytes can be
      // compared exactly.
      value.float32[0] = shade / 255.0f;
      value.float32[3] = 1.0f;
      VkImageSubresourceRange range{color, 0, 1, 0, 1};
      vkCmdClearColorImage(f.cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
      // Nothing samples the image between these two barriers; the detour checks that the clear
      // still reaches the copy through a read-only layout.
      gpu::image_barrier(f.cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, color, 0, 1, 0, 1);
      gpu::image_barrier(f.cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, color, 0, 1, 0, 1);
      VkBufferImageCopy copy{};
      copy.imageSubresource = {color, 0, 0, 1};
      copy.imageExtent = {4, 4, 1};
      vkCmdCopyImageToBuffer(f.cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1, &copy);
      gpu::memory_barrier(f.cmd);
    });
    ASSERT_TRUE(gpu::wait_serial(s, 5 * kSecond));
    // Readback memory may not be host coherent, so the mapping is invalidated before the copied
    // texels are read.
    dev().invalidate_buffer(out);
    const uint8_t* px = static_cast<const uint8_t*>(out.mapped);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(px[4 * i], shade) << i;
      EXPECT_EQ(px[4 * i + 3], 0xff) << i;
    }
  }
  // The mask choice is set through a global call and would otherwise carry over into later tests.
  gpu::set_narrow_barriers(false);
  gpu::finish();
  dev().destroy_buffer(out);
  dev().destroy_image(image);
}

TEST_F(GpuFrame, TimingPoolsExistOnlyWhileTheFrameTraceRecords) {
  const struct {
    const char* name;
    bool trace;
    bool passes;
    int pools;
  } cases[] = {{"trace off", false, true, 0}, {"trace on", true, false, 1}, {"trace with passes", true, true, 2}};
  const int64_t before = zolt::vk_gauge_query_pools().get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both switches are set before bring_up, and the pool count is checked right after it, before
    // any job has run.
    zolt::config_set("prof", "gpu_passes", c.passes ? "1" : "0");
    zolt::ft::g_on.store(c.trace ? 1 : 0);
    bring_up();
    EXPECT_EQ(zolt::vk_gauge_query_pools().get() - before, c.pools);
    // Pass timing needs both switches: the first case asks for passes with the trace off and must
    // get neither a pool nor stamps.
    EXPECT_EQ(gpu::gpass_on(), c.pools == 2);
    uint32_t stamps = 0;
    for (int round = 0; round < 2; ++round) {
      const uint64_t s = gpu::queue_record([&](gpu::Frame& f) {
        // With the job's own start stamp this makes 1,101 attempts against room for 1,024, so the
        // last 77 have to be dropped without writing past the slot's share.
        for (int i = 0; i < 1100; ++i) gpu::gpass_stamp(f, "pass", static_cast<uint32_t>(i));
        stamps = f.slot->pass_count;
      });
      ASSERT_TRUE(gpu::wait_serial(s, 5 * kSecond));
    }
    // The first stamp is the job's own start; past 1,024 stamps are dropped.
    EXPECT_EQ(stamps, c.pools == 2 ? gpu::kPassStampsPerSlot : 0u);
    // Each case needs its own bring_up under new settings, and the query pools of one case must be
    // gone before the next is counted.
    gpu::tear_down();
    EXPECT_EQ(zolt::vk_gauge_query_pools().get(), before);
  }
  zolt::ft::g_on.store(0);
}

}  // namespace
}  // namespace nvngpu
