// The picture passes' per-frame costs next to their floors: recording the
// output pass's encode next to recording begin rendering, bind, a
// 3-vertex draw and end rendering by hand (target: within 3x CPU time);
// a tone-map recognition that hits its cache next to a find in a
// std::unordered_map<std::string, bool> (within 1.5x).
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "common/lavapipe_device.h"
#include "common/recorder.h"
#include "gfx/output_pass.h"
#include "gfx/picture_vk.h"
#include "gfx/tonemap_variant.h"
#include "gfx/vk_device.h"
#include "gfx/fullscreen_vert.h"
#include "gfx/output_encode_frag.h"

namespace {

namespace ex = zolt::gfx;
namespace pv = zolt::gfx::picture;

zolt::gfx::Device& device() { return brv_bench::lavapipe_device(); }

using brv_bench::Recorder;

// Owns the two images that both recording benchmarks use, a sampled source and a larger colour
// target, and destroys them when the benchmark returns.
struct Images {
  zolt::gfx::Image source, target;
  Images() {
    std::string error;
    zolt::gfx::ImageDesc d;
    d.format = VK_FORMAT_R8G8B8A8_UNORM;
    d.width = 1280;
    d.height = 720;
    d.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    d.make_view = true;
    device().create_image(d, &source, &error);
    // The description is reused, so the format and the request for a view carry over from the
    // source and only size and usage change.
    d.width = 1920;
    d.height = 1080;
    d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    device().create_image(d, &target, &error);
  }
  ~Images() {
    device().destroy_image(source);
    device().destroy_image(target);
  }
};

void BM_OutputPassRecord(benchmark::State& state) {
  ex::OutputPass pass;
  if (!pass.init(device())) {
    state.SkipWithError("output pass init failed");
    return;
  }
  Images images;
  // Declared after the pass and the images, so it is destroyed first, before the views that its
  // commands refer to.
  Recorder rec;
  ex::OutputParams p;
  p.source = images.source.view;
  p.source_extent = {1280, 720};
  // 1280x720 and 1920x1080 are both 16:9, so keeping the aspect still fills the whole target.
  p.keep_aspect = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pass.record(rec.cmd, images.target.view, VK_FORMAT_R8G8B8A8_UNORM, {1920, 1080}, p));
    // Both recording benchmarks end an iteration with this same call, so its cost falls on both
    // sides alike.
    rec.next(state);
  }
}
BENCHMARK(BM_OutputPassRecord);

void BM_DrawRecordedByHand(benchmark::State& state) {
  const VkDevice d = device().device;
  Images images;
  Recorder rec;
  // The pass's own shaders and pipeline shape, bound and drawn by hand.
  VkShaderModule vert = pv::make_module(d, kFullscreenVert, sizeof kFullscreenVert);
  VkShaderModule frag = pv::make_module(d, kOutputEncodeFrag, sizeof kOutputEncodeFrag);
  const VkDescriptorType type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  VkDescriptorSetLayout set_layout = pv::make_set_layout(d, &type, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
  // The 80 bytes of push constants hold twenty 32-bit values. The layout has to cover what the
  // fragment shader declares, even though this loop pushes nothing.
  VkPipelineLayout layout = pv::make_pipeline_layout(d, set_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 80);
  // With dynamic rendering the pipeline names its attachment format itself, and it must match the
  // format of the view used below.
  VkPipeline pipeline = pv::make_fullscreen(d, layout, VK_FORMAT_R8G8B8A8_UNORM, vert, frag, false);
  if (!pipeline) {
    state.SkipWithError("pipeline failed");
    return;
  }
  for (auto _ : state) {
    // Filling these two structures is timed too. Dynamic rendering takes the attachment directly,
    // so no render pass or framebuffer object is needed.
    VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colour.imageView = images.target.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {1920, 1080}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    vkCmdBeginRendering(rec.cmd, &rendering);
    vkCmdBindPipeline(rec.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // Three vertices without a vertex buffer: the vertex shader has to produce the positions
    // itself.
    vkCmdDraw(rec.cmd, 3, 1, 0, 0);
    vkCmdEndRendering(rec.cmd);
    rec.next(state);
  }
  pv::destroy_pipeline(d, pipeline);
  pv::destroy_pipeline_layout(d, layout);
  pv::destroy_set_layout(d, set_layout);
  pv::destroy_module(d, vert);
  pv::destroy_module(d, frag);
}
BENCHMARK(BM_DrawRecordedByHand);

// A shader key as the shader cache writes them.
const char* kKey = "0123456789abcdef0123456789abcdef01234567";

void BM_TonemapRecognitionHit(benchmark::State& state) {
  const std::vector<uint32_t> words{0x07230203u, 0x00010300u, 0, 8, 0};
  // This untimed call with the same words and key fills the cache, so that the loop doesn't begin
  // with a miss.
  ex::hdr_is_tonemap(words, kKey);
  for (auto _ : state) benchmark::DoNotOptimize(ex::hdr_is_tonemap(words, kKey));
}
BENCHMARK(BM_TonemapRecognitionHit);

void BM_StringMapFind(benchmark::State& state) {
  std::unordered_map<std::string, bool> map{{kKey, false}};
  // The key is a C string, so each find first builds a std::string of 40 characters. That
  // construction and the hashing are part of the floor.
  for (auto _ : state) benchmark::DoNotOptimize(map.find(kKey));
}
BENCHMARK(BM_StringMapFind);

}  // namespace

