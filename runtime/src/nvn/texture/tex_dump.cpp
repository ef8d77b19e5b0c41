/*
 * Copies texture images into CPU-readable buffers and turns them into PNG or raw files. A snapshot
 * takes two steps: recording adds the copy to the frame and appends an entry to the list in
 * render_state, and writing, once the GPU has finished, looks the entry up by index, saves it and
 * frees its buffer. Entries stay in the list, so indices already handed out keep their meaning.
 * dump_texture does both steps in one call with its own synchronous frame. The dump of a prepared
 * texture runs preparation on the CPU instead and reads no image back.
 */
#include "nvn/texture/tex_dump.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <vector>

#include "core/gauge.h"
#include "core/log.h"
#include "gfx/renderer.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tex_dump_detail.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/render_state.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/texprep.h"

namespace zolt::nvn::texture {
namespace {

struct PictureFormat {
  uint32_t bytes = 0;  // 0: not a picture format
  // 1 for colour, 2 for depth; vk_aspect turns it into the Vulkan flag.
  uint32_t aspect = 0;
};

// The numbers are VkFormat values, and the first result is the bytes per texel in the copied
// buffer. This list and decode() must be kept in step: a format added here alone would come out
// black with alpha 1.
PictureFormat picture_format(uint32_t f) {
  switch (f) {
    case 9:
      return {1, 1};
    case 16:
    case 70:
    case 76:
      return {2, 1};
    case 124:
      return {2, 2};
    case 37:
    case 43:
    case 44:
    case 50:
    case 64:
    case 98:
    case 100:
    case 122:
      return {4, 1};
    case 126:
    case 129:
    case 130:
      return {4, 2};
    case 91:
    case 97:
    case 101:
    case 103:
      return {8, 1};
    case 107:
    case 109:
      return {16, 1};
    default:
      return {};
  }
}

// Bytes per 4x4 block of the block-compressed formats; 0 for others.
uint32_t raw_block_bytes(uint32_t f) {
  // Numbers 131 to 146 are accepted. For instance 133 and 139 give 8 bytes, 137 gives 16, and 147
  // gives 0.
  if (f < 131 || f > 146) return 0;
  return f <= 134 || f == 139 || f == 140 ? 8 : 16;
}

VkImageAspectFlags vk_aspect(uint32_t aspect) {
  return aspect == 2 ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// A snapshot's index is its position in this list, so erasing an entry would shift the later ones.
std::vector<Snapshot>& snapshots() { return render_state().snapshots; }

// Allocated once and never deleted, so no destructor runs at exit while something may still count.
GaugeCounter& snapshot_gauge() {
  static GaugeCounter* g = new GaugeCounter("nvn.texture_snapshots");
  return *g;
}

// A test tap, set from the test's thread.
detail::DumpTap g_tap;

// An UNDEFINED layout means that the image holds no contents worth copying, and such a layout
// could not be restored afterwards either.
bool live(const gpu::Texture* t) {
  return t && t->gpu && !t->gpu->dead && t->gpu->layout != VK_IMAGE_LAYOUT_UNDEFINED && t->gpu->image.image;
}

// Makes the copied bytes available to CPU reads. It does not wait: the CPU must still know that
// the commands are complete, and invalidates the mapping before reading.
void host_barrier(VkCommandBuffer cmd) {
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr,
                       0, nullptr);
}

// Copies `regions` of the image into `buffer` and puts the image back in
// the layout it was in.
void record_copy_out(VkCommandBuffer cmd, TexGpu& g, VkBuffer buffer, const std::vector<VkBufferImageCopy>& regions) {
  // live() has ruled out UNDEFINED, which Vulkan forbids as the target of a transition, so moving
  // back to this layout is valid.
  const VkImageLayout was = g.layout;
  tex::move_layout(g, cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, -1);
  vkCmdCopyImageToBuffer(cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer,
                         static_cast<uint32_t>(regions.size()), regions.data());
  host_barrier(cmd);
  tex::move_layout(g, cmd, was, -1);
}

// On failure `out` is left empty. A buffer that was created but not mapped counts as a failure and
// is destroyed, since its bytes could not be read.
bool make_buffer(uint64_t size, const char* name, gfx::Buffer* out) {
  *out = {};
  if (gpu::device()->create_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::MemoryUse::Readback, out, name) !=
          VK_SUCCESS ||
      !out->mapped) {
    if (out->buffer) gpu::device()->destroy_buffer(*out);
    *out = {};
    return false;
  }
  return true;
}

// Whole or not at all: through a temporary file and a rename.
bool write_file(const std::string& path, const void* bytes, size_t size, const char* mode) {
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), mode);
  if (!f) return false;
  // A size of 0 skips fwrite and still leaves an empty file. The flush brings out write errors
  // such as a full disk before the rename.
  const bool ok = (size == 0 || std::fwrite(bytes, 1, size, f) == size) && std::fflush(f) == 0;
  // fclose stands first so that the file is closed even when the write has failed; the rename runs
  // only if all went well.
  if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// An unsigned float of 5 exponent bits and `mantissa_bits` mantissa bits.
float ufloat_to_float(uint32_t bits, int mantissa_bits) {
  // With 6 mantissa bits, 0x3C0 splits into exponent 15 and mantissa 0, giving 64 * 2^(15-15-6) =
  // 1.0.
  const uint32_t exp = bits >> mantissa_bits, mant = bits & ((1u << mantissa_bits) - 1);
  // Exponent 0 has no implicit leading bit: with 6 mantissa bits, the value 1 is 2^-20.
  if (exp == 0) return std::ldexp(static_cast<float>(mant), -14 - mantissa_bits);
  if (exp == 31) return mant ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  return std::ldexp(static_cast<float>(mant | (1u << mantissa_bits)), static_cast<int>(exp) - 15 - mantissa_bits);
}

template <class T>
T load(const uint8_t* p, size_t i = 0) {
  // memcpy because the texel bytes need not be aligned for T; `i` counts elements of T, not bytes.
  T v;
  std::memcpy(&v, p + i * sizeof(T), sizeof(T));
  return v;
}

// One texel as four floats; `fp` tells a floating-point colour format.
void decode(uint32_t format, const uint8_t* p, float c[4], bool* fp) {
  *fp = false;
  // Channels that a format does not have stay at these values: no colour, full alpha.
  c[0] = c[1] = c[2] = 0;
  c[3] = 1;
  const auto grey = [&](float v) { c[0] = c[1] = c[2] = v; };
  switch (format) {
    case 9:
      grey(p[0] / 255.0f);
      break;
    case 16:
      c[0] = p[0] / 255.0f;
      c[1] = p[1] / 255.0f;
      break;
    case 37:
    case 43:
    case 98:
      for (int i = 0; i < 4; ++i) c[i] = p[i] / 255.0f;
      break;
    case 44:
    case 50:
      // Bytes 0 and 2 change places, as these formats store the first and third channels in
      // reverse order.
      c[0] = p[2] / 255.0f;
      c[1] = p[1] / 255.0f;
      c[2] = p[0] / 255.0f;
      c[3] = p[3] / 255.0f;
      break;
    case 64: {
      const uint32_t v = load<uint32_t>(p);
      // Three fields of 10 bits from the low end, then 2 bits at the top, so the last channel has
      // just four steps: 0, 1/3, 2/3 and 1.
      c[0] = (v & 1023) / 1023.0f;
      c[1] = ((v >> 10) & 1023) / 1023.0f;
      c[2] = ((v >> 20) & 1023) / 1023.0f;
      c[3] = (v >> 30) / 3.0f;
      break;
    }
    case 70:
    case 124:
      grey(load<uint16_t>(p) / 65535.0f);
      break;
    case 76:
      grey(tex::half_to_float(load<uint16_t>(p)));
      *fp = true;
      break;
    case 91:
      for (int i = 0; i < 4; ++i) c[i] = load<uint16_t>(p, i) / 65535.0f;
      break;
    case 97:
      for (int i = 0; i < 4; ++i) c[i] = tex::half_to_float(load<uint16_t>(p, i));
      *fp = true;
      break;
    case 100:
      grey(load<float>(p));
      *fp = true;
      break;
    case 101:
      // The first two bytes of each 4-byte half become one channel each; the other four bytes of
      // the texel are not shown.
      c[0] = p[0] / 255.0f;
      c[1] = p[1] / 255.0f;
      c[2] = p[4] / 255.0f;
      c[3] = p[5] / 255.0f;
      break;
    case 103:
      c[0] = load<float>(p, 0);
      c[1] = load<float>(p, 1);
      *fp = true;
      break;
    case 107:
      // The low 8 bits of each 32-bit word are shown: 0x1FF looks the same as 0xFF.
      for (int i = 0; i < 4; ++i) c[i] = (load<uint32_t>(p, i) & 0xff) / 255.0f;
      break;
    case 109:
      for (int i = 0; i < 4; ++i) c[i] = load<float>(p, i);
      *fp = true;
      break;
    case 122: {
      const uint32_t v = load<uint32_t>(p);
      // Two 11-bit floats with 6 mantissa bits and one 10-bit float with 5, packed from the low
      // end.
      c[0] = ufloat_to_float(v & 0x7ff, 6);
      c[1] = ufloat_to_float((v >> 11) & 0x7ff, 6);
      c[2] = ufloat_to_float(v >> 22, 5);
      *fp = true;
      break;
    }
    case 126:
    case 130:
      // `fp` stays false for depth, so the value is clamped to 0..1 and not compressed as float
      // colours are.
      grey(load<float>(p));
      break;
    case 129:
      // Depth sits in the low 24 bits; the top byte is masked off, and 16777215 is 2^24 - 1.
      grey((load<uint32_t>(p) & 0xFFFFFF) / 16777215.0f);
      break;
    default:
      break;
  }
}

}  // namespace

namespace detail {

// Decodes texel by texel, collecting statistics from the unclamped values and picture bytes from
// the mapped ones. `bytes` must hold width * height * bpp bytes without row padding; stacked
// layers are passed as extra height.
bool convert_png_impl(const uint8_t* bytes, uint32_t format, uint32_t width, uint32_t height, uint32_t depth,
                      uint32_t bpp, uint32_t aspect, const std::string& path, std::string* stats) {
  (void)depth;
  const size_t texels = size_t{width} * height;
  std::vector<uint8_t> rgba(texels * 4, 255);
  double mn[4], mx[4], sum[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    // Starting values outside the usual range, so the first number replaces them. A channel with
    // nothing but NaN keeps them, and they show up in the statistics.
    mn[i] = 1e30;
    mx[i] = -1e30;
  }
  size_t nonzero = 0;
  for (size_t i = 0; i < texels; ++i) {
    float c[4];
    bool fp = false;
    decode(format, bytes + i * bpp, c, &fp);
    bool any = false;
    for (int k = 0; k < 4; ++k) {
      const float v = c[k];
      uint8_t out;
      // NaN is drawn as 255 and counts as nonzero, but stays out of min, max and sum, where it
      // would spoil the result.
      if (std::isnan(v)) {
        out = 255;
        any = true;
      } else {
        mn[k] = std::min(mn[k], static_cast<double>(v));
        mx[k] = std::max(mx[k], static_cast<double>(v));
        sum[k] += v;
        if (v != 0) any = true;
        // Float values can exceed 1, so they are compressed: 1 becomes 0.5 and is stored as 128, 3
        // becomes 0.75 and is stored as 191.
        const float t = fp ? v / (v + 1.0f) : v;
        // Infinity gives infinity / infinity above, which is NaN, and is drawn at full brightness.
        const float clamped = std::isnan(t) ? 1.0f : std::clamp(t, 0.0f, 1.0f);
        out = static_cast<uint8_t>(255.0f * clamped + 0.5f);
      }
      if (k == 3 && aspect == 2) out = 255;
      rgba[i * 4 + k] = out;
    }
    if (any) ++nonzero;
  }
  if (stats) {
    // With no texels the divisor is 1, so the means print as 0.
    const double n = texels ? static_cast<double>(texels) : 1.0;
    char line[400];
    std::snprintf(line, sizeof line, "min %g %g %g %g max %g %g %g %g mean %g %g %g %g nonzero %.1f%%", mn[0], mn[1],
                  mn[2], mn[3], mx[0], mx[1], mx[2], mx[3], sum[0] / n, sum[1] / n, sum[2] / n, sum[3] / n,
                  texels ? 100.0 * static_cast<double>(nonzero) / n : 0.0);
    *stats = line;
  }
  if (path.empty()) return true;
  return gfx::save_png_rgba(path, rgba.data(), width, height);
}

// Replaces both hooks at once; passing a default DumpTap ends the diversion.
void set_dump_tap(const DumpTap& tap) { g_tap = tap; }

}  // namespace detail

uint32_t snapshot_record(gpu::Texture* t, gpu::Frame& frame) {
  if (!live(t)) return kNoSnapshot;
  TexGpu& g = *t->gpu;
  const PictureFormat pf = picture_format(static_cast<uint32_t>(g.format));
  if (!pf.bytes) return kNoSnapshot;
  const uint32_t width = std::max(g.width, 1u), height = std::max(g.height, 1u);
  const bool volume = g.image_type == VK_IMAGE_TYPE_3D;
  // A volume is stacked by its depth slices, other images by their layers.
  const uint32_t slices = std::max(volume ? g.depth : g.layers, 1u);
  gfx::Buffer buffer;
  if (!make_buffer(uint64_t{pf.bytes} * width * height * slices, "nvn snapshot", &buffer)) return kNoSnapshot;
  VkBufferImageCopy c{};
  // Vulkan wants one layer and a real depth for a 3D image, and depth 1 with a layer count for the
  // rest. The buffer is tightly packed in both cases, so the slices follow one another.
  c.imageSubresource = {vk_aspect(pf.aspect), 0, 0, volume ? 1u : slices};
  c.imageExtent = {width, height, volume ? slices : 1u};
  record_copy_out(frame.cmd, g, buffer.buffer, {c});
  Snapshot s;
  s.buffer = buffer;
  s.format = static_cast<uint32_t>(g.format);
  s.width = width;
  // Six layers of 256x256 are kept as one picture of 256x1536, which the converter handles as
  // ordinary rows.
  s.height = height * slices;
  s.depth = 1;
  s.aspect = pf.aspect;
  s.bpp = pf.bytes;
  snapshots().push_back(s);
  snapshot_gauge().add();
  return static_cast<uint32_t>(snapshots().size() - 1);
}

uint32_t snapshot_record_raw(gpu::Texture* t, gpu::Frame& frame) {
  if (g_tap.snapshot) return static_cast<uint32_t>(g_tap.snapshot(t));
  if (!live(t) || t->gpu->depth_stencil) return kNoSnapshot;
  TexGpu& g = *t->gpu;
  const uint32_t block = raw_block_bytes(static_cast<uint32_t>(g.format));
  if (!block) return kNoSnapshot;
  std::vector<VkBufferImageCopy> regions;
  uint64_t total = 0;
  // Levels are packed back to back, all layers of one before the next. A 10x10 level with 8-byte
  // blocks and one layer takes 3 * 3 * 8 = 72 bytes, so the 5x5 level after it starts at 72 and
  // takes 2 * 2 * 8 = 32.
  for (uint32_t i = 0; i < g.levels; ++i) {
    const uint32_t w = std::max(g.width >> i, 1u), h = std::max(g.height >> i, 1u);
    VkBufferImageCopy c{};
    c.bufferOffset = total;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, g.layers};
    c.imageExtent = {w, h, 1};
    regions.push_back(c);
    total += uint64_t{(w + 3) / 4} * ((h + 3) / 4) * block * g.layers;
  }
  gfx::Buffer buffer;
  if (regions.empty() || !make_buffer(total, "nvn raw snapshot", &buffer)) return kNoSnapshot;
  record_copy_out(frame.cmd, g, buffer.buffer, regions);
  Snapshot s;
  s.buffer = buffer;
  s.format = static_cast<uint32_t>(g.format);
  // For raw snapshots the width field carries the total byte count, which snapshot_write uses as
  // the file size.
  s.width = static_cast<uint32_t>(total);
  s.height = s.depth = 1;
  s.aspect = 1;
  s.raw = 1;
  snapshots().push_back(s);
  snapshot_gauge().add();
  return static_cast<uint32_t>(snapshots().size() - 1);
}

// An index can be written once: the buffer is freed even if saving failed, and a second call
// returns false.
bool snapshot_write(int index, const std::string& path, std::string* description) {
  std::vector<Snapshot>& list = snapshots();
  // kNoSnapshot converted to int is -1 and ends here as well.
  if (index < 0 || static_cast<size_t>(index) >= list.size() || !list[static_cast<size_t>(index)].buffer.buffer)
    return false;
  Snapshot& s = list[static_cast<size_t>(index)];
  gpu::device()->invalidate_buffer(s.buffer);
  const auto* bytes = static_cast<const uint8_t*>(s.buffer.mapped);
  bool ok;
  if (s.raw) {
    ok = write_file(path, bytes, s.width, "wb");
    if (description) *description = "raw " + std::to_string(s.width) + " bytes";
  } else {
    ok = detail::convert_png_impl(bytes, s.format, s.width, s.height, s.depth, s.bpp, s.aspect, path, description);
    // The picture has 8 bits per channel, so the full-precision texels are saved beside it. A
    // failure of this extra file does not change the result.
    if (s.aspect == 2 || s.format == 91)
      write_file(path + ".bin", bytes, size_t{s.width} * s.height * s.bpp, "wb");
  }
  gpu::device()->destroy_buffer(s.buffer);
  s.buffer = {};
  return ok;
}

bool dump_texture(gpu::Texture* t, const std::string& path, std::string* description) {
  if (!live(t)) return false;
  const PictureFormat pf = picture_format(static_cast<uint32_t>(t->gpu->format));
  if (!pf.bytes) return false;
  // Sizes and format are noted before the GPU work, because the buffer is decoded after the frame
  // in which the image was checked.
  TexGpu* g = t->gpu;
  const uint32_t width = std::max(g->width, 1u), height = std::max(g->height, 1u), depth = std::max(g->depth, 1u);
  const uint32_t format = static_cast<uint32_t>(g->format);
  gfx::Buffer buffer{};
  gpu::finish();
  gpu::run_frame_sync([&](gpu::Frame& f) {
    // Checked again inside the frame, since finishing earlier work may have dropped the image or
    // given the texture another one.
    if (!live(t) || t->gpu != g) return;
    if (!make_buffer(uint64_t{pf.bytes} * width * height, "nvn texture dump", &buffer)) return;
    VkBufferImageCopy c{};
    c.imageSubresource = {vk_aspect(pf.aspect), 0, 0, 1};
    c.imageExtent = {width, height, 1};
    record_copy_out(f.cmd, *g, buffer.buffer, {c});
  });
  // Empty when the callback returned early or the buffer could not be made.
  if (!buffer.buffer) return false;
  gpu::device()->invalidate_buffer(buffer);
  const bool ok = detail::convert_png_impl(static_cast<const uint8_t*>(buffer.mapped), format, width, height, depth,
                                           pf.bytes, pf.aspect, path, description);
  gpu::device()->destroy_buffer(buffer);
  return ok;
}

void trace_dump_prepared(gpu::Texture* t, const std::string& folder) {
  if (g_tap.dump) {
    g_tap.dump(t, folder);
    return;
  }
  if (!t) return;
  static std::set<uint32_t>* dumped = new std::set<uint32_t>;
  // The id is marked before preparation, so a texture that fails is not tried again on later
  // calls.
  if (!dumped->insert(t->id).second) return;
  TexCaps caps;
  // Without a device both flags stay false, and preparation goes by that.
  caps.bcn = gpu::installed() && gpu::device()->bc;
  caps.astc = gpu::installed() && gpu::device()->astc_ldr;
  caps.bc7_ok = true;
  PreparedTexture p;
  const bool ok = prepare_texture(*t, caps, p);
  std::error_code ignored;
  // An error here is ignored; if the folder is unusable, the file writes below fail without
  // stopping the trace.
  std::filesystem::create_directories(folder, ignored);
  const std::string base = folder + "/t" + std::to_string(t->id);
  std::string text = strf("ok %d format %d levels %u layers %u block %ux%u bytes %u transcoded %d error %s\n", ok ? 1 : 0,
                          static_cast<int>(p.format), p.level_count, p.layers, p.block_width, p.block_height,
                          p.bytes_per_block, p.converted ? 1 : 0, p.error.c_str());
  for (size_t i = 0; i < p.levels.size(); ++i) {
    const PreparedLevel& l = p.levels[i];
    strf_append(text, "level %u %u %u offset %llu size %llu row_blocks %u\n", l.width, l.height, l.depth,
                static_cast<unsigned long long>(l.offset), static_cast<unsigned long long>(l.size), l.row_blocks);
  }
  // The text is written even when preparation failed, as it holds the error message; the data file
  // follows only on success.
  write_file(base + ".txt", text.data(), text.size(), "w");
  if (ok) write_file(base + ".bin", p.data.data(), p.data.size(), "wb");
}

}  // namespace zolt::nvn::texture
