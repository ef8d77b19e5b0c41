#include "nvn/texture/tex_patch.h"
#include "core/atomic_ref.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/texture/a2b.h"
#include "nvn/texture/tegra.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace zolt::gfx {
namespace {

using gpu::Ref;
using gpu::Texture;

static_assert(kNvnObjectTag == gpu::kGuestTag && kNvnKindTexture == static_cast<uint32_t>(gpu::Texture::kKind));

constexpr uint32_t kMaxLevels = 16;
constexpr uint8_t kUploadedBit = 1;

// Serialises every read-modify-write of guest texture bytes made here.
// Leaked on purpose: game threads may still patch at exit.
std::mutex& g_mu = *new std::mutex;
std::atomic<uint32_t> g_fail_level{0};

// The live texture a guest object names. The object's host pointer is
// only followed once the registry knows it: a destroyed object whose
// header the game has not overwritten still names a freed texture.
Ref<Texture> resolve(const void* handle) {
  if (!handle) return {};
  gpu::GuestHeader h;
  std::memcpy(&h, handle, sizeof h);
  if (h.tag != kNvnObjectTag || h.kind != kNvnKindTexture || h.obj == 0) return {};
  const uint64_t host = h.obj;
  std::vector<Ref<Texture>> found = texture::texture_registry_collect(
      [](Texture* t, void* want) { return static_cast<void*>(t) == want; }, reinterpret_cast<void*>(host));
  return found.empty() ? Ref<Texture>{} : std::move(found.front());
}

bool is_bc7(const Texture& t) { return t.format && (t.format->id == 77 || t.format->id == 78); }

bool patchable(const Texture& t) {
  return is_bc7(t) && t.block_linear && t.storage && !t.finalized.load(std::memory_order_acquire);
}

// How many levels from 0 a rectangle reaches: while x, y, w and h stay
// multiples of 4 there. 0 when they are not multiples of 4 at level 0.
uint32_t levels_reached(const Texture& t, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const uint32_t limit = std::min(std::max(t.levels, 1u), kMaxLevels);
  uint32_t n = 0;
  while (n < limit && ((x | y | w | h) & ((4u << n) - 1)) == 0) ++n;
  return n;
}

// The level's geometry when the rectangle lies inside it and the storage
// covers the level; null otherwise.
const tegra::LevelLayout* level_for(const Texture& t, const texture::TexLayout& l, uint32_t level, uint32_t x, uint32_t y,
                                    uint32_t w, uint32_t h) {
  if (!l.valid || !l.block_linear || level >= l.levels || level >= l.layout.levels.size()) return nullptr;
  const tegra::LevelLayout& lv = l.layout.levels[level];
  if (uint64_t{lv.width} < uint64_t{x} + w || uint64_t{lv.height} < uint64_t{y} + h) return nullptr;
  if (lv.tiled_offset + lv.tiled_size > t.storage_size) return nullptr;
  return &lv;
}

// Where the 16-byte blocks of one block row of a level lie: block bx at
// at[bx % 4] + (bx / 4) * stride from the storage's start.
struct BlockRow {
  uint64_t at[4];
  uint64_t stride;
  BlockRow(const texture::TexLayout& l, const tegra::LevelLayout& lv, uint32_t by) {
    for (uint32_t p = 0; p < 4; ++p) at[p] = lv.tiled_offset + tegra::piece_offset(l.desc, lv, p, by);
    stride = tegra::piece_offset(l.desc, lv, 4, by) - tegra::piece_offset(l.desc, lv, 0, by);
  }
  uint64_t operator()(uint32_t bx) const { return at[bx % 4] + uint64_t{bx / 4} * stride; }
};

// Stores the blocks of the rectangle (texels of this level, multiples of
// 4) one by one at their block-linear places, so that game writes to the
// rest of the level meanwhile are kept. Under g_mu.
void store_rect(const Texture& t, const texture::TexLayout& l, const tegra::LevelLayout& lv, uint32_t x, uint32_t y,
                uint32_t w, uint32_t h, const uint8_t* blocks, std::vector<uint8_t>* old) {
  for (uint32_t j = 0; j < h / 4; ++j) {
    const BlockRow row(l, lv, y / 4 + j);
    for (uint32_t i = 0; i < w / 4; ++i) {
      uint8_t* at = t.storage + row(x / 4 + i);
      if (old) old->insert(old->end(), at, at + 16);
      std::memcpy(at, blocks + (size_t{j} * (w / 4) + i) * 16, 16);
    }
  }
}

uint64_t rect_hash(const Texture& t, const texture::TexLayout& l, const tegra::LevelLayout& lv, uint32_t x, uint32_t y,
                   uint32_t w, uint32_t h) {
  uint64_t d = 0xcbf29ce484222325ull;
  constexpr uint32_t kAhead = 2;  // block rows read ahead: the pieces lie apart in memory
  for (uint32_t j = 0; j < h / 4; ++j) {
    const BlockRow row(l, lv, y / 4 + j);
    if (j + kAhead < h / 4) {
      const BlockRow next(l, lv, y / 4 + j + kAhead);
      for (uint32_t i = 0; i < w / 4; ++i) __builtin_prefetch(t.storage + next(x / 4 + i));
    }
    for (uint32_t i = 0; i < w / 4; ++i) {
      const uint8_t* p = t.storage + row(x / 4 + i);
      for (int k = 0; k < 16; ++k) {
        d ^= p[k];
        d *= 0x100000001b3ull;
      }
    }
  }
  return d;
}

// The next level's pixels: each texel from its 2x2 source texels, colour
// weighted by alpha so that clear texels do not darken what shows.
std::vector<uint8_t> reduce(const std::vector<uint8_t>& src, uint32_t w, uint32_t h) {
  const uint32_t nw = w / 2, nh = h / 2;
  std::vector<uint8_t> out(size_t{nw} * nh * 4);
  for (uint32_t y = 0; y < nh; ++y)
    for (uint32_t x = 0; x < nw; ++x) {
      const uint8_t* q[4] = {&src[(size_t{2 * y} * w + 2 * x) * 4], &src[(size_t{2 * y} * w + 2 * x + 1) * 4],
                             &src[(size_t{2 * y + 1} * w + 2 * x) * 4], &src[(size_t{2 * y + 1} * w + 2 * x + 1) * 4]};
      const float a[4] = {float(q[0][3]), float(q[1][3]), float(q[2][3]), float(q[3][3])};
      const float sum = a[0] + a[1] + a[2] + a[3];
      uint8_t* o = &out[(size_t{y} * nw + x) * 4];
      for (int c = 0; c < 3; ++c) {
        if (sum > 0) {
          const float v = (float(q[0][c]) * a[0] + float(q[1][c]) * a[1] + float(q[2][c]) * a[2] +
                           float(q[3][c]) * a[3]) / sum + 0.5f;
          o[c] = static_cast<uint8_t>(std::min(v, 255.0f));
        } else {
          o[c] = 0;
        }
      }
      o[3] = static_cast<uint8_t>(sum * 0.25f + 0.5f);
    }
  return out;
}

bool encode(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h, std::vector<uint8_t>& out, uint32_t level) {
  const uint32_t fail = g_fail_level.load(std::memory_order_relaxed);
  if (fail != 0 && level == fail) return false;
  out.assign(size_t{w / 4} * (h / 4) * 16, 0);
  const a2b_options options = a2b_one_thread_options();
  return a2b_encode_bc7(w, h, pixels.data(), &options, out.data(), out.size(), nullptr) == A2B_OK;
}

void report_cpu_write(Texture& t) {
  t.cpu_written.store(1, std::memory_order_release);
  texture::textures_cpu_wrote(t.storage, t.storage_size);
}

// The patch itself on a resolved, patchable texture.
bool patch(Texture& t, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* rgba,
           std::vector<uint8_t>* old_blocks) {
  if (!rgba || w == 0 || h == 0) return false;
  const uint32_t n = levels_reached(t, x, y, w, h);
  if (n == 0) return false;
  const texture::TexLayout l = texture::compute_texture_layout(t.info);
  std::vector<uint8_t> pixels(rgba, rgba + size_t{w} * h * 4);
  std::vector<uint8_t> old, encoded;
  uint32_t written = 0;
  for (uint32_t level = 0; level < n; ++level) {
    const uint32_t lw = w >> level, lh = h >> level;
    if (level > 0) pixels = reduce(pixels, w >> (level - 1), h >> (level - 1));
    // A level that cannot be encoded ends the patch like one that does not
    // fit: the levels already written are still handed back and reported,
    // so the caller can put them back.
    if (!encode(pixels, lw, lh, encoded, level)) break;
    const tegra::LevelLayout* lv = level_for(t, l, level, x >> level, y >> level, lw, lh);
    if (!lv) break;
    std::lock_guard hold(g_mu);
    store_rect(t, l, *lv, x >> level, y >> level, lw, lh, encoded.data(), &old);
    ++written;
  }
  if (old_blocks) *old_blocks = std::move(old);
  report_cpu_write(t);
  return written == n;
}

}  // namespace

bool guest_texture_info(const void* texture, GuestTexInfo* info) {
  const Ref<Texture> t = resolve(texture);
  if (!t || !info) return false;
  *info = GuestTexInfo{t->id,       t->info.width > 0 ? static_cast<uint32_t>(t->info.width) : 0,
                       t->info.height > 0 ? static_cast<uint32_t>(t->info.height) : 0,
                       t->levels,   t->layers,
                       patchable(*t), t->format && t->format->srgb};
  return true;
}

bool texture_patch_bc7(const void* texture, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* rgba,
                       std::vector<uint8_t>* old_blocks) {
  const Ref<Texture> t = resolve(texture);
  if (!t || !patchable(*t)) return false;
  return patch(*t, x, y, w, h, rgba, old_blocks);
}

bool texture_put_bc7_blocks(const void* texture, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* blocks,
                            size_t size) {
  const Ref<Texture> t = resolve(texture);
  if (!t || !patchable(*t) || !blocks) return false;
  const uint32_t n = w && h ? levels_reached(*t, x, y, w, h) : 0;
  const texture::TexLayout l = texture::compute_texture_layout(t->info);
  size_t at = 0;
  uint32_t written = 0;
  bool ok = true;
  for (uint32_t level = 0; level < n; ++level) {
    const uint32_t lw = w >> level, lh = h >> level;
    const size_t need = size_t{lw / 4} * (lh / 4) * 16;
    if (size - at < need) break;
    const tegra::LevelLayout* lv = level_for(*t, l, level, x >> level, y >> level, lw, lh);
    if (!lv) {
      ok = false;
      break;
    }
    std::lock_guard hold(g_mu);
    store_rect(*t, l, *lv, x >> level, y >> level, lw, lh, blocks + at, nullptr);
    at += need;
    ++written;
  }
  report_cpu_write(*t);
  // Input too short for level 0 wrote nothing: not a success.
  return ok && written > 0;
}

bool texture_read_bc7_level(const void* texture, uint32_t level, std::vector<uint8_t>* blocks, uint32_t* width,
                            uint32_t* height) {
  const Ref<Texture> t = resolve(texture);
  if (!t || !patchable(*t) || !blocks) return false;
  const texture::TexLayout l = texture::compute_texture_layout(t->info);
  if (!l.valid || !l.block_linear || level >= l.levels || level >= l.layout.levels.size()) return false;
  const tegra::LevelLayout& lv = l.layout.levels[level];
  if (lv.width < 4 || lv.height < 4 || lv.tiled_offset + lv.tiled_size > t->storage_size) return false;
  const uint32_t w = lv.width / 4 * 4, h = lv.height / 4 * 4;
  if (width) *width = w;
  if (height) *height = h;
  blocks->clear();
  blocks->reserve(size_t{w / 4} * (h / 4) * 16);
  std::lock_guard hold(g_mu);
  for (uint32_t j = 0; j < h / 4; ++j) {
    const BlockRow row(l, lv, j);
    for (uint32_t i = 0; i < w / 4; ++i) {
      const uint8_t* p = t->storage + row(i);
      blocks->insert(blocks->end(), p, p + 16);
    }
  }
  return true;
}

uint64_t texture_registry_count() { return texture::texture_registry_size(); }

uint64_t bc7_rect_digest(const uint8_t* level_blocks, uint32_t level_width, uint32_t x, uint32_t y, uint32_t w,
                         uint32_t h) {
  uint64_t d = 0xcbf29ce484222325ull;
  const uint32_t row_blocks = (level_width + 3) / 4;
  for (uint32_t j = y / 4; j < (y + h) / 4; ++j) {
    const uint8_t* p = level_blocks + (size_t{j} * row_blocks + x / 4) * 16;
    for (size_t i = 0; i < size_t{w / 4} * 16; ++i) {
      d ^= p[i];
      d *= 0x100000001b3ull;
    }
  }
  return d;
}

size_t texture_patch_bc7_matching(const Bc7Match& match, const uint8_t* rgba, std::vector<uint32_t>* seen) {
  if (!rgba) return 0;
  struct Want {
    const Bc7Match* match;
    const std::vector<uint32_t>* seen;
  } want{&match, seen};
  const std::vector<Ref<Texture>> found = texture::texture_registry_collect(
      [](Texture* t, void* user) {
        const Want& w = *static_cast<const Want*>(user);
        if (!t->storage || !t->block_linear || !is_bc7(*t)) return false;
        if (t->info.width < 0 || t->info.height < 0 || static_cast<uint32_t>(t->info.width) != w.match->tex_width ||
            static_cast<uint32_t>(t->info.height) != w.match->tex_height)
          return false;
        if (!(zolt::AtomicRef<uint8_t>(t->pipe_flag).load(std::memory_order_acquire) & kUploadedBit)) return false;
        return !w.seen || std::find(w.seen->begin(), w.seen->end(), t->id) == w.seen->end();
      },
      &want);
  const bool shaped = match.w && match.h && ((match.x | match.y | match.w | match.h) & 3) == 0;
  size_t patched = 0;
  for (const Ref<Texture>& t : found) {
    if (seen) seen->push_back(t->id);
    if (!shaped) continue;
    const texture::TexLayout l = texture::compute_texture_layout(t->info);
    const tegra::LevelLayout* lv = level_for(*t, l, 0, match.x, match.y, match.w, match.h);
    if (!lv) continue;
    uint64_t hash;
    {
      std::lock_guard hold(g_mu);
      hash = rect_hash(*t, l, *lv, match.x, match.y, match.w, match.h);
    }
    if (hash == match.hash && patch(*t, match.x, match.y, match.w, match.h, rgba, nullptr)) ++patched;
  }
  return patched;
}

void detail::texture_fail_patches_at_level(uint32_t level) { g_fail_level.store(level); }

}  // namespace zolt::gfx
