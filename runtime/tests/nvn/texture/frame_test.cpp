// The first textured frame: block-linear RGBA8, BC1 and ASTC 8x8 sRGB
// textures in guest memory sampled by replayed full-screen quads on
// lavapipe, compared with pictures the test makes from the source images
// itself; then one texture rewritten and flushed, and the next frame
// showing the new content.
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "core/config.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/replay/draw.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/sets.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/replay/pool_fixture.h"
#include "nvn/replay/replay_kit.h"
#include "astc_blocks.h"
#include "tex_fixture.h"

namespace texframe {
namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;
namespace texture = zolt::nvn::texture;
using gpu::Texture;
using gpu::TexturePool;
using replaytest::BufferPool;
using shader_cache::ShaderInfo;
using zolt::test::CmdListBuilder;
using zolt::test::TargetBytes;

constexpr int kSize = 64;
constexpr uint32_t kRGBA8 = 37, kQuads = 7, kStride = 12;
constexpr int kBC1 = 65, kAstc8x8Srgb = 142;
using Rgba = std::array<uint8_t, 4>;

ShaderInfo shader(const std::string& name, const char* key) {
  ShaderInfo s;
  s.key = key;
  std::ifstream in(std::string(BRV_TEXUP_SPV) + "/" + name + ".spv", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name;
  s.spirv.resize(bytes.size() / 4);
  std::memcpy(s.spirv.data(), bytes.data(), s.spirv.size() * 4);
  std::string error;
  EXPECT_TRUE(shader_cache::reflect_spirv(s.spirv.data(), s.spirv.size(), s.reflection, &error)) << error;
  s.stage = s.reflection.stage;
  return s;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// BC1 (no alpha) decoded as the format describes it.
std::vector<Rgba> decode_bc1(const std::vector<uint8_t>& blocks, int width, int height) {
  std::vector<Rgba> out(width * height);
  const int bw = width / 4;
  auto expand = [](uint16_t c) {
    const int r = c >> 11, g = (c >> 5) & 63, b = c & 31;
    return std::array<int, 3>{(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
  };
  for (int by = 0; by < height / 4; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      const uint8_t* p = blocks.data() + (by * bw + bx) * 8;
      const uint16_t c0 = p[0] | (p[1] << 8), c1 = p[2] | (p[3] << 8);
      const auto e0 = expand(c0), e1 = expand(c1);
      std::array<std::array<int, 3>, 4> pal{e0, e1, {}, {}};
      for (int k = 0; k < 3; ++k) {
        if (c0 > c1) {
          pal[2][k] = (2 * e0[k] + e1[k]) / 3;
          pal[3][k] = (e0[k] + 2 * e1[k]) / 3;
        } else {
          pal[2][k] = (e0[k] + e1[k]) / 2;
          pal[3][k] = 0;
        }
      }
      const uint32_t bits = p[4] | (p[5] << 8) | (p[6] << 16) | (uint32_t(p[7]) << 24);
      for (int i = 0; i < 16; ++i) {
        const auto& c = pal[(bits >> (2 * i)) & 3];
        out[(by * 4 + i / 4) * width + bx * 4 + i % 4] = {uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2]), 255};
      }
    }
  }
  return out;
}

class TexturedFrame : public textest::TexTest {
 protected:
  void SetUp() override {
    zolt::config_set("nvn", "async_whole", "false");
    zolt::config_set("nvn", "gpl", "0");
    TexTest::SetUp();
    replaytest::reset_replay();
    bring_up();
    vs = shader("draw.vert", "00000000000000d1");
    fs = shader("textured.frag", "00000000000000e7");
    for (auto& b : fs.reflection.bindings) {
      b.used = true;
      b.meaning = shader_cache::BindingMeaning::texture;
      b.meaning_index = 0;
    }
    target = keep(textest::make_texture(textest::info2d(kSize, kSize), nullptr));
    vertices = std::make_unique<BufferPool>(dev(), 1 << 16,
                                            VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                                VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int i = 0; i < 4; ++i) {
      uint8_t* p = vertices->bytes() + i * kStride;
      std::memcpy(p, corners[i], 8);
      std::memset(p + 8, 255, 4);
    }
    textures = gpu::Ref<TexturePool>::adopt(new TexturePool);
    textures->count = 4;
    textures->entries.resize(4);
  }
  void TearDown() override {
    gpu::finish();
    gpu::run_on_render_thread([] { replaytest::reset_replay(); });
    vertices.reset();
    textures.reset();
    zolt::config_clear();
    TexTest::TearDown();
  }
  // A texture over guest storage whose block-linear bytes hold `linear`.
  Texture* guest_texture(uint32_t slot, int format, textest::Memory& m, const std::vector<uint8_t>& linear) {
    auto info = textest::info2d(kSize, kSize, format);
    const int32_t identity[4] = {2, 3, 4, 5};  // R, G, B, A
    std::memcpy(info.swizzle, identity, sizeof identity);
    const texture::TexLayout l = texture::compute_texture_layout(info);
    EXPECT_TRUE(tegra::tile(l.desc, l.layout, linear.data(), m.data()));
    Texture* t = keep(textest::make_texture(info, m.data()));
    replaytest::file_texture(*textures, slot, gpu::Ref<Texture>::share(t));
    return t;
  }
  // One submission: the target cleared, one full-screen quad sampling `slot`.
  void draw(uint32_t slot) {
    replay::RenderContext& rc = replay::render_context();
    on_render([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      CmdListBuilder b;
      b.render_targets(1, {TargetBytes{target}}).clear_color(0, {0, 0, 0, 0});
      replay::run_list(replay::render_context(), *replaytest::make_list(b), 0);
      replaytest::quad_state(rc.guest, &vs, &fs, kStride, vertices->address(), vertices->size(), kSize);
      rc.guest.viewports[0][0] = rc.guest.viewports[0][1] = 0;
      rc.guest.scissors[0][0] = rc.guest.scissors[0][1] = 0;
      rc.guest.texture_pool = textures;
      for (auto& stage : rc.guest.texture_handles) stage[0] = slot;
      rc.replay.draw_dirty = replay::kDrawDirtyAll;
      replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
      replay::replay_end_submit(f);
    });
  }
  std::vector<Rgba> pixels() {
    textest::Readback back(dev(), kSize * kSize * 4);
    on_render([&](gpu::Frame& f) {
      texture::tex_transition(target, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      back.record(f.cmd, texture::tex_image(target), VK_IMAGE_ASPECT_COLOR_BIT, 0, {kSize, kSize, 1}, 1);
    });
    std::vector<Rgba> out(kSize * kSize);
    std::memcpy(out.data(), back.bytes(), out.size() * 4);
    return out;
  }
  // Pixels further than `tolerance` from `want` in any channel.
  int wrong(const std::vector<Rgba>& want, int tolerance) {
    const std::vector<Rgba> got = pixels();
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      for (int k = 0; k < 4; ++k) {
        if (std::abs(int(got[i][k]) - int(want[i][k])) > tolerance) {
          if (bad++ < 3)
            ADD_FAILURE() << "pixel " << i % kSize << "," << i / kSize << " channel " << k << ": " << int(got[i][k])
                          << " want " << int(want[i][k]);
          break;
        }
      }
    }
    return bad;
  }

  ShaderInfo vs, fs;
  Texture* target = nullptr;
  std::unique_ptr<BufferPool> vertices;
  gpu::Ref<TexturePool> textures;
};

double psnr(const std::vector<Rgba>& got, const std::vector<Rgba>& want) {
  double sum = 0;
  for (size_t i = 0; i < got.size(); ++i)
    for (int k = 0; k < 4; ++k) sum += std::pow(double(got[i][k]) - want[i][k], 2);
  const double mse = sum / (got.size() * 4.0);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<Rgba> as_pixels(const std::vector<uint8_t>& bytes) {
  std::vector<Rgba> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

TEST_F(TexturedFrame, GuestTexturesAppearAsTheirSourceImagesAndARewriteShowsInTheNextFrame) {
  textest::Memory rgba_mem(64 * 1024), bc1_mem(64 * 1024);
  const auto rgba = random_bytes(kSize * kSize * 4, 1);
  const auto bc1 = random_bytes(kSize * kSize / 2, 2);
  guest_texture(1, kRGBA8, rgba_mem, rgba);
  guest_texture(2, kBC1, bc1_mem, bc1);

  draw(1);
  EXPECT_EQ(wrong(as_pixels(rgba), 0), 0) << "RGBA8";
  draw(2);
  // Decoders may round the interpolated colours differently by one.
  EXPECT_EQ(wrong(decode_bc1(bc1, kSize, kSize), 1), 0) << "BC1";

  // ASTC 8x8 sRGB of 8x8 tiles of one colour each; the target holds what
  // sampling gives, the linear values.
  std::vector<uint8_t> astc;
  std::vector<Rgba> original(kSize * kSize);
  const auto tile_colours = random_bytes(64 * 3, 4);
  for (int i = 0; i < 64; ++i) {
    const uint8_t* c = &tile_colours[i * 3];
    const auto block = astcref::constant(uint16_t(c[0] << 8 | c[0]), uint16_t(c[1] << 8 | c[1]),
                                         uint16_t(c[2] << 8 | c[2]), 0xffff);
    astc.insert(astc.end(), block.begin(), block.end());
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        Rgba& px = original[((i / 8) * 8 + y) * kSize + (i % 8) * 8 + x];
        for (int k = 0; k < 3; ++k) {
          const double v = c[k] / 255.0;
          px[k] = uint8_t(std::lround(255 * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4))));
        }
        px[3] = 255;
      }
  }
  textest::Memory astc_mem(64 * 1024);
  guest_texture(3, kAstc8x8Srgb, astc_mem, astc);
  draw(3);
  const double db = psnr(pixels(), original);
  EXPECT_GE(db, 35.0) << "ASTC 8x8 sRGB";

  // The game rewrites the RGBA8 texture and flushes it.
  const auto second = random_bytes(kSize * kSize * 4, 3);
  const texture::TexLayout l = texture::compute_texture_layout(textest::info2d(kSize, kSize));
  ASSERT_TRUE(tegra::tile(l.desc, l.layout, second.data(), rgba_mem.data()));
  texture::mark_texture_cpu_dirty(textures->entries[1].texture.get());
  draw(1);
  EXPECT_EQ(wrong(as_pixels(second), 0), 0) << "after the rewrite";
}

}  // namespace
}  // namespace texframe
