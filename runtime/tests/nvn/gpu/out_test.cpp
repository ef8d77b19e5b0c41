// Compute write-back on lavapipe: a compute dispatch writes a pool range's
// device-local copy, and the bytes reach guest memory at submission end,
// before a GPU reader, or, held behind guard pages, when a guest thread
// touches them. A touch on a thread that may not wait (one holding the
// queue mutex, or one that is neither a guest thread nor the back end's)
// returns at once and the result goes back at the next submission end.
// Guarded pages stay out of GPU work but where a copy back must write them.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <iterator>

#include "gfx/vk_device.h"
#include "guest/guest_thread.h"
#include "guest/time_scale.h"
#include "kernel/ww.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pool_mirror.h"
#include "nvn/gpu/pool_out.h"
#include "pools_kit.h"

namespace gpu = zolt::nvn::gpu;

namespace poolstest {
namespace {

constexpr uint8_t kOld = 0x11;
constexpr uint32_t kValue = 0xc0ffee42;
// One write-watch block of the pool, away from its first pages.
constexpr uint64_t kRange = kHeap + 64 * 1024;
constexpr uint64_t kBytes = zolt::mem::ww::kBlock;

uint32_t word_at(uint64_t address) {
  uint32_t w;
  std::memcpy(&w, at(address), 4);
  return w;
}

class PoolOut : public PoolTest {
 protected:
  void TearDown() override {
    gpu::out_reset();
    if (pipe_) vkDestroyPipeline(dev().device, pipe_, nullptr);
    if (layout_) vkDestroyPipelineLayout(dev().device, layout_, nullptr);
    if (set_layout_) vkDestroyDescriptorSetLayout(dev().device, set_layout_, nullptr);
    if (module_) vkDestroyShaderModule(dev().device, module_, nullptr);
    PoolTest::TearDown();
    gpu::out_reset_settings();
  }

  void start_out(bool lazy) {
    start({{"pool_mirror", "on"}, {"pool_mirror_mb", "64"}, {"compute_out_lazy", lazy ? "true" : "false"}});
    gpu::out_reset_settings();
    pool(kHeap, kMiB);
    std::memset(at(kHeap), kOld, 256 * 1024);
    make_pipeline();
  }

  void make_pipeline() {
    std::ifstream in(BRV_POOLS_FILL_SPV, std::ios::binary);
    const std::vector<char> code{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(code.empty());
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = code.size();
    mi.pCode = reinterpret_cast<const uint32_t*>(code.data());
    ASSERT_EQ(vkCreateShaderModule(dev().device, &mi, nullptr, &module_), VK_SUCCESS);
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo si{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    si.bindingCount = 1;
    si.pBindings = &binding;
    ASSERT_EQ(vkCreateDescriptorSetLayout(dev().device, &si, nullptr, &set_layout_), VK_SUCCESS);
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
    VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.setLayoutCount = 1;
    li.pSetLayouts = &set_layout_;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &push;
    ASSERT_EQ(vkCreatePipelineLayout(dev().device, &li, nullptr, &layout_), VK_SUCCESS);
    VkComputePipelineCreateInfo pi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pi.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pi.stage.module = module_;
    pi.stage.pName = "main";
    pi.layout = layout_;
    ASSERT_EQ(vkCreateComputePipelines(dev().device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipe_), VK_SUCCESS);
  }

  // Records the dispatch that writes `value` over [offset, offset + size) of `buffer`.
  void fill(gpu::Frame& f, VkBuffer buffer, uint64_t offset, uint64_t size, uint32_t value) {
    const VkDescriptorSet set = f.alloc_set(set_layout_);
    const VkDescriptorBufferInfo info{buffer, offset, size};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &info;
    vkUpdateDescriptorSets(dev().device, 1, &w, 0, nullptr);
    vkCmdBindPipeline(f.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe_);
    vkCmdBindDescriptorSets(f.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set, 0, nullptr);
    const uint32_t args[2] = {value, static_cast<uint32_t>(size / 4)};
    vkCmdPushConstants(f.cmd, layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof args, args);
    vkCmdDispatch(f.cmd, static_cast<uint32_t>((size / 4 + 63) / 64), 1, 1);
  }

  // Copies the range into the mirror, which arms its pages.
  void arm(uint64_t address, uint64_t size) {
    bool ok = false;
    job([&](gpu::Frame& f) {
      gpu::mirror_begin_submit(f, true);
      uint64_t bytes = 0;
      ok = gpu::mirror_fill(f.cmd, address, size, &bytes);
    });
    ASSERT_TRUE(ok);
  }

  // A submission whose dispatch writes the range through its mirror pages
  // and registers the write for copy back.
  void dispatch(uint64_t address, uint64_t size, uint32_t value) {
    job([&](gpu::Frame& f) {
      gpu::mirror_begin_submit(f, true);
      const gpu::MirrorSpan span = gpu::mirror_span(address, size);
      ASSERT_NE(span.buffer, VK_NULL_HANDLE);
      fill(f, span.buffer, span.offset, size, value);
      gpu::out_add(address, size, span.buffer, span.offset, gpu::resolve_buffer(address, size));
      gpu::out_end_submit(f.cmd, f.serial);
    });
  }

  // A submission with nothing in it but its end.
  void end_submission() {
    job([&](gpu::Frame& f) {
      gpu::mirror_begin_submit(f, true);
      gpu::out_end_submit(f.cmd, f.serial);
    });
  }

  // Reads one byte on a guest thread, which may wait for and fetch a
  // held result.
  int read_on_guest_thread(uint64_t address) {
    std::atomic<int> got{-1};
    zolt::test::GuestThread t([&](Ctx&) { got = *reinterpret_cast<volatile uint8_t*>(address); });
    EXPECT_TRUE(t.join(10000));
    return got.load();
  }

  VkShaderModule module_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipe_ = VK_NULL_HANDLE;
};

TEST_F(PoolOut, ResultsReachGuestMemoryAtSubmissionEndUnlessHeld) {
  struct Case {
    const char* name;
    bool lazy;
    bool cpu_read_first;  // the CPU said it reads the range before the dispatch
    bool held;
  };
  const Case cases[] = {
      {"always", false, false, false},
      {"lazy, pages the CPU reads", true, true, false},
      {"lazy", true, false, true},
  };
  start_out(true);
  uint64_t address = kRange;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zolt::config_set("nvn", "compute_out_lazy", c.lazy ? "true" : "false");
    gpu::out_reset_settings();
    arm(address, kBytes);
    if (c.cpu_read_first) gpu::out_fetch(address, kBytes, false);
    const gpu::OutStats before = gpu::out_stats();
    dispatch(address, kBytes, kValue);
    const gpu::OutStats after = gpu::out_stats();
    EXPECT_EQ(after.held, c.held ? 1u : 0u);
    EXPECT_EQ(after.entries, c.held ? 1u : 0u);
    EXPECT_EQ(after.sent_cpu_read - before.sent_cpu_read, c.cpu_read_first ? 1u : 0u);
    if (c.held) {
      // The guest thread's touch faults, waits for the submission and
      // fetches the result.
      EXPECT_EQ(read_on_guest_thread(address + 8), static_cast<int>(kValue & 0xff));
      const gpu::OutStats fetched = gpu::out_stats();
      EXPECT_EQ(fetched.touch_copies - after.touch_copies, 1u);
      EXPECT_EQ(fetched.touch_bytes - after.touch_bytes, kBytes);
      EXPECT_EQ(fetched.entries, 0u);
    } else {
      EXPECT_EQ(after.end_bytes - before.end_bytes, kBytes);
    }
    EXPECT_EQ(word_at(address), kValue);
    EXPECT_EQ(word_at(address + kBytes - 4), kValue);
    EXPECT_EQ(at(address - 1)[0], kOld);
    EXPECT_EQ(at(address + kBytes)[0], kOld);
    address += 2 * kBytes;
  }
}

TEST_F(PoolOut, ATouchDuringTheWritingSubmissionWaitsForIt) {
  start_out(true);
  arm(kRange, kBytes);
  // The render thread holds the submission back after its end until the
  // gate opens, so the result is held but not written yet.
  nvngpu::Gate gate;
  std::atomic<bool> recorded{false};
  const uint64_t s = gpu::queue_readback_post([&](gpu::Frame& f) {
    gpu::mirror_begin_submit(f, true);
    const gpu::MirrorSpan span = gpu::mirror_span(kRange, kBytes);
    fill(f, span.buffer, span.offset, kBytes, kValue);
    gpu::out_add(kRange, kBytes, span.buffer, span.offset, gpu::resolve_buffer(kRange, kBytes));
    gpu::out_end_submit(f.cmd, f.serial);
    recorded = true;
    gate.wait();
  });
  ASSERT_TRUE(eventually([&] { return recorded.load(); }));
  ASSERT_EQ(gpu::out_stats().held, 1u);
  std::atomic<int> got{-1};
  zolt::test::GuestThread t([&](Ctx&) { got = *reinterpret_cast<volatile uint8_t*>(kRange + 12); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), -1) << "the touch waits for the submission";
  gate.open();
  ASSERT_TRUE(t.join(10000));
  ASSERT_TRUE(gpu::wait_serial(s, 5 * nvngpu::kSecond));
  EXPECT_EQ(got.load(), static_cast<int>(kValue & 0xff)) << "the dispatch's bytes, not the mirror's earlier ones";
  EXPECT_EQ(gpu::out_stats().wait_timeouts, 0u);
  EXPECT_EQ(gpu::out_stats().entries, 0u);
}

TEST_F(PoolOut, ATouchWaitsABoundedNumberOfTimesForASubmissionThatDoesNotFinish) {
  start_out(true);
  arm(kRange, kBytes);
  gpu::detail::set_out_wait_ns(20'000'000);
  // Its eight waits take 0.2 s; the bounds are for a touch that never gives
  // up, and the held submission outlasts the touch's bound.
  const int touch_ms = zolt::test::scaled_ms(5000);
  nvngpu::Gate gate;
  std::atomic<bool> recorded{false};
  const uint64_t s = gpu::queue_readback_post([&](gpu::Frame& f) {
    gpu::mirror_begin_submit(f, true);
    const gpu::MirrorSpan span = gpu::mirror_span(kRange, kBytes);
    fill(f, span.buffer, span.offset, kBytes, kValue);
    gpu::out_add(kRange, kBytes, span.buffer, span.offset, gpu::resolve_buffer(kRange, kBytes));
    gpu::out_end_submit(f.cmd, f.serial);
    recorded = true;
    gate.wait(std::chrono::milliseconds(2 * touch_ms));
  });
  ASSERT_TRUE(eventually([&] { return recorded.load(); }));
  const uint64_t timeouts = gpu::out_stats().wait_timeouts;
  std::atomic<int> got{-1};
  {
    zolt::test::GuestThread t([&](Ctx&) { got = *reinterpret_cast<volatile uint8_t*>(kRange); });
    const bool joined = t.join(touch_ms);
    gate.open();
    ASSERT_TRUE(joined) << "the touch gave up waiting";
  }
  gpu::detail::set_out_wait_ns(0);
  ASSERT_TRUE(gpu::wait_serial(s, 5 * nvngpu::kSecond * zolt::test::kTimeScale));
  EXPECT_EQ(gpu::out_stats().wait_timeouts - timeouts, 8u);
  EXPECT_EQ(got.load(), kOld) << "copied what the mirror held then";
  EXPECT_EQ(gpu::out_stats().entries, 0u);
}

TEST_F(PoolOut, AHeldResultIsCopiedBeforeAGpuReaderAndReleasedOnceDone) {
  start_out(true);
  arm(kRange, kBytes);
  dispatch(kRange, kBytes, kValue);
  ASSERT_EQ(gpu::out_stats().held, 1u);
  EXPECT_TRUE(gpu::out_overlaps(kRange + 100, 4));
  EXPECT_FALSE(gpu::out_overlaps(kRange + kBytes, 4));
  // The reader copies the pool range out after the flush, in one job.
  zolt::gfx::Buffer rb;
  ASSERT_EQ(dev().create_buffer(kBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, zolt::gfx::MemoryUse::Readback, &rb, "rb"),
            VK_SUCCESS);
  uint64_t flushed = 0;
  job([&](gpu::Frame& f) {
    gpu::mirror_begin_submit(f, true);
    flushed = gpu::out_flush(f.cmd, kRange, 16, 8);
    const gpu::BufRef pool_ref = gpu::resolve_buffer(kRange, kBytes);
    const VkBufferCopy region{pool_ref.offset, 0, kBytes};
    vkCmdCopyBuffer(f.cmd, pool_ref.buffer, rb.buffer, 1, &region);
    to_host(f.cmd);
  });
  EXPECT_EQ(flushed, kBytes);
  dev().invalidate_buffer(rb);
  uint32_t first = 0, last = 0;
  std::memcpy(&first, rb.mapped, 4);
  std::memcpy(&last, static_cast<const uint8_t*>(rb.mapped) + kBytes - 4, 4);
  dev().destroy_buffer(rb);
  EXPECT_EQ(first, kValue);
  EXPECT_EQ(last, kValue);
  EXPECT_FALSE(gpu::out_overlaps(kRange, kBytes)) << "copied";
  EXPECT_FALSE(gpu::out_any()) << "a recorded copy leaves nothing for later ops to land";
  const gpu::OutStats s = gpu::out_stats();
  EXPECT_EQ(s.entries, 1u) << "kept until its copy is known done";
  EXPECT_EQ(s.reader_flushes, 1u);
  // The next submission start retires it and drops the guard: a read on
  // this thread finds the bytes without a fault.
  job([](gpu::Frame& f) { gpu::mirror_begin_submit(f, true); });
  EXPECT_EQ(gpu::out_stats().entries, 0u);
  EXPECT_FALSE(gpu::out_any());
  const uint64_t faults = zolt::mem::ww::guard_faults();
  EXPECT_EQ(word_at(kRange + 64), kValue);
  EXPECT_EQ(zolt::mem::ww::guard_faults(), faults);
}

TEST_F(PoolOut, AnInvalidatedRangeBringsAHeldResultBackWithoutAFault) {
  start_out(true);
  void* pool_block = blocks_.back().p();
  arm(kRange, kBytes);
  dispatch(kRange, kBytes, kValue);
  ASSERT_EQ(gpu::out_stats().held, 1u);
  const gpu::OutStats before = gpu::out_stats();
  const uint64_t faults = zolt::mem::ww::guard_faults();
  // The game says it will read 16 bytes inside the result.
  g_("nvnMemoryPoolInvalidateMappedRange", {pool_block, static_cast<int64_t>(kRange - kHeap + 32), int64_t{16}});
  const gpu::OutStats after = gpu::out_stats();
  EXPECT_EQ(after.invalidate_copies - before.invalidate_copies, 1u);
  EXPECT_EQ(after.invalidate_bytes - before.invalidate_bytes, kBytes);
  EXPECT_EQ(word_at(kRange + 32), kValue);
  EXPECT_EQ(word_at(kRange + kBytes - 4), kValue);
  EXPECT_EQ(zolt::mem::ww::guard_faults(), faults) << "the read needed no guard fault";
  EXPECT_EQ(after.entries, 0u);
}

// A fetch whose copy waits for a busy GPU keeps no one else from the
// tracker meanwhile: the render thread's calls and other readers go on.
TEST_F(PoolOut, AFetchWaitingForItsCopyHoldsNoOtherThreadBack) {
  start_out(true);
  arm(kRange, kBytes);
  dispatch(kRange, kBytes, kValue);
  ASSERT_EQ(gpu::out_stats().held, 1u);
  // The queue stops at a submission that waits for this semaphore.
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  VkSemaphore busy = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateSemaphore(dev().device, &si, nullptr, &busy), VK_SUCCESS);
  VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  wait.semaphore = busy;
  wait.value = 1;
  wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.waitSemaphoreInfoCount = 1;
  submit.pWaitSemaphoreInfos = &wait;
  {
    std::lock_guard hold(dev().queue_mutex);
    ASSERT_EQ(vkQueueSubmit2(dev().queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
  }
  auto release = [&] {
    VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    signal.semaphore = busy;
    signal.value = 1;
    vkSignalSemaphore(dev().device, &signal);
  };
  std::atomic<bool> fetched{false};
  std::thread fetcher([&] {
    gpu::out_fetch(kRange, 256, true);
    fetched = true;
  });
  // Let the fetch reach its copy, which waits behind the stopped queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto other = std::async(std::launch::async, [] { return gpu::out_stats().entries; });
  const bool went_on = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  const bool fetch_waited = !fetched.load();
  release();
  fetcher.join();
  other.wait();
  vkQueueWaitIdle(dev().queue);
  vkDestroySemaphore(dev().device, busy, nullptr);
  EXPECT_TRUE(fetch_waited) << "the fetch never waited for the GPU: the case shows nothing";
  EXPECT_TRUE(went_on) << "another thread waited for the fetch's copy";
  EXPECT_EQ(word_at(kRange + 64), kValue);
  EXPECT_EQ(gpu::out_stats().entries, 0u);
}

TEST_F(PoolOut, AGuardFaultOnAThreadThatMayNotWaitReturnsAtOnce) {
  enum class Who { foreign, guest_with_queue_hold, guest_with_plain_lock };
  struct Case {
    const char* name;
    Who who;
  };
  const Case cases[] = {
      {"a thread neither the game's nor the back end's", Who::foreign},
      {"a guest thread holding the queue mutex", Who::guest_with_queue_hold},
      {"a guest thread that locked the queue mutex itself", Who::guest_with_plain_lock},
  };
  start_out(true);
  uint64_t address = kRange;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm(address, kBytes);
    dispatch(address, kBytes, kValue);
    ASSERT_EQ(gpu::out_stats().held, 1u);
    const gpu::OutStats before = gpu::out_stats();
    std::atomic<int> got{-1};
    auto touch = [&] { got = *reinterpret_cast<volatile uint8_t*>(address + 4); };
    if (c.who == Who::foreign) {
      auto done = std::async(std::launch::async, touch);
      ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    } else {
      zolt::OwnedMutex& queue = gpu::device()->queue_mutex;
      zolt::test::GuestThread t([&](Ctx&) {
        if (c.who == Who::guest_with_queue_hold) {
          const gpu::QueueHold hold(queue);
          touch();
        } else {
          std::lock_guard hold(queue);
          touch();
        }
      });
      ASSERT_TRUE(t.join(5000));
    }
    // Nothing was fetched: the old byte was read and the page unguarded.
    EXPECT_EQ(got.load(), kOld);
    const gpu::OutStats after = gpu::out_stats();
    EXPECT_GT(after.unguarded_no_wait, before.unguarded_no_wait);
    EXPECT_EQ(after.touch_copies, before.touch_copies);
    // The next submission end sends the result back.
    end_submission();
    job([](gpu::Frame& f) { gpu::mirror_begin_submit(f, true); });
    EXPECT_EQ(word_at(address), kValue);
    EXPECT_EQ(gpu::out_stats().entries, 0u);
    address += 2 * kBytes;
  }
}

// Runs `fn` on a thread of its own, neither the game's nor the back end's.
// A fetch that never ends holds the tracker's lock, so nothing after it
// could run: the process ends instead of hanging.
template <class F>
void on_foreign_thread_within(std::chrono::seconds limit, F fn, const char* what) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ready = done->get_future();
  std::thread([done, fn] {
    fn();
    done->set_value();
  }).detach();
  if (ready.wait_for(limit) == std::future_status::ready) return;
  std::fprintf(stderr, "%s did not end within %lld s\n", what, static_cast<long long>(limit.count()));
  std::abort();
}

// Asked for outright on a foreign thread, one held result is fetched while
// another held in the same guard block stays held, and then it too.
TEST_F(PoolOut, AFetchEndsWhileAnotherHeldResultSharesItsGuardBlock) {
  struct Case {
    const char* name;
    uint64_t first, second;  // offsets in the block; the first is fetched first
  };
  const Case cases[] = {
      {"the other held result after it", 0, 2 * 4096},
      {"the other held result before it", 2 * 4096, 0},
  };
  start_out(true);
  uint64_t block = kRange;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm(block, kBytes);
    job([&](gpu::Frame& f) {
      gpu::mirror_begin_submit(f, true);
      for (const uint64_t off : {c.first, c.second}) {
        const gpu::MirrorSpan span = gpu::mirror_span(block + off, 256);
        ASSERT_NE(span.buffer, VK_NULL_HANDLE);
        fill(f, span.buffer, span.offset, 256, kValue + static_cast<uint32_t>(off));
        gpu::out_add(block + off, 256, span.buffer, span.offset, gpu::resolve_buffer(block + off, 256));
      }
      gpu::out_end_submit(f.cmd, f.serial);
    });
    ASSERT_EQ(gpu::out_stats().held, 2u);
    on_foreign_thread_within(std::chrono::seconds(10), [&] { gpu::out_fetch(block + c.first, 256, true); },
                             "the first fetch");
    EXPECT_EQ(gpu::out_stats().entries, 1u) << "the other result is still held";
    EXPECT_EQ(word_at(block + c.first), kValue + c.first);
    EXPECT_EQ(word_at(block + c.first + 252), kValue + c.first);
    on_foreign_thread_within(std::chrono::seconds(10), [&] { gpu::out_fetch(block + c.second, 256, true); },
                             "the second fetch");
    EXPECT_EQ(gpu::out_stats().entries, 0u);
    const uint64_t faults = zolt::mem::ww::guard_faults();
    EXPECT_EQ(word_at(block + c.second), kValue + c.second);
    EXPECT_EQ(at(block + c.second + 256)[0], kOld);
    EXPECT_EQ(zolt::mem::ww::guard_faults(), faults) << "the block's guard was dropped";
    block += 2 * kBytes;
  }
}

TEST_F(PoolOut, AHeldResultIsReadFromTheMirrorAndNeverCopiedOver) {
  start_out(true);
  arm(kRange, kBytes);
  dispatch(kRange, kBytes, kValue);
  ASSERT_EQ(gpu::out_stats().held, 1u);
  // The replay notes the dispatch's write: the pages are no longer valid
  // copies of the pool, but their mirror bytes are the newest.
  const gpu::MirrorStats before = gpu::mirror_stats();
  EXPECT_TRUE(gpu::note_gpu_write(kRange, kBytes, 0));
  EXPECT_EQ(gpu::mirror_stats().writes[0][0] - before.writes[0][0], 1) << "one storage write";
  EXPECT_EQ(gpu::mirror_stats().writes[0][1] - before.writes[0][1], 4) << "of four pages";
  const gpu::BufRef r = gpu::resolve_read(kRange, kBytes, 2);
  const gpu::MirrorSpan span = gpu::mirror_span(kRange, kBytes);
  ASSERT_EQ(r.buffer, span.buffer) << "bound from the mirror";
  EXPECT_TRUE(span.servable);
  EXPECT_EQ(gpu::mirror_stats().binds[2][0] - before.binds[2][0], 1);
  bool served = false;
  uint64_t copied = ~0ull;
  job([&](gpu::Frame& f) {
    gpu::mirror_begin_submit(f, true);
    served = gpu::mirror_fill(f.cmd, kRange, kBytes, &copied);
  });
  EXPECT_TRUE(served);
  EXPECT_EQ(copied, 0u) << "the pool's stale bytes stay out of the mirror";
  const std::vector<uint8_t> bytes = read_back(span.buffer, span.offset, kBytes);
  uint32_t first = 0, last = 0;
  std::memcpy(&first, bytes.data(), 4);
  std::memcpy(&last, bytes.data() + kBytes - 4, 4);
  EXPECT_EQ(first, kValue);
  EXPECT_EQ(last, kValue);
}

TEST_F(PoolOut, EntriesMergeByRangeAndExactRangesAnswerTheirCopy) {
  start_out(false);
  arm(kRange, kBytes);
  job([&](gpu::Frame& f) {
    gpu::mirror_begin_submit(f, true);
    const gpu::MirrorSpan span = gpu::mirror_span(kRange, kBytes);
    const gpu::BufRef dst = gpu::resolve_buffer(kRange, kBytes);
    EXPECT_FALSE(gpu::out_add(kRange, kBytes, span.buffer, span.offset, dst));
    EXPECT_TRUE(gpu::out_add(kRange, kBytes, span.buffer, span.offset, dst)) << "the same range again";
    EXPECT_FALSE(gpu::out_add(kRange, 4096, span.buffer, span.offset, dst)) << "a range inside it is its own";
    EXPECT_FALSE(gpu::out_add(kRange, 0, span.buffer, span.offset, dst));
    gpu::BufRef uncovered = dst;
    uncovered.covered = false;
    EXPECT_FALSE(gpu::out_add(kRange + kBytes, 64, span.buffer, span.offset, uncovered));
    EXPECT_EQ(gpu::out_stats().entries, 2u);
    const gpu::OutExact e = gpu::out_exact(kRange, kBytes);
    EXPECT_EQ(e.buffer, span.buffer);
    EXPECT_EQ(e.offset, span.offset);
    EXPECT_EQ(gpu::out_exact(kRange, 64).buffer, VK_NULL_HANDLE);
    // Flushing everything copies both and leaves nothing to copy.
    EXPECT_EQ(gpu::out_flush(f.cmd, 0, ~0ull, 11), kBytes + 4096);
    EXPECT_FALSE(gpu::out_any());
  });
}

TEST(OutReasons, NamesInTheLogWithUnknownReasonsAsReaders) {
  const std::pair<int, const char*> cases[] = {
      {0, "reader"}, {1, "submit end"}, {4, "draw vertex/index/uniform"}, {11, "other"}, {12, "reader"}, {-1, "reader"}};
  for (const auto& [reason, name] : cases) EXPECT_STREQ(gpu::detail::out_reason_name(reason), name) << reason;
}

}  // namespace
}  // namespace poolstest
