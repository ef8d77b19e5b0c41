// The renderer's output side: SDR, HDR10 or scRGB and the levels published
// with it, the window swapchain or the offscreen images, the present mode
// with its fallback, and the HDR metadata sent to the display.
#include "gfx/output.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "core/gauge.h"
#include "core/log.h"
#include "gfx/renderer_impl.h"
#include "gfx/vk_gauges.h"
#include "window/platform.h"

namespace zolt::gfx {
namespace {

// Chooses the output in two stages. Impl::decide_output weighs settings, surface formats and the
// display report, publishes an HdrState and leaves its wish in decided_kind; recreate then builds
// the targets for that wish, and set_kind records what was really obtained, which may be SDR. A
// new decision therefore reaches the picture only through a later recreate. The functions in
// detail get the surface data, settings and state they choose from as arguments, while the Impl
// methods do the Vulkan calls. Both recreate paths clear recreate_needed only on full success, so
// a failed attempt leaves a pending request standing.
constexpr const char* kOutputTag = "gfx";
using gfx::OutputKind;

// Format and colour space must match in the same entry: a 10-bit format listed only with the sRGB
// colour space does not count as HDR10.
bool has_format(const std::vector<VkSurfaceFormatKHR>& list, VkFormat f, VkColorSpaceKHR c) {
  return std::any_of(list.begin(), list.end(), [&](const VkSurfaceFormatKHR& e) { return e.format == f && e.colorSpace == c; });
}

}  // namespace

const char* present_mode_name(PresentMode mode) {
  switch (mode) {
    case PresentMode::fifo: return "fifo";
    case PresentMode::fifo_relaxed: return "fifo_relaxed";
    case PresentMode::mailbox: return "mailbox";
    case PresentMode::immediate: return "immediate";
  }
  // Reached only by a value outside the enum, for instance one cast from an integer.
  return "?";
}

// Accepts exactly the words present_mode_name returns, in any letter case: "Mailbox" matches,
// "mailbox " with a trailing space does not. Null, empty or unknown text gives false and leaves
// *out untouched; out may be null when only validity matters.
bool parse_present_mode(const char* text, PresentMode* out) {
  if (!text || !*text) return false;
  std::string word(text);
  // The cast to unsigned char is needed because std::tower's sibling std::tolower is undefined for
  // negative values, which a plain char can hold for non-ASCII text.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (PresentMode m : {PresentMode::fifo, PresentMode::fifo_relaxed, PresentMode::mailbox, PresentMode::immediate}) {
    if (word == present_mode_name(m)) {
      if (out) *out = m;
      return true;
    }
  }
  return false;
}

VkPresentModeKHR vk_present_mode(PresentMode mode) {
  switch (mode) {
    case PresentMode::fifo_relaxed: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    case PresentMode::mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
    case PresentMode::immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
    // Takes fifo and also any value outside the enum, since FIFO is the one mode Vulkan requires
    // every surface to support.
    default: return VK_PRESENT_MODE_FIFO_KHR;
  }
}

namespace detail {

// An unavailable mode is first replaced by the nearest one: immediate and mailbox stand in for
// each other because neither holds the renderer to the display's refresh. Everything else ends at
// fifo, so with only FIFO and MAILBOX listed, immediate becomes mailbox and fifo_relaxed becomes
// fifo. The result needs no further check even when the list is empty.
PresentMode choose_present_mode(PresentMode requested, const std::vector<VkPresentModeKHR>& modes) {
  const auto listed = [&](PresentMode m) {
    return std::find(modes.begin(), modes.end(), vk_present_mode(m)) != modes.end();
  };
  if (listed(requested)) return requested;
  if (requested == PresentMode::immediate && listed(PresentMode::mailbox)) return PresentMode::mailbox;
  if (requested == PresentMode::mailbox && listed(PresentMode::immediate)) return PresentMode::immediate;
  return PresentMode::fifo;
}

// Turns the decided kind into a format and colour space the surface lists at this moment, which
// can differ from what it listed when the decision was made. The returned kind describes the
// chosen pair, not the wish.
SurfaceChoice choose_surface_format(OutputKind decided, const std::vector<VkSurfaceFormatKHR>& formats) {
  SurfaceChoice c;
  // Last resort if no pair below matches; pick overwrites it only on a match, so a failed pick
  // leaves the choice as it was.
  if (!formats.empty()) c.format = formats.front();
  const auto pick = [&](VkFormat f, VkColorSpaceKHR s, OutputKind k) {
    if (!has_format(formats, f, s)) return false;
    c.format = {f, s};
    c.kind = k;
    return true;
  };
  const auto hdr10 = [&] {
    return pick(VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT, OutputKind::hdr10) ||
           pick(VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT, OutputKind::hdr10);
  };
  const auto scrgb = [&] {
    return pick(VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT, OutputKind::scrgb);
  };
  // The other HDR encoding is preferred to losing HDR: a decided hdr10 on a surface that now lists
  // only the scRGB pair returns scrgb. The short-circuit order matters, because each successful
  // pick writes into c.
  if (decided == OutputKind::hdr10 && (hdr10() || scrgb())) return c;
  if (decided == OutputKind::scrgb && (scrgb() || hdr10())) return c;
  // Reached for an SDR decision or when neither HDR pair is listed. Only the second case sets
  // hdr_gone, on which recreate_swapchain logs its warning.
  c.hdr_gone = decided != OutputKind::sdr8;
  c.kind = OutputKind::sdr8;
  // If neither 8-bit pair is listed, the format stays the first listed entry and the kind stays
  // sdr8.
  if (!pick(VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, OutputKind::sdr8))
    pick(VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, OutputKind::sdr8);
  return c;
}

// A current width of 0xFFFFFFFF is Vulkan's sign that the swapchain sets the window size;
// otherwise the surface dictates the extent and the arguments are ignored. With limits of 1 to
// 4096, a request for 5000 gives 4096. The inner std::max keeps the upper bound from falling below
// the lower one, for which std::clamp is undefined.
VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& caps, uint32_t width, uint32_t height) {
  if (caps.currentExtent.width != 0xFFFFFFFFu) return caps.currentExtent;
  return {std::clamp(width, caps.minImageExtent.width, std::max(caps.minImageExtent.width, caps.maxImageExtent.width)),
          std::clamp(height, caps.minImageExtent.height,
                     std::max(caps.minImageExtent.height, caps.maxImageExtent.height))};
}

// Asks for one image more than the frames in flight, and one above the surface minimum for
// mailbox. A minimum of 2 with fifo and 3 frames gives 4, but a surface maximum of 3 cuts that to
// 3, so callers cannot rely on the extra image.
uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& caps, PresentMode mode, uint32_t frames_in_flight) {
  uint32_t n = caps.minImageCount + (mode == PresentMode::mailbox ? 1 : 0);
  n = std::max(n, frames_in_flight + 1);
  // A maxImageCount of 0 means that the surface sets no upper limit.
  if (caps.maxImageCount != 0) n = std::min(n, caps.maxImageCount);
  return n;
}

OutputDecision decide_output(const gfx::Settings& settings, const gfx::HdrState& current, bool surface,
                             const std::vector<VkSurfaceFormatKHR>& formats, const gfx::DisplayHdrInfo& display) {
  OutputDecision d;
  gfx::HdrState& s = d.state;
  // Starting from the current state carries over what is not reset below, such as the layer and
  // content light levels that mode 3 uses.
  s = current;
  s.active = 0;
  s.kind = 0;
  s.paper_white_nits = 203;
  s.peak_nits = 1000;
  s.peak_ratio = 1.0f;
  s.display_hdr = 0;
  s.display_peak_nits = 0;
  s.display_sdr_white_nits = 80;
  // Raised on every decision, even when the result is the same; apply_hdr_metadata stores the
  // generation it last handled.
  s.generation = current.generation + 1;
  if (settings.mode == 0) return d;

  const bool wanted = settings.mode == 2 || settings.mode == 3;
  const bool valid = surface && display.valid;
  // Without a surface there is no format list to consult, so modes 2 and 3 count both encodings as
  // offered, and mode 1 gets neither. recreate_offscreen checks later whether the device can make
  // the image.
  if (!surface) {
    d.hdr10 = d.scrgb = wanted;
  } else {
    d.hdr10 = has_format(formats, VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT) ||
              has_format(formats, VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT);
    d.scrgb = has_format(formats, VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT);
    // Mode 1 follows the display: unless a valid report says HDR is on, the offers are withdrawn.
    // display_says_sdr remembers that there was something to withdraw, so the caller can explain
    // the SDR output in the log.
    if (settings.mode == 1 && !(display.valid && display.hdr)) {
      d.display_says_sdr = d.hdr10 || d.scrgb;
      d.hdr10 = d.scrgb = false;
    }
  }
  // An explicit format is not swapped for the other one here: format 2 on a surface offering only
  // HDR10 leaves d.kind at its default. Any value other than 1 or 2 prefers HDR10 and then scRGB.
  if (settings.format == 2) {
    if (d.scrgb) d.kind = OutputKind::scrgb;
  } else if (settings.format == 1) {
    if (d.hdr10) d.kind = OutputKind::hdr10;
  } else {
    d.kind = d.hdr10 ? OutputKind::hdr10 : d.scrgb ? OutputKind::scrgb : OutputKind::sdr8;
  }

  // The scene can be HDR while the output is SDR: modes 2 and 3 set active whatever the surface
  // offers.
  s.active = wanted || d.kind != OutputKind::sdr8;
  s.display_hdr = surface && display.hdr;
  s.display_peak_nits = valid ? display.peak_nits : 0;
  s.display_sdr_white_nits = valid ? display.sdr_white_nits : 80;
  float paper = 203, peak = 1000;
  gfx::hdr_resolve_levels(settings, valid && display.hdr, s.display_peak_nits, s.display_sdr_white_nits, &paper,
                             &peak);
  // In mode 3 with no paper white set by the user, the layer's standard level replaces the
  // resolved one. A level of 600 nits is cut to 500, and a peak of 400 is then raised to 500 so
  // that it never lies below paper white. A level under 80 is ignored.
  if (settings.mode == 3 && settings.paper_white_nits <= 0 && current.layer_standard_nits >= 80) {
    paper = std::clamp(current.layer_standard_nits, 80.0f, 500.0f);
    peak = std::max(peak, paper);
  }
  s.paper_white_nits = paper;
  s.peak_nits = peak;
  // SDR output has no headroom above paper white, so its ratio is 1 even when the scene is HDR.
  s.peak_ratio = d.kind != OutputKind::sdr8 ? gfx::peak_ratio(peak, paper, float(settings.highlight_boost)) : 1.0f;
  return d;
}

HdrMetadataValues hdr_metadata_values(const gfx::HdrState& s, uint8_t hdr_mode) {
  HdrMetadataValues v;
  v.max_luminance = s.peak_nits;
  v.min_luminance = 0;
  v.max_content_light = s.peak_nits;
  // With paper white 203 and peak 1000 the default frame average is 250; with peak 600 a quarter
  // is only 150, so paper white wins with 203.
  const float default_fall = std::max(s.paper_white_nits, s.peak_nits / 4);
  v.max_frame_average = default_fall;
  // Mode 3 prefers the content's own light levels, then the layer's, and keeps the peak if both
  // are 0. With paper white 203 and peak 1000, a content level of 1500 becomes 1000 and one of 100
  // becomes 203. The frame average is capped last, against the final content level, so it cannot
  // exceed it.
  if (hdr_mode == 3) {
    const float cll = s.content_max_cll > 0 ? s.content_max_cll : s.layer_extended_nits;
    if (cll > 0) v.max_content_light = std::min(std::max(cll, s.paper_white_nits), s.peak_nits);
    const float fall = s.content_max_fall > 0 ? s.content_max_fall : default_fall;
    v.max_frame_average = std::min(fall, v.max_content_light);
  }
  return v;
}

}  // namespace detail

void Renderer::Impl::decide_output() {
  const gfx::Settings settings = gfx::settings();
  std::vector<VkSurfaceFormatKHR> formats;
  gfx::DisplayHdrInfo display;
  if (!headless && settings.mode != 0) {
    uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(device.physical, device.surface, &n, nullptr);
    formats.resize(n);
    if (n) vkGetPhysicalDeviceSurfaceFormatsKHR(device.physical, device.surface, &n, formats.data());
    // The second call may return fewer entries than the first announced; the resize drops the
    // unfilled tail, whose zeroed entries would otherwise be searched as formats.
    formats.resize(n);
  }
  const gfx::HdrState current = gfx::hdr_state();
  if (!headless && settings.mode != 0) gfx::query_display_hdr(platform::native_hwnd(), &display);
  const detail::OutputDecision d = detail::decide_output(settings, current, !headless, formats, display);
  if (!headless && settings.mode != 0) {
    const bool hdr10 = d.hdr10 || d.display_says_sdr, scrgb = d.scrgb || d.display_says_sdr;
    logf(LogLevel::info, "hdr",
         "HDR: surface offers HDR10 %s, scRGB %s; display %s: hdr %s, peak %.0f nits, SDR white %.0f nits (%s)",
         hdr10 ? "yes" : "no", scrgb ? "yes" : "no", display.name, display.hdr ? "on" : "off", display.peak_nits,
         display.sdr_white_nits, display.source);
    if (d.display_says_sdr)
      logf(LogLevel::info, "hdr",
           "HDR: the surface lists HDR formats but Windows does not report HDR on for this monitor (%s): SDR output "
           "(set [hdr] mode = on to force HDR)",
           display.source);
  }
  // Only remembered here: the existing images keep their format until the next recreate reads it.
  decided_kind = d.kind;
  gfx::hdr_set_state(d.state);
  logf(LogLevel::info, "hdr", "HDR: mode %d, scene %s, wanted output %s, paper white %.0f nits, peak %.0f nits, peak ratio %.2f",
       settings.mode, d.state.active ? "HDR" : "SDR", gfx::output_kind_name(d.kind), d.state.paper_white_nits,
       d.state.peak_nits, d.state.peak_ratio);
}

void Renderer::Impl::set_kind(OutputKind kind, VkColorSpaceKHR space, VkFormat fmt) {
  if (kind == applied_kind && fmt == format && space == colour_space) return;
  applied_kind = kind;
  format = fmt;
  colour_space = space;
  gfx::HdrState s = gfx::hdr_state();
  s.kind = static_cast<uint8_t>(kind);
  // The decision may have published a ratio above 1 for an HDR output that the targets then did
  // not get.
  if (kind == OutputKind::sdr8) s.peak_ratio = 1.0f;
  gfx::hdr_set_state(s);
}

void Renderer::Impl::apply_hdr_metadata() {
  const gfx::HdrState s = gfx::hdr_state();
  // Stored before the early return, so a generation counts as handled even when there is nothing
  // to send, as with SDR or headless output.
  hdr_generation = s.generation;
  if (headless || !swapchain || applied_kind == OutputKind::sdr8 || !device.hdr_metadata || !vkSetHdrMetadataEXT)
    return;
  const detail::HdrMetadataValues v = detail::hdr_metadata_values(s, gfx::settings().mode);
  VkHdrMetadataEXT md{VK_STRUCTURE_TYPE_HDR_METADATA_EXT};
  // The Rec. 2020 primaries and the D65 white point are sent for both HDR kinds; only the light
  // levels below vary.
  md.displayPrimaryRed = {0.708f, 0.292f};
  md.displayPrimaryGreen = {0.170f, 0.797f};
  md.displayPrimaryBlue = {0.131f, 0.046f};
  md.whitePoint = {0.3127f, 0.3290f};
  md.maxLuminance = v.max_luminance;
  md.minLuminance = v.min_luminance;
  md.maxContentLightLevel = v.max_content_light;
  md.maxFrameAverageLightLevel = v.max_frame_average;
  vkSetHdrMetadataEXT(device.device, 1, &swapchain, &md);
}

// The GPU must be done with the targets, which recreate ensures by waiting for idle first. The
// gauge decrements pair with the increments in recreate_swapchain.
void Renderer::Impl::destroy_targets() {
  for (Target& t : targets) {
    // An offscreen target's view is a copy of the handle in t.offscreen, so it goes with that
    // image and must not be destroyed again below. Swapchain images belong to the swapchain, so
    // for those only the view and the semaphore are freed.
    if (t.offscreen.image) {
      device.destroy_image(t.offscreen);
      continue;
    }
    if (t.rendered) vkDestroySemaphore(device.device, t.rendered, nullptr), vk_gauge_semaphores().sub();
    if (t.view) vkDestroyImageView(device.device, t.view, nullptr), vk_gauge_image_views().sub();
  }
  targets.clear();
  target_count = 0;
}

bool Renderer::Impl::recreate(uint32_t width, uint32_t height) {
  device.wait_idle();
  // Checked after the wait, because the wait itself can be what discovers the loss.
  if (device.lost) return false;
  return headless ? recreate_offscreen(width, height) : recreate_swapchain(width, height);
}

bool Renderer::Impl::recreate_offscreen(uint32_t width, uint32_t height) {
  destroy_targets();
  extent_w = width, extent_h = height;
  VkFormat fmt = VK_FORMAT_B8G8R8A8_UNORM;
  ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  desc.make_view = true;
  desc.name = "headless color";
  bool hdr = false;
  if (decided_kind != OutputKind::sdr8) {
    const bool h10 = decided_kind == OutputKind::hdr10;
    desc.format = h10 ? VK_FORMAT_A2B10G10R10_UNORM_PACK32 : VK_FORMAT_R16G16B16A16_SFLOAT;
    std::string why;
    // With no surface to ask, the device's support for the format and usage decides; if it
    // refuses, the targets fall back to 8-bit SDR.
    if (device.image_supported(desc, &why)) {
      set_kind(decided_kind, h10 ? VK_COLOR_SPACE_HDR10_ST2084_EXT : VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT,
               desc.format);
      fmt = desc.format;
      hdr = true;
    }
  }
  if (!hdr) set_kind(OutputKind::sdr8, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, VK_FORMAT_B8G8R8A8_UNORM);
  desc.format = fmt;
  can_copy = true;
  // One target more than the frames in flight, so 2 frames give 3 images. If a creation fails, the
  // images already made stay in targets for the next destroy_targets, while target_count is still
  // 0.
  for (uint32_t i = 0; i < frames_in_flight + 1; ++i) {
    Target t;
    std::string error;
    if (device.create_image(desc, &t.offscreen, &error) != VK_SUCCESS) {
      logf(LogLevel::error, kOutputTag, "offscreen image: %s", error.c_str());
      return false;
    }
    t.image = t.offscreen.image;
    t.view = t.offscreen.view;
    targets.push_back(t);
  }
  target_count = static_cast<uint32_t>(targets.size());
  // No surface can refuse a mode here, so the requested one is taken as it is.
  mode = requested_mode.load();
  recreate_needed = false;
  counters.recreations.fetch_add(1, std::memory_order_relaxed);
  logf(LogLevel::info, kOutputTag, "offscreen targets: %u x %ux%u", target_count.load(), width, height);
  return true;
}

// Everything before vkCreateSwapchainKHR only queries and checks, so a failure there leaves the
// old swapchain and its targets in place. After that call the old ones are gone whatever the
// result.
bool Renderer::Impl::recreate_swapchain(uint32_t width, uint32_t height) {
  VkSurfaceCapabilitiesKHR caps{};
  if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device.physical, device.surface, &caps) != VK_SUCCESS) return false;
  uint32_t n = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(device.physical, device.surface, &n, nullptr);
  std::vector<VkPresentModeKHR> modes(n);
  if (n) vkGetPhysicalDeviceSurfacePresentModesKHR(device.physical, device.surface, &n, modes.data());
  modes.resize(n);
  surface_modes = modes;
  const PresentMode use = detail::choose_present_mode(requested_mode, modes);

  n = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(device.physical, device.surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  if (n) vkGetPhysicalDeviceSurfaceFormatsKHR(device.physical, device.surface, &n, formats.data());
  formats.resize(n);
  const detail::SurfaceChoice choice = detail::choose_surface_format(decided_kind, formats);
  if (choice.hdr_gone)
    logf(LogLevel::warning, "hdr",
         "HDR output was chosen but the surface does not offer it any more (Windows HDR off?): the picture is shown "
         "as SDR");

  VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // Vulkan does not guarantee transfer-source usage on surfaces, so it is requested only where
  // supported, and can_copy records whether these images can be copied from.
  can_copy = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
  if (can_copy) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  ImageDesc check;
  check.format = choice.format.format;
  check.usage = usage;
  std::string why;
  if (!device.image_supported(check, &why)) {
    logf(LogLevel::error, kOutputTag, "swapchain format refused: %s", why.c_str());
    return false;
  }
  const VkExtent2D ext = detail::choose_extent(caps, width, height);
  // A minimised window can report a zero extent, for which no swapchain may be created. The zero
  // size is recorded and the attempt fails without a log line.
  if (ext.width == 0 || ext.height == 0) {
    extent_w = 0, extent_h = 0;
    return false;
  }

  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = device.surface;
  info.minImageCount = detail::choose_image_count(caps, use, frames_in_flight);
  info.imageFormat = choice.format.format;
  info.imageColorSpace = choice.format.colorSpace;
  info.imageExtent = ext;
  info.imageArrayLayers = 1;
  info.imageUsage = usage;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = vk_present_mode(use);
  info.clipped = VK_TRUE;
  info.oldSwapchain = swapchain;
  // Receives the filled structure by pointer and may alter or extend it, so it runs last before
  // the creation.
  if (low_latency) low_latency->prepare_swapchain(&info);
  VkSwapchainKHR made = VK_NULL_HANDLE;
  const VkResult r = vkCreateSwapchainKHR(device.device, &info, nullptr, &made);
  device.note_result(r, "vkCreateSwapchainKHR");
  if (r == VK_SUCCESS) vk_gauge_swapchains().add();

  // The views refer to the old swapchain's images, so they go before the swapchain does. This runs
  // even if the creation failed, because passing oldSwapchain retires the old one in either case
  // and it can give no new images.
  destroy_targets();
  if (swapchain) {
    // Told before the destruction, while the handle is still valid.
    if (low_latency) low_latency->swapchain_destroyed(swapchain);
    vkDestroySwapchainKHR(device.device, swapchain, nullptr);
    vk_gauge_swapchains().sub();
    swapchain = VK_NULL_HANDLE;
  }
  if (r != VK_SUCCESS) {
    logf(LogLevel::error, kOutputTag, "vkCreateSwapchainKHR failed (%d)", r);
    return false;
  }
  swapchain = made;
  mode = use;
  // Must come before apply_hdr_metadata, which reads applied_kind and sends nothing for SDR; the
  // new swapchain handle must be stored by then too.
  set_kind(choice.kind, choice.format.colorSpace, choice.format.format);
  extent_w = ext.width, extent_h = ext.height;
  if (low_latency) low_latency->swapchain_created(swapchain);
  apply_hdr_metadata();

  n = 0;
  vkGetSwapchainImagesKHR(device.device, swapchain, &n, nullptr);
  std::vector<VkImage> images(n);
  if (n) vkGetSwapchainImagesKHR(device.device, swapchain, &n, images.data());
  for (uint32_t i = 0; i < n; ++i) {
    Target t;
    t.image = images[i];
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = images[i];
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = choice.format.format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(device.device, &view, nullptr, &t.view) != VK_SUCCESS) {
      targets.push_back(t);
      target_count = static_cast<uint32_t>(targets.size());
      return false;
    }
    vk_gauge_image_views().add();
    VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    const bool sem_ok = vkCreateSemaphore(device.device, &sem, nullptr, &t.rendered) == VK_SUCCESS;
    // A failed semaphore is left null, so destroy_targets neither destroys it nor lowers the gauge
    // for it.
    if (sem_ok) vk_gauge_semaphores().add();
    else t.rendered = VK_NULL_HANDLE;
    // Added even when the semaphore failed, so that the view just made is still freed by
    // destroy_targets.
    targets.push_back(t);
    target_count = static_cast<uint32_t>(targets.size());
    if (!sem_ok) return false;
  }
  recreate_needed = false;
  counters.recreations.fetch_add(1, std::memory_order_relaxed);
  const PresentMode requested = requested_mode;
  logf(LogLevel::info, kOutputTag, "swapchain %ux%u, %u images, format %d, color space %d (%s), present mode %s%s",
       ext.width, ext.height, n, static_cast<int>(choice.format.format), static_cast<int>(choice.format.colorSpace),
       gfx::output_kind_name(applied_kind), present_mode_name(use),
       use != requested ? " (requested mode not available)" : "");
  return true;
}

// Sets the request first and re-creates at once if it can. With a frame open or a window without
// area it returns early, and the flag keeps the request pending. It also stays set if recreate
// fails, which is why the result is not checked.
void Renderer::set_present_mode(PresentMode mode) {
  if (!impl_) return;
  Impl& m = *impl_;
  m.requested_mode = mode;
  m.recreate_needed = true;
  if (m.frame_open) return;  // the open frame records into the current images: the next begin_frame re-creates
  int w = static_cast<int>(m.headless_w), h = static_cast<int>(m.headless_h);
  if (!m.headless) {
    window_pixel_size(&w, &h);
    if (w <= 0 || h <= 0) return;
  }
  m.recreate(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
}

// Answers for the exact mode, without the fallback of choose_present_mode. The list dates from the
// last recreate_swapchain that got as far as reading it, so before the first one the answer is
// false for a window.
bool Renderer::present_mode_supported(PresentMode mode) const {
  if (!impl_) return false;
  if (impl_->headless) return true;
  const auto& list = impl_->surface_modes;
  return std::find(list.begin(), list.end(), vk_present_mode(mode)) != list.end();
}

}  // namespace zolt::gfx
