// The temporal path's per-frame costs next to their floors: the front's
// evaluation (camera noted, input pass recorded, a back end that records
// nothing), with a standing and with a moving camera, next to recording one
// dispatch with push constants and a set write by hand (target: within 5x
// CPU time), and next to the same dispatch with the barriers the front
// records around it; the host hand-off from the first half's value to the
// Metal commit next to a bare vkWaitSemaphores wake on the same kind of
// semaphore (within 2x).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <thread>
#include <vector>

#include "camera_kit.h"
#include "common/lavapipe_device.h"
#include "common/recorder.h"
#include "gfx/extras_state.h"
#include "gfx/picture_vk.h"
#include "gfx/temporal.h"
#include "gfx/temporal_metalfx.h"
#include "gfx/temporal_prep_comp.h"
#include "metal_fake.h"

namespace {

namespace ex = zolt::gfx;
namespace gfx = zolt::gfx;
namespace pv = zolt::gfx::picture;

gfx::Device& device() { return brv_bench::lavapipe_device(); }

using brv_bench::Recorder;

gfx::Image sampled(VkFormat format, uint32_t w, uint32_t h) {
  gfx::ImageDesc d;
  d.format = format;
  d.width = w;
  d.height = h;
  d.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  d.make_view = true;
  gfx::Image out;
  std::string error;
  device().create_image(d, &out, &error);
  return out;
}

class NoWork final : public ex::TemporalBackend {
 public:
  const char* name() const override { return "none"; }
  bool evaluate(VkCommandBuffer&, const ex::TemporalFrame&) override { return true; }
  bool makes_images() const override { return false; }
  bool make_image(VkFormat, VkExtent2D, uint32_t, const char*, gfx::Image*) override { return false; }
  void free_image(gfx::Image&) override {}
  void wait_idle() override {}
  bool broken() const override { return false; }
};
NoWork g_no_work;
ex::TemporalBackend* no_work(void*, ex::UpscaleMode) { return &g_no_work; }

// The front's evaluation each iteration, the camera blocks taken in turn.
void evaluate_each(benchmark::State& state, const std::vector<std::vector<uint32_t>>& blocks) {
  ex::Settings s = ex::settings();
  s.upscale.mode = static_cast<uint8_t>(ex::UpscaleMode::metalfx);
  ex::set_settings(s);
  gfx::Image colour = sampled(VK_FORMAT_R16G16B16A16_SFLOAT, 1280, 720), depth = sampled(VK_FORMAT_R32_SFLOAT, 1280, 720);
  {
    ex::TemporalFront front(no_work, {});
    Recorder rec;
    size_t i = 0;
    for (auto _ : state) {
      const std::vector<uint32_t>& block = blocks[i++ % blocks.size()];
      front.note_gbuffer(block.data(), block.size());
      benchmark::DoNotOptimize(front.evaluate(&device(), rec.cmd, colour.view, depth.view,
                                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, {1280, 720}, {2560, 1440},
                                              false, {2560, 1440}));
      rec.next(state);
    }
  }
  device().destroy_image(colour);
  device().destroy_image(depth);
}

void BM_TemporalEvaluate(benchmark::State& state) {
  evaluate_each(state, {temporaltest::camera_block(temporaltest::perspective(1, 16.0 / 9, 0.1, 1000),
                                                   temporaltest::view_at(1, 2, 3))});
}
BENCHMARK(BM_TemporalEvaluate);

// The same evaluation with the camera the product hands it: walking round a
// circle and jittered every frame, so no two blocks share a view or a
// projection.
void BM_TemporalEvaluateMovingCamera(benchmark::State& state) {
  std::vector<std::vector<uint32_t>> blocks;
  for (int i = 0; i < 64; ++i) {
    const double turn = i * (2 * 3.14159265358979 / 64);
    ex::M4 p = temporaltest::perspective(1, 16.0 / 9, 0.1, 1000);
    p.at(0, 2) = ((i * 5) % 8 - 3.5) / 8 * 2 / 1280;
    p.at(1, 2) = ((i * 3) % 8 - 3.5) / 8 * 2 / 720;
    blocks.push_back(temporaltest::camera_block(p, temporaltest::view_at(std::cos(turn), 2, std::sin(turn), turn)));
  }
  evaluate_each(state, blocks);
}
BENCHMARK(BM_TemporalEvaluateMovingCamera);

// The input pass made by hand: its images, set, pipeline and push block.
struct HandPass {
  VkDevice d = device().device;
  gfx::Image colour = sampled(VK_FORMAT_R16G16B16A16_SFLOAT, 1280, 720), depth = sampled(VK_FORMAT_R32_SFLOAT, 1280, 720);
  gfx::Image motion = sampled(VK_FORMAT_R16G16_SFLOAT, 1280, 720);
  gfx::Image output = sampled(VK_FORMAT_R16G16B16A16_SFLOAT, 2560, 1440);
  VkSampler sampler = pv::make_sampler(d, VK_FILTER_NEAREST);
  const VkDescriptorType types[5] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                     VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                     VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
  VkDescriptorSetLayout set_layout = pv::make_set_layout(d, types, 5, VK_SHADER_STAGE_COMPUTE_BIT);
  VkPipelineLayout layout = pv::make_pipeline_layout(d, set_layout, VK_SHADER_STAGE_COMPUTE_BIT, 96);
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  float push[24] = {};

  HandPass() {
    VkShaderModule m = pv::make_module(d, kTemporalPrepComp, sizeof kTemporalPrepComp);
    pipeline = pv::make_compute(d, layout, m);
    pv::destroy_module(d, m);
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 3}};
    pool = pv::make_pool(d, 1, sizes, 2);
    pv::allocate_sets(d, pool, set_layout, 1, &set);
  }
  ~HandPass() {
    pv::destroy_pool(d, pool, 1);
    pv::destroy_pipeline(d, pipeline);
    pv::destroy_pipeline_layout(d, layout);
    pv::destroy_set_layout(d, set_layout);
    pv::destroy_sampler(d, sampler);
    for (gfx::Image* i : {&colour, &depth, &motion, &output}) device().destroy_image(*i);
  }
  void dispatch(VkCommandBuffer cmd) {
    pv::write_image(d, set, 0, types[0], sampler, depth.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    pv::write_image(d, set, 1, types[1], sampler, colour.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    pv::write_image(d, set, 2, types[2], VK_NULL_HANDLE, motion.view, VK_IMAGE_LAYOUT_GENERAL);
    pv::write_image(d, set, 3, types[3], VK_NULL_HANDLE, depth.view, VK_IMAGE_LAYOUT_GENERAL);
    pv::write_image(d, set, 4, types[4], VK_NULL_HANDLE, colour.view, VK_IMAGE_LAYOUT_GENERAL);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, push);
    vkCmdDispatch(cmd, 160, 90, 1);
  }
};

void BM_DispatchByHand(benchmark::State& state) {
  HandPass pass;
  Recorder rec;
  for (auto _ : state) {
    pass.dispatch(rec.cmd);
    rec.next(state);
  }
}
BENCHMARK(BM_DispatchByHand);

// The same dispatch with the barriers any dispatch over these images needs,
// grouped as the front groups them: three images into the pass, three out
// of it with the result image, and the result handed on.
void image_barriers(VkCommandBuffer cmd, std::initializer_list<VkImage> images) {
  VkImageMemoryBarrier2 b[4];
  uint32_t n = 0;
  for (VkImage image : images) {
    b[n] = VkImageMemoryBarrier2{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b[n].srcStageMask = b[n].dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b[n].srcAccessMask = b[n].dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b[n].oldLayout = b[n].newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b[n].srcQueueFamilyIndex = b[n].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b[n].image = image;
    b[n].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ++n;
  }
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = n;
  dep.pImageMemoryBarriers = b;
  vkCmdPipelineBarrier2(cmd, &dep);
}

void BM_DispatchAndItsBarriersByHand(benchmark::State& state) {
  HandPass pass;
  Recorder rec;
  for (auto _ : state) {
    image_barriers(rec.cmd, {pass.colour.image, pass.depth.image, pass.motion.image});
    pass.dispatch(rec.cmd);
    image_barriers(rec.cmd, {pass.colour.image, pass.depth.image, pass.motion.image, pass.output.image});
    image_barriers(rec.cmd, {pass.output.image});
    rec.next(state);
  }
}
BENCHMARK(BM_DispatchAndItsBarriersByHand);

// The splitter of the hand-off benchmark: the frame goes on in the same buffer.
bool keep_prepare(VkCommandBuffer) { return true; }
VkCommandBuffer keep_split(VkCommandBuffer cmd, VkSemaphore, uint64_t, VkSemaphore, uint64_t) { return cmd; }
ex::RecordingSplitter keep_splitter() { return {keep_prepare, keep_split, nullptr}; }

void signal(VkSemaphore s, uint64_t value) {
  VkSemaphoreSignalInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  info.semaphore = s;
  info.value = value;
  vkSignalSemaphore(device().device, &info);
}

void BM_HandOffToCommit(benchmark::State& state) {
  temporaltest::MetalFake fake(device());
  ex::MetalFxWhy why;
  auto mfx = std::make_unique<ex::MetalFx>(&device(), &fake, keep_splitter, ex::MetalFxOptions{}, &why);
  if (!mfx->make()) {
    state.SkipWithError("back end not made");
    return;
  }
  std::vector<gfx::Image> images(4);
  const VkFormat formats[4] = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R16G16_SFLOAT,
                               VK_FORMAT_R16G16B16A16_SFLOAT};
  ex::TemporalFrame f;
  ex::TemporalImage* slots[4] = {&f.colour, &f.depth, &f.motion, &f.output};
  for (int i = 0; i < 4; ++i) {
    mfx->make_image(formats[i], {16, 16}, 15, "bench", &images[i]);
    *slots[i] = {images[i].image, images[i].view, uint32_t(formats[i]), 16, 16, 15};
  }
  f.render_width = f.render_height = f.target_width = f.target_height = 16;
  {
    Recorder rec;
    for (auto _ : state) {
      VkCommandBuffer cmd = rec.cmd;
      mfx->evaluate(cmd, f);
      const uint64_t n = mfx->frame(), before = fake.commits.load();
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // let the bridge block in its wait
      const auto start = std::chrono::steady_clock::now();
      signal(mfx->semaphore(), 2 * n - 1);
      while (fake.commits.load() == before) {
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // Its handler signals 2n; the next frame must come after it.
      VkSemaphore s = mfx->semaphore();
      const uint64_t done = 2 * n;
      VkSemaphoreWaitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      w.semaphoreCount = 1;
      w.pSemaphores = &s;
      w.pValues = &done;
      vkWaitSemaphores(device().device, &w, 1'000'000'000ull);
      rec.next(state);
    }
    mfx->shutdown();
  }
  for (gfx::Image& i : images) mfx->free_image(i);
}
BENCHMARK(BM_HandOffToCommit)->UseManualTime()->Iterations(2000);

void BM_BareSemaphoreWake(benchmark::State& state) {
  // Made before the first Vulkan call below is looked up.
  const VkDevice d = device().device;
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  VkSemaphore s = VK_NULL_HANDLE;
  vkCreateSemaphore(d, &info, nullptr, &s);
  std::atomic<uint64_t> woken{0}, want{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    for (uint64_t v = 1; !stop.load(); ++v) {
      while (want.load() < v && !stop.load()) {
      }
      VkSemaphoreWaitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      w.semaphoreCount = 1;
      w.pSemaphores = &s;
      w.pValues = &v;
      while (!stop.load() && vkWaitSemaphores(device().device, &w, 100'000'000ull) == VK_TIMEOUT) {
      }
      woken.store(v);
    }
  });
  uint64_t v = 0;
  for (auto _ : state) {
    ++v;
    want.store(v);
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // let it block in the wait
    const auto start = std::chrono::steady_clock::now();
    signal(s, v);
    while (woken.load() < v) {
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  stop.store(true);
  signal(s, v + 1);
  waiter.join();
  vkDestroySemaphore(device().device, s, nullptr);
}
BENCHMARK(BM_BareSemaphoreWake)->UseManualTime()->Iterations(2000);

}  // namespace
