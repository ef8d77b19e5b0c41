// The library applet creator, the applets it makes (each kind the game
// starts is answered at once from its arguments) and the byte storages.
#include "services/am/applet.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/shmem.h"
#include "kernel/ww.h"
#include "services/acc.h"
#include "services/am/commands.h"
#include "services/am/swkbd.h"
#include "services/services.h"

namespace zolt::services::am {
namespace {

using ipc::Request;
using ipc::Response;

// Creates library applets and byte storages for the game and plays the applets' part. The game
// creates an accessor, pushes its input storages, starts the applet, waits on its events and pops
// the output. Starting either finishes the applet at once or passes it to the software keyboard,
// which may finish later. The queues and flags in AppletState are guarded by mu(): the accessor
// commands take the lock, and the helpers that start or complete an applet rely on it being held.
// Storages share their bytes through Bytes pointers, but a push into an applet queue copies them.
constexpr uint32_t kResultUserSelectorCancelled = 0x27C;
constexpr size_t kUserSelectorOutputBytes = 24;

Bytes make_bytes(uint64_t size) { return std::make_shared<std::vector<uint8_t>>(size, 0); }

// The accessor's copies: within [0, size] and never growing the storage.
bool in_bounds(const std::vector<uint8_t>& bytes, int64_t offset, uint64_t length) {
  // An offset equal to the size passes, which allows an empty copy at the end. The sign is tested
  // before the cast, as a negative offset would turn into a huge unsigned one.
  if (offset < 0 || static_cast<uint64_t>(offset) > bytes.size()) return false;
  // Subtracting cannot wrap after the check above, whereas offset + length could. In a 16-byte
  // storage at offset 12, a length of 4 fits and 5 is refused.
  return length <= bytes.size() - static_cast<uint64_t>(offset);
}

// Copies the whole guest buffer into the storage at `offset`, or fills it
// from there; refused when it would leave the storage.
uint32_t copy_at(std::vector<uint8_t>& bytes, int64_t offset, const ipc::Buffer& guest, bool into_storage) {
  // The full length is checked before any byte moves, so a refused copy leaves both sides
  // untouched.
  if (!in_bounds(bytes, offset, guest.size)) return kResultOutOfBounds;
  uint8_t* at = bytes.data() + offset;
  if (into_storage) {
    guest.read(0, at, guest.size);
  } else {
    guest.write(0, at, guest.size);
  }
  return 0;
}

// Reads and writes the storage it was opened from, not a copy: the Bytes pointer is shared, so a
// write through one accessor shows in others opened on the same storage. No command here changes
// the size.
class StorageAccessor final : public AmService {
 public:
  explicit StorageAccessor(Bytes bytes);

 private:
  static const Row<StorageAccessor> kCommands[];
  uint32_t get_size(Request&, Response& rs) {
    rs.push(static_cast<uint64_t>(bytes_->size()));
    return 0u;
  }
  // The request gives just the offset; the length is that of the guest's buffer.
  uint32_t write(Request& rq, Response&) { return copy_at(*bytes_, rq.arg<int64_t>(0), rq.in_buffer(), true); }
  uint32_t read(Request& rq, Response&) { return copy_at(*bytes_, rq.arg<int64_t>(0), rq.out_buffer(), false); }

  // The pointer is const, not the bytes behind it, so Write can still change them. Holding it
  // keeps the bytes alive after the storage object is gone.
  const Bytes bytes_;
};

const ipc::Service::Row<StorageAccessor> StorageAccessor::kCommands[] = {
    {0, "GetSize", &StorageAccessor::get_size},
    {10, "Write", &StorageAccessor::write},
    {11, "Read", &StorageAccessor::read},
};

StorageAccessor::StorageAccessor(Bytes bytes) : AmService("IStorageAccessor"), bytes_(std::move(bytes)) {
  add_cmds(this, kCommands);
}

// The bytes of the request's first input object when it is a storage with
// bytes; null otherwise.
Bytes input_storage(const Request& rq) {
  // The three failures (no object, a null one, an object of another type) look the same to
  // callers, which answer kResultNotAStorage.
  if (rq.objects.empty() || !rq.objects.front()) return nullptr;
  const auto* storage = dynamic_cast<const AmStorage*>(rq.objects.front().get());
  return storage ? storage->bytes() : nullptr;
}

// Takes the front of `queue`; the event is cleared once the queue is empty.
uint32_t pop_storage(StorageQueue& queue, const ServiceEvent& event, Response& rs) {
  Bytes taken;
  {
    std::lock_guard lock(mu());
    if (!queue.empty()) {
      taken = std::move(queue.front());
      queue.pop_front();
    }
    // Decided under the same lock as the pop. Otherwise an output queued and signalled between the
    // check and the clear would lose its signal. A pop from an already empty queue clears the
    // event too.
    if (queue.empty()) event.clear();
  }
  if (!taken) return kResultNothingToPop;
  // The storage object is made after the lock is released; `taken` already owns the bytes, so
  // nobody else can pop them.
  rs.objects.push_back(new_storage(std::move(taken)));
  return 0;
}

// Size zero bytes, overwritten from guest memory when the first copied
// handle lends a mapped transfer-memory range at least that long.
Bytes transfer_memory_bytes(const Request& rq, uint64_t size) {
  Bytes bytes = make_bytes(size);
  // This exit and the one below return the zeroed bytes, so a missing or unusable range still
  // gives the game a storage of the size it asked for.
  if (rq.copy_handles.empty() || size == 0) return bytes;
  const auto tm = kernel::handle_get_as<kernel::KTransferMemory>(rq.copy_handles.front(), kernel::kKindTransferMemory);
  // The range must cover the whole requested size. A 4096-byte range does not partly fill an
  // 8192-byte storage; that one stays zero.
  if (!tm || tm->address == 0 || tm->size < size || !mem::is_mapped(tm->address, size)) return bytes;
  const auto* src = reinterpret_cast<const void*>(tm->address);
  // Opened before the copy and over exactly the bytes memcpy reads from guest memory.
  mem::ww::OsReadScope scope(src, size);
  std::memcpy(bytes->data(), src, size);
  return bytes;
}

// Ignores the request; it is there to match the signature make_storage expects of its Fill
// argument.
Bytes zero_bytes(const Request&, uint64_t size) { return make_bytes(size); }

// An error dialog text: from `begin` up to the first NUL, `end` or the end
// of the storage, carriage returns as spaces.
std::string error_text(const std::vector<uint8_t>& b, size_t begin, size_t end) {
  std::string out;
  // A storage that ends before `begin` gives an empty text, so callers need not check the length
  // first. The bytes 'A', '\r', 'B', 0 give "A B".
  for (size_t i = begin; i < end && i < b.size() && b[i] != 0; ++i)
    out.push_back(b[i] == '\r' ? ' ' : static_cast<char>(b[i]));
  return out;
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t offset) {
  uint32_t v = 0;
  // Gives 0 when the four bytes do not fit, as at offset 10 of a 12-byte storage. memcpy is used
  // because the offset need not be aligned.
  if (offset + 4 <= b.size()) std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// The second storage pushed (the first is the common header); null when
// fewer were pushed.
const std::vector<uint8_t>* argument_of(const AppletState& applet) {
  // The pointer borrows from the input queue, so it is good just while mu() is held and the entry
  // stays queued.
  if (applet.in_data.size() < 2 || !applet.in_data[1]) return nullptr;
  return applet.in_data[1].get();
}

// Logs what the game wanted to show, then completes. Each path must reach complete(), or the game
// would wait on the state event for good. Nothing is queued as output.
void show_error(AppletState& applet) {
  const std::vector<uint8_t>* arg = argument_of(applet);
  if (!arg || arg->empty()) {
    logf(LogLevel::info, kAmTag, "error applet: no error argument among the %zu storages pushed", applet.in_data.size());
    complete(applet);
    return;
  }
  const std::vector<uint8_t>& b = *arg;
  const uint32_t type = b[0];
  if (type == 0 || type == 4) {
    // The result code sits at 16 for type 0 and at 8 for type 4; a storage too short to hold it
    // counts as result 0.
    const uint32_t result = type == 0 ? (b.size() >= 20 ? u32_at(b, 16) : 0) : (b.size() >= 12 ? u32_at(b, 8) : 0);
    // The low 9 bits plus 2000 form the first group and the next 13 bits the second: result 0x27C
    // is 636, so 636 & 511 = 124 and 636 >> 9 = 1, logged as 2124-0001.
    logf(LogLevel::info, kAmTag,
         "error applet: the game shows error %04u-%04u (result 0x%x, argument type %u, %zu bytes)",
         2000 + (result & 0x1FF), (result >> 9) & 0x1FFF, result, type, b.size());
  } else if (type == 2) {
    const uint32_t number = b.size() >= 12 ? u32_at(b, 8) : 0;
    // The texts sit in fixed fields: 8 bytes of language from 12, then 2048 bytes of dialog text
    // from 20 and 2048 of full-screen text from 2068.
    logf(LogLevel::info, kAmTag,
         "error applet: the game shows application error %u (language \"%s\"): dialog \"%s\", full screen \"%s\"",
         number, error_text(b, 12, 20).c_str(), error_text(b, 20, 2068).c_str(), error_text(b, 2068, 4116).c_str());
  } else {
    logf(LogLevel::info, kAmTag, "error applet: argument type %u (%zu bytes), not decoded", type, b.size());
  }
  complete(applet);
}

void select_user(AppletState& applet) {
  const std::vector<uint8_t>* arg = argument_of(applet);
  // A missing or short argument counts as mode 0, so it is answered with the user and not as
  // cancelled.
  const uint32_t account_mode = arg && arg->size() >= 4 ? u32_at(*arg, 0) : 0;
  // The reply is a result word followed by the two halves of the user id. Its 24 bytes must match
  // kUserSelectorOutputBytes. On cancel the id stays zero.
  uint64_t answer[3] = {0, 0, 0};
  if (account_mode == 0) {
    accapi::user_uid(&answer[1], &answer[2]);
    logf(LogLevel::info, kAmTag, "player select applet 0x%x (user selector): answering the one user", applet.applet_id);
  } else {
    answer[0] = kResultUserSelectorCancelled;
    logf(LogLevel::info, kAmTag, "player select applet 0x%x (user selector): account mode %u, answered as cancelled",
         applet.applet_id, account_mode);
  }
  Bytes out = make_bytes(kUserSelectorOutputBytes);
  std::memcpy(out->data(), answer, sizeof answer);
  // Queued before either event is signalled, so a game woken by one finds the output there.
  applet.out_data.push_back(std::move(out));
  applet.pop_out_event.signal();
  complete(applet);
}

// The kinds that end as cancelled by the player, with what they log.
const char* cancelled_reason(uint32_t kind) {
  // Both start() and GetResult use this as the test for a cancelled kind. Adding a case changes
  // both: the applet ends at start without output, and its result becomes kResultCancelled.
  switch (kind) {
    case kKindDataManagement:
      return "data management (save data does not fit): nothing freed";
    case kKindNetworkConnection:
      return "network connection: offline, not resolved";
    case kKindShop:
      return "shop: no eShop here";
    case kKindFriendInvitation:
      return "friends (friend invitation): offline, no invitation sent";
    case kKindMatchmaking:
      return "GameShare matchmaking: no guests here";
    default:
      return nullptr;
  }
}

uint32_t start(const std::shared_ptr<AppletState>& applet) {
  // Held through the whole start, including the helpers called below, which read the queues and
  // set the flags without locking themselves.
  std::lock_guard lock(mu());
  AppletState& a = *applet;
  // A repeated start succeeds and does nothing, so it cannot queue a second answer or log the
  // error twice.
  if (a.started) return 0;
  a.started = true;
  if (const char* reason = cancelled_reason(a.kind)) {
    logf(LogLevel::info, kAmTag, "library applet 0x%x started (%s): it ends as cancelled by the player", a.applet_id,
         reason);
    complete(a);
    return 0;
  }
  switch (a.kind) {
    case kKindErrorDialog:
      show_error(a);
      break;
    case kKindUserSelector:
      select_user(a);
      break;
    case kKindSoftwareKeyboard:
      // Takes the shared pointer where the other kinds take a reference, because a keyboard's
      // state is shared with its prompts and may be needed after this call returns.
      swkbd_start(applet);
      break;
    default:
      complete_unknown(a);
      break;
  }
  return 0;
}

// Queues a copy of the input storage's bytes; `then` runs under mu() after.
template <class Then>
uint32_t push_copy(const Request& rq, StorageQueue& queue, Then then) {
  const Bytes bytes = input_storage(rq);
  if (!bytes) return kResultNotAStorage;
  // Copied before the lock is taken. The queue then owns its own bytes, so later writes by the
  // game to its storage do not reach the applet.
  auto copy = std::make_shared<std::vector<uint8_t>>(*bytes);
  std::lock_guard lock(mu());
  queue.push_back(std::move(copy));
  // Runs after the push and under the same lock, so the callback sees the new entry before anyone
  // else can take it.
  then();
  return 0;
}

// One created library applet; its state is shared with the steps that
// drive it (the software keyboard's prompts).
class LibraryAppletAccessor final : public AmService {
 public:
  explicit LibraryAppletAccessor(std::shared_ptr<AppletState> applet);

 private:
  static const Row<LibraryAppletAccessor> kCommands[];
  uint32_t request_exit(Request&, Response&) {
    std::lock_guard lock(mu());
    // A finished applet is not completed again, so its state event is not signalled twice. An
    // applet that was never started can be ended here too.
    if (!applet_->completed) complete(*applet_);
    return 0;
  }
  uint32_t get_applet_state_changed_event(Request&, Response& rs) {
    rs.copy_handles.push_back(applet_->state_event.new_handle());
    return 0u;
  }
  uint32_t is_completed(Request&, Response& rs) {
    std::lock_guard lock(mu());
    rs.push(static_cast<uint8_t>(applet_->completed ? 1 : 0));
    return 0u;
  }
  uint32_t start_cmd(Request&, Response&) { return start(applet_); }
  // Depends on the kind alone, not on whether the applet has started or finished. A user selector
  // that answered as cancelled still gives 0 here; its cancellation is in the output storage.
  uint32_t get_result(Request&, Response&) { return cancelled_reason(applet_->kind) ? kResultCancelled : 0u; }
  uint32_t push_in_data(Request& rq, Response&) {
    return push_copy(rq, applet_->in_data, [] {});
  }
  uint32_t pop_out_data(Request&, Response& rs) { return pop_storage(applet_->out_data, applet_->pop_out_event, rs); }
  // Checks that a storage came with the request but does not keep it; nothing is queued.
  uint32_t push_extra_storage(Request& rq, Response&) { return input_storage(rq) ? 0u : kResultNotAStorage; }
  uint32_t push_interactive_in_data(Request& rq, Response&) {
    // The keyboard looks at the new input at once, within this command and under mu().
    return push_copy(rq, applet_->interactive_in, [this] { swkbd_text_check(applet_); });
  }
  uint32_t pop_interactive_out_data(Request&, Response& rs) {
    return pop_storage(applet_->interactive_out, applet_->pop_interactive_out_event, rs);
  }
  uint32_t get_pop_out_data_event(Request&, Response& rs) {
    rs.copy_handles.push_back(applet_->pop_out_event.new_handle());
    return 0u;
  }
  uint32_t get_pop_interactive_out_data_event(Request&, Response& rs) {
    rs.copy_handles.push_back(applet_->pop_interactive_out_event.new_handle());
    return 0u;
  }
  uint32_t get_library_applet_info(Request&, Response& rs) {
    rs.push(applet_->applet_id);
    rs.push(applet_->mode);
    return 0u;
  }

  // Shared, so the state can outlive this accessor when the game closes it while a keyboard prompt
  // still refers to it.
  const std::shared_ptr<AppletState> applet_;
};

constexpr IgnoredRow kAccessorIgnored[] = {
    {50, "SetOutOfFocusApplicationSuspendingEnabled", 0},
    {60, "PresetLibraryAppletGpuTimeSliceZero", 0},
    {110, "NeedsToExitProcess", 1},
    {150, "RequestForAppletToGetForeground", 0},
    {90, "Cmd90", 0, "ILibraryAppletAccessor Cmd90"},
};

// RequestExit and Terminate share one handler, so both end the applet the same way.
const ipc::Service::Row<LibraryAppletAccessor> LibraryAppletAccessor::kCommands[] = {
    {0, "GetAppletStateChangedEvent", &LibraryAppletAccessor::get_applet_state_changed_event},
    {1, "IsCompleted", &LibraryAppletAccessor::is_completed},
    {10, "Start", &LibraryAppletAccessor::start_cmd},
    {20, "RequestExit", &LibraryAppletAccessor::request_exit},
    {25, "Terminate", &LibraryAppletAccessor::request_exit},
    {30, "GetResult", &LibraryAppletAccessor::get_result},
    {100, "PushInData", &LibraryAppletAccessor::push_in_data},
    {101, "PopOutData", &LibraryAppletAccessor::pop_out_data},
    {102, "PushExtraStorage", &LibraryAppletAccessor::push_extra_storage},
    {103, "PushInteractiveInData", &LibraryAppletAccessor::push_interactive_in_data},
    {104, "PopInteractiveOutData", &LibraryAppletAccessor::pop_interactive_out_data},
    {105, "GetPopOutDataEvent", &LibraryAppletAccessor::get_pop_out_data_event},
    {106, "GetPopInteractiveOutDataEvent", &LibraryAppletAccessor::get_pop_interactive_out_data_event},
    {120, "GetLibraryAppletInfo", &LibraryAppletAccessor::get_library_applet_info},
};

LibraryAppletAccessor::LibraryAppletAccessor(std::shared_ptr<AppletState> applet)
    : AmService("ILibraryAppletAccessor"), applet_(std::move(applet)) {
  add_cmds(this, kCommands);
  add_ignored(*this, kAccessorIgnored);
}

uint32_t create_library_applet(const char* command, Request& rq, Response& rs) {
  const uint32_t id = rq.arg<uint32_t>(0);
  const uint32_t mode = rq.arg<uint32_t>(4);
  // The low 16 bits of the id choose the kind, so 0x1000E and 0x000E are the same kind. The
  // refusal comes before any state or accessor exists, so there is nothing to undo.
  if ((id & 0xFFFF) == kKindSoftwareKeyboard && mode != 0) {
    logf(LogLevel::warning, kAmTag, "%s(applet 0x%x, mode %u): the inline software keyboard is not supported", command,
         id, mode);
    return kResultInlineKeyboard;
  }
  logf(LogLevel::info, kAmTag, "%s(applet 0x%x, mode %u)", command, id, mode);
  auto applet = std::make_shared<AppletState>();
  applet->kind = id & 0xFFFF;
  // The full id is kept beside the masked kind, for the log lines and for GetLibraryAppletInfo,
  // which returns it as the game gave it.
  applet->applet_id = id;
  applet->mode = mode;
  rs.objects.push_back(std::make_shared<LibraryAppletAccessor>(std::move(applet)));
  return 0;
}

}  // namespace

AmStorage::AmStorage(Bytes bytes) : Service("IStorage"), bytes_(std::move(bytes)) {
  // Captures the member, as the parameter was moved from and is null by now. The handler holds its
  // own reference and not `this`, and each Open makes a new accessor on the same bytes.
  add_cmd(0, "Open", [b = bytes_](Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<StorageAccessor>(b));
    return 0u;
  });
}

std::shared_ptr<ipc::Service> new_storage(Bytes bytes) { return std::make_shared<AmStorage>(std::move(bytes)); }

// The caller holds mu(). This can run from a start, from an exit request or from the steps that
// drive an applet, so it touches just the applet's own state and its waiting question.
void complete(AppletState& applet) {
  // Set before the event is signalled, so that a game woken by it reads IsCompleted as 1.
  applet.completed = true;
  // An applet the game ended keeps no question in the mailbox, so later
  // keyboards are not held behind it.
  if (applet.asker) swkbdui::withdraw(*applet.asker);
  applet.state_event.signal();
}

// Still completes the applet, so a game waiting on the state event moves on; a later PopOutData
// then finds nothing to pop.
void complete_unknown(AppletState& applet) {
  logf(LogLevel::warning, kAmTag,
       "library applet 0x%x started (not one Brenvia was seen to launch): it ends at once with no output",
       applet.applet_id);
  complete(applet);
}

namespace {

class LibraryAppletCreator final : public AmService {
 public:
  LibraryAppletCreator();

 private:
  static const Row<LibraryAppletCreator> kCommands[];
  uint32_t create(Request& rq, Response& rs) { return create_library_applet("CreateLibraryApplet", rq, rs); }
  uint32_t create_ex(Request& rq, Response& rs) { return create_library_applet("CreateLibraryAppletEx", rq, rs); }
  // A new storage of the size read at `SizeOffset`, filled by `Fill`.
  template <size_t SizeOffset, Bytes (*Fill)(const Request&, uint64_t)>
  uint32_t make_storage(Request& rq, Response& rs) {
    const auto size = rq.arg<uint64_t>(SizeOffset);
    // Checked before Fill allocates, so an oversized request from the game costs no memory. A size
    // of 0 is allowed and gives an empty storage.
    if (size > kMaxStorageBytes) return kResultStorageTooLarge;
    rs.objects.push_back(new_storage(Fill(rq, size)));
    return 0;
  }
};

// The template arguments carry the differences in layout: the size is at byte 8 for
// CreateTransferMemoryStorage and at 0 for the other two. CreateHandleStorage fills its bytes the
// same way as transfer memory.
const ipc::Service::Row<LibraryAppletCreator> LibraryAppletCreator::kCommands[] = {
    {0, "CreateLibraryApplet", &LibraryAppletCreator::create},
    {3, "CreateLibraryAppletEx", &LibraryAppletCreator::create_ex},
    {10, "CreateStorage", &LibraryAppletCreator::make_storage<0, &zero_bytes>},
    {11, "CreateTransferMemoryStorage", &LibraryAppletCreator::make_storage<8, &transfer_memory_bytes>},
    {12, "CreateHandleStorage", &LibraryAppletCreator::make_storage<0, &transfer_memory_bytes>},
};

LibraryAppletCreator::LibraryAppletCreator() : AmService("ILibraryAppletCreator") { add_cmds(this, kCommands); }

}  // namespace

std::shared_ptr<ipc::Service> make_library_applet_creator() { return std::make_shared<LibraryAppletCreator>(); }

}  // namespace zolt::services::am
