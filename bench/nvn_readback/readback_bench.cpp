/*
 * Times three texture paths, each beside the plain work it has to include: a readback with nothing
 * new to fetch, a full 1280x720 readback, and a BC7 patch. The readback cases share a fixture that
 * owns both the block-linear storage and the texture over it, and clears the image on the GPU so
 * that there is something to download. Baselines do the same amount of work by hand, so their
 * times are to be read in pairs. The back end must be up before a texture is made, which the
 * fixture's constructor sees to.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/lavapipe_device.h"
#include "gfx/vk_device.h"
#include "core/config.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/a2b.h"
#include "nvn/texture/tegra.h"
#include "nvn/texture/tex_patch.h"
#include "nvn/texture/tex_readback.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"
#include "nvn/texture/guest_bc7.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;
namespace gfx = zolt::gfx;

// Does nothing once a back end is installed, so each fixture can call it. The batch setting is
// written before the bring-up, and a failed bring-up ends the process, as no timing would mean
// anything.
void back_end() {
  if (gpu::installed()) return;
  zolt::config_set("nvn", "submit_batch", "1");
  if (!zolt::nvn::bring_up(brv_bench::lavapipe_device(), nullptr, nullptr, true)) std::abort();
}

// An RGBA8 texture over storage of its own, its image made and current.
struct Target {
  // Declared before the reference, so it is destroyed after it. The texture keeps a raw pointer
  // into this vector, which must therefore not be resized once the constructor has run.
  std::vector<uint8_t> storage;
  gpu::Ref<gpu::Texture> t;
  texture::TexLayout l;
  Target(int width, int height) {
    back_end();
    zolt::nvn::gpu::TextureBuilderInfo info{};
    info.target = 1;
    info.width = width;
    info.height = height;
    info.depth = 1;
    info.levels = 1;
    info.format = 37;
    l = texture::compute_texture_layout(info);
    storage.assign(l.storage_size, 0);
    auto* tex = new gpu::Texture;
    tex->info = info;
    tex->format = l.format;
    tex->levels = l.levels;
    tex->layers = l.layers;
    tex->storage_size = l.storage_size;
    tex->block_linear = 1;
    tex->block_height = l.layout.levels[0].gob_height;
    tex->storage = storage.data();
    tex->id = 900;
    t = gpu::Ref<gpu::Texture>::adopt(tex);
    texture::texture_registry_add(tex);
    gpu::run_frame_sync([&](gpu::Frame& f) {
      texture::tex_gpu(tex);
      texture::tex_ensure_current(tex, f);
    });
  }
  // The GPU writes the level (a clear), as a render pass would.
  void gpu_write() {
    gpu::run_frame_sync([&](gpu::Frame& f) {
      texture::tex_transition(t.get(), f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      const VkClearColorValue c{{0.25f, 0.5f, 0.75f, 1.0f}};
      const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdClearColorImage(f.cmd, texture::tex_image(t.get()), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &all);
      texture::tex_transition(t.get(), f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
      texture::tex_mark_gpu_written(t.get(), -1);
    });
    // Clears the CPU-write mark once the frame has been waited for, leaving the GPU's clear as the
    // newest content.
    t->cpu_written.store(0);
  }
};

void BM_ReadbackSkipOfAnUnchangedLevel(benchmark::State& state) {
  // Static because the benchmark library may call the function several times while it settles the
  // iteration count; the image is made once.
  static Target target(64, 64);
  target.gpu_write();
  // The first download after the clear does the real copy, untimed. Nothing writes the level after
  // it, so the loop meets an unchanged one.
  if (!texture::download_texture(target.t.get(), 0, 1, 0, 1)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(texture::download_texture(target.t.get(), 0, 1, 0, 1));
}
BENCHMARK(BM_ReadbackSkipOfAnUnchangedLevel);

void BM_MutexAndSixteenWordCompare(benchmark::State& state) {
  std::mutex mu;
  // Both arrays are zero and equal, so the comparison has to cover all 128 bytes (16 words of 8)
  // with no early exit.
  uint64_t a[16] = {}, b[16] = {};
  for (auto _ : state) {
    std::lock_guard hold(mu);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(std::memcmp(a, b, sizeof a) == 0);
  }
}
BENCHMARK(BM_MutexAndSixteenWordCompare);

void BM_ReadbackOf1280x720(benchmark::State& state) {
  static Target target(1280, 720);
  for (auto _ : state) {
    state.PauseTiming();
    // Needed in every iteration: without a new GPU write, the second download would find the level
    // unchanged and time the skip instead.
    target.gpu_write();
    state.ResumeTiming();
    benchmark::DoNotOptimize(texture::download_texture(target.t.get(), 0, 1, 0, 1));
  }
}
// Real time, because CPU time of the calling thread would leave out what it spends waiting for the
// frame.
BENCHMARK(BM_ReadbackOf1280x720)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EmptySyncJobAndTilingTheSameBytes(benchmark::State& state) {
  static Target target(1280, 720);
  const std::vector<uint8_t> linear(target.l.layout.levels[0].linear_size, 7);
  for (auto _ : state) {
    gpu::run_frame_sync([](gpu::Frame&) {});
    tegra::tile_level(target.l.desc, target.l.layout.levels[0], linear.data(), target.storage.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmptySyncJobAndTilingTheSameBytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor of a readback with the copy it cannot do without: the image
// copied by hand into a host buffer in one frame, waited for, and tiled.
void BM_SyncCopyByHandAndTilingTheSameBytes(benchmark::State& state) {
  static Target target(1280, 720);
  gfx::Buffer buffer{};
  gfx::Device& dev = *gpu::device();
  if (dev.create_buffer(target.l.layout.levels[0].linear_size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                        gfx::MemoryUse::Readback, &buffer) != VK_SUCCESS)
    std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    target.gpu_write();
    state.ResumeTiming();
    gpu::run_frame_sync([&](gpu::Frame& f) {
      texture::tex_transition(target.t.get(), f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      // Row length and image height stay zero, which Vulkan reads as tightly packed: 1280 * 4 =
      // 5120 bytes a row, with no padding for the tiling to step over.
      VkBufferImageCopy c{};
      c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      c.imageExtent = {1280, 720, 1};
      vkCmdCopyImageToBuffer(f.cmd, texture::tex_image(target.t.get()), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             buffer.buffer, 1, &c);
      // Makes the copy's writes available to host reads; waiting for the frame alone does not
      // guarantee that.
      VkMemoryBarrier barrier{};
      barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      vkCmdPipelineBarrier(f.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                           nullptr, 0, nullptr);
      texture::tex_transition(target.t.get(), f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    });
    // Must come after the wait and before the tiling reads the mapping, or non-coherent memory
    // could show stale bytes.
    dev.invalidate_buffer(buffer);
    tegra::tile_level(target.l.desc, target.l.layout.levels[0], static_cast<const uint8_t*>(buffer.mapped),
                      target.storage.data());
    benchmark::ClobberMemory();
  }
  dev.destroy_buffer(buffer);
}
BENCHMARK(BM_SyncCopyByHandAndTilingTheSameBytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> icon_pixels(uint32_t size) {
  std::vector<uint8_t> p(size_t{size} * size * 4);
  // The shift keeps rows apart: i * 37 alone repeats every 256 bytes, which is one row at size 64.
  // Byte 256 gives 9472 + 2, so 2 after the cast, where byte 0 gives 0.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 37 + (i >> 7));
  return p;
}

void BM_PatchOf64x64Into1024(benchmark::State& state) {
  static std::array<uint8_t, 16> object{};
  static const bool made = [] {
    zolt::test::guest_bc7(object.data(), 1024, 1024, 11, true);
    return true;
  }();
  (void)made;
  const std::vector<uint8_t> pixels = icon_pixels(64);
  // The offset stays on 4x4 block borders as the patch shrinks: at 4x4 pixels, four levels down,
  // 256,128 has become 16,8.
  for (auto _ : state) benchmark::DoNotOptimize(zolt::gfx::texture_patch_bc7(object.data(), 256, 128, 64, 64, pixels.data(), nullptr));
}
BENCHMARK(BM_PatchOf64x64Into1024)->Unit(benchmark::kMicrosecond);

void BM_EncodingTheSameLevelsAlone(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> levels;
  // BC7 takes 16 bytes per 4x4 block, one byte a pixel, so 4096 bytes hold the largest level and
  // every smaller one reuses them.
  std::vector<uint8_t> out(64 * 64);
  // Sizes 64, 32, 16, 8 and 4, ending at a single block. The timed loop halves its own size in
  // step with this order.
  for (uint32_t s = 64; s >= 4; s /= 2) levels.push_back(icon_pixels(s));
  a2b_options options{5, 1, 0, 0};
  for (auto _ : state) {
    uint32_t s = 64;
    for (const auto& p : levels) {
      benchmark::DoNotOptimize(a2b_encode_bc7(s, s, p.data(), &options, out.data(), out.size(), nullptr));
      s /= 2;
    }
  }
}
BENCHMARK(BM_EncodingTheSameLevelsAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
