// Shared by the texture pipeline's own units: the live set, the render
// scale and the seam through which tests answer image support questions.
#pragma once

#include <volk.h>

#include <functional>
#include <string>
#include <vector>

#include "gfx/vk_device.h"
#include "nvn/gpu/pools.h"
#include "nvn/texture/tex_gpu.h"

namespace zolt::nvn::texture::tex {

float render_scale_now();
// The device's answer, or the tests' while they answer for it.
bool image_supported_by(gfx::Device& device, const gfx::ImageDesc& desc, std::string* reason);
// Drops one sharer; true when that was the last and the record left the
// set. False for a record that is not in the set.
bool live_release(TexGpu* gpu);
std::vector<TexGpu*> live_list();
void destroy_view_list(gfx::Device& device, const std::vector<VkImageView>& views);

// Points the texture at `gpu` and files it among the record's users.
void attach_gpu(gpu::Texture* texture, TexGpu* gpu);
// Clears the texture's pointer and takes it off its record's users;
// answers the record it named. Any thread.
TexGpu* take_gpu(gpu::Texture* texture);
// Clears the pointer of every user of these records.
void detach_users(const std::vector<TexGpu*>& records);
// The record the texture names now; any thread (the render thread attaches
// a record as it first uses a texture, while the game may read it back).
TexGpu* gpu_now(const gpu::Texture* texture);

// The member of a 32-bit family the shader reads (kind 1 float, 2 signed,
// other nonzero unsigned); any other format as it is.
VkFormat shader_partner(VkFormat format, int sample_kind);
// The flush generation, which every guest CPU write reported renews; any
// thread.
uint64_t flush_generation(const gpu::Texture* texture);
// IEEE half to float, NaN and infinity kept.
float half_to_float(uint16_t h);
// The 18-word sampler description hash.
uint64_t sampler_hash(const uint32_t* words);
// Destroy and forget every sampler, dummy sampler, dummy and substitute.
void shutdown_samplers();
void shutdown_views();

namespace detail {
// Answers image support questions in place of the device while set.
using SupportFn = std::function<bool(const gfx::ImageDesc&, std::string*)>;
void set_support(SupportFn fn);

// Device facts the samplers read, in place of the device's while set.
struct SamplerFacts {
  bool custom_border = false;
  bool mirror_clamp = false;
  bool anisotropy = false;
  float max_anisotropy = 1.0f;
  bool lod_bias = true;
};
void set_sampler_facts(const SamplerFacts* facts);
// Replaces the sampler description hash while set (null restores it).
void set_sampler_hash(uint64_t (*hash)(const uint32_t* words));
size_t sampler_count();
// Answers texel-buffer address resolution in place of the pools while set.
using ResolveFn = std::function<gpu::BufRef(uint64_t address, uint64_t size)>;
void set_resolver(ResolveFn fn);
size_t dcmp_cache_size();
// Whether the device's attachment-feedback-loop feature is taken as on.
void set_feedback_loop_feature(int on);  // -1: the device's answer
}  // namespace detail

}  // namespace zolt::nvn::texture::tex
