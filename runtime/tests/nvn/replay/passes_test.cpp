// Passes on lavapipe, with the shim passing every command on to the driver
// and the validation layer (synchronization validation on) watching: when
// a pass opens and ends, the barriers between passes, load operations,
// render scales, the life of an attached texture, and a clear read back.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "guest/kit.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/replay_kit.h"
#include "tex_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;
namespace texture = zolt::nvn::texture;

namespace replaytest {
namespace {

using zolt::test::CmdListBuilder;
using zolt::test::TargetBytes;

constexpr int kRGBA8 = textest::kRGBA8, kDepth24S8 = textest::kDepth24S8;
// Doubles, because the shim's recorded arguments are compared as doubles.
constexpr double kLoad = VK_ATTACHMENT_LOAD_OP_LOAD, kClear = VK_ATTACHMENT_LOAD_OP_CLEAR;

class ReplayPasses : public textest::TexTest {
 protected:
  void SetUp() override {
    TexTest::SetUp();
    reset_replay();
    bring_up();
  }
  void TearDown() override {
    // The GPU goes idle before the replay state is reset, and the reset runs on the render thread,
    // where the lists are replayed. The base class comes down last, since the targets are kept
    // through it.
    gpu::finish();
    gpu::run_on_render_thread([] { reset_replay(); });
    zolt::config_clear();
    TexTest::TearDown();
  }
  // A 64x64 target (or another size) the test keeps.
  Texture* target(int format = kRGBA8, int width = 64, int height = 64) {
    return keep(textest::make_texture(textest::info2d(width, height, format), nullptr));
  }
  // Submits the lists through the render job and waits for them.
  void submit(std::initializer_list<CmdListBuilder> lists) {
    std::vector<Ref<CmdList>> refs;
    for (const CmdListBuilder& b : lists) refs.push_back(make_list(b));
    const uint64_t serial = gpu::submit(refs);
    // Waits for this submission's own serial, for ten seconds at most, so a stuck submission fails
    // the test instead of hanging it.
    ASSERT_TRUE(gpu::wait_serial(serial, 10 * nvngpu::kSecond));
    gpu::finish();
  }
  // Runs `fn` on the render thread inside a submission's begin and end.
  template <class F>
  void in_submission(F&& fn) {
    // Replays directly on the render thread instead of through submitted lists, so `fn` can look
    // at the pass state between commands. Tests call run() and ensure_pass() from inside `fn`,
    // between the begin and the end.
    on_render([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      fn(f);
      replay::replay_end_submit(f);
    });
  }
  static CmdListBuilder& bind(CmdListBuilder& b, std::initializer_list<Texture*> colours, Texture* depth = nullptr) {
    std::vector<TargetBytes> t;
    for (Texture* c : colours) t.push_back(TargetBytes{c});
    // Callers pass none, one or two colours; the default case is the depth-only binding. A null
    // `depth` leaves the pass without a depth attachment.
    switch (t.size()) {
      case 1:
        return b.render_targets(1, {t[0]}, TargetBytes{depth});
      case 2:
        return b.render_targets(2, {t[0], t[1]}, TargetBytes{depth});
      default:
        return b.render_targets(0, {}, TargetBytes{depth});
    }
  }
  // Replays one list at once on the live render context, so the targets it binds stay bound for
  // the next run() or ensure_pass() of the same submission.
  void run(const CmdListBuilder& b) { replay::run_list(replay::render_context(), *make_list(b), 0); }
};

TEST_F(ReplayPasses, TwoClearsShareOnePassThatClearsANewImageAndLoadsAnOldOne) {
  Texture* t = target();
  CmdShim shim(true);
  CmdListBuilder b;
  bind(b, {t}).clear_color(0, {1, 0, 0, 1}).clear_color(0, {0, 1, 0, 1});
  submit({b});
  // A new image has to leave its undefined layout before it is attached, hence the image barrier
  // ahead of the pass. Both clears are then recorded inside that pass, and the memory barrier
  // closes the submission.
  EXPECT_EQ(shim.names(), "ImageBarrier BeginRendering ClearAttachments ClearAttachments EndRendering MemoryBarrier");
  const auto begin = shim.of("BeginRendering");
  ASSERT_EQ(begin.size(), 1u);
  // Values 0 and 1 are the extent, 3 the number of colours, 4 and 5 the depth and stencil flags,
  // and 7 the first colour's load operation.
  EXPECT_EQ(begin[0].args, (std::vector<double>{64, 64, 1, 1, 0, 0, 1, kClear}));
  // Forgets the first submission, so what follows counts the second one alone.
  shim.clear();
  submit({b});
  ASSERT_EQ(shim.count("BeginRendering"), 1u);
  EXPECT_EQ(shim.of("BeginRendering")[0].args[7], kLoad) << "the image has content now";
}

// With pass timing on, each pass end leaves a frame-trace mark named by
// the pass's label, for the trace viewer's GPU rows.
TEST_F(ReplayPasses, APassEndMarksTheFrameTraceWithItsLabel) {
  // The process id keeps test processes that run side by side from writing to the same file.
  const std::string path = "/tmp/replay_passes_trace_" + std::to_string(getpid()) + ".txt";
  zolt::config_set("prof", "trace", path.c_str());
  zolt::config_set("prof", "trace_events", "100000");
  zolt::ft::start_from_config();
  ASSERT_TRUE(zolt::ft::on());
  // Pass timing is decided at bring-up.
  zolt::config_set("prof", "gpu_passes", "1");
  // SetUp() has already brought the device up without timing, so it must go idle, come down and
  // come up again for the setting to count.
  gpu::finish();
  gpu::tear_down();
  bring_up();
  ASSERT_TRUE(gpu::gpass_on());
  Texture* t = target();
  CmdListBuilder b;
  bind(b, {t}).clear_color(0, {1, 0, 0, 1});
  submit({b});
  // The label holds the extent, one colour target with its format number, and d0 for no depth
  // target.
  const std::string mark = "gv:pass 64x64 c1:" + std::to_string(VK_FORMAT_R8G8B8A8_UNORM) + " d0";
  auto seen = trace_events(path, {mark});
  // The trace flag is global, so it is switched off here, before the file is removed, and does not
  // stay on for later tests.
  zolt::ft::g_on.store(0);
  std::remove(path.c_str());
  EXPECT_EQ(seen[mark], std::vector<uint32_t>{0}) << "a clear draws no vertices";
}

TEST_F(ReplayPasses, ADepthReadOnlyToggleEndsThePassForAModeChange) {
  replay::RenderContext& rc = replay::render_context();
  Texture* colour = target();
  Texture* depth = target(kDepth24S8);
  CmdShim shim(true);
  in_submission([&](gpu::Frame&) {
    CmdListBuilder b;
    run(bind(b, {colour}, depth));
    ASSERT_TRUE(replay::ensure_pass(false, 0));
    // The second call finds the open pass still fits, so no end is counted. Asking for read-only
    // depth below does not fit it: one mode change, and two passes in all.
    ASSERT_TRUE(replay::ensure_pass(false, 0));
    EXPECT_EQ(rc.replay.pass_end_counts[static_cast<int>(replay::PassEnd::ModeChange)], 0u);
    ASSERT_TRUE(replay::ensure_pass(true, 0));
    EXPECT_EQ(rc.replay.pass_end_counts[static_cast<int>(replay::PassEnd::ModeChange)], 1u);
    EXPECT_TRUE(rc.replay.pass.depth_read_only);
    EXPECT_TRUE(rc.replay.pass.depth_has_stencil);
    EXPECT_EQ(rc.replay.pass.depth_format, VK_FORMAT_D24_UNORM_S8_UINT);
  });
  EXPECT_EQ(shim.count("BeginRendering"), 2u);
  const auto begins = shim.of("BeginRendering");
  EXPECT_EQ(begins[0].args[4], 1) << "depth attached";
  EXPECT_EQ(begins[0].args[5], 1) << "and its stencil with it";
}

TEST_F(ReplayPasses, ADepthOnlyPassAttachesOneViewAsDepthAndStencilAndClearsBoth) {
  Texture* depth = target(kDepth24S8);
  CmdShim shim(true);
  CmdListBuilder b;
  bind(b, {}, depth).clear_depth_stencil(0.5f, true, 7, 0xff).clear_color(0, {1, 1, 1, 1});
  submit({b});
  const auto begins = shim.of("BeginRendering");
  ASSERT_EQ(begins.size(), 1u);
  // Six values and not eight, because with no colour attached the pair that follows for each
  // colour is absent.
  EXPECT_EQ(begins[0].args, (std::vector<double>{64, 64, 1, 0, 1, 1}));
  const auto clears = shim.of("ClearAttachments");
  ASSERT_EQ(clears.size(), 1u) << "a colour clear without a colour target does nothing";
  EXPECT_EQ(clears[0].args[0], VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
}

struct BarrierCase {
  const char* name;
  const char* pass_barriers;
  bool same_again;          // the third pass attaches the first target again
  size_t barriers_between;  // full barriers before the last pass opens
};

// Three passes run in one submission. Tracked, the targets x, y, x need one barrier, before x is
// used again, and x, y, z need none; full puts one between each two passes, so x, y, z get two.
TEST_F(ReplayPasses, OnlyATargetAttachedAgainInTheSameLayoutGetsABarrier) {
  const BarrierCase cases[] = {
      {"tracked, attached again", "tracked", true, 1},
      {"tracked, other targets", "tracked", false, 0},
      {"full, other targets", "full", false, 2},
  };
  for (const BarrierCase& c : cases) {
    SCOPED_TRACE(c.name);
    gpu::run_on_render_thread([] { reset_replay(); });
    zolt::config_set("nvn", "pass_barriers", c.pass_barriers);
    Texture* x = target();
    Texture* y = target();
    Texture* z = target();
    CmdShim shim(true);
    size_t barriers = 0;
    in_submission([&](gpu::Frame&) {
      for (Texture* t : {x, y, c.same_again ? x : z}) {
        CmdListBuilder b;
        run(bind(b, {t}).clear_color(0, {0.5f, 0.5f, 0.5f, 1}));
      }
      // Taken before the submission ends, because the end adds a barrier of its own that would be
      // counted with those between the passes.
      barriers = shim.count("MemoryBarrier");
    });
    EXPECT_EQ(barriers, c.barriers_between);
    EXPECT_EQ(shim.count("MemoryBarrier"), c.barriers_between + 1) << "the submission's end makes every write visible";
    EXPECT_EQ(shim.count("BeginRendering"), 3u);
  }
}

TEST_F(ReplayPasses, TargetsOfOnePassShareTheSmallestScale) {
  replay::RenderContext& rc = replay::render_context();
  zolt::config_set("gfx", "render_scale", "0.5");
  zolt::nvn::texture::tex::reset_for_tests();
  Texture* wide = target(kRGBA8, 96, 64);     // eligible: scaled to 0.5
  Texture* square = target(kRGBA8, 64, 64);  // a power-of-two square stays at 1
  zolt::test::LogCapture log;
  float chosen = 0;
  in_submission([&](gpu::Frame&) {
    CmdListBuilder b;
    run(bind(b, {square, wide}));
    ASSERT_TRUE(replay::ensure_pass(false, 0));
    chosen = rc.replay.pass.scale;
    // The render area is the part both targets have: 48 by 32 for `wide` and 32 by 32 for `square`
    // at 0.5, so 32 by 32. At its own scale of 1, `square` could not share the pass's scale, so it
    // comes down to 0.5.
    EXPECT_EQ(rc.replay.pass.extent[0], 32u);
    EXPECT_EQ(rc.replay.pass.extent[1], 32u);
  });
  EXPECT_EQ(chosen, 0.5f);
  EXPECT_EQ(texture::tex_scale(wide), 0.5f);
  EXPECT_EQ(texture::tex_scale(square), 0.5f);
  EXPECT_EQ(log.count("a render target of the same pass cannot be scaled"), 1u);
}

TEST_F(ReplayPasses, ATargetDroppedByTheListsLivesUntilThePassEnds) {
  Ref<Texture> doomed = textest::make_texture(textest::info2d(64, 64), nullptr);
  Texture* raw = doomed.get();
  Texture* other = target();
  in_submission([&](gpu::Frame&) {
    CmdListBuilder b;
    run(bind(b, {raw}).clear_color(0, {1, 1, 1, 1}));
    textest::retire(raw);
    doomed.reset();
    CmdListBuilder rebind;
    // Binding another target replaces the list's hold on `raw` but does not end the pass on it.
    // The test has given up its own references above, so the count must be exactly 1.
    run(bind(rebind, {other}));
    EXPECT_EQ(raw->refcount.load(), 1) << "only the open pass holds it";
    // The pass gives up the last reference here, so `raw` is not read after this.
    replay::end_pass(false, replay::PassEnd::Other);
  });
}

TEST_F(ReplayPasses, AClearedTargetReadsBackAsTheClearValue) {
  Texture* t = target();
  const std::array<float, 4> value{0.2f, 0.6f, 0.8f, 1.0f};
  CmdListBuilder b;
  bind(b, {t}).clear_color(0, value);
  submit({b});
  textest::Readback back(dev(), 64 * 64 * 4);
  on_render([&](gpu::Frame& f) {
    // The pass leaves the image in another layout, and the copy to the buffer reads it as a
    // transfer source.
    texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    back.record(f.cmd, texture::tex_image(t), VK_IMAGE_ASPECT_COLOR_BIT, 0, {64, 64, 1}, 1);
  });
  const uint8_t* px = back.bytes();
  uint8_t want[4];
  // An 8-bit channel stores the value times 255, rounded: 0.2, 0.6, 0.8 and 1.0 become 51, 153,
  // 204 and 255.
  for (int i = 0; i < 4; ++i) want[i] = static_cast<uint8_t>(std::lround(value[i] * 255.0f));
  int wrong = 0;
  for (int i = 0; i < 64 * 64; ++i) wrong += std::memcmp(px + 4 * i, want, 4) != 0;
  EXPECT_EQ(wrong, 0) << "first pixel " << int(px[0]) << " " << int(px[1]) << " " << int(px[2]) << " " << int(px[3]);
}

TEST_F(ReplayPasses, TwoPassesOnOneTargetWithTrackedBarriersPassSynchronizationValidation) {
  Texture* x = target();
  Texture* y = target();
  CmdListBuilder b;
  bind(b, {x}).clear_color(0, {1, 0, 0, 1});
  bind(b, {y}).clear_color(0, {0, 1, 0, 1});
  // Comes back to `x` after `y`, so this pass loads what the first one wrote. The scissor keeps
  // the clear to a 16x16 square, which leaves the rest of the earlier content in use.
  bind(b, {x}).scissors(0, {{8, 8, 16, 16}}).clear_color(0, {0, 0, 1, 1});
  // The list goes in twice, so `x` is also used on both sides of the boundary between two lists.
  submit({b, b});
  // The fixture fails the test on any validation message.
}

}  // namespace
}  // namespace replaytest
