// The decoders' completion signals on the game's own nn::os events: the
// armed sync-point table, the sync handlers and the after-change step.
// Locks: the armed table, then (only in a request) the registry; a
// decoder's lock is never held with either, nor across a game call.
#include "media/video_codec/sync.h"

#include <cstring>
#include <map>
#include <mutex>

#include "core/dispatch.h"
#include "core/log.h"
#include "kernel/loader.h"
#include "media/video_codec/codec.h"
#include "media/video_codec/decoder.h"

namespace zolt::media::vcodec {
namespace {

// What one event waits for: the decoder with this id reaching this serial.
struct Armed {
  uint32_t decoder = 0;
  uint64_t serial = 0;
};

struct ArmedTable {
  std::mutex lock;
  // Keyed by the event's address, so an event has at most one entry and a new request replaces the
  // old one.
  std::map<uint64_t, Armed> events;
};

ArmedTable& armed() {
  static ArmedTable* t = new ArmedTable;
  return *t;
}

enum Fn { kInitializeEvent, kSignalEvent, kClearEvent, kFinalizeEvent, kTryWaitEvent, kInitializeHolder,
          kCreateSystemEvent, kSignalSystemEvent, kDestroySystemEvent, kFnCount };

// Indexed by Fn, so the names must stay in the order of the enumerators.
constexpr const char* kSymbols[kFnCount] = {
    "_ZN2nn2os15InitializeEventEPNS0_9EventTypeEbNS0_14EventClearModeE",
    "_ZN2nn2os11SignalEventEPNS0_9EventTypeE",
    "_ZN2nn2os10ClearEventEPNS0_9EventTypeE",
    "_ZN2nn2os13FinalizeEventEPNS0_9EventTypeE",
    "_ZN2nn2os12TryWaitEventEPNS0_9EventTypeE",
    "_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_9EventTypeE",
    "_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb",
    "_ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE",
    "_ZN2nn2os18DestroySystemEventEPNS0_15SystemEventTypeE",
};

struct Functions {
  std::mutex lock;
  bool looked_up = false;
  uint64_t address[kFnCount] = {};
};

Functions& fns() {
  static Functions* f = new Functions;
  return *f;
}

// The first call looks up all the symbols and keeps the addresses, zeros included. It must
// therefore come after the game's modules are loaded, since a missing symbol is not looked for
// again.
uint64_t fn(Fn which) {
  Functions& f = fns();
  std::lock_guard hold(f.lock);
  if (!f.looked_up) {
    f.looked_up = true;
    for (int i = 0; i < kFnCount; ++i) f.address[i] = module_find_symbol(kSymbols[i]);
    // The functions not listed here may be missing without a message; game_call then does nothing
    // and answers 0.
    for (const Fn needed : {kInitializeEvent, kSignalEvent, kClearEvent, kInitializeHolder, kCreateSystemEvent,
                            kSignalSystemEvent})
      if (f.address[needed] == 0) {
        logf(LogLevel::error, kVideoCodecTag, "guest nn::os event functions missing: fences and input events will not work");
        break;
      }
  }
  return f.address[which];
}

// Runs a game function on the calling thread's context: x0 = `object`,
// x1..x3 as given; the registers the caller sees are put back. Answers x0.
uint64_t game_call(Ctx* ctx, Fn which, uint64_t object, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0) {
  const uint64_t target = fn(which);
  if (target == 0) return 0;
  // Saves x0..x8, the argument registers and the address of an indirect result; x30 and `cur_fn`
  // are kept apart. The handlers go on using the context after the call, and the game must return
  // to its own caller.
  uint64_t saved[9];
  std::memcpy(saved, ctx->x, sizeof saved);
  const uint64_t lr = ctx->x[30], cur = ctx->cur_fn;
  ctx->x[0] = object;
  ctx->x[1] = x1;
  ctx->x[2] = x2;
  ctx->x[3] = x3;
  dispatch_call(ctx, target);
  // Taken before the registers are put back, which would overwrite x0.
  const uint64_t result = ctx->x[0];
  std::memcpy(ctx->x, saved, sizeof saved);
  ctx->x[30] = lr;
  ctx->cur_fn = cur;
  return result;
}

// The tag follows at offset 96, so a sync point takes 104 bytes of the game's memory.
constexpr uint64_t kEventBytes = 96;  // the game's EventType, then the tag

// The low word is the decoder's id: with the marker above it, a low word of 7 names decoder 7.
bool marked(uint64_t word0) { return (word0 >> 32) == kDecoderMarker; }

}  // namespace

void signal_event(Ctx* ctx, uint64_t event) { game_call(ctx, kSignalEvent, event); }
void destroy_system_event(Ctx* ctx, uint64_t event) { game_call(ctx, kDestroySystemEvent, event); }

// The entries leave the table under the lock and are signalled by the caller after it is released,
// since a signal runs game code. With serials 3, 5 and 8 armed and `reached` 5, the first two come
// back and 8 stays. A removed event cannot be handed out twice.
std::vector<uint64_t> take_reached(uint32_t id, uint64_t reached) {
  std::vector<uint64_t> out;
  ArmedTable& t = armed();
  std::lock_guard hold(t.lock);
  for (auto it = t.events.begin(); it != t.events.end();) {
    if (it->second.decoder == id && it->second.serial <= reached) {
      out.push_back(it->first);
      it = t.events.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void after_change(Ctx* ctx, Decoder& d, bool progress) {
  stats_tick();
  if (progress)
    for (const uint64_t event : take_reached(d.id, d.reached.load(std::memory_order_acquire))) signal_event(ctx, event);
  bool signal = false;
  {
    std::lock_guard hold(d.lock);
    // The input signal is owed only while the event exists, the decoder runs and at most two
    // decoded pictures wait. Otherwise `want_input` stays set, and a later change pays the debt.
    if (d.event_created && d.running && d.decoded.size() <= 2) {
      signal = d.want_input;
      d.want_input = false;
    }
  }
  // Sent after the decoder's lock is released, because the call runs game code that may come back
  // into a handler.
  if (signal) game_call(ctx, kSignalSystemEvent, reinterpret_cast<uint64_t>(d.event_area));
}

void sp_create(Ctx* ctx) {
  const uint64_t event = ctx->x[0];
  if (event) {
    std::memset(reinterpret_cast<void*>(event), 0, kEventBytes);
    game_call(ctx, kInitializeEvent, event, 0, 0);
    // Written last; sp_destroy finalises only an event that carries this tag.
    put<uint64_t>(event + kEventBytes, kSyncPointTag);
  }
  ctx->x[0] = 0;
}

void sp_destroy(Ctx* ctx) {
  const uint64_t event = ctx->x[0];
  if (event) {
    {
      ArmedTable& t = armed();
      std::lock_guard hold(t.lock);
      // Disarmed before the event is finalised, so that a later take_reached cannot return an
      // event that is gone.
      t.events.erase(event);
    }
    if (get<uint64_t>(event + kEventBytes) == kSyncPointTag) {
      game_call(ctx, kFinalizeEvent, event);
      // Without its tag a second destroy skips the finalise call.
      put<uint64_t>(event + kEventBytes, 0);
    }
  }
  ctx->x[0] = 0;
}

void sp_cancel(Ctx* ctx) {
  const uint64_t event = ctx->x[0];
  {
    ArmedTable& t = armed();
    std::lock_guard hold(t.lock);
    // Disarmed before the clear; the other way round, a completion between the two steps would
    // leave the cancelled event signalled.
    t.events.erase(event);
  }
  if (event) game_call(ctx, kClearEvent, event);
  ctx->x[0] = 0;
}

// Arguments: event, sync handle address.
void sp_request(Ctx* ctx) {
  const uint64_t event = ctx->x[0], handle = ctx->x[1];
  const uint64_t word0 = handle ? get<uint64_t>(handle) : 0, serial = handle ? get<uint64_t>(handle + 8) : 0;
  // Cleared before it is armed: once it is in the table another thread may signal it, and a later
  // clear would wipe that signal out.
  game_call(ctx, kClearEvent, event);
  {
    ArmedTable& t = armed();
    std::lock_guard hold(t.lock);
    uint64_t reached = 0;
    const auto id = static_cast<uint32_t>(word0);
    // The check and the insertion share one hold of the table lock. A decoder that reaches the
    // serial in between must wait for this lock in take_reached and then finds the entry. With the
    // lock given up between the two steps, the event could stay unsignalled.
    if (marked(word0) && reached_of(id, &reached) && reached < serial) {
      t.events[event] = Armed{id, serial};
      ctx->x[0] = 0;
      return;
    }
    // Nothing to wait for: the serial is reached, the decoder is unknown, or the handle is null or
    // unmarked. An older entry is dropped and the event signalled at once, so a waiter does not
    // hang.
    t.events.erase(event);
  }
  game_call(ctx, kSignalEvent, event);
  ctx->x[0] = 0;
}

// Arguments: multi-wait holder, event; handed on as the game passed them.
void sp_holder(Ctx* ctx) {
  game_call(ctx, kInitializeHolder, ctx->x[0], ctx->x[1]);
  ctx->x[0] = 0;
}

// Only the lowest bit of the answer counts; if the game's function was not found the answer is 0,
// not signalled.
void sp_trywait(Ctx* ctx) { ctx->x[0] = game_call(ctx, kTryWaitEvent, ctx->x[0]) & 1; }

void gs_trywait(Ctx* ctx) {
  const uint64_t handle = ctx->x[0];
  // Done is the answer unless a known decoder is still short of the serial, so null, unmarked and
  // outdated handles do not block the game. For serial 7, a decoder at 6 answers 0 and one at 7
  // answers 1.
  ctx->x[0] = 1;
  if (!handle) return;
  const uint64_t word0 = get<uint64_t>(handle), serial = get<uint64_t>(handle + 8);
  if (!marked(word0)) return;
  uint64_t reached = 0;
  if (reached_of(static_cast<uint32_t>(word0), &reached)) ctx->x[0] = reached >= serial ? 1 : 0;
}

// Arguments: out address of the system-event pointer, decoder.
void submission_event(Ctx* ctx) {
  const uint64_t out = ctx->x[0];
  // The shared pointer keeps the decoder, and with it `event_area`, alive during the game calls
  // below.
  const std::shared_ptr<Decoder> d = resolve_decoder(ctx->x[1]);
  ctx->x[0] = 0;
  if (!d) {
    put<uint64_t>(out, 0);
    return;
  }
  bool was_created;
  {
    std::lock_guard hold(d->lock);
    // Read and set under one lock, so of two callers only one creates the event.
    was_created = d->event_created;
    d->event_created = true;
  }
  const uint64_t area = reinterpret_cast<uint64_t>(d->event_area);
  if (!was_created) {
    game_call(ctx, kCreateSystemEvent, area, 0, 0);
    // Read once the event exists: a start meanwhile may have signalled
    // the event before the game's creation reset it.
    bool running;
    {
      std::lock_guard hold(d->lock);
      running = d->running;
    }
    if (running) game_call(ctx, kSignalSystemEvent, area);
  }
  put<uint64_t>(out, area);
  ctx->x[0] = 0;
}

namespace detail {

// The next call of `fn` fills in all the addresses again.
void reset_event_functions_for_test() {
  std::lock_guard hold(fns().lock);
  fns().looked_up = false;
}

size_t armed_count_for_test() {
  std::lock_guard hold(armed().lock);
  return armed().events.size();
}

}  // namespace detail

}  // namespace zolt::media::vcodec
