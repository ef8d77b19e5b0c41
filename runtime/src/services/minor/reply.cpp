#include "services/minor/reply.h"

#include <cstring>

#include "core/log.h"
#include "kernel/ww.h"

namespace zolt::services::minor {

const ipc::Buffer* input_buffer(const ipc::Request& request) {
  if (!request.a.empty() && request.a[0].address != 0) return &request.a[0];
  return request.x.empty() ? nullptr : &request.x[0];
}

const ipc::Buffer* output_buffer(const ipc::Request& request) {
  if (!request.b.empty() && request.b[0].address != 0) return &request.b[0];
  return request.c.empty() ? nullptr : &request.c[0];
}

void clear_output(const ipc::Request& request) {
  const ipc::Buffer* out = output_buffer(request);
  if (!out || out->address == 0 || out->size == 0) return;
  auto* p = reinterpret_cast<void*>(out->address);
  mem::ww::OsWriteScope scope(p, out->size);
  std::memset(p, 0, out->size);
}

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
