// The enum maps and the format table against tables written out here from
// the console's definitions: every listed value, each value outside a map
// counted exactly once, the primitive counts at their edges, all 156
// format rows, and the raw-copy compatibility rule.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/format_table.h"

namespace zolt::nvn::gpu {
namespace {

// Checks the NVN-to-Vulkan enum maps, the format table and the Vulkan format helpers against
// expectations spelled out here. The enum tests read g_unknown_enum_count around the lookups, so a
// map must return the right value and also move the counter by the right amount. For the formats,
// expected_rows rebuilds the table from kIrregular and from naming rules, and the main test
// compares it with format_info field by field. The remaining tests cover vertex formats, raw
// copies, integer classes and widening to four components, mostly by scanning a whole range of ids
// or formats.
uint64_t unknown_count() { return g_unknown_enum_count.load(); }

// One map under test with its full expectation: inputs in values must return their partner and
// leave the counter alone, inputs in outside must return fallback and add one. int64_t is wide
// enough for the Vulkan enums, booleans and byte sizes that the maps return.
struct EnumMap {
  const char* name;
  std::function<int64_t(int)> map;
  std::vector<std::pair<int, int64_t>> values;  // every value of the table
  std::vector<int> outside;                     // values that count
  // Often also the result of a listed value: blend op 1 and the unknown 0 both give
  // VK_BLEND_OP_ADD. In such cases only the counter tells a known input from an unknown one.
  int64_t fallback;
};

// Gives functions with different return types one signature so that they fit in a single table. A
// bool becomes 0 or 1, which is why the yes-or-no maps list those numbers.
template <class F>
std::function<int64_t(int)> as_int(F f) {
  return [f](int v) { return static_cast<int64_t>(f(v)); };
}

TEST(NvnEnumMaps, EveryListedValueMapsAndEveryOtherCountsOnceAndFallsBack) {
  // The blend factors have gaps inside their range, 12 to 15 and 20 to 96, so a check of the two
  // ends would not be enough; the outside list takes values from both gaps. Topologies 7, 8 and 9
  // all become triangle lists, and the primitive conversion map keeps them apart with 2, 3 and 4.
  // In the same way 2 and 3 are both line strips, but only 2 has a conversion. A change to one of
  // these two maps needs a look at the other.
  const EnumMap maps[] = {
      {"blend factor", as_int(vk_blend_factor),
       {{1, VK_BLEND_FACTOR_ZERO},
        {2, VK_BLEND_FACTOR_ONE},
        {3, VK_BLEND_FACTOR_SRC_COLOR},
        {4, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR},
        {5, VK_BLEND_FACTOR_SRC_ALPHA},
        {6, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
        {7, VK_BLEND_FACTOR_DST_ALPHA},
        {8, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
        {9, VK_BLEND_FACTOR_DST_COLOR},
        {10, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR},
        {11, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE},
        {16, VK_BLEND_FACTOR_SRC1_COLOR},
        {17, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR},
        {18, VK_BLEND_FACTOR_SRC1_ALPHA},
        {19, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA},
        {97, VK_BLEND_FACTOR_CONSTANT_COLOR},
        {98, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR},
        {99, VK_BLEND_FACTOR_CONSTANT_ALPHA},
        {100, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA}},
       {0, 12, 13, 14, 15, 20, 50, 96, 101, -1},
       VK_BLEND_FACTOR_ONE},
      {"blend op", as_int(vk_blend_op),
       {{1, VK_BLEND_OP_ADD},
        {2, VK_BLEND_OP_SUBTRACT},
        {3, VK_BLEND_OP_REVERSE_SUBTRACT},
        {4, VK_BLEND_OP_MIN},
        {5, VK_BLEND_OP_MAX}},
       {0, 6, -1},
       VK_BLEND_OP_ADD},
      {"compare op", as_int(vk_compare_op),
       {{1, VK_COMPARE_OP_NEVER},
        {2, VK_COMPARE_OP_LESS},
        {3, VK_COMPARE_OP_EQUAL},
        {4, VK_COMPARE_OP_LESS_OR_EQUAL},
        {5, VK_COMPARE_OP_GREATER},
        {6, VK_COMPARE_OP_NOT_EQUAL},
        {7, VK_COMPARE_OP_GREATER_OR_EQUAL},
        {8, VK_COMPARE_OP_ALWAYS}},
       {0, 9},
       VK_COMPARE_OP_ALWAYS},
      {"stencil op", as_int(vk_stencil_op),
       {{1, VK_STENCIL_OP_KEEP},
        {2, VK_STENCIL_OP_ZERO},
        {3, VK_STENCIL_OP_REPLACE},
        {4, VK_STENCIL_OP_INCREMENT_AND_CLAMP},
        {5, VK_STENCIL_OP_DECREMENT_AND_CLAMP},
        {6, VK_STENCIL_OP_INVERT},
        {7, VK_STENCIL_OP_INCREMENT_AND_WRAP},
        {8, VK_STENCIL_OP_DECREMENT_AND_WRAP}},
       {0, 9},
       VK_STENCIL_OP_KEEP},
      {"cull mode", as_int(vk_cull_mode),
       {{0, VK_CULL_MODE_NONE}, {1, VK_CULL_MODE_FRONT_BIT}, {2, VK_CULL_MODE_BACK_BIT}, {3, VK_CULL_MODE_FRONT_AND_BACK}},
       {4, -1},
       VK_CULL_MODE_NONE},
      {"front face", as_int(vk_front_face),
       {{0, VK_FRONT_FACE_CLOCKWISE}, {1, VK_FRONT_FACE_COUNTER_CLOCKWISE}},
       {2, -1},
       VK_FRONT_FACE_COUNTER_CLOCKWISE},
      {"polygon mode", as_int(vk_polygon_mode),
       {{0, VK_POLYGON_MODE_POINT}, {1, VK_POLYGON_MODE_LINE}, {2, VK_POLYGON_MODE_FILL}},
       {3, -1},
       VK_POLYGON_MODE_FILL},
      {"logic op", as_int(vk_logic_op),
       {{0, VK_LOGIC_OP_CLEAR},
        {1, VK_LOGIC_OP_AND},
        {2, VK_LOGIC_OP_AND_REVERSE},
        {3, VK_LOGIC_OP_COPY},
        {4, VK_LOGIC_OP_AND_INVERTED},
        {5, VK_LOGIC_OP_NO_OP},
        {6, VK_LOGIC_OP_XOR},
        {7, VK_LOGIC_OP_OR},
        {8, VK_LOGIC_OP_NOR},
        {9, VK_LOGIC_OP_EQUIVALENT},
        {10, VK_LOGIC_OP_INVERT},
        {11, VK_LOGIC_OP_OR_REVERSE},
        {12, VK_LOGIC_OP_COPY_INVERTED},
        {13, VK_LOGIC_OP_OR_INVERTED},
        {14, VK_LOGIC_OP_NAND},
        {15, VK_LOGIC_OP_SET}},
       {16, -1},
       VK_LOGIC_OP_COPY},
      {"sample count", as_int(vk_sample_count),
       {{0, VK_SAMPLE_COUNT_1_BIT},
        {1, VK_SAMPLE_COUNT_1_BIT},
        {2, VK_SAMPLE_COUNT_2_BIT},
        {4, VK_SAMPLE_COUNT_4_BIT},
        {8, VK_SAMPLE_COUNT_8_BIT},
        {16, VK_SAMPLE_COUNT_16_BIT}},
       {3, 5, 32, -1},
       VK_SAMPLE_COUNT_1_BIT},
      {"index type", as_int(vk_index_type),
       {{0, 1000265000}, {1, VK_INDEX_TYPE_UINT16}, {2, VK_INDEX_TYPE_UINT32}},
       {3, -1},
       VK_INDEX_TYPE_UINT16},
      {"index size", as_int(index_size_bytes), {{0, 1}, {1, 2}, {2, 4}}, {3, -1}, 2},
      {"topology", as_int(vk_topology),
       {{0, VK_PRIMITIVE_TOPOLOGY_POINT_LIST},
        {1, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},
        {2, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP},
        {3, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP},
        {4, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {5, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP},
        {6, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN},
        {7, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {8, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {9, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {10, VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY},
        {11, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY},
        {12, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY},
        {13, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY},
        {14, VK_PRIMITIVE_TOPOLOGY_PATCH_LIST}},
       {15, -1},
       VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
      {"primitive conversion", as_int(prim_conversion),
       {{0, 0}, {1, 0}, {2, 1}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 2}, {8, 3}, {9, 4},
        {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}},
       {15, -1},
       0},
      {"mag filter", as_int(vk_mag_filter), {{0, VK_FILTER_NEAREST}, {1, VK_FILTER_LINEAR}}, {2, -1}, VK_FILTER_LINEAR},
      {"min filter", as_int(vk_min_filter),
       {{0, VK_FILTER_NEAREST},
        {1, VK_FILTER_LINEAR},
        {2, VK_FILTER_NEAREST},
        {3, VK_FILTER_LINEAR},
        {4, VK_FILTER_NEAREST},
        {5, VK_FILTER_LINEAR}},
       {6, -1},
       VK_FILTER_LINEAR},
      {"mipmap mode", as_int(vk_mipmap_mode),
       {{0, VK_SAMPLER_MIPMAP_MODE_NEAREST},
        {1, VK_SAMPLER_MIPMAP_MODE_NEAREST},
        {2, VK_SAMPLER_MIPMAP_MODE_NEAREST},
        {3, VK_SAMPLER_MIPMAP_MODE_NEAREST},
        {4, VK_SAMPLER_MIPMAP_MODE_LINEAR},
        {5, VK_SAMPLER_MIPMAP_MODE_LINEAR}},
       {6, -1},
       VK_SAMPLER_MIPMAP_MODE_NEAREST},
      {"min filter uses mips", as_int(min_filter_uses_mips),
       {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 1}},
       {6, -1},
       0},
      {"address mode", as_int(vk_address_mode),
       {{0, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE},
        {1, VK_SAMPLER_ADDRESS_MODE_REPEAT},
        {2, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE},
        {3, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE},
        {4, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE},
        {5, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER},
        {6, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT},
        {7, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE}},
       {8, -1},
       VK_SAMPLER_ADDRESS_MODE_REPEAT},
      {"swizzle", as_int(vk_swizzle),
       {{0, VK_COMPONENT_SWIZZLE_ZERO},
        {1, VK_COMPONENT_SWIZZLE_ONE},
        {2, VK_COMPONENT_SWIZZLE_R},
        {3, VK_COMPONENT_SWIZZLE_G},
        {4, VK_COMPONENT_SWIZZLE_B},
        {5, VK_COMPONENT_SWIZZLE_A}},
       {6, -1},
       VK_COMPONENT_SWIZZLE_IDENTITY},
      {"cube target", as_int(target_is_cube),
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 1}, {9, 1}, {10, 0}},
       {11, -1},
       0},
      {"multisample target", as_int(target_is_multisample),
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 1}, {6, 1}, {7, 0}, {8, 0}, {9, 0}, {10, 0}},
       {11, -1},
       0},
  };
  for (const EnumMap& m : maps) {
    SCOPED_TRACE(m.name);
    for (const auto& [value, want] : m.values) {
      // The counter is global and keeps what earlier lookups added, so only the difference around
      // a single call means anything. It is read again for each value, so one wrong count does not
      // make the following values fail too. No other thread may be mapping enums meanwhile.
      const uint64_t before = unknown_count();
      EXPECT_EQ(m.map(value), want) << "value " << value;
      EXPECT_EQ(unknown_count(), before) << "value " << value << " counted";
    }
    for (int value : m.outside) {
      const uint64_t before = unknown_count();
      EXPECT_EQ(m.map(value), m.fallback) << "value " << value;
      // Exactly one: a map that asks a second map about the same unknown value would count it
      // twice and fail here.
      EXPECT_EQ(unknown_count(), before + 1) << "value " << value;
    }
  }
}

// Values a byte field cannot hold and the ends of int: the blend factors
// are looked up in a table over every byte value and the offset maps
// subtract before their one check, so these are the edges that could read
// past a table or wrap into range.
TEST(NvnEnumMaps, ValuesPastAByteAndAtTheEndsOfIntCountAndFallBack) {
  // 257 and 353 have the low bytes 1 and 97, both listed blend factors, so a map that cut its
  // input to a byte would accept them. Subtracting 1 from kMin leaves the range of int, and kMin +
  // 1 is the nearest value where the subtraction still fits; both must end up outside the map.
  constexpr int kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
  const struct {
    const char* name;
    std::function<int64_t(int)> map;
    std::vector<int> outside;
    int64_t fallback;
  } cases[] = {
      {"blend factor", as_int(vk_blend_factor), {255, 256, 257, 353, 1000, kMin, kMax}, VK_BLEND_FACTOR_ONE},
      {"blend op", as_int(vk_blend_op), {256, 257, kMin, kMin + 1, kMax}, VK_BLEND_OP_ADD},
      {"compare op", as_int(vk_compare_op), {-1, 257, kMin, kMin + 1, kMax}, VK_COMPARE_OP_ALWAYS},
      {"stencil op", as_int(vk_stencil_op), {-1, 257, kMin, kMin + 1, kMax}, VK_STENCIL_OP_KEEP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int value : c.outside) {
      const uint64_t before = unknown_count();
      EXPECT_EQ(c.map(value), c.fallback) << "value " << value;
      EXPECT_EQ(unknown_count(), before + 1) << "value " << value;
    }
  }
}

TEST(NvnEnumMaps, PrimitiveCountsAtTheirEdges) {
  // Lists divide and drop the remainder: primitive 4 with 7 vertices is 7 / 3 = 2, and 12 with 13
  // is 13 / 6 = 2. Strips subtract what the first primitive needs beforehand: 3 with 4 vertices
  // gives 3, and 5 with 5 gives 3. Primitive 13 does both, (9 - 4) / 2 = 2. Primitive 2 gives as
  // many as it has vertices, 5 for 5, but nothing for a single one.
  const struct {
    int primitive;
    // Unsigned, so 0 - 1 or 1 - 2 would wrap to about four billion. The rows with too few
    // vertices, such as 3 with 0, 5 with 1 and 11 with 2, hold the result at 0.
    unsigned vertices;
    uint32_t want;
  } cases[] = {
      {0, 0, 0},   {0, 7, 7},   {1, 1, 0},   {1, 5, 2},   {2, 1, 0},  {2, 2, 2},  {2, 5, 5},  {3, 0, 0},
      {3, 1, 0},   {3, 4, 3},   {4, 2, 0},   {4, 7, 2},   {5, 1, 0},  {5, 2, 0},  {5, 5, 3},  {6, 1, 0},
      {6, 6, 4},   {7, 3, 0},   {7, 9, 2},   {8, 1, 0},   {8, 3, 0},  {8, 6, 2},  {9, 1, 0},  {9, 5, 3},
      {10, 3, 0},  {10, 8, 2},  {11, 2, 0},  {11, 3, 0},  {11, 7, 4}, {12, 5, 0}, {12, 13, 2}, {13, 3, 0},
      {13, 4, 0},  {13, 9, 2},  {14, 9, 3},  {14, 2, 0},
  };
  for (const auto& c : cases) {
    const uint64_t before = unknown_count();
    EXPECT_EQ(primitives_for(c.primitive, c.vertices), c.want) << c.primitive << " with " << c.vertices;
    // Too few vertices is a valid question with the answer 0; only an unknown primitive may move
    // the counter.
    EXPECT_EQ(unknown_count(), before);
  }
  const uint64_t before = unknown_count();
  // An unknown primitive draws nothing here, although vk_topology falls back to a triangle list,
  // for which 9 vertices would give 3.
  EXPECT_EQ(primitives_for(15, 9), 0u);
  EXPECT_EQ(primitives_for(-1, 9), 0u);
  EXPECT_EQ(unknown_count(), before + 2);
}

// --- the format table ---------------------------------------------------------------

constexpr uint32_t kA1B5G5R5 = 1000470000;

// One expected line of the format table. The strings own their text because the family and ASTC
// names are put together at run time. A row that is never filled keeps id 0, which the comparison
// looks for.
struct Row {
  uint32_t id;
  std::string name;
  // Held as a number, so formats from extensions can be given by value. 0 means the row has no
  // Vulkan format, as with the 32-bit UI2F and I2F rows.
  uint32_t vk;
  // Bytes per block, which for 1x1 blocks is bytes per pixel: 4 for RGBA8, 16 for a 4x4 block of
  // BPTC_UNORM.
  unsigned bytes;
  unsigned block_w, block_h;
  unsigned aspect;
  // Counts what the NVN format offers, not what the Vulkan format stores: RGBX8_SRGB has 3
  // although its Vulkan format has four. Combined depth and stencil counts as 2.
  unsigned components;
  std::string flags;  // S sRGB, C compressed, A ASTC, B BC, F float, N snorm, I sint, U uint
  // A second Vulkan format for the row, 0 when it has none: DEPTH16 names the 32-bit float depth
  // format.
  uint32_t fallback;
};

// The rows that follow no family pattern: ids 49-108 and 149-156.
struct Irregular {
  uint32_t id;
  const char* name;
  uint32_t vk;
  unsigned bytes;
  // One number serves as both width and height, since the compressed formats listed here have
  // square 4x4 blocks and the others 1x1.
  unsigned block;
  unsigned aspect;
  unsigned components;
  const char* flags;
  uint32_t fallback;
};
// Each row carries its id and is placed by it, so the jump from 108 to 149 needs no filler.
// Several neighbours share a Vulkan format and differ only in name and components: BGRX8 and BGRA8
// are both B8G8R8A8_UNORM, with 3 and 4 components. A copied line therefore needs its component
// count checked as well as its format.
const Irregular kIrregular[] = {
    {49, "STENCIL8", VK_FORMAT_S8_UINT, 1, 1, kAspectStencil, 1, "", 0},
    {50, "DEPTH16", VK_FORMAT_D16_UNORM, 2, 1, kAspectDepth, 1, "", VK_FORMAT_D32_SFLOAT},
    {51, "DEPTH24", VK_FORMAT_X8_D24_UNORM_PACK32, 4, 1, kAspectDepth, 1, "", VK_FORMAT_D32_SFLOAT},
    {52, "DEPTH32F", VK_FORMAT_D32_SFLOAT, 4, 1, kAspectDepth, 1, "F", 0},
    {53, "DEPTH24_STENCIL8", VK_FORMAT_D24_UNORM_S8_UINT, 4, 1, kAspectDepthStencil, 2, "", VK_FORMAT_D32_SFLOAT_S8_UINT},
    {54, "DEPTH32F_STENCIL8", VK_FORMAT_D32_SFLOAT_S8_UINT, 8, 1, kAspectDepthStencil, 2, "F", 0},
    {55, "RGBX8_SRGB", VK_FORMAT_R8G8B8A8_SRGB, 4, 1, kAspectColor, 3, "S", 0},
    {56, "RGBA8_SRGB", VK_FORMAT_R8G8B8A8_SRGB, 4, 1, kAspectColor, 4, "S", 0},
    {57, "RGBA4", VK_FORMAT_A4B4G4R4_UNORM_PACK16, 2, 1, kAspectColor, 4, "", 0},
    {58, "RGB5", kA1B5G5R5, 2, 1, kAspectColor, 3, "", 0},
    {59, "RGB5A1", kA1B5G5R5, 2, 1, kAspectColor, 4, "", 0},
    {60, "RGB565", VK_FORMAT_R5G6B5_UNORM_PACK16, 2, 1, kAspectColor, 3, "", 0},
    {61, "RGB10A2", VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, 1, kAspectColor, 4, "", 0},
    {62, "RGB10A2UI", VK_FORMAT_A2B10G10R10_UINT_PACK32, 4, 1, kAspectColor, 4, "U", 0},
    {63, "R11G11B10F", VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4, 1, kAspectColor, 3, "F", VK_FORMAT_R16G16B16A16_SFLOAT},
    {64, "RGB9E5F", VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 4, 1, kAspectColor, 3, "F", 0},
    {65, "RGB_DXT1", VK_FORMAT_BC1_RGB_UNORM_BLOCK, 8, 4, kAspectColor, 3, "CB", 0},
    {66, "RGBA_DXT1", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8, 4, kAspectColor, 4, "CB", 0},
    {67, "RGBA_DXT3", VK_FORMAT_BC2_UNORM_BLOCK, 16, 4, kAspectColor, 4, "CB", 0},
    {68, "RGBA_DXT5", VK_FORMAT_BC3_UNORM_BLOCK, 16, 4, kAspectColor, 4, "CB", 0},
    {69, "RGB_DXT1_SRGB", VK_FORMAT_BC1_RGB_SRGB_BLOCK, 8, 4, kAspectColor, 3, "SCB", 0},
    {70, "RGBA_DXT1_SRGB", VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 8, 4, kAspectColor, 4, "SCB", 0},
    {71, "RGBA_DXT3_SRGB", VK_FORMAT_BC2_SRGB_BLOCK, 16, 4, kAspectColor, 4, "SCB", 0},
    {72, "RGBA_DXT5_SRGB", VK_FORMAT_BC3_SRGB_BLOCK, 16, 4, kAspectColor, 4, "SCB", 0},
    {73, "RGTC1_UNORM", VK_FORMAT_BC4_UNORM_BLOCK, 8, 4, kAspectColor, 1, "CB", 0},
    {74, "RGTC1_SNORM", VK_FORMAT_BC4_SNORM_BLOCK, 8, 4, kAspectColor, 1, "CBN", 0},
    {75, "RGTC2_UNORM", VK_FORMAT_BC5_UNORM_BLOCK, 16, 4, kAspectColor, 2, "CB", 0},
    {76, "RGTC2_SNORM", VK_FORMAT_BC5_SNORM_BLOCK, 16, 4, kAspectColor, 2, "CBN", 0},
    {77, "BPTC_UNORM", VK_FORMAT_BC7_UNORM_BLOCK, 16, 4, kAspectColor, 4, "CB", 0},
    {78, "BPTC_UNORM_SRGB", VK_FORMAT_BC7_SRGB_BLOCK, 16, 4, kAspectColor, 4, "SCB", 0},
    {79, "BPTC_SFLOAT", VK_FORMAT_BC6H_SFLOAT_BLOCK, 16, 4, kAspectColor, 3, "CBF", 0},
    {80, "BPTC_UFLOAT", VK_FORMAT_BC6H_UFLOAT_BLOCK, 16, 4, kAspectColor, 3, "CBF", 0},
    {81, "R8_UI2F", VK_FORMAT_R8_USCALED, 1, 1, kAspectColor, 1, "", 0},
    {82, "R8_I2F", VK_FORMAT_R8_SSCALED, 1, 1, kAspectColor, 1, "", 0},
    {83, "R16_UI2F", VK_FORMAT_R16_USCALED, 2, 1, kAspectColor, 1, "", 0},
    {84, "R16_I2F", VK_FORMAT_R16_SSCALED, 2, 1, kAspectColor, 1, "", 0},
    {85, "R32_UI2F", 0, 4, 1, kAspectColor, 1, "", 0},
    {86, "R32_I2F", 0, 4, 1, kAspectColor, 1, "", 0},
    {87, "RG8_UI2F", VK_FORMAT_R8G8_USCALED, 2, 1, kAspectColor, 2, "", 0},
    {88, "RG8_I2F", VK_FORMAT_R8G8_SSCALED, 2, 1, kAspectColor, 2, "", 0},
    {89, "RG16_UI2F", VK_FORMAT_R16G16_USCALED, 4, 1, kAspectColor, 2, "", 0},
    {90, "RG16_I2F", VK_FORMAT_R16G16_SSCALED, 4, 1, kAspectColor, 2, "", 0},
    {91, "RG32_UI2F", 0, 8, 1, kAspectColor, 2, "", 0},
    {92, "RG32_I2F", 0, 8, 1, kAspectColor, 2, "", 0},
    {93, "RGB8_UI2F", VK_FORMAT_R8G8B8_USCALED, 3, 1, kAspectColor, 3, "", 0},
    {94, "RGB8_I2F", VK_FORMAT_R8G8B8_SSCALED, 3, 1, kAspectColor, 3, "", 0},
    {95, "RGB16_UI2F", VK_FORMAT_R16G16B16_USCALED, 6, 1, kAspectColor, 3, "", 0},
    {96, "RGB16_I2F", VK_FORMAT_R16G16B16_SSCALED, 6, 1, kAspectColor, 3, "", 0},
    {97, "RGB32_UI2F", 0, 12, 1, kAspectColor, 3, "", 0},
    {98, "RGB32_I2F", 0, 12, 1, kAspectColor, 3, "", 0},
    {99, "RGBA8_UI2F", VK_FORMAT_R8G8B8A8_USCALED, 4, 1, kAspectColor, 4, "", 0},
    {100, "RGBA8_I2F", VK_FORMAT_R8G8B8A8_SSCALED, 4, 1, kAspectColor, 4, "", 0},
    {101, "RGBA16_UI2F", VK_FORMAT_R16G16B16A16_USCALED, 8, 1, kAspectColor, 4, "", 0},
    {102, "RGBA16_I2F", VK_FORMAT_R16G16B16A16_SSCALED, 8, 1, kAspectColor, 4, "", 0},
    {103, "RGBA32_UI2F", 0, 16, 1, kAspectColor, 4, "", 0},
    {104, "RGBA32_I2F", 0, 16, 1, kAspectColor, 4, "", 0},
    {105, "RGB10A2SN", VK_FORMAT_A2B10G10R10_SNORM_PACK32, 4, 1, kAspectColor, 4, "N", VK_FORMAT_R16G16B16A16_SNORM},
    {106, "RGB10A2I", VK_FORMAT_A2B10G10R10_SINT_PACK32, 4, 1, kAspectColor, 4, "I", 0},
    {107, "RGB10A2_UI2F", VK_FORMAT_A2B10G10R10_USCALED_PACK32, 4, 1, kAspectColor, 4, "", 0},
    {108, "RGB10A2_I2F", VK_FORMAT_A2B10G10R10_SSCALED_PACK32, 4, 1, kAspectColor, 4, "", 0},
    {149, "BGR565", VK_FORMAT_B5G6R5_UNORM_PACK16, 2, 1, kAspectColor, 3, "", 0},
    {150, "BGR5", VK_FORMAT_B5G5R5A1_UNORM_PACK16, 2, 1, kAspectColor, 3, "", 0},
    {151, "BGR5A1", VK_FORMAT_B5G5R5A1_UNORM_PACK16, 2, 1, kAspectColor, 4, "", 0},
    {152, "A1BGR5", kA1B5G5R5, 2, 1, kAspectColor, 4, "", 0},
    {153, "BGRX8", VK_FORMAT_B8G8R8A8_UNORM, 4, 1, kAspectColor, 3, "", 0},
    {154, "BGRA8", VK_FORMAT_B8G8R8A8_UNORM, 4, 1, kAspectColor, 4, "", 0},
    {155, "BGRX8_SRGB", VK_FORMAT_B8G8R8A8_SRGB, 4, 1, kAspectColor, 3, "S", 0},
    {156, "BGRA8_SRGB", VK_FORMAT_B8G8R8A8_SRGB, 4, 1, kAspectColor, 4, "S", 0},
};

// The four families of twelve and their RGBX variant, and the ASTC rows,
// built from their naming rules.
std::vector<Row> expected_rows() {
  // One member of a family: the suffix goes into the NVN name, vk_kind into the Vulkan name, and
  // bits is the size of a single component.
  struct Kind {
    const char* suffix;
    const char* vk_kind;
    unsigned bits;
    const char* flags;
  };
  // The order is part of the expected ids: kind k of family f is id 1 + 12 * f + k. With f = 1 and
  // k = 4 that is 17, RG16F. Moving an entry would shift the ids of all four families and of the
  // RGBX rows.
  const Kind kinds[12] = {{"8", "UNORM", 8, ""},     {"8SN", "SNORM", 8, "N"},    {"8UI", "UINT", 8, "U"},
                          {"8I", "SINT", 8, "I"},    {"16F", "SFLOAT", 16, "F"},  {"16", "UNORM", 16, ""},
                          {"16SN", "SNORM", 16, "N"}, {"16UI", "UINT", 16, "U"},  {"16I", "SINT", 16, "I"},
                          {"32F", "SFLOAT", 32, "F"}, {"32UI", "UINT", 32, "U"},  {"32I", "SINT", 32, "I"}};
  // Vulkan's plain formats by name, for the layouts the families use.
  auto plain = [](unsigned components, unsigned bits, const std::string& kind) -> uint32_t {
    // Static, so the list is built once although the lambda runs 48 times, once per family and
    // kind. The macro makes the string and the constant from the same token, so a name cannot be
    // paired with the wrong format.
    static const std::vector<std::pair<std::string, uint32_t>> named = {
#define F(n) {#n, VK_FORMAT_##n}
        F(R8_UNORM), F(R8_SNORM), F(R8_UINT), F(R8_SINT), F(R16_SFLOAT), F(R16_UNORM), F(R16_SNORM), F(R16_UINT),
        F(R16_SINT), F(R32_SFLOAT), F(R32_UINT), F(R32_SINT), F(R8G8_UNORM), F(R8G8_SNORM), F(R8G8_UINT),
        F(R8G8_SINT), F(R16G16_SFLOAT), F(R16G16_UNORM), F(R16G16_SNORM), F(R16G16_UINT), F(R16G16_SINT),
        F(R32G32_SFLOAT), F(R32G32_UINT), F(R32G32_SINT), F(R8G8B8_UNORM), F(R8G8B8_SNORM), F(R8G8B8_UINT),
        F(R8G8B8_SINT), F(R16G16B16_SFLOAT), F(R16G16B16_UNORM), F(R16G16B16_SNORM), F(R16G16B16_UINT),
        F(R16G16B16_SINT), F(R32G32B32_SFLOAT), F(R32G32B32_UINT), F(R32G32B32_SINT), F(R8G8B8A8_UNORM),
        F(R8G8B8A8_SNORM), F(R8G8B8A8_UINT), F(R8G8B8A8_SINT), F(R16G16B16A16_SFLOAT), F(R16G16B16A16_UNORM),
        F(R16G16B16A16_SNORM), F(R16G16B16A16_UINT), F(R16G16B16A16_SINT), F(R32G32B32A32_SFLOAT),
        F(R32G32B32A32_UINT), F(R32G32B32A32_SINT),
#undef F
    };
    std::string name;
    // Builds the channel part one letter at a time: 3 components of 16 bits give R16G16B16, and
    // the kind then makes it R16G16B16_SFLOAT.
    for (unsigned c = 0; c < components; ++c) name += std::string(1, "RGBA"[c]) + std::to_string(bits);
    name += "_" + kind;
    for (const auto& [n, v] : named) {
      if (n == name) return v;
    }
    // Reports the missing name and carries on, as the lambda has to return a value and gtest's
    // fatal macros only work in void functions. The 0 then also shows up as a mismatch in that
    // row.
    ADD_FAILURE() << "no Vulkan format " << name;
    return 0;
  };
  // Index 0 stays unused so that a row's index is its id. The parts fill 1 to 156 without overlap:
  // families 1-48, irregular 49-108, RGBX 109-120, ASTC 121-134, ASTC sRGB 135-148 and irregular
  // again 149-156.
  std::vector<Row> rows(157);
  const char* families[4] = {"R", "RG", "RGB", "RGBA"};
  for (unsigned f = 0; f < 4; ++f) {
    for (unsigned k = 0; k < 12; ++k) {
      const Kind& kind = kinds[k];
      const unsigned components = f + 1;
      // The size follows from the layout: RGB16F has 3 * 16 / 8 = 6 bytes.
      rows[1 + 12 * f + k] = {1 + 12 * f + k, std::string(families[f]) + kind.suffix,
                              plain(components, kind.bits, kind.vk_kind), components * kind.bits / 8,
                              1, 1, kAspectColor, components, kind.flags, 0};
      // RGBX reuses the RGBA row set just above, whose ids start at 1 + 12 * 3 = 37. Format and
      // byte size stay those of four components, so RGBX8 is still 4 bytes; id, name and component
      // count are replaced. The copy has to follow that assignment, or it would take an empty row.
      if (f == 3) {
        rows[109 + k] = rows[37 + k];
        rows[109 + k].id = 109 + k;
        rows[109 + k].name = std::string("RGBX") + kind.suffix;
        rows[109 + k].components = 3;
      }
    }
  }
  const struct {
    unsigned w, h;
    uint32_t unorm, srgb;
  } astc[14] = {
      {4, 4, VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_4x4_SRGB_BLOCK},
      {5, 4, VK_FORMAT_ASTC_5x4_UNORM_BLOCK, VK_FORMAT_ASTC_5x4_SRGB_BLOCK},
      {5, 5, VK_FORMAT_ASTC_5x5_UNORM_BLOCK, VK_FORMAT_ASTC_5x5_SRGB_BLOCK},
      {6, 5, VK_FORMAT_ASTC_6x5_UNORM_BLOCK, VK_FORMAT_ASTC_6x5_SRGB_BLOCK},
      {6, 6, VK_FORMAT_ASTC_6x6_UNORM_BLOCK, VK_FORMAT_ASTC_6x6_SRGB_BLOCK},
      {8, 5, VK_FORMAT_ASTC_8x5_UNORM_BLOCK, VK_FORMAT_ASTC_8x5_SRGB_BLOCK},
      {8, 6, VK_FORMAT_ASTC_8x6_UNORM_BLOCK, VK_FORMAT_ASTC_8x6_SRGB_BLOCK},
      {8, 8, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_FORMAT_ASTC_8x8_SRGB_BLOCK},
      {10, 5, VK_FORMAT_ASTC_10x5_UNORM_BLOCK, VK_FORMAT_ASTC_10x5_SRGB_BLOCK},
      {10, 6, VK_FORMAT_ASTC_10x6_UNORM_BLOCK, VK_FORMAT_ASTC_10x6_SRGB_BLOCK},
      {10, 8, VK_FORMAT_ASTC_10x8_UNORM_BLOCK, VK_FORMAT_ASTC_10x8_SRGB_BLOCK},
      {10, 10, VK_FORMAT_ASTC_10x10_UNORM_BLOCK, VK_FORMAT_ASTC_10x10_SRGB_BLOCK},
      {12, 10, VK_FORMAT_ASTC_12x10_UNORM_BLOCK, VK_FORMAT_ASTC_12x10_SRGB_BLOCK},
      {12, 12, VK_FORMAT_ASTC_12x12_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK},
  };
  // Every ASTC block is 16 bytes whatever its shape, so only width and height vary. The sRGB rows
  // repeat the shapes in the same order 14 ids later: 6x6 is i = 4, which makes 125 and 139.
  for (unsigned i = 0; i < 14; ++i) {
    const std::string shape = std::to_string(astc[i].w) + "x" + std::to_string(astc[i].h);
    rows[121 + i] = {121 + i, "RGBA_ASTC_" + shape, astc[i].unorm, 16, astc[i].w, astc[i].h, kAspectColor, 4, "CA", 0};
    rows[135 + i] = {135 + i, "RGBA_ASTC_" + shape + "_SRGB", astc[i].srgb, 16, astc[i].w, astc[i].h, kAspectColor,
                     4, "SCA", 0};
  }
  // Fills the ids the loops above left empty. A wrong id in kIrregular would overwrite another row
  // and leave its own place with id 0.
  for (const Irregular& r : kIrregular) {
    rows[r.id] = {r.id, r.name, r.vk, r.bytes, r.block, r.block, r.aspect, r.components, r.flags, r.fallback};
  }
  return rows;
}

// Writes the flags as letters in a fixed order so that one string comparison covers all eight and
// a failure shows which differ. canonical must use the same order; a new flag has to be added to
// both.
std::string flags_of(const FormatInfo& f) {
  std::string s;
  if (f.srgb) s += 'S';
  if (f.compressed) s += 'C';
  if (f.astc) s += 'A';
  if (f.bc) s += 'B';
  if (f.is_float) s += 'F';
  if (f.snorm) s += 'N';
  if (f.sint) s += 'I';
  if (f.uint) s += 'U';
  return s;
}

// Puts a hand-written flag string into the order of flags_of, so FBC and CBF compare equal. A
// repeated letter is kept once, and a letter outside the set is dropped without a report.
std::string canonical(std::string flags) {
  std::string out;
  for (char c : std::string("SCABFNIU")) {
    if (flags.find(c) != std::string::npos) out += c;
  }
  return out;
}

TEST(NvnFormatTable, All156RowsMatchTheConsoleFormats) {
  const std::vector<Row> rows = expected_rows();
  for (uint32_t id = 1; id <= 156; ++id) {
    const Row& want = rows[id];
    // Stops the test, since an id that does not match means the expectation itself has a hole and
    // comparing further would say nothing about the table.
    ASSERT_EQ(want.id, id) << "the expected table has no row " << id;
    const FormatInfo* got = format_info(static_cast<int>(id));
    // Must be fatal, because the checks below read through the pointer.
    ASSERT_NE(got, nullptr) << id;
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got->id, id);
    EXPECT_EQ(std::string(got->name), want.name);
    EXPECT_EQ(got->vk, want.vk);
    EXPECT_EQ(got->vk_fallback, want.fallback);
    EXPECT_EQ(got->block_bytes, want.bytes);
    EXPECT_EQ(got->block_w, want.block_w);
    EXPECT_EQ(got->block_h, want.block_h);
    EXPECT_EQ(got->aspect, want.aspect);
    EXPECT_EQ(got->components, want.components);
    EXPECT_EQ(flags_of(*got), canonical(want.flags));
  }
  // The table answers for 1 to 156 only; 0, the first id past the end and a negative id all give
  // null.
  EXPECT_EQ(format_info(0), nullptr);
  EXPECT_EQ(format_info(157), nullptr);
  EXPECT_EQ(format_info(-1), nullptr);
  // The extension formats are stored by their numbers.
  EXPECT_EQ(format_info(57)->vk, 1000340001u);
  EXPECT_EQ(format_info(58)->vk, 1000470000u);
  EXPECT_STREQ(format_info(56)->name, "RGBA8_SRGB");
}

TEST(NvnFormatTable, VertexFormatsAreTheColourKindsThatCanBeFetched) {
  // The scan starts below the first id and ends past the last, so ids without a row are covered
  // too.
  for (int id = -1; id <= 158; ++id) {
    // Ids 1-48 are the four families, 61-63 packed formats, and 81-120 the UI2F and I2F kinds, the
    // remaining packed ones and RGBX. Left out are depth and stencil, sRGB, the small packed
    // colours, RGB9E5F, the compressed blocks and the BGR orders at the end.
    const bool vertex = (id >= 1 && id <= 48) || (id >= 61 && id <= 63) || (id >= 81 && id <= 120);
    // The id is tested first, so format_info is never read through when it returns null for an id
    // outside the table.
    const uint32_t want = vertex ? format_info(id)->vk : 0;
    EXPECT_EQ(static_cast<uint32_t>(vertex_format(id)), want) << id;
  }
  EXPECT_EQ(vertex_format(56), VK_FORMAT_UNDEFINED);
  EXPECT_EQ(vertex_format(61), VK_FORMAT_A2B10G10R10_UNORM_PACK32);
  // 85 is in the vertex ranges, but R32_UI2F has no Vulkan format, so the answer is the same as
  // for a format that cannot be fetched. A caller cannot tell the two apart.
  EXPECT_EQ(vertex_format(85), VK_FORMAT_UNDEFINED);
  EXPECT_EQ(vertex_format(114), VK_FORMAT_R16G16B16A16_UNORM);
}

TEST(NvnFormatTable, RawCopiesNeedTheSameBlockOrDepthSize) {
  // For colour, both the bytes and the block shape must agree. BC1 and R32G32_UINT are both 8
  // bytes, but 4x4 against 1x1 blocks, so they do not match; BC1 and BC4 agree in both and do.
  // ASTC 5x4 and BC7 are both 16 bytes and differ only in width. Two undefined formats are refused
  // although they are equal, so the rule for equal formats cannot come before that test.
  const struct {
    VkFormat a, b;
    // Selects which size is compared. S8 and D24S8 match for stencil, one byte each, whatever
    // depth data sits beside it. For depth, X8_D24 and D32 match with 4 bytes each, while D16 has
    // only 2.
    unsigned aspects;
    bool want;
  } cases[] = {
      {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, true},
      {VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_R32G32_UINT, VK_IMAGE_ASPECT_COLOR_BIT, false},
      {VK_FORMAT_X8_D24_UNORM_PACK32, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, true},
      {VK_FORMAT_D16_UNORM, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, false},
      {VK_FORMAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, true},
      {VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_IMAGE_ASPECT_COLOR_BIT, false},
      // Equal formats copy whatever the aspect; a depth format has no stencil.
      {VK_FORMAT_D16_UNORM, VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_STENCIL_BIT, true},
      {VK_FORMAT_D32_SFLOAT, VK_FORMAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, false},
      {VK_FORMAT_S8_UINT, VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT, false},
      // Stencil wins over depth when both bits are set.
      {VK_FORMAT_D16_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT,
       VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, true},
      {VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC4_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT, true},
      {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_BC7_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT, true},
      {VK_FORMAT_ASTC_5x4_UNORM_BLOCK, VK_FORMAT_BC7_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT, false},
      {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB, VK_IMAGE_ASPECT_COLOR_BIT, true},
      // Formats outside the table's colour rows are 0 bytes.
      {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, false},
      {VK_FORMAT_R64_UINT, VK_FORMAT_R32G32_UINT, VK_IMAGE_ASPECT_COLOR_BIT, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vk_copy_layout_matches(c.a, c.b, c.aspects), c.want) << c.a << " vs " << c.b << " aspects " << c.aspects;
  }
}

TEST(NvnFormatTable, IntegerClassifiersAndVertexWidening) {
  // The signed list and the unsigned one below are kept apart because vk_format_is_signed_int
  // accepts only this one, while vk_format_is_integer accepts both.
  const VkFormat sint[] = {VK_FORMAT_R8_SINT,          VK_FORMAT_R8G8_SINT,         VK_FORMAT_R8G8B8_SINT,
                           VK_FORMAT_R8G8B8A8_SINT,    VK_FORMAT_A2B10G10R10_SINT_PACK32, VK_FORMAT_R16_SINT,
                           VK_FORMAT_R16G16_SINT,      VK_FORMAT_R16G16B16_SINT,    VK_FORMAT_R16G16B16A16_SINT,
                           VK_FORMAT_R32_SINT,         VK_FORMAT_R32G32_SINT,       VK_FORMAT_R32G32B32_SINT,
                           VK_FORMAT_R32G32B32A32_SINT};
  const VkFormat uint[] = {VK_FORMAT_R8_UINT,          VK_FORMAT_R8G8_UINT,         VK_FORMAT_R8G8B8_UINT,
                           VK_FORMAT_R8G8B8A8_UINT,    VK_FORMAT_A2B10G10R10_UINT_PACK32, VK_FORMAT_R16_UINT,
                           VK_FORMAT_R16G16_UINT,      VK_FORMAT_R16G16B16_UINT,    VK_FORMAT_R16G16B16A16_UINT,
                           VK_FORMAT_R32_UINT,         VK_FORMAT_R32G32_UINT,       VK_FORMAT_R32G32B32_UINT,
                           VK_FORMAT_R32G32B32A32_UINT};
  // Every core format up to the ASTC blocks: the classifiers answer true
  // exactly for the listed ones.
  for (int f = 0; f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; ++f) {
    const VkFormat vf = static_cast<VkFormat>(f);
    // Membership in the lists is the whole expectation, so a UINT in a name is not enough:
    // S8_UINT, D24_UNORM_S8_UINT, R64_UINT and B8G8R8A8_UINT are in the scanned range but not
    // listed, and both classifiers must say no to them.
    bool is_sint = false, is_uint = false;
    for (VkFormat s : sint) is_sint |= s == vf;
    for (VkFormat u : uint) is_uint |= u == vf;
    EXPECT_EQ(vk_format_is_signed_int(vf), is_sint) << f;
    EXPECT_EQ(vk_format_is_integer(vf), is_sint || is_uint) << f;
  }
  // Each three-component format goes to the four-component one with the same bits and the same
  // kind, so a fetched value is still read the same way; the element grows, for example from 3 to
  // 4 bytes for 8-bit components.
  const std::pair<VkFormat, VkFormat> wide[] = {
      {VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
      {VK_FORMAT_R8G8B8_SNORM, VK_FORMAT_R8G8B8A8_SNORM},
      {VK_FORMAT_R8G8B8_USCALED, VK_FORMAT_R8G8B8A8_USCALED},
      {VK_FORMAT_R8G8B8_SSCALED, VK_FORMAT_R8G8B8A8_SSCALED},
      {VK_FORMAT_R8G8B8_UINT, VK_FORMAT_R8G8B8A8_UINT},
      {VK_FORMAT_R8G8B8_SINT, VK_FORMAT_R8G8B8A8_SINT},
      {VK_FORMAT_R16G16B16_UNORM, VK_FORMAT_R16G16B16A16_UNORM},
      {VK_FORMAT_R16G16B16_SNORM, VK_FORMAT_R16G16B16A16_SNORM},
      {VK_FORMAT_R16G16B16_USCALED, VK_FORMAT_R16G16B16A16_USCALED},
      {VK_FORMAT_R16G16B16_SSCALED, VK_FORMAT_R16G16B16A16_SSCALED},
      {VK_FORMAT_R16G16B16_UINT, VK_FORMAT_R16G16B16A16_UINT},
      {VK_FORMAT_R16G16B16_SINT, VK_FORMAT_R16G16B16A16_SINT},
      {VK_FORMAT_R16G16B16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
      {VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32A32_UINT},
      {VK_FORMAT_R32G32B32_SINT, VK_FORMAT_R32G32B32A32_SINT},
      {VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT},
  };
  for (int f = 0; f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; ++f) {
    // Formats without a pair expect VK_FORMAT_UNDEFINED. That includes those that already have
    // four components, so the function does not hand its input back, and three-component ones left
    // out of the list, such as R8G8B8_SRGB and the B8G8R8 order. A caller has to check for
    // UNDEFINED before using the result.
    VkFormat want = VK_FORMAT_UNDEFINED;
    for (const auto& [from, to] : wide) {
      if (from == f) want = to;
    }
    EXPECT_EQ(vertex_four_component(static_cast<VkFormat>(f)), want) << f;
  }
}

}  // namespace
}  // namespace zolt::nvn::gpu
