// The device, queue, sync, event and window entry points. Submissions and
// presents become render-thread jobs of the GPU core; a sync is only the
// serial the timeline reaches once the work before it is done.
#include <atomic>
#include <cstring>
#include <vector>

#include "core/game.h"
#include "core/atomic_ref.h"
#include "core/gauge.h"
#include "core/log.h"
#include "gfx/extras_state.h"
#include "nvn/front/api_builders.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/front/families.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/front/nvn_types.h"
#include "nvn/front/thunk.h"
#include "nvn/gpu/nvn_gpu.h"

namespace zolt::nvn::front {
namespace {

// Serves the guest's device, queue, sync, event and window calls by pairing each guest block with
// a host object. An initialize call creates the object and ties it to the block through
// gpu::bind_guest; later calls find it again through gpu::live and fall back to a neutral result
// when nothing is live there. Queue calls pass command lists and presents on to the gpu layer,
// while syncs record a serial that nvnSyncWait later compares with the GPU's progress. Window
// state that can change after creation is written under the window's lock. The functions have
// internal linkage, so register_api_device is what makes them reachable.
constexpr uint32_t kIntegers[98] = {
    55,    15,    14,     65536,     256,  8,     16,     4,      16,    32,     // 0-9
    16,    4,     4,      4,         16,   32,    32,     256,    256,   4,      // 10-19
    8,     512,   256,    2,         256,  4096,  131072, 16,     1536,  1024,   // 20-29
    64,    1536,  65535,  65535,     65535, 8,    1048576, 4096,  16,    4096,   // 30-39
    1,     1,     1,      262144,    15,   2048,  1,      1,      15,    5,      // 40-49
    1,     8,     8,      4,         32,   128,   32,     128,    65536, 1,      // 50-59
    4,     16384, 134217728, 2048,   16384, 16384, 1,     1,      1,     1,      // 60-69
    5,     1,     1,      1,         1,    1,     1,      16,     1024,  32,     // 70-79
    4096,  65536, 65536,  256,       16384, 262144, 4096, 1,      4,     2,      // 80-89
    1,     4096,  16384,  4096,      128,  32,    65535,  1,                     // 90-97
};

// One replacement for an entry of kIntegers: the index it applies to and the value to report
// instead.
struct Override {
  int32_t index;
  uint32_t value;
};
// Holds just the entries that differ, matched by index, so their order does not matter. Index 6,
// for example, reads 16 from kIntegers but 32 from here. A replacement may be 0, as for 49 and 90,
// so a match is decided by the index and not by a nonzero value.
constexpr Override kNewerConsole[] = {
    {0, 231},   {1, 30},    {6, 32},    {14, 32},   {26, 16384}, {28, 1024},  {31, 1024}, {32, 2147483647},
    {44, 16},   {46, 201},  {47, 201},  {48, 17},   {49, 0},     {78, 2048},  {90, 0},
};

}  // namespace

// Looks through the overrides first when newer_console is set and falls back to the base table. An
// index outside 0 to 97 gives 0, which a caller cannot tell from an entry whose value is 0. The
// bound 98 must stay equal to the length of kIntegers.
uint32_t device_integer(int32_t index, bool newer_console) {
  if (index < 0 || index >= 98) return 0;
  if (newer_console) {
    for (const Override& o : kNewerConsole) {
      if (o.index == index) return o.value;
    }
  }
  return kIntegers[index];
}

}  // namespace zolt::nvn::front

namespace zolt::nvn::front {
namespace {

using gpu::Device;
using gpu::Event;
using gpu::Queue;
using gpu::Ref;
using gpu::Sync;
using gpu::Texture;
using gpu::Window;

constexpr const char* kApiDeviceTag = "nvn";

GaugeCounter g_syncs("nvn.syncs");
GaugeCounter g_windows("nvn.windows");
GaugeCounter g_window_textures("nvn.window_textures");
// Shared by all queues and not reset here; its running value decides which unknown handles get
// logged.
std::atomic<uint64_t> g_unknown_handles{0};

// --- device --------------------------------------------------------------

int32_t nvnDeviceInitialize(NVNdevice* block, const NVNdeviceBuilder* builder) {
  if (!block) return 0;
  auto* d = new Device;
  // Without a builder the device is still created, with its flags at zero.
  d->flags = builder ? static_cast<int32_t>(decode(builder)) : 0;
  // From here on gpu::live<Device>(block) finds this object, so the flags are filled in
  // beforehand.
  gpu::bind_guest(block, d);
  return 1;
}

void nvnDeviceFinalize(NVNdevice* block) {
  if (gpu::live<Device>(block)) gpu::unbind_guest(block);
}

// The device itself is not consulted, so the answer is the same for a block that was not
// initialized. The largest value in either table, 2147483647, is exactly the int32_t maximum, so
// the cast loses nothing.
void nvnDeviceGetInteger(const NVNdevice*, int32_t index, int32_t* out) {
  if (!out) return;
  *out = static_cast<int32_t>(front::device_integer(index, game::info().newer_console != 0));
}

uint64_t nvnDeviceGetCurrentTimestampInNanoseconds(const NVNdevice* block) {
  return gpu::live<Device>(block) ? gpu::timestamp_ns() : 0;
}

// Reads the 64-bit timestamp in bytes 8 to 15 of the counter record and returns it unconverted.
// The copy goes through memcpy because the guest pointer carries no alignment promise.
uint64_t nvnDeviceGetTimestampInNanoseconds(const NVNdevice* block, const void* counter) {
  if (!gpu::live<Device>(block) || !counter) return 0;
  uint64_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(counter) + 8, sizeof v);
  return v;
}

// Packs the texture id into the low 20 bits and places the sampler id from bit 20 up: texture
// 0x123 with sampler 5 gives 0x500123. Both ids pass through uint32_t first, since widening a
// negative int32_t directly would fill the upper half with ones.
uint64_t nvnDeviceGetTextureHandle(const NVNdevice* block, int32_t texture_id, int32_t sampler_id) {
  if (!gpu::live<Device>(block)) return 0;
  return (static_cast<uint64_t>(static_cast<uint32_t>(texture_id)) & 0xFFFFF) |
         (static_cast<uint64_t>(static_cast<uint32_t>(sampler_id)) << 20);
}

// Gives the same value as nvnDeviceGetTextureHandle with sampler id 0.
uint64_t nvnDeviceGetTexelFetchHandle(const NVNdevice* block, int32_t texture_id) {
  if (!gpu::live<Device>(block)) return 0;
  return static_cast<uint64_t>(static_cast<uint32_t>(texture_id)) & 0xFFFFF;
}

// The separate handles are the id itself, zero-extended, so -1 becomes 0xFFFFFFFF. A result of 0
// means either id 0 or a device that is not live.
uint64_t id_handle(const NVNdevice* block, int32_t id) {
  return gpu::live<Device>(block) ? static_cast<uint64_t>(static_cast<uint32_t>(id)) : 0;
}
uint64_t nvnDeviceGetImageHandle(const NVNdevice* block, int32_t id) { return id_handle(block, id); }
uint64_t nvnDeviceGetSeparateTextureHandle(const NVNdevice* block, int32_t id) { return id_handle(block, id); }
uint64_t nvnDeviceGetSeparateSamplerHandle(const NVNdevice* block, int32_t id) { return id_handle(block, id); }

void nvnDeviceSetWindowOriginMode(NVNdevice* block, int32_t mode) {
  Device* d = gpu::live<Device>(block);
  if (!d) return;
  // gpu::set_window_modes takes both modes together, so each setter stores its own new value and
  // passes the other one as last stored. A new setter has to keep this pairing, or it would
  // overwrite the other mode.
  d->window_origin_mode.store(mode);
  gpu::set_window_modes(mode, d->depth_mode.load());
}

void nvnDeviceSetDepthMode(NVNdevice* block, int32_t mode) {
  Device* d = gpu::live<Device>(block);
  if (!d) return;
  d->depth_mode.store(mode);
  gpu::set_window_modes(d->window_origin_mode.load(), mode);
}

int32_t nvnDeviceGetWindowOriginMode(const NVNdevice* block) {
  const Device* d = gpu::live<Device>(block);
  return d ? d->window_origin_mode.load() : 0;
}

int32_t nvnDeviceGetDepthMode(const NVNdevice* block) {
  const Device* d = gpu::live<Device>(block);
  return d ? d->depth_mode.load() : 0;
}

// fetch_add returns the value before the increment, so concurrent callers on one device get
// different ids. The name is ignored: asking twice for the same name gives two ids.
int32_t nvnDeviceGenerateDebugDomainId(NVNdevice* block, const char*) {
  Device* d = gpu::live<Device>(block);
  return d ? d->next_debug_domain_id.fetch_add(1) : 0;
}

// Shared answer of the fast clear registrations. The colour or depth is not recorded; a live
// device reports success for any value.
int32_t fast_clear(const NVNdevice* block) { return gpu::live<Device>(block) ? 1 : 0; }
int32_t nvnDeviceRegisterFastClearColor(NVNdevice* block, const float*, int32_t) { return fast_clear(block); }
int32_t nvnDeviceRegisterFastClearColori(NVNdevice* block, const int32_t*, int32_t) { return fast_clear(block); }
int32_t nvnDeviceRegisterFastClearColorui(NVNdevice* block, const uint32_t*, int32_t) { return fast_clear(block); }
int32_t nvnDeviceRegisterFastClearDepth(NVNdevice* block, float) { return fast_clear(block); }

// Releases a handle from the same table that nvnQueueSubmitCommands looks up. The device block is
// not checked, and handle 0 is skipped.
void nvnDeviceFinalizeCommandHandle(NVNdevice*, uint64_t handle) {
  if (handle != 0) gpu::handle_release(handle);
}

int32_t nvnDeviceIsExternalDebuggerAttached(const NVNdevice*) { return 0; }

// The calls from here to the end of the device part do nothing, but they are registered so the
// guest has a function to call for each name.
void nvnDeviceSetDebugLabel(NVNdevice*, const char*) {}
void nvnDeviceSetAutomaticCheckpointsEnable(NVNdevice*, int32_t) {}
void nvnDeviceSetAutomaticCheckpointsMask(NVNdevice*, int32_t) {}
void nvnDeviceSetAutomaticCheckpointsSamplingInterval(NVNdevice*, int32_t) {}
void nvnDeviceSetAutomaticCheckpointsByDebugGroup(NVNdevice*, int32_t) {}
void nvnDeviceSetCheckpointCallStacksEnable(NVNdevice*, int32_t) {}
void nvnDeviceSetCheckpointMaxCallStacksDepth(NVNdevice*, int32_t) {}
void nvnDeviceSetIntermediateShaderCache(NVNdevice*, int32_t) {}
void nvnDeviceInstallDebugCallback(NVNdevice*, const void*, void*, int32_t) {}
void nvnDeviceApplyDeferredFinalizes(NVNdevice*, int32_t) {}
void nvnDeviceWalkDebugDatabase(NVNdevice*, int32_t, const void*, void*) {}
void nvnLoadCProcs(NVNdevice*, const void*) {}
void nvnSetExternalDebuggerEnabledNVX(int32_t) {}

// --- sync ------------------------------------------------------------------

void fence(Sync* s) {
  // Takes the serial of the latest work, so a later wait covers what was submitted up to now. The
  // serial is stored before the fenced flag because nvnSyncWait reads them the other way round;
  // with the stores swapped, a waiter could see the flag with an old serial and return too early.
  s->serial.store(gpu::last_serial());
  s->fenced.store(1);
}

int32_t nvnSyncInitialize(NVNsync* block, NVNdevice*) {
  if (!block) return 0;
  // Initializing a block that already holds a live sync must not count it twice. The test has to
  // come before bind_guest, after which the lookup would find the new object.
  if (!gpu::live<Sync>(block)) g_syncs.add();
  gpu::bind_guest(block, new Sync);
  return 1;
}

void nvnSyncFinalize(NVNsync* block) {
  if (!gpu::live<Sync>(block)) return;
  g_syncs.sub();
  gpu::unbind_guest(block);
}

// 0 already signalled, 1 condition satisfied, 2 timeout expired.
int32_t nvnSyncWait(const NVNsync* block, uint64_t timeout_ns) {
  const Sync* s = gpu::live<Sync>(block);
  // A sync that is not live or was not fenced yet has nothing to wait for and counts as already
  // signalled, as does serial 0 below.
  if (!s || !s->fenced.load()) return 0;
  const uint64_t serial = s->serial.load();
  if (serial == 0) return 0;
  // The first query also tells the GPU core whether the caller is merely polling or about to wait,
  // going by whether the timeout is zero.
  const bool done = gpu::serial_done(serial, timeout_ns == 0 ? gpu::PollKind::poll : gpu::PollKind::wait);
  // With timeout 0 an unfinished serial returns 2 at once. With a timeout of 1000000 ns the same
  // serial goes on to wait_serial and gives 1 if it is reached in time, otherwise 2. Work already
  // done before the wait gives 0, not 1.
  if (timeout_ns == 0) return done ? 0 : 2;
  if (done) return 0;
  return gpu::wait_serial(serial, timeout_ns) ? 1 : 2;
}

int32_t nvnSyncCreateGLSync(const NVNsync*, uint64_t*) { return 4; }

// Reports through both the status and the return value that nothing was created; the sync block is
// left unbound.
int32_t nvnSyncInitializeFromFencedGLSync(NVNsync*, NVNdevice*, const void*, int32_t* status) {
  if (status) *status = 4;
  return 0;
}

void nvnSyncSetDebugLabel(NVNsync*, const char*) {}

// --- queue -----------------------------------------------------------------

int32_t nvnQueueInitialize(NVNqueue* block, const NVNqueueBuilder* builder) {
  if (!block) return 0;
  auto* q = new Queue;
  if (builder) {
    const QueueBuilderInfo info = decode(builder);
    // The builder carries the device as a plain address. It is resolved through gpu::live, so
    // q->device is null when no device is live there.
    q->device = gpu::live<Device>(reinterpret_cast<const void*>(info.device));
    q->flags = static_cast<int32_t>(info.flags);
    q->command_memory_size = info.command_memory_size;
    q->compute_memory_size = info.compute_memory_size;
    q->control_memory_size = info.control_memory_size;
  }
  gpu::bind_guest(block, q);
  return 1;
}

void nvnQueueFinalize(NVNqueue* block) {
  if (!gpu::live<Queue>(block)) return;
  // Outstanding GPU work is finished before the queue goes away. Unbinding first would drop the
  // queue while its submissions may still be running.
  gpu::finish();
  gpu::unbind_guest(block);
}

void nvnQueueSubmitCommands(NVNqueue* block, int32_t count, const uint64_t* handles) {
  if (!gpu::live<Queue>(block)) return;
  // Each Ref holds its command list for the length of this call, so releasing a handle on another
  // thread cannot take the list away before gpu::submit has it.
  std::vector<Ref<gpu::CmdList>> lists;
  if (count > 0 && handles) {
    lists.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      Ref<gpu::CmdList> list = gpu::handle_lookup(handles[i]);
      if (list) {
        lists.push_back(std::move(list));
        continue;
      }
      // Unknown handles are skipped and the rest of the batch still runs. The counter's old value
      // throttles the log: a line is written for the 1st, 101st and 201st unknown handle and so
      // on, counted over all submissions.
      const uint64_t before = g_unknown_handles.fetch_add(1);
      if (before % 100 == 0) {
        logf(LogLevel::warning, kApiDeviceTag, "nvnQueueSubmitCommands: unknown handle 0x%llx (count %d) skipped; %llu unknown so far",
             static_cast<unsigned long long>(handles[i]), count, static_cast<unsigned long long>(before + 1));
      }
    }
  }
  // Reached for an empty batch too, whether count was zero, handles was null or no handle was
  // known.
  gpu::submit(lists);
}

void nvnQueueFinish(NVNqueue* block) {
  if (gpu::live<Queue>(block)) gpu::finish();
}

// Under the window lock: the next texture index in rotation, or -1 for a
// window without textures.
int32_t acquire(Window* w) {
  std::lock_guard hold(w->lock);
  const int32_t held = static_cast<int32_t>(w->textures.size());
  // The active count applies only when it is between 1 and the number held minus 1; otherwise all
  // held textures rotate. With 3 held and 2 active, n is 2 and a next_index of 0 yields 0, 1, 0,
  // 1.
  const int32_t n = w->active_texture_count > 0 && w->active_texture_count < held ? w->active_texture_count : held;
  // Also keeps the modulo below from dividing by zero.
  if (n == 0) return -1;
  const int32_t index = w->next_index % n;
  // The stored value may equal n; the modulo of the next call wraps it. The same modulo covers an
  // active count lowered in between: a stored 3 with n now 2 gives index 1.
  w->next_index = index + 1;
  return index;
}

void nvnQueuePresentTexture(NVNqueue* queue, NVNwindow* block, int32_t index) {
  if (!gpu::live<Queue>(queue)) return;
  Window* w = gpu::live<Window>(block);
  if (!w) return;
  // The index is checked against all held textures, not the active count, so presenting an
  // inactive one is allowed.
  if (index < 0 || static_cast<size_t>(index) >= w->textures.size()) {
    logf(LogLevel::warning, kApiDeviceTag, "nvnQueuePresentTexture: index %d is not one of the %zu window textures; not presented",
         index, w->textures.size());
    return;
  }
  gpu::present(w, index);
}

// Returns 0 with an index, or 1 when the queue or window is not live or has no textures. It does
// not wait for the GPU. The rotation advances even when out is null.
int32_t nvnQueueAcquireTexture(NVNqueue* queue, NVNwindow* block, int32_t* out) {
  Window* w = gpu::live<Window>(block);
  if (!gpu::live<Queue>(queue) || !w) return 1;
  const int32_t index = acquire(w);
  if (index < 0) return 1;
  if (out) *out = index;
  return 0;
}

// The last two arguments have no effect: the sync is tied to the latest serial whatever they hold.
void nvnQueueFenceSync(NVNqueue* queue, NVNsync* block, int32_t, int32_t) {
  Sync* s = gpu::live<Sync>(block);
  if (gpu::live<Queue>(queue) && s) fence(s);
}

int32_t nvnQueueWaitSync(NVNqueue* queue, const NVNsync* block) {
  return gpu::live<Queue>(queue) && gpu::live<Sync>(block) ? 1 : 0;
}

int32_t nvnQueueGetError(NVNqueue*, void*) { return 0; }
uint64_t nvnQueueGetTotalCommandMemoryUsed(NVNqueue*) { return 0; }
uint64_t nvnQueueGetTotalControlMemoryUsed(NVNqueue*) { return 0; }
uint64_t nvnQueueGetTotalComputeMemoryUsed(NVNqueue*) { return 0; }
void nvnQueueFlush(NVNqueue*) {}
void nvnQueueResetMemoryUsageCounts(NVNqueue*) {}
void nvnQueueSetDebugLabel(NVNqueue*, const char*) {}

// --- event -----------------------------------------------------------------

// The event's word in host memory, or null when it cannot be touched: no
// pool, a finalized pool, no storage, or an offset outside it or
// misaligned.
uint32_t* event_word(const Event* e) {
  if (!e || !e->pool) return nullptr;
  const gpu::MemoryPool& p = *e->pool;
  // The acquire load pairs with the release store in retire_pool. The event's reference keeps the
  // pool object readable after its finalization, but says nothing about the guest storage behind
  // it. Virtual pools have storage 0 and stop here as well.
  if (p.finalized.load(std::memory_order_acquire) || p.storage == 0) return nullptr;
  // Offsets with the top bit set are refused first, because one like 0xFFFFFFFFFFFFFFFC would wrap
  // to 0 when 4 is added and pass the size test. In a pool of 4096 bytes the last usable offset is
  // 4092.
  if (static_cast<int64_t>(e->offset) < 0 || (e->offset & 3) != 0 || e->offset + 4 > p.size) return nullptr;
  const uint64_t address = p.storage + e->offset;
  // An aligned offset is not enough, since nvnMemoryPoolInitialize accepts storage that is not
  // aligned itself, and the atomic access needs an aligned word.
  if ((address & 3) != 0) return nullptr;
  return reinterpret_cast<uint32_t*>(address);
}

int32_t nvnEventInitialize(NVNevent* block, const NVNeventBuilder* builder) {
  if (!block) return 0;
  auto* e = new Event;
  if (builder) {
    const EventBuilderInfo info = decode(builder);
    // The guest's address is kept beside the host reference so that nvnEventGetMemoryPool can hand
    // back exactly what the builder held, even once the pool is finalized.
    e->guest_pool = info.pool;
    e->offset = info.offset;
    e->pool = Ref<gpu::MemoryPool>::share(gpu::live<gpu::MemoryPool>(reinterpret_cast<const void*>(info.pool)));
  }
  gpu::bind_guest(block, e);
  return 1;
}

void nvnEventFinalize(NVNevent* block) {
  if (gpu::live<Event>(block)) gpu::unbind_guest(block);
}

int32_t nvnEventGetValue(const NVNevent* block) {
  uint32_t* word = event_word(gpu::live<Event>(block));
  // A value of 0 is returned both for a word holding 0 and for one that cannot be reached.
  return word ? static_cast<int32_t>(zolt::AtomicRef<uint32_t>(*word).load(std::memory_order_acquire)) : 0;
}

void nvnEventSignal(NVNevent* block, int32_t mode, int32_t value) {
  uint32_t* word = event_word(gpu::live<Event>(block));
  if (!word) return;
  zolt::AtomicRef<uint32_t> w(*word);
  // Mode 1 adds and any other mode overwrites. The add works on unsigned values, so a negative
  // value subtracts by wrapping: 5 plus -1 leaves 4.
  if (mode == 1) {
    w.fetch_add(static_cast<uint32_t>(value));
  } else {
    w.store(static_cast<uint32_t>(value));
  }
}

void* nvnEventGetMemoryPool(const NVNevent* block) {
  const Event* e = gpu::live<Event>(block);
  return e ? reinterpret_cast<void*>(e->guest_pool) : nullptr;
}

uint64_t nvnEventGetMemoryOffset(const NVNevent* block) {
  const Event* e = gpu::live<Event>(block);
  return e ? e->offset : 0;
}

// --- window ----------------------------------------------------------------

int32_t nvnWindowInitialize(NVNwindow* block, const NVNwindowBuilder* builder) {
  if (!block) return 0;
  WindowBuilderInfo info{};
  if (builder) {
    info = decode(builder);
  } else {
    // Without a builder the window has no textures, an interval of 1 and colour space -1, which
    // the test further down takes as not set, so no HDR note is sent.
    info.hdr.color_space = -1;
    info.present_interval = 1;
  }
  // A block being initialized again gives back the old window's share of the gauges. This has to
  // happen before bind_guest, while the lookup still finds the old window.
  if (Window* old = gpu::live<Window>(block)) {
    g_windows.sub();
    g_window_textures.sub(static_cast<int64_t>(old->textures.size()));
  }
  auto* w = new Window;
  // Extra textures beyond kMaxTextures are dropped; a count of zero or less leaves the loop
  // without a pass.
  const int count = info.texture_count < gpu::Window::kMaxTextures ? info.texture_count : gpu::Window::kMaxTextures;
  for (int i = 0; i < count; ++i) {
    Texture* t = gpu::live<Texture>(reinterpret_cast<const void*>(info.textures[i]));
    // Textures that are not live are left out and later ones move down. If the second of three is
    // dead, the third gets index 1, and that is the index acquire and present work with.
    if (t) w->textures.push_back(Ref<Texture>::share(t));
  }
  w->present_interval = info.present_interval;
  w->native_window = info.native_window;
  w->colour_space = info.hdr.color_space;
  w->display_metadata_set = info.hdr.display_metadata ? 1 : 0;
  w->content_metadata_set = info.hdr.content_metadata ? 1 : 0;
  std::memcpy(w->display_metadata, info.hdr.display, sizeof w->display_metadata);
  std::memcpy(w->content_metadata, info.hdr.content, sizeof w->content_metadata);
  // The gfx layer hears about HDR only if some part was given; null stands for metadata that was
  // not set.
  if (w->colour_space >= 0 || w->display_metadata_set || w->content_metadata_set) {
    gfx::hdr_note_window_hdr(w->colour_space, w->display_metadata_set ? w->display_metadata : nullptr,
                                w->content_metadata_set ? w->content_metadata : nullptr);
  }
  // The count is taken before the window is bound, so the gauge update does not need to touch the
  // object once other calls can reach it.
  const size_t held = w->textures.size();
  gpu::bind_guest(block, w);
  g_windows.add();
  g_window_textures.add(static_cast<int64_t>(held));
  return 1;
}

void nvnWindowFinalize(NVNwindow* block) {
  Window* w = gpu::live<Window>(block);
  if (!w) return;
  // The gauges are lowered first because the texture count is read from the window, which must not
  // be touched after the unbind.
  g_windows.sub();
  g_window_textures.sub(static_cast<int64_t>(w->textures.size()));
  gpu::unbind_guest(block);
}

int32_t nvnWindowAcquireTexture(NVNwindow* block, NVNsync* sync, int32_t* out) {
  Window* w = gpu::live<Window>(block);
  if (!w) return 1;
  const int32_t index = acquire(w);
  if (index < 0) return 1;
  if (out) *out = index;
  // The fence is set only once an index was obtained, so a failed acquire leaves the sync as it
  // was. It covers the work submitted up to this call, which is what the guest waits on before
  // drawing to the texture.
  if (Sync* s = gpu::live<Sync>(sync)) fence(s);
  return 0;
}

void* nvnWindowGetNativeWindow(const NVNwindow* block) {
  const Window* w = gpu::live<Window>(block);
  return w ? reinterpret_cast<void*>(w->native_window) : nullptr;
}

int32_t nvnWindowGetPresentInterval(const NVNwindow* block) {
  const Window* w = gpu::live<Window>(block);
  return w ? w->present_interval : 0;
}

void nvnWindowSetPresentInterval(NVNwindow* block, int32_t interval) {
  Window* w = gpu::live<Window>(block);
  if (!w) return;
  std::lock_guard hold(w->lock);
  w->present_interval = interval;
}

void nvnWindowSetCrop(NVNwindow* block, int32_t x, int32_t y, int32_t width, int32_t height) {
  Window* w = gpu::live<Window>(block);
  if (!w) return;
  // All four values change under one lock, so a reader that takes it cannot see half of an old
  // rectangle. The order is x, y, width, height.
  std::lock_guard hold(w->lock);
  w->crop[0] = x, w->crop[1] = y, w->crop[2] = width, w->crop[3] = height;
}

void nvnWindowGetCrop(const NVNwindow* block, int32_t* rect) {
  Window* w = gpu::live<Window>(block);
  if (!w || !rect) return;
  w->crop_copy(rect);
}

int32_t nvnWindowGetNumTextures(const NVNwindow* block) {
  const Window* w = gpu::live<Window>(block);
  return w ? static_cast<int32_t>(w->textures.size()) : 0;
}

int32_t nvnWindowGetNumActiveTextures(const NVNwindow* block) {
  const Window* w = gpu::live<Window>(block);
  if (!w) return 0;
  // Zero or a negative count means all textures are active, the same reading acquire uses.
  return w->active_texture_count > 0 ? w->active_texture_count : static_cast<int32_t>(w->textures.size());
}

// The count is stored as given; acquire limits it to the textures held each time it is used.
void nvnWindowSetNumActiveTextures(NVNwindow* block, int32_t count) {
  Window* w = gpu::live<Window>(block);
  if (!w) return;
  std::lock_guard hold(w->lock);
  w->active_texture_count = count;
}

void nvnWindowSetHdrDisplayMetadata(NVNwindow* block, float v0, float v1, float v2, float v3, float v4, float v5,
                                    float v6, float v7, float v8, float v9) {
  Window* w = gpu::live<Window>(block);
  if (!w) return;
  const float v[10] = {v0, v1, v2, v3, v4, v5, v6, v7, v8, v9};
  {
    std::lock_guard hold(w->lock);
    // Copies ten floats, so display_metadata must stay at that size.
    std::memcpy(w->display_metadata, v, sizeof v);
    w->display_metadata_set = 1;
  }
  // Called after the lock is released and with the local copy, so the window lock is not held
  // across the gfx call. The -1 and null stand for the parts this call does not supply.
  gfx::hdr_note_window_hdr(-1, v, nullptr);
}

void nvnWindowGetHdrDisplayMetadata(const NVNwindow* block, float* o0, float* o1, float* o2, float* o3, float* o4,
                                    float* o5, float* o6, float* o7, float* o8, float* o9) {
  // The values start at zero, so a window that is not live reports zeros. They are copied under
  // the lock and handed out afterwards, skipping null pointers.
  float v[10] = {};
  if (Window* w = gpu::live<Window>(block)) {
    std::lock_guard hold(w->lock);
    std::memcpy(v, w->display_metadata, sizeof v);
  }
  float* out[10] = {o0, o1, o2, o3, o4, o5, o6, o7, o8, o9};
  for (int i = 0; i < 10; ++i) {
    if (out[i]) *out[i] = v[i];
  }
}

void nvnWindowSetHdrContentMetadata(NVNwindow* block, float max_cll, float max_fall) {
  Window* w = gpu::live<Window>(block);
  if (!w) return;
  const float v[2] = {max_cll, max_fall};
  {
    std::lock_guard hold(w->lock);
    std::memcpy(w->content_metadata, v, sizeof v);
    w->content_metadata_set = 1;
  }
  // Same pattern as for the display metadata: store under the lock, then pass the local pair on
  // without it.
  gfx::hdr_note_window_hdr(-1, nullptr, v);
}

void nvnWindowGetHdrContentMetadata(const NVNwindow* block, float* o0, float* o1) {
  float v[2] = {};
  if (Window* w = gpu::live<Window>(block)) {
    std::lock_guard hold(w->lock);
    std::memcpy(v, w->content_metadata, sizeof v);
  }
  if (o0) *o0 = v[0];
  if (o1) *o1 = v[1];
}

void nvnWindowSetDebugLabel(NVNwindow*, const char*) {}

}  // namespace

// Each entry point of this part needs its own line here, do-nothing calls included; a function
// that is added above but not listed stays unreachable for the guest.
void register_api_device() {
  NVN_REGISTER(nvnDeviceInitialize);
  NVN_REGISTER(nvnDeviceFinalize);
  NVN_REGISTER(nvnDeviceGetInteger);
  NVN_REGISTER(nvnDeviceGetCurrentTimestampInNanoseconds);
  NVN_REGISTER(nvnDeviceGetTimestampInNanoseconds);
  NVN_REGISTER(nvnDeviceGetTextureHandle);
  NVN_REGISTER(nvnDeviceGetTexelFetchHandle);
  NVN_REGISTER(nvnDeviceGetImageHandle);
  NVN_REGISTER(nvnDeviceGetSeparateTextureHandle);
  NVN_REGISTER(nvnDeviceGetSeparateSamplerHandle);
  NVN_REGISTER(nvnDeviceSetWindowOriginMode);
  NVN_REGISTER(nvnDeviceSetDepthMode);
  NVN_REGISTER(nvnDeviceGetWindowOriginMode);
  NVN_REGISTER(nvnDeviceGetDepthMode);
  NVN_REGISTER(nvnDeviceGenerateDebugDomainId);
  NVN_REGISTER(nvnDeviceRegisterFastClearColor);
  NVN_REGISTER(nvnDeviceRegisterFastClearColori);
  NVN_REGISTER(nvnDeviceRegisterFastClearColorui);
  NVN_REGISTER(nvnDeviceRegisterFastClearDepth);
  NVN_REGISTER(nvnDeviceFinalizeCommandHandle);
  NVN_REGISTER(nvnDeviceIsExternalDebuggerAttached);
  NVN_REGISTER(nvnDeviceSetDebugLabel);
  NVN_REGISTER(nvnDeviceSetAutomaticCheckpointsEnable);
  NVN_REGISTER(nvnDeviceSetAutomaticCheckpointsMask);
  NVN_REGISTER(nvnDeviceSetAutomaticCheckpointsSamplingInterval);
  NVN_REGISTER(nvnDeviceSetAutomaticCheckpointsByDebugGroup);
  NVN_REGISTER(nvnDeviceSetCheckpointCallStacksEnable);
  NVN_REGISTER(nvnDeviceSetCheckpointMaxCallStacksDepth);
  NVN_REGISTER(nvnDeviceSetIntermediateShaderCache);
  NVN_REGISTER(nvnDeviceInstallDebugCallback);
  NVN_REGISTER(nvnDeviceApplyDeferredFinalizes);
  NVN_REGISTER(nvnDeviceWalkDebugDatabase);
  NVN_REGISTER(nvnLoadCProcs);
  NVN_REGISTER(nvnSetExternalDebuggerEnabledNVX);

  NVN_REGISTER(nvnQueueInitialize);
  NVN_REGISTER(nvnQueueFinalize);
  NVN_REGISTER(nvnQueueSubmitCommands);
  NVN_REGISTER(nvnQueueFinish);
  NVN_REGISTER(nvnQueuePresentTexture);
  NVN_REGISTER(nvnQueueAcquireTexture);
  NVN_REGISTER(nvnQueueFenceSync);
  NVN_REGISTER(nvnQueueWaitSync);
  NVN_REGISTER(nvnQueueGetError);
  NVN_REGISTER(nvnQueueGetTotalCommandMemoryUsed);
  NVN_REGISTER(nvnQueueGetTotalControlMemoryUsed);
  NVN_REGISTER(nvnQueueGetTotalComputeMemoryUsed);
  NVN_REGISTER(nvnQueueFlush);
  NVN_REGISTER(nvnQueueResetMemoryUsageCounts);
  NVN_REGISTER(nvnQueueSetDebugLabel);

  NVN_REGISTER(nvnSyncInitialize);
  NVN_REGISTER(nvnSyncFinalize);
  NVN_REGISTER(nvnSyncWait);
  NVN_REGISTER(nvnSyncCreateGLSync);
  NVN_REGISTER(nvnSyncInitializeFromFencedGLSync);
  NVN_REGISTER(nvnSyncSetDebugLabel);

  NVN_REGISTER(nvnEventInitialize);
  NVN_REGISTER(nvnEventFinalize);
  NVN_REGISTER(nvnEventGetValue);
  NVN_REGISTER(nvnEventSignal);
  NVN_REGISTER(nvnEventGetMemoryPool);
  NVN_REGISTER(nvnEventGetMemoryOffset);

  NVN_REGISTER(nvnWindowInitialize);
  NVN_REGISTER(nvnWindowFinalize);
  NVN_REGISTER(nvnWindowAcquireTexture);
  NVN_REGISTER(nvnWindowGetNativeWindow);
  NVN_REGISTER(nvnWindowGetPresentInterval);
  NVN_REGISTER(nvnWindowSetPresentInterval);
  NVN_REGISTER(nvnWindowSetCrop);
  NVN_REGISTER(nvnWindowGetCrop);
  NVN_REGISTER(nvnWindowGetNumTextures);
  NVN_REGISTER(nvnWindowGetNumActiveTextures);
  NVN_REGISTER(nvnWindowSetNumActiveTextures);
  NVN_REGISTER(nvnWindowSetHdrDisplayMetadata);
  NVN_REGISTER(nvnWindowGetHdrDisplayMetadata);
  NVN_REGISTER(nvnWindowSetHdrContentMetadata);
  NVN_REGISTER(nvnWindowGetHdrContentMetadata);
  NVN_REGISTER(nvnWindowSetDebugLabel);
}

}  // namespace zolt::nvn::front
