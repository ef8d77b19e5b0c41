// Layout moves and their write generations, the feedback-loop remake and
// the teardown of texture images one at a time and all at once.
#include <algorithm>
#include <array>

#include "nvn/front/objects.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/sampler.h"
#include "views_kit.h"

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace viewtest {
namespace {

using Gens = std::array<uint64_t, texture::kGenSlots>;

// Copies the write generations of t into an array by value, so a test can take one snapshot, do
// something to the texture and compare it with a later one.
Gens gens_of(Texture* t) {
  Gens g{};
  for (uint32_t i = 0; i < texture::kGenSlots; ++i) g[i] = texture::tex_write_gen(t, i);
  return g;
}

// Which of the 16 slots differ.
std::vector<uint32_t> changed(const Gens& a, const Gens& b) {
  // Slots are collected in ascending order, which lets the tests compare the result with a literal
  // list such as {3}; an empty result means no generation moved.
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < texture::kGenSlots; ++i)
    if (a[i] != b[i]) out.push_back(i);
  return out;
}

// Counts the layout barriers recorded while it lives, passing them on.
class BarrierCounter {
 public:
  // The replacement is a plain function with no user pointer, so it finds its counter through
  // current(). Only one counter may therefore live at a time, and current() must be set before the
  // next barrier is recorded.
  BarrierCounter() : hook_(&vkCmdPipelineBarrier2, &BarrierCounter::fake) { current() = this; }
  ~BarrierCounter() { current() = nullptr; }
  std::vector<VkImageMemoryBarrier2> images;

 private:
  static BarrierCounter*& current() {
    static BarrierCounter* c = nullptr;
    return c;
  }
  // Image barriers are copied by value because dep is only good for the length of the call. Memory
  // and buffer barriers are not counted, but the whole call is still forwarded, so the commands
  // the GPU gets do not change.
  static void VKAPI_CALL fake(VkCommandBuffer cmd, const VkDependencyInfo* dep) {
    for (uint32_t i = 0; i < dep->imageMemoryBarrierCount; ++i) current()->images.push_back(dep->pImageMemoryBarriers[i]);
    current()->hook_.real()(cmd, dep);
  }
  Intercept<PFN_vkCmdPipelineBarrier2> hook_;
};

// Follows one six-level image through its layouts. A move to a layout that only reads must keep
// all generations, and a move to one that may write must renew the slots of the levels concerned.
TEST_F(ViewsTest, LayoutMovesRenewTheGenerationsOfWhatTheyMayWrite) {
  on_render([&](gpu::Frame& f) {
    Texture* t = gpu_only(shaped(1, 64, 64, 1, 6, textest::kRGBA8));
    ASSERT_NE(texture::tex_gpu(t), nullptr);
    EXPECT_EQ(texture::tex_layout(t), VK_IMAGE_LAYOUT_UNDEFINED);
    // Made after tex_gpu has built the image, so the list holds only the barriers of the moves
    // below.
    BarrierCounter barriers;
    const Gens made = gens_of(t);
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Asking for the layout the image already has must record nothing: the two calls together
    // leave one barrier, and that one spans all six levels.
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ASSERT_EQ(barriers.images.size(), 1u);
    EXPECT_EQ(barriers.images[0].subresourceRange.levelCount, 6u);
    EXPECT_EQ(barriers.images[0].newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_TRUE(changed(made, gens_of(t)).empty());

    const Gens read = gens_of(t);
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // A whole-image move to an attachment layout renews every slot, including those beyond the
    // image's six levels.
    EXPECT_EQ(changed(read, gens_of(t)).size(), texture::kGenSlots);

    struct Case {
      uint32_t level;
      uint32_t slot;
    };
    // Level 3 has a slot of its own. Level 20 is past the last slot and is expected to land on
    // slot 15, so high levels share it.
    for (const Case c : {Case{3, 3}, Case{20, 15}}) {
      // Leaves the attachment layout first, so each case starts with a real move into it; the
      // snapshot follows this step and sees only what the attach call changes.
      texture::tex_transition(t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
      const Gens before = gens_of(t);
      texture::tex_transition_attach(t, f, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, c.level);
      EXPECT_EQ(changed(before, gens_of(t)), std::vector<uint32_t>{c.slot}) << "level " << c.level;
    }
    const Gens before = gens_of(t);
    // A write reported without any layout move renews just its own level's slot and must not count
    // as a CPU write.
    texture::tex_mark_gpu_written(t, 2);
    EXPECT_EQ(changed(before, gens_of(t)), std::vector<uint32_t>{2});
    EXPECT_EQ(t->cpu_written.load(), 0);
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_TRUE(texture::tex_current_on_gpu(t));
    // A CPU write is what makes the GPU copy out of date; the layout move just above did not.
    texture::mark_texture_cpu_dirty(t);
    EXPECT_FALSE(texture::tex_current_on_gpu(t));
  });
  // tex_gpu is never called for this texture, so the queries must cope with one that has no image:
  // generation 0 and the undefined layout.
  Texture* none = gpu_only(shaped(1, 8, 8, 1, 1, textest::kRGBA8));
  EXPECT_EQ(texture::tex_write_gen(none, 0), 0u);
  EXPECT_EQ(texture::tex_layout(none), VK_IMAGE_LAYOUT_UNDEFINED);
}

TEST_F(ViewsTest, TheFeedbackLoopRemakeIsTriedOncePerImage) {
  zolt::test::LogCapture log;
  on_render([&](gpu::Frame& f) {
    Texture* depth = gpu_only(shaped(1, 32, 32, 1, 1, textest::kDepth32));
    ASSERT_NE(texture::tex_gpu(depth), nullptr);
    // A depth target is refused, and asking a second time gives the same answer. Neither refusal
    // may log, since the log line belongs to a remake that took place.
    EXPECT_FALSE(texture::tex_enable_feedback_loop(depth, f));
    EXPECT_FALSE(texture::tex_enable_feedback_loop(depth, f));
    EXPECT_FALSE(texture::tex_has_feedback_loop(depth));
    EXPECT_EQ(log.count("feedback loop"), 0u);

    // Without the device feature a colour target is not eligible either.
    texture::tex::detail::set_feedback_loop_feature(0);
    Texture* colour = gpu_only(shaped(1, 32, 32, 1, 1, textest::kRGBA8));
    ASSERT_NE(texture::tex_gpu(colour), nullptr);
    EXPECT_FALSE(texture::tex_enable_feedback_loop(colour, f));
    // The colour target used up its one try while the feature was set to 0, so changing the
    // setting afterwards does not make it eligible.
    texture::tex::detail::set_feedback_loop_feature(-1);
    EXPECT_FALSE(texture::tex_enable_feedback_loop(colour, f));  // tried already
    EXPECT_EQ(log.count("feedback loop"), 0u);
  });
}

TEST_F(ViewsTest, AnEligibleTargetIsRemadeWithItsPixels) {
  if (!dev().feedback_loop_layout) GTEST_SKIP() << "the device has no attachment feedback loop layout";
  zolt::test::LogCapture log;
  Texture* t = gpu_only(shaped(1, 32, 32, 1, 2, textest::kRGBA8));
  // Read before the remake: the counter must have risen afterwards, because bindings made earlier
  // can still name the old image.
  const uint64_t bind_gen = gpu::g_bind_gen.load();
  VkImage old_image = VK_NULL_HANDLE;
  on_render([&](gpu::Frame& f) {
    ASSERT_NE(texture::tex_gpu(t), nullptr);
    old_image = texture::tex_image(t);
    // Gives the texture a cached view of the old image. Without it the later check that the views
    // are empty would prove nothing.
    ASSERT_NE(texture::tex_sampled_view(t, {}), VK_NULL_HANDLE);
    // Level 0 red, level 1 green.
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    for (uint32_t level = 0; level < 2; ++level) {
      // Each level gets its own colour, (1,0,0,1) for level 0 and (0,1,0,1) for level 1, so a copy
      // that mixes up or skips levels shows in the bytes.
      const VkClearColorValue c{{level == 0 ? 1.0f : 0.0f, level == 1 ? 1.0f : 0.0f, 0, 1}};
      const VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
      vkCmdClearColorImage(f.cmd, texture::tex_image(t), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &r);
    }
    EXPECT_TRUE(texture::tex_enable_feedback_loop(t, f));
    // The second call finds the usage already there and returns true without another remake, hence
    // the single log line expected below.
    EXPECT_TRUE(texture::tex_enable_feedback_loop(t, f));
    EXPECT_TRUE(texture::tex_has_feedback_loop(t));
    EXPECT_NE(texture::tex_image(t), old_image);
    EXPECT_TRUE(texture::tex::live_gpu(t)->views.empty());
  });
  EXPECT_GT(gpu::g_bind_gen.load(), bind_gen);
  EXPECT_EQ(log.count("remade with feedback loop usage"), 1u);
  // Sized for level 0, 32 * 32 * 4 = 4096 bytes; the 16x16 level read back fills only the first
  // 1024.
  textest::Readback rb(dev(), 32 * 32 * 4);
  on_render([&](gpu::Frame& f) {
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    rb.record(f.cmd, texture::tex_image(t), VK_IMAGE_ASPECT_COLOR_BIT, 1, {16, 16, 1}, 1);
  });
  const uint8_t* px = rb.bytes();
  // Red 0 and green 255 is the colour cleared into level 1 before the remake; level 0's would read
  // 255 and 0.
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[1], 255);
}

TEST_F(ViewsTest, AGpuOnlyTargetOutlivesShutdownWithoutAStalePointer) {
  // A render target without host storage is never registered.
  Ref<Texture> target = textest::make_texture(textest::info2d(16, 16), nullptr);
  on_render([&](gpu::Frame&) { ASSERT_NE(texture::tex_gpu(target.get()), nullptr); });
  gpu::finish();
  gpu::run_on_render_thread([] { texture::tex_shutdown(); });
  // The test still holds target, so shutdown itself has to clear the pointer to the record it
  // frees.
  EXPECT_EQ(target->gpu, nullptr);
  EXPECT_EQ(zolt::gputest::gauge("nvn.textures_live"), 0);

  // A new record may take the freed one's memory: destroying the old
  // texture must not drop a reference on it.
  Texture* next = gpu_only(textest::info2d(16, 16));
  on_render([&](gpu::Frame&) { ASSERT_NE(texture::tex_gpu(next), nullptr); });
  // Destroys the texture whose record went at shutdown. The live count must stay at 1, the record
  // of next, which would drop if a stale reference were released here.
  target.reset();
  gpu::finish();
  EXPECT_EQ(zolt::gputest::gauge("nvn.textures_live"), 1);
  on_render([&](gpu::Frame&) { EXPECT_NE(texture::tex_image(next), VK_NULL_HANDLE); });
}

TEST_F(ViewsTest, ASharedImageGoesWithItsLastTextureAndShutdownLeavesNothing) {
  textest::Memory mem(65536);
  // A gauge nothing has registered yet reads -1: none of its objects exist.
  const int64_t views0 = std::max<int64_t>(0, zolt::gputest::gauge("vk.image_views"));
  const int64_t samplers0 = std::max<int64_t>(0, zolt::gputest::gauge("vk.samplers"));
  // Both textures have the same description and the same storage, and so are expected to resolve
  // to one GPU record: the gauge reads 1, not 2.
  Ref<Texture> a = textest::make_texture(textest::info2d(16, 16), mem.data());
  Ref<Texture> b = textest::make_texture(textest::info2d(16, 16), mem.data());
  on_render([&](gpu::Frame&) {
    ASSERT_NE(texture::tex_gpu(a.get()), nullptr);
    ASSERT_EQ(texture::tex_gpu(b.get()), texture::tex_gpu(a.get()));
    EXPECT_NE(texture::tex_sampled_view(a.get(), {}), VK_NULL_HANDLE);
  });
  EXPECT_EQ(zolt::gputest::gauge("nvn.textures_live"), 1);
  // Leaves the registry before the reference goes, as the fixture's teardown does. The record has
  // to survive, since b still uses it.
  textest::retire(a.get());
  a.reset();
  gpu::finish();
  EXPECT_EQ(zolt::gputest::gauge("nvn.textures_live"), 1);
  on_render([&](gpu::Frame&) { EXPECT_NE(texture::tex_image(b.get()), VK_NULL_HANDLE); });
  textest::retire(b.get());
  b.reset();
  gpu::finish();
  EXPECT_EQ(zolt::gputest::gauge("nvn.textures_live"), 0);

  // Everything the pipeline caches goes at shutdown.
  Texture* c = gpu_only(shaped(4, 8, 8, 3, 1, textest::kRGBA8));
  // Creates at least one of each cached kind, views of textures, dummy views and samplers, so that
  // the gauges checked after shutdown cover all of them.
  gpu::run_on_render_thread([&] {
    EXPECT_NE(texture::tex_sampled_view(c, {}), VK_NULL_HANDLE);
    EXPECT_NE(texture::dummy_view(VK_IMAGE_VIEW_TYPE_CUBE, true), VK_NULL_HANDLE);
    EXPECT_NE(texture::dummy_view_sized(VK_IMAGE_VIEW_TYPE_2D, 8, 8, 1), VK_NULL_HANDLE);
    EXPECT_NE(texture::dummy_storage_view(VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_UNDEFINED), VK_NULL_HANDLE);
    EXPECT_NE(texture::dcmp_view(c, VK_IMAGE_VIEW_TYPE_2D), VK_NULL_HANDLE);
    EXPECT_NE(texture::sampler_for(zolt::nvn::gpu::SamplerInfo{}), VK_NULL_HANDLE);
    EXPECT_NE(texture::dummy_sampler(), VK_NULL_HANDLE);
  });
  gpu::finish();
  gpu::run_on_render_thread([] { texture::tex_shutdown(); });
  EXPECT_EQ(c->gpu, nullptr);
  EXPECT_EQ(zolt::gputest::gauge("nvn.textures_live"), 0);
  // Compared with the starting count rather than zero, because views made outside this test may
  // still be alive.
  EXPECT_EQ(zolt::gputest::gauge("vk.image_views"), views0);
  EXPECT_EQ(zolt::gputest::gauge("vk.samplers"), samplers0);
}

}  // namespace
}  // namespace viewtest
