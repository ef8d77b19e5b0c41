// CPU-write detection over the kernel's write watch on a test heap: stores
// that bring uploads, arming on the worker, the per-submission poll.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "guest/kit.h"
#include "kernel/ww.h"
#include "nvn/gpu/pool_tex.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_ww.h"
#include "nvn/texture/texture_registry.h"
#include "upload_kit.h"

namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace uptest {
namespace {

namespace ww = zolt::mem::ww;
using textest::kRGBA8;
using namespace std::chrono_literals;

// Write detection keeps its state for the whole process, so each test starts and ends with a
// reset. SetUp does not call start(), because the tests set their configuration through it. The
// probe answers "not Wine", which lets the automatic setting turn the watch on wherever the tests
// run.
class TexWriteWatch : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    texture::detail::reset_tex_ww_for_tests();
    texture::detail::set_wine_probe([] { return false; });
  }
  void TearDown() override {
    // Waits first: the worker may still be in the hook, or hold a job for a texture that the base
    // TearDown is about to let go.
    EXPECT_TRUE(texture::detail::wait_arms_idle(5s));
    texture::detail::set_before_async_arm(nullptr);
    texture::detail::set_wine_probe(nullptr);
    texture::detail::reset_tex_ww_for_tests();
    UploadTest::TearDown();
  }
  // A 64x64 RGBA8 texture in CPU-writable uncached heap storage at `offset`.
  Texture* watched(uint64_t offset, uint32_t seed) {
    Texture* t = tiled(info2d(64, 64), at(kHeap + offset), random_bytes(64 * 64 * 4, seed));
    // With a pool condition of 0 a texture isn't wanted for watching, as the case table further
    // down shows.
    t->pool_condition = 1;
    return t;
  }
  void ensure(Texture* t) {
    on_render([&](gpu::Frame& f) { texture::tex_ensure_current(t, f); });
  }
  // Untiles what the storage holds right now, on the CPU. Compared with a level read back from the
  // image, it shows whether the upload took the latest bytes.
  std::vector<uint8_t> linear_of(Texture* t) {
    const texture::TexLayout l = texture::compute_texture_layout(t->info);
    std::vector<uint8_t> out(64 * 64 * 4);
    EXPECT_TRUE(tegra::untile(l.desc, l.layout, t->storage, out.data()));
    return out;
  }
};

// Synchronous and worker arming both turn a later plain store into an
// upload (the switch is read once per process: one case per process).
class TexWriteWatchArming : public TexWriteWatch, public ::testing::WithParamInterface<const char*> {};

TEST_P(TexWriteWatchArming, APlainStoreIntoAnUploadedTextureUploadsAgainAtTheNextUse) {
  start({{"tex_ww_async", GetParam()}});
  // Guards the run itself: had another case in this process read the switch first, the parameter
  // would have no effect, and the test would pass for the wrong mode.
  ASSERT_EQ(texture::tex_ww_async_on(), std::strcmp(GetParam(), "true") == 0);
  Texture* t = watched(0, 7);
  ensure(t);
  // With the worker arming, a store made before this point could land on pages that aren't watched
  // yet.
  ASSERT_TRUE(texture::detail::wait_arms_idle(5s));
  const uint64_t u0 = uploads();
  // A poll with no store before it: neither the upload nor the arming may pass for a CPU write.
  on_render([&](gpu::Frame&) { texture::tex_poll_cpu_writes(); });
  ensure(t);
  EXPECT_EQ(uploads(), u0) << "nothing written, nothing uploaded";

  // Fills part of the second 4 KiB page. As the guest reports nothing, the write watch is what has
  // to notice.
  std::memset(t->storage + 4096, 0x5a, 100);  // no flush
  on_render([&](gpu::Frame&) { texture::tex_poll_cpu_writes(); });
  // The poll only marks the texture. The upload comes with the next ensure, hence the count rises
  // after that call.
  EXPECT_EQ(t->cpu_written.load(), 1);
  ensure(t);
  EXPECT_EQ(uploads(), u0 + 1);
  EXPECT_EQ(read_level(t, 0, 64 * 64 * 4), linear_of(t));

  // Armed again after that upload.
  ASSERT_TRUE(texture::detail::wait_arms_idle(5s));
  // Byte 9000 is in the third page (8192 to 12287), which the first store did not touch. Flipping
  // its bits makes sure the value changes.
  t->storage[9000] ^= 0xff;
  on_render([&](gpu::Frame&) { texture::tex_poll_cpu_writes(); });
  EXPECT_EQ(t->cpu_written.load(), 1);
}
INSTANTIATE_TEST_SUITE_P(Arming, TexWriteWatchArming, ::testing::Values("false", "true"));

TEST_F(TexWriteWatch, OnlyTheLatestJobOfATextureArmsAndARewriteBeforeTheArmIsReportedOnce) {
  start();
  ASSERT_TRUE(texture::tex_ww_async_on());
  Texture* gate = watched(0, 1);
  Texture* t = watched(1 * kMiB, 2);
  ensure(gate);
  ensure(t);
  ASSERT_TRUE(texture::detail::wait_arms_idle(5s));
  // Starts from a clear flag, so the 1 expected at the end comes from the rewrite inside the hook.
  t->cpu_written.store(0);

  // The worker is held inside the gate's job while two jobs for `t` queue.
  static std::promise<void> entered;
  // The hook is a lambda without captures, so everything it uses has to be static.
  static std::shared_future<void> open;
  static std::vector<Texture*> armed;
  static Texture* rewrite = nullptr;
  entered = {};
  std::promise<void> opener;
  open = opener.get_future().share();
  armed.clear();
  rewrite = t;
  static Texture* gate_texture = gate;
  // The initialiser above runs once per process. This assignment keeps the pointer right when the
  // test is repeated.
  gate_texture = gate;
  texture::detail::set_before_async_arm([](Texture* x) {
    // Written on the worker and read by the test after wait_arms_idle, when no job is left to add
    // to it.
    armed.push_back(x);
    if (x == gate_texture) {
      entered.set_value();
      (void)open.wait_for(5s);
    }
    if (x == rewrite) std::memset(x->storage, 0x11, 64);  // lands before the pages are armed
  });
  // The uploads above have armed pages too, so the checks use differences from here.
  const uint64_t a0 = texture::detail::arms_async(), r0 = texture::detail::rewritten_before_arm();
  uint64_t h = 0;
  ASSERT_TRUE(texture::texprep::hash_storage(*gate, h));
  texture::tex_ww_arm_later(gate, gate->gpu, true, h);
  // The gate's job must have begun before the others are queued, or the worker could take the
  // first job for `t` before the second replaces it.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // The hash describes the storage before the hook writes to it. When the worker arms `t` the
  // bytes no longer match, and that is how a store made too early to be caught by the watch is
  // still reported.
  ASSERT_TRUE(texture::texprep::hash_storage(*t, h));
  texture::tex_ww_arm_later(t, t->gpu, true, h);
  texture::tex_ww_arm_later(t, t->gpu, true, h);
  opener.set_value();
  ASSERT_TRUE(texture::detail::wait_arms_idle(5s));

  EXPECT_EQ(armed, (std::vector<Texture*>{gate, t}));
  // Three jobs were queued but two ran: the gate's and the later one for `t`.
  EXPECT_EQ(texture::detail::arms_async() - a0, 2u);
  EXPECT_EQ(texture::detail::rewritten_before_arm() - r0, 1u);
  EXPECT_EQ(t->cpu_written.load(), 1);
  EXPECT_EQ(gate->cpu_written.load(), 0);
  const uint64_t u0 = uploads();
  // The hook is still set. If this upload queues another arm, it writes the same 64 bytes of 0x11
  // again, so storage and image go on matching.
  ensure(t);
  EXPECT_EQ(uploads(), u0 + 1);
  EXPECT_EQ(read_level(t, 0, 64 * 64 * 4), linear_of(t));
}

TEST_F(TexWriteWatch, AFinalizedTextureIsNotArmedAndAnImportHoldsTheWorkerOff) {
  start();
  Texture* t = watched(0, 3);
  ww::Region* r = texture::tex_ww();
  ASSERT_NE(r, nullptr);
  uint64_t h = 0;
  ASSERT_TRUE(texture::texprep::hash_storage(*t, h));
  {
    // Held while the job is queued, this keeps the worker from arming. The 100 ms wait has to time
    // out, and pages 0 to 3, the texture's 16 KiB, have to stay unarmed.
    std::lock_guard import(gpu::tex_arm_import_mutex());
    texture::tex_ww_arm_later(t, t->gpu, true, h);
    EXPECT_FALSE(texture::detail::wait_arms_idle(100ms)) << "the arm ran during an import";
    EXPECT_FALSE(ww::all_armed(r, 0, 4));
  }
  ASSERT_TRUE(texture::detail::wait_arms_idle(5s));
  EXPECT_TRUE(ww::all_armed(r, 0, 4));

  Texture* gone = watched(1 * kMiB, 4);
  gone->finalized.store(1);
  const uint64_t a0 = texture::detail::arms_async();
  ASSERT_TRUE(texture::texprep::hash_storage(*gone, h));
  texture::tex_ww_arm_later(gone, gone->gpu, true, h ^ 1);  // would count as rewritten if it armed
  ASSERT_TRUE(texture::detail::wait_arms_idle(5s));
  // The job still counts as run, although it armed nothing.
  EXPECT_EQ(texture::detail::arms_async() - a0, 1u);
  // Page 256 is the texture's first: 1 MiB / 4 KiB.
  EXPECT_FALSE(ww::all_armed(r, 256, 1));
  EXPECT_EQ(texture::detail::rewritten_before_arm(), 0u);
  gone->finalized.store(0);
}

TEST_F(TexWriteWatch, TexturesThatCannotBeWatchedAreNeverArmed) {
  start();
  ww::Region* r = texture::tex_ww();
  ASSERT_NE(r, nullptr);
  // Host memory below the heap's base: the first free hint from 64 KiB up.
  uint8_t* outside = nullptr;
  // MAP_FIXED_NOREPLACE fails where something is already mapped instead of replacing it, so the
  // hint doubles until a free place below the heap is found.
  for (uint64_t hint = 0x10000; hint < kHeap && !outside; hint <<= 1) {
    void* p = mmap(reinterpret_cast<void*>(hint), 64 * 64 * 4, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != MAP_FAILED) outside = static_cast<uint8_t*>(p);
  }
  ASSERT_NE(outside, nullptr);
  struct Case {
    const char* name;
    void (*edit)(Texture* t, uint8_t* outside);
    bool gpu_written;
    // Two separate answers: `wanted` is the check on the texture alone, `armed` is what happened
    // to the pages. Storage below the heap passes the first, but it has no page in the region to
    // arm.
    bool wanted, armed;
  };
  const Case cases[] = {
      {"watchable", [](Texture*, uint8_t*) {}, false, true, true},
      {"GPU-written", [](Texture*, uint8_t*) {}, true, false, false},
      {"cached or read-only pool", [](Texture* t, uint8_t*) { t->pool_condition = 0; }, false, false, false},
      {"no size", [](Texture* t, uint8_t*) { t->storage_size = 0; }, false, false, false},
      {"no host address", [](Texture* t, uint8_t*) { t->storage = nullptr; }, false, false, false},
      {"below the heap", [](Texture* t, uint8_t* o) { t->storage = o; }, false, true, false},
  };
  uint64_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texture* t = watched(offset, 5);
    // Each case gets its own megabyte, so pages armed by an earlier case can't count for a later
    // one.
    const uint64_t first = offset / ww::kPage, pages = (64 * 64 * 4) / ww::kPage;
    offset += 1 * kMiB;
    c.edit(t, outside);
    EXPECT_EQ(texture::tex_ww_wanted(t, c.gpu_written), c.wanted);
    texture::tex_ww_arm(t, c.gpu_written);
    // The worker's path reads the GPU-written state from this record, where the direct call takes
    // it as an argument.
    texture::TexGpu g;
    g.gpu_written = c.gpu_written;
    texture::tex_ww_arm_later(t, &g, false, 0);
    EXPECT_EQ(ww::all_armed(r, first, pages), c.armed);
    // Undoes the edit so that the texture again describes its own memory. `offset` has already
    // moved on, hence the step back.
    t->storage = at(kHeap + offset - 1 * kMiB);
    t->storage_size = 64 * 64 * 4;
  }
}

TEST_F(TexWriteWatch, WrittenPagesReachTheRegistryInRunsOfConsecutivePages) {
  start();
  ww::Region* r = texture::tex_ww();
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(ww::arm(r, 0, 64));
  for (uint64_t page : {10, 11, 12, 40}) at(kHeap + page * ww::kPage)[8] = 1;
  // What the kernel reports, in its own unit, is the expectation's input.
  std::vector<uint64_t> pages;
  ww::take_written(r, pages);
  std::sort(pages.begin(), pages.end());
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (uint64_t p : pages) {
    // Builds {first page, count}. Pages 10, 11 and 12 grow one run from {10,1} to {10,3}; for 40,
    // 10 + 3 = 13 falls short, so {40,1} begins. The max keeps a page reported twice from
    // shrinking its run.
    if (!runs.empty() && runs.back().first + runs.back().second >= p) {
      runs.back().second = std::max(runs.back().second, p - runs.back().first + 1);
    } else {
      runs.push_back({p, 1});
    }
  }
  ASSERT_EQ(runs.size(), 2u);
  // Arms again because the first round's writes used up the watch. The same pages are then written
  // in another order, which must not change the runs.
  ASSERT_TRUE(ww::arm(r, 0, 64));
  for (uint64_t page : {40, 12, 10, 11}) at(kHeap + page * ww::kPage)[8] = 2;

  texture::detail::tex_calls_record(true);
  texture::tex_poll_cpu_writes();
  texture::tex_poll_cpu_writes();  // nothing new
  texture::detail::tex_calls_record(false);
  std::vector<std::pair<uint64_t, uint64_t>> got;
  // The recorded calls carry an address and a size in bytes; both are turned back into pages to
  // compare with the runs.
  for (const auto& c : texture::detail::tex_calls_take())
    if (c.what == "textures_cpu_wrote") got.push_back({(c.a - kHeap) / ww::kPage, c.b / ww::kPage});
  EXPECT_EQ(got, runs);
}

TEST(TexWriteWatchSetting, AutoIsOffUnderWineAndOnlyOnTrueOrOneTurnItOn) {
  namespace mem = zolt::mem;
  ASSERT_TRUE(mem::heap_create(64 * kMiB));
  struct Case {
    const char* text;  // null: unset
    bool wine;
    bool on;
    const char* line;
  };
  // An explicit setting goes before the probe: "on" holds under Wine. Text that is neither
  // automatic nor one of the accepted words, such as "yes", turns the watch off.
  const Case cases[] = {
      {nullptr, false, true, "tex_write_watch on (auto, not Wine)"},
      {"auto", true, false, "tex_write_watch off (auto, Wine)"},
      {"yes", false, false, "tex_write_watch off (yes)"},
      {"on", true, true, "tex_write_watch on (on)"},
      {"true", false, true, "tex_write_watch on (true)"},
      {"1", false, true, "tex_write_watch on (1)"},
      {"0", false, false, "tex_write_watch off (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    zolt::test::LogCapture log;
    zolt::config_clear();
    if (c.text) zolt::config_set("nvn", "tex_write_watch", c.text);
    static bool wine = false;
    wine = c.wine;
    texture::detail::set_wine_probe([] { return wine; });
    // The setting is kept after its first reading, so the reset has to follow the new
    // configuration and probe and come before tex_ww.
    texture::detail::reset_tex_ww_for_tests();
    EXPECT_EQ(texture::tex_ww() != nullptr, c.on);
    // Asking again gives the same region and, as the next check shows, no second log line.
    EXPECT_EQ(texture::tex_ww(), texture::tex_ww());
    EXPECT_EQ(log.count(c.line), 1u);
    Texture t;
    t.storage = at(kHeap);
    t.storage_size = 4096;
    t.pool_condition = 1;
    EXPECT_EQ(texture::tex_ww_wanted(&t, false), c.on);
  }
  texture::detail::reset_tex_ww_for_tests();
  texture::detail::set_wine_probe(nullptr);
  zolt::config_clear();
}

TEST(TexWriteWatchSetting, SetupCoalesceIsReadOnceAndLoggedBeforeTheFirstPoll) {
  zolt::test::LogCapture log;
  zolt::config_clear();
  zolt::config_set("nvn", "setup_coalesce", "false");
  texture::tex_poll_cpu_writes();  // no watch yet: only the switch is read
  EXPECT_FALSE(gpu::setup_coalesce_on());
  zolt::config_set("nvn", "setup_coalesce", "true");
  // The configuration now says true, but the value read at the poll stays.
  EXPECT_FALSE(gpu::setup_coalesce_on());
  EXPECT_EQ(log.count("setup_coalesce off ([nvn] setup_coalesce): write-watch polls read every bitmap word; the mirror "
                      "walks every page"),
            1u);
  zolt::config_clear();
}

}  // namespace
}  // namespace uptest
