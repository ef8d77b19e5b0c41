// Untiling on the GPU: the guest storage is read where it lies (a pool
// buffer), rearranged by a compute shader into a scratch buffer of tightly
// packed rows and copied into the image. A pitch-linear texture is one
// copy straight from its storage.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/gauge.h"
#include "gfx/vk_gauges.h"
#include "core/log.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pools.h"
#include "nvn/texture/keys.h"
#include "nvn/texture/render_state.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_upload.h"
#include "nvn/texture/texture_layout.h"

namespace zolt::nvn::texture {
namespace {

constexpr const char* kTexUntileTag = "nvn.tex";
// A piece is 16 bytes, so 65535 * 64 * 16 = 67107840. Vulkan guarantees no more than 65535
// workgroups per dimension, and the dispatch below uses one dimension.
constexpr uint64_t kMaxLinear = 67107840;  // 65535 workgroups of 64 pieces
constexpr int kImportCauseUntile = 10;

const uint32_t kUntileSpv[] =
#include "nvn/texture/untile_comp.inc"
    ;

// The untiler's setting, read once per process.
int g_untile_on = -1;
// Replaces gpu::completed_serial() when set.
uint64_t (*g_completed)() = nullptr;

bool untile_setting() {
  if (g_untile_on < 0) g_untile_on = setting(keys::kNvnGpuUntile) ? 1 : 0;
  return g_untile_on == 1;
}

uint64_t completed_now() { return g_completed ? g_completed() : gpu::completed_serial(); }

// Rounds up, as in ceil_div(1080, 128) = 9. b must not be 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Rounds up for values between powers of two: 16 gives 4, 5 gives 3, and both 0 and 1 give 0.
uint32_t log2_of(uint32_t v) {
  uint32_t n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

// The storage range as a pool buffer, attributed to untiling; false when no
// pool holds all of it.
bool resolve_storage(uint64_t address, uint64_t size, gpu::BufRef* out) {
  // The reason is per-thread state that resolve_buffer runs under, so the earlier value is put
  // back for whatever this thread resolves next.
  const int before = gpu::t_pool_reason;
  gpu::t_pool_reason = kImportCauseUntile;
  *out = gpu::resolve_buffer(address, size);
  gpu::t_pool_reason = before;
  return out->buffer && out->covered && out->buffer != gpu::dummy_buffer();
}

// Tests each handle on its own, since untiler_init may have stopped halfway. The descriptor sets
// are freed with their pool. Nothing is deferred, so the GPU must be done with all of it.
void destroy_untiler_objects() {
  Untiler& u = render_state().untile;
  VkDevice d = gpu::vkdev();
  for (UntileSlot& s : u.slots) {
    if (s.scratch.buffer) gpu::device()->destroy_buffer(s.scratch);
    s = {};
  }
  if (u.pool) {
    vkDestroyDescriptorPool(d, u.pool, nullptr);
    vk_gauge_descriptor_pools().sub();
  }
  if (u.pipeline) {
    vkDestroyPipeline(d, u.pipeline, nullptr);
    vk_gauge_pipelines().sub();
  }
  if (u.layout) {
    vkDestroyPipelineLayout(d, u.layout, nullptr);
    vk_gauge_pipeline_layouts().sub();
  }
  if (u.set_layout) {
    vkDestroyDescriptorSetLayout(d, u.set_layout, nullptr);
    vk_gauge_descriptor_set_layouts().sub();
  }
  u.pool = VK_NULL_HANDLE;
  u.pipeline = VK_NULL_HANDLE;
  u.layout = VK_NULL_HANDLE;
  u.set_layout = VK_NULL_HANDLE;
}

}  // namespace

// Builds the pipeline and one descriptor set per slot on first use. The attempt is noted before
// any work, so a failure is remembered and later calls return false until untiler_shutdown resets
// the state. Objects made before a failure stay in the Untiler for that shutdown to destroy.
bool untiler_init() {
  Untiler& u = render_state().untile;
  if (u.initialized) return u.ok;
  u.initialized = true;
  if (!gpu::installed()) return false;
  VkDevice d = gpu::vkdev();
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(gpu::device()->physical, &props);
  // At least 16, because the shader is told its starting point in units of 16 bytes.
  u.align = std::max<uint64_t>(16, props.limits.minStorageBufferOffsetAlignment);

  VkDescriptorSetLayoutBinding b[2]{};
  for (uint32_t i = 0; i < 2; ++i) {
    b[i].binding = i;
    b[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    b[i].descriptorCount = 1;
    b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo sl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  sl.bindingCount = 2;
  sl.pBindings = b;
  bool ok = vkCreateDescriptorSetLayout(d, &sl, nullptr, &u.set_layout) == VK_SUCCESS;
  if (ok) vk_gauge_descriptor_set_layouts().add();

  // 24 bytes are the six 32-bit values of the push array in gpu_untile_impl; the two must change
  // together.
  const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 24};
  VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &u.set_layout;
  pl.pushConstantRangeCount = 1;
  pl.pPushConstantRanges = &range;
  ok = ok && vkCreatePipelineLayout(d, &pl, nullptr, &u.layout) == VK_SUCCESS;
  if (ok) vk_gauge_pipeline_layouts().add();

  if (ok) {
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = sizeof kUntileSpv;
    mi.pCode = kUntileSpv;
    VkShaderModule module = VK_NULL_HANDLE;
    ok = vkCreateShaderModule(d, &mi, nullptr, &module) == VK_SUCCESS;
    if (ok) {
      VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
      ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
      ci.stage.module = module;
      ci.stage.pName = "main";
      ci.layout = u.layout;
      ok = vkCreateComputePipelines(d, VK_NULL_HANDLE, 1, &ci, nullptr, &u.pipeline) == VK_SUCCESS;
      if (ok) vk_gauge_pipelines().add();
      // A pipeline does not need its shader module once created, so the module goes whether or not
      // creation worked.
      vkDestroyShaderModule(d, module, nullptr);
    }
  }

  if (ok) {
    // Each slot's set binds two storage buffers, the guest storage and the scratch.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2 * kUntileSlots};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = kUntileSlots;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    ok = vkCreateDescriptorPool(d, &pi, nullptr, &u.pool) == VK_SUCCESS;
    if (ok) vk_gauge_descriptor_pools().add();
  }
  if (ok) {
    VkDescriptorSetLayout layouts[kUntileSlots];
    std::fill(std::begin(layouts), std::end(layouts), u.set_layout);
    VkDescriptorSet sets[kUntileSlots]{};
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = u.pool;
    ai.descriptorSetCount = kUntileSlots;
    ai.pSetLayouts = layouts;
    ok = vkAllocateDescriptorSets(d, &ai, sets) == VK_SUCCESS;
    for (uint32_t i = 0; ok && i < kUntileSlots; ++i) u.slots[i].set = sets[i];
  }
  if (!ok) return false;
  u.ok = true;
  logf(LogLevel::info, kTexUntileTag, "GPU untile on ([nvn] gpu_untile)");
  return true;
}

// Resetting the whole struct also clears initialized, so a later untiler_init starts afresh.
void untiler_shutdown() {
  Untiler& u = render_state().untile;
  if (gpu::installed()) destroy_untiler_objects();
  u = Untiler{};
}

// Copies a pitch-linear texture straight from its pool buffer, with no shader or scratch. It
// returns false before recording anything if the format has blocks larger than one texel, the
// image has depth, or the storage cannot be used in place.
bool gpu_pitch_copy(gpu::Texture* t, TexGpu& g, gpu::Frame& frame, const TexLayout& l) {
  const gpu::FormatInfo* f = l.format;
  const uint64_t b = f ? f->block_bytes : 0;
  const uint64_t pitch = l.pitch;
  if (b == 0 || pitch % b != 0 || f->block_w != 1 || f->block_h != 1 || g.depth != 1) return false;
  const uint64_t bytes = pitch * g.height;
  if (t->storage_size < bytes) return false;
  gpu::BufRef r;
  if (!resolve_storage(reinterpret_cast<uint64_t>(t->storage), bytes, &r)) return false;
  // Vulkan wants the buffer offset to be a multiple of the texel size, and of 4 on queues without
  // graphics or compute.
  if (r.offset % std::max<uint64_t>(b, 4) != 0) return false;
  gpu::memory_barrier(frame.cmd);
  VkBufferImageCopy c{};
  c.bufferOffset = r.offset;
  // The row length is in texels, not bytes: a pitch of 512 with 4-byte texels gives 128, even if
  // the image is just 100 wide.
  c.bufferRowLength = static_cast<uint32_t>(pitch / b);
  c.bufferImageHeight = g.height;
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {g.width, g.height, 1};
  copy_regions_to_image(frame, g, r.buffer, {c});
  return true;
}

// Runs all checks on the texture before touching a slot, then records dispatch and copy into the
// frame. A false return means nothing was recorded, so the caller can still upload by the CPU;
// reason then says why, and may be empty.
bool gpu_untile_impl(gpu::Texture* t, TexGpu& g, gpu::Frame& frame, const char** reason) {
  Untiler& u = render_state().untile;
  auto refuse = [&](const char* why) {
    *reason = why;
    return false;
  };
  if (!untile_setting()) return refuse("off");
  if (!t->storage || t->held_pool || t->levels > 1 || t->layers > 1 || t->storage_size < 65536)
    return refuse("storage, levels or layers");
  const uint64_t address = reinterpret_cast<uint64_t>(t->storage);
  if (gpu::pool_lazy_wants_cpu(address, t->storage_size)) return refuse("storage not imported (pool_lazy)");
  const gpu::FormatInfo* entry = t->format;
  // The bytes reach the image unconverted, so its format must be the storage's own.
  if (g.levels > 1 || g.layers > 1 || g.astc_as_bc7 || !entry || g.format != static_cast<VkFormat>(entry->vk) ||
      !(g.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT))
    return refuse("image format or usage");
  const TexLayout l = compute_texture_layout(t->info);
  if (!l.valid || !l.format || l.format->astc || l.levels != 1 || l.layers != 1) return refuse("layout");
  // refuse returns false, so the expression is true exactly when the pitch copy was recorded.
  if (!l.block_linear) return gpu_pitch_copy(t, g, frame, l) || refuse("pitch");
  if (!t->block_linear || l.layout.levels.size() != 1) return refuse("layout levels");
  const tegra::LevelLayout& lv = l.layout.levels[0];
  const uint64_t row = uint64_t{lv.blocks_x} * l.desc.bytes_per_block;
  // The shader moves 16-byte pieces, so a row must be a whole number of them.
  if (lv.depth != 1 || lv.gob_depth != 1 || row % 16 != 0 || lv.tiled_offset != 0) return refuse("3D or row size");
  const uint64_t linear = row * lv.blocks_y;
  if (linear == 0 || linear > kMaxLinear) return refuse("");
  const uint32_t gh = std::max<uint32_t>(1, lv.gob_height);
  // A GOB is 64 bytes by 8 rows, 512 bytes in all, and a block stacks gh of them. For 1920x1080 at
  // 4 bytes and gh 16, a row of 7680 bytes is 120 GOBs and 1080 rows need 9 blocks, so 512 * 120 *
  // 16 * 9 = 8847360 bytes, more than the 8294400 of the packed rows.
  const uint64_t tiled = 512 * ceil_div(row, 64) * gh * ceil_div(lv.blocks_y, 8ull * gh);
  if (tiled > t->storage_size) return refuse("storage size");
  gpu::BufRef src;
  if (!resolve_storage(address, tiled, &src)) return refuse("not in a pool");
  if (!untiler_init()) return refuse("");
  // A storage buffer binding must start at an aligned offset, so it starts at or below the texture
  // and the shader skips the rest. With an alignment of 256, offset 4400 gives base 4352 and skew
  // 48, passed as 3 pieces.
  const uint64_t base = src.offset / u.align * u.align;
  const uint64_t skew = src.offset - base;
  if (skew % 16 != 0) return refuse("");
  UntileSlot& slot = u.slots[u.next];
  // Neither the scratch nor the descriptor set may change while the GPU may still use them. The
  // ring goes round in order, so if this slot is busy the CPU path is taken instead of waiting.
  if (slot.serial != 0 && slot.serial > completed_now()) return refuse("");
  u.next = (u.next + 1) % kUntileSlots;
  // A slot keeps its scratch for textures that fit and replaces it when one needs more. Emptying
  // it here makes the creation below run.
  if (slot.scratch.buffer && slot.scratch.size < linear) {
    gfx::Buffer old = slot.scratch;
    gpu::defer_destroy([old]() mutable {
      if (gpu::installed()) gpu::device()->destroy_buffer(old);
    });
    slot.scratch = {};
  }
  if (!slot.scratch.buffer &&
      gpu::device()->create_buffer(linear, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                              gfx::MemoryUse::DeviceLocal, &slot.scratch, "nvn untile") != VK_SUCCESS) {
    slot.scratch = {};
    return refuse("");
  }

  const VkDescriptorBufferInfo infos[2] = {{src.buffer, base, tiled + skew}, {slot.scratch.buffer, 0, linear}};
  VkWriteDescriptorSet w[2]{};
  for (uint32_t i = 0; i < 2; ++i) {
    w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w[i].dstSet = slot.set;
    w[i].dstBinding = i;
    w[i].descriptorCount = 1;
    w[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w[i].pBufferInfo = &infos[i];
  }
  vkUpdateDescriptorSets(gpu::vkdev(), 2, w, 0, nullptr);
  // For the 1920x1080 example the values after the skew are 480 pieces per row, 518400 pieces in
  // all, 120 GOBs per row and a block height shift of 4.
  const uint32_t push[6] = {static_cast<uint32_t>(skew / 16),
                            static_cast<uint32_t>(row / 16),
                            static_cast<uint32_t>(linear / 16),
                            static_cast<uint32_t>(ceil_div(row, 64)),
                            log2_of(gh),
                            l.desc.nvn2_sectors ? 1u : 0u};
  // Earlier writes to the storage must be visible to the shader before it reads.
  gpu::memory_barrier(frame.cmd);
  vkCmdBindPipeline(frame.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, u.pipeline);
  vkCmdBindDescriptorSets(frame.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, u.layout, 0, 1, &slot.set, 0, nullptr);
  vkCmdPushConstants(frame.cmd, u.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, push);
  // One workgroup handles 64 pieces: 518400 pieces make 8100 groups.
  vkCmdDispatch(frame.cmd, static_cast<uint32_t>(ceil_div(linear / 16, 64)), 1, 1);
  // The copy must not read the scratch before the shader has written it.
  gpu::memory_barrier(frame.cmd);

  VkBufferImageCopy c{};
  // Vulkan counts these in texels even for compressed formats, hence blocks times block size: 480
  // blocks of 4 texels give 1920.
  c.bufferRowLength = lv.blocks_x * l.desc.block_width;
  c.bufferImageHeight = lv.blocks_y * l.desc.block_height;
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {g.width, g.height, 1};
  copy_regions_to_image(frame, g, slot.scratch.buffer, {c});
  // Marks the slot as busy until this frame's serial has completed.
  slot.serial = frame.serial;
  *reason = nullptr;
  return true;
}

// Tries the GPU path and logs a refusal for storage of 1 MiB and more, up to 12 lines. False
// leaves the upload to the caller.
bool gpu_untile(gpu::Texture* t, TexGpu& g, gpu::Frame& frame) {
  LogLines& lines = render_state().lines;
  const char* why = "";
  if (gpu_untile_impl(t, g, frame, &why)) return true;
  if (t->storage_size > 1048575 && lines.untile_refusal < 12) {
    ++lines.untile_refusal;
    logf(LogLevel::info, kTexUntileTag, "texture %u: GPU untile not used (%s): CPU upload", t->id, why ? why : "");
  }
  return false;
}

namespace detail {
std::vector<uint64_t> untile_slot_serials() {
  Untiler& u = render_state().untile;
  std::vector<uint64_t> v;
  for (const UntileSlot& s : u.slots) v.push_back(s.serial);
  return v;
}
uint32_t untile_next_slot() { return render_state().untile.next; }
void set_completed_serial(uint64_t (*fn)()) { g_completed = fn; }
// Forgets the setting, so the next use reads it again; the slots and Vulkan objects stay.
void reset_untile_for_tests() {
  LogLines& lines = render_state().lines;
  g_untile_on = -1;
  lines.untile_refusal = 0;
}
}  // namespace detail

}  // namespace zolt::nvn::texture
