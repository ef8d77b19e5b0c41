/*
 * Records two full-screen draws: the finished frame into the presented image, and an overlay image
 * over that for HDR kinds. OutputPass::record picks the encode mode, may run the FSR 1 upscale
 * first, then hands whichever image resulted to encode, which fits it to the target and draws.
 * OverlayComposite runs in a fixed order: init, ensure_target, begin_overlay, the overlay's own
 * drawing, composite. Both classes keep one pipeline per target format and take descriptor sets in
 * turn from a fixed ring, and both release everything through shutdown, which also cleans up after
 * a failed init.
 */
#include "gfx/output_pass.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/log.h"
#include "gfx/extras_state.h"
#include "gfx/fullscreen_vert.h"
#include "gfx/output_encode_frag.h"
#include "gfx/overlay_composite_frag.h"
#include "gfx/picture_vk.h"

namespace zolt::gfx {
namespace {

namespace pv = gfx::picture;
constexpr const char* kOutputPassTag = "outpass";
constexpr const char* kOverlayTag = "ovlcomp";

// Push constants for the encode fragment shader. pic is the picture's offset and size as fractions
// of the target, crop the source rectangle in pixels, src the source size and flip flag, p the
// mode, paper white, peak and picture switch, adj the picture adjustment.
struct EncodePush {
  float pic[4];
  float crop[4];
  float src[4];
  float p[4];
  float adj[4];
};
// Five groups of four floats, 16 bytes each. The shader reads this block by offset, so a changed
// member needs the same change there; Vulkan guarantees just 128 bytes of push constants.
static_assert(sizeof(EncodePush) == 80);

// Covers the whole target even when the picture is letterboxed; the picture's place travels in
// EncodePush::pic instead.
void set_viewport(VkCommandBuffer cmd, VkExtent2D extent) {
  const VkViewport viewport{0, 0, static_cast<float>(extent.width), static_cast<float>(extent.height), 0, 1};
  const VkRect2D scissor{{0, 0}, extent};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
}

// Records no barrier, so the target must already be in COLOR_ATTACHMENT_OPTIMAL. The black clear
// colour matters only when load is CLEAR.
void begin_rendering(VkCommandBuffer cmd, VkImageView target, VkExtent2D extent, VkAttachmentLoadOp load) {
  VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  colour.imageView = target;
  colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  colour.loadOp = load;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
  rendering.renderArea = {{0, 0}, extent};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &colour;
  vkCmdBeginRendering(cmd, &rendering);
}

}  // namespace

// hdr_active matters only for sdr8, where linear light still needs the sRGB curve. A value outside
// the enum passes through as 0.
int output_encode_mode(uint8_t kind, bool hdr_active) {
  switch (static_cast<OutputKind>(kind)) {
    case OutputKind::scrgb: return 3;
    case OutputKind::hdr10: return 2;
    case OutputKind::sdr8: return hdr_active ? 1 : 0;
  }
  return 0;
}

bool OutputPass::init(gfx::Device& device) {
  if (ready()) return true;
  // Set before the first step that can fail, because shutdown returns at once without a device and
  // would leave a half-built pass's objects alive. The device must outlive this object or its last
  // shutdown.
  device_ = &device;
  const VkDevice dev = device.device;
  auto fail = [this](const char* step) {
    logf(LogLevel::error, kOutputPassTag, "%s failed", step);
    shutdown();
    return false;
  };
  linear_ = pv::make_sampler(dev, VK_FILTER_LINEAR);
  if (!linear_) return fail("linear sampler");
  nearest_ = pv::make_sampler(dev, VK_FILTER_NEAREST);
  if (!nearest_) return fail("nearest sampler");
  const VkDescriptorType type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  set_layout_ = pv::make_set_layout(dev, &type, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
  if (!set_layout_) return fail("encode set layout");
  layout_ = pv::make_pipeline_layout(dev, set_layout_, VK_SHADER_STAGE_FRAGMENT_BIT, sizeof(EncodePush));
  if (!layout_) return fail("encode pipeline layout");
  const VkDescriptorPoolSize size{type, kSets};
  pool_ = pv::make_pool(dev, kSets, &size, 1);
  if (!pool_) return fail("descriptor pool");
  if (!pv::allocate_sets(dev, pool_, set_layout_, kSets, sets_)) return fail("descriptor sets");
  vert_ = pv::make_module(dev, kFullscreenVert, sizeof kFullscreenVert);
  // Skipped when the vertex module failed, so the one check below covers both modules.
  frag_ = vert_ ? pv::make_module(dev, kOutputEncodeFrag, sizeof kOutputEncodeFrag) : VK_NULL_HANDLE;
  if (!frag_) return fail("encode shader modules");
  // Not fatal: record asks fsr_.ready() each time and otherwise draws the source directly.
  if (!fsr_.init(device))
    logf(LogLevel::warning, kOutputPassTag,
         "FSR 1 is not available (its pipelines failed): the picture is scaled with the plain filter");
  next_set_ = 0;
  initialised_ = true;
  return true;
}

void OutputPass::shutdown() {
  if (!device_) return;
  const VkDevice dev = device_->device;
  // Submitted frames may still use the pipelines, sets and samplers destroyed below.
  device_->wait_idle();
  fsr_.shutdown();
  for (auto& [format, pipeline] : pipelines_) pv::destroy_pipeline(dev, pipeline);
  pipelines_.clear();
  pv::destroy_module(dev, vert_);
  pv::destroy_module(dev, frag_);
  // The sets are allocated in a single call, so the first handle tells whether the ring exists; it
  // is still null when init failed earlier.
  pv::destroy_pool(dev, pool_, sets_[0] ? kSets : 0);
  std::fill(std::begin(sets_), std::end(sets_), VK_NULL_HANDLE);
  pv::destroy_pipeline_layout(dev, layout_);
  pv::destroy_set_layout(dev, set_layout_);
  pv::destroy_sampler(dev, linear_);
  pv::destroy_sampler(dev, nearest_);
  initialised_ = false;
  next_set_ = 0;
  device_ = nullptr;
}

// Builds the pipeline on first use of a format and caches the result. A null is cached too, so a
// failing format is logged once and not tried again until shutdown clears the map.
VkPipeline OutputPass::encode_pipeline(VkFormat format) {
  if (auto it = pipelines_.find(format); it != pipelines_.end()) return it->second;
  const VkPipeline p = pv::make_fullscreen(device_->device, layout_, format, vert_, frag_, false);
  if (!p) logf(LogLevel::error, kOutputPassTag, "encode pipeline for format %d failed", static_cast<int>(format));
  pipelines_.emplace(format, p);
  return p;
}

int OutputPass::record(VkCommandBuffer cmd, VkImageView target, VkFormat format, VkExtent2D extent,
                       const OutputParams& p) {
  if (!initialised_ || extent.width == 0 || extent.height == 0 || p.source_extent.width == 0 ||
      p.source_extent.height == 0)
    return -1;
  const int mode = output_encode_mode(p.kind, p.hdr_active);
  // Null tells encode to push the neutral adjustment.
  const float* picture = p.picture_on ? p.picture : nullptr;

  const bool crop_valid = p.crop[2] > 0 && p.crop[3] > 0;
  VkExtent2D content = p.source_extent;
  if (crop_valid) {
    content.width = std::min(static_cast<uint32_t>(p.crop[2]), p.source_extent.width);
    content.height = std::min(static_cast<uint32_t>(p.crop[3]), p.source_extent.height);
  }
  // The size the picture will take on the target, in whole pixels because it sizes the upscaled
  // image. 1280x720 on a 1920x1200 target: 1.78 is wider than 1.6, so the width stays 1920 and the
  // height becomes 1080. The floor of 1 keeps a very thin picture from rounding to zero.
  VkExtent2D display = extent;
  if (p.keep_aspect) {
    const double aspect = static_cast<double>(content.width) / content.height;
    const double tw = extent.width, th = extent.height;
    double dw = tw, dh = th;
    if (aspect > tw / th)
      dh = tw / aspect;
    else
      dw = th * aspect;
    display.width = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(dw)));
    display.height = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(dh)));
  }
  // content carries a size but no offset, so the upscale is used only for a region starting at the
  // source's top-left corner.
  const bool at_origin = !crop_valid || (p.crop[0] == 0 && p.crop[1] == 0);
  // One side that grows is enough; at equal size there is nothing to upscale.
  const bool smaller = content.width + 0.5 < display.width || content.height + 0.5 < display.height;
  if (at_origin && (p.fsr1 & 1) && smaller && fsr_.ready()) {
    const VkImageView up = fsr_.upscale(cmd, p.source, content, p.source_extent, display, p.hdr_active != 0, 1.0f,
                                        p.sharpness, {0, 0});
    // A null view falls through to the plain draw below.
    if (up) {
      // The upscaled image holds just the cropped region, so the crop must not be applied again; a
      // zero size means the whole image. Its layout is passed as GENERAL because the descriptor
      // has to name the layout the image is really in.
      const int32_t whole[4] = {0, 0, 0, 0};
      encode(cmd, target, format, extent, up, VK_IMAGE_LAYOUT_GENERAL, display, whole, p.keep_aspect, p.flip_y,
             mode, p.paper_white_nits, p.peak_nits, picture);
      return mode;
    }
  }
  encode(cmd, target, format, extent, p.source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, p.source_extent, p.crop,
         p.keep_aspect, p.flip_y, mode, p.paper_white_nits, p.peak_nits, picture);
  return mode;
}

void OutputPass::encode(VkCommandBuffer cmd, VkImageView target, VkFormat format, VkExtent2D extent,
                        VkImageView source, VkImageLayout source_layout, VkExtent2D source_extent,
                        const int32_t* crop, bool keep_aspect, bool flip, int mode, float paper, float peak,
                        const float* picture) {
  const VkPipeline pipeline = encode_pipeline(format);
  // Tested before a set is taken or rendering begins, so encode adds nothing to the command buffer
  // in this case.
  if (!pipeline) return;
  const int64_t sw = source_extent.width, sh = source_extent.height;
  int64_t x0 = 0, y0 = 0, x1 = sw, y1 = sh;
  // Clamps the crop to the source and keeps at least one pixel each way. With a 1920 wide source,
  // x 1900 and w 100 give 1900 to 1920, while x 2000 gives 1919 to 1920. The 64-bit sum keeps a
  // large x plus w from overflowing.
  if (crop[2] >= 1 && crop[3] >= 1) {
    x0 = std::clamp<int64_t>(crop[0], 0, sw - 1);
    y0 = std::clamp<int64_t>(crop[1], 0, sh - 1);
    x1 = std::max(std::min<int64_t>(int64_t{crop[0]} + crop[2], sw), x0 + 1);
    y1 = std::max(std::min<int64_t>(int64_t{crop[1]} + crop[3], sh), y0 + 1);
  }
  const double rw = static_cast<double>(x1 - x0), rh = static_cast<double>(y1 - y0);
  const double tw = extent.width, th = extent.height;
  double dw = tw, dh = th;
  // Same fit as in record, but unrounded and from the clamped crop, so the bars may fall on
  // fractions of a pixel.
  if (keep_aspect) {
    if (rw / rh > tw / th)
      dh = tw * rh / rw;
    else
      dw = th * rw / rh;
  }
  // At one to one, filtering could only blur, so nearest is used whatever the setting; the
  // tolerance absorbs rounding in the divisions above.
  const bool nearest = (std::fabs(dw - rw) < 1e-9 && std::fabs(dh - rh) < 1e-9) ||
                       upscale_mode() == UpscaleMode::nearest;

  // A set must not be rewritten while a submitted frame still reads it. Taking them in turn means
  // a set comes round again only after kSets draws.
  const VkDescriptorSet set = sets_[next_set_];
  next_set_ = (next_set_ + 1) % kSets;
  pv::write_image(device_->device, set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, nearest ? nearest_ : linear_,
                  source, source_layout);

  // With kept aspect the bars are not covered by the picture and need the black clear. Otherwise
  // the picture fills the target and the old contents can be dropped.
  begin_rendering(cmd, target, extent, keep_aspect ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set, 0, nullptr);
  set_viewport(cmd, extent);
  // For 1920x1080 centred on 1920x1200, pic is 0, 0.05, 1, 0.9: a bar of 60 rows above and below.
  const EncodePush pc{
      {static_cast<float>((tw - dw) / 2 / tw), static_cast<float>((th - dh) / 2 / th), static_cast<float>(dw / tw),
       static_cast<float>(dh / th)},
      {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(rw), static_cast<float>(rh)},
      {static_cast<float>(sw), static_cast<float>(sh), flip ? 1.0f : 0.0f, 0.0f},
      {static_cast<float>(mode), paper, peak, picture ? 1.0f : 0.0f},
      {picture ? picture[0] : 1.0f, picture ? picture[1] : 1.0f, picture ? picture[2] : 0.0f,
       picture ? picture[3] : 1.0f},
  };
  vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, &pc);
  // No vertex buffer is bound; the vertex shader makes the full-screen triangle from the vertex
  // index.
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRendering(cmd);
}

// ---- Overlay composite ----

bool OverlayComposite::init(gfx::Device& device) {
  if (initialised_) return true;
  device_ = &device;
  const VkDevice dev = device.device;
  auto fail = [this](const char* step) {
    logf(LogLevel::error, kOverlayTag, "%s failed", step);
    shutdown();
    return false;
  };
  sampler_ = pv::make_sampler(dev, VK_FILTER_LINEAR);
  if (!sampler_) return fail("overlay sampler");
  const VkDescriptorType type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  set_layout_ = pv::make_set_layout(dev, &type, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
  if (!set_layout_) return fail("overlay set layout");
  // 16 bytes are the four floats composite pushes; the two must change together.
  layout_ = pv::make_pipeline_layout(dev, set_layout_, VK_SHADER_STAGE_FRAGMENT_BIT, 16);
  if (!layout_) return fail("overlay pipeline layout");
  const VkDescriptorPoolSize size{type, kSets};
  pool_ = pv::make_pool(dev, kSets, &size, 1);
  if (!pool_) return fail("overlay descriptor pool");
  if (!pv::allocate_sets(dev, pool_, set_layout_, kSets, sets_)) return fail("overlay descriptor sets");
  vert_ = pv::make_module(dev, kFullscreenVert, sizeof kFullscreenVert);
  frag_ = vert_ ? pv::make_module(dev, kOverlayCompositeFrag, sizeof kOverlayCompositeFrag) : VK_NULL_HANDLE;
  if (!frag_) return fail("overlay shader modules");
  next_set_ = 0;
  initialised_ = true;
  return true;
}

// Also frees the overlay target, so ensure_target has to run again after a new init.
void OverlayComposite::shutdown() {
  if (!device_) return;
  const VkDevice dev = device_->device;
  device_->wait_idle();
  if (target_.image) device_->destroy_image(target_);
  target_ = gfx::Image{};
  extent_ = {0, 0};
  sampled_ = false;
  for (auto& [format, pipeline] : pipelines_) pv::destroy_pipeline(dev, pipeline);
  pipelines_.clear();
  pv::destroy_module(dev, vert_);
  pv::destroy_module(dev, frag_);
  pv::destroy_pool(dev, pool_, sets_[0] ? kSets : 0);
  std::fill(std::begin(sets_), std::end(sets_), VK_NULL_HANDLE);
  pv::destroy_pipeline_layout(dev, layout_);
  pv::destroy_set_layout(dev, set_layout_);
  pv::destroy_sampler(dev, sampler_);
  initialised_ = false;
  next_set_ = 0;
  device_ = nullptr;
}

// Cheap to call each frame: an unchanged size returns at once. A new size waits for the device to
// go idle, since earlier frames may still sample the old image.
bool OverlayComposite::ensure_target(VkExtent2D extent) {
  if (!initialised_) return false;
  if (target_.image && extent_.width == extent.width && extent_.height == extent.height) return true;
  device_->wait_idle();
  if (target_.image) device_->destroy_image(target_);
  target_ = gfx::Image{};
  extent_ = {0, 0};
  // A new image starts in UNDEFINED, and begin_overlay must not name the old one's layout.
  sampled_ = false;
  gfx::ImageDesc desc;
  desc.format = VK_FORMAT_R8G8B8A8_UNORM;
  desc.width = extent.width;
  desc.height = extent.height;
  desc.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  desc.make_view = true;
  desc.name = "overlay composite";
  std::string error;
  if (device_->create_image(desc, &target_, &error) != VK_SUCCESS) {
    logf(LogLevel::error, kOverlayTag, "overlay composite target: %s", error.c_str());
    // An empty target makes begin_overlay and composite do nothing. extent_ stays zero, so the
    // next call tries again.
    target_ = gfx::Image{};
    return false;
  }
  extent_ = extent;
  return true;
}

void OverlayComposite::begin_overlay(VkCommandBuffer cmd) {
  if (!target_.image) return;
  // sampled_ records that composite left the image in the shader-read layout. Otherwise the
  // barrier starts from UNDEFINED, which is valid for any real layout but discards the contents;
  // that covers a new image and a frame that was begun but never composited.
  if (sampled_)
    pv::image_barrier(cmd, target_.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                      VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  else
    pv::image_barrier(cmd, target_.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                      VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                      VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  sampled_ = false;
}

VkPipeline OverlayComposite::composite_pipeline(VkFormat format) {
  if (auto it = pipelines_.find(format); it != pipelines_.end()) return it->second;
  const VkPipeline p = pv::make_fullscreen(device_->device, layout_, format, vert_, frag_, true);
  if (!p) logf(LogLevel::error, kOverlayTag, "overlay composite pipeline for format %d failed", static_cast<int>(format));
  pipelines_.emplace(format, p);
  return p;
}

void OverlayComposite::composite(VkCommandBuffer cmd, VkImageView target, VkFormat format, VkExtent2D extent,
                                 OutputKind kind, float paper_white_nits, float peak_nits) {
  // Leaves before the barrier, so the image's layout and sampled_ still agree.
  if (!initialised_ || kind == OutputKind::sdr8 || !target_.image || extent.width == 0 || extent.height == 0)
    return;
  const VkPipeline pipeline = composite_pipeline(format);
  if (!pipeline) return;
  // Makes the overlay's colour writes visible to the shader that samples them. It expects the
  // layout begin_overlay set, so each composite needs its own begin_overlay first, and it must
  // come before rendering begins.
  pv::image_barrier(cmd, target_.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                    VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  sampled_ = true;
  const VkDescriptorSet set = sets_[next_set_];
  next_set_ = (next_set_ + 1) % kSets;
  // Written on every composite, so a target remade by ensure_target is picked up without further
  // work.
  pv::write_image(device_->device, set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, sampler_, target_.view,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // LOAD keeps the frame already drawn there, which the overlay is blended over.
  begin_rendering(cmd, target, extent, VK_ATTACHMENT_LOAD_OP_LOAD);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set, 0, nullptr);
  set_viewport(cmd, extent);
  // The same mode numbers as output_encode_mode; sdr8 has already returned, which leaves 2 for
  // hdr10 and 3 for scrgb.
  const float pc[4] = {kind == OutputKind::hdr10 ? 2.0f : 3.0f, paper_white_nits, peak_nits, 0.0f};
  vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, pc);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRendering(cmd);
}

}  // namespace zolt::gfx
