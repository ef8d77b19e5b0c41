// The camera from the game's blocks: which blocks are cameras, the matrix
// arithmetic on known matrices, the scene block finder and the Halton
// jitter put into either kind of block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "camera_kit.h"

namespace temporaltest {
namespace {

// Probes the limits of what parses as a camera. A squared row length of 1.01 still passes as rigid
// and 1.03 does not; a negative P(0,0) is refused while a negative P(1,1) is accepted. The view
// ends at float 67, so 67 floats lack its last element.
TEST(CameraBlock, RecognisesOnlyRigidViewsAndPerspectiveProjections) {
  struct Case {
    const char* name;
    double p32, p00, p11, row0_length2;
    size_t words;
    int nan_at;  // -1: none
    bool parses;
  };
  const Case cases[] = {
      {"identity view, P(3,2) -1", -1, 1, 1, 1, 68, -1, true},
      {"P(3,2) -1.02", -1.02, 1, 1, 1, 68, -1, false},
      {"view row squared length 1.03", -1, 1, 1, 1.03, 68, -1, false},
      {"view row squared length 1.01", -1, 1, 1, 1.01, 68, -1, true},
      {"mirrored x", -1, -1, 1, 1, 68, -1, false},
      {"flipped y", -1, 1, -1, 1, 68, -1, true},
      {"a NaN in the view", -1, 1, 1, 1, 68, 60, false},
      {"a NaN in the view-projection", -1, 1, 1, 1, 68, 3, false},
      {"67 floats", -1, 1, 1, 1, 67, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ex::M4 p = perspective(1, 1, 0.1, 100);
    p.at(3, 2) = c.p32;
    p.at(0, 0) = c.p00;
    p.at(1, 1) = c.p11;
    ex::M4 v = ex::M4::identity();
    // The square root makes the dot product of row 0 with itself come out as row0_length2, the
    // quantity the case names give.
    v.at(0, 0) = std::sqrt(c.row0_length2);
    std::vector<uint32_t> block = camera_block(p, v, c.words);
    // The NaN goes in after camera_block has multiplied the matrices, so a single float is spoilt.
    // Put into the view beforehand, it would spread into the view-projection and the two NaN cases
    // would no longer be separate.
    if (c.nan_at >= 0) block[c.nan_at] = std::bit_cast<uint32_t>(std::numeric_limits<float>::quiet_NaN());
    ex::Camera cam;
    EXPECT_EQ(ex::parse_camera(block.data(), block.size(), cam), c.parses);
    EXPECT_EQ(ex::temporal_is_camera_block(block.data(), block.size()), c.parses);
  }
  EXPECT_FALSE(ex::temporal_is_camera_block(nullptr, 68));
}

// The block holds the view-projection and the view but no projection of its own, so the projection
// fields checked here have to be recovered by taking the view back out of the product.
TEST(CameraBlock, DerivesPositionAxesJitterAndTheProjectionWithoutJitter) {
  ex::M4 p = perspective(1.5, 16.0 / 9, 0.5, 500);
  p.at(0, 2) = 0.002;  // the game's own jitter: NDC offset -0.002 (P(3,2) is -1)
  p.at(1, 2) = -0.004;
  // With a yaw the view's translation column is not the negated position: its x is -10 cos 0.3 -
  // 30 sin 0.3, about -18.4. The position comes out as 10 only if the rotation is undone too.
  const ex::M4 v = view_at(10, 2, -30, 0.3);
  const std::vector<uint32_t> block = camera_block(p, v);
  ex::Camera cam;
  ASSERT_TRUE(ex::parse_camera(block.data(), block.size(), cam));
  EXPECT_NEAR(cam.position[0], 10, 1e-4);
  EXPECT_NEAR(cam.position[1], 2, 1e-4);
  EXPECT_NEAR(cam.position[2], -30, 1e-4);
  // The offset is the third column over P(3,2): 0.002 / -1 is -0.002, and below it -0.004 / -1 is
  // 0.004.
  EXPECT_NEAR(cam.jitter_ndc[0], -0.002, 1e-6);
  EXPECT_NEAR(cam.jitter_ndc[1], 0.004, 1e-6);
  EXPECT_EQ(cam.w_sign, -1);
  // Looking down -z turned by the yaw: forward is minus the view's row 2.
  EXPECT_NEAR(cam.forward[0], -std::sin(0.3), 1e-6);
  EXPECT_NEAR(cam.forward[2], -std::cos(0.3), 1e-6);
  EXPECT_NEAR(cam.projection_unjittered.at(0, 2), 0, 1e-6);
  EXPECT_NEAR(cam.projection_unjittered.at(1, 2), 0, 1e-6);
  EXPECT_NEAR(cam.projection_unjittered.at(0, 0), 1.5 * 9 / 16, 1e-6);
  EXPECT_NEAR(cam.p23, p.at(2, 3), 1e-4);
}

// A camera that stands still keeps its view while the jitter moves the
// projection: the view's inverse comes from the camera before, and the
// camera parsed so must be the one parsed afresh, to the bit.
TEST(CameraBlock, AViewInverseIsLentOnlyByTheSameViewAndGivesTheSameCamera) {
  const ex::M4 p = perspective(1.2, 16.0 / 9, 0.1, 500);
  const std::vector<uint32_t> first = camera_block(p, view_at(3, 1, -2, 0.4));
  ex::Camera before;
  ASSERT_TRUE(ex::parse_camera(first.data(), first.size(), before));
  struct Case {
    const char* name;
    ex::M4 view;
    double jitter;
  };
  // The first case may borrow the inverse. The other two change just the translation or just the
  // rotation, so a comparison that skipped either part would lend a stale inverse; "moved" would
  // then come out at x 3 and not 3.5.
  const Case cases[] = {
      {"the same view, a new jitter", view_at(3, 1, -2, 0.4), 0.003},
      {"moved", view_at(3.5, 1, -2, 0.4), 0.003},
      {"turned", view_at(3, 1, -2, 0.45), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ex::M4 jittered = p;
    jittered.at(0, 2) = c.jitter;
    const std::vector<uint32_t> block = camera_block(jittered, c.view);
    ex::Camera fresh, lent;
    ASSERT_TRUE(ex::parse_camera(block.data(), block.size(), fresh));
    ASSERT_TRUE(ex::parse_camera(block.data(), block.size(), lent, &before));
    // Compares the whole object byte by byte, so a field added to Camera takes part without a
    // change here, and a result that differs in rounding alone fails.
    EXPECT_EQ(std::memcmp(&fresh, &lent, sizeof fresh), 0);
  }
}

TEST(Matrices, ProductAndInverseOfKnownMatrices) {
  ex::M4 a, b;
  // Storage is column by column, so row 0 of a is 1, 5, 9, 13 and column 0 of b is -2, -1, 0, 1.
  for (int i = 0; i < 16; ++i) a.m[i] = i + 1, b.m[i] = (i % 5) - 2;
  // (a*b)(r, c) by the textbook sum, written out for two elements.
  const ex::M4 ab = ex::mul(a, b);
  // The sum is 6. With the operands swapped the element would be 5, so this also fixes the order
  // of the product.
  EXPECT_DOUBLE_EQ(ab.at(0, 0), 1 * -2 + 5 * -1 + 9 * 0 + 13 * 1);
  EXPECT_DOUBLE_EQ(ab.at(2, 3), 3 * 0 + 7 * 1 + 11 * 2 + 15 * -2);

  // A permutation times a scale and a translation: needs pivoting, and its
  // inverse is known in closed form.
  ex::M4 m;
  // As equations: x' = 4y + 3, y' = 2x, z' = 0.5z. Solved back, x = 0.5y' and y = 0.25x' - 0.75,
  // which are the entries of `want`. The zero at (0, 0) is what forces a row exchange.
  m.at(1, 0) = 2;
  m.at(0, 1) = 4;
  m.at(2, 2) = 0.5;
  m.at(3, 3) = 1;
  m.at(0, 3) = 3;
  ex::M4 inv;
  ASSERT_TRUE(ex::inverse(m, inv));
  ex::M4 want;
  want.at(0, 1) = 0.5;
  want.at(1, 0) = 0.25;
  want.at(1, 3) = -0.75;
  want.at(2, 2) = 2;
  want.at(3, 3) = 1;
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(inv.m[i], want.m[i], 1e-15) << i;

  // The limit for calling a matrix singular lies between 1e-301 and 1e-299. On refusal the output
  // must keep its old contents, which the 42 shows.
  ex::M4 tiny = ex::M4::identity();
  tiny.at(0, 0) = 1e-301;
  ex::M4 untouched;
  untouched.m[7] = 42;
  EXPECT_FALSE(ex::inverse(tiny, untouched));
  EXPECT_EQ(untouched.m[7], 42);
  tiny.at(0, 0) = 1e-299;
  EXPECT_TRUE(ex::inverse(tiny, untouched));
}

TEST(SceneBlock, FindsTheViewProjectionAtFloatZeroOrFour) {
  const ex::M4 vp = ex::mul(perspective(1, 1, 0.1, 100), view_at(1, 2, 3, 0.5));
  auto block_at = [&](size_t first, size_t words) {
    // Filling with 7.0 means that in the float 4 cases the finder must turn down a window at float
    // 0 that starts with four sevens.
    std::vector<uint32_t> b(words, std::bit_cast<uint32_t>(7.0f));
    for (int i = 0; i < 16 && first + i < words; ++i) b[first + i] = std::bit_cast<uint32_t>(static_cast<float>(vp.m[i]));
    return b;
  };
  struct Case {
    const char* name;
    size_t first, words;
    int offset;
  };
  // The offset is in bytes: float 4 is byte 16. A matrix there needs 4 + 16 = 20 words, so 19
  // words give -1.
  const Case cases[] = {
      {"at float 0", 0, 16, 0},
      {"at float 4, 20 words", 4, 20, 16},
      {"at float 4, 19 words", 4, 19, -1},
      {"15 words", 0, 15, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> b = block_at(c.first, c.words);
    EXPECT_EQ(ex::temporal_scene_vp_offset(b.data(), b.size()), c.offset);
  }
  EXPECT_EQ(ex::temporal_scene_vp_offset(nullptr, 20), -1);
}

TEST(Jitter, HaltonPhasesGoIntoCameraBlocksOfAtLeastSixteenPixels) {
  // The phase count is set apart from the jitter calls and stays in force, so both Jitter tests
  // set it first and do not depend on their order.
  ex::temporal_set_jitter_phases(8);
  const ex::M4 p = perspective(1, 1, 0.1, 100), v = view_at(0, 0, 5);
  const std::vector<uint32_t> original = camera_block(p, v);
  struct Case {
    const char* name;
    uint32_t width, height;
    bool injects;
  };
  const Case cases[] = {{"15 wide", 15, 64, false}, {"16 wide and high", 16, 16, true}, {"15 high", 64, 15, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> block = original;
    EXPECT_EQ(ex::temporal_jitter_block(block.data(), block.size(), c.width, c.height, 8), c.injects);
    if (!c.injects) {
      EXPECT_EQ(block, original);
      continue;
    }
    // Frame 8 of 8 phases is i = 1: (0.5, 1/3), so dx 0, dy (2/3 - 1) / height.
    const double dy = (2.0 / 3 - 1) / c.height;
    // Element 3 of a column feeds clip w. Adding dy * w to the y element turns y / w into y / w +
    // dy after the divide, the same shift at any depth.
    for (int col = 0; col < 4; ++col) {
      const double w = word(original, 4 * col + 3);
      EXPECT_FLOAT_EQ(word(block, 4 * col + 0), word(original, 4 * col + 0));
      EXPECT_FLOAT_EQ(word(block, 4 * col + 1), static_cast<float>(word(original, 4 * col + 1) + dy * w));
    }
    for (size_t i = 16; i < 68; ++i) EXPECT_EQ(block[i], original[i]);
  }

  // A projection the game already jitters is left alone.
  ex::M4 jittered = p;
  jittered.at(0, 2) = 0.001;
  std::vector<uint32_t> game = camera_block(jittered, v);
  const std::vector<uint32_t> before = game;
  // The target is large enough here, so the refusal comes from the 0.001 already in the
  // projection.
  EXPECT_FALSE(ex::temporal_jitter_block(game.data(), game.size(), 1280, 720, 3));
  EXPECT_EQ(game, before);
}

TEST(Jitter, PhaseCountZeroUsesTheFrameItselfAndSceneBlocksTakeTheSameOffset) {
  ex::temporal_set_jitter_phases(0);
  // Starting from 1 shows that the exact 0 below was written by the call.
  double dx = 1, dy = 1;
  ex::temporal_frame_jitter(100, 50, 0, &dx, &dy);
  EXPECT_DOUBLE_EQ(dx, 0);
  EXPECT_NEAR(dy, (2.0 / 3 - 1) / 50, 1e-15);
  ex::temporal_frame_jitter(100, 50, 1, &dx, &dy);  // i = 2: 0.25, 2/3
  EXPECT_NEAR(dx, (0.5 - 1) / 100, 1e-15);
  EXPECT_NEAR(dy, (4.0 / 3 - 1) / 50, 1e-15);

  const ex::M4 vp = ex::mul(perspective(1, 1, 0.1, 100), view_at(1, 2, 3));
  std::vector<uint32_t> scene(20, 0);
  for (int i = 0; i < 16; ++i) scene[4 + i] = std::bit_cast<uint32_t>(static_cast<float>(vp.m[i]));
  const std::vector<uint32_t> before = scene;
  // Size and frame must match the last temporal_frame_jitter call, because the loop below uses the
  // dx and dy it left behind.
  ASSERT_TRUE(ex::temporal_jitter_scene_block(scene.data(), scene.size(), 100, 50, 1));
  for (int col = 0; col < 4; ++col) {
    const double w = word(before, 4 + 4 * col + 3);
    EXPECT_FLOAT_EQ(word(scene, 4 + 4 * col), static_cast<float>(word(before, 4 + 4 * col) + dx * w));
    EXPECT_FLOAT_EQ(word(scene, 4 + 4 * col + 1), static_cast<float>(word(before, 4 + 4 * col + 1) + dy * w));
  }
  std::vector<uint32_t> small = before;
  EXPECT_FALSE(ex::temporal_jitter_scene_block(small.data(), small.size(), 15, 50, 1));
}

}  // namespace
}  // namespace temporaltest
