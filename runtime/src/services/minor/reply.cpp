#include "services/minor/reply.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "kernel/ww.h"

namespace zolt::services::minor {

namespace {

// The buffer's writable start, or null when it has no bytes to write.
uint8_t* writable(const ipc::Buffer* out) {
  if (!out || out->address == 0 || out->size == 0) return nullptr;
  return reinterpret_cast<uint8_t*>(out->address);
}

}  // namespace

const ipc::Buffer* input_buffer(const ipc::Request& request, size_t index) {
  if (request.a.size() > index && request.a[index].address != 0) return &request.a[index];
  return request.x.size() > index ? &request.x[index] : nullptr;
}

const ipc::Buffer* output_buffer(const ipc::Request& request, size_t index) {
  if (request.b.size() > index && request.b[index].address != 0) return &request.b[index];
  return request.c.size() > index ? &request.c[index] : nullptr;
}

void clear_output(const ipc::Request& request) { zero_output(request, std::numeric_limits<uint64_t>::max()); }

uint64_t zero_output(const ipc::Request& request, uint64_t limit) {
  const ipc::Buffer* out = output_buffer(request);
  uint8_t* p = writable(out);
  if (!p || limit == 0) return 0;
  const uint64_t n = std::min(limit, out->size);
  mem::ww::OsWriteScope scope(p, n);
  std::memset(p, 0, n);
  return n;
}

uint64_t write_output(const ipc::Request& request, const void* data, uint64_t size, size_t index) {
  const ipc::Buffer* out = output_buffer(request, index);
  uint8_t* p = writable(out);
  if (!p || !data || size == 0) return 0;
  const uint64_t n = std::min(size, out->size);
  mem::ww::OsWriteScope scope(p, n);
  std::memcpy(p, data, n);
  return n;
}

uint64_t copy_input_to_output(const ipc::Request& request) {
  const ipc::Buffer* in = input_buffer(request);
  const ipc::Buffer* out = output_buffer(request);
  uint8_t* dst = writable(out);
  if (!dst || !in || in->address == 0 || in->size == 0) return 0;
  const auto* src = reinterpret_cast<const uint8_t*>(in->address);
  const uint64_t n = std::min(in->size, out->size);
  mem::ww::OsReadScope read(src, n);
  mem::ww::OsWriteScope write(dst, n);
  std::memmove(dst, src, n);  // a game may pass one buffer as both
  return n;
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
