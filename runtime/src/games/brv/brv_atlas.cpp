// The prompt atlas: icon names to pixels, the pixels into the game's BC7
// atlas rectangles (and the game's blocks back), and the title art.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/png_file.h"
#include "games/brv/brv_prompts.h"
#include "nvn/texture/tex_patch.h"
#include "play/prompts_seams.h"

namespace zolt::games::brv {
namespace {

constexpr const char* kBrvAtlasTag = "brv";

// The title screen's "PRESS (A) BUTTON" art. The digest is the game's own
// blocks at that rectangle; until it is taken from the game's data this
// value matches nothing.
constexpr gfx::Bc7Match kTitleArt = {1024, 1024, 252, 620, 72, 72, 0};

// Rounds before clamping, so 254.6 gives 255 and -0.2 gives 0 instead of wrapping to a large byte.
uint8_t clamp_byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Straight-alpha "over" of one source pixel onto the destination.
void over(uint8_t* d, const uint8_t* src) {
  // Colours are weighted by alpha and divided by the combined alpha, because the pixels are not
  // premultiplied. A source of 200 at alpha 128 over an opaque 100 gives about 150 at alpha 255.
  // With both alphas zero the colour is set to 0, which also avoids dividing by zero.
  const double sa = src[3] / 255.0, da = d[3] / 255.0;
  const double a = sa + da * (1 - sa);
  for (int i = 0; i < 3; ++i) d[i] = a > 0 ? clamp_byte((src[i] * sa + d[i] * da * (1 - sa)) / a) : 0;
  d[3] = clamp_byte(a * 255);
}

const void* tex(uint64_t t) { return reinterpret_cast<const void*>(t); }

// The slot's texture is still the one it was found in: a freed atlas whose
// object was reused must not get our saved blocks.
bool slot_live(const GlyphSlot& g) {
  gfx::GuestTexInfo info;
  return g.texture && gfx::guest_texture_info(tex(g.texture), &info) && info.id == g.texture_id;
}

// Forgets the slot without writing to the texture, so a caller that still wants the game's blocks
// back must put them first. While texture is 0, sync_glyphs_locked passes the slot over.
void drop(GlyphSlot& g) {
  g.texture = 0;
  g.applied.clear();
  g.saved.clear();
}

}  // namespace

// A plain name comes back as a list of one, and "@move:w,a,s,d" as {"w","a","s","d"}. Any other
// number of parts gives an empty list, which have_icon_locked reads as no icon. Empty parts are
// kept in place, so "@move:w,,s,d" still has four and is turned down there.
std::vector<std::string> parts_of(const std::string& name) {
  if (name.rfind("@move:", 0) != 0) return {name};
  std::vector<std::string> parts;
  size_t at = 6;
  for (;;) {
    const size_t comma = name.find(',', at);
    parts.push_back(name.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (parts.size() != 4) return {};
  return parts;
}

// Marks with 1 the see-through pixels (alpha under 128) that connect to the image border, by a
// flood fill over the four direct neighbours. Transparent holes closed in by opaque pixels stay 0,
// so callers can treat them as part of the icon. Needs w and h of at least 1, since the border
// pushes index without a range check.
std::vector<uint8_t> outside_of(const uint8_t* rgba, int w, int h) {
  std::vector<uint8_t> out(size_t(w) * h, 0);
  std::vector<int> stack;
  const auto clear = [&](int i) { return rgba[size_t(i) * 4 + 3] < 128; };
  const auto push = [&](int x, int y) {
    const int i = y * w + x;
    // A pixel is marked before it goes on the stack, so it is pushed at most once and the fill
    // ends.
    if (!out[i] && clear(i)) {
      out[i] = 1;
      stack.push_back(i);
    }
  };
  for (int x = 0; x < w; ++x) {
    push(x, 0);
    push(x, h - 1);
  }
  for (int y = 0; y < h; ++y) {
    push(0, y);
    push(w - 1, y);
  }
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    const int x = i % w, y = i / w;
    if (x > 0) push(x - 1, y);
    if (x + 1 < w) push(x + 1, y);
    if (y > 0) push(x, y - 1);
    if (y + 1 < h) push(x, y + 1);
  }
  return out;
}

// Puts a dark translucent plate behind the icon, changing the image in place. Pixels within the
// silhouette get full coverage, and those outside get a soft rim whose width follows the image: 64
// pixels wide gives a radius of 3, 128 gives 6.
void plate(Image& image) {
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  if (w == 0 || h == 0) return;
  const std::vector<uint8_t> mask = outside_of(image.pixels.data(), w, h);
  const int r = std::max(1, static_cast<int>(std::lround(w * 3.0 / 64)));
  // The rim is measured on this copy. Reading the image being written would take alpha from pixels
  // that already have their plate, and the rim would keep spreading.
  const std::vector<uint8_t> src = image.pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double c = 255;
      if (mask[size_t(y) * w + x]) {
        c = 0;
        for (int dy = -r; dy <= r && c < 255; ++dy)
          for (int dx = -r; dx <= r && c < 255; ++dx) {
            const int qx = x + dx, qy = y + dy;
            if (qx < 0 || qy < 0 || qx >= w || qy >= h) continue;
            const double d = std::sqrt(double(dx * dx + dy * dy));
            if (d > r + 0.5) continue;
            // Coverage is full up to r - 0.5 from an icon pixel and fades to none at r + 0.5. With
            // r = 3, a distance of 2 gives 1.0 and a distance of 3 gives 0.5, each scaled by that
            // pixel's alpha. The loops stop early once 255 is reached.
            c = std::max(c, std::clamp(r + 0.5 - d, 0.0, 1.0) * src[(size_t(qy) * w + qx) * 4 + 3]);
          }
      }
      // The plate's alpha tops out at 191 of 255, and its grey is 51. The icon stays on top: a
      // clear pixel in a closed hole becomes grey 51 at alpha 191, while a fully opaque pixel
      // keeps its colour.
      const double b = c / 255.0 * 0.7490196;
      uint8_t* p = &image.pixels[(size_t(y) * w + x) * 4];
      const double u = p[3] / 255.0;
      const double a = u + b * (1 - u);
      for (int i = 0; i < 3; ++i) p[i] = a > 0 ? clamp_byte((p[i] * u + 51 * b * (1 - u)) / a) : 0;
      p[3] = clamp_byte(a * 255);
    }
}

// Bilinear resize that lines up pixel centres and clamps at the edges. From 2 to 4 pixels wide,
// output x = 1 samples at 1.5 * 2 / 4 - 0.5 = 0.25, and x = 0 would sample at -0.25 and is held at
// 0. An empty source gives a fully transparent result of the asked size.
std::vector<uint8_t> scaled(const Image& image, uint32_t W, uint32_t H) {
  std::vector<uint8_t> out(size_t(W) * H * 4, 0);
  const uint32_t sw = image.width, sh = image.height;
  if (sw == 0 || sh == 0) return out;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      const double sx = std::clamp((x + 0.5) * sw / W - 0.5, 0.0, double(sw - 1));
      const double sy = std::clamp((y + 0.5) * sh / H - 0.5, 0.0, double(sh - 1));
      const uint32_t x0 = static_cast<uint32_t>(sx), y0 = static_cast<uint32_t>(sy);
      const uint32_t x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
      const double fx = sx - x0, fy = sy - y0;
      const uint8_t* q[4] = {&image.pixels[(size_t(y0) * sw + x0) * 4], &image.pixels[(size_t(y0) * sw + x1) * 4],
                             &image.pixels[(size_t(y1) * sw + x0) * 4], &image.pixels[(size_t(y1) * sw + x1) * 4]};
      const double wt[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
      double A = 0;
      for (int k = 0; k < 4; ++k) A += wt[k] * q[k][3];
      uint8_t* o = &out[(size_t(y) * W + x) * 4];
      for (int i = 0; i < 3; ++i) {
        double c = 0;
        // Colours are mixed weighted by their alpha and divided by the mixed alpha below, so the
        // hidden colour of transparent pixels does not bleed into the edges.
        for (int k = 0; k < 4; ++k) c += wt[k] * (q[k][3] / 255.0 * q[k][i]);
        o[i] = A > 0 ? clamp_byte(c * 255 / A) : 0;
      }
      o[3] = clamp_byte(A);
    }
  return out;
}

// Crops the icon to its visible pixels, scales it with its proportions kept to at most 96% of the
// rectangle, and centres it. A 100x50 crop in 48x48 gets f = 0.4608, so it becomes 46x23 at offset
// (1, 12).
std::vector<uint8_t> fitted(const Image& image, uint32_t W, uint32_t H) {
  // The box starts inside out and its far edges are exclusive. If no pixel reaches alpha 9 it
  // stays that way, and the test below scales the whole image instead of making an empty crop.
  uint32_t x0 = image.width, y0 = image.height, x1 = 0, y1 = 0;
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      if (image.pixels[(size_t(y) * image.width + x) * 4 + 3] >= 9) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x + 1);
        y1 = std::max(y1, y + 1);
      }
  if (x1 <= x0 || y1 <= y0) return scaled(image, W, H);
  Image crop;
  crop.width = x1 - x0;
  crop.height = y1 - y0;
  crop.pixels.resize(size_t(crop.width) * crop.height * 4);
  for (uint32_t y = 0; y < crop.height; ++y)
    std::copy_n(&image.pixels[(size_t(y0 + y) * image.width + x0) * 4], size_t(crop.width) * 4,
                &crop.pixels[size_t(y) * crop.width * 4]);
  const float f = std::min(H * 0.96f / crop.height, W * 0.96f / crop.width);
  const uint32_t nw = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(f * crop.width)));
  const uint32_t nh = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(f * crop.height)));
  const std::vector<uint8_t> small = scaled(crop, nw, nh);
  std::vector<uint8_t> out(size_t(W) * H * 4, 0);
  const uint32_t ox = nw < W ? (W - nw) / 2 : 0, oy = nh < H ? (H - nh) / 2 : 0;
  for (uint32_t y = 0; y < nh && oy + y < H; ++y)
    for (uint32_t x = 0; x < nw && ox + x < W; ++x)
      std::copy_n(&small[(size_t(y) * nw + x) * 4], 4, &out[(size_t(oy + y) * W + ox + x) * 4]);
  return out;
}

// Returns the cached image or null, loading it on first use. A name with a slash comes from the
// icon pack and others from PNG files in the icon folder. Plated and raw versions of a file have
// separate keys, because plate changes the pixels for good; pack icons share one entry and ignore
// with_plate.
Image* image_locked(PromptState& s, const std::string& name, bool with_plate) {
  const bool pack = name.find('/') != std::string::npos;
  const std::string key = pack ? "pack:" + name : (with_plate ? name : "raw:" + name);
  Image& im = s.images[key];
  if (im.loaded) return im.pixels.empty() ? nullptr : &im;
  // Set before loading, so a failure is remembered too: the entry stays with empty pixels and
  // later calls return null without touching the disk again.
  im.loaded = true;
  if (pack) {
    const play::IconPack* p = play::prompts_pack();
    const uint8_t* px = p ? p->find(name) : nullptr;
    if (!px || p->width <= 7 || p->height <= 7) return nullptr;
    im.width = p->width;
    im.height = p->height;
    im.pixels.assign(px, px + size_t(p->width) * p->height * 4);
    size_t opaque = 0, coloured = 0;
    for (size_t i = 0; i < im.pixels.size(); i += 4) {
      if (im.pixels[i + 3] <= 128) continue;
      ++opaque;
      // A pixel counts as coloured when its largest and smallest channels differ by more than 60.
      // The pack icon gets a plate only if under a quarter of its opaque pixels are coloured: of
      // 1000, 249 coloured ones bring the plate and 250 do not.
      const auto [lo, hi] = std::minmax({im.pixels[i], im.pixels[i + 1], im.pixels[i + 2]});
      if (hi - lo > 60) ++coloured;
    }
    if (opaque > 0 && 4 * coloured < opaque) plate(im);
    logf(LogLevel::info, kBrvAtlasTag, "prompt icon %s: %ux%u from the pack", name.c_str(), im.width, im.height);
    return &im;
  }
  std::string error;
  if (!gfx::png_read(s.icon_folder + name + ".png", &im.pixels, &im.width, &im.height, &error) || im.width <= 7 ||
      im.height <= 7) {
    // A file that decoded but is too small has left pixels behind. They must go, because empty
    // pixels are what marks the entry as failed on the next call.
    im.pixels.clear();
    return nullptr;
  }
  if (with_plate) plate(im);
  logf(LogLevel::info, kBrvAtlasTag, "kbm icon %s.png: %ux%u", name.c_str(), im.width, im.height);
  return &im;
}

// True only if every part loads. The images are in the cache afterwards, which is why
// sync_glyphs_locked can dereference the result of image_locked for an icon accepted here.
bool have_icon_locked(PromptState& s, const std::string& name) {
  const std::vector<std::string> parts = parts_of(name);
  if (parts.empty()) return false;
  for (const std::string& p : parts)
    if (p.empty() || !image_locked(s, p, true)) return false;
  return true;
}

// Draws four icons as a key cluster, the first on top and the other three in a row below. For a
// 64x64 rectangle N is 19 and S is 28, giving centres (32,23), (13,41), (32,41) and (51,41). Tiles
// are larger than their spacing, so they overlap and later ones are blended over earlier ones.
std::vector<uint8_t> move_composite(PromptState& s, const std::vector<std::string>& parts, uint32_t w, uint32_t h) {
  std::vector<uint8_t> canvas(size_t(w) * h * 4, 0);
  const int N = static_cast<int>(static_cast<float>(w) * 0.31f), S = static_cast<int>(static_cast<float>(w) * 0.45f);
  if (S == 0 || parts.size() != 4) return canvas;
  const int cx = static_cast<int>(w / 2), cy = static_cast<int>(h / 2);
  const int centres[4][2] = {{cx, cy - N / 2}, {cx - N, cy + N / 2}, {cx, cy + N / 2}, {cx + N, cy + N / 2}};
  for (int k = 0; k < 4; ++k) {
    const Image* im = image_locked(s, parts[k], true);
    if (!im) continue;
    const std::vector<uint8_t> part = scaled(*im, S, S);
    const int ox = centres[k][0] - S / 2, oy = centres[k][1] - S / 2;
    for (int y = 0; y < S; ++y)
      for (int x = 0; x < S; ++x) {
        const int X = ox + x, Y = oy + y;
        // Tiles are clipped to the canvas, since a low or narrow rectangle can leave part of them
        // outside.
        if (X < 0 || Y < 0 || X >= int(w) || Y >= int(h)) continue;
        over(&canvas[(size_t(Y) * w + X) * 4], &part[(size_t(y) * S + x) * 4]);
      }
  }
  return canvas;
}

// Brings each slot that has a texture from the icon it shows to the icon it should show. With
// style 0 or prompts disabled the wanted icon is empty, which puts the game's own blocks back.
void sync_glyphs_locked(PromptState& s) {
  compute_want_locked(s);
  const bool show = s.style != 0 && s.enabled;
  for (size_t i = 0; i < kPromptSlots; ++i) {
    GlyphSlot& g = s.slots[i];
    if (!g.texture) continue;
    std::string icon = show ? s.wants[i].icon : std::string();
    if (!icon.empty() && !have_icon_locked(s, icon)) {
      const std::string other = play::pad_pack_fallback(icon);
      icon = !other.empty() && have_icon_locked(s, other) ? other : std::string();
    }
    if (icon == g.applied) continue;
    // Checked before any write: restoring into a texture that no longer is the one saved from
    // would damage whatever now lives there.
    if (!slot_live(g)) {
      logf(LogLevel::warning, kBrvAtlasTag, "kbm prompt %s: the atlas texture is gone", kSlotName[i]);
      drop(g);
      continue;
    }
    if (!g.applied.empty()) {
      // The old icon is taken out before the new one goes in, so that the blocks saved by the next
      // patch are the game's and not those of the previous icon.
      gfx::texture_put_bc7_blocks(tex(g.texture), g.x, g.y, g.w, g.h, g.saved.data(), g.saved.size());
      g.applied.clear();
      g.saved.clear();
    }
    if (icon.empty()) continue;
    const std::vector<std::string> parts = parts_of(icon);
    std::vector<uint8_t> buffer =
        parts.size() == 4 ? move_composite(s, parts, g.w, g.h) : fitted(*image_locked(s, parts[0], true), g.w, g.h);
    if (gfx::texture_patch_bc7(tex(g.texture), g.x, g.y, g.w, g.h, buffer.data(), &g.saved)) {
      g.applied = icon;
      s.kbm_patches.fetch_add(1, std::memory_order_relaxed);
      logf(LogLevel::info, kBrvAtlasTag, "kbm prompt %s: icon %s", kSlotName[i], icon.c_str());
    } else {
      // A patch that stopped part way has written some levels: put the
      // game's blocks back before the slot is given up.
      if (!g.saved.empty())
        gfx::texture_put_bc7_blocks(tex(g.texture), g.x, g.y, g.w, g.h, g.saved.data(), g.saved.size());
      logf(LogLevel::warning, kBrvAtlasTag, "kbm prompt %s: the atlas patch failed", kSlotName[i]);
      drop(g);
    }
  }
}

void dump_atlas(PromptState& s, uint64_t texture) {
  const char* folder = std::getenv("ZOLT_BRV_KBM_DUMP");
  if (!folder || !*folder) return;
  // An address is recorded before the dump is tried, so each texture is attempted once even if
  // reading or writing fails.
  if (std::find(s.dumped.begin(), s.dumped.end(), texture) != s.dumped.end()) return;
  s.dumped.push_back(texture);
  gfx::GuestTexInfo info;
  std::vector<uint8_t> blocks;
  uint32_t w = 0, h = 0;
  if (!gfx::guest_texture_info(tex(texture), &info) || !gfx::texture_read_bc7_level(tex(texture), 0, &blocks, &w, &h))
    return;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/atlas_%u_%ux%u.bc7", folder, info.id, w, h);
  FILE* f = std::fopen(path, "wb");
  if (!f) return;
  const bool ok = std::fwrite(blocks.data(), 1, blocks.size(), f) == blocks.size();
  // fclose comes first in the test so the file is closed after a short write too, and a failed
  // final flush also suppresses the success line.
  if (std::fclose(f) == 0 && ok)
    logf(LogLevel::info, kBrvAtlasTag, "kbm: atlas #%u (%ux%u, %u levels, %s) written to %s", info.id, w, h, info.levels,
         info.srgb ? "sRGB" : "linear", path);
}

// Builds the 72x72 title picture: the icon fitted to 48x48 at (10, 11) over a dark blurred shadow
// of its silhouette. Closed holes count as solid in the shadow.
std::vector<uint8_t> title_image(const Image& image) {
  const std::vector<uint8_t> icon = fitted(image, 48, 48);
  const std::vector<uint8_t> mask = outside_of(icon.data(), 48, 48);
  std::vector<double> field(72 * 72, 0), tmp(72 * 72, 0);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x)
      field[(y + 11) * 72 + x + 10] = mask[y * 48 + x] ? icon[(y * 48 + x) * 4 + 3] / 255.0 : 1.0;
  // Two passes of a box 7 wide, across and then down, spread the shadow by at most 6 pixels. The
  // margins around the icon are 10 or more, so it fades out before the edge of the picture.
  for (int round = 0; round < 2; ++round) {
    for (int y = 0; y < 72; ++y)
      for (int x = 0; x < 72; ++x) {
        double sum = 0;
        for (int d = -3; d <= 3; ++d)
          if (x + d >= 0 && x + d < 72) sum += field[y * 72 + x + d];
        tmp[y * 72 + x] = sum / 7;
      }
    for (int y = 0; y < 72; ++y)
      for (int x = 0; x < 72; ++x) {
        double sum = 0;
        for (int d = -3; d <= 3; ++d)
          if (y + d >= 0 && y + d < 72) sum += tmp[(y + d) * 72 + x];
        field[y * 72 + x] = sum / 7;
      }
  }
  std::vector<uint8_t> out(72 * 72 * 4, 0);
  for (int y = 0; y < 72; ++y)
    for (int x = 0; x < 72; ++x) {
      // The shadow reaches an alpha of at most 0.4, so a hole in the middle of the icon ends up as
      // grey 12 at alpha 102.
      const double s = std::min(field[y * 72 + x] * 0.4, 1.0);
      const bool in = x >= 10 && x < 58 && y >= 11 && y < 59;
      const uint8_t* ip = in ? &icon[((y - 11) * 48 + x - 10) * 4] : nullptr;
      const double L = ip ? ip[3] / 255.0 : 0;
      const double a = s * (1 - L) + L;
      uint8_t* o = &out[(y * 72 + x) * 4];
      for (int i = 0; i < 3; ++i) o[i] = a > 0 ? clamp_byte(((ip ? ip[i] : 0) * L + 12 * s * (1 - L)) / a) : 0;
      o[3] = clamp_byte(a * 255);
    }
  return out;
}

// Looks for the title art among the game's textures and replaces it. The caller passes the lock
// held and gets it back held, but it is released during the scan, so other threads may change the
// state in between.
void title_art_step(PromptState& s, std::unique_lock<std::mutex>& lock) {
  const int64_t n = static_cast<int64_t>(gfx::texture_registry_count());
  // While the texture count and style stay the same, scans are spaced by title_interval frames. A
  // change in either resets the spacing and scans at once.
  if (n == s.title_count && s.style == s.title_style) {
    if (s.title_scan_frame >= 0 && int64_t{s.frames} - s.title_scan_frame < int64_t{s.title_interval}) return;
  } else {
    s.title_count = n;
    s.title_style = s.style;
    s.title_failures = 0;
    s.title_interval = 60;
  }
  // The picture is rebuilt only when the wanted icon changes. One that cannot be loaded leaves
  // title_pending empty, and it is not tried again until the wish changes.
  if (s.title_want != s.title_applied) {
    s.title_pending.clear();
    const Image* im = s.title_want.empty() ? nullptr : image_locked(s, s.title_want, false);
    if (im) s.title_pending = title_image(*im);
    s.title_applied = s.title_want;
  }
  if (s.title_pending.empty()) return;
  // The scan works on its own copies and on the moved-out seen list, because the shared ones may
  // not be touched once the lock is released.
  const std::vector<uint8_t> copy = s.title_pending;
  const size_t before = s.title_seen.size();
  std::vector<uint32_t> seen = std::move(s.title_seen);
  gfx::Bc7Match match = kTitleArt;
  if (s.title_digest) match.hash = s.title_digest;
  const std::string want = s.title_want;
  lock.unlock();
  const auto t0 = std::chrono::steady_clock::now();
  const size_t patched = gfx::texture_patch_bc7_matching(match, copy.data(), &seen);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  lock.lock();
  s.title_seen = std::move(seen);
  s.title_scan_frame = s.frames;
  // A patch or a changed seen list keeps the scan at every 60 frames. Otherwise the first
  // fruitless scan changes nothing and later ones double the wait: 120, 240, 480, then 600 at
  // most.
  if (patched > 0 || s.title_seen.size() != before) {
    s.title_failures = 0;
    s.title_interval = 60;
  } else if (++s.title_failures >= 2) {
    s.title_interval = std::min<uint32_t>(s.title_interval * 2, 600);
  }
  if (ms > 2 && s.title_slow_lines < 20) {
    ++s.title_slow_lines;
    logf(LogLevel::info, kBrvAtlasTag, "kbm: title art scan took %.2f ms over %zu textures (next in %u game frames)", ms,
         static_cast<size_t>(n), s.title_interval);
  }
  if (patched > 0)
    logf(LogLevel::info, kBrvAtlasTag, "kbm: title screen art: PRESS (A) BUTTON now shows %s (%d texture%s)", want.c_str(),
         static_cast<int>(patched), patched == 1 ? "" : "s");
}

}  // namespace zolt::games::brv
