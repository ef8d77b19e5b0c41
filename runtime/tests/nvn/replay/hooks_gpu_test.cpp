// The upscaler hooks of the draw path on lavapipe, with stand-ins for the
// upscalers: which draw offers the camera and what it gets, the scene part
// of a fraction, the temporal interception of the tone-map draw and the
// view its descriptor set then binds, the nearest inputs, and the audit.
#include <cstring>
#include <string_view>
#include <string>
#include <vector>

#include "core/config.h"
#include "guest/cmd_list_builder.h"
#include "nvn/gpu/program.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/resolve.h"
#include "nvn/replay/sets.h"
#include "nvn/replay/upscale_hooks.h"
#include "nvn/replay/upscale_seams.h"
#include "nvn/shader_cache/record.h"
#include "nvn/replay/pool_fixture.h"
#include "nvn/replay/replay_kit.h"
#include "nvn/replay/log_since.h"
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

constexpr uint8_t kDim2d = 1, kDim3d = 2;
// A recognisable made-up handle, never created as a view. It is only compared, or handed to calls
// that the shim notes.
const VkImageView kUpscaled = reinterpret_cast<VkImageView>(uintptr_t{0x5ca1ed});

// What the stand-ins answer and what they were given.
struct Fake {
  // Temporal upscaling is wanted unless a test turns it off; the spatial and nearest tests do so
  // to reach the other path.
  bool wanted = true;
  bool ready = false;
  // Lets a noted camera count as found, so that a later draw has no reason to offer it again.
  bool ready_after_note = true;
  // One entry for each camera block offered, copied word by word, because the hook's buffer need
  // not outlive the call.
  std::vector<std::vector<uint32_t>> noted;
  struct Jitter {
    uint32_t width = 0, height = 0;
    uint64_t frame = 0;
  } jitter;
  bool tonemap = true;
  bool spatial = false;
  int mode = 0;
  float fx = 1, fy = 1;
  bool camera_block = false;
  bool have_vp = false;
  float vp[16] = {};
  struct Evaluate {
    // Calls without a colour view are counted too; that is how the upscaler is told of a tone-map
    // draw before a camera is known.
    int calls = 0;
    void* device = nullptr;
    VkImageView colour = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
    VkImageLayout depth_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkExtent2D render{}, target{}, output{};
    bool minus_one_to_one = false;
  } evaluate;
};
Fake g;

// Starts from the real functions, so whatever is not replaced here keeps its real behaviour.
replay::UpscaleExtras fake_extras() {
  replay::UpscaleExtras e = replay::real_upscale_extras();
  e.temporal_wanted = [] { return g.wanted; };
  e.camera_ready = [] { return g.ready; };
  e.note_gbuffer = [](const uint32_t* w, size_t n) {
    g.noted.emplace_back(w, w + n);
    if (g.ready_after_note) g.ready = true;
  };
  e.is_camera_block = [](const uint32_t*, size_t) { return g.camera_block; };
  e.scene_vp_offset = [](const uint32_t*, size_t) { return -1; };
  e.scene_view_projection = [](float out[16]) {
    if (g.have_vp) std::memcpy(out, g.vp, sizeof g.vp);
    return g.have_vp;
  };
  e.jitter_block = [](uint32_t* w, size_t, uint32_t width, uint32_t height, uint64_t frame) {
    // Adding 1000 to the first word marks the block as jittered, so a test can tell the changed
    // copy from guest memory, where that word is 0.
    w[0] += 1000;
    g.jitter = {width, height, frame};
    return true;
  };
  e.evaluate = [](void* device, VkCommandBuffer, VkImageView colour, VkImageView depth, VkImageLayout layout,
                  VkExtent2D render, VkExtent2D target, bool minus_one, VkExtent2D output) {
    g.evaluate.calls += 1;
    g.evaluate.device = device;
    g.evaluate.colour = colour;
    g.evaluate.depth = depth;
    g.evaluate.depth_layout = layout;
    g.evaluate.render = render;
    g.evaluate.target = target;
    g.evaluate.minus_one_to_one = minus_one;
    g.evaluate.output = output;
    // A call without a colour input has nothing to upscale and gets no view back.
    return colour ? kUpscaled : VK_NULL_HANDLE;
  };
  e.is_tonemap = [](const std::vector<uint32_t>&, const char*) { return g.tonemap; };
  e.scene_upscale_wanted = [] { return g.spatial; };
  e.upscale_mode = [] { return g.mode; };
  e.scene_fraction = [](float* x, float* y) {
    *x = g.fx;
    *y = g.fy;
  };
  return e;
}

bool same(VkExtent2D a, VkExtent2D b) { return a.width == b.width && a.height == b.height; }

class ReplayHooks : public textest::TexTest {
 protected:
  void SetUp() override {
    TexTest::SetUp();
    reset_replay();
    bring_up();
    g = Fake{};
    extras = fake_extras();
    // Replay is handed a pointer to the fixture's member, which has to stay alive while it is in
    // use. Tests that replace a function install it again after the change.
    replay::detail::set_upscale_extras(&extras);
    // The new object already carries its first reference, which adopt takes over without adding
    // another.
    pool = Ref<TexturePool>::adopt(new TexturePool);
    pool->count = 16;
    pool->entries.resize(16);
    memory = std::make_unique<BufferPool>(dev(), 1 << 16, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    vs.key = "00000000000000a1";
    fs.key = "00000000000000f1";
    replay::detail::set_allocator(
        [](VkDescriptorSetLayout, unsigned) { return reinterpret_cast<VkDescriptorSet>(uintptr_t{0x7000}); });
  }
  // The order matters: GPU work finishes first, then replay lets go of its state on the render
  // thread that uses it, and only then is the uniform memory freed.
  void TearDown() override {
    gpu::finish();
    gpu::run_on_render_thread([] { reset_replay(); });
    replay::detail::set_allocator({});
    memory.reset();
    zolt::config_clear();
    TexTest::TearDown();
  }
  Texture* entry(uint32_t index, int width, int height, int format = textest::kRGBA8) {
    Texture* t = keep(textest::make_texture(textest::info2d(width, height, format), nullptr));
    // The fixture keeps the texture alive and the pool shares it, so the returned pointer stays
    // valid for the whole test. The index is the handle a shader uses to reach it.
    file_texture(*pool, index, Ref<Texture>::share(t));
    return t;
  }
  // The fragment shader samples texture slot i through binding i, of
  // reflected dimension dims[i] (arrayed where `arrayed` has bit i).
  void sampling(const std::vector<uint8_t>& dims, uint32_t arrayed = 0, uint32_t depth_compare = 0) {
    replay::RenderContext& rc = replay::render_context();
    fs.reflection.bindings.clear();
    // The layout is rebuilt from nothing, as several rows of a test call this with different
    // bindings.
    layout = pipeline::ProgLayout{};
    for (uint32_t i = 0; i < dims.size(); ++i) {
      DescriptorBinding d;
      d.binding = i;
      d.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      d.dim = dims[i];
      d.arrayed = (arrayed >> i) & 1;
      d.depth = (depth_compare >> i) & 1;
      d.meaning = shader_cache::BindingMeaning::texture;
      d.meaning_index = static_cast<int32_t>(i);
      d.name = "tex" + std::to_string(i);
      fs.reflection.bindings.push_back(d);
      // The layout entry points at `fs` and names its binding by index, so the hook can go from a
      // slot to the reflected dimension and flags.
      layout.bindings.push_back({0, i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, &fs, static_cast<int32_t>(i), 1});
      // Default handles: slot i reads pool entry i + 1. A test that wants other textures has to
      // write its handles after this call, or they are overwritten.
      rc.guest.texture_handles[1][i] = i + 1;
    }
    layout.set_used[0] = 1;
    rc.guest.texture_pool = pool;
    rc.guest.stage_shaders[1] = &fs;
  }
  void target(Texture* colour, Texture* depth) {
    replay::RenderContext& rc = replay::render_context();
    rc.guest.color_count = 1;
    rc.guest.color_textures[0] = Ref<Texture>::share(colour);
    // A null depth clears the target, so a texture from an earlier row does not stay bound.
    rc.guest.depth_texture = depth ? Ref<Texture>::share(depth) : Ref<Texture>{};
  }

  replay::UpscaleExtras extras{};
  Ref<TexturePool> pool;
  std::unique_ptr<BufferPool> memory;
  ShaderInfo vs, fs;
  pipeline::ProgLayout layout;
};

TEST_F(ReplayHooks, OnlyAGBufferDrawOffersItsJitteredCameraAndItsDepthBecomesTheScenes) {
  replay::RenderContext& rc = replay::render_context();
  // The first row is offered at the exact limits, four colour targets and 272 bytes. Each refused
  // row changes one thing from it, so a failure names the condition that broke.
  struct Row {
    const char* name;
    uint32_t colours;
    bool depth;
    uint64_t size;
    bool ready_before;
    bool offered;
    bool in_pool = true;
  } rows[] = {
      {"four targets, depth, 272 bytes", 4, true, 272, false, true},
      {"more than four targets", 6, true, 4096, false, true},
      {"three targets", 3, true, 272, false, false},
      {"no depth target", 4, false, 272, false, false},
      {"268 bytes", 4, true, 268, false, false},
      {"the camera is known already", 4, true, 272, true, false},
      {"an address outside every pool is not read", 4, true, 272, false, false, false},
  };
  auto* guest = reinterpret_cast<uint32_t*>(memory->bytes());
  // Each word holds its own index, so the words that arrive also show where in the block they were
  // read from.
  for (uint32_t i = 0; i < 1024; ++i) guest[i] = i;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    Texture* depth = entry(1, 64, 32, textest::kDepth32);
    ASSERT_NE(texture::tex_gpu(depth), nullptr);
    // Half of the 64x32 depth target is the scene part, hence the 32x16 that the jitter is
    // expected to get.
    g.fx = g.fy = 0.5f;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      g.noted.clear();
      g.ready = row.ready_before;
      rc.replay.scene_depth.reset();
      // An arbitrary draw count that has to come back as the jitter's frame index.
      rc.replay.tonemap_draws = 17;
      rc.guest.stage_shaders[0] = &vs;
      rc.guest.color_count = row.colours;
      rc.guest.depth_texture = row.depth ? Ref<Texture>::share(depth) : Ref<Texture>{};
      // 0x10 belongs to no registered pool. Reading it as a host pointer would crash, so this row
      // passes only if the address is looked up first.
      rc.guest.uniform_buffers[0][0] = {row.in_pool ? memory->address(0) : 0x10, row.size};
      replay::upscale_camera_draw();
      ASSERT_EQ(g.noted.size(), row.offered ? 1u : 0u);
      EXPECT_EQ(rc.replay.scene_depth.get(), row.offered ? depth : nullptr);
      if (!row.offered) continue;
      // 272 bytes are 68 words. The row with a 4096-byte buffer is offered the same 68, not the
      // whole buffer.
      ASSERT_EQ(g.noted[0].size(), 68u);
      EXPECT_EQ(g.noted[0][0], 1000u) << "the offered block is the jittered copy";
      EXPECT_EQ(g.noted[0][67], 67u);
      EXPECT_EQ(guest[0], 0u) << "guest memory keeps the game's camera";
      EXPECT_EQ(g.jitter.width, 32u) << "the render size is the scene part of the depth target";
      EXPECT_EQ(g.jitter.height, 16u);
      EXPECT_EQ(g.jitter.frame, 17u) << "the frame index is the tone-map draw count";
    }
    // The guest state holds texture references and a pointer to the fixture's shader, so it is
    // emptied before the submission ends.
    replay::render_context().guest = replay::GState{};
    replay::replay_end_submit(f);
  });
}

// The scene is source times fraction and the output is target divided by fraction. A third of 1920
// gives 640, and 1280 over a third gives 3840. For 20x2 at 0.01 by 0.5 the width would be 0.2, so
// it is held at 1, while the output becomes 2000x4.
TEST_F(ReplayHooks, TheScenePartOfAFractionIsUpscaledIntoAnImageOfTheInverseFraction) {
  struct Row {
    const char* name;
    float fx, fy;
    VkExtent2D source, target;
    bool part;
    VkExtent2D scene, output;
  } rows[] = {
      {"half by half", 0.5f, 0.5f, {1920, 1080}, {1920, 1080}, true, {960, 540}, {3840, 2160}},
      {"a third of the width", 1.0f / 3, 1.0f, {1920, 1080}, {1280, 720}, true, {640, 1080}, {3840, 720}},
      {"a tiny fraction of a small source", 0.01f, 0.5f, {20, 2}, {20, 2}, true, {1, 1}, {2000, 4}},
      {"all of it", 1.0f, 1.0f, {1280, 720}, {1920, 1080}, false, {7, 7}, {7, 7}},
      {"outside (0, 1) means all of it", 1.5f, 0.0f, {1280, 720}, {1920, 1080}, false, {7, 7}, {7, 7}},
  };
  LogSince log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g.fx = row.fx;
    g.fy = row.fy;
    // Both sizes start at 7x7, so rows without a scene part show that the outputs are left
    // untouched.
    VkExtent2D scene{7, 7}, output{7, 7};
    EXPECT_EQ(replay::scene_part(row.source, row.target, &scene, &output), row.part);
    EXPECT_TRUE(same(scene, row.scene)) << scene.width << "x" << scene.height;
    EXPECT_TRUE(same(output, row.output)) << output.width << "x" << output.height;
  }
  EXPECT_EQ(log.count("scene upscale: the scene covers 960x540 of its 1920x1080 target (fraction 0.500 x 0.500): "
                      "960x540 -> 1920x1080, handed to the tone-map draw in a 3840x2160 image"),
            1u);
  // Three rows have a scene part, but only the first one logs.
  EXPECT_EQ(log.count("scene upscale: the scene covers"), 1u) << "once for the process";
}

TEST_F(ReplayHooks, TheToneMapDrawSamplesTheTemporalResultOfTheLargestColourInput) {
  replay::RenderContext& rc = replay::render_context();
  LogSince log;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    Texture* out = entry(0, 64, 64);
    Texture* depth = entry(1, 64, 40, textest::kDepth32);
    Texture* small = entry(2, 32, 32);
    Texture* large = entry(3, 48, 48);
    Texture* flat3d = entry(4, 64, 64);
    Texture* array = entry(5, 64, 64);
    // The GPU images are created up front, so the hook finds something to sample in each
    // candidate.
    for (Texture* t : {out, depth, small, large, flat3d, array}) ASSERT_NE(texture::tex_gpu(t), nullptr);
    target(out, depth);
    // The scene depth is normally found by the camera hook; here it is set directly, together with
    // a camera that is ready.
    rc.replay.scene_depth = Ref<Texture>::share(depth);
    g.ready = true;
    // The depth, two colours, the depth again, and a 3D and an arrayed
    // binding of larger textures.
    sampling({kDim2d, kDim2d, kDim2d, kDim2d, kDim3d, kDim2d}, 1u << 5);
    rc.guest.texture_handles[1][0] = 1;  // depth
    rc.guest.texture_handles[1][1] = 2;  // small
    rc.guest.texture_handles[1][2] = 3;  // large
    rc.guest.texture_handles[1][3] = 1;  // depth again
    rc.guest.texture_handles[1][4] = 4;  // 3D binding
    rc.guest.texture_handles[1][5] = 5;  // arrayed binding
    // The draw state is made to look fully bound and clean, so that the checks after the call can
    // see it being forgotten.
    rc.replay.draw_dirty = 0;
    rc.replay.vb_cache[0].valid = true;
    rc.replay.vb_bound = true;
    rc.replay.restart_valid = true;
    rc.replay.cur_topology = 3;
    rc.replay.bound_index.set = true;
    rc.replay.dyn_cache.cull_mode.valid = true;
    const uint64_t draws = rc.replay.tonemap_draws;

    replay::upscale_tonemap_draw(layout);

    EXPECT_EQ(rc.replay.tonemap_draws, draws + 1);
    ASSERT_EQ(g.evaluate.calls, 1);
    // The expected view is built with the same request the draw would make for binding 2, so the
    // upscaler has to be given the view the shader would have sampled.
    const VkImageView colour_view =
        texture::tex_sampled_view(large, replay::make_request(fs.reflection.bindings[2], replay::resolve_texture(layout.bindings[2])));
    EXPECT_EQ(g.evaluate.colour, colour_view) << "the 48x48 colour input is the scene";
    EXPECT_NE(g.evaluate.depth, VK_NULL_HANDLE);
    EXPECT_EQ(g.evaluate.device, static_cast<void*>(gpu::device()));
    EXPECT_EQ(g.evaluate.depth_layout, texture::tex_sampled_layout(depth));
    // The colour is 48x48 and the depth 64x40, so the smaller of each axis gives 48x40. A larger
    // size would reach outside one of the two.
    EXPECT_TRUE(same(g.evaluate.render, {48, 40})) << "the smaller of colour and depth per axis";
    EXPECT_TRUE(same(g.evaluate.target, {64, 64}));
    // The fraction is 1, so there is no scene part and no enlarged output size is passed.
    EXPECT_TRUE(same(g.evaluate.output, {0, 0}));
    EXPECT_TRUE(g.evaluate.minus_one_to_one);
    // The texture is kept beside the view, so that set building can recognise the binding that
    // samples the scene and replace only that one.
    EXPECT_EQ(rc.replay.scene_subst.texture, large);
    EXPECT_EQ(rc.replay.scene_subst.view, kUpscaled);
    // The upscaler recorded work of its own: the draw binds everything again.
    EXPECT_EQ(rc.replay.draw_dirty, replay::kDrawDirtyAll);
    EXPECT_FALSE(rc.replay.vb_cache[0].valid);
    EXPECT_FALSE(rc.replay.vb_bound);
    EXPECT_FALSE(rc.replay.restart_valid);
    EXPECT_EQ(rc.replay.cur_topology, 2147483647);
    EXPECT_FALSE(rc.replay.bound_index.set);
    EXPECT_FALSE(rc.replay.dyn_cache.cull_mode.valid);

    // The set of the draw binds the result where the scene is sampled.
    rc.replay.set_cache.clear();
    CmdShim shim(false);
    replay::build_set_resolved(layout, 0);
    const auto updates = shim.of("UpdateDescriptorSets");
    ASSERT_EQ(updates.size(), 1u);
    const std::vector<double>& a = updates[0].args;
    // The shim gives one leading value and then six for each binding, here 1 + 6 * 6 = 37. The
    // view is the fourth of the six and the layout the fifth, so for binding 2 they sit at 16 and
    // 17.
    ASSERT_EQ(a.size(), 1 + 6 * layout.bindings.size());
    for (size_t i = 0; i < layout.bindings.size(); ++i) {
      const double view = a[1 + 6 * i + 3], image_layout = a[1 + 6 * i + 4];
      if (i == 2) {
        // The handle is compared as a double, which holds a number this small exactly.
        EXPECT_EQ(view, double(reinterpret_cast<uintptr_t>(kUpscaled)));
        // The upscaler's result is bound in the general layout, whatever layout the replaced
        // texture is sampled in.
        EXPECT_EQ(image_layout, double(VK_IMAGE_LAYOUT_GENERAL));
      } else {
        EXPECT_NE(view, double(reinterpret_cast<uintptr_t>(kUpscaled))) << "binding " << i;
      }
    }
    replay::render_context().guest = replay::GState{};
    replay::replay_end_submit(f);
  });
  EXPECT_EQ(log.count("temporal: tone-map draw 00000000000000f1 intercepted (target 64x64)"), 1u);
}

TEST_F(ReplayHooks, AToneMapDrawTheTemporalPathCannotServeRunsUnchanged) {
  replay::RenderContext& rc = replay::render_context();
  struct Row {
    const char* name;
    bool ready;
    bool scene_depth;
    bool colour_input;
    // Expected calls for each draw. Without a camera the upscaler is still called, but with no
    // colour view; the other two rows stop before it.
    int evaluations;  // told without a camera
    const char* warning;
  } rows[] = {
      {"no camera yet", false, true, true, 1, nullptr},
      {"no scene depth", true, false, true, 0,
       "temporal: camera found but no usable target / G-buffer depth texture at the tone-map draw"},
      {"only the depth is sampled", true, true, false, 0,
       "temporal: the tone-map draw samples no 2D colour texture to use as the scene"},
  };
  LogSince log;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    Texture* out = entry(0, 64, 64);
    Texture* depth = entry(1, 64, 64, textest::kDepth32);
    entry(2, 32, 32);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      g.evaluate = {};
      g.ready = row.ready;
      target(out, depth);
      rc.replay.scene_depth = row.scene_depth ? Ref<Texture>::share(depth) : Ref<Texture>{};
      sampling({kDim2d, kDim2d});
      rc.guest.texture_handles[1][0] = 1;
      // Without a colour input both bindings sample the depth target, which is never taken as the
      // scene.
      rc.guest.texture_handles[1][1] = row.colour_input ? 2 : 1;
      // A substitute left from an earlier draw has to be cleared, or this draw would sample a
      // stale result.
      rc.replay.scene_subst = {out, kUpscaled};
      rc.replay.draw_dirty = 0;
      // Two draws for each row, so that the single warning below shows it is not repeated.
      for (int draw = 0; draw < 2; ++draw) replay::upscale_tonemap_draw(layout);
      EXPECT_EQ(g.evaluate.calls, 2 * row.evaluations);
      EXPECT_EQ(g.evaluate.colour, VK_NULL_HANDLE);
      EXPECT_EQ(rc.replay.scene_subst.texture, nullptr);
      // Forgetting the bound state is needed only when the upscaler recorded commands. Here none
      // were, so the draw goes on with what is bound.
      EXPECT_EQ(rc.replay.draw_dirty, 0u) << "nothing was recorded";
      if (row.warning) {
        EXPECT_EQ(log.count(row.warning), 1u) << "once";
      }
    }
    replay::render_context().guest = replay::GState{};
    replay::replay_end_submit(f);
  });
}

// The camera is not ready in this test, so a tone-map draw shows up as one evaluate call without a
// colour, and the call count alone tells which draws were recognised.
TEST_F(ReplayHooks, OnlyTheToneMapProgramsDrawsReachTheUpscalerAsProgramsAlternate) {
  replay::RenderContext& rc = replay::render_context();
  // The answer depends on the shader key alone, so two fragment shaders with otherwise equal
  // contents are told apart.
  extras.is_tonemap = [](const std::vector<uint32_t>&, const char* key) {
    return std::string_view(key) == "00000000000000f1";
  };
  replay::detail::set_upscale_extras(&extras);
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    Texture* out = entry(0, 64, 64);
    Texture* depth = entry(1, 64, 64, textest::kDepth32);
    entry(2, 32, 32);
    target(out, depth);
    rc.replay.scene_depth = Ref<Texture>::share(depth);
    sampling({kDim2d, kDim2d});
    // A copy at another address with another key, so that switching between the two changes both.
    ShaderInfo other = fs;
    other.key = "00000000000000f2";
    Ref<gpu::Program> tonemap = gpu::make_ref<gpu::Program>(), plain = gpu::make_ref<gpu::Program>();
    tonemap->stages[1] = &fs;
    plain->stages[1] = &other;
    auto bind = [&](gpu::Program* program) {
      zolt::test::CmdListBuilder b;
      // Mask 0x02 binds stage 1 only, the fragment stage. The bind goes through a command list, so
      // the replay's own bind handling runs.
      b.bind_program(program, 0x02);
      replay::run_list(rc, *make_list(b), 0);
    };
    struct Step {
      // Null steps change the stage pointer without a bind, so an answer remembered from the last
      // bind must not be used for a different shader.
      gpu::Program* program;  // null: the stage set by hand, no bind
      const ShaderInfo* fragment;
      bool upscaled;
    } steps[] = {
        {tonemap.get(), &fs, true},  {nullptr, &fs, true},      {nullptr, &other, false},
        {nullptr, &fs, true},        {plain.get(), &other, false}, {tonemap.get(), &fs, true},
    };
    int evaluations = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.fragment->key);
      if (step.program) bind(step.program);
      rc.guest.stage_shaders[1] = step.fragment;
      replay::upscale_tonemap_draw(layout);
      evaluations += step.upscaled ? 1 : 0;
      EXPECT_EQ(g.evaluate.calls, evaluations);
    }
    // A shader made where a released one lay is asked again once bound.
    bind(plain.get());
    // The object keeps its address and gets a new key, as when a new shader is allocated where a
    // freed one was. An answer remembered by pointer would still say tone-map, so the bind has to
    // drop it.
    fs.key = "00000000000000f3";
    bind(tonemap.get());
    replay::upscale_tonemap_draw(layout);
    EXPECT_EQ(g.evaluate.calls, evaluations) << "the new shader at the old address is no tone-map";
    replay::render_context().guest = replay::GState{};
    replay::replay_end_submit(f);
  });
}

// Stands in for FSR 1: writes down what it is asked and answers a view.
class FakeSpatial final : public zolt::gfx::SpatialUpscaler {
 public:
  VkImageView upscale(VkCommandBuffer, VkImageView source, VkExtent2D viewport, VkExtent2D image, VkExtent2D output,
                      bool hdr, float prescale, float sharpness, VkExtent2D target) override {
    calls += 1;
    // The members share their names with the parameters, so `this->` is needed for the values to
    // be stored.
    this->source = source;
    this->viewport = viewport;
    this->image = image;
    this->output = output;
    this->target = target;
    this->hdr = hdr;
    this->prescale = prescale;
    this->sharpness = sharpness;
    return kUpscaled;
  }
  int calls = 0;
  VkImageView source = VK_NULL_HANDLE;
  VkExtent2D viewport{}, image{}, output{}, target{};
  bool hdr = false;
  float prescale = 0, sharpness = 0;
};
// Reached through a global, because the function that returns the upscaler captures nothing.
FakeSpatial* g_spatial = nullptr;
VkExtent2D g_asked_scene{}, g_asked_target{};

TEST_F(ReplayHooks, TheSpatialUpscalerServesASceneSmallerThanTheTarget) {
  replay::RenderContext& rc = replay::render_context();
  struct Row {
    const char* name;
    float fraction;
    int source;  // square size of the first colour input
    bool upscaler;
    bool upscaled;
    // What the upscaler should be asked for. At half size a 64x64 target gives a 32x32 scene and a
    // 128x128 image; a whole 32x32 input needs no enlarged image, so its size is 0x0.
    VkExtent2D scene, output;
  } rows[] = {
      {"the scene part of a full-size input", 0.5f, 64, true, true, {32, 32}, {128, 128}},
      {"a whole input smaller than the target", 1.0f, 32, true, true, {32, 32}, {0, 0}},
      {"a full-size input without a fraction", 1.0f, 64, true, false, {}, {}},
      {"no upscaler for these sizes", 0.5f, 64, false, false, {}, {}},
  };
  FakeSpatial spatial;
  g_spatial = &spatial;
  extras.scene_upscaler = [](zolt::gfx::Device*, VkExtent2D scene, VkExtent2D target) -> zolt::gfx::SpatialUpscaler* {
    g_asked_scene = scene;
    g_asked_target = target;
    // The mode only serves as a switch here: 1 means an upscaler exists for these sizes, anything
    // else returns null and the draw keeps its own input.
    return g.mode == 1 ? g_spatial : nullptr;
  };
  extras.prescale = [] { return 0.1f; };
  extras.sharpness = [] { return 0.25f; };
  replay::detail::set_upscale_extras(&extras);
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    Texture* out = entry(0, 64, 64);
    Texture* depth = entry(1, 64, 64, textest::kDepth32);
    Texture* full = entry(2, 64, 64);
    Texture* small = entry(3, 32, 32);
    // The temporal path comes off so that the tone-map draw reaches the spatial one.
    g.wanted = false;
    g.spatial = true;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Assigning to the object clears its record but keeps its address, so g_spatial stays valid.
      spatial = FakeSpatial{};
      g.mode = row.upscaler ? 1 : 0;
      g.fx = g.fy = row.fraction;
      target(out, depth);
      // The depth target comes first and is passed over.
      sampling({kDim2d, kDim2d});
      rc.guest.texture_handles[1][0] = 1;
      rc.guest.texture_handles[1][1] = row.source == 64 ? 2 : 3;
      Texture* source = row.source == 64 ? full : small;
      rc.replay.vb_cache[0].valid = true;
      replay::upscale_tonemap_draw(layout);
      ASSERT_EQ(spatial.calls, row.upscaled ? 1 : 0);
      EXPECT_EQ(rc.replay.scene_subst.texture, row.upscaled ? source : nullptr);
      EXPECT_EQ(rc.replay.scene_subst.view, row.upscaled ? kUpscaled : VK_NULL_HANDLE);
      if (!row.upscaled) continue;
      EXPECT_TRUE(same(g_asked_scene, row.scene));
      EXPECT_TRUE(same(g_asked_target, {64, 64}));
      EXPECT_EQ(spatial.source, texture::tex_sampled_view(source, replay::make_request(fs.reflection.bindings[1],
                                                                                 replay::resolve_texture(layout.bindings[1]))));
      EXPECT_TRUE(same(spatial.viewport, row.scene));
      // The image is the full size of the source, while the viewport is only the part the scene
      // covers. In the first row that is 32x32 inside 64x64.
      EXPECT_TRUE(same(spatial.image, {uint32_t(row.source), uint32_t(row.source)}));
      EXPECT_TRUE(same(spatial.output, {64, 64}));
      // The parameter names need care: `output` gets the size of the render target, and `target`
      // the size of the image that holds the enlarged result.
      EXPECT_TRUE(same(spatial.target, row.output));
      EXPECT_TRUE(spatial.hdr);
      EXPECT_EQ(spatial.prescale, 0.1f);
      EXPECT_EQ(spatial.sharpness, 0.25f);
      // The upscaler records commands of its own, so a vertex buffer still marked as bound could
      // leave the draw with the wrong state.
      EXPECT_FALSE(rc.replay.vb_cache[0].valid) << "the bound state is forgotten";
    }
    replay::render_context().guest = replay::GState{};
    replay::replay_end_submit(f);
  });
}

TEST_F(ReplayHooks, NearestModeSamplesTheFullSizeInputsOrTheLargestSmallerOne) {
  replay::RenderContext& rc = replay::render_context();
  LogSince log;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    Texture* out = entry(0, 64, 64);
    Texture* depth = entry(1, 64, 64, textest::kDepth32);
    std::vector<Texture*> full;
    // Pool entries 2 to 11 become full[0] to full[9], so entry n is full[n - 2] in the
    // expectations below.
    for (uint32_t i = 0; i < 10; ++i) full.push_back(entry(2 + i, 64, 64));
    Texture* half = entry(12, 32, 32);
    entry(13, 16, 16);
    g.wanted = false;
    g.spatial = true;
    // Mode 7 selects nearest sampling: no upscaler runs, and the hook only lists the inputs to be
    // sampled that way.
    g.mode = 7;
    target(out, depth);
    auto draw = [&](std::vector<uint32_t> entries, uint32_t depth_compare = 0) {
      sampling(std::vector<uint8_t>(entries.size(), kDim2d), 0, depth_compare);
      for (size_t i = 0; i < entries.size(); ++i) rc.guest.texture_handles[1][i] = entries[i];
      replay::upscale_tonemap_draw(layout);
      // The list is copied out, because the next draw fills the same array again.
      return std::vector<Texture*>(rc.replay.nearest_inputs, rc.replay.nearest_inputs + rc.replay.nearest_count);
    };
    g.fx = g.fy = 0.5f;
    // Three full-size inputs, one of them twice, a smaller one and the depth target.
    EXPECT_EQ(draw({2, 12, 3, 1, 4, 3}), (std::vector<Texture*>{full[0], full[1], full[2]}));
    // Entries 2, 3 and 4 match the target and are kept in binding order. Entry 12 is smaller and
    // entry 1 is the depth target, so both are passed over; above, the second use of entry 3 added
    // nothing.
    EXPECT_EQ(draw({2, 12, 3, 1, 4}), (std::vector<Texture*>{full[0], full[1], full[2]})) << "the same count";
    // Bit 0 marks the first binding as a depth comparison, which rules out entry 2 and leaves
    // entry 3.
    EXPECT_EQ(draw({2, 3}, 1u), (std::vector<Texture*>{full[1]})) << "a depth comparison binding is not scene";
    EXPECT_EQ(draw({2, 3, 4, 5, 6, 7, 8, 9, 10, 11}).size(), 8u) << "at most eight";
    g.fx = 1;
    g.fy = 1;
    // With no fraction, inputs of the target's size are already at full resolution. Of the smaller
    // ones, 16x16 and 32x32, the larger is taken even though it is bound later.
    EXPECT_EQ(draw({2, 13, 12, 3}), (std::vector<Texture*>{half})) << "no fraction: the largest below the target";
    EXPECT_EQ(g.evaluate.calls, 0);
    replay::render_context().guest = replay::GState{};
    replay::replay_end_submit(f);
  });
  const std::string line = "scene upscale: nearest, ";
  EXPECT_EQ(log.count(line + "3 input(s) of the tone-map draw sampled nearest (the scene part of full-size targets)"),
            1u);
  EXPECT_EQ(log.count(line + "1 input(s) of the tone-map draw sampled nearest (the scene part of full-size targets)"),
            1u);
  EXPECT_EQ(log.count(line + "8 input(s)"), 1u);
  EXPECT_EQ(log.count(line + "1 input(s) of the tone-map draw sampled nearest (the largest input below the target size)"),
            1u);
  // The counts run 3, 3, 1, 8, 1. The second 3 is silent, and the last 1 is logged again because
  // an 8 came between.
  EXPECT_EQ(log.count(line), 4u) << "a line only when the count changes";
}

TEST_F(ReplayHooks, TheJitterAuditReportsEvery600ToneMapDrawsAndStartsAgain) {
  replay::RenderContext& rc = replay::render_context();
  // The audit runs only when this setting is on, and its report goes to the log, so the test reads
  // it from there.
  zolt::config_set("upscale", "jitter_audit", "1");
  LogSince log;
  auto* guest = reinterpret_cast<float*>(memory->bytes());
  // The scene view-projection, transposed, in vertex slot 2 at +0x40.
  for (int k = 0; k < 16; ++k) g.vp[k] = 0.25f * float(k + 1);
  // The uniform pointer is in floats: 1024 of them are 4096 bytes, where slot 2 starts, and 16
  // more are the 0x40 in the report. Swapping r and c stores the matrix transposed, and its 16
  // distinct values cannot match the untransposed one.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) guest[1024 + 16 + 4 * r + c] = g.vp[4 * c + r];
  g.have_vp = true;
  g.ready = true;
  ShaderInfo other;
  other.key = "00000000000000a2";
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    Texture* depth = entry(1, 64, 64, textest::kDepth32);
    rc.guest.depth_texture = Ref<Texture>::share(depth);
    rc.replay.scene_depth = Ref<Texture>::share(depth);
    rc.guest.uniform_buffers[0][0] = {memory->address(0), 272};
    rc.guest.uniform_buffers[0][2] = {memory->address(4096), 256};
    auto draw = [&](const ShaderInfo* v, bool jittered, uint64_t frame) {
      rc.guest.stage_shaders[0] = v;
      // Decides whether the draw counts as jittered, by saying whether its uniform block is the
      // camera's.
      g.camera_block = jittered;
      rc.replay.tonemap_draws = frame;
      replay::upscale_camera_draw();
    };
    for (int i = 0; i < 3; ++i) draw(&vs, true, 10);
    draw(&vs, false, 20);
    draw(&vs, false, 599);
    // Another shader in the same frame, so the report has to count draws for each vertex shader.
    draw(&other, false, 599);
    EXPECT_EQ(log.count("jitter audit"), 0u);
    // The draw that reaches frame 600 is part of the report it sets off. The draws without jitter
    // are then three of a1 and one of a2, 4 in all, beside the 3 jittered ones.
    draw(&vs, false, 600);
    EXPECT_EQ(log.count("jitter audit"), 1u);
    draw(&other, false, 601);
    draw(&other, false, 1199);
    EXPECT_EQ(log.count("jitter audit"), 1u);
    // Slot 2 is unbound for the last draw only. The line for a2 was settled at frame 601, when the
    // matrix was still there, so the report at 1200 must not claim it is missing.
    rc.guest.uniform_buffers[0][2] = {};
    draw(&other, false, 1200);
    replay::render_context().guest = replay::GState{};
    replay::replay_end_submit(f);
  });
  EXPECT_EQ(log.count("jitter audit, last 600 frames: draws into the scene depth 3 jittered, 4 not (2 vertex shaders)"),
            1u);
  EXPECT_EQ(log.count("  vs 00000000000000a1: 3 draws, the scene view-projection (transposed) in slot 2 at +0x40"), 1u);
  EXPECT_EQ(log.count("  vs 00000000000000a2: 1 draws, the scene view-projection (transposed) in slot 2 at +0x40"), 1u);
  // The second window holds the draws at 601, 1199 and 1200, all by one shader. Totals left over
  // from the first report would make these numbers larger.
  EXPECT_EQ(log.count("jitter audit, last 600 frames: draws into the scene depth 0 jittered, 3 not (1 vertex shaders)"),
            1u)
      << "the counts start again after a report";
  EXPECT_EQ(log.count("  vs 00000000000000a2: 3 draws, no copy of the scene view-projection in its vertex uniforms "
                      "(slot 0: 272 bytes)"),
            0u)
      << "the row's note was made at its first draw";
}

}  // namespace
}  // namespace replaytest
