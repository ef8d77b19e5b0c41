/*
 * Keeps the process-wide registry that turns a service name into an object, runs commands on such
 * objects and counts what they were asked. make_service calls the registered factory or falls back
 * to a StubService; handle then looks the command up and, where no handler exists, counts the miss
 * and answers the stub result. Counts are kept twice under the one registry lock, per object and
 * per service name, and service_stats and ipc_summary read the per-name ones. open_ref gives the
 * IPC holders of an object one shared reference, whose deleter runs on_close.
 */
#include "kernel/service.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string_view>

#include "core/log.h"
#include "kernel/keys.h"
#include "kernel/result.h"
#include "kernel/sm.h"

namespace zolt::ipc {

// Opens Service's private fields to the free functions below through a single friend. The
// accessors take no lock themselves: unhandled and requests need the registry lock, open needs
// open_lock. close_once is true for the first caller alone, because exchange returns the old
// value.
struct detail::ServiceAccess {
  static std::map<uint32_t, uint64_t>& unhandled(Service& s) { return s.unhandled_; }
  static uint64_t& requests(Service& s) { return s.requests_; }
  static std::weak_ptr<Service>& open(Service& s) { return s.open_; }
  static std::mutex& open_lock(Service& s) { return s.open_lock_; }
  static bool close_once(Service& s) { return !s.closed_.exchange(true); }
};

namespace {

constexpr const char* kServiceTag = "ipc";

// Created on first use and never destroyed: guest threads may still send
// requests while the process's static objects go away.
struct Registry {
  // Recursive because registry_lock hands out this same mutex: a thread that holds it can still
  // call requests() or note_request.
  std::recursive_mutex mu;
  std::map<std::string, Factory, std::less<>> factories;
  std::vector<std::string> stubbed;
  std::map<std::string, ServiceStats, std::less<>> stats;
};

Registry& reg() {
  static Registry* r = [] {
    auto* fresh = new Registry;
    fresh->factories["sm:"] = make_sm;
    return fresh;
  }();
  return *r;
}

// The caller holds r.mu. Objects of the same name share one entry, and the stub flag follows the
// object counted last.
ServiceStats& stats_of(Registry& r, const Service& s) {
  auto it = r.stats.find(std::string_view(s.name()));
  if (it == r.stats.end()) {
    it = r.stats.emplace(s.name(), ServiceStats{}).first;
    it->second.name = s.name();
  }
  it->second.stub = s.is_stub();
  return it->second;
}

// Exceptions must stop here: this runs inside a shared_ptr deleter, and one that got out would end
// the process.
void run_on_close(Service& s) {
  try {
    s.on_close();
  } catch (const std::exception& e) {
    logf(LogLevel::error, kServiceTag, "service '%s': on_close threw: %s", s.name().c_str(), e.what());
  } catch (...) {
    logf(LogLevel::error, kServiceTag, "service '%s': on_close threw a non-standard exception", s.name().c_str());
  }
}

// Deleter of the shared IPC reference: holds one ordinary reference and,
// when it is the last one left, closes the service before letting it go.
struct Closer {
  std::shared_ptr<Service> keep;
  void operator()(Service* s) {
    // A count of 1 means `keep` is the sole owner. While other code still holds the object,
    // on_close is skipped; a later open_ref makes a fresh reference, whose end tests again.
    if (keep.use_count() == 1 && detail::ServiceAccess::close_once(*s)) run_on_close(*s);
    keep.reset();
  }
};

// Takes at most 32 bytes, so 64 digits; null data gives an empty string. Byte 0x3f becomes "3f".
std::string hex_prefix(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const size_t n = data ? std::min<size_t>(size, 32) : 0;
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

}  // namespace

Service::Service(std::string name) : name_(std::move(name)) {}

Service::~Service() = default;

void Service::add_cmd(uint32_t id, const char* name, Handler handler) {
  Cmd& c = cmds_[id];
  c.name = name;
  c.handler = std::move(handler);
}

const Service::Cmd* Service::find_cmd(uint32_t id) const {
  auto it = cmds_.find(id);
  return it == cmds_.end() ? nullptr : &it->second;
}

uint64_t Service::requests() const {
  std::lock_guard g(detail::registry_lock());
  return requests_;
}

uint64_t Service::unhandled(uint32_t cmd) const {
  std::lock_guard g(detail::registry_lock());
  auto it = unhandled_.find(cmd);
  return it == unhandled_.end() ? 0 : it->second;
}

uint32_t Service::handle(Request& request, Response& response) {
  if (const Cmd* c = find_cmd(request.cmd)) return c->handler(request, response);
  const uint32_t result = detail::stub_result();
  // The count spans all objects of this name, so a second object missing the same command gets 2
  // and stays silent.
  if (detail::note_unhandled(*this, request.cmd) == 1) {
    logf(LogLevel::warning, kServiceTag, "%s cmd %u not implemented (in %zu bytes) -> 0x%x", name_.c_str(), request.cmd,
         request.size, result);
  }
  return result;
}

uint32_t StubService::handle(Request& request, Response& response) {
  const uint32_t result = detail::stub_result();
  if (detail::note_unhandled(*this, request.cmd) == 1) {
    const std::string hex = hex_prefix(request.data, request.size);
    logf(LogLevel::warning, kServiceTag,
         "STUB SERVICE %s cmd %u (in %zu bytes [%s], %zu copy, %zu move handles, buffers a%zu b%zu x%zu c%zu w%zu) "
         "-> 0x%x",
         name().c_str(), request.cmd, request.size, hex.c_str(), request.copy_handles.size(),
         request.move_handles.size(), request.a.size(), request.b.size(), request.x.size(), request.c.size(),
         request.w.size(), result);
  }
  return result;
}

void register_service(const std::string& name, Factory factory) {
  Registry& r = reg();
  // Locals are destroyed in reverse order, so being declared before the guard makes `old` outlive
  // it.
  Factory old;  // a replaced factory goes after the lock
  std::lock_guard g(r.mu);
  Factory& slot = r.factories[name];
  old.swap(slot);
  slot = std::move(factory);
}

std::shared_ptr<Service> make_service(const std::string& name) {
  Registry& r = reg();
  // Working on a copy lets the factory run unlocked and keeps it valid if register_service
  // replaces the entry meanwhile.
  Factory factory;
  {
    std::lock_guard g(r.mu);
    auto it = r.factories.find(name);
    if (it != r.factories.end()) factory = it->second;
  }
  if (factory) {
    if (std::shared_ptr<Service> s = factory()) return s;
  }
  bool first = false;
  {
    std::lock_guard g(r.mu);
    if (std::find(r.stubbed.begin(), r.stubbed.end(), name) == r.stubbed.end()) {
      r.stubbed.push_back(name);
      first = true;
    }
  }
  if (first) logf(LogLevel::warning, kServiceTag, "ipc: no implementation for service '%s': using a stub", name.c_str());
  return std::make_shared<StubService>(name);
}

std::vector<ServiceStats> service_stats() {
  Registry& r = reg();
  std::lock_guard g(r.mu);
  std::vector<ServiceStats> out;
  out.reserve(r.stats.size());
  for (const auto& [name, s] : r.stats) out.push_back(s);
  return out;
}

std::string ipc_summary() {
  const std::vector<ServiceStats> all = service_stats();
  if (all.empty()) return "ipc: no service requests";
  std::string out;
  for (const ServiceStats& s : all) {
    uint64_t unhandled = 0;
    for (const auto& [cmd, n] : s.unhandled) unhandled += n;
    char line[256];
    std::snprintf(line, sizeof line, "%s%s: %llu requests, %llu unhandled commands", out.empty() ? "" : "\n",
                  s.name.c_str(), static_cast<unsigned long long>(s.requests),
                  static_cast<unsigned long long>(unhandled));
    out += line;
    // Added outside `line`, so a name long enough to be cut at 255 characters does not lose the
    // mark.
    if (s.stub) out += " (stub)";
  }
  return out;
}

uint64_t detail::note_unhandled(Service& service, uint32_t cmd) {
  Registry& r = reg();
  std::lock_guard g(r.mu);
  ++ServiceAccess::unhandled(service)[cmd];
  return ++stats_of(r, service).unhandled[cmd];
}

void detail::note_request(Service& service) {
  Registry& r = reg();
  std::lock_guard g(r.mu);
  ++ServiceAccess::requests(service);
  ++stats_of(r, service).requests;
}

uint32_t detail::stub_result() {
  static const uint32_t result = static_cast<uint32_t>(setting(keys::kIpcStubResult));
  return result;
}

std::recursive_mutex& detail::registry_lock() { return reg().mu; }

std::shared_ptr<Service> detail::open_ref(std::shared_ptr<Service> service) {
  if (!service) return nullptr;
  Service* raw = service.get();
  std::lock_guard g(ServiceAccess::open_lock(*raw));
  std::weak_ptr<Service>& open = ServiceAccess::open(*raw);
  if (std::shared_ptr<Service> live = open.lock()) return live;
  // This reference has its own control block over the same object. shared_from_this still yields
  // ordinary references, since the owner kept in Closer is alive, so those do not hold the IPC
  // reference open.
  std::shared_ptr<Service> ref(raw, Closer{std::move(service)});
  open = ref;
  return ref;
}

}  // namespace zolt::ipc
