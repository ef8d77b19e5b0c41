// The base of every emulated console service: a named object with a table
// of command handlers, and the registry that makes services reachable by
// name. A service is written as
//
//   class Foo final : public zolt::ipc::Service {
//    public:
//     Foo() : Service("foo") { add_cmd(0, "Open", [this](auto& rq, auto& rs) { return open(rq, rs); }); }
//   };
//   zolt::ipc::register_service("foo", [] { return std::make_shared<Foo>(); });
//
// Handlers run on the calling guest thread, several at once, without any
// lock of the framework: a service guards its own state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

struct Ctx;

namespace zolt::ipc {

class Service;

// A buffer the guest passed with a request; guest addresses are host
// addresses, so handlers read and write it directly.
struct Buffer {
  uint64_t address = 0;
  uint64_t size = 0;
};

struct Request {
  Ctx* ctx = nullptr;
  uint32_t cmd = 0;    // CMIF: the header's command id; TIPC: type - 16
  uint16_t type = 0;   // the message type
  bool tipc = false;
  // The command's arguments: a copy held by the transport while the handler runs.
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t pid = 0;  // 0 when the message sent none
  std::vector<uint32_t> copy_handles;
  std::vector<uint32_t> move_handles;
  std::vector<Buffer> a;  // send
  std::vector<Buffer> b;  // receive
  std::vector<Buffer> w;  // exchange
  std::vector<Buffer> x;  // pointer
  std::vector<Buffer> c;  // receive list
  // Domain: one per input object id; otherwise one per moved handle (the
  // session's service). Null where the id or handle names no service.
  std::vector<std::shared_ptr<Service>> objects;

  // The argument of type T at byte `offset`; zero when the input is too short.
  template <class T>
  T arg(size_t offset) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    if (data && offset <= size && sizeof(T) <= size - offset) std::memcpy(&v, data + offset, sizeof(T));
    return v;
  }
};

struct Response {
  std::vector<uint8_t> data;  // after the SFCO header (after the result for TIPC)
  std::vector<uint32_t> copy_handles;
  std::vector<uint32_t> move_handles;
  // New sub-interfaces: each becomes a new session handle, or on a domain a new object id.
  std::vector<std::shared_ptr<Service>> objects;

  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;

  // Appends `value` to the output data.
  template <class T>
  void push(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    data.insert(data.end(), p, p + sizeof(T));
  }
};

namespace detail {
struct ServiceAccess;
}

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Handler = std::function<uint32_t(Request&, Response&)>;
  struct Cmd {
    const char* name = nullptr;  // a literal, not owned
    Handler handler;
  };

  explicit Service(std::string name);
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  virtual bool is_stub() const { return false; }
  // Runs the command's handler; a command without one answers [ipc] stub_result.
  virtual uint32_t handle(Request& request, Response& response);
  // Runs once, on the thread that lets go of the last reference the IPC
  // layer held (sessions, domain entries, requests in flight) while nothing
  // else holds the object; never under a lock of the framework.
  virtual void on_close() {}

  // Enters or replaces command `id`; before the service is reachable.
  void add_cmd(uint32_t id, const char* name, Handler handler);

  const std::string& name() const { return name_; }
  // Null when the command has no entry.
  const Cmd* find_cmd(uint32_t id) const;
  uint64_t requests() const;
  uint64_t unhandled(uint32_t cmd) const;

 private:
  friend struct detail::ServiceAccess;

  std::map<uint32_t, uint64_t> unhandled_;  // under the registry lock
  uint64_t requests_ = 0;                   // under the registry lock
  std::map<uint32_t, Cmd> cmds_;
  std::string name_;
  // The one reference that sessions, domains and requests share.
  std::weak_ptr<Service> open_;
  std::mutex open_lock_;
  std::atomic<bool> closed_{false};
};

// Answers every command with [ipc] stub_result and logs each command once.
class StubService : public Service {
 public:
  explicit StubService(std::string name) : Service(std::move(name)) {}
  bool is_stub() const override { return true; }
  uint32_t handle(Request& request, Response& response) override;
};

using Factory = std::function<std::shared_ptr<Service>()>;

// Enters or replaces the factory of `name`.
void register_service(const std::string& name, Factory factory);
// The factory's object; a new stub when there is no factory or it gives null.
std::shared_ptr<Service> make_service(const std::string& name);

struct ServiceStats {
  std::string name;
  uint64_t requests = 0;
  bool stub = false;
  std::map<uint32_t, uint64_t> unhandled;
};

// A copy, in name order.
std::vector<ServiceStats> service_stats();
// One line per service for the end-of-run summary.
std::string ipc_summary();

namespace detail {

// Counts a call that found no handler; 1 the first time for this service
// name and command in the process.
uint64_t note_unhandled(Service& service, uint32_t cmd);
// Counts a request the service handles.
void note_request(Service& service);
// [ipc] stub_result, read once.
uint32_t stub_result();
// The process-wide recursive lock of the registry, the statistics, the
// domains and the sessions' domain fields; never held while a handler,
// a factory or on_close runs.
std::recursive_mutex& registry_lock();
// The reference the IPC layer holds for `service`: the same one for every
// holder, so that on_close runs when the last of them lets go.
std::shared_ptr<Service> open_ref(std::shared_ptr<Service> service);

}  // namespace detail

}  // namespace zolt::ipc
