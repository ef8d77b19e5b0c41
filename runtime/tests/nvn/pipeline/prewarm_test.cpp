// The prewarm on lavapipe with recorded keys of fixture shaders: a
// pipeline built ahead is taken and draws, a pending job is taken over, a
// build in progress is waited for or handed over as an upgrade, jobs wait
// for their program when boot queueing is off, shutdown wakes a waiting
// draw, recording appends each key once, and the saver writes the cache
// and never holds the game's threads up while its log lines are written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "guest/kit.h"
#include "nvn/pipeline/prewarm.h"
#include "nvn/pipeline/pipelines_fixture.h"
#include "nvn/pipeline/prewarm_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;

namespace prewarmtest {
namespace {

using namespace std::chrono_literals;
using nvnpipes::PipesTest;
using zolt::nvn::shader_cache::ShaderInfo;

// Holds every worker before its build while closed.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int entered = 0;
  void close() {
    std::lock_guard hold(mu);
    open = false;
  }
  void release() {
    std::lock_guard hold(mu);
    open = true;
    cv.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered >= n; });
  }
};
Gate g_gate;

void gated_build() {
  std::unique_lock lock(g_gate.mu);
  ++g_gate.entered;
  g_gate.cv.notify_all();
  g_gate.cv.wait_for(lock, 20s, [] { return g_gate.open; });
}

template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class Prewarm : public PipesTest {
 protected:
  void SetUp() override {
    PipesTest::SetUp();
    shader_cache_folder();
    dir_ = temp_dir("prewarm");
    keys_ = dir_ + "/pipeline_keys.bin";
    zolt::config_set("nvn", "pipeline_keys", keys_.c_str());
    zolt::config_set("nvn", "pipeline_seed", "");
    zolt::config_set("nvn", "prewarm", "1");
    zolt::config_set("nvn", "prewarm_boot", "1");
    zolt::config_set("nvn", "prewarm_threads", "1");
    zolt::config_set("nvn", "compute_prewarm", "0");
    g_gate.entered = 0;
    g_gate.release();
    pipeline::detail::set_prewarm_before_build(gated_build);
  }
  void TearDown() override {
    g_gate.release();
    pipeline::prewarm_shutdown();
    pipeline::detail::set_prewarm_before_build(nullptr);
    pipeline::detail::set_saver_interval_ms(0);
    PipesTest::TearDown();
  }
  void start(const std::vector<pipeline::Rec>& recs) {
    write_bytes(keys_, header(280) + as_bytes(recs));
    bring_up();
    pipeline::prewarm_init();
  }
  // The draw's key for a record, with its shaders from the shader cache.
  pipeline::GraphicsKey key_for(const pipeline::Rec& r) {
    pipeline::GraphicsKey k;
    const pipeline::ProgLayout* layout = nullptr;
    EXPECT_TRUE(pipeline::stub_key(r, k, layout));
    return k;
  }
  void destroy(VkPipeline p) {
    if (p) vkDestroyPipeline(gpu::vkdev(), p, nullptr);
  }
  std::string dir_, keys_;
};

TEST_F(Prewarm, APipelineBuiltAheadIsTakenOnceAndDraws) {
  const pipeline::Rec rec = graphics_rec(kVs, kFs);
  start({rec});
  ASSERT_TRUE(eventually([] { return pipeline::detail::prewarm_counts().built == 1; }));
  const pipeline::GraphicsKey key = key_for(rec);
  VkPipeline pipeline = VK_NULL_HANDLE;
  ASSERT_TRUE(pipeline::prewarm_take(key, &pipeline, {}, nullptr, false));
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  VkPipeline again = VK_NULL_HANDLE;
  EXPECT_FALSE(pipeline::prewarm_take(key, &again, {}, nullptr, false));
  EXPECT_EQ(pipeline::detail::prewarm_counts().taken, 1u);

  // The fixture passes the vertex colour through: pure red inside the
  // triangle, the clear colour well outside it.
  nvnpipes::Stream colour{{1, 0, 0, 1, 0, 0, 1, 0, 0}, 3};
  const nvnpipes::Target t = nvnpipes::draw(dev(), pipeline, key, {nvnpipes::positions(), colour});
  ASSERT_EQ(t.rgba.size(), size_t{nvnpipes::kSize} * nvnpipes::kSize * 4);
  size_t inside = 0;
  for (uint32_t y = 0; y < nvnpipes::kSize; ++y) {
    for (uint32_t x = 0; x < nvnpipes::kSize; ++x) {
      const uint8_t* px = &t.rgba[(y * nvnpipes::kSize + x) * 4];
      float w[3];
      if (nvnpipes::weights(x, y, w, 0.02f)) {
        ++inside;
        EXPECT_EQ(px[0], 255) << x << "," << y;
        EXPECT_EQ(px[1], 0) << x << "," << y;
      } else if (nvnpipes::outside(x, y, 0.02f)) {
        EXPECT_EQ(px[0], 0) << x << "," << y;
      }
    }
  }
  EXPECT_GT(inside, 500u);
  destroy(pipeline);
}

TEST_F(Prewarm, WithoutWorkersADrawTakesItsPendingJobOverEvenWhenItMayUpgrade) {
  zolt::config_set("nvn", "prewarm_threads", "0");
  const pipeline::Rec rec = graphics_rec(kVs, kFs);
  start({rec});
  const pipeline::GraphicsKey key = key_for(rec);
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::shared_ptr<pipeline::PipeUpgrade> upgrade;
  // An upgrade here would never arrive and the draw would stay skipped,
  // even one for a draw that links from ready parts.
  EXPECT_FALSE(pipeline::prewarm_take(key, &pipeline, [] { return true; }, &upgrade, true));
  EXPECT_EQ(upgrade, nullptr);
  const auto c = pipeline::detail::prewarm_counts();
  EXPECT_EQ(c.taken_over, 1u);
  EXPECT_EQ(c.jobs, 0u);
  EXPECT_TRUE(c.saver);
  EXPECT_FALSE(pipeline::prewarm_take(key, &pipeline, {}, &upgrade, true));
  EXPECT_EQ(pipeline::detail::prewarm_counts().taken_over, 1u);
}

TEST_F(Prewarm, ABuildInProgressIsWaitedForOrHandedOverAsAnUpgrade) {
  const pipeline::Rec first = graphics_rec(kVs, kFs, 1), second = graphics_rec(kVs, kFs, 2);
  g_gate.close();
  start({first, second});
  ASSERT_TRUE(g_gate.wait_entered(1));  // the first job is building

  // A draw that may go on without it gets an upgrade at once.
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::shared_ptr<pipeline::PipeUpgrade> up_first, up_second;
  EXPECT_FALSE(pipeline::prewarm_take(key_for(first), &pipeline, {}, &up_first, true));
  ASSERT_NE(up_first, nullptr);
  // A pending job whose parts are ready: linked, the upgrade follows.
  EXPECT_FALSE(pipeline::prewarm_take(key_for(second), &pipeline, [] { return true; }, &up_second, false));
  ASSERT_NE(up_second, nullptr);
  EXPECT_EQ(pipeline::detail::prewarm_counts().linked, 1u);
  EXPECT_EQ(up_first->state.load(), 0u);
  g_gate.release();
  ASSERT_TRUE(eventually([&] { return up_first->state.load() == 1 && up_second->state.load() == 1; }));
  EXPECT_NE(up_first->pipeline, VK_NULL_HANDLE);
  EXPECT_NE(up_second->pipeline, VK_NULL_HANDLE);
  destroy(up_first->pipeline);
  destroy(up_second->pipeline);
}

TEST_F(Prewarm, ADrawWaitsForTheBuildingJobAndGetsItsPipeline) {
  const pipeline::Rec rec = graphics_rec(kVs, kFs);
  g_gate.close();
  start({rec});
  ASSERT_TRUE(g_gate.wait_entered(1));
  const pipeline::GraphicsKey key = key_for(rec);
  auto draw = std::async(std::launch::async, [&] {
    VkPipeline p = VK_NULL_HANDLE;
    const bool got = pipeline::prewarm_take(key, &p, [] { return false; }, nullptr, false);
    return std::make_pair(got, p);
  });
  EXPECT_EQ(draw.wait_for(100ms), std::future_status::timeout);
  g_gate.release();
  ASSERT_EQ(draw.wait_for(20s), std::future_status::ready);
  const auto [got, p] = draw.get();
  EXPECT_TRUE(got);
  EXPECT_NE(p, VK_NULL_HANDLE);
  EXPECT_EQ(pipeline::detail::prewarm_counts().waited, 1u);
  destroy(p);
}

TEST_F(Prewarm, ShutdownWakesADrawWaitingForABuild) {
  const pipeline::Rec rec = graphics_rec(kVs, kFs);
  g_gate.close();
  start({rec});
  ASSERT_TRUE(g_gate.wait_entered(1));
  const pipeline::GraphicsKey key = key_for(rec);
  auto draw = std::async(std::launch::async, [&] {
    VkPipeline p = VK_NULL_HANDLE;
    return pipeline::prewarm_take(key, &p, {}, nullptr, false);
  });
  EXPECT_EQ(draw.wait_for(100ms), std::future_status::timeout);
  auto stop = std::async(std::launch::async, [] { pipeline::prewarm_shutdown(); });
  ASSERT_EQ(draw.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(draw.get());
  g_gate.release();
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
}

TEST_F(Prewarm, WithoutBootQueueingJobsWaitForTheirProgram) {
  zolt::config_set("nvn", "prewarm_boot", "0");
  zolt::config_set("nvn", "compute_prewarm", "1");
  bring_up();
  const ShaderInfo* cs = zolt::nvn::shader_cache::shader_cache().load_stub(pipeline::shader_key_text(kComputeShader));
  ASSERT_NE(cs, nullptr);
  const pipeline::ProgLayout* cs_layout = pipeline::prog_layout({nullptr, nullptr, nullptr, nullptr, nullptr, cs});
  ASSERT_NE(cs_layout, nullptr);
  pipeline::Rec compute;
  compute.vs_key = pipeline::kComputeMarker;
  compute.fs_key = kComputeShader;
  compute.gs_key = pipeline::compute_layout_key(*cs_layout);
  const pipeline::Rec rec = graphics_rec(kVs, kFs);
  write_bytes(keys_, header(280) + as_bytes({rec, compute}));
  pipeline::prewarm_init();
  // The compute job alone is built.
  ASSERT_TRUE(eventually([] { return pipeline::detail::prewarm_counts().built == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pipeline::detail::prewarm_counts().built, 1u);
  EXPECT_EQ(pipeline::detail::prewarm_counts().queued, 1u);
  const pipeline::GraphicsKey key = key_for(rec);
  const zolt::nvn::shader_cache::ShaderInfo* stages[6] = {key.vs, key.fs, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(pipeline::prewarm_program(stages), 1u);
  ASSERT_TRUE(eventually([] { return pipeline::detail::prewarm_counts().built == 2; }));
  EXPECT_EQ(pipeline::prewarm_program(stages), 0u);  // moved once
  const auto c = pipeline::detail::prewarm_counts();
  EXPECT_EQ(c.moved, 1u);
  EXPECT_EQ(c.queued, 2u);
}

TEST_F(Prewarm, ADrawFindsThePipelineBuiltAheadThroughTheCache) {
  const pipeline::Rec rec = graphics_rec(kVs, kFs);
  start({rec});
  ASSERT_TRUE(eventually([] { return pipeline::detail::prewarm_counts().built == 1; }));
  const pipeline::GraphicsKey key = key_for(rec);
  const pipeline::ProgLayout* layout = pipeline::prog_layout({key.vs, key.fs, nullptr, nullptr, nullptr, nullptr});
  ASSERT_NE(layout, nullptr);
  const uint64_t at_draw = pipeline::pipelines_built_at_draw();
  EXPECT_NE(pipeline::graphics_pipeline(key, *layout), VK_NULL_HANDLE);
  EXPECT_EQ(pipeline::pipelines_built_at_draw(), at_draw);
  EXPECT_EQ(pipeline::detail::prewarm_counts().taken, 1u);
}

TEST_F(Prewarm, ADrawWhoseUpgradeFailedAheadBuildsItsOwnPipeline) {
  // Recorded with a vertex shader the shader cache lacks: built ahead, it
  // fails; the draw has the shader and must not stay skipped.
  static const ShaderInfo vs = nvnpipes::shader("tri.vert", "000000000000dead");
  const ShaderInfo* fs = zolt::nvn::shader_cache::shader_cache().load_stub(pipeline::shader_key_text(kFs));
  ASSERT_NE(fs, nullptr);
  pipeline::GraphicsKey key = key_of(graphics_rec(kAbsent, kFs));
  key.vs = &vs;
  key.fs = fs;
  pipeline::Rec rec;
  ASSERT_TRUE(pipeline::rec_of(key, &rec));
  g_gate.close();
  start({rec});
  pipeline::detail::gpl_set_gate_for_test(true);
  ASSERT_TRUE(g_gate.wait_entered(1));
  const pipeline::ProgLayout* layout = pipeline::prog_layout({key.vs, key.fs, nullptr, nullptr, nullptr, nullptr});
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(pipeline::graphics_pipeline(key, *layout), VK_NULL_HANDLE);  // skipped while the job builds
  g_gate.release();
  ASSERT_TRUE(eventually([] { return pipeline::detail::prewarm_counts().failed == 1; }));
  EXPECT_TRUE(eventually([&] { return pipeline::graphics_pipeline(key, *layout) != VK_NULL_HANDLE; }));
}

TEST_F(Prewarm, AnUpgradeForADrawLinkingFromPartsIsBuiltEvenWithoutBootQueueing) {
  zolt::config_set("nvn", "prewarm_boot", "0");
  const pipeline::Rec rec = graphics_rec(kVs, kFs);
  start({rec});
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::shared_ptr<pipeline::PipeUpgrade> upgrade;
  EXPECT_FALSE(pipeline::prewarm_take(key_for(rec), &pipeline, [] { return true; }, &upgrade, false));
  ASSERT_NE(upgrade, nullptr);
  ASSERT_TRUE(eventually([&] { return upgrade->state.load() == 1; }));
  EXPECT_NE(upgrade->pipeline, VK_NULL_HANDLE);
  destroy(upgrade->pipeline);
}

TEST_F(Prewarm, AKeyRecordedTwiceIsAppendedOnce) {
  start({});
  const pipeline::GraphicsKey key = key_for(graphics_rec(kVs, kFs));
  pipeline::prewarm_record(key);
  pipeline::prewarm_record(key);
  EXPECT_EQ(std::filesystem::file_size(keys_), 16 + sizeof(pipeline::Rec));
  EXPECT_EQ(pipeline::detail::prewarm_counts().recorded, 1u);
  // Recorded while playing: no job, so nothing to take.
  VkPipeline p = VK_NULL_HANDLE;
  EXPECT_FALSE(pipeline::prewarm_take(key, &p, {}, nullptr, false));
}

TEST_F(Prewarm, SwitchedOffItStartsNothingAndRecordsNothing) {
  zolt::config_set("nvn", "prewarm", "0");
  const pipeline::Rec rec = graphics_rec(kVs, kFs);
  start({rec});
  const pipeline::GraphicsKey key = key_for(rec);
  pipeline::prewarm_record(key);
  VkPipeline p = VK_NULL_HANDLE;
  EXPECT_FALSE(pipeline::prewarm_take(key, &p, {}, nullptr, false));
  const auto c = pipeline::detail::prewarm_counts();
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.workers, 0u);
  EXPECT_FALSE(c.saver);
  EXPECT_EQ(c.graphics, 0u);
  EXPECT_EQ(std::filesystem::file_size(keys_), 16 + sizeof(pipeline::Rec));
}

TEST_F(Prewarm, TheSaverWritesTheCacheOnceAPipelineWasBuilt) {
  const std::string cache = dir_ + "/pipeline_cache.bin";
  zolt::config_set("nvn", "pipeline_cache", cache.c_str());
  pipeline::detail::set_saver_interval_ms(20);
  zolt::test::LogCapture log;
  start({graphics_rec(kVs, kFs)});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(cache); }));
  EXPECT_GT(std::filesystem::file_size(cache), 0u);
  EXPECT_TRUE(eventually([&] { return log.count("prewarm so far: 0 recorded, 1 loaded, 1 queued") >= 1; }));
}

// A log that cannot be written for a while (its echo goes to a full pipe)
// holds the saver inside its progress line; meanwhile a game thread still
// records a key, which takes the prewarm lock.
TEST_F(Prewarm, TheSaverLogsOutsideThePrewarmLock) {
  pipeline::detail::set_saver_interval_ms(20);
  const std::string log_file = dir_ + "/saver.log";
  zolt::LogOptions o;
  o.path = log_file.c_str();
  o.echo_stderr = 1;
  o.echo_all_levels = 1;
  o.keep_previous = 0;
  zolt::log_init(o);
  start({});
  pipeline::GraphicsKey key = key_for(graphics_rec(kVs, kFs));

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int flags = ::fcntl(ends[1], F_GETFL);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string fill(4096, 'x');
  while (::write(ends[1], fill.data(), fill.size()) > 0) {
  }
  while (::write(ends[1], fill.data(), 1) > 0) {
  }
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, flags), 0);
  std::fflush(stderr);
  const int saved_stderr = ::dup(2);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_EQ(::dup2(ends[1], 2), 2);
  ::close(ends[1]);

  // A new key: the saver's next round writes its progress line and stays in it.
  key.topology = 1;
  pipeline::prewarm_record(key);
  std::vector<std::thread> probes;
  bool wedged = false;
  for (int i = 0; i < 100 && !wedged; ++i) {
    auto flushed = std::make_shared<std::atomic<bool>>(false);
    probes.emplace_back([flushed] {
      zolt::log_flush();
      *flushed = true;
    });
    std::this_thread::sleep_for(200ms);
    wedged = !*flushed;
  }
  std::atomic<bool> recorded{false};
  std::thread game([&] {
    key.topology = 2;
    pipeline::prewarm_record(key);
    recorded = true;
  });
  const bool in_time = eventually([&] { return recorded.load(); });

  // Let the log go: stderr is itself again and the pipe is read to its end.
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  std::string echoed;
  char buf[4096];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) echoed.append(buf, static_cast<size_t>(n));
  ::close(ends[0]);
  game.join();
  for (std::thread& t : probes) t.join();
  zolt::test::LogCapture quiet;  // the log without the echo again

  ASSERT_TRUE(wedged) << "the saver never wrote its line";
  EXPECT_NE(echoed.find("prewarm so far: 1 recorded"), std::string::npos);
  EXPECT_TRUE(in_time) << "recording a key waited for the saver's log line";
  EXPECT_EQ(pipeline::detail::prewarm_counts().recorded, 2u);
}

}  // namespace
}  // namespace prewarmtest
