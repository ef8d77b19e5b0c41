// Sampled, attachment and present views of texture images: the checks
// with their refusal texts, the format rules and the per-image cache.
#include <string>

#include "views_kit.h"

namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace viewtest {
namespace {

// Gives the whole expected log line, texture id included. Two cases below may share a reason, as
// "1D" and "1D array" do, and a count of 1 still speaks for one texture.
std::string refusal(const Texture* t, const std::string& reason) {
  return "texture " + std::to_string(t->id) + ": view not possible (" + reason + ")";
}

// The defaults stand for "whatever the image has": a layer count of 0 means the layers left from
// base_layer on, and VK_FORMAT_UNDEFINED means a format picked from the image. Levels and swizzle
// keep ViewRequest's own defaults, so a test that needs others sets them on the result.
texture::ViewRequest request(VkImageViewType type, uint32_t base_layer = 0, uint32_t layer_count = 0,
                         VkFormat format = VK_FORMAT_UNDEFINED, uint8_t sample_kind = 0) {
  texture::ViewRequest r;
  r.view_type = type;
  r.base_layer = base_layer;
  r.layer_count = layer_count;
  r.view_format = format;
  r.sample_kind = sample_kind;
  return r;
}

// Each row makes its own texture, asks for one view and checks either the refusal with its text or
// the format handed to vkCreateImageView. The format is read from the recorder because a view
// handle alone doesn't tell it.
TEST_F(ViewsTest, SampledViewsFollowTheChecksAndTheFormatRules) {
  struct Case {
    const char* name;
    zolt::nvn::gpu::TextureBuilderInfo info;
    // Clears the image's mutable flag before the request, to reach the refusal of a format that
    // differs from the image's own.
    bool force_immutable;
    texture::ViewRequest request;
    // Three states: null expects a view, a filled string is the literal reason, and an empty
    // string means the reason is put together in the loop, because it quotes the image's format
    // number.
    const char* refused;  // null: a view of `format`
    VkFormat format;
  };
  // Ranges sit close to their limits. A cube at layer 3 of 12 is refused although layers 3 to 8
  // exist, while one at layer 6 takes 6 to 11 and passes. The array row asks for layers 2 to 4 of
  // an image whose last layer is 3 (2 + 3 = 5 > 4).
  const Case cases[] = {
      {"cube at layer 3 of 12", shaped(9, 8, 8, 12, 1, textest::kRGBA8), false,
       request(VK_IMAGE_VIEW_TYPE_CUBE, 3), "cube needs a cube-compatible image of 6 layers", {}},
      {"cube at layer 6 of 12", shaped(9, 8, 8, 12, 1, textest::kRGBA8), false, request(VK_IMAGE_VIEW_TYPE_CUBE, 6),
       nullptr, VK_FORMAT_R8G8B8A8_UNORM},
      {"1D", shaped(1, 8, 8, 1, 1, textest::kRGBA8), false, request(VK_IMAGE_VIEW_TYPE_1D),
       "1D views are not supported (the image is 2D with height 1)", {}},
      {"1D array", shaped(1, 8, 8, 1, 1, textest::kRGBA8), false, request(VK_IMAGE_VIEW_TYPE_1D_ARRAY),
       "1D views are not supported (the image is 2D with height 1)", {}},
      {"3D of a 2D image", shaped(1, 8, 8, 1, 1, textest::kRGBA8), false, request(VK_IMAGE_VIEW_TYPE_3D),
       "3D view of an image that is not 3D", {}},
      {"2D array past the layers", shaped(4, 8, 8, 4, 1, textest::kRGBA8), false,
       request(VK_IMAGE_VIEW_TYPE_2D_ARRAY, 2, 3), "2D array layer range out of range", {}},
      {"sRGB of an immutable RGBA8", shaped(1, 8, 8, 1, 1, textest::kRGBA8), true,
       request(VK_IMAGE_VIEW_TYPE_2D, 0, 0, VK_FORMAT_R8G8B8A8_SRGB), "", {}},
      {"sRGB of a mutable RGBA8", shaped(1, 8, 8, 1, 1, textest::kRGBA8), false,
       request(VK_IMAGE_VIEW_TYPE_2D, 0, 0, VK_FORMAT_R8G8B8A8_SRGB), nullptr, VK_FORMAT_R8G8B8A8_SRGB},
      {"R32_UINT sampled as float", shaped(1, 8, 8, 1, 1, kR32UI), false,
       request(VK_IMAGE_VIEW_TYPE_2D, 0, 0, VK_FORMAT_UNDEFINED, 1), nullptr, VK_FORMAT_R32_SFLOAT},
      {"R32_UINT sampled as stored", shaped(1, 8, 8, 1, 1, kR32UI), false,
       request(VK_IMAGE_VIEW_TYPE_2D, 0, 0, VK_FORMAT_UNDEFINED, 0), nullptr, VK_FORMAT_R32_UINT},
      {"ASTC sRGB of a BC7-held image", shaped(1, 8, 8, 1, 1, kAstc4x4), false,
       request(VK_IMAGE_VIEW_TYPE_2D, 0, 0, VK_FORMAT_ASTC_4x4_SRGB_BLOCK), nullptr, VK_FORMAT_BC7_SRGB_BLOCK},
      {"ASTC linear of a BC7-held image", shaped(1, 8, 8, 1, 1, kAstc4x4), false,
       request(VK_IMAGE_VIEW_TYPE_2D, 0, 0, VK_FORMAT_ASTC_4x4_UNORM_BLOCK), nullptr, VK_FORMAT_BC7_UNORM_BLOCK},
  };
  // Captures across all rows, so the counts below also depend on the texture id in each line.
  zolt::test::LogCapture log;
  on_render([&](gpu::Frame&) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Texture* t = gpu_only(c.info);
      texture::TexGpu* g = texture::tex_gpu(t);
      ASSERT_NE(g, nullptr);
      // The requested formats are compared by enum value: the sRGB colour format is 43 and the
      // first ASTC 4x4 one is 157, so just the two ASTC rows come in here. Without ASTC support on
      // the device, their image has to be one held as BC7, or the formats expected in the table
      // would make no sense.
      if (c.request.view_format >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && !dev().astc_ldr) {
        ASSERT_TRUE(g->astc_as_bc7);
      }
      // tex_gpu has already made the image, so this changes what the view check reads and not the
      // VkImage itself.
      if (c.force_immutable) g->mutable_format = false;
      // Made after the image and anew for each row, so made[0] below is this row's view. Recorders
      // share one static pointer, which is why two must not overlap.
      ViewRecorder rec;
      const VkImageView v = texture::tex_sampled_view(t, c.request);
      if (c.refused) {
        EXPECT_EQ(v, VK_NULL_HANDLE);
        std::string reason = c.refused;
        // For the immutable RGBA8 row this gives "view format 43 is not compatible with the
        // image's 37 ...", with 43 for R8G8B8A8_SRGB and 37 for R8G8B8A8_UNORM.
        if (reason.empty())
          reason = "view format " + std::to_string(c.request.view_format) + " is not compatible with the image's " +
                   std::to_string(g->format) + " (NVN texture format " + std::to_string(t->info.format) +
                   ", image mutable 0)";
        EXPECT_EQ(log.count(refusal(t, reason)), 1u) << reason;
        // Asked again: still refused, and nothing more is logged.
        EXPECT_EQ(texture::tex_sampled_view(t, c.request), VK_NULL_HANDLE);
        EXPECT_EQ(log.count(refusal(t, reason)), 1u);
      } else {
        ASSERT_NE(v, VK_NULL_HANDLE);
        ASSERT_EQ(rec.made.size(), 1u);
        EXPECT_EQ(rec.made[0].format, c.format);
      }
      // The texture outlives this iteration, so the flag is put back to match the image it was
      // made with.
      if (c.force_immutable) g->mutable_format = true;
    }
  });
}

// A device that cannot view a 3D image's slices in 2D gets its volumes made
// without 2D-array compatibility, and every slice view is refused by name
// (the binding gets the dummy) while the volume's own view stands.
TEST_F(ViewsTest, AVolumesSlicesAreViewedIn2DOnlyWhereTheDeviceCan) {
  // All four views are asked for before the branch, so both kinds of device run the same requests
  // and differ only in what is expected of them.
  zolt::test::LogCapture log;
  on_render([&](gpu::Frame&) {
    Texture* t = gpu_only(shaped(2, 8, 8, 4, 1, textest::kRGBA8));
    texture::TexGpu* g = texture::tex_gpu(t);
    ASSERT_NE(g, nullptr);
    EXPECT_NE(texture::tex_sampled_view(t, request(VK_IMAGE_VIEW_TYPE_3D)), VK_NULL_HANDLE);
    // Layers of a 2D request on a volume count its depth slices. With depth 4, this asks for slice
    // 2, the next line for slices 1 and 2, and the attachment for slice 3, the last one.
    const VkImageView slice = texture::tex_sampled_view(t, request(VK_IMAGE_VIEW_TYPE_2D, 2));
    const VkImageView slices = texture::tex_sampled_view(t, request(VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, 2));
    const VkImageView target = texture::tex_attachment_view(t, 0, 3, 1, VK_FORMAT_UNDEFINED);
    const bool compatible = (g->create_flags & VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT) != 0;
    if (dev().image_view_2d_on_3d) {
      EXPECT_TRUE(compatible);
      EXPECT_NE(slice, VK_NULL_HANDLE);
      EXPECT_NE(slices, VK_NULL_HANDLE);
      EXPECT_NE(target, VK_NULL_HANDLE);
    } else {
      EXPECT_FALSE(compatible);
      EXPECT_EQ(slice, VK_NULL_HANDLE);
      EXPECT_EQ(slices, VK_NULL_HANDLE);
      EXPECT_EQ(target, VK_NULL_HANDLE);
      // The single-slice and the two-slice request are both refused with this text, and the count
      // is still 1: a reason is logged once for a texture, not once for each request. The
      // attachment has a text of its own and so a line of its own.
      EXPECT_EQ(log.count(refusal(t, "2D view of a 3D image: the device cannot view its slices in 2D")), 1u);
      EXPECT_EQ(log.count(refusal(t, "attachment of a 3D image: the device cannot view its slices in 2D")), 1u);
    }
  });
}

// A request that leaves counts at 0 and one that spells out the same range must share one cached
// view. Otherwise the same range would be held twice under two keys.
TEST_F(ViewsTest, ZeroCountsResolveToTheKeyOfTheExplicitRequest) {
  on_render([&](gpu::Frame&) {
    Texture* t = gpu_only(shaped(4, 16, 16, 5, 3, textest::kRGBA8));
    ASSERT_NE(texture::tex_gpu(t), nullptr);
    ViewRecorder rec;
    // With 5 layers and 3 levels, starting at layer 1 and level 1 leaves 5 - 1 = 4 layers and 3 -
    // 1 = 2 levels, which are the numbers `spelled` gives outright.
    texture::ViewRequest all = request(VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, 0);
    all.base_level = 1;
    texture::ViewRequest spelled = all;
    spelled.level_count = 2;
    spelled.layer_count = 4;
    const VkImageView a = texture::tex_sampled_view(t, all);
    ASSERT_NE(a, VK_NULL_HANDLE);
    EXPECT_EQ(texture::tex_sampled_view(t, spelled), a);
    // Equal handles could not show what Vulkan was asked for. One recorded creation shows that the
    // second request was answered from the cache, and its range shows that the zeros were resolved
    // before the call.
    ASSERT_EQ(rec.made.size(), 1u);
    EXPECT_EQ(rec.made[0].subresourceRange.levelCount, 2u);
    EXPECT_EQ(rec.made[0].subresourceRange.layerCount, 4u);
    // Another swizzle is another view.
    spelled.swizzle.r = VK_COMPONENT_SWIZZLE_G;
    EXPECT_NE(texture::tex_sampled_view(t, spelled), a);
  });
}

// The view asked for last is kept beside the image's views: asking for
// views in turn finds each, and a remade image's views are its own.
TEST_F(ViewsTest, ViewsAskedInTurnAreFoundAndARemadeImageGetsItsOwn) {
  on_render([&](gpu::Frame& f) {
    Texture* t = gpu_only(shaped(1, 96, 64, 1, 1, textest::kRGBA8));
    ASSERT_NE(texture::tex_gpu(t), nullptr);
    ViewRecorder rec;
    texture::ViewRequest plain = request(VK_IMAGE_VIEW_TYPE_2D), swapped = plain;
    // One swizzle channel is the sole difference, so both views cover the same range of the same
    // image in the same format.
    swapped.swizzle.r = VK_COMPONENT_SWIZZLE_B;
    const VkImageView a = texture::tex_sampled_view(t, plain);
    const VkImageView b = texture::tex_sampled_view(t, swapped);
    ASSERT_NE(a, VK_NULL_HANDLE);
    ASSERT_NE(b, a);
    // Each request differs from the one just before it, so the view kept as the last one does not
    // fit, and the answer has to come from the image's other views. Still just two views are made
    // in all.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(texture::tex_sampled_view(t, plain), a) << i;
      EXPECT_EQ(texture::tex_sampled_view(t, swapped), b) << i;
    }
    EXPECT_EQ(rec.made.size(), 2u);
    const VkImage before = texture::tex_image(t);
    ASSERT_TRUE(texture::tex_rescale(t, f, 2.0f, "used as a render target"));
    ASSERT_NE(texture::tex_image(t), before);
    // `swapped` is also the last request made before the rescale. If the kept last view outlived
    // the old image, this call would return `b`, a view of an image the texture no longer uses.
    const VkImageView again = texture::tex_sampled_view(t, swapped);
    ASSERT_EQ(rec.made.size(), 3u) << "the remade image's view is made anew";
    // Checks the image the new view was made from, which a fresh handle alone would not prove.
    EXPECT_EQ(rec.made.back().image, texture::tex_image(t));
    EXPECT_NE(again, b);
  });
}

// Every field of a request is in the kept request's words: a request that
// differs from the one asked just before in one field alone gets its own
// view, and each is found again in turn.
TEST_F(ViewsTest, ARequestDifferingInAnyOneFieldFromTheLastGetsItsOwnView) {
  struct Row {
    const char* name;
    void (*change)(texture::ViewRequest&);
  };
  // The values are picked so that the resolved request really changes. The base covers 3 levels
  // and 5 layers, so a level count of 1 and a layer count of 2 narrow it, where 3 and 5 would
  // resolve to the base view again. Likewise each swizzle names something other than its own
  // channel, as that would equal the identity mapping.
  const Row rows[] = {
      {"view type", [](texture::ViewRequest& r) { r.view_type = VK_IMAGE_VIEW_TYPE_2D; }},
      {"base level", [](texture::ViewRequest& r) { r.base_level = 1; }},
      {"level count", [](texture::ViewRequest& r) { r.level_count = 1; }},
      {"base layer", [](texture::ViewRequest& r) { r.base_layer = 1; }},
      {"layer count", [](texture::ViewRequest& r) { r.layer_count = 2; }},
      {"view format", [](texture::ViewRequest& r) { r.view_format = VK_FORMAT_R8G8B8A8_SRGB; }},
      {"red swizzle", [](texture::ViewRequest& r) { r.swizzle.r = VK_COMPONENT_SWIZZLE_G; }},
      {"green swizzle", [](texture::ViewRequest& r) { r.swizzle.g = VK_COMPONENT_SWIZZLE_R; }},
      {"blue swizzle", [](texture::ViewRequest& r) { r.swizzle.b = VK_COMPONENT_SWIZZLE_A; }},
      {"alpha swizzle", [](texture::ViewRequest& r) { r.swizzle.a = VK_COMPONENT_SWIZZLE_ONE; }},
  };
  on_render([&](gpu::Frame&) {
    Texture* t = gpu_only(shaped(4, 16, 16, 5, 3, textest::kRGBA8));
    ASSERT_NE(texture::tex_gpu(t), nullptr);
    const texture::ViewRequest base = request(VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    ViewRecorder rec;
    const VkImageView a = texture::tex_sampled_view(t, base);
    ASSERT_NE(a, VK_NULL_HANDLE);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      texture::ViewRequest changed = base;
      row.change(changed);
      // Taken before the base is asked for again, so the `made + 1` below covers both calls: the
      // base must come from the cache and the changed request must add exactly one view.
      const size_t made = rec.made.size();
      // Makes the base the last request once more. The next one then differs from it in the row's
      // field alone, and a comparison that left that field out would return `a`.
      ASSERT_EQ(texture::tex_sampled_view(t, base), a);
      const VkImageView v = texture::tex_sampled_view(t, changed);
      ASSERT_NE(v, VK_NULL_HANDLE);
      EXPECT_NE(v, a);
      EXPECT_EQ(rec.made.size(), made + 1);
      // Switches between the two requests twice, so each has to be found after the other took the
      // place of the last one.
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(texture::tex_sampled_view(t, base), a) << i;
        EXPECT_EQ(texture::tex_sampled_view(t, changed), v) << i;
      }
    }
  });
}

TEST_F(ViewsTest, AViewFormatWithoutTheImagesFeaturesGetsNarrowedUsage) {
  on_render([&](gpu::Frame&) {
    Texture* t = gpu_only(shaped(1, 16, 16, 1, 1, textest::kRGBA8));
    texture::TexGpu* g = texture::tex_gpu(t);
    ASSERT_NE(g, nullptr);
    VkFormatProperties srgb{};
    vkGetPhysicalDeviceFormatProperties(dev().physical, VK_FORMAT_R8G8B8A8_SRGB, &srgb);
    // The case needs an image that has storage usage and a view format that lacks the storage
    // feature. GTEST_SKIP returns from this lambda, so nothing after it runs on other devices.
    if (!(g->usage & VK_IMAGE_USAGE_STORAGE_BIT) || (srgb.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT))
      GTEST_SKIP() << "needs an RGBA8 image with storage usage and no sRGB storage";
    ViewRecorder rec;
    ASSERT_NE(texture::tex_sampled_view(t, request(VK_IMAGE_VIEW_TYPE_2D, 0, 0, VK_FORMAT_R8G8B8A8_SRGB)), VK_NULL_HANDLE);
    // The recorder adds one usage entry for each view, chained or not, so the size proves little.
    // The sType checked next tells whether a usage structure was really chained.
    ASSERT_EQ(rec.usages.size(), 1u);
    ASSERT_EQ(rec.usages[0].sType, VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO);
    // Vulkan lets a view take over the image's whole usage unless told otherwise, and a format
    // without storage support can't carry the storage bit. Sampling must survive the narrowing.
    EXPECT_FALSE(rec.usages[0].usage & VK_IMAGE_USAGE_STORAGE_BIT);
    EXPECT_TRUE(rec.usages[0].usage & VK_IMAGE_USAGE_SAMPLED_BIT);
    // The image's own format keeps every usage: nothing chained.
    ASSERT_NE(texture::tex_sampled_view(t, request(VK_IMAGE_VIEW_TYPE_2D)), VK_NULL_HANDLE);
    EXPECT_EQ(rec.usages.back().sType, 0);
  });
}

TEST_F(ViewsTest, AttachmentAndPresentViewsTakeTheirFormats) {
  zolt::test::LogCapture log;
  on_render([&](gpu::Frame&) {
    Texture* rg = gpu_only(shaped(1, 8, 8, 1, 1, kRG32I));
    Texture* srgb = gpu_only(shaped(1, 8, 8, 1, 1, textest::kRGBA8_SRGB));
    Texture* layered = gpu_only(shaped(4, 8, 8, 4, 2, textest::kRGBA8));
    // The images are made before the recorder starts, so views that their making may ask for stay
    // out of it.
    for (Texture* t : {rg, srgb, layered}) ASSERT_NE(texture::tex_gpu(t), nullptr);
    ViewRecorder rec;

    // An integer RG32 texture is rendered to as float. The format query and the view made below
    // have to agree.
    EXPECT_EQ(texture::tex_attachment_format(rg, VK_FORMAT_UNDEFINED), VK_FORMAT_R32G32_SFLOAT);
    ASSERT_NE(texture::tex_attachment_view(rg, 0, 0, 1, VK_FORMAT_UNDEFINED), VK_NULL_HANDLE);
    EXPECT_EQ(rec.made.back().format, VK_FORMAT_R32G32_SFLOAT);

    // Level 1 of 2 and layers 1 to 3 of 4: the last level and the last layer are both still in
    // range, and more than one layer gives an array view.
    ASSERT_NE(texture::tex_attachment_view(layered, 1, 1, 3, VK_FORMAT_UNDEFINED), VK_NULL_HANDLE);
    EXPECT_EQ(rec.made.back().viewType, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    EXPECT_EQ(rec.made.back().subresourceRange.baseMipLevel, 1u);
    EXPECT_EQ(rec.made.back().subresourceRange.layerCount, 3u);
    // Level 2 is the first one past the end of a two-level image.
    EXPECT_EQ(texture::tex_attachment_view(layered, 2, 0, 1, VK_FORMAT_UNDEFINED), VK_NULL_HANDLE);
    EXPECT_EQ(log.count(refusal(layered, "attachment level out of range")), 1u);
    // 2 + 3 = 5 layers exceeds the 4 there are, although the base layer itself is valid.
    EXPECT_EQ(texture::tex_attachment_view(layered, 0, 2, 3, VK_FORMAT_UNDEFINED), VK_NULL_HANDLE);
    EXPECT_EQ(log.count(refusal(layered, "attachment layers out of range")), 1u);

    // The present view of an sRGB texture uses the UNORM twin, so sampling it returns the stored
    // values without the sRGB decode.
    ASSERT_NE(texture::tex_present_view(srgb), VK_NULL_HANDLE);
    EXPECT_EQ(rec.made.back().format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(texture::tex_storage_format(srgb, VK_FORMAT_UNDEFINED), VK_FORMAT_R8G8B8A8_UNORM);
    // A requested format goes before the image's own: the answer is BGRA although the texture is
    // RGBA, and its sRGB form is again swapped for UNORM.
    EXPECT_EQ(texture::tex_storage_format(srgb, VK_FORMAT_B8G8R8A8_SRGB), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(texture::tex_storage_format(rg, VK_FORMAT_UNDEFINED), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(texture::tex_sampled_layout(rg), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  });
}

}  // namespace
}  // namespace viewtest
