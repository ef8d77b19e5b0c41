/*
 * Keeps a CPU-side table of texture objects with their BC7 blocks and rewrites rectangles of those
 * blocks from RGBA pixels. A patch encodes level 0, then halves the pixels for the next level
 * while the rectangle still fills whole blocks there, and can hand back the replaced blocks so
 * that a later put restores them in the same order. Public calls that touch the table hold its one
 * lock for their whole run, and the `_locked` helpers count on that. An object has to be
 * registered before the other calls find it.
 */
#include "gfx/texture_patch_seams.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "nvn/texture/bc7/bc7e.h"

namespace zolt::gfx {
namespace {

namespace bc7 = nvn::be::bc7;

// Bounds the shift in `4u << l` as well as the level loops: the largest step is 4 << 15 = 131072.
constexpr uint32_t kMaxLevels = 16;

struct Entry {
  uint32_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t levels = 0;
  bool srgb = false;
  uint64_t cpu_writes = 0;
  std::vector<std::vector<uint8_t>> blocks;  // per level, untiled
};

struct Registry {
  std::mutex lock;  // the texture lock: every level access holds it
  std::unordered_map<const void*, Entry> entries;
  // Ids count up and are not handed out again, so a texture registered anew at an old address
  // looks new to a caller that remembers ids.
  uint32_t next_id = 1;
  uint32_t fail_level = 0;
};

Registry& R() {
  static Registry r;
  return r;
}

uint32_t level_size(uint32_t size, uint32_t level) { return std::max<uint32_t>(1, size >> level); }
// Rounds up, since a partly filled block is still stored whole: 5 texels take 2 blocks.
uint32_t blocks_across(uint32_t size) { return (size + 3) / 4; }

// Copies both words out with memcpy, so the object needs no alignment, but its first 16 bytes must
// be readable.
bool header_ok(const void* object) {
  uint32_t tag = 0, kind = 0;
  std::memcpy(&tag, static_cast<const uint8_t*>(object) + 8, 4);
  std::memcpy(&kind, static_cast<const uint8_t*>(object) + 12, 4);
  return tag == kNvnObjectTag && kind == kNvnKindTexture;
}

// Looks the pointer up before reading through it, so an unregistered address is not dereferenced.
// The header check then turns away an entry whose memory has since come to hold something else.
Entry* find_locked(const void* object) {
  if (!object) return nullptr;
  auto it = R().entries.find(object);
  if (it == R().entries.end() || !header_ok(object)) return nullptr;
  return &it->second;
}

// 2x2 reduction: alpha averaged, colour weighted by alpha so clear texels
// do not darken the edges of what shows.
std::vector<uint8_t> reduce(const std::vector<uint8_t>& src, uint32_t w, uint32_t h) {
  const uint32_t nw = w / 2, nh = h / 2;
  std::vector<uint8_t> out(size_t{nw} * nh * 4);
  for (uint32_t y = 0; y < nh; ++y)
    for (uint32_t x = 0; x < nw; ++x) {
      // One opaque texel of red 200 beside three clear black ones gives a = 255 and c = 200 * 255,
      // so red stays 200 where a plain mean gives 50; alpha becomes 64. With all four clear,
      // `plain` avoids a division by zero.
      double a = 0, c[3] = {0, 0, 0}, plain[3] = {0, 0, 0};
      for (uint32_t k = 0; k < 4; ++k) {
        const uint8_t* p = &src[((size_t{2 * y + k / 2}) * w + 2 * x + k % 2) * 4];
        a += p[3];
        for (int i = 0; i < 3; ++i) {
          c[i] += static_cast<double>(p[i]) * p[3];
          plain[i] += p[i];
        }
      }
      uint8_t* o = &out[(size_t{y} * nw + x) * 4];
      for (int i = 0; i < 3; ++i) o[i] = static_cast<uint8_t>(std::lround(a > 0 ? c[i] / a : plain[i] / 4));
      o[3] = static_cast<uint8_t>(std::lround(a / 4));
    }
  return out;
}

// Encodes the w x h pixels into the block rectangle at (bx, by) of one
// level, appending the blocks it replaces to `saved`.
void write_rect(std::vector<uint8_t>& level, uint32_t level_width, uint32_t bx, uint32_t by, uint32_t w, uint32_t h,
                const std::vector<uint8_t>& pixels, std::vector<uint8_t>* saved) {
  // Runs once, at the first patch; the encoder's tables must be set up before a preset is used to
  // compress.
  static const bc7::Params params = [] {
    bc7::init();
    return bc7::preset(0, false);
  }();
  const uint32_t row_blocks = blocks_across(level_width);
  const uint32_t nbx = w / 4, nby = h / 4;
  std::vector<uint8_t> texels(size_t{nbx} * 64), encoded(size_t{nbx} * 16);
  for (uint32_t j = 0; j < nby; ++j) {
    for (uint32_t i = 0; i < nbx; ++i)
      for (uint32_t t = 0; t < 16; ++t)
        std::memcpy(&texels[(size_t{i} * 16 + t) * 4], &pixels[((size_t{j} * 4 + t / 4) * w + i * 4 + t % 4) * 4], 4);
    // Hands the encoder at most 64 blocks a call; a row of 100 blocks goes as 64 and then 36.
    for (uint32_t i = 0; i < nbx; i += 64)
      bc7::compress_blocks(std::min<uint32_t>(64, nbx - i), &encoded[size_t{i} * 16], &texels[size_t{i} * 64], params);
    uint8_t* row = &level[(size_t{by + j} * row_blocks + bx) * 16];
    // Must come before the memcpy below, or `saved` would receive the new blocks instead of the
    // old.
    if (saved) saved->insert(saved->end(), row, row + size_t{nbx} * 16);
    std::memcpy(row, encoded.data(), size_t{nbx} * 16);
  }
}

bool patch_locked(Entry& e, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* rgba,
                  std::vector<uint8_t>* saved) {
  // OR-ing the four values tests them together: a low bit set in any one makes the remainder
  // non-zero.
  if (!rgba || w == 0 || h == 0 || (x | y | w | h) % 4 != 0) return false;
  if (x + w > e.width || y + h > e.height) return false;
  std::vector<uint8_t> pixels(rgba, rgba + size_t{w} * h * 4);
  bool ok = true;
  const uint32_t levels = std::min(e.levels, kMaxLevels);
  for (uint32_t l = 0; l < levels; ++l) {
    // Level-0 texels covered by one block of level l. For x = 8, y = 0 and a 16 x 16 rectangle,
    // steps 4 and 8 divide everything but 16 does not divide x, so levels 0 and 1 are written.
    // Stopping there still counts as success.
    const uint32_t step = 4u << l;
    if (l > 0) {
      if (x % step || y % step || w % step || h % step) break;
      // `pixels` still holds the level before, hence the sizes shifted by l - 1.
      pixels = reduce(pixels, w >> (l - 1), h >> (l - 1));
    }
    // Levels below this one are already written and their old blocks are in `saved`, so a caller
    // told false can still put them back.
    if (R().fail_level != 0 && l == R().fail_level) {
      ok = false;
      break;
    }
    write_rect(e.blocks[l], level_size(e.width, l), (x >> l) / 4, (y >> l) / 4, w >> l, h >> l, pixels, saved);
  }
  ++e.cpu_writes;
  return ok;
}

}  // namespace

bool guest_texture_info(const void* object, GuestTexInfo* info) {
  std::lock_guard<std::mutex> hold(R().lock);
  const Entry* e = find_locked(object);
  if (!e || !info) return false;
  *info = GuestTexInfo{e->id, e->width, e->height, e->levels, 0, true, e->srgb};
  return true;
}

bool texture_patch_bc7(const void* texture, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* rgba,
                       std::vector<uint8_t>* saved) {
  std::lock_guard<std::mutex> hold(R().lock);
  Entry* e = find_locked(texture);
  // Emptied even when the texture is unknown, so a failed call leaves no blocks from an earlier
  // patch to be restored by mistake.
  if (saved) saved->clear();
  return e && patch_locked(*e, x, y, w, h, rgba, saved);
}

bool texture_put_bc7_blocks(const void* texture, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* blocks,
                            size_t size) {
  std::lock_guard<std::mutex> hold(R().lock);
  Entry* e = find_locked(texture);
  if (!e) return false;
  if ((x | y | w | h) % 4 != 0 || x + w > e->width || y + h > e->height) return false;
  size_t at = 0;
  const uint32_t levels = std::min(e->levels, kMaxLevels);
  // Walks levels and block rows in the order patch_locked saves them, so the two loops must change
  // together. A 16 x 16 rectangle at (8, 0) with two levels takes 256 + 64 = 320 bytes.
  for (uint32_t l = 0; l < levels && blocks && at < size; ++l) {
    const uint32_t step = 4u << l;
    if (l > 0 && (x % step || y % step || w % step || h % step)) break;
    const uint32_t row_blocks = blocks_across(level_size(e->width, l));
    const uint32_t bx = (x >> l) / 4, by = (y >> l) / 4, nbx = (w >> l) / 4, nby = (h >> l) / 4;
    for (uint32_t j = 0; j < nby && at < size; ++j) {
      // Short data ends the copy part-way through a row, and the call still answers true; this is
      // how a patch that stopped early is undone.
      const size_t n = std::min(size - at, size_t{nbx} * 16);
      std::memcpy(&e->blocks[l][(size_t{by + j} * row_blocks + bx) * 16], blocks + at, n);
      at += n;
    }
  }
  ++e->cpu_writes;
  return true;
}

bool texture_read_bc7_level(const void* texture, uint32_t level, std::vector<uint8_t>* blocks, uint32_t* width,
                            uint32_t* height) {
  std::lock_guard<std::mutex> hold(R().lock);
  const Entry* e = find_locked(texture);
  if (!e || level >= e->levels || !blocks) return false;
  *blocks = e->blocks[level];
  if (width) *width = level_size(e->width, level);
  if (height) *height = level_size(e->height, level);
  return true;
}

uint64_t texture_registry_count() {
  std::lock_guard<std::mutex> hold(R().lock);
  return R().entries.size();
}

uint64_t bc7_rect_digest(const uint8_t* level_blocks, uint32_t level_width, uint32_t x, uint32_t y, uint32_t w,
                         uint32_t h) {
  uint64_t d = 0xcbf29ce484222325ull;
  const uint32_t row_blocks = blocks_across(level_width);
  for (uint32_t j = y / 4; j < (y + h) / 4; ++j) {
    // Steps by the whole level's row length, not the rectangle's, because the blocks lie in the
    // full level.
    const uint8_t* p = level_blocks + (size_t{j} * row_blocks + x / 4) * 16;
    for (size_t i = 0; i < size_t{w / 4} * 16; ++i) {
      d ^= p[i];
      d *= 0x100000001b3ull;
    }
  }
  return d;
}

size_t texture_patch_bc7_matching(const Bc7Match& match, const uint8_t* rgba, std::vector<uint32_t>* seen) {
  if (!rgba || !seen) return 0;
  std::lock_guard<std::mutex> hold(R().lock);
  size_t patched = 0;
  for (auto& [object, e] : R().entries) {
    if (e.width != match.texture_width || e.height != match.texture_height || !header_ok(object)) continue;
    if (std::find(seen->begin(), seen->end(), e.id) != seen->end()) continue;
    // Noted before the digest is compared, so a texture that does not match is not hashed again on
    // later calls with the same list.
    seen->push_back(e.id);
    // Keeps the digest below from reading outside the level's blocks.
    if (match.x + match.w > e.width || match.y + match.h > e.height) continue;
    if (bc7_rect_digest(e.blocks[0].data(), e.width, match.x, match.y, match.w, match.h) != match.digest) continue;
    if (patch_locked(e, match.x, match.y, match.w, match.h, rgba, nullptr)) ++patched;
  }
  return patched;
}

uint32_t texture_register_bc7(const void* object, uint32_t width, uint32_t height, uint32_t levels, bool srgb,
                              std::vector<std::vector<uint8_t>> blocks) {
  std::lock_guard<std::mutex> hold(R().lock);
  Entry e;
  e.id = R().next_id++;
  e.width = width;
  e.height = height;
  e.levels = std::max<uint32_t>(1, levels);
  e.srgb = srgb;
  e.blocks = std::move(blocks);
  // Missing levels and short ones are filled with zeros and surplus data is dropped, so the other
  // calls can index any level below `levels` by its computed size.
  e.blocks.resize(e.levels);
  for (uint32_t l = 0; l < e.levels; ++l)
    e.blocks[l].resize(size_t{blocks_across(level_size(width, l))} * blocks_across(level_size(height, l)) * 16);
  // Registering an address again replaces the old entry, blocks and id included.
  R().entries[object] = std::move(e);
  return R().entries[object].id;
}

void texture_unregister(const void* object) {
  std::lock_guard<std::mutex> hold(R().lock);
  // Should happen while the object's memory is still readable, since lookups and matching read the
  // header of registered objects.
  R().entries.erase(object);
}

void texture_fail_patches_at_level(uint32_t level) {
  std::lock_guard<std::mutex> hold(R().lock);
  R().fail_level = level;
}

}  // namespace zolt::gfx
