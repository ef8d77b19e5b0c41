// A dispatch over a pool with device-local mirrors, on lavapipe: the
// storage ranges are written in place in the mirror (its stale pages
// filled first), and the compute write-back brings the results to guest
// memory, where the CPU reads them after the work.
#include <cstring>
#include <fstream>
#include <string>

#include "nvn/replay/replay.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/shadows.h"
#include "nvn/gpu/pool_out.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/gpu/pools_kit.h"
#include "nvn/replay/replay_kit.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;

namespace poolstest {
namespace {

using zolt::nvn::shader_cache::BindingMeaning;
using zolt::nvn::shader_cache::ShaderInfo;

class ReplayMirrorDispatch : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    std::ifstream in(std::string(BRV_REPLAY_FIXTURES) + "/two.comp.spv", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cs.key = "00000000000000c5";
    cs.spirv.resize(bytes.size() / 4);
    std::memcpy(cs.spirv.data(), bytes.data(), cs.spirv.size() * 4);
    std::string error;
    ASSERT_TRUE(zolt::nvn::shader_cache::reflect_spirv(cs.spirv.data(), cs.spirv.size(), cs.reflection, &error)) << error;
    cs.stage = cs.reflection.stage;
    cs.local_size = {16, 1, 1};
    for (auto& b : cs.reflection.bindings) {
      b.used = true;
      b.meaning = shader_cache::BindingMeaning::storage_buffer;
      b.meaning_index = static_cast<int32_t>(b.binding);
    }
  }
  void TearDown() override {
    gpu::finish();
    gpu::run_on_render_thread([] { replaytest::reset_replay(); });
    PoolTest::TearDown();
    zolt::config_clear();
    gpu::out_reset_settings();
  }
  ShaderInfo cs;
};

TEST_F(ReplayMirrorDispatch, RangesInAMirrorAreWrittenInPlaceAndReachGuestMemory) {
  replay::RenderContext& rc = replay::render_context();
  // Results come home at the submission's end, not when a guest thread
  // first touches them: the test reads on a thread of its own.
  start({{"pool_mirror", "on"}, {"pool_mirror_mb", "64"}, {"pipeline_cache", ""}, {"compute_out_lazy", "0"}});
  gpu::out_reset_settings();
  gpu::run_on_render_thread([] { replaytest::reset_replay(); });
  pool(kHeap, kMiB);
  auto* words = reinterpret_cast<uint32_t*>(at(kHeap));
  for (uint32_t i = 0; i < 4096; ++i) words[i] = i;
  const uint64_t a = kHeap, b = kHeap + 8192;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const replay::detail::ShadowStats before = replay::detail::shadow_stats();
    job([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      rc.guest.stage_shaders[5] = &cs;
      rc.guest.storage_buffers[5][0] = {a, 256};
      rc.guest.storage_buffers[5][1] = {b, 256};
      replay::do_dispatch(1, 1, 1, 0);
      replay::replay_end_submit(f);
    });
    gpu::finish();
    const replay::detail::ShadowStats after = replay::detail::shadow_stats();
    EXPECT_EQ(after.direct - before.direct, 2u) << "both ranges bound from the mirror";
    EXPECT_EQ(after.live, 0u) << "no shadow was made";
    // The shader adds 1 to words 0..15 of the first range and doubles
    // words 16..31 of the second.
    for (uint32_t i = 0; i < 16; ++i) {
      EXPECT_EQ(words[i], i + round + 1) << "word " << i;
      const uint32_t start = 2048 + 16 + i;
      EXPECT_EQ(words[start], start << (round + 1)) << "word " << start;
    }
  }
}

}  // namespace
}  // namespace poolstest
