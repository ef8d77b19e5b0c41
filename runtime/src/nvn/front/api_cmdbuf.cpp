/*
 * Implements the nvnCommandBuffer entry points over a CommandBuffer object that is looked up from
 * the guest's block on each call. Command and control memory are handled as sizes and used counts,
 * while the recorded commands themselves go into a CmdList. Begin opens a list and snapshots the
 * position in command memory; End closes it, picks the address span it stands for and registers it
 * for a handle. That handle can then be called from, or copied into, another list. State is
 * changed under the buffer's mutex, and the getters read without it.
 */
#include "nvn/front/api_cmdbuf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "core/gauge.h"
#include "core/log.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/front/command_buffer.h"
#include "nvn/front/families.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/front/thunk.h"

namespace zolt::nvn::front {
namespace {

using gpu::CmdList;
using front::CommandBuffer;
using gpu::Op;
using gpu::Ref;

// Lower bound of the window choose_span cycles through, so a buffer with little or no command
// memory still gets 1 MiB of substitute addresses.
constexpr uint64_t kMinSubstituteSpan = 0x100000;
// Each buffer's substitute window; spans never leave it, so the windows of
// two buffers never meet.
constexpr uint64_t kWindowBytes = 1ull << 36;

GaugeCounter g_command_buffers("nvn.command_buffers");
GaugeCounter g_command_memory("nvn.command_memory.bytes");
// Numbers the substitute windows; a buffer draws one number the first time it needs a substitute
// span.
std::atomic<uint64_t> g_overflow_serial{0};
// One bit per recording mode already logged, shared by all buffers.
std::atomic<uint32_t> g_modes_seen{0};

CommandBuffer* buffer_of(const NVNcommandBuffer* cmd) { return gpu::live<CommandBuffer>(cmd); }

// A setter: stores `value` under the buffer's mutex.
template <class Field, class Value>
void store(NVNcommandBuffer* cmd, Field CommandBuffer::*field, Value value) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  std::lock_guard lock(b->mutex);
  b->*field = static_cast<Field>(value);
}

// A getter: reads without the mutex, as the game reads its own buffer; 0
// for a block that holds no command buffer.
template <class Result, class Field>
Result read(const NVNcommandBuffer* cmd, Field CommandBuffer::*field) {
  const CommandBuffer* b = buffer_of(cmd);
  return b ? static_cast<Result>(b->*field) : Result{};
}

// The subtraction is unsigned, so a used count above the size would wrap to a huge value; that
// case reports 0. Size 0x100 with 0x40 used gives 0xC0, with 0x120 used it gives 0.
int64_t free_bytes(const NVNcommandBuffer* cmd, uint64_t CommandBuffer::*size, uint64_t CommandBuffer::*used) {
  const CommandBuffer* b = buffer_of(cmd);
  return b && b->*used <= b->*size ? static_cast<int64_t>(b->*size - b->*used) : 0;
}

// Takes a buffer and its listed blocks back out of the gauges. AddCommandMemory already subtracts
// a block it drops from the list, so every block is subtracted once. The callers hold the buffer's
// mutex.
void forget_blocks(const CommandBuffer* b) {
  g_command_buffers.sub();
  for (const front::CommandBuffer::Block& block : b->blocks) g_command_memory.sub(static_cast<int64_t>(block.size));
}

// The span of command memory the ended list stands for; the mutex is held.
void choose_span(CommandBuffer* b, CmdList* list) {
  // A list that was charged nothing still counts as one byte, so its span is never empty.
  const uint64_t c = std::max<uint64_t>(list->charged, 1);
  uint64_t begin = 0, end = 0;
  // No usable real address: recording began without command memory or in fallback, fallback is on
  // now, or the current block has base 0. The span then comes from the buffer's substitute window.
  if (b->rec_overflow || b->cmd_fallback || b->cmd_base == 0) {
    const uint64_t w = std::min(std::max(b->cmd_size, kMinSubstituteSpan), kWindowBytes);
    const uint64_t n = std::min(w, c);
    if (b->overflow_base == 0) {
      // The shift must match kWindowBytes (1 << 36), or neighbouring windows would overlap. A base
      // of 0 means that no window has been taken yet, so a buffer keeps its first one.
      b->overflow_base = gpu::kSubstituteBase | (g_overflow_serial.fetch_add(1, std::memory_order_relaxed) << 36);
    }
    // Spans are handed out in sequence and start over when the next one would not fit. With w =
    // 0x100000, offset 0xFFE00 and n = 0x300, the sum 0x100100 is past the end, so the span begins
    // at offset 0 again. Since n is at most w, it fits after the reset.
    if (b->overflow_offset + n > w) b->overflow_offset = 0;
    begin = b->overflow_base + b->overflow_offset;
    end = begin + n;
    b->overflow_offset += n;
  } else if (b->rec_adds == b->cmd_adds) {
    // No block was added while recording, so the list lies between the begin position and the
    // current used mark. The minimum of one byte covers a list that used no command memory.
    begin = b->rec_begin;
    end = std::max(b->cmd_base + b->cmd_used, begin + 1);
  } else if (b->rec_begin < b->rec_block_end) {
    // Memory was added in mid-recording, so the span is the rest of the block where the list
    // began. With base 0x1000, size 0x100 and 0x40 used at begin, it is 0x1040 to 0x1100, and what
    // went into later blocks is not part of it.
    begin = b->rec_begin;
    end = b->rec_block_end;
  } else {
    // The first block was already full at begin, so the span is taken from the start of the
    // current block.
    begin = b->cmd_base;
    end = std::max(b->cmd_base + b->cmd_used, begin + 1);
  }
  list->range_begin = begin;
  list->range_end = end;
}

}  // namespace

// Returns 0 only for a null block. Initializing a block that already holds a buffer first takes
// the old one out of the gauges, as no Finalize will do so once the new buffer is bound in its
// place.
int32_t nvnCommandBufferInitialize(NVNcommandBuffer* cmd, NVNdevice* device) {
  if (!cmd) return 0;
  if (CommandBuffer* old = buffer_of(cmd)) {
    std::lock_guard lock(old->mutex);
    forget_blocks(old);
  }
  auto* b = new CommandBuffer;
  b->device = gpu::live_obj(device, gpu::Kind::device);
  b->guest = reinterpret_cast<uint64_t>(cmd);
  gpu::bind_guest(cmd, b);
  g_command_buffers.add();
  return 1;
}

void nvnCommandBufferFinalize(NVNcommandBuffer* cmd) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  {
    // The inner scope ends before unbind_guest, so the mutex, which lives inside the buffer, is no
    // longer held at that point.
    std::lock_guard lock(b->mutex);
    for (const uint64_t h : b->handles) gpu::handle_release_unbacked(h);
    b->handles.clear();
    forget_blocks(b);
  }
  gpu::unbind_guest(cmd);
}

void nvnCommandBufferSetDebugLabel(NVNcommandBuffer* cmd, const char* label) {
  // A null label is stored as an empty string, because std::string must not be built from a null
  // pointer.
  store(cmd, &front::CommandBuffer::label, std::string(label ? label : ""));
}

void nvnCommandBufferSetMemoryCallback(NVNcommandBuffer* cmd, const void* callback) {
  store(cmd, &front::CommandBuffer::callback, reinterpret_cast<uint64_t>(callback));
}

void nvnCommandBufferSetMemoryCallbackData(NVNcommandBuffer* cmd, void* data) {
  store(cmd, &front::CommandBuffer::callback_data, reinterpret_cast<uint64_t>(data));
}

void* nvnCommandBufferGetMemoryCallback(const NVNcommandBuffer* cmd) {
  return reinterpret_cast<void*>(read<uint64_t>(cmd, &front::CommandBuffer::callback));
}

void* nvnCommandBufferGetMemoryCallbackData(const NVNcommandBuffer* cmd) {
  return reinterpret_cast<void*>(read<uint64_t>(cmd, &front::CommandBuffer::callback_data));
}

void nvnCommandBufferAddCommandMemory(NVNcommandBuffer* cmd, const NVNmemoryPool* pool, int64_t offset, int64_t size) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  const gpu::MemoryPool* mp = gpu::live<gpu::MemoryPool>(pool);
  // A pool that is not live contributes address 0. If the sum is 0 as well, cmd_base becomes 0 and
  // choose_span falls back to substitute addresses.
  const uint64_t gpu = (mp ? mp->gpu_address : 0) + static_cast<uint64_t>(offset);
  const auto bytes = static_cast<uint64_t>(size);
  std::lock_guard lock(b->mutex);
  b->blocks.push_back({gpu, static_cast<uint64_t>(offset), bytes});
  g_command_memory.add(static_cast<int64_t>(bytes));
  // The block list is bounded: the oldest entry goes, along with its share of the gauge, which
  // keeps forget_blocks balanced.
  if (b->blocks.size() > front::CommandBuffer::kMaxBlocks) {
    g_command_memory.sub(static_cast<int64_t>(b->blocks.front().size));
    b->blocks.erase(b->blocks.begin());
  }
  // The run of commands in the old block ends here.
  if (b->recording) b->close_segment();
  // These resets must follow close_segment, which ends the run while the buffer still describes
  // the old block. Used count and segment mark restart at 0 together.
  b->cmd_size = bytes;
  b->cmd_used = 0;
  b->same_block = false;
  b->cmd_fallback = false;
  b->cmd_base = gpu;
  b->segment_mark = 0;
  // Differs from rec_adds once a block arrives during recording, which is how choose_span notices
  // the change.
  ++b->cmd_adds;
}

void nvnCommandBufferAddControlMemory(NVNcommandBuffer* cmd, void* memory, int64_t size) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  std::lock_guard lock(b->mutex);
  b->ctrl_size = static_cast<uint64_t>(size);
  b->ctrl_used = 0;
  b->ctrl_fallback = false;
  // A segment does not carry over into new control memory.
  if (b->recording) b->segment_open = false;
  ++b->ctrl_adds;
}

int64_t nvnCommandBufferGetCommandMemorySize(const NVNcommandBuffer* cmd) {
  return read<int64_t>(cmd, &front::CommandBuffer::cmd_size);
}

int64_t nvnCommandBufferGetCommandMemoryUsed(const NVNcommandBuffer* cmd) {
  return read<int64_t>(cmd, &front::CommandBuffer::cmd_used);
}

int64_t nvnCommandBufferGetCommandMemoryFree(const NVNcommandBuffer* cmd) {
  return free_bytes(cmd, &front::CommandBuffer::cmd_size, &front::CommandBuffer::cmd_used);
}

int64_t nvnCommandBufferGetControlMemorySize(const NVNcommandBuffer* cmd) {
  return read<int64_t>(cmd, &front::CommandBuffer::ctrl_size);
}

int64_t nvnCommandBufferGetControlMemoryUsed(const NVNcommandBuffer* cmd) {
  return read<int64_t>(cmd, &front::CommandBuffer::ctrl_used);
}

int64_t nvnCommandBufferGetControlMemoryFree(const NVNcommandBuffer* cmd) {
  return free_bytes(cmd, &front::CommandBuffer::ctrl_size, &front::CommandBuffer::ctrl_used);
}

int32_t nvnCommandBufferIsRecording(const NVNcommandBuffer* cmd) {
  return read<int32_t>(cmd, &front::CommandBuffer::recording);
}

void nvnCommandBufferBeginRecording(NVNcommandBuffer* cmd) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  std::lock_guard lock(b->mutex);
  Ref<CmdList> list = gpu::make_ref<CmdList>();
  // The owner is set only while the list is being recorded; it is cleared when the list is ended
  // or dropped, so a list that lives on does not point back at this buffer.
  list->owner = b;
  // A list left open is dropped, never registered.
  if (b->current_list) b->current_list->owner = nullptr;
  b->current_list = std::move(list);
  b->recording = true;
  b->texture_pool = nullptr;
  b->segment_open = false;
  // Snapshot of the position in command memory at the start of the list. choose_span compares it
  // with the state at the end, when cmd_base and cmd_used may already belong to another block.
  b->segment_mark = b->cmd_used;
  b->rec_begin = b->cmd_base + b->cmd_used;
  b->rec_block_end = b->cmd_base + b->cmd_size;
  b->rec_adds = b->cmd_adds;
  b->rec_overflow = b->cmd_base == 0 || b->cmd_fallback;
  b->charge_control(16);
}

// Returns 0 if the buffer is not recording. Otherwise the list is detached and finished under the
// mutex, registered without it, and the handle is noted under a second lock.
NVNcommandHandle nvnCommandBufferEndRecording(NVNcommandBuffer* cmd) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return 0;
  Ref<CmdList> list;
  {
    std::lock_guard lock(b->mutex);
    if (!b->recording || !b->current_list) return 0;
    list = std::move(b->current_list);
    b->recording = false;
    b->texture_pool = nullptr;
    list->owner = nullptr;
    b->close_segment();
    b->charge_control(8);
    b->segment_open = false;
    // Comes last because it reads the charged total and the used count of the finished list.
    choose_span(b, list.get());
  }
  // The registry takes its own lock; never under the buffer's.
  const uint64_t handle = gpu::handle_register(list);
  std::lock_guard lock(b->mutex);
  b->handles.push_back(handle);
  // Dropping the oldest 2048 in one go avoids shifting the container for every new handle. It
  // needs kMaxHandles to be at least 2047, or the erase would run past the end. Finalize releases
  // only the handles still listed here.
  if (b->handles.size() > front::CommandBuffer::kMaxHandles) b->handles.erase(b->handles.begin(), b->handles.begin() + 2048);
  return handle;
}

void nvnCommandBufferCallCommands(NVNcommandBuffer* cmd, int32_t count, const NVNcommandHandle* handles) {
  if (!handles || count <= 0) return;
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  // The record holds the count and is followed by the handles at 8 bytes each, so three handles
  // add 24 bytes.
  const gpu::rec::Count a{static_cast<uint32_t>(count), 0};
  std::lock_guard lock(b->mutex);
  if (!b->recording || !b->current_list) return;
  // The handles are resolved when the list is replayed.
  b->current_list->append(gpu::Op::CallCommands, &a, sizeof a, handles, static_cast<uint64_t>(count) * 8);
}

// Unlike CallCommands, this resolves the handles now and copies the recorded bytes into the open
// list. Handles that resolve to nothing are skipped, and the rest are still copied in order.
void nvnCommandBufferCopyCommands(NVNcommandBuffer* cmd, int32_t count, const NVNcommandHandle* handles) {
  if (!handles || count <= 0) return;
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  std::lock_guard lock(b->mutex);
  if (!b->recording || !b->current_list) return;
  CmdList& dst = *b->current_list;
  for (int32_t i = 0; i < count; ++i) {
    const Ref<CmdList> src = gpu::handle_lookup(handles[i]);
    if (!src) continue;
    // The source's charge is applied to this buffer's command memory and also to the list's own
    // total, from which choose_span sizes a substitute span.
    b->charge_command(src->charged);
    dst.charged += src->charged;
    if (!src->records.empty()) {
      std::memcpy(dst.records.grow(src->records.size()), src->records.data(), src->records.size());
    }
    dst.count += src->count;
    dst.draws += src->draws;
    // The copied records rely on the source's references, so the list takes them over too and does
    // not depend on the source list staying around.
    dst.refs.insert(dst.refs.end(), src->refs.begin(), src->refs.end());
  }
}

void nvnCommandBufferSetCopyRowStride(NVNcommandBuffer* cmd, int64_t stride) {
  store(cmd, &front::CommandBuffer::copy_row_stride, stride);
}

void nvnCommandBufferSetCopyImageStride(NVNcommandBuffer* cmd, int64_t stride) {
  store(cmd, &front::CommandBuffer::copy_image_stride, stride);
}

int64_t nvnCommandBufferGetCopyRowStride(const NVNcommandBuffer* cmd) {
  return read<int64_t>(cmd, &front::CommandBuffer::copy_row_stride);
}

int64_t nvnCommandBufferGetCopyImageStride(const NVNcommandBuffer* cmd) {
  return read<int64_t>(cmd, &front::CommandBuffer::copy_image_stride);
}

void nvnCommandBufferSetRecordingMode(NVNcommandBuffer* cmd, int32_t mode) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  {
    std::lock_guard lock(b->mutex);
    b->recording_mode = mode;
  }
  // Only the low five bits select the bit, so modes 1 and 33 share one. fetch_or returns the
  // earlier value, so of several threads racing on a new mode just one logs it.
  const uint32_t bit = 1u << (static_cast<uint32_t>(mode) & 31);
  if ((g_modes_seen.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
    logf(LogLevel::info, "nvn",
         "nvnCommandBufferSetRecordingMode(%d): kept on the buffer, the replay records the same commands in every mode "
         "(first)",
         mode);
  }
}

void register_api_cmdbuf() {
  NVN_REGISTER(nvnCommandBufferInitialize);
  NVN_REGISTER(nvnCommandBufferFinalize);
  NVN_REGISTER(nvnCommandBufferSetDebugLabel);
  NVN_REGISTER(nvnCommandBufferSetMemoryCallback);
  NVN_REGISTER(nvnCommandBufferSetMemoryCallbackData);
  NVN_REGISTER(nvnCommandBufferGetMemoryCallback);
  NVN_REGISTER(nvnCommandBufferGetMemoryCallbackData);
  NVN_REGISTER(nvnCommandBufferAddCommandMemory);
  NVN_REGISTER(nvnCommandBufferAddControlMemory);
  NVN_REGISTER(nvnCommandBufferGetCommandMemorySize);
  NVN_REGISTER(nvnCommandBufferGetCommandMemoryUsed);
  NVN_REGISTER(nvnCommandBufferGetCommandMemoryFree);
  NVN_REGISTER(nvnCommandBufferGetControlMemorySize);
  NVN_REGISTER(nvnCommandBufferGetControlMemoryUsed);
  NVN_REGISTER(nvnCommandBufferGetControlMemoryFree);
  NVN_REGISTER(nvnCommandBufferIsRecording);
  NVN_REGISTER(nvnCommandBufferBeginRecording);
  NVN_REGISTER(nvnCommandBufferEndRecording);
  NVN_REGISTER(nvnCommandBufferCallCommands);
  NVN_REGISTER(nvnCommandBufferCopyCommands);
  NVN_REGISTER(nvnCommandBufferSetCopyRowStride);
  NVN_REGISTER(nvnCommandBufferSetCopyImageStride);
  NVN_REGISTER(nvnCommandBufferGetCopyRowStride);
  NVN_REGISTER(nvnCommandBufferGetCopyImageStride);
  // Registered by a spelled-out name and an explicit thunk, so the string has to be kept in step
  // with the function by hand.
  register_extra_impl("nvnCommandBufferSetRecordingMode", &abi::Thunk<&nvnCommandBufferSetRecordingMode>::call);
}

}  // namespace zolt::nvn::front
