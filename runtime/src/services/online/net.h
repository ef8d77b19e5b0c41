// What every online port is built from: the command wrapper with its
// first-use line and call traces, table rows, the state the ports share,
// and the service that tells when the game closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kernel/service.h"
#include "services/services.h"

namespace zolt::services {
class ServiceEvent;
}

namespace zolt::services::online {

// Registers command `id` of `service` behind the group's wrapper: a line
// the first time any interface of `tag` answers `id`, and for the traced
// tags (nifm, bcat, ntc) an "ask:" line on each of the first 50 calls per
// interface and command. `tag` and `name` are literals.
void cmd(ipc::Service& service, const char* tag, uint32_t id, const char* name, ipc::Service::Handler handler);

// How a table row answers; the numbers are the tables' own.
enum class Kind : uint8_t {
  ok = 0,           // success, no output
  u8 = 1,           // the low byte of value
  u32 = 2,          // the low 32 bits of value
  count = 3,        // as u32; the tables use it for counts and sizes
  u64 = 4,          // value
  fail = 5,         // the result code is value, no output
  zeros = 6,        // count zero bytes
  zero_buffer = 7,  // min(count, its size) zero bytes into the receive buffer
  refusal = 8,      // s32 -1, errno 100, then count u32 zeros
  two_zeros = 9,    // two u32 zeros
  bytes = 10,       // min(count, 8) bytes of value, low byte first
};

struct Row {
  uint32_t id;
  const char* name;  // a literal
  Kind kind = Kind::ok;
  uint64_t value = 0;
  uint32_t count = 0;
};

// Registers each row with `cmd`, answering as its kind says.
void rows(ipc::Service& service, const char* tag, std::span<const Row> list);
void rows(ipc::Service& service, const char* tag, std::initializer_list<Row> list);
// The answer of one row, to register on its own.
ipc::Service::Handler row_answer(const Row& row);

// The group's process-wide state, guarded by `lock`; the wrapper never
// holds it while it logs or runs a handler.
struct NetState {
  std::mutex lock;
  std::set<std::string, std::less<>> first_use;   // "tag id" keys already logged
  std::map<std::string, int, std::less<>> calls;  // per "tag interface id name"
  uint32_t next_client_id = 1;
  uint32_t next_cancel_handle = 1;
  uint64_t next_certificate_id = 1;
  int32_t tls_contexts = 0;
};
NetState& state();
// Takes counter `field` of the state and moves it on by one, under the lock.
template <class T>
T take_next(T NetState::*field) {
  NetState& st = state();
  std::lock_guard g(st.lock);
  return (st.*field)++;
}

// The three kinds of trace line that share a budget of 50 per process.
enum class Ask : uint32_t { dns = 0, connect = 1, tls_host = 2 };
// Counts one line of `kind`; true while fewer than 50 were allowed before.
bool ask_budget(Ask kind);

// [net] online_test, read on the first call and kept for the process.
bool online_test();

// Enters every row of a service class's command table behind `cmd`'s
// wrapper, each bound to `self`, which owns the handlers.
template <class S, size_t N>
void cmds(S* self, const char* tag, const ipc::Service::Row<S> (&list)[N]) {
  for (const ipc::Service::Row<S>& r : list)
    cmd(*self, tag, r.id, r.name, r.bound(self));
}

// An interface whose every command is a fixed answer of its table.
class Answers final : public ipc::Service {
 public:
  Answers(const char* name, const char* tag, std::span<const online::Row> list) : Service(name) {
    rows(*this, tag, list);
  }
};
// The table of an interface without a command.
inline constexpr std::span<const Row> kNoAnswers{};

// At most 32 printable characters of the raw input from `offset`, up to a
// zero byte; "?" when any of them is not printable ASCII.
std::string raw_name(const ipc::Request& request, size_t offset);
// The same rule over at most 255 bytes of a buffer; "" when it is absent.
std::string buf_text(const ipc::Buffer& buffer);
std::string buf_text(const ipc::Buffer* buffer);

// Answers many interfaces share.
// A new handle of `event` in the copied handles.
uint32_t push_event(ipc::Response& response, const ServiceEvent& event);
// A new S made from `args` as output object.
template <class S, class... A>
uint32_t push_new(ipc::Response& response, A&&... args) {
  response.objects.push_back(std::make_shared<S>(std::forward<A>(args)...));
  return 0;
}
// The input text copied unchanged into the receive buffer, cut to its size.
uint32_t pass_text(ipc::Request& request, ipc::Response& response);
// The same, then a u32 0.
uint32_t pass_text_then_zero(ipc::Request& request, ipc::Response& response);

}  // namespace zolt::services::online
