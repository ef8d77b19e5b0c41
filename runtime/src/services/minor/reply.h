// The answers most commands of the minor and online ports share
// ("accepted", "refused" and a fixed value).
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace zolt::services::minor
