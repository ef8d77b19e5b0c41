// The renderer's output choices, each a plain function of what the surface
// and the display answer, so they are checked over any list.
#pragma once

#include <volk.h>

#include <cstdint>
#include <vector>

#include "gfx/display_hdr.h"
#include "gfx/extras_state.h"
#include "gfx/renderer.h"

namespace zolt::gfx::detail {

// The requested mode when listed; immediate and mailbox stand in for each
// other; fifo otherwise.
PresentMode choose_present_mode(PresentMode requested, const std::vector<VkPresentModeKHR>& modes);

struct SurfaceChoice {
  gfx::OutputKind kind = gfx::OutputKind::sdr8;
  VkSurfaceFormatKHR format{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  bool hdr_gone = false;  // an HDR kind was wanted and the surface offers none
};
SurfaceChoice choose_surface_format(gfx::OutputKind decided, const std::vector<VkSurfaceFormatKHR>& formats);

// The surface's extent, or `width` x `height` within its limits when it
// leaves the size to the swapchain.
VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& caps, uint32_t width, uint32_t height);
uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& caps, PresentMode mode, uint32_t frames_in_flight);

struct OutputDecision {
  gfx::OutputKind kind = gfx::OutputKind::sdr8;
  gfx::HdrState state;  // to publish, `kind` still sdr8
  bool hdr10 = false;      // what the surface offers
  bool scrgb = false;
  bool display_says_sdr = false;  // auto mode dropped the surface's HDR formats
};
// `formats` and `display` are read only with a surface.
OutputDecision decide_output(const gfx::Settings& settings, const gfx::HdrState& current, bool surface,
                             const std::vector<VkSurfaceFormatKHR>& formats, const gfx::DisplayHdrInfo& display);

struct HdrMetadataValues {
  float max_luminance = 0;
  float min_luminance = 0;
  float max_content_light = 0;
  float max_frame_average = 0;
};
HdrMetadataValues hdr_metadata_values(const gfx::HdrState& state, uint8_t hdr_mode);

}  // namespace zolt::gfx::detail
