// The MetalFX back end over the scripted Metal seam, on the shared lavapipe
// device (its timeline semaphore is real): the making steps and their
// reasons, images shared with Metal, the skips, refused splits, the commit
// policies, the host hand-off with its late first halves, failed command
// buffers, shutdown with work outstanding and the state line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gfx/temporal_metalfx.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "metal_fake.h"

namespace temporaltest {
namespace {

namespace ex = zolt::gfx;
namespace gfx = zolt::gfx;
using namespace std::chrono_literals;

// Polls: the validation layer's own record of a host signal made on
// another thread can trail the driver, and a blocking wait then trips it.
bool wait_value(gfx::Device& dev, VkSemaphore s, uint64_t value, std::chrono::milliseconds bound = 3000ms) {
  // The deadline is checked after a read that fell short, so a value already there returns true at
  // once, even with a bound of zero. A counter query that fails also ends the loop, and the last
  // value read then decides the answer.
  const auto end = std::chrono::steady_clock::now() + bound;
  uint64_t now = 0;
  while (vkGetSemaphoreCounterValue(dev.device, s, &now) == VK_SUCCESS && now < value) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return now >= value;
}

// The GPU core's side of a split, in command buffers of the test's own.
struct FakeSplitter {
  gfx::Device* dev = nullptr;
  VkCommandPool pool = VK_NULL_HANDLE;
  // The last entry is the command buffer being recorded now. Nothing here is submitted to a queue:
  // the tests move the timeline semaphore from the host, so these buffers only have to be valid to
  // record into.
  std::vector<VkCommandBuffer> recording;
  // With this off the refusal comes before any split is asked for; with split_ok off the prepare
  // step succeeds and the split itself returns no command buffer. The back end has to survive
  // both.
  bool prepare_ok = true;
  bool split_ok = true;
  // When false, nothing signals the first value unless the test does so itself, which is how the
  // tests hold a first half back for a while or for ever.
  bool first_half_done = true;  // signal the first half's value at once
  std::vector<std::pair<uint64_t, uint64_t>> splits;  // signal, wait
  int flushes = 0;

  // Each call appends to recording without ending the buffer before it. The earlier ones stay open
  // until restart() ends them all and resets the pool.
  VkCommandBuffer begun() {
    VkCommandBufferAllocateInfo a{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    a.commandPool = pool;
    a.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    a.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateCommandBuffers(dev->device, &a, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo b{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cb, &b);
    recording.push_back(cb);
    return cb;
  }
};
// The splitter is made of plain functions with no context argument, so they find the running
// fixture's state through this pointer. It is set in SetUp and cleared in TearDown, and the
// functions must not be called outside that span.
FakeSplitter* g_split = nullptr;

bool fake_prepare(VkCommandBuffer) { return g_split->prepare_ok; }
// A refusal returns before anything is noted or signalled, so splits holds accepted ones only. An
// accepted split notes its two values, may signal the first, and hands back a fresh command buffer
// for the second half.
VkCommandBuffer fake_split(VkCommandBuffer, VkSemaphore signal, uint64_t signal_value, VkSemaphore, uint64_t wait_at) {
  if (!g_split->split_ok) return VK_NULL_HANDLE;
  g_split->splits.emplace_back(signal_value, wait_at);
  if (g_split->first_half_done) {
    // The first half runs after the previous frame's second half.
    wait_value(*g_split->dev, signal, signal_value - 1);
    // A timeline semaphore may only go up. Frame 2 signals 3 here while frame 1's Metal work still
    // owes 2; signalling 3 first would make that later 2 a step backwards. For frame 1 the wait is
    // for 0 and ends at once.
    VkSemaphoreSignalInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    info.semaphore = signal;
    info.value = signal_value;
    vkSignalSemaphore(g_split->dev->device, &info);
  }
  return g_split->begun();
}
void fake_flush() { ++g_split->flushes; }
ex::RecordingSplitter splitter() { return {fake_prepare, fake_split, fake_flush}; }
// A splitter with no functions filled in, used to show that the back end refuses to be made when
// the recording cannot be split.
ex::RecordingSplitter no_splitter() { return {}; }

class MetalFxTest : public zolt::gputest::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    fake_ = std::make_unique<MetalFake>(dev());
    split_.dev = &dev();
    VkCommandPoolCreateInfo p{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    p.queueFamilyIndex = dev().queue_family;
    ASSERT_EQ(vkCreateCommandPool(dev().device, &p, nullptr, &split_.pool), VK_SUCCESS);
    // restart() assigns a new value into split_ instead of replacing the object, so this address
    // stays good for the whole test.
    g_split = &split_;
  }
  void TearDown() override {
    // This ends the back end and the recordings but also builds a new fake, so the fake is dropped
    // next, while the device still exists. The pool goes after that because restart() still ends
    // and resets its buffers.
    restart();
    fake_.reset();
    vkDestroyCommandPool(dev().device, split_.pool, nullptr);
    g_split = nullptr;
    GpuTest::TearDown();
  }

  // Recordings end before the images they name go; the back end ends
  // before the seam its handlers run on.
  void restart() {
    for (VkCommandBuffer cb : split_.recording) vkEndCommandBuffer(cb);
    vkResetCommandPool(dev().device, split_.pool, 0);
    split_.recording.clear();
    // Some tests have already called shutdown() themselves, so it has to bear a second call.
    if (mfx_) mfx_->shutdown();
    mfx_.reset();
    images_.clear();
    // The new fake carries the default script, so a test must change the script after restart(),
    // never before it. The old fake is destroyed in this assignment, when no back end points to it
    // any more.
    fake_ = std::make_unique<MetalFake>(dev());
    // The first reason set is the one kept, so without this the next case would read the reason of
    // the case before.
    why_.text.clear();
    // The flags and the list of splits go back to their defaults. The pool handle is carried over,
    // since SetUp makes it only once.
    split_ = FakeSplitter{&dev(), split_.pool};
  }

  ex::MetalFx& make(ex::MetalFxOptions options = {}, bool expect_ok = true,
                    ex::RecordingSplitter (*source)() = splitter) {
    // The making steps read the script inside make(), so whatever should break them has to be set
    // by now. Failures meant for a single frame are set after this call, so that making still
    // succeeds.
    mfx_ = std::make_unique<ex::MetalFx>(&dev(), fake_.get(), source, options, &why_);
    EXPECT_EQ(mfx_->make(), expect_ok);
    return *mfx_;
  }

  // The four images made by the back end, and a frame over them.
  ex::TemporalFrame frame_for(VkExtent2D render, VkExtent2D target) {
    // The three tables run in the same order, so index i is one image throughout. The images stay
    // 16x16 whatever sizes are asked for: a 1280x720 to 2560x1440 frame differs only in the
    // numbers written into it.
    const VkFormat formats[4] = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R16G16_SFLOAT,
                                 VK_FORMAT_R16G16B16A16_SFLOAT};
    const char* names[4] = {"colour", "depth", "motion", "output"};
    ex::TemporalImage* slots[4] = {&frame_.colour, &frame_.depth, &frame_.motion, &frame_.output};
    // The images are made once for each back end and reused for its later frames. restart()
    // empties the list, because images made by one back end are not known to the next.
    if (images_.empty()) {
      images_.resize(4);
      for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(mfx_->make_image(formats[i], {16, 16}, 15, names[i], &images_[i]));
      }
    }
    for (int i = 0; i < 4; ++i) *slots[i] = {images_[i].image, images_[i].view, uint32_t(formats[i]), 16, 16, 15};
    frame_.render_width = render.width;
    frame_.render_height = render.height;
    frame_.target_width = target.width;
    frame_.target_height = target.height;
    return frame_;
  }

  bool run_frame(VkExtent2D render = {16, 16}, VkExtent2D target = {16, 16}) {
    const ex::TemporalFrame f = frame_for(render, target);
    // After a successful split the newest recording is the second half just handed out, so the
    // next frame carries on in it as a renderer would. A refused split leaves the current one in
    // use.
    VkCommandBuffer cmd = split_.recording.empty() ? split_.begun() : split_.recording.back();
    return mfx_->evaluate(cmd, f);
  }

  std::unique_ptr<MetalFake> fake_;
  std::unique_ptr<ex::MetalFx> mfx_;
  ex::MetalFxWhy why_;
  FakeSplitter split_;
  std::vector<gfx::Image> images_;
  ex::TemporalFrame frame_;
};

// Each case breaks one step and leaves the rest working, so the reason must come from that step.
// The host event case asks for early commits, as those are the ones whose command buffers wait on
// that event.
TEST_F(MetalFxTest, EachMakingStepThatFailsBreaksTheBackEndWithItsReasonLoggedOnce) {
  struct Case {
    const char* name;
    void (*script)(MetalFake::Script&);
    bool splits;
    const char* commit;
    const char* reason;
  };
  const Case cases[] = {
      {"no device", [](MetalFake::Script& s) { s.device = false; }, true, "late",
       "no Metal device (this platform has no Metal)"},
      {"no scaler", [](MetalFake::Script& s) { s.scaler_support = false; }, true, "late",
       "Fake GPU has no MetalFX temporal scaler"},
      {"no memory export", [](MetalFake::Script& s) { s.memory_export = false; }, true, "late",
       "the Vulkan driver offers no VK_EXT_external_memory_metal (images cannot be shared with Metal)"},
      {"no splitter", [](MetalFake::Script&) {}, false, "late", "the renderer cannot split its recording"},
      {"no host event", [](MetalFake::Script& s) { s.shared_event = false; }, true, "early", "no MTLSharedEvent"},
      {"no queue", [](MetalFake::Script& s) { s.queue = false; }, true, "late", "no Metal command queue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zolt::test::LogCapture log;
    restart();
    ex::MetalFxWhy why;
    c.script(fake_->script);
    ex::MetalFxOptions o;
    o.commit = c.commit;
    // The back end and its reason are locals, so restart() never sees them. That is why shutdown()
    // is called at the end of each round, before the next restart() destroys the fake that m
    // points to, and it must work after a failed make().
    ex::MetalFx m(&dev(), fake_.get(), c.splits ? splitter : no_splitter, o, &why);
    EXPECT_FALSE(m.make());
    EXPECT_TRUE(m.broken());
    EXPECT_EQ(why.get(), c.reason);
    why.set("a later reason");
    EXPECT_EQ(why.get(), c.reason);
    EXPECT_EQ(log.count(std::string("MetalFX off: ") + c.reason), 1u);
    // The wider count proves that no second reason was logged beside the expected one.
    EXPECT_EQ(log.count("MetalFX off:"), 1u);
    m.shutdown();
  }
}

TEST_F(MetalFxTest, ImagesThatCannotBeSharedWithMetalBreakTheBackEnd) {
  struct Case {
    const char* name;
    const char* interop;
    void (*script)(MetalFake::Script&);
    VkFormat format;
    const char* reason;
  };
  // The number in the last reason is the value of VK_FORMAT_R8G8B8A8_UNORM in the Vulkan headers,
  // 37. The heap case raises the size needed by just 1, which must already be too much.
  const Case cases[] = {
      {"texture asked, only heaps exported", "texture", [](MetalFake::Script& s) { s.texture_export = false; },
       VK_FORMAT_R16G16B16A16_SFLOAT, "colour: [upscale] metalfx_interop = texture, and the driver exports no MTLTexture"},
      {"no export at all", "auto",
       [](MetalFake::Script& s) {
         s.texture_export = false;
         s.heap_export = false;
       },
       VK_FORMAT_R16G16B16A16_SFLOAT,
       "colour: the driver exports this image's memory neither as an MTLTexture nor as an MTLHeap"},
      {"a heap too small", "heap", [](MetalFake::Script& s) { s.heap_extra = 1; }, VK_FORMAT_R32_SFLOAT,
       "colour: a texture of its size does not fit the memory the driver gave it"},
      {"a mismatched texture", "auto", [](MetalFake::Script& s) { s.texture_matches = false; }, VK_FORMAT_R16G16_SFLOAT,
       "colour: the Metal texture does not match the image"},
      {"no Metal twin", "auto", [](MetalFake::Script&) {}, VK_FORMAT_R8G8B8A8_UNORM,
       "colour: format 37 has no Metal twin here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.script(fake_->script);
    ex::MetalFxOptions o;
    o.interop = c.interop;
    make(o);
    // Counted after making, so the objects the back end itself holds are in the baseline and a
    // difference can only come from the failed image.
    const int live = fake_->live_objects.load();
    gfx::Image out;
    EXPECT_FALSE(mfx_->make_image(c.format, {16, 16}, 15, "colour", &out));
    EXPECT_TRUE(mfx_->broken());
    EXPECT_EQ(why_.get(), c.reason);
    EXPECT_EQ(out.image, VK_NULL_HANDLE);
    EXPECT_EQ(fake_->live_objects.load(), live);  // nothing left behind
  }
  // A heap export that fits makes an aliased texture.
  restart();
  ex::MetalFxOptions heap;
  heap.interop = "heap";
  make(heap);
  EXPECT_TRUE(run_frame());
  EXPECT_FALSE(mfx_->broken());
}

TEST_F(MetalFxTest, SkippedFramesWarnOnceAndLeaveTheBackEndWorking) {
  zolt::test::LogCapture log;
  fake_->script.max_scale = 2;
  make();
  struct Case {
    const char* name;
    VkExtent2D render, target;
    bool missing_image;
    bool runs;
    const char* warning;
  };
  // One side is enough to skip a frame. 32x16 to 16x16 is larger in width only, and 1280x720 to
  // 2580x1440 is 2580 / 1280 = 2.0156 in width but exactly 2 in height; the text rounds it to
  // 2.02. The limit itself still runs.
  const Case cases[] = {
      {"images not made here", {16, 16}, {16, 16}, true, false, "the temporal images were not made for MetalFX: skipped"},
      {"scene larger", {32, 16}, {16, 16}, false, false, "the scene is larger than the output: MetalFX skipped"},
      {"2.0 within a 2.0 limit", {1280, 720}, {2560, 1440}, false, true, nullptr},
      {"2.0156 beyond it", {1280, 720}, {2580, 1440}, false, false,
       "1280x720 -> 2580x1440 is 2.02x per side, beyond MetalFX's 2.00x: the scene is stretched by the game instead "
       "(raise the scene resolution)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rounds with one log for the whole test: the second skip of a kind must add no line. The
    // cases share one back end too, so the one that runs shows that the skips before it did no
    // harm.
    for (int i = 0; i < 2; ++i) {
      ex::TemporalFrame f = frame_for(c.render, c.target);
      // The handle names no real image, so the back end must turn it down by not knowing it,
      // before any use. The frame is a copy, so the next one has its own motion image again.
      if (c.missing_image) f.motion.image = reinterpret_cast<VkImage>(uintptr_t{0x1234});
      VkCommandBuffer cmd = split_.recording.empty() ? split_.begun() : split_.recording.back();
      EXPECT_EQ(mfx_->evaluate(cmd, f), c.runs);
    }
    if (c.warning) {
      EXPECT_EQ(log.count(c.warning), 1u);
    }
    EXPECT_FALSE(mfx_->broken());
  }
}

TEST_F(MetalFxTest, ARefusedSplitKeepsTheFrameNumberAndTheNextUsesTheSameValues) {
  make();
  split_.prepare_ok = false;
  EXPECT_FALSE(run_frame());
  EXPECT_EQ(mfx_->frame(), 0u);
  split_.prepare_ok = true;
  split_.split_ok = false;
  EXPECT_FALSE(run_frame());
  EXPECT_EQ(mfx_->frame(), 0u);
  split_.split_ok = true;
  EXPECT_TRUE(run_frame());
  EXPECT_TRUE(run_frame());
  // Frame n signals 2n - 1 after its first half and waits for 2n before its second, which gives 1
  // and 2, then 3 and 4. Had a refused frame used up its number, its two values would have no one
  // to signal them and later frames would wait behind the gap.
  ASSERT_EQ(split_.splits.size(), 2u);
  EXPECT_EQ(split_.splits[0], std::make_pair(uint64_t{1}, uint64_t{2}));
  EXPECT_EQ(split_.splits[1], std::make_pair(uint64_t{3}, uint64_t{4}));
  EXPECT_TRUE(wait_value(dev(), mfx_->semaphore(), 4));
  // The first buffer of a new scaler resets the history, the next does not.
  const std::vector<mtl::Object> buffers = fake_->buffers();
  // Two buffers for four attempts: a refused frame must not leave a command buffer behind.
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_TRUE(fake_->buffer(buffers[0]).reset);
  EXPECT_FALSE(fake_->buffer(buffers[1]).reset);
  EXPECT_EQ(fake_->scalers_made, 1);
}

TEST_F(MetalFxTest, CommitPoliciesOrderTheMetalWorkAfterEachFirstHalf) {
  struct Case {
    const char* name;
    const char* commit;
    bool gpu_event;
    int frames;
  };
  const Case cases[] = {{"late", "late", false, 3},
                        {"early", "early", false, 3},
                        {"on the GPU", "late", true, 3},
                        {"alternate", "alternate", false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // This one switch moves the back end from the host hand-off to waits and signals on the
    // semaphore's own event, which gpu_sync() then reports.
    fake_->script.object_export = c.gpu_event;
    ex::MetalFxOptions o;
    o.commit = c.commit;
    make(o);
    EXPECT_EQ(mfx_->gpu_sync(), c.gpu_event);
    for (int i = 0; i < c.frames; ++i) ASSERT_TRUE(run_frame());
    // Besides checking the total, 6 for three frames, this makes sure the Metal work has run
    // before its steps are read below.
    ASSERT_TRUE(wait_value(dev(), mfx_->semaphore(), 2 * uint64_t(c.frames)));
    const std::vector<mtl::Object> buffers = fake_->buffers();
    ASSERT_EQ(buffers.size(), size_t(c.frames));
    for (int i = 0; i < c.frames; ++i) {
      const uint64_t n = i + 1;
      const std::vector<std::string>& steps = fake_->buffer(buffers[i]).steps;
      ASSERT_FALSE(steps.empty());
      bool early = std::string(c.commit) == "early";
      // Three frames stay inside the first 600, so this case only sees the early side of the
      // policy. The change at frame 601 is covered by the MetalFxCommit test.
      if (std::string(c.commit) == "alternate") early = n <= 600;
      if (c.gpu_event) {
        // The semaphore moves by two a frame and the host event by one: frame 2 waits for 3 and
        // signals 4 on the GPU, but waits for 2 on the host event.
        EXPECT_EQ(steps.front(), "wait gpu " + std::to_string(2 * n - 1));
        EXPECT_EQ(steps.back(), "signal gpu " + std::to_string(2 * n));
      } else if (early) {
        EXPECT_EQ(steps.front(), "wait host " + std::to_string(n)) << n;
      } else {
        // A late buffer starts with the scaler and holds no wait, so its order after the first
        // half rests entirely on when it is committed.
        EXPECT_EQ(steps.front(), "scale") << n;
      }
    }
  }
}

TEST_F(MetalFxTest, TheFirstFramesAreTracedInOrderWithoutViolations) {
  struct Case {
    const char* name;
    bool gpu_event;
  };
  for (const Case& c : {Case{"host round trip", false}, Case{"on the GPU", true}}) {
    SCOPED_TRACE(c.name);
    zolt::test::LogCapture log;
    restart();
    fake_->script.object_export = c.gpu_event;
    ex::MetalFxOptions o;
    // Two frames are traced out of the three run, so the third shows that tracing stops.
    o.trace = 2;
    make(o);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_frame());
    ASSERT_TRUE(wait_value(dev(), mfx_->semaphore(), 6));
    // The helper and completion work may still be writing trace lines when the semaphore reaches
    // 6, so the back end is ended before the log is counted.
    mfx_->shutdown();
    EXPECT_EQ(log.count("frame 1: first part "), 1u);
    EXPECT_EQ(log.count("semaphore 0 at release, 2 at completion (expected 3)"), 0u);
    EXPECT_EQ(log.count("frame 2: first part "), 1u);
    EXPECT_EQ(log.count("frame 3: first part "), 0u);
    EXPECT_EQ(log.count("ORDER VIOLATION"), 0u);
  }
}

TEST(TexelCheck, CountsWhatIsWrongAndWhatIsBlackInAHalfFloatPicture) {
  constexpr uint16_t kOne = 0x3c00, kTwo = 0x4000, kMinusHalf = 0xb800, kInf = 0x7c00, kNan = 0x7e00;
  struct Case {
    const char* name;
    std::vector<uint16_t> texels;  // 2 x 2, RGBA
    ex::TexelCheck want;
  };
  // Alpha counts for nothing: in the second case three texels with alpha 1 are black, and the mean
  // is (2 + 1) / 12, over 4 texels of 3 colours. In the third, NaN and Inf are left out of the sum
  // but not out of the 12, so the mean is -0.5 / 12. Only its third texel is black, and as the
  // fourth shares that row, no row is.
  const Case cases[] = {
      {"all zero", std::vector<uint16_t>(16, 0), {0, 0, 0, 4, 2, 0, 0}},
      {"one bright texel",
       {kTwo, kOne, 0, kOne, 0, 0, 0, kOne, 0, 0, 0, kOne, 0, 0, 0, kOne},
       {0, 0, 0, 3, 1, 3.0 / 12, 2}},
      {"NaN, Inf and a negative",
       {kNan, 0, 0, 0, 0, kInf, 0, 0, 0, 0, 0, 0, kMinusHalf, 0, 0, 0},
       {1, 1, 1, 1, 0, -0.5 / 12, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ex::TexelCheck got = ex::texel_check(c.texels.data(), 2, 2);
    EXPECT_EQ(got.nan, c.want.nan);
    EXPECT_EQ(got.inf, c.want.inf);
    EXPECT_EQ(got.negative, c.want.negative);
    EXPECT_EQ(got.black_texels, c.want.black_texels);
    EXPECT_EQ(got.black_rows, c.want.black_rows);
    EXPECT_DOUBLE_EQ(got.mean, c.want.mean);
    EXPECT_DOUBLE_EQ(got.max, c.want.max);
  }
}

TEST_F(MetalFxTest, TheTexelCheckBlitsBothPicturesOnItsFramesOnly) {
  zolt::test::LogCapture log;
  ex::MetalFxOptions o;
  // With 2 here, frame 2 is checked and frame 1 is not, so two frames show both sides.
  o.check = 2;
  make(o);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_frame({1280, 720}, {2560, 1440}));
  ASSERT_TRUE(wait_value(dev(), mfx_->semaphore(), 4));
  mfx_->wait_idle();
  // One buffer for each picture at 8 bytes a texel, four half floats: 1280 x 720 x 8 = 7,372,800
  // and 2560 x 1440 x 8 = 29,491,200. The fake's default texel is black with alpha 1, so all
  // 921,600 texels and 720 rows of the input count as black.
  EXPECT_EQ(fake_->buffer_sizes, (std::vector<uint64_t>{7'372'800, 29'491'200}));
  EXPECT_EQ(log.count("check frame 2, colour in 1280x720: NaN 0, Inf 0, negative 0, black texels 921600 (100.00%), "
                      "black rows 720, mean 0.0000, max 0.0"),
            1u);
  EXPECT_EQ(log.count("check frame 2, MetalFX out 2560x1440:"), 1u);
  EXPECT_EQ(log.count("check frame 1"), 0u);
}

TEST(MetalFxCommit, AlternateIsEarlyForTheFirstSixHundredFramesThenLateForTheNext) {
  struct Case {
    bool late, alternate;
    uint64_t n;
    bool early;
  };
  // Alternating overrides the late flag, as the last case shows. The table fits (n - 1) / 600 in
  // whole numbers, early when even: 600 gives 0, 601 and 1200 give 1, and 1201 gives 2. Frames
  // count from 1, hence the n - 1.
  const Case cases[] = {{true, false, 1, false},    {false, false, 1, true},    {true, true, 1, true},
                        {true, true, 600, true},    {true, true, 601, false},   {true, true, 1200, false},
                        {true, true, 1201, true},   {false, true, 601, false}};
  for (const Case& c : cases)
    EXPECT_EQ(ex::metalfx_commit_early(c.late, c.alternate, c.n), c.early)
        << c.late << " " << c.alternate << " frame " << c.n;
}

TEST_F(MetalFxTest, AFirstHalfHeldPastAQuarterSecondWarnsOnceThenReleases) {
  zolt::test::LogCapture log;
  make();
  split_.first_half_done = false;
  ASSERT_TRUE(run_frame());
  // The handle is copied so that the thread below does not touch the back end while this thread
  // uses it.
  const VkSemaphore s = mfx_->semaphore();
  std::thread late([&] {
    std::this_thread::sleep_for(400ms);  // well past the warning, on a busy machine too
    VkSemaphoreSignalInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    info.semaphore = s;
    info.value = 1;
    vkSignalSemaphore(dev().device, &info);
  });
  // Long enough for the helper thread to be in its wait, and short of both the 250 ms warning and
  // the signal at 400 ms.
  std::this_thread::sleep_for(150ms);
  const std::string waiting = mfx_->report();
  EXPECT_NE(waiting.find("MetalFX: frame 1 issued 0 ms ago, released 0, completed 0 (status 0), helper thread waiting for semaphore 1 for "), std::string::npos)
      << waiting;
  EXPECT_EQ(waiting.back(), '\n');
  EXPECT_TRUE(wait_value(dev(), s, 2));
  late.join();
  EXPECT_EQ(log.count("frame 1: the Vulkan work before MetalFX has not finished after 250 ms (semaphore 0, waiting "
                      "for 1); MetalFX frames released 0, completed 0 (status 0), issued 1"),
            1u);
  // The semaphore reaches 2 before the helper thread has necessarily finished its own bookkeeping;
  // the report may only be expected to say idle after this.
  mfx_->wait_idle();
  const std::string idle = mfx_->report();
  EXPECT_NE(idle.find("released 1, completed 1 (status 1), helper thread idle\n"), std::string::npos) << idle;
}

TEST_F(MetalFxTest, FailedOrMissingCommandBuffersStillReleaseTheSecondHalfAndBreak) {
  struct Case {
    const char* name;
    bool gpu_event;
    bool no_buffer;
    const char* reason;
    const char* error;
  };
  const Case cases[] = {
      {"no command buffer", false, true, "no Metal command buffer", nullptr},
      {"failed on the GPU, host sync", false, false, "the MetalFX command buffer failed on the GPU",
       "the MetalFX command buffer failed (status 2): the fake GPU faulted"},
      {"failed on the GPU, GPU sync", true, false, "the MetalFX command buffer failed on the GPU",
       "the MetalFX command buffer failed (status 2): the fake GPU faulted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zolt::test::LogCapture log;
    restart();
    fake_->script.object_export = c.gpu_event;
    make();
    // Set after make(), so the back end starts out healthy and the frame is what fails.
    fake_->script.command_buffer = !c.no_buffer;
    fake_->script.status = mtl::Status::error;
    EXPECT_EQ(run_frame(), !c.no_buffer);
    // The second half was recorded to wait for 2. If a failure left that value unsignalled, the
    // renderer's later work would never start, so it must come even when evaluate() returned
    // false.
    EXPECT_TRUE(wait_value(dev(), mfx_->semaphore(), 2));
    mfx_->wait_idle();
    EXPECT_TRUE(mfx_->broken());
    EXPECT_EQ(why_.get(), c.reason);
    if (c.error) {
      EXPECT_EQ(log.count(c.error), 1u);
    }
  }
}

TEST_F(MetalFxTest, ALostDeviceStillReleasesTheMetalWork) {
  zolt::test::LogCapture log;
  make();
  split_.first_half_done = false;
  // Value 1 is never signalled in this test, so the lost flag is the only thing that can end the
  // helper thread's wait.
  dev().lost.store(true);
  const bool ran = run_frame();
  std::vector<mtl::Object> buffers;
  // The test polls for the commit itself, with a bound, because the point is that the Metal buffer
  // is let go although its first half never finished.
  const auto bound = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < bound) {
    buffers = fake_->buffers();
    if (!buffers.empty() && fake_->buffer(buffers[0]).committed) break;
    std::this_thread::sleep_for(1ms);
  }
  // The device is shared with the other tests, and a failed ASSERT leaves the function at once.
  // The flag is therefore cleared before the first check.
  dev().lost.store(false);
  EXPECT_TRUE(ran);
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_TRUE(fake_->buffer(buffers[0]).committed);
  EXPECT_EQ(log.count("frame 1: the wait for its first part (semaphore 1) ended with 2 after"), 1u);
  EXPECT_EQ(log.count("vkWaitSemaphores failed"), 0u);
}

TEST_F(MetalFxTest, ShutdownEndsWithFirstHalvesThatNeverSignal) {
  struct Case {
    const char* name;
    bool no_buffer;
  };
  for (const Case& c : {Case{"bridge waiting", false}, Case{"host release waiting", true}}) {
    SCOPED_TRACE(c.name);
    restart();
    make();
    split_.first_half_done = false;
    fake_->script.command_buffer = !c.no_buffer;
    // The result is not checked because it differs between the cases: without a command buffer the
    // frame is refused, yet a release of its second half is still waiting on the first.
    run_frame();
    // Gives the waiting thread time to enter its wait, so that shutdown() has to break into it and
    // not merely find it idle.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    mfx_->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(mfx_->broken());
    EXPECT_EQ(mfx_->semaphore(), VK_NULL_HANDLE);
  }
}

}  // namespace
}  // namespace temporaltest
