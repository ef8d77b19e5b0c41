// The emulated account of a command buffer's command and control memory:
// every record costs a fixed number of bytes, and when the game's block
// runs out its memory callback runs right after the entry point, on the
// same thread, once per shortage. When the game does not help, that kind of
// memory is no longer charged until the game adds some.
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "core/config.h"
#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/gauge.h"
#include "core/log.h"
#include "core/replace.h"
#include "nvn/front/command_buffer.h"
#include "nvn/front/keys.h"
#include "nvn/front/thunk.h"

namespace zolt::nvn::front {

namespace abi {
// Set by request and cleared by cmdmem_run_pending, so a thread can learn from one bool whether a
// callback waits. Constant initialisation and the initial-exec model keep the read a plain
// thread-pointer offset, with no initialisation check or helper call.
thread_local constinit bool t_cmdmem_pending __attribute__((tls_model("initial-exec"))) = false;
}  // namespace abi

namespace {

using front::CommandBuffer;

// The two kinds double as the event number the game's callback receives in x1, so their values are
// part of the interface with the game.
constexpr int kCommand = 0;
constexpr int kControl = 1;
constexpr uint64_t kControlMinimum = 256;
// A floor, not a fixed amount: charge_command asks for the record's own cost when that is larger,
// whereas a control shortage asks for kControlMinimum whatever its size.
constexpr uint64_t kCommandMinimum = 512;
constexpr size_t kMaxFamilies = 64;

// The callback queued on this thread. `buffer` carries a reference taken
// when it was queued, so a Finalize on another thread cannot free it first.
struct Pending {
  // Null means nothing is queued. One thread queues for one buffer at a time, though that buffer
  // may want both kinds.
  CommandBuffer* buffer;
  bool want_command;
  bool want_control;
  // Holds the minimum of the first shortage of its kind; later charges grow the buffer's pending
  // count but leave this value alone.
  uint64_t command_min;
  uint64_t control_min;
};
thread_local constinit Pending t_pending{};

std::atomic<int64_t> g_callbacks{0};
std::atomic<int64_t> g_callbacks_added{0};
std::atomic<int64_t> g_fallbacks{0};
std::atomic<uint64_t> g_destroyed{0};

// Registers the three counters as gauges during static initialisation and removes them at exit
// with the ids it was given. The lambdas capture nothing and read the namespace-scope atomics.
struct CmdmemGauges {
  CmdmemGauges() {
    ids[0] = gauge_register("nvn.cmdmem_callbacks", [] { return g_callbacks.load(std::memory_order_relaxed); });
    ids[1] = gauge_register("nvn.cmdmem_callbacks_added",
                            [] { return g_callbacks_added.load(std::memory_order_relaxed); });
    ids[2] = gauge_register("nvn.cmdmem_fallbacks", [] { return g_fallbacks.load(std::memory_order_relaxed); });
  }
  ~CmdmemGauges() {
    gauge_unregister("nvn.cmdmem_callbacks", ids[0]);
    gauge_unregister("nvn.cmdmem_callbacks_added", ids[1]);
    gauge_unregister("nvn.cmdmem_fallbacks", ids[2]);
  }
  uint64_t ids[3] = {};
} g_cmdmem_gauges;

// Read once per process on first use; a later change of the setting has no effect.
bool callbacks_enabled() {
  static const bool on = setting(keys::kNvnCmdmemCallback);
  return on;
}

// Sixteen bytes of the control block are held back, so a 256-byte block can be charged up to 240.
// The size test keeps the unsigned subtraction from wrapping for blocks under 16 bytes.
uint64_t control_budget(const CommandBuffer* b) { return b->ctrl_size < 16 ? 0 : b->ctrl_size - 16; }

// Stops charging one kind of memory; the buffer's mutex must be held. Clearing the pending count
// also cancels a callback already queued for that kind, because cmdmem_run_pending skips a kind
// with nothing pending.
void fall_back(CommandBuffer* b, int kind) {
  if (kind == kCommand) {
    b->cmd_fallback = true;
    b->cmd_pending = 0;
  } else {
    b->ctrl_fallback = true;
    b->ctrl_pending = 0;
  }
  g_fallbacks.fetch_add(1, std::memory_order_relaxed);
}

// Queues the game's callback for `kind`, or falls back at once. The
// buffer's mutex is held.
void request(CommandBuffer* b, int kind, uint64_t minimum) {
  // Queuing needs a callback, a game-side buffer and the setting. Bit 0 of the host flags is set
  // while call_game runs, so a shortage raised inside a callback falls back instead of nesting
  // another. A shortage of a second buffer on the same thread falls back too, since there is one
  // pending slot.
  const bool can_queue = b->callback != 0 && b->guest != 0 && callbacks_enabled() &&
                         (host_callback_flags() & 1) == 0 && (!t_pending.buffer || t_pending.buffer == b);
  if (!can_queue) {
    fall_back(b, kind);
    return;
  }
  if (!t_pending.buffer) {
    // Taken once per queued buffer, not once per kind; cmdmem_run_pending adopts and releases this
    // single reference.
    b->retain();
    t_pending.buffer = b;
  }
  bool& wanted = kind == kCommand ? t_pending.want_command : t_pending.want_control;
  if (!wanted) {
    (kind == kCommand ? t_pending.command_min : t_pending.control_min) = minimum;
    wanted = true;
  }
  abi::t_cmdmem_pending = true;
}

// Names each callback family once, for the first 64 families.
void log_family(uint64_t callback, uint64_t data, int kind, uint64_t minimum, uint64_t guest, const std::string& label,
                uint64_t caller, uint64_t cmd_size, uint64_t ctrl_size) {
  // Both objects are allocated and never freed, so a callback that arrives during static
  // destruction still finds them alive.
  static std::mutex* lock = new std::mutex;
  static auto* families = new std::set<std::string>;
  const std::string family = std::to_string(callback) + "/" + std::to_string(kind) + "/" + label;
  {
    std::lock_guard hold(*lock);
    // The size test comes first, so the set stops growing at 64 entries and later families go
    // unlogged. insert reports false for a family already named.
    if (families->size() >= kMaxFamilies || !families->insert(family).second) return;
  }
  logf(LogLevel::info, "nvn",
       "command buffer memory callback (first for this family): callback 0x%llx data 0x%llx, %s, min %llu, cmdbuf "
       "0x%llx \"%s\", recorded from 0x%llx; command block %llu bytes, control %llu bytes",
       static_cast<unsigned long long>(callback), static_cast<unsigned long long>(data),
       kind == kCommand ? "out of command memory" : "out of control memory", static_cast<unsigned long long>(minimum),
       static_cast<unsigned long long>(guest), label.c_str(), static_cast<unsigned long long>(caller),
       static_cast<unsigned long long>(cmd_size), static_cast<unsigned long long>(ctrl_size));
}

// Calls the game's callback(buffer, event, minimum, data) on this thread;
// the entry point's own results and return address survive it.
void call_game(Ctx* ctx, uint64_t callback, uint64_t guest, int kind, uint64_t minimum, uint64_t data) {
  // Bit 0 marks the callback as running, which request tests; the earlier flags are put back
  // afterwards rather than just clearing the bit.
  const uint32_t flags = host_callback_flags();
  host_callback_restore(flags | 1);
  // Covers x0 to x8, the integer result registers and the indirect-result address of the AArch64
  // calling convention. The link register x30 and cur_fn are saved separately because the nested
  // call changes them.
  uint64_t saved[9];
  std::memcpy(saved, ctx->x, sizeof saved);
  const uint64_t lr = ctx->x[30];
  const uint64_t fn = ctx->cur_fn;
  ctx->x[0] = guest;
  ctx->x[1] = static_cast<uint64_t>(kind);
  ctx->x[2] = minimum;
  ctx->x[3] = data;
  dispatch_call(ctx, callback);
  std::memcpy(ctx->x, saved, sizeof saved);
  ctx->x[30] = lr;
  ctx->cur_fn = fn;
  host_callback_restore(flags);
}

}  // namespace


CommandBuffer::~CommandBuffer() { g_destroyed.fetch_add(1, std::memory_order_relaxed); }

uint64_t command_buffers_destroyed() { return g_destroyed.load(std::memory_order_relaxed); }

// Charges control memory, or adds the amount to the pending total when it does not fit. Once
// something is pending, later charges join it even if they would fit, so the account stays in
// order. With ctrl_size 256 and 224 bytes used, a charge of 16 reaches the 240 limit and passes,
// while one of 24 goes pending.
void front::CommandBuffer::charge_control(uint64_t n) {
  if (ctrl_size == 0 || n == 0 || ctrl_fallback) return;
  if (ctrl_pending != 0 || ctrl_used + n > control_budget(this)) {
    ctrl_pending += n;
    request(this, kControl, kControlMinimum);
    return;
  }
  ctrl_used += n;
}

// Works as charge_control does, but against the whole block and with a minimum that follows the
// record. With 1000 of 1024 bytes used, a charge of 40 goes pending and asks for 512; a charge of
// 4104 would ask for 4104.
void front::CommandBuffer::charge_command(uint64_t n) {
  if (cmd_base == 0 || n == 0 || cmd_fallback) return;
  if (cmd_pending != 0 || cmd_used + n > cmd_size) {
    cmd_pending += n;
    request(this, kCommand, n < kCommandMinimum ? kCommandMinimum : n);
    return;
  }
  cmd_used += n;
}

void front::CommandBuffer::close_segment() {
  // Nothing was charged since the last mark, so no control entry is due. Pending bytes do not move
  // cmd_used and therefore do not count here.
  if (cmd_used == segment_mark) return;
  // A segment opened afresh costs 32 control bytes, a further one in the same block costs nothing,
  // and continuing in a different block costs 24.
  const uint64_t cost = !segment_open ? 32 : (same_block ? 0 : 24);
  segment_mark = cmd_used;
  segment_open = true;
  same_block = true;
  charge_control(cost);
}

// Turns one record into its emulated cost, with the buffer's mutex held. Payload B is rounded up
// to 4 bytes and 8 are added: 10 bytes become 12, so the record costs 20. Widening to 64 bits
// first keeps the rounding from wrapping for lengths near the u32 limit.
void cmdmem_charge(CommandBuffer* b, Op op, uint32_t b_len) {
  const uint64_t data = (static_cast<uint64_t>(b_len) + 3) & ~uint64_t{3};
  uint64_t cost = 8 + data;
  switch (op) {
    case gpu::Op::Nop:
      cost = 0;
      break;
    case gpu::Op::FenceSync:
    case gpu::Op::WaitSync:
      // The segment is closed before the sync's own control entry, and marking it not open makes
      // the next close pay the full 32. A fence after a first draw therefore costs 32 + 16 control
      // bytes, and its 8 command bytes land in the next segment.
      b->close_segment();
      b->charge_control(16);
      b->segment_open = false;
      break;
    case gpu::Op::CallCommands:
      // Earlier commands are closed off first, and the call itself takes no command memory. Unlike
      // a sync, it leaves the segment open.
      b->close_segment();
      cost = 0;
      break;
    case gpu::Op::PushDebugGroup:
    case gpu::Op::PopDebugGroup:
      cost = 8;
      break;
    default:
      break;
  }
  b->charge_command(cost);
  // Counts the full cost even when the charge went pending or the buffer has fallen back, so the
  // list's total can exceed what cmd_used gained.
  if (b->current_list) b->current_list->charged += cost;
}


// Runs the queued callbacks, command memory before control, then settles each account by what the
// game did. The slot and flag are emptied before any game code runs, so the callback starts with a
// clean queue.
void abi::cmdmem_run_pending(Ctx* ctx) {
  t_cmdmem_pending = false;
  const Pending p = t_pending;
  t_pending = {};
  if (!p.buffer) return;
  // Takes over the reference from request and drops it on return. It is declared outside the loop,
  // so the locks inside are released before the buffer can be destroyed.
  const gpu::Ref<CommandBuffer> hold = gpu::Ref<CommandBuffer>::adopt(p.buffer);
  CommandBuffer* b = p.buffer;

  for (const int kind : {kCommand, kControl}) {
    if (!(kind == kCommand ? p.want_command : p.want_control)) continue;
    const uint64_t minimum = kind == kCommand ? p.command_min : p.control_min;
    uint64_t callback, data, guest, adds, cmd_size, ctrl_size;
    std::string label;
    {
      // Copies what the call needs and then unlocks: the callback may enter functions that lock
      // this non-recursive mutex. The state is checked again because another thread or the
      // preceding callback may have changed it since the request.
      std::lock_guard lock(b->mutex);
      if (b->callback == 0 || (kind == kCommand ? b->cmd_pending : b->ctrl_pending) == 0) continue;
      callback = b->callback;
      data = b->callback_data;
      guest = b->guest;
      // Compared with the counter after the call to tell whether memory was added meanwhile.
      adds = kind == kCommand ? b->cmd_adds : b->ctrl_adds;
      cmd_size = b->cmd_size;
      ctrl_size = b->ctrl_size;
      label = b->label;
    }
    log_family(callback, data, kind, minimum, guest, label, ctx->x[30], cmd_size, ctrl_size);
    g_callbacks.fetch_add(1, std::memory_order_relaxed);
    call_game(ctx, callback, guest, kind, minimum, data);

    std::lock_guard lock(b->mutex);
    if (kind == kCommand) {
      const uint64_t pending = b->cmd_pending;
      b->cmd_pending = 0;
      // Both tests must pass: memory was added, and the pending bytes fit in it. With cmd_used 0
      // and cmd_size 512, 40 pending bytes are accepted; a block too small for them counts as no
      // help, and the kind falls back without a second callback.
      if (b->cmd_adds != adds && b->cmd_used + pending <= b->cmd_size) {
        b->cmd_used += pending;
        g_callbacks_added.fetch_add(1, std::memory_order_relaxed);
      } else {
        fall_back(b, kind);
      }
    } else {
      const uint64_t pending = b->ctrl_pending;
      b->ctrl_pending = 0;
      if (b->ctrl_adds != adds && b->ctrl_used + pending <= control_budget(b)) {
        b->ctrl_used += pending;
        g_callbacks_added.fetch_add(1, std::memory_order_relaxed);
      } else {
        fall_back(b, kind);
      }
    }
  }
}

}  // namespace zolt::nvn::front
