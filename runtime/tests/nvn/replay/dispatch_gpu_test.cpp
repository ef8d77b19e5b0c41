// Compute dispatches on lavapipe with the validation layer watching: a
// shader that updates two storage ranges of an imported pool, seen by the
// CPU after the work is done, through shadows or straight from the pool;
// the life of a shadow; and the dispatch skipped while its pipeline builds.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>
#include <string>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/log.h"
#include "guest/kit.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/set_cache.h"
#include "nvn/replay/shadows.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/replay/pool_fixture.h"
#include "nvn/replay/replay_kit.h"
#include "tex_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;

namespace replaytest {
namespace {

using zolt::nvn::shader_cache::BindingMeaning;
using zolt::nvn::shader_cache::ShaderInfo;

// Runs a small compute shader over a pool whose words start as their own indices, so that the CPU
// can work out what each word should hold afterwards. A test sets the guest state with bind()
// inside frame(), which opens and closes one submission on the render thread and hands back its
// serial; gpu::finish() then has to come before word() reads the pool. Guest state, shadows, kept
// sets and counters are shared by the process, so several tests compare differences and the
// fixture resets the replay at both ends.
constexpr uint64_t kWords = 64;

class ReplayDispatch : public textest::TexTest {
 protected:
  void SetUp() override {
    TexTest::SetUp();
    reset_replay();
    zolt::config_set("nvn", "pipeline_cache", "");
    bring_up();
    std::ifstream in(std::string(BRV_REPLAY_FIXTURES) + "/two.comp.spv", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cs.key = "00000000000000c5";
    cs.spirv.resize(bytes.size() / 4);
    std::memcpy(cs.spirv.data(), bytes.data(), cs.spirv.size() * 4);
    std::string error;
    ASSERT_TRUE(zolt::nvn::shader_cache::reflect_spirv(cs.spirv.data(), cs.spirv.size(), cs.reflection, &error)) << error;
    cs.stage = cs.reflection.stage;
    // One group is 16 invocations, which is why do_dispatch(1, 1, 1, 0) changes 16 words in each
    // range.
    cs.local_size = {16, 1, 1};
    for (auto& b : cs.reflection.bindings) {
      b.used = true;
      b.meaning = shader_cache::BindingMeaning::storage_buffer;
      b.meaning_index = static_cast<int32_t>(b.binding);
    }
    pool = std::make_unique<BufferPool>(dev(), 1 << 16,
                                        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                            VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT);
    uint32_t* words = reinterpret_cast<uint32_t*>(pool->bytes());
    // The pool is 65,536 bytes, so 1 << 14 words fill it; with a different value in each word, a
    // copy to or from a wrong offset shows up in the comparison.
    for (uint32_t i = 0; i < (1 << 14); ++i) words[i] = i;
  }
  void TearDown() override {
    // The GPU has to be idle before the replay state is dropped, and the pool goes after both
    // because recorded work refers to it. The two hooks are cleared here because the test that
    // sets them leaves them in place.
    gpu::finish();
    gpu::run_on_render_thread([] { reset_replay(); });
    replay::detail::set_compute_done_for_test(nullptr);
    zolt::nvn::pipeline::detail::gpl_set_gate_for_test(false);
    pool.reset();
    zolt::config_clear();
    TexTest::TearDown();
  }
  // Binding 0 reads words [a, a + 64), binding 1 words [b, b + 64).
  void bind(uint64_t a, uint64_t b) {
    replay::RenderContext& rc = replay::render_context();
    rc.guest.stage_shaders[5] = &cs;
    // Offsets are in words and guest addresses in bytes: b = 1024 gives an address 4,096 bytes
    // into the pool and a size of 256. Index 5 is the compute stage.
    rc.guest.storage_buffers[5][0] = {pool->address(4 * a), 4 * kWords};
    rc.guest.storage_buffers[5][1] = {pool->address(4 * b), 4 * kWords};
  }
  // Runs fn between the begin and the end of one submission. The serial is written through a
  // reference from the render thread's callback, so the return value relies on on_render() having
  // run it before returning.
  template <class F>
  uint64_t frame(F&& fn) {
    uint64_t serial = 0;
    on_render([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      serial = f.serial;
      fn();
      replay::replay_end_submit(f);
    });
    return serial;
  }
  uint32_t word(uint64_t i) { return reinterpret_cast<const uint32_t*>(pool->bytes())[i]; }

  ShaderInfo cs;
  std::unique_ptr<BufferPool> pool;
};

TEST_F(ReplayDispatch, StorageRangesComeBackUpdatedWithAndWithoutShadows) {
  struct Case {
    const char* name;
    uint64_t a, b;   // word offsets of the two ranges
    uint64_t shadowed;  // bindings served by a shadow
  } cases[] = {
      {"separate ranges each get a shadow", 0, 1024, 2},
      {"equal ranges share one", 2048, 2048, 1},
      // b's words 16..31 lie inside a's range: a shadow of a would copy
      // its stale words back over what b wrote in the pool.
      {"unequal overlap binds both from the pool", 4096, 4096 + 32, 0},
  };
  // What the shader does, on the CPU, in invocation order.
  std::vector<uint32_t> want(1 << 14);
  // The expected words are set up once and carried through the cases, as the pool is; each case
  // uses words the earlier ones left alone.
  for (uint32_t i = 0; i < want.size(); ++i) want[i] = i;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t bound = replay::detail::shadow_stats().bound;
    frame([&] {
      bind(c.a, c.b);
      replay::do_dispatch(1, 1, 1, 0);
    });
    gpu::finish();
    EXPECT_EQ(replay::detail::shadow_stats().bound - bound, c.shadowed);
    // Invocation i adds 1 to word i of the first range and doubles word 16 + i of the second. With
    // both ranges at 2048, word 2048 becomes 2049 and word 2064 becomes 4128; the two halves do
    // not meet, so the order of invocations does not matter.
    for (uint64_t i = 0; i < 16; ++i) {
      want[c.a + i] += 1;
      want[c.b + 16 + i] *= 2;
    }
    int wrong = 0;
    for (uint64_t i = 0; i < want.size(); ++i) {
      if (word(i) != want[i] && wrong++ < 5) ADD_FAILURE() << "word " << i << ": " << word(i) << " want " << want[i];
    }
    EXPECT_EQ(wrong, 0);
  }
}

std::vector<std::string> g_checkpoints;
// A free function has no object to write to, so the records go to the global above. Each becomes
// one line with a dash for a null name, for example "1 00000000000000c5 - 2 1 1" for
// do_dispatch(2, 1, 1, 0).
void tap(int kind, const char* a, const char* b, uint32_t x, uint32_t y, uint32_t z, bool indirect) {
  g_checkpoints.push_back(std::to_string(kind) + " " + (a ? a : "-") + " " + (b ? b : "-") + " " + std::to_string(x) +
                          " " + std::to_string(y) + " " + std::to_string(z) + (indirect ? " indirect" : ""));
}

TEST_F(ReplayDispatch, DispatchesLeaveACheckpointFromLevelOne) {
  const uint64_t counts = pool->address(8192 * 4);
  std::memcpy(pool->bytes() + 8192 * 4, std::array<uint32_t, 3>{1, 1, 1}.data(), 12);
  // A checkpoint has room for three 32-bit values, so an indirect dispatch is expected to report
  // its counts' address as low half, then high half, then 0.
  const std::string high = std::to_string(counts >> 32), low = std::to_string(counts & 0xffffffffu);
  struct Case {
    int level;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}},
      {1, {"1 00000000000000c5 - 2 1 1", "1 00000000000000c5 - " + low + " " + high + " 0 indirect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    g_checkpoints.clear();
    frame([&] {
      replay::detail::set_checkpoint_tap(c.level, tap);
      bind(0, 1024);
      replay::do_dispatch(2, 1, 1, 0);
      replay::do_dispatch(0, 0, 0, counts);
      replay::detail::set_checkpoint_tap(0, nullptr);
    });
    EXPECT_EQ(g_checkpoints, c.want);
  }
}

TEST_F(ReplayDispatch, ATracedDispatchDescribesEachBindingWithItsFirstWords) {
  replay::RenderContext& rc = replay::render_context();
  zolt::test::LogCapture log;
  frame([&] {
    rc.replay.tracing = true;
    bind(0, 1024);
    replay::do_dispatch(1, 1, 1, 0);
    rc.replay.tracing = false;
  });
  const std::string a = zolt::strf("%llx/256:", static_cast<unsigned long long>(pool->address(0)));
  const std::string b = zolt::strf("%llx/256:", static_cast<unsigned long long>(pool->address(4096)));
  EXPECT_EQ(log.count("dispatch 1 1 1 indirect 0 cs 00000000000000c5"), 1u);
  // The words are logged as they are before the dispatch: afterwards the first three would read 1,
  // 2 and 3. Word 1024, the first of the second range, is 400 in hex.
  EXPECT_EQ(log.count(" src 5 slot 0 c0 -1 addr " + a + " 00000000 00000001 00000002"), 1u);
  EXPECT_EQ(log.count(" src 5 slot 1 c0 -1 addr " + b + " 00000400 00000401"), 1u);
}

TEST_F(ReplayDispatch, AnIndirectDispatchReadsItsCountsFromThePool) {
  const uint64_t counts = pool->address(8192 * 4);
  std::memcpy(pool->bytes() + 8192 * 4, std::array<uint32_t, 3>{1, 1, 1}.data(), 12);
  frame([&] {
    bind(0, 1024);
    replay::do_dispatch(0, 0, 0, counts);
  });
  gpu::finish();
  // The counts passed to do_dispatch() are 0, so these changes have to come from the 1, 1, 1 in
  // the pool: word 0 goes to 1 and word 1040 to 2080.
  EXPECT_EQ(word(0), 1u);
  EXPECT_EQ(word(1024 + 16), 2u * (1024 + 16));
}

// A dispatch through shadows keeps its set across submissions while its
// shadows live: later submissions binding the same ranges write no set,
// and one after its shadows were destroyed and made again writes a new one.
TEST_F(ReplayDispatch, AShadowedDispatchKeepsItsSetWhileItsShadowsLive) {
  std::vector<uint32_t> want(1 << 14);
  for (uint32_t i = 0; i < want.size(); ++i) want[i] = i;
  // Runs one dispatch in a submission of its own, checks the pool against the running expectation
  // and returns the serial. After three rounds over the same ranges word 0 is 3 and word 1040 has
  // been doubled to 8320.
  auto dispatch = [&](uint64_t a, uint64_t b) {
    const uint64_t serial = frame([&] {
      bind(a, b);
      replay::do_dispatch(1, 1, 1, 0);
    });
    gpu::finish();
    for (uint64_t i = 0; i < 16; ++i) {
      want[a + i] += 1;
      want[b + 16 + i] *= 2;
    }
    int wrong = 0;
    for (uint64_t i = 0; i < want.size(); ++i) {
      if (word(i) != want[i] && wrong++ < 5) ADD_FAILURE() << "word " << i << ": " << word(i) << " want " << want[i];
    }
    EXPECT_EQ(wrong, 0);
    return serial;
  };
  CmdShim shim(true);
  const size_t held = replay::detail::lasting_sets_held();
  uint64_t serial = 0;
  for (int i = 0; i < 3; ++i) serial = dispatch(0, 1024);
  EXPECT_EQ(replay::detail::shadow_stats().live, 2u);
  EXPECT_EQ(shim.count("UpdateDescriptorSets"), 1u) << "the first submission's set serves the later ones";
  // Idle long enough, the first ranges' shadows go at the end of a
  // dispatch of others; binding the first ranges again makes new shadows,
  // and the set that named the old ones is not bound.
  const uint64_t last = serial;
  while (serial <= last + 600) serial = frame([] {});
  // The empty submissions above have moved the serial more than 600 past the last use of the first
  // two shadows, so this dispatch can be the one that destroys them.
  dispatch(2048, 3072);
  EXPECT_EQ(replay::detail::shadow_stats().live, 2u) << "only the ranges this dispatch bound";
  EXPECT_EQ(shim.count("UpdateDescriptorSets"), 2u);
  dispatch(0, 1024);
  EXPECT_EQ(shim.count("UpdateDescriptorSets"), 3u);
  // Three sets were written and the first was dropped with its shadows, which leaves the one for
  // 2048 and 3072 and the new one for 0 and 1024.
  EXPECT_EQ(replay::detail::lasting_sets_held(), held + 2) << "the set naming the destroyed shadows was dropped";
}

TEST_F(ReplayDispatch, AShadowIdleForMoreThan600SubmissionsIsDestroyedAndShutdownDestroysTheRest) {
  const uint64_t first = frame([&] {
    bind(0, 1024);
    replay::do_dispatch(1, 1, 1, 0);
  });
  EXPECT_EQ(replay::detail::shadow_stats().live, 2u);
  uint64_t serial = first;
  while (serial <= first + 600) serial = frame([] {});
  frame([&] {
    bind(2048, 2048);
    replay::do_dispatch(1, 1, 1, 0);
  });
  // Equal ranges share a shadow, so one is made here; had the two idle ones stayed, the count
  // would be 3.
  EXPECT_EQ(replay::detail::shadow_stats().live, 1u) << "only the range this dispatch bound";
  gpu::finish();
  gpu::run_on_render_thread([] { replay::replay_shutdown(); });
  EXPECT_EQ(replay::detail::shadow_stats().live, 0u);
}

TEST_F(ReplayDispatch, WhileItsPipelineBuildsOnlyADispatchTheCpuCannotSeeIsSkipped) {
  if (!pipeline::async_compute_on()) GTEST_SKIP() << "background compute builds are off";
  pipeline::detail::gpl_set_gate_for_test(true);
  replay::detail::set_compute_done_for_test([](const void*) { return false; });
  // The frame trace marks each skip.
  const std::string path = "/tmp/replay_dispatch_trace_" + std::to_string(getpid()) + ".txt";
  zolt::config_set("prof", "trace", path.c_str());
  zolt::config_set("prof", "trace_events", "100000");
  zolt::ft::start_from_config();
  ASSERT_TRUE(zolt::ft::on());
  struct Case {
    const char* name;
    uint32_t flags;  // the pool's
    bool skipped;
  } cases[] = {
      {"a pool the CPU reads", 0, false},
      {"a pool only the GPU reads", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool->pool().flags = c.flags;
    // Taken anew in each case: the first dispatch does run and turns word 0 from 0 into 1, and the
    // second, skipped, has to leave that 1.
    const uint32_t before = word(0);
    const uint64_t skipped = pipeline::compute_stats().skipped;
    frame([&] {
      bind(0, 1024);
      replay::do_dispatch(1, 1, 1, 0);
    });
    gpu::finish();
    EXPECT_EQ(pipeline::compute_stats().skipped - skipped, c.skipped ? 1u : 0u);
    EXPECT_EQ(word(0), c.skipped ? before : before + 1);
  }
  pool->pool().flags = 0;
  auto seen = trace_events(path, {"cs.skip"});
  zolt::ft::g_on.store(0);
  std::remove(path.c_str());
  EXPECT_EQ(seen["cs.skip"], std::vector<uint32_t>{0});
}

}  // namespace
}  // namespace replaytest
