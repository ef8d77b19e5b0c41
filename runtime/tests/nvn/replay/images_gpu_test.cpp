// Image descriptors on lavapipe: what a combined sampler or a storage
// image gets when its texture is missing, is the colour target, or is
// hidden by the diagnostic format switch.
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "core/config.h"
#include "guest/kit.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/sets.h"
#include "nvn/shader_cache/record.h"
#include "nvn/replay/upscale_seams.h"
#include "nvn/replay/pool_fixture.h"
#include "nvn/replay/replay_kit.h"
#include "guest/gpu_kit.h"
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

// Held as a double because CmdShim reports the arguments of recorded calls as doubles, and this
// value is compared with one of them.
constexpr double kReadOnly = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

// Converts a handle to the form build returns. A double holds integers exactly up to 2^53, so a
// user-space pointer compares equal and can be cast back without loss.
double handle(const void* h) { return double(reinterpret_cast<uintptr_t>(h)); }

// Every buffer view made while it lives, by handle.
class BufferViewsMade {
 public:
  // The replaced entry point is a plain function with no user pointer, so the instance is found
  // through current(). Only one instance may therefore be alive at a time.
  BufferViewsMade() : hook_(&vkCreateBufferView, &BufferViewsMade::made) { current() = this; }
  ~BufferViewsMade() { current() = nullptr; }
  std::map<VkBufferView, VkBufferViewCreateInfo> views;

 private:
  static BufferViewsMade*& current() {
    static BufferViewsMade* r = nullptr;
    return r;
  }
  // Calls the real function first and records only on success, since the handle means nothing
  // after a failure. The create info is copied shallowly: its pNext must not be followed later.
  static VkResult VKAPI_CALL made(VkDevice d, const VkBufferViewCreateInfo* info, const VkAllocationCallbacks* a,
                                  VkBufferView* out) {
    const VkResult r = current()->hook_.real()(d, info, a, out);
    if (r == VK_SUCCESS) current()->views[*out] = *info;
    return r;
  }
  // Declared after views, so it is built after the map and destroyed before it.
  zolt::gputest::Intercept<PFN_vkCreateBufferView> hook_;
};

// Texel 5 of `view`, read as a uniform texel buffer by the test shader.
std::array<float, 4> fetch_texel(zolt::gfx::Device& dev, VkBufferView view) {
  std::ifstream in(std::string(BRV_REPLAY_FIXTURES) + "/texel_fetch.comp.spv", std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  // SPIR-V is a stream of 32-bit words. The bytes are copied into a word vector rather than cast,
  // which keeps alignment and aliasing correct.
  std::vector<uint32_t> code(bytes.size() / 4);
  std::memcpy(code.data(), bytes.data(), code.size() * 4);
  VkWriteDescriptorSet input{};
  input.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
  // Points at the parameter, which is enough because the probe returns its result before this
  // function ends.
  input.pTexelBufferView = &view;
  return zolt::gputest::run_probe_shader(dev, code, input, -1);
}

// Drives the real descriptor resolution with a hand-made one-binding layout and reads back the
// descriptor write it issues. Tests fill the pool and the guest state of the render context, then
// call build or repeat its steps.
class ReplayImages : public textest::TexTest {
 protected:
  void SetUp() override {
    TexTest::SetUp();
    reset_replay();
    bring_up();
    pool = Ref<TexturePool>::adopt(new TexturePool);
    // Valid indices are 0 to 3. The tests file textures at 1, 2 and 3 only, so handle 0 stands for
    // the empty entry.
    pool->count = 4;
    pool->entries.resize(4);
    // Hands out a made-up set handle, so no descriptor pool is needed. It must not reach the
    // driver: build resolves under a CmdShim and looks only at the recorded update.
    replay::detail::set_allocator(
        [](VkDescriptorSetLayout, unsigned) { return reinterpret_cast<VkDescriptorSet>(uintptr_t{0x7000}); });
  }
  void TearDown() override {
    // Outstanding work is finished before the replay state is reset, and the reset runs on the
    // render thread, where the tests change that state.
    gpu::finish();
    gpu::run_on_render_thread([] { reset_replay(); });
    // Drops settings such as debug_null_format, which would otherwise carry over into the next
    // test.
    zolt::config_clear();
    TexTest::TearDown();
  }
  Texture* entry(uint32_t index, int width, int height, int format = textest::kRGBA8) {
    // No guest bytes are supplied: the tests that use entry compare views, layouts, sizes and log
    // lines, not texels.
    Texture* t = keep(textest::make_texture(textest::info2d(width, height, format), nullptr));
    file_texture(*pool, index, Ref<Texture>::share(t));
    return t;
  }
  // One binding at stage `stage` reading texture slot 0; the update's
  // {view, layout, sampler}.
  std::vector<double> build(uint32_t type, BindingMeaning meaning, bool depth, int stage) {
    // Reset in place, because the layout below stores the address of fs. Both are members so that
    // the pointer stays good after build returns.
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
    layout = pipeline::ProgLayout{};
    layout.bindings = {{0, 0, type, 2, &fs, 0, stage}};
    layout.set_used[0] = 1;
    // Without this, a second build of the same binding could be answered from the cache and record
    // no update. The tests that count log lines over repeated draws depend on each build resolving
    // afresh.
    replay::render_context().replay.set_cache.clear();
    CmdShim shim(false);
    replay::build_set_resolved(layout, 0);
    const auto updates = shim.of("UpdateDescriptorSets");
    // Nothing written gives an empty vector, which is why callers assert a size of 3 before
    // indexing.
    if (updates.empty()) return {};
    // Kept aside from the returned triple. For texel buffers the first returned value is the
    // buffer view.
    written_type = updates[0].args[2];
    return {updates[0].args[4], updates[0].args[5], updates[0].args[6]};
  }

  Ref<TexturePool> pool;
  ShaderInfo fs;
  pipeline::ProgLayout layout;
  // Starts at -1, which matches no descriptor type, so a build that wrote nothing cannot pass for
  // one that did.
  double written_type = -1;  // the descriptor type of build's write
};

TEST_F(ReplayImages, CombinedSamplersGetTheirStandIns) {
  replay::RenderContext& rc = replay::render_context();
  std::vector<double> got;
  Texture *plain = nullptr, *target = nullptr, *wide = nullptr;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    plain = entry(1, 16, 16);
    target = entry(2, 16, 16);
    wide = entry(3, 32, 16);
    // The GPU images must exist before build, since a CmdShim is live there and would swallow the
    // barriers recorded while making one.
    for (Texture* t : {plain, target, wide}) ASSERT_NE(texture::tex_gpu(t), nullptr);
    rc.guest.texture_pool = pool;
    rc.guest.color_count = 1;
    // Makes pool entry 2 both a sampled texture and colour attachment 0, the overlap that the two
    // colour target cases rely on.
    rc.guest.color_textures[0] = Ref<Texture>::share(target);
    // Fetched up front for the same reason as the images. The comparisons below need later
    // requests with the same arguments to return the same view.
    const double dummy = handle(texture::dummy_view(VK_IMAGE_VIEW_TYPE_2D, false));
    const double depth_dummy = handle(texture::dummy_view(VK_IMAGE_VIEW_TYPE_2D, true));
    const double sampler = handle(texture::dummy_sampler());
    // Entry 1 is 16x16 and entry 3 is 32x16, both RGBA8. The filter RGBA8:16x16 therefore hides
    // handle 1 and leaves handle 3 its own view.
    struct Case {
      const char* name;
      uint64_t handle;
      bool depth;
      int stage;
      const char* null_format;
      bool want_dummy;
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
      // The reset comes first, so the stub allocator installed next is the one in force for the
      // build.
      replay::detail::sets_reset();
      replay::detail::set_allocator(
          [](VkDescriptorSetLayout, unsigned) { return reinterpret_cast<VkDescriptorSet>(uintptr_t{0x7000}); });
      // Handles from earlier cases stay in the other stages, harmlessly: the layout has a single
      // binding, at this case's stage.
      rc.guest.texture_handles[c.stage][0] = c.handle;
      got = build(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, shader_cache::BindingMeaning::texture, c.depth, c.stage);
      ASSERT_EQ(got.size(), 3u);
      if (c.want_dummy) {
        EXPECT_EQ(got[0], c.want_view);
        EXPECT_EQ(got[1], kReadOnly);
      } else {
        EXPECT_NE(got[0], 0);
        // Every case that keeps its own view has depth off, so the colour dummy is the only one to
        // rule out.
        EXPECT_NE(got[0], dummy);
      }
      EXPECT_EQ(got[2], sampler) << "no sampler entry: the default sampler";
    }
    replay::replay_end_submit(f);
  });
}

TEST_F(ReplayImages, AStorageImageWithoutStorageUsageIsLoggedAtEveryBuild) {
  replay::RenderContext& rc = replay::render_context();
  zolt::test::LogCapture log;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    Texture* t = entry(1, 16, 16, textest::kDepth24S8);  // depth images have no storage usage
    ASSERT_NE(texture::tex_gpu(t), nullptr);
    ASSERT_FALSE(texture::tex_has_storage(t));
    rc.guest.texture_pool = pool;
    // Storage images take their handle from image_handles, not from texture_handles as sampled
    // textures do.
    rc.guest.image_handles[1][0] = 1;
    // Made outside the shim, which would swallow the barriers that make it.
    ASSERT_NE(texture::dummy_storage_view(VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_UNDEFINED), VK_NULL_HANDLE);
    // Three builds must give three messages: unlike the texel buffer notice, this one is not
    // limited to its first occurrence.
    for (int draw = 0; draw < 3; ++draw) build(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, shader_cache::BindingMeaning::image, false, 1);
    replay::replay_end_submit(f);
  });
  EXPECT_EQ(log.count("has no storage view"), 3u);
}

TEST_F(ReplayImages, TheSceneSubstitutionIsBoundForItsTextureAndFeedbackIsDetailedFortyTimes) {
  replay::RenderContext& rc = replay::render_context();
  zolt::test::LogCapture log;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    Texture* scene = entry(1, 16, 16);
    Texture* other = entry(3, 32, 16);
    Texture* target = entry(2, 16, 16);
    for (Texture* t : {scene, other, target}) ASSERT_NE(texture::tex_gpu(t), nullptr);
    rc.guest.texture_pool = pool;
    // Any valid view that is not the scene texture's own will serve as the upscaled image, so the
    // dummy is borrowed.
    const VkImageView upscaled = texture::dummy_view(VK_IMAGE_VIEW_TYPE_2D, false);
    // The substitution is matched by texture. Entry 1 gets this view in the GENERAL layout, while
    // entry 3 keeps its own.
    rc.replay.scene_subst = {scene, upscaled};
    rc.guest.texture_handles[1][0] = 1;
    auto got = build(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, shader_cache::BindingMeaning::texture, false, 1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], handle(upscaled));
    EXPECT_EQ(got[1], double(VK_IMAGE_LAYOUT_GENERAL));
    rc.guest.texture_handles[1][0] = 3;
    got = build(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, shader_cache::BindingMeaning::texture, false, 1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0], handle(upscaled)) << "another texture keeps its own view";
    // Cleared so that the feedback draws below run without a substitution.
    rc.replay.scene_subst = {};

    rc.guest.color_count = 1;
    rc.guest.color_textures[0] = Ref<Texture>::share(target);
    rc.guest.texture_handles[1][0] = 2;
    // 45 draws exceed the limit of 40 detailed reports: the general warning appears once, the
    // details 40 times, and the last five draws add nothing.
    for (int draw = 0; draw < 45; ++draw) build(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, shader_cache::BindingMeaning::texture, false, 1);
    replay::replay_end_submit(f);
  });
  EXPECT_EQ(log.count("a texture is sampled while it is a colour attachment"), 1u);
  EXPECT_EQ(log.count("feedback: t"), 40u);
  EXPECT_EQ(log.count("binding tex0 vs - fs - | attachment level 0"), 40u);
}

TEST_F(ReplayImages, TexelBuffersGetAViewOverTheTexturesStorageOrTheDummy) {
  replay::RenderContext& rc = replay::render_context();
  BufferPool memory(dev(), 1 << 16,
                    VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT);
  // Texel 5 of each texture's storage, as the views must read it.
  constexpr uint8_t kImageTexel[4] = {10, 20, 30, 40}, kBufferTexel[4] = {50, 60, 70, 80};
  // Texel 5 lies 5 * 4 = 20 bytes in, within the first row of the 16-wide image, so row pitch does
  // not matter. The buffer texture starts at 4096, past the image's 16 * 16 * 4 = 1024 bytes of
  // texels.
  std::memcpy(memory.bytes() + 5 * 4, kImageTexel, 4);
  std::memcpy(memory.bytes() + 4096 + 5 * 4, kBufferTexel, 4);
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t handle;
    bool real_view, written;
  } cases[] = {
      {"a buffer texture, uniform", VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 2, true, false},
      {"a 2D texture read as a texel buffer", VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1, true, false},
      {"the same again: logged once", VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1, true, false},
      {"a buffer texture, storage", VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 2, true, true},
      {"an empty entry", VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 0, false, false},
  };
  // Filled inside the frame and read after it, when the shader checks each view. The empty entry's
  // slot stays null and is skipped.
  std::vector<VkBufferView> real(std::size(cases), VK_NULL_HANDLE);
  zolt::test::LogCapture log;
  // Must be alive before the first build, so that the views made during the frame are recorded for
  // the lookup below.
  BufferViewsMade made;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    Texture* image = keep(textest::make_texture(textest::info2d(16, 16), memory.bytes()));
    Texture* buffer = keep(textest::make_texture(textest::info2d(256, 1, textest::kRGBA8, 10), memory.bytes() + 4096));
    file_texture(*pool, 1, Ref<Texture>::share(image));
    file_texture(*pool, 2, Ref<Texture>::share(buffer));
    rc.guest.texture_pool = pool;
    const double dummy_uniform = handle(texture::dummy_buffer_view(VK_FORMAT_UNDEFINED, false));
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      // Both tables get the handle, because the uniform cases resolve through texture_handles and
      // the storage case through image_handles.
      rc.guest.texture_handles[1][0] = rc.guest.image_handles[1][0] = c.handle;
      // Taken before the build, so the check below sees only this case's effect on the running
      // count.
      const uint64_t writes = rc.replay.gw_count;
      const auto got = build(c.type, c.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER ? shader_cache::BindingMeaning::image
                                                                                       : shader_cache::BindingMeaning::texture,
                             false, 1);
      ASSERT_EQ(got.size(), 3u);
      EXPECT_NE(got[0], 0);
      EXPECT_EQ(written_type, double(c.type));
      if (c.real_view) {
        EXPECT_NE(got[0], dummy_uniform);
        real[i] = reinterpret_cast<VkBufferView>(static_cast<uintptr_t>(got[0]));
      } else {
        EXPECT_EQ(got[0], dummy_uniform);
      }
      EXPECT_EQ(rc.replay.gw_count > writes, c.written) << "a storage texel buffer is a GPU write";
    }
    replay::replay_end_submit(f);
  });
  // Two cases read the 2D texture as a texel buffer, yet one line is expected. The real buffer
  // texture does not cause it.
  EXPECT_EQ(log.count("is read as a texel buffer by"), 1u);
  // Each real view is an RGBA8 view over its texture's storage: the shader
  // reads the texel written there.
  gpu::run_on_render_thread([&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (!cases[i].real_view) continue;
      SCOPED_TRACE(cases[i].name);
      const auto info = made.views.find(real[i]);
      ASSERT_NE(info, made.views.end()) << "not a view made in this test";
      EXPECT_EQ(info->second.format, VK_FORMAT_R8G8B8A8_UNORM);
      const uint8_t* want = cases[i].handle == 1 ? kImageTexel : kBufferTexel;
      const std::array<float, 4> texel = fetch_texel(dev(), real[i]);
      // UNORM maps a byte to value / 255, so the stored 10 must arrive as about 0.0392.
      for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(texel[k], want[k] / 255.0f) << "component " << k;
    }
  });
}

// What the upscaler's jitter saw of the block it was handed.
struct JitterSeen {
  uint32_t* words = nullptr;
  size_t count = 0;
  uint32_t width = 0, height = 0;
  int calls = 0;
} g_jitter;

bool fake_jitter(uint32_t* words, size_t count, uint32_t width, uint32_t height, uint64_t) {
  // The right-hand side is evaluated before the assignment, so the call count carries on while the
  // other fields are replaced.
  g_jitter = {words, count, width, height, g_jitter.calls + 1};
  // Marks the block it was given. Had that been guest memory, guest[0] would no longer be 7 in the
  // check below.
  words[0] = 0x4a495454;
  return true;
}

TEST_F(ReplayImages, TheCameraBlockIsJitteredInACopyWhileTemporalUpscalingIsWanted) {
  replay::RenderContext& rc = replay::render_context();
  BufferPool memory(dev(), 65536, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
  auto* guest = reinterpret_cast<uint32_t*>(memory.address(0));
  guest[0] = 7;
  // The first row meets all the conditions and each later row breaks exactly one, so a failure
  // names the condition that was ignored.
  struct Case {
    const char* name;
    bool wanted, depth;
    int stage, slot;
    uint64_t size;
    bool jittered;
  } cases[] = {
      {"vertex slot 0 with a depth target", true, true, 0, 0, 256, true},
      {"temporal upscaling not wanted", false, true, 0, 0, 256, false},
      {"no depth target", true, false, 0, 0, 256, false},
      {"a fragment shader's block", true, true, 1, 0, 256, false},
      {"vertex slot 1", true, true, 0, 1, 256, false},
      {"a block under 64 bytes", true, true, 0, 0, 48, false},
  };
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    Texture* depth = entry(1, 64, 32, textest::kDepth32);
    ASSERT_NE(texture::tex_gpu(depth), nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Zeroed per case, so the call count afterwards is 0 or 1 for this case alone.
      g_jitter = {};
      replay::detail::set_temporal_for_test(c.wanted, fake_jitter);
      rc.guest.depth_texture = c.depth ? Ref<Texture>::share(depth) : Ref<Texture>{};
      rc.guest.uniform_buffers[c.stage][c.slot] = {memory.address(0), c.size};
      fs = ShaderInfo{};
      DescriptorBinding d;
      d.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      d.meaning = shader_cache::BindingMeaning::uniform_buffer;
      d.meaning_index = c.slot;
      fs.reflection.bindings = {d};
      layout = pipeline::ProgLayout{};
      layout.bindings = {{0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2, &fs, 0, c.stage}};
      layout.set_used[0] = 1;
      rc.replay.set_cache.clear();
      CmdShim shim(false);
      replay::build_set_resolved(layout, 0);
      // Unbound straight after the build, ahead of the assertions, so no later case finds this
      // block still in its slot.
      rc.guest.uniform_buffers[c.stage][c.slot] = {};
      ASSERT_EQ(g_jitter.calls, c.jittered ? 1 : 0);
      if (!c.jittered) continue;
      // The count is in 32-bit words: a 256-byte block gives 64. The width and height come from
      // the 64x32 depth target.
      EXPECT_EQ(g_jitter.count, c.size / 4);
      EXPECT_EQ(g_jitter.width, 64u);
      EXPECT_EQ(g_jitter.height, 32u);
      EXPECT_NE(g_jitter.words, guest) << "the copy is jittered, not guest memory";
      // Word 1 was not touched by the fake, so equality shows that the copy carries the guest's
      // contents.
      EXPECT_EQ(g_jitter.words[1], guest[1]);
      EXPECT_EQ(guest[0], 7u);
    }
    // The override outlives the frame unless undone, and fake_jitter must not be called by later
    // tests.
    replay::detail::set_temporal_for_test(false, nullptr);
    rc.guest.depth_texture.reset();
    replay::replay_end_submit(f);
  });
}

}  // namespace
}  // namespace replaytest
