/*
 * Upscales a picture in two compute passes: EASU samples the source into an intermediate image of
 * the output size, then RCAS sharpens that into a result image whose view goes back to the caller.
 * Fsr1Spatial::init builds the sampler, layouts, descriptor sets and pipelines and must have
 * succeeded before upscale records anything. The two images are made on demand and remade when
 * their size changes, after a wait for the GPU. Descriptor sets come in turn from two rings, one
 * per pass. scene_upscaler hands out one process-wide instance, built on the first call with a
 * device.
 */
#include "gfx/spatial_upscaler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <string>

#include "core/log.h"
#include "gfx/extras_state.h"
#include "gfx/fsr_easu_comp.h"
#include "gfx/fsr_rcas_comp.h"
#include "gfx/picture_vk.h"

namespace zolt::gfx {
namespace {

namespace pv = gfx::picture;
constexpr const char* kSpatialUpscalerTag = "fsr1";

struct EasuPush {
  uint32_t con[4][4];
  float hdr, width, height, prescale;
};
// 64 bytes of constant words and four floats, with no padding. The pipeline layout's push range is
// taken from this size, so a field added here changes what the shader's block must declare.
static_assert(sizeof(EasuPush) == 80);
struct RcasPush {
  uint32_t con[4];
  float hdr, width, height, prescale;
};
static_assert(sizeof(RcasPush) == 32);

// The constants travel as 32-bit words, so a float is stored by its bit pattern and not converted:
// 1.0f becomes 0x3f800000, not 1.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

constexpr VkPipelineStageFlags2 kCompute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkAccessFlags2 kReadWrite = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;

}  // namespace

// Both sizes are ignored: an upscaler accepts any pair unless it overrides this.
bool SpatialUpscaler::supports(VkExtent2D, VkExtent2D) const { return true; }

// The scale and offset in con0 come from the viewport, the part of the input that holds the
// picture, while the texel steps in con1 to con3 come from the whole input image, because
// normalised coordinates span all of it. For a 1280 wide viewport and a 1920 wide output the scale
// is 0.6667 and the offset 0.5 * 0.6667 - 0.5 = -0.1667, so output pixel 1 lands at input position
// 0.5.
void fsr1_easu_consts(uint32_t con0[4], uint32_t con1[4], uint32_t con2[4], uint32_t con3[4], float viewport_w,
                      float viewport_h, float input_w, float input_h, float output_w, float output_h) {
  // Output pixel to input position, with the half-texel offsets folded in.
  con0[0] = bits(viewport_w * (1.0f / output_w));
  con0[1] = bits(viewport_h * (1.0f / output_h));
  con0[2] = bits(0.5f * viewport_w * (1.0f / output_w) - 0.5f);
  con0[3] = bits(0.5f * viewport_h * (1.0f / output_h) - 0.5f);
  // The four gather positions from the nearest texel, normalised.
  con1[0] = bits(1.0f / input_w);
  con1[1] = bits(1.0f / input_h);
  con1[2] = bits(1.0f * (1.0f / input_w));
  con1[3] = bits(-1.0f * (1.0f / input_h));
  // Before the division by the image size, the four offsets are (1, -1), (-1, 2), (1, 2) and (0,
  // 4) texels.
  con2[0] = bits(-1.0f * (1.0f / input_w));
  con2[1] = bits(2.0f * (1.0f / input_h));
  con2[2] = bits(1.0f * (1.0f / input_w));
  con2[3] = bits(2.0f * (1.0f / input_h));
  con3[0] = bits(0.0f * (1.0f / input_w));
  con3[1] = bits(4.0f * (1.0f / input_h));
  con3[2] = 0;
  con3[3] = 0;
}

// Rebiases the exponent from 127 to 15 and cuts the mantissa from 23 bits to 10 by shifting, which
// is what rounds towards zero. 0.5 has exponent 126, so e is 14 and the result is 14 << 10 =
// 0x3800.
uint16_t half_towards_zero(float f) {
  const uint32_t b = bits(f);
  const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
  const int exp = static_cast<int>((b >> 23) & 0xffu);
  uint32_t mant = b & 0x7fffffu;
  // Infinity becomes the largest finite half, 0x7bff, with its sign kept; a NaN stays a NaN.
  if (exp == 0xff) return mant ? static_cast<uint16_t>(sign | 0x7e00u) : static_cast<uint16_t>(sign | 0x7bffu);
  const int e = exp - 127 + 15;
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7bffu);
  // Too small for a normal half: the implicit leading one is made explicit and shifted down with
  // the mantissa. For 2^-15, e is 0 and 0x800000 >> 14 gives 0x200, which is 512 steps of 2^-24.
  // Below e = -10 only the signed zero is left, and the early return also keeps the shift count
  // under 32.
  if (e <= 0) {
    if (e < -10) return sign;
    mant |= 0x800000u;
    return static_cast<uint16_t>(sign | (mant >> (14 - e)));
  }
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(e) << 10) | (mant >> 13));
}

void fsr1_rcas_consts(uint32_t con[4], float stops) {
  const float sharpness = std::exp2(-stops);
  const uint32_t h = half_towards_zero(sharpness);
  con[0] = bits(sharpness);
  // The same half sits in both 16-bit parts: one stop gives a sharpness of 0.5, so the word is
  // 0x38003800.
  con[1] = h | h << 16;
  con[2] = 0;
  con[3] = 0;
}

// The new layout is fixed to GENERAL. Passing UNDEFINED as the old layout lets the driver discard
// the contents, so it suits only an image whose contents are not needed.
void barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout old_layout, VkPipelineStageFlags2 src_stage,
             VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
  pv::image_barrier(cmd, image, old_layout, VK_IMAGE_LAYOUT_GENERAL, src_stage, src_access, dst_stage, dst_access);
}

Fsr1Spatial::~Fsr1Spatial() { shutdown(); }

bool Fsr1Spatial::init(gfx::Device& device) {
  if (ready()) return true;
  // Set before the first step that can fail, because shutdown returns at once without a device and
  // would then leave the objects made so far behind.
  device_ = &device;
  const VkDevice dev = device.device;
  auto fail = [this](const char* step) {
    logf(LogLevel::error, kSpatialUpscalerTag, "%s failed", step);
    shutdown();
    return false;
  };
  sampler_ = pv::make_sampler(dev, VK_FILTER_LINEAR);
  if (!sampler_) return fail("sampler");
  const VkDescriptorType easu_types[] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
  easu_set_layout_ = pv::make_set_layout(dev, easu_types, 2, VK_SHADER_STAGE_COMPUTE_BIT);
  if (!easu_set_layout_) return fail("EASU set layout");
  const VkDescriptorType rcas_types[] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
  rcas_set_layout_ = pv::make_set_layout(dev, rcas_types, 2, VK_SHADER_STAGE_COMPUTE_BIT);
  if (!rcas_set_layout_) return fail("RCAS set layout");
  easu_layout_ = pv::make_pipeline_layout(dev, easu_set_layout_, VK_SHADER_STAGE_COMPUTE_BIT, sizeof(EasuPush));
  if (!easu_layout_) return fail("EASU pipeline layout");
  rcas_layout_ = pv::make_pipeline_layout(dev, rcas_set_layout_, VK_SHADER_STAGE_COMPUTE_BIT, sizeof(RcasPush));
  if (!rcas_layout_) return fail("RCAS pipeline layout");
  // One set of each kind per ring slot: 16 combined samplers for EASU, 16 sampled images for RCAS,
  // and 32 storage images since both passes write one.
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kSets},
                                        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kSets},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2 * kSets}};
  pool_ = pv::make_pool(dev, 2 * kSets, sizes, 3);
  if (!pool_) return fail("descriptor pool");
  if (!pv::allocate_sets(dev, pool_, easu_set_layout_, kSets, easu_sets_)) return fail("descriptor sets");
  // Counted after each allocation, so that a failure between the two rings tells destroy_pool
  // about 16 sets and not 32.
  sets_made_ = kSets;
  if (!pv::allocate_sets(dev, pool_, rcas_set_layout_, kSets, rcas_sets_)) return fail("descriptor sets");
  sets_made_ = 2 * kSets;
  VkShaderModule m = pv::make_module(dev, kFsrEasuComp, sizeof kFsrEasuComp);
  if (m) easu_pipeline_ = pv::make_compute(dev, easu_layout_, m);
  // A pipeline does not need its module once it is created, so the module goes before the result
  // is checked and is freed on failure too.
  pv::destroy_module(dev, m);
  if (!easu_pipeline_) return fail("EASU pipeline");
  m = pv::make_module(dev, kFsrRcasComp, sizeof kFsrRcasComp);
  // Must stay the last object made: ready() looks only at this pipeline and takes it to mean that
  // everything before it exists.
  if (m) rcas_pipeline_ = pv::make_compute(dev, rcas_layout_, m);
  pv::destroy_module(dev, m);
  if (!rcas_pipeline_) return fail("RCAS pipeline");
  next_easu_ = next_rcas_ = 0;
  return true;
}

// Does not wait for the GPU; both callers do that first. Resetting the whole struct also clears
// `extent` and `defined`, so the next ensure_target makes a new image and its first barrier starts
// from UNDEFINED.
void Fsr1Spatial::destroy_target(Target& t) {
  if (t.image.image) device_->destroy_image(t.image);
  t = Target{};
}

// Serves as the clean-up for a failed init as well as the normal end. With device_ null it does
// nothing, so the destructor may run after a failed init or an explicit shutdown.
void Fsr1Spatial::shutdown() {
  if (!device_) return;
  const VkDevice dev = device_->device;
  // Command buffers submitted earlier may still use the images, sets and pipelines destroyed
  // below.
  device_->wait_idle();
  destroy_target(easu_);
  destroy_target(rcas_);
  pv::destroy_pipeline(dev, easu_pipeline_);
  pv::destroy_pipeline(dev, rcas_pipeline_);
  pv::destroy_pipeline_layout(dev, easu_layout_);
  pv::destroy_pipeline_layout(dev, rcas_layout_);
  pv::destroy_pool(dev, pool_, sets_made_);
  sets_made_ = 0;
  // The sets went with their pool, so the handles kept here are stale.
  std::fill(std::begin(easu_sets_), std::end(easu_sets_), VK_NULL_HANDLE);
  std::fill(std::begin(rcas_sets_), std::end(rcas_sets_), VK_NULL_HANDLE);
  pv::destroy_set_layout(dev, easu_set_layout_);
  pv::destroy_set_layout(dev, rcas_set_layout_);
  pv::destroy_sampler(dev, sampler_);
  device_ = nullptr;
}

// Compares the size exactly, so a smaller request also makes a new image. On failure the old image
// is already gone and `t` is empty, and the next call tries again.
bool Fsr1Spatial::ensure_target(Target& t, VkExtent2D extent, const char* name, bool* fresh) {
  *fresh = false;
  if (t.image.image && t.extent.width == extent.width && t.extent.height == extent.height) return true;
  device_->wait_idle();
  destroy_target(t);
  gfx::ImageDesc desc;
  desc.format = VK_FORMAT_R16G16B16A16_SFLOAT;
  desc.width = extent.width;
  desc.height = extent.height;
  // Transfer source too, so the result can be copied out (captures, tests).
  desc.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  desc.make_view = true;
  desc.name = name;
  std::string error;
  if (device_->create_image(desc, &t.image, &error) != VK_SUCCESS) {
    logf(LogLevel::error, kSpatialUpscalerTag, "%s: %s", name, error.c_str());
    t = Target{};
    return false;
  }
  t.extent = extent;
  t.defined = false;
  *fresh = true;
  return true;
}

VkImageView Fsr1Spatial::upscale(VkCommandBuffer cmd, VkImageView source, VkExtent2D input_viewport,
                                 VkExtent2D input_image, VkExtent2D output, bool hdr, float prescale,
                                 float sharpness, VkExtent2D target) {
  // A null return here means that no command was recorded, so the caller can go on with its own
  // path.
  if (!source || !ready() || output.width == 0 || output.height == 0 || input_viewport.width == 0 ||
      input_viewport.height == 0)
    return VK_NULL_HANDLE;
  const VkDevice dev = device_->device;
  const VkExtent2D rcas_extent{std::max(output.width, target.width), std::max(output.height, target.height)};
  bool easu_new = false, rcas_new = false;
  if (!ensure_target(easu_, output, "fsr easu", &easu_new)) return VK_NULL_HANDLE;
  if (!ensure_target(rcas_, rcas_extent, "fsr rcas", &rcas_new)) return VK_NULL_HANDLE;
  // Both dispatches cover only `output`. With a 1920x1080 output in a 1920x1200 target, the lower
  // 120 rows of a new image would otherwise hold undefined texels.
  const bool clear = rcas_new && (rcas_extent.width > output.width || rcas_extent.height > output.height);

  constexpr VkPipelineStageFlags2 kUsers = kCompute | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
  // The source scope covers the compute and fragment work of earlier upscales, because the same
  // two images are written again each time.
  barrier(cmd, easu_.image.image, easu_.defined ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED, kUsers,
          kReadWrite, kCompute, kReadWrite);
  // A target about to be cleared takes the clear into the barrier's scope.
  barrier(cmd, rcas_.image.image, rcas_.defined ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED, kUsers,
          kReadWrite, kCompute | (clear ? VK_PIPELINE_STAGE_2_CLEAR_BIT : 0),
          kReadWrite | (clear ? VK_ACCESS_2_TRANSFER_WRITE_BIT : 0));
  // Set only once the transitions are recorded. If the second image could not be made above, the
  // first one keeps `defined` false and still starts from UNDEFINED on the next call.
  easu_.defined = rcas_.defined = true;
  if (clear) {
    const VkClearColorValue zero{{0.0f, 0.0f, 0.0f, 0.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, rcas_.image.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    barrier(cmd, rcas_.image.image, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
            VK_ACCESS_2_TRANSFER_WRITE_BIT, kCompute, kReadWrite);
  }

  const float scale = prescale > 0 ? prescale : 1.0f;
  // Groups of 16x16 pixels, rounded up: 1920x1080 needs 120 by 68, the last row of groups being
  // only half inside the picture.
  const uint32_t gx = (output.width + 15) / 16, gy = (output.height + 15) / 16;

  EasuPush easu{};
  fsr1_easu_consts(easu.con[0], easu.con[1], easu.con[2], easu.con[3], static_cast<float>(input_viewport.width),
                   static_cast<float>(input_viewport.height), static_cast<float>(input_image.width),
                   static_cast<float>(input_image.height), static_cast<float>(output.width),
                   static_cast<float>(output.height));
  easu.hdr = hdr ? 1.0f : 0.0f;
  easu.width = static_cast<float>(output.width);
  easu.height = static_cast<float>(output.height);
  easu.prescale = scale;
  const VkDescriptorSet es = easu_sets_[next_easu_];
  // A set must not be rewritten while a submitted command buffer still uses it; going round the
  // ring puts kSets upscales between two uses.
  next_easu_ = (next_easu_ + 1) % kSets;
  pv::write_image(dev, es, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, sampler_, source,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  pv::write_image(dev, es, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, easu_.image.view,
                  VK_IMAGE_LAYOUT_GENERAL);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, easu_pipeline_);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, easu_layout_, 0, 1, &es, 0, nullptr);
  vkCmdPushConstants(cmd, easu_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof easu, &easu);
  vkCmdDispatch(cmd, gx, gy, 1);
  // Without this RCAS could read texels that EASU has not finished writing.
  barrier(cmd, easu_.image.image, VK_IMAGE_LAYOUT_GENERAL, kCompute, VK_ACCESS_2_SHADER_WRITE_BIT, kCompute,
          VK_ACCESS_2_SHADER_READ_BIT);

  // Maps 0..1 to 2..0 stops, clamping outside that: 0.5 gives one stop, 1 or more gives none, and
  // a negative value gives the softest, two stops.
  const float stops = sharpness < 0 ? 2.0f : 2.0f * (1.0f - std::min(sharpness, 1.0f));
  RcasPush rcas{};
  fsr1_rcas_consts(rcas.con, stops);
  rcas.hdr = easu.hdr;
  rcas.width = easu.width;
  rcas.height = easu.height;
  rcas.prescale = scale;
  const VkDescriptorSet rs = rcas_sets_[next_rcas_];
  next_rcas_ = (next_rcas_ + 1) % kSets;
  pv::write_image(dev, rs, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_NULL_HANDLE, easu_.image.view,
                  VK_IMAGE_LAYOUT_GENERAL);
  pv::write_image(dev, rs, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, rcas_.image.view,
                  VK_IMAGE_LAYOUT_GENERAL);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rcas_pipeline_);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rcas_layout_, 0, 1, &rs, 0, nullptr);
  vkCmdPushConstants(cmd, rcas_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof rcas, &rcas);
  vkCmdDispatch(cmd, gx, gy, 1);
  // The image stays in GENERAL; this only makes the sharpened texels visible to the shaders that
  // read the returned view.
  barrier(cmd, rcas_.image.image, VK_IMAGE_LAYOUT_GENERAL, kCompute, VK_ACCESS_2_SHADER_WRITE_BIT,
          kCompute | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT);
  return rcas_.image.view;
}

bool scene_upscale_wanted() {
  const UpscaleMode m = upscale_mode();
  return m == UpscaleMode::fsr1 || m == UpscaleMode::nearest;
}

float scene_upscale_prescale() { return 0.1f; }

// Both sizes are ignored. A null device returns before call_once and so does not use up the one
// attempt. Threads arriving during the first call block until init is done, and `instance` is set
// only after it succeeds, so a half-built upscaler is not handed out. The device of that first
// call is the one kept.
SpatialUpscaler* scene_upscaler(gfx::Device* device, VkExtent2D, VkExtent2D) {
  if (!device) return nullptr;
  // Kept for the process, past the device's own end: never destroyed.
  static std::once_flag once;
  static Fsr1Spatial* instance = nullptr;
  std::call_once(once, [device] {
    auto* fsr = new Fsr1Spatial();
    if (fsr->init(*device))
      instance = fsr;
    else
      delete fsr;
  });
  return instance;
}

}  // namespace zolt::gfx
