// 3D copies of 2D textures on lavapipe: one copy per submission however
// many draws sample it, and a copy remade when the sampled layer moves;
// and which textures a draw may take for needing nothing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/split.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/prepare.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/resolve.h"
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

class ReplayPrepare : public textest::TexTest {
 protected:
  void SetUp() override {
    TexTest::SetUp();
    reset_replay();
    bring_up();
    DescriptorBinding d;
    d.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    d.dim = 2;  // sampled as 3D
    d.meaning = shader_cache::BindingMeaning::texture;
    d.meaning_index = 0;
    d.name = "vol";
    fs.key = "00000000000000bb";
    fs.reflection.bindings = {d};
    layout.bindings = {{0, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, &fs, 0, 1}};
    layout.set_used[0] = 1;
    pool = Ref<TexturePool>::adopt(new TexturePool);
    pool->count = 1;
    pool->entries.resize(1);
  }
  void TearDown() override {
    gpu::finish();
    gpu::run_on_render_thread([] { reset_replay(); });
    zolt::config_clear();
    TexTest::TearDown();
  }
  void draw() {
    replay::ResolveScope scope;
    scope.arm(&layout);
    replay::prepare_textures(layout);
  }
  void view_from_layer(int32_t layer) {
    zolt::nvn::gpu::TextureViewInfo view = zolt::nvn::gpu::identity_view();
    view.layers_set = true;
    view.first_layer = layer;
    view.layer_count = 1;
    file_texture(*pool, 0, pool->entries[0].texture, &view);
  }

  ShaderInfo fs;
  pipeline::ProgLayout layout;
  Ref<TexturePool> pool;
};

TEST_F(ReplayPrepare, TwoDrawsMakeOneCopyAndAMovedLayerRemakesIt) {
  Texture* t = keep(textest::make_texture(textest::info2d(16, 16, textest::kRGBA8, 4), nullptr));
  t->layers = 6;
  t->info.depth = 6;
  file_texture(*pool, 0, Ref<Texture>::share(t));
  CmdShim shim(true);
  Texture* first_copy = nullptr;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    t->cpu_written.store(0);
    ASSERT_NE(texture::tex_gpu(t), nullptr);
    replay::render_context().guest.texture_pool = pool;
    view_from_layer(3);
    draw();
    first_copy = replay::vol3d_copy_for(t);
    draw();
    EXPECT_EQ(replay::vol3d_copy_for(t), first_copy);
    replay::replay_end_submit(f);
  });
  ASSERT_NE(first_copy, nullptr);
  auto copies = shim.of("CopyImage");
  ASSERT_EQ(copies.size(), 1u) << "one copy for both draws";
  EXPECT_EQ(copies[0].args[1], 3) << "of layer 3";
  shim.clear();
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    view_from_layer(1);
    draw();
    EXPECT_NE(replay::vol3d_copy_for(t), nullptr);
    replay::replay_end_submit(f);
  });
  copies = shim.of("CopyImage");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].args[1], 1) << "remade from layer 1";
}

// The replay's shutdown lets go of every 3D copy and its source: a copy
// kept past it would outlive its back end, and a later one would take its
// old serial for a copy already made.
TEST_F(ReplayPrepare, ReplayShutdownLetsGoOfThe3DCopiesAndTheirSources) {
  Texture* t = keep(textest::make_texture(textest::info2d(16, 16, textest::kRGBA8, 4), nullptr));
  file_texture(*pool, 0, Ref<Texture>::share(t));
  const int32_t before = t->refcount.load();
  Ref<Texture> copy;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    t->cpu_written.store(0);
    ASSERT_NE(texture::tex_gpu(t), nullptr);
    replay::render_context().guest.texture_pool = pool;
    draw();
    if (Texture* c = replay::vol3d_copy_for(t)) copy = Ref<Texture>::share(c);
    replay::replay_end_submit(f);
  });
  ASSERT_TRUE(copy);
  EXPECT_GT(t->refcount.load(), before) << "the copy holds its source";
  gpu::finish();
  gpu::run_on_render_thread([] { replay::replay_shutdown(); });
  EXPECT_EQ(t->refcount.load(), before);
  EXPECT_EQ(copy->refcount.load(), 1) << "only this test holds the copy";
  EXPECT_TRUE(replay::render_context().replay.vol3d_copies.empty());
}

// The shortcut a draw takes over its textures holds only where preparing
// them, asking whether they are the depth target and scanning them for
// feedback would each find nothing: a texture that needs an upload, is a
// target or is sampled as 3D is never taken for settled.
TEST_F(ReplayPrepare, OnlyACurrentPlainTextureThatIsNoTargetIsTakenForSettled) {
  struct Case {
    const char* name;
    uint8_t dim;  // of the sampler
    bool written, colour_target, depth_target;
    bool settled;
  } cases[] = {
      {"current 2D texture", 1, false, false, false, true},
      {"written by the CPU", 1, true, false, false, false},
      {"the colour target", 1, false, true, false, false},
      {"the depth target", 1, false, false, true, false},
      {"sampled as 3D", 2, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.reflection.bindings[0].dim = c.dim;
    Texture* t = keep(textest::make_texture(textest::info2d(16, 16), nullptr));
    file_texture(*pool, 0, Ref<Texture>::share(t));
    gpu::run_frame_sync([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      replay::RenderContext& rc = replay::render_context();
      rc.guest.texture_pool = pool;
      ASSERT_NE(texture::tex_gpu(t), nullptr);
      texture::tex_ensure_current(t, f);
      texture::tex_transition(t, f, texture::tex_sampled_layout(t));
      if (c.written) texture::mark_texture_cpu_dirty(t);
      rc.guest.color_count = c.colour_target ? 1 : 0;
      rc.guest.color_textures[0] = c.colour_target ? Ref<Texture>::share(t) : Ref<Texture>{};
      rc.guest.depth_texture = c.depth_target ? Ref<Texture>::share(t) : Ref<Texture>{};
      replay::ResolveScope scope;
      scope.arm(&layout);
      EXPECT_EQ(replay::textures_settled(layout), c.settled);
      rc.guest.color_count = 0;
      rc.guest.color_textures[0].reset();
      rc.guest.depth_texture.reset();
      replay::replay_end_submit(f);
    });
  }
}


// Each render-split counter a draw's texture work raises, read after a
// draw that must raise it; the draw count itself never moves here, since
// nothing is drawn.
TEST_F(ReplayPrepare, ADrawRaisesEachRenderSplitCounterOfItsTextureWork) {
  constexpr int kDraws = 0, kBarriers = 4, kResolves = 12, kFromArray = 13, kGpuWrote = 16, kVol3d = 20;
  struct Case {
    const char* name;
    uint8_t dim;        // of the sampler: 2 samples as 3D
    bool written;       // by the CPU before the draw
    bool wrote_memory;  // the draw writes memory on the GPU
    int slot;
  } cases[] = {
      {"barriers of the texture's upload and transition", 1, true, false, kBarriers},
      {"barriers of a transition alone", 1, false, false, kBarriers},
      {"texture resolves", 1, false, false, kResolves},
      {"textures taken from the draw's array", 1, false, false, kFromArray},
      {"epoch bumps of a GPU write", 1, false, true, kGpuWrote},
      {"epoch bumps of a 3D copy", 2, false, false, kVol3d},
  };
  zolt::ft::g_split_on.store(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.reflection.bindings[0].dim = c.dim;
    Texture* t = keep(textest::make_texture(textest::info2d(16, 16, textest::kRGBA8, 1), nullptr));
    file_texture(*pool, 0, Ref<Texture>::share(t));
    uint64_t before[zolt::ft::kSplitCounters] = {}, after[zolt::ft::kSplitCounters] = {};
    gpu::run_frame_sync([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      replay::render_context().guest.texture_pool = pool;
      ASSERT_NE(texture::tex_gpu(t), nullptr);
      if (c.written) texture::mark_texture_cpu_dirty(t);
      std::copy(std::begin(zolt::ft::g_split_cnt), std::end(zolt::ft::g_split_cnt), before);
      {
        replay::ResolveScope scope;
        scope.arm(&layout);
        replay::prepare_textures(layout);
        // The descriptor building asks for the same binding again.
        EXPECT_EQ(replay::resolve_texture(layout.bindings[0]).texture, t);
        if (c.wrote_memory) replay::gpu_wrote(0x7100000000ull, 64, 5);
      }
      std::copy(std::begin(zolt::ft::g_split_cnt), std::end(zolt::ft::g_split_cnt), after);
      replay::replay_end_submit(f);
    });
    EXPECT_GE(after[c.slot], before[c.slot] + 1);
    EXPECT_EQ(after[kDraws], before[kDraws]);
  }
  zolt::ft::g_split_on.store(0);
}

// The frame trace marks a CPU-written texture where a draw takes it, by how
// the shader names it: bound, or read from a uniform buffer.
TEST_F(ReplayPrepare, ACpuWrittenTextureIsMarkedByHowTheDrawBindsIt) {
  const std::string path = "/tmp/replay_prepare_trace_" + std::to_string(getpid()) + ".txt";
  zolt::config_set("prof", "trace", path.c_str());
  zolt::config_set("prof", "trace_events", "100000");
  zolt::ft::start_from_config();
  ASSERT_TRUE(zolt::ft::on());
  fs.reflection.bindings[0].dim = 1;
  uint32_t words[4] = {0, 0, 0, 0};  // handle 0: entry 0 of both pools
  struct Case {
    BindingMeaning meaning;
    const char* mark;
  } cases[] = {{BindingMeaning::texture, "tx.dirty_bind"}, {BindingMeaning::texture_in_buffer, "tx.dirty_uniform"}};
  std::map<std::string, uint32_t> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    fs.reflection.bindings[0].meaning = c.meaning;
    fs.reflection.bindings[0].cb_index = 3;
    fs.reflection.bindings[0].cb_offset = 2;
    Texture* t = keep(textest::make_texture(textest::info2d(16, 16, textest::kRGBA8, 1), nullptr));
    ids[c.mark] = t->id;
    file_texture(*pool, 0, Ref<Texture>::share(t));
    gpu::run_frame_sync([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      replay::RenderContext& rc = replay::render_context();
      rc.guest.texture_pool = pool;
      rc.guest.uniform_buffers[1][0] = {reinterpret_cast<uint64_t>(words), sizeof words};
      ASSERT_NE(texture::tex_gpu(t), nullptr);
      texture::mark_texture_cpu_dirty(t);
      draw();
      rc.guest.uniform_buffers[1][0] = {};
      replay::replay_end_submit(f);
    });
  }
  std::map<std::string, std::vector<uint32_t>> seen = trace_events(path, {"tx.dirty_bind", "tx.dirty_uniform"});
  zolt::ft::g_on.store(0);
  std::remove(path.c_str());
  EXPECT_EQ(seen["tx.dirty_bind"], std::vector<uint32_t>{ids["tx.dirty_bind"]});
  EXPECT_EQ(seen["tx.dirty_uniform"], std::vector<uint32_t>{ids["tx.dirty_uniform"]});
}

}  // namespace
}  // namespace replaytest
