// The renderer's hot paths next to their floors: an empty offscreen frame
// (begin_frame + end_frame, the road every present takes) next to one
// empty command buffer submitted with a fence wait by hand, and the same
// with the two timestamps every frame writes (target: within 1.5x of that
// one); the output pass with FSR 1 from
// 1280x720 to 1920x1080, recorded, submitted and waited for, next to the
// same two dispatches and draw recorded by hand with their pipelines and
// sets made ahead (within 1.3x); the SDR byte swap of a 2560x1440
// read-back next to memcpy of it (at least half its bandwidth); decoding
// a 2560x1440 PQ capture next to the same memcpy (under 20x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "common/lavapipe_device.h"
#include "gfx/fsr_easu_comp.h"
#include "gfx/fsr_rcas_comp.h"
#include "gfx/fullscreen_vert.h"
#include "gfx/hdr_capture.h"
#include "gfx/output_encode_frag.h"
#include "gfx/output_pass.h"
#include "gfx/picture_vk.h"
#include "gfx/renderer.h"
#include "gfx/spatial_upscaler.h"
#include "gfx/vk_device.h"

namespace {

constexpr uint32_t kW = 2560, kH = 1440;

zolt::gfx::Device& device() { return brv_bench::lavapipe_device(); }

void BM_EmptyOffscreenFrame(benchmark::State& state) {
  zolt::gfx::RendererDesc desc;
  // With one frame in flight, frames can't overlap, which keeps this comparable to the by-hand
  // loop that waits for its fence each time.
  desc.frames_in_flight = 1;
  desc.width = 64;
  desc.height = 64;
  std::string error;
  auto r = zolt::gfx::Renderer::create(device(), desc, &error);
  if (!r) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    zolt::gfx::FrameInfo f;
    if (!r->begin_frame(&f)) {
      state.SkipWithError("begin_frame failed");
      // Leaves the loop at once, so end_frame isn't called for a frame that never began.
      break;
    }
    r->end_frame(nullptr);
  }
  // The last frame may still be running when the loop ends. The renderer is destroyed on return,
  // so the device has to be idle first.
  device().wait_idle();
}
BENCHMARK(BM_EmptyOffscreenFrame)->UseRealTime();

// `timestamps`: the two timestamps the renderer writes per frame, which
// lavapipe pays for with a flush of its pipeline each.
void submit_by_hand(benchmark::State& state, bool timestamps) {
  zolt::gfx::Device& d = device();
  // Stays null when no timestamps are wanted. The loop and the cleanup test this handle instead of
  // the parameter.
  VkQueryPool queries = VK_NULL_HANDLE;
  if (timestamps) {
    VkQueryPoolCreateInfo q{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    q.queryType = VK_QUERY_TYPE_TIMESTAMP;
    q.queryCount = 2;
    vkCreateQueryPool(d.device, &q, nullptr, &queries);
  }
  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // The pool is created without the flag for resetting single command buffers, so the loop has to
  // reset the whole pool before it records again.
  pool_info.queueFamilyIndex = d.queue_family;
  VkCommandPool pool = VK_NULL_HANDLE;
  vkCreateCommandPool(d.device, &pool_info, nullptr, &pool);
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(d.device, &alloc, &cmd);
  VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  vkCreateFence(d.device, &fence_info, nullptr, &fence);
  for (auto _ : state) {
    // Returns cmd to its initial state for re-recording. This is allowed only because the previous
    // iteration waited for its fence, so the buffer is no longer pending.
    vkResetCommandPool(d.device, pool, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    if (queries) {
      // A query must be reset before it is written again, so the reset is recorded in every
      // iteration, ahead of both writes. The results are never read back; only the cost of
      // producing them counts.
      vkCmdResetQueryPool(cmd, queries, 0, 2);
      vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries, 0);
      vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries, 1);
    }
    vkEndCommandBuffer(cmd);
    VkCommandBufferSubmitInfo c{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    c.commandBuffer = cmd;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &c;
    VkResult res;
    {
      // Queue access must be serialised between threads. The lock is released before the wait,
      // which doesn't touch the queue.
      std::lock_guard hold(d.queue_mutex);
      res = vkQueueSubmit2(d.queue, 1, &submit, fence);
    }
    // Skipped when the submission failed, because nothing would then signal the fence and the wait
    // would not end.
    if (res == VK_SUCCESS) res = vkWaitForFences(d.device, 1, &fence, VK_TRUE, UINT64_MAX);
    if (res != VK_SUCCESS) state.SkipWithError("submission failed");
    // A signalled fence can't be handed to another submission, so it is cleared before the next
    // iteration.
    vkResetFences(d.device, 1, &fence);
  }
  vkDestroyFence(d.device, fence, nullptr);
  // Destroying the pool also frees cmd, so the command buffer needs no call of its own.
  vkDestroyCommandPool(d.device, pool, nullptr);
  if (queries) vkDestroyQueryPool(d.device, queries, nullptr);
}

void BM_EmptySubmitByHand(benchmark::State& state) { submit_by_hand(state, false); }
BENCHMARK(BM_EmptySubmitByHand)->UseRealTime();

void BM_EmptySubmitByHandWithTimestamps(benchmark::State& state) { submit_by_hand(state, true); }
BENCHMARK(BM_EmptySubmitByHandWithTimestamps)->UseRealTime();

// ---- The output pass with FSR 1 ----

namespace pv = zolt::gfx::picture;
// The scale is 1.5 on both axes: 1280 * 1.5 = 1920 and 720 * 1.5 = 1080.
constexpr VkExtent2D kFsrIn{1280, 720}, kFsrOut{1920, 1080};

// A 1280x720 source in shader-read layout and a 1920x1080 target in
// colour-attachment layout, made once.
struct FsrImages {
  zolt::gfx::Image source, target;
  FsrImages() {
    std::string error;
    zolt::gfx::ImageDesc d;
    d.format = VK_FORMAT_R8G8B8A8_UNORM;
    d.width = kFsrIn.width;
    d.height = kFsrIn.height;
    d.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    d.make_view = true;
    device().create_image(d, &source, &error);
    // Format and make_view are kept from the source's description; only size and usage differ for
    // the target.
    d.width = kFsrOut.width;
    d.height = kFsrOut.height;
    d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    device().create_image(d, &target, &error);
    const VkImage src = source.image, dst = target.image;
    device().submit_once([&](VkCommandBuffer cmd) {
      // New images start in the undefined layout and have no earlier work to wait for, hence the
      // empty source stage and access. No texels are uploaded: the transition only makes the
      // layouts valid for the passes.
      pv::image_barrier(cmd, src, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                        VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
      pv::image_barrier(cmd, dst, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                        VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    });
  }
  ~FsrImages() {
    // An image must not be destroyed while submitted work still uses it, so the device is drained
    // first.
    device().wait_idle();
    device().destroy_image(source);
    device().destroy_image(target);
  }
};

void BM_OutputPassFsr1(benchmark::State& state) {
  zolt::gfx::OutputPass pass;
  // A working output pass isn't enough here: without the upscaler there would be no FSR 1 work to
  // compare with the by-hand version.
  if (!pass.init(device()) || !pass.upscaler_ready()) {
    state.SkipWithError("output pass or FSR 1 init failed");
    return;
  }
  FsrImages images;
  zolt::gfx::OutputParams p;
  p.source = images.source.view;
  p.source_extent = kFsrIn;
  p.keep_aspect = 1;
  p.fsr1 = 1;
  p.sharpness = 0.8f;
  // One frame is a complete submission, so the measured time covers recording, submitting and
  // waiting. The lambda refers to the pass, images and parameters above, which outlive it.
  auto frame = [&] {
    return device().submit_once(
        [&](VkCommandBuffer cmd) { pass.record(cmd, images.target.view, VK_FORMAT_R8G8B8A8_UNORM, kFsrOut, p); });
  };
  frame();  // makes the FSR targets and the encode pipeline
  for (auto _ : state)
    if (!frame()) state.SkipWithError("submission failed");
}
// Wall time, since much of a frame may pass on threads other than this one or in waiting.
BENCHMARK(BM_OutputPassFsr1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same EASU and RCAS dispatches and the encode draw, with every
// pipeline, target and descriptor set made and written before the loop.
void BM_Fsr1DispatchesByHand(benchmark::State& state) {
  const VkDevice d = device().device;
  FsrImages images;
  zolt::gfx::Image easu_target, rcas_target;
  std::string error;
  zolt::gfx::ImageDesc desc;
  // Both intermediates have the output size. Each is written as a storage image by one dispatch
  // and read by the following step, so both usages are needed.
  desc.format = VK_FORMAT_R16G16B16A16_SFLOAT;
  desc.width = kFsrOut.width;
  desc.height = kFsrOut.height;
  desc.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  desc.make_view = true;
  device().create_image(desc, &easu_target, &error);
  device().create_image(desc, &rcas_target, &error);
  VkSampler linear = pv::make_sampler(d, VK_FILTER_LINEAR);
  // EASU reads its source through a sampler, while RCAS gets a sampled image without one. The
  // order of the types gives the binding numbers: input at 0, output at 1.
  const VkDescriptorType easu_types[] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
  const VkDescriptorType rcas_types[] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
  const VkDescriptorType encode_type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  VkDescriptorSetLayout easu_sl = pv::make_set_layout(d, easu_types, 2, VK_SHADER_STAGE_COMPUTE_BIT);
  VkDescriptorSetLayout rcas_sl = pv::make_set_layout(d, rcas_types, 2, VK_SHADER_STAGE_COMPUTE_BIT);
  VkDescriptorSetLayout encode_sl = pv::make_set_layout(d, &encode_type, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
  // The push-constant sizes follow the data pushed below: EASU has 16 integers and 4 floats, 64 +
  // 16 = 80 bytes; RCAS has 4 and 4, 16 + 16 = 32; the encode has 20 floats, again 80.
  VkPipelineLayout easu_pl = pv::make_pipeline_layout(d, easu_sl, VK_SHADER_STAGE_COMPUTE_BIT, 80);
  VkPipelineLayout rcas_pl = pv::make_pipeline_layout(d, rcas_sl, VK_SHADER_STAGE_COMPUTE_BIT, 32);
  VkPipelineLayout encode_pl = pv::make_pipeline_layout(d, encode_sl, VK_SHADER_STAGE_FRAGMENT_BIT, 80);
  // Counts over all three sets: combined samplers for the EASU and encode inputs, one sampled
  // image for the RCAS input, and storage images for the two compute outputs. A new binding needs
  // its count raised here.
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2},
                                        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2}};
  VkDescriptorPool pool = pv::make_pool(d, 3, sizes, 3);
  VkDescriptorSet easu_set = VK_NULL_HANDLE, rcas_set = VK_NULL_HANDLE, encode_set = VK_NULL_HANDLE;
  pv::allocate_sets(d, pool, easu_sl, 1, &easu_set);
  pv::allocate_sets(d, pool, rcas_sl, 1, &rcas_set);
  pv::allocate_sets(d, pool, encode_sl, 1, &encode_set);
  pv::write_image(d, easu_set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, linear, images.source.view,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // Storage images are accessed in the general layout. The intermediates stay in it when they are
  // read as well, so their descriptors name the same layout and no transition is needed between
  // the steps.
  pv::write_image(d, easu_set, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, easu_target.view,
                  VK_IMAGE_LAYOUT_GENERAL);
  pv::write_image(d, rcas_set, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_NULL_HANDLE, easu_target.view,
                  VK_IMAGE_LAYOUT_GENERAL);
  pv::write_image(d, rcas_set, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, rcas_target.view,
                  VK_IMAGE_LAYOUT_GENERAL);
  // The RCAS result already has the target's size, so the encode maps texel to pixel and needs no
  // filtering.
  VkSampler nearest = pv::make_sampler(d, VK_FILTER_NEAREST);
  pv::write_image(d, encode_set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, nearest, rcas_target.view,
                  VK_IMAGE_LAYOUT_GENERAL);
  VkShaderModule easu_m = pv::make_module(d, kFsrEasuComp, sizeof kFsrEasuComp);
  VkShaderModule rcas_m = pv::make_module(d, kFsrRcasComp, sizeof kFsrRcasComp);
  VkShaderModule vert = pv::make_module(d, kFullscreenVert, sizeof kFullscreenVert);
  VkShaderModule frag = pv::make_module(d, kOutputEncodeFrag, sizeof kOutputEncodeFrag);
  VkPipeline easu = pv::make_compute(d, easu_pl, easu_m);
  VkPipeline rcas = pv::make_compute(d, rcas_pl, rcas_m);
  // The format must equal that of the target view, since dynamic rendering checks the pipeline
  // against its attachment.
  VkPipeline encode = pv::make_fullscreen(d, encode_pl, VK_FORMAT_R8G8B8A8_UNORM, vert, frag, false);
  if (!easu || !rcas || !encode || !easu_target.image || !rcas_target.image) {
    state.SkipWithError("by-hand objects failed");
    return;
  }
  // Mirrors the shader's push-constant block, so member order and size matter. Everything is four
  // bytes wide, which leaves no padding: con fills bytes 0 to 63 and the floats 64 to 79. Members
  // not assigned below stay zero.
  struct {
    uint32_t con[4][4];
    float hdr, width, height, prescale;
  } easu_push{};
  // The source size appears twice because FSR 1 tells the input viewport apart from the input
  // texture. Here the whole texture is scaled, so the two are equal.
  zolt::gfx::fsr1_easu_consts(easu_push.con[0], easu_push.con[1], easu_push.con[2], easu_push.con[3], 1280, 720,
                                 1280, 720, 1920, 1080);
  easu_push.width = 1920, easu_push.height = 1080, easu_push.prescale = 1;
  // The same shape with a single constant vector: 16 bytes of con, then 16 bytes of floats,
  // matching the 32-byte range of rcas_pl.
  struct {
    uint32_t con[4];
    float hdr, width, height, prescale;
  } rcas_push{};
  zolt::gfx::fsr1_rcas_consts(rcas_push.con, 0.4f);
  rcas_push.width = 1920, rcas_push.height = 1080, rcas_push.prescale = 1;
  // Twenty floats fill the 80-byte range of encode_pl exactly. They are read by position, so the
  // order has to follow the fragment shader's block.
  const float encode_push[20] = {0, 0, 1, 1, 0, 0, 1920, 1080, 1920, 1080, 0, 0, 0, 203, 1000, 0, 1, 1, 0, 1};
  constexpr VkPipelineStageFlags2 kCompute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
  constexpr VkAccessFlags2 kRw = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
  // Tells whether the two intermediates have left the undefined layout. It lives outside the
  // lambda so that it carries over from one frame to the next.
  bool defined = false;
  auto frame = [&] {
    return device().submit_once([&](VkCommandBuffer cmd) {
      // The warm-up frame transitions from undefined, as the images are new; each later frame
      // finds them in the general layout.
      const VkImageLayout from = defined ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED;
      // The source stages name both kinds of shader that used the images in the previous frame, so
      // that its accesses are ordered before this frame's writes.
      pv::image_barrier(cmd, easu_target.image, from, VK_IMAGE_LAYOUT_GENERAL,
                        kCompute | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, kRw, kCompute, kRw);
      pv::image_barrier(cmd, rcas_target.image, from, VK_IMAGE_LAYOUT_GENERAL,
                        kCompute | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, kRw, kCompute, kRw);
      defined = true;
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, easu);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, easu_pl, 0, 1, &easu_set, 0, nullptr);
      vkCmdPushConstants(cmd, easu_pl, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof easu_push, &easu_push);
      // Rounds up to whole groups of 16x16 pixels: (1920 + 15) / 16 = 120 and (1080 + 15) / 16 =
      // 68. 68 rows of groups reach 1088 pixels; plain division would give 67 and leave the last 8
      // rows unwritten.
      vkCmdDispatch(cmd, (1920 + 15) / 16, (1080 + 15) / 16, 1);
      // Makes the EASU writes visible to the RCAS reads. Without it the second dispatch could
      // start on texels that aren't finished. The layout stays the same; only the memory
      // dependency matters.
      pv::image_barrier(cmd, easu_target.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, kCompute,
                        VK_ACCESS_2_SHADER_WRITE_BIT, kCompute, VK_ACCESS_2_SHADER_READ_BIT);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rcas);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rcas_pl, 0, 1, &rcas_set, 0, nullptr);
      vkCmdPushConstants(cmd, rcas_pl, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof rcas_push, &rcas_push);
      vkCmdDispatch(cmd, (1920 + 15) / 16, (1080 + 15) / 16, 1);
      // The same dependency one step on, with the fragment shader of the encode draw as the
      // reader.
      pv::image_barrier(cmd, rcas_target.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, kCompute,
                        VK_ACCESS_2_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                        VK_ACCESS_2_SHADER_READ_BIT);
      VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      colour.imageView = images.target.view;
      colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      // Clearing means that the target's previous contents needn't be loaded, and any pixel the
      // draw misses has a defined value.
      colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
      rendering.renderArea = {{0, 0}, kFsrOut};
      rendering.layerCount = 1;
      rendering.colorAttachmentCount = 1;
      rendering.pColorAttachments = &colour;
      vkCmdBeginRendering(cmd, &rendering);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, encode);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, encode_pl, 0, 1, &encode_set, 0, nullptr);
      const VkViewport viewport{0, 0, 1920, 1080, 0, 1};
      const VkRect2D scissor{{0, 0}, kFsrOut};
      // Dynamic state isn't inherited from earlier command buffers, so viewport and scissor are
      // set in each frame.
      vkCmdSetViewport(cmd, 0, 1, &viewport);
      vkCmdSetScissor(cmd, 0, 1, &scissor);
      vkCmdPushConstants(cmd, encode_pl, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof encode_push, encode_push);
      vkCmdDraw(cmd, 3, 1, 0, 0);
      vkCmdEndRendering(cmd);
    });
  };
  // Runs once untimed, as the output-pass benchmark does, and takes the transition from the
  // undefined layout out of the loop.
  frame();
  for (auto _ : state)
    if (!frame()) state.SkipWithError("submission failed");
  // Everything below was used by submitted frames and may be destroyed only once the device is
  // idle.
  device().wait_idle();
  pv::destroy_pipeline(d, easu);
  pv::destroy_pipeline(d, rcas);
  pv::destroy_pipeline(d, encode);
  pv::destroy_module(d, easu_m);
  pv::destroy_module(d, rcas_m);
  pv::destroy_module(d, vert);
  pv::destroy_module(d, frag);
  pv::destroy_pool(d, pool, 3);
  pv::destroy_pipeline_layout(d, easu_pl);
  pv::destroy_pipeline_layout(d, rcas_pl);
  pv::destroy_pipeline_layout(d, encode_pl);
  pv::destroy_set_layout(d, easu_sl);
  pv::destroy_set_layout(d, rcas_sl);
  pv::destroy_set_layout(d, encode_sl);
  pv::destroy_sampler(d, linear);
  pv::destroy_sampler(d, nearest);
  // These two have no owning struct, unlike the source and target, which FsrImages destroys on
  // return.
  device().destroy_image(easu_target);
  device().destroy_image(rcas_target);
}
BENCHMARK(BM_Fsr1DispatchesByHand)->UseRealTime()->Unit(benchmark::kMillisecond);

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // The fixed seed yields the same bytes on every run and for both users. Each byte is the low
  // eight bits of one draw.
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_MemcpyReadback(benchmark::State& state) {
  // Four bytes per pixel: 2560 * 1440 * 4 = 14,745,600 bytes. The size_t in front makes the
  // product use size_t arithmetic.
  const std::vector<uint8_t> src = random_bytes(size_t{kW} * kH * 4);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // Nothing reads dst afterwards, so this and the clobber keep the compiler from dropping the
    // copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpyReadback);

void BM_SdrSwap(benchmark::State& state) {
  std::vector<uint8_t> px = random_bytes(size_t{kW} * kH * 4);
  for (auto _ : state) {
    // Works in place, so each iteration starts from the previous one's output. A byte swap costs
    // the same in either direction, so the buffer needn't be refilled.
    zolt::gfx::detail::sdr_to_rgba(px.data(), uint64_t{kW} * kH, VK_FORMAT_B8G8R8A8_UNORM);
    benchmark::DoNotOptimize(px.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
}
BENCHMARK(BM_SdrSwap);

// A picture rather than noise: gradients across the PQ range with a bright band.
std::vector<uint8_t> pq_frame() {
  std::vector<uint8_t> px(size_t{kW} * kH * 4);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      // Red rises from 0 to 1022 across the width and green likewise down the height. Blue
      // alternates in bands of 64 rows: rows 0 to 63 hold a diagonal ramp of 0 to 599, rows 64 to
      // 127 a constant 900. All stay below 1024 and fit in ten bits.
      const uint32_t r = x * 1023 / kW, g = y * 1023 / kH, b = (y / 64) % 2 ? 900 : (x + y) % 600;
      // Packs red into the low ten bits, then green, blue and a full two-bit alpha. At x = 1280, y
      // = 720, red and green are 511 and blue is 900 (720 / 64 = 11, odd), which gives 0xF847FDFF.
      const uint32_t w = r | g << 10 | b << 20 | 3u << 30;
      // The buffer is made of bytes, so the word is copied in rather than written through a cast
      // pointer.
      std::memcpy(&px[(size_t{y} * kW + x) * 4], &w, 4);
    }
  }
  return px;
}

void BM_DecodePqCapture(benchmark::State& state) {
  const std::vector<uint8_t> px = pq_frame();
  // The outputs live outside the loop, so that later calls can reuse the memory they already hold.
  std::vector<float> linear;
  std::vector<uint8_t> preview, heat;
  zolt::gfx::HdrCaptureStats stats;
  // The first call makes the preview table and the outputs' memory.
  zolt::gfx::decode_hdr_capture(zolt::gfx::CaptureFormat::pq_red_low, px.data(), kW, kH, 203, &linear, &preview,
                                   &heat, &stats);
  for (auto _ : state) {
    zolt::gfx::decode_hdr_capture(zolt::gfx::CaptureFormat::pq_red_low, px.data(), kW, kH, 203, &linear,
                                     &preview, &heat, &stats);
    benchmark::DoNotOptimize(preview.data());
  }
  // Counts the packed input, four bytes per pixel, and not the larger set of outputs, so the rate
  // can be set against the memcpy one.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
}
BENCHMARK(BM_DecodePqCapture)->Unit(benchmark::kMillisecond);

}  // namespace
