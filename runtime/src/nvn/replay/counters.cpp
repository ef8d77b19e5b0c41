// Counter reports, barriers, fences, events, transform-feedback sections
// and debug labels. The console's counters are emulated: samples passed
// by an occlusion query, primitive counts on the CPU unless the window
// holds a draw whose size only the GPU knows.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/config.h"
#include "core/log.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pools.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/replay_state.h"
#include "nvn/shader_cache/record.h"

namespace zolt::nvn::replay {
namespace {

// The pools are used as rings: a running number modulo the size picks the slot, so the 257th
// occlusion query takes slot 0 again and replaces its old result.
constexpr uint32_t kOcclusionSlots = 256, kCounterSlots = 64, kXfbSlots = 256;
constexpr size_t kMaxCounterValues = 65536;
// Counter numbers as they arrive in the records. They select the branches in do_report_counter and
// do_reset_counter.
constexpr uint32_t kSamplesPassed = 1, kPrimitivesGenerated = 13, kXfbPrimitivesWritten = 14, kTimestamp = 0,
                   kTopTimestamp = 16;

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads cur_frame without a test, so callers have to check that a frame is open first.
VkCommandBuffer cmd() { return render_context().replay.cur_frame->cmd; }

// Keeps the last value reported per address. When the map has passed its limit, a new address
// empties it as a whole; an address already present is just updated and clears nothing.
void remember(uint64_t address, uint64_t value) {
  RenderContext& rc = render_context();
  if (rc.replay.counter_values.size() > kMaxCounterValues && !rc.replay.counter_values.count(address))
    rc.replay.counter_values.clear();
  rc.replay.counter_values[address] = value;
}

// Writes the 16-byte report: the value in the first 8 bytes, the timestamp in the last 8. A zero
// address means there is nowhere to report to.
void report(uint64_t address, uint64_t value, uint64_t stamp) {
  if (address == 0) return;
  remember(address, value);
  const uint64_t record[2] = {value, stamp};
  do_write_memory(address, record, 16);
}

// Used when the GPU will supply the value. The CPU side remembers all ones, a marker that the
// number is not known yet, while memory gets 0 and the timestamp until the query result is copied
// over it. Callers rule out a zero address.
void report_pending(uint64_t address, uint64_t stamp) {
  remember(address, ~0ull);
  const uint64_t record[2] = {0, stamp};
  do_write_memory(address, record, 16);
}

// The query's result over the pending record, when a pool buffer holds it.
bool copy_result(VkQueryPool pool, int32_t slot, uint64_t address) {
  const gpu::BufRef to = gpu::resolve_buffer(address, 16);
  // A negative slot means no query has ended for this counter, so the pending record stands as
  // written.
  if (!to.buffer || !to.covered || slot < 0) return false;
  // Vulkan requires an 8-byte aligned destination offset for 64-bit results. The test is on the
  // offset in the buffer, not on the guest address.
  if (to.offset % 8 != 0) {
    log_once("report-align", "a counter report at an address not 8-byte aligned gets no GPU result");
    return false;
  }
  // The WAIT flag makes the GPU hold the copy until the result is available, so the CPU never
  // blocks here. The command is not allowed inside a render pass, so callers end the pass first.
  vkCmdCopyQueryPoolResults(cmd(), pool, static_cast<uint32_t>(slot), 1, to.buffer, to.offset, 16,
                            VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
  if (gpu::pool_copy_on()) gpu_wrote(address, 16, 5);
  gpu::memory_barrier(cmd());
  return true;
}

// Gives a null handle both when no device is installed and when creation fails; stats matters only
// for pipeline-statistics pools and is 0 for the others.
VkQueryPool make_pool(VkQueryType type, uint32_t count, VkQueryPipelineStatisticFlags stats) {
  if (!gpu::installed()) return VK_NULL_HANDLE;
  VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = type;
  info.queryCount = count;
  info.pipelineStatistics = stats;
  VkQueryPool pool = VK_NULL_HANDLE;
  if (vkCreateQueryPool(gpu::vkdev(), &info, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
  return pool;
}

bool occlusion_pool() {
  RenderContext& rc = render_context();
  // The tried flag is set before the attempt, so a device without support is asked once and not
  // again on each report.
  if (!rc.replay.occlusion_pool && !rc.replay.occlusion_pool_tried) {
    rc.replay.occlusion_pool_tried = true;
    if (gpu::installed() && gpu::device()->occlusion_query)
      rc.replay.occlusion_pool = make_pool(VK_QUERY_TYPE_OCCLUSION, kOcclusionSlots, 0);
  }
  return rc.replay.occlusion_pool != VK_NULL_HANDLE;
}

bool counter_pool(uint32_t counter) {
  // Index 0 holds primitives generated and index 1 feedback primitives written; the same order is
  // used for ended_by_submit.
  CounterQuery& q = render_context().replay.counter_queries[counter == kPrimitivesGenerated ? 0 : 1];
  if (!q.pool && !q.tried) {
    q.tried = true;
    if (gpu::installed()) {
      const gfx::Device& d = *gpu::device();
      // Just one statistic is enabled, so a slot yields a single 64-bit value, which fits in front
      // of the timestamp in the report.
      if (counter == kPrimitivesGenerated && d.pipeline_statistics)
        q.pool = make_pool(VK_QUERY_TYPE_PIPELINE_STATISTICS, kCounterSlots,
                           VK_QUERY_PIPELINE_STATISTIC_INPUT_ASSEMBLY_PRIMITIVES_BIT);
      if (counter == kXfbPrimitivesWritten && d.transform_feedback && d.transform_feedback_queries)
        q.pool = make_pool(VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT, kCounterSlots, 0);
    }
  }
  return q.pool != VK_NULL_HANDLE;
}

// The end command must match the one start_counter_query used: the feedback query is indexed by
// stream, here stream 0. It leaves q.active alone, so the caller has to clear it.
void end_counter_query(uint32_t counter, CounterQuery& q) {
  if (counter == kPrimitivesGenerated)
    vkCmdEndQuery(cmd(), q.pool, static_cast<uint32_t>(q.active));
  else
    vkCmdEndQueryIndexedEXT(cmd(), q.pool, static_cast<uint32_t>(q.active), 0);
}

// Moves the running query to occlusion_last, where a report finds its slot. With none running it
// changes nothing, so a second report without a reset reuses the previous slot.
void end_occlusion() {
  RenderContext& rc = render_context();
  if (rc.replay.occlusion_active < 0) return;
  vkCmdEndQuery(cmd(), rc.replay.occlusion_pool, static_cast<uint32_t>(rc.replay.occlusion_active));
  rc.replay.occlusion_last = rc.replay.occlusion_active;
  rc.replay.occlusion_active = -1;
}

// Whether a draw the CPU cannot count comes before the counter's next
// report or reset in the rest of the list.
bool window_needs_gpu(uint32_t counter, const uint8_t* at, const uint8_t* end) {
  // Walks the records that follow, header by header. A length shorter than a header or longer than
  // what remains stops the walk, which prevents an endless loop on length 0 and reads past the
  // end.
  while (at && end && static_cast<size_t>(end - at) >= sizeof(gpu::RecordHeader)) {
    const auto h = load<gpu::RecordHeader>(at);
    if (h.length < sizeof(gpu::RecordHeader) || h.length > static_cast<size_t>(end - at)) return false;
    const auto op = static_cast<gpu::Op>(h.op);
    if (op == gpu::Op::DrawIndirect || op == gpu::Op::DrawXfb) return true;
    // The next report or reset of the same counter closes the window. Draws after it do not matter
    // for this decision, and records of other counters are passed over.
    if ((op == gpu::Op::ReportCounter || op == gpu::Op::ResetCounter) && h.length >= 12 &&
        load<uint32_t>(at + sizeof(gpu::RecordHeader)) == counter)
      return false;
    at += h.length;
  }
  return false;
}

void start_counter_query(uint32_t counter) {
  // Without a pool no query starts, and the later report falls back to the CPU count.
  if (!counter_pool(counter)) return;
  static bool logged[2] = {};
  const int index = counter == kPrimitivesGenerated ? 0 : 1;
  if (!logged[index]) {
    logged[index] = true;
    logf(LogLevel::info, "nvn.replay",
         "replay: primitive counter %u counted by a GPU query (first): its window holds an indirect or feedback draw",
         counter);
  }
  CounterQuery& q = render_context().replay.counter_queries[index];
  // vkCmdResetQueryPool is not allowed inside a render pass. A query begun outside a pass must
  // also end outside one, which is why the report ends the pass as well.
  end_pass(false, replay::PassEnd::Other);
  // The slot wraps at 64: when q.next is 64, slot 0 is reset and used again.
  const uint32_t slot = q.next % kCounterSlots;
  q.next += 1;
  vkCmdResetQueryPool(cmd(), q.pool, slot, 1);
  if (counter == kPrimitivesGenerated)
    vkCmdBeginQuery(cmd(), q.pool, slot, 0);
  else
    vkCmdBeginQueryIndexedEXT(cmd(), q.pool, slot, 0, 0);
  q.active = static_cast<int32_t>(slot);
  q.last = -1;
  render_context().replay.ended_by_submit[index] = false;
}

// Three cases: a running query is ended here, a query that close_queries ended is picked up
// through q.last, and with neither the CPU count is reported at once.
void report_primitives(uint32_t counter, uint64_t address, uint64_t stamp) {
  RenderContext& rc = render_context();
  const int index = counter == kPrimitivesGenerated ? 0 : 1;
  CounterQuery& q = rc.replay.counter_queries[index];
  // True when the window was cut off by the end of a submission. The flag is cleared on the next
  // line, so it serves a single report.
  const bool carried = rc.replay.ended_by_submit[index] && q.last >= 0;
  rc.replay.ended_by_submit[index] = false;
  const uint64_t cpu = counter == kPrimitivesGenerated ? rc.replay.prims_generated : rc.replay.xfb_prims_written;
  if (q.active >= 0) {
    end_pass(false, replay::PassEnd::Other);
    end_counter_query(counter, q);
    q.last = q.active;
    q.active = -1;
  } else if (!carried) {
    // No GPU query covered this window, so the value is known now and the open pass can stay open.
    report(address, cpu, stamp);
    return;
  }
  // A query ended here, or by the end of the submission its window began in.
  if (address == 0) return;
  end_pass(false, replay::PassEnd::Other);
  // The pending record goes first, since the query copy has to land on top of its zero.
  report_pending(address, stamp);
  // A transform-feedback query returns two 64-bit values, primitives written and primitives
  // needed. The second lands on the timestamp at address + 8, so the timestamp is written again
  // after the copy.
  if (copy_result(q.pool, q.last, address) && counter == kXfbPrimitivesWritten) do_write_memory(address + 8, &stamp, 8);
}

std::unordered_set<std::string>& xfb_logged() {
  static std::unordered_set<std::string> logged;
  return logged;
}

}  // namespace

void do_report_counter(const uint8_t* payload) {
  RenderContext& rc = render_context();
  // Taken before anything else, so the reported time does not include the work of ending passes
  // and queries.
  const uint64_t stamp = gpu::timestamp_ns();
  const auto r = load<gpu::rec::ValueAddress>(payload);
  if (!rc.replay.cur_frame) return;
  switch (r.value) {
    case kSamplesPassed:
      // Without an occlusion pool the case breaks out to the fallback at the end, which reports 1.
      if (occlusion_pool()) {
        // The pass is ended first because the query was begun outside one in do_reset_counter.
        end_pass(false, replay::PassEnd::Query);
        end_occlusion();
        if (r.address == 0) return;
        report_pending(r.address, stamp);
        copy_result(rc.replay.occlusion_pool, rc.replay.occlusion_last, r.address);
        return;
      }
      break;
    case kPrimitivesGenerated:
    case kXfbPrimitivesWritten:
      report_primitives(r.value, r.address, stamp);
      return;
    case kTimestamp:
    case kTopTimestamp:
      // A timestamp report has no count: the value is 0 and the time sits in the second half of
      // the record.
      report(r.address, 0, stamp);
      return;
    default:
      break;
  }
  gpu::note_unsupported(
      "statistics counters other than samples passed, primitives generated and feedback primitives written are "
      "reported as non-zero");
  report(r.address, 1, stamp);
}

void do_report_value(const uint8_t* payload) {
  const uint64_t stamp = gpu::timestamp_ns();
  const auto r = load<gpu::rec::ValueAddress>(payload);
  if (render_context().replay.cur_frame) report(r.address, r.value, stamp);
}

// Starts a new counting window. rest and end bound the records after this one, which are searched
// to decide whether a primitive counter needs a GPU query. The samples counter starts its query
// without that search.
void do_reset_counter(const uint8_t* payload, const uint8_t* rest, const uint8_t* end) {
  RenderContext& rc = render_context();
  const uint32_t counter = load<uint32_t>(payload);
  if (!rc.replay.cur_frame) return;
  if (counter == kSamplesPassed) {
    if (!occlusion_pool()) return;
    end_pass(false, replay::PassEnd::Query);
    // A query still running was never reported. It is ended so that another can begin, and its
    // result is dropped, as occlusion_last becomes -1 below.
    if (rc.replay.occlusion_active >= 0)
      vkCmdEndQuery(cmd(), rc.replay.occlusion_pool, static_cast<uint32_t>(rc.replay.occlusion_active));
    const uint32_t slot = rc.replay.occlusion_next_slot % kOcclusionSlots;
    rc.replay.occlusion_next_slot += 1;
    // Vulkan requires a query slot to be reset before it is begun again, and that reset has to
    // stay outside a render pass.
    vkCmdResetQueryPool(cmd(), rc.replay.occlusion_pool, slot, 1);
    // With the precise flag the result is the exact sample count. Without it Vulkan promises only
    // zero or non-zero.
    const bool precise = gpu::installed() && gpu::device()->occlusion_query_precise;
    vkCmdBeginQuery(cmd(), rc.replay.occlusion_pool, slot, precise ? VK_QUERY_CONTROL_PRECISE_BIT : 0);
    rc.replay.occlusion_last = -1;
    rc.replay.occlusion_active = static_cast<int32_t>(slot);
    return;
  }
  if (counter != kPrimitivesGenerated && counter != kXfbPrimitivesWritten) return;
  (counter == kPrimitivesGenerated ? rc.replay.prims_generated : rc.replay.xfb_prims_written) = 0;
  CounterQuery& q = rc.replay.counter_queries[counter == kPrimitivesGenerated ? 0 : 1];
  // Ends a query left from a window that was reset without a report; its result is not kept.
  if (q.active >= 0) {
    end_pass(false, replay::PassEnd::Other);
    end_counter_query(counter, q);
    q.active = -1;
  }
  q.last = -1;
  rc.replay.ended_by_submit[counter == kPrimitivesGenerated ? 0 : 1] = false;
  // Comes last, after the old state is cleared, because start_counter_query sets q.active itself.
  if (window_needs_gpu(counter, rest, end)) start_counter_query(counter);
}

void do_barrier() {
  RenderContext& rc = render_context();
  // The setting is looked up once and then kept, so a change while running has no effect as long
  // as lazy_barriers_read stays set.
  if (!rc.replay.lazy_barriers_read) {
    rc.replay.lazy_barriers = setting(keys::kNvnLazyBarriers);
    rc.replay.lazy_barriers_read = true;
  }
  // In lazy mode a barrier inside an open pass does not split it. It is put off by asking for a
  // full barrier at the next pass end, and the pass goes on. Outside a pass, or with
  // pass_full_barrier set, the barrier is recorded now.
  if (rc.replay.lazy_barriers && rc.replay.pass.open && !rc.replay.pass_full_barrier) {
    rc.replay.full_barrier_next_end = true;
    rc.replay.barriers_kept_open += 1;
    return;
  }
  end_pass(false, replay::PassEnd::Barrier);
  if (rc.replay.cur_frame) gpu::memory_barrier(cmd());
}

void do_fence_sync(const uint8_t* payload) {
  RenderContext& rc = render_context();
  auto* obj = reinterpret_cast<gpu::Obj*>(load<uint64_t>(payload));
  if (!obj || obj->kind != static_cast<int32_t>(gpu::Kind::sync) || !rc.replay.cur_frame) return;
  auto* sync = static_cast<gpu::Sync*>(obj);
  // The serial is stored before the fenced flag, both with release order, so a thread that reads
  // fenced as 1 with acquire also sees this serial. Swapping the two would let it see an older
  // one.
  sync->serial.store(rc.replay.cur_frame->serial, std::memory_order_release);
  sync->fenced.store(1, std::memory_order_release);
}

void do_signal_event(const uint8_t* payload) {
  RenderContext& rc = render_context();
  const auto r = load<gpu::rec::SignalEvent>(payload);
  auto* obj = reinterpret_cast<gpu::Obj*>(r.event);
  if (!obj || obj->kind != static_cast<int32_t>(gpu::Kind::event) || !rc.replay.cur_frame) return;
  auto* e = static_cast<gpu::Event*>(obj);
  const gpu::MemoryPool* pool = e->pool.get();
  if (!pool || pool->storage == 0 || pool->finalized.load(std::memory_order_acquire)) return;
  // Written as a subtraction so that offset + 4 cannot overflow. In a pool of 4096 bytes, offset
  // 4092 leaves 4 and passes, while 4093 leaves 3 and is turned away.
  if (e->offset > pool->size || pool->size - e->offset < 4) return;
  // The cache is keyed by the event's address. The reference stored with a new entry ties the
  // event to it, so that the key does not outlive its object.
  std::unique_ptr<EventCache>& slot = rc.replay.events[e];
  if (!slot) {
    slot = std::make_unique<EventCache>();
    slot->hold = gpu::Ref<gpu::Event>::share(e);
  }
  EventCache& c = *slot;
  uint32_t value = r.value;
  // Any mode other than 0 adds to the current value. If the cache holds 5 from serial 12 and the
  // GPU has completed 11, adding 1 gives 6 without looking at memory, which may still hold the
  // older word.
  if (r.mode != 0) {
    // The cached value stands until its write has landed; after that the
    // guest's word is the truth (the CPU may have signalled meanwhile).
    const bool pending = c.cached.load(std::memory_order_acquire) && c.serial > gpu::poll_completed();
    uint32_t current;
    if (pending) {
      current = c.value.load(std::memory_order_acquire);
    } else {
      std::memcpy(&current, reinterpret_cast<const void*>(pool->storage + e->offset), 4);
    }
    // Unsigned addition, so a sum past 32 bits wraps around.
    value += current;
  }
  // The value is published before the cached flag, so a reader that sees the flag set for the
  // first time also sees a value.
  c.value.store(value, std::memory_order_release);
  c.cached.store(1, std::memory_order_release);
  c.serial = rc.replay.cur_frame->serial;
  // The guest's word changes through a GPU-ordered write at the pool's GPU address, whereas the
  // read above went through the CPU view of the same storage.
  do_write_memory(pool->gpu_address + e->offset, &value, 4);
}

void do_xfb_section(uint16_t op, const uint8_t* payload) {
  RenderContext& rc = render_context();
  const auto r = load<gpu::rec::Xfb>(payload);
  const char* name = gpu::op_name(static_cast<gpu::Op>(op));
  const shader_cache::ShaderInfo* vs = rc.guest.stage_shaders[0];
  const std::string vs_key = vs ? vs->key : std::string("-");
  // Logged once for each pair of operation name and vertex shader key, as the insert succeeds only
  // the first time.
  if (xfb_logged().insert(std::string(name) + vs_key).second) {
    logf(LogLevel::info, "nvn.xfb", "%s control %llx vs %s xfb buffer0 %llx/%llu", name,
         static_cast<unsigned long long>(r.control), vs_key.c_str(),
         static_cast<unsigned long long>(rc.guest.xfb_buffers[0].address),
         static_cast<unsigned long long>(rc.guest.xfb_buffers[0].size));
  }
  if (rc.replay.tracing)
    logf(LogLevel::info, "nvn.trace", "%s control %llx", name, static_cast<unsigned long long>(r.control));
  if (!rc.replay.facts.transform_feedback) {
    gpu::note_unsupported("transform feedback (the device has no VK_EXT_transform_feedback)");
    return;
  }
  const auto o = static_cast<gpu::Op>(op);
  if (o != gpu::Op::BeginXfb && o != gpu::Op::EndXfb) return;
  // A section still capturing is ended on Begin as well as on End. The end command stores the
  // position reached in the counter buffer, 16 bytes per slot, so slot 3 writes at offset 48; the
  // slot is then marked as holding a valid count.
  if (rc.replay.xfb_active && rc.replay.cur_frame) {
    const VkBuffer counter = rc.replay.xfb_counter_buffer.buffer;
    const VkDeviceSize offset = rc.replay.xfb_counter_slot * 16ull;
    vkCmdEndTransformFeedbackEXT(cmd(), 0, 1, &counter, &offset);
    rc.replay.xfb_active = false;
    rc.replay.xfb_counter_valid[rc.replay.xfb_counter_slot % kXfbSlots] = 1;
  }
  // The pipeline key holds whether the draw writes transform feedback.
  if (rc.replay.xfb_enabled) rc.replay.draw_dirty |= 1;
  // Cleared for both operations; Begin switches it on again below once its slot is chosen.
  rc.replay.xfb_enabled = false;
  rc.replay.xfb_paused = false;
  if (o == gpu::Op::EndXfb) return;
  auto it = rc.replay.xfb_slots.find(r.control);
  if (it == rc.replay.xfb_slots.end()) {
    // When the 256 slots are used up, the whole mapping is dropped and numbering starts again at
    // 0. Controls seen before then get a new slot at their next Begin.
    if (rc.replay.xfb_slots_used >= kXfbSlots) {
      rc.replay.xfb_slots.clear();
      rc.replay.xfb_slots_used = 0;
    }
    it = rc.replay.xfb_slots.emplace(r.control, rc.replay.xfb_slots_used++).first;
  }
  rc.replay.xfb_counter_slot = it->second;
  // Begin starts a fresh capture, so a count left in this slot by an earlier section must not be
  // taken as the position to continue from.
  rc.replay.xfb_counter_valid[it->second % kXfbSlots] = 0;
  rc.replay.xfb_enabled = true;
  rc.replay.draw_dirty |= 1;
  rc.replay.xfb_paused = false;
}

void do_push_debug_group(const uint8_t* payload, uint32_t length) {
  RenderContext& rc = render_context();
  if (!rc.replay.cur_frame || !rc.replay.facts.debug_utils || !vkCmdBeginDebugUtilsLabelEXT) return;
  // The text ends at its NUL or at the record's end, whichever comes first.
  const size_t room = length > 16 ? length - 16 : 0;
  const char* text = reinterpret_cast<const char*>(payload + sizeof(gpu::rec::PushDebugGroup));
  // strnlen stops at the room left, and the copy into a string adds the NUL that Vulkan needs,
  // which the record's text may lack.
  const std::string label(text, strnlen(text, room));
  VkDebugUtilsLabelEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
  info.pLabelName = label.c_str();
  vkCmdBeginDebugUtilsLabelEXT(cmd(), &info);
  rc.replay.label_depth += 1;
}

void do_pop_debug_group() {
  RenderContext& rc = render_context();
  // The depth test ignores a pop without a recorded push, including one whose push was skipped, so
  // labels begun elsewhere are not closed by mistake.
  if (!rc.replay.cur_frame || rc.replay.label_depth <= 0 || !vkCmdEndDebugUtilsLabelEXT) return;
  vkCmdEndDebugUtilsLabelEXT(cmd());
  rc.replay.label_depth -= 1;
}

// Called with the command buffer being finished, because Vulkan requires a query to begin and end
// in the same one. After this no query of these three counters is active.
void close_queries(VkCommandBuffer command_buffer) {
  RenderContext& rc = render_context();
  // An ended query stays the counter's last, so that a window reported in
  // a later submission still gets its result.
  if (rc.replay.occlusion_active >= 0) {
    vkCmdEndQuery(command_buffer, rc.replay.occlusion_pool, static_cast<uint32_t>(rc.replay.occlusion_active));
    rc.replay.occlusion_last = rc.replay.occlusion_active;
    rc.replay.occlusion_active = -1;
  }
  CounterQuery& generated = rc.replay.counter_queries[0];
  if (generated.active >= 0) {
    vkCmdEndQuery(command_buffer, generated.pool, static_cast<uint32_t>(generated.active));
    generated.last = generated.active;
    generated.active = -1;
    // Tells report_primitives that q.last holds a result still to be reported. The occlusion query
    // needs no such flag, since its report reads occlusion_last directly.
    rc.replay.ended_by_submit[0] = true;
  }
  CounterQuery& written = rc.replay.counter_queries[1];
  if (written.active >= 0) {
    vkCmdEndQueryIndexedEXT(command_buffer, written.pool, static_cast<uint32_t>(written.active), 0);
    written.last = written.active;
    written.active = -1;
    rc.replay.ended_by_submit[1] = true;
  }
}

void counters_shutdown() {
  RenderContext& rc = render_context();
  // Dropping the entries also releases the event references they hold.
  rc.replay.events.clear();
  rc.replay.ended_by_submit[0] = rc.replay.ended_by_submit[1] = false;
  // With the slot numbers back at 0 and occlusion_last at -1, a report before the next reset
  // copies no old result.
  rc.replay.occlusion_next_slot = 0;
  rc.replay.occlusion_last = -1;
  rc.replay.xfb_slots_used = 0;
}

}  // namespace zolt::nvn::replay
