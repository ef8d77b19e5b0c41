// Transform feedback on lavapipe: a section captures what the vertex
// shader writes, vertex by vertex, into the bound buffer, and the
// section's primitives are counted for its counter report; a draw of what
// a section wrote takes as many vertices as its bytes make at the bound
// vertex stride. On a device without transform feedback (the drivers over
// Metal) a section captures nothing and its draws are ordinary ones, and a
// draw of what a section wrote draws nothing; each says so.
#include "nvn/replay/unsupported.h"
#include "ops_fixture.h"

namespace opstest {
namespace {

constexpr uint16_t kDrawXfb = 67;
constexpr uint64_t kCapture = 0x20000, kControl = 0x30000;
constexpr const char* kNoSections = "transform feedback (the device has no VK_EXT_transform_feedback)";
constexpr const char* kNoXfbDraw = "DrawTransformFeedback (the device has no VK_EXT_transform_feedback)";

class ReplayXfb : public OpsTest {
 protected:
  // One submission of a list that clears the target and goes on with
  // `records`, sections capturing at kCapture (its bytes 0xee before).
  template <class Records>
  void captured(Records&& records) {
    std::memset(pool->bytes() + kCapture, 0xee, 4096);
    submission([&] {
      program();
      replay::render_context().guest.xfb_buffers[0] = {pool->address(kCapture), 4096};
      CmdListBuilder b;
      b.render_targets(1, {TargetBytes{target}}).clear_color(0, {0, 0, 0, 0});
      records(b);
      run(b);
    });
  }

  // The first `count` captured vertices, each the four floats of its colour;
  // without transform feedback, nothing at all.
  void expect_captured(int count, const Rgba* colour_of_six) {
    const uint8_t* mem = pool->bytes();
    if (!dev().transform_feedback) {
      for (int i = 0; i < 16 * count; ++i) ASSERT_EQ(mem[kCapture + i], 0xee) << "byte " << i;
      EXPECT_GT(zolt::nvn::replay::detail::unsupported_count(kNoSections), 0u);
      return;
    }
    for (int v = 0; v < count; ++v) {
      const Rgba& c = colour_of_six[v / 6];
      float got[4];
      std::memcpy(got, mem + kCapture + 16 * v, 16);
      for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], c[i] / 255.0f) << "vertex " << v << " component " << i;
    }
  }
};

TEST_F(ReplayXfb, ASectionCapturesEachVertexsOutputsAndCountsItsPrimitives) {
  const Rgba colours[2] = {{255, 0, 0, 255}, {0, 128, 255, 0}};
  rect_vertices(0, 0, 0, 16, 16, colours[0]);
  rect_vertices(6, 16, 16, 32, 32, colours[1]);
  constexpr uint64_t kReport = 0x9000;
  captured([&](CmdListBuilder& b) {
    reset_counter(b, 14);
    b.record(kBeginXfb, Payload(16).u64(8, pool->address(kControl)));
    draw_arrays(b, kTriangles, 0, 12);
    b.record(kEndXfb, Payload(16).u64(8, pool->address(kControl)));
    draw_arrays(b, kTriangles, 0, 6);  // after the section: not captured
    report_counter(b, 14, pool->address(kReport));
  });
  // The variant writes the vertex shader's one output, the colour, as
  // four floats per vertex.
  expect_captured(12, colours);
  if (!dev().transform_feedback) {
    // The section's draws are ordinary ones.
    EXPECT_EQ(pixels()[5 * kSize + 5], colours[0]);
    EXPECT_EQ(pixels()[20 * kSize + 20], colours[1]);
    return;
  }
  const uint8_t* mem = pool->bytes();
  uint32_t after;
  std::memcpy(&after, mem + kCapture + 16 * 12, 4);
  EXPECT_EQ(after, 0xeeeeeeeeu) << "nothing past the section's vertices";
  EXPECT_EQ(read_u64(kReport), 4u) << "four triangles written";
  // The draw after the section is an ordinary one again.
  EXPECT_EQ(pixels()[5 * kSize + 5], colours[0]);
}

// A section begun between two draws that are otherwise the same captures
// the second: the first's answers are not taken over into the section.
TEST_F(ReplayXfb, TheSameDrawAgainInsideASectionIsCaptured) {
  const Rgba colour{255, 0, 0, 255};
  rect_vertices(0, 0, 0, 16, 16, colour);
  captured([&](CmdListBuilder& b) {
    draw_arrays(b, kTriangles, 0, 6);
    b.record(kBeginXfb, Payload(16).u64(8, pool->address(kControl)));
    draw_arrays(b, kTriangles, 0, 6);
    b.record(kEndXfb, Payload(16).u64(8, pool->address(kControl)));
  });
  expect_captured(6, &colour);
}

TEST_F(ReplayXfb, ADrawOfWhatASectionWroteTakesItsBytesOverTheVertexStride) {
  const Rgba colours[3] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  rect_vertices(0, 0, 0, 16, 16, colours[0]);
  rect_vertices(6, 16, 16, 32, 32, colours[1]);
  rect_vertices(12, 40, 40, 56, 56, colours[2]);
  constexpr uint64_t kOther = 0x30100;
  submission([&] {
    program();
    replay::render_context().guest.xfb_buffers[0] = {pool->address(kCapture), 4096};
    CmdListBuilder b;
    b.render_targets(1, {TargetBytes{target}});
    // Nine vertices of 16 captured bytes: 144 bytes, twelve vertices of the
    // 12-byte stream, so the draw takes the first two rectangles whole and
    // nothing of the third.
    b.record(kBeginXfb, Payload(16).u64(8, pool->address(kControl)));
    draw_arrays(b, kTriangles, 0, 9);
    b.record(kEndXfb, Payload(16).u64(8, pool->address(kControl)));
    b.clear_color(0, {0, 0, 0, 0});
    b.record(kDrawXfb, Payload(16).u32(0, kTriangles).u64(8, pool->address(kControl)));
    // A control no section ended: nothing is drawn.
    b.record(kDrawXfb, Payload(16).u32(0, kTriangles).u64(8, pool->address(kOther)));
    run(b);
  });
  const std::vector<Rgba> px = pixels();
  const auto at = [&](int x, int y) { return px[static_cast<size_t>(y * kSize + x)]; };
  if (!dev().transform_feedback) {
    // Nothing was captured, so nothing is drawn over the clear.
    for (const auto& [x, y] : {std::pair{2, 13}, {13, 2}, {18, 29}, {29, 18}, {42, 53}})
      EXPECT_EQ(at(x, y), (Rgba{0, 0, 0, 0})) << x << "," << y;
    EXPECT_EQ(zolt::nvn::replay::detail::unsupported_count(kNoXfbDraw), 2u);
    return;
  }
  // Each rectangle's two triangles, whichever way up the picture is.
  EXPECT_EQ(at(2, 13), colours[0]);
  EXPECT_EQ(at(13, 2), colours[0]);
  EXPECT_EQ(at(18, 29), colours[1]);
  EXPECT_EQ(at(29, 18), colours[1]);
  EXPECT_EQ(at(42, 53), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(at(53, 42), (Rgba{0, 0, 0, 0}));
}

}  // namespace
}  // namespace opstest
