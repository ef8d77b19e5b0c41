// The base of every emulated console service: a named object with a table
// of command handlers, and the registry that makes services reachable by
// name. A service is written as
//
//   class Foo final : public zolt::ipc::Service {
//    public:
//     Foo();
//    private:
//     static const Row<Foo> kCommands[];
//     uint32_t open(Request& rq, Response& rs);
//     State state_;  // guarded by the service itself
//   };
//   const zolt::ipc::Service::Row<Foo> Foo::kCommands[] = {{0, "Open", &Foo::open}};
//   Foo::Foo() : Service("foo") { add_cmds(this, kCommands); }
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

// A buffer the guest passed with a request. Guest addresses are host
// addresses, but the heap may be write-watched: handlers go through read
// and write, which hold the watch's scope for the copy, so that a texture
// in the buffer sees the host's write.
struct Buffer {
  uint64_t address = 0;
  uint64_t size = 0;

  // Has an address and at least one byte.
  bool usable() const { return address != 0 && size != 0; }
  // Copies up to `count` bytes from `offset` into `to`, cut to the buffer's
  // size; the count copied (0 without an address).
  uint64_t read(uint64_t offset, void* to, uint64_t count) const;
  // The buffer's first min(limit, size) bytes.
  std::vector<uint8_t> bytes(uint64_t limit = UINT64_MAX) const;
  // Copies up to `count` bytes of `from` to `offset`, cut to the buffer's
  // size; the count written (0 without an address).
  uint64_t write(uint64_t offset, const void* from, uint64_t count) const;
  // Sets up to `count` bytes from `offset` to `value`; the count set.
  uint64_t fill(uint64_t offset, uint8_t value, uint64_t count) const;
};

// The descriptor lists of a request: A, B, W, X and C.
enum class BufferKind { send, receive, exchange, pointer, receive_list };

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

  // The input holds `count` bytes at `offset`.
  bool has_arg(size_t offset, size_t count) const { return data && offset <= size && count <= size - offset; }
  // The argument of type T at byte `offset`; zero when the input is too short.
  template <class T>
  T arg(size_t offset) const {
    T v{};
    read_arg(offset, &v);
    return v;
  }
  // Fills `*out` from byte `offset`; false, `*out` untouched, when the
  // input is too short.
  template <class T>
  bool read_arg(size_t offset, T* out) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!has_arg(offset, sizeof(T))) return false;
    std::memcpy(out, data + offset, sizeof(T));
    return true;
  }
  // Copies what the input holds of `count` bytes at `offset`; the count.
  size_t arg_bytes(size_t offset, void* out, size_t count) const;

  // Descriptor `index` of one list; {0, 0} when the request has none there.
  Buffer buffer(BufferKind kind, size_t index = 0) const;
  // A command's input or output buffer `index` travels as the console's
  // auto-select pair: send (receive) buffer `index` when the client gave it
  // an address, else pointer (receive-list) buffer `index`, whose address
  // may be 0. {0, 0} when neither list reaches `index`.
  Buffer in_buffer(size_t index = 0) const;
  Buffer out_buffer(size_t index = 0) const;
  // Input buffer `index`'s first min(limit, size) bytes; empty without one.
  std::vector<uint8_t> copy_in(size_t index = 0, uint64_t limit = UINT64_MAX) const;
  // Up to `count` bytes of input buffer `index` into `to`; the count copied.
  uint64_t copy_in(size_t index, void* to, uint64_t count) const;
  // Writes up to `count` bytes to the start of output buffer `index`, cut
  // to its size; the count written (0 without a usable buffer).
  uint64_t copy_out(size_t index, const void* from, uint64_t count) const;
  // Zeroes the first min(limit, size) bytes of output buffer `index`.
  uint64_t zero_out(size_t index = 0, uint64_t limit = UINT64_MAX) const;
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
  // Appends `count` zero bytes.
  void push_zeros(size_t count) { data.insert(data.end(), count, 0); }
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

  // A handler that needs no object, as a command that answers a fixed value.
  using Answer = uint32_t (*)(Request&, Response&);

  // A command that only answers `V`, for a table row:
  // {2, "HasDone", push_value<uint8_t{1}>}.
  template <auto V>
  static uint32_t push_value(Request&, Response& rs) {
    rs.push(V);
    return 0;
  }

  // One row of a service class's command table: a method of the class, or
  // an answer that needs no state.
  template <class S>
  struct Row {
    using Method = uint32_t (S::*)(Request&, Response&);
    constexpr Row(uint32_t i, const char* n, Method m) : id(i), name(n), handler(m) {}
    constexpr Row(uint32_t i, const char* n, Answer a) : id(i), name(n), answer(a) {}
    uint32_t id;
    const char* name;  // a literal
    Method handler = nullptr;
    Answer answer = nullptr;
    // The row's handler, bound to `self`, which owns the methods.
    Handler bound(S* self) const {
      if (answer) return answer;
      return [self, h = handler](Request& rq, Response& rs) { return (self->*h)(rq, rs); };
    }
  };
  // Enters every row, each bound to `self`.
  template <class S, size_t N>
  void add_cmds(S* self, const Row<S> (&rows)[N]) {
    for (const Row<S>& r : rows) add_cmd(r.id, r.name, r.bound(self));
  }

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
