// One frame end to end through the back end's render job on lavapipe: a
// partial-mask clear, a texture copy, a draw sampling its own target, an
// occlusion window opened in one submission and reported in the next, and
// a fence a game thread waits on before it reads the results.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "nvn/gpu/device_objects.h"
#include "nvn/replay/unsupported.h"
#include "ops_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;

namespace opstest {
namespace {

class ReplayFrame : public OpsTest {};

TEST_F(ReplayFrame, AFrameOfTransfersCountersAndAFeedbackDrawReachesAWaitingGameThread) {
  replay::RenderContext& rc = replay::render_context();
  ShaderInfo fb = sampling_shader("fb.frag", "00000000000000f3");
  Texture* copy = keep(textest::make_texture(info(kSize, kSize), nullptr));
  auto textures = texture_pool(target);
  rect_vertices(0, 0, 0, 32, 32, Rgba{0, 0, 255, 255});
  constexpr uint64_t kReport = 0x9000;
  std::memset(pool->bytes() + kReport, 0xee, 16);
  auto sync = zolt::nvn::gpu::make_ref<zolt::nvn::gpu::Sync>();
  gpu::run_on_render_thread([&] {
    program(&fb);
    rc.guest.texture_pool = textures;
    rc.guest.texture_handles[1][0] = 1;
  });

  CmdListBuilder first;
  first.render_targets(1, {TargetBytes{target}}).clear_color(0, {1, 0, 0, 1}).clear_color(0, {0, 1, 0, 0}, 0x2);
  copy_texture(first, Endpoint{target, true, {0, 0, 0, 16, 16, 1}}, Endpoint{copy, true, {8, 8, 0, 16, 16, 1}});
  reset_counter(first, 1);
  draw_arrays(first, kTriangles, 0, 6);
  CmdListBuilder second;
  report_counter(second, 1, pool->address(kReport));
  second.record(kFenceSync, Payload(16).u64(0, reinterpret_cast<uint64_t>(sync.get())));

  gpu::submit({make_list(first)});
  gpu::submit({make_list(second)});
  // The game thread: the fence's serial, then the GPU's word on it.
  std::atomic<bool> done{false};
  std::thread game([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sync->fenced.load(std::memory_order_acquire)) {
      if (std::chrono::steady_clock::now() > give_up) return;
      std::this_thread::yield();
    }
    done = gpu::wait_serial(sync->serial.load(std::memory_order_acquire), 10 * nvngpu::kSecond);
  });
  game.join();
  ASSERT_TRUE(done.load()) << "the fence was signalled and its serial completed";
  EXPECT_EQ(read_u64(kReport), 32u * 32u) << "the drawn quarter's samples";
  EXPECT_EQ(replay::detail::unsupported_total(), 0u) << "the partial clear was drawn, not noted";

  const Rgba cleared{255, 255, 0, 255};
  const std::vector<Rgba> got = pixels();
  int wrong = 0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      Rgba want = cleared;
      if (x < 32 && y < 32)
        for (int c = 0; c < 4; ++c)
          want[c] = static_cast<uint8_t>(std::lround((cleared[c] / 255.0 * 0.5 + (c >= 2 ? 0.5 : 0.0)) * 255.0));
      for (int c = 0; c < 4; ++c)
        if (std::abs(got[y * kSize + x][c] - want[c]) > 1 && wrong++ < 5)
          ADD_FAILURE() << "target " << x << "," << y << " channel " << c << ": " << int(got[y * kSize + x][c])
                        << " want " << int(want[c]);
    }
  }
  const std::vector<Rgba> copied = pixels(copy);
  for (int y = 8; y < 24; ++y)
    for (int x = 8; x < 24; ++x) ASSERT_EQ(copied[y * kSize + x], cleared) << x << "," << y;
}

}  // namespace
}  // namespace opstest
