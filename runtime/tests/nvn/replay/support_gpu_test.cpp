// The per-draw support block on lavapipe at render scale 0.5: which slot
// each scaled texture lands in, the sign that marks a texture shaped like
// the target, and blocks shared within one submission only.
#include <cstring>

#include "core/config.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/support.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/record.h"
#include "nvn/replay/replay_kit.h"
#include "tex_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;
namespace texture = zolt::nvn::texture;

namespace replaytest {
namespace {

using zolt::nvn::shader_cache::BindingMeaning;
using zolt::nvn::shader_cache::DescriptorBinding;
using zolt::nvn::shader_cache::ShaderInfo;
using zolt::nvn::gpu::TexturePool;

// The slot is the column of texture_handles this binding reads, and is independent of the binding
// number, which decides the scale slot.
DescriptorBinding sampled(uint32_t binding, int32_t slot) {
  DescriptorBinding d;
  d.binding = binding;
  d.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  d.dim = 1;
  d.meaning = shader_cache::BindingMeaning::texture;
  d.meaning_index = slot;
  return d;
}

// Fixture that runs support_for_draw inside real frames and reads the resulting block back through
// its mapped pointer. One 96x64 texture is filed as pool entry 1, so handle 1 binds it and handle
// 0 binds nothing.
class ReplaySupport : public textest::TexTest {
 protected:
  void SetUp() override {
    TexTest::SetUp();
    reset_replay();
    zolt::config_set("gfx", "render_scale", "0.5");
    // The texture code is reset after the config is written, so that it starts from the new render
    // scale. The last test repeats this pair for the same reason.
    zolt::nvn::texture::tex::reset_for_tests();
    bring_up();
    scaled = keep(textest::make_texture(textest::info2d(96, 64), nullptr));
    pool = Ref<TexturePool>::adopt(new TexturePool);
    pool->count = 2;
    pool->entries.resize(2);
    file_texture(*pool, 1, Ref<Texture>::share(scaled));
  }
  void TearDown() override {
    // Outstanding GPU work is finished before the state it may use is cleared, and the clearing
    // itself runs on the render thread.
    gpu::finish();
    gpu::run_on_render_thread([] { reset_replay(); });
    zolt::config_clear();
    TexTest::TearDown();
  }
  // The layout of one fragment and one vertex binding.
  void program(uint32_t fragment_binding, uint32_t vertex_binding, uint32_t fragment_images) {
    replay::RenderContext& rc = replay::render_context();
    fs.reflection.bindings.clear();
    fs.reflection.bindings.push_back(sampled(fragment_binding, 0));
    // These extra images are in the reflection but not in the layout. They bind nothing and serve
    // to raise the fragment image count, which moves the vertex slots up.
    for (uint32_t i = 1; i < fragment_images; ++i) fs.reflection.bindings.push_back(sampled(100 + i, 9));
    vs.reflection.bindings = {sampled(vertex_binding, 0)};
    layout.bindings = {{0, fragment_binding, 1, 2, &fs, 0, 1}, {0, vertex_binding, 1, 1, &vs, 0, 0}};
    rc.guest.stage_shaders[0] = &vs;
    rc.guest.stage_shaders[1] = &fs;
  }
  // The 73 scale slots of the current block, or empty when none is made.
  std::vector<float> slots() {
    replay::RenderContext& rc = replay::render_context();
    std::vector<float> out;
    if (!rc.replay.support_cur.buffer) return out;
    const auto* p = static_cast<const uint8_t*>(rc.replay.support_cur.ptr);
    for (int k = 0; k < 73; ++k) {
      float v;
      // Each scale is a float at the start of a 16-byte element, and the array begins at byte 192.
      // Slot 7, for example, is read at 192 + 112 = 304.
      std::memcpy(&v, p + 192 + 16 * k, 4);
      out.push_back(v);
    }
    return out;
  }

  Texture* scaled = nullptr;
  Ref<TexturePool> pool;
  ShaderInfo fs, vs;
  pipeline::ProgLayout layout;
};

// Slot 0 holds the pass scale and a fragment binding b goes to slot b + 1, so 5 gives 6; binding
// 70 gives 7, which is 70 - 64 + 1. Vertex bindings follow the fragment images at 1 + images +
// binding: 2 images and binding 3 give slot 6, while 10 images and binding 63 give 74, past the
// last slot.
TEST_F(ReplaySupport, ScaledTexturesLandInTheirSlots) {
  replay::RenderContext& rc = replay::render_context();
  // Same size as the pooled texture, so a draw into it gets the negative sign, but in the fragment
  // slot alone: the vertex slot stays at +0.5. The square target matches nothing and keeps the
  // signs positive.
  Texture* same_shape = keep(textest::make_texture(textest::info2d(96, 64), nullptr));
  Texture* square = keep(textest::make_texture(textest::info2d(64, 64), nullptr));
  struct Case {
    const char* name;
    uint32_t fragment_binding, vertex_binding, fragment_images;
    Texture* target;
    float pass_scale;
    bool bound;
    std::vector<std::pair<int, float>> want;  // slots not 1.0
  } cases[] = {
      {"pass scale only", 0, 0, 1, square, 0.5f, false, {{0, 0.5f}}},
      {"fragment binding 70 in slot 7, vertex after the images", 70, 3, 2, square, 1.0f, true,
       {{7, 0.5f}, {2 + 1 + 3, 0.5f}}},
      {"a texture shaped like the target is negated", 5, 3, 1, same_shape, 1.0f, true, {{6, -0.5f}, {5, 0.5f}}},
      {"a vertex slot past 72 is left out", 1, 63, 10, square, 1.0f, true, {{2, 0.5f}}},
  };
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    // Creates the half-size image first. The draws below expect 0.5 in the slots, which depends on
    // the texture already being scaled.
    ASSERT_NE(texture::tex_gpu_scaled(scaled, 0.5f), nullptr);
    ASSERT_EQ(texture::tex_scale(scaled), 0.5f);
    rc.guest.texture_pool = pool;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      program(c.fragment_binding, c.vertex_binding, c.fragment_images);
      rc.guest.texture_handles[0][0] = rc.guest.texture_handles[1][0] = c.bound ? 1 : 0;
      rc.guest.color_count = 1;
      rc.guest.color_textures[0] = Ref<Texture>::share(c.target);
      rc.replay.pass.scale = c.pass_scale;
      replay::support_for_draw(layout, false);
      // All slots start at 1.0 and the whole array is compared, so a scale written to a wrong slot
      // fails as well as a missing one.
      std::vector<float> want(73, 1.0f);
      for (const auto& [slot, value] : c.want) want[slot] = value;
      EXPECT_EQ(slots(), want);
      if (rc.replay.support_cur.buffer) {
        uint32_t images;
        // The fragment image count is a 32-bit value at byte 176, ahead of the scales.
        std::memcpy(&images, static_cast<const uint8_t*>(rc.replay.support_cur.ptr) + 176, 4);
        EXPECT_EQ(images, c.fragment_images);
      }
    }
    replay::replay_end_submit(f);
  });
}

TEST_F(ReplaySupport, EqualBlocksAreSharedWithinOneSubmissionOnly) {
  replay::RenderContext& rc = replay::render_context();
  replay::UploadAlloc first{}, second{}, next{};
  // Sets up identical state each time and copies out the current block, because the next draw
  // replaces support_cur.
  auto draw = [&](replay::UploadAlloc* out) {
    program(4, 0, 1);
    rc.guest.texture_pool = pool;
    rc.guest.texture_handles[1][0] = 1;
    replay::support_for_draw(layout, false);
    *out = rc.replay.support_cur;
  };
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    ASSERT_NE(texture::tex_gpu_scaled(scaled, 0.5f), nullptr);
    draw(&first);
    draw(&second);
    replay::replay_end_submit(f);
  });
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    draw(&next);
    replay::replay_end_submit(f);
  });
  ASSERT_NE(first.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(first.buffer, second.buffer);
  EXPECT_EQ(first.offset, second.offset);
  // A new submission may well start at the same offset in another buffer, so a difference in one
  // of the three fields is enough.
  EXPECT_TRUE(next.buffer != first.buffer || next.offset != first.offset || next.ptr != first.ptr)
      << "a new submission makes its own block";
}

TEST_F(ReplaySupport, AtRenderScaleOneNoBlockIsMade) {
  replay::RenderContext& rc = replay::render_context();
  zolt::config_set("gfx", "render_scale", "1.0");
  zolt::nvn::texture::tex::reset_for_tests();
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    program(0, 0, 1);
    // A pass scale of 0.5 was enough to get a block in the first slot case. Setting it here shows
    // that a render scale of 1.0 overrules it.
    rc.replay.pass.scale = 0.5f;
    replay::support_for_draw(layout, false);
    EXPECT_EQ(rc.replay.support_cur.buffer, VK_NULL_HANDLE);
    replay::replay_end_submit(f);
  });
}

}  // namespace
}  // namespace replaytest
