/*
 * Builds handlers whose answer is settled when they are made, and registers tables of them on a
 * service. fixed_rows turns each row into a handler through accept, refuse or a small closure of
 * its own; the request only supplies the command number for the log.
 */
#include "services/minor/reply.h"

#include "core/log.h"

namespace zolt::services::minor {

ipc::Service::Handler refuse(uint32_t code, const char* tag, const char* name) {
  // Captures the pointers and not the text, so both strings must outlive the handler.
  return [code, tag, name](ipc::Request& rq, ipc::Response&) {
    logf(LogLevel::warning, tag, "%s (cmd %u) answered with 0x%X", name, rq.cmd, code);
    return code;
  };
}

ipc::Service::Handler accept(const char* tag, const char* name) {
  return [tag, name](ipc::Request& rq, ipc::Response&) {
    logf(LogLevel::debug, tag, "%s (cmd %u) accepted and ignored", name, rq.cmd);
    return 0u;
  };
}

void fixed_rows(ipc::Service& service, const char* tag, std::span<const FixedRow> rows) {
  for (const FixedRow& r : rows) {
    switch (r.how) {
      case Fixed::accept:
        service.add_cmd(r.id, r.name, accept(tag, r.name));
        break;
      case Fixed::refuse:
        service.add_cmd(r.id, r.name, refuse(r.value, tag, r.name));
        break;
      case Fixed::zeros:
        // Copies the count, since the row may be gone by the time a call arrives.
        service.add_cmd(r.id, r.name, [count = r.value](ipc::Request&, ipc::Response& rs) {
          rs.push_zeros(count);
          return 0u;
        });
        break;
    }
  }
}

}  // namespace zolt::services::minor
