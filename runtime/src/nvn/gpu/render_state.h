// The GPU core's render-thread state in one place: what the render thread
// alone keeps between calls (the dummy buffer, the marks of the pools'
// idle pass, the mirror list, the marks of the pools' summary lines and
// the screenshot settings). What the game's threads, the submit thread or
// the workers share stays in its own unit beside its lock or as an atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gfx/vk_device.h"
#include "nvn/gpu/pools.h"

namespace zolt::nvn::gpu {

class MemoryPool;
struct Mirror;
struct PoolGpu;

// Where resolve_read found a range bound again and again: the pool, its
// import and mirror, and the chunks of both. Checked against all of them
// before each use; what the range's pages hold is asked every time, from
// the words of their valid and GPU-written bits where one holds them all.
struct MirrorReadMemo {
  uint64_t address = 0, size = 0;
  uint64_t pool_gen = 0, serial = 0;
  const MemoryPool* pool = nullptr;
  PoolGpu* gpu = nullptr;
  Mirror* mirror = nullptr;
  BufRef pool_ref;
  size_t pool_chunk = 0, mirror_chunk = 0;
  uint64_t first = 0, count = 0, offset = 0, avail = 0;
  VkBuffer chunk = VK_NULL_HANDLE;
  const std::atomic<uint64_t>* valid = nullptr;  // the mirror's write watch's, or null
  uint64_t valid_mask = 0;
  const std::atomic<uint64_t>* written = nullptr;  // in Mirror::gpu_written, or null
  uint64_t written_mask = 0;
};

// Mirrors off, where resolve_read found a range bound again and again:
// the pool, its import and the chunk that served it, checked as the
// mirror memo checks them.
struct PoolReadMemo {
  uint64_t address = 0, size = 0, pool_gen = 0;
  const MemoryPool* pool = nullptr;
  const PoolGpu* gpu = nullptr;
  size_t chunk = 0;
  BufRef ref;
};

// When the pools' idle pass and their summary line last ran, in presents.
struct PoolPassMarks {
  bool started = false;
  uint32_t last_pass = 0;
  uint32_t last_summary = 0;
};

// The mirrors of pool memory in device memory, and the budget they run on.
struct MirrorList {
  std::vector<Mirror*> mirrors;
  bool on = false;
  std::optional<uint64_t> cap;
  uint64_t arm_ns = 0;
  uint64_t logged_block = 0;  // present count / 1200 of the last summary
  MirrorReadMemo read_memo[4];
  uint32_t read_memo_next = 0;
  uint32_t read_memo_hit = 0;  // the memo that answered last
  // Moves when a mirror goes: no memo may name it after.
  uint64_t read_memo_serial = 1;
  PoolReadMemo pool_memo[2];
  uint32_t pool_memo_next = 0;
};

// The pool copies' summary: its clock and the totals of the last line.
struct CopySummary {
  bool started = false;
  double time = 0;
  uint64_t copied = 0, landed = 0;
};

// Kinds of pool read-back the out-of-pool line counts.
constexpr int kOutReasons = 12;
// The out-of-pool log's clock and the amounts of the previous line.
struct OutLogMark {
  bool started = false;
  std::chrono::steady_clock::time_point at;
  uint64_t end = 0, reader = 0, flushes = 0, touch = 0, touches = 0, inval = 0, invals = 0, faults = 0, held = 0,
           cpu_read = 0, unguardable = 0;
  uint64_t reason_bytes[kOutReasons] = {};
  uint64_t reason_flushes[kOutReasons] = {};
};

// One item of [nvn] shot_frames: frames first..last, every step-th.
struct ShotSpec {
  int64_t first = 0, last = 0, step = 1;
};
// The screenshot settings, read on the first counted present that gets
// that far.
struct Shots {
  bool read = false;
  std::string dir;
  std::vector<ShotSpec> specs;
};

struct RenderState {
  gfx::Buffer dummy{};  // what a binding with no memory behind it reads
  bool dummy_tried = false;
  PoolPassMarks pool_pass;
  MirrorList mirror;
  CopySummary copy_summary;
  OutLogMark out_log;
  Shots shots;
};

namespace detail {
// The storage behind render_state(); nothing else names it. Not exported
// from the runtime, so its reads need no indirection.
extern RenderState render_state_object __attribute__((visibility("hidden")));
}  // namespace detail

// The process's one GPU-core render state. The core owns it and it lives
// as long as the process, as the back end may come up and go down more than
// once in it; while the back end runs only the render thread touches it.
// The replay's shutdown destroys the dummy buffer and the mirrors leave the
// list as their pools end; tests reset its settings' parts with
// detail::reset_pool_settings and detail::reset_shot_settings. The replay's
// context holds a reference to it.
inline RenderState& render_state() { return detail::render_state_object; }

}  // namespace zolt::nvn::gpu
