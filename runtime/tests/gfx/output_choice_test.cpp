// The output choices over injected surface and display answers: present
// mode fallback, surface format and colour space, extent, image count,
// the SDR/HDR decision and the HDR metadata levels.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gfx/output.h"

namespace {

using zolt::gfx::OutputKind;
using zolt::gfx::PresentMode;
namespace d = zolt::gfx::detail;

// The variable m is carried through the whole test. Two accepted words move it to fifo_relaxed, so
// every refused word can be shown to leave that value alone rather than reset it to the fifo it
// started with.
TEST(PresentModes, NamesParseInAnyCaseAndUnknownWordsLeaveTheMode) {
  PresentMode m = PresentMode::fifo;
  EXPECT_TRUE(zolt::gfx::parse_present_mode("MAILBOX", &m));
  EXPECT_EQ(m, PresentMode::mailbox);
  EXPECT_TRUE(zolt::gfx::parse_present_mode("Fifo_Relaxed", &m));
  EXPECT_EQ(m, PresentMode::fifo_relaxed);
  // The match is on the whole word: "immediate " with its trailing space is refused. The null
  // needs its cast because a bare nullptr would not deduce to the same type as the string
  // literals.
  for (const char* bad : {"vsync", "", "immediate ", static_cast<const char*>(nullptr)}) {
    EXPECT_FALSE(zolt::gfx::parse_present_mode(bad, &m)) << (bad ? bad : "null");
    EXPECT_EQ(m, PresentMode::fifo_relaxed);
  }
  EXPECT_STREQ(zolt::gfx::present_mode_name(PresentMode::immediate), "immediate");
  // A value outside the enum, as a damaged setting might give, still gets a printable name and
  // maps to FIFO, the one mode Vulkan requires a surface to support.
  EXPECT_STREQ(zolt::gfx::present_mode_name(static_cast<PresentMode>(9)), "?");
  EXPECT_EQ(zolt::gfx::vk_present_mode(static_cast<PresentMode>(9)), VK_PRESENT_MODE_FIFO_KHR);
}

// Immediate and mailbox stand in for each other, while fifo_relaxed goes straight to fifo even
// when mailbox is on offer. The last two rows check that a mode the list does hold is returned
// unchanged.
TEST(PresentModes, FallBackToTheirNeighbourThenFifo) {
  const std::vector<VkPresentModeKHR> fifo_mailbox = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
  const std::vector<VkPresentModeKHR> fifo_immediate = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR};
  struct Case {
    PresentMode requested;
    const std::vector<VkPresentModeKHR>* list;
    PresentMode want;
  } cases[] = {
      {PresentMode::immediate, &fifo_mailbox, PresentMode::mailbox},
      {PresentMode::fifo_relaxed, &fifo_mailbox, PresentMode::fifo},
      {PresentMode::mailbox, &fifo_immediate, PresentMode::immediate},
      {PresentMode::mailbox, &fifo_mailbox, PresentMode::mailbox},
      {PresentMode::immediate, &fifo_immediate, PresentMode::immediate},
  };
  for (const Case& c : cases)
    EXPECT_EQ(d::choose_present_mode(c.requested, *c.list), c.want) << zolt::gfx::present_mode_name(c.requested);
  // With no modes listed at all the answer is still fifo, so a caller gets a usable mode without
  // testing for an empty list.
  EXPECT_EQ(d::choose_present_mode(PresentMode::mailbox, {}), PresentMode::fifo);
}

TEST(SwapchainSize, ImageCountAndExtentWithinTheSurfaceLimits) {
  VkSurfaceCapabilitiesKHR caps{};
  caps.minImageCount = 2;
  // In Vulkan a maxImageCount of 0 means there is no upper limit, so it must not be applied as a
  // cap.
  caps.maxImageCount = 0;
  // Three frames in flight give 3 + 1 = 4 images in both modes. With one frame that rule gives
  // only 2, the surface's minimum, and mailbox's 3 then shows that it asks for one image more than
  // fifo.
  EXPECT_EQ(d::choose_image_count(caps, PresentMode::mailbox, 3), 4u);
  EXPECT_EQ(d::choose_image_count(caps, PresentMode::fifo, 3), 4u) << "raised to frames in flight + 1";
  EXPECT_EQ(d::choose_image_count(caps, PresentMode::fifo, 1), 2u);
  EXPECT_EQ(d::choose_image_count(caps, PresentMode::mailbox, 1), 3u);
  // A real maximum beats the frames in flight rule: the 4 images of the first check become 3.
  caps.maxImageCount = 3;
  EXPECT_EQ(d::choose_image_count(caps, PresentMode::mailbox, 3), 3u);

  caps.currentExtent = {640, 480};
  caps.minImageExtent = {100, 100};
  caps.maxImageExtent = {1000, 800};
  EXPECT_EQ(d::choose_extent(caps, 5000, 5000).width, 640u) << "the surface's own size wins";
  // This special extent is Vulkan's way of saying that the swapchain sets the size, so from here
  // the requested size counts and the surface's minimum and maximum bound it.
  caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
  // Each axis is clamped on its own, without keeping the aspect: 5000 x 5000 becomes 1000 x 800,
  // and 10 x 10 becomes 100 x 100.
  const struct {
    uint32_t w, h, want_w, want_h;
  } sizes[] = {{320, 200, 320, 200}, {5000, 5000, 1000, 800}, {10, 10, 100, 100}};
  for (const auto& s : sizes) {
    const VkExtent2D e = d::choose_extent(caps, s.w, s.h);
    EXPECT_EQ(e.width, s.want_w) << s.w;
    EXPECT_EQ(e.height, s.want_h) << s.h;
  }
}

TEST(SurfaceFormats, KindsFindTheirPairsOrFallBack) {
  // This pair leads the SDR lists on purpose. It differs from the preferred one only in its
  // format, so a choice that simply took the first entry would be caught.
  const VkSurfaceFormatKHR srgb_bgra{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR bgra{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR rgba{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR pq_abgr{VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT};
  const VkSurfaceFormatKHR pq_argb{VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT};
  const VkSurfaceFormatKHR scrgb{VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};
  // `decided` is the kind asked for and `kind` the one the list allows. `gone` is expected only
  // when HDR was asked for and neither HDR pair is listed; a swap between HDR10 and scRGB does not
  // count as losing HDR.
  struct Case {
    const char* name;
    OutputKind decided;
    std::vector<VkSurfaceFormatKHR> list;
    OutputKind kind;
    VkFormat format;
    bool gone;
  } cases[] = {
      {"sdr picks BGRA over the first entry", OutputKind::sdr8, {srgb_bgra, rgba, bgra}, OutputKind::sdr8,
       VK_FORMAT_B8G8R8A8_UNORM, false},
      {"sdr takes RGBA without BGRA", OutputKind::sdr8, {srgb_bgra, rgba}, OutputKind::sdr8, VK_FORMAT_R8G8B8A8_UNORM,
       false},
      {"sdr falls back to the first entry", OutputKind::sdr8, {srgb_bgra}, OutputKind::sdr8, VK_FORMAT_B8G8R8A8_SRGB,
       false},
      {"an empty list", OutputKind::sdr8, {}, OutputKind::sdr8, VK_FORMAT_B8G8R8A8_UNORM, false},
      {"hdr10 prefers ABGR", OutputKind::hdr10, {bgra, pq_argb, pq_abgr}, OutputKind::hdr10,
       VK_FORMAT_A2B10G10R10_UNORM_PACK32, false},
      {"hdr10 takes ARGB", OutputKind::hdr10, {bgra, pq_argb}, OutputKind::hdr10, VK_FORMAT_A2R10G10B10_UNORM_PACK32,
       false},
      {"hdr10 with only scRGB applies scRGB", OutputKind::hdr10, {bgra, scrgb}, OutputKind::scrgb,
       VK_FORMAT_R16G16B16A16_SFLOAT, false},
      {"scrgb with only HDR10 applies HDR10", OutputKind::scrgb, {bgra, pq_abgr}, OutputKind::hdr10,
       VK_FORMAT_A2B10G10R10_UNORM_PACK32, false},
      {"HDR gone shows SDR", OutputKind::hdr10, {srgb_bgra, bgra}, OutputKind::sdr8, VK_FORMAT_B8G8R8A8_UNORM, true},
  };
  for (const Case& c : cases) {
    const d::SurfaceChoice got = d::choose_surface_format(c.decided, c.list);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.format.format, c.format) << c.name;
    EXPECT_EQ(got.hdr_gone, c.gone) << c.name;
  }
}

zolt::gfx::DisplayHdrInfo display(bool hdr, float peak) {
  zolt::gfx::DisplayHdrInfo i;
  i.valid = true;
  i.hdr = hdr;
  i.peak_nits = peak;
  i.sdr_white_nits = 100;
  std::strcpy(i.name, "test screen");
  std::strcpy(i.source, "test");
  return i;
}

TEST(OutputDecision, TheSettingTheSurfaceAndTheDisplayDecideTheKind) {
  const std::vector<VkSurfaceFormatKHR> both = {
      {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
      {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT},
      {VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT}};
  const std::vector<VkSurfaceFormatKHR> scrgb_only = {
      {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
      {VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT}};
  // As the row names show, mode 0 is off, 1 auto and 2 on, and format 0 is auto, 1 HDR10 and 2
  // scRGB. `active` is checked apart from `kind`, because the two can differ: HDR10 wanted with
  // only scRGB offered gives sdr8 while active stays true.
  struct Case {
    const char* name;
    uint8_t mode, format;
    bool surface;
    const std::vector<VkSurfaceFormatKHR>* list;
    bool display_hdr;
    OutputKind kind;
    bool active, says_sdr;
  } cases[] = {
      {"off", 0, 0, true, &both, true, OutputKind::sdr8, false, false},
      {"auto on an SDR display keeps SDR", 1, 0, true, &both, false, OutputKind::sdr8, false, true},
      {"auto on an HDR display", 1, 0, true, &both, true, OutputKind::hdr10, true, false},
      {"on, hdr10 wanted, only scRGB offered: stays SDR here", 2, 1, true, &scrgb_only, false, OutputKind::sdr8, true,
       false},
      {"on, auto format, only scRGB", 2, 0, true, &scrgb_only, false, OutputKind::scrgb, true, false},
      {"on, scrgb format", 2, 2, true, &both, false, OutputKind::scrgb, true, false},
      {"offscreen on", 2, 1, false, nullptr, false, OutputKind::hdr10, true, false},
      {"offscreen auto", 1, 0, false, nullptr, false, OutputKind::sdr8, false, false},
  };
  for (const Case& c : cases) {
    zolt::gfx::Settings s;
    s.mode = c.mode;
    s.format = c.format;
    // A fresh state for each row, so the generation has to go from 41 to 42 every time, even where
    // the outcome is plain SDR.
    zolt::gfx::HdrState current;
    current.generation = 41;
    current.layer_standard_nits = 120;
    // An offscreen row has no list and passes an empty one. An SDR display reports a peak of 100
    // nits, equal to its SDR white, and an HDR one 1000.
    const d::OutputDecision got =
        d::decide_output(s, current, c.surface, c.list ? *c.list : std::vector<VkSurfaceFormatKHR>{},
                         display(c.display_hdr, c.display_hdr ? 1000 : 100));
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(bool(got.state.active), c.active) << c.name;
    EXPECT_EQ(got.display_says_sdr, c.says_sdr) << c.name;
    EXPECT_EQ(got.state.generation, 42u) << c.name;
    // The decided kind is in got.kind alone. The state's own kind is still 0 here, so code reading
    // the state at this point would see no HDR kind even for an hdr10 row.
    EXPECT_EQ(got.state.kind, 0) << c.name << ": the applied kind is published later";
    EXPECT_EQ(got.state.layer_standard_nits, 120) << c.name << ": the game's fields stay";
  }
}

// Mode 3 is native here, and only then do the game's levels count. Without a frame average from
// the game the expected value is 250, unless the content level is lower: a CLL of 100 is raised to
// the paper white of 203, which then caps the frame average at 203 too.
TEST(HdrMetadata, NativeModeTakesTheGamesLevelsWithinThePeak) {
  zolt::gfx::HdrState s;
  s.peak_nits = 1000;
  s.paper_white_nits = 203;
  struct Case {
    const char* name;
    uint8_t mode;
    float cll, fall, layer_extended;
    float want_cll, want_fall;
  } cases[] = {
      {"not native", 2, 4000, 0, 0, 1000, 250},
      {"native CLL 4000 on a 1000-nit peak", 3, 4000, 0, 0, 1000, 250},
      {"native without levels sends the peak", 3, 0, 0, 0, 1000, 250},
      {"native from the layer", 3, 0, 0, 600, 600, 250},
      {"native CLL under paper white", 3, 100, 0, 0, 203, 203},
      {"native FALL capped at CLL", 3, 500, 900, 0, 500, 500},
  };
  // One state serves all rows, so each row must set all three level fields or it would inherit
  // those of the row before.
  for (const Case& c : cases) {
    s.content_max_cll = c.cll;
    s.content_max_fall = c.fall;
    s.layer_extended_nits = c.layer_extended;
    const d::HdrMetadataValues v = d::hdr_metadata_values(s, c.mode);
    // The mastering range is the display's peak down to 0 in every row; the mode and the game's
    // levels move only the two content values.
    EXPECT_EQ(v.max_luminance, 1000) << c.name;
    EXPECT_EQ(v.min_luminance, 0) << c.name;
    EXPECT_EQ(v.max_content_light, c.want_cll) << c.name;
    EXPECT_EQ(v.max_frame_average, c.want_fall) << c.name;
  }
}

}  // namespace
