// The index lists the primitives Vulkan lacks are drawn with.
#include <gtest/gtest.h>

#include "nvn/gpu/enum_maps.h"
#include "nvn/replay/replay_state.h"

namespace replaytest {
namespace {

namespace replay = zolt::nvn::replay;
using List = std::vector<uint32_t>;

// Both triangles of a strip's quad must wind alike: 0,1,2 is followed by 2,1,3, not 1,2,3, and the
// next quad starts from the shared edge 2,3. Too few vertices give an empty list, as with a strip
// of 3 or a polygon of 2.
TEST(ReplayPrimitives, ConversionsMakeTrianglesAndLoopsOfTheRightWinding) {
  struct Case {
    const char* name;
    int conversion;
    // Inputs such as 5,6,7 and 9,1,2,3,4 differ from their positions, so a conversion that wrote
    // positions instead of the index values would fail.
    List in, want;
  } cases[] = {
      {"line loop of 3 closes on its first vertex", zolt::nvn::gpu::kPrimLineLoop, {5, 6, 7}, {5, 6, 7, 5}},
      {"empty line loop", zolt::nvn::gpu::kPrimLineLoop, {}, {}},
      {"quads of 6 drop the partial quad", zolt::nvn::gpu::kPrimQuads, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 0, 2, 3}},
      {"two quads", zolt::nvn::gpu::kPrimQuads, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
      {"quad strip of 6", zolt::nvn::gpu::kPrimQuadStrip, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5}},
      {"quad strip of 3", zolt::nvn::gpu::kPrimQuadStrip, {0, 1, 2}, {}},
      {"polygon of 2", zolt::nvn::gpu::kPrimPolygon, {0, 1}, {}},
      {"polygon of 5 is a fan", zolt::nvn::gpu::kPrimPolygon, {9, 1, 2, 3, 4}, {9, 1, 2, 9, 2, 3, 9, 3, 4}},
      {"no conversion", zolt::nvn::gpu::kPrimNone, {3, 2, 1}, {3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay::convert_prim_indices(c.conversion, c.in), c.want);
  }
}

}  // namespace
}  // namespace replaytest
