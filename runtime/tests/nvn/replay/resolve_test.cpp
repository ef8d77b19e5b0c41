// Texture and image bindings resolved through the pools without a device:
// the handle bits, the handle sources, the per-draw cache and the view
// request a resolved texture makes.
#include <thread>

#include "nvn/gpu/generations.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/resolve.h"
#include "nvn/shader_cache/record.h"
#include "nvn/replay/replay_kit.h"

namespace pipeline = zolt::nvn::pipeline;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;

namespace replaytest {
namespace {

using zolt::nvn::shader_cache::BindingMeaning;
using zolt::nvn::shader_cache::DescriptorBinding;
using zolt::nvn::gpu::SamplerPool;
using zolt::nvn::shader_cache::ShaderInfo;
using zolt::nvn::gpu::TexturePool;

// An NVN format number, which the view request test expects to come out as
// VK_FORMAT_R8G8B8A8_UNORM.
constexpr int kRGBA8 = 37;

// Stands in for one entry of a shader's reflection. The last two arguments matter just for a
// handle kept in a uniform buffer; the other bindings leave them at -1.
DescriptorBinding reflected(uint32_t binding, BindingMeaning meaning, int32_t index, int32_t cb_index = -1,
                            int32_t cb_offset = -1) {
  DescriptorBinding d;
  d.binding = binding;
  d.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  d.dim = 1;
  d.meaning = meaning;
  d.meaning_index = index;
  d.cb_index = cb_index;
  d.cb_offset = cb_offset;
  return d;
}

// Gives each test two small pools and a shader with one binding per handle source: a texture slot,
// a word in a uniform buffer and an image slot. Tests write a handle into the guest state and
// resolve layout.bindings[0], [1] or [2].
class ReplayResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    replay::RenderContext& rc = replay::render_context();
    // Both resets come before the pools are bound below, since putting the replay state back to
    // its start afterwards would undo those bindings.
    reset_replay();
    replay::detail::resolve_reset();
    textures = Ref<TexturePool>::adopt(new TexturePool);
    textures->count = 8;
    textures->entries.resize(8);
    // Entry i holds the texture with id 100 + i, so an id in a test tells which entry was read:
    // 102 means entry 2. Entries 0 and 4 to 7 stay unregistered.
    for (uint32_t i = 1; i < 4; ++i) put(i, make_texture(16, 16, kRGBA8, 1, 100 + i));
    samplers = Ref<SamplerPool>::adopt(new SamplerPool);
    samplers->count = 4;
    samplers->entries.resize(4);
    samplers->registered = {1, 0, 1, 1};  // entry 1 is empty
    // A mark that tells sampler 3 from the other entries when a test looks at the resolved
    // sampler.
    samplers->entries[3].min_filter = 7;
    rc.guest.texture_pool = textures;
    rc.guest.sampler_pool = samplers;

    // The second binding's offset 2 counts 32-bit words, so its handle lies at byte 8 of the
    // buffer, which the uniform buffer test binds at slot 0 of stage 1.
    fs.reflection.bindings = {reflected(0, shader_cache::BindingMeaning::texture, 0),
                              reflected(1, shader_cache::BindingMeaning::texture_in_buffer, 0, 3, 2),
                              reflected(2, shader_cache::BindingMeaning::image, 1)};
    layout.bindings.resize(3);
    // The shader pointer and the index i lead from a layout binding back to its reflected one, so
    // the order here must match fs.reflection.bindings. The pointer is borrowed from the fixture's
    // own fs.
    for (int i = 0; i < 3; ++i) layout.bindings[i] = {0, uint32_t(i), 1, 2, &fs, i, 1};
  }
  // The render context and the resolve cache outlive the fixture, so both are reset here to keep
  // one test's pools and handles from reaching the next.
  void TearDown() override {
    replay::detail::resolve_reset();
    reset_replay();
  }
  void put(uint32_t index, Ref<Texture> t) { file_texture(*textures, index, std::move(t)); }
  Ref<TexturePool> textures;
  Ref<SamplerPool> samplers;
  ShaderInfo fs;
  pipeline::ProgLayout layout;
};

// The low 20 bits index the texture pool and bits 20 to 31 the sampler pool: 0x300002 names
// texture 2 and sampler 3. The two halves fail apart: a bad sampler index still gives the texture,
// and a bad texture index still gives the sampler, as handle 100 does with sampler 0.
TEST_F(ReplayResolve, HandleBitsPickTheTextureAndSamplerEntries) {
  struct Case {
    const char* name;
    uint64_t handle;
    uint32_t texture_id;  // 0: none
    bool has_sampler;
  } cases[] = {
      {"texture 2, sampler 3", 2 | (3ull << 20), 102, true},
      {"only the low 32 bits count", (0xabcdull << 32) | 3 | (3ull << 20), 103, true},
      {"sampler bits 20 to 31 past the pool", 1 | (0xfffull << 20), 101, false},
      {"an empty sampler entry", 1 | (1ull << 20), 101, false},
      {"an index past the pool", 100, 0, true},
      {"an unregistered entry", 5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replay::render_context().guest.texture_handles[1][0] = c.handle;
    const replay::TexResolved r = replay::resolve_texture(layout.bindings[0]);
    EXPECT_EQ(r.texture ? r.texture->id : 0u, c.texture_id);
    EXPECT_EQ(r.has_sampler, c.has_sampler);
    if (!r.has_sampler) {
      EXPECT_EQ(r.sampler.max_lod, 1000.0f) << "the default sampler";
    }
  }
}

TEST_F(ReplayResolve, AHandleInAUniformBufferIsReadOnlyWhenTheBufferHoldsIt) {
  replay::RenderContext& rc = replay::render_context();
  uint32_t words[4] = {0, 0, 3 | (3u << 20), 0};
  // Twelve bytes is the smallest size that holds the whole word at bytes 8 to 11. The address is
  // the host array's own, so words must live until the last resolve.
  rc.guest.uniform_buffers[1][0] = {reinterpret_cast<uint64_t>(words), 12};
  replay::TexResolved r = replay::resolve_texture(layout.bindings[1]);
  ASSERT_NE(r.texture, nullptr);
  EXPECT_EQ(r.texture->id, 103u);
  EXPECT_EQ(r.sampler.min_filter, 7u);
  rc.guest.uniform_buffers[1][0].size = 11;  // the word at byte 8 is past its end
  r = replay::resolve_texture(layout.bindings[1]);
  EXPECT_EQ(r.texture, nullptr) << "handle 0 names the empty entry 0";
}

TEST_F(ReplayResolve, AnImageHandleNeverSelectsASampler) {
  // Sampler entry 3 is registered, so these upper bits would pick a sampler if they were read as a
  // texture handle's are.
  replay::render_context().guest.image_handles[1][1] = 2 | (3ull << 20);
  EXPECT_FALSE(replay::resolve_image(layout.bindings[2]).has_sampler);
  EXPECT_EQ(replay::resolve_image(layout.bindings[2]).texture->id, 102u);
  EXPECT_EQ(replay::resolve_image(layout.bindings[0]).texture, nullptr) << "a texture binding is not an image";
}

TEST_F(ReplayResolve, OneDrawResolvesEachBindingOnceUntilAPoolEntryChanges) {
  replay::RenderContext& rc = replay::render_context();
  rc.guest.texture_handles[1][0] = 1;
  replay::ResolveScope scope;
  scope.arm(&layout);
  // The counter is compared with this starting value, since lookups made earlier may already have
  // moved it.
  const uint64_t before = replay::detail::resolve_lookups();
  EXPECT_EQ(replay::resolve_texture(layout.bindings[0]).texture->id, 101u);
  EXPECT_EQ(replay::resolve_texture(layout.bindings[0]).texture->id, 101u);
  EXPECT_EQ(replay::detail::resolve_lookups(), before + 1);
  // A game thread re-registers the entry: the bind generation moves on.
  std::thread game([&] { put(1, make_texture(16, 16, kRGBA8, 1, 200)); });
  // The generations move with relaxed atomics, so it is the join that guarantees this thread sees
  // the new registration before it resolves again.
  game.join();
  EXPECT_EQ(replay::resolve_texture(layout.bindings[0]).texture->id, 200u);
  // No generation moves here. The changed handle value alone must miss the cache, which makes the
  // third lookup after the first one and the one for the re-registered entry.
  rc.guest.texture_handles[1][0] = 2;
  EXPECT_EQ(replay::resolve_texture(layout.bindings[0]).texture->id, 102u) << "a new handle";
  EXPECT_EQ(replay::detail::resolve_lookups(), before + 3);
}

// What a handle named stays known from one submission to the next: only a
// registration since makes the next submission look its handles up again.
TEST_F(ReplayResolve, LaterSubmissionsLookUpHandlesOnlyAfterARegistration) {
  replay::RenderContext& rc = replay::render_context();
  rc.guest.texture_handles[1][0] = 1;
  HostFrame host;
  auto submission = [&] {
    replay::replay_begin_submit(host.frame);
    // Bound anew inside each submission, so the result doesn't depend on which pools
    // replay_begin_submit leaves in the guest state.
    rc.guest.texture_pool = textures;
    rc.guest.sampler_pool = samplers;
    replay::ResolveScope scope;
    scope.arm(&layout);
    const uint32_t id = replay::resolve_texture(layout.bindings[0]).texture->id;
    replay::replay_end_submit(host.frame);
    return id;
  };
  // The first submission fills what later ones reuse, so the count is taken after it.
  EXPECT_EQ(submission(), 101u);
  const uint64_t before = replay::detail::resolve_lookups();
  EXPECT_EQ(submission(), 101u);
  EXPECT_EQ(submission(), 101u);
  EXPECT_EQ(replay::detail::resolve_lookups(), before) << "nothing was registered";
  put(1, make_texture(16, 16, kRGBA8, 1, 300));
  EXPECT_EQ(submission(), 300u);
  EXPECT_EQ(replay::detail::resolve_lookups(), before + 1);
}

TEST_F(ReplayResolve, ViewRequestsFollowTheBindingAndTheRegisteredView) {
  struct Case {
    const char* name;
    uint8_t dim, arrayed;
    bool has_view;
    zolt::nvn::gpu::TextureViewInfo view;
    VkImageViewType type;
    uint32_t base_layer, layer_count;
    VkFormat format;
    VkComponentSwizzle red;
    uint8_t depth_aspect;
  };
  zolt::nvn::gpu::TextureViewInfo layered = zolt::nvn::gpu::identity_view();
  // With layers_set the request takes the view's own range, base 3 and count 2; the cases without
  // it expect 0 and 0.
  layered.layers_set = true;
  layered.first_layer = 3;
  layered.layer_count = 2;
  zolt::nvn::gpu::TextureViewInfo formatted = zolt::nvn::gpu::identity_view();
  // Each override has its own flag. Where no flag is set, the cases expect an undefined format,
  // the texture's own swizzle and the depth aspect.
  formatted.format_set = formatted.swizzle_set = formatted.depth_stencil_mode_set = true;
  formatted.format = kRGBA8;
  formatted.swizzle[0] = 5;  // alpha
  // Mode 1 selects stencil, so the case expects depth_aspect 0.
  formatted.depth_stencil_mode = 1;
  const Case cases[] = {
      {"1D", 0, 0, false, {}, VK_IMAGE_VIEW_TYPE_1D, 0, 0, VK_FORMAT_UNDEFINED, VK_COMPONENT_SWIZZLE_R, 1},
      {"2D array with layers", 1, 1, true, layered, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 3, 2, VK_FORMAT_UNDEFINED,
       VK_COMPONENT_SWIZZLE_R, 1},
      {"3D", 2, 0, false, {}, VK_IMAGE_VIEW_TYPE_3D, 0, 0, VK_FORMAT_UNDEFINED, VK_COMPONENT_SWIZZLE_R, 1},
      {"cube array, format, swizzle, stencil", 3, 1, true, formatted, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 0, 0,
       VK_FORMAT_R8G8B8A8_UNORM, VK_COMPONENT_SWIZZLE_A, 0},
      {"unknown dim", 6, 0, false, {}, VK_IMAGE_VIEW_TYPE_2D, 0, 0, VK_FORMAT_UNDEFINED, VK_COMPONENT_SWIZZLE_R, 1},
  };
  Ref<Texture> t = make_texture(16, 16, kRGBA8);
  // Codes 2 to 5 are red, green, blue and alpha, so the texture itself maps red to red and an
  // expected alpha can come only from the view's swizzle.
  t->info.swizzle[0] = 2, t->info.swizzle[1] = 3, t->info.swizzle[2] = 4, t->info.swizzle[3] = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorBinding d = reflected(0, shader_cache::BindingMeaning::texture, 0);
    d.dim = c.dim;
    d.arrayed = c.arrayed;
    d.sampled_scalar = 3;
    // Filled by hand, so neither the pools nor the cache take part. It borrows the texture from t,
    // which outlives the loop.
    replay::TexResolved r;
    r.texture = t.get();
    r.has_view = c.has_view;
    r.view = c.view;
    const zolt::nvn::texture::ViewRequest q = replay::make_request(d, r);
    EXPECT_EQ(q.view_type, c.type);
    EXPECT_EQ(q.base_layer, c.base_layer);
    EXPECT_EQ(q.layer_count, c.layer_count);
    EXPECT_EQ(q.view_format, c.format);
    EXPECT_EQ(q.swizzle.r, c.red);
    EXPECT_EQ(q.depth_aspect, c.depth_aspect);
    EXPECT_EQ(q.sample_kind, 3);
  }
}

}  // namespace
}  // namespace replaytest
