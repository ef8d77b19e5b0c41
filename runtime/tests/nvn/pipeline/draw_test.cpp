// Whole pipelines built from keys drawing on lavapipe, each compared with
// what the CPU computes for the same triangle; the variants come from
// stand-in rewrites that answer a fixture module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "guest/gpu_kit.h"
#include "nvn/pipeline/pipelines_fixture.h"

namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnpipes {
namespace {

using PipelinesDraw = PipesTest;

// Clamps, scales and rounds to the nearest byte: 0.5 gives 127.5 and so 128, while 1.2 is held at
// 255.
uint8_t unorm(float v) { return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0.f), 1.f) * 255.f)); }

// Every pixel well inside the triangle holds expected(weights), every one
// well outside the clear colour.
template <typename Expected>
void expect_triangle(const Target& t, Expected expected) {
  // Every index below stays under this size, so a target of another size must stop the check here.
  ASSERT_EQ(t.rgba.size(), kSize * kSize * 4u);
  int inside = 0, bad = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const uint8_t* p = &t.rgba[(y * kSize + x) * 4];
      float w[3];
      // Stays all zero for a pixel outside the triangle, which is the clear colour expected there.
      std::array<uint8_t, 4> want{};
      if (weights(x, y, w, 0.02f)) {
        ++inside;
        want = expected(w);
      } else if (!outside(x, y, 0.02f)) {
        // A pixel within the margin of an edge is left out, because the CPU and the rasteriser may
        // differ on its coverage.
        continue;
      }
      for (int c = 0; c < 4; ++c) {
        // A difference of 1 is allowed for rounding. `bad` grows only on a mismatch and goes on
        // growing after the fifth message, so the log stays short and the count complete.
        if (std::abs(int(p[c]) - int(want[static_cast<size_t>(c)])) > 1 && bad++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << int(p[c]) << " want "
                        << int(want[static_cast<size_t>(c)]);
      }
    }
  }
  // Keeps the test from passing when no pixel at all was judged to be inside.
  EXPECT_GT(inside, 500);
  EXPECT_EQ(bad, 0);
}

TEST_F(PipelinesDraw, AWholePipelineDrawsATriangleWithAColourPerVertex) {
  bring_up();
  ShaderInfo vs = shader("tri.vert", "00000000000000a1");
  ShaderInfo fs = shader("tri.frag", "00000000000000a2");
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey key = triangle_key(&vs, &fs);
  const uint64_t built = pipeline::pipelines_built_at_draw();
  const VkPipeline p = pipeline::graphics_pipeline(key, *layout);
  ASSERT_TRUE(p);
  EXPECT_EQ(pipeline::pipelines_built_at_draw(), built + 1);
  // One pure colour per corner makes each channel equal to one weight: weights of 0.5, 0.25 and
  // 0.25 give 128, 64 and 64.
  const float colours[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Target t = draw(dev(), p, key, {positions(), {{colours, colours + 9}, 3}});
  expect_triangle(t, [](const float w[3]) {
    return std::array<uint8_t, 4>{unorm(w[0]), unorm(w[1]), unorm(w[2]), 255};
  });
}

TEST_F(PipelinesDraw, AnIntegerAttributeFeedsAFloatInputThroughTheIntegerVariant) {
  bring_up();
  ShaderInfo vs = shader("value.vert", "00000000000000b1");
  ShaderInfo fs = shader("value.frag", "00000000000000b2");
  const Words patched = load_spv("value_int.vert");
  std::vector<shader_cache::SpvIntSlot> asked;
  shader_cache::detail::SpirvPassStandIns s;
  // Records which slots were asked for, then answers a ready-made module. The checks after the
  // build use the record, so `asked` is captured by reference.
  s.int_attributes = [&](const Words&, const std::vector<shader_cache::SpvIntSlot>& slots, Words& out) {
    asked = slots;
    out = patched;
    return true;
  };
  shader_cache::detail::set_spirv_pass_stand_ins(std::move(s));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey key = triangle_key(&vs, &fs);
  key.attr_count = 2;
  // Location 2, fed from the second stream with a signed integer format. This is what makes the
  // build ask for the integer variant.
  key.attrs[1] = {2, 1, 0, VK_FORMAT_R32_SINT};
  const VkPipeline p = pipeline::graphics_pipeline(key, *layout);
  ASSERT_TRUE(p);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].location, 2u);
  EXPECT_EQ(asked[0].is_signed, 1);
  const int32_t values[3] = {200, 200, 200};
  Stream ints;
  for (int32_t v : values) {
    float f;
    // A stream stores floats, so the bits of the integer are copied as they are. A conversion
    // would store 200.0f, whose bits read as the integer 1128792064.
    std::memcpy(&f, &v, 4);
    ints.data.push_back(f);
  }
  ints.floats_per_vertex = 1;
  const Target t = draw(dev(), p, key, {positions(), ints});
  // The integer 200 has to arrive as the red byte 200, equal over the whole triangle because the
  // three vertices agree.
  expect_triangle(t, [](const float*) { return std::array<uint8_t, 4>{200, 0, 0, 255}; });
}

TEST_F(PipelinesDraw, AVaryingTheVertexShaderLacksIsAddedAndReadsZero) {
  bring_up();
  ShaderInfo vs = shader("tri.vert", "00000000000000c1");
  ShaderInfo fs = shader("extra.frag", "00000000000000c2");
  const Words added = load_spv("extra_added.vert");
  std::vector<shader_cache::SpvOutputSlot> asked;
  shader_cache::detail::SpirvPassStandIns s;
  s.add_outputs = [&](const Words&, const std::vector<shader_cache::SpvOutputSlot>& slots, Words& out) {
    asked = slots;
    out = added;
    return true;
  };
  shader_cache::detail::set_spirv_pass_stand_ins(std::move(s));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey key = triangle_key(&vs, &fs);
  // Read before the build, so that the check below sees just the one variant this pipeline adds.
  const int64_t variants = zolt::gputest::gauge("nvn.shader_modules.variants");
  const VkPipeline p = pipeline::graphics_pipeline(key, *layout);
  ASSERT_TRUE(p);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].location, 1u);
  EXPECT_EQ(asked[0].kind, 0u);
  EXPECT_EQ(zolt::gputest::gauge("nvn.shader_modules.variants"), variants + 1);
  // All vertex colours are 1, so the zero expected in green cannot come from the vertex data.
  const float colours[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  const Target t = draw(dev(), p, key, {positions(), {{colours, colours + 9}, 3}});
  expect_triangle(t, [](const float*) { return std::array<uint8_t, 4>{255, 0, 255, 255}; });
}

TEST_F(PipelinesDraw, TheNoOutputVariantDrawsDepthWithoutAColourTarget) {
  bring_up();
  ShaderInfo vs = shader("tri.vert", "00000000000000d1");
  ShaderInfo fs = shader("tri.frag", "00000000000000d2");
  const Words nothing = load_spv("nothing.frag");
  // Shows that the rewrite ran exactly once for this one pipeline.
  int calls = 0;
  shader_cache::detail::SpirvPassStandIns s;
  s.outputs_to_private = [&](const Words&, Words& out) {
    ++calls;
    out = nothing;
    return true;
  };
  shader_cache::detail::set_spirv_pass_stand_ins(std::move(s));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey key = triangle_key(&vs, &fs);
  // The format and the write mask are cleared together with the count, so the key describes no
  // colour target at all.
  key.color_count = 0;
  key.color_formats[0] = 0;
  key.write_mask[0] = 0;
  key.depth_format = VK_FORMAT_D32_SFLOAT;
  key.outputs_private = 1;
  const VkPipeline p = pipeline::graphics_pipeline(key, *layout);
  ASSERT_TRUE(p);
  EXPECT_EQ(calls, 1);
  const float colours[9] = {};
  const Target t = draw(dev(), p, key, {positions(), {{colours, colours + 9}, 3}});
  ASSERT_EQ(t.depth.size(), kSize * kSize);
  int inside = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      float w[3];
      if (weights(x, y, w, 0.02f)) {
        ++inside;
        // Exact comparison works because the expected depths, 0 for the triangle and 1 for the
        // cleared area, are represented exactly in a float.
        EXPECT_EQ(t.depth[y * kSize + x], 0.0f) << x << "," << y;
      } else if (outside(x, y, 0.02f)) {
        EXPECT_EQ(t.depth[y * kSize + x], 1.0f) << x << "," << y;
      }
    }
  }
  EXPECT_GT(inside, 500);
}

TEST_F(PipelinesDraw, TheDualSourceVariantBlendsWithItsSecondOutput) {
  // Leaves before bring_up(), since the blend factor used below needs this device feature.
  if (!dev().dual_src_blend) GTEST_SKIP() << "no dual-source blending on this device";
  bring_up();
  ShaderInfo vs = shader("tri.vert", "00000000000000e1");
  ShaderInfo fs = shader("tri.frag", "00000000000000e2");
  const Words dual = load_spv("dual.frag");
  shader_cache::detail::SpirvPassStandIns s;
  s.dual_source_output = [&](const Words&, Words& out) {
    out = dual;
    return true;
  };
  shader_cache::detail::set_spirv_pass_stand_ins(std::move(s));
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey key = triangle_key(&vs, &fs);
  key.dual_source = 1;
  key.blend_enable[0] = 1;
  // With a destination factor of zero the result is the first output times the second. A red
  // weight of 0.8 and a factor of 0.25 give 0.2, the byte 51.
  key.src_color[0] = VK_BLEND_FACTOR_SRC1_COLOR;
  key.dst_color[0] = VK_BLEND_FACTOR_ZERO;
  // Alpha is taken from the first output alone, so it stays 255 while the colours are scaled.
  key.src_alpha[0] = VK_BLEND_FACTOR_ONE;
  key.dst_alpha[0] = VK_BLEND_FACTOR_ZERO;
  key.color_op[0] = key.alpha_op[0] = VK_BLEND_OP_ADD;
  const VkPipeline p = pipeline::graphics_pipeline(key, *layout);
  ASSERT_TRUE(p);
  const float colours[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Target t = draw(dev(), p, key, {positions(), {{colours, colours + 9}, 3}});
  // The first source times the second: the vertex colour scaled per channel.
  expect_triangle(t, [](const float w[3]) {
    return std::array<uint8_t, 4>{unorm(w[0] * 0.25f), unorm(w[1] * 0.5f), unorm(w[2] * 0.75f), 255};
  });
}

}  // namespace
}  // namespace nvnpipes
