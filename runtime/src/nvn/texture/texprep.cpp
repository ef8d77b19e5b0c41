/*
 * Turns a texture's storage into level data ready for upload: copied, converted from ASTC to BC7
 * or RGBA8, read from a cache as BC5, or widened to 16 bits per channel. prepare_texture picks the
 * mode, looks for a cache entry keyed by a hash of the storage, and otherwise makes the texels
 * linear and converts them. Input geometry and output level table come from shared helpers and
 * must describe the same levels. When only a lower preset is at hand, a background job can encode
 * a copy of the storage at the better one for later use.
 */
#include "nvn/texture/texprep.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "core/watchdog.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/texture/a2b.h"
#include "nvn/texture/keys.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tegra.h"
#include "nvn/texture/tex_cache.h"
#include "nvn/texture/tex_hash.h"
#include "nvn/texture/texprep_detail.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"
#include "nvn/texture/texup.h"

namespace zolt::nvn::texture {

using texcache::cache_path_in;
using texcache::cache_peek_format;
using texcache::cache_read;
using texcache::cache_write;

namespace {

constexpr const char* kTexprepTag = "nvn.texdata";
constexpr uint32_t kBc5 = 141, kRgba16Snorm = 92;
// 48 MiB. schedule_upgrade copies the whole storage, so this also bounds the memory one queued job
// holds.
constexpr uint64_t kUpgradeMaxBytes = 50331648;

// The values index kShape in prepare_texture, so the two must keep the same order.
enum Mode { kCopy = 0, kBc7 = 1, kRgba8 = 2, kBc5Mode = 3, kRgba16 = 4 };

// Once per process.
std::atomic<bool> g_quality_warned{false};
// Running totals for note_uncompressed_image; g_logged_step is the highest 256 MiB step already
// logged.
std::atomic<uint64_t> g_images{0}, g_rgba_bytes{0}, g_bc7_bytes{0}, g_astc_bytes{0}, g_logged_step{0};

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int bc7_quality() {
  const int64_t q = setting(keys::kNvnBc7Quality);
  // The unsigned cast lets one comparison reject both ends: -1 becomes a huge number and, like 7,
  // gives 3.
  if (static_cast<uint64_t>(q) > 6) {
    logf(LogLevel::warning, kTexprepTag, "[nvn] bc7_quality %lld is outside 0..6: using %d", static_cast<long long>(q), 3);
    return 3;
  }
  return static_cast<int>(q);
}

int entry_qualities(AstcQuality quality, int out[2]) {
  // Presets are listed best first, the order in which the cache is searched. With high quality and
  // a setting of 3 the result is {5, 3}; with a setting of 5 or 6 there is just that one, as there
  // is when the quality is fast.
  if (quality == kAstcHigh && bc7_quality() < 5) {
    out[0] = 5;
    out[1] = bc7_quality();
    return 2;
  }
  out[0] = bc7_quality();
  return 1;
}

uint32_t rgba_of(const gpu::FormatInfo* f) { return f->srgb ? 43 : 37; }
uint32_t bc7_of(const gpu::FormatInfo* f) { return f->srgb ? 146 : 145; }

std::string cache_folder() { return setting(keys::kNvnBc7Cache); }

bool fail(const gpu::Texture& t, PreparedTexture& out, std::string text) {
  if (text != "no cache entry") logf(LogLevel::warning, kTexprepTag, "texture %u: %s", t.id, text.c_str());
  out.error = std::move(text);
  return false;
}

void reset(PreparedTexture& out) { out = PreparedTexture{}; }

// The caller says so (prepare_guarded's fault), as it did when the fault
// left the preparation without a return.
bool storage_unreadable(PreparedTexture& out) {
  out.storage_fault = true;
  out.error = "the storage could not be read";
  return false;
}

// Relies on the last level also ending last, which holds for converted modes because
// build_level_table packs them one after another.
uint64_t total_of(const PreparedTexture& out) {
  return out.levels.empty() ? 0 : out.levels.back().offset + out.levels.back().size;
}

// A texture whose layout can be prepared: valid, with a format entry, one
// sample and storage enough.
bool usable(const gpu::Texture& t, const TexLayout& l) {
  return l.valid && l.format && t.info.samples < 2 && t.storage_size >= l.storage_size;
}

struct DumpConfig {
  std::string folder;
  int64_t width = 0;
};

// Both settings are read on the first call and kept for the process.
const DumpConfig& dump_config() {
  static const DumpConfig c{setting(keys::kNvnDumpAstc), setting(keys::kNvnDumpAstcW)};
  return c;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Transcodes or decodes every slice of every level from `linear` into
// out.data; the text of the failure, empty on success.
std::string convert_astc(Mode mode, const gpu::FormatInfo* f, const std::vector<texprep::LevelGeom>& geom,
                         uint32_t layers, const std::vector<uint8_t>& linear, int quality, uint32_t threads,
                         PreparedTexture& out) {
  a2b_image_desc desc{f->srgb ? 2u : 1u, 0, 0, f->block_w, f->block_h};
  const a2b_options options{quality, static_cast<int32_t>(threads), 0, 0};
  for (size_t i = 0; i < geom.size(); ++i) {
    const texprep::LevelGeom& g = geom[i];
    const PreparedLevel& level = out.levels[i];
    desc.width = g.width;
    desc.height = g.height;
    const uint64_t depth = std::max<uint32_t>(1, g.depth);
    // level.size covers every layer and depth slice. A BC7 level of 8x8 texels with 2 layers has 2
    // * 2 blocks of 16 bytes per layer, 128 bytes in all, so a slice is 64.
    const uint64_t slice_bytes = level.size / std::max<uint32_t>(1, layers) / depth;
    // The destination offsets come from the level table, so a size the library disagrees with
    // would make slices overlap or leave holes.
    if (mode == kBc7 && a2b_output_size(&desc) != slice_bytes) return "internal: BC7 slice size mismatch";
    for (uint32_t layer = 0; layer < layers; ++layer) {
      for (uint64_t z = 0; z < depth; ++z) {
        const uint64_t length = g.size / depth;
        // Source and destination both go layer by layer with the depth slices inside each layer.
        // g.size is the size of one layer, unlike level.size.
        const uint8_t* src = linear.data() + g.offset + layer * g.size + z * length;
        uint8_t* dst = out.data.data() + level.offset + (layer * depth + z) * slice_bytes;
        const int32_t status =
            mode == kBc7 ? a2b_transcode(&desc, src, length, &options, nullptr, dst, slice_bytes, nullptr)
                         : a2b_decode_astc_rgba8(&desc, src, length, 0, dst, nullptr);
        if (status != 0)
          return std::string("ASTC ") + (mode == kBc7 ? "transcode" : "decode") + " failed: " +
                 a2b_status_string(status);
        diag_progress();
      }
    }
  }
  return {};
}

int16_t widen10(int32_t v) {
  // Ten signed bits reach -512, but a signed normalized value treats -512 and -511 both as -1.0,
  // so the lowest code is folded into its neighbour.
  v = std::max(v, -511);
  // Rounds to nearest; the half is subtracted for negatives because integer division truncates
  // toward zero. 511 gives 32767, 1 gives 64 and -1 gives -64.
  return static_cast<int16_t>(v >= 0 ? (v * 32767 + 255) / 511 : (v * 32767 - 255) / 511);
}

void widen_rgb10a2(const std::vector<texprep::LevelGeom>& geom, uint32_t layers, const std::vector<uint8_t>& linear,
                   PreparedTexture& out) {
  // The size comes from out.levels, so build_level_table must have run with kRgba16 before this.
  out.data.assign(total_of(out), 0);
  auto field = [](uint32_t t, int at, int bits) {
    // Extracts the bits, then restores the sign: in a 10-bit field 1023 becomes -1 and 512 becomes
    // -512.
    const int32_t v = static_cast<int32_t>((t >> at) & ((1u << bits) - 1));
    return v >= (1 << (bits - 1)) ? v - (1 << bits) : v;
  };
  for (size_t i = 0; i < geom.size(); ++i) {
    const texprep::LevelGeom& g = geom[i];
    const uint64_t texels = uint64_t{g.width} * g.height * std::max<uint32_t>(1, g.depth);
    for (uint32_t layer = 0; layer < layers; ++layer) {
      const uint8_t* src = linear.data() + g.offset + layer * g.size;
      uint8_t* dst = out.data.data() + out.levels[i].offset + layer * texels * 8;
      for (uint64_t k = 0; k < texels; ++k) {
        uint32_t t;
        std::memcpy(&t, src + k * 4, 4);
        // Three 10-bit channels start at bits 0, 10 and 20, and the 2-bit one at bit 30. That last
        // one can be -2, which is clamped to -1, so it yields only -32767, 0 or 32767.
        const int16_t v[4] = {widen10(field(t, 0, 10)), widen10(field(t, 10, 10)), widen10(field(t, 20, 10)),
                              static_cast<int16_t>(std::max(field(t, 30, 2), -1) * 32767)};
        std::memcpy(dst + k * 8, v, 8);
      }
    }
  }
}

}  // namespace

namespace texprep {

// Describes the linear form of each level. Sizes are for one layer, and callers multiply by the
// layer count. A block-linear texture yields every level of its layout, a pitch texture a single
// level at offset zero.
std::vector<LevelGeom> level_geometry(const gpu::TextureBuilderInfo& info, const TexLayout& l) {
  std::vector<LevelGeom> out;
  if (l.block_linear) {
    for (const tegra::LevelLayout& v : l.layout.levels)
      out.push_back({v.width, v.height, v.depth, v.blocks_x, v.blocks_y, v.linear_offset, v.linear_size});
    return out;
  }
  const gpu::FormatInfo* f = l.format;
  LevelGeom g;
  g.width = static_cast<uint32_t>(info.width);
  // Targets 0 and 3 count as one row whatever info.height says, and only target 2 keeps its depth.
  g.height = (info.target == 0 || info.target == 3) ? 1 : static_cast<uint32_t>(info.height);
  g.depth = info.target == 2 ? static_cast<uint32_t>(info.depth) : 1;
  const uint32_t bw = f ? f->block_w : 1, bh = f ? f->block_h : 1, bytes = f ? f->block_bytes : 0;
  // Partial blocks count as whole ones: a width of 10 with 4-texel blocks makes 3.
  g.blocks_x = (g.width + bw - 1) / bw;
  g.blocks_y = (g.height + bh - 1) / bh;
  g.size = uint64_t{g.depth} * g.blocks_x * g.blocks_y * bytes;
  out.push_back(g);
  return out;
}

// Fills out.levels for the given mode. Here a level's size includes all layers, which is what
// total_of and the slice arithmetic in the converters expect.
void build_level_table(int mode, const std::vector<LevelGeom>& geom, uint32_t layers, PreparedTexture& out) {
  out.levels.clear();
  uint64_t next = 0;
  for (const LevelGeom& g : geom) {
    PreparedLevel p;
    p.width = g.width;
    p.height = g.height;
    p.depth = g.depth;
    if (mode == kCopy) {
      // A copy hands over the linear buffer itself, so the levels keep the offsets they have there
      // instead of being packed anew.
      p.offset = g.offset;
      p.row_blocks = g.blocks_x;
      p.size = uint64_t{layers} * g.size;
    } else {
      uint64_t per_layer;
      if (mode == kBc7 || mode == kBc5Mode) {
        // Both block formats use 16 bytes per 4x4 block. A 10x6 level has 3 * 2 blocks, 96 bytes
        // per layer; with 2 layers it takes 192 and the next level starts there.
        p.row_blocks = (g.width + 3) / 4;
        per_layer = uint64_t{p.row_blocks} * ((g.height + 3) / 4) * g.depth * 16;
      } else {
        p.row_blocks = g.width;
        per_layer = uint64_t{g.width} * g.height * g.depth * (mode == kRgba8 ? 4 : 8);
      }
      p.offset = next;
      p.size = uint64_t{layers} * per_layer;
      next = p.offset + p.size;
    }
    out.levels.push_back(p);
  }
}

// Returns false only when untiling fails. It reads the source unprotected, so a caller passing
// guest memory wraps the call in read_guarded.
bool make_linear(const TexLayout& l, const std::vector<LevelGeom>& geom, const gpu::FormatInfo* f, const uint8_t* source,
                 std::vector<uint8_t>& out) {
  if (geom.empty()) {
    out.clear();
    return true;
  }
  // The last level's offset plus all its layers is the end of the buffer, so the levels must be in
  // rising order of offset.
  out.assign(geom.back().offset + geom.back().size * l.layers, 0);
  if (l.block_linear) return tegra::untile(l.desc, l.layout, source, out.data());
  const LevelGeom& g = geom[0];
  const uint64_t row = uint64_t{g.blocks_x} * f->block_bytes;
  // Drops the padding between rows. With a pitch of 64 and rows of 40 bytes, row 2 is read at 128
  // and written at 80. f must not be null on this path.
  for (uint64_t layer = 0; layer < l.layers; ++layer)
    for (uint64_t z = 0; z < g.depth; ++z)
      for (uint64_t y = 0; y < g.blocks_y; ++y)
        std::memcpy(out.data() + layer * g.size + (y + z * g.blocks_y) * row,
                    source + l.pitch * (y + g.blocks_y * (z + uint64_t{g.depth} * layer)), row);
  return true;
}

uint64_t cache_key(const uint8_t* storage, uint64_t storage_size, const TexLayout& l,
                   const std::vector<LevelGeom>& geom, int32_t format_id, int quality) {
  const LevelGeom g0 = geom.empty() ? LevelGeom{} : geom[0];
  // What else decides the encoded result besides the bytes: format, size, levels, layers, tiling
  // or pitch, and preset. Changing a word or its order changes the keys, so existing cache files
  // are no longer found.
  const uint64_t words[10] = {
      1,
      static_cast<uint64_t>(static_cast<int64_t>(format_id)),
      g0.width,
      g0.height,
      g0.depth,
      l.levels,
      l.layers,
      l.block_linear && !l.layout.levels.empty() ? l.layout.levels[0].gob_height : 0,
      l.block_linear ? 0 : l.pitch,
      static_cast<uint64_t>(static_cast<int64_t>(quality)),
  };
  // Ten words of eight bytes, written lowest byte first so that the key does not depend on the
  // host's byte order.
  uint8_t record[80];
  for (int i = 0; i < 10; ++i)
    for (int b = 0; b < 8; ++b) record[i * 8 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  // The record's hash seeds the hash of the storage, so the same bytes at presets 3 and 5 get
  // separate keys.
  return hash_seeded(storage, storage_size, hash_bytes(record, sizeof record));
}

}  // namespace texprep

namespace {

using texprep::LevelGeom;

// bytes points into the texture's storage, into pool memory that the pool reference keeps alive,
// or into gathered. The object must therefore outlive every use of bytes and should not be copied.
struct Source {
  const uint8_t* bytes = nullptr;
  gpu::Ref<gpu::MemoryPool> pool;
  std::vector<uint8_t> gathered;
};

// Tries the cheapest source first: the texture's own storage, then a direct pointer to its virtual
// memory, and last a gathered copy.
bool source_of(const gpu::Texture& t, Source& s) {
  if (t.storage) {
    s.bytes = t.storage;
    return true;
  }
  if (!t.held_pool) return false;
  auto* tex = const_cast<gpu::Texture*>(&t);
  if (uint8_t* direct = texture_virtual_direct(tex, s.pool)) {
    s.bytes = direct;
    return true;
  }
  if (!texture_gather_virtual(tex, s.gathered) || s.gathered.empty()) return false;
  s.bytes = s.gathered.data();
  return true;
}

void schedule_upgrade(const gpu::Texture& t, const uint8_t* source, uint64_t key, int quality, const std::string& folder) {
  // texup::wants is asked before the copy, so an unwanted upgrade costs no allocation.
  if (t.storage_size == 0 || t.storage_size > kUpgradeMaxBytes || !texup::wants(key)) return;
  auto bytes = std::make_shared<std::vector<uint8_t>>(t.storage_size);
  // The job works on a private copy, since the texture may be changed or gone by the time it runs.
  // If the copy faults, only the upgrade is dropped; the preparation goes on.
  if (!texprep::read_guarded([&] { std::memcpy(bytes->data(), source, bytes->size()); })) return;
  const gpu::TextureBuilderInfo info = t.info;
  texup::submit(key, t.storage_size, [bytes, info, quality, folder](std::atomic<bool>& cancel) {
    const TexLayout l = compute_texture_layout(info);
    if (!l.valid || !l.format || !l.format->astc || info.samples >= 2 || bytes->size() < l.storage_size) return false;
    const std::vector<LevelGeom> geom = texprep::level_geometry(info, l);
    if (geom.size() != l.levels) return false;
    // The key is computed again from the copy. The storage may have changed since the caller
    // hashed it, and the file must be named after the bytes that were really encoded.
    const uint64_t key = texprep::cache_key(bytes->data(), bytes->size(), l, geom, info.format, quality);
    const std::string path = cache_path_in(folder, key);
    if (path.empty()) return false;
    // An entry that already exists counts as success, with nothing left to do.
    if (cache_peek_format(path, key) != 0) return true;
    const auto start = std::chrono::steady_clock::now();
    PreparedTexture out;
    out.format = bc7_of(l.format);
    out.block_width = out.block_height = 4;
    out.bytes_per_block = 16;
    out.converted = true;
    out.level_count = l.levels;
    out.layers = l.layers;
    texprep::build_level_table(kBc7, geom, l.layers, out);
    out.data.assign(total_of(out), 0);
    std::vector<uint8_t> linear;
    if (!texprep::make_linear(l, geom, l.format, bytes->data(), linear)) return false;
    // One encoding thread, so a background job does not spread over the cores.
    const a2b_options options{quality, 1, 0, 0};
    std::vector<uint8_t> rgba;
    for (size_t i = 0; i < geom.size(); ++i) {
      const LevelGeom& g = geom[i];
      const PreparedLevel& level = out.levels[i];
      const a2b_image_desc desc{l.format->srgb ? 2u : 1u, g.width, g.height, l.format->block_w, l.format->block_h};
      const uint64_t depth = std::max<uint32_t>(1, g.depth);
      const uint64_t slice_bytes = level.size / std::max<uint32_t>(1, l.layers) / depth;
      const uint64_t row_bytes = uint64_t{(g.width + 3) / 4} * 16;
      for (uint32_t layer = 0; layer < l.layers; ++layer) {
        for (uint64_t z = 0; z < depth; ++z) {
          if (cancel.load()) return false;
          const uint64_t length = g.size / depth;
          rgba.resize(uint64_t{g.width} * g.height * 4);
          if (a2b_decode_astc_rgba8(&desc, linear.data() + g.offset + layer * g.size + z * length, length, 1,
                                    rgba.data(), nullptr) != 0)
            return false;
          if (slice_bytes < row_bytes * ((g.height + 3) / 4)) return false;
          uint8_t* dst = out.data.data() + level.offset + (layer * depth + z) * slice_bytes;
          // Encodes in strips so that cancel is looked at often. 32 is a multiple of 4, so each
          // strip starts on a block row: a height of 70 gives strips of 32, 32 and 6 rows, the
          // last written at block row 16 and filling 2, for 18 in all.
          for (uint32_t r = 0; r < g.height; r += 32) {
            if (cancel.load()) return false;
            const uint32_t rows = std::min<uint32_t>(32, g.height - r);
            if (a2b_encode_bc7(g.width, rows, rgba.data() + uint64_t{r} * g.width * 4, &options,
                               dst + row_bytes * (r / 4), row_bytes * ((rows + 3) / 4), nullptr) != 0)
              return false;
          }
        }
      }
    }
    // The file is written only after every level is done, so a cancelled job leaves no partial
    // entry of its own.
    if (cancel.load() || !cache_write(path, key, out)) return false;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    logf(LogLevel::info, "nvn.texup", "texture cache upgrade: %ux%u, %u levels, %u layers at preset %d: %.0f ms",
         geom[0].width, geom[0].height, l.levels, l.layers, quality, ms);
    return true;
  });
}

}  // namespace

AstcQuality astc_quality() {
  const std::string q = lower(setting(keys::kGfxAstcQuality));
  if (q == "fast") return kAstcFast;
  if (q == "high" || q.empty()) return kAstcHigh;
  if (q == "uncompressed" || q == "rgba8") return kAstcUncompressed;
  // exchange lets one thread log the warning, once per process, however many textures meet the bad
  // setting.
  if (!g_quality_warned.exchange(true))
    logf(LogLevel::warning, kTexprepTag, "[gfx] astc_quality '%s' is not fast, high or uncompressed: using high", q.c_str());
  return kAstcHigh;
}

// Long, and kept whole: each step (the output, the cache, the dump, the
// conversion, the write) may end the preparation, and all share the
// layout, the mode and the cache entry.
bool prepare_texture(const gpu::Texture& t, const TexCaps& caps, PreparedTexture& out) {
  reset(out);
  Source src;
  if (!source_of(t, src)) return fail(t, out, "no storage (mem is null)");
  const TexLayout l = compute_texture_layout(t.info);
  if (!l.valid || !l.format) return fail(t, out, "layout is invalid (format, size, target or layout)");
  if (t.info.samples >= 2) return fail(t, out, "multisample textures are not supported");
  if (t.storage_size < l.storage_size) return fail(t, out, "storage_size is smaller than the layout needs");
  const std::vector<LevelGeom> geom = texprep::level_geometry(t.info, l);
  // The level table is built from geom but level_count comes from the layout, so the two must
  // agree before anything is filled in.
  if (geom.size() != l.levels) return fail(t, out, "internal: level count mismatch");
  const gpu::FormatInfo* f = l.format;

  // The output.
  const uint32_t rgba = rgba_of(f), bc7 = bc7_of(f);
  const AstcQuality quality = f->astc ? astc_quality() : kAstcHigh;
  // The uncompressed setting matters only for ASTC on a device that cannot sample it; where it
  // can, the data is copied as it is.
  const bool uncompressed = quality == kAstcUncompressed && f->astc && !caps.astc;
  int mode = kCopy;
  bool consult = false;
  std::string folder;
  if (f->astc) {
    const int fallback = (uncompressed || !caps.bc7_ok) ? kRgba8 : kBc7;
    if (caps.astc) {
      mode = kCopy;
    } else if (uncompressed) {
      mode = kRgba8;
    } else {
      // Only this branch sets the folder and consult, so copied and uncompressed textures never
      // look in the cache.
      folder = cache_folder();
      mode = fallback;
      consult = !folder.empty();
    }
  } else if (f->bc) {
    if (!caps.bcn) return fail(t, out, std::string("BCn format ") + f->name + ", and the GPU does not sample BCn");
  } else if (f->compressed) {
    return fail(t, out, std::string("compressed format ") + f->name + " is neither BCn nor ASTC");
  }
  if (mode == kCopy) {
    if (!f->vk) return fail(t, out, std::string("format ") + f->name + " has no Vulkan format");
    // The data is widened only when the image it goes into already has the 16-bit format;
    // otherwise the texels are copied unchanged.
    if (f->id == 105 && caps.image_format == kRgba16Snorm) mode = kRgba16;
  }

  // The cache.
  uint64_t key = 0, upgrade_key = 0;
  std::string path;
  uint32_t stored = 0;
  bool found = false, upgrade_due = false;
  int upgrade_quality = 0, entry_quality = -1;
  if (consult) {
    int q[2] = {0, 0};
    const int n = entry_qualities(quality, q);
    uint32_t first_peek = 0;
    uint64_t first_key = 0;
    // Stops at the first usable entry. If {5, 3} both miss, key, path and entry_quality are left
    // at preset 3, so that is what gets encoded and written, while first_key still names preset 5
    // for the upgrade.
    for (int i = 0; i < n && !found; ++i) {
      if (!texprep::read_guarded([&] { key = texprep::cache_key(src.bytes, t.storage_size, l, geom, t.info.format, q[i]); }))
        return storage_unreadable(out);
      path = cache_path_in(folder, key);
      stored = cache_peek_format(path, key);
      entry_quality = q[i];
      if (i == 0) {
        first_peek = stored;
        first_key = key;
      }
      // Zero means no format is imposed. Otherwise only an entry of exactly that format is
      // accepted, since the data has to match the image it is loaded into.
      const uint32_t img = caps.image_format;
      if (stored == rgba && (img == 0 || img == rgba)) {
        found = true;
        mode = kRgba8;
      } else if (stored == kBc5 && !f->srgb && (img == 0 || img == kBc5)) {
        // BC5 has no sRGB form, so such an entry is not accepted for an sRGB texture.
        found = true;
        mode = kBc5Mode;
      } else if (stored == bc7 && (img == 0 || img == bc7)) {
        found = true;
        mode = kBc7;
      }
    }
    if (!found) {
      if (caps.image_format == rgba)
        mode = kRgba8;
      else if (caps.image_format == kBc5)
        return fail(t, out, "the image is BC5 but its cache entry is gone");
      else
        mode = kBc7;
    }
    // An upgrade is due only when the better preset has no file at all (first_peek is 0) and the
    // result in hand is BC7 at the lower preset.
    upgrade_due = caps.upgrade_ok && n == 2 && q[0] > q[1] && first_peek == 0 && mode == kBc7 &&
                  (caps.image_format == 0 || caps.image_format == bc7) && (stored == 0 || stored == bc7);
    upgrade_key = first_key;
    upgrade_quality = q[0];
  }

  // Block edge and bytes per block, indexed by Mode. The first row is a placeholder, as a copy
  // takes its shape from the format entry.
  static constexpr struct {
    uint32_t block, bytes;
  } kShape[] = {{0, 0}, {4, 16}, {1, 4}, {4, 16}, {1, 8}};
  out.format = mode == kCopy ? f->vk : mode == kBc7 ? bc7 : mode == kRgba8 ? rgba : mode == kBc5Mode ? kBc5 : kRgba16Snorm;
  out.block_width = mode == kCopy ? f->block_w : kShape[mode].block;
  out.block_height = mode == kCopy ? f->block_h : kShape[mode].block;
  out.bytes_per_block = mode == kCopy ? f->block_bytes : kShape[mode].bytes;
  out.converted = mode != kCopy;
  out.level_count = l.levels;
  out.layers = l.layers;
  texprep::build_level_table(mode, geom, l.layers, out);
  const uint64_t total = total_of(out);

  // The ASTC input dump, for study.
  const DumpConfig& dump = dump_config();
  // A width of 0 in the settings means every width. The key in the file name is zero when the
  // cache was not consulted.
  if (!dump.folder.empty() && f->astc && l.block_linear && (dump.width == 0 || dump.width == geom[0].width)) {
    char name[128];
    std::snprintf(name, sizeof name, "/astc_t%u_%016llx_%ux%u_%ux%u_%d.bin", t.id, static_cast<unsigned long long>(key),
                  geom[0].width, geom[0].height, f->block_w, f->block_h, f->srgb ? 1 : 0);
    const std::string file = dump.folder + name;
    // An existing dump is kept, so a texture prepared repeatedly is written once.
    if (!exists(file)) {
      std::vector<uint8_t> linear(geom.back().offset + geom.back().size * l.layers);
      bool untiled = false;
      if (!texprep::read_guarded([&] { untiled = tegra::untile(l.desc, l.layout, src.bytes, linear.data()); }))
        return storage_unreadable(out);
      if (untiled) {
        if (FILE* fp = std::fopen(file.c_str(), "wb")) {
          const bool ok = std::fwrite(linear.data() + geom[0].offset, 1, geom[0].size, fp) == geom[0].size;
          // Buffered data may fail to reach the disk only at fclose, so its result counts as much
          // as that of fwrite.
          if (std::fclose(fp) == 0 && ok)
            logf(LogLevel::info, kTexprepTag, "texture %u: ASTC level 0 written to %s", t.id, file.c_str());
        }
      }
    }
  }

  // A file is written only under its own quality's key: a damaged better
  // file is made again at that better quality, never below it.
  int encode_quality = mode != kBc7 ? 0 : entry_quality >= 0 ? entry_quality : bc7_quality();
  auto upgrade = [&] {
    if (upgrade_due) schedule_upgrade(t, src.bytes, upgrade_key, upgrade_quality, cache_folder());
  };

  if (found) {
    // An entry that was found but cannot be read falls through to a fresh conversion in the same
    // mode.
    if (cache_read(path, key, out)) {
      out.from_cache = true;
      logf(LogLevel::info, kTexprepTag, "texture %u: %s data from cache %s", t.id,
           mode == kBc5Mode ? "BC5" : mode == kBc7 ? "BC7" : "RGBA8", path.c_str());
      // A hit may be at the lower preset, in which case the better one is still queued.
      upgrade();
      return true;
    }
    // The converters here produce BC7 and RGBA8 only, so a lost BC5 entry cannot be made again.
    if (mode == kBc5Mode) return fail(t, out, "the BC5 cache entry could not be read");
  }
  // An ordinary outcome for a caller that wants no conversion work, so it is not logged.
  // Uncompressed textures pass, because they never have an entry to wait for.
  if (caps.cache_only && out.converted && !uncompressed) {
    out.error = "no cache entry";
    return false;
  }

  // Only BC7 of this system's own making is written.
  if (mode != kBc7 || (stored != 0 && stored != out.format)) path.clear();
  // Encodes at preset 0 to be quick. The path is cleared because the key stands for entry_quality:
  // preset 0 data stored under preset 3's key would later pass for the better one. A preset that
  // is already 0 is final, not provisional.
  if (caps.provisional && mode == kBc7 && encode_quality != 0) {
    path.clear();
    encode_quality = 0;
    out.provisional = true;
  }

  std::vector<uint8_t> linear;
  bool untiled = false;
  if (!texprep::read_guarded([&] { untiled = texprep::make_linear(l, geom, f, src.bytes, linear); }))
    return storage_unreadable(out);
  if (!untiled) return fail(t, out, "untile failed");

  if (mode == kCopy) {
    out.data = std::move(linear);
    // 146 is the format bc7_of gives for sRGB. Only a single small image qualifies, so the host
    // can replace out.data without regard to levels, layers or slices.
    if (f->vk == 146 && l.levels == 1 && l.layers == 1 && geom[0].depth == 1 && geom[0].width <= 128 &&
        geom[0].height <= 128 && texture_override_active() &&
        texture_override_apply(t, geom[0].width, geom[0].height, out.data))
      logf(LogLevel::info, kTexprepTag, "texture %u: content replaced by the host (%ux%u BC7)", t.id, geom[0].width,
           geom[0].height);
    return true;
  }
  if (mode == kRgba16) {
    widen_rgb10a2(geom, l.layers, linear, out);
    // Widened texels are not reported as converted, although the mode is not a copy.
    out.converted = false;
    return true;
  }
  // Sized up front because the converter writes each slice at its own offset and does not grow the
  // buffer.
  out.data.assign(total, 0);
  const auto start = std::chrono::steady_clock::now();
  const std::string error =
      convert_astc(static_cast<Mode>(mode), f, geom, l.layers, linear, encode_quality, caps.encode_threads, out);
  if (!error.empty()) return fail(t, out, error);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  logf(LogLevel::info, kTexprepTag, "texture %u: %s %ux%u, %u levels, %u layers%s: %.1f ms", t.id,
       mode == kBc7 ? "ASTC -> BC7" : "ASTC -> RGBA8", geom[0].width, geom[0].height, l.levels, l.layers,
       out.provisional ? " (quick stand-in, preset 0)" : "", ms);
  // The texture is used all the same; the writer's own line says why.
  if (!path.empty() && !cache_write(path, key, out))
    logf(LogLevel::warning, kTexprepTag, "texture %u: could not write cache file %s", t.id, path.c_str());
  if (!out.provisional) upgrade();
  return true;
}

// Tells which format other than BC7 the texture's image needs for prepare_texture to load the
// entry. Zero covers all the rest: a BC7 entry, no entry, no storage, or a format that is not
// ASTC.
uint32_t cache_entry_format(gpu::Texture* texture) {
  if (!texture || !texture->storage) return 0;
  const gpu::Texture& t = *texture;
  const TexLayout l = compute_texture_layout(t.info);
  if (!usable(t, l) || !l.format->astc) return 0;
  const gpu::FormatInfo* f = l.format;
  const AstcQuality quality = astc_quality();
  // The uncompressed setting decides the answer alone, without hashing the storage.
  if (quality == kAstcUncompressed) return rgba_of(f);
  const std::string folder = cache_folder();
  const std::vector<LevelGeom> geom = texprep::level_geometry(t.info, l);
  if (folder.empty() || geom.size() != l.levels) return 0;
  int q[2] = {0, 0};
  const int n = entry_qualities(quality, q);
  uint64_t key = texprep::cache_key(t.storage, t.storage_size, l, geom, t.info.format, q[0]);
  uint32_t stored = cache_peek_format(cache_path_in(folder, key), key);
  // The lower preset is tried only when the better one has no file. A better file of any format
  // ends the search, even if the answer is then zero.
  if (stored == 0 && n == 2) {
    key = texprep::cache_key(t.storage, t.storage_size, l, geom, t.info.format, q[1]);
    stored = cache_peek_format(cache_path_in(folder, key), key);
  }
  if (stored == rgba_of(f) || (stored == kBc5 && !f->srgb)) return stored;
  return 0;
}

void note_uncompressed_image(gpu::Texture* texture) {
  if (!texture) return;
  const TexLayout l = compute_texture_layout(texture->info);
  if (!l.valid || !l.format || !l.format->astc) return;
  uint64_t rgba = 0, bc7 = 0;
  const std::vector<LevelGeom> geom = texprep::level_geometry(texture->info, l);
  for (const LevelGeom& g : geom) {
    rgba += uint64_t{l.layers} * 4 * g.depth * g.width * g.height;
    // A 1024x1024 level with one layer adds 4 MiB as RGBA8 and 256 * 256 blocks of 16 bytes, 1
    // MiB, as BC7.
    bc7 += uint64_t{l.layers} * 16 * g.depth * ((g.width + 3) / 4) * ((g.height + 3) / 4);
  }
  // fetch_add returns the old value, so adding 1 gives each caller its own count and exactly one
  // of them sees 1.
  const uint64_t images = g_images.fetch_add(1) + 1;
  const uint64_t total = g_rgba_bytes.fetch_add(rgba) + rgba;
  const uint64_t bc7_total = g_bc7_bytes.fetch_add(bc7) + bc7;
  const uint64_t astc = geom.empty() ? 0 : texture->storage_size;
  const uint64_t astc_total = g_astc_bytes.fetch_add(astc) + astc;
  if (images == 1)
    logf(LogLevel::info, kTexprepTag,
         "[gfx] astc_quality = uncompressed: ASTC textures are decoded to RGBA8 (4 times the size of BC7, 4 to 16 "
         "times the size of ASTC, in video memory)");
  // One step is 256 MiB of RGBA8 data: a total of 600 MiB gives step 2.
  const uint64_t step = total >> 28;
  uint64_t last = g_logged_step.load();
  // Whoever raises the step logs it. A failed exchange reloads last, and the loop ends without
  // logging if another thread has already reached this step. A jump from 0 to 2 makes one line,
  // not two.
  while (step > last) {
    if (g_logged_step.compare_exchange_weak(last, step)) {
      logf(LogLevel::info, kTexprepTag,
           "uncompressed ASTC textures so far: %llu images, %.0f MB as RGBA8 (BC7 would be %.0f MB, the game's ASTC "
           "%.0f MB)",
           static_cast<unsigned long long>(images), static_cast<double>(total) / 1048576.0,
           static_cast<double>(bc7_total) / 1048576.0, static_cast<double>(astc_total) / 1048576.0);
      break;
    }
  }
}


}  // namespace zolt::nvn::texture
