// Recording splits: the upscaler ends the job's command buffer mid-way,
// its first part goes to the queue at once signalling the upscaler's
// semaphore, and the job goes on in a spare command buffer of the slot
// whose submission waits for the upscaler's other semaphore.
#include <cstdio>
#include <mutex>

#include "core/ftrace.h"
#include "core/hitch.h"
#include "core/gauge.h"
#include "core/log.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/splitter.h"
#include "nvn/gpu/upper_calls.h"

namespace zolt::gfx {
namespace {
// The recording splitter the temporal upscaler calls, one per process.
std::mutex g_splitter_mu;
// Guarded by g_splitter_mu. It is replaced and read only as a whole, so a reader never sees half
// of an old splitter and half of a new one.
RecordingSplitter g_splitter;
}  // namespace

void temporal_set_splitter(const RecordingSplitter& splitter) {
  std::lock_guard hold(g_splitter_mu);
  g_splitter = splitter;
}

// Returns a copy made under the lock, so the caller uses it without holding the mutex. A copy
// taken before a replacement stays the old splitter.
RecordingSplitter temporal_splitter() {
  std::lock_guard hold(g_splitter_mu);
  return g_splitter;
}

}  // namespace zolt::gfx

namespace zolt::nvn::gpu {
namespace {

constexpr const char* kSplitTag = "nvn.gpu";
// Indexed by the number given to refuse(), in step with g_refusal_said: a new reason needs an
// element in both arrays.
constexpr const char* kReasons[3] = {"not the command buffer being recorded", "a submission that signals nothing",
                                     "a query is open in it"};
// Once per process.
std::atomic<bool> g_refusal_said[3];

// Each field is atomic by itself, not the set, so a report made during a split can mix values of
// two splits. result is 1 from the hand-over until submit_part stores the outcome: 0 for
// VK_SUCCESS, a negative VkResult for a failure.
struct SplitStats {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> serial{0};
  std::atomic<uint64_t> signal_value{0};
  std::atomic<uint64_t> handed_ns{0};
  std::atomic<int32_t> result{1};
} g_split;

// Always returns false, so that a caller can refuse and return in one statement. The exchange lets
// one caller per reason log, even if several arrive together.
bool refuse(int reason) {
  if (!g_refusal_said[reason].exchange(true))
    logf(LogLevel::info, kSplitTag, "recording split refused (%s): the upscaler leaves this frame alone (logged once)",
         kReasons[reason]);
  return false;
}

void host_signal_other(Gpu& g, VkSemaphore semaphore, uint64_t value) {
  VkSemaphoreSignalInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  info.semaphore = semaphore;
  info.value = value;
  g.device->note_result(vkSignalSemaphore(g.device->device, &info), "vkSignalSemaphore (NVN split)");
}

}  // namespace

// Submits an already ended command buffer, on the worker or on the caller's thread. on_worker only
// keeps the worker's time out of the hitch phases. When the submission does not succeed, the host
// brings the semaphore to value instead of the GPU.
void submit_part(Gpu& g, VkCommandBuffer cmd, const std::vector<VkSemaphoreSubmitInfo>& waits, VkSemaphore signal,
                 uint64_t value, bool on_worker) {
  // Starts as lost, so that a device already lost skips the submission and still reaches the host
  // signal at the end.
  VkResult r = VK_ERROR_DEVICE_LOST;
  if (!device_lost(g)) {
    VkCommandBufferSubmitInfo cb{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cb.commandBuffer = cmd;
    VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    sig.semaphore = signal;
    sig.value = value;
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 info{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    info.waitSemaphoreInfoCount = static_cast<uint32_t>(waits.size());
    info.pWaitSemaphoreInfos = waits.data();
    info.commandBufferInfoCount = 1;
    info.pCommandBufferInfos = &cb;
    info.signalSemaphoreInfoCount = 1;
    info.pSignalSemaphoreInfos = &sig;
    const uint64_t t0 = hitch_ticks();
    {
      std::lock_guard hold(g.device->queue_mutex);
      if (!on_worker) hitch_phase_add(kHitchLockWaits, hitch_ticks() - t0);
      r = vkQueueSubmit2(g.device->queue, 1, &info, VK_NULL_HANDLE);
    }
    // Measured from the same t0 as the lock wait, so the submit phase includes the time spent
    // waiting for queue_mutex.
    if (!on_worker) hitch_phase_add(kHitchSubmit, hitch_ticks() - t0);
  }
  g_split.result.store(device_lost(g) ? -4 : static_cast<int32_t>(r));
  if (r == VK_SUCCESS) return;
  if (!device_lost(g)) {
    g.device->note_result(r, "vkQueueSubmit2 (NVN split)");
    logf(LogLevel::error, kSplitTag, "vkQueueSubmit2 of a split submission's first part failed (%d)", static_cast<int>(r));
  }
  // The upscaler must not wait for ever for a part that never ran, nor
  // when this submission is where the device turned out lost.
  host_signal_other(g, signal, value);
}

// The half of a split that can refuse. It reserves the spare command buffer in split_next, and
// split_recording does nothing without that reservation.
bool split_prepare(VkCommandBuffer cmd) {
  Gpu* gp = gpu_if();
  if (!gp || !on_render_thread() || device_lost(*gp)) return false;
  Gpu& g = *gp;
  if (!g.current_frame || cmd != g.current_frame->cmd) return refuse(0);
  if (!g.frame_signals) return refuse(1);
  // Vulkan wants a query begun and ended in the same command buffer, so an open one rules out a
  // split here.
  if (upper_calls().queries_open && upper_calls().queries_open()) return refuse(2);
  // A second call before the split keeps the reserved spare instead of using up another.
  if (g.split_next) return true;
  Slot& s = *g.current_frame->slot;
  // Spares are reused before new ones are made. With one spare allocated and spare_used at 1, a
  // second is allocated, taken at index 1, and spare_used becomes 2.
  if (s.spare_used >= s.spare_cmds.size()) {
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = s.pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer spare = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(g.device->device, &alloc, &spare) != VK_SUCCESS) {
      logf(LogLevel::error, kSplitTag, "recording split: no command buffer for the second part");
      return false;
    }
    vk_gauge_command_buffers().add();
    s.spare_cmds.push_back(spare);
  }
  g.split_next = s.spare_cmds[s.spare_used];
  ++s.spare_used;
  return true;
}

// Returns the command buffer to go on recording in. VK_NULL_HANDLE means nothing was changed and
// cmd is still being recorded.
VkCommandBuffer split_recording(VkCommandBuffer cmd, VkSemaphore signal, uint64_t signal_value, VkSemaphore wait,
                                uint64_t wait_value) {
  Gpu* gp = gpu_if();
  if (!gp || !gp->split_next || !gp->current_frame || cmd != gp->current_frame->cmd) return VK_NULL_HANDLE;
  Gpu& g = *gp;
  static const uint16_t zone = ft::zone_id("submit.split");
  ft::Scope scope(zone);
  const VkCommandBuffer spare = g.split_next;
  g.split_next = VK_NULL_HANDLE;
  vkEndCommandBuffer(cmd);

  // Earlier work has to reach the queue before this part. Releasing first keeps the worker from
  // holding a parked batch for a present while this part waits behind it in the job queue.
  if (g.worker) release_parked(g, g.recorded);
  flush_batch();

  Frame& frame = *g.current_frame;
  Slot& s = *frame.slot;
  std::vector<VkSemaphoreSubmitInfo> waits;
  // A wait already on the slot belongs to the part that ends here. If a first split left wait
  // value 7 and this one brings 9, this part waits for 7 and the rest for 9. Zero means no wait.
  if (s.wait_value != 0) {
    VkSemaphoreSubmitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    w.semaphore = s.wait_semaphore;
    w.value = s.wait_value;
    w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    waits.push_back(w);
  }

  g_split.count.fetch_add(1);
  g_split.serial.store(frame.serial);
  g_split.signal_value.store(signal_value);
  g_split.handed_ns.store(steady_ns());
  // Stored before the hand-over: the worker may finish at once, and a later store would overwrite
  // its result.
  g_split.result.store(1);

  if (g.worker) {
    g.worker->push([gp, cmd, waits, signal, signal_value] {
      static const uint16_t zone_worker = ft::zone_id("submit.worker.split");
      ft::Scope worker_scope(zone_worker);
      submit_part(*gp, cmd, waits, signal, signal_value, true);
    });
  } else {
    submit_part(g, cmd, waits, signal, signal_value, false);
  }
  g.counters.submits.fetch_add(1, std::memory_order_relaxed);

  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(spare, &begin);
  // Both must change: split_prepare compares against frame.cmd, while take_batch_for_present
  // collects current_cmd from the slot.
  frame.cmd = spare;
  s.current_cmd = spare;
  // Kept on the slot until its next submission. A non-zero value also makes take_batch_for_present
  // flush the batch instead of merging it into the present.
  s.wait_semaphore = wait;
  s.wait_value = wait_value;

  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    logf(LogLevel::info, kSplitTag, "recording split: submission %llu split (first part signals %llu, the rest waits for %llu)",
         static_cast<unsigned long long>(frame.serial), static_cast<unsigned long long>(signal_value),
         static_cast<unsigned long long>(wait_value));
  return spare;
}

// Returns false and leaves *out untouched until the first split has happened.
bool detail::split_report_line(std::string* out) {
  const uint64_t n = g_split.count.load();
  if (n == 0) return false;
  const double ago = static_cast<double>(steady_ns() - g_split.handed_ns.load()) / 1e6;
  char line[400];
  std::snprintf(line, sizeof line,
                "recording splits: %llu; the last split submission %llu, its first part (signals %llu) handed to the "
                "queue %.0f ms ago, result %d\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(g_split.serial.load()),
                static_cast<unsigned long long>(g_split.signal_value.load()), ago, g_split.result.load());
  *out = line;
  return true;
}

}  // namespace zolt::nvn::gpu
