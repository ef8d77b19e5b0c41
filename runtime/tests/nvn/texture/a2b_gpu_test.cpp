// BC7 decoded two independent ways, by lavapipe and by the tests' own
// decoder, must agree byte for byte: for the encoder's output at every
// preset (three-subset blocks among it) and for arbitrary blocks of every
// mode.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bc7_gpu.h"
#include "bc7_reference.h"
#include "guest/gpu_kit.h"
#include "core/config.h"
#include "nvn/texture/a2b.h"
#include "nvn/texture/texprep.h"
#include "prep_kit.h"
#include "test_images.h"

namespace {

class Bc7OnLavapipe : public zolt::gputest::GpuTest {};

// Both sizes must be multiples of 4, as the block index below counts whole blocks. A failed
// assertion here returns from this helper only, not from the calling test.
void expect_same_decode(zolt::gfx::Device& dev, const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h) {
  std::vector<uint8_t> gpu, cpu;
  std::string error;
  ASSERT_TRUE(bc7gpu::decode(dev, blocks, w, h, false, gpu, &error)) << error;
  ASSERT_TRUE(bc7ref::decode_image(blocks.data(), w, h, cpu));
  ASSERT_EQ(gpu.size(), cpu.size());
  for (size_t i = 0; i < gpu.size(); ++i) {
    // Turns a byte index into its texel and the block covering it. At width 64, byte 1100 is texel
    // 275, column 19 of row 4, hence block 1 * 16 + 4 = 20.
    const size_t texel = i / 4, block = (texel / w / 4) * (w / 4) + (texel % w) / 4;
    ASSERT_EQ(gpu[i], cpu[i]) << "texel " << texel << " channel " << i % 4 << ", block mode byte 0x" << std::hex
                              << int{blocks[block * 16]};
  }
}

// Only agreement between the decoders is checked here, not closeness to the source picture, so a
// poor encoding still passes.
TEST_F(Bc7OnLavapipe, EncoderOutputDecodesAlikeAtEveryPreset) {
  const uint32_t w = 64, h = 32;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sources;
  for (auto pattern : {bc7ref::Pattern::gradient, bc7ref::Pattern::noise, bc7ref::Pattern::edges,
                       bc7ref::Pattern::alpha_ramp})
    sources.emplace_back("pattern " + std::to_string(static_cast<int>(pattern)), bc7ref::image(pattern, w, h, 5));
  for (teximg::Picture p : teximg::kAll) sources.emplace_back(teximg::name_of(p), teximg::make(p, w, h, 5));
  for (const auto& [name, src] : sources) {
    for (int q = 0; q <= 6; ++q) {
      SCOPED_TRACE(name + " preset " + std::to_string(q));
      // Two threads, with the perceptual setting on for odd presets, so both settings are met
      // without doubling the runs.
      const a2b_options o{q, 2, q % 2, 0};
      // One 16-byte block per 4x4 texels: 16 * 8 blocks make 2048 bytes.
      std::vector<uint8_t> bc(w / 4 * h / 4 * 16);
      ASSERT_EQ(a2b_encode_bc7(w, h, src.data(), &o, bc.data(), bc.size(), nullptr), 0);
      expect_same_decode(dev(), bc, w, h);
    }
  }
}

TEST_F(Bc7OnLavapipe, ThreeSubsetBlocksOfTheEncoderDecodeAlike) {
  const uint32_t w = 64, h = 64;
  const auto src = bc7ref::three_ramp_blocks(w, h, 21);
  for (int q : {5, 6}) {
    SCOPED_TRACE("preset " + std::to_string(q));
    const a2b_options o{q, 2, 0, 0};
    std::vector<uint8_t> bc(w / 4 * h / 4 * 16);
    ASSERT_EQ(a2b_encode_bc7(w, h, src.data(), &o, bc.data(), bc.size(), nullptr), 0);
    int three = 0;
    // A block's mode is the position of its lowest set bit. Bit 0 set means mode 0, and low bits
    // 100 mean mode 2, so 0x14 counts; these are the modes with three subsets.
    for (size_t b = 0; b < bc.size(); b += 16) three += (bc[b] & 1) || (bc[b] & 7) == 4;
    // Without this the test could pass on blocks of one or two subsets alone.
    EXPECT_GT(three, 0) << "no block in mode 0 or 2";
    expect_same_decode(dev(), bc, w, h);
  }
}

TEST_F(Bc7OnLavapipe, ArbitraryBlocksOfEveryModeDecodeAlike) {
  // Random bits under each mode's prefix, so every partition, rotation and
  // index selector is met.
  std::mt19937 rng(99);
  // 256 blocks, enough to meet each of 64 partitions four times, or each of mode 0's 16 sixteen
  // times.
  const uint32_t w = 64, h = 64;
  std::vector<uint8_t> blocks(w / 4 * h / 4 * 16);
  for (int mode : {0, 1, 2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    for (size_t b = 0; b < blocks.size() / 16; ++b) {
      uint8_t* k = &blocks[b * 16];
      for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(rng());
      // Clears the low mode + 1 bits and sets the top one of them. Mode 3 clears four bits and
      // sets 0x08; mode 7 replaces the whole byte with 0x80.
      k[0] = static_cast<uint8_t>((k[0] & ~((2u << mode) - 1)) | (1u << mode));
      // Modes 4, 5 and 6 have a single subset and no partition field, so their bits stay random.
      if (mode != 4 && mode != 5 && mode != 6) {
        // Walk every partition in order (mode 0 has 16).
        const int bits = mode == 0 ? 4 : 6;
        const uint32_t part = static_cast<uint32_t>(b % (1u << bits));
        // The partition field follows the mode prefix directly.
        const int at = mode + 1;
        for (int i = 0; i < bits; ++i) {
          const int pos = at + i;
          // Written bit by bit because the field may cross a byte: in mode 3 it covers bits 4 to
          // 9, in mode 7 it starts at bit 8.
          k[pos >> 3] = static_cast<uint8_t>((k[pos >> 3] & ~(1u << (pos & 7))) | (((part >> i) & 1u) << (pos & 7)));
        }
      }
    }
    expect_same_decode(dev(), blocks, w, h);
  }
}

TEST_F(Bc7OnLavapipe, AnAstcTexturePreparedAsBc7SamplesCloseToItsSource) {
  // lavapipe samples no ASTC: the texture goes through the transcoder.
  prepkit::TempDir cache("a2b_gpu_cache");
  // Set before prepare_texture is called, with the cache in this test's own temporary folder.
  zolt::config_set("nvn", "bc7_cache", cache.path.string().c_str());
  zolt::config_set("nvn", "bc7_quality", "2");
  for (int format : {prepkit::kAstc4x4, prepkit::kAstc8x8}) {
    SCOPED_TRACE("NVN format " + std::to_string(format));
    const auto g = prepkit::make(64, 48, format, {}, 17);
    zolt::nvn::texture::TexCaps caps;
    caps.bcn = true;
    caps.bc7_ok = true;
    zolt::nvn::texture::PreparedTexture out;
    ASSERT_TRUE(zolt::nvn::texture::prepare_texture(*g.texture, caps, out)) << out.error;
    // Makes sure the texture really was transcoded, since the BC7 decoders below would misread any
    // other format.
    ASSERT_EQ(out.format, static_cast<uint32_t>(VK_FORMAT_BC7_UNORM_BLOCK));
    expect_same_decode(dev(), out.data, 64, 48);

    std::vector<uint8_t> gpu, source(64 * 48 * 4);
    std::string error;
    ASSERT_TRUE(bc7gpu::decode(dev(), out.data, 64, 48, false, gpu, &error)) << error;
    // Format 1 is linear ASTC, matching the UNORM result above. The source is decoded straight
    // from the ASTC blocks, so the score measures what the BC7 step lost.
    const a2b_image_desc d{1, 64, 48, g.texture->format->block_w, g.texture->format->block_h};
    ASSERT_EQ(a2b_decode_astc_rgba8(&d, g.linear.data(), g.linear.size(), 1, source.data(), nullptr), 0);
    // Random endpoints per block make a hard image; a wrong block layout
    // would fall far below this.
    EXPECT_GE(bc7ref::psnr(source, gpu), 24.0);
  }
  // The settings are global and would otherwise carry over into later tests in this process.
  zolt::config_clear();
}

}  // namespace
