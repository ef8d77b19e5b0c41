// The GPU driver service's state and its ioctls.
#include "services/vi_nv/nvdrv.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "services/event.h"
#include "services/services.h"

namespace zolt::services::nv {
namespace {

using ipc::Request;
using ipc::Response;

constexpr const char* kNvdrvTag = "nvdrv";
// The descriptor Open replies with when it fails. Real ones count up from 1.
constexpr uint32_t kNoFile = 0xFFFFFFFF;

// The values index kKindNames, so the two lists must keep the same order, with "other" last.
enum Kind : uint32_t { kNvmap = 0, kCtrl = 1, kCtrlGpu = 2, kAsGpu = 3, kGpu = 4, kOther = 5 };
constexpr const char* kKindNames[] = {"nvmap",         "nvhost-ctrl", "nvhost-ctrl-gpu",
                                      "nvhost-as-gpu", "nvhost-gpu",  "other"};

// A refused device is known by its path, but opening it gives kNotSupported rather than the
// kNoDevice of an unknown path.
struct Device {
  const char* path;
  uint32_t kind;
  bool refused;
};
// A device of kind kOther can be opened but has no rows in kIoctls, so ioctl_call() answers its
// ioctls with zeros.
constexpr Device kDevices[] = {
    {"/dev/nvmap", kNvmap, false},
    {"/dev/nvhost-ctrl", kCtrl, false},
    {"/dev/nvhost-ctrl-gpu", kCtrlGpu, false},
    {"/dev/nvhost-as-gpu", kAsGpu, false},
    {"/dev/nvhost-gpu", kGpu, false},
    {"/dev/nvhost-nvdec", kOther, false},
    {"/dev/nvhost-nvjpg", kOther, false},
    {"/dev/nvhost-vic", kOther, false},
    {"/dev/nvdisp-ctrl", kOther, false},
    {"/dev/nvsched-ctrl-gpu", kOther, false},
    {"/dev/nvhost-dbg-gpu", kOther, true},
    {"/dev/nvhost-prof-gpu", kOther, true},
};

// Addresses run from `start` up to but not including `end`.
struct Region {
  uint64_t start, end, page;
};
// as_va_regions() reports these same two regions as page counts: 0x300000 pages of 0x1000 reach
// from 0x100000000 to 0x400000000, and 0x1C0000 pages of 0x10000 reach from there to 0x2000000000.
// A change here must be made there too.
constexpr Region kSmallPages{0x100000000, 0x400000000, 0x1000};
constexpr Region kBigPages{0x400000000, 0x2000000000, 0x10000};

// What one open descriptor owns. Address space is therefore separate per descriptor, while nvmap
// objects are shared through NvState.
struct NvFile {
  uint32_t kind = 0;
  // Keyed by event id as query_event() reduces it; an entry is made on the first query.
  std::map<uint32_t, std::shared_ptr<ServiceEvent>> events;
  uint64_t user_data = 0;
  // 0 until channel_alloc_gpfifo_ex2() assigns one.
  uint32_t syncpoint = 0;
  uint64_t big_page_size = 0x20000;
  // Reservations and the mappings placed in or beside them are kept apart:
  // the driver's users reserve a range and then map buffers at fixed
  // offsets inside it, so one map of both would refuse exactly that use and
  // leave a reservation good for nothing but blocking maps. For the same
  // reason UNMAP removes mappings only; FREE_SPACE ends a reservation.
  std::map<uint64_t, uint64_t> reserved;
  // Start address to length, as in `reserved`.
  std::map<uint64_t, uint64_t> mapped;
};

// Starts with one reference, held by its creator. Until nvmap_alloc() runs, `align` is 0 and
// `allocated` is false.
struct NvMapObj {
  uint32_t size = 0;
  uint32_t align = 0;
  uint32_t heap_mask = 0;
  uint32_t flags = 0;
  uint32_t kind = 0;
  uint64_t address = 0;
  bool allocated = false;
  uint32_t refs = 1;
};

// `mu` guards every other member and the contents of the open files. ioctl_call() holds it while a
// handler runs.
struct NvState {
  std::mutex mu;
  bool initialized = false;
  uint32_t next_fd = 1;
  uint32_t next_handle = 1;
  int32_t next_syncpoint = 1;
  std::map<uint32_t, std::shared_ptr<NvFile>> files;
  std::map<uint32_t, NvMapObj> maps;
  // Device kind and command word of the ioctls logged so far, so that each combination is logged
  // once; `unhandled` does the same for the warning.
  std::set<uint64_t> seen;
  std::set<uint64_t> unhandled;
  bool gpfifo_warned = false;
};

NvState& nv() {
  static NvState* s = new NvState();  // the gauges may read it until the process ends
  return *s;
}

// The ioctl's argument block: reads outside it are 0, writes outside it are dropped.
struct Block {
  std::vector<uint8_t> bytes;
  template <class T>
  T get(size_t at) const {
    T v{};
    // Testing `at` first keeps the subtraction from wrapping. The copy is all or nothing: a value
    // that only partly fits reads as 0.
    if (at <= bytes.size() && sizeof(T) <= bytes.size() - at) std::memcpy(&v, bytes.data() + at, sizeof(T));
    return v;
  }
  template <class T>
  void put(size_t at, T v) {
    if (at <= bytes.size() && sizeof(T) <= bytes.size() - at) std::memcpy(bytes.data() + at, &v, sizeof(T));
  }
  bool has(size_t at, size_t n) const { return at <= bytes.size() && n <= bytes.size() - at; }
};

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The 160-byte GPU characteristics.
std::vector<uint8_t> characteristics() {
  // The block starts zeroed, so the offsets with no put below, such as 76 and 116, read as 0.
  Block c{std::vector<uint8_t>(160, 0)};
  c.put<uint32_t>(0, 0x120);
  c.put<uint32_t>(4, 0xB);
  c.put<uint32_t>(8, 0xA1);
  c.put<uint32_t>(12, 1);
  c.put<uint64_t>(16, 0x40000);
  c.put<uint64_t>(24, 0);
  c.put<uint32_t>(32, 2);
  c.put<uint32_t>(36, 0x20);
  c.put<uint32_t>(40, 0x20000);
  c.put<uint32_t>(44, 0x20000);
  c.put<uint32_t>(48, 0x1B);
  c.put<uint32_t>(52, 0x30000);
  c.put<uint32_t>(56, 1);
  c.put<uint32_t>(60, 0x503);
  c.put<uint32_t>(64, 0x503);
  c.put<uint32_t>(68, 0x80);
  c.put<uint32_t>(72, 40);
  c.put<uint64_t>(80, 0x55);
  c.put<uint32_t>(88, 0x902D);
  c.put<uint32_t>(92, 0xB197);
  c.put<uint32_t>(96, 0xB1C0);
  c.put<uint32_t>(100, 0xB06F);
  c.put<uint32_t>(104, 0xA140);
  c.put<uint32_t>(108, 0xB0B5);
  c.put<uint32_t>(112, 1);
  c.put<uint32_t>(120, 2);
  c.put<uint32_t>(124, 1);
  c.put<uint32_t>(132, 1);
  c.put<uint32_t>(136, 0x21D70);
  // Copies five characters without a NUL; the zeroed bytes behind them end the string.
  std::memcpy(c.bytes.data() + 144, "gm20b", 5);
  return c.bytes;
}

// Works for an `align` that is not a power of two, but it must not be 0. 0x1001 with 0x1000 gives
// 0x2000. False when the sum leaves 64 bits, with `out` left alone.
bool round_up(uint64_t v, uint64_t align, uint64_t* out) {
  uint64_t t;
  if (__builtin_add_overflow(v, align - 1, &t)) return false;
  *out = t / align * align;
  return true;
}

// Ranges are half-open, so one that starts where another ends does not overlap it.
bool overlaps(const std::map<uint64_t, uint64_t>& ranges, uint64_t start, uint64_t end) {
  for (const auto& [s, len] : ranges)
    if (s < end && start < s + len) return true;
  return false;
}

// The span must lie within a single range; two adjacent ones that cover it together do not count.
bool inside_one(const std::map<uint64_t, uint64_t>& ranges, uint64_t start, uint64_t end) {
  for (const auto& [s, len] : ranges)
    if (s <= start && end <= s + len) return true;
  return false;
}

// Where a request of `length` goes; 0 when there is no room.
uint64_t place(const NvFile& f, bool fixed, bool mapping, uint64_t page, uint64_t offset, uint64_t align,
               uint64_t length) {
  // Only a page size of exactly 0x10000 selects the upper region; every other size goes to the
  // lower one.
  const Region& row = page == 0x10000 ? kBigPages : kSmallPages;
  // A fixed request gets its own offset or nothing. It may never touch a mapping, and it may touch
  // a reservation only when it is itself a mapping lying wholly inside one. Returning 0 for
  // failure is unambiguous, as both regions start far above 0.
  if (fixed) {
    uint64_t end;
    if (offset < row.start || __builtin_add_overflow(offset, length, &end) || end > row.end) return 0;
    if (overlaps(f.mapped, offset, end)) return 0;
    if (overlaps(f.reserved, offset, end) && !(mapping && inside_one(f.reserved, offset, end))) return 0;
    return offset;
  }
  // round_up() divides by the alignment.
  if (align == 0) align = 1;
  // A placement that is not fixed must avoid reservations and mappings alike, so both go into one
  // ordered map. A mapping may start where its reservation does; the longer length then counts.
  std::map<uint64_t, uint64_t> all = f.reserved;
  for (const auto& [s, len] : f.mapped) all[s] = std::max(all[s], len);
  uint64_t start;
  if (!round_up(row.start, align, &start)) return 0;
  // First fit in address order. With 0x2000 bytes taken at 0x100000000 and 0x1000 at 0x100003000,
  // a request for 0x3000 bytes moves to 0x100002000, is too long for the gap there, and ends at
  // 0x100004000.
  for (const auto& [s, len] : all) {
    // Already passed, for instance a mapping inside a reservation that was stepped over whole.
    if (s + len <= start) continue;
    uint64_t end;
    if (__builtin_add_overflow(start, length, &end)) return 0;
    if (end <= s) break;
    if (!round_up(s + len, align, &start)) return 0;
  }
  uint64_t end;
  if (__builtin_add_overflow(start, length, &end) || end > row.end) return 0;
  return start;
}

// One ioctl's working set: the driver, the open file, the argument block
// and the second output buffer some commands also fill.
struct Call {
  NvState& st;
  NvFile& f;
  Block& b;
  const ipc::Buffer& out2;
};

// ---- nvmap ----

uint32_t nvmap_create(Call& c) {
  const uint32_t size = c.b.get<uint32_t>(0);
  if (!c.b.has(0, 4) || size == 0) return kBadValue;
  const uint32_t handle = c.st.next_handle;
  // Handle 0 is skipped when the counter wraps, so 0 never names an object.
  c.st.next_handle = c.st.next_handle == 0xFFFFFFFF ? 1 : c.st.next_handle + 1;
  NvMapObj o;
  // Rounded up to whole 4096-byte pages: a size of 5000 is stored as 8192, and that is what
  // nvmap_param() and nvmap_free() report.
  o.size = static_cast<uint32_t>((uint64_t{size} + 4095) / 4096 * 4096);
  c.st.maps[handle] = o;
  c.b.put<uint32_t>(4, handle);
  return kOk;
}

// Id and handle are the same number here, so the call returns its argument. What it changes is the
// reference count: each success needs one more nvmap_free() before the object goes.
uint32_t nvmap_from_id(Call& c) {
  const uint32_t id = c.b.get<uint32_t>(0);
  auto it = c.st.maps.find(id);
  if (it == c.st.maps.end()) return kBadValue;
  it->second.refs++;
  c.b.put<uint32_t>(4, id);
  return kOk;
}

uint32_t nvmap_alloc(Call& c) {
  Block& b = c.b;
  auto it = c.st.maps.find(b.get<uint32_t>(0));
  if (it == c.st.maps.end()) return kBadValue;
  uint32_t align = b.get<uint32_t>(12);
  // Refuses anything but a power of two: 0x3000 & 0x2FFF leaves 0x2000. Zero passes and becomes
  // 4096 below.
  if (align & (align - 1)) return kBadValue;
  NvMapObj& o = it->second;
  // The first call fixes these attributes. A repeated call succeeds and keeps them, but still
  // replaces the alignment.
  if (!o.allocated) {
    o.heap_mask = b.get<uint32_t>(4);
    o.flags = b.get<uint32_t>(8);
    o.kind = b.get<uint8_t>(16);
    o.address = b.get<uint64_t>(24);
    o.allocated = true;
  }
  if (align <= 4096) align = 4096;
  o.align = align;
  b.put<uint32_t>(12, align);
  return kOk;
}

// Drops one reference. After a create and one from-id, the first call replies address 0 and a 1 at
// offset 20 and keeps the object; the second replies the stored address and a 0 there, and removes
// it.
uint32_t nvmap_free(Call& c) {
  Block& b = c.b;
  auto it = c.st.maps.find(b.get<uint32_t>(0));
  if (it == c.st.maps.end()) return kBadValue;
  NvMapObj& o = it->second;
  if (o.refs > 0) o.refs--;
  if (o.refs == 0) {
    // `o` refers into the map, so the reply has to be filled before the erase.
    b.put<uint64_t>(8, o.address);
    b.put<uint32_t>(16, o.size);
    b.put<uint32_t>(20, 0);
    c.st.maps.erase(it);
  } else {
    b.put<uint64_t>(8, 0);
    b.put<uint32_t>(16, o.size);
    b.put<uint32_t>(20, 1);
  }
  return kOk;
}

uint32_t nvmap_param(Call& c) {
  Block& b = c.b;
  auto it = c.st.maps.find(b.get<uint32_t>(0));
  // The length check makes sure that the selector at offset 4 was really passed, and is not the 0
  // of a read outside the block.
  if (it == c.st.maps.end() || b.bytes.size() < 8) return kBadValue;
  const NvMapObj& o = it->second;
  uint32_t v;
  switch (b.get<uint32_t>(4)) {
    case 1:
      v = o.size;
      break;
    case 2:
      v = o.align;
      break;
    case 4:
      v = 0x40000000;
      break;
    case 5:
      v = o.kind;
      break;
    case 6:
      v = 0;
      break;
    default:
      return kBadValue;
  }
  b.put<uint32_t>(8, v);
  return kOk;
}

// The mirror of nvmap_from_id(): the handle is read at offset 4 and the id written at 0. It takes
// no reference.
uint32_t nvmap_get_id(Call& c) {
  const uint32_t handle = c.b.get<uint32_t>(4);
  if (!c.st.maps.count(handle)) return kBadValue;
  c.b.put<uint32_t>(0, handle);
  return kOk;
}

// ---- nvhost-ctrl ----

bool bad_syncpoint(const Call& c) { return c.b.get<uint32_t>(0) >= 192; }

// Every syncpoint in range reads as 0; no counter is kept, and the increment and wait commands
// change none.
uint32_t ctrl_syncpoint_value(Call& c) {
  if (bad_syncpoint(c)) return kBadValue;
  c.b.put<uint32_t>(4, 0);
  return kOk;
}

// Increment and wait share this handler: the id is checked and the call returns at once, so a wait
// never blocks.
uint32_t ctrl_syncpoint_check(Call& c) { return bad_syncpoint(c) ? kBadValue : kOk; }

uint32_t ctrl_syncpoint_wait_ex(Call& c) {
  if (bad_syncpoint(c)) return kBadValue;
  c.b.put<uint32_t>(12, 0);
  return kOk;
}

uint32_t ctrl_get_config(Call&) { return kNoConfigVariable; }

// Reports completion immediately with a 0 at offset 12, for the waiting and the asynchronous form
// alike.
uint32_t ctrl_event_wait(Call& c) {
  c.b.put<uint32_t>(12, 0);
  return kOk;
}

// ---- nvhost-ctrl-gpu ----

uint32_t gpu_zcull_ctx_size(Call& c) {
  c.b.put<uint32_t>(0, 1);
  return kOk;
}

uint32_t gpu_zcull_info(Call& c) {
  constexpr uint32_t kZcull[] = {32, 32, 1024, 2048, 32, 32, 192, 32, 64, 16};
  // Fills 40 bytes; in a shorter block the words that do not fit are dropped.
  for (size_t i = 0; i < 10; ++i) c.b.put<uint32_t>(4 * i, kZcull[i]);
  return kOk;
}

uint32_t gpu_characteristics(Call& c) {
  const std::vector<uint8_t> ch = characteristics();
  c.b.put<uint64_t>(0, 160);
  // The data can go to two places: behind a 16-byte header in the argument block, which needs 176
  // bytes, and into the second output buffer that only Ioctl3 passes. Either is skipped when too
  // small, and the call still succeeds.
  if (c.b.bytes.size() >= 176) std::memcpy(c.b.bytes.data() + 16, ch.data(), 160);
  if (c.out2.size >= 160) c.out2.write(0, ch.data(), 160);
  return kOk;
}

uint32_t gpu_tpc_masks(Call& c) {
  // With a first word of 0 the block is left as it came in.
  if (c.b.get<uint32_t>(0) != 0) {
    c.b.put<uint32_t>(16, 3);
    if (c.out2.size >= 4) {
      const uint32_t three = 3;
      c.out2.write(0, &three, 4);
    }
  }
  return kOk;
}

uint32_t gpu_time(Call& c) {
  // Set on the first call, so the reported time starts near 0 and counts from there. The mask
  // keeps the low 56 bits.
  static const uint64_t first = steady_ns();
  c.b.put<uint64_t>(0, (steady_ns() - first) & 0x00FFFFFFFFFFFFFFull);
  return kOk;
}

// ---- nvhost-as-gpu ----

uint32_t as_alloc_space(Call& c) {
  Block& b = c.b;
  // Both factors are 32-bit values widened to 64, so their product cannot overflow. Sixteen pages
  // of 0x10000 make 0x100000 bytes.
  const uint64_t pages = b.get<uint32_t>(0), page = b.get<uint32_t>(4);
  const bool fixed = b.get<uint32_t>(8) & 1;
  const uint64_t offset = b.get<uint64_t>(16);
  const uint64_t length = pages * page;
  if (length == 0) return kBadValue;
  // The word at offset 16 has two meanings: the address for a fixed request, otherwise the
  // alignment, with the page size standing in when it is 0.
  const uint64_t start = place(c.f, fixed, false, page, offset, offset != 0 ? offset : page, length);
  if (start == 0) {
    b.put<uint64_t>(16, 0);
    logf(LogLevel::warning, kNvdrvTag, "ALLOC_SPACE of 0x%llx bytes has no room", static_cast<unsigned long long>(length));
    return kNoMemory;
  }
  // place() returned a range free of other reservations, so this never replaces an entry.
  c.f.reserved[start] = length;
  b.put<uint64_t>(16, start);
  return kOk;
}

uint32_t as_free_space(Call& c) {
  const uint64_t start = c.b.get<uint64_t>(0);
  // The reservation starting there goes first; only if there is none is a mapping removed.
  // Mappings inside a freed reservation stay, including one at the same start. The address must be
  // an exact start.
  if (!c.f.reserved.erase(start) && !c.f.mapped.erase(start)) return kBadValue;
  return kOk;
}

uint32_t as_unmap_buffer(Call& c) {
  // Unmapping an address where nothing starts succeeds too.
  c.f.mapped.erase(c.b.get<uint64_t>(0));
  return kOk;
}

uint32_t as_map_buffer_ex(Call& c) {
  Block& b = c.b;
  const bool fixed = b.get<uint32_t>(0) & 1;
  auto it = c.st.maps.find(b.get<uint32_t>(8));
  if (it == c.st.maps.end()) return kBadValue;
  uint64_t page = b.get<uint32_t>(12);
  // The object's alignment is 0 until nvmap_alloc() has run, hence the second default. The page
  // size also picks the region in place(), so an object aligned to 0x10000 goes to the upper one.
  if (page == 0) page = it->second.align != 0 ? it->second.align : 4096;
  uint64_t length = b.get<uint64_t>(24);
  if (length == 0) length = it->second.size;
  // The page size serves as the alignment as well. The word at offset 32 matters only for a fixed
  // mapping, and it is where the chosen address is returned.
  const uint64_t start = length == 0 ? 0 : place(c.f, fixed, true, page, b.get<uint64_t>(32), page, length);
  if (start == 0) {
    b.put<uint64_t>(32, 0);
    return kBadValue;
  }
  c.f.mapped[start] = length;
  b.put<uint64_t>(32, start);
  return kOk;
}

uint32_t as_va_regions(Call& c) {
  Block& b = c.b;
  if (b.bytes.size() < 12) return kOk;
  // The caller's room for region entries, 24 bytes each, which start at offset 16. With room for
  // one only the lower region is written.
  const uint32_t size = b.get<uint32_t>(8);
  if (size >= 24) {
    b.put<uint64_t>(16, 0x100000000);
    b.put<uint32_t>(24, 0x1000);
    b.put<uint32_t>(28, 0);
    b.put<uint64_t>(32, 0x300000);
  }
  if (size >= 48) {
    b.put<uint64_t>(40, 0x400000000);
    b.put<uint32_t>(48, 0x10000);
    b.put<uint32_t>(52, 0);
    b.put<uint64_t>(56, 0x1C0000);
  }
  // The full size is reported whatever was asked, so a caller that passed less learns how much to
  // provide.
  b.put<uint32_t>(8, 48);
  return kOk;
}

uint32_t as_initialize_ex(Call& c) {
  // A block too short to hold the word counts as 0, which selects the default.
  const uint32_t big = c.b.bytes.size() < 12 ? 0 : c.b.get<uint32_t>(8);
  c.f.big_page_size = big == 0 ? 0x20000 : big;
  return kOk;
}

// ---- nvhost-gpu ----

uint32_t channel_user_data(Call& c) {
  c.f.user_data = c.b.get<uint64_t>(0);
  return kOk;
}

uint32_t channel_submit(Call& c) {
  // The flag belongs to the process, so the warning appears once and not once per channel.
  if (!c.st.gpfifo_warned) {
    c.st.gpfifo_warned = true;
    logf(LogLevel::warning, kNvdrvTag, "SUBMIT_GPFIFO accepted and not run: the GPU back end owns command submission");
  }
  return kOk;
}

uint32_t channel_alloc_obj_ctx(Call& c) {
  // Widens the 32-bit word at 0 to 64 bits, which also clears the four bytes at offset 12.
  c.b.put<uint64_t>(8, c.b.get<uint32_t>(0));
  return kOk;
}

uint32_t channel_error_notification(Call& c) {
  std::fill(c.b.bytes.begin(), c.b.bytes.end(), 0);
  return kOk;
}

uint32_t channel_alloc_gpfifo_ex2(Call& c) {
  // Assigned on the first call and kept, so repeating the call on a descriptor returns the same
  // number. The counter is shared by all channels, which gives each its own.
  if (c.f.syncpoint == 0) c.f.syncpoint = static_cast<uint32_t>(c.st.next_syncpoint++);
  c.b.put<uint32_t>(12, c.f.syncpoint);
  c.b.put<uint32_t>(16, 0);
  return kOk;
}

// For commands that need no effect: the argument block goes back unchanged.
uint32_t accepted(Call&) { return kOk; }

// The ioctls each device answers, by the command word's type and number.
struct Ioctl {
  uint32_t kind;
  uint8_t type;
  uint8_t nr;
  const char* name;
  // Runs with NvState::mu held, so a handler must not take that lock again, for example by calling
  // open_files() or nvmap_objects().
  uint32_t (*run)(Call& c);
};

// A row is matched by device kind, type and number. The size and direction bits of the command
// take no part, so handlers must cope with a block of whatever size through get() and put().
constexpr Ioctl kIoctls[] = {
    {kNvmap, 0x01, 1, "NVMAP_IOC_CREATE", nvmap_create},
    {kNvmap, 0x01, 3, "NVMAP_IOC_FROM_ID", nvmap_from_id},
    {kNvmap, 0x01, 4, "NVMAP_IOC_ALLOC", nvmap_alloc},
    {kNvmap, 0x01, 5, "NVMAP_IOC_FREE", nvmap_free},
    {kNvmap, 0x01, 9, "NVMAP_IOC_PARAM", nvmap_param},
    {kNvmap, 0x01, 14, "NVMAP_IOC_GET_ID", nvmap_get_id},

    {kCtrl, 0x00, 20, "SYNCPT_READ", ctrl_syncpoint_value},
    {kCtrl, 0x00, 21, "SYNCPT_INCR", ctrl_syncpoint_check},
    {kCtrl, 0x00, 22, "SYNCPT_WAIT", ctrl_syncpoint_check},
    {kCtrl, 0x00, 25, "SYNCPT_WAITEX", ctrl_syncpoint_wait_ex},
    {kCtrl, 0x00, 26, "SYNCPT_READ_MAX", ctrl_syncpoint_value},
    {kCtrl, 0x00, 27, "GET_CONFIG", ctrl_get_config},
    {kCtrl, 0x00, 28, "EVENT_SIGNAL", accepted},
    {kCtrl, 0x00, 29, "EVENT_WAIT", ctrl_event_wait},
    {kCtrl, 0x00, 30, "EVENT_WAIT_ASYNC", ctrl_event_wait},
    {kCtrl, 0x00, 31, "EVENT_REGISTER", accepted},
    {kCtrl, 0x00, 32, "EVENT_UNREGISTER", accepted},
    {kCtrl, 0x00, 33, "EVENT_KILL", accepted},

    {kCtrlGpu, 0x47, 1, "ZCULL_GET_CTX_SIZE", gpu_zcull_ctx_size},
    {kCtrlGpu, 0x47, 2, "ZCULL_GET_INFO", gpu_zcull_info},
    {kCtrlGpu, 0x47, 3, "ZBC_SET_TABLE", accepted},
    {kCtrlGpu, 0x47, 5, "GET_CHARACTERISTICS", gpu_characteristics},
    {kCtrlGpu, 0x47, 6, "GET_TPC_MASKS", gpu_tpc_masks},
    {kCtrlGpu, 0x47, 28, "GET_GPU_TIME", gpu_time},

    {kAsGpu, 0x41, 1, "BIND_CHANNEL", accepted},
    {kAsGpu, 0x41, 2, "ALLOC_SPACE", as_alloc_space},
    {kAsGpu, 0x41, 3, "FREE_SPACE", as_free_space},
    {kAsGpu, 0x41, 5, "UNMAP_BUFFER", as_unmap_buffer},
    {kAsGpu, 0x41, 6, "MAP_BUFFER_EX", as_map_buffer_ex},
    {kAsGpu, 0x41, 8, "GET_VA_REGIONS", as_va_regions},
    {kAsGpu, 0x41, 9, "INITIALIZE_EX", as_initialize_ex},

    {kGpu, 0x47, 20, "SET_USER_DATA", channel_user_data},
    {kGpu, 0x48, 1, "SET_NVMAP_FD", accepted},
    {kGpu, 0x48, 8, "SUBMIT_GPFIFO", channel_submit},
    {kGpu, 0x48, 9, "ALLOC_OBJ_CTX", channel_alloc_obj_ctx},
    {kGpu, 0x48, 22, "GET_ERROR_NOTIFICATION", channel_error_notification},
    {kGpu, 0x48, 26, "ALLOC_GPFIFO_EX2", channel_alloc_gpfifo_ex2},
    {kGpu, 0x48, 27, "SUBMIT_GPFIFO_EX", channel_submit},
};

// nvmap answers the numbers it knows of and has no row for as unsupported.
constexpr uint8_t kNvmapType = 0x01, kNvmapLastNr = 17;

// False when the command is not one of the device's.
bool dispatch(NvState& st, NvFile& f, uint32_t type, uint32_t nr, Block& b, const ipc::Buffer& out2, uint32_t* result) {
  Call c{st, f, b, out2};
  for (const Ioctl& row : kIoctls) {
    // The kind is part of the match because two devices share type 0x47.
    if (row.kind == f.kind && row.type == type && row.nr == nr) {
      *result = row.run(c);
      return true;
    }
  }
  *result = kOk;
  // Nvmap number 2, for example, has no row but is at most 17, so it fails with kNotSupported.
  // Number 18 returns false and gets the zero-filled answer in ioctl_call().
  if (f.kind == kNvmap && type == kNvmapType && nr >= 1 && nr <= kNvmapLastNr) {
    *result = kNotSupported;
    return true;
  }
  return false;
}

// A buffer without an address counts as empty: the size checks then refuse it.
ipc::Buffer sized(const ipc::Buffer& b) { return b.address != 0 ? b : ipc::Buffer{}; }

// The driver's result travels inside the reply; the service call itself returns 0 even when the
// ioctl fails. The descriptor is at offset 0 of the arguments and the command at 4.
uint32_t ioctl_cmd(Request& rq, Response& rs, bool second_out) {
  const uint32_t result = ioctl_call(rq.arg<int32_t>(0), rq.arg<uint32_t>(4), sized(rq.in_buffer()),
                                     sized(rq.out_buffer(0)), second_out ? sized(rq.out_buffer(1)) : ipc::Buffer{});
  rs.push(result);
  return 0;
}

}  // namespace

uint32_t ioctl_call(int32_t fd, uint32_t cmd, const ipc::Buffer& in, const ipc::Buffer& out, const ipc::Buffer& out2) {
  NvState& st = nv();
  std::lock_guard<std::mutex> lock(st.mu);
  // The order of these checks decides which error is seen: before Initialize even a negative
  // descriptor gives kNotInitialized.
  if (!st.initialized) return kNotInitialized;
  if (fd < 0) return kBadFile;
  auto it = st.files.find(static_cast<uint32_t>(fd));
  if (it == st.files.end()) return kUnknownFile;
  NvFile& f = *it->second;
  // Splits the command word: 0xC0080101 is number 1, type 1, an 8-byte block and both directions,
  // which on an nvmap descriptor is NVMAP_IOC_CREATE.
  const uint32_t nr = cmd & 0xFF, type = (cmd >> 8) & 0xFF, size = (cmd >> 16) & 0x3FFF;
  const bool dir_in = cmd & (1u << 30), dir_out = cmd & (1u << 31);
  const char* name = kKindNames[f.kind < 5 ? f.kind : 5];
  const uint64_t key = (uint64_t{f.kind} << 32) | cmd;
  if (st.seen.insert(key).second)
    logf(LogLevel::info, kNvdrvTag, "ioctl %s cmd %08x (type %02x nr %02x) size %u dir %u", name, cmd, type, nr, size,
         cmd >> 30);
  if (log_enabled(LogLevel::trace)) logf(LogLevel::trace, kNvdrvTag, "ioctl %s cmd %08x size %u", name, cmd, size);
  // Checked before the handler runs, so a refused call has changed no state. A buffer larger than
  // the size is accepted.
  if ((dir_out && out.size < size) || (dir_in && in.size < size)) {
    logf(LogLevel::warning, kNvdrvTag, "ioctl size inconsistency on cmd %08x", cmd);
    return kSizeMismatch;
  }
  // The size field has 14 bits, so the block is at most 16383 bytes. Without the input direction
  // the handler sees zeros.
  Block b{std::vector<uint8_t>(size, 0)};
  if (dir_in) in.read(0, b.bytes.data(), size);
  uint32_t result = kOk;
  // An unknown command succeeds with a zeroed block, so the game goes on; the warning marks each
  // kind and command once.
  if (!dispatch(st, f, type, nr, b, out2, &result)) {
    std::fill(b.bytes.begin(), b.bytes.end(), 0);
    result = kOk;
    if (st.unhandled.insert(key).second)
      logf(LogLevel::warning, kNvdrvTag, "UNHANDLED IOCTL on %s: cmd %08x (type %02x nr %02x size %u), answered with zeros",
           name, cmd, type, nr, size);
  }
  // Written for failing results too: the zero address that as_map_buffer_ex() stores on failure
  // reaches the game this way.
  if (dir_out) out.write(0, b.bytes.data(), size);
  return result;
}

// Takes the driver's lock itself, so the caller must not hold it.
int64_t open_files() {
  NvState& st = nv();
  std::lock_guard<std::mutex> lock(st.mu);
  return static_cast<int64_t>(st.files.size());
}

int64_t nvmap_objects() {
  NvState& st = nv();
  std::lock_guard<std::mutex> lock(st.mu);
  return static_cast<int64_t>(st.maps.size());
}

namespace {

// "nvdrv", "nvdrv:a", "nvdrv:s" and "nvdrv:t": the open files and the
// GPU's objects are the process's (one GPU), so the service keeps no state
// of its own.
class NvDrvServices {
 public:
  static const ipc::Service::Row<NvDrvServices> kCommands[];

 private:
  uint32_t open(Request& rq, Response& rs) {
    const std::vector<uint8_t> in = rq.copy_in();
    // The path ends at the first NUL or at the end of the input, whichever comes first, so an
    // unterminated one is not read past its end.
    const std::string path = in.empty() ? std::string()
                                        : std::string(reinterpret_cast<const char*>(in.data()),
                                                      strnlen(reinterpret_cast<const char*>(in.data()), in.size()));
    NvState& st = nv();
    std::lock_guard<std::mutex> lock(st.mu);
    // Both values are always pushed, so a failed open replies kNoFile together with the reason.
    uint32_t fd = kNoFile, result = kOk;
    const Device* device = nullptr;
    for (const Device& d : kDevices)
      if (path == d.path) device = &d;
    if (!st.initialized) {
      result = kNotInitialized;
    } else if (!device) {
      logf(LogLevel::warning, kNvdrvTag, "cannot find device \"%s\"", path.c_str());
      result = kNoDevice;
    } else if (device->refused) {
      result = kNotSupported;
    } else {
      // The counter only goes up, so closing a descriptor does not free its number for the next
      // open.
      fd = st.next_fd++;
      auto file = std::make_shared<NvFile>();
      file->kind = device->kind;
      st.files[fd] = std::move(file);
    }
    rs.push(fd);
    rs.push(result);
    return 0u;
  }
  uint32_t ioctl(Request& rq, Response& rs) { return ioctl_cmd(rq, rs, false); }
  uint32_t close(Request& rq, Response& rs) {
    const int32_t fd = rq.arg<int32_t>(0);
    NvState& st = nv();
    // Declared outside the inner block so that it outlives the lock guard: the file and its events
    // are destroyed after the lock is released.
    std::shared_ptr<NvFile> closing;  // let go outside the lock
    uint32_t result = kOk;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (!st.initialized)
        result = kNotInitialized;
      else if (fd < 0)
        result = kBadFile;
      else {
        auto it = st.files.find(static_cast<uint32_t>(fd));
        if (it == st.files.end())
          result = kUnknownFile;
        else {
          // Moved out first, because erasing the entry would otherwise destroy the file under the
          // lock. Nvmap objects belong to the process and remain.
          closing = std::move(it->second);
          st.files.erase(it);
        }
      }
    }
    rs.push(result);
    return 0u;
  }
  uint32_t initialize(Request&, Response& rs) {
    NvState& st = nv();
    std::lock_guard<std::mutex> lock(st.mu);
    // Until this is set, Open, Close, QueryEvent, GetStatus and the ioctls give kNotInitialized.
    // Repeating the call does no harm: open files and objects are kept.
    st.initialized = true;
    rs.push(kOk);
    return 0u;
  }
  uint32_t query_event(Request& rq, Response& rs) {
    const int32_t fd = rq.arg<int32_t>(0);
    uint32_t id = rq.arg<uint32_t>(4);
    NvState& st = nv();
    std::lock_guard<std::mutex> lock(st.mu);
    uint32_t result = kOk;
    // A negative descriptor is treated as one not found, so it gives kUnknownFile here, where
    // Close and the ioctls give kBadFile.
    auto it = fd >= 0 ? st.files.find(static_cast<uint32_t>(fd)) : st.files.end();
    if (!st.initialized)
      result = kNotInitialized;
    else if (it == st.files.end())
      result = kUnknownFile;
    else {
      NvFile& f = *it->second;
      bool accepted = false;
      switch (f.kind) {
        case kGpu:
          accepted = id >= 1 && id <= 3;
          break;
        case kCtrlGpu:
          accepted = id == 1 || id == 2;
          break;
        case kCtrl:
          // Reduces the id to a slot: with 1 in the top four bits the low 16 bits count, otherwise
          // the low 8. 0x10000005 and 0x00000105 both become 5 and so share one event.
          id &= (id >> 28) == 1 ? 0xFFFF : 0xFF;
          accepted = id < 64;
          break;
        default:
          result = kNotSupported;
          break;
      }
      // Keeps the kNotSupported set for other devices from being replaced by kBadValue.
      if (result == kOk && !accepted) result = kBadValue;
      if (result == kOk) {
        // The event is created on the first query and kept with the file; later queries for the
        // same id get new handles to the same event.
        auto& event = f.events[id];
        if (!event) event = std::make_shared<ServiceEvent>(false);
        const uint32_t handle = event->new_handle();
        if (handle == 0)
          result = kNoMemory;
        else
          rs.copy_handles.push_back(handle);
      }
    }
    rs.push(result);
    return 0u;
  }
  uint32_t get_status(Request&, Response& rs) {
    NvState& st = nv();
    std::lock_guard<std::mutex> lock(st.mu);
    // This failure reply holds the result alone, without the eight words that come before it on
    // success.
    if (!st.initialized) {
      rs.push(kNotInitialized);
      return 0u;
    }
    for (int i = 0; i < 8; ++i) rs.push(uint32_t{0});
    rs.push(kOk);
    return 0u;
  }
  uint32_t set_aruid_without_check(Request&, Response& rs) {
    rs.push(kOk);
    return 0u;
  }
  uint32_t set_aruid(Request&, Response& rs) {
    rs.push(kOk);
    return 0u;
  }
  uint32_t dump_status(Request&, Response&) {
    logf(LogLevel::debug, kNvdrvTag, "DumpStatus");
    return 0u;
  }
  // Handled exactly as Ioctl; only Ioctl3 passes a second output buffer on to the handlers.
  uint32_t ioctl2(Request& rq, Response& rs) { return ioctl_cmd(rq, rs, false); }
  uint32_t ioctl3(Request& rq, Response& rs) { return ioctl_cmd(rq, rs, true); }
  uint32_t set_graphics_firmware_memory_margin_enabled(Request&, Response&) {
    logf(LogLevel::debug, kNvdrvTag, "SetGraphicsFirmwareMemoryMarginEnabled accepted");
    return 0u;
  }
};

const ipc::Service::Row<NvDrvServices> NvDrvServices::kCommands[] = {
    {0, "Open", &NvDrvServices::open},
    {1, "Ioctl", &NvDrvServices::ioctl},
    {2, "Close", &NvDrvServices::close},
    {3, "Initialize", &NvDrvServices::initialize},
    {4, "QueryEvent", &NvDrvServices::query_event},
    {6, "GetStatus", &NvDrvServices::get_status},
    {7, "SetAruidWithoutCheck", &NvDrvServices::set_aruid_without_check},
    {8, "SetAruid", &NvDrvServices::set_aruid},
    {9, "DumpStatus", &NvDrvServices::dump_status},
    {11, "Ioctl2", &NvDrvServices::ioctl2},
    {12, "Ioctl3", &NvDrvServices::ioctl3},
    {13, "SetGraphicsFirmwareMemoryMarginEnabled", &NvDrvServices::set_graphics_firmware_memory_margin_enabled},
};

}  // namespace

void setup_nvdrv(ipc::Service& s) {
  // One object serves every session, which works because it has no members of its own. Being
  // static, it outlives the services whose handlers point to it.
  static NvDrvServices commands;
  s.add_cmds(&commands, NvDrvServices::kCommands);
}

// The port name is ignored, so all ports get the same commands and share the same files and
// objects.
std::shared_ptr<ipc::Service> make_nvdrv(const char*) { return make_iface("nns::nvdrv::INvDrvServices", setup_nvdrv); }

}  // namespace zolt::services::nv
