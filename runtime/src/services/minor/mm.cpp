// Old-style commands name a request by its module, new-style ones by the
// id Initialize handed out; the two never find each other's requests.
#include "services/minor/mm.h"

#include <array>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "kernel/service.h"
#include "services/services.h"

namespace zolt::services::minor {
namespace {

constexpr const char* kMmTag = "mm";
constexpr size_t kSlots = 16;

struct Slot {
  bool in_use = false;
  bool old_style = false;
  uint32_t key = 0;  // the module (old style) or the request id (new style)
  uint32_t module = 0;
  uint32_t value = 0;
};

// Kept past exit: guest threads may still call while static objects go.
struct MmState {
  std::mutex lock;
  uint32_t counter = 0;
  std::array<Slot, kSlots> slots{};
};

MmState& state() {
  static MmState* s = new MmState;
  return *s;
}

// Every open counts, kept or not; the request's number for a new-style
// request, 0 for an old-style one.
uint32_t mm_open(uint32_t module, bool old_style, uint32_t slot_module) {
  MmState& st = state();
  std::lock_guard g(st.lock);
  const uint32_t number = ++st.counter;
  const uint32_t id = old_style ? 0 : number;
  for (Slot& s : st.slots) {
    if (s.in_use) continue;
    s = Slot{true, old_style, old_style ? module : number, slot_module, 0};
    return id;
  }
  logf(LogLevel::warning, kMmTag, "more than %zu clock requests, request %u is not kept", kSlots, number);
  return id;
}

// Under the lock.
Slot* mm_find(MmState& st, bool old_style, uint32_t key) {
  for (Slot& s : st.slots) {
    if (s.in_use && s.old_style == old_style && s.key == key) return &s;
  }
  return nullptr;
}

void mm_free(bool old_style, uint32_t key) {
  MmState& st = state();
  std::lock_guard g(st.lock);
  if (Slot* s = mm_find(st, old_style, key)) s->in_use = false;
}

void mm_set(bool old_style, uint32_t key, uint32_t value) {
  MmState& st = state();
  std::lock_guard g(st.lock);
  if (Slot* s = mm_find(st, old_style, key)) s->value = value;
}

uint32_t mm_get(bool old_style, uint32_t key) {
  MmState& st = state();
  std::lock_guard g(st.lock);
  const Slot* s = mm_find(st, old_style, key);
  return s ? s->value : 0;
}

// The requests live in the process-wide table: a console's clock
// requests are the system's, whichever session made them.
class ClockRequests final : public ipc::Service {
 public:
  ClockRequests();

 private:
  static const Row<ClockRequests> kCommands[];
  uint32_t initialize_old(ipc::Request& rq, ipc::Response&) {
    const uint32_t module = rq.arg<uint32_t>(0);
    mm_open(module, true, 0);
    logf(LogLevel::debug, kMmTag, "InitializeOld module %u", module);
    return 0;
  }
  uint32_t initialize(ipc::Request& rq, ipc::Response& rs) {
    const uint32_t module = rq.arg<uint32_t>(0);
    const uint32_t id = mm_open(module, false, module);
    logf(LogLevel::debug, kMmTag, "Initialize module %u -> request %u", module, id);
    rs.push(id);
    return 0;
  }
  template <bool Old>
  uint32_t finalize(ipc::Request& rq, ipc::Response&) {
    mm_free(Old, rq.arg<uint32_t>(0));
    return 0;
  }
  template <bool Old>
  uint32_t set_and_wait(ipc::Request& rq, ipc::Response&) {
    mm_set(Old, rq.arg<uint32_t>(0), rq.arg<uint32_t>(4));
    return 0;
  }
  template <bool Old>
  uint32_t get(ipc::Request& rq, ipc::Response& rs) {
    rs.push(mm_get(Old, rq.arg<uint32_t>(0)));
    return 0;
  }
};

const ipc::Service::Row<ClockRequests> ClockRequests::kCommands[] = {
    {0, "InitializeOld", &ClockRequests::initialize_old},
    {1, "FinalizeOld", &ClockRequests::finalize<true>},
    {2, "SetAndWaitOld", &ClockRequests::set_and_wait<true>},
    {3, "GetOld", &ClockRequests::get<true>},
    {4, "Initialize", &ClockRequests::initialize},
    {5, "Finalize", &ClockRequests::finalize<false>},
    {6, "SetAndWait", &ClockRequests::set_and_wait<false>},
    {7, "Get", &ClockRequests::get<false>},
};

ClockRequests::ClockRequests() : Service("mmnv::IRequest") { add_cmds(this, kCommands); }

}  // namespace

std::shared_ptr<ipc::Service> make_mm() { return std::make_shared<ClockRequests>(); }

}  // namespace zolt::services::minor
