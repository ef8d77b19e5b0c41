// Compute pipelines and the background queue: entries shared by shader
// identity, a dispatch waiting for the build already running, the front of
// the queue, one job per program, jobs dropped at shutdown; and a device
// that ends with nothing of the pipelines alive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gfx/extras_state.h"
#include "guest/kit.h"
#include "nvn/backend.h"
#include "nvn/pipeline/pipelines_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnpipes {
namespace {

using PipelinesCompute = PipesTest;
using Clock = std::chrono::steady_clock;

// Checks the predicate before the clock in each round, so a condition that already holds returns
// at once and false means that a check failed and the deadline had then passed.
template <typename Pred>
bool wait_for(Pred pred, int ms = 10000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Builds that hold at a gate until the test opens it, in the order they
// ran; each then calls the driver.
struct Gate {
  // Guards `open` and `order`. `entered` is atomic so that a test can poll it without taking the
  // lock.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> order;
  std::atomic<int> entered{0};

  // Notes the build before it waits, so `order` tells which builds have begun, not which have
  // finished. The wait lets go of `mu`, which keeps seen() and release() usable while a build is
  // held.
  void pass(const char* what) {
    std::unique_lock lock(mu);
    order.push_back(what);
    entered.fetch_add(1);
    // The predicate lets a build through at once when the gate is already open. After 20 seconds
    // the wait ends by itself and the build goes on to the driver.
    cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
  }
  void release() {
    {
      // Setting the flag under the lock keeps a build from missing the wake-up between its check
      // of `open` and its sleep. The inner scope ends before notify_all, so a woken build finds
      // the mutex free.
      std::lock_guard hold(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Returns a copy taken under the lock, because a worker may append to `order` while the test
  // compares it.
  std::vector<std::string> seen() {
    std::lock_guard hold(mu);
    return order;
  }
};
// The Vulkan entry points have fixed signatures with no room for user data, so the replacements
// reach the gate and the real functions through these globals.
Gate* g_gate = nullptr;
PFN_vkCreateGraphicsPipelines g_real_graphics = nullptr;
PFN_vkCreateComputePipelines g_real_compute = nullptr;
std::atomic<int> g_compute_builds{0};

VKAPI_ATTR VkResult VKAPI_CALL gated_graphics(VkDevice d, VkPipelineCache c, uint32_t n,
                                              const VkGraphicsPipelineCreateInfo* i, const VkAllocationCallbacks* a,
                                              VkPipeline* out) {
  if (g_gate) g_gate->pass("graphics");
  return g_real_graphics(d, c, n, i, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL gated_compute(VkDevice d, VkPipelineCache c, uint32_t n,
                                             const VkComputePipelineCreateInfo* i, const VkAllocationCallbacks* a,
                                             VkPipeline* out) {
  // Counted before the gate, so a build that is still held already shows in the count.
  g_compute_builds.fetch_add(1);
  if (g_gate) g_gate->pass("compute");
  return g_real_compute(d, c, n, i, a, out);
}

// The two intercepts, gated while `gate` is set.
struct Intercepts {
  // The replacements call through the two `g_real_` pointers, which this body fills in. The tests
  // therefore construct the object before they ask for their first pipeline.
  explicit Intercepts(Gate* gate)
      : graphics(&vkCreateGraphicsPipelines, gated_graphics), compute(&vkCreateComputePipelines, gated_compute) {
    g_real_graphics = graphics.real();
    g_real_compute = compute.real();
    g_compute_builds = 0;
    g_gate = gate;
  }
  // Members are destroyed after this body has run, so `g_gate` is already null while the hooks are
  // still there; a build in that interval passes straight on to the driver.
  ~Intercepts() { g_gate = nullptr; }
  zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> graphics;
  zolt::gputest::Intercept<PFN_vkCreateComputePipelines> compute;
};

// Slot 5 of the stage array is the compute stage; the graphics slots stay null. The tests ask
// again for the same program instead of keeping a pointer for each record.
const pipeline::ProgLayout* compute_layout(const ShaderInfo* cs) {
  pipeline::ProgramStages stages{};
  stages[5] = cs;
  return pipeline::prog_layout(stages);
}

// The two records hold the same shader and key text at different addresses, so a shared entry can
// only come from the key text.
TEST_F(PipelinesCompute, AStubAndTheGamesRecordShareOneEntryAndOneBuild) {
  bring_up();
  // With a null gate the hooks hold nothing and serve only to count the compute builds.
  Intercepts hooks(nullptr);
  ShaderInfo game = shader("fill.comp", "00000000000000f1");
  ShaderInfo stub = shader("fill.comp", "00000000000000f1");
  const pipeline::ProgLayout* game_layout = compute_layout(&game);
  ASSERT_TRUE(game_layout);
  const pipeline::ComputeStats before = pipeline::compute_stats();

  // A layout key that is off by one does not match the stub's own layout, so the early build is
  // refused before it reaches the driver, as the count of 0 shows.
  EXPECT_FALSE(pipeline::compute_build_ahead(&stub, pipeline::compute_layout_key(*game_layout) + 1));
  EXPECT_EQ(g_compute_builds.load(), 0);
  EXPECT_TRUE(pipeline::compute_build_ahead(&stub, pipeline::compute_layout_key(*game_layout)));
  EXPECT_EQ(g_compute_builds.load(), 1);
  // Asked with the game's record although the stub was the one built.
  EXPECT_TRUE(pipeline::compute_pipeline_done(&game, *game_layout));
  const VkPipeline p = pipeline::compute_pipeline(&game, *game_layout);
  EXPECT_TRUE(p);
  EXPECT_EQ(pipeline::compute_pipeline(&stub, *compute_layout(&stub)), p);
  EXPECT_EQ(g_compute_builds.load(), 1);
  // One early build raises `ahead` by one. The two lookups found that entry, so `at_dispatch` has
  // not moved.
  const pipeline::ComputeStats after = pipeline::compute_stats();
  EXPECT_EQ(after.ahead, before.ahead + 1);
  EXPECT_EQ(after.at_dispatch, before.at_dispatch);

  // A key that is not hexadecimal is keyed by its record: its own build.
  ShaderInfo odd = shader("fill.comp", "not-a-hex-key");
  // Starts here so that the counts below cover the log of this one build.
  zolt::test::LogCapture log;
  EXPECT_TRUE(pipeline::compute_pipeline(&odd, *compute_layout(&odd)));
  EXPECT_EQ(g_compute_builds.load(), 2);
  EXPECT_EQ(pipeline::compute_stats().at_dispatch, before.at_dispatch + 1);
  // The library gate is closed: loading.
  EXPECT_EQ(log.count("compute built at the dispatch not-a-hex-key ("), 1u);
  EXPECT_EQ(log.count(" ms, loading)"), 1u);
}

// Here the background worker and a dispatch want the same pipeline. The dispatch must block for
// the running build and take its result, not start a second one.
TEST_F(PipelinesCompute, ADispatchWaitsForTheBackgroundBuildAndOneProgramQueuesOneJob) {
  // Has to be set before bring_up(). With two workers the second program would be running, not
  // queued, and the queue length checked below would be 0.
  zolt::config_set("nvn", "async_whole_threads", "1");
  bring_up();
  Gate gate;
  Intercepts hooks(&gate);
  ShaderInfo first = shader("fill.comp", "00000000000000f2");
  ShaderInfo second = shader("fill.comp", "00000000000000f3");
  const pipeline::ComputeStats before = pipeline::compute_stats();

  pipeline::compute_program_set(&first);
  // Once the build is at the gate its job has left the queue. Without this wait the length below
  // could be 2.
  ASSERT_TRUE(wait_for([&] { return gate.entered.load() == 1; }));
  // The one worker is busy: a second program set twice is one job.
  pipeline::compute_program_set(&second);
  pipeline::compute_program_set(&second);
  // The first program is building at this moment; setting it again must add no job either, which
  // leaves the second program's job as the one counted.
  pipeline::compute_program_set(&first);
  EXPECT_EQ(pipeline::detail::async_queued(), 1u);

  const pipeline::ProgLayout* layout = compute_layout(&first);
  ASSERT_TRUE(layout);
  // Atomic because it is read while the thread runs. `got` can be a plain variable: it is read
  // only after join(), which orders the two threads.
  std::atomic<bool> returned{false};
  VkPipeline got = VK_NULL_HANDLE;
  std::thread dispatch([&] {
    got = pipeline::compute_pipeline(&first, *layout);
    returned = true;
  });
  // Gives the thread time to reach the wait. A late start cannot make the next check fail, since
  // `returned` is then false as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  gate.release();
  dispatch.join();
  EXPECT_TRUE(got);
  // The open gate lets the worker go on to the second job, but that job runs in its own time, so
  // the test polls for it.
  ASSERT_TRUE(wait_for([&] { return pipeline::compute_pipeline_done(&second, *compute_layout(&second)); }));
  // One build for each of the two programs; a dispatch that built for itself would make it 3.
  EXPECT_EQ(g_compute_builds.load(), 2);
  EXPECT_EQ(pipeline::compute_pipeline(&first, *layout), got);
  const pipeline::ComputeStats after = pipeline::compute_stats();
  EXPECT_EQ(after.background, before.background + 2);
  EXPECT_EQ(after.at_dispatch, before.at_dispatch);
}

TEST_F(PipelinesCompute, AFrontPushedJobOvertakesGraphicsJobsQueuedEarlier) {
  zolt::config_set("nvn", "async_whole_threads", "1");
  bring_up();
  // With the gate set to true a graphics miss answers null and leaves its build to the queue,
  // which the null answers below rely on.
  pipeline::detail::gpl_set_gate_for_test(true);
  Gate gate;
  Intercepts hooks(&gate);
  ShaderInfo vs = shader("tri.vert", "0000000000000e01");
  ShaderInfo fs = shader("tri.frag", "0000000000000e02");
  ShaderInfo cs = shader("fill.comp", "0000000000000e03");
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  const pipeline::ProgLayout* cs_layout = compute_layout(&cs);
  ASSERT_TRUE(layout && cs_layout);

  // The keys differ in topology alone, so they share one program layout and still need three
  // pipelines.
  pipeline::GraphicsKey keys[3] = {triangle_key(&vs, &fs), triangle_key(&vs, &fs), triangle_key(&vs, &fs)};
  keys[1].topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  keys[2].topology = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
  EXPECT_FALSE(pipeline::graphics_pipeline(keys[0], *layout));
  // The first graphics job must be with the worker before the others are queued; a job that is
  // already running cannot be overtaken, which fixes the first place in the order.
  ASSERT_TRUE(wait_for([&] { return gate.entered.load() == 1; }));
  EXPECT_FALSE(pipeline::graphics_pipeline(keys[1], *layout));
  EXPECT_FALSE(pipeline::graphics_pipeline(keys[2], *layout));
  EXPECT_TRUE(pipeline::compute_queue_front(&cs, *cs_layout));  // a job went in
  EXPECT_TRUE(pipeline::compute_queue_front(&cs, *cs_layout));  // the entry exists: no second one
  // Two graphics jobs and one compute job. The job held at the gate is not counted.
  EXPECT_EQ(pipeline::detail::async_queued(), 3u);
  gate.release();
  ASSERT_TRUE(wait_for([&] { return gate.seen().size() == 4 && pipeline::detail::async_queued() == 0; }));
  // The running graphics build comes first, then the compute job from the front, then the two
  // graphics jobs that were queued before it.
  EXPECT_EQ(gate.seen(), (std::vector<std::string>{"graphics", "compute", "graphics", "graphics"}));
  // The gate records a build as it begins, so the last one may still be in the driver here.
  // Polling the lookup waits until its pipeline is there.
  for (const auto& k : keys) EXPECT_TRUE(wait_for([&] { return pipeline::graphics_pipeline(k, *layout) != nullptr; }));
  EXPECT_TRUE(pipeline::compute_pipeline_done(&cs, *cs_layout));
}

TEST_F(PipelinesCompute, AJobStillQueuedAtShutdownIsDroppedUnbuilt) {
  zolt::config_set("nvn", "async_whole_threads", "1");
  bring_up();
  pipeline::detail::gpl_set_gate_for_test(true);
  Gate gate;
  Intercepts hooks(&gate);
  ShaderInfo vs = shader("tri.vert", "0000000000000e11");
  ShaderInfo fs = shader("tri.frag", "0000000000000e12");
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(layout);
  pipeline::GraphicsKey running = triangle_key(&vs, &fs);
  pipeline::GraphicsKey queued = running;
  queued.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  EXPECT_FALSE(pipeline::graphics_pipeline(running, *layout));
  ASSERT_TRUE(wait_for([&] { return gate.entered.load() == 1; }));
  EXPECT_FALSE(pipeline::graphics_pipeline(queued, *layout));
  EXPECT_EQ(pipeline::detail::async_queued(), 1u);

  // Runs on its own thread because shutdown waits for the worker, and the worker is held at a gate
  // that this thread opens further down.
  std::thread shutdown([] { pipeline::pipeline_shutdown(); });
  // The only worker is still held, so the queue can become empty in no other way than by dropping
  // the job.
  EXPECT_TRUE(wait_for([] { return pipeline::detail::async_queued() == 0; }));
  gate.release();
  shutdown.join();
  // Just the running build passed the gate; the queued one never reached the driver.
  EXPECT_EQ(gate.seen().size(), 1u);
  EXPECT_EQ(pipeline::detail::async_threads(), 0);
  // The queue takes nothing more: a miss is built at once.
  const pipeline::ProgLayout* again = pipeline::prog_layout(program(&vs, &fs));
  ASSERT_TRUE(again);
  const uint64_t built = pipeline::pipelines_built_at_draw();
  // The gate stays open after release(), so this build on the calling thread does not wait there.
  EXPECT_TRUE(pipeline::graphics_pipeline(queued, *again));
  EXPECT_EQ(pipeline::pipelines_built_at_draw(), built + 1);
}

// Answers the words unchanged and reports success, so a tone-map variant gets made from valid code
// without a real rewrite.
bool fake_tonemap(const Words& words, const char*, Words& out) {
  out = words;
  return true;
}

// Every kind of object the pipelines make, left for pipeline shutdown (run
// by the back end's tear-down); `leak` keeps one module from it.
void make_everything(zolt::gfx::Device& own, bool leak) {
  ASSERT_TRUE(zolt::nvn::bring_up(own, nullptr, nullptr, true));
  pipeline::detail::gpl_set_gate_for_test(true);
  const Words added = load_spv("extra_added.vert");
  shader_cache::detail::SpirvPassStandIns s;
  // Captures the words by value, so the stored function owns its copy after `s` has been moved
  // away.
  s.add_outputs = [added](const Words&, const std::vector<shader_cache::SpvOutputSlot>&, Words& out) {
    out = added;
    return true;
  };
  shader_cache::detail::set_spirv_pass_stand_ins(std::move(s));
  zolt::gfx::detail::set_hdr_tonemap_for_test(fake_tonemap);
  zolt::gfx::HdrState hdr;
  hdr.active = 1;
  // Set before the first lookup, because the variants counted below are made while the pipelines
  // are built.
  zolt::gfx::hdr_set_state(hdr);

  // Static, so the records stay valid after the function returns and have the same addresses in
  // both runs; the assignments below refill them each time.
  static ShaderInfo vs, fs, fs2, cs;
  vs = shader("tri.vert", "0000000000000c01");
  fs = shader("extra.frag", "0000000000000c02");  // a producer variant
  fs2 = shader("tri.frag", "0000000000000c03");   // a tone-map variant
  cs = shader("fill.comp", "0000000000000c04");
  // Gives this record constant data, so that constant_data_buffer() further down has something to
  // put into a buffer.
  fs2.constant_data.assign(40, 1);
  const pipeline::ProgLayout* layout = pipeline::prog_layout(program(&vs, &fs));
  const pipeline::ProgLayout* layout2 = pipeline::prog_layout(program(&vs, &fs2));
  const pipeline::ProgLayout* cs_layout = compute_layout(&cs);
  ASSERT_TRUE(layout && layout2 && cs_layout);
  const pipeline::GraphicsKey key = triangle_key(&vs, &fs);
  pipeline::GraphicsKey untaken = triangle_key(&vs, &fs2);
  EXPECT_FALSE(pipeline::graphics_pipeline(key, *layout));
  EXPECT_TRUE(wait_for([&] { return pipeline::graphics_pipeline(key, *layout) != nullptr; }));
  // Built behind and never drawn again: finished, not taken.
  const uint64_t built = pipeline::pipelines_built_async();
  // The finish is read from the counter and not by another lookup, since a lookup would take the
  // pipeline and spoil the case.
  EXPECT_FALSE(pipeline::graphics_pipeline(untaken, *layout2));
  EXPECT_TRUE(wait_for([&] { return pipeline::pipelines_built_async() == built + 1; }));
  EXPECT_EQ(pipeline::detail::hdr_variant_count(), 2u);
  EXPECT_TRUE(pipeline::compute_pipeline(&cs, *cs_layout));
  uint64_t size = 0;
  EXPECT_TRUE(pipeline::constant_data_buffer(&fs2, &size));
  EXPECT_TRUE(pipeline::driver_constants_buffer(&size));
  // Made by a direct call to Vulkan, so the pipeline code never learns of this handle and cannot
  // destroy it.
  if (leak) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes and `spirv` holds 32-bit words: 10 words give 40.
    info.codeSize = vs.spirv.size() * 4;
    info.pCode = vs.spirv.data();
    VkShaderModule m;
    EXPECT_EQ(vkCreateShaderModule(own.device, &info, nullptr, &m), VK_SUCCESS);
  }
  gpu::tear_down();
  zolt::gfx::hdr_set_state({});
  shader_cache::detail::set_spirv_pass_stand_ins({});
  zolt::gfx::detail::set_hdr_tonemap_for_test(nullptr);
}

// The run with the leak goes first in the list as a control: it proves that the validation layer
// reports a leftover object here, without which the zero of the second run would mean little.
TEST(PipelinesShutdown, NothingOfThePipelinesOutlivesTheDevice) {
  reset_pipelines_settings();
  for (const bool leak : {true, false}) {
    SCOPED_TRACE(leak ? "one module left on purpose" : "everything through pipeline shutdown");
    reset_pipelines_settings();
    zolt::test::LogCapture log;
    std::string error;
    std::unique_ptr<zolt::gfx::Device> own = zolt::gfx::Device::create(zolt::gputest::headless_desc(true), &error);
    ASSERT_TRUE(own) << error;
    make_everything(*own, leak);
    zolt::gputest::expect_no_new_validation_errors(*own, 0);
    // Destroying the device is what brings the reports of objects still alive, so the log is
    // counted after this line and the capture has to outlive it.
    own.reset();
    size_t alive = 0;
    for (const std::string& line : log.lines())
      if (line.find("vulkan:") != std::string::npos && line.find("has not been destroyed") != std::string::npos)
        ++alive;
    if (leak)
      EXPECT_GE(alive, 1u);
    else
      EXPECT_EQ(alive, 0u);
  }
  reset_pipelines_settings();
}

}  // namespace
}  // namespace nvnpipes
