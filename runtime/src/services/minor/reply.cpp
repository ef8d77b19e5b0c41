#include "services/minor/reply.h"

#include "core/log.h"

namespace zolt::services::minor {

ipc::Service::Handler refuse(uint32_t code, const char* tag, const char* name) {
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

}  // namespace zolt::services::minor
