// The prompt atlas: icon pixels (plate, outside mask, fit, scale, the
// movement composite, the title image) checked against the formulas worked
// in double here, the atlas lifecycle on the CPU BC7 registry, BC7 read
// back by this file's own decoder, and the title art's back-off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "brv_prompts_fixture.h"
#include "core/png_file.h"
#include "nvn/texture/bc7_reference.h"

namespace brvprompts {
namespace {

using zolt::play::Act;
using Pixels = std::vector<uint8_t>;

brv::Image image(uint32_t w, uint32_t h, const Pixels& px) {
  brv::Image im;
  im.loaded = true;
  im.width = w;
  im.height = h;
  im.pixels = px;
  return im;
}

// w x h of one colour, with an optional clear border of `border` pixels.
Pixels solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> c, uint32_t border = 0) {
  // Starts out fully clear, so the border needs no writing. The loops test y + border < h and not
  // y < h - border, which would wrap around for a border larger than the image.
  Pixels p(size_t(w) * h * 4, 0);
  for (uint32_t y = border; y + border < h; ++y)
    for (uint32_t x = border; x + border < w; ++x) std::copy(c.begin(), c.end(), &p[(size_t(y) * w + x) * 4]);
  return p;
}

const uint8_t* at(const Pixels& p, uint32_t w, uint32_t x, uint32_t y) { return &p[(size_t(y) * w + x) * 4]; }

// --- BC7 decoded by the tests' own decoder, independently of the encoder.
void decode_block(const uint8_t* block, uint8_t out[64]) {
  // ASSERT_TRUE returns from the function without a value, so this helper must be void and hands
  // its texels back through out.
  ASSERT_TRUE(bc7ref::decode(block, out)) << "a block of a mode the decoder knows";
}

// The rectangle (in texels) of a level, decoded.
Pixels decode_rect(const Pixels& blocks, uint32_t level_w, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // Position and size must be multiples of 4, since whole blocks of 16 bytes are decoded. In a
  // level 64 wide a row has 16 blocks, so the rectangle at (16, 32) starts at block 8 * 16 + 4 =
  // 132, byte 2112.
  Pixels out(size_t(w) * h * 4);
  // Rounded up, because a level narrower than 4 texels still takes a whole block.
  const uint32_t row = (level_w + 3) / 4;
  for (uint32_t by = 0; by < h / 4; ++by)
    for (uint32_t bx = 0; bx < w / 4; ++bx) {
      uint8_t texels[64];
      decode_block(&blocks[(size_t(y / 4 + by) * row + x / 4 + bx) * 16], texels);
      for (int t = 0; t < 16; ++t)
        std::memcpy(&out[((size_t(by) * 4 + t / 4) * w + bx * 4 + t % 4) * 4], &texels[t * 4], 4);
    }
  return out;
}

class AtlasPixels : public PromptWorld {};

TEST_F(AtlasPixels, TheInsideOfAnOIsNotOutside) {
  // A ring of 8 x 8: opaque from 1 to 6, clear inside from 3 to 4.
  Pixels p(8 * 8 * 4, 0);
  // Sets just the alpha; the colours stay 0. The mask must come from the alpha alone.
  for (int y = 1; y <= 6; ++y)
    for (int x = 1; x <= 6; ++x)
      if (!(x >= 3 && x <= 4 && y >= 3 && y <= 4)) p[(y * 8 + x) * 4 + 3] = 255;
  const Pixels mask = brv::outside_of(p.data(), 8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // Clear pixels joined to the edge are outside. The 2 x 2 hole is clear as well but closed in
      // by the ring, so it must read 0 like the ring itself.
      const bool border = x == 0 || y == 0 || x == 7 || y == 7;
      EXPECT_EQ(mask[y * 8 + x] != 0, border) << x << "," << y;
    }
}

TEST_F(AtlasPixels, PlateRadiusAlphaAndTheHoleOfTheO) {
  // 32 x 32 white ring: r = round(32 * 3 / 64) = 2 (1.5 rounds up).
  const uint32_t W = 32;
  Pixels p(W * W * 4, 0);
  // A 16 x 16 square with an 8 x 8 hole in it, set 8 pixels in from each edge so that the plate
  // has room around it.
  for (uint32_t y = 8; y < 24; ++y)
    for (uint32_t x = 8; x < 24; ++x) {
      const bool hole = x >= 12 && x < 20 && y >= 12 && y < 20;
      if (!hole) std::fill_n(&p[(y * W + x) * 4], 4, 255);
    }
  brv::Image im = image(W, W, p);
  brv::plate(im);
  // The backing is grey 51 at about 0.749 opacity, so full coverage gives alpha 191. Coverage
  // falls off as 2.5 - d with the distance d to the icon: at (7, 6), d is 2.236 and the alpha is
  // 0.264 * 191, about 50.
  const auto backed = [](double c) {  // a clear pixel over the backing of coverage c
    const double b = c / 255 * 0.7490196;
    return std::array<long, 2>{b > 0 ? 51 : 0, std::lround(b * 255)};
  };
  struct Case {
    uint32_t x, y;
    double coverage;
  };
  const Case cases[] = {
      {15, 15, 255},                                             // inside the O: full backing
      {7, 15, std::clamp(2.5 - 1, 0.0, 1.0) * 255},              // one left of the ring
      {6, 15, std::clamp(2.5 - 2, 0.0, 1.0) * 255},              // two left
      {5, 15, 0},                                                // beyond r + 0.5
      {6, 6, std::clamp(2.5 - std::sqrt(8.0), 0.0, 1.0) * 255},  // corner, d = 2.83 > 2.5
      {7, 6, std::clamp(2.5 - std::sqrt(5.0), 0.0, 1.0) * 255},
  };
  for (const Case& c : cases) {
    const auto want = backed(c.coverage);
    const uint8_t* q = at(im.pixels, W, c.x, c.y);
    EXPECT_EQ(q[3], want[1]) << c.x << "," << c.y;
    // The colour of a fully clear pixel does not matter, so it is compared where there is some
    // alpha.
    if (want[1] > 0) {
      EXPECT_EQ(q[0], want[0]) << c.x << "," << c.y;
    }
  }
  EXPECT_EQ(at(im.pixels, W, 10, 10)[0], 255) << "the icon itself stays white";
  EXPECT_EQ(at(im.pixels, W, 10, 10)[3], 255);
}

TEST_F(AtlasPixels, PackIconsArePlatedOnlyWhenMostlyGrey) {
  zolt::play::IconPack pack;
  pack.width = pack.height = 8;
  pack.entries.push_back({"xbox/a", solid(8, 8, {0, 200, 0, 255}, 1)});  // coloured
  pack.entries.push_back({"xbox/b", solid(8, 8, {230, 230, 230, 255}, 1)});
  zolt::play::prompts_install_pack(&pack);
  brv::PromptState& s = brv::prompts_state();
  // The functions ending in _locked expect the caller to hold this mutex.
  std::lock_guard<std::mutex> hold(s.mutex);
  const brv::Image* green = brv::image_locked(s, "xbox/a", true);
  ASSERT_NE(green, nullptr);
  EXPECT_EQ(green->pixels, pack.entries[0].rgba) << "no plate on a coloured icon";
  const brv::Image* grey = brv::image_locked(s, "xbox/b", false);
  ASSERT_NE(grey, nullptr);
  // solid() left column 0 clear, so any alpha there can come only from the plate.
  EXPECT_GT(at(grey->pixels, 8, 0, 4)[3], 0) << "a rim of backing beside a grey icon";
  EXPECT_EQ(brv::image_locked(s, "xbox/y", true), nullptr);
  EXPECT_EQ(log.count("prompt icon xbox/a: 8x8 from the pack"), 1u);
  // The pack is a local variable that was installed by address, so it has to be taken out before
  // the test returns.
  zolt::play::prompts_install_pack(nullptr);
}

TEST_F(AtlasPixels, FitCentresTheBoundingBox) {
  // A 4 x 8 box at (2, 3) of a 16 x 16 image, fitted into 24 x 24:
  // f = min(24 * 0.96 / 8, 24 * 0.96 / 4) = 2.88, so 12 x 23 at (6, 0).
  Pixels p(16 * 16 * 4, 0);
  for (int y = 3; y < 11; ++y)
    for (int x = 2; x < 6; ++x) std::fill_n(&p[(y * 16 + x) * 4], 4, 200);
  p[(0 * 16 + 15) * 4 + 3] = 8;  // too faint to count for the box
  const Pixels out = brv::fitted(image(16, 16, p), 24, 24);
  // Start values beyond the 24 pixels, so the first visible pixel always replaces them. x1 and y1
  // are exclusive ends.
  uint32_t x0 = 99, y0 = 99, x1 = 0, y1 = 0;
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 24; ++x)
      if (at(out, 24, x, y)[3] > 0) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x + 1);
        y1 = std::max(y1, y + 1);
      }
  // 4 * 2.88 = 11.52 rounds to 12 and 8 * 2.88 = 23.04 to 23. The left margin is (24 - 12) / 2 = 6
  // and the top one (24 - 23) / 2 = 0. Had the faint pixel at (15, 0) counted, the box would be
  // larger and the scale smaller.
  EXPECT_EQ(x0, 6u);
  EXPECT_EQ(x1, 18u);
  EXPECT_EQ(y0, 0u);
  EXPECT_EQ(y1, 23u);
  EXPECT_EQ(at(out, 24, 12, 12)[0], 200);
}

TEST_F(AtlasPixels, AHalfClearRedEdgeIsNotDarkenedByTheScale) {
  // Left half red at alpha 128, right half clear black.
  Pixels p(4 * 4 * 4, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) {
      uint8_t* q = &p[(y * 4 + x) * 4];
      q[0] = 255;
      q[3] = 128;
    }
  const Pixels out = brv::scaled(image(4, 4, p), 8, 8);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      const uint8_t* q = at(out, 8, x, y);
      // Worked from the formula: sx = (x + 0.5) / 2 - 0.5, alpha mixes 128 and 0.
      const double sx = std::clamp((x + 0.5) * 4 / 8 - 0.5, 0.0, 3.0);
      // At x = 3, sx is 1.25, so the alpha is 128 * 0.75 = 96. Mixing red the same way would
      // darken it to 191; weighted by alpha it stays 255. The clamp and the min keep both samples
      // inside the four source columns.
      const int x0 = int(sx), x1 = std::min(x0 + 1, 3);
      const double fx = sx - x0;
      const double a = (x0 < 2 ? 128 : 0) * (1 - fx) + (x1 < 2 ? 128 : 0) * fx;
      EXPECT_EQ(q[3], std::lround(a)) << x;
      if (a > 0) {
        EXPECT_EQ(q[0], 255) << x << " keeps its red";
      }
      EXPECT_EQ(q[1], 0);
    }
}

// Icon files in a private folder beside nothing else.
class AtlasFiles : public PromptWorld {
 protected:
  void SetUp() override {
    PromptWorld::SetUp();
    // The process id and the test's name make the folder unique, so tests running side by side
    // cannot delete each other's icons.
    folder = std::filesystem::temp_directory_path() / ("brv_kbm_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    brv::prompts_state().icon_folder = folder.string() + "/";
  }
  void TearDown() override {
    std::filesystem::remove_all(folder);
    PromptWorld::TearDown();
  }
  // Alpha is kept in the file because the plate and the fit both work from it.
  void icon(const std::string& name, uint32_t w, uint32_t h, const Pixels& px) {
    std::string error;
    ASSERT_TRUE(
        zolt::gfx::png_write((folder / (name + ".png")).string(), px.data(), w, h, zolt::gfx::PngAlpha::keep, &error))
        << error;
  }
  std::filesystem::path folder;
};

TEST_F(AtlasFiles, SizesAndMoveNames) {
  icon("keyboard_a", 8, 8, solid(8, 8, {255, 255, 255, 255}));
  icon("keyboard_b", 7, 8, solid(7, 8, {255, 255, 255, 255}));
  for (const char* k : {"keyboard_w", "keyboard_s", "keyboard_d"}) icon(k, 8, 8, solid(8, 8, {9, 9, 9, 255}));
  brv::PromptState& s = brv::prompts_state();
  std::lock_guard<std::mutex> hold(s.mutex);
  // Of the files written above, the 8 x 8 one loads and the 7 x 8 one is refused. A refused file
  // and a missing one give the same null.
  EXPECT_NE(brv::image_locked(s, "keyboard_a", true), nullptr);
  EXPECT_EQ(brv::image_locked(s, "keyboard_b", true), nullptr);
  EXPECT_EQ(brv::image_locked(s, "keyboard_c", true), nullptr);
  EXPECT_EQ(log.count("kbm icon keyboard_a.png: 8x8"), 1u);
  EXPECT_TRUE(brv::have_icon_locked(s, "@move:keyboard_w,keyboard_a,keyboard_s,keyboard_d"));
  // A movement name needs exactly four parts, and each must be an icon that loads. Three parts,
  // five parts or an empty one make the whole name unusable.
  EXPECT_FALSE(brv::have_icon_locked(s, "@move:keyboard_w,keyboard_a,keyboard_s"));
  EXPECT_FALSE(brv::have_icon_locked(s, "@move:keyboard_w,keyboard_a,keyboard_s,keyboard_d,keyboard_a"));
  EXPECT_FALSE(brv::have_icon_locked(s, "@move:keyboard_w,keyboard_c,keyboard_s,keyboard_d")) << "a missing file";
  EXPECT_FALSE(brv::have_icon_locked(s, "@move:keyboard_w,,keyboard_s,keyboard_d"));
}

TEST_F(AtlasFiles, MovementCompositeOfTwentyFourPixels) {
  // Four different colours, so a pixel of the composite tells which key was drawn there.
  const std::array<uint8_t, 4> colour[4] = {{200, 0, 0, 255}, {0, 200, 0, 255}, {0, 0, 200, 255}, {200, 200, 0, 255}};
  const char* names[4] = {"keyboard_w", "keyboard_a", "keyboard_s", "keyboard_d"};
  for (int i = 0; i < 4; ++i) icon(names[i], 8, 8, solid(8, 8, colour[i]));
  brv::PromptState& s = brv::prompts_state();
  std::lock_guard<std::mutex> hold(s.mutex);
  const Pixels out = brv::move_composite(s, {names[0], names[1], names[2], names[3]}, 24, 24);
  // N = 7, S = 10: forward at (7, 4), left (0, 10), back (7, 10), right (14, 10), drawn in that order.
  struct Expect {
    uint32_t x, y;
    int part;  // -1 clear
  };
  // The keys are 10 pixels wide but set 7 apart, so they overlap and the later one wins: (12, 12)
  // belongs to both forward and back and shows back, and (14, 10) shows right over back. The clear
  // cases lie just outside the shape.
  const Expect cases[] = {{7, 4, 0},   {16, 9, 0},  {0, 10, 1},  {6, 19, 1},   {12, 12, 2}, {13, 19, 2},
                          {14, 10, 3}, {23, 19, 3}, {12, 3, -1}, {12, 20, -1}, {3, 9, -1},  {17, 5, -1}};
  for (const Expect& e : cases) {
    const uint8_t* q = at(out, 24, e.x, e.y);
    if (e.part < 0) {
      EXPECT_EQ(q[3], 0) << e.x << "," << e.y;
      continue;
    }
    for (int c = 0; c < 4; ++c) EXPECT_EQ(q[c], colour[e.part][c]) << e.x << "," << e.y;
  }
}

TEST_F(AtlasFiles, TitleImageIsTheIconOverItsOwnBlurredShadow) {
  // A white 48 x 48 icon fits as 46 x 46 at (1, 1) of the 48 x 48 area.
  const brv::Image white = image(48, 48, solid(48, 48, {255, 255, 255, 255}));
  const Pixels out = brv::title_image(white);
  // The field is 1 over the icon (columns 11..56, rows 12..57); two rounds
  // of 7-tap boxes never reach the field's edge, so the blur is one 2-D sum
  // with the weights of two boxes in a row, (7 - |d|) / 49 for |d| <= 6.
  const auto tri = [](int d) { return std::abs(d) <= 6 ? (7.0 - std::abs(d)) / 49.0 : 0.0; };
  for (int y = 0; y < 72; ++y)
    for (int x = 0; x < 72; ++x) {
      double f = 0;
      for (int v = 12; v <= 57; ++v)
        for (int u = 11; u <= 56; ++u) f += tri(x - u) * tri(y - v);
      // Beside the middle of the left edge, at (10, 35), the weights reaching the icon are 6 + 5 +
      // 4 + 3 + 2 + 1 = 21 of 49. The shadow is 0.4 * 21 / 49 = 0.171 there, an alpha of about 44.
      const double s = std::min(f * 0.4, 1.0);
      const bool icon = x >= 11 && x <= 56 && y >= 12 && y <= 57;
      const uint8_t* q = at(out, 72, x, y);
      if (icon) {
        EXPECT_EQ(q[3], 255);
        EXPECT_EQ(q[0], 255) << x << "," << y;
      } else {
        EXPECT_NEAR(q[3], s * 255, 1.0) << x << "," << y;
        if (s > 0) {
          EXPECT_EQ(q[0], 12) << x << "," << y;
        }
      }
    }
}

class AtlasLife : public AtlasFiles {
 protected:
  // Slot A placed at (x, y) 16 x 16 of a 64 x 64 atlas of `levels` levels.
  uint64_t placed(uint32_t x, uint32_t y, uint32_t levels = 3) {
    const uint64_t object = kHeap + 0x50000;
    const uint32_t id = texture(object, 64, 64, levels);
    // Fills slot 5 by hand, so these tests need no glyph table or sprite. The texture's id is
    // stored beside its address because the address alone cannot tell a reused object from the old
    // one.
    brv::GlyphSlot& g = brv::prompts_state().slots[5];
    g.found = true;
    g.texture = object;
    g.texture_id = id;
    g.x = x;
    g.y = y;
    g.w = g.h = 16;
    return object;
  }
  // Reads levels until one is refused, which is how the number of levels is found. Comparing two
  // such lists shows a change in any level.
  std::vector<Pixels> levels(uint64_t object) {
    std::vector<Pixels> all;
    for (uint32_t l = 0;; ++l) {
      Pixels b;
      uint32_t w, h;
      if (!zolt::gfx::texture_read_bc7_level(reinterpret_cast<const void*>(object), l, &b, &w, &h)) break;
      all.push_back(b);
    }
    return all;
  }
  void style(const char* name) {
    zolt::config_set("prompts", "style", name);
    // The setting alone changes nothing yet; the sync applies it to the slots at once, without
    // waiting for the frame tick.
    brv::PromptState& s = brv::prompts_state();
    std::lock_guard<std::mutex> hold(s.mutex);
    brv::sync_glyphs_locked(s);
  }
  void setup_icons() {
    // The keyboard icon comes from a file and the xbox icon from a pack, so switching styles goes
    // through both sources.
    icon("keyboard_e", 16, 16, solid(16, 16, {250, 250, 250, 255}, 2));
    pack.width = pack.height = 16;
    pack.entries.push_back({"xbox/b", solid(16, 16, {0, 200, 0, 255})});
    zolt::play::prompts_install_pack(&pack);
    keyboard_binding(Act::confirm, 0x1, 8);
    brv::kbm_settings_changed(settings);
  }
  void TearDown() override {
    // The installed pack is a member of this fixture and the failure level is global. Both are
    // reset here so that the next test finds neither.
    zolt::play::prompts_install_pack(nullptr);
    zolt::gfx::detail::texture_fail_patches_at_level(0);
    AtlasFiles::TearDown();
  }
  zolt::play::IconPack pack;
};

TEST_F(AtlasLife, StyleChangesEndWithTheGamesOwnBlocks) {
  setup_icons();
  const uint64_t object = placed(16, 32);
  const std::vector<Pixels> original = levels(object);
  style("keyboard");
  EXPECT_EQ(brv::prompts_state().slots[5].applied, "keyboard_e");
  EXPECT_NE(levels(object), original);
  style("xbox");
  EXPECT_EQ(brv::prompts_state().slots[5].applied, "xbox/b");
  style("keyboard");
  style("switch");
  EXPECT_TRUE(brv::prompts_state().slots[5].applied.empty());
  EXPECT_EQ(levels(object), original) << "every level back as the game made it";
  // Keyboard, xbox and keyboard again make three patches. Going back to the game's own blocks is
  // not counted as one.
  EXPECT_EQ(brv::prompts_state().kbm_patches.load(), 3u);
  EXPECT_EQ(log.count("kbm prompt A: icon keyboard_e"), 2u);
}

TEST_F(AtlasLife, TheFrameTickRestoresTheSpritesWithinThirtyFrames) {
  setup_icons();
  const uint64_t object = placed(16, 32);
  const std::vector<Pixels> original = levels(object);
  zolt::config_set("prompts", "style", "keyboard");
  // The frame hook looks at the setting now and then and not on each frame, so a change may take
  // up to 30 frames to show.
  for (int f = 0; f < 30; ++f) {
    Ctx c = ctx();
    brv::kbm_frame(&c);
  }
  EXPECT_EQ(brv::prompts_state().slots[5].applied, "keyboard_e") << "patched though the table is not resolved";
  zolt::config_set("prompts", "style", "switch");
  for (int f = 0; f < 30; ++f) {
    Ctx c = ctx();
    brv::kbm_frame(&c);
  }
  EXPECT_EQ(levels(object), original);
}

TEST_F(AtlasLife, TheIconReadsBackWithinModeSixError) {
  setup_icons();
  const uint64_t object = placed(16, 32, 2);
  style("xbox");
  const std::vector<Pixels> after = levels(object);
  // Level 0: the green pack icon fits as 15 x 15 at (0, 0) (f = 0.96).
  const Pixels want = brv::fitted(image(16, 16, pack.entries[0].rgba), 16, 16);
  const Pixels got = decode_rect(after[0], 64, 16, 32, 16, 16);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 12) << i;
  // Level 1: the alpha-weighted 2 x 2 reduction of level 0.
  const Pixels half = decode_rect(after[1], 32, 8, 16, 8, 8);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      double a = 0, g = 0;
      for (int k = 0; k < 4; ++k) {
        const uint8_t* q = at(want, 16, 2 * x + k % 2, 2 * y + k / 2);
        a += q[3];
        g += double(q[1]) * q[3];
      }
      // Half the texels under column 7 are clear: the alpha falls to about 128, but the green must
      // stay near 200. A plain average would halve it to 100 and leave a dark rim.
      EXPECT_NEAR(at(half, 8, x, y)[3], a / 4, 12) << x << "," << y;
      if (a > 0) {
        EXPECT_NEAR(at(half, 8, x, y)[1], g / a, 12) << x << "," << y;
      }
    }
}

TEST_F(AtlasLife, APatchFailingAtLevelTwoLeavesTheTextureAsItWas) {
  setup_icons();
  const uint64_t object = placed(16, 32);  // 16-aligned: levels 0, 1 and 2
  const std::vector<Pixels> original = levels(object);
  // At level 2 the rectangle has shrunk to the single block at (4, 8). When it fails, whatever was
  // already patched in the lower levels has to be put back, or the texture would be left half
  // changed.
  zolt::gfx::detail::texture_fail_patches_at_level(2);
  style("keyboard");
  EXPECT_EQ(levels(object), original);
  EXPECT_EQ(brv::prompts_state().slots[5].texture, 0u) << "the slot is given up";
  EXPECT_EQ(log.count("kbm prompt A: the atlas patch failed"), 1u);
  // The forced failure is off again, so nothing but the slot being given up can keep the xbox icon
  // out.
  zolt::gfx::detail::texture_fail_patches_at_level(0);
  style("xbox");
  EXPECT_EQ(levels(object), original) << "never patched again";
}

TEST_F(AtlasLife, AFreedAndReusedTextureObjectIsNeverWritten) {
  setup_icons();
  const uint64_t object = placed(16, 32);
  style("keyboard");
  zolt::test::guest_bc7_retire(reinterpret_cast<const void*>(object));
  // Same address but a new id and other contents. The slot still holds the old texture's id, which
  // is how the change is noticed.
  texture(object, 64, 64, 3, 0x11);  // another texture in the same memory
  const std::vector<Pixels> other = levels(object);
  // Going back to the game's style would normally write the saved blocks. Here they belong to the
  // texture that is gone, so the slot must be dropped instead.
  style("switch");
  EXPECT_EQ(levels(object), other);
  EXPECT_EQ(brv::prompts_state().slots[5].texture, 0u);
  style("xbox");
  EXPECT_EQ(levels(object), other);
}

TEST_F(AtlasLife, AMissingPackIconShowsNothing) {
  setup_icons();
  // The pack was installed by address, so emptying it here also empties what the prompts see.
  pack.entries.clear();
  const uint64_t object = placed(16, 32);
  const std::vector<Pixels> original = levels(object);
  style("xbox");
  EXPECT_TRUE(brv::prompts_state().slots[5].applied.empty());
  EXPECT_EQ(levels(object), original);
}

TEST_F(AtlasLife, TitleArtBacksOffAndANewTextureResetsIt) {
  setup_icons();
  brv::PromptState& s = brv::prompts_state();
  std::vector<uint32_t> intervals{s.title_interval};
  int64_t last = -1;
  // A changed title_scan_frame marks a scan, and the interval chosen after it is noted. The frame
  // limit ends the loop if the scans stop coming.
  for (int f = 0; f < 60 * 40 && intervals.size() < 7; ++f) {
    Ctx c = ctx();
    brv::kbm_frame(&c);
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.title_scan_frame != last) {
      last = s.title_scan_frame;
      intervals.push_back(s.title_interval);
    }
  }
  // The interval doubles from 60 to 480 while nothing is found. The next doubling, to 960, is cut
  // to 600, where it stays.
  EXPECT_EQ(intervals, (std::vector<uint32_t>{60, 60, 120, 240, 480, 600, 600}));
  // A title texture whose rectangle carries the digest being looked for.
  const uint64_t title = kHeap + 0x60000;
  texture(title, 1024, 1024, 1);
  {
    Pixels b;
    uint32_t w, h;
    ASSERT_TRUE(zolt::gfx::texture_read_bc7_level(reinterpret_cast<const void*>(title), 0, &b, &w, &h));
    std::lock_guard<std::mutex> hold(s.mutex);
    // The digest is taken from this texture's own blocks, so the rectangle matches whatever the
    // texture holds. The inner scope releases the mutex before the frames run.
    s.title_digest = zolt::gfx::bc7_rect_digest(b.data(), 1024, 252, 620, 72, 72);
  }
  // By now scans are 600 frames apart. Sixty frames are enough only because the new texture has
  // reset the interval.
  for (int f = 0; f < 60; ++f) {
    Ctx c = ctx();
    brv::kbm_frame(&c);
  }
  EXPECT_EQ(s.title_interval, 60u);
  EXPECT_EQ(log.count("kbm: title screen art: PRESS (A) BUTTON now shows keyboard_e (1 texture)"), 1u);
}

}  // namespace
}  // namespace brvprompts

namespace brvprompts {
namespace {

class AtlasTags : public AtlasFiles {
 protected:
  // Slot A (code 5) for value 7; its sprite 16 x 16 at (32, 16) of a
  // 128 x 128 atlas one link away.
  uint64_t game_with_a() {
    // Unlike placed(), this builds what the game itself would offer: value 7 leads to code 5, to
    // the sprite and over one link to the texture. The prompts have to find the slot on their own.
    glyph_table({{7, 5}}, 64);
    const uint64_t sp = kHeap + 0x70000, node = kHeap + 0x71000;
    sprite(sp, "btn_a", 32, 16, 16, 16, 128, 128, node);
    texture(node + 0x40, 128, 128, 1);
    game().sprite_of[7] = sp;
    keyboard_binding(Act::confirm, 0x1, 8);  // E
    brv::kbm_settings_changed(settings);
    return node + 0x40;
  }
};

TEST_F(AtlasTags, AKeyIconGoesIntoTheAtlasInPlaceOfTheBracketedName) {
  icon("keyboard_e", 16, 16, solid(16, 16, {240, 240, 240, 255}));
  const uint64_t atlas = game_with_a();
  const Ctx c = tag(0x30, "7");
  // Nothing is written as text, because the icon in the atlas takes the place of the key's name.
  EXPECT_TRUE(game().written.empty());
  EXPECT_EQ(c.x[8], 0u);
  EXPECT_EQ(brv::prompts_state().slots[5].applied, "keyboard_e");
  Pixels blocks;
  uint32_t w, h;
  ASSERT_TRUE(zolt::gfx::texture_read_bc7_level(reinterpret_cast<const void*>(atlas), 0, &blocks, &w, &h));
  const Pixels got = decode_rect(blocks, 128, 32, 16, 16, 16);
  // The opaque icon fits as 15 x 15 at (0, 0); its middle is the key's grey.
  EXPECT_NEAR(at(got, 16, 7, 7)[0], 240, 8);
  EXPECT_NEAR(at(got, 16, 7, 7)[3], 255, 8);
  EXPECT_EQ(log.count("kbm prompt A: icon keyboard_e"), 1u);
}

TEST_F(AtlasTags, TheDumpWritesTheAtlasBlocksOnce) {
  ::setenv("ZOLT_BRV_KBM_DUMP", folder.c_str(), 1);
  // The variable is set before the game is built and removed after the tag, so the atlas is dumped
  // during this test and not in later ones.
  const uint64_t atlas = game_with_a();
  tag(0x30, "7");
  ::unsetenv("ZOLT_BRV_KBM_DUMP");
  zolt::gfx::GuestTexInfo info;
  ASSERT_TRUE(zolt::gfx::guest_texture_info(reinterpret_cast<const void*>(atlas), &info));
  const auto path = folder / ("atlas_" + std::to_string(info.id) + "_128x128.bc7");
  ASSERT_TRUE(std::filesystem::exists(path));
  // 128 texels are 32 blocks each way, at 16 bytes a block: 16384 bytes, with no header.
  EXPECT_EQ(std::filesystem::file_size(path), 32u * 32u * 16u);
  EXPECT_EQ(log.count("levels, linear) written to "), 1u);
}

TEST_F(AtlasTags, TitleScansAndTextTagsOnTwoThreads) {
  icon("keyboard_e", 16, 16, solid(16, 16, {240, 240, 240, 255}));
  game_with_a();
  // Eight candidates of the title texture's size keep the scans busy while the tags run.
  for (uint32_t i = 0; i < 8; ++i) texture(kHeap + 0x80000 + i * 0x100, 1024, 1024, 1);
  std::thread frames([&] {
    for (int f = 0; f < 60 * 20; ++f) {
      Ctx c = ctx();
      // Each guest thread needs its own stack. This one starts 0x8000 below the top, away from the
      // one the tags use.
      c.sp = kStackTop - 0x8000;
      brv::kbm_frame(&c);
    }
  });
  for (int i = 0; i < 200; ++i) tag(0x30, "7");
  // Joined before the checks, which read the shared state without its mutex.
  frames.join();
  // Exactly 200: no tag may be lost or counted twice while the other thread scans.
  EXPECT_EQ(brv::prompts_state().kbm_tags.load(), 200u);
  EXPECT_GE(brv::prompts_state().title_seen.size(), 8u);
}

}  // namespace
}  // namespace brvprompts
