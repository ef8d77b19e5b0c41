// Rewritten modules drawn on lavapipe with the validation layer on: what a
// transform-feedback variant captures, and integer attributes arriving
// bit for bit.
#include <cstring>

#include "guest/gpu_kit.h"
#include "spirv_fixture.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnspirv {
namespace {

using zolt::gfx::Buffer;
using zolt::gfx::MemoryUse;

// Describes one draw as plain data and runs it through a throwaway pipeline whose product is the
// bytes transform feedback captured. Each test rewrites a shader, takes the capture layout
// (offsets and stride) the rewrite returned, sizes the buffer from it, and reads the values back
// at those offsets. The vertex data, attributes and geometry stage are optional, and leaving them
// empty drops them from the pipeline. The capture size must be set, since the buffer is created
// from it.
struct Draw {
  Words vertex;
  Words geometry;  // none when empty
  VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
  std::vector<VkVertexInputAttributeDescription> attributes;
  uint32_t vertex_stride = 0;
  std::vector<uint8_t> vertex_data;
  uint32_t vertices = 0;
  uint32_t capture_bytes = 0;
};

// Vulkan takes the code size in bytes, hence four per word. A failure is recorded without stopping
// the test and the handle stays null; the caller owns the module and destroys it.
VkShaderModule make_module(zolt::gfx::Device& dev, const Words& words) {
  VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mi.codeSize = words.size() * 4;
  mi.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateShaderModule(dev.device, &mi, nullptr, &module), VK_SUCCESS);
  return module;
}

// Draws `d.vertices` vertices with rasterization off and returns what
// transform feedback wrote to buffer 0.
std::vector<uint8_t> capture(zolt::gfx::Device& dev, const Draw& d) {
  // Stays empty when the pipeline can't be made, which is why the tests assert the returned size
  // before reading from it.
  std::vector<uint8_t> result;
  VkShaderModule module = make_module(dev, d.vertex);
  VkShaderModule geometry = d.geometry.empty() ? VK_NULL_HANDLE : make_module(dev, d.geometry);
  // No descriptor sets and no push constants, so a shader drawn here can take its input from
  // vertex attributes and built-ins alone.
  VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  VkPipelineLayout layout = VK_NULL_HANDLE;
  vkCreatePipelineLayout(dev.device, &li, nullptr, &layout);

  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = module;
  stages[0].pName = "main";
  // Filled in even without a geometry shader; the stage count below decides whether Vulkan reads
  // this entry.
  stages[1].stage = VK_SHADER_STAGE_GEOMETRY_BIT;
  stages[1].module = geometry;
  stages[1].pName = "main";
  VkVertexInputBindingDescription binding{0, d.vertex_stride, VK_VERTEX_INPUT_RATE_VERTEX};
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  // Without attributes the vertex input state stays empty, and the shader has to derive its values
  // from the vertex index.
  if (!d.attributes.empty()) {
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &binding;
    vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(d.attributes.size());
    vi.pVertexAttributeDescriptions = d.attributes.data();
  }
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = d.topology;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  // Discarding before rasterization is what lets the pipeline go without a fragment shader and
  // without viewport, multisample and blend state.
  rs.rasterizerDiscardEnable = VK_TRUE;
  rs.lineWidth = 1.0f;
  // Chained in for dynamic rendering, so no render pass object is needed. It names no attachments,
  // matching the rendering begun below.
  VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  VkGraphicsPipelineCreateInfo pi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  pi.pNext = &ri;
  pi.stageCount = geometry ? 2 : 1;
  pi.pStages = stages;
  pi.pVertexInputState = &vi;
  pi.pInputAssemblyState = &ia;
  pi.pRasterizationState = &rs;
  pi.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // Kept in a variable and checked with EXPECT, so a failure skips the draw but still reaches the
  // cleanup at the end.
  const VkResult made = vkCreateGraphicsPipelines(dev.device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline);
  EXPECT_EQ(made, VK_SUCCESS);

  Buffer vertices{}, captured{};
  if (!d.vertex_data.empty()) {
    dev.create_buffer(d.vertex_data.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, MemoryUse::Upload, &vertices);
    std::memcpy(vertices.mapped, d.vertex_data.data(), d.vertex_data.size());
    dev.flush_buffer(vertices);
  }
  dev.create_buffer(d.capture_bytes, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT, MemoryUse::Readback,
                    &captured);
  // The fill marks bytes the draw never wrote. It is flushed before the submission so that it
  // can't land on top of captured data later.
  std::memset(captured.mapped, 0xcd, d.capture_bytes);
  dev.flush_buffer(captured);
  if (made == VK_SUCCESS) {
    dev.submit_once([&](VkCommandBuffer cmd) {
      VkRenderingInfo rend{VK_STRUCTURE_TYPE_RENDERING_INFO};
      rend.renderArea = {{0, 0}, {1, 1}};
      rend.layerCount = 1;
      // Transform feedback has to begin and end inside a rendering instance, even though nothing
      // is rendered to.
      vkCmdBeginRendering(cmd, &rend);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      const VkDeviceSize zero = 0, size = d.capture_bytes;
      if (vertices.buffer) vkCmdBindVertexBuffers(cmd, 0, 1, &vertices.buffer, &zero);
      // The buffer is bound before capture begins, as it may not be rebound while feedback is
      // active. The bound size is the whole buffer, spare tail included, so an overlong record
      // would show up there.
      vkCmdBindTransformFeedbackBuffersEXT(cmd, 0, 1, &captured.buffer, &zero, &size);
      // With no counter buffers, capture starts at the beginning of the bound range and the end
      // position is not saved.
      vkCmdBeginTransformFeedbackEXT(cmd, 0, 0, nullptr, nullptr);
      vkCmdDraw(cmd, d.vertices, 1, 0, 0);
      vkCmdEndTransformFeedbackEXT(cmd, 0, 0, nullptr, nullptr);
      vkCmdEndRendering(cmd);
      // Makes the captured bytes available to the host; the wait for the feedback stage alone
      // would not cover the memory access.
      VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
      barrier.srcAccessMask = VK_ACCESS_TRANSFORM_FEEDBACK_WRITE_BIT_EXT;
      barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFORM_FEEDBACK_BIT_EXT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                           &barrier, 0, nullptr, 0, nullptr);
    });
    // Needed before the read where the mapped memory is not coherent, or stale bytes could be
    // seen.
    dev.invalidate_buffer(captured);
    const auto* bytes = static_cast<const uint8_t*>(captured.mapped);
    result.assign(bytes, bytes + d.capture_bytes);
  }
  dev.destroy_buffer(captured);
  if (vertices.buffer) dev.destroy_buffer(vertices);
  if (pipeline) vkDestroyPipeline(dev.device, pipeline, nullptr);
  vkDestroyPipelineLayout(dev.device, layout, nullptr);
  vkDestroyShaderModule(dev.device, module, nullptr);
  if (geometry) vkDestroyShaderModule(dev.device, geometry, nullptr);
  return result;
}

// Copies the bytes out instead of casting the pointer, so alignment and aliasing don't matter. The
// range is not checked: offset plus the size of T must lie within the vector.
template <typename T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

class SpirvDraw : public zolt::gputest::GpuTest {};

// Checks the layout the pass reports against the bytes the device writes, so an offset wrong in
// either place fails.
TEST_F(SpirvDraw, CaptureHoldsTheReturnedOffsetsAndStride) {
  ASSERT_TRUE(dev().transform_feedback);
  Draw d;
  std::vector<shader_cache::SpvXfbOutput> list;
  uint32_t stride = 0;
  ASSERT_TRUE(shader_cache::spirv_add_xfb(load_spv("xfb_draw.vert"), d.vertex, list, stride));
  ASSERT_EQ(list.size(), 4u);
  // 12 components of 4 bytes make 48.
  EXPECT_EQ(stride, 48u);  // 4 + 2 + 2 (the integer vec4's .x and .y) + 4 (the vec3 written whole) components
  d.vertices = 3;
  // 48 * 3 + 16 = 160 bytes: three records and a 16-byte tail that should keep its fill.
  d.capture_bytes = stride * d.vertices + 16;
  const std::vector<uint8_t> got = capture(dev(), d);
  ASSERT_EQ(got.size(), d.capture_bytes);
  for (uint32_t n = 0; n < d.vertices; ++n) {
    // The expected values restate the shader's formulas for vertex n. For n = 2 the record starts
    // at byte 96 and holds {2, 2.5, 2.25, -2}, {4, 6}, {9, -2} and {12, 22, 32}.
    const float v = static_cast<float>(n);
    const size_t base = size_t{n} * stride;
    const float whole[4] = {v, v + 0.5f, v + 0.25f, -v};
    const float part[2] = {v * 2.0f, v * 3.0f};
    // The index is cast to signed before the arithmetic, as vertex 0 expects -5.
    const int32_t ints[2] = {static_cast<int32_t>(n) * 7 - 5, -static_cast<int32_t>(n)};
    const float three[3] = {v + 10.0f, v + 20.0f, v + 30.0f};
    for (const shader_cache::SpvXfbOutput& o : list) {
      for (uint32_t c = 0; c < o.components; ++c) {
        const size_t off = base + o.offset + 4 * c;
        // Outputs are matched by location, so their order in the list doesn't matter; an
        // unexpected location fails the test.
        switch (o.location) {
          case 0: EXPECT_EQ(at<float>(got, off), whole[c]) << n << "." << c; break;
          case 1: EXPECT_EQ(at<float>(got, off), part[c]) << n << "." << c; break;
          case 2:  // .z and .w are never written
            if (c < 2) {
              EXPECT_EQ(at<int32_t>(got, off), ints[c]) << n << "." << c;
            }
            break;
          case 3:  // a vec3 fills three of its four
            if (c < 3) {
              EXPECT_EQ(at<float>(got, off), three[c]) << n << "." << c;
            }
            break;
          default: ADD_FAILURE() << o.location;
        }
      }
    }
  }
  // Nothing past the last vertex's record.
  for (size_t k = size_t{stride} * d.vertices; k < got.size(); ++k) EXPECT_EQ(got[k], 0xcd) << k;
}

// Two rewrites in sequence: the attributes are made integer first, then capture is added to that
// result. The shader hands each attribute to the output of the same location, so input patterns
// and captured words can be compared directly.
TEST_F(SpirvDraw, IntegerAttributesArriveBitExact) {
  ASSERT_TRUE(dev().transform_feedback);
  Words with_ints, variant;
  ASSERT_TRUE(shader_cache::spirv_int_attributes(load_spv("int_draw.vert"), {{0, 0}, {1, 1}}, with_ints));
  EXPECT_TRUE(spirv_valid(with_ints, "vulkan1.1"));
  std::vector<shader_cache::SpvXfbOutput> list;
  uint32_t stride = 0;
  ASSERT_TRUE(shader_cache::spirv_add_xfb(with_ints, variant, list, stride));
  ASSERT_EQ(stride, 32u);
  // Patterns a float path would change: NaN payloads, a denormal, -0.
  const uint32_t patterns[2][2][4] = {
      {{0xffffffffu, 0x7fc00001u, 0x00000001u, 0x80000000u}, {0xff800001u, 0x7f800001u, 0x00400000u, 0x80000001u}},
      {{0x12345678u, 0u, 0xfffffffeu, 0x7f7fffffu}, {0x80000000u, 0xffffffffu, 1u, 0x7fffffffu}},
  };
  Draw d;
  d.vertex = variant;
  // The formats are integer too, one unsigned and one signed, so vertex fetch does no conversion.
  // The second attribute follows the 16 bytes of the first.
  d.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_UINT, 0}, {1, 0, VK_FORMAT_R32G32B32A32_SINT, 16}};
  d.vertex_stride = 32;
  // Indexed by vertex, location and component: 2 * 2 * 4 words are 64 bytes, two vertices at a
  // stride of 32. Vertex 1, location 1, component 2 is at byte 32 + 16 + 8 = 56.
  d.vertex_data.resize(sizeof patterns);
  std::memcpy(d.vertex_data.data(), patterns, sizeof patterns);
  d.vertices = 2;
  d.capture_bytes = stride * d.vertices;
  const std::vector<uint8_t> got = capture(dev(), d);
  // The comparison below is on raw words, because as floats a NaN would differ from itself and -0
  // would equal 0.
  ASSERT_EQ(got.size(), d.capture_bytes);
  for (uint32_t n = 0; n < 2; ++n)
    for (const shader_cache::SpvXfbOutput& o : list)
      for (uint32_t c = 0; c < o.components; ++c)
        EXPECT_EQ(at<uint32_t>(got, n * stride + o.offset + 4 * c), patterns[n][o.location][c])
            << n << " " << o.location << "." << c;
}

// Capture is added to the geometry shader, not the vertex shader, because feedback records the
// last stage before rasterization. The pass-through rewrite goes first, so that the added varying
// is among the outputs being captured.
TEST_F(SpirvDraw, PassThroughCarriesAFlatVaryingTheGeometryShaderIgnores) {
  ASSERT_TRUE(dev().transform_feedback);
  ASSERT_TRUE(dev().geometry_shader);
  Words passthrough;
  ASSERT_TRUE(shader_cache::spirv_gs_passthrough(load_spv("gs_tri.geom"), {{2, 0}}, passthrough));
  Draw d;
  std::vector<shader_cache::SpvXfbOutput> list;
  uint32_t stride = 0;
  ASSERT_TRUE(shader_cache::spirv_add_xfb(passthrough, d.geometry, list, stride));
  EXPECT_TRUE(spirv_valid(d.geometry, "vulkan1.1"));
  ASSERT_EQ(list.size(), 2u);
  // The checks below index the list by position, so the order is pinned here: the added varying
  // must be second.
  ASSERT_EQ(list[1].location, 2u);
  d.vertex = load_spv("gs_feed.vert");
  d.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // One triangle in and three vertices captured, with the values of the input vertices in their
  // order.
  d.vertices = 3;
  d.capture_bytes = stride * 3;
  const std::vector<uint8_t> got = capture(dev(), d);
  ASSERT_EQ(got.size(), d.capture_bytes);
  for (uint32_t n = 0; n < 3; ++n) {
    const float v = static_cast<float>(n);
    for (uint32_t c = 0; c < 4; ++c) {
      EXPECT_EQ(at<float>(got, n * stride + list[0].offset + 4 * c), v) << n;
      // Each component has its own value, so a swapped or repeated one shows: vertex 2, component
      // 3 expects 20 + 1 + 3 = 24.
      EXPECT_EQ(at<float>(got, n * stride + list[1].offset + 4 * c), v * 10.0f + 1.0f + static_cast<float>(c))
          << n << "." << c;
    }
  }
}

}  // namespace
}  // namespace nvnspirv
