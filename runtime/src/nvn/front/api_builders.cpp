// The builder entry points: every field lives in the builder's bytes, except
// the window builder's colour space and HDR metadata, which go to a side
// table keyed by address. A null builder makes a setter do nothing and a
// getter answer 0.
#include "nvn/front/api_builders.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "nvn/front/families.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/front/nvn_types.h"
#include "nvn/front/thunk.h"

namespace zolt::nvn::front {
namespace {

// Copies the bytes out instead of casting the pointer, which avoids alignment and aliasing trouble
// in a plain byte array. T decides how many bytes are read and must match the width the setter
// stored. The builder must not be null; read is the variant that accepts that.
template <class T, class B>
T get(const B* b, size_t offset) {
  T v;
  std::memcpy(&v, b->bytes + offset, sizeof v);
  return v;
}

// T is deduced from the value, so the argument's type decides how many bytes are written:
// int32_t{1} fills four, an addr() result eight. That is why constants at the call sites spell out
// their type. Like get, it needs a builder that is not null.
template <class T, class B>
void set(B* b, size_t offset, T v) {
  std::memcpy(b->bytes + offset, &v, sizeof v);
}

// For a null builder T{} gives 0, which ptr turns into a null pointer, so number and pointer
// getters share this one rule. T cannot be deduced here and has to be named.
template <class T, class B>
T read(const B* b, size_t offset) {
  return b ? get<T>(b, offset) : T{};
}

template <class T, class B>
void write(B* b, size_t offset, T v) {
  if (b) set(b, offset, v);
}

// Pointers are stored as 64-bit numbers and ptr reverses this. The builder holds just the address:
// what it points to is neither copied nor kept alive.
uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
template <class P>
P* ptr(uint64_t a) {
  return reinterpret_cast<P*>(a);
}

// Adding 4095 and clearing the low twelve bits rounds up to a multiple of 4096: 0 stays 0, 1
// becomes 4096, 4096 stays, 4097 becomes 8192.
uint64_t round_page(uint64_t size) { return (size + 4095) & ~uint64_t{4095}; }

// --- the window HDR side table ---------------------------------------------

struct HdrTable {
  // Guards the map: hdr_update, hdr_find and hdr_erase hold it while they touch entries. It does
  // not cover the builder's own bytes.
  std::mutex mutex;
  // The key is the builder's address, not its content, so a byte copy of a builder elsewhere has
  // no entry. An entry stays until nvnWindowBuilderSetDefaults runs on that address.
  std::unordered_map<uint64_t, WindowHdrInfo> entries;
  HdrTable() { entries.max_load_factor(1.0f); }
};

HdrTable& hdr_table() {
  // Built on first use, which C++ makes safe against two threads arriving together, and shared by
  // every window builder in the process.
  static HdrTable table;
  return table;
}

// Runs `fn` on the builder's entry, made zero-filled when missing.
template <class F>
void hdr_update(const NVNwindowBuilder* b, F&& fn) {
  // The HDR setters rely on this check and make none of their own.
  if (!b) return;
  HdrTable& t = hdr_table();
  std::lock_guard lock(t.mutex);
  // try_emplace leaves an existing entry as it is, so a colour space set first survives a later
  // metadata call. `fn` runs with the lock held and must not call another hdr_ helper, because the
  // mutex is not recursive.
  fn(t.entries.try_emplace(addr(b), WindowHdrInfo{}).first->second);
}

// A copy of the builder's entry; false when it has none.
bool hdr_find(const NVNwindowBuilder* b, WindowHdrInfo* out) {
  // On either false return `out` is left untouched, and the caller supplies its own fallback. On
  // success the copy is made under the lock, so the caller can read it without one.
  if (!b) return false;
  HdrTable& t = hdr_table();
  std::lock_guard lock(t.mutex);
  const auto it = t.entries.find(addr(b));
  if (it == t.entries.end()) return false;
  *out = it->second;
  return true;
}

// Erasing an address without an entry does nothing, so a builder that had no HDR calls needs no
// special case.
void hdr_erase(const NVNwindowBuilder* b) {
  HdrTable& t = hdr_table();
  std::lock_guard lock(t.mutex);
  t.entries.erase(addr(b));
}

// --- device builder ------------------------------------------------------------

void nvnDeviceBuilderSetDefaults(NVNdeviceBuilder* b) {
  // The flags are the four bytes at offset 0, so clearing the block also sets them to 0.
  if (b) std::memset(b->bytes, 0, 64);
}
void nvnDeviceBuilderSetFlags(NVNdeviceBuilder* b, int32_t flags) { write(b, 0, flags); }
int32_t nvnDeviceBuilderGetFlags(const NVNdeviceBuilder* b) { return read<int32_t>(b, 0); }

// --- queue builder ----------------------------------------------------------------

namespace q = queue_builder;

void nvnQueueBuilderSetDefaults(NVNqueueBuilder* b) {
  if (!b) return;
  // The clearing comes first because it would wipe the sizes and the priority written below.
  // Device, flags, flush threshold and queue memory are left at 0, so a device set before this
  // call is lost.
  std::memset(b->bytes, 0, 64);
  set(b, q::kCommandSize, q::kDefaultCommandSize);
  set(b, q::kComputeSize, q::kDefaultComputeSize);
  set(b, q::kControlSize, q::kDefaultControlSize);
  set(b, q::kPriority, q::kDefaultPriority);
}
void nvnQueueBuilderSetDevice(NVNqueueBuilder* b, NVNdevice* device) { write(b, q::kDevice, addr(device)); }
NVNdevice* nvnQueueBuilderGetDevice(const NVNqueueBuilder* b) { return ptr<NVNdevice>(read<uint64_t>(b, q::kDevice)); }
void nvnQueueBuilderSetFlags(NVNqueueBuilder* b, int32_t flags) { write(b, q::kFlags, flags); }
int32_t nvnQueueBuilderGetFlags(const NVNqueueBuilder* b) { return read<int32_t>(b, q::kFlags); }
void nvnQueueBuilderSetCommandMemorySize(NVNqueueBuilder* b, uint64_t size) { write(b, q::kCommandSize, size); }
uint64_t nvnQueueBuilderGetCommandMemorySize(const NVNqueueBuilder* b) { return read<uint64_t>(b, q::kCommandSize); }
void nvnQueueBuilderSetComputeMemorySize(NVNqueueBuilder* b, uint64_t size) { write(b, q::kComputeSize, size); }
uint64_t nvnQueueBuilderGetComputeMemorySize(const NVNqueueBuilder* b) { return read<uint64_t>(b, q::kComputeSize); }
void nvnQueueBuilderSetControlMemorySize(NVNqueueBuilder* b, uint64_t size) { write(b, q::kControlSize, size); }
uint64_t nvnQueueBuilderGetControlMemorySize(const NVNqueueBuilder* b) { return read<uint64_t>(b, q::kControlSize); }
// Checks for null itself, since queue_memory_size reads the builder without asking.
uint64_t nvnQueueBuilderGetQueueMemorySize(const NVNqueueBuilder* b) { return b ? queue_memory_size(b) : 0; }
void nvnQueueBuilderSetQueueMemory(NVNqueueBuilder* b, void* memory, uint64_t size) {
  if (!b) return;
  set(b, q::kMemory, addr(memory));
  set(b, q::kMemorySize, size);
}
void* nvnQueueBuilderGetMemory(const NVNqueueBuilder* b) { return ptr<void>(read<uint64_t>(b, q::kMemory)); }
uint64_t nvnQueueBuilderGetMemorySize(const NVNqueueBuilder* b) { return read<uint64_t>(b, q::kMemorySize); }
void nvnQueueBuilderSetCommandFlushThreshold(NVNqueueBuilder* b, uint64_t bytes) {
  write(b, q::kFlushThreshold, bytes);
}
uint64_t nvnQueueBuilderGetCommandFlushThreshold(const NVNqueueBuilder* b) {
  return read<uint64_t>(b, q::kFlushThreshold);
}
void nvnQueueBuilderSetQueuePriority(NVNqueueBuilder* b, int32_t priority) { write(b, q::kPriority, priority); }
int32_t nvnQueueBuilderGetQueuePriority(const NVNqueueBuilder* b) { return read<int32_t>(b, q::kPriority); }

// Once per process.
std::atomic<bool> g_primary_queue_logged{false};

// One queue replays everything in submission order, so a primary queue
// changes nothing.
void nvnQueueBuilderSetPrimaryQueue() {
  // exchange returns the old value, so exactly one caller sees false and logs, even when several
  // threads arrive at once. Relaxed order is enough because no other data depends on the flag.
  if (!g_primary_queue_logged.exchange(true, std::memory_order_relaxed)) {
    logf(LogLevel::info, "nvn",
         "nvnQueueBuilderSetPrimaryQueue: recorded as a no-op, one queue replays everything in order (first)");
  }
}

// --- window builder ----------------------------------------------------------------

namespace w = window_builder;

void nvnWindowBuilderSetDefaults(NVNwindowBuilder* b) {
  if (!b) return;
  std::memset(b->bytes, 0, 64);
  set(b, w::kPresentInterval, int32_t{1});
  // Clearing the bytes cannot reach the side table. Without this, a new builder placed at a reused
  // address would inherit the colour space and metadata of the previous one.
  hdr_erase(b);
}
void nvnWindowBuilderSetDevice(NVNwindowBuilder* b, NVNdevice* device) { write(b, w::kDevice, addr(device)); }
NVNdevice* nvnWindowBuilderGetDevice(const NVNwindowBuilder* b) {
  return ptr<NVNdevice>(read<uint64_t>(b, w::kDevice));
}
void nvnWindowBuilderSetNativeWindow(NVNwindowBuilder* b, void* window) { write(b, w::kNativeWindow, addr(window)); }
void* nvnWindowBuilderGetNativeWindow(const NVNwindowBuilder* b) {
  return ptr<void>(read<uint64_t>(b, w::kNativeWindow));
}
// The count is kept as given; only four slots exist.
void nvnWindowBuilderSetTextures(NVNwindowBuilder* b, int32_t count, NVNtexture* const* textures) {
  if (!b) return;
  set(b, w::kTextureCount, count);
  // How many pointers can be taken from the caller: none for a null array or a count of 0 or less,
  // otherwise the smaller of the count and the slots. A count of 6 copies 4, while
  // nvnWindowBuilderGetNumTextures still answers 6.
  const int copied = textures && count > 0 ? (count < w::kTextureSlots ? count : w::kTextureSlots) : 0;
  // Runs over every slot, not just the copied ones, so pointers from an earlier, longer list are
  // cleared: after a call with 2 textures, slots 2 and 3 hold 0. The array is read only below
  // `copied`, so it may be null or shorter than four.
  for (int i = 0; i < w::kTextureSlots; ++i) {
    set(b, w::kTextures + 8 * i, i < copied ? addr(textures[i]) : uint64_t{0});
  }
}
int32_t nvnWindowBuilderGetNumTextures(const NVNwindowBuilder* b) { return read<int32_t>(b, w::kTextureCount); }
NVNtexture* nvnWindowBuilderGetTexture(const NVNwindowBuilder* b, int32_t index) {
  // Both upper limits are needed because the stored count is not clamped. With a count of 6, index
  // 4 fails on the slots; with a count of 2, index 3 fails on the count. The null test stands
  // first since get would read through the pointer.
  if (!b || index < 0 || index >= w::kTextureSlots || index >= get<int32_t>(b, w::kTextureCount)) return nullptr;
  return ptr<NVNtexture>(get<uint64_t>(b, w::kTextures + 8 * index));
}
void nvnWindowBuilderSetPresentInterval(NVNwindowBuilder* b, int32_t interval) {
  write(b, w::kPresentInterval, interval);
}
int32_t nvnWindowBuilderGetPresentInterval(const NVNwindowBuilder* b) {
  return read<int32_t>(b, w::kPresentInterval);
}
void nvnWindowBuilderSetNumActiveTextures(NVNwindowBuilder* b, int32_t count) {
  write(b, w::kActiveTextureCount, count);
}
int32_t nvnWindowBuilderGetNumActiveTextures(const NVNwindowBuilder* b) {
  return read<int32_t>(b, w::kActiveTextureCount);
}
void nvnWindowBuilderSetColorSpace(NVNwindowBuilder* b, int32_t space) {
  hdr_update(b, [&](WindowHdrInfo& e) { e.color_space = space; });
}
int32_t nvnWindowBuilderGetColorSpace(const NVNwindowBuilder* b) {
  WindowHdrInfo e;
  // No entry, 0 and negative values all read as 0. A stored -5 gives 0 here, while decode passes
  // it on as -5.
  return hdr_find(b, &e) && e.color_space > 0 ? e.color_space : 0;
}
void nvnWindowBuilderSetHdrDisplayMetadata(NVNwindowBuilder* b, float v0, float v1, float v2, float v3, float v4,
                                           float v5, float v6, float v7, float v8, float v9) {
  // The ten loose floats are gathered in argument order, the order in which the getter hands them
  // back.
  hdr_update(b, [&](WindowHdrInfo& e) {
    const float v[10] = {v0, v1, v2, v3, v4, v5, v6, v7, v8, v9};
    std::memcpy(e.display, v, sizeof v);
    // Records that values were given, which the numbers alone cannot show: ten zeros are a
    // possible setting too.
    e.display_metadata = true;
  });
}
void nvnWindowBuilderGetHdrDisplayMetadata(const NVNwindowBuilder* b, float* o0, float* o1, float* o2, float* o3,
                                           float* o4, float* o5, float* o6, float* o7, float* o8, float* o9) {
  WindowHdrInfo e{};
  // A builder without an entry gets its fallback values written to the outputs, so the caller's
  // variables do not keep what they held before.
  if (!hdr_find(b, &e)) e = WindowHdrInfo{};
  float* out[10] = {o0, o1, o2, o3, o4, o5, o6, o7, o8, o9};
  for (int i = 0; i < 10; ++i) {
    // The outputs are tested one by one; a caller may pass null for those it does not want.
    if (out[i]) *out[i] = e.display[i];
  }
}
void nvnWindowBuilderSetHdrContentMetadata(NVNwindowBuilder* b, float v0, float v1) {
  // Has its own flag, so content metadata can be given without display metadata, and neither call
  // disturbs the other's values.
  hdr_update(b, [&](WindowHdrInfo& e) {
    e.content[0] = v0;
    e.content[1] = v1;
    e.content_metadata = true;
  });
}
void nvnWindowBuilderGetHdrContentMetadata(const NVNwindowBuilder* b, float* o0, float* o1) {
  WindowHdrInfo e{};
  if (!hdr_find(b, &e)) e = WindowHdrInfo{};
  if (o0) *o0 = e.content[0];
  if (o1) *o1 = e.content[1];
}

// --- memory pool, buffer and event builders --------------------------------------------

namespace m = pool_builder;
namespace bb = buffer_builder;
namespace e = event_builder;

void nvnMemoryPoolBuilderSetDefaults(NVNmemoryPoolBuilder* b) {
  if (b) std::memset(b->bytes, 0, 64);
}
void nvnMemoryPoolBuilderSetDevice(NVNmemoryPoolBuilder* b, NVNdevice* device) { write(b, m::kDevice, addr(device)); }
NVNdevice* nvnMemoryPoolBuilderGetDevice(const NVNmemoryPoolBuilder* b) {
  return ptr<NVNdevice>(read<uint64_t>(b, m::kDevice));
}
// Address and size are replaced together. The memory is not read here, so null and 0 are stored
// like any other values.
void nvnMemoryPoolBuilderSetStorage(NVNmemoryPoolBuilder* b, void* memory, uint64_t size) {
  if (!b) return;
  set(b, m::kMemory, addr(memory));
  set(b, m::kSize, size);
}
void* nvnMemoryPoolBuilderGetMemory(const NVNmemoryPoolBuilder* b) { return ptr<void>(read<uint64_t>(b, m::kMemory)); }
uint64_t nvnMemoryPoolBuilderGetSize(const NVNmemoryPoolBuilder* b) { return read<uint64_t>(b, m::kSize); }
void nvnMemoryPoolBuilderSetFlags(NVNmemoryPoolBuilder* b, int32_t flags) { write(b, m::kFlags, flags); }
int32_t nvnMemoryPoolBuilderGetFlags(const NVNmemoryPoolBuilder* b) { return read<int32_t>(b, m::kFlags); }

void nvnBufferBuilderSetDefaults(NVNbufferBuilder* b) {
  if (b) std::memset(b->bytes, 0, 64);
}
void nvnBufferBuilderSetDevice(NVNbufferBuilder* b, NVNdevice* device) { write(b, bb::kDevice, addr(device)); }
NVNdevice* nvnBufferBuilderGetDevice(const NVNbufferBuilder* b) {
  return ptr<NVNdevice>(read<uint64_t>(b, bb::kDevice));
}
// The pool is kept by address and nothing is compared with its size. The offset is signed here and
// in its getter, but decode reads the same eight bytes as unsigned.
void nvnBufferBuilderSetStorage(NVNbufferBuilder* b, NVNmemoryPool* pool, int64_t offset, uint64_t size) {
  if (!b) return;
  set(b, bb::kPool, addr(pool));
  set(b, bb::kOffset, offset);
  set(b, bb::kSize, size);
}
NVNmemoryPool* nvnBufferBuilderGetMemoryPool(const NVNbufferBuilder* b) {
  return ptr<NVNmemoryPool>(read<uint64_t>(b, bb::kPool));
}
int64_t nvnBufferBuilderGetMemoryOffset(const NVNbufferBuilder* b) { return read<int64_t>(b, bb::kOffset); }
uint64_t nvnBufferBuilderGetSize(const NVNbufferBuilder* b) { return read<uint64_t>(b, bb::kSize); }

void nvnEventBuilderSetDefaults(NVNeventBuilder* b) {
  // Clears 32 bytes where the other builders clear 64, so this length must not be brought into
  // line with theirs without checking the size of NVNeventBuilder.
  if (b) std::memset(b->bytes, 0, 32);
}
void nvnEventBuilderSetStorage(NVNeventBuilder* b, NVNmemoryPool* pool, int64_t offset) {
  if (!b) return;
  set(b, e::kPool, addr(pool));
  set(b, e::kOffset, offset);
}
NVNmemoryPool* nvnEventBuilderGetMemoryPool(const NVNeventBuilder* b) {
  return ptr<NVNmemoryPool>(read<uint64_t>(b, e::kPool));
}
int64_t nvnEventBuilderGetMemoryOffset(const NVNeventBuilder* b) { return read<int64_t>(b, e::kOffset); }
NVNmemoryPool* nvnEventBuilderGetStorage(const NVNeventBuilder* b, int64_t* offset) {
  // A null builder returns before the output is written, so `*offset` keeps its old value in that
  // case.
  if (!b) return nullptr;
  // `offset` may be null when just the pool is wanted.
  if (offset) *offset = get<int64_t>(b, e::kOffset);
  return ptr<NVNmemoryPool>(get<uint64_t>(b, e::kPool));
}

}  // namespace

// The three parts are rounded separately, so each takes whole pages: three sizes of 1 need 3 *
// 4096 = 12288 bytes, where rounding their sum would give 4096. The builder must not be null.
uint64_t queue_memory_size(const NVNqueueBuilder* b) {
  return round_page(get<uint64_t>(b, q::kCommandSize)) + round_page(get<uint64_t>(b, q::kComputeSize)) +
         round_page(get<uint64_t>(b, q::kControlSize));
}

// This and the decode functions below for queue, pool, buffer and event read with get, so they
// need a builder that is not null. The flags were stored as signed; reading them as unsigned keeps
// the bits.
uint32_t decode(const NVNdeviceBuilder* b) { return get<uint32_t>(b, 0); }

// The three memory sizes are passed on as they were set, without rounding: a command size of 5000
// stays 5000 here but counts as 8192 in queue_memory_size.
QueueBuilderInfo decode(const NVNqueueBuilder* b) {
  return QueueBuilderInfo{
      .device = get<uint64_t>(b, q::kDevice),
      .flags = get<uint32_t>(b, q::kFlags),
      .command_memory_size = get<uint64_t>(b, q::kCommandSize),
      .compute_memory_size = get<uint64_t>(b, q::kComputeSize),
      .control_memory_size = get<uint64_t>(b, q::kControlSize),
      .flush_threshold = get<uint64_t>(b, q::kFlushThreshold),
      .queue_memory = get<uint64_t>(b, q::kMemory),
      .queue_memory_size = get<uint64_t>(b, q::kMemorySize),
  };
}

MemoryPoolBuilderInfo decode(const NVNmemoryPoolBuilder* b) {
  // The values are matched by position. The first three have the same type, so a changed member
  // order in MemoryPoolBuilderInfo would still compile and mix them up.
  return MemoryPoolBuilderInfo{get<uint64_t>(b, m::kDevice), get<uint64_t>(b, m::kMemory), get<uint64_t>(b, m::kSize),
                               get<uint32_t>(b, m::kFlags)};
}

BufferBuilderInfo decode(const NVNbufferBuilder* b) {
  // Positional like the pool's, with four values of one type. A negative offset comes out as a
  // huge number: -1 becomes 2^64 - 1.
  return BufferBuilderInfo{get<uint64_t>(b, bb::kDevice), get<uint64_t>(b, bb::kPool), get<uint64_t>(b, bb::kOffset),
                           get<uint64_t>(b, bb::kSize)};
}

EventBuilderInfo decode(const NVNeventBuilder* b) {
  // The event setters store a pool and an offset and take no device, so the first member is a
  // constant 0.
  return EventBuilderInfo{0, get<uint64_t>(b, e::kPool), get<uint64_t>(b, e::kOffset)};
}

// Joins the two places a window builder's state lives in: the HDR part comes from the side table,
// the rest from the builder's bytes. A null builder is not accepted, although hdr_find would
// tolerate one.
WindowBuilderInfo decode(const NVNwindowBuilder* b) {
  WindowBuilderInfo info{};
  if (!hdr_find(b, &info.hdr)) {
    info.hdr = WindowHdrInfo{};
    // -1 marks a builder without an entry, which the reader can tell from a colour space
    // explicitly set to 0. nvnWindowBuilderGetColorSpace answers 0 for both.
    info.hdr.color_space = -1;
  }
  info.device = get<uint64_t>(b, w::kDevice);
  info.native_window = get<uint64_t>(b, w::kNativeWindow);
  info.present_interval = get<int32_t>(b, w::kPresentInterval);
  const int32_t count = get<int32_t>(b, w::kTextureCount);
  // Clamps the count that nvnWindowBuilderSetTextures kept as given: -1 becomes 0 and 6 becomes 4.
  // The loop below depends on it to stay within the slots.
  info.texture_count = count < 0 ? 0 : (count > w::kTextureSlots ? w::kTextureSlots : count);
  for (int i = 0; i < info.texture_count; ++i) info.textures[i] = get<uint64_t>(b, w::kTextures + 8 * i);
  return info;
}

// The entry points sit in an unnamed namespace and cannot be named from another source file, so
// this is where they are handed to the loader. A builder function added above needs its own line
// here.
void register_api_builders() {
  NVN_REGISTER(nvnDeviceBuilderSetDefaults);
  NVN_REGISTER(nvnDeviceBuilderSetFlags);
  NVN_REGISTER(nvnDeviceBuilderGetFlags);
  NVN_REGISTER(nvnQueueBuilderSetDefaults);
  NVN_REGISTER(nvnQueueBuilderSetDevice);
  NVN_REGISTER(nvnQueueBuilderGetDevice);
  NVN_REGISTER(nvnQueueBuilderSetFlags);
  NVN_REGISTER(nvnQueueBuilderGetFlags);
  NVN_REGISTER(nvnQueueBuilderSetCommandMemorySize);
  NVN_REGISTER(nvnQueueBuilderGetCommandMemorySize);
  NVN_REGISTER(nvnQueueBuilderSetComputeMemorySize);
  NVN_REGISTER(nvnQueueBuilderGetComputeMemorySize);
  NVN_REGISTER(nvnQueueBuilderSetControlMemorySize);
  NVN_REGISTER(nvnQueueBuilderGetControlMemorySize);
  NVN_REGISTER(nvnQueueBuilderGetQueueMemorySize);
  NVN_REGISTER(nvnQueueBuilderSetQueueMemory);
  NVN_REGISTER(nvnQueueBuilderGetMemory);
  NVN_REGISTER(nvnQueueBuilderGetMemorySize);
  NVN_REGISTER(nvnQueueBuilderSetCommandFlushThreshold);
  NVN_REGISTER(nvnQueueBuilderGetCommandFlushThreshold);
  NVN_REGISTER(nvnQueueBuilderSetQueuePriority);
  NVN_REGISTER(nvnQueueBuilderGetQueuePriority);
  NVN_REGISTER(nvnWindowBuilderSetDefaults);
  NVN_REGISTER(nvnWindowBuilderSetDevice);
  NVN_REGISTER(nvnWindowBuilderGetDevice);
  NVN_REGISTER(nvnWindowBuilderSetNativeWindow);
  NVN_REGISTER(nvnWindowBuilderGetNativeWindow);
  NVN_REGISTER(nvnWindowBuilderSetTextures);
  NVN_REGISTER(nvnWindowBuilderGetNumTextures);
  NVN_REGISTER(nvnWindowBuilderGetTexture);
  NVN_REGISTER(nvnWindowBuilderSetPresentInterval);
  NVN_REGISTER(nvnWindowBuilderGetPresentInterval);
  NVN_REGISTER(nvnWindowBuilderSetNumActiveTextures);
  NVN_REGISTER(nvnWindowBuilderGetNumActiveTextures);
  NVN_REGISTER(nvnWindowBuilderSetColorSpace);
  NVN_REGISTER(nvnWindowBuilderGetColorSpace);
  NVN_REGISTER(nvnWindowBuilderSetHdrDisplayMetadata);
  NVN_REGISTER(nvnWindowBuilderGetHdrDisplayMetadata);
  NVN_REGISTER(nvnWindowBuilderSetHdrContentMetadata);
  NVN_REGISTER(nvnWindowBuilderGetHdrContentMetadata);
  NVN_REGISTER(nvnMemoryPoolBuilderSetDefaults);
  NVN_REGISTER(nvnMemoryPoolBuilderSetDevice);
  NVN_REGISTER(nvnMemoryPoolBuilderGetDevice);
  NVN_REGISTER(nvnMemoryPoolBuilderSetStorage);
  NVN_REGISTER(nvnMemoryPoolBuilderGetMemory);
  NVN_REGISTER(nvnMemoryPoolBuilderGetSize);
  NVN_REGISTER(nvnMemoryPoolBuilderSetFlags);
  NVN_REGISTER(nvnMemoryPoolBuilderGetFlags);
  NVN_REGISTER(nvnBufferBuilderSetDefaults);
  NVN_REGISTER(nvnBufferBuilderSetDevice);
  NVN_REGISTER(nvnBufferBuilderGetDevice);
  NVN_REGISTER(nvnBufferBuilderSetStorage);
  NVN_REGISTER(nvnBufferBuilderGetMemoryPool);
  NVN_REGISTER(nvnBufferBuilderGetMemoryOffset);
  NVN_REGISTER(nvnBufferBuilderGetSize);
  NVN_REGISTER(nvnEventBuilderSetDefaults);
  NVN_REGISTER(nvnEventBuilderSetStorage);
  NVN_REGISTER(nvnEventBuilderGetMemoryPool);
  NVN_REGISTER(nvnEventBuilderGetMemoryOffset);
  NVN_REGISTER(nvnEventBuilderGetStorage);
  // Goes in under a written-out name with its thunk given directly. The string has to match the
  // entry point's name letter for letter, since the compiler does not check it.
  register_extra_impl("nvnQueueBuilderSetPrimaryQueue", &abi::Thunk<&nvnQueueBuilderSetPrimaryQueue>::call);
}

}  // namespace zolt::nvn::front
