// Dynamic state: the viewports and scissors a pass gets (scaled, clamped,
// flipped), the winding, primitive restart by index type, read-only depth,
// and coalescing of unchanged values.
#include <functional>

#include "nvn/replay/unsupported.h"
#include "nvn/replay/replay_kit.h"

namespace replay = zolt::nvn::replay;

namespace replaytest {
namespace {

// Bits of the group mask that set_dynamic_state takes. kAll sets the low nine, which include the
// four named here.
constexpr uint32_t kViewportsScissors = 0x08, kRaster = 0x10, kDepth = 0x20, kStencil = 0x40, kAll = 0x1ff;

// Calls set_dynamic_state directly, with no pipeline or real pass, and reads back from the shim
// what was recorded. The render context is global, so it is reset both before and after each test.
class ReplayDynamicState : public ::testing::Test {
 protected:
  void SetUp() override {
    replay::RenderContext& rc = replay::render_context();
    reset_replay();
    rc.replay.cur_frame = &host.frame;
    rc.replay.pass.extent[0] = 64;
    rc.replay.pass.extent[1] = 64;
  }
  void TearDown() override { reset_replay(); }
  // The restart cases below show the index types: 0 is 8-bit, 1 is 16-bit and 2 is 32-bit. The
  // type matters for primitive restart, so most tests leave it at the default.
  void draw(uint32_t groups, bool indexed = false, int32_t index_type = 1) {
    replay::set_dynamic_state(groups, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, indexed, index_type);
  }
  HostFrame host;
  CmdShim shim{false};
};

struct RectCase {
  const char* name;
  // Runs after the loop has reset the state, so a case sets only what differs from the defaults.
  std::function<void()> setup;
  // Compared whole with the numbers the shim recorded. The count comes once and each further
  // rectangle adds its own numbers, so two viewports make 13 values and two scissors 9.
  std::vector<double> viewport;  // count, then x, y, w, h, min, max
  std::vector<double> scissor;   // count, then x, y, w, h
};

TEST_F(ReplayDynamicState, ViewportsAndScissorsFitThePass) {
  replay::RenderContext& rc = replay::render_context();
  const RectCase cases[] = {
      {"none set: one of each over the pass", [] {}, {1, 0, 0, 64, 64, 0, 1}, {1, 0, 0, 64, 64}},
      {"scale 0.5 scissor x 3 width 5 gives 1 and 3",
       [] {
         // The edges 3 and 8 scale to 1.5 and 4. The left one goes down to 1, so the width is 4 -
         // 1 = 3; rounding the width 2.5 down would lose a covered column. The default viewport is
         // not scaled, as it already has the size of the pass.
         replay::render_context().replay.pass.scale = 0.5f;
         replay::render_context().guest.scissor_count = 1;
         replay::render_context().guest.scissors[0][0] = 3, replay::render_context().guest.scissors[0][1] = 0,
         replay::render_context().guest.scissors[0][2] = 5, replay::render_context().guest.scissors[0][3] = 64;
       },
       {1, 0, 0, 64, 64, 0, 1},
       {1, 1, 0, 3, 32}},
      {"a scissor left of the origin loses the part below 0",
       [] {
         replay::render_context().guest.scissor_count = 1;
         // The right edge is -10 + 30 = 20 and the bottom one -4 + 10 = 6. Moving the origin to 0
         // without shrinking the size would let through pixels the guest cut off, and Vulkan does
         // not allow a negative scissor offset.
         replay::render_context().guest.scissors[0][0] = -10, replay::render_context().guest.scissors[0][1] = -4,
         replay::render_context().guest.scissors[0][2] = 30, replay::render_context().guest.scissors[0][3] = 10;
       },
       {1, 0, 0, 64, 64, 0, 1},
       {1, 0, 0, 20, 6}},
      {"a scissor past the area is cut at its edge",
       [] {
         replay::render_context().guest.scissor_count = 1;
         // The room left is 64 - 50 = 14 across and 64 - 40 = 24 down, both less than the 30 asked
         // for.
         replay::render_context().guest.scissors[0][0] = 50, replay::render_context().guest.scissors[0][1] = 40,
         replay::render_context().guest.scissors[0][2] = 30, replay::render_context().guest.scissors[0][3] = 30;
       },
       {1, 0, 0, 64, 64, 0, 1},
       {1, 50, 40, 14, 24}},
      {"a scissor wholly outside is empty",
       [] {
         replay::render_context().guest.scissor_count = 1;
         // Nothing of it lies in the pass, so the width becomes 0 rather than wrapping below zero
         // (64 - 100). The offset 100 and the height 10 stay.
         replay::render_context().guest.scissors[0][0] = 100, replay::render_context().guest.scissors[0][1] = 0,
         replay::render_context().guest.scissors[0][2] = 10, replay::render_context().guest.scissors[0][3] = 10;
       },
       {1, 0, 0, 64, 64, 0, 1},
       {1, 100, 0, 0, 10}},
      {"a lower-left origin flips the viewport",
       [] {
         replay::render_context().guest.window_origin = 1;
         // The flip starts at the lower edge, y = 0 + 50, and goes up with height -50. It uses the
         // viewport's own height, not the 64 of the pass.
         replay::render_context().guest.viewport_count = 1;
         replay::render_context().guest.viewports[0][2] = 100, replay::render_context().guest.viewports[0][3] = 50;
       },
       {1, 0, 50, 100, -50, 0, 1},
       {1, 0, 0, 64, 64}},
      {"the upper-left origin keeps it, with its depth range",
       [] {
         replay::render_context().guest.viewport_count = 1;
         replay::render_context().guest.viewports[0][2] = 100, replay::render_context().guest.viewports[0][3] = 50;
         // Only the near end is set; the far end keeps the 1 it has after a reset.
         replay::render_context().guest.depth_ranges[0][0] = 0.25f;
       },
       {1, 0, 0, 100, 50, 0.25, 1},
       {1, 0, 0, 64, 64}},
      {"scale 0.5 halves the viewport; scissors past the count cover the pass",
       [] {
         replay::render_context().replay.pass.scale = 0.5f;
         // The scissor count stays unset, yet two scissors are expected, since Vulkan wants as
         // many scissors as viewports. Viewport 0 is left at zero size and is passed on that way,
         // not replaced by the pass.
         replay::render_context().guest.viewport_count = 2;
         replay::render_context().guest.viewports[1][0] = 10, replay::render_context().guest.viewports[1][1] = 20,
         replay::render_context().guest.viewports[1][2] = 30, replay::render_context().guest.viewports[1][3] = 40;
       },
       {2, 0, 0, 0, 0, 0, 1, 5, 10, 15, 20, 0, 1},
       {2, 0, 0, 64, 64, 0, 0, 64, 64}},
  };
  for (const RectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases in a row expect the same viewport. Without the reset, coalescing would drop
    // the repeated command and the size check of 1 would fail.
    reset_replay();
    rc.replay.cur_frame = &host.frame;
    rc.replay.pass.extent[0] = rc.replay.pass.extent[1] = 64;
    shim.clear();
    c.setup();
    draw(kViewportsScissors);
    const auto vp = shim.of("SetViewportWithCount");
    const auto sc = shim.of("SetScissorWithCount");
    ASSERT_EQ(vp.size(), 1u);
    ASSERT_EQ(sc.size(), 1u);
    EXPECT_EQ(vp[0].args, c.viewport);
    EXPECT_EQ(sc[0].args, c.scissor);
  }
}

TEST_F(ReplayDynamicState, TheWindingFollowsTheOrigin) {
  replay::RenderContext& rc = replay::render_context();
  rc.guest.polygon.front_face = 1;  // counter-clockwise
  // No origin is set yet, so this draw uses the default, the upper-left one. Both draws must
  // record a front face: the guest's setting stays the same, but the resulting value changes with
  // the origin.
  draw(kRaster);
  rc.guest.window_origin = 1;
  draw(kRaster);
  const auto faces = shim.of("SetFrontFace");
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].args[0], VK_FRONT_FACE_CLOCKWISE) << "an upper-left origin exchanges the winding";
  EXPECT_EQ(faces[1].args[0], VK_FRONT_FACE_COUNTER_CLOCKWISE);
}

// Vulkan fixes the restart index to all ones of the index type, so another guest value cannot be
// passed on. If no index could ever equal it, turning restart off loses nothing. If one could, as
// with 7, restart is off too, but the case is counted as unsupported.
TEST_F(ReplayDynamicState, PrimitiveRestartNeedsTheTypesAllOnesIndex) {
  replay::RenderContext& rc = replay::render_context();
  struct Case {
    const char* name;
    uint32_t index;
    int32_t type;
    bool on;
    bool noted;
  } const cases[] = {
      {"0xffff on 16-bit", 0xffff, 1, true, false},
      {"32-bit all ones on 16-bit never matches an index", 0xffffffffu, 1, false, false},
      {"7 on 16-bit is drawn as a vertex", 7, 1, false, true},
      {"0xff on 8-bit", 0xff, 0, true, false},
      {"32-bit all ones on 32-bit", 0xffffffffu, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_replay();
    rc.replay.cur_frame = &host.frame;
    shim.clear();
    rc.guest.primitive_restart = true;
    rc.guest.primitive_restart_index = c.index;
    // Group mask 0 asks for no group, yet the restart command is expected: it depends on the index
    // type of the draw and must be looked at even when no guest state is dirty.
    draw(0, true, c.type);
    const auto restart = shim.of("SetPrimitiveRestartEnable");
    ASSERT_EQ(restart.size(), 1u);
    EXPECT_EQ(restart[0].args[0], c.on ? 1 : 0);
    // The total has to start from 0 in each case, which the reset at the top of the loop takes
    // care of; the case after the noted one expects 0 again.
    EXPECT_EQ(replay::detail::unsupported_total(), c.noted ? 1u : 0u);
  }
}

TEST_F(ReplayDynamicState, ReadOnlyDepthWritesNeitherDepthNorStencil) {
  replay::RenderContext& rc = replay::render_context();
  rc.replay.pass.depth_format = VK_FORMAT_D24_UNORM_S8_UINT;
  rc.replay.pass.depth_has_stencil = true;
  // Read-only depth must leave the tests running and stop just the writes, although the guest asks
  // for depth writes.
  rc.replay.pass.depth_read_only = true;
  rc.guest.depth_stencil.depth_test = true;
  rc.guest.depth_stencil.depth_write = true;
  rc.guest.depth_stencil.stencil_test = true;
  draw(kDepth | kStencil);
  EXPECT_EQ(shim.of("SetDepthTestEnable").at(0).args[0], 1);
  EXPECT_EQ(shim.of("SetDepthWriteEnable").at(0).args[0], 0);
  EXPECT_EQ(shim.of("SetDepthCompareOp").at(0).args[0], VK_COMPARE_OP_LESS) << "an unset function counts as less";
  EXPECT_EQ(shim.of("SetStencilTestEnable").at(0).args[0], 1);
  const auto writes = shim.of("SetStencilWriteMask");
  ASSERT_EQ(writes.size(), 2u);
  // The arguments are the face and then the mask. Each face gets its own command, so both have to
  // be 0.
  EXPECT_EQ(writes[0].args, (std::vector<double>{VK_STENCIL_FACE_FRONT_BIT, 0}));
  EXPECT_EQ(writes[1].args, (std::vector<double>{VK_STENCIL_FACE_BACK_BIT, 0}));
  const auto ops = shim.of("SetStencilOp");
  ASSERT_EQ(ops.size(), 2u);
  // Argument 4 is the compare operation, after the face and the fail, pass and depth-fail
  // operations.
  EXPECT_EQ(ops[0].args[4], VK_COMPARE_OP_ALWAYS) << "an unset stencil function counts as always";
}

TEST_F(ReplayDynamicState, WithoutADepthAttachmentTheTestsAreOff) {
  replay::RenderContext& rc = replay::render_context();
  rc.guest.depth_stencil.depth_test = true;
  rc.guest.depth_stencil.stencil_test = true;
  // The pass has no depth format here, so the guest's enabled tests must come out as off instead
  // of reaching Vulkan without an attachment.
  draw(kDepth | kStencil);
  EXPECT_EQ(shim.of("SetDepthTestEnable").at(0).args[0], 0);
  EXPECT_EQ(shim.of("SetStencilTestEnable").at(0).args[0], 0);
  EXPECT_EQ(shim.count("SetDepthBounds"), 0u);
}

TEST_F(ReplayDynamicState, AnIdenticalSecondDrawRecordsNothing) {
  replay::RenderContext& rc = replay::render_context();
  rc.guest.viewport_count = 1;
  rc.guest.viewports[0][2] = rc.guest.viewports[0][3] = 32;
  rc.guest.line_width = 4.0f;
  draw(kAll, true, 1);
  // Makes sure the first draw recorded a full set of state; otherwise the empty second one would
  // prove nothing.
  EXPECT_GT(shim.calls.size(), 20u);
  shim.clear();
  draw(kAll, true, 1);
  EXPECT_EQ(shim.names(), "");
  // A single changed component must bring back the blend constants and no other command, even with
  // all groups requested.
  rc.guest.blend_color[2] = 0.5f;
  draw(kAll, true, 1);
  EXPECT_EQ(shim.names(), "SetBlendConstants");
}

// The state stays bound across passes: a pass that ends costs the next
// draw nothing unless the new pass is of another size or depth mode.
TEST_F(ReplayDynamicState, AfterAPassEndsOnlyAnotherKindOfPassRecordsTheStateAgain) {
  replay::RenderContext& rc = replay::render_context();
  rc.replay.pass.depth_format = VK_FORMAT_D32_SFLOAT;
  rc.guest.depth_stencil.depth_test = true;
  rc.guest.depth_stencil.depth_write = true;
  draw(kAll);
  // Ends the pass and draws again with just the groups that end_pass marked dirty, which is why
  // draw_dirty is cleared first. Changes made to the pass before the call are what the next draw
  // sees. The pass has to be marked open for there to be one to end.
  auto next_pass = [&] {
    rc.replay.draw_dirty = 0;
    rc.replay.pass.open = true;
    replay::end_pass(false, replay::PassEnd::Other);
    shim.clear();
    draw(rc.replay.draw_dirty);
  };
  next_pass();
  EXPECT_EQ(shim.names(), "") << "a pass like the last";
  // The guest still wants depth writes, so it is the mode of the pass alone that turns the
  // recorded value to 0.
  rc.replay.pass.depth_read_only = true;
  next_pass();
  EXPECT_EQ(shim.of("SetDepthWriteEnable").at(0).args[0], 0);
  rc.replay.pass.depth_read_only = false;
  // Two things change at once: writes come back because the pass is no longer read-only, and the
  // default viewport follows the new 32 by 64 area.
  rc.replay.pass.extent[0] = 32;
  next_pass();
  EXPECT_EQ(shim.of("SetDepthWriteEnable").at(0).args[0], 1);
  EXPECT_EQ(shim.of("SetViewportWithCount").at(0).args, (std::vector<double>{1, 0, 0, 32, 64, 0, 1}));
}

TEST_F(ReplayDynamicState, WithoutCoalescingEveryRequestedCommandIsRecorded) {
  replay::RenderContext& rc = replay::render_context();
  rc.replay.bind_coalesce_read = true;
  rc.replay.bind_coalesce = false;
  draw(kViewportsScissors | kRaster);
  const size_t first = shim.calls.size();
  shim.clear();
  draw(kViewportsScissors | kRaster);
  // The names are compared as one string, so their order counts as well. Restart comes last
  // although this draw has no indices.
  EXPECT_EQ(shim.names(), "SetViewportWithCount SetScissorWithCount SetCullMode SetFrontFace "
                          "SetRasterizerDiscardEnable SetLineWidth SetPrimitiveRestartEnable");
  // The first draw has one command more than the second: the topology is remembered even with
  // coalescing off.
  EXPECT_EQ(first, shim.calls.size() + 1) << "only the topology is kept";
}

TEST_F(ReplayDynamicState, WideLinesAndDepthBoundsNeedTheDevice) {
  replay::RenderContext& rc = replay::render_context();
  rc.guest.line_width = 3.0f;
  rc.guest.depth_bounds = true;
  rc.guest.depth_bounds_min = 0.25f;
  rc.replay.pass.depth_format = VK_FORMAT_D32_SFLOAT;
  draw(kRaster | kDepth);
  // Vulkan allows only a width of 1.0 when the device lacks wide lines, so the guest's 3.0 must
  // not get through.
  EXPECT_EQ(shim.of("SetLineWidth").at(0).args[0], 1.0);
  EXPECT_EQ(shim.of("SetDepthBoundsTestEnable").at(0).args[0], 0);
  // The reset also clears the guest state and the pass, so everything the second half needs is set
  // again, this time with the device facts on.
  reset_replay();
  rc.replay.cur_frame = &host.frame;
  rc.replay.pass.depth_format = VK_FORMAT_D32_SFLOAT;
  rc.replay.facts.wide_lines = rc.replay.facts.depth_bounds = true;
  rc.guest.line_width = 3.0f;
  rc.guest.depth_bounds = true;
  rc.guest.depth_bounds_min = 0.25f;
  shim.clear();
  draw(kRaster | kDepth);
  EXPECT_EQ(shim.of("SetLineWidth").at(0).args[0], 3.0);
  EXPECT_EQ(shim.of("SetDepthBoundsTestEnable").at(0).args[0], 1);
  // The guest sets just the minimum; the maximum 1.0 is the default.
  EXPECT_EQ(shim.of("SetDepthBounds").at(0).args, (std::vector<double>{0.25, 1.0}));
}

}  // namespace
}  // namespace replaytest
