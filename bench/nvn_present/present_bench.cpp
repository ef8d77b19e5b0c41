// The present on the render thread with the present pass, next to a bare
// begin_frame/end_frame of the same offscreen Renderer (target: within
// 1.5x, and no Vulkan object made per present) and next to the same bare
// frame with the present pass's draw recorded into it by hand, which is
// the present's floor on a driver whose draws cost more than a frame
// (lavapipe); nvnSyncWait with timeout 0 through its thunk next to a raw
// vkGetSemaphoreCounterValue (within 2x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "common/lavapipe_device.h"
#include "core/config.h"
#include "core/ctx.h"
#include "core/replace.h"
#include "gfx/renderer.h"
#include "gfx/vk_gauges.h"
#include "core/gauge.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/present_source.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;

struct Source {
  zolt::gfx::Image image;
};
Source* g_source = nullptr;

bool ready(gpu::Texture*) { return true; }
bool source(gpu::Texture*, VkCommandBuffer, uint64_t, gpu::PresentSource* out) {
  out->view = g_source->image.view;
  out->extent = {640, 480};
  return true;
}

// The back end with an offscreen 160x90 Renderer and a 640x480 source image.
zolt::gfx::Renderer& setup() {
  static std::unique_ptr<zolt::gfx::Renderer> renderer = [] {
    zolt::gfx::Device& dev = brv_bench::lavapipe_device();
    zolt::gfx::RendererDesc desc;
    // lavapipe shades on the CPU: a small output keeps the pass's fragment
    // work from hiding the present's own cost.
    desc.width = 160;
    desc.height = 90;
    std::string error;
    auto r = zolt::gfx::Renderer::create(dev, desc, &error);
    if (!r) std::abort();
    zolt::config_set("nvn", "present_ahead", "0");
    if (!zolt::nvn::bring_up(dev, r.get(), nullptr, true)) std::abort();
    static Source s;
    zolt::gfx::ImageDesc image;
    image.format = VK_FORMAT_R8G8B8A8_UNORM;
    image.width = 640;
    image.height = 480;
    image.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    image.make_view = true;
    if (dev.create_image(image, &s.image, &error) != VK_SUCCESS) std::abort();
    const VkImage img = s.image.image;
    dev.submit_once([&](VkCommandBuffer cmd) {
      gpu::image_barrier(cmd, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    });
    g_source = &s;
    gpu::detail::set_present_source_stand_in({ready, source});
    return r;
  }();
  return *renderer;
}

int64_t vk_objects() {
  return zolt::vk_gauge_descriptor_sets().get() + zolt::vk_gauge_pipelines().get() +
         zolt::vk_gauge_samplers().get() + zolt::vk_gauge_image_views().get() + zolt::vk_gauge_buffers().get();
}

void BM_PresentOnRenderThread(benchmark::State& state) {
  setup();
  static gpu::Ref<gpu::Window> window = [] {
    auto w = gpu::make_ref<gpu::Window>();
    w->textures.push_back(gpu::make_ref<gpu::Texture>());
    return w;
  }();
  gpu::Window* w = window.get();
  gpu::run_on_render_thread([w] { gpu::present_on_render_thread(w, 0, false); });  // warm
  const int64_t before = vk_objects();
  for (auto _ : state) gpu::run_on_render_thread([w] { gpu::present_on_render_thread(w, 0, false); });
  gpu::finish();
  state.counters["vk_objects_made"] = static_cast<double>(vk_objects() - before);
}
BENCHMARK(BM_PresentOnRenderThread)->UseRealTime();

void BM_BareRendererFrame(benchmark::State& state) {
  zolt::gfx::Renderer& r = setup();
  for (auto _ : state) {
    gpu::run_on_render_thread([&r] {
      zolt::gfx::FrameInfo info;
      if (r.begin_frame(&info)) r.end_frame(nullptr);
    });
  }
  gpu::finish();
}
BENCHMARK(BM_BareRendererFrame)->UseRealTime();

void BM_PresentPassDrawInABareFrame(benchmark::State& state) {
  zolt::gfx::Renderer& r = setup();
  gpu::PresentPass* pass = gpu::present_pass();
  if (!pass) {
    state.SkipWithError("no present pass");
    return;
  }
  for (auto _ : state) {
    gpu::run_on_render_thread([&] {
      zolt::gfx::FrameInfo info;
      if (!r.begin_frame(&info)) return;
      pass->record(info.cmd, info.view, info.extent, g_source->image.view, {640, 480}, nullptr, true);
      r.end_frame(nullptr);
    });
  }
  gpu::finish();
}
BENCHMARK(BM_PresentPassDrawInABareFrame)->UseRealTime();

// nvnSyncWait(sync, 0) through its thunk on a sync fenced at a complete serial.
void BM_NvnSyncWaitPoll(benchmark::State& state) {
  setup();
  zolt::nvn::front::register_all_impls();
  const auto wait = zolt::hle_lookup("nvnSyncWait");
  alignas(16) static uint8_t block[64];
  Ctx ctx{};
  ctx.x[0] = reinterpret_cast<uint64_t>(block);
  zolt::hle_lookup("nvnSyncInitialize")(&ctx);
  const uint64_t serial = gpu::queue_record([](gpu::Frame&) {});
  gpu::wait_serial(serial, gpu::kNoTimeout);
  gpu::live<gpu::Sync>(block)->serial.store(serial);
  gpu::live<gpu::Sync>(block)->fenced.store(1);
  for (auto _ : state) {
    ctx.x[0] = reinterpret_cast<uint64_t>(block);
    ctx.x[1] = 0;
    wait(&ctx);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}
BENCHMARK(BM_NvnSyncWaitPoll);

void BM_RawSemaphoreCounterValue(benchmark::State& state) {
  setup();
  const VkDevice dev = brv_bench::lavapipe_device().device;
  const VkSemaphore timeline = gpu::gpu_if()->timeline;
  for (auto _ : state) {
    uint64_t value = 0;
    vkGetSemaphoreCounterValue(dev, timeline, &value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RawSemaphoreCounterValue);

}  // namespace
