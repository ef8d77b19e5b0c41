// Background texture preparation on the back end brought up on lavapipe,
// over guest-heap storage: what binds, registrations and flushes schedule,
// the settling delay on a fake frame-trace clock, the budget, the workers'
// two passes, what the render thread takes, provisional versions and the
// staging buffers' end.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/ftrace.h"
#include "core/gauge.h"
#include "guest/kit.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_ww.h"
#include "nvn/texture/texprep_bg.h"
#include "prep_kit.h"
#include "upload_kit.h"
#include "win/object.h"
#include "win/thread.h"

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace uptest {
namespace {

namespace texprep = zolt::nvn::texture::texprep;
namespace pd = zolt::nvn::texture::texprep::detail;
using namespace std::chrono_literals;

constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t kMarkBit = 0x80000000u;

// Bounded: true once `pred` holds, false after `timeout`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The frame-trace clock the settling delay and the statistics read.
std::atomic<uint64_t> g_ft_now{0};  // the workers read it
uint64_t fake_ft() { return g_ft_now.load(); }
uint32_t g_hardware = 12;

// What the workers' preparation saw, and a gate that holds it.
struct Call {
  Texture* texture;
  bool cache_only;
  uint32_t encode_threads;
  bool astc;
  int priority;
};

struct Hook {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  bool open = true;
  Texture* held = nullptr;        // only this texture waits at the gate (null: all)
  bool hold_second_pass = false;  // only the transcoding pass waits
  bool miss_cache = false;        // a cache-only pass fails with "no cache entry"
  uint64_t fake_bytes = 0;        // a result of this many bytes in place of the real one
  bool vary = false;              // each fake result's bytes differ from the last one's
  std::function<void(const Texture&)> before;

  // The workers read the settings under the lock; the test changes them so too.
  template <class F>
  void set(F change) {
    std::lock_guard hold(mu);
    change();
  }
  void close(Texture* only = nullptr) {
    std::lock_guard hold(mu);
    open = false;
    held = only;
  }
  void release() {
    std::lock_guard hold(mu);
    open = true;
    cv.notify_all();
  }
  size_t count() {
    std::lock_guard hold(mu);
    return calls.size();
  }
  std::vector<Call> snapshot() {
    std::lock_guard hold(mu);
    return calls;
  }
};
Hook* g_hook = nullptr;

bool hooked_prepare(const Texture& t, const texture::TexCaps& caps, texture::PreparedTexture& out) {
  Hook& h = *g_hook;
  // The test changes the hook's settings between binds: a worker reads them under the lock.
  std::function<void(const Texture&)> before;
  bool miss_cache = false, vary = false;
  uint64_t fake_bytes = 0;
  size_t calls = 0;
  {
    std::unique_lock hold(h.mu);
    h.calls.push_back({const_cast<Texture*>(&t), caps.cache_only, caps.encode_threads, caps.astc,
                       GetThreadPriority(GetCurrentThread())});
    const bool gated = (!h.held || h.held == &t) && (!h.hold_second_pass || !caps.cache_only);
    if (gated) h.cv.wait_for(hold, 10s, [&] { return h.open; });
    before = h.before;
    miss_cache = h.miss_cache;
    fake_bytes = h.fake_bytes;
    vary = h.vary;
    calls = h.calls.size();
  }
  if (before) before(t);
  if (miss_cache && caps.cache_only) {
    out.error = "no cache entry";
    return false;
  }
  if (fake_bytes) {
    out = texture::PreparedTexture{};
    out.format = VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    out.level_count = out.layers = 1;
    out.data.assign(fake_bytes, static_cast<uint8_t>(vary ? 0x5a + calls : 0x5a));
    out.levels.push_back({1, 1, 1, 0, fake_bytes, 1});
    return true;
  }
  return texture::prepare_texture(t, caps, out);
}

// Staging buffers made and freed, counted from any thread.
std::atomic<int> g_created{0}, g_destroyed{0};
void count_buffers(const char* what, const zolt::gfx::Buffer&) {
  (std::strcmp(what, "create") == 0 ? g_created : g_destroyed).fetch_add(1);
}

class BackgroundPrep : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    ASSERT_TRUE(pd::reset_for_tests());
    g_ft_now = 1000 * kMs;
    zolt::ft::detail::set_clock(&fake_ft);
    g_hardware = 12;
    pd::set_hardware_threads([] { return g_hardware; });
    g_hook = &hook_;
    pd::set_prepare(&hooked_prepare);
    g_created = g_destroyed = 0;
    pd::set_buffer_watch(&count_buffers);
    texture::detail::reset_tex_ww_for_tests();
  }
  void TearDown() override {
    hook_.release();
    EXPECT_TRUE(pd::reset_for_tests());
    pd::set_prepare(nullptr);
    pd::set_after_staged(nullptr);
    pd::set_buffer_watch(nullptr);
    pd::set_hardware_threads(nullptr);
    pd::set_wait_limit_ns(0);
    zolt::ft::detail::set_clock(nullptr);
    g_hook = nullptr;
    texture::detail::reset_tex_ww_for_tests();
    UploadTest::TearDown();
  }
  // The back end with write watching off and these preparation settings.
  void begin(std::initializer_list<std::pair<const char*, const char*>> kv = {}) {
    zolt::config_set("nvn", "tex_write_watch", "off");
    zolt::config_set("nvn", "tex_prep_threads", "1");
    zolt::config_set("nvn", "tex_prep_stage_kb", "0");
    for (const auto& [k, v] : kv) zolt::config_set("nvn", k, v);
    start();
  }
  // A BC1 texture in the heap at `offset` whose linear blocks are `linear`.
  Texture* bc1(uint64_t offset, int w, int h, uint32_t seed, std::vector<uint8_t>* linear = nullptr) {
    const auto info = info2d(w, h, kBC1);
    const texture::TexLayout l = texture::compute_texture_layout(info);
    auto bytes = random_bytes(l.layout.linear_size, seed);
    if (linear) *linear = bytes;
    return tiled(info, at(kHeap + offset), bytes);
  }
  static uint32_t gen(Texture* t) { return static_cast<uint32_t>(t->pipe_value); }
  void ensure(Texture* t) {
    on_render([&](gpu::Frame& f) { texture::tex_ensure_current(t, f); });
  }
  bool done(Texture* t) {
    return eventually([&] { return pd::entry_state(t) == 4; });
  }

  Hook hook_;
};

TEST_F(BackgroundPrep, OffItSaysSoKeepsItsGaugesAndHandsNothingOver) {
  zolt::test::LogCapture log;
  begin({{"tex_prep", "false"}});
  Texture* t = bc1(0, 128, 128, 1);
  texture::texture_bound(t);
  texture::texprep::on_registered(t);
  EXPECT_EQ(log.count("background texture preparation is off"), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : zolt::gauge_read_all()) names.push_back(name);
  for (const char* g : {"nvn.texprep.entries", "nvn.texprep.bytes", "nvn.texprep.queue", "nvn.texprep.waiting"})
    EXPECT_NE(std::find(names.begin(), names.end(), g), names.end()) << g;
  texture::PreparedTexture out;
  zolt::gfx::Buffer staged{};
  EXPECT_FALSE(texture::texprep::take(t, out, &staged, nullptr));
  EXPECT_EQ(pd::entry_state(t), -1);
  EXPECT_EQ(pd::stats().workers, 0);
  EXPECT_EQ(texture::g_tex_prep_on.load(), 0);
  EXPECT_EQ(hook_.count(), 0u);
  // The render thread prepares it itself.
  std::vector<uint8_t> linear;
  Texture* u = bc1(1 * kMiB, 64, 64, 2, &linear);
  ensure(u);
  EXPECT_EQ(read_level(u, 0, 16 * 16 * 8), linear);
}

TEST_F(BackgroundPrep, TheWorkerCountFollowsTheMachineAndTheSetting) {
  struct Case {
    uint32_t hardware;
    const char* setting;
    int32_t workers;
  };
  const Case cases[] = {{12, "0", 4}, {4, "0", 2}, {48, "0", 8}, {5, "-1", 2}, {6, "0", 2}, {12, "3", 3}};
  begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hardware);
    ASSERT_TRUE(pd::reset_for_tests());
    g_hardware = c.hardware;
    zolt::config_set("nvn", "tex_prep_threads", c.setting);
    zolt::test::LogCapture log;
    Texture probe;
    texture::texprep::on_registered(&probe);
    EXPECT_EQ(pd::stats().workers, c.workers);
    const std::string line = "background texture preparation: " + std::to_string(c.workers) +
                             " threads, budget 512 MB, textures from 8 KB";
    EXPECT_EQ(log.count(line), 1u) << line;
  }
}

TEST_F(BackgroundPrep, WhatABindSchedules) {
  begin();
  struct Case {
    const char* name;
    uint64_t size;
    void (*edit)(Texture* t);
    uint64_t scheduled;
  };
  const Case cases[] = {
      {"4 KiB, under the 8 KiB minimum", 4096, [](Texture*) {}, 0},
      {"exactly 8 KiB", 8192, [](Texture*) {}, 1},
      {"over 256 MiB", 0x10000001, [](Texture*) {}, 0},
      {"RGBA8 is neither ASTC nor BCn", 8192, [](Texture* t) { t->format = zolt::nvn::gpu::format_info(37); }, 0},
      {"builder flag bit 0", 8192, [](Texture* t) { t->info.flags |= 1; }, 0},
      {"finalized", 8192, [](Texture* t) { t->finalized.store(1); }, 0},
      {"multisample", 8192, [](Texture* t) { t->info.samples = 4; }, 0},
      {"image current (cpu_written 0)", 8192, [](Texture* t) { t->cpu_written.store(0); }, 0},
  };
  uint64_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hook_.set([&] { hook_.fake_bytes = 64; });
    Texture* t = bc1(offset, 64, 32, 3);  // 1 KiB of blocks, laid out in 4 KiB or less
    offset += 1 * kMiB;
    ASSERT_LE(t->storage_size, 4096u);
    t->storage_size = c.size;
    c.edit(t);
    const uint64_t before = pd::stats().scheduled;
    texture::texture_bound(t);
    EXPECT_EQ(pd::stats().scheduled - before, c.scheduled);
    t->finalized.store(0);
  }
}

TEST_F(BackgroundPrep, OneJobPerGenerationAndAFlushBringsTheNext) {
  begin();
  hook_.set([&] { hook_.fake_bytes = 256; });
  Texture* t = bc1(0, 128, 128, 4);
  texture::texture_bound(t);
  texture::texture_bound(t);
  ASSERT_TRUE(done(t));
  EXPECT_EQ(pd::stats().scheduled, 1u);
  texture::texture_bound(t);
  EXPECT_EQ(pd::stats().scheduled, 1u) << "the same generation is looked at once";
  texture::mark_texture_cpu_dirty(t);
  EXPECT_EQ(pd::stats().scheduled, 1u) << "a flush alone schedules nothing outside a virtual pool";
  texture::texture_bound(t);
  EXPECT_EQ(pd::stats().scheduled, 2u);
  ASSERT_TRUE(done(t));
  EXPECT_EQ(hook_.count(), 2u);
  EXPECT_EQ(t->pipe_state, gen(t) | kMarkBit);
  // A registration schedules only from the early size on.
  Texture* small = bc1(1 * kMiB, 128, 128, 5);
  Texture* big = bc1(2 * kMiB, 128, 128, 6);
  big->storage_size = 1024 * 1024;
  texture::texprep::on_registered(small);
  texture::texprep::on_registered(big);
  EXPECT_EQ(pd::entry_state(small), -1);
  EXPECT_NE(pd::entry_state(big), -1);
}

TEST_F(BackgroundPrep, AFlushAndABindWhileRunningMakeTheResultStaleAndScheduleAgain) {
  begin();
  hook_.set([&] { hook_.fake_bytes = 256; });
  Texture* t = bc1(0, 128, 128, 7);
  hook_.close();
  texture::texture_bound(t);
  ASSERT_TRUE(eventually([&] { return hook_.count() == 1; }));
  EXPECT_EQ(pd::entry_state(t), 3);
  texture::mark_texture_cpu_dirty(t);
  texture::texture_bound(t);
  EXPECT_EQ(pd::stats().scheduled, 1u) << "a running entry only collects the request";
  hook_.release();
  ASSERT_TRUE(done(t));
  const pd::Stats s = pd::stats();
  EXPECT_EQ(s.stale, 1u);
  EXPECT_EQ(s.scheduled, 2u);
  EXPECT_EQ(hook_.count(), 2u);
  // The result held is of the current generation: the render thread uses it.
  texture::PreparedTexture out;
  zolt::gfx::Buffer staged{};
  EXPECT_TRUE(texture::texprep::take(t, out, &staged, nullptr));
  EXPECT_EQ(out.data.size(), 256u);
}

TEST_F(BackgroundPrep, TakingAQueuedTextureBackLeavesItsJobToBeSkipped) {
  begin();
  hook_.set([&] { hook_.fake_bytes = 256; });
  Texture* a = bc1(0, 128, 128, 8);
  Texture* b = bc1(1 * kMiB, 128, 128, 9);
  hook_.close(a);
  texture::texture_bound(a);
  ASSERT_TRUE(eventually([&] { return hook_.count() == 1; }));
  texture::texture_bound(b);
  EXPECT_EQ(pd::entry_state(b), 2);
  texture::PreparedTexture out;
  zolt::gfx::Buffer staged{};
  EXPECT_FALSE(texture::texprep::take(b, out, &staged, nullptr));
  EXPECT_EQ(pd::entry_state(b), -1);
  EXPECT_EQ(pd::stats().taken_back, 1u);
  EXPECT_EQ(pd::stats().queued, 1u) << "the job stays queued until a worker skips it";
  hook_.release();
  ASSERT_TRUE(done(a));
  ASSERT_TRUE(eventually([&] { return pd::stats().queued == 0; }));
  const auto calls = hook_.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].texture, a);
  EXPECT_EQ(pd::stats().held, 256u) << "only a's result is charged";
}

// The render thread's upload takes the worker's result, from a staging
// buffer or from memory; storage rewritten since the job is prepared anew.
class BackgroundPrepTake : public BackgroundPrep, public ::testing::WithParamInterface<const char*> {};

TEST_P(BackgroundPrepTake, TheUploadUsesTheWorkersResultAndRehashesIt) {
  const bool staged = std::strcmp(GetParam(), "0") != 0;
  begin({{"tex_prep_stage_kb", GetParam()}});
  pd::set_prepare(nullptr);
  std::vector<uint8_t> linear;
  Texture* t = bc1(0, 256, 256, 10, &linear);  // 32 KiB of blocks
  on_render([&](gpu::Frame&) { texture::tex_gpu(t); });
  const int64_t staged0 = [] {
    for (const auto& [n, v] : zolt::gauge_read_all())
      if (n == "nvn.texprep.staged_bytes_total") return v;
    return int64_t{-1};
  }();
  texture::texture_bound(t);
  ASSERT_TRUE(done(t));
  VkFormat peeked = VK_FORMAT_MAX_ENUM;
  EXPECT_TRUE(texture::texprep::peek_entry_format(t, &peeked));
  EXPECT_EQ(peeked, VK_FORMAT_UNDEFINED) << "BC1 is not a format image creation picks from a result";
  EXPECT_EQ(g_created.load(), staged ? 1 : 0);
  const uint64_t u0 = uploads();
  ensure(t);
  EXPECT_EQ(uploads(), u0 + 1);
  EXPECT_EQ(pd::stats().used, 1u);
  EXPECT_EQ(read_level(t, 0, linear.size()), linear);
  EXPECT_EQ(pd::entry_state(t), -1);
  EXPECT_EQ(pd::stats().held, 0u);
  int64_t staged1 = -1;
  for (const auto& [n, v] : zolt::gauge_read_all())
    if (n == "nvn.texprep.staged_bytes_total") staged1 = v;
  EXPECT_EQ(staged1 - staged0, staged ? static_cast<int64_t>(linear.size()) : 0);

  // Rewritten without a flush after the job: the result is stale at take.
  texture::mark_texture_cpu_dirty(t);
  texture::texture_bound(t);
  ASSERT_TRUE(done(t));
  const auto fresh = random_bytes(linear.size(), 11);
  const texture::TexLayout l = texture::compute_texture_layout(t->info);
  ASSERT_TRUE(tegra::tile(l.desc, l.layout, fresh.data(), t->storage));
  ensure(t);
  EXPECT_EQ(pd::stats().stale, 1u);
  EXPECT_EQ(pd::stats().used, 1u);
  EXPECT_EQ(read_level(t, 0, fresh.size()), fresh);
  EXPECT_EQ(g_created.load(), staged ? 2 : 0);
  EXPECT_EQ(g_destroyed.load(), staged ? 1 : 0) << "a stale staging buffer is freed, a used one goes to the frame";
}
INSTANTIATE_TEST_SUITE_P(Staging, BackgroundPrepTake, ::testing::Values("0", "4"));

TEST_F(BackgroundPrep, ARunningJobIsWaitedForWithinTheBound) {
  begin();
  hook_.set([&] { hook_.fake_bytes = 256; });
  Texture* t = bc1(0, 128, 128, 12);
  hook_.close();
  texture::texture_bound(t);
  ASSERT_TRUE(eventually([&] { return hook_.count() == 1; }));
  texture::PreparedTexture out;
  zolt::gfx::Buffer staged{};
  // Bounded: the wait gives up, counting nothing.
  pd::set_wait_limit_ns(50 * kMs);
  EXPECT_FALSE(texture::texprep::take(t, out, &staged, nullptr));
  EXPECT_EQ(pd::entry_state(t), 3);
  const pd::Stats s0 = pd::stats();
  EXPECT_EQ(s0.used + s0.stale + s0.no_job, 0u);
  // Released meanwhile: the wait ends with the result.
  pd::set_wait_limit_ns(0);
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    hook_.release();
  });
  EXPECT_TRUE(texture::texprep::take(t, out, &staged, nullptr));
  opener.join();
  EXPECT_EQ(pd::stats().waited, 1u);
  EXPECT_EQ(out.data.size(), 256u);
}

TEST_F(BackgroundPrep, TheBudgetRefusesWhatCannotFitAndEvictsTheOldestResult) {
  begin({{"tex_prep_mb", "4"}});
  Texture* big = bc1(0, 128, 128, 13);
  big->storage_size = 17 * kMiB;
  texture::texture_bound(big);
  pd::Stats s = pd::stats();
  EXPECT_EQ(s.budget, 16 * kMiB);
  EXPECT_EQ(s.over_budget, 1u);
  EXPECT_EQ(s.scheduled, 0u);
  EXPECT_EQ(pd::entry_state(big), -1);

  hook_.set([&] { hook_.fake_bytes = 6 * kMiB; });
  Texture* a = bc1(20 * kMiB, 128, 128, 14);
  Texture* b = bc1(30 * kMiB, 128, 128, 15);
  Texture* c = bc1(40 * kMiB, 128, 128, 16);
  for (Texture* t : {a, b, c}) t->storage_size = 6 * kMiB;
  texture::texture_bound(a);
  ASSERT_TRUE(done(a));
  texture::texture_bound(b);
  ASSERT_TRUE(done(b));
  EXPECT_EQ(pd::stats().held, 12 * kMiB);
  texture::texture_bound(c);
  EXPECT_EQ(pd::entry_state(a), -1) << "the oldest result goes";
  EXPECT_EQ(pd::entry_state(b), 4);
  ASSERT_TRUE(done(c));
  s = pd::stats();
  EXPECT_EQ(s.evicted, 1u);
  EXPECT_EQ(s.held, 12 * kMiB);
}

TEST_F(BackgroundPrep, AFaultInTheStorageDuringAJobCountsCrashedAndTheProcessLives) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer reads the storage in its own copy interceptor, so the
  // fault lands outside the guarded copy that recovers from it.
  GTEST_SKIP() << "under ThreadSanitizer: the fault lands in its interceptor";
#endif
  begin();
  void* p = mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const auto info = info2d(128, 128, kBC1);
  const texture::TexLayout l = texture::compute_texture_layout(info);
  ASSERT_LE(l.storage_size, 65536u);
  Texture* t = tiled(info, static_cast<uint8_t*>(p), random_bytes(l.layout.linear_size, 17));
  // Readable for the first hash; the game unmaps it as preparation reads.
  {
    std::lock_guard hold(hook_.mu);
    hook_.before = [p](const Texture&) { mprotect(p, 65536, PROT_NONE); };
  }
  texture::texture_bound(t);
  ASSERT_TRUE(eventually([&] { return pd::stats().crashed == 1; }));
  EXPECT_EQ(pd::stats().failed, 0u);
  EXPECT_TRUE(eventually([&] { return pd::entry_state(t) == -1; }));
  {
    std::lock_guard hold(hook_.mu);
    hook_.before = nullptr;
  }
  ASSERT_EQ(mprotect(p, 65536, PROT_READ | PROT_WRITE), 0);
  // Unreadable at the first hash: a failed job.
  ASSERT_EQ(mprotect(p, 65536, PROT_NONE), 0);
  texture::mark_texture_cpu_dirty(t);
  texture::texture_bound(t);
  ASSERT_TRUE(eventually([&] { return pd::stats().failed == 1; }));
  ASSERT_EQ(mprotect(p, 65536, PROT_READ | PROT_WRITE), 0);
  munmap(p, 65536);
}

// A burst of flushes into a bound virtual-pool texture settles 40 ms after
// the last into one job; the workers' caps are the device's even though no
// bind ever reached the caps' filling step, so the first pass is cache
// only and the transcode runs at priority -1 on one encoder thread.
TEST_F(BackgroundPrep, FlushesIntoAVirtualPoolTextureSettleIntoOneCacheOnlyJob) {
  begin();
  hook_.set([&] { hook_.miss_cache = true; });
  hook_.set([&] { hook_.fake_bytes = 1024; });
  auto physical = gpu::Ref<gpu::MemoryPool>::adopt(new gpu::MemoryPool);
  physical->storage = kHeap + 8 * kMiB;
  physical->size = 1 * kMiB;
  auto pool = gpu::Ref<gpu::MemoryPool>::adopt(new gpu::MemoryPool);
  pool->is_virtual = 1;
  pool->flags = gpu::kPoolFlagVirtual;
  pool->mappings.push_back({0, 1 * kMiB, physical, 0});
  const auto info = info2d(64, 64, kAstc8x8Srgb);
  Texture* t = keep(textest::make_texture(info, nullptr, pool.get(), 0));
  ASSERT_EQ(t->storage, nullptr);
  t->storage_size = 16384;  // over the minimum; the preparation is faked
  std::memcpy(at(kHeap + 8 * kMiB), random_bytes(t->storage_size, 18).data(), t->storage_size);

  t->cpu_written.store(0);
  texture::texture_bound(t);  // bound, but its image is current: nothing scheduled, no caps filled
  EXPECT_FALSE(pd::stats().caps_filled);
  for (uint64_t at_ms : {0, 10, 20}) {
    g_ft_now = 1000 * kMs + at_ms * kMs;
    texture::mark_texture_cpu_dirty(t);
  }
  EXPECT_EQ(pd::entry_state(t), 1);
  EXPECT_EQ(pd::stats().waiting, 1u);
  g_ft_now = 1000 * kMs + 59 * kMs;
  pd::kick();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pd::stats().scheduled, 0u) << "still settling";
  g_ft_now = 1000 * kMs + 60 * kMs;
  pd::kick();
  ASSERT_TRUE(done(t));
  EXPECT_EQ(pd::stats().scheduled, 1u);
  const auto calls = hook_.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].cache_only);
  EXPECT_EQ(calls[0].priority, 0);
  EXPECT_EQ(calls[0].astc, dev().astc_ldr);
  EXPECT_FALSE(calls[1].cache_only);
  EXPECT_EQ(calls[1].encode_threads, 1u);
  EXPECT_EQ(calls[1].priority, -1);
  EXPECT_GT(pd::transcodes(), 0u);
}

// An ASTC texture with no cache file: the worker's first pass misses, the
// render thread does not wait for the transcode and shows a quick stand-in,
// and the final version replaces it at the next use.
TEST_F(BackgroundPrep, AnAstcTextureShowsAStandInUntilTheWorkersTranscodeLands) {
  prepkit::TempDir cache("bgprep_cache");
  zolt::config_set("nvn", "bc7_cache", cache.path.string().c_str());
  zolt::config_set("gfx", "astc_upgrade_threads", "0");
  begin({{"tex_prep_min_kb", "0"}});
  hook_.set([&] { hook_.hold_second_pass = true; });
  hook_.close();
  const auto info = info2d(64, 64, kAstc8x8Srgb);
  const texture::TexLayout l = texture::compute_texture_layout(info);
  std::vector<uint8_t> blocks = astcref::mixed_image(8, 8, 19);
  blocks.resize(l.layout.linear_size);
  Texture* t = tiled(info, at(kHeap), blocks);
  on_render([&](gpu::Frame&) { texture::tex_gpu(t); });
  texture::texture_bound(t);
  ASSERT_TRUE(eventually([&] { return hook_.count() == 2; })) << "first pass, then the transcode";

  const uint64_t u0 = uploads(), standins0 = pd::standins();
  const auto t0 = std::chrono::steady_clock::now();
  VkFormat peeked = VK_FORMAT_MAX_ENUM;
  EXPECT_FALSE(texture::texprep::peek_entry_format(t, &peeked)) << "image creation does not wait for a transcode";
  ensure(t);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "the render thread does not wait for a transcode";
  EXPECT_EQ(uploads(), u0 + 1);
  EXPECT_EQ(pd::standins(), standins0 + 1);
  EXPECT_EQ(pd::provisional_mark(t), gen(t) | kMarkBit);
  EXPECT_EQ(pd::stats().no_job, 1u);
  EXPECT_EQ(t->cpu_written.load(), 0);

  hook_.release();
  ASSERT_TRUE(done(t));
  EXPECT_EQ(t->cpu_written.load(), 1) << "the final version is due";
  ensure(t);
  EXPECT_EQ(uploads(), u0 + 2);
  EXPECT_EQ(pd::stats().used, 1u);
  EXPECT_EQ(pd::provisional_mark(t), 0u);

  // The image holds the final quality: what a fresh full preparation makes.
  texture::TexCaps caps;
  caps.bcn = true;
  caps.bc7_ok = true;
  caps.image_format = VK_FORMAT_BC7_SRGB_BLOCK;
  caps.encode_threads = 1;
  texture::PreparedTexture want;
  ASSERT_TRUE(texture::prepare_texture(*t, caps, want));
  ASSERT_EQ(want.levels.size(), 1u);
  EXPECT_EQ(read_level(t, 0, want.levels[0].size),
            std::vector<uint8_t>(want.data.begin(), want.data.begin() + static_cast<long>(want.levels[0].size)));
}

// Staging is released while a worker holds a freshly made buffer: the
// release waits for the hand-over, frees it, and no staging buffer is made
// or freed for that device afterwards, binds included.
TEST_F(BackgroundPrep, ReleasedStagingStaysOffAndWaitsForTheBufferInHand) {
  begin({{"tex_prep_stage_kb", "4"}});
  pd::set_prepare(nullptr);
  static nvngpu::Gate* staged_gate = nullptr;
  static std::promise<void>* in_hand = nullptr;
  nvngpu::Gate gate;
  std::promise<void> holding;
  staged_gate = &gate;
  in_hand = &holding;
  pd::set_after_staged([](Texture*) {
    in_hand->set_value();
    staged_gate->wait();
  });
  Texture* t = bc1(0, 256, 256, 20);
  texture::texture_bound(t);
  ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);
  pd::set_after_staged(nullptr);
  auto released = std::async(std::launch::async, [] { texture::texprep::release_staging(); });
  EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout) << "the release waits for the hand-over";
  gate.open();
  ASSERT_EQ(released.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(g_created.load(), 1);
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(pd::entry_state(t), -1);

  // Binds after the release: results stay in memory.
  Texture* u = bc1(1 * kMiB, 256, 256, 21);
  texture::texture_bound(u);
  ASSERT_TRUE(done(u));
  EXPECT_TRUE(pd::stats().staging_off);
  EXPECT_EQ(g_created.load(), 1);
  gpu::tear_down();
  EXPECT_EQ(g_created.load(), 1);
  EXPECT_EQ(g_destroyed.load(), 1);
  ASSERT_TRUE(pd::reset_for_tests());
  EXPECT_EQ(g_destroyed.load(), 1) << "nothing staged was left to free";
  bring_up();
}

TEST_F(BackgroundPrep, VerifyingComparesEveryResultUsedWithAFreshPreparation) {
  struct Case {
    bool vary;
    uint64_t differed;
    uint8_t first_byte;  // of the result handed over
  };
  for (const Case c : {Case{false, 0, 0x5a}, Case{true, 1, 0x5c}}) {
    SCOPED_TRACE(c.vary);
    ASSERT_TRUE(pd::reset_for_tests());
    zolt::test::LogCapture log;
    begin({{"tex_prep_verify", "true"}, {"tex_prep_stage_kb", "4"}});
    hook_.set([&] { hook_.fake_bytes = 64 * 1024; });
    hook_.set([&] { hook_.vary = c.vary; });
    hook_.calls.clear();
    Texture* t = bc1(c.vary ? 1 * kMiB : 0, 128, 128, 22);
    texture::texture_bound(t);
    ASSERT_TRUE(done(t));
    texture::PreparedTexture out;
    zolt::gfx::Buffer staged{};
    EXPECT_TRUE(texture::texprep::take(t, out, &staged, nullptr));
    EXPECT_EQ(staged.buffer, VK_NULL_HANDLE) << "verified results are never staged";
    ASSERT_EQ(out.data.size(), 64u * 1024);
    EXPECT_EQ(out.data[0], c.first_byte);
    const pd::Stats s = pd::stats();
    EXPECT_EQ(s.compared, 1u);
    EXPECT_EQ(s.differed, c.differed);
    EXPECT_EQ(s.used, 1u);
    EXPECT_EQ(log.count("the background result differs from a fresh preparation (65536 vs 65536 bytes)"), c.differed);
    EXPECT_EQ(log.count(", verifying every result"), 1u);
    gpu::tear_down();
  }
  bring_up();
}

TEST_F(BackgroundPrep, TheStatisticsLineComesAtMostEveryTenSecondsOnceSomethingWasScheduled) {
  zolt::test::LogCapture log;
  begin();
  hook_.set([&] { hook_.fake_bytes = 64; });
  const char* line = "taken back by the render thread";
  Texture* t = bc1(0, 128, 128, 23);
  texture::texprep::on_registered(t);  // the decision is taken here, at 1 s
  struct Step {
    uint64_t at_ns;
    size_t lines;
  };
  const uint64_t base = 1000 * kMs;
  for (const Step st : {Step{base + 9'999'999'999ull, 0}, Step{base + 10'000'000'000ull, 1},
                        Step{base + 15'000'000'000ull, 1}, Step{base + 20'000'000'001ull, 2}}) {
    g_ft_now = st.at_ns;
    texture::mark_texture_cpu_dirty(t);
    texture::texture_bound(t);
    ASSERT_TRUE(done(t));
    EXPECT_EQ(log.count(line), st.lines) << st.at_ns;
  }
  EXPECT_EQ(log.count("scheduled 4, used 0 (waited for 0), stale 0, taken back by the render thread 0, no job 0, "
                      "failed 0, crashed 0, over budget 0, evicted 0, held 0.0 MB"),
            1u);
}

}  // namespace
}  // namespace uptest
