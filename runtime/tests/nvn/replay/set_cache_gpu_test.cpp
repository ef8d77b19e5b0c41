// Descriptor sets kept across frames, on lavapipe with the validation
// layer watching: a frame drawing what the last one drew writes no set,
// a texture remade between frames is sampled through a fresh set, a
// dropped set is not freed while the submission that may bind it runs,
// each draw of a list samples the texture bound just before it (a texture
// rewritten meanwhile uploaded first), and a handle sampled through
// bindings of two shapes gets each its own view.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gfx/frame_limiter.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/replay/pool_fixture.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/replay_kit.h"
#include "nvn/replay/set_cache.h"
#include "nvn/replay/sets.h"
#include "tex_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;
namespace texture = zolt::nvn::texture;

namespace replaytest {
namespace {

using zolt::nvn::shader_cache::BindingMeaning;
using zolt::nvn::shader_cache::ShaderInfo;
using zolt::test::CmdListBuilder;
using zolt::test::Payload;
using zolt::test::TargetBytes;

constexpr int kSize = 16;
constexpr uint32_t kQuads = 7, kStride = 12;
constexpr uint64_t kTint = 4096, kTexels = 8192, kOtherTexels = 12288, kMoreTexels = 16384;
// After the whole-target quad, one quad per quarter of the target.
constexpr uint32_t kQuarterVertices = 4;

using Rgba = std::array<uint8_t, 4>;
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kYellow{255, 255, 0, 255};

ShaderInfo shader(const std::string& name, const char* key) {
  return fixture_shader(BRV_REPLAY_FIXTURES, name, key);
}

// A fragment shader of tex.frag's bindings: the tint at uniform slot 0,
// the texture at handle slot 0.
ShaderInfo tinted_shader(const std::string& name, const char* key) {
  ShaderInfo s = shader(name, key);
  for (auto& b : s.reflection.bindings) {
    b.used = true;
    b.meaning = b.binding == 0 ? BindingMeaning::uniform_buffer : BindingMeaning::texture;
    b.meaning_index = 0;
  }
  return s;
}

// One white quad over the whole target, tinted by a white uniform and
// multiplied by the texture at handle 1: the target shows the texture's
// colour.
class KeptSets : public textest::TexTest {
 protected:
  void SetUp() override {
    zolt::config_set("nvn", "async_whole", "false");
    zolt::config_set("nvn", "gpl", "0");
    TexTest::SetUp();
    reset_replay();
    bring_up();
    vs = shader("draw.vert", "00000000000000e1");
    fs = tinted_shader("tex.frag", "00000000000000e2");
    target = keep(textest::make_texture(textest::info2d(kSize, kSize), nullptr));
    pool = std::make_unique<BufferPool>(dev(), 1 << 16,
                                        VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int i = 0; i < 4; ++i) {
      uint8_t* p = pool->bytes() + i * kStride;
      std::memcpy(p, corners[i], 8);
      std::memset(p + 8, 0xff, 4);
    }
    for (int q = 0; q < 4; ++q) {
      const float x = -1.0f + static_cast<float>(q % 2), y = -1.0f + static_cast<float>(q / 2);
      const float quarter[4][2] = {{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}};
      for (int i = 0; i < 4; ++i) {
        uint8_t* p = pool->bytes() + (kQuarterVertices + 4 * q + i) * kStride;
        std::memcpy(p, quarter[i], 8);
        std::memset(p + 8, 0xff, 4);
      }
    }
    const float white[4] = {1, 1, 1, 1};
    std::memcpy(pool->bytes() + kTint, white, sizeof white);
    textures = Ref<zolt::nvn::gpu::TexturePool>::adopt(new zolt::nvn::gpu::TexturePool);
    textures->count = 6;
    textures->entries.resize(6);
  }
  void TearDown() override {
    gpu::finish();
    gpu::run_on_render_thread([] { reset_replay(); });
    textures.reset();
    pool.reset();
    zolt::config_clear();
    TexTest::TearDown();
  }

  // The game writes one colour over the texture at pool bytes `offset`.
  void paint(Texture* t, uint64_t offset, Rgba colour) {
    for (uint64_t i = 0; i < t->storage_size / 4; ++i) std::memcpy(pool->bytes() + offset + 4 * i, colour.data(), 4);
    texture::mark_texture_cpu_dirty(t);
  }

  // A 4x4 texture of one colour over pool bytes at `offset`, filed at `handle`.
  Texture* sampled(uint64_t offset, Rgba colour, uint32_t handle = 1) {
    zolt::nvn::gpu::TextureBuilderInfo info = textest::info2d(4, 4);
    for (int i = 0; i < 4; ++i) info.swizzle[i] = 2 + i;  // red, green, blue, alpha
    Texture* t = keep(textest::make_texture(info, pool->bytes() + offset));
    paint(t, offset, colour);
    file_texture(*textures, handle, Ref<Texture>::share(t));
    return t;
  }

  // The state the lists leave to the test: the shaders, the vertex
  // layout, the viewport, the pools and handle 1 at the fragment stage.
  void guest_state() {
    replay::RenderContext& rc = replay::render_context();
    quad_state(rc.guest, &vs, &fs, kStride, pool->address(), (kQuarterVertices + 16) * kStride, kSize);
    rc.guest.texture_pool = textures;
    rc.guest.texture_handles[1][0] = 1;
    rc.guest.uniform_buffers[1][0] = {pool->address(kTint), 16};
    rc.replay.draw_dirty = replay::kDrawDirtyAll;
  }

  // One submission of one list: the target cleared, then a quarter of it
  // drawn per handle, each bound just before its draw, after the program
  // given for that quarter (none: the one bound stays).
  void draw_quarters(const std::array<uint32_t, 4>& handles,
                     const std::array<const zolt::nvn::gpu::Program*, 4>& programs = {}) {
    on_render([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      guest_state();
      CmdListBuilder b;
      b.render_targets(1, {TargetBytes{target}}).clear_color(0, {0, 0, 0, 0});
      for (int q = 0; q < 4; ++q) {
        if (programs[q]) b.bind_program(programs[q], 0x03);
        b.bind_textures(1, 0, {handles[q]});
        b.record(CmdListBuilder::kDrawArrays,
                 Payload(24).u32(0, kQuads).i32(4, static_cast<int32_t>(kQuarterVertices + 4 * q)).i32(8, 4).i32(16, 1));
      }
      replay::run_list(replay::render_context(), *make_list(b), 0);
      replay::replay_end_submit(f);
    });
  }

  // One submission: the target cleared, the quad drawn, then `after` on
  // the render thread. Answers the descriptor sets it made.
  template <class F>
  uint64_t draw_frame(F&& after) {
    const uint64_t made = gpu::counters()->descriptor_sets.load();
    on_render([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      CmdListBuilder b;
      b.render_targets(1, {TargetBytes{target}}).clear_color(0, {0, 0, 0, 0});
      replay::run_list(replay::render_context(), *make_list(b), 0);
      guest_state();
      replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
      after();
      replay::replay_end_submit(f);
    });
    return gpu::counters()->descriptor_sets.load() - made;
  }
  uint64_t draw_frame() {
    return draw_frame([] {});
  }

  // Every pixel of each quarter of the target (left to right, then top to
  // bottom) is that quarter's colour.
  void expect_quarters(const std::array<Rgba, 4>& colours, const char* when = "") {
    textest::Readback back(dev(), kSize * kSize * 4);
    on_render([&](gpu::Frame& f) {
      texture::tex_transition(target, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      back.record(f.cmd, texture::tex_image(target), VK_IMAGE_ASPECT_COLOR_BIT, 0, {kSize, kSize, 1}, 1);
    });
    int wrong = 0;
    for (int i = 0; i < kSize * kSize; ++i) {
      const int quarter = (i % kSize) / (kSize / 2) + 2 * ((i / kSize) / (kSize / 2));
      Rgba got;
      std::memcpy(got.data(), back.bytes() + 4 * i, 4);
      if (got != colours[quarter] && wrong++ < 3)
        ADD_FAILURE() << when << " pixel " << i << " (quarter " << quarter << "): " << int(got[0]) << " "
                      << int(got[1]) << " " << int(got[2]) << " " << int(got[3]);
    }
    EXPECT_EQ(wrong, 0) << when;
  }
  void expect_filled(Rgba colour) { expect_quarters({colour, colour, colour, colour}); }

  // Whatever waits for completed work (deferred destruction) runs.
  void settle() {
    gpu::finish();
    for (int i = 0; i < 2; ++i) on_render([](gpu::Frame&) { gpu::retire(); });
  }

  ShaderInfo vs, fs;
  Texture* target = nullptr;
  std::unique_ptr<BufferPool> pool;
  Ref<zolt::nvn::gpu::TexturePool> textures;
};

TEST_F(KeptSets, AFrameDrawingWhatTheLastDrewWritesNoSet) {
  sampled(kTexels, kRed);
  EXPECT_GE(draw_frame(), 1u);
  expect_filled(kRed);
  EXPECT_EQ(draw_frame(), 0u) << "the first frame's set is bound again";
  expect_filled(kRed);
  EXPECT_EQ(replay::detail::lasting_sets_held(), 1u);
}

TEST_F(KeptSets, ATextureRemadeBetweenFramesIsSampledThroughAFreshSet) {
  Texture* first = sampled(kTexels, kRed);
  draw_frame();
  expect_filled(kRed);
  // The game finalises the texture and files a green one at its handle;
  // the first one's views go once its work is done, and a view made next
  // may well get a handle of theirs.
  textest::retire(first);
  texture::release_texture_gpu(first);
  sampled(kOtherTexels, kGreen);
  settle();
  EXPECT_EQ(draw_frame(), 1u);
  expect_filled(kGreen);
  EXPECT_EQ(replay::detail::lasting_sets_held(), 1u) << "the set naming the destroyed view was dropped";
}

TEST_F(KeptSets, ADroppedSetIsFreedOnlyOnceItsSubmissionIsComplete) {
  sampled(kTexels, kRed);
  draw_frame();
  size_t retired_in_frame = 0;
  // More deaths than the list keeps: every kept set is dropped, the one
  // this submission has just bound too.
  draw_frame([&] {
    for (uint64_t h = 1; h <= 65537; ++h) gpu::note_destroyed_handle(h << 20);
    replay::render_context().replay.draw_dirty = replay::kDrawDirtyAll;
    replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
    retired_in_frame = replay::detail::lasting_sets_retired();
  });
  EXPECT_EQ(retired_in_frame, 1u) << "held until the submission is complete";
  draw_frame();
  EXPECT_EQ(replay::detail::lasting_sets_retired(), 0u) << "freed at the next submission's start";
  expect_filled(kRed);
}

// Kept sets are found by texture: each draw samples the handle bound just
// before it, a handle bound again after another, and an entry the game
// filed anew between frames.
TEST_F(KeptSets, EachDrawOfAListSamplesTheTextureBoundJustBeforeIt) {
  sampled(kTexels, kRed, 1);
  sampled(kOtherTexels, kGreen, 2);
  sampled(kMoreTexels, kBlue, 4);
  draw_quarters({1, 2, 1, 4});
  expect_quarters({kRed, kGreen, kRed, kBlue}, "first frame");
  draw_quarters({4, 1, 2, 2});
  expect_quarters({kBlue, kRed, kGreen, kGreen}, "handles in another order");
  sampled(kMoreTexels + 1024, kYellow, 2);
  settle();
  draw_quarters({1, 2, 4, 2});
  expect_quarters({kRed, kYellow, kBlue, kYellow}, "entry 2 filed anew");
}

// A draw after a texture bind alone builds its sets again without going the
// whole way, while its textures need nothing; one rewritten by the game
// since is still uploaded before it is sampled.
TEST_F(KeptSets, ADrawAfterATextureBindAloneRebindsAndARewrittenTextureIsUploaded) {
  sampled(kTexels, kRed, 1);
  Texture* green = sampled(kOtherTexels, kGreen, 2);
  sampled(kMoreTexels, kBlue, 4);
  draw_quarters({1, 2, 1, 4});
  draw_quarters({4, 1, 2, 2});
  EXPECT_TRUE(replay::render_context().replay.repeat.checked) << "the last draw went the whole way";
  expect_quarters({kBlue, kRed, kGreen, kGreen}, "textures settled");
  paint(green, kOtherTexels, kYellow);
  draw_quarters({1, 2, 4, 2});
  expect_quarters({kRed, kYellow, kBlue, kYellow}, "entry 2 rewritten");
}

// Two programs whose sets share one layout sample one handle, one as a 2D
// texture and one as an array: each draw's set holds the view of its own
// program's shape, in one submission, drawn whole or after a texture bind.
TEST_F(KeptSets, ProgramsSharingASetLayoutSampleOneHandleEachThroughItsOwnView) {
  sampled(kTexels, kRed);
  ShaderInfo array = tinted_shader("tex_array.frag", "00000000000000e3");
  draw_frame();
  draw_frame([&] {
    for (int i = 0; i < 2; ++i) {
      replay::render_context().guest.stage_shaders[1] = i == 0 ? &array : &fs;
      replay::render_context().replay.draw_dirty = replay::kDrawDirtyAll;
      replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
    }
  });
  expect_filled(kRed);
  // The same through a list: each program draws handle 2 then handle 1,
  // the second draw of each after a texture bind alone.
  sampled(kOtherTexels, kGreen, 2);
  Ref<zolt::nvn::gpu::Program> flat = zolt::nvn::gpu::make_ref<zolt::nvn::gpu::Program>();
  Ref<zolt::nvn::gpu::Program> layered = zolt::nvn::gpu::make_ref<zolt::nvn::gpu::Program>();
  flat->stages[0] = layered->stages[0] = &vs;
  flat->stages[1] = &fs;
  layered->stages[1] = &array;
  for (int frame = 0; frame < 2; ++frame) draw_quarters({2, 1, 2, 1}, {flat.get(), nullptr, layered.get(), nullptr});
  expect_quarters({kGreen, kRed, kGreen, kRed}, "through a list");
}

// A set found again by the handle its draw binds is made afresh once what
// the handle resolves to changes without a new registration: a view of its
// texture destroyed, or the samplers tuned.
TEST_F(KeptSets, ASetFoundByItsHandleIsMadeAgainWhenWhatItResolvesToChanges) {
  Texture* t = sampled(kTexels, kRed);
  auto samplers = Ref<zolt::nvn::gpu::SamplerPool>::adopt(new zolt::nvn::gpu::SamplerPool);
  samplers->count = 1;
  samplers->entries.resize(1);
  samplers->registered = {1};
  samplers->entries[0].min_filter = 5;  // linear within and between levels
  samplers->entries[0].mag_filter = 1;
  samplers->entries[0].max_lod = 8.0f;
  samplers->entries[0].max_anisotropy = 1.0f;
  zolt::gfx::Tuning& tuning = *zolt::gfx::tuning();
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"a view destroyed", [&] { on_render([&](gpu::Frame&) { texture::tex::destroy_views(*texture::tex_gpu(t)); }); }},
      {"anisotropy tuned", [&] { tuning.anisotropy.store(16); }},
      {"a level bias tuned", [&] { tuning.lod_bias.store(0.5f); }},
  };
  replay::render_context().guest.sampler_pool = samplers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    draw_frame();
    EXPECT_EQ(draw_frame(), 0u) << "found by its handle";
    c.change();
    settle();
    EXPECT_EQ(draw_frame(), 1u);
    expect_filled(kRed);
  }
  // The same within one submission, between two draws of the handle.
  const auto again = [&](std::function<void()> change) {
    return draw_frame([&] {
      change();
      replay::render_context().replay.draw_dirty = replay::kDrawDirtyAll;
      replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
    });
  };
  EXPECT_EQ(again([&] { tuning.anisotropy.store(8); }), 1u) << "anisotropy tuned between draws";
  EXPECT_EQ(again([&] { tuning.lod_bias.store(0.25f); }), 1u) << "a level bias tuned between draws";
  EXPECT_EQ(again([&] { gpu::note_destroyed_handle(reinterpret_cast<uint64_t>(texture::tex_last_sampled_view(t).view)); }), 1u)
      << "a view noted destroyed between draws";
  expect_filled(kRed);
  tuning.anisotropy.store(0);
  tuning.lod_bias.store(0.0f);
}

// One handle sampled through bindings of two shapes (a 2D and a 2D array
// view) in turn, then with the texture's views dropped: each binding gets
// the view the texture itself gives for that binding's request.
TEST_F(KeptSets, AHandleSampledThroughBindingsOfTwoShapesGetsEachItsOwnView) {
  Texture* t = sampled(kTexels, kRed, 1);
  ShaderInfo two;
  two.reflection.bindings = fs.reflection.bindings;
  shader_cache::DescriptorBinding& flat = two.reflection.bindings[1];
  shader_cache::DescriptorBinding layered = flat;
  layered.binding = 2;
  layered.arrayed = 1;
  two.reflection.bindings.push_back(layered);
  zolt::nvn::pipeline::ProgLayout layout;
  for (int i : {1, 2})
    layout.bindings.push_back({0, static_cast<uint32_t>(i), VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, &two, i, 1});
  on_render([&](gpu::Frame&) {
    guest_state();
    replay::ResolveScope scope;
    scope.arm(&layout);
    // The view the texture gives for the binding's request, asked after
    // the binding's own: asking first would leave its memo to the test.
    auto check = [&](int i, const char* when) {
      const zolt::nvn::pipeline::BindingDesc& b = layout.bindings[static_cast<size_t>(i)];
      const shader_cache::DescriptorBinding& d = two.reflection.bindings[static_cast<size_t>(b.index)];
      const replay::TexResolved& r = replay::resolve_texture(b);
      EXPECT_EQ(r.texture, t) << when;
      const VkImageView got = replay::sampled_view(b, d, r, t, false);
      EXPECT_NE(got, VK_NULL_HANDLE) << when;
      EXPECT_EQ(got, texture::tex_sampled_view(t, replay::make_request(d, r))) << when;
      return got;
    };
    const VkImageView flat_view = check(0, "2D first");
    const VkImageView layered_view = check(1, "2D array after the 2D");
    EXPECT_NE(flat_view, layered_view);
    EXPECT_EQ(check(0, "2D again"), flat_view);
    texture::tex::destroy_views(*texture::tex_gpu(t));
    check(0, "2D after the views were dropped");
    check(1, "2D array after the views were dropped");
  });
}

// A plain set is looked up by the key its bindings make one by one before
// any write: it finds the set kept from those same writes, and only that.
TEST_F(KeptSets, TheKeyMadeBeforeTheWritesFindsTheSetKeptFromThem) {
  Texture* t = sampled(kTexels, kRed);
  on_render([&](gpu::Frame&) {
    const VkDescriptorSetLayoutBinding bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = 2;
    info.pBindings = bindings;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorSetLayout(gpu::vkdev(), &info, nullptr, &layout), VK_SUCCESS);
    const VkDescriptorBufferInfo buffer{gpu::resolve_buffer(pool->address(kTint), 16).buffer, 0, 16};
    const VkDescriptorImageInfo image{texture::dummy_sampler(), texture::tex_sampled_view(t, {}),
                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    ASSERT_NE(image.imageView, VK_NULL_HANDLE);
    VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                      {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    writes[0].dstBinding = 0;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    writes[0].pBufferInfo = &buffer;
    writes[1].dstBinding = 1;
    writes[1].descriptorCount = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[1].pImageInfo = &image;
    replay::LastingSets& c = replay::render_context().replay.lasting_sets;
    bool written = false;
    const VkDescriptorSet kept = replay::lasting_set(c, layout, writes, 2, &written);
    ASSERT_TRUE(written);
    ASSERT_NE(kept, VK_NULL_HANDLE);
    struct Case {
      const char* name;
      uint64_t range;
      uint32_t image_binding;
      VkImageLayout image_layout;
      bool found;
    };
    const Case cases[] = {
        {"the same writes", 16, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, true},
        {"another range", 32, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false},
        {"the image at another binding", 16, 2, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false},
        {"the image in another layout", 16, 1, VK_IMAGE_LAYOUT_GENERAL, false},
    };
    for (const Case& k : cases) {
      replay::LastingKey key;
      key.buffer(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, {buffer.buffer, 0, k.range});
      key.image(k.image_binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                {image.sampler, image.imageView, k.image_layout});
      EXPECT_EQ(replay::lasting_set_find(c, layout, key), k.found ? kept : VK_NULL_HANDLE) << k.name;
    }
    bool again = true;
    EXPECT_EQ(replay::lasting_set(c, layout, writes, 2, &again), kept) << "the writes find it too";
    EXPECT_FALSE(again);
    vkDestroyDescriptorSetLayout(gpu::vkdev(), layout, nullptr);
  });
}

// The kept sets' table on its own: keys that share a hash and a probe
// run, keys erased from the middle of a run, and the growths past them.
TEST(KeptSetTable, EveryLiveKeyIsFoundThroughSharedHashesErasuresAndGrowth) {
  replay::LastingTable table;
  auto set_of = [](uint64_t i) { return reinterpret_cast<VkDescriptorSet>(0x1000 + i); };
  // Seven hashes for every key; a key's words differ from its
  // neighbours' in the last word only, and in length every fifth.
  auto words = [](uint64_t i) {
    std::vector<uint64_t> w{0xabcd, 3, i / 2, i};
    if (i % 5 == 0) w.push_back(i);
    return w;
  };
  auto hash = [](uint64_t i) { return i % 7; };
  std::vector<bool> live;
  auto add = [&](uint64_t i) {
    const std::vector<uint64_t> w = words(i);
    table.insert(hash(i), w.data(), w.size(), set_of(i), VK_NULL_HANDLE);
    live.resize(std::max<size_t>(live.size(), i + 1));
    live[i] = true;
  };
  auto expect_all = [&](const char* when) {
    size_t held = 0;
    for (uint64_t i = 0; i < live.size(); ++i) {
      const std::vector<uint64_t> w = words(i);
      const size_t at = table.find(hash(i), w.data(), w.size());
      if (!live[i]) {
        EXPECT_EQ(at, replay::LastingTable::kNone) << when << ": key " << i << " was erased";
        continue;
      }
      ++held;
      ASSERT_NE(at, replay::LastingTable::kNone) << when << ": key " << i;
      EXPECT_EQ(table.slots()[at].set, set_of(i)) << when << ": key " << i;
    }
    EXPECT_EQ(table.size(), held) << when;
  };
  for (uint64_t i = 0; i < 300; ++i) add(i);
  expect_all("after the first keys");
  for (uint64_t i = 0; i < 300; i += 3) {
    const std::vector<uint64_t> w = words(i);
    const size_t at = table.find(hash(i), w.data(), w.size());
    ASSERT_NE(at, replay::LastingTable::kNone) << "erasing key " << i;
    table.erase(at);
    live[i] = false;
  }
  expect_all("after erasing every third");
  for (uint64_t i = 300; i < 1500; ++i) add(i);
  expect_all("after growing past the erased");
  const std::vector<uint64_t> w = words(7);
  const std::vector<uint64_t> longer{w[0], w[1], w[2], w[3], 0};
  EXPECT_EQ(table.find(hash(7), longer.data(), longer.size()), replay::LastingTable::kNone)
      << "a key one word longer is another key";
  table.clear();
  live.assign(live.size(), false);
  expect_all("after clearing");
}

}  // namespace
}  // namespace replaytest
