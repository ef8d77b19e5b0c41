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

constexpr const char* kTag = "nvdrv";
constexpr uint32_t kNoFile = 0xFFFFFFFF;

enum Kind : uint32_t { kNvmap = 0, kCtrl = 1, kCtrlGpu = 2, kAsGpu = 3, kGpu = 4, kOther = 5 };
constexpr const char* kKindNames[] = {"nvmap", "nvhost-ctrl", "nvhost-ctrl-gpu", "nvhost-as-gpu", "nvhost-gpu", "other"};

struct Device {
  const char* path;
  uint32_t kind;
  bool refused;
};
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

struct Region {
  uint64_t start, end, page;
};
constexpr Region kSmallPages{0x100000000, 0x400000000, 0x1000};
constexpr Region kBigPages{0x400000000, 0x2000000000, 0x10000};

struct NvFile {
  uint32_t kind = 0;
  std::map<uint32_t, std::shared_ptr<ServiceEvent>> events;
  uint64_t user_data = 0;
  uint32_t syncpoint = 0;
  uint64_t big_page_size = 0x20000;
  // Reservations and the mappings placed in or beside them are kept apart:
  // mapping at a fixed address inside one's own reservation is how an
  // address space is used.
  std::map<uint64_t, uint64_t> reserved;
  std::map<uint64_t, uint64_t> mapped;
};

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

struct NvState {
  std::mutex mu;
  bool initialized = false;
  uint32_t next_fd = 1;
  uint32_t next_handle = 1;
  int32_t next_syncpoint = 1;
  std::map<uint32_t, std::shared_ptr<NvFile>> files;
  std::map<uint32_t, NvMapObj> maps;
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
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The 160-byte GPU characteristics.
std::vector<uint8_t> characteristics() {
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
  std::memcpy(c.bytes.data() + 144, "gm20b", 5);
  return c.bytes;
}

bool round_up(uint64_t v, uint64_t align, uint64_t* out) {
  uint64_t t;
  if (__builtin_add_overflow(v, align - 1, &t)) return false;
  *out = t / align * align;
  return true;
}

bool overlaps(const std::map<uint64_t, uint64_t>& ranges, uint64_t start, uint64_t end) {
  for (const auto& [s, len] : ranges)
    if (s < end && start < s + len) return true;
  return false;
}

bool inside_one(const std::map<uint64_t, uint64_t>& ranges, uint64_t start, uint64_t end) {
  for (const auto& [s, len] : ranges)
    if (s <= start && end <= s + len) return true;
  return false;
}

// Where a request of `length` goes; 0 when there is no room.
uint64_t place(const NvFile& f, bool fixed, bool mapping, uint64_t page, uint64_t offset, uint64_t align,
               uint64_t length) {
  const Region& row = page == 0x10000 ? kBigPages : kSmallPages;
  if (fixed) {
    uint64_t end;
    if (offset < row.start || __builtin_add_overflow(offset, length, &end) || end > row.end) return 0;
    if (overlaps(f.mapped, offset, end)) return 0;
    if (overlaps(f.reserved, offset, end) && !(mapping && inside_one(f.reserved, offset, end))) return 0;
    return offset;
  }
  if (align == 0) align = 1;
  std::map<uint64_t, uint64_t> all = f.reserved;
  for (const auto& [s, len] : f.mapped) all[s] = std::max(all[s], len);
  uint64_t start;
  if (!round_up(row.start, align, &start)) return 0;
  for (const auto& [s, len] : all) {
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

uint32_t nvmap_ioctl(NvState& st, uint32_t nr, Block& b) {
  switch (nr) {
    case 1: {
      const uint32_t size = b.get<uint32_t>(0);
      if (!b.has(0, 4) || size == 0) return kBadValue;
      const uint32_t handle = st.next_handle;
      st.next_handle = st.next_handle == 0xFFFFFFFF ? 1 : st.next_handle + 1;
      NvMapObj o;
      o.size = static_cast<uint32_t>((uint64_t{size} + 4095) / 4096 * 4096);
      st.maps[handle] = o;
      b.put<uint32_t>(4, handle);
      return kOk;
    }
    case 3: {
      const uint32_t id = b.get<uint32_t>(0);
      auto it = st.maps.find(id);
      if (it == st.maps.end()) return kBadValue;
      it->second.refs++;
      b.put<uint32_t>(4, id);
      return kOk;
    }
    case 4: {
      auto it = st.maps.find(b.get<uint32_t>(0));
      if (it == st.maps.end()) return kBadValue;
      uint32_t align = b.get<uint32_t>(12);
      if (align & (align - 1)) return kBadValue;
      NvMapObj& o = it->second;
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
    case 5: {
      auto it = st.maps.find(b.get<uint32_t>(0));
      if (it == st.maps.end()) return kBadValue;
      NvMapObj& o = it->second;
      if (o.refs > 0) o.refs--;
      if (o.refs == 0) {
        b.put<uint64_t>(8, o.address);
        b.put<uint32_t>(16, o.size);
        b.put<uint32_t>(20, 0);
        st.maps.erase(it);
      } else {
        b.put<uint64_t>(8, 0);
        b.put<uint32_t>(16, o.size);
        b.put<uint32_t>(20, 1);
      }
      return kOk;
    }
    case 9: {
      auto it = st.maps.find(b.get<uint32_t>(0));
      if (it == st.maps.end() || b.bytes.size() < 8) return kBadValue;
      const NvMapObj& o = it->second;
      uint32_t v;
      switch (b.get<uint32_t>(4)) {
        case 1: v = o.size; break;
        case 2: v = o.align; break;
        case 4: v = 0x40000000; break;
        case 5: v = o.kind; break;
        case 6: v = 0; break;
        default: return kBadValue;
      }
      b.put<uint32_t>(8, v);
      return kOk;
    }
    case 14: {
      const uint32_t handle = b.get<uint32_t>(4);
      if (!st.maps.count(handle)) return kBadValue;
      b.put<uint32_t>(0, handle);
      return kOk;
    }
    default: return kNotSupported;  // the remaining nr of 1 to 17
  }
}

// False when the command is not one of the device's.
bool dispatch(NvState& st, NvFile& f, uint32_t type, uint32_t nr, Block& b, Span out2, uint32_t* result) {
  *result = kOk;
  switch (f.kind) {
    case kNvmap:
      if (type != 0x01 || nr < 1 || nr > 17) return false;
      *result = nvmap_ioctl(st, nr, b);
      return true;
    case kCtrl: {
      if (type != 0x00) return false;
      const bool bad_id = b.get<uint32_t>(0) >= 192;
      switch (nr) {
        case 20: case 26:
          if (bad_id) *result = kBadValue;
          else b.put<uint32_t>(4, 0);
          return true;
        case 21: case 22:
          if (bad_id) *result = kBadValue;
          return true;
        case 25:
          if (bad_id) *result = kBadValue;
          else b.put<uint32_t>(12, 0);
          return true;
        case 27: *result = kNoConfigVariable; return true;
        case 28: case 31: case 32: case 33: return true;
        case 29: case 30: b.put<uint32_t>(12, 0); return true;
        default: return false;
      }
    }
    case kCtrlGpu: {
      if (type != 0x47) return false;
      switch (nr) {
        case 1: b.put<uint32_t>(0, 1); return true;
        case 2: {
          constexpr uint32_t kZcull[] = {32, 32, 1024, 2048, 32, 32, 192, 32, 64, 16};
          for (size_t i = 0; i < 10; ++i) b.put<uint32_t>(4 * i, kZcull[i]);
          return true;
        }
        case 3: return true;
        case 5: {
          const std::vector<uint8_t> c = characteristics();
          b.put<uint64_t>(0, 160);
          if (b.bytes.size() >= 176) std::memcpy(b.bytes.data() + 16, c.data(), 160);
          if (out2.data && out2.size >= 160) std::memcpy(out2.data, c.data(), 160);
          return true;
        }
        case 6:
          if (b.get<uint32_t>(0) != 0) {
            b.put<uint32_t>(16, 3);
            if (out2.data && out2.size >= 4) {
              const uint32_t three = 3;
              std::memcpy(out2.data, &three, 4);
            }
          }
          return true;
        case 28: {
          static const uint64_t first = steady_ns();
          b.put<uint64_t>(0, (steady_ns() - first) & 0x00FFFFFFFFFFFFFFull);
          return true;
        }
        case 20: return false;
        default: return false;
      }
    }
    case kAsGpu: {
      if (type != 0x41) return false;
      switch (nr) {
        case 1: return true;
        case 2: {
          const uint64_t pages = b.get<uint32_t>(0), page = b.get<uint32_t>(4);
          const bool fixed = b.get<uint32_t>(8) & 1;
          const uint64_t offset = b.get<uint64_t>(16);
          const uint64_t length = pages * page;
          if (length == 0) {
            *result = kBadValue;
            return true;
          }
          const uint64_t start = place(f, fixed, false, page, offset, offset != 0 ? offset : page, length);
          if (start == 0) {
            b.put<uint64_t>(16, 0);
            logf(LogLevel::warning, kTag, "ALLOC_SPACE of 0x%llx bytes has no room", static_cast<unsigned long long>(length));
            *result = kNoMemory;
            return true;
          }
          f.reserved[start] = length;
          b.put<uint64_t>(16, start);
          return true;
        }
        case 3: {
          const uint64_t start = b.get<uint64_t>(0);
          if (!f.reserved.erase(start) && !f.mapped.erase(start)) *result = kBadValue;
          return true;
        }
        case 5: f.mapped.erase(b.get<uint64_t>(0)); return true;
        case 6: {
          const bool fixed = b.get<uint32_t>(0) & 1;
          auto it = st.maps.find(b.get<uint32_t>(8));
          if (it == st.maps.end()) {
            *result = kBadValue;
            return true;
          }
          uint64_t page = b.get<uint32_t>(12);
          if (page == 0) page = it->second.align != 0 ? it->second.align : 4096;
          uint64_t length = b.get<uint64_t>(24);
          if (length == 0) length = it->second.size;
          const uint64_t start = length == 0 ? 0 : place(f, fixed, true, page, b.get<uint64_t>(32), page, length);
          if (start == 0) {
            b.put<uint64_t>(32, 0);
            *result = kBadValue;
            return true;
          }
          f.mapped[start] = length;
          b.put<uint64_t>(32, start);
          return true;
        }
        case 8: {
          if (b.bytes.size() < 12) return true;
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
          b.put<uint32_t>(8, 48);
          return true;
        }
        case 9: {
          const uint32_t big = b.bytes.size() < 12 ? 0 : b.get<uint32_t>(8);
          f.big_page_size = big == 0 ? 0x20000 : big;
          return true;
        }
        default: return false;
      }
    }
    case kGpu: {
      if (type == 0x47 && nr == 20) {
        f.user_data = b.get<uint64_t>(0);
        return true;
      }
      if (type != 0x48) return false;
      switch (nr) {
        case 1: return true;
        case 8: case 27:
          if (!st.gpfifo_warned) {
            st.gpfifo_warned = true;
            logf(LogLevel::warning, kTag, "SUBMIT_GPFIFO accepted and not run: the GPU back end owns command submission");
          }
          return true;
        case 9: b.put<uint64_t>(8, b.get<uint32_t>(0)); return true;
        case 22: std::fill(b.bytes.begin(), b.bytes.end(), 0); return true;
        case 26:
          if (f.syncpoint == 0) f.syncpoint = static_cast<uint32_t>(st.next_syncpoint++);
          b.put<uint32_t>(12, f.syncpoint);
          b.put<uint32_t>(16, 0);
          return true;
        default: return false;
      }
    }
    default: return false;
  }
}

Span in_span(const Request& rq) {
  ipc::Buffer in{};
  if (!rq.a.empty() && rq.a[0].address != 0) in = rq.a[0];
  else if (!rq.x.empty()) in = rq.x[0];
  return {reinterpret_cast<uint8_t*>(in.address), in.address ? static_cast<size_t>(in.size) : 0};
}

Span out_span(const Request& rq, size_t index) {
  ipc::Buffer out{};
  if (rq.b.size() > index && rq.b[index].address != 0) out = rq.b[index];
  else if (rq.c.size() > index) out = rq.c[index];
  return {reinterpret_cast<uint8_t*>(out.address), out.address ? static_cast<size_t>(out.size) : 0};
}

uint32_t ioctl_cmd(Request& rq, Response& rs, bool second_out) {
  const uint32_t result = ioctl_call(rq.arg<int32_t>(0), rq.arg<uint32_t>(4), in_span(rq), out_span(rq, 0),
                                     second_out ? out_span(rq, 1) : Span{});
  rs.push(result);
  return 0;
}

}  // namespace

uint32_t ioctl_call(int32_t fd, uint32_t cmd, Span in, Span out, Span out2) {
  NvState& st = nv();
  std::lock_guard<std::mutex> lock(st.mu);
  if (!st.initialized) return kNotInitialized;
  if (fd < 0) return kBadFile;
  auto it = st.files.find(static_cast<uint32_t>(fd));
  if (it == st.files.end()) return kUnknownFile;
  NvFile& f = *it->second;
  const uint32_t nr = cmd & 0xFF, type = (cmd >> 8) & 0xFF, size = (cmd >> 16) & 0x3FFF;
  const bool dir_in = cmd & (1u << 30), dir_out = cmd & (1u << 31);
  const char* name = kKindNames[f.kind < 5 ? f.kind : 5];
  const uint64_t key = (uint64_t{f.kind} << 32) | cmd;
  if (st.seen.insert(key).second)
    logf(LogLevel::info, kTag, "ioctl %s cmd %08x (type %02x nr %02x) size %u dir %u", name, cmd, type, nr, size, cmd >> 30);
  if (log_enabled(LogLevel::trace)) logf(LogLevel::trace, kTag, "ioctl %s cmd %08x size %u", name, cmd, size);
  if ((dir_out && out.size < size) || (dir_in && in.size < size)) {
    logf(LogLevel::warning, kTag, "ioctl size inconsistency on cmd %08x", cmd);
    return kSizeMismatch;
  }
  Block b{std::vector<uint8_t>(size, 0)};
  if (dir_in && in.data) std::memcpy(b.bytes.data(), in.data, std::min<size_t>(size, in.size));
  uint32_t result = kOk;
  if (!dispatch(st, f, type, nr, b, out2, &result)) {
    std::fill(b.bytes.begin(), b.bytes.end(), 0);
    result = kOk;
    if (st.unhandled.insert(key).second)
      logf(LogLevel::warning, kTag, "UNHANDLED IOCTL on %s: cmd %08x (type %02x nr %02x size %u), answered with zeros",
           name, cmd, type, nr, size);
  }
  if (dir_out && out.data) std::memcpy(out.data, b.bytes.data(), std::min<size_t>(size, out.size));
  return result;
}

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

void setup_nvdrv(ipc::Service& s) {
  s.add_cmd(0, "Open", [](Request& rq, Response& rs) {
    const Span in = in_span(rq);
    const std::string path = in.data ? std::string(reinterpret_cast<const char*>(in.data),
                                                   strnlen(reinterpret_cast<const char*>(in.data), in.size))
                                     : std::string();
    NvState& st = nv();
    std::lock_guard<std::mutex> lock(st.mu);
    uint32_t fd = kNoFile, result = kOk;
    const Device* device = nullptr;
    for (const Device& d : kDevices)
      if (path == d.path) device = &d;
    if (!st.initialized) {
      result = kNotInitialized;
    } else if (!device) {
      logf(LogLevel::warning, kTag, "cannot find device \"%s\"", path.c_str());
      result = kNoDevice;
    } else if (device->refused) {
      result = kNotSupported;
    } else {
      fd = st.next_fd++;
      auto file = std::make_shared<NvFile>();
      file->kind = device->kind;
      st.files[fd] = std::move(file);
    }
    rs.push(fd);
    rs.push(result);
    return 0u;
  });
  s.add_cmd(1, "Ioctl", [](Request& rq, Response& rs) { return ioctl_cmd(rq, rs, false); });
  s.add_cmd(2, "Close", [](Request& rq, Response& rs) {
    const int32_t fd = rq.arg<int32_t>(0);
    NvState& st = nv();
    std::shared_ptr<NvFile> closing;  // let go outside the lock
    uint32_t result = kOk;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (!st.initialized) result = kNotInitialized;
      else if (fd < 0) result = kBadFile;
      else {
        auto it = st.files.find(static_cast<uint32_t>(fd));
        if (it == st.files.end()) result = kUnknownFile;
        else {
          closing = std::move(it->second);
          st.files.erase(it);
        }
      }
    }
    rs.push(result);
    return 0u;
  });
  s.add_cmd(3, "Initialize", [](Request&, Response& rs) {
    NvState& st = nv();
    std::lock_guard<std::mutex> lock(st.mu);
    st.initialized = true;
    rs.push(kOk);
    return 0u;
  });
  s.add_cmd(4, "QueryEvent", [](Request& rq, Response& rs) {
    const int32_t fd = rq.arg<int32_t>(0);
    uint32_t id = rq.arg<uint32_t>(4);
    NvState& st = nv();
    std::lock_guard<std::mutex> lock(st.mu);
    uint32_t result = kOk;
    auto it = fd >= 0 ? st.files.find(static_cast<uint32_t>(fd)) : st.files.end();
    if (!st.initialized) result = kNotInitialized;
    else if (it == st.files.end()) result = kUnknownFile;
    else {
      NvFile& f = *it->second;
      bool accepted = false;
      switch (f.kind) {
        case kGpu: accepted = id >= 1 && id <= 3; break;
        case kCtrlGpu: accepted = id == 1 || id == 2; break;
        case kCtrl:
          id &= (id >> 28) == 1 ? 0xFFFF : 0xFF;
          accepted = id < 64;
          break;
        default: result = kNotSupported; break;
      }
      if (result == kOk && !accepted) result = kBadValue;
      if (result == kOk) {
        auto& event = f.events[id];
        if (!event) event = std::make_shared<ServiceEvent>(false);
        const uint32_t handle = event->new_handle();
        if (handle == 0) result = kNoMemory;
        else rs.copy_handles.push_back(handle);
      }
    }
    rs.push(result);
    return 0u;
  });
  s.add_cmd(6, "GetStatus", [](Request&, Response& rs) {
    NvState& st = nv();
    std::lock_guard<std::mutex> lock(st.mu);
    if (!st.initialized) {
      rs.push(kNotInitialized);
      return 0u;
    }
    for (int i = 0; i < 8; ++i) rs.push(uint32_t{0});
    rs.push(kOk);
    return 0u;
  });
  s.add_cmd(7, "SetAruidWithoutCheck", [](Request&, Response& rs) {
    rs.push(kOk);
    return 0u;
  });
  s.add_cmd(8, "SetAruid", [](Request&, Response& rs) {
    rs.push(kOk);
    return 0u;
  });
  s.add_cmd(9, "DumpStatus", [](Request&, Response&) {
    logf(LogLevel::debug, kTag, "DumpStatus");
    return 0u;
  });
  s.add_cmd(11, "Ioctl2", [](Request& rq, Response& rs) { return ioctl_cmd(rq, rs, false); });
  s.add_cmd(12, "Ioctl3", [](Request& rq, Response& rs) { return ioctl_cmd(rq, rs, true); });
  s.add_cmd(13, "SetGraphicsFirmwareMemoryMarginEnabled", [](Request&, Response&) {
    logf(LogLevel::debug, kTag, "SetGraphicsFirmwareMemoryMarginEnabled accepted");
    return 0u;
  });
}

std::shared_ptr<ipc::Service> make_nvdrv(const char*) {
  return make_iface("nns::nvdrv::INvDrvServices", setup_nvdrv);
}

}  // namespace zolt::services::nv
