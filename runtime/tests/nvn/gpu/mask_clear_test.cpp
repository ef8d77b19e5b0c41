// Masked clears on lavapipe with the validation layer: old contents are
// laid down with a transfer clear, the masked clear is drawn inside an
// open pass, and every texel read back is compared with what the test
// works out from the old value, the clear value, the mask and the
// rectangle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "gfx/vk_device.h"
#include "guest/gpu_kit.h"
#include "nvn/gpu/mask_clear.h"

namespace zolt::nvn::gpu {
namespace {

// Checks a masked clear drawn through MaskClear by reading whole images back and working out the
// wanted value of each channel, stencil byte or depth in plain C++. A test gets its targets from
// make(), hands them to run(), which fills them, opens a rendering pass and calls the test's
// lambda to record the clear, and then fetches the result with read(). The order matters: run()
// leaves the targets in transfer-source layout, and read() copies from that layout without a
// transition of its own. The fixture owns the targets and one readback buffer until TearDown().
constexpr uint32_t kSize = 16;
constexpr VkFormat kRgba8 = VK_FORMAT_R8G8B8A8_UNORM;

// One attachment image with its view. The aspect decides which transfer clear fills it, which
// attachment layout it gets and which aspects its barriers name.
struct Target {
  gfx::Image image;
  VkImageView view = VK_NULL_HANDLE;
  VkImageAspectFlags aspect = 0;
};

class NvnMaskClear : public gputest::GpuTest {
 protected:
  // Views go before the images they were made from, and the base class goes last because
  // everything above it still needs dev(). The readback buffer is handed over even when no read()
  // ever created it.
  void TearDown() override {
    clear.shutdown();
    for (Target& t : targets_) {
      vkDestroyImageView(dev().device, t.view, nullptr);
      dev().destroy_image(t.image);
    }
    dev().destroy_buffer(readback_);
    gputest::GpuTest::TearDown();
  }

  // Returns a reference into targets_, which stays good while further targets are made. The checks
  // are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value, so
  // a failed creation is reported and the test runs on.
  Target& make(VkFormat format, VkImageAspectFlags aspect) {
    gfx::ImageDesc desc;
    desc.format = format;
    desc.width = desc.height = kSize;
    // Transfer destination is for the fill with old contents and transfer source for the readback;
    // the attachment usage follows the aspect, since a colour format cannot be a depth attachment
    // or the reverse.
    desc.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 (aspect == VK_IMAGE_ASPECT_COLOR_BIT ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT
                                                      : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    Target t;
    t.aspect = aspect;
    std::string error;
    EXPECT_EQ(dev().create_image(desc, &t.image, &error), VK_SUCCESS) << error;
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = t.image.image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.subresourceRange = {aspect, 0, 1, 0, 1};
    EXPECT_EQ(vkCreateImageView(dev().device, &info, nullptr, &t.view), VK_SUCCESS);
    targets_.push_back(t);
    return targets_.back();
  }

  // Waits on all stages and all memory access, which costs nothing that matters in a test and fits
  // each transition run() makes. It names all of the target's aspects, so depth and stencil of a
  // combined image change layout together.
  static void barrier(VkCommandBuffer cmd, const Target& t, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.image = t.image.image;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.subresourceRange = {t.aspect, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
  }

  // Old contents by transfer, then `draw` inside a pass over `colour` (and
  // `ds` when given), then the targets back in transfer-source layout.
  template <class Draw>
  void run(std::vector<Target*> colour, VkClearColorValue old_colour, Target* ds, VkClearDepthStencilValue old_ds,
           bool ds_stencil, Draw draw) {
    // A failed ASSERT here returns from run() only; the calling test carries on with its own
    // checks.
    ASSERT_TRUE(dev().submit_once([&](VkCommandBuffer cmd) {
      // A separate list, so that ds gets the same fill and barriers while the positions in colour
      // still equal the attachment indices.
      std::vector<Target*> all = colour;
      if (ds) all.push_back(ds);
      for (Target* t : all) {
        // Starting from UNDEFINED discards what the image held, which is fine because the clear
        // that follows covers the whole image.
        barrier(cmd, *t, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        const VkImageSubresourceRange range{t->aspect, 0, 1, 0, 1};
        if (t->aspect == VK_IMAGE_ASPECT_COLOR_BIT) {
          vkCmdClearColorImage(cmd, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &old_colour, 1, &range);
          barrier(cmd, *t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        } else {
          // The range carries the target's own aspects: a combined image takes both values of
          // old_ds, a depth-only one just the depth.
          vkCmdClearDepthStencilImage(cmd, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &old_ds, 1, &range);
          barrier(cmd, *t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        }
      }
      std::vector<VkRenderingAttachmentInfo> attachments(colour.size(), {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO});
      for (size_t i = 0; i < colour.size(); ++i) {
        attachments[i].imageView = colour[i]->view;
        attachments[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // LOAD brings the old contents into the pass. With any other load operation the texels
        // outside the mask or rectangle would no longer hold the known old value, and the
        // comparison would prove nothing.
        attachments[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        attachments[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      }
      VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      if (ds) {
        depth.imageView = ds->view;
        depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      }
      VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
      // The pass covers the whole target, so a clear that strayed outside its own rectangle would
      // show up in the readback.
      info.renderArea = {{0, 0}, {kSize, kSize}};
      info.layerCount = 1;
      info.colorAttachmentCount = static_cast<uint32_t>(attachments.size());
      info.pColorAttachments = attachments.data();
      // Depth and stencil share one attachment description, as Vulkan wants the same view for both
      // when both are present. Each pointer is null when the pass lacks that part, which has to
      // agree with the formats the test passes to the clear.
      info.pDepthAttachment = ds && (ds->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? &depth : nullptr;
      info.pStencilAttachment = ds && ds_stencil ? &depth : nullptr;
      vkCmdBeginRendering(cmd, &info);
      draw(cmd);
      vkCmdEndRendering(cmd);
      for (Target* t : all) {
        barrier(cmd, *t,
                t->aspect == VK_IMAGE_ASPECT_COLOR_BIT ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                                       : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      }
    }));
  }

  // One aspect of a target read back, `texel` bytes per texel.
  std::vector<uint8_t> read(const Target& t, VkImageAspectFlags aspect, uint32_t texel) {
    const uint64_t bytes = uint64_t{kSize} * kSize * texel;
    // Made on the first read and used again by later ones. It holds 16 * 16 * 8 = 2048 bytes, so
    // texel must not exceed 8.
    if (!readback_.buffer) {
      EXPECT_EQ(dev().create_buffer(kSize * kSize * 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::MemoryUse::Readback,
                                    &readback_),
                VK_SUCCESS);
    }
    EXPECT_TRUE(dev().submit_once([&](VkCommandBuffer cmd) {
      VkBufferImageCopy region{};
      // A buffer copy takes one aspect at a time from a depth-stencil image. Stencil arrives as 1
      // byte per texel and D32 depth as 4, packed without row padding because the region leaves
      // the buffer's row length at 0.
      region.imageSubresource = {aspect, 0, 0, 1};
      region.imageExtent = {kSize, kSize, 1};
      vkCmdCopyImageToBuffer(cmd, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_.buffer, 1, &region);
    }));
    // Must come before the mapped bytes are read, as memory that is not coherent could otherwise
    // show stale contents.
    dev().invalidate_buffer(readback_);
    const auto* p = static_cast<const uint8_t*>(readback_.mapped);
    // Copied out because the next read() overwrites the same buffer.
    return std::vector<uint8_t>(p, p + bytes);
  }

  // The far edges are exclusive: {{2, 3}, {8, 5}} holds x 2 to 9 and y 3 to 7. The sums are done
  // in 64 bits because a negative offset added to an unsigned 32-bit extent would wrap.
  static bool inside(uint32_t x, uint32_t y, VkRect2D r) {
    return int64_t{x} >= r.offset.x && int64_t{x} < r.offset.x + int64_t{r.extent.width} && int64_t{y} >= r.offset.y &&
           int64_t{y} < r.offset.y + int64_t{r.extent.height};
  }

  // Every texel of an RGBA8 target against old/new by mask and rectangle.
  void expect_rgba(const Target& t, const uint8_t old_texel[4], const uint8_t new_texel[4], uint32_t mask,
                   VkRect2D rect, const char* what) {
    const std::vector<uint8_t> texels = read(t, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    int wrong = 0;
    for (uint32_t y = 0; y < kSize; ++y) {
      for (uint32_t x = 0; x < kSize; ++x) {
        for (uint32_t c = 0; c < 4; ++c) {
          // Bit c of the mask stands for channel c in R, G, B, A order, so 0b0101 writes red and
          // blue.
          const bool written = inside(x, y, rect) && (mask >> c & 1);
          const uint8_t want = written ? new_texel[c] : old_texel[c];
          const uint8_t got = texels[(y * kSize + x) * 4 + c];
          // One step of difference is allowed since float to UNORM rounding may fall either way:
          // 0.1 * 255 is 25.5, which can be stored as 25 or 26. The counter moves only on a
          // mismatch, and just the first four are printed to keep a broken clear from flooding the
          // log.
          if (std::abs(int{got} - int{want}) > 1 && wrong++ < 4) {
            ADD_FAILURE() << what << ": texel " << x << "," << y << " channel " << c << " is " << int{got}
                          << ", wanted " << int{want};
          }
        }
      }
    }
  }

  // Gives the byte an RGBA8 channel should hold, for example 0.25 becomes 63.75 and then 64.
  static uint8_t unorm(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

  // Left uninitialised by the fixture, as one test needs to call it before init().
  MaskClear clear;

 private:
  std::deque<Target> targets_;  // stable addresses: tests hold references
  gfx::Buffer readback_;
};

// These land on whole bytes, 51, 102, 153 and 204. The new colour gives 255, 0, 64 and 26, so in
// every channel old and new differ by far more than the tolerance.
const float kOld[4] = {0.2f, 0.4f, 0.6f, 0.8f};
const float kNew[4] = {1.0f, 0.0f, 0.25f, 0.1f};

// The clear value travels as four raw 32-bit words, so a float is passed by its bit pattern;
// memcpy does this without breaking the aliasing rules.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST_F(NvnMaskClear, AColourClearWritesOnlyTheMaskedChannelsInsideItsRectangle) {
  ASSERT_TRUE(clear.init(dev()));
  const uint32_t value[4] = {bits(kNew[0]), bits(kNew[1]), bits(kNew[2]), bits(kNew[3])};
  uint8_t old_texel[4], new_texel[4];
  for (int c = 0; c < 4; ++c) {
    old_texel[c] = unorm(kOld[c]);
    new_texel[c] = unorm(kNew[c]);
  }
  // The rectangle given to the clear and the part of the target it should reach are listed apart,
  // since the first may start below zero. An origin of -4, -2 with size 9 by 6 ends at 5, 4, so
  // texels 0 to 4 by 0 to 3 change; moving the origin to zero without shrinking the size would
  // wrongly reach 9 by 6.
  const struct {
    const char* what;
    uint32_t mask;
    VkRect2D rect;
    VkRect2D expect;  // where texels change
  } cases[] = {
      {"red and blue", 0b0101, {{2, 3}, {8, 5}}, {{2, 3}, {8, 5}}},
      {"all channels", 0b1111, {{0, 0}, {kSize, kSize}}, {{0, 0}, {kSize, kSize}}},
      {"no channels", 0, {{0, 0}, {kSize, kSize}}, {{0, 0}, {0, 0}}},
      {"a negative origin keeps its far edge", 0b1111, {{-4, -2}, {9, 6}}, {{0, 0}, {5, 4}}},
      {"wholly negative", 0b1111, {{-8, -8}, {8, 8}}, {{0, 0}, {0, 0}}},
  };
  // Each case gets a fresh target, so no case can pass on texels an earlier one wrote.
  for (const auto& c : cases) {
    Target& t = make(kRgba8, VK_IMAGE_ASPECT_COLOR_BIT);
    // Starts false, so a submission that never reaches the lambda also fails the check below.
    bool ok = false;
    run({&t}, {{kOld[0], kOld[1], kOld[2], kOld[3]}}, nullptr, {}, false,
        [&](VkCommandBuffer cmd) { ok = clear.record(cmd, kRgba8, 1, 0, c.mask, 0, value, c.rect, 1); });
    EXPECT_TRUE(ok) << c.what;
    expect_rgba(t, old_texel, new_texel, c.mask, c.expect, c.what);
  }
  const size_t made = clear.pipelines();
  // The masks drawn are 0b0101 and 0b1111, the latter three times; the empty mask builds no
  // pipeline.
  EXPECT_EQ(made, 2u) << "one pipeline per mask drawn";
  Target& again = make(kRgba8, VK_IMAGE_ASPECT_COLOR_BIT);
  run({&again}, {{kOld[0], kOld[1], kOld[2], kOld[3]}}, nullptr, {}, false, [&](VkCommandBuffer cmd) {
    // Same format, attachment and mask as the first case but another rectangle, which shows that
    // the rectangle is not part of what selects a pipeline.
    EXPECT_TRUE(clear.record(cmd, kRgba8, 1, 0, 0b0101, 0, value, {{0, 0}, {4, 4}}, 1));
  });
  EXPECT_EQ(clear.pipelines(), made) << "a repeated key builds nothing";
}

// The clear names the last of four attachments of the same format. The other three are compared
// with mask 0, which makes every channel of every texel expect the old colour.
TEST_F(NvnMaskClear, OnlyTheNamedAttachmentOfFourChanges) {
  ASSERT_TRUE(clear.init(dev()));
  std::vector<Target*> four;
  for (int i = 0; i < 4; ++i) four.push_back(&make(kRgba8, VK_IMAGE_ASPECT_COLOR_BIT));
  const uint32_t value[4] = {bits(kNew[0]), bits(kNew[1]), bits(kNew[2]), bits(kNew[3])};
  run(four, {{kOld[0], kOld[1], kOld[2], kOld[3]}}, nullptr, {}, false, [&](VkCommandBuffer cmd) {
    EXPECT_TRUE(clear.record(cmd, kRgba8, 4, 3, 0b0110, 0, value, {{0, 0}, {kSize, kSize}}, 1));
  });
  uint8_t old_texel[4], new_texel[4];
  for (int c = 0; c < 4; ++c) {
    old_texel[c] = unorm(kOld[c]);
    new_texel[c] = unorm(kNew[c]);
  }
  for (int i = 0; i < 4; ++i) {
    expect_rgba(*four[i], old_texel, new_texel, i == 3 ? 0b0110 : 0, {{0, 0}, {kSize, kSize}},
                ("attachment " + std::to_string(i)).c_str());
  }
}

TEST_F(NvnMaskClear, StencilKeepsItsUnmaskedBitsAndDepthIsClamped) {
  ASSERT_TRUE(clear.init(dev()));
  std::string why;
  // Asked before make(), whose own checks would fail the test instead of skipping it where the
  // format is missing.
  gfx::ImageDesc probe;
  probe.format = VK_FORMAT_D32_SFLOAT_S8_UINT;
  probe.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  if (!dev().image_supported(probe, &why)) GTEST_SKIP() << "no D32_SFLOAT_S8_UINT here: " << why;

  const VkFormat ds_format = VK_FORMAT_D32_SFLOAT_S8_UINT;
  Target& ds = make(ds_format, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
  const VkRect2D rect{{4, 4}, {8, 8}};
  // Depth writing is off and the stencil mask is 0x0f, so only the low four bits may change.
  run({}, {}, &ds, {0.25f, 0xa3}, true, [&](VkCommandBuffer cmd) {
    EXPECT_TRUE(clear.record_depth_stencil(cmd, nullptr, 0, ds_format, true, 1, false, 0, 0x0f, 0x35, rect));
  });
  const std::vector<uint8_t> stencil = read(ds, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
  // The high half comes from the old value and the low half from the new one: 0xa0 | 0x05 = 0xa5.
  const uint8_t changed = (0xa3 & 0xf0) | (0x35 & 0x0f);
  int wrong = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const uint8_t want = inside(x, y, rect) ? changed : 0xa3;
      if (stencil[y * kSize + x] != want && wrong++ < 4) {
        ADD_FAILURE() << "stencil " << x << "," << y << " is " << int{stencil[y * kSize + x]} << ", wanted " << int{want};
      }
    }
  }
  std::vector<uint8_t> depth = read(ds, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
  float d;
  // Texel 6, 6 lies inside the cleared rectangle, which spans 4 to 11 both ways, so it is one the
  // stencil clear did draw over.
  std::memcpy(&d, depth.data() + (6 * kSize + 6) * 4, 4);
  EXPECT_EQ(d, 0.25f) << "a stencil-only clear keeps the depth";

  // Second half: a depth clear in a pass that also has a colour attachment and no stencil. The
  // asked depth of 1.5 should arrive as 1.0, and the full stencil mask must not make the call
  // fail.
  Target& depth_only = make(VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT);
  const VkFormat colour_formats[1] = {kRgba8};
  Target& colour = make(kRgba8, VK_IMAGE_ASPECT_COLOR_BIT);
  run({&colour}, {{kOld[0], kOld[1], kOld[2], kOld[3]}}, &depth_only, {0.25f, 0}, false, [&](VkCommandBuffer cmd) {
    EXPECT_TRUE(clear.record_depth_stencil(cmd, colour_formats, 1, VK_FORMAT_D32_SFLOAT, false, 1, true, 1.5f, 0xff,
                                           0, rect));
  });
  depth = read(depth_only, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      std::memcpy(&d, depth.data() + (y * kSize + x) * 4, 4);
      // Compared exactly, as 0.25 and 1.0 have exact float forms and D32 stores them unrounded.
      ASSERT_EQ(d, inside(x, y, rect) ? 1.0f : 0.25f) << x << "," << y;
    }
  }
  uint8_t old_texel[4];
  for (int c = 0; c < 4; ++c) old_texel[c] = unorm(kOld[c]);
  // Old colour on both sides and an empty mask: the depth clear must leave the whole colour target
  // alone.
  expect_rgba(colour, old_texel, old_texel, 0, rect, "colour beside a depth clear");
  // 37 and 126 are Vulkan's numbers for the colour and depth formats used above.
  EXPECT_EQ(ds_clear_key(colour_formats, 1, VK_FORMAT_D32_SFLOAT, false, 1, true), "37,|126-d|1");
}

// The command buffer is null throughout, so these calls have to return before recording anything.
TEST_F(NvnMaskClear, RefusesWhatItCannotDrawAndSucceedsWhenNothingIsAsked) {
  const uint32_t value[4] = {};
  const VkRect2D rect{{0, 0}, {4, 4}};
  // The arguments are good ones, which leaves the missing init() as the only ground for refusal.
  EXPECT_FALSE(clear.record(VK_NULL_HANDLE, kRgba8, 1, 0, 15, 0, value, rect, 1)) << "not initialised";
  ASSERT_TRUE(clear.init(dev()));
  ASSERT_TRUE(clear.init(dev())) << "a second init is a no-op";
  // Each row breaks one argument: no attachments, nine of them, an index equal to the count, kind
  // 3, then sample counts of 0, 3 and 128. Vulkan's sample counts are single bits from 1 to 64.
  const struct {
    uint32_t count, index, kind, samples;
  } refused[] = {{0, 0, 0, 1}, {9, 0, 0, 1}, {2, 2, 0, 1}, {1, 0, 3, 1}, {1, 0, 0, 0}, {1, 0, 0, 3}, {1, 0, 0, 128}};
  for (const auto& r : refused) {
    EXPECT_FALSE(clear.record(VK_NULL_HANDLE, kRgba8, r.count, r.index, 15, r.kind, value, rect, r.samples))
        << r.count << " " << r.index << " " << r.kind << " " << r.samples;
  }
  EXPECT_FALSE(clear.record_depth_stencil(VK_NULL_HANDLE, nullptr, 0, VK_FORMAT_D32_SFLOAT, false, 3, true, 0, 0, 0,
                                          rect));
  EXPECT_FALSE(clear.record_depth_stencil(VK_NULL_HANDLE, nullptr, 0, VK_FORMAT_UNDEFINED, false, 1, true, 0, 0, 0,
                                          rect));
  // Nothing to write: success without a command.
  EXPECT_TRUE(clear.record(VK_NULL_HANDLE, kRgba8, 1, 0, 0x30, 0, value, rect, 1));
  // Mask 0x30 above has no bit among the four channels, and 0x100 has none among the eight stencil
  // bits with depth off as well, so both calls have nothing to draw.
  EXPECT_TRUE(clear.record_depth_stencil(VK_NULL_HANDLE, nullptr, 0, VK_FORMAT_D32_SFLOAT_S8_UINT, true, 1, false, 0,
                                         0x100, 0, rect));
  // Neither a refusal nor an empty clear may leave a pipeline behind.
  EXPECT_EQ(clear.pipelines(), 0u);
}

}  // namespace
}  // namespace zolt::nvn::gpu
