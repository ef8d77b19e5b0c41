// The display ports "vi:u", "vi:s" and "vi:m": displays, layers and their
// native windows, a binder that answers as if no buffer were ever queued
// (frames go through NVN), and the 60 Hz vsync event. Also registers the
// GPU driver ports.
#include "services/vi_nv/vi.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/gauge.h"
#include "core/log.h"
#include "kernel/service.h"
#include "services/am/am.h"
#include "services/event.h"
#include "services/services.h"
#include "services/vi_nv/nvdrv.h"

namespace zolt::services::vi {
namespace {

using ipc::Request;
using ipc::Response;

// Log tag shared by the log calls in this unit.
constexpr const char* kViTag = "vi";
// General refusal: an unknown display name, a full layer table, a request too short to parse or an
// event handle that came back as 0.
constexpr uint32_t kResultInvalid = 0x272;
// Refusal for a binder number outside 1 to 8 or one whose layer slot is closed.
constexpr uint32_t kResultBadBinder = 0xE72;
// Size of the fixed layer table, and so also the highest binder number, since a binder number is
// slot index plus one.
constexpr size_t kLayers = 8;
// Exact size of the native window parcel: a 16-byte header, 0x28 bytes of data and 4 bytes after
// that. OpenLayer and CreateStrayLayer also report it to the client.
constexpr size_t kWindowBytes = 60;
constexpr std::chrono::nanoseconds kVsyncPeriod{16667000};

// One slot of the layer table, guarded by ViState::mu. A slot is reused after closing, so
// layer_open_locked has to reset each field here; a field added later needs its reset there too.
struct Layer {
  bool open = false;
  uint64_t id = 0;
  // Set by binder code 10 and cleared by code 11, which answers -19 when it was not set.
  bool connected = false;
  // Changed by binder code 2 for positive values and read back through query 12 of code 9.
  uint32_t buffer_count = 2;
  // Width and height are sampled when the slot is opened. A later docking change leaves them alone
  // until the layer is closed and opened again.
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<ServiceEvent> event = std::make_shared<ServiceEvent>(false);
};

// State shared by every display and binder object, so a layer opened through one session can be
// reached from another by its binder number. `mu` guards the layers, the id counter and the vsync
// flags.
struct ViState {
  std::mutex mu;
  Layer layers[kLayers];
  // Source of ids for managed and stray layers, which therefore never get the same one. The first
  // is 0x10000, well apart from the id 0 that OpenLayer uses for a short request.
  uint64_t next_layer_id = 0x10000;
  ServiceEvent vsync_event{false};
  bool vsync_started = false;
  // Never cleared once set, so a stopped vsync thread is not started again.
  bool vsync_stop = false;
  std::condition_variable vsync_cv;
  std::thread vsync_thread;

  // A std::thread that is still joinable when destroyed terminates the process, so the thread is
  // joined here if nobody called stop() before.
  ~ViState() { stop(); }
  // Ends the vsync thread and returns true only if this call joined it; a call before the thread
  // was started, or after an earlier stop, returns false.
  bool stop() {
    {
      // The flag is set under the mutex so the waiter can't miss it between testing its predicate
      // and going to sleep. The scope ends before the join because vsync_main must take the mutex
      // again to see the flag and return; joining with it held would deadlock.
      std::lock_guard<std::mutex> lock(mu);
      vsync_stop = true;
    }
    vsync_cv.notify_all();
    if (!vsync_thread.joinable()) return false;
    vsync_thread.join();
    return true;
  }
};

// Built on first use, which C++ makes thread-safe, and destroyed at exit, where the destructor
// joins the thread.
ViState& state() {
  static ViState s;
  return s;
}

// One bit per binder transaction code, taken modulo 32. The atomic fetch_or gives a single caller
// the unset bit, so two threads can't both log the same warning.
std::atomic<uint32_t> g_warned{0};

// True the first time bit `bit` is asked for.
bool warn_once(uint32_t bit) { return (g_warned.fetch_or(1u << (bit % 32)) & (1u << (bit % 32))) == 0; }

// Asked afresh on every call, so the resolution answers follow a docking change at once, unlike
// the size stored in an open layer.
bool docked() { return amctl::docked() != 0; }
uint32_t width() { return docked() ? 1920 : 1280; }
uint32_t height() { return docked() ? 1080 : 720; }

// Commands accepted and not acted on, each logged at debug level.
struct Accepted {
  uint32_t id;
  const char* name;
};
// Registers a handler for each row that returns 0 and leaves the reply empty. The array reference
// lets the compiler deduce the row count.
template <size_t N>
void accept_cmds(ipc::Service& s, const Accepted (&rows)[N]) {
  for (const Accepted& r : rows) {
    // Copies the name pointer rather than a reference to the row. The text must outlive the
    // service, which the string literals in the tables do.
    s.add_cmd(r.id, r.name, [name = r.name](Request&, Response&) {
      logf(LogLevel::debug, kViTag, "%s accepted, nothing done", name);
      return 0u;
    });
  }
}

// Reads a display name from the start of the request data and turns it into an id, the name's
// index in kNames: "Default" gives 0, "Null" gives 4. On an unknown or absent name it returns
// false and leaves *id unset.
bool display_from_raw(const Request& rq, uint64_t* id) {
  char name[65] = {};
  // At most 64 bytes go into the zeroed 65-byte array, so the name is terminated even if the
  // client filled its whole field.
  if (rq.data) std::memcpy(name, rq.data, std::min<size_t>(rq.size, 64));
  static constexpr const char* kNames[] = {"Default", "External", "Edid", "Internal", "Null"};
  for (uint64_t i = 0; i < 5; ++i)
    if (std::strcmp(name, kNames[i]) == 0) {
      *id = i;
      return true;
    }
  return false;
}

// Returns the binder number for layer `id`, opening a slot if needed, or 0 when all eight are
// taken. The first slot gives binder 1, which keeps 0 free to mean failure. The caller must hold
// ViState::mu.
uint32_t layer_open_locked(ViState& s, uint64_t id) {
  // Looks for an open layer with this id first: opening it twice yields the same binder and keeps
  // its connection and buffer count, instead of using up a second slot.
  for (size_t i = 0; i < kLayers; ++i)
    if (s.layers[i].open && s.layers[i].id == id) return static_cast<uint32_t>(i + 1);
  for (size_t i = 0; i < kLayers; ++i) {
    Layer& l = s.layers[i];
    if (l.open) continue;
    l.open = true;
    l.id = id;
    l.connected = false;
    l.buffer_count = 2;
    l.width = width();
    l.height = height();
    // A new event per opening, so handles from the slot's previous layer are not tied to this one.
    l.event = std::make_shared<ServiceEvent>(false);
    return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

// Frees the slot holding `id`; its binder number is refused from then on until the slot is reused.
// An unknown id only logs a warning. The caller must hold ViState::mu.
void layer_close_locked(ViState& s, uint64_t id) {
  for (Layer& l : s.layers)
    if (l.open && l.id == id) {
      l.open = false;
      l.connected = false;
      l.event = std::make_shared<ServiceEvent>(false);
      return;
    }
  logf(LogLevel::warning, kViTag, "closing layer %llx, which isn't open", static_cast<unsigned long long>(id));
}

// Writes the parcel from which the client learns its binder number. A buffer that is too small or
// has no address is left untouched, and the caller still answers with success.
void write_native_window(const Request& rq, uint32_t binder) {
  const ipc::Buffer out = rq.out_buffer();
  if (out.size < kWindowBytes) {
    logf(LogLevel::warning, kViTag, "native window buffer of 0x%llx bytes, 0x%x are needed",
         static_cast<unsigned long long>(out.size), static_cast<unsigned>(kWindowBytes));
    return;
  }
  if (out.address == 0) return;
  uint8_t w[kWindowBytes] = {};
  // The first four words are the parcel header: 0x28 bytes of data at offset 0x10, then 4 bytes at
  // 0x38. That agrees with the total, as 0x10 + 0x28 = 0x38, and 0x38 + 4 = 60.
  const uint32_t head[6] = {0x28, 0x10, 4, 0x38, 2, 1};
  std::memcpy(w, head, sizeof head);
  const uint64_t id = binder;
  std::memcpy(w + 0x18, &id, 8);
  // Eight bytes take in the terminating zero of the seven-letter name.
  std::memcpy(w + 0x28, "dispdrv", 8);
  out.write(0, w, kWindowBytes);
}

// Body of the vsync thread. It holds the mutex except while waiting, so signal() runs under the
// same lock as new_handle() in vsync_new_handle.
void vsync_main(ViState& s) {
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    // The deadline counts from now, not from the previous deadline, so a late wake-up is not
    // followed by a burst of catch-up signals. The steady clock keeps wall-clock changes out of
    // it.
    const auto deadline = std::chrono::steady_clock::now() + kVsyncPeriod;
    // The predicate makes spurious wake-ups go back to sleep until the deadline; only a stop
    // request ends the wait early.
    s.vsync_cv.wait_until(lock, deadline, [&] { return s.vsync_stop; });
    if (s.vsync_stop) return;
    s.vsync_event.signal();
  }
}

// Returns a new handle to the shared vsync event, starting the thread on the first request. After
// a stop it still hands out handles, but no thread runs to signal them.
uint32_t vsync_new_handle() {
  ViState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.vsync_started && !s.vsync_stop) {
    s.vsync_started = true;
    // Started with the mutex held: the new thread blocks on it until this function returns.
    // std::ref is needed because std::thread would otherwise try to copy the state.
    s.vsync_thread = std::thread(vsync_main, std::ref(s));
    logf(LogLevel::info, kViTag, "display vsync: 60 Hz event started");
  }
  return s.vsync_event.new_handle();
}

// Answers with a handle to an event made just for this call. The event object is local and not
// stored, so no code here signals it later.
uint32_t fresh_event_handle(Response& rs) {
  const ServiceEvent event(false);
  const uint32_t handle = event.new_handle();
  if (handle == 0) return kResultInvalid;
  rs.copy_handles.push_back(handle);
  return 0;
}

struct Parcel {
  std::vector<uint32_t> words;  // reply words, then the status unless `no_status`
  bool no_status = false;
};

const char* binder_warning(uint32_t code) {
  switch (code) {
    case 1:
      return "RequestBuffer: no buffer in the queue, NO_INIT";
    case 3:
      return "DequeueBuffer: no free buffer, -EBUSY";
    case 7:
      return "QueueBuffer: nothing dequeued, NO_INIT";
    default:
      return "is not implemented: answered with success";
  }
}

// Handles one binder transaction: finds the argument behind the interface name, runs the code
// against the layer, then builds the reply parcel. A malformed request or bad binder fails the
// command itself; a failed transaction still returns 0 and carries its negative status in the
// reply.
uint32_t binder_call(int32_t binder, uint32_t code, ipc::Buffer request, ipc::Buffer reply) {
  // Sixteen bytes is the size of the parcel header, four words.
  if (request.address == 0 || request.size < 16) return kResultInvalid;
  const std::vector<uint8_t> bytes = request.bytes(65536);
  const uint64_t size = bytes.size();
  // Reads past the end give 0 instead of failing. The bound is the size of the copied bytes, not
  // the size the client claimed.
  auto u32_at = [&](uint64_t at) {
    uint32_t v = 0;
    if (at + 4 <= size) std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  // The second header word is the offset of the parcel data. Clamping it to the copy keeps the
  // sums below small.
  const uint64_t d = std::min<uint64_t>(u32_at(4), size);
  uint64_t payload;
  if (d + 8 <= size) {
    const uint32_t n = u32_at(d + 4);
    // Skips a word, the length n and a string of n 16-bit units plus terminator, padded to 4
    // bytes. With d = 16 and n = 34, the string takes 70 bytes, padded to (68 + 5) & ~3 = 72, so
    // the payload starts at 16 + 8 + 72 = 96. A length over 255 is not taken as a string and
    // nothing is skipped for it.
    payload = n <= 255 ? d + 8 + ((2ull * n + 5) & ~3ull) : d + 8;
  } else {
    payload = d + 12;
  }
  payload = std::min(payload, size);
  // Tells a real zero argument from a missing one, since u32_at gives 0 for both.
  const bool has_word = payload + 4 <= size;
  const auto word = static_cast<int32_t>(u32_at(payload));

  Parcel out;
  ViState& s = state();
  {
    std::unique_lock<std::mutex> lock(s.mu);
    // The range test must come before the slot is indexed. Binder n lives in slot n - 1.
    if (binder < 1 || binder > static_cast<int32_t>(kLayers) || !s.layers[binder - 1].open) return kResultBadBinder;
    Layer& l = s.layers[binder - 1];
    int32_t status = 0;
    auto warn = [&](uint32_t bit) {
      if (warn_once(bit)) logf(LogLevel::warning, kViTag, "binder transaction %u %s", code, binder_warning(code));
    };
    switch (code) {
      case 1:
        // Reply words come before the status, which is appended after the switch.
        out.words = {0};
        status = -19;
        warn(1);
        break;
      case 2:
        // A missing, zero or negative count is refused and the old count stays.
        if (has_word && word > 0)
          l.buffer_count = static_cast<uint32_t>(word);
        else
          status = -22;
        break;
      case 3:
        // Slot -1 along with the busy status, so the client gets no valid buffer index.
        out.words = {static_cast<uint32_t>(-1)};
        status = -16;
        warn(3);
        break;
      // These codes succeed without any effect or log line; the reply is the single status word 0.
      case 4:
      case 5:
      case 6:
      case 8:
      case 13:
      case 14:
        break;
      case 7:
        status = -19;
        warn(7);
        break;
      case 9: {
        // Without an argument the query answers with the layer's width and status 0; an unknown
        // query gives 0 and status -22.
        uint32_t v = l.width;
        if (has_word) {
          switch (word) {
            case 0:
            case 6:
              v = l.width;
              break;
            case 1:
            case 7:
              v = l.height;
              break;
            case 2:
            case 3:
              v = 1;
              break;
            case 9:
            case 10:
            case 11:
              v = 0;
              break;
            case 12:
              v = l.buffer_count;
              break;
            default:
              v = 0;
              status = -22;
              break;
          }
        }
        out.words = {v};
        break;
      }
      case 10:
        // Connecting reports the size stored at opening. It does not check for an earlier
        // connection, so connecting twice succeeds.
        out.words = {l.width, l.height, 16, 0};
        l.connected = true;
        break;
      case 11:
        status = l.connected ? 0 : -19;
        l.connected = false;
        break;
      case 17:
        out.no_status = true;
        break;
      default:
        warn(code);
        break;
    }
    // Code 17 is the one reply without a trailing status: just two zero words. The layer must not
    // be touched after the unlock.
    if (code == 17) {
      lock.unlock();
      out.words = {0, 0};
    } else {
      out.words.push_back(static_cast<uint32_t>(status));
    }
  }
  const uint32_t data_bytes = static_cast<uint32_t>(out.words.size() * 4);
  std::vector<uint8_t> parcel(16 + data_bytes);
  // Same header layout as the native window: data size, data offset, then an empty object area
  // placed at the end. For code 1 the words are 0 and -19, so the header is 8, 16, 0, 24 and the
  // parcel is 24 bytes long.
  const uint32_t head[4] = {data_bytes, 16, 0, 16 + data_bytes};
  std::memcpy(parcel.data(), head, 16);
  std::memcpy(parcel.data() + 16, out.words.data(), data_bytes);
  if (parcel.size() > reply.size || reply.address == 0) {
    logf(LogLevel::warning, kViTag, "binder reply of %llu bytes doesn't fit the game's %llu",
         static_cast<unsigned long long>(parcel.size()),
         static_cast<unsigned long long>(reply.address ? reply.size : 0));
  }
  reply.write(0, parcel.data(), parcel.size());
  return 0;
}

// Holds no state of its own: each object works on the shared layer table, so any of them serves
// any open binder number.
class BinderDriver final : public ipc::Service {
 public:
  BinderDriver();

 private:
  static const Row<BinderDriver> kCommands[];
  // Serves both TransactParcel and TransactParcelAuto. The binder number is at offset 0 and the
  // transaction code at offset 4; the rest of the request is ignored.
  uint32_t transact(Request& rq, Response&) {
    return binder_call(rq.arg<int32_t>(0), rq.arg<uint32_t>(4), rq.in_buffer(), rq.out_buffer());
  }
  uint32_t get_native_handle(Request& rq, Response& rs) {
    const uint32_t id = rq.arg<uint32_t>(0);
    ViState& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    // Makes the same slot checks as binder_call and also refuses a request too short to hold the
    // id.
    if (rq.size < 4 || id < 1 || id > kLayers || !st.layers[id - 1].open) return kResultBadBinder;
    const uint32_t handle = st.layers[id - 1].event->new_handle();
    if (handle == 0) return kResultInvalid;
    rs.copy_handles.push_back(handle);
    return 0u;
  }
};

const ipc::Service::Row<BinderDriver> BinderDriver::kCommands[] = {
    {0, "TransactParcel", &BinderDriver::transact},
    {2, "GetNativeHandle", &BinderDriver::get_native_handle},
    {3, "TransactParcelAuto", &BinderDriver::transact},
};
constexpr Accepted kBinderDriverAccepted[] = {
    {1, "AdjustRefcount"},
};

BinderDriver::BinderDriver() : Service("nns::hosbinder::IHOSBinderDriver") {
  add_cmds(this, kCommands);
  accept_cmds(*this, kBinderDriverAccepted);
}

class SystemDisplay final : public ipc::Service {
 public:
  SystemDisplay();

 private:
  static const Row<SystemDisplay> kCommands[];
  // Both values go out as 32-bit numbers, while GetDisplayResolution widens the same size to 64
  // bits.
  uint32_t get_display_logical_resolution(Request&, Response& rs) {
    rs.push(width());
    rs.push(height());
    return 0u;
  }
  uint32_t get_display_mode(Request&, Response& rs) {
    rs.push(width());
    rs.push(height());
    rs.push(60.0f);
    rs.push(uint32_t{0});
    return 0u;
  }
};

const ipc::Service::Row<SystemDisplay> SystemDisplay::kCommands[] = {
    {1200, "GetZOrderCountMin", push_value<uint64_t{1}>},
    {1202, "GetZOrderCountMax", push_value<uint64_t{255}>},
    {1203, "GetDisplayLogicalResolution", &SystemDisplay::get_display_logical_resolution},
    {3200, "GetDisplayMode", &SystemDisplay::get_display_mode},
};

SystemDisplay::SystemDisplay() : Service("nn::visrv::sf::ISystemDisplayService") { add_cmds(this, kCommands); }

class ManagerDisplay final : public ipc::Service {
 public:
  ManagerDisplay();

 private:
  static const Row<ManagerDisplay> kCommands[];
  // Only reserves an id. No slot is taken until the client passes that id to OpenLayer, so this
  // can't fail on a full table.
  uint32_t create_managed_layer(Request&, Response& rs) {
    ViState& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    rs.push(st.next_layer_id++);
    return 0u;
  }
  uint32_t acquire_layer_texture_presenting_event(Request&, Response& rs) { return fresh_event_handle(rs); }
  uint32_t get_display_hotplug_event(Request&, Response& rs) { return fresh_event_handle(rs); }
  uint32_t get_display_mode_changed_event(Request&, Response& rs) { return fresh_event_handle(rs); }
};

const ipc::Service::Row<ManagerDisplay> ManagerDisplay::kCommands[] = {
    {2010, "CreateManagedLayer", &ManagerDisplay::create_managed_layer},
    {2300, "AcquireLayerTexturePresentingEvent", &ManagerDisplay::acquire_layer_texture_presenting_event},
    {2302, "GetDisplayHotplugEvent", &ManagerDisplay::get_display_hotplug_event},
    {2303, "GetDisplayModeChangedEvent", &ManagerDisplay::get_display_mode_changed_event},
};

ManagerDisplay::ManagerDisplay() : Service("nn::visrv::sf::IManagerDisplayService") { add_cmds(this, kCommands); }

// The memory an indirect layer image of width × height at 4 bytes a pixel
// takes, in 128 KiB units; 0 when the product leaves u64.
bool indirect_size(uint64_t w, uint64_t h, uint64_t* out) {
  // Adding 0x1FFFF before the division rounds up to a whole unit. 1280 × 720 takes 3,686,400
  // bytes, a little over 28 units, so the result is 29 × 131,072 = 3,801,088. Each step is checked
  // for overflow, and *out is set only on success; a zero dimension gives 0.
  uint64_t bytes;
  if (__builtin_mul_overflow(w, uint64_t{4}, &bytes) || __builtin_mul_overflow(bytes, h, &bytes) ||
      __builtin_add_overflow(bytes, uint64_t{0x1FFFF}, &bytes))
    return false;
  *out = bytes / 0x20000 * 0x20000;
  return true;
}

class ApplicationDisplay final : public ipc::Service {
 public:
  ApplicationDisplay();

 private:
  static const Row<ApplicationDisplay> kCommands[];
  // Shared by CloseLayer and DestroyStrayLayer, as both kinds of layer sit in the same table.
  // Closing an id that isn't open still reports success.
  uint32_t close(Request& rq, Response&) {
    ViState& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    layer_close_locked(st, rq.arg<uint64_t>(0));
    return 0u;
  }
  uint32_t vsync(Request&, Response& rs) {
    const uint32_t handle = vsync_new_handle();
    if (handle == 0) return kResultInvalid;
    rs.copy_handles.push_back(handle);
    return 0u;
  }
  uint32_t get_relay_service(Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<BinderDriver>());
    return 0u;
  }
  uint32_t get_system_display_service(Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<SystemDisplay>());
    return 0u;
  }
  uint32_t get_manager_display_service(Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<ManagerDisplay>());
    return 0u;
  }
  uint32_t get_indirect_display_transaction_service(Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<BinderDriver>());
    return 0u;
  }
  // Reports one display in a 96-byte record: name at 0, a flag byte at 0x40 and three 64-bit words
  // from 0x48, which end exactly at 96. The size stays 1920 × 1080 whether docked or not.
  uint32_t list_displays(Request& rq, Response& rs) {
    uint8_t info[96] = {};
    std::memcpy(info, "Default", 7);
    info[0x40] = 1;
    const uint64_t words[3] = {1, 1920, 1080};
    std::memcpy(info + 0x48, words, sizeof words);
    rq.copy_out(0, info, 96);
    rs.push(uint64_t{1});
    return 0u;
  }
  uint32_t open_display(Request& rq, Response& rs) {
    uint64_t id;
    if (!display_from_raw(rq, &id)) return kResultInvalid;
    rs.push(id);
    return 0u;
  }
  uint32_t get_display_resolution(Request&, Response& rs) {
    rs.push(uint64_t{width()});
    rs.push(uint64_t{height()});
    return 0u;
  }
  // The display name is only checked for validity; the layer is not tied to that display.
  uint32_t open_layer(Request& rq, Response& rs) {
    uint64_t display;
    if (!display_from_raw(rq, &display)) return kResultInvalid;
    // The id follows the 64-byte name, so 72 bytes are needed; a shorter request opens layer 0.
    const uint64_t id = rq.size < 72 ? 0 : rq.arg<uint64_t>(64);
    uint32_t binder;
    {
      ViState& st = state();
      // The lock covers only the table, so the client's buffer is written without holding up the
      // vsync thread or other sessions.
      std::lock_guard<std::mutex> lock(st.mu);
      binder = layer_open_locked(st, id);
    }
    if (binder == 0) return kResultInvalid;
    write_native_window(rq, binder);
    rs.push(uint64_t{kWindowBytes});
    return 0u;
  }
  uint32_t create_stray_layer(Request& rq, Response& rs) {
    uint64_t id;
    uint32_t binder;
    {
      ViState& st = state();
      std::lock_guard<std::mutex> lock(st.mu);
      // Taking the id and the slot under one lock keeps them together. If the table is full the id
      // is still used up.
      id = st.next_layer_id++;
      binder = layer_open_locked(st, id);
    }
    if (binder == 0) return kResultInvalid;
    write_native_window(rq, binder);
    rs.push(id);
    rs.push(uint64_t{kWindowBytes});
    return 0u;
  }
  uint32_t convert_scaling_mode(Request& rq, Response& rs) {
    static constexpr uint64_t kAndroid[] = {3, 0, 1, 2, 4};
    const uint32_t mode = rq.arg<uint32_t>(0);
    // Must precede the table lookup, which has five entries. Mode 0 maps to 3 and mode 1 to 0.
    if (mode > 4) return kResultInvalid;
    rs.push(kAndroid[mode]);
    return 0u;
  }
  uint32_t get_indirect_layer_image_required_memory_info(Request& rq, Response& rs) {
    uint64_t size;
    if (!indirect_size(rq.arg<uint64_t>(0), rq.arg<uint64_t>(8), &size)) return kResultInvalid;
    rs.push(size);
    rs.push(uint64_t{4096});
    return 0u;
  }
};

const ipc::Service::Row<ApplicationDisplay> ApplicationDisplay::kCommands[] = {
    {100, "GetRelayService", &ApplicationDisplay::get_relay_service},
    {101, "GetSystemDisplayService", &ApplicationDisplay::get_system_display_service},
    {102, "GetManagerDisplayService", &ApplicationDisplay::get_manager_display_service},
    {103, "GetIndirectDisplayTransactionService", &ApplicationDisplay::get_indirect_display_transaction_service},
    {1000, "ListDisplays", &ApplicationDisplay::list_displays},
    {1010, "OpenDisplay", &ApplicationDisplay::open_display},
    {1011, "OpenDefaultDisplay", push_value<uint64_t{0}>},
    {1102, "GetDisplayResolution", &ApplicationDisplay::get_display_resolution},
    {2020, "OpenLayer", &ApplicationDisplay::open_layer},
    {2021, "CloseLayer", &ApplicationDisplay::close},
    {2030, "CreateStrayLayer", &ApplicationDisplay::create_stray_layer},
    {2031, "DestroyStrayLayer", &ApplicationDisplay::close},
    {2102, "ConvertScalingMode", &ApplicationDisplay::convert_scaling_mode},
    {2450, "GetIndirectLayerImageRequiredMemoryInfo",
     &ApplicationDisplay::get_indirect_layer_image_required_memory_info},
    {5202, "GetDisplayVsyncEvent", &ApplicationDisplay::vsync},
    {5203, "GetDisplayVsyncEventForDebug", &ApplicationDisplay::vsync},
};
constexpr Accepted kApplicationDisplayAccepted[] = {
    {1020, "CloseDisplay"},
    {1101, "SetDisplayEnabled"},
    {2101, "SetLayerScalingMode"},
};

ApplicationDisplay::ApplicationDisplay() : Service("nn::visrv::sf::IApplicationDisplayService") {
  add_cmds(this, kCommands);
  accept_cmds(*this, kApplicationDisplayAccepted);
}

// "vi:u", "vi:s" and "vi:m": the display service under the port's two
// command ids.
class RootService final : public ipc::Service {
 public:
  // Both command ids run the same handler, which ignores its arguments, so either one gives a new
  // ApplicationDisplay. The ids differ by port, hence the parameters.
  RootService(const char* name, uint32_t plain, uint32_t exchange) : Service(name) {
    add_cmd(plain, "GetDisplayService", [this](Request& rq, Response& rs) { return display_service(rq, rs); });
    add_cmd(exchange, "GetDisplayServiceWithProxyNameExchange",
            [this](Request& rq, Response& rs) { return display_service(rq, rs); });
  }

 private:
  uint32_t display_service(Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<ApplicationDisplay>());
    return 0;
  }
};

// Unregisters its gauge at exit.
struct GaugeHook {
  // Kept as a bare pointer for the destructor, so it must be a string that lives until exit.
  const char* name;
  GaugeHook(const char* gauge, std::function<int64_t()> fn) : name(gauge) { gauge_register(gauge, std::move(fn)); }
  ~GaugeHook() { gauge_unregister(name); }
};
// Constructed during static initialisation, so gauge_register has to work that early. The
// callbacks take the GPU driver's mutex when the gauges are read.
const GaugeHook g_files("nv.files", nv::open_files);
const GaugeHook g_nvmap("nv.nvmap_objects", nv::nvmap_objects);

}  // namespace
}  // namespace zolt::services::vi

namespace zolt::services::viapi {

// These two functions give other units access to the vsync state, which is hidden in the unnamed
// namespace above.
uint32_t display_vsync_handle() { return vi::vsync_new_handle(); }
bool stop_vsync() { return vi::state().stop(); }

}  // namespace zolt::services::viapi

namespace zolt::services {

void register_vi_nv() {
  add("vi:u", [] { return std::make_shared<vi::RootService>("nn::visrv::sf::IApplicationRootService", 0, 1); });
  add("vi:s", [] { return std::make_shared<vi::RootService>("nn::visrv::sf::ISystemRootService", 1, 3); });
  add("vi:m", [] { return std::make_shared<vi::RootService>("nn::visrv::sf::IManagerRootService", 2, 3); });
  // The lambda copies the pointer, not the loop variable, which is gone by the time a client
  // connects; the literals themselves last for the whole run.
  for (const char* port : {"nvdrv", "nvdrv:a", "nvdrv:s", "nvdrv:t"})
    add(port, [port] { return nv::make_nvdrv(port); });
}

}  // namespace zolt::services
