// Clears, buffer writes, texture copies and resolves replayed on lavapipe:
// the clear rectangle, which clears reach the masked-clear helper, every
// byte a buffer write asks for landing (and none beyond), and texture
// contents compared with values the test computes.
#include <cmath>
#include <numeric>

#include "nvn/replay/unsupported.h"
#include "nvn/replay/shadows.h"
#include "ops_fixture.h"

namespace replay = zolt::nvn::replay;
namespace texture = zolt::nvn::texture;

namespace opstest {
namespace {

struct RectCase {
  const char* name;
  uint32_t scissors;
  std::array<int32_t, 4> scissor;
  float scale;
  std::array<uint32_t, 2> extent;
  // 64-bit signed values, so one array can be compared both with the signed offsets and with the
  // unsigned extents of the Vulkan rectangle.
  std::array<int64_t, 4> want;  // x, y, width, height
};

// The edges are scaled, not the size, and they round outward. For x 3 and width 10 at 1.5, the
// left edge 4.5 becomes 4 and the right edge 19.5 becomes 20, giving a width of 16. A corner at -8
// with width 100 starts at 0 and keeps its right edge at 92. A scissor beyond the pass keeps its
// offset and gets a width of 0.
TEST(FullRect, IsThePassOrScissorZeroScaledAndCutToThePass) {
  replay::RenderContext& rc = replay::render_context();
  const RectCase cases[] = {
      {"no scissor", 0, {5, 5, 10, 10}, 1.0f, {64, 48}, {0, 0, 64, 48}},
      {"negative corner", 1, {-8, -8, 100, 100}, 1.0f, {128, 128}, {0, 0, 92, 92}},
      {"negative corner, small pass", 1, {-8, -8, 100, 100}, 1.0f, {50, 40}, {0, 0, 50, 40}},
      {"scaled edges", 1, {3, 5, 10, 7}, 1.5f, {128, 128}, {4, 7, 16, 11}},
      {"scaled and cut", 1, {40, 40, 40, 40}, 2.0f, {100, 100}, {80, 80, 20, 20}},
      {"outside the pass", 1, {200, 10, 10, 10}, 1.0f, {64, 64}, {200, 10, 0, 10}},
  };
  for (const RectCase& c : cases) {
    SCOPED_TRACE(c.name);
    replaytest::reset_replay();
    rc.guest.scissor_count = c.scissors;
    // The four values are copied over the first scissor in one go, in the order x, y, width,
    // height.
    std::memcpy(rc.guest.scissors[0], c.scissor.data(), sizeof rc.guest.scissors[0]);
    rc.replay.pass.scale = c.scale;
    rc.replay.pass.extent[0] = c.extent[0];
    rc.replay.pass.extent[1] = c.extent[1];
    const VkClearRect r = replay::full_rect();
    EXPECT_EQ(r.rect.offset.x, c.want[0]);
    EXPECT_EQ(r.rect.offset.y, c.want[1]);
    EXPECT_EQ(r.rect.extent.width, c.want[2]);
    EXPECT_EQ(r.rect.extent.height, c.want[3]);
    EXPECT_EQ(r.baseArrayLayer, 0u);
    EXPECT_EQ(r.layerCount, 1u);
  }
  // The rectangle depends on the shared render context, so the last row's scissor, scale and
  // extent are removed before another test runs.
  replaytest::reset_replay();
}

class ReplayTransfers : public OpsTest {};

constexpr int kDepth32 = textest::kDepth32, kDepth24S8 = textest::kDepth24S8;

TEST_F(ReplayTransfers, ClearsReachTheMaskedHelperOnlyForPartialMasks) {
  Texture* depth = keep(textest::make_texture(textest::info2d(kSize, kSize, kDepth32), nullptr));
  Texture* depth_stencil = keep(textest::make_texture(textest::info2d(kSize, kSize, kDepth24S8), nullptr));
  struct Case {
    const char* name;
    Texture* depth;
    std::function<void(CmdListBuilder&)> clear;
    // A full mask uses the plain attachment clear, a partial one needs a draw by the helper, and a
    // colour mask of 0 does not even open a pass. The depth clear with nothing to write still
    // opens its pass but clears nothing in it. For stencil, 0xff is full and 0x0f partial.
    size_t passes, attachment_clears, helper_draws;
  } cases[] = {
      {"mask 0", nullptr, [](CmdListBuilder& b) { b.clear_color(0, {1, 0, 0, 1}, 0); }, 0, 0, 0},
      {"mask 0xf", nullptr, [](CmdListBuilder& b) { b.clear_color(0, {1, 0, 0, 1}, 0xf); }, 1, 1, 0},
      {"mask 0x5", nullptr, [](CmdListBuilder& b) { b.clear_color(0, {1, 0, 0, 1}, 0x5); }, 1, 0, 1},
      {"depth mask 0 without stencil", depth, [](CmdListBuilder& b) { b.clear_depth_stencil(0.5f, false, 3, 0xff); },
       1, 0, 0},
      {"stencil mask 0xff", depth_stencil, [](CmdListBuilder& b) { b.clear_depth_stencil(0.5f, true, 3, 0xff); }, 1, 1,
       0},
      {"stencil mask 0x0f", depth_stencil, [](CmdListBuilder& b) { b.clear_depth_stencil(0.5f, true, 3, 0x0f); }, 1, 0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shim for each case, made before the submission, so its counts hold this case's
    // commands and no others.
    CmdShim shim(true);
    submission([&] {
      CmdListBuilder b;
      b.render_targets(1, {TargetBytes{target}}, TargetBytes{c.depth});
      c.clear(b);
      run(b);
    });
    EXPECT_EQ(shim.count("BeginRendering"), c.passes);
    EXPECT_EQ(shim.count("ClearAttachments"), c.attachment_clears);
    EXPECT_EQ(shim.count("Draw"), c.helper_draws);
    EXPECT_EQ(replay::detail::unsupported_total(), 0u);
  }
}

TEST_F(ReplayTransfers, APartialChannelMaskKeepsTheOtherChannels) {
  submission([&] {
    CmdListBuilder b;
    // The second clear carries 1 in blue and 0 in alpha, both different from what the first one
    // left. If the mask let more than red through, the pixel would not come out as 255, 255, 0,
    // 255.
    b.render_targets(1, {TargetBytes{target}}).clear_color(0, {0, 1, 0, 1}).clear_color(0, {1, 0, 1, 0}, 0x1);
    run(b);
  });
  for (const Rgba& p : pixels()) ASSERT_EQ(p, (Rgba{255, 255, 0, 255}));
}

struct WriteCase {
  const char* name;
  uint64_t offset;
  uint32_t size;
  bool fill;  // ClearBuffer, else UpdateUniformBuffer
};

// Sizes and offsets that are not multiples of four matter because Vulkan's buffer fill and update
// commands accept only multiples of four. The last case is four bytes more than the 65,536 that a
// single vkCmdUpdateBuffer may carry, so it cannot be done with one such command.
TEST_F(ReplayTransfers, BufferWritesLandEveryByteAskedAndNothingBeyond) {
  const WriteCase cases[] = {
      {"ClearBuffer of 10 bytes", 0x100, 10, true},
      {"ClearBuffer of 10 bytes at offset 2", 0x202, 10, true},
      {"ClearBuffer of 3 bytes at offset 1", 0x301, 3, true},
      {"UpdateUniformBuffer of 3 bytes", 0x400, 3, false},
      {"UpdateUniformBuffer of 6 bytes at offset 2", 0x502, 6, false},
      {"UpdateUniformBuffer of 65,540 bytes", 0x10000, 65540, false},
  };
  constexpr uint32_t kValue = 0xa1b2c3d4;
  std::vector<uint8_t> data(65540);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 7);
  uint8_t* mem = pool->bytes();
  // Every byte starts as 0xee, so a write that spills over either end of its range is visible in
  // the neighbouring byte.
  std::memset(mem, 0xee, pool->size());
  CmdListBuilder b;
  for (const WriteCase& c : cases) {
    if (c.fill) {
      b.record(kClearBuffer, Payload(24).u64(0, pool->address(c.offset)).u64(8, c.size).u32(16, kValue));
    } else {
      Payload p(32);
      // The uniform buffer's address is rounded down to 16 and the rest goes in as the offset
      // within it: 0x502 becomes base 0x500 and offset 2. The data follows the 32 bytes of fixed
      // fields.
      p.u64(0, pool->address(c.offset - c.offset % 16)).u64(8, 1 << 17).u64(16, c.offset % 16).u64(24, c.size);
      p.put(32, data.data(), c.size);
      b.record(kUpdateUniformBuffer, p);
    }
  }
  // All the writes go into one submission, so they must also leave each other's ranges alone.
  submission([&] { run(b); });
  mem = pool->bytes();
  uint8_t pattern[4];
  std::memcpy(pattern, &kValue, 4);
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t i = 0; i < c.size; ++i) {
      // The fill pattern starts at the first byte asked for, not at an aligned address. At offset
      // 0x202 the first byte is still byte 0 of the value, and a length of 10 ends after byte 1 of
      // the third repeat.
      const uint8_t want = c.fill ? pattern[i % 4] : data[i];
      ASSERT_EQ(mem[c.offset + i], want) << "byte " << i;
    }
    EXPECT_EQ(mem[c.offset - 1], 0xee) << "nothing before";
    EXPECT_EQ(mem[c.offset + c.size], 0xee) << "nothing after";
  }
  EXPECT_EQ(replay::detail::unsupported_total(), 0u);
}

TEST_F(ReplayTransfers, ABufferCopyMovesItsBytes) {
  uint8_t* mem = pool->bytes();
  // The counter wraps at 256, so byte n holds n modulo 256. The copy starts at offset 16, hence
  // the expected 16 + i below, cut to a byte in the same way.
  std::iota(mem, mem + 4096, uint8_t{0});
  std::memset(mem + 8192, 0, 4096);
  CmdListBuilder b;
  b.record(kCopyBufferToBuffer, Payload(32).u64(0, pool->address(16)).u64(8, pool->address(8192)).u64(16, 1000));
  submission([&] { run(b); });
  mem = pool->bytes();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(mem[8192 + i], static_cast<uint8_t>(16 + i)) << i;
  EXPECT_EQ(mem[8192 + 1000], 0);
  // A dispatch writing the source may not be skipped while its pipeline builds.
  EXPECT_EQ(replay::render_context().replay.readback_pages.count(pool->address(16) >> 16), 1u);
}

TEST_F(ReplayTransfers, ASelfCopyMovesARegionInTheGeneralLayout) {
  // Left half red, right half blue, by a clear and a scissored clear.
  CmdListBuilder b;
  b.render_targets(1, {TargetBytes{target}}).clear_color(0, {1, 0, 0, 1});
  // The scissor covers x 32 to 63 over the full height of 64, so the blue clear that follows
  // leaves the left half red.
  b.record(16, Payload(24).u32(0, 0).u32(4, 1).i32(8, 32).i32(12, 0).i32(16, 32).i32(20, 64));
  b.clear_color(0, {0, 0, 1, 1});
  // A 16 by 16 square goes from the red corner to 40,8, inside the blue half. Source and
  // destination are one image level, which can be in only one layout at a time; the general layout
  // is the one that serves both sides of the copy.
  Endpoint src{target, true, {0, 0, 0, 16, 16, 1}}, dst{target, true, {40, 8, 0, 16, 16, 1}};
  copy_texture(b, src, dst);
  submission([&] { run(b); });
  EXPECT_EQ(texture::tex_layout(target), VK_IMAGE_LAYOUT_GENERAL);
  const std::vector<Rgba> got = pixels();
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // The square's far edges are excluded: it covers x 40 to 55 and y 8 to 23, so a copy that is
      // one pixel too large fails here.
      const bool moved = x >= 40 && x < 56 && y >= 8 && y < 24;
      const Rgba want = moved || x < 32 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255};
      ASSERT_EQ(got[y * kSize + x], want) << x << "," << y;
    }
  }
}

TEST_F(ReplayTransfers, CopiesBetweenFormatsAreBlittedAndAMultisampleSourceIsResolved) {
  constexpr int kRGBA16F = textest::kRGBA16F;
  // Each texel is four 16-bit floats, eight bytes against the source's four. An image copy moves
  // raw texel data and converts nothing, so the values have to go through a blit.
  Texture* wide = keep(textest::make_texture(textest::info2d(kSize, kSize, kRGBA16F), nullptr));
  auto ms_info = textest::info2d(kSize, kSize, kRGBA8, 5);
  ms_info.samples = 4;
  Texture* ms = keep(textest::make_texture(ms_info, nullptr));
  Texture* resolved = keep(textest::make_texture(textest::info2d(kSize, kSize), nullptr));
  CmdListBuilder b;
  clear_texture(b, target, {1, 0, 0, 1});
  copy_texture(b, Endpoint{target}, Endpoint{wide});
  clear_texture(b, ms, {0, 1, 1, 1});
  // The record holds the source texture's pointer at 0 and the destination's at 8.
  b.record(kDownsample, Payload(128).u64(0, reinterpret_cast<uint64_t>(ms)).u64(8, reinterpret_cast<uint64_t>(resolved)));
  CmdShim shim(true);
  submission([&] { run(b); });
  EXPECT_EQ(shim.count("CopyImage"), 0u) << "the formats differ";
  const std::vector<uint8_t> halfs = texels(wide, 8);
  const uint16_t want[4] = {0x3c00, 0, 0, 0x3c00};  // 1.0, 0, 0, 1.0 as halves
  for (int i = 0; i < kSize * kSize; ++i) ASSERT_EQ(std::memcmp(halfs.data() + 8 * i, want, 8), 0) << i;
  // The clear gave every sample of a pixel the same colour, so the resolved result is exact and
  // needs no tolerance.
  for (const Rgba& p : pixels(resolved)) ASSERT_EQ(p, (Rgba{0, 255, 255, 255}));
  EXPECT_EQ(replay::detail::unsupported_total(), 0u);
}

// A single-sampled source has nothing to resolve: it is copied in its own
// format, blitted into another one the device can blit, and skipped with a
// warning where the device cannot blit the two formats.
TEST_F(ReplayTransfers, ASingleSampledDownsampleCopiesOrBlitsAsTheDeviceAllows) {
  constexpr int kRGBA16F = textest::kRGBA16F, kBC1 = 66;
  struct Case {
    const char* name;
    int format;
    // Exactly one of three things happens in each case: a copy, a blit, or neither with one
    // warning in the log.
    size_t copies, blits;
    bool skipped;
  } cases[] = {
      {"the same format", kRGBA8, 1, 0, false},
      {"a format the device blits into", kRGBA16F, 0, 1, false},
      {"a format the device cannot blit into", kBC1, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texture* dst = keep(textest::make_texture(textest::info2d(kSize, kSize, c.format), nullptr));
    CmdListBuilder b;
    clear_texture(b, target, {1, 0, 0, 1});
    b.record(kDownsample,
             Payload(128).u64(0, reinterpret_cast<uint64_t>(target)).u64(8, reinterpret_cast<uint64_t>(dst)));
    // The capture and the shim are both in place before the submission, since the choice between
    // copy, blit and skip is made while the lists are replayed.
    zolt::test::LogCapture log;
    CmdShim shim(true);
    submission([&] { run(b); });
    EXPECT_EQ(shim.count("CopyImage"), c.copies);
    EXPECT_EQ(shim.count("BlitImage"), c.blits);
    EXPECT_EQ(log.count("skipped: formats"), c.skipped ? 1u : 0u);
    // The contents are checked only where something was written; the skipped case is judged by its
    // counts and its warning.
    if (c.format == kRGBA8) {
      for (const Rgba& p : pixels(dst)) ASSERT_EQ(p, (Rgba{255, 0, 0, 255}));
    } else if (c.format == kRGBA16F) {
      const std::vector<uint8_t> halfs = texels(dst, 8);
      const uint16_t want[4] = {0x3c00, 0, 0, 0x3c00};
      for (int i = 0; i < kSize * kSize; ++i) ASSERT_EQ(std::memcmp(halfs.data() + 8 * i, want, 8), 0) << i;
    }
  }
}

TEST_F(ReplayTransfers, TextureClearsClearTheWholeLevelAndNoteWhatTheyCannotDo) {
  constexpr int kBC1 = 66;
  Texture* bc = keep(textest::make_texture(textest::info2d(16, 16, kBC1), nullptr));
  struct Case {
    const char* name;
    Texture* texture;
    bool region;
    const char* note;  // null: none
  } cases[] = {
      {"whole texture", target, false, nullptr},
      {"a sub-region", target, true, "ClearTexture of a sub-region (the whole level is cleared)"},
      {"block-compressed", bc, false, "ClearTexture of a block-compressed texture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The notes add up over the whole run, so they are cleared before each case to make the total
    // mean this case alone.
    replay::detail::unsupported_reset();
    Payload p(120);
    p.u64(0, reinterpret_cast<uint64_t>(c.texture));
    // The region is 16 by 16 at 8,8, well inside the target, so clearing just the region and
    // clearing the whole level are different results.
    if (c.region) p.i32(68, 8).i32(72, 8).i32(80, 16).i32(84, 16).i32(88, 1).u32(92, 1);
    const float value[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    p.put(100, value, sizeof value);
    CmdListBuilder b;
    b.record(kClearTexture, p);
    submission([&] { run(b); });
    EXPECT_EQ(replay::detail::unsupported_total(), c.note ? 1u : 0u);
    if (c.note) {
      // The count is kept under the exact text of the note, so rewording the message in the replay
      // code means changing it here as well.
      EXPECT_EQ(replay::detail::unsupported_count(c.note), 1u);
    }
    // The same picture is expected with and without the region, since the whole level is cleared
    // in both cases.
    if (c.texture == target) {
      for (const Rgba& px : pixels()) ASSERT_EQ(px, (Rgba{0, 255, 0, 255}));
    }
  }
}

TEST_F(ReplayTransfers, ADepthSourceIsNotResolvedButNoted) {
  Texture* depth = keep(textest::make_texture(textest::info2d(kSize, kSize, kDepth32), nullptr));
  Texture* colour = keep(textest::make_texture(textest::info2d(kSize, kSize), nullptr));
  CmdListBuilder b;
  b.record(kDownsample, Payload(128).u64(0, reinterpret_cast<uint64_t>(depth)).u64(8, reinterpret_cast<uint64_t>(colour)));
  CmdShim shim(true);
  submission([&] { run(b); });
  // The note is the only thing checked: what the colour texture holds afterwards is left open.
  EXPECT_EQ(replay::detail::unsupported_count("Downsample of a depth texture"), 1u);
}

}  // namespace
}  // namespace opstest
