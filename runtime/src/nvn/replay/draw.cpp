// Draw preparation: the NVN state the lists bound, turned into the pass,
// pipeline, dynamic state, descriptor sets and vertex buffers of one draw,
// or the reason it cannot be drawn.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_set>

#include "core/config.h"
#include "core/log.h"
#include "nvn/gpu/key_checker.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/format_table.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/prepare.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/resolve.h"
#include "nvn/replay/sets.h"
#include "nvn/replay/support.h"
#include "nvn/replay/tess.h"
#include "nvn/replay/draw.h"
#include "nvn/replay/repeat_draw.h"
#include "nvn/replay/dump_seams.h"
#include "nvn/replay/feedback.h"
#include "nvn/gpu/pool_mirror.h"
#include "nvn/replay/texture_calls.h"
#include "nvn/replay/upscale_hooks.h"
#include "nvn/replay/upscale_seams.h"
#include "nvn/shader_cache/record.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::replay {

namespace {

constexpr const char* kDrawTag = "nvn.replay";
constexpr int kRpSets = 1, kRpPrep = 5, kRpPass = 6, kRpPipe = 7, kRpDyn = 8, kRpVb = 9;
constexpr int kSplitBinds = 1, kSplitMerged = 11;
constexpr int32_t kPatches = 14;
constexpr int32_t kTriangleFan = 6;

uint64_t steady_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The numbers are VkFormat values, for example 98 and 99 for the unsigned and signed single 32-bit
// formats.
bool integer_format(uint32_t f) {
  switch (f) {
    case 13: case 14: case 20: case 21: case 27: case 28: case 41: case 42:
    case 62: case 63: case 68: case 69: case 74: case 75: case 81: case 82:
    case 88: case 89: case 95: case 96: case 98: case 99: case 101: case 102:
    case 104: case 105: case 107: case 108:
      return true;
    default:
      return false;
  }
}

// The 8-bit, 16-bit and 10:10:10:2 integer formats have a scaled twin two
// values below; the transform-feedback variant reads them as floats.
bool has_scaled_twin(uint32_t f) {
  // For example 41, R8G8B8A8_UINT, becomes 39, R8G8B8A8_USCALED. The 32-bit integer formats are
  // absent because Vulkan has no scaled form of them.
  switch (f) {
    case 13: case 14: case 20: case 21: case 27: case 28: case 41: case 42:
    case 68: case 69: case 74: case 75: case 81: case 82: case 88: case 89:
    case 95: case 96:
      return true;
    default:
      return false;
  }
}

// Reads a signed decimal number up to its first non-digit; none reads 0.
int64_t leading_number(const std::string& s, size_t at) {
  bool negative = false;
  if (at < s.size() && (s[at] == '-' || s[at] == '+')) negative = s[at++] == '-';
  // The loop also stops once the value reaches 2^40, so a long run of digits cannot overflow 64
  // bits.
  int64_t v = 0;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9' && v < (int64_t{1} << 40)) v = v * 10 + (s[at++] - '0');
  return negative ? -v : v;
}

}  // namespace

// Tells whether the draw is named in the skip file. A token such as "#12-40" covers the draws with
// those submit indices, "#12" just the one, and any other token matches fragment shaders whose key
// begins with it. An empty setting turns the check off.
bool skip_listed_read(const shader_cache::ShaderInfo* fragment) {
  RenderContext& rc = render_context();
  if (!rc.replay.skip_fs_read) {
    rc.replay.skip_fs_setting = setting(keys::kNvnSkipFsFile);
    rc.replay.skip_fs_read = true;
  }
  if (rc.replay.skip_fs_setting.empty()) return false;
  const uint64_t now = steady_ns();
  // The file is read again when more than half a second has passed, so edits take effect while the
  // program runs without a file read at each draw. A file that cannot be opened leaves the list
  // empty and skips nothing.
  if (rc.replay.skip_fs_read_ns == 0 || now - rc.replay.skip_fs_read_ns > 500000000ull) {
    rc.replay.skip_fs_read_ns = now;
    rc.replay.skip_fs_tokens.clear();
    std::ifstream in(rc.replay.skip_fs_setting);
    for (std::string token; in >> token;) rc.replay.skip_fs_tokens.push_back(token);
  }
  const int64_t n = rc.replay.submit_draw_index;
  for (const std::string& t : rc.replay.skip_fs_tokens) {
    if (t[0] == '#') {
      const int64_t a = leading_number(t, 1);
      // In "#12-40" the dash is at index 3, so `b` is read from index 4 and gives 40. Both ends of
      // the range are included.
      const size_t dash = t.find('-');
      const int64_t b = dash == std::string::npos ? a : leading_number(t, dash + 1);
      if (a <= n && n <= b) return true;
    } else if (t.size() <= fragment->key.size() && fragment->key.compare(0, t.size(), t) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

bool sampled_binding(const pipeline::BindingDesc& b) {
  if (b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || !b.shader || b.index < 0) return false;
  const auto& all = b.shader->reflection.bindings;
  // The binding's index points into its shader's reflected bindings and is checked against their
  // count before use.
  if (static_cast<size_t>(b.index) >= all.size()) return false;
  const shader_cache::BindingMeaning m = all[static_cast<size_t>(b.index)].meaning;
  return m == shader_cache::BindingMeaning::texture || m == shader_cache::BindingMeaning::texture_in_buffer;
}

// Tells whether the draw reads the texture that is also bound as its depth target. It uses the
// textures already resolved for the layout.
bool samples_depth_target(const pipeline::ProgLayout& layout) {
  gpu::Texture* depth = render_context().guest.depth_texture.get();
  if (!depth) return false;
  const texture::TexGpu* depth_gpu = texture::tex_gpu(depth);
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (!sampled_binding(b)) continue;
    gpu::Texture* t = resolved_texture(b);
    if (!t) continue;
    if (t == depth) return true;
    const texture::TexGpu* g = depth_gpu ? texture::tex_gpu(t) : nullptr;
    // Two texture objects can stand on the same Vulkan image, so the handles are compared as well
    // as the objects. An image not yet created does not match.
    if (g && g->image.image && g->image.image == depth_gpu->image.image) return true;
  }
  return false;
}

uint8_t factor(uint32_t nvn, bool source) {
  // Zero means the factor was not set, and the defaults, source times one plus destination times
  // zero, write the source unchanged.
  if (nvn == 0) return source ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ZERO;
  return static_cast<uint8_t>(gpu::vk_blend_factor(static_cast<int>(nvn)));
}

// These four factors read the fragment shader's second colour output; build_key flags the pipeline
// when an enabled blend uses one.
bool dual_source_factor(uint32_t nvn) { return nvn >= 15 && nvn <= 18; }

// Fills the vertex input of the key; the missing locations read the
// dummy buffer through one spare binding.
void key_vertex_input(pipeline::GraphicsKey& key, const shader_cache::ShaderInfo& vs) {
  // Walks the shader's inputs rather than the bound attributes, so attributes the shader does not
  // read stay out of the key. Inputs with no usable attribute are gathered first and added at the
  // end, once the bindings in use are known.
  RenderContext& rc = render_context();
  struct Missing {
    uint32_t location;
    uint8_t scalar;
  };
  Missing missing[32];
  uint32_t missing_count = 0;
  for (const shader_cache::ShaderIo& in : vs.reflection.inputs) {
    // An array input takes one location per element: an array of two at location 3 needs 3 and 4.
    const uint32_t elements = std::max(in.array_size, 1u);
    bool full = false;
    for (uint32_t k = 0; k < elements && !full; ++k) {
      const uint32_t l = in.location + k;
      if (l > 31) break;
      VkFormat f = VK_FORMAT_UNDEFINED;
      // The guest has sixteen attributes at most, so locations 16 to 31 end up among the missing
      // ones.
      if (l <= 15 && l < rc.guest.vertex_attrib_count)
        f = gpu::vertex_format(static_cast<int>(rc.guest.vertex_attribs[l].format));
      if (f == VK_FORMAT_UNDEFINED) {
        if (missing_count < 32) missing[missing_count++] = {l, in.scalar};
        continue;
      }
      uint32_t format = static_cast<uint32_t>(f);
      // Under transform feedback a float input fed by integer data is given the scaled format, two
      // values lower.
      if (in.scalar == shader_cache::kScalarFloat && rc.replay.xfb_enabled && has_scaled_twin(format)) format -= 2;
      // The mismatch is only logged, and the attribute still goes into the key with the format it
      // has.
      if ((in.scalar == shader_cache::kScalarSigned || in.scalar == shader_cache::kScalarUnsigned) && !integer_format(format)) {
        log_once("attr-type-mismatch",
                 "a vertex attribute with a float format feeds an integer shader input (needs a SPIR-V variant)");
      }
      // The key has room for sixteen attributes; what comes after that is dropped.
      if (key.attr_count >= 16) {
        full = true;
        break;
      }
      const VertexAttrib& a = rc.guest.vertex_attribs[l];
      const uint32_t stream = static_cast<uint32_t>(a.stream) & 15u;
      if (a.offset > 0xffff) {
        // The key's offset field is 16 bits wide and is a file format.
        gpu::note_unsupported("vertex attribute offset of 64 KiB or more (the pipeline key keeps 16 bits)");
      }
      key.attrs[key.attr_count++] = {static_cast<uint8_t>(l), static_cast<uint8_t>(stream),
                                     static_cast<uint16_t>(a.offset & 0xffff), format};
      // Set per stream, not per attribute: a step rate above zero makes the stream advance by
      // instance.
      key.instanced[stream] = rc.guest.vertex_streams[stream].step_rate > 0 ? 1 : 0;
    }
    if (full) break;
  }
  if (missing_count == 0) return;
  uint32_t used = 0;
  for (uint32_t i = 0; i < key.attr_count; ++i) used |= 1u << key.attrs[i].binding;
  // With all sixteen bindings taken there is none left for the dummy buffer, so the missing inputs
  // stay out of the key.
  if (used == 0xffff) return;
  uint32_t d = 0;
  while (used & (1u << d)) ++d;
  // Stored one higher, so that zero can mean no spare binding. With bindings 0, 1 and 3 in use the
  // lowest free one is 2 and the field holds 3; bind_vertex_buffers compares it with s + 1.
  key.spare_binding = static_cast<uint8_t>(d + 1);
  key.instanced[d] = 0;
  for (uint32_t i = 0; i < missing_count && key.attr_count < 16; ++i) {
    const Missing& m = missing[i];
    // The dummy binding shows 32 bytes with a stride of zero, so all vertices read the same
    // values: float inputs take the first 16 bytes, integer inputs the last 16.
    uint32_t format = VK_FORMAT_R32G32B32A32_SFLOAT;
    uint16_t offset = 0;
    if (m.scalar == shader_cache::kScalarSigned) {
      format = VK_FORMAT_R32G32B32A32_SINT;
      offset = 16;
    } else if (m.scalar == shader_cache::kScalarUnsigned) {
      format = VK_FORMAT_R32G32B32A32_UINT;
      offset = 16;
    }
    key.attrs[key.attr_count++] = {static_cast<uint8_t>(m.location), static_cast<uint8_t>(d), offset, format};
  }
}

VkPipeline build_key(const pipeline::ProgLayout& layout, VkPrimitiveTopology topology, const shader_cache::ShaderInfo* tcs,
                     const shader_cache::ShaderInfo* tes) {
  RenderContext& rc = render_context();
  // Starts from zeros, so a field that does not apply has the same value for each draw and does
  // not split one pipeline into several.
  pipeline::GraphicsKey key{};
  key.vs = rc.guest.stage_shaders[0];
  key.fs = rc.guest.stage_shaders[1];
  key.gs = rc.guest.stage_shaders[2];
  if (topology == VK_PRIMITIVE_TOPOLOGY_PATCH_LIST) {
    // Without a control shader from the guest, the pass-through one chosen by begin_draw_whole is
    // used.
    key.tcs = tcs ? tcs : rc.replay.generated_tcs;
    key.tes = tes;
    // Held between 1 and 32 control points, so a patch size of 0 becomes 1 and 40 becomes 32.
    key.patch_points = static_cast<uint8_t>(std::clamp<uint32_t>(rc.guest.patch_size, 1, 32));
  }
  key_vertex_input(key, *key.vs);

  const PassRecord& pass = rc.replay.pass;
  const shader_cache::ShaderInfo* fs = key.fs;
  const bool fs_outputs = fs && !fs->reflection.outputs.empty();
  key.color_count = pass.color_count;
  // The fragment shader writes colours but the pass has no colour target to take them.
  if (key.color_count == 0 && fs_outputs) {
    key.outputs_private = 1;
  } else if (rc.replay.facts.unused_attachments && fs_outputs) {
    // Where the device accepts unused attachments, the count grows to cover what the shader
    // writes. With one target and an output at location 2 it becomes 3, and slots 1 and 2 keep
    // format 0, which is undefined.
    for (const shader_cache::ShaderIo& o : fs->reflection.outputs) {
      for (uint32_t k = 0; k < std::max(o.array_size, 1u); ++k) {
        if (o.location + k <= 7) key.color_count = std::max(key.color_count, o.location + k + 1);
      }
    }
  }
  for (uint32_t i = 0; i < key.color_count && i < 8; ++i) {
    // Slots added above have no target behind them, so their format, blend and mask stay zero.
    if (i >= pass.color_count) continue;
    key.color_formats[i] = static_cast<uint32_t>(pass.color_formats[i]);
    const gpu::BlendStateInfo& b = rc.guest.blend[i];
    const bool enabled = (rc.guest.color_state.blend_enable_mask >> i) & 1u;
    key.blend_enable[i] = enabled ? 1 : 0;
    key.src_color[i] = factor(b.src_color, true);
    key.dst_color[i] = factor(b.dst_color, false);
    key.src_alpha[i] = factor(b.src_alpha, true);
    key.dst_alpha[i] = factor(b.dst_alpha, false);
    // An equation of zero means unset and leaves 0, Vulkan's add operation.
    key.color_op[i] = b.color_equation ? static_cast<uint8_t>(gpu::vk_blend_op(static_cast<int>(b.color_equation))) : 0;
    key.alpha_op[i] = b.alpha_equation ? static_cast<uint8_t>(gpu::vk_blend_op(static_cast<int>(b.alpha_equation))) : 0;
    // Only the low four bits, one per channel, are kept, and a slot without a format writes
    // nothing.
    key.write_mask[i] = key.color_formats[i] ? rc.guest.channel_masks.mask[i] & 0xf : 0;
    if (enabled && (dual_source_factor(b.src_color) || dual_source_factor(b.dst_color) ||
                    dual_source_factor(b.src_alpha) || dual_source_factor(b.dst_alpha)))
      key.dual_source = 1;
  }
  // Feedback goes into the key only if it is enabled, the device supports it and the vertex shader
  // has something to capture.
  key.xfb = rc.replay.xfb_enabled && rc.replay.facts.transform_feedback && pipeline::xfb_stride(key.vs) != 0 ? 1 : 0;
  key.depth_format = static_cast<uint32_t>(pass.depth_format);
  key.stencil_format = pass.depth_has_stencil ? static_cast<uint32_t>(pass.depth_format) : 0;
  key.samples = pass.samples;
  key.topology = static_cast<uint8_t>(topology);
  // Without the device feature this stays 0, which is Vulkan's fill mode.
  key.polygon_mode = rc.replay.facts.fill_mode_non_solid
                         ? static_cast<uint8_t>(gpu::vk_polygon_mode(static_cast<int>(rc.guest.polygon.polygon_mode)))
                         : 0;
  key.depth_clamp = rc.guest.depth_clamp && rc.replay.facts.depth_clamp ? 1 : 0;
  key.alpha_to_coverage = rc.guest.multisample.multisample_enable && rc.guest.multisample.alpha_to_coverage ? 1 : 0;
  key.depth_minus_one_to_one = rc.guest.depth_mode == 0 ? 1 : 0;
  const uint32_t logic = rc.guest.color_state.logic_op;
  if (logic != 0 && logic != 3 && rc.replay.facts.logic_op) {
    key.logic_op_enable = 1;
    key.logic_op = static_cast<uint8_t>(gpu::vk_logic_op(static_cast<int>(logic)));
    // Vulkan does no blending while a logic operation is on, so clearing the flags keeps keys that
    // differ only in blending alike.
    std::memset(key.blend_enable, 0, sizeof key.blend_enable);
  }
  if (rc.guest.color_state.alpha_test != 0 && rc.guest.color_state.alpha_test != 8)
    log_once("alpha-test", "alpha test is enabled by the game: not implemented (needs a shader variant)");
  // Kept so that begin_draw_whole can tell when the pass gains or loses its feedback loop and the
  // key has to be built again.
  rc.replay.key_feedback = pass.feedback_mask != 0;
  key.feedback_loop = rc.replay.key_feedback ? 1 : 0;

  rc.replay.last_graphics_key = key;
  const VkPipeline pipeline = pipeline::graphics_pipeline(key, layout);
  // What follows outlives the key: the next draws compare against the topology, and
  // bind_vertex_buffers works from the attribute bindings without going back to the shader.
  rc.replay.key_xfb = key.xfb != 0;
  rc.replay.key_topology = static_cast<uint32_t>(topology);
  rc.replay.key_attrib_count = key.attr_count;
  rc.replay.key_dummy_binding = key.spare_binding;
  for (uint32_t i = 0; i < 16; ++i) rc.replay.key_attrib_bindings[i] = i < key.attr_count ? key.attrs[i].binding : 0;
  return pipeline;
}

// Starts a transform feedback section on the first feedback buffer. It must run with the pipeline
// already bound, and it sets xfb_active only when the section has really begun.
void begin_xfb(VkCommandBuffer cmd) {
  RenderContext& rc = render_context();
  const BufferRange& x = rc.guest.xfb_buffers[0];
  const gpu::BufRef r = gpu::resolve_buffer(x.address, x.size);
  if (!r.buffer || !r.covered) {
    gpu::note_unsupported("transform feedback into an address outside every pool");
    return;
  }
  // Notes the GPU's write to the range; when no size was given, the whole resolved range counts.
  gpu_wrote(x.address, x.size ? x.size : r.range, 1);
  // Made at first use and then kept. If creation fails the handle stays empty and the section
  // below starts without a counter.
  if (!rc.replay.xfb_counter_buffer.buffer) {
    gfx::Buffer made;
    // Also an indirect buffer: the draw of what a section wrote reads its
    // byte count from here.
    constexpr uint32_t kCounterUsage = VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT |
                                       VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (gpu::device()->create_buffer(4096, kCounterUsage, gfx::MemoryUse::DeviceLocal, &made, "nvn xfb counter") ==
        VK_SUCCESS)
      rc.replay.xfb_counter_buffer = made;
  }
  // Rounded down to a multiple of four, as Vulkan requires: 1003 bytes become 1000.
  const VkDeviceSize size = (x.size == 0 ? r.range : std::min(r.range, x.size)) & ~VkDeviceSize{3};
  const VkDeviceSize offset = r.offset;
  vkCmdBindTransformFeedbackBuffersEXT(cmd, 0, 1, &r.buffer, &offset, &size);
  // A paused section continues where it stopped, from the byte count saved in its slot; slots are
  // 16 bytes apart, so slot 3 is at offset 48.
  if (rc.replay.xfb_paused && rc.replay.xfb_counter_buffer.buffer) {
    const VkDeviceSize counter_offset = rc.replay.xfb_counter_slot * 16ull;
    vkCmdBeginTransformFeedbackEXT(cmd, 0, 1, &rc.replay.xfb_counter_buffer.buffer, &counter_offset);
  } else {
    // With no counter given, writing starts at the beginning of the bound range.
    vkCmdBeginTransformFeedbackEXT(cmd, 0, 0, nullptr, nullptr);
  }
  rc.replay.xfb_active = true;
}

// Vertex-buffer binds, merged into runs of consecutive bindings and left
// out where the binding is unchanged.
class VbBinder {
 public:
  // Binds are gathered by bind() and recorded by flush(). The cache is updated when a bind is
  // gathered, so each run has to be recorded before other code relies on it; the destructor sees
  // to the last one.
  VbBinder(VkCommandBuffer cmd, bool coalesce) : cmd_(cmd), coalesce_(coalesce) {}
  ~VbBinder() { flush(); }
  VbBinder(const VbBinder&) = delete;
  VbBinder& operator=(const VbBinder&) = delete;

  void bind(uint32_t s, const VbBinding& b) {
    // Without merging, each bind goes straight to the command buffer, and neither the cache nor
    // the arrays are touched.
    if (!coalesce_ || s > 15) {
      record(s, 1, &b.buffer, &b.offset, &b.size, &b.stride);
      return;
    }
    VbBinding& cached = render_context().replay.vb_cache[s];
    // The same buffer, offset, size and stride are already bound. The run so far is recorded now,
    // since this binding leaves a gap in it.
    if (cached.valid && cached.buffer == b.buffer && cached.offset == b.offset && cached.size == b.size &&
        cached.stride == b.stride) {
      split_count(kSplitSkipped);
      flush();
      return;
    }
    cached = b;
    cached.valid = true;
    // A run must be consecutive, because one call takes a first binding and a count. New bindings
    // 0, 1 and 3 give two calls, the first covering two bindings.
    if (count_ != 0 && s != start_ + count_) flush();
    if (count_ == 0) start_ = s;
    // The index stays below 16: only streams 0 to 15 come here, and a run grows by one consecutive
    // stream at a time.
    buffers_[count_] = b.buffer;
    offsets_[count_] = b.offset;
    sizes_[count_] = b.size;
    strides_[count_] = b.stride;
    ++count_;
  }

  void flush() {
    if (count_ == 0) return;
    record(start_, count_, buffers_, offsets_, sizes_, strides_);
    // A run of n binds saves n - 1 calls, and that is the number counted.
    if (count_ > 1) split_count(kSplitMerged, count_ - 1);
    count_ = 0;
  }

 private:
  void record(uint32_t first, uint32_t n, const VkBuffer* b, const VkDeviceSize* o, const VkDeviceSize* sz,
              const VkDeviceSize* st) {
    vkCmdBindVertexBuffers2(cmd_, first, n, b, o, sz, st);
    split_count(kSplitBinds);
    // Tells bind_vertex_buffers that some vertex buffer is bound, so it can leave out its
    // fallback.
    render_context().replay.vb_bound = true;
  }

  VkCommandBuffer cmd_;
  bool coalesce_;
  uint32_t start_ = 0;
  uint32_t count_ = 0;
  VkBuffer buffers_[16] = {};
  VkDeviceSize offsets_[16] = {};
  VkDeviceSize sizes_[16] = {};
  VkDeviceSize strides_[16] = {};
};

// Binds the streams that the current key's attributes use, taken from what build_key recorded, so
// the pipeline has to be chosen first.
void bind_vertex_buffers(VkCommandBuffer cmd) {
  RenderContext& rc = render_context();
  const bool coalesce = bind_coalesce_on();
  uint32_t streams[16];
  uint32_t n = 0;
  for (uint32_t i = 0; i < rc.replay.key_attrib_count && i < 16; ++i) {
    const uint32_t s = rc.replay.key_attrib_bindings[i];
    // Several attributes can share a stream, and each stream is bound once.
    if (std::find(streams, streams + n, s) == streams + n) streams[n++] = s;
  }
  // Ascending order puts neighbouring streams next to each other, which lets the binder merge
  // them.
  if (coalesce) std::sort(streams, streams + n);
  {
    VbBinder binder(cmd, coalesce);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t s = streams[i];
      VbBinding b;
      if (rc.replay.key_dummy_binding == s + 1) {
        // The missing inputs' binding: 0xffe0 plus 32 is 0x10000, so it shows the last 32 bytes of
        // the dummy buffer's first 64 KiB, and the zero stride repeats them for all vertices.
        b = {dummy_buffer(), 0xffe0, 32, 0, true};
      } else {
        const BufferRange& v = rc.guest.vertex_buffers[s];
        uint64_t range = 65536;
        if (v.address != 0) {
          // Ending the pass for a copy back here would leave the draw outside it.
          if (!rc.replay.draw_reads_landed) out_draw_read(v.address, v.size, true, kWhyDrawRead);
          const gpu::BufRef r = gpu::resolve_read(v.address, v.size, 0);
          b.buffer = r.buffer;
          b.offset = r.offset;
          range = r.range;
        } else {
          b.buffer = dummy_buffer();
        }
        // A size of zero means up to the end of what was resolved; a given size is cut to that as
        // well.
        b.size = v.size == 0 ? range : std::min(range, v.size);
        b.stride = rc.guest.vertex_streams[s].stride;
        if (!b.buffer) {
          // Nothing covers the range: every vertex reads zeros.
          b.buffer = dummy_buffer();
          b.offset = 0;
          b.size = 65536;
        }
      }
      binder.bind(s, b);
    }
  }
  // Reached when nothing has been bound yet, for example for a vertex shader without inputs. The
  // dummy buffer is put in binding 0.
  if (!rc.replay.vb_bound) {
    const VkBuffer dummy = dummy_buffer();
    const VkDeviceSize offset = 0, size = 65536, stride = 0;
    vkCmdBindVertexBuffers2(cmd, 0, 1, &dummy, &offset, &size, &stride);
    split_count(kSplitBinds);
    rc.replay.vb_bound = true;
    // Keeps the cache in step with the command buffer, since this bind did not go through the
    // binder.
    if (coalesce) rc.replay.vb_cache[0] = {dummy, 0, 65536, 0, true};
  }
}

// Only for draws using a generated control shader, whose key is read for the log. The four outer
// levels fill bytes 0 to 15, the two inner ones 16 to 23, and the rest is zero.
void push_tess_levels(VkCommandBuffer cmd, const pipeline::ProgLayout& layout, const shader_cache::ShaderInfo* tes) {
  RenderContext& rc = render_context();
  uint8_t data[32] = {};
  std::memcpy(data, rc.guest.tess_outer, 16);
  std::memcpy(data + 16, rc.guest.tess_inner, 8);
  // Pushes no more than the layout declares, and at most the 32 bytes held here.
  vkCmdPushConstants(cmd, layout.pipeline_layout, layout.push_stages, 0, std::min(layout.push_size, 32u), data);
  static std::unordered_set<const shader_cache::ShaderInfo*> logged;
  // Logged once for each generated shader.
  if (logged.insert(rc.replay.generated_tcs).second) {
    logf(LogLevel::info, kDrawTag,
         "tessellation draw: evaluation shader %s drawn with pass-through control shader %s, patch size %u, "
         "levels %g %g %g %g / %g %g",
         tes ? tes->key.c_str() : "-", rc.replay.generated_tcs->key.c_str(),
         std::clamp<uint32_t>(rc.guest.patch_size, 1, 32), static_cast<double>(rc.guest.tess_outer[0]),
         static_cast<double>(rc.guest.tess_outer[1]), static_cast<double>(rc.guest.tess_outer[2]),
         static_cast<double>(rc.guest.tess_outer[3]), static_cast<double>(rc.guest.tess_inner[0]),
         static_cast<double>(rc.guest.tess_inner[1]));
  }
}

const char* key_of(const shader_cache::ShaderInfo* s) { return s ? s->key.c_str() : "-"; }

uint32_t trace_ubo_bytes() {
  // Read once, at the first traced draw, and fixed for the rest of the process.
  static const uint32_t bytes =
      static_cast<uint32_t>(setting(keys::kNvnTraceUboBytes));
  return bytes;
}

const std::string& trace_dump_folder() {
  RenderContext& rc = render_context();
  // The flag, not the string, marks the setting as read, since an empty folder is a valid answer
  // that turns dumping off.
  if (!rc.replay.trace_dump_tex_read) {
    rc.replay.trace_dump_tex = setting(keys::kNvnTraceDumpTex);
    rc.replay.trace_dump_tex_read = true;
  }
  return rc.replay.trace_dump_tex;
}

const char* format_name(uint32_t nvn_format) {
  const gpu::FormatInfo* f = gpu::format_info(static_cast<int>(nvn_format));
  return f && f->name ? f->name : "-";
}

// Percent of the non-zero 8-byte words in the first 16 MiB of a texture's
// guest memory; -1 without memory.
int nonzero_percent(const gpu::Texture* t) {
  // Rounded down to whole 8-byte words, so a tail of up to seven bytes is left out.
  const uint64_t bytes = std::min<uint64_t>(t->storage_size, 16u << 20) & ~uint64_t{7};
  if (!t->storage || bytes < 8) return -1;
  uint64_t nonzero = 0;
  for (uint64_t i = 0; i < bytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, t->storage + i, 8);
    nonzero += w != 0;
  }
  // Integer division rounds down: one non-zero word among 512 shows as 0 percent.
  return static_cast<int>(nonzero * 100 / (bytes / 8));
}

void trace_uniforms() {
  const uint32_t limit = trace_ubo_bytes();
  // Covers the vertex and fragment stages only. The bytes are read through the guest address, and
  // only when a pool covers the range; otherwise the line says so.
  for (int stage = 0; stage < 2; ++stage) {
    for (uint32_t slot = 0; slot < 16; ++slot) {
      const BufferRange& u = render_context().guest.uniform_buffers[stage][slot];
      if (u.address == 0) continue;
      const gpu::BufRef r = gpu::resolve_buffer(u.address, u.size);
      const bool covered = r.buffer && r.covered;
      logf(LogLevel::info, "nvn.trace", "    %s ubo%u %llx/%llu%s:%s", stage == 0 ? "vs" : "fs", slot,
           static_cast<unsigned long long>(u.address), static_cast<unsigned long long>(u.size),
           covered ? "" : " (outside every pool)",
           covered ? words_of(reinterpret_cast<const void*>(u.address), std::min<uint64_t>(u.size, limit)).c_str() : "");
    }
  }
}

void trace_targets_lines() {
  RenderContext& rc = render_context();
  for (uint32_t i = 0; i < rc.replay.pass.color_count && i < 8; ++i) {
    const gpu::Texture* t = rc.guest.color_textures[i].get();
    if (!t) continue;
    const gpu::TextureViewInfo& v = rc.guest.color_views[i];
    logf(LogLevel::info, "nvn.trace",
         "    rt%u t%u mem %p storage %llu cpu-dirty %d view level %u layer %u layers %u format %s", i, t->id,
         static_cast<const void*>(t->storage), static_cast<unsigned long long>(t->storage_size),
         t->cpu_written.load(std::memory_order_relaxed) ? 1 : 0, rc.guest.color_levels[i],
         rc.guest.color_base_layers[i], rc.guest.color_layer_counts[i],
         rc.guest.color_has_view[i] && v.format_set ? format_name(v.format) : "-");
  }
}

void trace_texel_lines(const pipeline::ProgLayout& layout) {
  // Besides the texture, it asks for the buffer view the binding would get, so the line shows
  // whether the shader reads real data or the dummy.
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (b.type != VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER && b.type != VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER)
      continue;
    const bool storage = b.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    const TexResolved tr = storage ? resolve_image(b) : resolve_texture(b);
    gpu::Texture* t = tr.texture;
    if (!t) {
      logf(LogLevel::info, "nvn.trace", "    texel set%u b%u -> (no texture)", b.set, b.binding);
      continue;
    }
    uint64_t address = 0, bytes = 0;
    VkFormat view_format = VK_FORMAT_UNDEFINED;
    const VkBufferView v = texture::tex_buffer_view(t, tr.has_view ? &tr.view : nullptr, 0, VK_FORMAT_UNDEFINED, storage,
                                           &address, &bytes, &view_format);
    std::string row;
    uint64_t row_words = 0, nonzero = 0;
    if (t->storage && t->format) {
      // One row in 32-bit words, cut to the memory there is. A width of 256 with 16-byte texels
      // gives 1024 words; all are counted for the non-zero total but only the first 32 are
      // printed.
      row_words = std::min<uint64_t>(uint64_t(std::max(t->info.width, 1)) * std::max<uint32_t>(t->format->block_bytes, 1) / 4,
                                     t->storage_size / 4);
      for (uint64_t i = 0; i < row_words; ++i) {
        uint32_t w;
        std::memcpy(&w, t->storage + 4 * i, 4);
        nonzero += w != 0;
        if (i < 32) row += strf(" %08x", w);
      }
    }
    logf(LogLevel::info, "nvn.trace",
         "    texel set%u b%u -> t%u %s width %d @%p view %s addr %llx bytes %llu view-format %s:%s |nz %llu/%llu",
         b.set, b.binding, t->id, t->format ? t->format->name : "?", t->info.width, static_cast<void*>(t->storage),
         v ? "ok" : "NONE (dummy)", static_cast<unsigned long long>(address), static_cast<unsigned long long>(bytes),
         tr.has_view && tr.view.format_set ? "set" : "-", row.c_str(), static_cast<unsigned long long>(nonzero),
         static_cast<unsigned long long>(row_words));
  }
}

void trace_texture_lines(const pipeline::ProgLayout& layout) {
  RenderContext& rc = render_context();
  // The list holds the textures of the current draw only, by reference.
  rc.replay.trace_sampled.clear();
  const std::string& dump = trace_dump_folder();
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER && b.type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) continue;
    const bool image = b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    const TexResolved tr = image ? resolve_image(b) : resolve_texture(b);
    gpu::Texture* t = tr.texture;
    // A binding without a texture still gets its line, with a null address and -1 percent.
    if (t) {
      rc.replay.trace_sampled.push_back(gpu::Ref<gpu::Texture>::share(t));
      if (!dump.empty()) texture::trace_dump_prepared(t, dump);
    }
    const shader_cache::DescriptorBinding* d = reflected(b);
    std::string sampler, view;
    if (tr.has_sampler) {
      const gpu::SamplerInfo& s = tr.sampler;
      sampler = strf(" | sampler min %d mag %d wrap %d,%d,%d lod %g..%g bias %g aniso %g cmp %d func %d",
                     int(s.min_filter), int(s.mag_filter), int(s.wrap_s), int(s.wrap_t), int(s.wrap_r),
                     double(s.min_lod), double(s.max_lod), double(s.lod_bias), double(s.max_anisotropy),
                     int(s.compare_mode), int(s.compare_func));
    }
    if (tr.has_view) {
      const gpu::TextureViewInfo& v = tr.view;
      const std::string format = v.format_set ? strf(" format %s", format_name(v.format)) : std::string();
      view = strf(" | view levels %d+%d layers %d+%d%s swz %d%d%d%d", v.base_level, v.level_count, v.first_layer,
                  v.layer_count, format.c_str(), int(v.swizzle[0]), int(v.swizzle[1]), int(v.swizzle[2]),
                  int(v.swizzle[3]));
    }
    logf(LogLevel::info, "nvn.trace", "    %s set%u b%u %s -> %s @%p%s mem %d%%%s%s%s", image ? "image" : "tex", b.set,
         b.binding, d ? d->name.c_str() : "-", texture_label(t).c_str(), t ? static_cast<void*>(t->storage) : nullptr,
         tr.has_sampler ? "" : " (no sampler)", t ? nonzero_percent(t) : -1,
         t && t->cpu_written.load(std::memory_order_relaxed) ? " cpu-dirty" : "", sampler.c_str(), view.c_str());
  }
}

// A traced frame snapshots every texture its draws sample, once each.
void snapshot_sampled(const pipeline::ProgLayout& layout) {
  // Without a dump folder or a current frame there is nothing to record into.
  RenderContext& rc = render_context();
  const std::string& dump = trace_dump_folder();
  if (dump.empty() || !rc.replay.cur_frame) return;
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) continue;
    gpu::Texture* t = resolved_texture(b);
    if (!t) continue;
    if (std::find(rc.replay.trace_dumped_ids.begin(), rc.replay.trace_dumped_ids.end(), t->id) !=
        rc.replay.trace_dumped_ids.end())
      continue;
    // Noted before the attempt, so a texture whose snapshot fails is not tried again at each later
    // draw.
    rc.replay.trace_dumped_ids.push_back(t->id);
    // The snapshot is recorded into the frame's commands outside a pass. begin_draw_whole
    // therefore calls this before it settles the pass for the draw.
    end_pass(false, replay::PassEnd::Other);
    const int snap = texture::snapshot_record_raw(t, *rc.replay.cur_frame);
    if (snap >= 0)
      rc.replay.trace_snaps.push_back({snap, rc.replay.trace_draw_index,
                                       dump + "/gpu_t" + std::to_string(t->id) + ".bin", "raw", texture_label(t)});
  }
}

void keep_trace_target(gpu::Texture* t) {
  RenderContext& rc = render_context();
  if (!t) return;
  // Each target is kept once, however many draws use it.
  for (const gpu::Ref<gpu::Texture>& kept : rc.replay.trace_targets)
    if (kept.get() == t) return;
  rc.replay.trace_targets.push_back(gpu::Ref<gpu::Texture>::share(t));
}

// The lines a traced frame writes for every draw: what it draws with,
// into what, and through which viewport.
void trace_draw(const pipeline::ProgLayout& layout, int32_t mode, bool indexed) {
  // Runs once the pass is chosen, because the targets listed are those of the open pass. They are
  // also kept by reference for the rest of the trace.
  RenderContext& rc = render_context();
  for (uint32_t i = 0; i < rc.replay.pass.color_count && i < 8; ++i)
    keep_trace_target(rc.guest.color_textures[i].get());
  keep_trace_target(rc.guest.depth_texture.get());
  rc.replay.trace_draw_index += 1;
  std::string targets;
  for (uint32_t i = 0; i < rc.replay.pass.color_count && i < 8; ++i)
    targets +=
        (rc.guest.color_textures[i] ? texture_label(rc.guest.color_textures[i].get()) : std::string("-")) + " | ";
  const BufferRange& ubo0 = rc.guest.uniform_buffers[0][0];
  logf(LogLevel::info, "nvn.trace",
       "draw #%d vs %s fs %s gs %s mode %d idx %d | rt %s ds %s%s | blend %u mask %x depth t%d w%d f%d cull %d | "
       "ubo0 %llx/%llu",
       static_cast<int>(rc.replay.trace_draw_index), key_of(rc.guest.stage_shaders[0]),
       key_of(rc.guest.stage_shaders[1]), key_of(rc.guest.stage_shaders[2]), mode, indexed ? 1 : 0, targets.c_str(),
       texture_label(rc.guest.depth_texture.get()).c_str(), rc.replay.pass.depth_read_only ? " (ro)" : "",
       rc.guest.color_state.blend_enable_mask, rc.guest.channel_masks.mask[0],
       rc.guest.depth_stencil.depth_test ? 1 : 0, rc.guest.depth_stencil.depth_write ? 1 : 0,
       static_cast<int>(rc.guest.depth_stencil.depth_func), static_cast<int>(rc.guest.polygon.cull_face),
       static_cast<unsigned long long>(ubo0.address), static_cast<unsigned long long>(ubo0.size));
  logf(LogLevel::info, "nvn.trace",
       "    poly mode %d offset %x factor %g units %g clamp %g | depth mode %d origin %d clamp %d",
       static_cast<int>(rc.guest.polygon.polygon_mode), rc.guest.polygon.offset_enables,
       static_cast<double>(rc.guest.polygon_offset[0]), static_cast<double>(rc.guest.polygon_offset[1]),
       static_cast<double>(rc.guest.polygon_offset[2]), static_cast<int>(rc.guest.depth_mode),
       static_cast<int>(rc.guest.window_origin), rc.guest.depth_clamp ? 1 : 0);
  // Only the first target's blend state is printed, as soon as blending is on for at least one
  // target.
  if (rc.guest.color_state.blend_enable_mask != 0) {
    const gpu::BlendStateInfo& b = rc.guest.blend[0];
    logf(LogLevel::info, "nvn.trace", "    blend rt0 rgb %d,%d,%d a %d,%d,%d (nvn enums src,dst,eq)",
         static_cast<int>(b.src_color), static_cast<int>(b.dst_color), static_cast<int>(b.color_equation),
         static_cast<int>(b.src_alpha), static_cast<int>(b.dst_alpha), static_cast<int>(b.alpha_equation));
  }
  trace_uniforms();
  logf(LogLevel::info, "nvn.trace", "    viewport %u: %g %g %g %g depth %g..%g scissor %u: %d %d %d %d",
       rc.guest.viewport_count, static_cast<double>(rc.guest.viewports[0][0]),
       static_cast<double>(rc.guest.viewports[0][1]), static_cast<double>(rc.guest.viewports[0][2]),
       static_cast<double>(rc.guest.viewports[0][3]), static_cast<double>(rc.guest.depth_ranges[0][0]),
       static_cast<double>(rc.guest.depth_ranges[0][1]), rc.guest.scissor_count, rc.guest.scissors[0][0],
       rc.guest.scissors[0][1], rc.guest.scissors[0][2], rc.guest.scissors[0][3]);
  trace_targets_lines();
  trace_texel_lines(layout);
  trace_texture_lines(layout);
}

}  // namespace

const pipeline::GraphicsKey& detail::last_graphics_key() { return render_context().replay.last_graphics_key; }

void count_skipped_draw() {
  if (gpu::Counters* c = gpu::counters_if()) c->draws_skipped.fetch_add(1, std::memory_order_seq_cst);
}

namespace {

// What a next draw that changes nothing may take as it stands; none for a
// tessellation or transform-feedback draw, or a traced one.
void note_repeatable(RenderContext& rc, int32_t mode, VkPrimitiveTopology topology, bool indexed, int32_t index_type) {
  // Called at the end of a draw that went the whole way. Apart from the validity, it stores what
  // the draw ran under: frame, number of passes begun, layout, mode and index type.
  RepeatDraw& r = rc.replay.repeat;
  const shader_cache::ShaderInfo* const* stages = rc.guest.stage_shaders;
  r.valid = !stages[3] && !stages[4] && !rc.replay.generated_tcs && !rc.replay.xfb_enabled && !rc.replay.tracing &&
            rc.replay.pass.open;
  // The slower checks are left to repeat_checked, so a draw that is never repeated does not pay
  // for them.
  r.checked = false;
  r.rebound = false;
  r.mode = mode;
  r.indexed = indexed;
  r.index_type = index_type;
  r.topology = topology;
  r.frame = rc.replay.cur_frame;
  r.passes_begun = rc.replay.passes_begun;
  r.layout = rc.replay.layout;
}

}  // namespace

bool detail::repeat_checked(RenderContext& rc) {
  RepeatDraw& r = rc.replay.repeat;
  const PassRecord& pass = rc.replay.pass;
  // Any of these sends the draw the whole way: a feedback scan still owed, a camera draw to be
  // noted, key checking, targets that changed, or a depth access the open pass does not offer. The
  // cheap target test is asked before the full one.
  if (rc.replay.feedback_recheck || camera_draw_notes(rc) || gpu::key_check_on() ||
      !(targets_still_match(rc) || targets_match()) || pass.depth_read_only != depth_read_only(rc, pass.feedback_mask))
    return false;
  // Records whether the dynamic state also stands as it is. Setting `checked` afterwards marks the
  // answer as made for this draw.
  r.dyn_settled = dynamic_state_settled(0, r.topology, r.indexed, r.index_type);
  r.checked = true;
  return true;
}

namespace {

// The layout's plan, made at its first draw since another layout's
// (layouts live as long as the replay); null: its set is not one a plan answers.
const SetPlan* plan_for(RenderContext& rc, const pipeline::ProgLayout& layout) {
  // One plan is held, for the last layout asked about; switching layouts makes it anew. A null
  // result means the sets are resolved binding by binding.
  SetPlan& made = rc.replay.set_plan;
  if (made.layout != &layout) make_set_plan(layout, &made);
  return made.usable && resolve_once_on() ? &made : nullptr;
}

// The draw's sets built and bound, `settled` saying its textures were all
// found settled, with a plan its one set as the plan has it; false when one
// could not be built.
bool bind_draw_sets(RenderContext& rc, const pipeline::ProgLayout& layout, bool settled,
                    const SetPlan* plan) {
  support_for_draw(layout, false);
  // The flag holds only while bind_sets runs and is cleared whether or not it succeeds, so it
  // cannot reach an unrelated bind.
  rc.replay.draw_settled = settled;
  const bool bound = bind_sets(layout, VK_PIPELINE_BIND_POINT_GRAPHICS, plan);
  rc.replay.draw_settled = false;
  // Remembered because a layout that reads the driver bank needs new sets when the base instance
  // changes; begin_draw_whole makes that comparison.
  if (bound) rc.replay.sets_base_instance = rc.replay.draw_base_instance;
  return bound;
}

// The dirty groups a recorded draw leaves: what a GPU write meanwhile asks
// to bind again.
void draw_recorded(RenderContext& rc) {
  // Six is bits 2 and 4, the sets and the vertex buffers; the shader bit stays clear, so the
  // layout is kept. The request is used up here and does not carry over to a second draw.
  rc.replay.draw_dirty = rc.replay.gpu_write_rebind ? 6 : 0;
  rc.replay.gpu_write_rebind = false;
}

}  // namespace

Repeat detail::rebound_draw(RenderContext& rc, bool indexed, int32_t index_type, VkPrimitiveTopology* topology_out) {
  // For a draw that differs from the last one only in its bindings: pass, pipeline and dynamic
  // state are taken over, and just the sets are made again. `no` sends the caller the whole way,
  // while `skipped` means the draw is not to be recorded.
  RepeatDraw& r = rc.replay.repeat;
  const pipeline::ProgLayout& layout = *rc.replay.layout;
  const PoolReason reason(1);
  ResolveScope scope;
  scope.arm(&layout);
  const SetPlan* plan = plan_for(rc, layout);
  // Only a fragment shader known not to tone-map; any other question about
  // the new textures (uploads, layouts, a target sampled) goes the whole way.
  if (!tonemap_ruled_out(rc) || !textures_settled(layout, plan)) return Repeat::no;
  // Settled textures rule out a sampled target, so neither the depth test nor the feedback scan is
  // needed.
  rc.replay.samples_depth_target = false;
  rc.replay.feedback_recheck = false;
  const PassRecord& pass = rc.replay.pass;
  // A pass opened for a feedback loop, or with another depth access, does not fit this draw and
  // would have to be replaced.
  if (pass.feedback_mask != 0 || pass.depth_read_only != depth_read_only(rc, 0)) return Repeat::no;
  // Clears the upscaler's substitutions, as for every draw whose bindings changed.
  upscale_tonemap_draw(layout);
  if (!repeat_taken(rc, indexed, index_type)) return Repeat::skipped;
  if (!bind_draw_sets(rc, layout, true, plan)) {
    // The sets are in doubt now, so the next draw must not build on this one.
    r.valid = false;
    return Repeat::skipped;
  }
  // The dirty bits are cleared only once the sets are bound; the earlier exits leave them for the
  // whole path.
  draw_recorded(rc);
  r.rebound = false;
  *topology_out = r.topology;
  return Repeat::drawn;
}

// Prepares a draw from the beginning. The order matters: shaders give the layout, the textures are
// made ready while the pass can still be ended, the pass gives the key its formats, and the
// pipeline is bound before feedback, dynamic state, sets and vertex buffers. False means the
// caller records no draw.
bool begin_draw_whole(int32_t mode, bool indexed, int32_t index_type, VkPrimitiveTopology* topology_out) {
  RenderContext& rc = render_context();
  // Cleared first, so whichever early return is taken, the next draw finds nothing to repeat;
  // note_repeatable sets it again at the end.
  rc.replay.repeat.valid = false;
  RpScope zone(kRpDraw);
  const PoolReason reason(1);
  const shader_cache::ShaderInfo* vs = rc.guest.stage_shaders[0];
  if (!vs) {
    log_once("draw-no-vs", "draw without a vertex shader skipped");
    return false;
  }
  if (!rc.guest.render_enable) return false;
  if (!rc.replay.cur_frame) return false;
  if (mode == kTriangleFan && !rc.replay.facts.triangle_fans) {
    gpu::note_unsupported("triangle fan draw (the device has no triangle fans)");
    return false;
  }
  const VkCommandBuffer cmd = rc.replay.cur_frame->cmd;
  // Counted before the skip list is asked, so a skipped draw keeps its number and the others do
  // not shift.
  rc.replay.submit_draw_index += 1;
  if (gpu::key_check_on()) {
    const gpu::Counters* c = gpu::counters_if();
    gpu::key_check_draw(c ? c->presents.load(std::memory_order_relaxed) : 0);
  }
  if (skip_listed(rc.guest.stage_shaders[1])) return false;

  const bool patches = mode == kPatches;
  const shader_cache::ShaderInfo* tcs = rc.guest.stage_shaders[3];
  const shader_cache::ShaderInfo* tes = rc.guest.stage_shaders[4];
  if (!patches && !tcs && !tes) {
    // An ordinary draw drops the pass-through shader of an earlier tessellation draw, which
    // build_key and push_tess_levels would otherwise still see.
    rc.replay.generated_tcs = nullptr;
  } else if ((patches && !tes) || (!patches && (tcs || tes))) {
    gpu::note_unsupported(patches ? "tessellation draw: patches without a tessellation evaluation shader"
                             : "tessellation draw: tessellation program drawn without patches");
    return false;
  } else if (!rc.replay.facts.tessellation_shader) {
    gpu::note_unsupported("tessellation draw (the device has no tessellation shaders)");
    return false;
  } else if (!tcs) {
    const shader_cache::ShaderInfo* made = passthrough_tcs_for(vs, tes);
    if (!made) {
      gpu::note_unsupported("tessellation draw: evaluation shader without a control shader, no pass-through could be made");
      return false;
    }
    // The pass-through shader is part of the layout, so a different one has to mark the layout
    // dirty just as a newly bound shader does.
    if (made != rc.replay.generated_tcs) rc.replay.draw_dirty |= 1;
    rc.replay.generated_tcs = made;
  }

  // The layout follows the shaders alone.
  if (rc.replay.draw_dirty & 1) {
    // The six slots are vertex, fragment, geometry, control, evaluation and compute; a draw leaves
    // the last one empty.
    rc.replay.layout = pipeline::prog_layout(
        {vs, rc.guest.stage_shaders[1], rc.guest.stage_shaders[2], tcs ? tcs : rc.replay.generated_tcs, tes, nullptr});
  }
  if (!rc.replay.layout) return false;
  const pipeline::ProgLayout& layout = *rc.replay.layout;
  // The driver bank carries the base instance, so its sets change with it.
  if (layout.reads_c0 && rc.replay.draw_base_instance != rc.replay.sets_base_instance) rc.replay.draw_dirty |= 2;
  ResolveScope scope;
  scope.arm(&layout);
  if (camera_draw_notes(rc)) {
    if (temporal_wanted_now())
      upscale_camera_draw();
    else
      upscale_audit_read();
  }

  bool settled = false;
  const SetPlan* plan = nullptr;
  if (rc.replay.draw_dirty & 3) {
    RpScope prep(kRpPrep);
    // The layout's alone: asked again only when it changes.
    if (rc.replay.draw_dirty & 1) {
      // Any storage image or storage buffer counts as a write, and the pass then asks for a full
      // barrier.
      rc.replay.writes_storage = false;
      for (const pipeline::BindingDesc& b : layout.bindings) {
        if (b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
          rc.replay.writes_storage = true;
      }
    }
    // Once per target bind: the records stay while the generation does.
    const uint64_t gen = gpu::g_bind_gen.load(std::memory_order_acquire);
    // Both numbers must match: one changes with the bound targets, the other is a global bind
    // generation. If either moved, each bound target is prepared as an attachment again.
    if (rc.replay.attachments_serial != rc.replay.targets_serial || rc.replay.attachments_gen != gen) {
      for (uint32_t i = 0; i < rc.guest.color_count && i < 8; ++i) {
        if (rc.guest.color_textures[i]) texture::tex_gpu_attachment(rc.guest.color_textures[i].get());
      }
      if (rc.guest.depth_texture) texture::tex_gpu_attachment(rc.guest.depth_texture.get());
      rc.replay.attachments_serial = rc.replay.targets_serial;
      rc.replay.attachments_gen = gen;
    }
    // Most draws only bind other textures that need nothing: one pass over
    // them stands for the three that would each find nothing.
    plan = plan_for(rc, layout);
    // Settled textures need no preparation and none of them is a target, so the depth test,
    // prepare_textures and the feedback scan can all be left out.
    settled = textures_settled(layout, plan);
    rc.replay.samples_depth_target = settled ? false : samples_depth_target(layout);
    if (!settled) prepare_textures(layout);
    // Comes after preparation, so the snapshot is recorded behind the uploads the textures needed.
    if (rc.replay.tracing) snapshot_sampled(layout);
    // A true answer takes back the earlier finding, so the scan below and bind_sets look at the
    // textures again.
    if (upscale_tonemap_draw(layout)) settled = false;
  }

  const bool scan = (rc.replay.draw_dirty & 3) || rc.replay.feedback_recheck;
  if (scan && settled) rc.replay.feedback_recheck = false;
  // With shaders and bindings unchanged and no recheck owed, the open pass's mask still holds.
  // Otherwise settled textures give 0 and the rest are scanned.
  const uint8_t feedback_mask = scan ? settled ? 0 : feedback_scan(layout)
                                     : rc.replay.pass.open ? rc.replay.pass.feedback_mask : 0;
  const bool read_only = depth_read_only(rc, feedback_mask);
  {
    RpScope pass(kRpPass);
    // The pass that fits is asked inline: most draws keep it.
    const PassRecord& open = rc.replay.pass;
    // The open pass is kept only if its targets, depth access and feedback mask all match;
    // ensure_pass is called just when one differs.
    const bool fits = open.open && targets_still_match(rc) && open.depth_read_only == read_only &&
                      open.feedback_mask == feedback_mask;
    if (!fits && !ensure_pass(read_only, feedback_mask)) {
      log_once("draw-no-target", "draw without a usable render target skipped");
      return false;
    }
  }
  if (rc.replay.writes_storage || rc.replay.xfb_enabled) rc.replay.pass_full_barrier = true;
  const VkPrimitiveTopology topology = gpu::vk_topology(mode);

  const bool feedback = rc.replay.pass.feedback_mask != 0;
  // Asked after the pass is settled, since the key takes its formats, sample count and feedback
  // from there. A null pipeline from an earlier draw is asked for again.
  if ((rc.replay.draw_dirty & 1) || static_cast<uint32_t>(topology) != rc.replay.key_topology ||
      !rc.replay.key_pipeline || rc.replay.key_feedback != feedback) {
    RpScope pipe(kRpPipe);
    rc.replay.key_pipeline = build_key(layout, topology, tcs, tes);
  }
  if (!rc.replay.key_pipeline) return false;
  // Without captured outputs, a colour target or a depth target, such a draw would leave no
  // result.
  if (rc.replay.xfb_enabled && !rc.replay.key_xfb && rc.replay.pass.color_count == 0 && !rc.replay.pass.depth.texture)
    return false;
  if (rc.replay.tracing) trace_draw(layout, mode, indexed);

  if (rc.replay.xfb_enabled) {
    static std::unordered_set<std::string> logged;
    // Logged once per vertex shader key.
    if (logged.insert(vs->key).second) {
      logf(LogLevel::info, "nvn.xfb", "draw under transform feedback: vs %s mode %d attrs %u xfb0 %llx/%llu",
           vs->key.c_str(), mode, rc.guest.vertex_attrib_count,
           static_cast<unsigned long long>(rc.guest.xfb_buffers[0].address),
           static_cast<unsigned long long>(rc.guest.xfb_buffers[0].size));
    }
  }
  if (rc.replay.key_pipeline != rc.replay.bound_pipeline) {
    // Vulkan does not allow a graphics pipeline to be bound while transform feedback is active, so
    // the section ends first; the block below can start it again.
    xfb_end_in_pass();
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, rc.replay.key_pipeline);
    note_pipeline_bind();
    split_count(kSplitBinds);
    rc.replay.bound_pipeline = rc.replay.key_pipeline;
  }
  // Must follow the pipeline bind, because a section can only begin with a pipeline that captures
  // output.
  if (rc.replay.xfb_enabled && rc.replay.key_xfb && !rc.replay.xfb_active && rc.replay.facts.transform_feedback &&
      rc.guest.xfb_buffers[0].address != 0)
    begin_xfb(cmd);
  {
    RpScope dyn(kRpDyn);
    set_dynamic_state(rc.replay.draw_dirty, topology, indexed, index_type);
  }
  if (rc.replay.draw_dirty & 2) {
    RpScope sets(kRpSets);
    // Returning here leaves the dirty bits set, so the next draw tries the sets again.
    if (!bind_draw_sets(rc, layout, settled, plan)) return false;
  }
  if (layout.push_size != 0 && rc.replay.generated_tcs) push_tess_levels(cmd, layout, tes);
  // Bit 1 counts too, as another vertex shader may read other streams even when the buffers are
  // unchanged.
  if (rc.replay.draw_dirty & 5) {
    RpScope vb(kRpVb);
    bind_vertex_buffers(cmd);
  }
  draw_recorded(rc);
  // Comes after everything is bound, so only a draw that succeeded can be repeated.
  note_repeatable(rc, mode, topology, indexed, index_type);
  *topology_out = topology;
  return true;
}

// The version to call from outside; the inline one decides how much of the work a draw needs.
bool begin_draw(int32_t mode, bool indexed, int32_t index_type, VkPrimitiveTopology* topology_out) {
  return begin_draw_inline(mode, indexed, index_type, topology_out);
}

}  // namespace zolt::nvn::replay
