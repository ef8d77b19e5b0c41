// Reading GPU-written texels back into guest storage on lavapipe: what is
// copied and where it lands (against the tiler applied to the pattern the
// test wrote), what is skipped, what is refused, the grace before a forced
// flush, the render thread's drained path, the checksums and the deferred
// mode.
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "guest/kit.h"
#include "core/atomic_ref.h"
#include "nvn/texture/tex_readback.h"
#include "readback_kit.h"

namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace {

using namespace rbtest;

using Readback = ReadbackTest;

TEST_F(Readback, AllLevelsFromLevelTwoLandTiledAndALevelPastTheEndIsRefused) {
  start();
  Tex x = make(info(64, 64, 5, 1));
  const auto pattern = random_bytes(x.l.layout.linear_size, 1);
  gpu_write(x, pattern);
  fill(x, kSentinel);
  const auto before = x.storage();

  EXPECT_FALSE(texture::download_texture(x.t, 5, kAll, 0, kAll));
  EXPECT_EQ(x.storage(), before) << "nothing copied";

  ASSERT_TRUE(texture::download_texture(x.t, 2, kAll, 0, kAll));
  EXPECT_EQ(x.storage(), expected(x, before, pattern, 2, 3, 0, 1)) << "levels 2 to 4 only, and in place";
  EXPECT_FALSE(texture::tex_was_read_back(x.t)) << "an asynchronous readback is not a whole one";
}

TEST_F(Readback, AnUnchangedLevelIsSkippedAndAGpuWriteMakesItCopyAgain) {
  start({{"readback_log", "1"}});
  Tex x = make(info(32, 32, 2, 1));
  const auto a = random_bytes(x.l.layout.linear_size, 2);
  gpu_write(x, a);
  zolt::test::LogCapture log;
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1));
  EXPECT_EQ(x.storage(), expected(x, std::vector<uint8_t>(x.t->storage_size, 0), a, 0, 1, 0, 1));

  // Guest bytes no one reported: only a copy would overwrite them.
  fill(x, kSentinel);
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1));
  EXPECT_EQ(x.storage(), std::vector<uint8_t>(x.t->storage_size, kSentinel)) << "skipped: no GPU work";
  EXPECT_EQ(log.count(" async skipped:"), 1u);

  const auto b = random_bytes(x.l.layout.linear_size, 3);
  gpu_write(x, b, 0);
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1));
  EXPECT_EQ(x.storage(), expected(x, std::vector<uint8_t>(x.t->storage_size, kSentinel), b, 0, 1, 0, 1));
  EXPECT_EQ(log.count(" async skipped:"), 1u);
  EXPECT_EQ(log.count("readback: texture " + std::to_string(x.t->id) + " ("), 1u) << "one note per texture";
}

TEST_F(Readback, AGpuWriteStillQueuedWhenARepeatIsAskedIsReadBack) {
  start();
  Tex x = make(info(32, 32, 1, 1));
  const auto a = random_bytes(x.l.layout.linear_size, 14);
  const auto b = random_bytes(x.l.layout.linear_size, 15);
  gpu_write(x, a);
  const auto zero = std::vector<uint8_t>(x.t->storage_size, 0);
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1));
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1)) << "an unchanged repeat";

  // The render thread is held; a write of b waits in the queue behind it.
  nvngpu::Gate gate;
  gpu::queue_submit([&](gpu::Frame&) { gate.wait(); }, false, false, false);
  const uint64_t queued = gpu::last_serial();
  std::thread writer([&] { gpu_write(x, b); });
  for (int i = 0; i < 5000 && gpu::last_serial() == queued; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(gpu::last_serial(), queued) << "the write is queued";
  std::atomic<bool> answered{false};
  bool ok = false;
  std::thread reader([&] {
    ok = texture::download_texture(x.t, 0, 1, 0, 1);
    answered.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(answered.load()) << "the repeat waits for the queued write";
  gate.open();
  reader.join();
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(x.storage(), expected(x, zero, b, 0, 1, 0, 1));
}

TEST_F(Readback, LayersCopiedOneByOneAreSkippedTogetherAndNoLevelsIsASkip) {
  start({{"readback_log", "1"}});
  Tex x = make(info(16, 16, 1, 2));
  const auto a = random_bytes(x.l.layout.linear_size, 4);
  gpu_write(x, a);
  zolt::test::LogCapture log;
  const auto zero = std::vector<uint8_t>(x.t->storage_size, 0);
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1));
  EXPECT_EQ(x.storage(), expected(x, zero, a, 0, 1, 0, 1));
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 1, 1));
  EXPECT_EQ(x.storage(), expected(x, zero, a, 0, 1, 0, 2));
  EXPECT_EQ(log.count(" async skipped:"), 0u) << "layer 1 had not been copied";
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 2));
  EXPECT_EQ(log.count(" async skipped:"), 1u);

  fill(x, kSentinel);
  EXPECT_TRUE(texture::download_texture(x.t, 0, 0, 0, kAll));
  EXPECT_EQ(log.count(" async skipped:"), 2u);
  EXPECT_EQ(x.storage(), std::vector<uint8_t>(x.t->storage_size, kSentinel));
}

TEST_F(Readback, RefusalsLeaveTheGuestBytesAsTheyWere) {
  start();
  Tex x = make(info(16, 16, 1, 1));
  gpu_write(x, random_bytes(x.l.layout.linear_size, 5));
  texture::TexGpu& g = *x.t->gpu;
  struct Case {
    const char* what;
    void (*set)(Texture&, texture::TexGpu&, bool on);
  };
  const Case cases[] = {
      {"written by the CPU", [](Texture& t, texture::TexGpu&, bool on) { t.cpu_written.store(on ? 1 : 0); }},
      {"a fallback format",
       [](Texture&, texture::TexGpu& g, bool on) { g.format = on ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_R8G8B8A8_UNORM; }},
      {"BC7 in place of ASTC", [](Texture&, texture::TexGpu& g, bool on) { g.astc_as_bc7 = on; }},
      {"a sparse image", [](Texture&, texture::TexGpu& g, bool on) { g.sparse = on ? &g : nullptr; }},
      {"a dead image", [](Texture&, texture::TexGpu& g, bool on) { g.dead = on; }},
      {"no storage address", [](Texture& t, texture::TexGpu&, bool on) {
         static uint8_t* kept = nullptr;
         if (on) kept = std::exchange(t.storage, nullptr);
         else t.storage = kept;
       }},
  };
  for (const Case& c : cases) {
    fill(x, kSentinel);
    c.set(*x.t, g, true);
    EXPECT_FALSE(texture::download_texture(x.t, 0, kAll, 0, kAll)) << c.what;
    c.set(*x.t, g, false);
    EXPECT_EQ(x.storage(), std::vector<uint8_t>(x.t->storage_size, kSentinel)) << c.what;
  }
  EXPECT_TRUE(texture::download_texture(x.t, 0, kAll, 0, kAll)) << "and each refusal was only its own";
}

TEST_F(Readback, DepthImagesAreRefusedAndScaledTargetsWarnTenTimes) {
  start();
  Tex d = make(info(16, 16, 1, 1, textest::kDepth32));
  EXPECT_FALSE(texture::download_texture(d.t, 0, kAll, 0, kAll));

  Tex x = make(info(16, 16, 1, 1));
  gpu_write(x, random_bytes(x.l.layout.linear_size, 6));
  x.t->gpu->scale = 0.5f;
  zolt::test::LogCapture log;
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(texture::download_texture(x.t, 0, kAll, 0, kAll));
  EXPECT_EQ(log.count("a scaled render target is not read back into game memory"), 10u);
  x.t->gpu->scale = 1.0f;
}

// The render thread rescales an image back and forth while a game thread
// reads it back in a loop: each readback refuses the scaled image or leaves
// its texels whole in guest memory (a repeating colour, which the rescales'
// blits keep), and the
// size and scale it decides on are read in step with the rescale (which
// ThreadSanitizer checks: make check-tsan).
TEST_F(Readback, AReadbackWhileTheRenderThreadRescalesSeesOneShape) {
  start();
  Tex x = make(info(32, 32, 1, 1));
  std::vector<uint8_t> solid(x.l.layout.linear_size);
  for (size_t i = 0; i < solid.size(); ++i) solid[i] = static_cast<uint8_t>(0x40 + i % 4 * 0x20);
  gpu_write(x, solid);
  const std::vector<uint8_t> want = expected(x, std::vector<uint8_t>(x.t->storage_size, kSentinel), solid, 0, 1, 0, 1);
  std::atomic<bool> done{false};
  int rescaled = 0;
  std::thread render([&] {
    for (int i = 0; i < 40; ++i) {
      for (const float s : {2.0f, 1.0f}) {
        on_render([&](gpu::Frame& f) {
          x.t->gpu->scale_pinned = false;  // a rescale to 1 pins; this test goes on
          rescaled += texture::tex_rescale(x.t, f, s, "test") ? 1 : 0;
        });
      }
    }
    done.store(true);
  });
  // Guest memory is left as each readback leaves it: one that found the
  // image unchanged since the last skips the copy.
  fill(x, kSentinel);
  int landed = 0, refused = 0;
  bool whole = true;
  while (!done.load() && whole) {
    if (texture::download_texture(x.t, 0, kAll, 0, kAll)) {
      ++landed;
      whole = x.storage() == want;
    } else {
      ++refused;
    }
  }
  render.join();
  EXPECT_TRUE(whole) << "readback " << landed << " landed other texels";
  EXPECT_EQ(rescaled, 80);
  EXPECT_TRUE(texture::download_texture(x.t, 0, kAll, 0, kAll)) << "back at scale 1";
  EXPECT_EQ(x.storage(), want);
  RecordProperty("landed", landed);
  RecordProperty("refused", refused);
}

TEST_F(Readback, TheGraceIsMillisecondsNothingOrOneFrame) {
  zolt::FrameLimiter limiter;
  limiter.set_target_fps(60);
  struct Case {
    const char* grace;
    bool with_limiter;
    uint64_t ns;
  };
  const Case cases[] = {
      {"-2", true, 16666666}, {"-2", false, 33000000}, {"-7", true, 16666666}, {"-1", true, 0}, {"5", true, 5000000},
      {"0", true, 0},
  };
  for (const Case& c : cases) {
    texture::detail::reset_readback_for_tests();
    zolt::config_set("nvn", "readback_grace_ms", c.grace);
    start({}, c.with_limiter ? &limiter : nullptr);
    EXPECT_EQ(texture::detail::rb_grace_ns(), c.ns) << c.grace << (c.with_limiter ? " at 60 fps" : " without limiter");
    gpu::tear_down();
  }
}

TEST_F(Readback, OnTheRenderThreadEveryLevelAndLayerIsRewrittenAndTheImageCountsAsReadBack) {
  start();
  Tex x = make(info(32, 16, 3, 2));
  const auto pattern = random_bytes(x.l.layout.linear_size, 7);
  gpu_write(x, pattern);
  fill(x, kSentinel);
  bool ok = false;
  gpu::run_on_render_thread([&] { ok = texture::download_texture(x.t, 1, 1, 1, 1); });
  ASSERT_TRUE(ok);
  std::vector<uint8_t> whole(x.t->storage_size, kSentinel);
  ASSERT_TRUE(tegra::tile(x.l.desc, x.l.layout, pattern.data(), whole.data()));
  EXPECT_EQ(x.storage(), whole) << "zero-filled, then every level and layer";
  EXPECT_TRUE(texture::tex_was_read_back(x.t));

  // A texture over the same storage without an image of its own answers
  // with the one that has it.
  Texture* alias = keep(textest::make_texture(info(32, 16, 3, 2), x.t->storage));
  EXPECT_TRUE(texture::tex_was_read_back(alias));
  EXPECT_FALSE(texture::tex_was_read_back(nullptr));
}

TEST_F(Readback, WithAsynchronousReadbackOffGameThreadsDrainTheGpuToo) {
  start({{"readback_async", "0"}});
  Tex x = make(info(16, 16, 2, 1));
  const auto pattern = random_bytes(x.l.layout.linear_size, 8);
  gpu_write(x, pattern);
  fill(x, kSentinel);
  ASSERT_TRUE(texture::download_texture(x.t, 1, 1, 0, 1));
  std::vector<uint8_t> whole(x.t->storage_size, 0);
  ASSERT_TRUE(tegra::tile(x.l.desc, x.l.layout, pattern.data(), whole.data()));
  EXPECT_EQ(x.storage(), whole);
  EXPECT_TRUE(texture::tex_was_read_back(x.t));
}

// A pitch-linear render target lands row by row at its pitch; the bytes
// between rows and the layers not asked for stay as they were.
TEST_F(Readback, PitchLinearTargetsLandRowByRowAtTheirPitch) {
  constexpr int kW = 64, kH = 16;
  constexpr uint64_t kRow = kW * 4, kPitch = kRow + 64;
  struct Case {
    const char* name;
    bool render_thread;
    int layers;
    uint32_t first_layer, layer_count;
  };
  const Case cases[] = {
      {"a game thread's read", false, 1, 0, kAll},
      {"the render thread's read", true, 1, 0, kAll},
      {"the second layer of two", false, 2, 1, 1},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = info(kW, kH, 1, c.layers);
    i.flags |= 0x10;  // pitch-linear
    i.stride = static_cast<int64_t>(kPitch);
    Tex x = make(i);
    ASSERT_FALSE(x.l.block_linear);
    ASSERT_EQ(x.t->storage_size, kPitch * kH * c.layers);
    const auto pattern = random_bytes(kRow * kH * c.layers, 20 + c.layers);
    zolt::gfx::Buffer b{};
    ASSERT_EQ(dev().create_buffer(pattern.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, zolt::gfx::MemoryUse::Upload, &b,
                                  "test pattern"),
              VK_SUCCESS);
    std::memcpy(b.mapped, pattern.data(), pattern.size());
    dev().flush_buffer(b);
    on_render([&](gpu::Frame& f) {
      texture::tex_transition(x.t, f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      VkBufferImageCopy r{};
      r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, static_cast<uint32_t>(c.layers)};
      r.imageExtent = {kW, kH, 1};
      vkCmdCopyBufferToImage(f.cmd, b.buffer, texture::tex_image(x.t), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
      texture::tex_transition(x.t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
      texture::tex_mark_gpu_written(x.t, -1);
      f.adopt_staging(b);
    });
    x.t->cpu_written.store(0);
    fill(x, kSentinel);
    bool ok = false;
    if (c.render_thread)
      gpu::run_on_render_thread([&] { ok = texture::download_texture(x.t, 0, kAll, c.first_layer, c.layer_count); });
    else
      ok = texture::download_texture(x.t, 0, kAll, c.first_layer, c.layer_count);
    ASSERT_TRUE(ok);
    std::vector<uint8_t> want(x.t->storage_size, kSentinel);
    // The render thread's read rewrites every layer.
    const uint32_t from = c.render_thread ? 0 : c.first_layer;
    const uint32_t to = c.render_thread || c.layer_count == kAll ? c.layers : c.first_layer + c.layer_count;
    for (uint32_t k = from; k < to; ++k)
      for (int y = 0; y < kH; ++y)
        std::memcpy(want.data() + (k * kH + y) * kPitch, pattern.data() + (k * kH + y) * kRow, kRow);
    EXPECT_EQ(x.storage(), want);
  }
}

TEST_F(Readback, TheChecksumOfALevelRunsOverItsLayersInTurn) {
  start({{"readback_check", "1"}});
  Tex x = make(info(16, 8, 1, 2));
  const auto pattern = random_bytes(x.l.layout.linear_size, 9);
  gpu_write(x, pattern);
  zolt::test::LogCapture log;
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 2));
  const uint32_t crc = static_cast<uint32_t>(::crc32(0, pattern.data(), static_cast<uInt>(pattern.size())));
  char line[96];
  std::snprintf(line, sizeof line, "readback: texture %u level 0 crc32 %08x", x.t->id, crc);
  EXPECT_EQ(log.count(line), 1u) << line;
  EXPECT_EQ(log.count("crc32"), 1u);
}

TEST_F(Readback, TheDeferredTextureAnswersWithThePreviousReadAndLandsItsCopyNextTime) {
  const std::string id = std::to_string(textest::g_next_id);
  start({{"readback_defer", "1"}, {"readback_defer_texture", id.c_str()}});
  Tex x = make(info(30, 16, 1, 1, textest::kRGBA8_SRGB));
  ASSERT_EQ(std::to_string(x.t->id), id);
  const auto zero = std::vector<uint8_t>(x.t->storage_size, 0);
  const auto a = random_bytes(x.l.layout.linear_size, 10);
  const auto b = random_bytes(x.l.layout.linear_size, 11);
  const auto c = random_bytes(x.l.layout.linear_size, 12);
  gpu_write(x, a);
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1));
  EXPECT_EQ(x.storage(), expected(x, zero, a, 0, 1, 0, 1)) << "the first read copies";

  gpu_write(x, b);
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1));
  EXPECT_EQ(x.storage(), expected(x, zero, a, 0, 1, 0, 1)) << "the second answers with the first's data";

  gpu_write(x, c);
  gpu::finish();
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1));
  EXPECT_EQ(x.storage(), expected(x, zero, b, 0, 1, 0, 1)) << "the third lands the second's copy";
  gpu::finish();
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1));
  EXPECT_EQ(x.storage(), expected(x, zero, c, 0, 1, 0, 1)) << "and queued the next";

  // A CPU flush ends the stale answers: the next read copies.
  zolt::AtomicRef<uint64_t>(x.t->pipe_value).fetch_add(1);
  gpu_write(x, a);
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1));
  EXPECT_EQ(x.storage(), expected(x, zero, a, 0, 1, 0, 1));
}

// A render pass over the texture that the GPU has not run yet when the game
// reads the texture back: the readback waits for it and sees its pixels,
// against the same rectangles painted and tiled on the CPU.
TEST_F(Readback, ADrawStillHeldOnTheGpuIsWhatTheReadbackSees) {
  start();
  Tex x = make(info(256, 128, 1, 1));
  gpu_write(x, random_bytes(x.l.layout.linear_size, 16));
  ASSERT_TRUE(texture::download_texture(x.t, 0, 1, 0, 1)) << "the readback buffer exists before the draw";
  fill(x, kSentinel);

  // Colours of whole steps of 1/255, so the UNORM8 bytes are exact.
  auto unorm = [](uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return VkClearColorValue{{r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f}};
  };
  const VkClearColorValue background = unorm(51, 0, 255, 255);
  const std::vector<textest::Painted> rects = {{{{16, 8}, {96, 40}}, unorm(255, 153, 0, 255)},
                                               {{{100, 60}, {150, 64}}, unorm(0, 255, 51, 153)}};
  std::vector<uint8_t> picture(x.l.layout.linear_size);
  auto fill_rect = [&](const VkRect2D& r, const VkClearColorValue& c) {
    for (uint32_t y = r.offset.y; y < r.offset.y + r.extent.height; ++y)
      for (uint32_t i = r.offset.x; i < r.offset.x + r.extent.width; ++i)
        for (int k = 0; k < 4; ++k) picture[(y * 256 + i) * 4 + k] = static_cast<uint8_t>(c.float32[k] * 255.0f + 0.5f);
  };
  fill_rect({{0, 0}, {256, 128}}, background);
  for (const textest::Painted& p : rects) fill_rect(p.rect, p.colour);

  // The draw goes on in a part of its submission that waits for the test.
  auto timeline = [&] {
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo ci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
    VkSemaphore s = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateSemaphore(dev().device, &ci, nullptr, &s), VK_SUCCESS);
    return s;
  };
  const VkSemaphore first_part = timeline(), hold = timeline();
  std::atomic<bool> split{false};
  gpu::queue_submit(
      [&](gpu::Frame& f) {
        if (!gpu::split_prepare(f.cmd) || !gpu::split_recording(f.cmd, first_part, 1, hold, 1)) return;
        split.store(true);
        texture::tex_transition(x.t, f, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        textest::paint(f.cmd, x.t, {256, 128}, rects, &background);
        texture::tex_mark_gpu_written(x.t, 0);
      },
      false, false, true);

  std::atomic<bool> answered{false};
  bool ok = false;
  std::thread reader([&] {
    ok = texture::download_texture(x.t, 0, 1, 0, 1);
    answered.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered.load()) << "the readback waits for the draw";
  EXPECT_TRUE(split.load());
  VkSemaphoreSignalInfo release{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  release.semaphore = hold;
  release.value = 1;
  EXPECT_EQ(vkSignalSemaphore(dev().device, &release), VK_SUCCESS);
  reader.join();
  gpu::finish();
  vkDestroySemaphore(dev().device, first_part, nullptr);
  vkDestroySemaphore(dev().device, hold, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(x.storage(), expected(x, std::vector<uint8_t>(x.t->storage_size, kSentinel), picture, 0, 1, 0, 1));
}

zolt::gfx::Device* g_lose = nullptr;
void lose_device() { g_lose->lost.store(true); }

TEST_F(Readback, ADeviceLostDuringTheWaitAnswersFalseAndLeavesTheStorage) {
  start();
  Tex x = make(info(16, 16, 1, 1));
  gpu_write(x, random_bytes(x.l.layout.linear_size, 13));
  fill(x, kSentinel);
  g_lose = &dev();
  texture::detail::set_after_readback_wait(&lose_device);
  const bool ok = texture::download_texture(x.t, 0, kAll, 0, kAll);
  dev().lost.store(false);
  texture::detail::set_after_readback_wait(nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(x.storage(), std::vector<uint8_t>(x.t->storage_size, kSentinel));
}

}  // namespace
