// The draw records: direct, indexed, indirect and transform-feedback draws,
// with the primitives Vulkan lacks (line loops, quads, quad strips,
// polygons) converted into index lists on the CPU.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/pool_copy.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/repeat_draw.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/quad_args_comp.h"
#include "nvn/shader_cache/record.h"

namespace zolt::nvn::replay {

namespace {

// Records guest draws into the current frame's Vulkan command buffer, with render_context()
// supplying both the guest state and the replay's own bookkeeping. A draw sets its base instance,
// begins through begin_draw or begin_draw_inline, binds what it reads, issues the Vulkan call and
// then reports to recorded_draw; one that cannot go on mostly ends in count_skipped_draw.
// Primitives Vulkan lacks become index lists in convert_prim_indices and are uploaded and drawn by
// draw_list. An indirect draw takes one of three routes: quads converted by a compute dispatch, a
// native indirect call, or a CPU loop over the argument records. The compute route keeps its
// objects in g_quads, made at first use and released by quad_args_shutdown.
constexpr const char* kDrawOpsTag = "nvn.replay";
constexpr int kSplitBinds = 1, kSplitDrawCalls = 2;
// Limits on one indirect record whose arguments the CPU has read; a value equal to the limit still
// passes. At 16777216 indices the widened list alone takes 64 MiB, so garbage arguments cannot ask
// for much more than that before conversion.
constexpr uint32_t kMaxIndirectCount = 16777216, kMaxIndirectInstances = 65536;

// Inline, as is count_primitives: every draw pays them, and their calls
// cost as much as their work.
[[gnu::always_inline]] inline void recorded_draw(uint64_t vertices) {
  RenderContext& rc = render_context();
  // Only the render thread adds to it, so a plain store is enough: no
  // locked add per draw.
  if (gpu::Counters* c = gpu::counters_if())
    c->draws.store(c->draws.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  split_count(kSplitDraws);
  rc.replay.pass_draw_count += 1;
  // The direct draws pass count times instances, while the indirect and transform-feedback draws
  // pass 0, so the pass's vertex total covers direct draws only.
  rc.replay.pass_vertex_count += vertices;
}

// Mode 14 is counted in patches: 10 vertices with a patch size of 3 give 3 primitives, and a patch
// size of 0 is taken as 1 to keep the division valid. Zero instances count as one, as they do in
// the draw calls. With rendering disabled nothing is added.
[[gnu::always_inline]] inline void count_primitives(uint32_t mode, uint32_t count, uint32_t instances) {
  RenderContext& rc = render_context();
  if (!rc.guest.render_enable) return;
  const uint64_t prims =
      mode == 14 ? count / std::max(rc.guest.patch_size, 1u) : gpu::primitives_for(static_cast<int>(mode), count);
  const uint64_t n = prims * std::max(instances, 1u);
  rc.replay.prims_generated += n;
  if (rc.replay.xfb_enabled) rc.replay.xfb_prims_written += n;
}

// Looks the frame up at each call and does not test it, so cur_frame must be set before anything
// here records.
VkCommandBuffer cmd() { return render_context().replay.cur_frame->cmd; }

// A test stand-in for the device's checkpoints, set from the test's thread.
int g_checkpoint_level = -1;
// While set, it receives the checkpoints in place of the device.
detail::CheckpointTap g_checkpoint_tap = nullptr;

// A negative override means there is none. Level 0 is a real override, which turns checkpoints off
// whatever the device facts say.
int checkpoint_level() {
  return g_checkpoint_level >= 0 ? g_checkpoint_level : render_context().replay.facts.checkpoint_level;
}

// A draw's checkpoint: the level asked inline, since draws mostly record none.
[[gnu::always_inline]] inline void draw_checkpoint(uint32_t a, uint32_t b, uint32_t c, bool indirect) {
  if (checkpoint_level() >= 2) checkpoint_draw(a, b, c, indirect);
}

// The two key strings are borrowed from the ShaderInfo objects, and a missing shader is passed as
// a null key.
void record_checkpoint(int kind, const shader_cache::ShaderInfo* a, const shader_cache::ShaderInfo* b, uint32_t x, uint32_t y, uint32_t z,
                       bool indirect) {
  const char* key_a = a ? a->key.c_str() : nullptr;
  const char* key_b = b ? b->key.c_str() : nullptr;
  if (g_checkpoint_tap) {
    g_checkpoint_tap(kind, key_a, key_b, x, y, z, indirect);
    return;
  }
  // Tested after the tap, so a test can watch checkpoints with no device installed; cmd() and
  // gpu::device() are reached only past this point.
  if (!gpu::installed()) return;
  gpu::device()->record_checkpoint(cmd(), static_cast<gfx::Device::Checkpoint>(kind), key_a, key_b, x, y, z, indirect);
}

// A normal half is its mantissa with the hidden bit 1024 set, times two to the power exponent
// minus 25: 0x3C00 has exponent 15 and mantissa 0, so 1024 * 2^-10 = 1. Exponent 0 has no hidden
// bit, and 0x0001 gives 2^-24. Infinities and NaNs become 65504, the largest finite half, with the
// sign kept, so the traced bounds stay finite.
float half_to_float(uint16_t h) {
  const uint32_t sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
  float v;
  if (exponent == 31)
    v = 65504.0f;
  else if (exponent == 0)
    v = std::ldexp(static_cast<float>(mantissa), -24);
  else
    v = std::ldexp(static_cast<float>(mantissa | 1024), static_cast<int>(exponent) - 25);
  return sign ? -v : v;
}

// The components of an attribute of the traced formats: two halves, two,
// three or four floats; 0 for the rest.
uint32_t decoded_components(uint32_t format, bool* half) {
  *half = format == 17;
  switch (format) {
    case 17: case 22: return 2;
    case 34: return 3;
    case 41: return 4;
    default: return 0;
  }
}

// The index values of a traced indexed draw, the first attributes they
// fetch, and the range each decoded attribute spans.
void trace_elements(uint32_t count, int32_t base_vertex, uint64_t index_address, uint32_t size) {
  RenderContext& rc = render_context();
  if (index_address == 0 || count == 0) return;
  // Copying only size bytes into a zeroed word widens 1- and 2-byte indices, which relies on a
  // little-endian host. It returns false when the CPU cannot read the address, and the loops below
  // then stop.
  auto index_at = [&](uint32_t i, uint32_t* out) {
    const auto* p = static_cast<const uint8_t*>(cpu_view(index_address + uint64_t{i} * size, size));
    if (!p) return false;
    uint32_t v = 0;
    std::memcpy(&v, p, size);
    *out = v;
    return true;
  };
  // Finds the bytes of attribute a for one fetched vertex, or null when the stream has no buffer,
  // the range ends too early or the CPU cannot read it. With offset 12, stride 32, index 5 and
  // base vertex -2 the position is 12 + 3 * 32 = 108. A buffer size of 0 means no end is known, so
  // the range check is left out.
  auto vertex_at = [&](uint32_t a, uint32_t index, uint64_t bytes) -> const uint8_t* {
    const VertexAttrib& attr = rc.guest.vertex_attribs[a];
    const uint32_t stream = static_cast<uint32_t>(attr.stream) & 15;
    const BufferRange& vb = rc.guest.vertex_buffers[stream];
    if (vb.address == 0) return nullptr;
    // Summed in 64 bits, so a negative base vertex gives a negative number that can be rejected
    // instead of a huge wrapped index.
    const int64_t vertex = int64_t{index} + base_vertex;
    if (vertex < 0) return nullptr;
    const uint64_t at = attr.offset + static_cast<uint64_t>(vertex) * rc.guest.vertex_streams[stream].stride;
    if (vb.size && at + bytes > vb.size) return nullptr;
    return static_cast<const uint8_t*>(cpu_view(vb.address + at, bytes));
  };
  const uint32_t attrs = std::min(rc.guest.vertex_attrib_count, 16u);
  for (uint32_t i = 0; i < std::min(count, 12u); ++i) {
    uint32_t index = 0;
    if (!index_at(i, &index)) break;
    std::string line;
    for (uint32_t a = 0; a < std::min(attrs, 3u); ++a) {
      // This dump reads 12 bytes as three floats whatever the attribute's format, and prints the
      // format number beside them. Only the bounds further down decode by format.
      const uint8_t* p = vertex_at(a, index, 12);
      if (!p) continue;
      float f[3];
      std::memcpy(f, p, 12);
      line += strf(" a%u(fmt %d)=(%g %g %g)", a, static_cast<int>(rc.guest.vertex_attribs[a].format), double(f[0]),
                   double(f[1]), double(f[2]));
    }
    logf(LogLevel::info, "nvn.trace", "      index %u:%s", index, line.c_str());
  }
  std::string bounds;
  for (uint32_t a = 0; a < attrs; ++a) {
    const uint32_t stream = static_cast<uint32_t>(rc.guest.vertex_attribs[a].stream) & 15;
    if (rc.guest.vertex_buffers[stream].address == 0) continue;
    bool half = false;
    const uint32_t n = decoded_components(rc.guest.vertex_attribs[a].format, &half);
    if (n == 0) {
      bounds += strf(" a%u(fmt %d: not decoded)", a, static_cast<int>(rc.guest.vertex_attribs[a].format));
      continue;
    }
    // The extremes start inverted, so the first value read replaces both. A component the format
    // lacks keeps them and prints as 1e+30..-1e+30, as does an attribute of which no vertex could
    // be read.
    float lo[4] = {1e30f, 1e30f, 1e30f, 1e30f}, hi[4] = {-1e30f, -1e30f, -1e30f, -1e30f};
    // Longer draws are traced by their first 20000 indices only, so their printed bounds may be
    // narrower than the real ones.
    for (uint32_t i = 0; i < std::min(count, 20000u); ++i) {
      uint32_t index = 0;
      if (!index_at(i, &index)) break;
      const uint8_t* p = vertex_at(a, index, half ? 2 * n : 4 * n);
      if (!p) continue;
      for (uint32_t k = 0; k < n; ++k) {
        float v;
        if (half) {
          uint16_t h;
          std::memcpy(&h, p + 2 * k, 2);
          v = half_to_float(h);
        } else {
          std::memcpy(&v, p + 4 * k, 4);
        }
        lo[k] = std::min(lo[k], v);
        hi[k] = std::max(hi[k], v);
      }
    }
    bounds += strf(" a%u[%g..%g, %g..%g, %g..%g, %g..%g]", a, double(lo[0]), double(hi[0]), double(lo[1]),
                   double(hi[1]), double(lo[2]), double(hi[2]), double(lo[3]), double(hi[3]));
  }
  logf(LogLevel::info, "nvn.trace", "    bounds:%s", bounds.c_str());
}

// low and high split a 64-bit address over two 32-bit checkpoint words: 0x123456789 becomes
// 0x23456789 and 0x1.
uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// Uploads a converted list and draws it; false when nothing was drawn.
bool draw_list(const std::vector<uint32_t>& list, uint32_t instances, int32_t vertex_offset, uint32_t first_instance) {
  // Conversion can leave nothing, for example three vertices drawn as quads. Stopping here avoids
  // a zero-sized upload, and the false result keeps the caller from counting a draw.
  if (list.empty()) return false;
  // Aligned to 4 because Vulkan wants the offset of an index buffer to be a multiple of the index
  // size, here 32 bits.
  const gpu::UploadSlice up = render_context().replay.cur_frame->upload(list.size() * 4, 4);
  if (!up.buffer || !up.ptr) return false;
  std::memcpy(up.ptr, list.data(), list.size() * 4);
  bind_index_buffer(cmd(), up.buffer, up.offset, VK_INDEX_TYPE_UINT32);
  split_count(kSplitDrawCalls);
  // The vertex offset is left to the GPU to add, so the list holds the guest's index values
  // without the base vertex. Zero instances are drawn as one.
  vkCmdDrawIndexed(cmd(), static_cast<uint32_t>(list.size()), std::max(instances, 1u), 0, vertex_offset,
                   first_instance);
  return true;
}

// The indices at `address`, widened; empty when the CPU cannot read them.
bool read_indices(uint64_t address, uint32_t count, uint32_t size, std::vector<uint32_t>* out) {
  // The whole range must be readable at once. On failure the output vector is left as it was, so
  // callers must test the result and not the list.
  const auto* p = static_cast<const uint8_t*>(cpu_view(address, uint64_t{count} * size));
  if (!p) return false;
  out->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = 0;
    if (size == 1) {
      v = p[i];
    } else if (size == 2) {
      uint16_t h;
      std::memcpy(&h, p + 2ull * i, 2);
      v = h;
    } else {
      std::memcpy(&v, p + 4ull * i, 4);
    }
    (*out)[i] = v;
  }
  return true;
}

// A type the map gives no size for is read as 32-bit, so the callers never scale an offset or a
// length by zero.
uint32_t index_size(int32_t type) {
  const uint32_t s = gpu::index_size_bytes(type);
  return s == 0 ? 4 : s;
}

// The flag belongs to the caller, which keeps one static flag for each message.
void log_first(bool* done, const char* tag, const std::string& line) {
  if (*done) return;
  *done = true;
  logf(LogLevel::info, tag, "%s", line.c_str());
}

// Indirect quads whose arguments only the GPU knows: a 1x1x1 dispatch
// makes the indexed record that draws them from a shared index buffer.
constexpr uint64_t kQuadIndexBytes = 1572864;  // 65,536 quads of six u32
// tried latches the first attempt whatever its outcome, so a failed setup is not repeated at every
// draw. ready means all the objects exist. filled means the copy into the index buffer has been
// recorded, not that the GPU has run it.
struct QuadArgs {
  bool tried = false, ready = false, filled = false;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  gfx::Buffer indices;
  uint64_t align = 16;
  uint64_t draws = 0;
} g_quads;

// Builds the compute objects at the first draw that needs them and answers from the latch
// afterwards. If a step fails, the handles already made stay in g_quads until quad_args_shutdown
// destroys them.
bool quad_args_ready() {
  if (g_quads.tried) return g_quads.ready;
  g_quads.tried = true;
  const VkDevice dev = gpu::vkdev();
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(gpu::device()->physical, &props);
  // The device limit is a power of two, so the larger of it and 16 satisfies both.
  g_quads.align = std::max<uint64_t>(props.limits.minStorageBufferOffsetAlignment, 16);
  VkDescriptorSetLayoutBinding b[2] = {};
  for (uint32_t i = 0; i < 2; ++i) b[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo sl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  sl.bindingCount = 2;
  sl.pBindings = b;
  // Four bytes of push constant: the word at which the guest's arguments begin inside the bound
  // range.
  const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
  VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mi.codeSize = sizeof kQuadArgsComp;
  mi.pCode = kQuadArgsComp;
  VkShaderModule module = VK_NULL_HANDLE;
  bool made = vkCreateDescriptorSetLayout(dev, &sl, nullptr, &g_quads.set_layout) == VK_SUCCESS;
  if (made) {
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &g_quads.set_layout;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &push;
    made = vkCreatePipelineLayout(dev, &pl, nullptr, &g_quads.layout) == VK_SUCCESS &&
           vkCreateShaderModule(dev, &mi, nullptr, &module) == VK_SUCCESS;
  }
  if (!made) {
    logf(LogLevel::warning, kDrawOpsTag, "indirect quads: the argument shader could not be made: those draws take the CPU path");
    return false;
  }
  VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = module;
  ci.stage.pName = "main";
  ci.layout = g_quads.layout;
  if (vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &ci, nullptr, &g_quads.pipeline) != VK_SUCCESS)
    g_quads.pipeline = VK_NULL_HANDLE;
  // Vulkan lets a shader module go as soon as pipeline creation has returned, whether that
  // succeeded or not.
  vkDestroyShaderModule(dev, module, nullptr);
  if (!g_quads.pipeline ||
      gpu::device()->create_buffer(kQuadIndexBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              gfx::MemoryUse::DeviceLocal, &g_quads.indices, "nvn quad indices") != VK_SUCCESS) {
    // Cleared so that quad_args_shutdown, which tests this handle, does not try to destroy a
    // buffer that was never made.
    g_quads.indices = {};
    logf(LogLevel::warning, kDrawOpsTag,
         "indirect quads: the argument pipeline or the quad index buffer could not be made: those draws take the CPU "
         "path");
    return false;
  }
  g_quads.ready = true;
  logf(LogLevel::info, kDrawOpsTag,
       "indirect quads whose arguments the GPU writes: made into an indexed indirect draw on the GPU ([nvn] "
       "indirect_quads_gpu)");
  return true;
}

// False: the draw goes on by the CPU path.
bool gpu_quad_draw(const P_DrawIndirect& d) {
  RenderContext& rc = render_context();
  // Each false return in this function comes before its first own command, so the caller can still
  // take another route. Once the pass has been ended, it returns true on every path.
  const gpu::BufRef src = held_or_pool(d.argument_address, 16, kWhyIndirect, false);
  // The shader is given the position of the arguments in 32-bit words, so an offset that is not a
  // multiple of 4 cannot be expressed.
  if (!src.buffer || src.offset % 4 != 0) return false;
  gpu::Frame& f = *rc.replay.cur_frame;
  // Room for one indexed indirect record of five words, made from the four words of the guest's
  // non-indexed record.
  const gpu::UploadSlice made = f.upload(20, g_quads.align);
  if (!made.buffer) return false;
  const VkDescriptorSet set = f.alloc_set(g_quads.set_layout);
  if (!set) return false;
  // A storage buffer descriptor must start at an aligned offset, so the binding starts at the
  // boundary below the arguments and the rest is passed along. With align 64 and offset 200, base
  // is 192 and remainder is 8; the bound range is 24 bytes and the pushed word is 2.
  const uint64_t base = src.offset / g_quads.align * g_quads.align;
  const uint64_t remainder = src.offset - base;
  if (!g_quads.filled) {
    const gpu::UploadSlice staging = f.staging(kQuadIndexBytes);
    if (!staging.buffer || !staging.ptr) return false;
    auto* q = static_cast<uint32_t*>(staging.ptr);
    // Each quad of four vertices becomes two triangles that share its first and third corner: quad
    // 1 gives 4, 5, 6 and 4, 6, 7. The pattern does not depend on the draw, so one buffer serves
    // them all and is filled once.
    for (uint32_t i = 0; i < 65536; ++i, q += 6) {
      q[0] = 4 * i;
      q[1] = 4 * i + 1;
      q[2] = 4 * i + 2;
      q[3] = 4 * i;
      q[4] = 4 * i + 2;
      q[5] = 4 * i + 3;
    }
    // Vulkan does not allow a buffer copy inside a render pass.
    end_pass(false, replay::PassEnd::Other);
    const VkBufferCopy copy{staging.offset, 0, kQuadIndexBytes};
    vkCmdCopyBuffer(cmd(), staging.buffer, g_quads.indices.buffer, 1, &copy);
    g_quads.filled = true;
  }
  VkDescriptorBufferInfo infos[2] = {{src.buffer, base, 16 + remainder}, {made.buffer, made.offset, 20}};
  VkWriteDescriptorSet w[2] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w[i].dstSet = set;
    w[i].dstBinding = i;
    w[i].descriptorCount = 1;
    w[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w[i].pBufferInfo = &infos[i];
  }
  vkUpdateDescriptorSets(gpu::vkdev(), 2, w, 0, nullptr);
  // A dispatch has to be recorded outside a render pass too, and on draws after the first the copy
  // branch has not ended it. The barrier that follows separates the dispatch from the index copy
  // and from earlier writes of the arguments; the one after the dispatch separates its output from
  // the draw that reads it.
  end_pass(false, replay::PassEnd::Other);
  gpu::memory_barrier(cmd());
  vkCmdBindPipeline(cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, g_quads.pipeline);
  vkCmdBindDescriptorSets(cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, g_quads.layout, 0, 1, &set, 0, nullptr);
  const uint32_t word = static_cast<uint32_t>(remainder / 4);
  vkCmdPushConstants(cmd(), g_quads.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &word);
  vkCmdDispatch(cmd(), 1, 1, 1);
  gpu::memory_barrier(cmd());
  rc.replay.bound_pipeline = VK_NULL_HANDLE;
  // The compute bind took the descriptor and pipeline slots of the
  // command buffer; the draw binds its own again.
  rc.replay.draw_dirty = kDrawDirtyAll;

  VkPrimitiveTopology topology;
  if (!begin_draw(static_cast<int32_t>(d.mode), false, 0, &topology)) {
    // Still true: the draw has been dealt with by being skipped. Returning false would send it
    // through the other routes and begin it a second time.
    count_skipped_draw();
    return true;
  }
  bind_index_buffer(cmd(), g_quads.indices.buffer, 0, VK_INDEX_TYPE_UINT32);
  checkpoint_draw(low(d.argument_address), high(d.argument_address), 1, true);
  split_count(kSplitDrawCalls);
  vkCmdDrawIndexedIndirect(cmd(), made.buffer, made.offset, 1, 20);
  g_quads.draws += 1;
  // True only for powers of two, so the message appears at draws 1, 2, 4, 8 and so on, not at each
  // one.
  if ((g_quads.draws & (g_quads.draws - 1)) == 0)
    logf(LogLevel::info, kDrawOpsTag, "indirect quads drawn with GPU-made arguments: %llu so far",
         static_cast<unsigned long long>(g_quads.draws));
  recorded_draw(0);
  return true;
}

}  // namespace

// Each handle is tested by itself because setup may have stopped halfway. Nothing here waits for
// the GPU, so the caller must make sure that no pending work still uses these objects. The reset
// also clears tried, so a later draw may build them again.
void quad_args_shutdown() {
  if (gpu::installed()) {
    const VkDevice dev = gpu::vkdev();
    if (g_quads.pipeline) vkDestroyPipeline(dev, g_quads.pipeline, nullptr);
    if (g_quads.layout) vkDestroyPipelineLayout(dev, g_quads.layout, nullptr);
    if (g_quads.set_layout) vkDestroyDescriptorSetLayout(dev, g_quads.set_layout, nullptr);
    if (g_quads.indices.buffer) gpu::device()->destroy_buffer(g_quads.indices);
  }
  g_quads = QuadArgs{};
}

// Works on index values, so indexed draws and plain vertex ranges share it. Vertices left over
// from an incomplete quad or strip step are dropped, and the order of the corners keeps each
// quad's two triangles facing the same way.
std::vector<uint32_t> convert_prim_indices(int conversion, const std::vector<uint32_t>& in) {
  std::vector<uint32_t> out;
  const size_t n = in.size();
  const uint32_t* s = in.data();
  switch (conversion) {
    // The loop becomes a strip that returns to its start: 5, 6, 7 gives 5, 6, 7, 5. Empty input
    // leaves early because there is no first index to repeat.
    case gpu::kPrimLineLoop:
      if (n == 0) return out;
      out.resize(n + 1);
      std::memcpy(out.data(), s, n * 4);
      out[n] = s[0];
      return out;
    case gpu::kPrimQuads: {
      // The division comes first so that only whole quads get room: 10 indices give 2 quads and 12
      // outputs, the same number the loop below writes.
      out.resize(n / 4 * 6);
      uint32_t* d = out.data();
      for (size_t q = 0; q + 3 < n; q += 4, d += 6) {
        d[0] = s[q];
        d[1] = s[q + 1];
        d[2] = s[q + 2];
        d[3] = s[q];
        d[4] = s[q + 2];
        d[5] = s[q + 3];
      }
      return out;
    }
    case gpu::kPrimQuadStrip: {
      // Each pair of vertices after the first pair adds a quad: 7 indices give 5 / 2 = 2 quads, or
      // 12 outputs. Without the test for 4, n - 2 would wrap around for fewer than two indices and
      // ask for an enormous list.
      out.resize(n >= 4 ? (n - 2) / 2 * 6 : 0);
      uint32_t* d = out.data();
      for (size_t i = 0; i + 3 < n; i += 2, d += 6) {
        d[0] = s[i];
        d[1] = s[i + 1];
        d[2] = s[i + 2];
        // The second triangle runs 2, 1, 3 and not 1, 2, 3, which would reverse its winding
        // against the first one and let face culling drop half of the quad.
        d[3] = s[i + 2];
        d[4] = s[i + 1];
        d[5] = s[i + 3];
      }
      return out;
    }
    case gpu::kPrimPolygon: {
      // Below three vertices there is no triangle, and n - 2 could wrap. Otherwise the polygon is
      // fanned around its first vertex: five vertices give 0 1 2, 0 2 3 and 0 3 4.
      if (n < 3) return out;
      out.resize((n - 2) * 3);
      uint32_t* d = out.data();
      for (size_t i = 0; i + 2 < n; ++i, d += 3) {
        d[0] = s[0];
        d[1] = s[i + 1];
        d[2] = s[i + 2];
      }
      return out;
    }
    default:
      return in;
  }
}

void bind_index_buffer(VkCommandBuffer cmd, VkBuffer buffer, uint64_t offset, VkIndexType type) {
  const bool coalesce = bind_coalesce_on();
  auto& b = render_context().replay.bound_index;
  // The comparison does not include the command buffer. The remembered binding therefore has to be
  // forgotten, by clearing set, whenever recording moves to a new one, or a needed bind would be
  // left out.
  if (coalesce && b.set && b.buffer == buffer && b.offset == offset && b.type == type) {
    split_count(kSplitSkipped);
    return;
  }
  if (coalesce) {
    b.buffer = buffer;
    b.offset = offset;
    b.type = type;
    b.set = true;
  }
  split_count(kSplitBinds);
  vkCmdBindIndexBuffer(cmd, buffer, offset, type);
}

// Apart from the plain draw, so that its list does not weigh on every draw.
[[gnu::noinline]] static void draw_converted_arrays(int conversion, uint32_t first, uint32_t count,
                                                    uint32_t base_instance, uint32_t instances) {
  // The first vertex is written into the indices and the vertex offset stays 0: first 10 and count
  // 4 as quads draw 10, 11, 12, 10, 12, 13. The draw is recorded with the guest's vertex count,
  // not with the length of the converted list.
  std::vector<uint32_t> list(count);
  for (uint32_t i = 0; i < count; ++i) list[i] = first + i;
  if (draw_list(convert_prim_indices(conversion, list), instances, 0, base_instance))
    recorded_draw(uint64_t{count} * std::max(instances, 1u));
}

void do_draw_arrays(uint32_t mode, uint32_t first, uint32_t count, uint32_t base_instance, uint32_t instances) {
  RenderContext& rc = render_context();
  count_primitives(mode, count, instances);
  // Every draw route sets this before beginning the draw, so no value from an earlier draw
  // remains; the indirect and transform-feedback draws set 0.
  rc.replay.draw_base_instance = static_cast<int32_t>(base_instance);
  VkPrimitiveTopology topology;
  if (!begin_draw_inline(static_cast<int32_t>(mode), false, 0, &topology)) return count_skipped_draw();
  draw_checkpoint(count, std::max(instances, 1u), 0, false);
  const int conversion = gpu::prim_conversion(static_cast<int>(mode));
  if (conversion == gpu::kPrimNone) [[likely]] {
    if (rc.replay.tracing)
      logf(LogLevel::info, "nvn.trace", "    vertices %u instances %u first %u", count, instances, first);
    split_count(kSplitDrawCalls);
    vkCmdDraw(cmd(), count, std::max(instances, 1u), first, base_instance);
    recorded_draw(uint64_t{count} * std::max(instances, 1u));
    return;
  }
  draw_converted_arrays(conversion, first, count, base_instance, instances);
}

void do_draw_elements(uint32_t mode, uint32_t index_type, uint32_t count, uint32_t instances, int32_t base_vertex,
                      uint32_t base_instance, uint64_t index_address) {
  RenderContext& rc = render_context();
  const PoolReason reason(2);
  count_primitives(mode, count, instances);
  rc.replay.draw_base_instance = static_cast<int32_t>(base_instance);
  VkPrimitiveTopology topology;
  if (!begin_draw_inline(static_cast<int32_t>(mode), true, static_cast<int32_t>(index_type), &topology))
    return count_skipped_draw();
  if (rc.replay.tracing) {
    logf(LogLevel::info, "nvn.trace",
         "    indexed: count %u type %d instances %u base_vertex %d base_instance %u index address %llx", count,
         static_cast<int>(index_type), instances, base_vertex, base_instance,
         static_cast<unsigned long long>(index_address));
    trace_elements(count, base_vertex, index_address, index_size(static_cast<int32_t>(index_type)));
  }
  draw_checkpoint(count, std::max(instances, 1u), 0, false);
  const int conversion = gpu::prim_conversion(static_cast<int>(mode));
  const uint32_t size = index_size(static_cast<int32_t>(index_type));
  const uint64_t vertices = uint64_t{count} * std::max(instances, 1u);
  // One-byte indices fail this test even when the primitive needs no conversion, and are widened
  // to 32 bits on the CPU below.
  if (conversion == gpu::kPrimNone && size > 1) {
    const gpu::BufRef r = held_or_pool(index_address, uint64_t{count} * size, kWhyDrawRead, true);
    if (!r.buffer) {
      gpu::note_unsupported("indexed draw: the index buffer is outside every pool");
      return count_skipped_draw();
    }
    // The GPU would read past the buffer's end: invalid, and whatever lies
    // there is no index.
    if (!r.covered) {
      gpu::note_unsupported("indexed draw: the indices run past the end of their pool");
      return count_skipped_draw();
    }
    bind_index_buffer(cmd(), r.buffer, r.offset, gpu::vk_index_type(static_cast<int>(index_type)));
    split_count(kSplitDrawCalls);
    vkCmdDrawIndexed(cmd(), count, std::max(instances, 1u), 0, base_vertex, base_instance);
    recorded_draw(vertices);
    return;
  }
  // The CPU reads the indices only where they are the pool's own bytes: not
  // past its end and not while a GPU write of them may be pending.
  std::vector<uint32_t> list;
  if (!read_indices(index_address, count, size, &list)) {
    gpu::note_unsupported("indexed draw conversion: the indices are not readable by the CPU");
    return count_skipped_draw();
  }
  // Only the indices are rearranged here; the base vertex is still handed to the GPU through
  // draw_list.
  if (conversion != gpu::kPrimNone) list = convert_prim_indices(conversion, list);
  if (draw_list(list, instances, base_vertex, base_instance)) recorded_draw(vertices);
}

// On a driver that drops the index buffer's offset in indexed indirect
// draws, arguments the CPU can read are drawn through the CPU path instead;
// ones the GPU writes still go to the driver.
static bool offset_would_be_lost(const P_DrawIndirect& d, uint64_t tight) {
  if (!render_context().replay.facts.indirect_ignores_index_offset) return false;
  const gpu::BufRef idx = gpu::resolve_buffer(d.index_address, 4);
  // With the index buffer at offset 0 a driver that ignores the offset loses nothing, so the
  // native route stays open.
  if (!idx.buffer || idx.offset == 0) return false;
  const bool multi = d.multi != 0 && d.count_address;
  const uint64_t stride = d.stride ? d.stride : tight;
  // The last record needs only its own bytes, not a full stride: three records of 20 bytes at
  // stride 32 span 20 + 64 = 84. Raising max_draws to at least 1 keeps the subtraction from
  // wrapping.
  const uint64_t bytes = tight + stride * (multi ? std::max(d.max_draws, 1u) - 1 : 0);
  if (gpu::out_overlaps(d.argument_address, bytes) || !cpu_view(d.argument_address, bytes)) return false;
  if (multi && (gpu::out_overlaps(d.count_address, 4) || !cpu_view(d.count_address, 4))) return false;
  static bool first = false;
  log_first(&first, kDrawOpsTag,
            "replay: indexed indirect draws whose index buffer starts inside its pool are drawn through the CPU "
            "(the driver drops the index buffer's offset in indirect draws)");
  return true;
}

void do_draw_indirect(const P_DrawIndirect& d) {
  RenderContext& rc = render_context();
  const PoolReason reason(6);
  rc.replay.draw_base_instance = 0;
  const int conversion = gpu::prim_conversion(static_cast<int>(d.mode));
  // A negative index type marks a draw without indices. It also decides the record size: 20 bytes
  // for an indexed record and 16 for a plain one, which stands in as the stride when the guest
  // gives none.
  const bool indexed = d.index_type >= 0;
  const uint64_t tight = indexed ? 20 : 16;
  const bool multi = d.multi != 0;
  static const bool quads_gpu = setting(keys::kNvnIndirectQuadsGpu);
  // The order of these tests matters. The GPU route is only for arguments the CPU cannot read;
  // quad_args_ready creates its objects only once all the cheaper tests have passed, and
  // gpu_quad_draw comes last because it records commands.
  if (conversion == gpu::kPrimQuads && !indexed && !multi && quads_gpu && rc.guest.render_enable &&
      rc.guest.stage_shaders[0] && !cpu_view(d.argument_address, 16) && quad_args_ready() && gpu_quad_draw(d))
    return;
  VkPrimitiveTopology topology;
  if (!begin_draw(static_cast<int32_t>(d.mode), indexed, indexed ? d.index_type : 0, &topology))
    return count_skipped_draw();
  // 8-bit indices on a device without that index type must take the CPU path, which widens them.
  const bool narrow = indexed && index_size(d.index_type) == 1 && !rc.replay.facts.index_type_uint8;
  // Without a GPU draw count the count is read on the CPU.
  const bool gpu_count = !(multi && d.count_address) || rc.replay.facts.draw_indirect_count;
  if (conversion == gpu::kPrimNone && !narrow && gpu_count && !(indexed && offset_would_be_lost(d, tight))) {
    static bool first = false, first8 = false;
    log_first(&first, kDrawOpsTag,
              strf("replay: indirect draw (first): mode %u, %s%s", d.mode, indexed ? "indexed" : "arrays",
                   multi ? ", multi-draw" : ""));
    if (indexed && index_size(d.index_type) == 1)
      log_first(&first8, kDrawOpsTag, "replay: indirect draw with 8-bit indices (first): VK_EXT_index_type_uint8");
    // An upper bound for sizing the argument range, since the GPU reads the true count later. It
    // is at least 1 because n - 1 below is unsigned. A multi-draw without a count address draws a
    // single record.
    const uint32_t n = multi && d.count_address ? std::max(d.max_draws, 1u) : 1;
    const uint64_t stride = d.stride ? d.stride : tight;
    const gpu::BufRef args = held_or_pool(d.argument_address, tight + stride * (n - 1), kWhyIndirect, false);
    if (!args.buffer) {
      gpu::note_unsupported("indirect draw: the arguments are outside every pool");
      return count_skipped_draw();
    }
    if (indexed) {
      // With pool copy the shadow holds only the pages binds touched: every
      // index the draw may reach is made current, not just its first four bytes.
      const uint64_t span = gpu::pool_copy_on() ? indirect_index_span(d) : 0;
      const gpu::BufRef idx = gpu::resolve_buffer(d.index_address, 4);
      if (!idx.buffer) {
        gpu::note_unsupported("indexed draw: the index buffer is outside every pool");
        return count_skipped_draw();
      }
      if (span) gpu::pool_copy_touch(d.index_address, span);
      bind_index_buffer(cmd(), idx.buffer, idx.offset, gpu::vk_index_type(d.index_type));
    }
    checkpoint_draw(low(d.argument_address), high(d.argument_address), n, true);
    split_count(kSplitDrawCalls);
    if (!(multi && d.count_address)) {
      if (indexed)
        vkCmdDrawIndexedIndirect(cmd(), args.buffer, args.offset, 1, static_cast<uint32_t>(tight));
      else
        vkCmdDrawIndirect(cmd(), args.buffer, args.offset, 1, static_cast<uint32_t>(tight));
    } else {
      const gpu::BufRef count = held_or_pool(d.count_address, 4, kWhyIndirect, false);
      if (!count.buffer) {
        gpu::note_unsupported("indirect draw: the draw count is outside every pool");
        return count_skipped_draw();
      }
      if (indexed)
        vkCmdDrawIndexedIndirectCount(cmd(), args.buffer, args.offset, count.buffer, count.offset, d.max_draws,
                                      static_cast<uint32_t>(stride));
      else
        vkCmdDrawIndirectCount(cmd(), args.buffer, args.offset, count.buffer, count.offset, d.max_draws,
                               static_cast<uint32_t>(stride));
    }
    recorded_draw(0);
    return;
  }

  static bool first_cpu = false;
  log_first(&first_cpu, kDrawOpsTag,
            strf("replay: indirect draw by CPU index conversion (first): mode %u, %s, index size %u, %s", d.mode,
                 indexed ? "indexed" : "arrays", indexed ? index_size(d.index_type) : 0u,
                 multi ? "multi-draw" : "single"));
  const uint64_t stride = d.stride > 0 ? d.stride : tight;
  uint32_t n = 1;
  if (multi && d.count_address) {
    const void* c = cpu_view(d.count_address, 4);
    if (!c) {
      gpu::note_unsupported("indirect draw conversion: the draw count is not readable by the CPU (written by the GPU)");
      return count_skipped_draw();
    }
    uint32_t value;
    std::memcpy(&value, c, 4);
    // The guest's own maximum caps the count, as it does in the Vulkan count draws. A count of 0
    // leaves the loop unentered, and the draw is counted as skipped.
    n = std::min(value, d.max_draws);
  }
  bool any = false;
  const uint32_t size = indexed ? index_size(d.index_type) : 0;
  for (uint32_t i = 0; i < n; ++i) {
    const void* a = cpu_view(d.argument_address + i * stride, tight);
    if (!a) {
      gpu::note_unsupported("indirect draw conversion: the arguments are not readable by the CPU (written by the GPU)");
      // An unreadable record ends the whole loop, while an empty or implausible one is only passed
      // over. Records already drawn stay drawn.
      break;
    }
    // A plain record holds count, instances, first vertex and first instance. An indexed one holds
    // count, instances, first index, vertex offset and first instance, so word 3 changes its
    // meaning and the first instance moves to word 4.
    uint32_t w[5] = {};
    std::memcpy(w, a, tight);
    const uint32_t count = w[0], instances = w[1];
    if (count == 0 || instances == 0) continue;
    if (count > kMaxIndirectCount || instances > kMaxIndirectInstances) {
      gpu::note_unsupported("indirect draw conversion: implausible arguments (stale guest memory?)");
      continue;
    }
    std::vector<uint32_t> list;
    int32_t vertex_offset = 0;
    uint32_t first_instance = w[3];
    if (indexed) {
      // The first index is applied to the address, not to the draw: first index 6 with 2-byte
      // indices starts reading 12 bytes in.
      if (!read_indices(d.index_address + uint64_t{w[2]} * size, count, size, &list)) {
        gpu::note_unsupported("indirect draw conversion: the indices are not readable by the CPU (written by the GPU)");
        break;
      }
      vertex_offset = static_cast<int32_t>(w[3]);
      first_instance = w[4];
    } else {
      list.resize(count);
      for (uint32_t k = 0; k < count; ++k) list[k] = w[2] + k;
    }
    // Primitives are counted for each record from the guest's count, before conversion changes the
    // length of the list.
    count_primitives(d.mode, count, instances);
    if (conversion != gpu::kPrimNone) list = convert_prim_indices(conversion, list);
    checkpoint_draw(count, instances, 0, false);
    if (draw_list(list, instances, vertex_offset, first_instance)) any = true;
  }
  // However many records were drawn, the guest's call counts as one draw, or as one skipped draw
  // if none was.
  if (any)
    recorded_draw(0);
  else
    count_skipped_draw();
}

void do_draw_xfb(uint32_t mode, uint64_t control) {
  RenderContext& rc = render_context();
  static bool first = false;
  log_first(&first, "nvn.xfb",
            strf("replay: transform feedback draw (first): mode %u control %llx", mode,
                 static_cast<unsigned long long>(control)));
  if (!rc.guest.render_enable) return;
  if (!rc.replay.facts.transform_feedback) {
    gpu::note_unsupported("DrawTransformFeedback (the device has no VK_EXT_transform_feedback)");
    return count_skipped_draw();
  }
  const auto slot = rc.replay.xfb_slots.find(control);
  // Evaluated left to right: the slot is used only after the lookup has succeeded, and its limit
  // of 256 is checked before it indexes the table of valid counters.
  if (slot == rc.replay.xfb_slots.end() || !rc.replay.xfb_counter_buffer.buffer || slot->second >= 256 ||
      !rc.replay.xfb_counter_valid[slot->second]) {
    if (rc.replay.tracing)
      logf(LogLevel::info, "nvn.trace", "DrawTransformFeedback control %llx: the section wrote nothing",
           static_cast<unsigned long long>(control));
    return count_skipped_draw();
  }
  if (gpu::prim_conversion(static_cast<int>(mode)) != gpu::kPrimNone) {
    gpu::note_unsupported("DrawTransformFeedback of a quad/polygon/line-loop primitive");
    return;
  }
  // The counter is read as a draw argument, so the barrier goes between the work that wrote it and
  // this draw. The pass is ended first to put the barrier outside it, and begin_draw_inline must
  // come afterwards.
  end_pass(false, replay::PassEnd::Other);
  gpu::memory_barrier(cmd());
  rc.replay.draw_base_instance = 0;
  VkPrimitiveTopology topology;
  if (!begin_draw_inline(static_cast<int32_t>(mode), false, 0, &topology)) return count_skipped_draw();
  // Vulkan divides the captured byte count by this stride to get the vertices: 96 bytes at stride
  // 32 draw 3. The stream of the key's first attribute is preferred, then the first stream with a
  // stride that is not 0; a stride of 0 could not be divided by.
  uint64_t stride =
      rc.replay.key_attrib_count ? rc.guest.vertex_streams[rc.replay.key_attrib_bindings[0] & 15].stride : 0;
  for (uint32_t i = 0; i < 16 && stride == 0; ++i) stride = rc.guest.vertex_streams[i].stride;
  if (stride == 0) {
    gpu::note_unsupported("DrawTransformFeedback with no vertex stream stride");
    return count_skipped_draw();
  }
  checkpoint_draw(low(control), high(control), 1, true);
  split_count(kSplitDrawCalls);
  // One instance is drawn. Counters lie 16 bytes apart in the buffer, so slot 3 is read at offset
  // 48.
  vkCmdDrawIndirectByteCountEXT(cmd(), 1, 0, rc.replay.xfb_counter_buffer.buffer, slot->second * 16ull, 0,
                                static_cast<uint32_t>(stride));
  recorded_draw(0);
}

void checkpoint_draw(uint32_t a, uint32_t b, uint32_t c, bool indirect) {
  RenderContext& rc = render_context();
  if (checkpoint_level() >= 2)
    record_checkpoint(2, rc.guest.stage_shaders[0], rc.guest.stage_shaders[1], a, b, c, indirect);
}

void checkpoint_dispatch(const shader_cache::ShaderInfo* cs, uint32_t a, uint32_t b, uint32_t c, bool indirect) {
  // Dispatches are recorded from level 1 and draws from level 2, so level 1 gives a trail of
  // dispatches alone.
  if (checkpoint_level() >= 1) record_checkpoint(1, cs, nullptr, a, b, c, indirect);
}

void detail::set_checkpoint_tap(int level, CheckpointTap tap) {
  // Passing a null tap restores the device's own level, whatever level comes with it.
  g_checkpoint_level = tap ? level : -1;
  g_checkpoint_tap = tap;
}

// Measures how many bytes from the index address the draw may read: the furthest end over all its
// records, not their sum. With 2-byte indices, first 6 and count 36 end at 84, first 100 and count
// 12 end at 224, and the result is 224. It is 0 when the readable arguments draw nothing.
uint64_t indirect_index_span(const P_DrawIndirect& d) {
  const PoolReason reason(6);
  const uint64_t s = index_size(d.index_type);
  const uint64_t t = d.stride ? d.stride : 20;
  uint64_t n = 1;
  bool known = true;
  if (d.multi && d.count_address) {
    // Bytes that overlap GPU output are treated as unknown even if the CPU could view them, since
    // the view might not hold the final values.
    const void* c = gpu::out_overlaps(d.count_address, 4) ? nullptr : cpu_view(d.count_address, 4);
    if (!c) {
      known = false;
    } else {
      uint32_t v;
      std::memcpy(&v, c, 4);
      n = std::min<uint64_t>(d.max_draws, v);
      if (n == 0) return 0;
    }
  }
  if (known) {
    // n is at least 1 here, because a count of 0 has already returned, so the subtraction cannot
    // wrap.
    const uint64_t bytes = t * (n - 1) + 20;
    const auto* a = gpu::out_overlaps(d.argument_address, bytes)
                        ? nullptr
                        : static_cast<const uint8_t*>(cpu_view(d.argument_address, bytes));
    if (a) {
      uint64_t span = 0;
      for (uint64_t i = 0; i < n; ++i) {
        uint32_t w[5];
        std::memcpy(w, a + i * t, 20);
        if (w[0] == 0 || w[1] == 0) continue;
        // One implausible record casts doubt on the others as well, so the partial span is given
        // up for the fallback.
        if (w[0] > kMaxIndirectCount || w[1] > kMaxIndirectInstances) {
          known = false;
          break;
        }
        span = std::max(span, s * (uint64_t{w[2]} + w[0]));
      }
      if (known) return span;
    }
  }
  // Reached when the count or the arguments could not be read or believed. The resolved range is
  // used if it is covered and not empty, otherwise a fixed 1 MiB.
  const gpu::BufRef r = gpu::resolve_buffer(d.index_address, 1);
  return r.covered && r.range != 0 ? r.range : 1048576;
}

}  // namespace zolt::nvn::replay
