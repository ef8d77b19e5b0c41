// Which module each stage of a key gets, with stand-in rewrites that note
// what they were asked; and what the format guard changes in a whole build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfx/extras_state.h"
#include "gfx/vk_gauges.h"
#include "nvn/pipeline/pipelines_fixture.h"

namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnpipes {
namespace {

using PipelinesVariants = PipesTest;

std::vector<std::string> g_calls;
Words g_frag_words;

// Logs the key it is asked for and answers with the fixture whatever words come in, so an expected
// call names the exact shader.
bool fake_tonemap(const Words&, const char* key, Words& out) {
  g_calls.push_back(std::string("tonemap ") + key);
  out = g_frag_words;
  return true;
}

// The fragment fixture grown to `bytes` with OpSourceExtension padding,
// still a valid module.
Words grown(Words words, size_t bytes) {
  // A SPIR-V header is five words, so the first instruction starts here. Each instruction keeps
  // its word count in the high half of its first word and its opcode in the low half, which is how
  // the loop steps.
  size_t at = 5;
  while (at < words.size() && (words[at] & 0xFFFF) != 3 /* OpSource */) at += words[at] >> 16;
  // Steps past OpSource, so the padding lands among the debug instructions, where the module
  // layout allows it. The module must have an OpSource for the loop to stop on.
  at += words[at] >> 16;
  std::vector<uint32_t> pad;
  while ((words.size() + pad.size()) * 4 < bytes) {
    // A word count has 16 bits, so long padding is split. Growing a 500-word module to 300000
    // bytes, or 75000 words, takes one instruction of 60000 words and one of 14500.
    const size_t count = std::min<size_t>(60000, bytes / 4 - words.size() - pad.size());
    // An instruction needs its first word and at least one string word, so a gap of a single word
    // stays unfilled.
    if (count < 2) break;
    pad.push_back(static_cast<uint32_t>(count << 16) | 4);
    for (size_t i = 1; i + 1 < count; ++i) pad.push_back(0x61616161);
    // The string literal must end in a nul, hence the zero word. A count of 5 gives the first
    // word, three words of letters and this one; a count of 2 gives an empty string.
    pad.push_back(0);
  }
  words.insert(words.begin() + static_cast<ptrdiff_t>(at), pad.begin(), pad.end());
  return words;
}

// One reflected input or output with just the two fields the cases vary; the rest keep their
// defaults.
zolt::nvn::shader_cache::ShaderIo io(uint32_t location, uint8_t scalar) {
  zolt::nvn::shader_cache::ShaderIo v;
  v.location = location;
  v.scalar = scalar;
  return v;
}

// Each case builds a key from two fresh shaders, resolves it twice, and compares the log of
// rewrites with the expected one. The first resolve must ask for exactly those rewrites, the
// second for none.
TEST_F(PipelinesVariants, EachKeyGetsTheVariantItsFlagsAndShadersAskFor) {
  bring_up();
  const Words vert = load_spv("tri.vert");
  g_frag_words = load_spv("tri.frag");
  shader_cache::detail::SpirvPassStandIns s;
  auto answer = [](const char* name, const Words* words) {
    return [name, words](const Words&, Words& out) {
      g_calls.push_back(name);
      out = *words;
      return true;
    };
  };
  s.outputs_to_private = answer("outputs_to_private", &g_frag_words);
  s.dual_source_output = answer("dual_source_output", &g_frag_words);
  s.add_xfb = [&vert](const Words&, Words& out, std::vector<shader_cache::SpvXfbOutput>&, uint32_t& stride) {
    g_calls.push_back("add_xfb");
    out = vert;
    stride = 12;
    return true;
  };
  // Logs each requested slot as location * 4 + kind. Where the vertex shader writes 0 and 1 and
  // the fragment shader also reads an unsigned 3, the one slot asked for is 3 * 4 + 2 = 14.
  s.add_outputs = [&vert](const Words&, const std::vector<shader_cache::SpvOutputSlot>& slots, Words& out) {
    std::string call = "add_outputs";
    for (const auto& slot : slots) call += " " + std::to_string(slot.location * 4 + slot.kind);
    g_calls.push_back(call);
    out = vert;
    return true;
  };
  // Logs each location with its signedness, so a signed integer attribute at location 2 reads
  // "2s".
  s.int_attributes = [&vert](const Words&, const std::vector<shader_cache::SpvIntSlot>& slots, Words& out) {
    std::string call = "int_attributes";
    for (const auto& slot : slots) call += " " + std::to_string(slot.location) + (slot.is_signed ? "s" : "u");
    g_calls.push_back(call);
    out = vert;
    return true;
  };
  shader_cache::detail::set_spirv_pass_stand_ins(std::move(s));
  zolt::gfx::detail::set_hdr_tonemap_for_test(fake_tonemap);

  constexpr uint8_t kF = zolt::nvn::shader_cache::kScalarFloat, kU = zolt::nvn::shader_cache::kScalarUnsigned;
  const struct {
    const char* name;
    bool hdr;
    size_t frag_bytes;  // 0: the fixture as compiled
    std::vector<zolt::nvn::shader_cache::ShaderIo> vs_in, vs_out, fs_in;
    // Applied to the finished triangle key, so a case spells out only what differs from a plain
    // triangle.
    void (*setup)(pipeline::GraphicsKey&);
    std::vector<std::string> calls;
    // False for transform feedback, where the fragment slot stays null although the resolve
    // succeeds.
    bool fragment_resolved;
  } cases[] = {
      {"outputs private and dual source: only the first", false, 0, {io(0, kF), io(1, kF)}, {io(0, kF)}, {io(0, kF)},
       [](pipeline::GraphicsKey& k) { k.outputs_private = k.dual_source = 1; }, {"outputs_to_private"}, true},
      {"dual source alone", false, 0, {io(0, kF), io(1, kF)}, {io(0, kF)}, {io(0, kF)},
       [](pipeline::GraphicsKey& k) { k.dual_source = 1; }, {"dual_source_output"}, true},
      {"transform feedback: only the vertex slot", false, 0, {io(0, kF), io(1, kF)}, {io(0, kF)}, {io(0, kF)},
       [](pipeline::GraphicsKey& k) { k.xfb = 1; }, {"add_xfb"}, false},
      {"HDR on, a 300,000-byte fragment shader: no tone-map variant", true, 300000, {io(0, kF), io(1, kF)},
       {io(0, kF)}, {io(0, kF)}, [](pipeline::GraphicsKey&) {}, {}, true},
      {"HDR on, a small fragment shader: the tone-map variant", true, 0, {io(0, kF), io(1, kF)}, {io(0, kF)},
       {io(0, kF)}, [](pipeline::GraphicsKey&) {}, {"tonemap 0000000000000052"}, true},
      {"HDR off: no tone-map variant", false, 0, {io(0, kF), io(1, kF)}, {io(0, kF)}, {io(0, kF)},
       [](pipeline::GraphicsKey&) {}, {}, true},
      {"vertex writes 0 and 1, fragment reads 0, 1 and 3 unsigned: word 14", false, 0, {io(0, kF), io(1, kF)},
       {io(0, kF), io(1, kF)}, {io(0, kF), io(1, kF), io(3, kU)}, [](pipeline::GraphicsKey&) {}, {"add_outputs 14"},
       true},
      {"R32_SINT at a float input's location: {2, signed}; UINT at an uncovered one: none", false, 0,
       {io(0, kF), io(2, kF)}, {io(0, kF)}, {io(0, kF)},
       [](pipeline::GraphicsKey& k) {
         k.attr_count = 3;
         // The fields are location, binding, offset and format. The vertex shader declares a float
         // input at 2, so the integer format there calls for a rewrite.
         k.attrs[1] = {2, 1, 0, VK_FORMAT_R32_SINT};
         // No vertex input sits at location 5, so this integer format must not show up in the
         // call.
         k.attrs[2] = {5, 1, 4, VK_FORMAT_R32_UINT};
       },
       {"int_attributes 2s"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    char vkey[17], fkey[17];
    std::snprintf(vkey, sizeof vkey, "%015x1", n);
    // Sixteen hex digits and the nul. Case 5 gives 0000000000000052, the key the tone-map call is
    // expected to carry. A new pair per case keeps the caches from answering with an earlier
    // case's modules.
    std::snprintf(fkey, sizeof fkey, "%015x2", n);
    ShaderInfo vs = bare(vkey, shader_cache::ShaderStage::vertex);
    ShaderInfo fs = bare(fkey, shader_cache::ShaderStage::fragment);
    vs.spirv = vert;
    fs.spirv = c.frag_bytes ? grown(g_frag_words, c.frag_bytes) : g_frag_words;
    // The words are the same fixtures throughout, apart from padding, so it is these lists that
    // decide whether outputs are added or attributes converted.
    vs.reflection.inputs = c.vs_in;
    vs.reflection.outputs = c.vs_out;
    fs.reflection.inputs = c.fs_in;
    zolt::gfx::HdrState hdr;
    hdr.active = c.hdr ? 1 : 0;
    // HDR state is global and must be set before the resolve that reads it.
    zolt::gfx::hdr_set_state(hdr);
    pipeline::GraphicsKey key = triangle_key(&vs, &fs);
    c.setup(key);
    g_calls.clear();
    pipeline::StageModules m;
    EXPECT_TRUE(pipeline::resolve_stage_modules(key, &m));
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_TRUE(m[0]);
    EXPECT_EQ(m[1] != VK_NULL_HANDLE, c.fragment_resolved);
    // Made once: the same key resolves from the caches.
    g_calls.clear();
    pipeline::StageModules again;
    EXPECT_TRUE(pipeline::resolve_stage_modules(key, &again));
    EXPECT_EQ(again, m);
    EXPECT_TRUE(g_calls.empty());
  }
  // Puts the default state back, so HDR does not stay on after the last case.
  zolt::gfx::hdr_set_state({});
  // Only the small shader with HDR on made a variant. The 300,000-byte one adds none, and neither
  // does resolving a key again.
  EXPECT_EQ(pipeline::detail::hdr_variant_count(), 1u);
}

// What the whole build passed for vertex input and blending; the driver
// never sees it.
struct Captured {
  // Copied element by element, because the arrays behind a create info need only live as long as
  // the call.
  std::vector<VkVertexInputAttributeDescription> attrs;
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkPipelineColorBlendAttachmentState> blends;
  std::vector<VkFormat> formats;
  bool tessellation = false;
  VkSampleCountFlagBits samples{};
  uint32_t stages = 0;
  // One shared record, overwritten by each captured build, so it has to be checked before the next
  // build runs.
  VkPolygonMode polygon_mode{};
} g_captured;

// Takes the place of vkCreateGraphicsPipelines, notes the first create info and reports failure.
// It reads the vertex input, blend, multisample and rasterization states without a null check, so
// the builder has to supply all four.
VKAPI_ATTR VkResult VKAPI_CALL capture_create(VkDevice, VkPipelineCache, uint32_t,
                                              const VkGraphicsPipelineCreateInfo* info, const VkAllocationCallbacks*,
                                              VkPipeline* out) {
  const VkPipelineVertexInputStateCreateInfo& v = *info->pVertexInputState;
  g_captured.attrs.assign(v.pVertexAttributeDescriptions,
                          v.pVertexAttributeDescriptions + v.vertexAttributeDescriptionCount);
  g_captured.bindings.assign(v.pVertexBindingDescriptions,
                             v.pVertexBindingDescriptions + v.vertexBindingDescriptionCount);
  const VkPipelineColorBlendStateCreateInfo& b = *info->pColorBlendState;
  g_captured.blends.assign(b.pAttachments, b.pAttachments + b.attachmentCount);
  // Taken as the rendering info without looking at sType, so that struct must come first in the
  // pNext chain.
  const auto* r = static_cast<const VkPipelineRenderingCreateInfo*>(info->pNext);
  g_captured.formats.assign(r->pColorAttachmentFormats, r->pColorAttachmentFormats + r->colorAttachmentCount);
  g_captured.tessellation = info->pTessellationState != nullptr;
  g_captured.samples = info->pMultisampleState->rasterizationSamples;
  g_captured.stages = info->stageCount;
  g_captured.polygon_mode = info->pRasterizationState->polygonMode;
  *out = VK_NULL_HANDLE;
  // The failure makes build_graphics_pipeline return a null handle, which is why the captured
  // builds below expect false. There is no pipeline to destroy afterwards.
  return VK_ERROR_UNKNOWN;
}

TEST_F(PipelinesVariants, TheFormatGuardDropsUnfetchableAttributesAndBlendingItCannotDo) {
  bring_up();
  ShaderInfo vs = shader("tri.vert", "0000000000000aa1");
  ShaderInfo fs = shader("tri.frag", "0000000000000aa2");
  // The later keys use the same two shaders, so this one layout serves every build in the test.
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey key = triangle_key(&vs, &fs);
  key.attr_count = 4;
  key.attrs[1] = {1, 1, 0, VK_FORMAT_BC1_RGB_UNORM_BLOCK};  // alone on binding 1: no binding left
  key.attrs[2] = {2, 2, 0, VK_FORMAT_BC1_RGB_UNORM_BLOCK};
  key.attrs[3] = {3, 2, 8, VK_FORMAT_R32_SFLOAT};  // binding 2 stays for it
  // Indexed by binding, not by attribute: binding 2 must come out with the instance rate while
  // binding 0 keeps the vertex rate.
  key.instanced[2] = 1;
  key.color_count = 2;
  // Integer formats cannot be blended, so target 1 must lose blending while target 0, given the
  // same settings, keeps it.
  key.color_formats[1] = VK_FORMAT_R32G32B32A32_UINT;
  for (int t = 0; t < 2; ++t) {
    key.blend_enable[t] = 1;
    key.src_color[t] = VK_BLEND_FACTOR_SRC_ALPHA;
    key.write_mask[t] = 0xF;
  }
  {
    zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> capture(&vkCreateGraphicsPipelines, capture_create);
    EXPECT_FALSE(pipeline::build_graphics_pipeline(key, *layout));
  }
  // Four attributes go in; the two block-compressed ones at locations 1 and 2 are dropped, leaving
  // 0 and 3 in order.
  ASSERT_EQ(g_captured.attrs.size(), 2u);
  EXPECT_EQ(g_captured.attrs[0].location, 0u);
  EXPECT_EQ(g_captured.attrs[1].location, 3u);
  EXPECT_EQ(g_captured.attrs[1].binding, 2u);
  EXPECT_EQ(g_captured.attrs[1].offset, 8u);
  ASSERT_EQ(g_captured.bindings.size(), 2u);
  EXPECT_EQ(g_captured.bindings[0].binding, 0u);
  EXPECT_EQ(g_captured.bindings[0].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
  EXPECT_EQ(g_captured.bindings[1].binding, 2u);
  EXPECT_EQ(g_captured.bindings[1].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
  EXPECT_EQ(g_captured.bindings[1].stride, 4u) << "dynamic; at the portability subset's stride alignment";
  ASSERT_EQ(g_captured.blends.size(), 2u);
  EXPECT_EQ(g_captured.blends[0].blendEnable, VK_TRUE);
  EXPECT_EQ(g_captured.blends[1].blendEnable, VK_FALSE);
  // Only the enable flag is cleared; the factor still passes through as the key had it.
  EXPECT_EQ(g_captured.blends[1].srcColorBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
  EXPECT_FALSE(g_captured.tessellation);  // patch_points 0
  EXPECT_EQ(g_captured.stages, 2u);

  pipeline::GraphicsKey single = triangle_key(&vs, &fs);
  // Zero is no valid Vulkan sample count, and the builder has to turn it into one sample.
  single.samples = 0;
  {
    zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> capture(&vkCreateGraphicsPipelines, capture_create);
    EXPECT_FALSE(pipeline::build_graphics_pipeline(single, *layout));
  }
  EXPECT_EQ(g_captured.samples, VK_SAMPLE_COUNT_1_BIT);

  // A key read back from disk that claims more targets and attributes than
  // its arrays hold builds with 8 and 16.
  pipeline::GraphicsKey wild = triangle_key(&vs, &fs);
  wild.color_count = 200;
  wild.attr_count = 90;
  {
    zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> capture(&vkCreateGraphicsPipelines, capture_create);
    EXPECT_FALSE(pipeline::build_graphics_pipeline(wild, *layout));
  }
  EXPECT_EQ(g_captured.blends.size(), 8u);
  // Blend states and color formats are clamped alike, since Vulkan wants the two counts to agree.
  EXPECT_EQ(g_captured.formats.size(), 8u);
  // An upper bound rather than an exact count, because the guard may also drop entries whose
  // format cannot be fetched.
  EXPECT_LE(g_captured.attrs.size(), 16u);

  // Polygons drawn as points are filled where the device cannot rasterise
  // them as points, as they are without non-solid fill; lines stay lines.
  pipeline::GraphicsKey points = triangle_key(&vs, &fs);
  points.polygon_mode = VK_POLYGON_MODE_POINT;
  pipeline::GraphicsKey lines = points;
  lines.polygon_mode = VK_POLYGON_MODE_LINE;
  {
    zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> capture(&vkCreateGraphicsPipelines, capture_create);
    EXPECT_FALSE(pipeline::build_graphics_pipeline(points, *layout));
    // Checked before the second build, which overwrites the captured mode.
    EXPECT_EQ(g_captured.polygon_mode, dev().point_polygons ? VK_POLYGON_MODE_POINT : VK_POLYGON_MODE_FILL);
    EXPECT_FALSE(pipeline::build_graphics_pipeline(lines, *layout));
    EXPECT_EQ(g_captured.polygon_mode, VK_POLYGON_MODE_LINE);
  }
}

// Global so that the tap, a lambda without captures, can count into it.
int g_fan_notes = 0;

// The replay skips fan draws on a device without fans; a key that reaches
// the builder another way (the key file, the prewarm, a background job)
// is refused there with the same note rather than handed to the driver.
TEST_F(PipelinesVariants, AFanKeyIsBuiltOrRefusedByNameWhereTheDeviceHasNone) {
  bring_up();
  ShaderInfo vs = shader("tri.vert", "0000000000000aa3");
  ShaderInfo fs = shader("tri.frag", "0000000000000aa4");
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey key = triangle_key(&vs, &fs);
  key.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
  g_fan_notes = 0;
  zolt::nvn::gpu::detail::set_unsupported_tap([](const char* name) {
    // Compares the whole text, so a note about something else does not count.
    if (std::string(name) == "triangle fan draw (the device has no triangle fans)") ++g_fan_notes;
  });
  // No capture is in place here: where the device has fans, the driver really builds the pipeline.
  const VkPipeline built = pipeline::build_graphics_pipeline(key, *layout);
  zolt::nvn::gpu::detail::set_unsupported_tap(nullptr);
  if (dev().triangle_fans) {
    EXPECT_TRUE(built);
    EXPECT_EQ(g_fan_notes, 0);
    vkDestroyPipeline(dev().device, built, nullptr);
    // The pipeline was destroyed directly with Vulkan, so the gauge has to be lowered by hand to
    // match.
    zolt::vk_gauge_pipelines().sub();
  } else {
    EXPECT_FALSE(built);
    EXPECT_EQ(g_fan_notes, 1);
  }
}

}  // namespace
}  // namespace nvnpipes
