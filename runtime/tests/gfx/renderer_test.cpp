// The renderer offscreen on the shared lavapipe device: frame slots and
// images, the picture of each frame in its screenshot, the GPU core's
// batch in the frame's submission, failed submissions, the count of
// pending screenshot files, and HDR captures with their extras.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "gfx/extras_state.h"
#include "gfx/renderer.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "renderer_kit.h"

namespace {

using zolt::gfx::FrameInfo;
using zolt::gfx::Renderer;
using zolt::gputest::Intercept;

// Settings and config words are process-wide, so this fixture sets the mode both before and after
// each test; without that the HDR test's settings would carry over into the next one.
class RendererTest : public zolt::gputest::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    zolt::gfx::Settings s;
    s.mode = 0;
    zolt::gfx::set_settings(s);
    // A word left by an earlier test would override the frame count handed to make.
    zolt::config_set("gfx", "frames_in_flight", "");
  }
  void TearDown() override {
    // PNG files are still being written after a frame ends, so the writers are waited for before
    // the base class tears down.
    zolt::gfx::wait_screenshot_writes();
    zolt::gfx::Settings s;
    s.mode = 0;
    zolt::gfx::set_settings(s);
    GpuTest::TearDown();
  }
  // Gives null after recording the failure, so each test asserts on the result before using it.
  // `frames` is a wish that the frames_in_flight config word can override.
  std::unique_ptr<Renderer> make(uint32_t frames, uint32_t w = 64, uint32_t h = 32) {
    zolt::gfx::RendererDesc desc;
    desc.frames_in_flight = frames;
    desc.width = w;
    desc.height = h;
    std::string error;
    auto r = Renderer::create(dev(), desc, &error);
    EXPECT_TRUE(r) << error;
    return r;
  }
};

// Gives nearby frames different colours, so a picture taken from the wrong frame shows. Frame 3
// gives 130, 230 and 300 % 256 = 44, each divided by 255 so that an 8-bit target stores the same
// bytes again. Alpha is half on purpose of the check that screenshots come out opaque.
VkClearColorValue colour_of(uint64_t frame) {
  VkClearColorValue c{};
  c.float32[0] = float((frame * 40 + 10) % 256) / 255.0f;
  c.float32[1] = float((frame * 70 + 20) % 256) / 255.0f;
  c.float32[2] = float((frame * 90 + 30) % 256) / 255.0f;
  c.float32[3] = 0.5f;
  return c;
}

// Rounds instead of truncating, because v * 255 may land just below the whole number it came from.
uint8_t byte_of(float v) { return static_cast<uint8_t>(std::lround(v * 255)); }

// Runs `fn` on a thread of its own; false when it has not returned within 10 s.
bool returns_in_time(const std::function<void()>& fn) {
  // The thread is detached and may still be inside set_value when the waiter wakes, so the promise
  // is shared and `fn` is copied into the thread.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([fn, done] {
    fn();
    done->set_value();
  }).detach();
  if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  ADD_FAILURE() << "no return within 10 s";
  std::_Exit(1);  // the stuck thread holds the device
}

// The config word beats the 2 passed to make and is clamped to 1 to 3, so -5 gives 1 and 7 gives
// 3. There is one image more than there are slots: with 2 slots, five frames use images 0, 1, 2,
// 0, 1 and slots 0, 1, 0, 1, 0.
TEST_F(RendererTest, FramesInFlightAreClampedAndOffscreenHasOneImageMore) {
  const struct {
    const char* value;
    uint32_t slots;
  } cases[] = {{"0", 1}, {"-5", 1}, {"2", 2}, {"7", 3}};
  // The shared device may already own fences, so the test compares against this baseline: one more
  // per slot while the renderer lives, and none left over after it.
  const int64_t fences = zolt::gputest::gauge("vk.fences");
  for (const auto& c : cases) {
    zolt::config_set("gfx", "frames_in_flight", c.value);
    auto r = make(2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->frames_in_flight(), c.slots) << c.value;
    EXPECT_EQ(r->image_count(), c.slots + 1) << c.value;
    EXPECT_TRUE(r->headless());
    EXPECT_EQ(r->format(), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(zolt::gputest::gauge("vk.fences"), fences + c.slots) << c.value;
    for (uint64_t i = 0; i < 5; ++i) {
      FrameInfo f;
      ASSERT_TRUE(r->begin_frame(&f)) << c.value;
      EXPECT_EQ(f.image_index, i % (c.slots + 1)) << c.value;
      EXPECT_EQ(f.slot, i % c.slots) << c.value;
      EXPECT_EQ(f.frame, i);
      EXPECT_FALSE(f.hdr);
      r->end_frame(nullptr);
    }
    const Renderer::Stats s = r->stats();
    EXPECT_EQ(s.frames, 5u);
    EXPECT_EQ(s.presents, 0u) << "offscreen frames are not presented";
    // Building the images at creation is itself counted, so 1 means that nothing was rebuilt
    // during the five frames.
    EXPECT_EQ(s.recreations, 1u);
    r.reset();
    EXPECT_EQ(zolt::gputest::gauge("vk.fences"), fences) << c.value;
  }
  zolt::config_set("gfx", "frames_in_flight", "");
}

// An unknown word costs one warning and leaves the mode from the descriptor in force. Known words
// match without regard to letter case, as "Immediate" shows.
TEST_F(RendererTest, AnUnknownPresentModeWordKeepsTheCallersMode) {
  const struct {
    const char* word;
    zolt::gfx::PresentMode want;
    size_t warnings;
  } cases[] = {{"vsync", zolt::gfx::PresentMode::mailbox, 1},
               {"", zolt::gfx::PresentMode::mailbox, 0},
               {"Immediate", zolt::gfx::PresentMode::immediate, 0}};
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's warning out of the next one's count.
    zolt::test::LogCapture log;
    zolt::config_set("gfx", "present_mode", c.word);
    zolt::gfx::RendererDesc desc;
    desc.present_mode = zolt::gfx::PresentMode::mailbox;
    desc.width = desc.height = 16;
    std::string error;
    auto r = Renderer::create(dev(), desc, &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->requested_present_mode(), c.want) << c.word;
    EXPECT_EQ(r->present_mode(), c.want) << c.word << ": offscreen uses the mode asked for";
    EXPECT_TRUE(r->present_mode_supported(zolt::gfx::PresentMode::fifo_relaxed));
    EXPECT_EQ(log.count(std::string("unknown [gfx] present_mode '") + c.word + "'"), c.warnings) << c.word;
  }
  zolt::config_set("gfx", "present_mode", "");
}

// The overlay shows the present pass's GPU time: read from a slot's two
// timestamps when the slot is next used, and smoothed.
TEST_F(RendererTest, PresentPassGpuTimeIsReadAtTheSlotsNextUseAndSmoothed) {
  // A queue with zero timestamp bits cannot write timestamps, so there would be no time to check.
  ASSERT_NE(dev().timestamp_bits, 0u);
  auto r = make(2);
  ASSERT_TRUE(r);
  std::vector<double> last, smoothed;
  for (int frame = 0; frame < 5; ++frame) {
    FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    // Sampled right after begin_frame, which is where a reused slot's timestamps are collected.
    // With two slots, frame 2 is the first to use slot 0 again, so last[2] is the first real time.
    last.push_back(r->stats().gpu_ms);
    smoothed.push_back(r->stats().gpu_ms_smoothed);
    zolt::rtest::clear_frame(f, colour_of(0), colour_of(1));
    r->end_frame(nullptr);
    // Makes sure the timestamps have been written by the time the slot comes round again.
    dev().wait_idle();
  }
  EXPECT_EQ(last[1], 0.0) << "no slot has been used twice yet";
  EXPECT_GT(last[2], 0.0);
  EXPECT_LE(last[2], 1000.0);
  EXPECT_EQ(smoothed[2], last[2]) << "the first time is taken as it is";
  for (size_t i = 3; i < last.size(); ++i) {
    EXPECT_GT(last[i], 0.0) << i;
    // Each new time has a weight of one twentieth: a smoothed 2.0 ms followed by a 4.0 ms frame
    // gives 1.9 + 0.2 = 2.1 ms.
    EXPECT_DOUBLE_EQ(smoothed[i], 0.95 * smoothed[i - 1] + 0.05 * last[i]) << i;
  }
}

TEST_F(RendererTest, EndWithoutAnOpenFrameTouchesNothing) {
  auto r = make(2);
  ASSERT_TRUE(r);
  Renderer::SubmitPrefix p;
  // Starts as true so that a call that wrongly writes a result, even a failure, is noticed.
  p.submitted = true;
  r->end_frame(&p);
  EXPECT_TRUE(p.submitted);
  Renderer::Submission none;
  EXPECT_FALSE(r->close_frame(&p, &none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(r->submit(none));
  EXPECT_TRUE(p.submitted);
  EXPECT_EQ(r->stats().frames, 0u);
  // A frame left open is closed by the next begin; a mode change while it
  // is open waits for that begin.
  FrameInfo f;
  ASSERT_TRUE(r->begin_frame(&f));
  r->set_present_mode(zolt::gfx::PresentMode::mailbox);
  EXPECT_EQ(r->stats().recreations, 1u);
  ASSERT_TRUE(r->begin_frame(&f));
  EXPECT_EQ(f.frame, 1u);
  EXPECT_EQ(r->stats().recreations, 2u);
  EXPECT_EQ(r->present_mode(), zolt::gfx::PresentMode::mailbox);
  r->end_frame(nullptr);
  // The frame that the second begin closed counts as well as the one ended here.
  EXPECT_EQ(r->stats().frames, 2u);
}

// The renderer's image is BGRA while the file is RGBA. The top half is pure red, so a missing swap
// would read as 0, 0, 255.
TEST_F(RendererTest, TheScreenshotHoldsTheFramesPictureInRgbOrder) {
  const std::string dir = zolt::rtest::temp_dir("renderer_shot");
  auto r = make(2, 64, 32);
  ASSERT_TRUE(r);
  const VkClearColorValue top = {{1.0f, 0.0f, 0.0f, 1.0f}};
  const std::string path = dir + "/frame3.png";
  for (uint64_t i = 0; i < 5; ++i) {
    // Requested just before frame 3 begins. Frame 4 still runs afterwards, so the test also shows
    // that a later frame does not replace the captured picture.
    if (i == 3) {
      r->request_screenshot(path);
      EXPECT_TRUE(r->capture_pending());
    }
    FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    zolt::rtest::clear_frame(f, colour_of(f.frame), top);
    r->end_frame(nullptr);
  }
  EXPECT_FALSE(r->capture_pending());
  zolt::gfx::wait_screenshot_writes();
  EXPECT_EQ(zolt::gfx::g_png_writes.load(), 0);
  EXPECT_EQ(r->stats().screenshots, 1u);
  const zolt::rtest::Png png = zolt::rtest::read_png(path);
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 32u);
  EXPECT_EQ(png.colour_type, 6) << "RGBA";
  // Frame 3's bytes are 130, 230 and 44. The expected alpha is 255 although the frame was cleared
  // with 0.5, because the screenshot is written opaque.
  const VkClearColorValue c = colour_of(3);
  const uint8_t want_bottom[4] = {byte_of(c.float32[0]), byte_of(c.float32[1]), byte_of(c.float32[2]), 255};
  const uint8_t want_top[4] = {255, 0, 0, 255};
  // Rows 15 and 16 lie on either side of the colour edge, and the first and last columns would
  // show a wrong row stride.
  for (uint32_t y : {0u, 15u, 16u, 31u}) {
    for (uint32_t x : {0u, 63u}) {
      const uint8_t* p = &png.bytes[(y * 64 + x) * 4];
      const uint8_t* want = y < 16 ? want_top : want_bottom;
      for (int k = 0; k < 4; ++k) EXPECT_EQ(p[k], want[k]) << "x " << x << " y " << y << " byte " << k;
    }
  }
}

// Work submitted along with a frame, plus the means to see that it ran: a buffer it fills and a
// semaphore the submission can signal. free_batch releases all of it.
struct Batch {
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkSemaphore timeline = VK_NULL_HANDLE;
  zolt::gfx::Buffer buffer;
};

// One command buffer that fills a small buffer with `value`.
Batch make_batch(zolt::gfx::Device& d, uint32_t value) {
  Batch b;
  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool.queueFamilyIndex = d.queue_family;
  vkCreateCommandPool(d.device, &pool, nullptr, &b.pool);
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = b.pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  vkAllocateCommandBuffers(d.device, &alloc, &b.cmd);
  d.create_buffer(64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, zolt::gfx::MemoryUse::Readback, &b.buffer, "batch test");
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  // Marks the command buffer for a single submission, so tests make a new batch for each frame
  // that carries one.
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(b.cmd, &begin);
  vkCmdFillBuffer(b.cmd, b.buffer.buffer, 0, 64, value);
  // Without this barrier the fill need not be visible to the CPU, even once the GPU is idle.
  VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  host.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
  host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &host;
  vkCmdPipelineBarrier2(b.cmd, &dep);
  vkEndCommandBuffer(b.cmd);
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  // The initial value is left at 0, so the semaphore reaches 7 only if the submission signals it.
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  sem.pNext = &type;
  vkCreateSemaphore(d.device, &sem, nullptr, &b.timeline);
  return b;
}

// The GPU must be done with the batch, so callers wait for idle first. Destroying the pool also
// frees its command buffer.
void free_batch(zolt::gfx::Device& d, Batch& b) {
  d.destroy_buffer(b.buffer);
  vkDestroySemaphore(d.device, b.timeline, nullptr);
  vkDestroyCommandPool(d.device, b.pool, nullptr);
}

// The limit is in nanoseconds, so this is 5 s. A timeout gives false, which fails the test instead
// of hanging it.
bool timeline_reaches(zolt::gfx::Device& d, VkSemaphore s, uint64_t value) {
  VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wait.semaphoreCount = 1;
  wait.pSemaphores = &s;
  wait.pValues = &value;
  return vkWaitSemaphores(d.device, &wait, 5'000'000'000ull) == VK_SUCCESS;
}

// Sends one batch through different mixes of submit layout, timeline and thread. The fill value in
// the buffer shows that the batch ran on the GPU, and the timeline reaching 7 shows that its
// signal was part of the submission.
TEST_F(RendererTest, TheBatchGoesAheadOfTheFrameInOneSubmission) {
  const struct {
    const char* name;
    bool split, timeline, queued, screenshot;
  } cases[] = {
      {"one submit info, timeline", false, true, false, false},
      {"split, timeline", true, true, false, false},
      {"split, no timeline", true, false, false, false},
      {"one submit info, no timeline", false, false, false, false},
      {"queued, timeline", false, true, true, false},
      {"queued, split", true, true, true, false},
      {"queued, screenshot frame", false, true, true, true},
  };
  const std::string dir = zolt::rtest::temp_dir("renderer_batch");
  for (const auto& c : cases) {
    auto r = make(2);
    ASSERT_TRUE(r);
    auto queue = std::make_unique<zolt::rtest::SubmitQueue>();
    Batch b = make_batch(dev(), 0xA5A5A5A5u);
    Renderer::SubmitPrefix p;
    p.cmds = &b.cmd;
    p.count = 1;
    p.timeline = c.timeline ? b.timeline : VK_NULL_HANDLE;
    p.value = 7;
    p.split = c.split;
    if (c.screenshot) r->request_screenshot(dir + "/queued.png");
    FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f)) << c.name;
    zolt::rtest::clear_frame(f, colour_of(0), colour_of(1));
    // -1 means the job has not run, which keeps it apart from 0 for a failed submission and 1 for
    // an accepted one.
    std::atomic<int> queued_ok{-1};
    if (c.queued) {
      queue->end_frame(*r, &p, &queued_ok);
      EXPECT_FALSE(p.submitted) << c.name << ": a submission from another thread reports through its result only";
      // A screenshot frame makes the queue's end_frame flush by itself. For the other rows the
      // flush below is what makes the result ready to read.
      EXPECT_EQ(queue->flushes, c.screenshot ? 1 : 0) << c.name;
      EXPECT_EQ(r->capture_pending(), false) << c.name;
      queue->flush();
      EXPECT_EQ(queued_ok.load(), 1) << c.name;
    } else {
      r->end_frame(&p);
      EXPECT_TRUE(p.submitted) << c.name;
    }
    if (c.timeline) {
      EXPECT_TRUE(timeline_reaches(dev(), b.timeline, 7)) << c.name;
    }
    // The rows without a timeline have no signal to wait for, so idling the device is what proves
    // the fill has finished before the buffer is read.
    dev().wait_idle();
    dev().invalidate_buffer(b.buffer);
    uint32_t first = 0;
    std::memcpy(&first, b.buffer.mapped, 4);
    EXPECT_EQ(first, 0xA5A5A5A5u) << c.name;
    // The queue has been flushed, so no job still refers to the renderer. The batch goes last, as
    // its command buffer and semaphore were part of the renderer's submission.
    r.reset();
    queue.reset();
    free_batch(dev(), b);
  }
  zolt::gfx::wait_screenshot_writes();
  EXPECT_TRUE(zolt::rtest::read_png(dir + "/queued.png").ok);
}

// The frame's queue submission is a frame-trace event whose argument counts
// the command buffers it carries: the frame's own, and the batch's.
TEST_F(RendererTest, TheFrameTraceTimesEachSubmissionWithItsCommandBuffers) {
  const std::string path = zolt::rtest::temp_dir("renderer_trace") + "/trace.txt";
  ASSERT_TRUE(zolt::rtest::start_trace(path));
  auto r = make(2);
  ASSERT_TRUE(r);
  Batch batches[2] = {make_batch(dev(), 1), make_batch(dev(), 2)};  // each is submitted once
  for (int frame = 0; frame < 3; ++frame) {
    Renderer::SubmitPrefix p;
    // Frame 0 carries no batch, frame 1 carries one, and frame 2 carries one with split set. The
    // expected counts 1, 2, 2 show that splitting changes how the command buffers are grouped and
    // not how many are counted.
    p.cmds = frame == 0 ? nullptr : &batches[frame - 1].cmd;
    p.count = frame == 0 ? 0 : 1;
    p.split = frame == 2;
    FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    zolt::rtest::clear_frame(f, colour_of(0), colour_of(1));
    r->end_frame(&p);
    EXPECT_TRUE(p.submitted);
    dev().wait_idle();
  }
  const std::vector<std::string> want = {"present.vk_submit 1", "present.vk_submit 2", "present.vk_submit 2"};
  EXPECT_EQ(zolt::rtest::wait_trace_events(path, "present.", want.size()), want);
  // Tracing is process-wide, so it is switched off here to keep later tests out of this file.
  zolt::ft::g_on.store(0);
  r.reset();
  for (Batch& b : batches) free_batch(dev(), b);
}

// How many of the next submit calls will fail. Atomic because the renderer may submit from the
// queue's thread while the test thread sets it.
std::atomic<int> g_fail_submits{0};
Intercept<PFN_vkQueueSubmit2>* g_submit = nullptr;
// A failing call returns before the driver sees it, so its fence is not signalled. A renderer that
// later waited on that fence would hang, which is what returns_in_time is there to catch.
VkResult VKAPI_PTR failing_submit(VkQueue q, uint32_t n, const VkSubmitInfo2* infos, VkFence fence) {
  if (g_fail_submits.load() > 0) {
    g_fail_submits.fetch_sub(1);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  return g_submit->real()(q, n, infos, fence);
}

// A frame whose submission fails, inline or on another thread, or that is
// closed and then never submitted: the slot is usable at once afterwards
// and a pending screenshot waits for the next frame.
TEST_F(RendererTest, AFailedOrDroppedSubmissionLeavesTheSlotUsable) {
  enum Road { inline_failed, queued_failed, dropped };
  const std::string dir = zolt::rtest::temp_dir("renderer_fail");
  for (bool screenshot : {false, true}) {
    for (Road road : {inline_failed, queued_failed, dropped}) {
      SCOPED_TRACE(testing::Message() << "road " << road << (screenshot ? ", screenshot" : ""));
      zolt::test::LogCapture log;
      // With a single slot the next frame has to reuse the one whose submission failed; a second
      // slot would hide a slot that stayed busy.
      auto r = make(1);
      ASSERT_TRUE(r);
      auto queue = std::make_unique<zolt::rtest::SubmitQueue>();
      Intercept<PFN_vkQueueSubmit2> submit(&vkQueueSubmit2, failing_submit);
      g_submit = &submit;
      // A dropped frame does not reach vkQueueSubmit2. A failure armed for it would hit the
      // recovery frame instead.
      g_fail_submits = road == dropped ? 0 : 1;
      const std::string path = dir + "/fail_" + std::to_string(road) + ".png";
      if (screenshot) r->request_screenshot(path);
      Renderer::SubmitPrefix p;
      // Starts as true, so finding false after the inline failure proves that the renderer wrote
      // the result.
      p.submitted = true;
      std::atomic<int> queued_ok{-1};
      FrameInfo f;
      ASSERT_TRUE(r->begin_frame(&f));
      zolt::rtest::clear_frame(f, colour_of(0), colour_of(0));
      ASSERT_TRUE(returns_in_time([&] {
        if (road == queued_failed) {
          queue->end_frame(*r, &p, &queued_ok);
        } else if (road == inline_failed) {
          r->end_frame(&p);
        } else {
          // The submission leaves scope without being submitted, and the slot still has to be free
          // for the next begin_frame.
          Renderer::Submission s;
          EXPECT_TRUE(r->close_frame(&p, &s));
          EXPECT_EQ(s.captures(), screenshot);
        }
      }));
      if (road == queued_failed) {
        queue->flush();
        EXPECT_EQ(queued_ok.load(), 0) << "the failure is the submission's result";
      } else if (road == inline_failed) {
        EXPECT_FALSE(p.submitted);
      }
      // -1 is VK_ERROR_OUT_OF_HOST_MEMORY, the result that failing_submit returns.
      EXPECT_EQ(log.count("vkQueueSubmit2 failed (-1)"), road == dropped ? 0u : 1u);
      // The request survives because the copy was part of the frame that did not run, so the next
      // frame has to take it.
      EXPECT_EQ(r->capture_pending(), screenshot) << "a failed frame copies nothing";
      bool began = false;
      ASSERT_TRUE(returns_in_time([&] { began = r->begin_frame(&f); }));
      ASSERT_TRUE(began);
      EXPECT_EQ(f.slot, 0u);
      zolt::rtest::clear_frame(f, colour_of(1), colour_of(1));
      if (road == queued_failed)
        queue->end_frame(*r, nullptr, nullptr);
      else
        r->end_frame(nullptr);
      if (road == queued_failed) queue->flush();
      EXPECT_FALSE(r->capture_pending());
      zolt::gfx::wait_screenshot_writes();
      EXPECT_EQ(zolt::gfx::g_png_writes.load(), 0);
      if (screenshot) {
        const zolt::rtest::Png png = zolt::rtest::read_png(path);
        ASSERT_TRUE(png.ok);
        // The lost frame was cleared to colour_of(0), with red 10, and the recovery frame to
        // colour_of(1), with red 50. The first byte therefore tells which of the two was saved.
        EXPECT_EQ(png.bytes[0], byte_of(colour_of(1).float32[0])) << "the frame after the failed one";
      }
      // Renderer and queue go before g_submit is cleared, since a submit made while they shut down
      // would still pass through the wrapper and need it.
      r.reset();
      queue.reset();
      g_submit = nullptr;
    }
  }
}

// Counts down per failed creation, so one armed failure hits the next vkCreateBuffer call and the
// one after it goes through.
std::atomic<int> g_fail_buffers{0};
Intercept<PFN_vkCreateBuffer>* g_buffer = nullptr;
VkResult VKAPI_PTR failing_buffer(VkDevice d, const VkBufferCreateInfo* info, const VkAllocationCallbacks* a,
                                  VkBuffer* out) {
  if (g_fail_buffers.load() > 0) {
    g_fail_buffers.fetch_sub(1);
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  return g_buffer->real()(d, info, a, out);
}

// The stream opens at its end, so tellg is the size. A missing file gives 0, the same as an empty
// one.
size_t file_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? size_t(in.tellg()) : 0;
}

// The pending count goes up at the request and not when a frame copies the picture, so a waiter
// also sees files whose frame has not been drawn. A second request before that frame replaces the
// path and leaves the count at 1.
TEST_F(RendererTest, PendingScreenshotsCountFilesNotRequests) {
  const std::string dir = zolt::rtest::temp_dir("renderer_count");
  zolt::test::LogCapture log;
  auto r = make(2, 256, 256);
  ASSERT_TRUE(r);
  const auto frame = [&](uint64_t n) {
    FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    zolt::rtest::clear_frame(f, colour_of(n), colour_of(n));
    r->end_frame(nullptr);
  };
  ASSERT_EQ(zolt::gfx::g_png_writes.load(), 0);

  // Two requests before one frame: one file, named by the second.
  r->request_screenshot(dir + "/first.png");
  r->request_screenshot(dir + "/second.png");
  EXPECT_EQ(zolt::gfx::g_png_writes.load(), 1);
  frame(0);
  zolt::gfx::wait_screenshot_writes();
  EXPECT_EQ(zolt::gfx::g_png_writes.load(), 0);
  EXPECT_FALSE(zolt::rtest::file_exists(dir + "/first.png"));
  const zolt::rtest::Png second = zolt::rtest::read_png(dir + "/second.png");
  EXPECT_TRUE(second.ok) << "whole once the wait returns";
  EXPECT_EQ(second.width, 256u);

  // A read-back buffer that cannot be made: the request waits, its file still counted.
  {
    Intercept<PFN_vkCreateBuffer> buffer(&vkCreateBuffer, failing_buffer);
    g_buffer = &buffer;
    // Armed for one failure: frame(1) runs into it, and frame(2) completes the same request
    // without a new one being made.
    g_fail_buffers = 1;
    r->request_screenshot(dir + "/later.png");
    frame(1);
    EXPECT_EQ(log.count("screenshot buffer allocation failed"), 1u);
    EXPECT_TRUE(r->capture_pending());
    EXPECT_EQ(zolt::gfx::g_png_writes.load(), 1);
    frame(2);
    g_buffer = nullptr;
  }
  EXPECT_FALSE(r->capture_pending());
  zolt::gfx::wait_screenshot_writes();
  EXPECT_EQ(zolt::gfx::g_png_writes.load(), 0);
  // Written by the retry in frame(2); reading its size after the wait shows that the file did get
  // its contents.
  EXPECT_GT(file_size(dir + "/later.png"), 0u);

  // No path: read back and counted as a screenshot, no file, no pending write.
  const uint64_t shots = r->stats().screenshots;
  r->request_screenshot("");
  EXPECT_EQ(zolt::gfx::g_png_writes.load(), 0);
  frame(3);
  EXPECT_EQ(r->stats().screenshots, shots + 1);
  EXPECT_EQ(zolt::gfx::g_png_writes.load(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  zolt::gfx::wait_screenshot_writes();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100)) << "nothing pending: at once";
}

// ---- HDR ----

double pq_nits(double e) {
  // Decodes a PQ code from 0 to 1 into nits, worked out here so that the expected values do not
  // come from the renderer. Code 1 gives p = 1 and (1 - c1) / (c2 - c3) = 1, so 10000 nits. The
  // max turns codes near zero into 0; without it a negative base under a fractional power would
  // give NaN.
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
               c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(e, 1 / m2);
  return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1) * 10000;
}

// Accepts just the colour form with scale -1.0, where the minus sign means little-endian floats.
// Another header or too little data gives an empty vector, which the caller's size check catches.
std::vector<float> read_pfm(const std::string& path, uint32_t* w, uint32_t* h) {
  std::ifstream in(path, std::ios::binary);
  std::string magic, scale;
  in >> magic >> *w >> *h >> scale;
  // Takes exactly the one whitespace byte after the scale. Skipping whitespace in general could
  // swallow pixel bytes that happen to look like it.
  in.get();
  if (magic != "PF" || scale != "-1.0") return {};
  std::vector<float> v(size_t(*w) * *h * 3);
  in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * 4));
  return in ? v : std::vector<float>{};
}

TEST_F(RendererTest, HdrOffscreenWritesThePictureItsHeatMapAndItsFloatMap) {
  const std::string dir = zolt::rtest::temp_dir("renderer_hdr");
  // `base` is the stem of the two extra files. Only a lower-case .png suffix is cut off: a.png
  // gives a.pfm, while b.PNG gives b.PNG.pfm.
  struct Case {
    const char* name;
    uint8_t format;  // the [hdr] format setting
    VkFormat vk;
    const char* file;
    const char* base;
  } cases[] = {
      {"hdr10, .png", 1, VK_FORMAT_A2B10G10R10_UNORM_PACK32, "a.png", "a"},
      {"scrgb, .PNG", 2, VK_FORMAT_R16G16B16A16_SFLOAT, "b.PNG", "b.PNG"},
      {"hdr10, no suffix", 1, VK_FORMAT_A2B10G10R10_UNORM_PACK32, "c", "c"},
  };
  for (const Case& c : cases) {
    zolt::gfx::Settings s;
    s.mode = 2;
    s.format = c.format;
    // Set before the renderer is made, because its image format depends on these settings, as the
    // assertion on format() checks.
    zolt::gfx::set_settings(s);
    auto r = make(2, 8, 4);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->format(), c.vk) << c.name;
    const bool pq = c.format == 1;
    EXPECT_EQ(r->output_kind(), pq ? zolt::gfx::OutputKind::hdr10 : zolt::gfx::OutputKind::scrgb);
    const zolt::gfx::HdrState state = zolt::gfx::hdr_state();
    EXPECT_EQ(state.kind, c.format) << c.name << ": the applied kind is published";
    // Read after creation, so it is the value published with the applied state.
    const float paper = state.paper_white_nits;
    // Codes and halves that are exact in the target format.
    const VkClearColorValue bottom = pq ? VkClearColorValue{{512 / 1023.0f, 256 / 1023.0f, 768 / 1023.0f, 1}}
                                        : VkClearColorValue{{1.0f, 0.5f, 2.0f, 1}};
    const VkClearColorValue top = pq ? VkClearColorValue{{1023 / 1023.0f, 0, 0, 1}}
                                     : VkClearColorValue{{0.25f, 4.0f, 0.0f, 1}};
    const std::string path = dir + "/" + c.file;
    r->request_screenshot(path);
    FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    EXPECT_TRUE(f.hdr);
    zolt::rtest::clear_frame(f, bottom, top);
    r->end_frame(nullptr);
    // Has to cover the heat map and the float map as well, because all three files are read
    // straight after it.
    zolt::gfx::wait_screenshot_writes();

    const std::string base = dir + "/" + c.base;
    EXPECT_TRUE(zolt::rtest::read_png(path).ok) << c.name;
    EXPECT_TRUE(zolt::rtest::read_png(base + ".hdrmap.png").ok) << c.name;
    uint32_t w = 0, h = 0;
    const std::vector<float> pfm = read_pfm(base + ".pfm", &w, &h);
    ASSERT_EQ(pfm.size(), 8u * 4 * 3) << c.name;
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(h, 4u);
    // The float map counts in units of 100 nits. In scRGB 1.0 is 80 nits, so a channel of 2.0
    // becomes 1.6. Dividing by paper white and multiplying again cancels out, so the expected
    // result does not depend on that setting.
    const auto expected = [&](const VkClearColorValue& v, int ch) -> double {
      if (!pq) return v.float32[ch] * 80.0 / paper * paper / 100;
      const double in[3] = {pq_nits(v.float32[0]) / paper, pq_nits(v.float32[1]) / paper,
                            pq_nits(v.float32[2]) / paper};
      // Takes BT.2020 primaries to BT.709. Strong colours leave the smaller gamut: the pure red
      // top at 10000 nits gives green -0.12455 * 10000 / 100 = -12.455, so the file must keep
      // negative values.
      const double m[3][3] = {{1.660491, -0.587641, -0.07285}, {-0.12455, 1.1329, -0.008349},
                              {-0.018151, -0.100579, 1.11873}};
      return (m[ch][0] * in[0] + m[ch][1] * in[1] + m[ch][2] * in[2]) * paper / 100;
    };
    // The file's first row is the picture's bottom row.
    for (uint32_t row = 0; row < 4; ++row) {
      // With height 4, file rows 0 and 1 are picture rows 3 and 2, in the bottom half, and file
      // rows 2 and 3 belong to the top half.
      const VkClearColorValue& v = row < 2 ? bottom : top;
      for (int ch = 0; ch < 3; ++ch) {
        const double want = expected(v, ch);
        // The tolerance is a thousandth of the value with a floor for channels near zero: 166.05
        // may be off by about 0.17, and 0 by 0.0001. Column 3 stands for its row, as each row has
        // one colour.
        EXPECT_NEAR(pfm[(row * 8 + 3) * 3 + ch], want, std::max(1e-4, std::fabs(want) * 1e-3))
            << c.name << " file row " << row << " channel " << ch;
      }
    }
  }
}

}  // namespace
