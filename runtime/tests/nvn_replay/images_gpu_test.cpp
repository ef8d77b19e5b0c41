// Image descriptors on lavapipe: what a combined sampler or a storage
// image gets when its texture is missing, is the colour target, or is
// hidden by the diagnostic format switch.
#include "core/config.h"
#include "guest/kit.h"
#include "nvn/front/texture_pool.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/sets.h"
#include "nvn/shader_cache/record.h"
#include "nvn_replay/replay_kit.h"
#include "tex_fixture.h"

namespace replaytest {
namespace {

using gpu::RS;
using gpu::S;
using zolt::nvn::be::BindingMeaning;
using zolt::nvn::be::DescriptorBinding;
using zolt::nvn::be::ShaderInfo;
using zolt::nvn::be::TexturePool;

// A double, because the recorded call arguments it is compared with are doubles.
constexpr double kReadOnly = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

// Exact as long as the handle's value is below 2^53, so equal doubles then mean equal handles.
double handle(const void* h) { return double(reinterpret_cast<uintptr_t>(h)); }

// Builds descriptor sets without drawing and looks at the recorded update. The pool has four
// entries; entry 0 stays empty and serves as the missing texture.
class ReplayImages : public textest::TexTest {
 protected:
  void SetUp() override {
    TexTest::SetUp();
    reset_replay();
    bring_up();
    pool = Ref<TexturePool>::adopt(new TexturePool);
    pool->count = 4;
    pool->entries.resize(4);
    // The set handle is a made-up number. No set is allocated, and the tests only read the update
    // that would have been written to it.
    gpu::detail::set_allocator(
        [](VkDescriptorSetLayout, unsigned) { return reinterpret_cast<VkDescriptorSet>(uintptr_t{0x7000}); });
  }
  void TearDown() override {
    // Lets the GPU work end before the replay state is reset, and the reset runs on the render
    // thread, which uses that state.
    gpu::finish();
    gpu::run_on_render_thread([] { reset_replay(); });
    zolt::config_clear();
    TexTest::TearDown();
  }
  // `index` must be below 4, the size given to the pool in SetUp. The pool shares the texture with
  // the fixture, which keeps its own hold on it.
  Texture* entry(uint32_t index, int width, int height, int format = textest::kRGBA8) {
    Texture* t = keep(textest::make_texture(textest::info2d(width, height, format), nullptr));
    pool->entries[index].texture = Ref<Texture>::share(t);
    pool->entries[index].registered = 1;
    return t;
  }
  // One binding at stage `stage` reading texture slot 0; the update's
  // {view, layout, sampler}.
  std::vector<double> build(uint32_t type, BindingMeaning meaning, bool depth, int stage) {
    fs = ShaderInfo{};
    fs.key = "00000000000000aa";
    DescriptorBinding d;
    d.type = type;
    d.dim = 1;
    d.depth = depth ? 1 : 0;
    d.meaning = meaning;
    d.meaning_index = 0;
    d.name = "tex0";
    fs.reflection.bindings = {d};
    layout = gpu::ProgLayout{};
    layout.bindings = {{0, 0, type, 2, &fs, 0, stage}};
    layout.set_used[0] = 1;
    // Without this, a second build with the same binding could be answered by the cached set and
    // record no update.
    RS.set_cache.clear();
    CmdShim shim(false);
    gpu::build_set_resolved(layout, 0);
    const auto updates = shim.of("UpdateDescriptorSets");
    // An empty result means that no update was recorded; callers check for three values before
    // they index.
    if (updates.empty()) return {};
    return {updates[0].args[4], updates[0].args[5], updates[0].args[6]};
  }

  Ref<TexturePool> pool;
  ShaderInfo fs;
  gpu::ProgLayout layout;
};

TEST_F(ReplayImages, CombinedSamplersGetTheirStandIns) {
  std::vector<double> got;
  Texture *plain = nullptr, *target = nullptr, *wide = nullptr;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    gpu::replay_begin_submit(f);
    plain = entry(1, 16, 16);
    target = entry(2, 16, 16);
    wide = entry(3, 32, 16);
    for (Texture* t : {plain, target, wide}) ASSERT_NE(gpu::tex_gpu(t), nullptr);
    S.texture_pool = pool;
    S.color_count = 1;
    // Texture 2 is both the bound colour target and a pool entry. Sampling an image while
    // rendering into it is a feedback loop, so a graphics stage gets the dummy, while the compute
    // stage gets the texture itself.
    S.color_textures[0] = Ref<Texture>::share(target);
    const double dummy = handle(gpu::dummy_view(VK_IMAGE_VIEW_TYPE_2D, false));
    const double depth_dummy = handle(gpu::dummy_view(VK_IMAGE_VIEW_TYPE_2D, true));
    const double sampler = handle(gpu::dummy_sampler());
    struct Case {
      const char* name;
      uint64_t handle;
      bool depth;
      int stage;
      const char* null_format;
      bool want_dummy;
      // For a dummy this is the exact view expected, and it differs between the plain and the
      // depth-comparison form.
      double want_view;  // when not a dummy: 0 means the texture's own (not a dummy)
    } cases[] = {
        {"an empty entry", 0, false, 1, "", true, dummy},
        {"an empty entry, depth comparison", 0, true, 1, "", true, depth_dummy},
        {"a texture", 1, false, 1, "", false, 0},
        {"the colour target outside feedback", 2, false, 1, "", true, dummy},
        {"the colour target in a compute shader", 2, false, 5, "", false, 0},
        {"hidden by format name", 1, false, 1, "RGBA8", true, dummy},
        {"hidden by format and size", 1, false, 1, "RGBA8:16x16", true, dummy},
        {"another size is not hidden", 3, false, 1, "RGBA8:16x16", false, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      zolt::config_set("nvn", "debug_null_format", c.null_format);
      gpu::detail::sets_reset();
      // Installed again after the reset, so the case doesn't depend on what the reset leaves in
      // place.
      gpu::detail::set_allocator(
          [](VkDescriptorSetLayout, unsigned) { return reinterpret_cast<VkDescriptorSet>(uintptr_t{0x7000}); });
      S.texture_handles[c.stage][0] = c.handle;
      got = build(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, BindingMeaning::texture, c.depth, c.stage);
      ASSERT_EQ(got.size(), 3u);
      if (c.want_dummy) {
        EXPECT_EQ(got[0], c.want_view);
        EXPECT_EQ(got[1], kReadOnly);
      } else {
        EXPECT_NE(got[0], 0);
        // The texture's own view isn't compared by value; it is enough that there is one and that
        // it isn't the dummy.
        EXPECT_NE(got[0], dummy);
      }
      EXPECT_EQ(got[2], sampler) << "no sampler entry: the default sampler";
    }
    gpu::replay_end_submit(f);
  });
}

TEST_F(ReplayImages, AStorageImageWithoutStorageUsageIsLoggedOncePerTexture) {
  zolt::test::LogCapture log;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    gpu::replay_begin_submit(f);
    Texture* t = entry(1, 16, 16, textest::kDepth24S8);  // depth images have no storage usage
    ASSERT_NE(gpu::tex_gpu(t), nullptr);
    // Confirms the premise: with storage usage on the image there would be nothing to log.
    ASSERT_FALSE(gpu::tex_has_storage(t));
    S.texture_pool = pool;
    S.image_handles[1][0] = 1;
    // build clears the set cache each time, so all three rounds ask for the storage view anew. The
    // single log line therefore comes from remembering the texture, not from a cached set.
    for (int draw = 0; draw < 3; ++draw) build(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, BindingMeaning::image, false, 1);
    gpu::replay_end_submit(f);
  });
  EXPECT_EQ(log.count("has no storage view"), 1u);
}

}  // namespace
}  // namespace replaytest
