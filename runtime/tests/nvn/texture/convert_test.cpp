// Converted copies through a transient image and a blit: the refusals,
// the scaled rectangle and its filter, the transient failures' log lines,
// and a multisample resolve between scaled images.
#include "upload_kit.h"

namespace uptest {
namespace {

using textest::kBC7;
using textest::kRGBA8;
using zolt::gputest::Intercept;

// Both corners belong to the destination: from is dstOffsets[0] and to is dstOffsets[1]. The
// source rectangle is not kept.
struct Blit {
  VkOffset3D from, to;
  VkFilter filter;
};
std::vector<Blit> g_blits;
// The hook is a plain function and can capture nothing, so it finds the real entry point through
// this pointer. A test must set it before it records a blit.
Intercept<PFN_vkCmdBlitImage>* g_blit = nullptr;
void VKAPI_CALL note_blit(VkCommandBuffer cmd, VkImage src, VkImageLayout sl, VkImage dst, VkImageLayout dl,
                          uint32_t n, const VkImageBlit* r, VkFilter filter) {
  // One entry is kept per region, not per call, so a blit of two regions would show as two. The
  // call is then forwarded, so the image still gets its texels.
  for (uint32_t i = 0; i < n; ++i) g_blits.push_back({r[i].dstOffsets[0], r[i].dstOffsets[1], filter});
  g_blit->real()(cmd, src, sl, dst, dl, n, r, filter);
}

bool g_fail_images = false;
Intercept<PFN_vkCreateImage>* g_image = nullptr;
// Fails without touching `out` while the flag is up and otherwise passes through, so a test
// chooses which image creations fail even while the hook is in place.
VkResult VKAPI_CALL maybe_fail(VkDevice d, const VkImageCreateInfo* ci, const VkAllocationCallbacks* a, VkImage* out) {
  if (g_fail_images) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return g_image->real()(d, ci, a, out);
}

class Converted : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    start();
    ASSERT_EQ(dev().create_buffer(1 << 20, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                  zolt::gfx::MemoryUse::Upload, &buf_, "test copy source"),
              VK_SUCCESS);
    std::memset(buf_.mapped, 0x40, 1 << 20);
    // Makes the CPU's writes visible to the device even where the mapped memory is not
    // host-coherent.
    dev().flush_buffer(buf_);
  }
  void TearDown() override {
    dev().destroy_buffer(buf_);
    UploadTest::TearDown();
  }
  // The scale is requested on the render thread and its outcome is not checked here. A test that
  // depends on it compares tex_scale itself.
  Texture* target(int format, float scale) {
    auto info = info2d(64, 64, format);
    info.flags = 1;
    Texture* t = keep(textest::make_texture(info, nullptr));
    on_render([&](gpu::Frame&) { zolt::nvn::texture::tex_gpu_scaled(t, scale); });
    return t;
  }
  // Copies the buffer into the texture's region; the reason, "" on success.
  std::string copy_in(Texture* t, VkOffset3D at, VkExtent3D size) {
    // Filled by reference from the render callback, so on_render has to have run it before this
    // returns.
    std::string out;
    on_render([&](gpu::Frame& f) {
      zolt::nvn::texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      VkBufferImageCopy r{};
      r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      // Offset and extent are in unscaled texels. The converting copy applies the texture's scale,
      // which is what the blit cases check.
      r.imageOffset = at;
      r.imageExtent = size;
      // A marker, so that a success which leaves the reason untouched returns "(unset)" and fails
      // the comparison with "". A success has to set it to null or an empty string.
      const char* why = "(unset)";
      if (zolt::nvn::texture::tex_copy_buffer_converted(t, f, buf_.buffer, r, true, &why)) {
        out = why ? why : "";
      } else {
        // A refusal without a reason must not turn into "", which would read as a success.
        out = why ? why : "(null reason)";
      }
    });
    return out;
  }
  zolt::gfx::Buffer buf_;
};

TEST_F(Converted, CopiesAreRefusedOrBlittedOntoTheScaledRectangle) {
  Intercept<PFN_vkCmdBlitImage> hook(&vkCmdBlitImage, &note_blit);
  g_blit = &hook;
  struct Case {
    const char* name;
    int format;
    float scale;
    VkOffset3D at;
    VkExtent3D size;
    const char* reason;  // "" when blitted
    VkOffset3D from, to;
    VkFilter filter;
  };
  // For scale 1.5 the corners are scaled, not the size: 3 * 1.5 = 4.5 gives 5, and 3 + 10 = 13
  // gives 19.5, so 20. Depth stays 0 to 1. A scaled copy filters linearly, an unscaled one takes
  // nearest. The last three fields are not looked at for refused cases.
  const Case cases[] = {
      {"width 0", kRGBA8, 1.0f, {0, 0, 0}, {0, 8, 1}, "empty region", {}, {}, VK_FILTER_NEAREST},
      {"integer", 11, 1.0f, {0, 0, 0}, {8, 8, 1}, "no blit between the formats", {}, {}, VK_FILTER_NEAREST},
      {"BC7", kBC7, 1.0f, {0, 0, 0}, {8, 8, 1}, "no blit between the formats", {}, {}, VK_FILTER_NEAREST},
      {"scale 1.5", kRGBA8, 1.5f, {3, 3, 0}, {10, 10, 1}, "", {5, 5, 0}, {20, 20, 1}, VK_FILTER_LINEAR},
      {"unscaled", kRGBA8, 1.0f, {3, 3, 0}, {10, 10, 1}, "", {3, 3, 0}, {13, 13, 1}, VK_FILTER_NEAREST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texture* t = target(c.format, c.scale);
    ASSERT_EQ(zolt::nvn::texture::tex_scale(t), c.scale);
    // Cleared after target(), so a blit recorded while the texture was made or scaled is not
    // counted as the copy's.
    g_blits.clear();
    EXPECT_EQ(copy_in(t, c.at, c.size), c.reason);
    if (*c.reason) {
      // A refusal has to come before anything is blitted.
      EXPECT_TRUE(g_blits.empty());
      continue;
    }
    ASSERT_EQ(g_blits.size(), 1u);
    const Blit& b = g_blits[0];
    // VkOffset3D has no comparison operator; as vectors the six numbers are compared at once and
    // printed on a mismatch.
    EXPECT_EQ(std::vector<int>({b.from.x, b.from.y, b.from.z, b.to.x, b.to.y, b.to.z}),
              std::vector<int>({c.from.x, c.from.y, c.from.z, c.to.x, c.to.y, c.to.z}));
    EXPECT_EQ(b.filter, c.filter);
  }
}

TEST_F(Converted, OnlyTheFirstFiveTransientFailuresAreLogged) {
  zolt::test::LogCapture log;
  // Made before the flag goes up, so that only the copy's transient image meets the failure.
  Texture* t = target(kRGBA8, 1.0f);
  Intercept<PFN_vkCreateImage> hook(&vkCreateImage, &maybe_fail);
  g_image = &hook;
  g_fail_images = true;
  // All seven copies must report the reason to the caller; only the log stops after five.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(copy_in(t, {0, 0, 0}, {8, 8, 1}), "transient image refused");
  g_fail_images = false;
  EXPECT_EQ(log.count("no transient 8x8 image for a converting copy"), 5u);
}

TEST_F(Converted, AResolveBetweenScaledImagesPutsEachQuadrantWhereItBelongs) {
  auto ms = info2d(64, 64, kRGBA8, 5);
  ms.samples = 4;
  ms.flags = 1;
  Texture* src = keep(textest::make_texture(ms, nullptr));
  Texture* dst = target(kRGBA8, 2.0f);
  on_render([&](gpu::Frame&) { zolt::nvn::texture::tex_gpu_scaled(src, 2.0f); });
  ASSERT_EQ(zolt::nvn::texture::tex_scale(src), 2.0f);
  ASSERT_EQ(zolt::nvn::texture::tex_scale(dst), 2.0f);
  const float colours[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
  std::string why = "(unset)", refused;
  on_render([&](gpu::Frame& f) {
    zolt::nvn::texture::tex_transition(src, f, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    std::vector<textest::Painted> quadrants;
    for (int q = 0; q < 4; ++q) {
      // Painted in scaled pixels: 64 texels at scale 2 are 128, so each quadrant is 64 wide.
      // Quadrant 2 starts at (0, 64).
      textest::Painted p{{{(q % 2) * 64, (q / 2) * 64}, {64, 64}}, {}};
      for (int k = 0; k < 4; ++k) p.colour.float32[k] = colours[q][k];
      quadrants.push_back(p);
    }
    textest::paint(f.cmd, src, {128, 128}, quadrants);
    zolt::nvn::texture::tex_transition(src, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    zolt::nvn::texture::tex_transition(dst, f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageResolve r{};
    r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The extent is unscaled, as for copies. At scale 2 on both sides it has to cover all 128x128
    // pixels, which the readback below checks.
    r.extent = {64, 64, 1};
    const char* reason = "(unset)";
    // `why` changes only on success, so a refused resolve leaves "(unset)" and fails the check
    // after the callback.
    if (zolt::nvn::texture::tex_resolve_converted(src, dst, f, r, &reason)) why = reason ? reason : "";
    // A multisample destination is refused.
    if (!zolt::nvn::texture::tex_resolve_converted(dst, src, f, r, &reason)) refused = reason;
  });
  EXPECT_EQ(why, "");
  EXPECT_EQ(refused, "multisampled destination");
  const auto got = read_level(dst, 0, 128 * 128 * 4);
  int wrong = 0;
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      // The same numbering as in the painting: (70, 10) is quadrant 1 and (10, 70) is quadrant 2.
      const int q = (x >= 64) + 2 * (y >= 64);
      // The colours are only 0 or 1, so each byte must be exactly 0 or 255, also along the
      // quadrant borders. `wrong` counts channels, not pixels.
      for (int k = 0; k < 4; ++k)
        if (got[(y * 128 + x) * 4 + k] != static_cast<uint8_t>(colours[q][k] * 255)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace uptest
