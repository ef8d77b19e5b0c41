// The answers most commands of the minor and online ports share
// ("accepted", "refused" and a fixed value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/service.h"

namespace zolt::services::minor {

// A handler that answers `code` with no reply data and logs a warning
// under `tag` on every call. `tag` and `name` are literals.
ipc::Service::Handler refuse(uint32_t code, const char* tag, const char* name);
// A handler that answers 0 with no reply data (a debug line under `tag`).
ipc::Service::Handler accept(const char* tag, const char* name);

// A handler that answers `value` as its raw reply.
template <class T>
ipc::Service::Handler reply_value(T value) {
  return [value](ipc::Request&, ipc::Response& rs) {
    rs.push(value);
    return 0u;
  };
}

// How a row of an interface's fixed answers answers.
enum class Fixed : uint8_t {
  accept,  // as accept
  refuse,  // as refuse, with `value` as the code
  zeros,   // `value` zero bytes of reply data, answering 0
};

struct FixedRow {
  uint32_t id;
  const char* name;  // a literal
  Fixed how = Fixed::accept;
  uint32_t value = 0;
};

// Registers each row on `service`, its lines under `tag` (a literal).
void fixed_rows(ipc::Service& service, const char* tag, std::span<const FixedRow> rows);

// An interface whose every command is a fixed answer of its table.
class FixedService final : public ipc::Service {
 public:
  FixedService(const char* name, const char* tag, std::span<const FixedRow> rows) : Service(name) {
    fixed_rows(*this, tag, rows);
  }
};

}  // namespace zolt::services::minor
