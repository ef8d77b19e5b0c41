// Draws that sample their own colour target, on lavapipe: the loop layout
// and the clone copies give the picture the test computes, the slots a
// loop attaches, clones refreshed only for the levels the view reads and
// that were written since, and the sweep of unused clones.
#include <cmath>

#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/unsupported.h"
#include "nvn/replay/feedback.h"
#include "ops_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace replay = zolt::nvn::replay;
namespace texture = zolt::nvn::texture;

namespace opstest {
namespace {

// Adds two sampling shaders and a one-texture pool to the ops fixture. The pool is a member, so it
// stays referenced after sample() returns, until the next call replaces it.
class ReplayFeedback : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    fb = sampling_shader("fb.frag", "00000000000000f1");
    lod = sampling_shader("lod.frag", "00000000000000f2");
  }
  // Samples `t` (through pool entry 1, with `view` when given).
  void sample(Texture* t, const zolt::nvn::gpu::TextureViewInfo* view = nullptr) {
    replay::RenderContext& rc = replay::render_context();
    textures = texture_pool(t, view);
    rc.guest.texture_pool = textures;
    rc.guest.texture_handles[1][0] = 1;
  }
  ShaderInfo fb, lod;
  Ref<zolt::nvn::gpu::TexturePool> textures;
};

// Rounds to the nearest value instead of cutting off: 0.5 gives 127.5 and so 128.
uint8_t unorm(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Two draws of blue into the top-left quarter of a red target, each
// reading the pixel it writes: half of what the last draw left.
std::vector<Rgba> expected_picture() {
  const Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  std::vector<Rgba> want(kSize * kSize, red);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Starting from red, the first draw leaves 128 in red and 128 in blue. The second reads that
      // back and gives 64 in red and about 191.5 in blue. If it read the original red instead, the
      // pixel would stay at 128 and 128, so two draws show whether the later one sees the earlier
      // one's result.
      Rgba p = red;
      for (int draw = 0; draw < 2; ++draw)
        for (int i = 0; i < 4; ++i) p[i] = unorm(p[i] / 255.0 * 0.5 + blue[i] / 255.0 * 0.5);
      want[y * kSize + x] = p;
    }
  }
  return want;
}

TEST_F(ReplayFeedback, TheLoopLayoutAndTheCopiesGiveThePictureTheTestComputes) {
  const std::vector<Rgba> want = expected_picture();
  rect_vertices(0, 0, 0, 32, 32, Rgba{0, 0, 255, 255});
  std::vector<Rgba> pictures[2];
  const char* modes[2] = {"auto", "off"};
  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE(modes[m]);
    // Starts each mode from fresh replay state, so the second cannot use images or clones left by
    // the first.
    gpu::run_on_render_thread([] { replaytest::reset_replay(); });
    zolt::config_set("nvn", "feedback_loop", modes[m]);
    // A device without the loop layout takes the copy path in "auto" too. The test then runs that
    // path twice and expects its counts both times.
    const bool loop = m == 0 && dev().feedback_loop_layout;
    CmdShim shim(true);
    uint8_t masks[2] = {};
    submission([&] {
      program(&fb);
      sample(target);
      CmdListBuilder b;
      b.render_targets(1, {TargetBytes{target}}).clear_color(0, {1, 0, 0, 1});
      run(b);
      // Each draw runs as its own command list, with the mask read right after it, so the second
      // draw is checked as well as the first.
      for (uint8_t& mask : masks) {
        CmdListBuilder d;
        draw_arrays(d, kTriangles, 0, 6);
        run(d);
        mask = replay::render_context().replay.pass.feedback_mask;
      }
    });
    EXPECT_EQ(masks[0], loop ? 1 : 0);
    EXPECT_EQ(masks[1], loop ? 1 : 0);
    // The loop remakes the image once with feedback-loop usage, copying it;
    // the copies refresh the clone for each draw.
    EXPECT_EQ(shim.count("CopyImage"), loop ? 1u : 2u);
    // A clone exists exactly when the loop was not used; having one in loop mode would mean a copy
    // was made for nothing.
    EXPECT_EQ(replay::detail::fb_clone_of(target) != nullptr, !loop);
    pictures[m] = pixels();
    int wrong = 0;
    for (int i = 0; i < kSize * kSize; ++i) {
      for (int c = 0; c < 4; ++c) {
        // The difference is tested first, so wrong counts bad channels only, and just the first
        // five are reported. One step of rounding is allowed.
        if (std::abs(pictures[m][i][c] - want[i][c]) > 1 && wrong++ < 5)
          ADD_FAILURE() << "pixel " << i % kSize << "," << i / kSize << " channel " << c << ": "
                        << int(pictures[m][i][c]) << " want " << int(want[i][c]);
      }
    }
  }
  // Stricter than the check against the computed picture: the two modes may each be off by 1 from
  // it, but not from each other.
  EXPECT_EQ(pictures[0], pictures[1]) << "both ways give the same pixels";
}

TEST_F(ReplayFeedback, ATargetBoundToSlotsZeroAndTwoIsLoopedInBoth) {
  replay::RenderContext& rc = replay::render_context();
  if (!dev().feedback_loop_layout) GTEST_SKIP() << "the device has no attachment feedback loops";
  Texture* other = keep(textest::make_texture(info(kSize, kSize), nullptr));
  rect_vertices(0, 0, 0, 32, 32, Rgba{0, 0, 255, 255});
  uint8_t mask = 0;
  submission([&] {
    program(&fb);
    // Slots 1 and 2 need their channels enabled here; slot 0 is used as the fixture leaves it.
    rc.guest.channel_masks.mask[1] = rc.guest.channel_masks.mask[2] = 0xf;
    sample(target);
    CmdListBuilder b;
    b.render_targets(3, {TargetBytes{target}, TargetBytes{other}, TargetBytes{target}});
    draw_arrays(b, kTriangles, 0, 6);
    run(b);
    mask = rc.replay.pass.feedback_mask;
  });
  // Bits 0 and 2 are the two slots that hold the sampled target. Bit 1 stays clear, as the texture
  // there is not sampled.
  EXPECT_EQ(mask, 0b101);
}

TEST_F(ReplayFeedback, ClonesCopyOnlyTheViewsLevelsWrittenSinceTheLastCopy) {
  replay::RenderContext& rc = replay::render_context();
  zolt::config_set("nvn", "feedback_loop", "off");
  auto ti = info(kSize, kSize);
  ti.levels = 6;
  Texture* t = keep(textest::make_texture(ti, nullptr));
  zolt::nvn::gpu::TextureViewInfo view = zolt::nvn::gpu::identity_view();
  view.levels_set = true;
  view.base_level = 2;
  // The view covers levels 2 and 3 of the six.
  view.level_count = 2;
  rect_vertices(0, 0, 0, 32, 32, Rgba{0, 0, 255, 255});
  struct Step {
    const char* name;
    int write_level;  // -1 every level, -2 none
    size_t regions;   // 0: no copy
  };
  // The order matters, as each step starts from the clone the one before left. The draws also
  // render into the texture, and the 0 of the second step shows that this does not count as
  // writing levels 2 or 3.
  const Step selective[] = {
      {"both written", -1, 2},
      {"nothing written", -2, 0},
      {"level 3 written", 3, 1},
      {"level 1, outside the view, written", 1, 0},
  };
  // With "off" all six levels are copied for each submission, whatever the view reads and whether
  // or not anything was written.
  const Step whole[] = {{"first", -1, 6}, {"nothing written", -2, 6}};
  for (const char* levels : {"auto", "off"}) {
    SCOPED_TRACE(levels);
    gpu::run_on_render_thread([] { replaytest::reset_replay(); });
    zolt::config_set("nvn", "feedback_copy_levels", levels);
    const bool sel = std::string(levels) == "auto";
    const Step* steps = sel ? selective : whole;
    const size_t count = sel ? std::size(selective) : std::size(whole);
    for (size_t i = 0; i < count; ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE(s.name);
      CmdShim shim(true);
      const uint64_t epoch_before = rc.replay.set_epoch;
      on_render([&](gpu::Frame& f) {
        replay::replay_begin_submit(f);
        if (s.write_level != -2) texture::tex_gpu(t);
        // A write level of -1 is passed on as it is and marks all levels.
        if (s.write_level != -2) texture::tex_mark_gpu_written(t, s.write_level);
        program(&lod);
        sample(t, &view);
        CmdListBuilder b;
        b.render_targets(1, {TargetBytes{t}});
        draw_arrays(b, kTriangles, 0, 6);
        run(b);
        EXPECT_EQ(rc.replay.fb_subst.size(), 1u) << "the clone is sampled, copied or not";
        replay::replay_end_submit(f);
      });
      const auto copies = shim.of("CopyImage");
      if (s.regions == 0) {
        EXPECT_TRUE(copies.empty());
      } else {
        ASSERT_EQ(copies.size(), 1u);
        // Argument 0 is the number of regions: the levels go into one copy command, not one each.
        EXPECT_EQ(copies[0].args[0], static_cast<double>(s.regions));
      }
      // The epoch has to grow even in the steps that copy nothing.
      EXPECT_GT(rc.replay.set_epoch, epoch_before);
    }
  }
}

TEST_F(ReplayFeedback, CloneSweepsTakeClonesUnusedForMoreThan600Submissions) {
  replay::RenderContext& rc = replay::render_context();
  zolt::config_set("nvn", "feedback_loop", "off");
  rect_vertices(0, 0, 0, 32, 32, Rgba{0, 0, 255, 255});
  Texture* kept = keep(textest::make_texture(info(kSize, kSize), nullptr));
  for (Texture* t : {target, kept}) {
    submission([&] {
      program(&fb);
      sample(t);
      CmdListBuilder b;
      b.render_targets(1, {TargetBytes{t}});
      draw_arrays(b, kTriangles, 0, 6);
      run(b);
    });
  }
  ASSERT_NE(replay::detail::fb_clone_of(target), nullptr);
  ASSERT_NE(replay::detail::fb_clone_of(kept), nullptr);
  gpu::run_on_render_thread([&] {
    // Sets the last use by hand instead of running hundreds of submissions. At submission 1280 the
    // first clone has been unused for 700, over the limit of 600, and the second for 500, so only
    // the first goes.
    replay::detail::fb_clone_used(target, 1280 - 700);
    replay::detail::fb_clone_used(kept, 1280 - 500);
    replay::fb_sweep(1280);
  });
  EXPECT_EQ(replay::detail::fb_clone_of(target), nullptr);
  EXPECT_NE(replay::detail::fb_clone_of(kept), nullptr);
  EXPECT_EQ(rc.replay.fb_clone_count, 1);
  EXPECT_TRUE(rc.replay.fb_subst.empty());
}

TEST_F(ReplayFeedback, AMultisampledTargetThatIsSampledIsLeftAsItIs) {
  auto ti = info(kSize, kSize, kRGBA8, 5);
  ti.samples = 4;
  Texture* ms = keep(textest::make_texture(ti, nullptr));
  for (const char* mode : {"auto", "off"}) {
    SCOPED_TRACE(mode);
    gpu::run_on_render_thread([] { replaytest::reset_replay(); });
    zolt::config_set("nvn", "feedback_loop", mode);
    // Starts as 0xff so that a scan that never ran, for instance because the layout was null and
    // the assertion left the lambda, cannot pass for a result of 0.
    uint8_t mask = 0xff;
    CmdShim shim(true);
    submission([&] {
      program(&fb);
      sample(ms);
      CmdListBuilder b;
      b.render_targets(1, {TargetBytes{ms}});
      // The list binds the target but draws nothing; the scan is called directly on the program's
      // layout below.
      run(b);
      const pipeline::ProgLayout* layout = pipeline::prog_layout({&vs, &fb, nullptr, nullptr, nullptr, nullptr});
      ASSERT_NE(layout, nullptr);
      mask = replay::feedback_scan(*layout);
    });
    EXPECT_EQ(mask, 0);
    // The texture must get neither a loop nor a clone in either mode: no substitute is sampled and
    // nothing is copied.
    EXPECT_TRUE(replay::render_context().replay.fb_subst.empty());
    EXPECT_EQ(replay::detail::fb_clone_of(ms), nullptr);
    EXPECT_EQ(shim.count("CopyImage"), 0u);
  }
}

}  // namespace
}  // namespace opstest
